#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tarvel/client/balanced_client.h"
#include "tarvel/client/client.h"
#include "tarvel/client/test_registry.h"
#include "tarvel/protocol.h"
#include "tarvel/tls/stream.h"
#include "tarvel/tls/test_certificates.h"

namespace tarvel::client {
namespace {

using google::protobuf::StringValue;
using std::chrono::milliseconds;

// Waits until `fd` is ready for `events`; false after 5 s.
bool awaitSocket(int fd, short events) {
  pollfd p{fd, events, 0};
  // A hang-up or socket error also counts as ready, so the caller's next read or write meets it. A
  // time-out gives 0 and a failed poll -1, both false.
  return ::poll(&p, 1, 5000) == 1;
}

// A listening socket on 127.0.0.1 at a free port; sets `port`.
int listenOnLoopback(int& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(::listen(listener, 4), 0);
  // The port was left at 0 for bind, so the kernel chose one, which is read back here. The caller
  // owns the returned descriptor.
  EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  port = ntohs(address.sin_port);
  return listener;
}

// A TLS server on 127.0.0.1 built on tls::Stream: it takes `connections` connections, one
// after the other, and answers each of their frames with the frame's own body, on a thread of
// its own, until the client leaves.
class TlsEchoPeer {
 public:
  explicit TlsEchoPeer(tls::ContextFiles files, int connections = 1) {
    base::Result<tls::ContextPtr> context = tls::NewServerContext(files);
    EXPECT_TRUE(context.ok()) << context.error.text();
    // The socket listens before the thread starts, so a client may dial as soon as the constructor
    // returns; the connection waits in the backlog until it is accepted.
    listener_ = listenOnLoopback(port_);
    thread_ = std::thread([this, connections, context = context.value] {
      // Only the first round reports its handshake, as the promise can be set once. A failed
      // accept ends the loop early, which is how the destructor stops a peer that has connections
      // left to take.
      for (int i = 0; i < connections && serve(context, i == 0); ++i) {
      }
    });
  }
  // The shutdown makes an accept that is blocked on the listener fail, so the thread can end. The
  // descriptor is closed only after the join, when the thread can no longer use it.
  ~TlsEchoPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // The outcome of the first connection's handshake, once the client has dialled.
  std::string HandshakeError() { return handshake_.get_future().get(); }
  // Connections whose handshake resumed an earlier session; counted before their first reply.
  int Resumed() const { return resumed_.load(); }
  // The client certificate's CN of the last connection; set before its first reply.
  std::string LastClient() {
    std::lock_guard lock(mutex_);
    return last_client_;
  }

 private:
  // Serves one connection; false when none was accepted.
  bool serve(const tls::ContextPtr& context, bool first) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK);
    if (fd < 0) {
      if (first) handshake_.set_value("not accepted");
      return false;
    }
    auto stream = tls::Stream::NewServer(context, fd);
    base::Error err = stream.ok() ? tls::HandshakeWithin(
                                        *stream.value, fd,
                                        std::chrono::steady_clock::now() + std::chrono::seconds(5))
                                  : stream.error;
    if (first) handshake_.set_value(err.text());
    if (err.ok() && stream.value->Resumed()) resumed_.fetch_add(1);
    if (err.ok()) {
      std::lock_guard lock(mutex_);
      last_client_ = stream.value->Peer().common_name;
    }
    if (err.ok()) echo(*stream.value, fd);
    ::close(fd);
    return true;
  }

  static void echo(tls::Stream& stream, int fd) {
    std::string in;
    char buffer[16 << 10];
    for (;;) {
      tls::IoResult r = stream.Read(buffer, sizeof buffer);
      // Polls only when the stream asks for more: bytes that the TLS layer has already taken in
      // would not make the socket readable again.
      if (r.status == tls::IoStatus::kWantRead) {
        if (!awaitSocket(fd, POLLIN)) return;
        continue;
      }
      if (r.status != tls::IoStatus::kDone) return;
      in.append(buffer, r.bytes);
      // One read may bring several frames or a part of one, so all whole frames are answered and
      // the rest stays in `in` for the next read.
      for (;;) {
        FrameResult frame = GetProtocol()->DecodeFrame(in);
        if (frame.error) return;
        if (!frame.message) break;
        in.erase(0, frame.consumed);
        // An echo frame goes back with its own type, any other as a reply. The peer changes
        // nothing else in the message, so the body returns as it was sent.
        frame.message->SetType(frame.message->GetType() == TypeEcho ? TypeEcho : TypeReply);
        std::string reply;
        if (GetProtocol()->EncodeMessage(*frame.message, reply)) return;
        PutMessage(std::move(frame.message));
        if (!writeAll(stream, fd, reply)) return;
      }
    }
  }

  static bool writeAll(tls::Stream& stream, int fd, std::string_view bytes) {
    // Each write may take only a part, and the loop goes on from there. The peer reads nothing
    // meanwhile, so a client that stops reading for 5 s with its buffers full loses the
    // connection.
    while (!bytes.empty()) {
      tls::IoResult w = stream.Write(bytes.data(), bytes.size());
      if (w.status == tls::IoStatus::kDone) {
        bytes.remove_prefix(w.bytes);
      } else if (w.status != tls::IoStatus::kWantWrite || !awaitSocket(fd, POLLOUT)) {
        return false;
      }
    }
    return true;
  }

  int listener_ = -1;
  int port_ = 0;
  std::promise<std::string> handshake_;
  std::atomic<int> resumed_{0};
  std::mutex mutex_;
  std::string last_client_;  // GUARDED_BY(mutex_)
  std::thread thread_;
};

class TlsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new tls::TestCertificates;
    certs_->MakeCa("ca");
    certs_->MakeCa("other-ca");
    certs_->MakeLeaf("server", "ca", "server.test", "DNS:server.test,IP:127.0.0.1");
    certs_->MakeLeaf("named-only", "ca", "server.test", "DNS:server.test");
    // Carries the same names as \"server\", so only its issuer can be the reason for a refusal.
    certs_->MakeLeaf("stranger", "other-ca", "server.test", "DNS:server.test,IP:127.0.0.1");
    // The names and the CA are right here, which leaves the validity period as the one thing to
    // fail.
    certs_->MakeLeaf("expired", "ca", "server.test", "DNS:server.test,IP:127.0.0.1", -1);
    certs_->MakeLeaf("client", "ca", "mchctl", "DNS:mchctl.test");
  }
  static void TearDownTestSuite() { delete certs_; }

  static tls::ContextFiles serverFiles(const std::string& name, bool require_client = false) {
    return {certs_->Cert(name), certs_->Key(name), require_client ? certs_->Cert("ca") : ""};
  }
  static TlsOptions trusting(const std::string& ca, std::string server_name = "") {
    return {.enabled = true, .ca_file = certs_->Cert(ca), .server_name = std::move(server_name)};
  }

  static tls::TestCertificates* certs_;
};

tls::TestCertificates* TlsClientTest::certs_ = nullptr;

// The answer is written after a failed call too, so look at the returned error first.
base::Error callEcho(Client& client, const std::string& text, std::string* answer) {
  StringValue arg, reply;
  arg.set_value(text);
  base::Error err = client.Call("svc", "Echo", arg, &reply, nullptr, milliseconds(5000));
  *answer = reply.value();
  return err;
}

TEST_F(TlsClientTest, DialsVerifyTheServerAndNameTheReason) {
  struct Case {
    const char* label;
    const char* server_cert;
    TlsOptions tls;
    const char* dial_error;    // empty: the dial and a call succeed
    bool without_host = false;  // dial ":port", which connects to the loopback address
  };
  const Case cases[] = {
      {"IP address of the dialled address", "server", trusting("ca"), ""},
      {"server name set", "named-only", trusting("ca", "server.test"), ""},
      {"another CA", "stranger", trusting("ca"),
       "certificate verify failed: unable to get local issuer certificate"},
      {"expired", "expired", trusting("ca"), "certificate verify failed: certificate has expired"},
      {"server name that does not match", "server", trusting("ca", "other.test"),
       "certificate verify failed: hostname mismatch"},
      {"no IP SAN for the dialled address", "named-only", trusting("ca"),
       "certificate verify failed: IP address mismatch"},
      {"system store, private CA", "server", TlsOptions{.enabled = true},
       "certificate verify failed: unable to get local issuer certificate"},
      {"no host: the IP address connected to", "server", trusting("ca"), "", true},
      {"no host, no IP SAN for the address connected to", "named-only", trusting("ca"),
       "certificate verify failed: IP address mismatch", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TlsEchoPeer peer(serverFiles(c.server_cert));
    const std::string addr =
        c.without_host ? peer.Addr().substr(peer.Addr().rfind(':')) : peer.Addr();
    auto client = Client::Dial(addr, {.dial_timeout = milliseconds(5000), .tls = c.tls});
    if (*c.dial_error != '\0') {
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(client.error.text(), "tarvel.client: tls with " + addr + ": " + c.dial_error);
      EXPECT_FALSE(peer.HandshakeError().empty());
      continue;
    }
    ASSERT_TRUE(client.ok()) << client.error.text();
    EXPECT_EQ(peer.HandshakeError(), "");
    std::string answer;
    EXPECT_TRUE(callEcho(*client.value, "hello", &answer).ok());
    EXPECT_EQ(answer, "hello");
    EXPECT_TRUE(client.value->Echo().ok());
  }
}

TEST_F(TlsClientTest, ManyLargeCallsCrossOneTlsConnection) {
  TlsEchoPeer peer(serverFiles("server"));
  auto client = Client::Dial(peer.Addr(), {.tls = trusting("ca")});
  ASSERT_TRUE(client.ok()) << client.error.text();
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      for (int round = 0; round < 4; ++round) {
        // Larger than a TLS record and than the socket buffers: writes and reads go in parts.
        const std::string text(300'000 + i * 1000 + round, static_cast<char>('a' + i));
        std::string answer;
        base::Error err = callEcho(*client.value, text, &answer);
        if (err.ok() && answer == text) good.fetch_add(1);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(good.load(), 32);
}

TEST_F(TlsClientTest, MutualTlsSendsTheClientCertificate) {
  {
    TlsEchoPeer peer(serverFiles("server", true));
    TlsOptions tls = trusting("ca");
    tls.cert_file = certs_->Cert("client");
    tls.key_file = certs_->Key("client");
    auto client = Client::Dial(peer.Addr(), {.tls = tls});
    ASSERT_TRUE(client.ok()) << client.error.text();
    EXPECT_EQ(peer.HandshakeError(), "");
    std::string answer;
    EXPECT_TRUE(callEcho(*client.value, "mutual", &answer).ok());
    EXPECT_EQ(answer, "mutual");
  }
  {
    // TLS 1.3 ends the client's side of the handshake before the server has looked at its
    // certificate: the server's refusal ends the connection and fails the call (with the
    // server's alert, or the reset that met the request, whichever the client sees first).
    TlsEchoPeer peer(serverFiles("server", true));
    auto client = Client::Dial(peer.Addr(), {.tls = trusting("ca")});
    ASSERT_TRUE(client.ok()) << client.error.text();
    EXPECT_THAT(peer.HandshakeError(), testing::HasSubstr("peer did not return a certificate"));
    std::string answer;
    base::Error err = callEcho(*client.value, "refused", &answer);
    EXPECT_THAT(err.text(), testing::StartsWith("tarvel.client: connection lost: "));
    EXPECT_THAT(err.text(), testing::AnyOf(testing::HasSubstr("certificate required"),
                                           testing::HasSubstr("tls write: "),
                                           testing::HasSubstr("write tcp ")));
  }
}

// Dials `addr`, makes one call and closes; the call's reply comes after the server's ticket,
// so the session is kept once this returns.
base::Error dialAndCall(const std::string& addr, const TlsOptions& tls) {
  // The client is local, so its connection closes on return and the peer's thread can go on to
  // accept the next one.
  auto client = Client::Dial(addr, {.tls = tls});
  if (!client.ok()) return client.error;
  std::string answer;
  if (base::Error err = callEcho(*client.value, "again", &answer)) return err;
  return answer == "again" ? base::Error{} : base::Error::New("wrong answer " + answer);
}

TEST_F(TlsClientTest, ARedialResumesTheSessionOfTheLastConnection) {
  struct Case {
    const char* label;
    bool mutual;
  };
  for (const Case c : {Case{"server certificate", false}, Case{"mutual TLS", true}}) {
    SCOPED_TRACE(c.label);
    TlsEchoPeer peer(serverFiles("server", c.mutual), 3);
    TlsOptions tls = trusting("ca");
    if (c.mutual) {
      tls.cert_file = certs_->Cert("client");
      tls.key_file = certs_->Key("client");
    }
    for (int dial = 0; dial < 3; ++dial) {
      EXPECT_TRUE(dialAndCall(peer.Addr(), tls).ok());
      EXPECT_EQ(peer.Resumed(), dial);
      // A resumed session still names the client.
      EXPECT_EQ(peer.LastClient(), c.mutual ? "mchctl" : "");
    }
    // A dial that checks otherwise (here: another server name) is not offered the session.
    TlsEchoPeer other(serverFiles("server", c.mutual), 2);
    EXPECT_TRUE(dialAndCall(other.Addr(), tls).ok());
    TlsOptions changed = tls;
    changed.server_name = "server.test";
    EXPECT_TRUE(dialAndCall(other.Addr(), changed).ok());
    EXPECT_EQ(other.Resumed(), 0);
  }
}

TEST_F(TlsClientTest, ACaFileLoadedAnewVerifiesAnew) {
  const std::string ca = certs_->Dir() + "/ca-in-use.pem";
  std::filesystem::copy_file(certs_->Cert("ca"), ca);
  TlsEchoPeer peer(serverFiles("server"), 3);
  const TlsOptions tls{.enabled = true, .ca_file = ca};
  EXPECT_TRUE(dialAndCall(peer.Addr(), tls).ok());
  EXPECT_TRUE(dialAndCall(peer.Addr(), tls).ok());
  EXPECT_EQ(peer.Resumed(), 1);
  // The same CA put in place anew: the file's identity changes, so the context is made again
  // and the session verified by the old one is not offered.
  std::filesystem::copy_file(certs_->Cert("ca"), ca + ".new");
  std::filesystem::rename(ca + ".new", ca);
  EXPECT_TRUE(dialAndCall(peer.Addr(), tls).ok());
  EXPECT_EQ(peer.Resumed(), 1);
}

TEST_F(TlsClientTest, TheBalancedClientVerifiesEveryInstance) {
  TlsEchoPeer good(serverFiles("server")), stranger(serverFiles("stranger"));
  BalancedClientOptions options;
  options.connection.tls = trusting("ca");
  auto client = BalancedClient::New(
      std::make_shared<fakes::ListRegistry>(std::vector{good.Addr(), stranger.Addr()}), "svc",
      options);
  ASSERT_TRUE(client.ok()) << client.error.text();
  EXPECT_EQ(good.HandshakeError(), "");
  EXPECT_THAT(stranger.HandshakeError(), testing::HasSubstr("unknown ca"));
  for (int i = 0; i < 6; ++i) {
    StringValue arg, reply;
    arg.set_value("balanced");
    std::string served_by;
    base::Error err =
        client.value->Call("svc", "Echo", arg, &reply, nullptr, milliseconds(5000), &served_by);
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(reply.value(), "balanced");
    EXPECT_EQ(served_by, good.Addr());
  }
}

TEST_F(TlsClientTest, AStalledHandshakeEndsWithinTheDialLimit) {
  // A listener that accepts into its backlog and never answers the ClientHello.
  int port = 0;
  const int listener = listenOnLoopback(port);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const auto start = std::chrono::steady_clock::now();
  auto client = Client::Dial(addr, {.dial_timeout = milliseconds(300), .tls = trusting("ca")});
  // The time is taken and the listener closed before the assertions, since a failed ASSERT returns
  // at once and would skip the close.
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(listener);
  ASSERT_FALSE(client.ok());
  // The text shows which step ran out of time: the TCP connection was made through the backlog,
  // and the TLS handshake stalled.
  EXPECT_EQ(client.error.text(), "tarvel.client: tls with " + addr + ": tls: handshake timed out");
  // Ten times the 300 ms limit, which leaves room for a slow machine and still tells a limited
  // dial from one that hangs.
  EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
}  // namespace tarvel::client
