// tarvel_flood: what hostile or idle peers cost a tarvel server (scripts/bench-flood).
//
//   tarvel_flood --addr HOST:PORT --server-pid PID --idle N
//   tarvel_flood --addr HOST:PORT --server-pid PID --claims N [--declare BYTES] [--send BYTES]
//   tarvel_flood --addr HOST:PORT --server-pid PID --nonreaders N
//   tarvel_flood --addr HOST:PORT --server-pid PID --flooders N
//
// --idle N: opens N connections that send nothing and prints the server's thread count and
// resident memory before and after (threads_before= threads_after= rss_before_kib=
// rss_after_kib= rss_per_idle_b=).
// --claims N (0 or more): opens N connections that each send the first --send bytes (default
// 4 MiB) of an Echo call frame declaring a total of --declare bytes (default 64 MiB), never the
// rest. Prints the server's resident memory before and once the claims are sent (or the server
// stops taking their bytes: sent_kib= tells how much it took, dropped= how many connections it
// closed), then how long fresh callers wait for the reply to an Echo call on a new connection
// (fresh_max_us=, the slowest of five; fresh_failed= counts calls without a reply within 2 s),
// and for a 100 KiB Echo call on a new connection (large_us=, -1 when not answered within 2 s).
// --nonreaders N: N connections that pipeline 1 KiB Echo calls for 5 s and never read a reply
// (sent_kib= what the server took), then the same fresh callers and memory as --claims.
// --flooders N: N connections that pipeline 64-byte Echo calls and read the replies, while one
// caller times 400 Echo calls on its own connection (probe_p50_us= probe_p99_us=
// probe_failed=); with a server of one loop they share it. Memory as --claims.
//
// Each number "after" is read once the server's count has not changed for 0.5 s (at most 20 s).
// Every socket operation has a time limit, so a server that stops answering cannot hang this
// program. Exit status 0 when it measured, 1 when it could not connect, 2 on a usage error.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/load_stats.h"
#include "bench/net_util.h"
#include "bench/tarvel_frames.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Flags {
  std::string addr;
  pid_t server_pid = 0;
  int idle = 0;
  int claims = -1;
  int nonreaders = 0;
  int flooders = 0;
  uint64_t declare = 64u << 20;
  uint64_t send = 4u << 20;
};

// A connected non-blocking socket, or -1 when it cannot connect within `limit`.
int connectTo(const sockaddr_in& address, std::chrono::milliseconds limit) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    pollfd wait{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (errno != EINPROGRESS || poll(&wait, 1, static_cast<int>(limit.count())) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

// The value of `read` once it has not changed for 0.5 s, or its last value after 20 s.
long settled(const std::function<long()>& read) {
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(20);
  long value = read();
  Clock::time_point stable_since = Clock::now();
  while (Clock::now() - stable_since < std::chrono::milliseconds(500) && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long now = read();
    if (now != value) {
      value = now;
      stable_since = Clock::now();
    }
  }
  return value;
}

long threadsOf(pid_t pid) { return bench::ProcessStatusValue(pid, "Threads"); }
long rssKiBOf(pid_t pid) { return bench::ProcessStatusValue(pid, "VmRSS"); }

// Microseconds from `start` to the complete reply of `call` on the connected socket `fd`, or -1
// when it is not answered by `deadline`.
int64_t callOn(int fd, const std::string& call, Clock::time_point start,
               Clock::time_point deadline) {
  auto left_ms = [&] {
    return static_cast<int>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  };
  size_t written = 0;
  std::string reply;
  while (left_ms() > 0) {
    pollfd wait{fd, static_cast<short>(written < call.size() ? POLLOUT : POLLIN), 0};
    if (poll(&wait, 1, left_ms()) != 1) break;
    if (written < call.size()) {
      const ssize_t n = send(fd, call.data() + written, call.size() - written, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      if (n > 0) written += static_cast<size_t>(n);
      continue;
    }
    char chunk[16384];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (n > 0) reply.append(chunk, static_cast<size_t>(n));
    if (reply.size() >= 8) {
      const auto* u = reinterpret_cast<const unsigned char*>(reply.data());
      const uint32_t total =
          uint32_t{u[4]} << 24 | uint32_t{u[5]} << 16 | uint32_t{u[6]} << 8 | uint32_t{u[7]};
      if (reply.size() >= total) {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
      }
    }
  }
  return -1;
}

// Microseconds from connecting to the complete reply of `call` on a new connection, or -1 when
// it is not answered within 2 s.
int64_t freshEcho(const sockaddr_in& address, const std::string& call) {
  const Clock::time_point start = Clock::now();
  const int fd = connectTo(address, std::chrono::milliseconds(2000));
  if (fd < 0) return -1;
  const int64_t took = callOn(fd, call, start, start + std::chrono::seconds(2));
  close(fd);
  return took;
}

// Opens `count` connections within 60 s; fewer when the server stops accepting.
std::vector<int> openConnections(const sockaddr_in& address, int count) {
  std::vector<int> fds;
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(60);
  while (static_cast<int>(fds.size()) < count && Clock::now() < give_up) {
    const int fd = connectTo(address, std::chrono::milliseconds(3000));
    if (fd < 0) {
      std::fprintf(stderr, "tarvel_flood: connection %zu not made within 3 s; %zu are open\n",
                   fds.size() + 1, fds.size());
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

int runIdle(const Flags& flags, const sockaddr_in& address) {
  const std::string call = bench::TarvelEchoCall("echo", 64);
  freshEcho(address, call);  // the server has served once: what it starts lazily is there
  const long threads_before = settled([&] { return threadsOf(flags.server_pid); });
  const long rss_before = settled([&] { return rssKiBOf(flags.server_pid); });
  std::vector<int> fds = openConnections(address, flags.idle);
  const long threads_after = settled([&] { return threadsOf(flags.server_pid); });
  const long rss_after = settled([&] { return rssKiBOf(flags.server_pid); });
  const double per_idle =
      fds.empty() ? 0.0 : static_cast<double>(rss_after - rss_before) * 1024.0 / fds.size();
  std::printf(
      "idle=%zu threads_before=%ld threads_after=%ld rss_before_kib=%ld rss_after_kib=%ld "
      "rss_per_idle_b=%.0f\n",
      fds.size(), threads_before, threads_after, rss_before, rss_after, per_idle);
  for (int fd : fds) close(fd);
  return fds.empty() ? 1 : 0;
}

struct ClaimsSent {
  uint64_t bytes = 0;  // in all
  int dropped = 0;     // connections the server closed or reset
};

// Sends `claim_bytes` on every connection, `head` and then zero bytes, as far as the server
// takes them: until all are sent, no byte was taken for 3 s, or 30 s have passed.
ClaimsSent sendClaims(const std::vector<int>& fds, const std::string& head, uint64_t claim_bytes) {
  std::vector<uint64_t> sent(fds.size(), 0);
  const std::string zeros(256 * 1024, '\0');
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(30);
  Clock::time_point progressed = Clock::now();
  ClaimsSent result;
  auto drop = [&](size_t i) {
    sent[i] = claim_bytes;  // nothing more to send on it
    ++result.dropped;
  };
  for (;;) {
    std::vector<pollfd> waits;
    std::vector<size_t> index;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (sent[i] < claim_bytes) {
        waits.push_back({fds[i], POLLOUT, 0});
        index.push_back(i);
      }
    }
    const Clock::time_point now = Clock::now();
    if (waits.empty() || now >= give_up || now - progressed >= std::chrono::seconds(3)) break;
    if (poll(waits.data(), waits.size(), 500) <= 0) continue;
    for (size_t w = 0; w < waits.size(); ++w) {
      if (waits[w].revents == 0) continue;
      const size_t i = index[w];
      if (waits[w].revents & (POLLERR | POLLHUP)) {
        drop(i);
        continue;
      }
      const char* data = zeros.data();
      size_t size = static_cast<size_t>(std::min<uint64_t>(claim_bytes - sent[i], zeros.size()));
      if (sent[i] < head.size()) {
        data = head.data() + sent[i];
        size = head.size() - static_cast<size_t>(sent[i]);
      }
      const ssize_t n = send(fds[i], data, size, MSG_NOSIGNAL);
      if (n > 0) {
        sent[i] += static_cast<uint64_t>(n);
        result.bytes += static_cast<uint64_t>(n);
        progressed = Clock::now();
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        drop(i);
      }
    }
  }
  return result;
}

// What a fresh caller sees and what the server holds while hostile peers stay: the server's
// memory once settled, five echoes on new connections and one 100 KiB call.
struct Aftermath {
  long rss_after = 0;
  int64_t worst_us = 0;
  int failed = 0;
  int64_t large_us = -1;
};

Aftermath measureAftermath(const Flags& flags, const sockaddr_in& address) {
  const std::string call = bench::TarvelEchoCall("echo", 64);
  Aftermath result;
  result.rss_after = settled([&] { return rssKiBOf(flags.server_pid); });
  for (int i = 0; i < 5; ++i) {
    const int64_t took = freshEcho(address, call);
    if (took < 0) {
      ++result.failed;
    } else {
      result.worst_us = std::max(result.worst_us, took);
    }
  }
  result.large_us = freshEcho(address, bench::TarvelEchoCall("echo", 100 << 10));
  return result;
}

void printAftermath(const Aftermath& after) {
  std::printf(" rss_after_kib=%ld fresh_max_us=%lld fresh_failed=%d large_us=%lld\n",
              after.rss_after, static_cast<long long>(after.worst_us), after.failed,
              static_cast<long long>(after.large_us));
}

long rssBefore(const Flags& flags, const sockaddr_in& address) {
  freshEcho(address, bench::TarvelEchoCall("echo", 64));
  return settled([&] { return rssKiBOf(flags.server_pid); });
}

int runClaims(const Flags& flags, const sockaddr_in& address) {
  const long rss_before = rssBefore(flags, address);
  std::vector<int> fds = openConnections(address, flags.claims);
  const std::string head = bench::TarvelEchoHead("echo", static_cast<uint32_t>(flags.declare));
  const ClaimsSent sent = sendClaims(fds, head, flags.send);
  const Aftermath after = measureAftermath(flags, address);
  std::printf("claims=%zu declare_kib=%llu sent_kib=%llu dropped=%d rss_before_kib=%ld", fds.size(),
              static_cast<unsigned long long>(flags.declare / 1024),
              static_cast<unsigned long long>(sent.bytes / 1024), sent.dropped, rss_before);
  printAftermath(after);
  for (int fd : fds) close(fd);
  return static_cast<int>(fds.size()) < flags.claims ? 1 : 0;
}

// Pipelines `calls` on every connection for `duration` without reading a reply: returns the
// bytes the server took.
uint64_t pipelineWithoutReading(const std::vector<int>& fds, const std::string& calls,
                                std::chrono::seconds duration) {
  std::vector<size_t> offset(fds.size(), 0);
  uint64_t taken = 0;
  const Clock::time_point end = Clock::now() + duration;
  while (Clock::now() < end) {
    std::vector<pollfd> waits;
    for (int fd : fds) waits.push_back({fd, POLLOUT, 0});
    if (poll(waits.data(), waits.size(), 100) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if ((waits[i].revents & POLLOUT) == 0) continue;
      const ssize_t n =
          send(fds[i], calls.data() + offset[i], calls.size() - offset[i], MSG_NOSIGNAL);
      if (n <= 0) continue;
      taken += static_cast<uint64_t>(n);
      offset[i] = (offset[i] + static_cast<size_t>(n)) % calls.size();
    }
  }
  return taken;
}

std::string repeatedCalls(size_t payload, int count) {
  const std::string call = bench::TarvelEchoCall("echo", payload);
  std::string calls;
  for (int i = 0; i < count; ++i) calls += call;
  return calls;
}

int runNonreaders(const Flags& flags, const sockaddr_in& address) {
  const long rss_before = rssBefore(flags, address);
  std::vector<int> fds = openConnections(address, flags.nonreaders);
  const uint64_t taken =
      pipelineWithoutReading(fds, repeatedCalls(1024, 256), std::chrono::seconds(5));
  const Aftermath after = measureAftermath(flags, address);
  std::printf("nonreaders=%zu sent_kib=%llu rss_before_kib=%ld", fds.size(),
              static_cast<unsigned long long>(taken / 1024), rss_before);
  printAftermath(after);
  for (int fd : fds) close(fd);
  return static_cast<int>(fds.size()) < flags.nonreaders ? 1 : 0;
}

// Floods one connection with pipelined calls from this thread and reads its replies on another
// until `stop`.
void flood(int fd, const std::string& calls, const std::atomic<bool>& stop) {
  std::thread reader([fd, &stop] {
    std::vector<char> sink(1 << 20);
    while (!stop) {
      pollfd wait{fd, POLLIN, 0};
      if (poll(&wait, 1, 100) != 1) continue;
      if (recv(fd, sink.data(), sink.size(), 0) <= 0 && errno != EAGAIN && errno != EINTR) return;
    }
  });
  size_t offset = 0;
  while (!stop) {
    pollfd wait{fd, POLLOUT, 0};
    if (poll(&wait, 1, 100) != 1) continue;
    const ssize_t n = send(fd, calls.data() + offset, calls.size() - offset, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    if (n > 0) offset = (offset + static_cast<size_t>(n)) % calls.size();
  }
  reader.join();
}

int runFlooders(const Flags& flags, const sockaddr_in& address) {
  const long rss_before = rssBefore(flags, address);
  std::vector<int> fds = openConnections(address, flags.flooders);
  const std::string calls = repeatedCalls(64, 4096);
  std::atomic<bool> stop{false};
  std::vector<std::thread> flooders;
  for (int fd : fds) flooders.emplace_back([fd, &calls, &stop] { flood(fd, calls, stop); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string call = bench::TarvelEchoCall("echo", 64);
  std::vector<int64_t> took;
  int failed = 0;
  const int probe = connectTo(address, std::chrono::milliseconds(2000));
  for (int i = 0; probe >= 0 && i < 400; ++i) {
    const Clock::time_point start = Clock::now();
    const int64_t us = callOn(probe, call, start, start + std::chrono::seconds(2));
    if (us < 0) {
      ++failed;
      break;  // the reply may still come: later calls on this connection would count it
    }
    took.push_back(us);
  }
  if (probe >= 0) close(probe);
  const Aftermath after = measureAftermath(flags, address);
  stop = true;
  for (std::thread& flooder : flooders) flooder.join();
  std::sort(took.begin(), took.end());
  auto at = [&](double q) {
    return took.empty() ? -1LL
                        : static_cast<long long>(took[static_cast<size_t>(q * (took.size() - 1))]);
  };
  std::printf("flooders=%zu probe_p50_us=%lld probe_p99_us=%lld probe_failed=%d rss_before_kib=%ld",
              fds.size(), at(0.5), at(0.99), failed + (probe < 0 ? 1 : 0), rss_before);
  printAftermath(after);
  for (int fd : fds) close(fd);
  return static_cast<int>(fds.size()) < flags.flooders ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  bool known = argc % 2 == 1;
  for (int i = 1; known && i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--addr") {
      flags.addr = value;
    } else if (flag == "--server-pid") {
      flags.server_pid = static_cast<pid_t>(std::atoi(value));
    } else if (flag == "--idle") {
      flags.idle = std::atoi(value);
    } else if (flag == "--claims") {
      flags.claims = std::atoi(value);
    } else if (flag == "--nonreaders") {
      flags.nonreaders = std::atoi(value);
    } else if (flag == "--flooders") {
      flags.flooders = std::atoi(value);
    } else if (flag == "--declare") {
      flags.declare = std::strtoull(value, nullptr, 10);
    } else if (flag == "--send") {
      flags.send = std::strtoull(value, nullptr, 10);
    } else {
      known = false;
    }
  }
  sockaddr_in address;
  const int modes =
      (flags.idle > 0) + (flags.claims >= 0) + (flags.nonreaders > 0) + (flags.flooders > 0);
  if (!known || !bench::ParseIpv4(flags.addr, address) || flags.server_pid <= 0 || modes != 1 ||
      flags.declare > UINT32_MAX || flags.send < bench::TarvelEchoHead("echo", 0).size()) {
    std::fprintf(stderr,
                 "usage: tarvel_flood --addr HOST:PORT --server-pid PID (--idle N | --claims N "
                 "[--declare BYTES] [--send BYTES] | --nonreaders N | --flooders N)\n");
    return 2;
  }
  bench::RaiseFileLimit();
  if (flags.idle > 0) return runIdle(flags, address);
  if (flags.nonreaders > 0) return runNonreaders(flags, address);
  if (flags.flooders > 0) return runFlooders(flags, address);
  return runClaims(flags, address);
}
