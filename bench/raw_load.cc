// raw_load: the minimal load generator of the benchmark, for the capacity of a server.
//
//   raw_load --addr HOST:PORT [--protocol tarvel|thrift] [--connections N] [--inflight K]
//            [--payload BYTES] [--warmup SECONDS] [--duration SECONDS] [--server-pid PID]
//            [--service NAME] [--timeout-meta-ms MS] [--loaders L]
//
// No framework. Without --loaders (or with 0), one thread per connection with a blocking
// socket; with L > 0, L threads each run an epoll loop over its share of the connections
// (connection i to loop i mod L) with non-blocking sockets, so that a few load cores can keep
// many connections busy without a thread switch per reply. The call frame (the Echo method with
// a payload of BYTES) is built once; each connection first sends K copies of it in one write,
// then reads replies, and after each read writes as many frames as it completed replies, again
// in one write, so K calls stay in flight (closed loop). Replies are parsed only for their
// length framing, and each one is taken as the answer to the oldest call outstanding on its
// connection: the calls are all alike, so a server answering out of order changes no count,
// only which send time a latency is measured from. After the warm-up it counts replies and
// their latencies for the duration and prints the result line of load_stats.h with its own CPU
// time per call (load_cpu_us_per_call), to compare with the floor server's: a load generator
// that costs more per call than the server it drives measures itself.
//
// Protocols:
//   tarvel  tarvel frames, a call of SERVICE (default "echo") method Echo; replies framed by
//           the total length at offset 4.
//   thrift  Thrift framed transport with the binary protocol, a call of EchoService.Echo
//           (bench/thrift_echo.thrift); replies framed by their 4-byte length prefix.
// The first reply on each connection is decoded and must report success, so that a server
// answering with errors fails the run instead of showing as a fast one. A connection that stays
// silent for 5 s (an epoll loop with no event for 5 s) ends with an error, so a stalled server
// cannot hang the run.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/load_stats.h"
#include "bench/net_util.h"
#include "bench/tarvel_frames.h"
#include "tarvel/codec/proto/header.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kMaxReply = 64u << 20;

// A Thrift call of Echo(1: EchoMessage request) in the strict binary protocol, framed.
std::string thriftCall(const bench::LoadOptions& options) {
  std::string message;
  bench::AppendBE32(message, 0x80010001);  // version 1, message type CALL
  bench::AppendBE32(message, 4);
  message += "Echo";
  bench::AppendBE32(message, 1);      // sequence id
  message.append("\x0C\x00\x01", 3);  // field 1, a struct: the request
  message.append("\x0B\x00\x01", 3);  // its field 1, binary: the payload
  bench::AppendBE32(message, static_cast<uint32_t>(options.payload));
  message.append(options.payload, 'x');
  message.append("\x00\x00", 2);  // the ends of the request and of the args
  std::string frame;
  bench::AppendBE32(frame, static_cast<uint32_t>(message.size()));
  return frame + message;
}

// The length of the reply frame at the start of `data`, 0 when too few bytes are there to
// tell, or -1 when the bytes are no frame of the protocol.
int64_t replyLength(bool thrift, const char* data, size_t size) {
  const size_t prefix = thrift ? 4 : 12;
  if (size < prefix) return 0;
  if (thrift) {
    const uint32_t length = bench::ReadBE32(data);
    return length == 0 || length > kMaxReply ? -1 : int64_t{length} + 4;
  }
  const uint32_t total = bench::ReadBE32(data + 4);
  if (static_cast<unsigned char>(data[0]) != 0xAC || total < prefix || total > kMaxReply) return -1;
  return total;
}

// Whether the complete reply frame `reply` answers the call with success: a tarvel reply
// header with status 0, or a Thrift message of type REPLY (an unknown method or a failed call
// comes back as an EXCEPTION message).
bool replySucceeded(bool thrift, std::string_view reply) {
  if (thrift) return reply.size() > 8 && reply[4 + 3] == 2;
  const uint32_t header_length = bench::ReadBE32(reply.data() + 8);
  tarvel::proto::Header header;
  return header_length <= reply.size() - 12 &&
         header.Unmarshal(reply.substr(12, header_length)).ok() &&
         header.Type == tarvel::TypeReply && header.Status == tarvel::StatusOK;
}

// One connection's closed loop, driven by a thread that blocks on it or by an epoll loop; its
// socket is blocking or not accordingly.
class Lane {
 public:
  Lane(const std::string& call, int inflight, bool thrift, bench::LoopFlags& flags)
      : call_(call), inflight_(inflight), thrift_(thrift), flags_(flags), buffer_(64 * 1024) {
    latencies_ns_.reserve(1 << 16);
  }

  int fd = -1;

  // Queues the first K calls and sends what the socket takes; false on a fault.
  bool Start() {
    queueCalls(inflight_);
    return Flush();
  }

  // Reads what the socket has (one read: a blocking socket waits for it) and answers each
  // complete reply by queueing a new call, then sends what the socket takes. False on a fault,
  // counted as an error.
  bool Receive() {
    if (begin_ == end_) begin_ = end_ = 0;
    if (buffer_.size() - end_ < 4096) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (buffer_.size() - end_ < 4096) buffer_.resize(buffer_.size() * 2);
    }
    const ssize_t got = recv(fd, buffer_.data() + end_, buffer_.size() - end_, 0);
    if (got < 0 && (errno == EINTR || (nonblocking_ && errno == EAGAIN))) return true;
    if (got <= 0) return fail();
    end_ += static_cast<size_t>(got);
    int answered = 0;
    for (;;) {
      const int64_t length = replyLength(thrift_, buffer_.data() + begin_, end_ - begin_);
      if (length < 0) return fail();
      if (length == 0 || end_ - begin_ < static_cast<size_t>(length)) break;
      if (sent_.empty()) return fail();  // a reply to no call
      if (!checked_) {                   // the first reply only: the rest are alike
        checked_ = true;
        if (!replySucceeded(thrift_, std::string_view(buffer_.data() + begin_, length))) {
          std::fprintf(stderr, "raw_load: the server answered the call with an error\n");
          return fail();
        }
      }
      begin_ += static_cast<size_t>(length);
      if (flags_.measuring.load(std::memory_order_relaxed)) {
        latencies_ns_.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent_.front())
                .count());
      }
      sent_.pop_front();
      ++answered;
    }
    if (answered > 0 && !flags_.stopping.load(std::memory_order_relaxed)) queueCalls(answered);
    return Flush();
  }

  // Sends the queued bytes: all of them on a blocking socket, what the socket takes on a
  // non-blocking one (WantsWrite then tells whether some are left). False on a fault.
  bool Flush() {
    while (unsent_ < out_.size()) {
      const ssize_t n = send(fd, out_.data() + unsent_, out_.size() - unsent_, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && nonblocking_ && errno == EAGAIN) return true;
      if (n <= 0) return fail();
      unsent_ += static_cast<size_t>(n);
    }
    out_.clear();
    unsent_ = 0;
    return true;
  }

  void SetNonblocking() {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    nonblocking_ = true;
  }
  bool WantsWrite() const { return unsent_ < out_.size(); }
  // Whether every call sent has been answered: after `stopping`, the lane is done.
  bool Done() const { return sent_.empty(); }
  // Ends the lane as faulty (its peer fell silent).
  void Abandon() { fail(); }

  const std::vector<int64_t>& latencies_ns() const { return latencies_ns_; }
  long errors() const { return errors_; }

 private:
  void queueCalls(int count) {
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < count; ++i) {
      sent_.push_back(now);
      out_ += call_;
    }
  }

  bool fail() {
    ++errors_;
    sent_.clear();
    return false;
  }

  const std::string& call_;
  const int inflight_;
  const bool thrift_;
  bench::LoopFlags& flags_;
  bool nonblocking_ = false;
  std::deque<Clock::time_point> sent_;  // send times of the calls outstanding, oldest first
  std::string out_;                     // calls queued; the first `unsent_` bytes are sent
  size_t unsent_ = 0;
  std::vector<char> buffer_;
  size_t begin_ = 0, end_ = 0;  // the bytes received and not yet taken as replies
  bool checked_ = false;
  std::vector<int64_t> latencies_ns_;
  long errors_ = 0;
};

// The blocking driver of one lane: ends when the loop stops and its calls are answered, or on
// the first fault of the connection (the socket's 5 s limits make silence a fault).
void runBlocking(Lane& lane) {
  if (!lane.Start()) return;
  while (!lane.Done() && lane.Receive()) {
  }
}

// The epoll driver of `lanes` on one thread, their sockets made non-blocking: ends when every
// lane is done or faulty; lanes still waiting after 5 s without any event end as faulty.
void runEpoll(const std::vector<Lane*>& lanes) {
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  size_t open = 0;
  auto watch = [&](Lane* lane, int op) {
    epoll_event event{};
    event.events = EPOLLIN | (lane->WantsWrite() ? EPOLLOUT : 0u);
    event.data.ptr = lane;
    epoll_ctl(epoll, op, lane->fd, &event);
  };
  auto finish = [&](Lane* lane) {
    epoll_ctl(epoll, EPOLL_CTL_DEL, lane->fd, nullptr);
    --open;
  };
  for (Lane* lane : lanes) {
    lane->SetNonblocking();
    if (!lane->Start()) continue;
    watch(lane, EPOLL_CTL_ADD);
    ++open;
  }
  std::vector<epoll_event> events(std::max<size_t>(lanes.size(), 1));
  while (open > 0) {
    const int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 5000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {  // silence: every lane still open has stalled
      for (Lane* lane : lanes) {
        if (!lane->Done()) lane->Abandon();
      }
      break;
    }
    for (int i = 0; i < ready; ++i) {
      auto* lane = static_cast<Lane*>(events[i].data.ptr);
      const bool wanted_write = lane->WantsWrite();
      bool ok = true;
      if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) ok = lane->Receive();
      if (ok && (events[i].events & EPOLLOUT)) ok = lane->Flush();
      if (!ok || lane->Done()) {
        finish(lane);
      } else if (lane->WantsWrite() != wanted_write) {
        watch(lane, EPOLL_CTL_MOD);
      }
    }
  }
  close(epoll);
}

int connectTo(const std::string& addr) {
  sockaddr_in address;
  if (!bench::ParseIpv4(addr, address)) return -1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::LoadOptions options = bench::ParseLoadOptions(argc, argv);
  const bool thrift = options.protocol == "thrift";
  if ((!thrift && options.protocol != "tarvel") || options.connections <= 0 ||
      options.inflight <= 0 || options.loaders < 0 || options.timeout_meta_ms < 0 ||
      (thrift && options.timeout_meta_ms > 0)) {
    std::fprintf(stderr,
                 "usage: raw_load --addr HOST:PORT [--protocol tarvel|thrift] [--connections N] "
                 "[--inflight K] [--payload BYTES] [--warmup S] [--duration S] "
                 "[--server-pid PID] [--service NAME] [--timeout-meta-ms MS (tarvel)] "
                 "[--loaders N]\n");
    return 2;
  }
  // With --timeout-meta-ms every tarvel call carries that time limit as tarvel_timeout.
  const tarvel::MetaData timeout_meta = {
      {"tarvel_timeout", std::to_string(options.timeout_meta_ms)}};
  const std::string call =
      thrift ? thriftCall(options)
             : bench::TarvelEchoCall(options.service, options.payload,
                                     options.timeout_meta_ms > 0 ? &timeout_meta : nullptr);
  bench::LoopFlags flags;

  std::deque<Lane> lanes;
  for (int i = 0; i < options.connections; ++i) {
    Lane& lane = lanes.emplace_back(call, options.inflight, thrift, flags);
    lane.fd = connectTo(options.addr);
    if (lane.fd < 0) {
      std::fprintf(stderr, "raw_load: cannot connect to %s: %s\n", options.addr.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  std::vector<std::thread> threads;
  if (options.loaders > 0) {  // lane i to loop i mod N
    std::vector<std::vector<Lane*>> shares(static_cast<size_t>(options.loaders));
    for (size_t i = 0; i < lanes.size(); ++i) shares[i % shares.size()].push_back(&lanes[i]);
    for (auto& share : shares) threads.emplace_back([share] { runEpoll(share); });
  } else {
    for (Lane& lane : lanes) threads.emplace_back([lane_ptr = &lane] { runBlocking(*lane_ptr); });
  }
  const bench::Window window = bench::MeasureWindow(flags, options, {options.server_pid});
  for (std::thread& thread : threads) thread.join();
  std::vector<int64_t> latencies_ns;
  long errors = 0;
  for (Lane& lane : lanes) {
    close(lane.fd);
    latencies_ns.insert(latencies_ns.end(), lane.latencies_ns().begin(), lane.latencies_ns().end());
    errors += lane.errors();
  }
  bench::PrintResult(latencies_ns, window.seconds, window.cpu_seconds[0], errors,
                     window.own_cpu_seconds);
  return 0;
}
