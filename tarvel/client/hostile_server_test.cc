// The calling side against servers that misbehave: each row of the table plays one with a
// scripted in-process server on 127.0.0.1 and checks that the caller gets its error within its
// limit, that the instance is ejected, that the write queue stays bounded, and that a healthy
// neighbour on the same event loop keeps answering. A process of its own: it runs every
// connection on one shared loop.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "tarvel/client/balanced_client.h"
#include "tarvel/client/test_registry.h"
#include "tarvel/method_table.h"
#include "tarvel/protocol.h"
#include "tarvel/registry.h"
#include "tarvel/runtime/loop_group.h"
#include "tarvel/server/server.h"
#include "tarvel/transport/socket/server_socket.h"

namespace tarvel::client {
namespace {

using google::protobuf::StringValue;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// The limit of every call and dial of the rows, and the generous margin on top of it that a
// loaded machine may need.
constexpr milliseconds kLimit{300};
constexpr milliseconds kMargin{3000};
constexpr size_t kQueueCap = 1 << 20;
// What a stalled reply declares; half of it is sent.
constexpr size_t kStalledReplyBody = 8 << 20;

enum class Behaviour {
  kSilent,           // accepts, never reads nor answers
  kStalledReply,     // answers with a frame that stops halfway
  kFloodUnknownSeq,  // answers the first request with an endless stream of replies to no call
  kReset,            // resets the connection on the first request
  kFullAcceptQueue,  // listens with a full accept queue and never accepts
};

std::string replyFrame(uint64_t seq, size_t body) {
  MessagePtr reply = GetMessage();
  reply->SetType(TypeReply);
  reply->SetSeq(seq);
  reply->Data.assign(body, 'r');
  std::string frame;
  EXPECT_TRUE(GetProtocol()->EncodeMessage(*reply, frame).ok());
  PutMessage(std::move(reply));
  return frame;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool awaitRequest(int fd) {
  char bytes[4096];
  for (;;) {
    ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

void drain(int fd) {
  while (awaitRequest(fd)) {
  }
}

// A listener on 127.0.0.1 whose connections behave as told, each on a thread of its own.
class ScriptedServer {
 public:
  explicit ScriptedServer(Behaviour behaviour) : behaviour_(behaviour) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Small, so that a server that does not read soon leaves the client's frames queued.
    const int receive_buffer = 16 << 10;
    setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, behaviour == Behaviour::kFullAcceptQueue ? 0 : 64), 0);
    socklen_t length = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    if (behaviour == Behaviour::kFullAcceptQueue) {
      fillAcceptQueue();
    } else {
      acceptor_ = std::thread([this] { acceptLoop(); });
    }
  }

  ~ScriptedServer() {
    ::shutdown(listener_, SHUT_RDWR);  // ends a pending accept
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& handler : handlers_) handler.join();
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }

  const std::string& Addr() const { return addr_; }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 && errno == EINTR) continue;
      if (fd < 0) return;
      {
        std::lock_guard lock(mutex_);
        open_.push_back(fd);
      }
      handlers_.emplace_back([this, fd] {
        handle(fd);
        std::lock_guard lock(mutex_);
        open_.erase(std::find(open_.begin(), open_.end(), fd));
        ::close(fd);
      });
    }
  }

  void handle(int fd) {
    switch (behaviour_) {
      case Behaviour::kSilent: {
        pollfd until_shut_down{fd, 0, 0};
        while (::poll(&until_shut_down, 1, -1) == 0 || (until_shut_down.revents & POLLHUP) == 0) {
        }
        return;
      }
      case Behaviour::kStalledReply: {
        if (!awaitRequest(fd)) return;
        const std::string frame = replyFrame(1, kStalledReplyBody);
        if (!sendAll(fd, std::string_view(frame).substr(0, frame.size() / 2))) return;
        drain(fd);
        return;
      }
      case Behaviour::kFloodUnknownSeq: {
        if (!awaitRequest(fd)) return;
        std::string block;
        for (uint64_t seq = 1; seq <= 256; ++seq) block += replyFrame(seq << 40, 4096);
        while (sendAll(fd, block)) {
        }
        return;
      }
      case Behaviour::kReset: {
        if (!awaitRequest(fd)) return;
        const linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        return;
      }
      case Behaviour::kFullAcceptQueue:
        return;
    }
  }

  // Connects until a connect stays pending: the accept queue is full and the listener drops
  // further handshakes.
  void fillAcceptQueue() {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    for (int i = 0; i < 16; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers_.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
      pollfd connecting{fd, POLLOUT, 0};
      if (::poll(&connecting, 1, 200) == 0) return;
    }
    ADD_FAILURE() << "the accept queue does not fill";
  }

  const Behaviour behaviour_;
  int listener_ = -1;
  std::string addr_;
  std::thread acceptor_;
  std::vector<std::thread> handlers_;  // the acceptor's, then the destructor's
  std::vector<int> fillers_;
  std::mutex mutex_;
  std::vector<int> open_;  // guarded by mutex_: the descriptors of the handlers still running
};

class WhoService {
 public:
  base::Error Who(const Context&, const StringValue&, StringValue* reply) const {
    reply->set_value("healthy");
    return {};
  }
};

// A tarvel server of WhoService as "svc" on 127.0.0.1.
class HealthyServer {
 public:
  HealthyServer() {
    server_ = NewServer("svc").value;
    EXPECT_TRUE(
        server_
            ->Register(
                MakeReceiver(std::make_shared<const WhoService>(), {{"Who", &WhoService::Who}}), {})
            .ok());
    serving_ =
        std::async(std::launch::async, [this] { return server_->Serve("tcp", "127.0.0.1:0"); });
    EXPECT_TRUE(base::Eventually([this] { return !server_->ListenAddr().empty(); }));
  }
  ~HealthyServer() {
    server_->Close();
    serving_.wait();
  }
  std::string Addr() const { return server_->ListenAddr(); }

 private:
  ServerPtr server_;
  std::future<base::Error> serving_;
};

InstanceStatus::State stateOf(const BalancedClient& client, const std::string& addr) {
  for (const InstanceStatus& status : client.Instances()) {
    if (status.addr == addr) return status.state;
  }
  return InstanceStatus::State::kConnecting;
}

milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// Calls the healthy server every few milliseconds until `stop`; the latencies, or a failure's
// text.
std::vector<milliseconds> neighbourCalls(Client& neighbour, const std::atomic<bool>& stop,
                                         std::string* failure) {
  std::vector<milliseconds> latencies;
  while (!stop.load() || latencies.size() < 40) {
    StringValue arg, reply;
    const Clock::time_point start = Clock::now();
    base::Error err = neighbour.Call("svc", "Who", arg, &reply, nullptr, milliseconds(2000));
    if (err) {
      *failure = err.text();
      return latencies;
    }
    latencies.push_back(since(start));
    std::this_thread::sleep_for(milliseconds(5));
  }
  return latencies;
}

struct Row {
  const char* name;
  Behaviour behaviour;
  const char* error;  // in the error of the first call (or the dial)
};

TEST(HostileServerTest, CallersGetTheirErrorInTimeAndTheNeighbourKeepsAnswering) {
  const Row rows[] = {
      {"silent", Behaviour::kSilent, "call timed out"},
      {"stalled reply frame", Behaviour::kStalledReply, "call timed out"},
      {"flood of unknown Seq", Behaviour::kFloodUnknownSeq, "replies answer no call"},
      {"reset", Behaviour::kReset, "connection lost"},
      {"full accept queue", Behaviour::kFullAcceptQueue, "dial tcp"},
  };
  // Every connection of the test, the healthy server's included, on the one loop.
  ASSERT_TRUE(runtime::SetSharedLoopCount(1));
  HealthyServer healthy;
  // The loop reads the neighbour's replies, so its latency shows what the hostile server costs
  // the loop.
  ClientOptions neighbour_options;
  neighbour_options.caller_reads_reply = false;
  auto neighbour = Client::Dial(healthy.Addr(), neighbour_options);
  ASSERT_TRUE(neighbour.ok()) << neighbour.error.text();

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer hostile(row.behaviour);
    std::atomic<bool> stop{false};
    std::string neighbour_failure;
    auto neighbour_latencies = std::async(std::launch::async, [&] {
      return neighbourCalls(*neighbour.value, stop, &neighbour_failure);
    });

    // One caller: its error within the limit, a bounded queue, a prompt close; the caller
    // reading its reply itself, and the loop reading it.
    for (const bool caller_reads_reply : {true, false}) {
      SCOPED_TRACE(caller_reads_reply ? "the caller reads" : "the loop reads");
      ClientOptions options;
      options.dial_timeout = kLimit;
      options.max_queued_bytes = kQueueCap;
      options.caller_reads_reply = caller_reads_reply;
      Clock::time_point start = Clock::now();
      auto client = Client::Dial(hostile.Addr(), options);
      base::Error err = client.error;
      if (client.ok()) {
        start = Clock::now();
        StringValue arg, reply;
        err = client.value->Call("svc", "Who", arg, &reply, nullptr, kLimit);
      }
      EXPECT_THAT(err.text(), HasSubstr(row.error));
      EXPECT_LT(since(start), kLimit + kMargin);
      if (row.behaviour == Behaviour::kStalledReply) {
        // The partial reply is let go of once its one call gave up.
        EXPECT_TRUE(
            base::Eventually([&] { return client.value->ReadBufferBytes() <= (64 << 10); }));
      }
      if (client.ok()) {
        std::atomic<int> queue_full{0};
        for (int i = 0; i < 64; ++i) {
          MessagePtr request = GetMessage();
          request->SetService("svc");
          request->SetMethod("Who");
          request->Data.assign(256 << 10, 'q');
          client.value->Go(std::move(request), [&](base::Result<MessagePtr> outcome) {
            if (outcome.error == ErrQueueFull) ++queue_full;
            if (outcome.ok()) PutMessage(std::move(outcome.value));
          });
          EXPECT_LE(client.value->QueuedBytes(), kQueueCap);
        }
        if (row.behaviour == Behaviour::kSilent) {
          EXPECT_GT(queue_full.load(), 0);
        }
        start = Clock::now();
        client.value.reset();
        EXPECT_LT(since(start), kMargin);
      }
    }

    // Behind a balanced client beside the healthy server: set aside, the healthy one serving.
    {
      auto registry =
          std::make_shared<fakes::ListRegistry>(std::vector{hostile.Addr(), healthy.Addr()});
      BalancedClientOptions options;
      options.refresh_interval = milliseconds(10);
      options.first_ejection = milliseconds(60'000);
      options.max_ejection = milliseconds(60'000);
      options.connection.dial_timeout = kLimit;
      options.connection.max_queued_bytes = kQueueCap;
      const Clock::time_point start = Clock::now();
      auto balanced = BalancedClient::New(registry, "svc", options);
      ASSERT_TRUE(balanced.ok()) << balanced.error.text();
      EXPECT_LT(since(start), kLimit + kMargin);
      auto ejected = [&] {
        return stateOf(*balanced.value, hostile.Addr()) == InstanceStatus::State::kEjected;
      };
      for (int call = 0; call < 20 && !ejected(); ++call) {
        StringValue arg, reply;
        (void)balanced.value->Call("svc", "Who", arg, &reply, nullptr, kLimit);
      }
      EXPECT_TRUE(base::Eventually(ejected));
      for (int call = 0; call < 5; ++call) {
        StringValue arg, reply;
        std::string served_by;
        EXPECT_TRUE(
            balanced.value->Call("svc", "Who", arg, &reply, nullptr, kLimit, &served_by).ok());
        EXPECT_EQ(served_by, healthy.Addr());
      }
    }

    stop = true;
    std::vector<milliseconds> latencies = neighbour_latencies.get();
    EXPECT_EQ(neighbour_failure, "");
    ASSERT_FALSE(latencies.empty());
    std::sort(latencies.begin(), latencies.end());
    EXPECT_LT(latencies[latencies.size() / 2], milliseconds(500));
  }
}

// A partial reply dropped for its caller's giving up is read past: the next reply is whole.
TEST(HostileServerTest, TheReplyAfterADroppedOneArrivesWhole) {
  socket::ServerSocket listener;
  ASSERT_TRUE(listener.Listen("tcp", "127.0.0.1:0").ok());
  std::promise<void> given_up;
  std::thread peer([&] {
    Accepted accepted = listener.Accept();
    ASSERT_TRUE(accepted.error.ok());
    Transporter& conn = *accepted.transporter;
    base::Result<MessagePtr> first = GetProtocol()->DecodeMessage(conn);
    ASSERT_TRUE(first.ok());
    const std::string stalled = replyFrame(first.value->GetSeq(), kStalledReplyBody);
    ASSERT_TRUE(conn.Write(std::string_view(stalled).substr(0, stalled.size() / 2)).ok());
    given_up.get_future().wait();
    ASSERT_TRUE(conn.Write(std::string_view(stalled).substr(stalled.size() / 2)).ok());
    base::Result<MessagePtr> second = GetProtocol()->DecodeMessage(conn);
    ASSERT_TRUE(second.ok());
    StringValue answer;
    answer.set_value("whole");
    MessagePtr reply = GetMessage();
    reply->SetType(TypeReply);
    reply->SetSeq(second.value->GetSeq());
    reply->Data = answer.SerializeAsString();
    std::string frame;
    ASSERT_TRUE(GetProtocol()->EncodeMessage(*reply, frame).ok());
    PutMessage(std::move(reply));
    ASSERT_TRUE(conn.Write(frame).ok());
    PutMessage(std::move(first.value));
    PutMessage(std::move(second.value));
    (void)GetProtocol()->DecodeMessage(conn);  // until the client closes
  });
  auto client = Client::Dial(listener.Addr());
  ASSERT_TRUE(client.ok()) << client.error.text();
  StringValue arg, reply;
  EXPECT_EQ(client.value->Call("svc", "Who", arg, &reply, nullptr, kLimit), ErrTimeout);
  EXPECT_TRUE(base::Eventually([&] { return client.value->ReadBufferBytes() <= (64 << 10); }));
  given_up.set_value();
  EXPECT_TRUE(client.value->Call("svc", "Who", arg, &reply, nullptr, milliseconds(5000)).ok());
  EXPECT_EQ(reply.value(), "whole");
  client.value.reset();
  peer.join();
  listener.Close();
}

// Once a silent instance is set aside, a lookup still waiting on it goes to another instance
// within its own limit.
TEST(HostileServerTest, ALookupWaitingOnAnEjectedInstanceGoesElsewhere) {
  ScriptedServer silent(Behaviour::kSilent);
  HealthyServer healthy;
  auto registry = std::make_shared<fakes::ListRegistry>(std::vector{silent.Addr()});
  BalancedClientOptions options;
  options.refresh_interval = milliseconds(10);
  options.first_ejection = milliseconds(60'000);
  options.max_ejection = milliseconds(60'000);
  options.retry_safe_methods = {"Who"};
  auto balanced = BalancedClient::New(registry, "svc", options);
  ASSERT_TRUE(balanced.ok()) << balanced.error.text();
  const Clock::time_point start = Clock::now();
  std::string served_by;
  auto lookup = std::async(std::launch::async, [&] {
    StringValue arg, reply;
    return balanced.value->Call("svc", "Who", arg, &reply, nullptr, milliseconds(20'000),
                                &served_by);
  });
  ASSERT_TRUE(base::Eventually([&] { return balanced.value->Instances()[0].in_flight == 1; }));
  registry->Set({silent.Addr(), healthy.Addr()});
  ASSERT_TRUE(base::Eventually(
      [&] { return stateOf(*balanced.value, healthy.Addr()) == InstanceStatus::State::kReady; }));
  // Short calls: those that meet the silent instance time out until it is set aside.
  for (int call = 0;
       call < 20 && stateOf(*balanced.value, silent.Addr()) != InstanceStatus::State::kEjected;
       ++call) {
    StringValue arg, reply;
    (void)balanced.value->Call("svc", "Who", arg, &reply, nullptr, kLimit);
  }
  EXPECT_TRUE(lookup.get().ok());
  EXPECT_EQ(served_by, healthy.Addr());
  EXPECT_LT(since(start), milliseconds(20'000) - milliseconds(5000));
}

// A reply larger than the client takes ends the connection at its head.
TEST(HostileServerTest, AReplyOverTheSizeCapEndsTheConnection) {
  ScriptedServer stalled(Behaviour::kStalledReply);
  ClientOptions options;
  options.max_reply_size = 1 << 20;
  auto client = Client::Dial(stalled.Addr(), options);
  ASSERT_TRUE(client.ok()) << client.error.text();
  StringValue arg, reply;
  base::Error err = client.value->Call("svc", "Who", arg, &reply, nullptr, milliseconds(5000));
  EXPECT_THAT(err.text(), HasSubstr("exceeds the limit of 1048576"));
  EXPECT_TRUE(client.value->IsConnectionError(err));
}

}  // namespace
}  // namespace tarvel::client
