// TLS peers that try to hold the server: one that closes before reading a large reply, idle
// handshakes beside calls that need the request budget, and floods of unfinished handshakes.
// Each server runs on a loop of its own, so a loop that one peer takes shows as callers that are
// no longer served.
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/eventually.h"
#include "tarvel/client/client.h"
#include "tarvel/protocol.h"
#include "tarvel/runtime/loop_group.h"
#include "tarvel/server/connection.h"
#include "tarvel/server/server.h"
#include "tarvel/server/test_raw_peer.h"
#include "tarvel/server/test_refusal_lines.h"
#include "tarvel/server/tls_channel.h"
#include "tarvel/test_log_capture.h"
#include "tarvel/tls/stream.h"
#include "tarvel/tls/test_certificates.h"

namespace tarvel {
namespace tlshostile {
namespace {

using google::protobuf::StringValue;
using std::chrono::milliseconds;

constexpr size_t kLargeReply = size_t{1} << 20;

class BigService {
 public:
  base::Error Echo(const Context&, const StringValue& arg, StringValue* reply) const {
    reply->set_value(arg.value());
    return {};
  }
  // Answers with kLargeReply bytes, whatever it is asked.
  base::Error Big(const Context&, const StringValue&, StringValue* reply) const {
    reply->set_value(std::string(kLargeReply, 'b'));
    return {};
  }
};

tls::TestCertificates& certs() {
  static tls::TestCertificates* const made = [] {
    auto* c = new tls::TestCertificates;
    c->MakeCa("ca");
    c->MakeLeaf("server", "ca", "localhost", "DNS:localhost,IP:127.0.0.1");
    return c;
  }();
  return *made;
}

ServerTlsOption tlsOn() {
  ServerTlsOption tls;
  tls.mode = TlsMode::kOn;
  tls.cert_file = certs().Cert("server");
  tls.key_file = certs().Key("server");
  return tls;
}

client::ClientOptions tlsClient() {
  client::ClientOptions options;
  options.tls.enabled = true;
  options.tls.ca_file = certs().Cert("ca");
  return options;
}

// The one event loop of this file's servers; it runs until exit, as a connection may be held a
// little longer than the server by a handshake step.
runtime::LoopGroup* oneLoop() {
  static runtime::LoopGroup* const loops = [] {
    base::Result<std::unique_ptr<runtime::LoopGroup>> group =
        runtime::LoopGroup::Start(1, "hostile");
    EXPECT_TRUE(group.ok()) << group.error.text();
    return group.value.release();
  }();
  return loops;
}

// A server on one event loop that no other connection of the process uses.
class OneLoopServer {
 public:
  explicit OneLoopServer(ServerOption option) : live_before_(Connection::Live()) {
    option.loops = oneLoop();
    base::Result<ServerPtr> made = NewServer("hostile", std::move(option));
    EXPECT_TRUE(made.ok()) << made.error.text();
    server = made.value;
    EXPECT_TRUE(server
                    ->Register(MakeReceiver(std::make_shared<const BigService>(),
                                            {{"Echo", &BigService::Echo, CallKind::kNonBlocking},
                                             {"Big", &BigService::Big, CallKind::kNonBlocking}}),
                               {})
                    .ok());
    serving =
        std::async(std::launch::async, [this] { return server->Serve("tcp", "127.0.0.1:0"); });
    EXPECT_TRUE(base::Eventually([&] { return !server->ListenAddr().empty(); }));
    addr = server->ListenAddr();
  }
  // The test's peers must have closed: their connections, and then the server, end before the
  // next test.
  ~OneLoopServer() {
    server->Close();
    serving.wait();
    EXPECT_TRUE(base::Eventually([&] { return Connection::Live() == live_before_; }));
    std::weak_ptr<Server> gone = server;
    server.reset();
    EXPECT_TRUE(base::Eventually([&] { return gone.expired(); }));
  }

  // Dials and makes one Echo call of `size` bytes within `timeout`; "" when it came back whole.
  std::string Call(const client::ClientOptions& options, size_t size = 5,
                   milliseconds timeout = milliseconds(3000)) const {
    client::ClientOptions dial = options;
    dial.dial_timeout = timeout;
    base::Result<std::unique_ptr<client::Client>> client = client::Client::Dial(addr, dial);
    if (!client.ok()) return "dial: " + client.error.text();
    StringValue arg, out;
    arg.set_value(std::string(size, 'e'));
    base::Error err = client.value->Call("hostile", "Echo", arg, &out, nullptr, timeout);
    if (err) return "call: " + err.text();
    return out.value() == arg.value() ? "" : "call: a different reply";
  }

  ServerPtr server;
  std::future<base::Error> serving;
  std::string addr;

 private:
  const size_t live_before_;
};

tls::ContextPtr clientContext() {
  base::Result<tls::ContextPtr> context = tls::NewClientContext({"", "", certs().Cert("ca")});
  EXPECT_TRUE(context.ok()) << context.error.text();
  return context.value;
}

// A TLS session of a raw socket to `addr`, through its handshake.
struct RawTls {
  explicit RawTls(const std::string& addr) : fd(ConnectLoopback(addr)) {
    auto made = tls::Stream::NewClient(clientContext(), fd, "127.0.0.1");
    EXPECT_TRUE(made.ok()) << made.error.text();
    stream = std::move(made.value);
    const base::Error err = tls::HandshakeWithin(
        *stream, fd, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    EXPECT_TRUE(err.ok()) << err.text();
  }
  ~RawTls() {
    stream.reset();
    if (fd >= 0) ::close(fd);
  }
  // Writes all of `bytes` (the socket blocks).
  void Write(const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      const tls::IoResult wrote = stream->Write(bytes.data() + at, bytes.size() - at);
      ASSERT_EQ(wrote.status, tls::IoStatus::kDone) << stream->Error().text();
      at += wrote.bytes;
    }
  }
  // Closes the socket, whatever the session holds.
  void Close() {
    stream.reset();
    ::close(fd);
    fd = -1;
  }

  int fd;
  std::unique_ptr<tls::Stream> stream;
};

// A write after the peer ended its side of the session fails as a closed pipe: it never takes
// "nothing", which a flush would only offer again.
TEST(TlsHostileTest, AWriteToASessionThePeerClosedFailsAsABrokenPipe) {
  base::Result<tls::ContextPtr> context =
      tls::NewServerContext({certs().Cert("server"), certs().Key("server"), ""});
  ASSERT_TRUE(context.ok()) << context.error.text();
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::future<std::unique_ptr<RawTls>> peer = std::async(std::launch::async, [&] {
    return std::make_unique<RawTls>("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  });
  const int fd = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  base::Result<std::unique_ptr<TlsChannel>> channel =
      TlsChannel::New(context.value, fd, std::vector<std::string>{});
  ASSERT_TRUE(channel.ok()) << channel.error.text();
  tls::IoStatus status;
  do {
    status = channel.value->Handshake();
  } while (status == tls::IoStatus::kWantRead || status == tls::IoStatus::kWantWrite);
  ASSERT_EQ(status, tls::IoStatus::kDone) << channel.value->Error().text();
  // The peer ends its side first, then closes: a close with the session's tickets still unread
  // resets the connection, and a read that meets the reset fails for good.
  std::unique_ptr<RawTls> client = peer.get();
  ASSERT_EQ(::shutdown(client->fd, SHUT_WR), 0);
  char byte;
  ASSERT_TRUE(base::Eventually([&] { return channel.value->Receive(&byte, 1, false) == 0; }));
  client->Close();
  const std::string reply(kLargeReply, 'r');
  iovec part{const_cast<char*>(reply.data()), reply.size()};
  ssize_t sent = 0;
  for (int i = 0; i < 1000 && sent >= 0; ++i) {
    sent = channel.value->Send(&part, 1);
    ASSERT_NE(sent, 0);
  }
  EXPECT_EQ(sent, -1);
  EXPECT_EQ(errno, EPIPE);
  channel.value.reset();
  ::close(fd);
  ::close(listener);
}

// Peers that close before reading a reply larger than a TLS record: their connections end, and
// the loop they shared with everyone else goes on serving fresh callers.
TEST(TlsHostileTest, PeersThatCloseBeforeALargeReplyLeaveTheLoopServing) {
  struct Case {
    const char* name;
    bool tls;
  };
  for (const Case& c : {Case{"plain", false}, Case{"tls", true}}) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    ServerOption option;
    if (c.tls) option.tls = tlsOn();
    OneLoopServer server(std::move(option));
    const size_t before = Connection::Live();
    // The call and the end of the peer's stream arrive together (corked until the close), so
    // the server has read to the end before it writes the reply.
    const int cork = 1;
    for (int i = 0; i < 4; ++i) {
      if (c.tls) {
        RawTls peer(server.addr);
        ASSERT_EQ(::setsockopt(peer.fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork), 0);
        peer.Write(CallFrame("hostile", "Big", "x"));
        peer.Close();
      } else {
        const int fd = ConnectLoopback(server.addr);
        ASSERT_EQ(::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork), 0);
        const std::string bytes = CallFrame("hostile", "Big", "x");
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
        ::close(fd);
      }
    }
    EXPECT_TRUE(base::Eventually([&] { return Connection::Live() == before; }))
        << Connection::Live() - before << " of the peers' connections are left";
    EXPECT_EQ(server.Call(c.tls ? tlsClient() : client::ClientOptions{}), "");
  }
}

// The ClientHello a client of this file sends.
std::string clientHello() {
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  auto stream = tls::Stream::NewClient(clientContext(), pair[0], "127.0.0.1");
  EXPECT_TRUE(stream.ok()) << stream.error.text();
  EXPECT_EQ(stream.value->Handshake(), tls::IoStatus::kWantRead);
  char bytes[4096];
  const ssize_t n = ::recv(pair[1], bytes, sizeof bytes, 0);
  EXPECT_GT(n, 0);
  stream.value.reset();
  ::close(pair[0]);
  ::close(pair[1]);
  return std::string(bytes, static_cast<size_t>(std::max<ssize_t>(n, 0)));
}

// Whether the server has closed `fd` (what it sent before is read and dropped); waits up to
// `limit` for it.
bool closedByServer(int fd, milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(give_up - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) != 1) return false;
    char buffer[4096];
    if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) return true;
  }
}

// A peer that has sent its ClientHello and got the server's first answer: its handshake is
// under way on the server.
int halfFinishedHandshake(const std::string& addr, const std::string& hello) {
  const int fd = ConnectLoopback(addr);
  EXPECT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(hello.size()));
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  return fd;
}

// Handshakes that never finish hold none of the request budget: calls far larger than what is
// left of it beside them go through at once, not after the handshakes' time limit.
TEST(TlsHostileTest, IdleHandshakesHoldNoBudgetThatCallsNeed) {
  ServerOption option;
  option.request_budget = 256 << 10;
  option.tls = tlsOn();
  option.tls.handshake_timeout = milliseconds(60'000);
  OneLoopServer server(std::move(option));
  const std::string hello = clientHello();
  std::vector<int> idle;
  for (int i = 0; i < 32; ++i) idle.push_back(ConnectLoopback(server.addr));  // silent
  for (int i = 0; i < 32; ++i) idle.push_back(halfFinishedHandshake(server.addr, hello));
  for (size_t size : {size_t{40} << 10, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(server.Call(tlsClient(), size, milliseconds(3000)), "");
  }
  for (int fd : idle) ::close(fd);
}

// Peers that reset or hang up in the middle of their handshakes as the server stops: the
// server closes its connections while their steps still run on the handshake threads, and a
// step must never meet a descriptor freed under it (which a new connection may reuse). Every
// connection ends, its descriptor is freed, and the server stops.
TEST(TlsHostileTest, PeersThatLeaveMidHandshakeAsTheServerStops) {
  LogCapture capture;  // the failed handshakes' lines
  const std::string hello = clientHello();
  const auto open_descriptors = [] {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      ++count;
    return count;
  };
  oneLoop();  // its descriptors stay open
  const size_t open_before = open_descriptors();
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    ServerOption option;
    option.tls = tlsOn();
    auto server = std::make_unique<OneLoopServer>(std::move(option));
    std::vector<int> peers;
    for (int i = 0; i < 32; ++i) {
      peers.push_back(ConnectLoopback(server->addr));
      ASSERT_EQ(::send(peers.back(), hello.data(), hello.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(hello.size()));
    }
    const linger reset{1, 0};
    for (size_t i = 0; i < peers.size(); ++i) {
      if (i % 2 == 0) ::setsockopt(peers[i], SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(peers[i]);
    }
    server.reset();
    EXPECT_TRUE(base::Eventually([&] { return open_descriptors() == open_before; }))
        << open_descriptors() << " descriptors open, " << open_before << " before";
  }
}

// Past the bound on handshakes under way, the oldest one ends for the newer: a peer that holds
// many never holds more than the bound, and callers still get through.
TEST(TlsHostileTest, PastTheBoundTheOldestHandshakeEnds) {
  LogCapture capture;
  ServerOption option;
  option.tls = tlsOn();
  option.tls.max_handshakes = 4;
  OneLoopServer server(std::move(option));
  const std::string hello = clientHello();
  std::vector<int> peers;
  for (int i = 0; i < 4; ++i) peers.push_back(halfFinishedHandshake(server.addr, hello));
  for (int newer = 4; newer < 7; ++newer) {
    SCOPED_TRACE(newer);
    peers.push_back(halfFinishedHandshake(server.addr, hello));
    // The oldest left; the ones after it are still under way.
    EXPECT_TRUE(closedByServer(peers[newer - 4], milliseconds(5000)));
    for (int i = newer - 3; i <= newer; ++i)
      EXPECT_FALSE(closedByServer(peers[i], milliseconds(0)));
  }
  EXPECT_EQ(server.Call(tlsClient()), "");
  EXPECT_NE(capture.Text().find("ended for a newer one (4 under way)"), std::string::npos)
      << capture.Text();
  for (int fd : peers) ::close(fd);
}

// A flood of handshakes that fail logs a few lines, whose counts add up to the flood; a failure
// of another kind meanwhile still has its line.
TEST(TlsHostileTest, FailedHandshakeLinesAreCoalesced) {
  LogCapture capture;
  constexpr int kFailures = 100;
  {
    ServerOption option;
    option.tls = tlsOn();
    OneLoopServer server(std::move(option));
    const size_t before = Connection::Live();
    std::string garbage = "\x16\x03\x01\x00\x20";
    garbage.append(32, '\xee');
    for (int i = 0; i < kFailures; ++i) {
      const int fd = ConnectLoopback(server.addr);
      ASSERT_EQ(::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(garbage.size()));
      EXPECT_TRUE(closedByServer(fd, milliseconds(5000)));
      ::close(fd);
    }
    const int plain = ConnectLoopback(server.addr);
    const std::string frame = CallFrame("hostile", "Echo", "x");
    ASSERT_EQ(::send(plain, frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
    EXPECT_TRUE(closedByServer(plain, milliseconds(5000)));
    ::close(plain);
    EXPECT_TRUE(base::Eventually([&] { return Connection::Live() == before; }));
    EXPECT_NE(capture.Text().find("is not TLS (first byte 0xac)"), std::string::npos);
  }
  int lines = 0;
  EXPECT_EQ(OccurrencesLogged(capture.Text(), "tarvel.server.serveTransport: tls handshake", lines),
            kFailures);
  EXPECT_LE(lines, 10);
}

}  // namespace
}  // namespace tlshostile
}  // namespace tarvel
