// raw_load: the minimal load generator of the benchmark, for the capacity of a server.
//
//   raw_load --addr HOST:PORT [--protocol tarvel|thrift] [--connections N] [--inflight K]
//            [--payload BYTES] [--warmup SECONDS] [--duration SECONDS] [--server-pid PID]
//            [--service NAME] [--timeout-meta-ms MS]
//
// No framework: one thread per connection with a blocking socket. The call frame (the Echo
// method with a payload of BYTES) is built once; each thread writes K copies of it in one write,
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
// answering with errors fails the run instead of showing as a fast one. A socket that stays
// silent for 5 s ends its thread with an error, so a stalled server cannot hang the run.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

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
  return header_length <= reply.size() - 12 && !header.Unmarshal(reply.substr(12, header_length)) &&
         header.Type == tarvel::TypeReply && header.Status == tarvel::StatusOK;
}

struct Lane {
  int fd = -1;
  std::vector<int64_t> latencies_ns;
  long errors = 0;
};

bool writeAll(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The closed loop of one connection; ends when the loop stops and its calls are answered, or
// on the first fault of the connection (counted as an error).
void runLane(Lane& lane, const std::string& call, int inflight, bool thrift,
             bench::LoopFlags& flags) {
  std::string batch;
  for (int i = 0; i < inflight; ++i) batch += call;
  std::deque<Clock::time_point> sent;  // send times of the calls outstanding, oldest first
  auto sendCalls = [&](int count) {
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < count; ++i) sent.push_back(now);
    return writeAll(lane.fd, batch.data(), call.size() * static_cast<size_t>(count));
  };
  if (!sendCalls(inflight)) {
    ++lane.errors;
    return;
  }
  std::vector<char> buffer(64 * 1024);
  size_t begin = 0, end = 0;
  bool checked = false;
  while (!sent.empty()) {
    if (begin == end) begin = end = 0;
    if (buffer.size() - end < 4096) {
      std::memmove(buffer.data(), buffer.data() + begin, end - begin);
      end -= begin;
      begin = 0;
      if (buffer.size() - end < 4096) buffer.resize(buffer.size() * 2);
    }
    const ssize_t got = recv(lane.fd, buffer.data() + end, buffer.size() - end, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ++lane.errors;
      return;
    }
    end += static_cast<size_t>(got);
    int answered = 0;
    for (;;) {
      const int64_t length = replyLength(thrift, buffer.data() + begin, end - begin);
      if (length < 0) {
        ++lane.errors;
        return;
      }
      if (length == 0 || end - begin < static_cast<size_t>(length)) break;
      if (sent.empty()) {  // a reply to no call
        ++lane.errors;
        return;
      }
      if (!checked) {  // the first reply only: the rest are alike
        checked = true;
        if (!replySucceeded(thrift, std::string_view(buffer.data() + begin, length))) {
          std::fprintf(stderr, "raw_load: the server answered the call with an error\n");
          ++lane.errors;
          return;
        }
      }
      begin += static_cast<size_t>(length);
      if (flags.measuring.load(std::memory_order_relaxed)) {
        lane.latencies_ns.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent.front())
                .count());
      }
      sent.pop_front();
      ++answered;
    }
    if (answered > 0 && !flags.stopping.load(std::memory_order_relaxed) && !sendCalls(answered)) {
      ++lane.errors;
      return;
    }
  }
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
      options.inflight <= 0 || options.timeout_meta_ms < 0 ||
      (thrift && options.timeout_meta_ms > 0)) {
    std::fprintf(stderr,
                 "usage: raw_load --addr HOST:PORT [--protocol tarvel|thrift] [--connections N] "
                 "[--inflight K] [--payload BYTES] [--warmup S] [--duration S] "
                 "[--server-pid PID] [--service NAME] [--timeout-meta-ms MS (tarvel)]\n");
    return 2;
  }
  // With --timeout-meta-ms every tarvel call carries that time limit as tarvel_timeout.
  const tarvel::MetaData timeout_meta = {
      {"tarvel_timeout", std::to_string(options.timeout_meta_ms)}};
  const std::string call =
      thrift ? thriftCall(options)
             : bench::TarvelEchoCall(options.service, options.payload,
                                     options.timeout_meta_ms > 0 ? &timeout_meta : nullptr);

  std::vector<Lane> lanes(static_cast<size_t>(options.connections));
  for (Lane& lane : lanes) {
    lane.fd = connectTo(options.addr);
    if (lane.fd < 0) {
      std::fprintf(stderr, "raw_load: cannot connect to %s: %s\n", options.addr.c_str(),
                   std::strerror(errno));
      return 1;
    }
    lane.latencies_ns.reserve(1 << 16);
  }
  bench::LoopFlags flags;
  std::vector<std::thread> threads;
  for (Lane& lane : lanes) {
    threads.emplace_back(
        [&, lane_ptr = &lane] { runLane(*lane_ptr, call, options.inflight, thrift, flags); });
  }
  const bench::Window window = bench::MeasureWindow(flags, options, {options.server_pid});
  std::vector<int64_t> latencies_ns;
  long errors = 0;
  for (size_t i = 0; i < lanes.size(); ++i) {
    threads[i].join();
    close(lanes[i].fd);
    latencies_ns.insert(latencies_ns.end(), lanes[i].latencies_ns.begin(),
                        lanes[i].latencies_ns.end());
    errors += lanes[i].errors;
  }
  bench::PrintResult(latencies_ns, window.seconds, window.cpu_seconds[0], errors,
                     window.own_cpu_seconds);
  return 0;
}
