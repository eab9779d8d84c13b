// metrics_flood: how long /healthz of the metrics endpoint takes beside slow, idle and busy
// clients (scripts/bench-flood).
//
//   metrics_flood [--seconds S]
//
// Starts a tarvel::metrics::Endpoint on 127.0.0.1 for each load below, lets the load settle for
// a second, then probes /healthz every 200 ms for S seconds (default 6), each probe on a new
// connection with a limit of 2 s. Loads (every closed socket is opened again at once, as a
// persistent client would):
//   drip3, drip4       3 or 4 clients that send part of a request head, then a byte every 4 s
//   reconnect4         4 idle sockets
//   scrapers4          4 keep-alive clients fetching /metrics as fast as they are answered
//   idle200, idle1000  200 or 1,000 idle sockets
//   stalled1000        1,000 clients that send part of a head, then a byte every 4 s
//   drip1s_1100        1,100 such clients with a byte every second: more than the endpoint's
//                      1,024 connections, each too busy for a limit on silence
// One line per load: load= probes= answered= p50_ms= p99_ms= max_ms= (of the answered probes)
// and cpu_ms= (the CPU time of the whole process over the probing, load included, divided by
// the probes).

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/net_util.h"
#include "tarvel/metrics/http/endpoint.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A non-blocking socket whose connection to `address` is under way or made; -1 on failure.
int startConnect(const sockaddr_in& address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// Waits up to the time left before `deadline` for `events` on `fd`; false when they did not come.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  pollfd wait{fd, events, 0};
  return left > 0 && poll(&wait, 1, static_cast<int>(left)) == 1;
}

// Sends `request` on a new connection and reads the answer until the server closes; the whole
// answer, or empty when it did not come within `limit`.
std::string exchange(const sockaddr_in& address, const std::string& request, milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  const int fd = startConnect(address);
  if (fd < 0) return {};
  std::string answer;
  if (waitFor(fd, POLLOUT, deadline) &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    char buffer[4096];
    while (waitFor(fd, POLLIN, deadline)) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      answer.append(buffer, n);
    }
  }
  close(fd);
  return answer.starts_with("HTTP/1.1 200") ? answer : std::string();
}

enum class Kind { kDrip, kIdle, kScrape };

struct Load {
  const char* name;
  Kind kind;
  int clients;
  int drip_seconds = 4;  // between the bytes of a drip client
};

constexpr Load kLoads[] = {
    {"drip3", Kind::kDrip, 3},          {"drip4", Kind::kDrip, 4},
    {"reconnect4", Kind::kIdle, 4},     {"scrapers4", Kind::kScrape, 4},
    {"idle200", Kind::kIdle, 200},      {"idle1000", Kind::kIdle, 1000},
    {"stalled1000", Kind::kDrip, 1000}, {"drip1s_1100", Kind::kDrip, 1100, 1},
};

constexpr char kPartialHead[] = "GET /healthz HTTP/1.1\r\nHost: bench\r\nX-Drip: ";

// Keeps `clients` drip or idle sockets open on one thread until `stop`.
void holdSockets(const sockaddr_in& address, const Load& load, const std::atomic<bool>& stop) {
  std::vector<int> fds(load.clients, -1);
  const auto open = [&](int& fd) {
    fd = startConnect(address);
    if (fd >= 0 && load.kind == Kind::kDrip) {
      pollfd wait{fd, POLLOUT, 0};
      if (poll(&wait, 1, 1000) == 1) send(fd, kPartialHead, sizeof kPartialHead - 1, MSG_NOSIGNAL);
    }
  };
  for (int& fd : fds) open(fd);
  Clock::time_point next_drip = Clock::now() + std::chrono::seconds(load.drip_seconds);
  std::vector<pollfd> waits(fds.size());
  while (!stop) {
    for (size_t i = 0; i < fds.size(); ++i) waits[i] = {fds[i], POLLIN | POLLRDHUP, 0};
    poll(waits.data(), waits.size(), 50);
    const bool drip = Clock::now() >= next_drip;
    if (drip) next_drip += std::chrono::seconds(load.drip_seconds);
    for (size_t i = 0; i < fds.size(); ++i) {
      char sink[4096];
      bool closed = fds[i] < 0;
      if (!closed && waits[i].revents != 0) {
        closed = read(fds[i], sink, sizeof sink) <= 0 || (waits[i].revents & POLLRDHUP) != 0;
      }
      if (!closed && drip && load.kind == Kind::kDrip) {
        closed = send(fds[i], "a", 1, MSG_NOSIGNAL) != 1;
      }
      if (closed) {
        if (fds[i] >= 0) close(fds[i]);
        open(fds[i]);
      }
    }
  }
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
}

// Fetches /metrics over one kept-alive connection after another until `stop`.
void scrape(const sockaddr_in& address, const std::atomic<bool>& stop) {
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n";
  while (!stop) {
    const int fd = startConnect(address);
    if (fd < 0) return;
    std::string in;
    char buffer[16384];
    while (!stop) {
      const Clock::time_point deadline = Clock::now() + std::chrono::seconds(2);
      if (!waitFor(fd, POLLOUT, deadline) ||
          send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
        break;
      }
      // One answer: its head, then Content-Length bytes.
      size_t head_end = std::string::npos;
      size_t length = 0;
      bool whole = false;
      while (!whole && waitFor(fd, POLLIN, deadline)) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        in.append(buffer, n);
        if (head_end == std::string::npos &&
            (head_end = in.find("\r\n\r\n")) != std::string::npos) {
          head_end += 4;
          const size_t field = in.find("Content-Length: ");
          length = field < head_end ? std::strtoul(in.c_str() + field + 16, nullptr, 10) : 0;
        }
        whole = head_end != std::string::npos && in.size() >= head_end + length;
      }
      if (!whole) break;
      in.erase(0, head_end + length);
    }
    close(fd);
  }
}

double cpuMillis() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto millis = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return millis(usage.ru_utime) + millis(usage.ru_stime);
}

void run(const Load& load, int seconds) {
  tarvel::metrics::Registry registry;
  registry.NewCounter("bench_hits_total", "Hits.", {"n"}).WithLabels({"1"}).Inc();
  auto started =
      tarvel::metrics::Endpoint::Start("127.0.0.1:0", registry, [] { return base::Error(); });
  if (!started.ok()) {
    std::fprintf(stderr, "metrics_flood: %s\n", started.error.text().c_str());
    std::exit(1);
  }
  sockaddr_in address{};
  bench::ParseIpv4(started.value->Addr(), address);

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  if (load.kind == Kind::kScrape) {
    for (int i = 0; i < load.clients; ++i) threads.emplace_back([&] { scrape(address, stop); });
  } else {
    threads.emplace_back([&] { holdSockets(address, load, stop); });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const std::string probe = "GET /healthz HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  std::vector<double> answered_ms;
  int probes = 0;
  const double cpu_before = cpuMillis();
  const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  for (Clock::time_point next = Clock::now(); next < end; next += milliseconds(200)) {
    std::this_thread::sleep_until(next);
    const Clock::time_point sent = Clock::now();
    ++probes;
    if (!exchange(address, probe, std::chrono::seconds(2)).empty()) {
      answered_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
  }
  const double cpu_per_probe = (cpuMillis() - cpu_before) / probes;
  stop = true;
  for (auto& thread : threads) thread.join();
  started.value->Stop();

  std::sort(answered_ms.begin(), answered_ms.end());
  const auto at = [&](double p) {
    if (answered_ms.empty()) return std::string("-");
    char text[32];
    std::snprintf(text, sizeof text, "%.2f",
                  answered_ms[std::min(answered_ms.size() - 1, size_t(p * answered_ms.size()))]);
    return std::string(text);
  };
  std::printf("load=%s probes=%d answered=%zu p50_ms=%s p99_ms=%s max_ms=%s cpu_ms=%.2f\n",
              load.name, probes, answered_ms.size(), at(0.50).c_str(), at(0.99).c_str(),
              at(1.0).c_str(), cpu_per_probe);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 6;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: metrics_flood [--seconds S]\n");
      return 2;
    }
  }
  bench::RaiseFileLimit();
  for (const Load& load : kLoads) run(load, seconds);
  return 0;
}
