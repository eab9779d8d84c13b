// What peers that misbehave can make the server hold: replies they never read, frames they
// never finish, calls past the bound of a connection, hang-ups in every state of reading, and what
// Close and a filter's writes see of them. Raw sockets play the peers.
#include <fcntl.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "base/gate.h"
#include "tarvel/client/client.h"
#include "tarvel/protocol.h"
#include "tarvel/runtime/loop_group.h"
#include "tarvel/runtime/sleep.h"
#include "tarvel/runtime/worker_pool.h"
#include "tarvel/server/connection.h"
#include "tarvel/server/server.h"
#include "tarvel/server/server_impl.h"
#include "tarvel/transport/socket/socket.h"

namespace tarvel {
namespace hostile {
namespace {

using google::protobuf::StringValue;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Counts the blocking calls that entered and holds them until released.
class HoldingService {
 public:
  base::Error Echo(const Context&, const StringValue& arg, StringValue* reply) const {
    echoes->fetch_add(1);
    reply->set_value(arg.value());
    return {};
  }
  // On the loop: holds the whole loop until `unstall` opens.
  base::Error Stall(const Context&, const StringValue& arg, StringValue* reply) const {
    stalled->store(true);
    unstall->Wait();
    reply->set_value(arg.value());
    return {};
  }
  // On the loop: how many Echo calls ran before this one.
  base::Error Seen(const Context&, const StringValue&, StringValue* reply) const {
    reply->set_value(std::to_string(echoes->load()));
    return {};
  }
  base::Error Hold(const Context&, const StringValue& arg, StringValue* reply) const {
    entered->fetch_add(1);
    release->Wait();
    reply->set_value(arg.value());
    return {};
  }

  std::shared_ptr<std::atomic<int>> entered = std::make_shared<std::atomic<int>>(0);
  // A coroutine that waits until its deadline or its cancellation.
  runtime::Async<base::Error> Park(const Context&, const StringValue&, StringValue*) const {
    parked->fetch_add(1);
    base::Error slept = co_await runtime::SleepUntil(base::kNoDeadline);
    if (slept.Is(base::ErrDeadlineExceeded)) given_up->fetch_add(1);
    co_return slept;
  }

  std::shared_ptr<base::Gate> release = std::make_shared<base::Gate>();
  std::atomic<bool> released{false};  // release was opened
  std::shared_ptr<std::atomic<int>> parked = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> given_up = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> echoes = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> stalled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<base::Gate> unstall = std::make_shared<base::Gate>();
};

// One event loop for this file's servers, so that connections share it.
runtime::LoopGroup* sharedLoop() {
  static runtime::LoopGroup* const group = [] {
    auto made = runtime::LoopGroup::Start(1, "hostile-loop");
    EXPECT_TRUE(made.ok());
    return made.value.release();
  }();
  return group;
}

ServerOption smallServer() {
  ServerOption option;
  option.loops = sharedLoop();
  option.request_budget = 1 << 20;
  return option;
}

class PeerServer {
 public:
  explicit PeerServer(ServerOption option) : service(std::make_shared<HoldingService>()) {
    base::Result<ServerPtr> made = NewServer("peers", std::move(option));
    EXPECT_TRUE(made.ok()) << made.error.text();
    server = made.value;
    EXPECT_TRUE(
        server
            ->Register(MakeReceiver(std::shared_ptr<const HoldingService>(service),
                                    {{"Echo", &HoldingService::Echo, CallKind::kNonBlocking},
                                     {"Hold", &HoldingService::Hold},
                                     {"Park", &HoldingService::Park},
                                     {"Stall", &HoldingService::Stall, CallKind::kNonBlocking},
                                     {"Seen", &HoldingService::Seen, CallKind::kNonBlocking}}),
                       {})
            .ok());
    serving =
        std::async(std::launch::async, [this] { return server->Serve("tcp", "127.0.0.1:0"); });
    EXPECT_TRUE(base::Eventually([&] { return !server->ListenAddr().empty(); }));
    addr = server->ListenAddr();
  }
  ~PeerServer() {
    if (!service->released.exchange(true)) service->release->Open();
    if (!unstalled.exchange(true)) service->unstall->Open();
    server->Close();
    serving.wait();
  }

  size_t budgetUsed() const { return static_cast<tarvel::server&>(*server).budget().Used(); }

  // One Echo call on a new connection.
  bool freshEcho(size_t payload = 16) {
    base::Result<std::unique_ptr<client::Client>> client = client::Client::Dial(addr);
    if (!client.ok()) return false;
    StringValue arg, out;
    arg.set_value(std::string(payload, 'p'));
    base::Error err = client.value->Call("peers", "Echo", arg, &out);
    return err.ok() && out.value() == arg.value();
  }

  // Lets the loop held by a Stall call go on.
  void unstall() {
    if (!unstalled.exchange(true)) service->unstall->Open();
  }

  std::shared_ptr<HoldingService> service;
  std::atomic<bool> unstalled{false};
  ServerPtr server;
  std::future<base::Error> serving;
  std::string addr;
};

// A call frame of `method` with a value of `size` bytes.
std::string callFrame(std::string_view method, size_t size, uint64_t seq = 1) {
  MessagePtr message = GetMessage();
  message->SetService("peers");
  message->SetMethod(method);
  message->SetSeq(seq);
  StringValue arg;
  arg.set_value(std::string(size, 'v'));
  message->Data = arg.SerializeAsString();
  std::string frame;
  EXPECT_TRUE(GetProtocol()->EncodeMessage(*message, frame).ok());
  PutMessage(std::move(message));
  return frame;
}

// A raw peer with socket buffers of `buffer` bytes.
class Peer {
 public:
  explicit Peer(const std::string& addr, int buffer = 32 << 10) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  ~Peer() { close(); }

  // Sends all of `bytes`, or what the server takes within `limit`; returns the bytes sent.
  size_t send(std::string_view bytes, milliseconds limit = milliseconds(10'000)) {
    const Clock::time_point give_up = Clock::now() + limit;
    size_t sent = 0;
    while (sent < bytes.size() && Clock::now() < give_up) {
      pollfd wait{fd_, POLLOUT, 0};
      if (::poll(&wait, 1, 50) != 1) continue;
      ssize_t n =
          ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    return sent;
  }

  // Reads `size` bytes, or what comes within 10 s.
  std::string read(size_t size) {
    std::string bytes(size, '\0');
    size_t got = 0;
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(10);
    while (got < size && Clock::now() < give_up) {
      pollfd wait{fd_, POLLIN, 0};
      if (::poll(&wait, 1, 50) != 1) continue;
      ssize_t n = ::recv(fd_, bytes.data() + got, size - got, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  }

  // Reads and drops what comes until the connection ends or `stop` is set.
  void discard(const std::atomic<bool>& stop) {
    char sink[64 << 10];
    while (!stop.load()) {
      pollfd wait{fd_, POLLIN, 0};
      if (::poll(&wait, 1, 50) != 1) continue;
      ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
  }

  // The descriptor of the server's socket of this connection (the server runs in this process);
  // -1 while it is not accepted.
  int serverSide() const {
    sockaddr_in mine{};
    socklen_t size = sizeof mine;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &size) != 0) return -1;
    for (int fd = 0; fd < 4096; ++fd) {
      sockaddr_in peer{};
      size = sizeof peer;
      if (fd == fd_ || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 ||
          peer.sin_family != AF_INET || peer.sin_port != mine.sin_port) {
        continue;
      }
      return fd;
    }
    return -1;
  }

  // Whether at most `bytes` sent still wait in this side's socket.
  bool unsentAtMost(int bytes) const {
    int unsent = -1;
    return ::ioctl(fd_, SIOCOUTQ, &unsent) == 0 && unsent <= bytes;
  }

  // Waits until at least `bytes` sent wait in this side's socket: the server's takes no more.
  bool unsentAtLeast(int bytes) {
    return base::Eventually([&] {
      int unsent = 0;
      return ::ioctl(fd_, SIOCOUTQ, &unsent) == 0 && unsent >= bytes;
    });
  }

  // Waits until the server's side has acknowledged every byte sent (they are in its socket).
  bool allAcknowledged() {
    return base::Eventually([&] {
      int unacknowledged = -1;
      return ::ioctl(fd_, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
    });
  }

  // Whether the server ended the connection (end of stream or reset) within 10 s.
  bool endedByServer() {
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(10);
    char sink[4096];
    while (Clock::now() < give_up) {
      pollfd wait{fd_, POLLIN, 0};
      if (::poll(&wait, 1, 50) != 1) continue;
      ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    return false;
  }

  // Ends both directions, for the threads that use the peer.
  void shutdown() { ::shutdown(fd_, SHUT_RDWR); }

  // Closes with an end of stream, or with a reset.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void reset() {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
  }

 private:
  int fd_ = -1;
};

bool noConnectionsLeft(const PeerServer& running) {
  return base::Eventually([&] { return Connection::Live() == 0 && running.budgetUsed() == 0; });
}

TEST(HostilePeerTest, PeerThatNeverReadsIsNotReadPastItsReplyBound) {
  ServerOption option = smallServer();
  option.max_queued_reply_bytes = 256 << 10;
  PeerServer running(option);
  Peer flooder(running.addr);
  std::string calls;
  for (int i = 0; i < 256; ++i) calls += callFrame("Echo", 1 << 10, i + 1);
  // Unbounded, the server would read (and answer into memory) everything sent.
  size_t sent = 0;
  for (int round = 0; round < 256 && sent == calls.size() * round; ++round) {
    sent += flooder.send(calls, milliseconds(1000));
  }
  EXPECT_LT(sent, size_t{32} << 20);
  EXPECT_TRUE(running.freshEcho());
  flooder.reset();
  EXPECT_TRUE(noConnectionsLeft(running));
}

// The decoded reply of one call frame read from `peer`.
std::string readReplyValue(Peer& peer) {
  const std::string head = peer.read(12);
  if (head.size() != 12) return "no reply";
  const auto* b = reinterpret_cast<const uint8_t*>(head.data());
  const uint32_t total =
      (uint32_t{b[4]} << 24) | (uint32_t{b[5]} << 16) | (uint32_t{b[6]} << 8) | uint32_t{b[7]};
  const std::string frame = head + peer.read(total - 12);
  FrameResult decoded = GetProtocol()->DecodeFrame(frame);
  if (!decoded.message) return "undecodable reply";
  StringValue value;
  if (!value.ParseFromString(decoded.message->Data)) return "undecodable reply body";
  PutMessage(std::move(decoded.message));
  return value.value();
}

// A connection flooding pipelined calls yields its loop every read pass: a call that is waiting
// on another connection of the loop is served after at most a few passes of the flood. Ordered,
// not timed: the loop is held while the flood fills the sockets and the other call arrives.
TEST(HostilePeerTest, FloodingConnectionLetsTheLoopsOtherConnectionsIn) {
  PeerServer running(smallServer());
  Peer flooder(running.addr, 256 << 10);
  Peer probe(running.addr);
  std::string flood;
  for (int i = 0; i < 4096; ++i) flood += callFrame("Echo", 8, i + 1);
  // A pass reads until it has taken 64 KiB, so it takes less than 128 KiB.
  const size_t calls_per_pass = (128 << 10) / (flood.size() / 4096);
  const std::string seen = callFrame("Seen", 0);
  // The count of Echo calls in the probe's reply.
  auto probeCount = [&] {
    const std::string count = readReplyValue(probe);
    EXPECT_TRUE(!count.empty() && std::all_of(count.begin(), count.end(), ::isdigit)) << count;
    return count.empty() || !std::isdigit(count[0]) ? SIZE_MAX : std::stoul(count);
  };

  // The server's socket of the flooder holds many passes of the flood.
  int server_side = -1;
  ASSERT_TRUE(base::Eventually([&] { return (server_side = flooder.serverSide()) >= 0; }));
  const int server_buffer = 2 << 20;
  ASSERT_EQ(::setsockopt(server_side, SOL_SOCKET, SO_RCVBUF, &server_buffer, sizeof server_buffer),
            0);
  ASSERT_EQ(flooder.send(callFrame("Stall", 8)), callFrame("Stall", 8).size());
  ASSERT_TRUE(base::Eventually([&] { return running.service->stalled->load(); }));
  std::atomic<bool> stop_writing{false};
  std::atomic<bool> stop_reading{false};
  std::thread reader([&] { flooder.discard(stop_reading); });
  std::thread writer([&] {
    while (!stop_writing.load()) flooder.send(flood, milliseconds(100));
  });
  // The server serves what the flood left in its socket before the flooder goes.
  const auto stopFlood = [&] {
    stop_writing = true;
    writer.join();
    EXPECT_TRUE(base::Eventually(
        [&] {
          int unread = -1;
          return flooder.unsentAtMost(0) && ::ioctl(server_side, FIONREAD, &unread) == 0 &&
                 unread == 0;
        },
        milliseconds(60'000)));
    stop_reading = true;
    reader.join();
  };
  // The flood waits in the server's socket, which takes no more, and the probe's call after it.
  const bool filled = flooder.unsentAtLeast(64 << 10);
  if (filled) {
    EXPECT_EQ(probe.send(seen), seen.size());
    EXPECT_TRUE(probe.allAcknowledged());
  }
  running.unstall();
  if (!filled) stopFlood();
  ASSERT_TRUE(filled);
  EXPECT_LE(probeCount(), 4 * calls_per_pass);

  // Passes queued for the flooder do not pile up as the flood goes on. Here the count is read
  // before the probe's call is sent, so a probe may also count calls served in a pause between
  // the two: the least of a few probes is taken.
  EXPECT_TRUE(base::Eventually(
      [&] { return running.service->echoes->load() > static_cast<int>(32 * calls_per_pass); }));
  size_t least = SIZE_MAX;
  for (int i = 0; i < 3; ++i) {
    const size_t sent_at = running.service->echoes->load();
    EXPECT_EQ(probe.send(seen), seen.size());
    least = std::min(least, probeCount() - sent_at);
  }
  stopFlood();
  EXPECT_LE(least, 4 * calls_per_pass);
  flooder.close();
  probe.close();
  EXPECT_TRUE(noConnectionsLeft(running));
}

TEST(HostilePeerTest, UnfinishedSmallFramesAreHeldInTheBudget) {
  ServerOption option = smallServer();
  option.frame_progress_timeout = milliseconds(60'000);
  PeerServer running(option);
  const std::string frame = callFrame("Echo", 60'000);
  std::vector<std::unique_ptr<Peer>> stalled;
  for (int i = 0; i < 40; ++i) {
    stalled.push_back(std::make_unique<Peer>(running.addr));
    ASSERT_EQ(stalled.back()->send(std::string_view(frame).substr(0, 50'000)), 50'000u);
  }
  // 40 x 50,000 bytes do not fit 1 MiB: what is kept is held, and no more than the budget
  // (and one scratch read of each loop) is kept.
  ASSERT_TRUE(base::Eventually([&] { return running.budgetUsed() >= 900'000; }));
  EXPECT_LE(running.budgetUsed(), size_t{(1 << 20) + (64 << 10)});
  EXPECT_TRUE(running.freshEcho());
  // The frames finished later are all served.
  for (auto& peer : stalled) {
    ASSERT_EQ(peer->send(std::string_view(frame).substr(50'000)), frame.size() - 50'000);
  }
  for (auto& peer : stalled) EXPECT_EQ(peer->read(60'000).size(), 60'000u);
  stalled.clear();
  EXPECT_TRUE(noConnectionsLeft(running));
}

TEST(HostilePeerTest, StalledLargeFramesLoseTheirBudget) {
  ServerOption option = smallServer();
  option.frame_progress_timeout = milliseconds(300);
  PeerServer running(option);
  const std::string announced = callFrame("Echo", 4 << 20);
  // Announced and stalled: a frame over the whole budget takes nothing it has not sent.
  Peer announcer(running.addr);
  ASSERT_EQ(announcer.send(std::string_view(announced).substr(0, 1024)), 1024u);
  EXPECT_TRUE(running.freshEcho(200 << 10));
  // Sent in part and stalled: the budget it holds comes back once it has made no progress in
  // time, and its connection ends.
  Peer holder(running.addr);
  ASSERT_EQ(holder.send(std::string_view(announced).substr(0, 900 << 10)), size_t{900 << 10});
  EXPECT_TRUE(holder.endedByServer());
  EXPECT_TRUE(announcer.endedByServer());
  EXPECT_TRUE(noConnectionsLeft(running));
}

TEST(HostilePeerTest, CallsInFlightOfOneConnectionAreBounded) {
  ServerOption option = smallServer();
  option.max_calls_per_connection = 4;
  PeerServer running(option);
  Peer peer(running.addr);
  std::string calls;
  for (int i = 0; i < 20; ++i) calls += callFrame("Hold", 8, i + 1);
  ASSERT_EQ(peer.send(calls), calls.size());
  ASSERT_TRUE(base::Eventually([&] { return running.service->entered->load() >= 4; }));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(running.service->entered->load(), 4);
  running.service->released = true;
  running.service->release->Open();
  ASSERT_TRUE(base::Eventually([&] { return running.service->entered->load() == 20; }));
  // Each reply is at least as long as its call.
  EXPECT_GE(peer.read(calls.size()).size(), calls.size());
}

// Hang-ups and resets in every state of reading end the connection and give back its budget.
TEST(HostilePeerTest, HangUpsInEveryReadStateLeaveNothingBehind) {
  ServerOption option = smallServer();
  option.max_queued_reply_bytes = 128 << 10;
  PeerServer running(option);
  const std::string large = callFrame("Echo", 2 << 20);
  struct Case {
    const char* state;
    std::function<void(Peer&)> enter;
    std::function<bool()> entered;
  };
  std::unique_ptr<Peer> holder;  // holds the budget for the waiting case
  const std::vector<Case> cases = {
      {"idle", [](Peer&) {}, [] { return true; }},
      {"partial small frame",
       [](Peer& peer) { peer.send(callFrame("Echo", 30'000).substr(0, 1000)); },
       [&] { return running.budgetUsed() == 1000; }},
      {"large frame holding budget",
       [&](Peer& peer) { peer.send(std::string_view(large).substr(0, 300 << 10)); },
       [&] { return running.budgetUsed() == (300 << 10); }},
      {"waiting for budget",
       [&](Peer& peer) {
         holder = std::make_unique<Peer>(running.addr);
         holder->send(std::string_view(large).substr(0, 1 << 20));
         ASSERT_TRUE(base::Eventually([&] { return running.budgetUsed() == (1 << 20); }));
         peer.send(std::string_view(large).substr(0, 100 << 10));
       },
       [] { return true; }},
      {"unread replies",
       [](Peer& peer) {
         std::string calls;
         for (int i = 0; i < 64; ++i) calls += callFrame("Echo", 32 << 10, i + 1);
         peer.send(calls, milliseconds(1000));
       },
       [] { return true; }},
  };
  for (const Case& c : cases) {
    for (bool reset : {false, true}) {
      SCOPED_TRACE(std::string(c.state) + (reset ? ", reset" : ", hang-up"));
      EXPECT_TRUE(noConnectionsLeft(running));
      Peer peer(running.addr);
      ASSERT_TRUE(base::Eventually([] { return Connection::Live() >= 1; }));
      c.enter(peer);
      EXPECT_TRUE(base::Eventually(c.entered));
      std::this_thread::sleep_for(milliseconds(50));
      reset ? peer.reset() : peer.close();
      if (holder != nullptr) {
        // Only the holder is left, with what it holds.
        EXPECT_TRUE(base::Eventually([&] { return Connection::Live() == 1; }));
        EXPECT_EQ(running.budgetUsed(), size_t{1 << 20});
        holder.reset();
      }
      EXPECT_TRUE(noConnectionsLeft(running));
    }
  }
}

// The descriptors this process has open.
size_t openDescriptors() {
  size_t count = 0;
  for (int fd = 0; fd < 65536; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) ++count;
  }
  return count;
}

// What descriptor `fd` of this process refers to ("socket:[inode]"); empty when it is closed.
std::string socketOf(int fd) {
  char target[64] = {};
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

TEST(HostilePeerTest, AHungUpCallersDescriptorIsFreedWhileItsCallRuns) {
  PeerServer running(smallServer());
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "hang-up");
    const int entered = running.service->entered->load();
    Peer peer(running.addr);
    peer.send(callFrame("Hold", 8));
    ASSERT_TRUE(base::Eventually([&] { return running.service->entered->load() == entered + 1; }));
    const std::string server_side = socketOf(peer.serverSide());
    ASSERT_NE(server_side, "");
    reset ? peer.reset() : peer.close();
    // The blocking call still runs, its connection's descriptor is closed.
    EXPECT_TRUE(base::Eventually([&] {
      for (int fd = 0; fd < 4096; ++fd) {
        if (socketOf(fd) == server_side) return false;
      }
      return true;
    }));
  }
  running.service->released.store(true);
  running.service->release->Open();
  EXPECT_TRUE(noConnectionsLeft(running));
}

// Thousands of callers that send a call each and hang up while it waits (as on a locked table):
// every call is cancelled and gives up its wait, descriptors and budget come back.
TEST(HostilePeerTest, CallsOfHungUpCallersAreCancelled) {
  PeerServer running(smallServer());
  EXPECT_TRUE(noConnectionsLeft(running));
  const size_t descriptors = openDescriptors();
  constexpr int kRounds = 32;
  constexpr int kCallersAtOnce = 64;
  const std::string park = callFrame("Park", 16);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<Peer>> callers;
    for (int i = 0; i < kCallersAtOnce; ++i) {
      callers.push_back(std::make_unique<Peer>(running.addr));
      ASSERT_EQ(callers.back()->send(park), park.size());
    }
    ASSERT_TRUE(base::Eventually(
        [&] { return running.service->parked->load() == (round + 1) * kCallersAtOnce; }));
    for (size_t i = 0; i < callers.size(); ++i)
      i % 2 == 0 ? callers[i]->close() : callers[i]->reset();
  }
  EXPECT_TRUE(base::Eventually(
      [&] { return running.service->given_up->load() == kRounds * kCallersAtOnce; }));
  EXPECT_TRUE(noConnectionsLeft(running));
  EXPECT_LE(openDescriptors(), descriptors);
  EXPECT_TRUE(running.freshEcho());
}

// A blocking call of a caller that has gone before a worker took it up never starts.
TEST(HostilePeerTest, ACallOfAGoneCallerThatHasNotStartedDoesNot) {
  runtime::WorkerPoolOptions one;
  one.max_workers = 1;
  runtime::WorkerPool workers(one);
  ServerOption option = smallServer();
  option.workers = &workers;
  PeerServer running(option);
  Peer first(running.addr);
  first.send(callFrame("Hold", 8));
  ASSERT_TRUE(base::Eventually([&] { return running.service->entered->load() == 1; }));
  {
    Peer queued(running.addr);
    queued.send(callFrame("Hold", 8));
    ASSERT_TRUE(queued.allAcknowledged());
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(base::Eventually([] { return Connection::Live() == 1 || Connection::Live() == 2; }));
  running.service->released.store(true);
  running.service->release->Open();
  ASSERT_FALSE(first.read(callFrame("Hold", 8).size()).empty());
  first.close();
  EXPECT_TRUE(noConnectionsLeft(running));
  EXPECT_EQ(running.service->entered->load(), 1);
}

TEST(HostilePeerTest, CloseWaitsForQueuedReplies) {
  ServerOption option = smallServer();
  option.close_reply_timeout = milliseconds(60'000);
  PeerServer running(option);
  Peer peer(running.addr, 256 << 10);
  const std::string call = callFrame("Echo", 8 << 20);
  ASSERT_EQ(peer.send(call), call.size());
  ASSERT_EQ(peer.read(16).size(), 16u);  // the reply has begun
  std::future<base::Error> closed =
      std::async(std::launch::async, [&] { return running.server->Close(); });
  EXPECT_EQ(closed.wait_for(milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(peer.read(call.size() - 16).size(), call.size() - 16);
  EXPECT_EQ(closed.wait_for(milliseconds(10'000)), std::future_status::ready);
}

TEST(HostilePeerTest, CloseDropsRepliesNotTakenInTime) {
  ServerOption option = smallServer();
  option.close_reply_timeout = milliseconds(200);
  PeerServer running(option);
  Peer peer(running.addr, 256 << 10);
  const std::string call = callFrame("Echo", 8 << 20);
  ASSERT_EQ(peer.send(call), call.size());
  ASSERT_EQ(peer.read(16).size(), 16u);
  std::future<base::Error> closed =
      std::async(std::launch::async, [&] { return running.server->Close(); });
  EXPECT_EQ(closed.wait_for(milliseconds(10'000)), std::future_status::ready);
  EXPECT_TRUE(peer.endedByServer());
  EXPECT_TRUE(base::Eventually([] { return Connection::Live() == 0; }));
}

// A filter that writes through the transporter it is given until a write fails.
class WritingFilter : public ServerFilter {
 public:
  CloseFunc FilterClose(CloseFunc next) override { return next; }
  ServeFunc FilterServe(ServeFunc next) override { return next; }
  RequestHandlerFunc FilterRequestHandler(RequestHandlerFunc) override {
    return [this](const Context&, Message&, Message&, Transporter& tr) {
      peer_gone.Wait();
      for (int i = 0; i < 200; ++i) {
        if (base::Error err = tr.Write(std::string(1024, 'w'))) {
          failure.set_value(err.text());
          return;
        }
        std::this_thread::sleep_for(milliseconds(10));
      }
      failure.set_value("");
    };
  }

  base::Gate peer_gone;
  std::promise<std::string> failure;
};

TEST(HostilePeerTest, FilterWriteReturnsTheWriteError) {
  base::Result<ServerPtr> made = NewServer("peers", smallServer());
  ASSERT_TRUE(made.ok());
  auto filter = std::make_shared<WritingFilter>();
  made.value->AddFilter(filter);
  ASSERT_TRUE(made.value
                  ->Register(MakeReceiver(std::make_shared<const HoldingService>(),
                                          {{"Hold", &HoldingService::Hold}}),
                             {})
                  .ok());
  std::future<base::Error> serving =
      std::async(std::launch::async, [&] { return made.value->Serve("tcp", "127.0.0.1:0"); });
  ASSERT_TRUE(base::Eventually([&] { return !made.value->ListenAddr().empty(); }));
  {
    Peer peer(made.value->ListenAddr());
    ASSERT_EQ(peer.send(callFrame("Hold", 8)), callFrame("Hold", 8).size());
    std::this_thread::sleep_for(milliseconds(50));
    peer.reset();
  }
  filter->peer_gone.Open();
  std::future<std::string> failure = filter->failure.get_future();
  ASSERT_EQ(failure.wait_for(milliseconds(10'000)), std::future_status::ready);
  EXPECT_NE(failure.get(), "");
  made.value->Close();
  serving.wait();
}

}  // namespace
}  // namespace hostile
}  // namespace tarvel
