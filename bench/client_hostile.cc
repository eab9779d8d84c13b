// client_hostile: what misbehaving servers cost the tarvel client. Every connection runs on one
// shared event loop, as in a process with one core.
//
//   client_hostile [--flood] [--never-reads] [--stalled] [--flood-body BYTES]
//   (default: all three)
//
// --flood: a server answers one request with an endless stream of replies to no call (bodies
// of --flood-body bytes, default 16); beside
// it, 40 calls with a 500 ms limit to a healthy in-process server on the same loop
// (flood_timeouts= flood_p50_us= flood_p99_us=), then how long destroying the flooded client
// takes (flood_destroy_ms=).
// --never-reads: 1,600 calls of 256 KiB with a 10 ms limit, from 16 threads, to a server that
// never reads (never_reads_failed= of them, never_reads_slowest_ms=), and the resident memory
// before and while the client is still open (never_reads_rss_before_mib= _after_mib=).
// --stalled: 8 connections, each with one call (200 ms limit) answered by a reply declaring
// 64 MiB that stops one byte short; the resident memory once the calls gave up and the bytes
// are in, the clients still open (stalled_rss_before_mib= stalled_rss_after_mib=).

#include <arpa/inet.h>
#include <google/protobuf/wrappers.pb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tarvel/client/client.h"
#include "tarvel/method_table.h"
#include "tarvel/protocol.h"
#include "tarvel/runtime/loop_group.h"
#include "tarvel/server/server.h"
#include "tarvel/transport/socket/socket.h"

namespace {

using google::protobuf::StringValue;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using tarvel::client::Client;

long rssMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

std::string replyFrame(uint64_t seq, size_t body) {
  tarvel::MessagePtr reply = tarvel::GetMessage();
  reply->SetType(tarvel::TypeReply);
  reply->SetSeq(seq);
  reply->Data.assign(body, 'r');
  std::string frame;
  (void)tarvel::GetProtocol()->EncodeMessage(*reply, frame);
  tarvel::PutMessage(std::move(reply));
  return frame;
}

// Writes all of `bytes` to `fd` (blocking); false once the peer has gone.
bool sendAll(int fd, std::string_view bytes) {
  tarvel::socket::Socket connection(::dup(fd));
  return connection.Write(bytes).ok();
}

// A raw listener on 127.0.0.1 that runs `handle` on each connection, on a thread of its own;
// the connections stay open until the program ends.
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd)> handle) : handle_(std::move(handle)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)::listen(listener_, 128);
    socklen_t length = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    std::thread([this] {
      for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::thread([this, fd] { handle_(fd); }).detach();
      }
    }).detach();
  }
  const std::string& Addr() const { return addr_; }

 private:
  std::function<void(int fd)> handle_;
  int listener_ = -1;
  std::string addr_;
};

bool awaitRequest(int fd) {
  char bytes[4096];
  return ::recv(fd, bytes, sizeof bytes, 0) > 0;
}

class WhoService {
 public:
  base::Error Who(const tarvel::Context&, const StringValue&, StringValue* reply) const {
    reply->set_value("healthy");
    return {};
  }
};

tarvel::MessagePtr request(size_t body) {
  tarvel::MessagePtr message = tarvel::GetMessage();
  message->SetService("svc");
  message->SetMethod("Who");
  message->Data.assign(body, 'q');
  return message;
}

void flood(const std::string& healthy, size_t body) {
  RawServer flooding([body](int fd) {
    if (!awaitRequest(fd)) return;
    std::string block;
    for (uint64_t seq = 1; seq <= 256; ++seq) block += replyFrame(seq << 40, body);
    while (sendAll(fd, block)) {
    }
    ::close(fd);
  });
  auto flooded = Client::Dial(flooding.Addr());
  auto neighbour = Client::Dial(healthy);
  if (!flooded.ok() || !neighbour.ok()) {
    std::printf("flood: cannot connect\n");
    return;
  }
  flooded.value->Go(request(16), [](base::Result<tarvel::MessagePtr>) {});
  std::this_thread::sleep_for(milliseconds(100));
  std::vector<long> micros;
  int timeouts = 0;
  for (int i = 0; i < 40; ++i) {
    StringValue arg, reply;
    const Clock::time_point start = Clock::now();
    base::Error err = neighbour.value->Call("svc", "Who", arg, &reply, nullptr, milliseconds(500));
    micros.push_back(static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
    if (err) ++timeouts;
  }
  std::sort(micros.begin(), micros.end());
  const Clock::time_point start = Clock::now();
  flooded.value.reset();
  const long destroy_ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  std::printf("flood_timeouts=%d flood_p50_us=%ld flood_p99_us=%ld flood_destroy_ms=%ld\n",
              timeouts, micros[20], micros[39], destroy_ms);
}

void neverReads() {
  RawServer deaf([](int fd) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    (void)fd;
  });
  auto client = Client::Dial(deaf.Addr());
  if (!client.ok()) {
    std::printf("never_reads: cannot connect\n");
    return;
  }
  const long before = rssMiB();
  std::atomic<int> failed{0};
  std::atomic<long> slowest_us{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        const Clock::time_point start = Clock::now();
        base::Result<tarvel::MessagePtr> answer =
            client.value->RoundTrip(request(256 << 10), milliseconds(10));
        const long took = static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
        long seen = slowest_us.load();
        while (took > seen && !slowest_us.compare_exchange_weak(seen, took)) {
        }
        if (!answer.ok()) ++failed;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::printf(
      "never_reads_failed=%d never_reads_slowest_ms=%ld never_reads_rss_before_mib=%ld "
      "never_reads_rss_after_mib=%ld\n",
      failed.load(), slowest_us.load() / 1000, before, rssMiB());
  client.value->Close();
}

void stalled() {
  // One frame for every connection, made before the first reading of the memory.
  const std::string frame = replyFrame(1, (64u << 20) - 64);
  std::atomic<int> sent{0};
  RawServer stalling([&](int fd) {
    if (!awaitRequest(fd)) return;
    if (sendAll(fd, std::string_view(frame).substr(0, frame.size() - 1))) ++sent;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  });
  const long before = rssMiB();
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::future<base::Error>> calls;
  for (int i = 0; i < 8; ++i) {
    auto client = Client::Dial(stalling.Addr());
    if (!client.ok()) {
      std::printf("stalled: cannot connect\n");
      return;
    }
    clients.push_back(std::move(client.value));
  }
  for (auto& client : clients) {
    calls.push_back(std::async(std::launch::async, [&client] {
      StringValue arg, reply;
      return client->Call("svc", "Who", arg, &reply, nullptr, milliseconds(200));
    }));
  }
  for (auto& call : calls) (void)call.get();
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(20);
  while (sent.load() < 8 && Clock::now() < give_up) std::this_thread::sleep_for(milliseconds(10));
  std::this_thread::sleep_for(milliseconds(500));
  std::printf("stalled_sent=%d stalled_rss_before_mib=%ld stalled_rss_after_mib=%ld\n", sent.load(),
              before, rssMiB());
  for (auto& client : clients) client->Close();
}

}  // namespace

int main(int argc, char** argv) {
  bool run_flood = false, run_never_reads = false, run_stalled = false;
  size_t flood_body = 16;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--flood-body" && i + 1 < argc) {
      flood_body = std::stoul(argv[++i]);
    } else if (arg == "--flood") {
      run_flood = true;
    } else if (arg == "--never-reads") {
      run_never_reads = true;
    } else if (arg == "--stalled") {
      run_stalled = true;
    } else {
      std::fprintf(stderr,
                   "usage: client_hostile [--flood] [--never-reads] [--stalled] "
                   "[--flood-body BYTES]\n");
      return 2;
    }
  }
  if (!run_flood && !run_never_reads && !run_stalled) {
    run_flood = run_never_reads = run_stalled = true;
  }
  tarvel::runtime::SetSharedLoopCount(1);
  tarvel::ServerPtr server = tarvel::NewServer("svc").value;
  (void)server->Register(
      tarvel::MakeReceiver(std::make_shared<const WhoService>(), {{"Who", &WhoService::Who}}), {});
  auto serving =
      std::async(std::launch::async, [&] { return server->Serve("tcp", "127.0.0.1:0"); });
  while (server->ListenAddr().empty()) std::this_thread::sleep_for(milliseconds(5));
  if (run_flood) flood(server->ListenAddr(), flood_body);
  if (run_never_reads) neverReads();
  if (run_stalled) stalled();
  std::fflush(stdout);
  // The hostile servers' threads never end: leave without unwinding them.
  _exit(0);
}
