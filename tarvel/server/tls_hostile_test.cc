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

// A server on one event loop of its own.
class OneLoopServer {
 public:
  explicit OneLoopServer(ServerOption option) {
    base::Result<std::unique_ptr<runtime::LoopGroup>> group =
        runtime::LoopGroup::Start(1, "hostile");
    EXPECT_TRUE(group.ok()) << group.error.text();
    loops_ = std::move(group.value);
    option.loops = loops_.get();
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
  ~OneLoopServer() {
    server->Close();
    serving.wait();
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
  std::unique_ptr<runtime::LoopGroup> loops_;  // outlives the server, which it serves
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
  peer.get()->Close();

  char byte;
  ASSERT_TRUE(base::Eventually([&] { return channel.value->Receive(&byte, 1, false) == 0; }));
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

}  // namespace
}  // namespace tlshostile
}  // namespace tarvel
