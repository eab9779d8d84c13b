// TLS on the server's port: the security cases of the handshake (a table), plain and TLS on one
// port, the caller's identity in the call's context, handshake time limits and reloads of the
// certificate while serving. Certificates are made at run time with the openssl command.
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "tarvel/client/client.h"
#include "tarvel/metrics/parse.h"
#include "tarvel/protocol.h"
#include "tarvel/server/connection.h"
#include "tarvel/server/peer.h"
#include "tarvel/server/server.h"
#include "tarvel/server/test_raw_peer.h"
#include "tarvel/test_log_capture.h"
#include "tarvel/tls/stream.h"
#include "tarvel/tls/test_certificates.h"
#include "tarvel/transport/socket/socket.h"

namespace tarvel {
namespace tlsserver {
namespace {

using google::protobuf::StringValue;
using std::chrono::milliseconds;

// The service behind every server of these tests: Echo shows that bytes arrive intact, Who shows
// which identity the server attached to the call.
class WhoService {
 public:
  base::Error Echo(const Context&, const StringValue& arg, StringValue* reply) const {
    reply->set_value(arg.value());
    return {};
  }
  // Answers with the caller's name from its certificate.
  base::Error Who(const Context& ctx, const StringValue&, StringValue* reply) const {
    // Empty when the client showed no certificate, which is what the ServerOnly case expects.
    reply->set_value(PeerName(ctx));
    return {};
  }
};

// The certificates of every case, made once for the file.
tls::TestCertificates& certs() {
  // Initialisation of a function-local static is thread-safe, so test threads may call this at
  // once; the object is never deleted and stays usable until the process ends.
  static tls::TestCertificates* const made = [] {
    auto* c = new tls::TestCertificates;
    c->MakeCa("ca");
    c->MakeCa("otherca");
    c->MakeLeaf("server", "ca", "localhost", "DNS:localhost,IP:127.0.0.1");
    // Differs from "server" in its CN, which is how servedName tells which of the two is being
    // served.
    c->MakeLeaf("server2", "ca", "second.test", "DNS:localhost,IP:127.0.0.1");
    c->MakeLeaf("foreign-server", "otherca", "localhost", "DNS:localhost,IP:127.0.0.1");
    c->MakeLeaf("expired-server", "ca", "localhost", "DNS:localhost,IP:127.0.0.1", -1);
    // The CN and the DNS name differ, so a test can allow this client by one without the other
    // matching.
    c->MakeLeaf("client", "ca", "mch-client", "DNS:mchctl.test");
    c->MakeLeaf("other-client", "ca", "other-client", "");
    // Has the same CN as "client" but comes from the other CA, so a familiar name alone must not
    // get it in.
    c->MakeLeaf("stranger", "otherca", "mch-client", "");
    c->MakeLeaf("expired-client", "ca", "mch-client", "", -1);
    return c;
  }();
  return *made;
}

// Certificate and key are taken under one name so that they match; tests that need a mismatched
// pair replace the paths afterwards.
ServerTlsOption tlsOn(const std::string& server_cert = "server") {
  ServerTlsOption tls;
  tls.mode = TlsMode::kOn;
  tls.cert_file = certs().Cert(server_cert);
  tls.key_file = certs().Key(server_cert);
  return tls;
}

ServerTlsOption mutualTls() {
  ServerTlsOption tls = tlsOn();
  tls.client_ca_file = certs().Cert("ca");
  return tls;
}

// Trusts "ca" alone. Without a name no client certificate is configured, which the
// NoClientCertificate case relies on.
client::ClientOptions tlsClient(const std::string& client_cert = "") {
  client::ClientOptions options;
  options.tls.enabled = true;
  options.tls.ca_file = certs().Cert("ca");
  if (!client_cert.empty()) {
    options.tls.cert_file = certs().Cert(client_cert);
    options.tls.key_file = certs().Key(client_cert);
  }
  return options;
}

// A server that is listening once the constructor returns and has stopped serving once the
// destructor returns. Calls made through it dial afresh, so they meet whatever certificate is
// current.
class TlsServer {
 public:
  explicit TlsServer(ServerTlsOption tls) {
    ServerOption option;
    option.tls = std::move(tls);
    base::Result<ServerPtr> made = NewServer("who", std::move(option));
    EXPECT_TRUE(made.ok()) << made.error.text();
    server = made.value;
    EXPECT_TRUE(server
                    ->Register(MakeReceiver(std::make_shared<const WhoService>(),
                                            {{"Echo", &WhoService::Echo, CallKind::kNonBlocking},
                                             {"Who", &WhoService::Who}}),
                               {})
                    .ok());
    // Serve blocks until the server is closed, so it gets its own thread. Port 0 lets the system
    // choose a free port, and the real address is read back below.
    serving =
        std::async(std::launch::async, [this] { return server->Serve("tcp", "127.0.0.1:0"); });
    EXPECT_TRUE(base::Eventually([&] { return !server->ListenAddr().empty(); }));
    addr = server->ListenAddr();
  }
  ~TlsServer() {
    // Close has to come first: it is what makes Serve return, and the wait would otherwise not
    // end.
    server->Close();
    serving.wait();
  }

  // Dials and makes one `method` call; the reply's value, or the error's text.
  std::string Call(const client::ClientOptions& options, std::string_view method = "Echo") const {
    base::Result<std::unique_ptr<client::Client>> client = client::Client::Dial(addr, options);
    // The prefix records the stage of the failure, and the handshake table compares it separately
    // from the error text.
    if (!client.ok()) return "dial: " + client.error.text();
    StringValue arg, out;
    arg.set_value("hello");
    base::Error err = client.value->Call("who", method, arg, &out);
    return err ? "call: " + err.text() : out.value();
  }

  ServerPtr server;
  std::future<base::Error> serving;
  std::string addr;
};

// Sends `bytes` and reads until the server closes; what it answered (empty: no reply), or
// "open" when it is still open after 5 s.
std::string sendAndReadToClose(const std::string& addr, const std::string& bytes) {
  const int fd = ConnectLoopback(addr);
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  std::string answer;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) {
      answer = "open";
      break;
    }
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

// The CN of the certificate a new TLS connection to `addr` is shown.
std::string servedName(const std::string& addr) {
  base::Result<tls::ContextPtr> context = tls::NewClientContext({"", "", certs().Cert("ca")});
  if (!context.ok()) return context.error.text();
  const int fd = ConnectLoopback(addr);
  std::string name;
  auto stream = tls::Stream::NewClient(context.value, fd, "127.0.0.1");
  if (stream.ok()) {
    base::Error err = tls::HandshakeWithin(
        *stream.value, fd, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    name = err ? err.text() : stream.value->Peer().common_name;
  }
  ::close(fd);
  return name;
}

struct HandshakeCase {
  const char* name;
  // The options come from functions, so the certificates are made when a case runs and not when
  // the table is built.
  ServerTlsOption (*server)();
  client::ClientOptions (*client)();
  // What the call gives: the reply's value, or "dial: " / "call: " and a part of the error.
  const char* outcome;
  const char* server_log;  // what the server logs (empty: nothing to look for)
};

class HandshakeTable : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(HandshakeTable, RefusesWhatItMustAndNamesWhy) {
  const HandshakeCase& c = GetParam();
  LogCapture capture;
  TlsServer server(c.server());
  const std::string outcome = server.Call(c.client(), "Who");
  const std::string want = c.outcome;
  if (want.rfind("dial: ", 0) == 0 || want.rfind("call: ", 0) == 0) {
    EXPECT_EQ(outcome.substr(0, 6), want.substr(0, 6)) << outcome;
    EXPECT_NE(outcome.find(want.substr(6)), std::string::npos) << outcome;
  } else {
    EXPECT_EQ(outcome, want);
  }
  if (*c.server_log != '\0') {
    EXPECT_TRUE(base::Eventually([&] {
      return capture.Text().find(c.server_log) != std::string::npos;
    })) << "the call gave " << outcome << "; the server logged:\n" << capture.Text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeTable,
    ::testing::Values(
        HandshakeCase{"ServerOnly", [] { return tlsOn(); }, [] { return tlsClient(); }, "", ""},
        HandshakeCase{"Mutual", mutualTls, [] { return tlsClient("client"); }, "mch-client", ""},
        HandshakeCase{"ServerFromAnotherCa", [] { return tlsOn("foreign-server"); },
                      [] { return tlsClient(); },
                      "dial: certificate verify failed: unable to get local issuer certificate",
                      "tls handshake with"},
        HandshakeCase{"ServerExpired", [] { return tlsOn("expired-server"); },
                      [] { return tlsClient(); },
                      "dial: certificate verify failed: certificate has expired", ""},
        HandshakeCase{"ServerNameMismatch", [] { return tlsOn(); },
                      [] {
                        client::ClientOptions options = tlsClient();
                        options.tls.server_name = "other.test";
                        return options;
                      },
                      "dial: certificate verify failed: hostname mismatch", ""},
        HandshakeCase{
            "ClientFromAnotherCa", mutualTls, [] { return tlsClient("stranger"); },
            "call: ", "certificate verify failed: unable to get local issuer certificate"},
        HandshakeCase{"ClientExpired", mutualTls, [] { return tlsClient("expired-client"); },
                      "call: ", "certificate verify failed: certificate has expired"},
        HandshakeCase{"NoClientCertificate", mutualTls, [] { return tlsClient(); },
                      "call: alert certificate required", "peer did not return a certificate"},
        HandshakeCase{"ClientNotAllowed",
                      [] {
                        ServerTlsOption tls = mutualTls();
                        tls.allowed_clients = {"mch-client", "ops.test"};
                        return tls;
                      },
                      [] { return tlsClient("other-client"); },
                      "call: ", "certificate verify failed: client other-client is not allowed"},
        HandshakeCase{"ClientAllowedByDnsName",
                      [] {
                        ServerTlsOption tls = mutualTls();
                        tls.allowed_clients = {"MCHCTL.test"};
                        return tls;
                      },
                      [] { return tlsClient("client"); }, "mch-client", ""},
        HandshakeCase{"PlainClientOnTlsPort", [] { return tlsOn(); },
                      [] { return client::ClientOptions{}; }, "call: ", "is not TLS"}),
    [](const ::testing::TestParamInfo<HandshakeCase>& info) { return info.param.name; });

TEST(TlsServerTest, PlainBytesOnATlsPortAreClosedWithoutAReply) {
  LogCapture capture;
  TlsServer server(tlsOn());
  EXPECT_EQ(sendAndReadToClose(server.addr, CallFrame("who", "Echo", "plain")), "");
  EXPECT_NE(capture.Text().find("is not TLS (first byte"), std::string::npos) << capture.Text();
}

// The first byte is that of a TLS record, so the connection gets past the plain-or-TLS check and
// has to fail inside the handshake.
TEST(TlsServerTest, GarbageClientHelloIsClosed) {
  LogCapture capture;
  TlsServer server(tlsOn());
  std::string hello = "\x16\x03\x01\x00\x20";
  hello.append(32, '\xee');
  const std::string answer = sendAndReadToClose(server.addr, hello);
  EXPECT_NE(answer, "open");
  // At most a TLS alert record, never a tarvel frame.
  EXPECT_TRUE(answer.empty() || answer[0] == '\x15') << answer.size();
  EXPECT_TRUE(base::Eventually([&] {
    return capture.Text().find("tls handshake with") != std::string::npos;
  })) << capture.Text();
  // A proper client afterwards shows that the bad one did not disturb the server.
  EXPECT_EQ(server.Call(tlsClient()), "hello");
}

TEST(TlsServerTest, BothModeServesPlainAndTlsCallersAtOnce) {
  ServerTlsOption tls = tlsOn();
  tls.mode = TlsMode::kBoth;
  TlsServer server(tls);
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it; even numbers call over TLS and
    // odd ones in plain, on a connection each.
    calls.push_back(std::async(std::launch::async, [&, i] {
      return server.Call(i % 2 == 0 ? tlsClient() : client::ClientOptions{});
    }));
  }
  for (auto& call : calls) EXPECT_EQ(call.get(), "hello");
}

// Mode both with a client CA or an allow-list lets plain callers in as it must, and says so:
// a warning at start, and plain calls counted, so that the end of a migration shows.
TEST(TlsServerTest, BothModeWithClientChecksWarnsAndCountsPlainCalls) {
  struct Case {
    const char* label;
    TlsMode mode;
    bool client_ca;
    std::vector<std::string> allowed;
    bool warned;
  };
  const Case cases[] = {
      {"both, client CA", TlsMode::kBoth, true, {}, true},
      {"both, client CA and allow-list", TlsMode::kBoth, true, {"mch-client"}, true},
      {"both, no client checks", TlsMode::kBoth, false, {}, false},
      {"on, client CA", TlsMode::kOn, true, {"mch-client"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServerTlsOption tls = c.client_ca ? mutualTls() : tlsOn();
    tls.mode = c.mode;
    tls.allowed_clients = c.allowed;
    LogCapture log;
    TlsServer server(tls);
    EXPECT_EQ(log.Text().find("tls mode both lets plain callers in") != std::string::npos,
              c.warned)
        << log.Text();
    if (c.mode != TlsMode::kBoth) continue;
    const double before = metrics::DefaultRegistryValue("tarvel_server_plain_calls_total");
    EXPECT_EQ(server.Call(client::ClientOptions{}), "hello");
    EXPECT_EQ(server.Call(c.client_ca ? tlsClient("client") : tlsClient()), "hello");
    EXPECT_EQ(metrics::DefaultRegistryValue("tarvel_server_plain_calls_total"), before + 1);
  }
}

TEST(TlsServerTest, AccessEndsWithTheClientCertificateThoughRedialsResume) {
  constexpr int kValidSeconds = 3;
  const std::time_t made = std::time(nullptr);
  certs().MakeBriefLeaf("brief-client", "ca", "brief-client", "", kValidSeconds);
  TlsServer server(mutualTls());
  const client::ClientOptions brief = tlsClient("brief-client");
  EXPECT_EQ(server.Call(brief, "Who"), "brief-client");
  // Every redial resumes the session of the one before, and is given a fresh ticket; once the
  // certificate has expired none resumes, and the full handshake refuses the certificate.
  std::string answer;
  EXPECT_TRUE(base::Eventually(
      [&] {
        answer = server.Call(brief, "Who");
        return answer != "brief-client";
      },
      milliseconds(1000 * (kValidSeconds + 5))));
  EXPECT_GE(std::time(nullptr), made + kValidSeconds);
  EXPECT_NE(answer.find("certificate"), std::string::npos) << answer;
  EXPECT_EQ(server.Call(tlsClient("client"), "Who"), "mch-client");
}

TEST(TlsServerTest, ARevocationListLoadedAnewEndsTheAccessOfTheCertificatesItRevokes) {
  tls::TestCertificates& c = certs();
  c.MakeCrl("ca", {});
  ServerTlsOption tls = mutualTls();
  tls.client_crl_file = c.Cert("ca") + ".crl";
  std::filesystem::copy_file(c.Crl("ca"), tls.client_crl_file,
                             std::filesystem::copy_options::overwrite_existing);
  tls.reload_interval = milliseconds(20);
  TlsServer server(tls);
  EXPECT_EQ(server.Call(tlsClient("client"), "Who"), "mch-client");
  EXPECT_EQ(server.Call(tlsClient("other-client"), "Who"), "other-client");

  c.MakeCrl("ca", {"client"});
  std::filesystem::copy_file(c.Crl("ca"), tls.client_crl_file + ".new");
  std::filesystem::rename(tls.client_crl_file + ".new", tls.client_crl_file);
  // Redials would resume the session of the last call: they do not, the new list holds.
  std::string answer;
  EXPECT_TRUE(base::Eventually([&] {
    answer = server.Call(tlsClient("client"), "Who");
    return answer != "mch-client";
  }));
  EXPECT_NE(answer.find("certificate revoked"), std::string::npos) << answer;
  EXPECT_EQ(server.Call(tlsClient("other-client"), "Who"), "other-client");
}

TEST(TlsServerTest, LargeAndPipelinedFramesCrossTls) {
  TlsServer server(tlsOn());
  auto client = client::Client::Dial(server.addr, tlsClient());
  ASSERT_TRUE(client.ok()) << client.error.text();
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (size_t size : {size_t{10}, size_t{70} << 10, size_t{3} << 20, size_t{1} << 20}) {
    callers.emplace_back([&, size] {
      for (int i = 0; i < 4; ++i) {
        StringValue arg, out;
        arg.set_value(std::string(size, static_cast<char>('a' + i)));
        if (client.value->Call("who", "Echo", arg, &out).ok() && out.value() == arg.value()) {
          good.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(good.load(), 16);
}

TEST(TlsServerTest, StalledHandshakesEndAtTheTimeLimit) {
  ServerTlsOption tls = tlsOn();
  tls.handshake_timeout = milliseconds(300);
  LogCapture capture;
  TlsServer server(tls);
  const size_t before = Connection::Live();
  // One sends nothing, one only the first byte of a record.
  const int silent = ConnectLoopback(server.addr);
  const int started = ConnectLoopback(server.addr);
  ASSERT_EQ(::send(started, "\x16", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(sendAndReadToClose(server.addr, ""), "");  // also closed in time, with no reply
  EXPECT_TRUE(base::Eventually([&] { return Connection::Live() == before; }));
  EXPECT_NE(capture.Text().find("not finished within 300ms"), std::string::npos);
  ::close(silent);
  ::close(started);
  EXPECT_EQ(server.Call(tlsClient()), "hello");
}

TEST(TlsServerTest, ReloadsServeNewConnectionsAndKeepTheOldOnAFailure) {
  // The server's files are copies the test replaces.
  const std::string dir = certs().Dir() + "/reload";
  std::filesystem::create_directories(dir);
  const auto place = [&](const std::string& cert, const std::string& key) {
    std::filesystem::copy_file(certs().Cert(cert), dir + "/cert.tmp",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(certs().Key(key), dir + "/key.tmp",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(dir + "/cert.tmp", dir + "/cert.pem");
    std::filesystem::rename(dir + "/key.tmp", dir + "/key.pem");
  };
  place("server", "server");
  ServerTlsOption tls = tlsOn();
  tls.cert_file = dir + "/cert.pem";
  tls.key_file = dir + "/key.pem";
  tls.reload_interval = milliseconds(20);
  LogCapture capture;
  TlsServer server(tls);

  // Calls keep going, on long-lived and on new connections, while the files change twice.
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0}, done{0};
  std::vector<std::thread> load;
  for (int i = 0; i < 4; ++i) {
    load.emplace_back([&, i] {
      auto kept = client::Client::Dial(server.addr, tlsClient());
      if (!kept.ok()) failed.fetch_add(1);
      while (!stop.load()) {
        StringValue arg, out;
        arg.set_value("x");
        const bool ok = i % 2 == 0 ? kept.ok() && kept.value->Call("who", "Echo", arg, &out).ok()
                                   : server.Call(tlsClient()) == "hello";
        (ok ? done : failed).fetch_add(1);
      }
    });
  }
  ASSERT_TRUE(base::Eventually([&] { return done.load() >= 8; })) << failed.load();
  EXPECT_EQ(servedName(server.addr), "localhost");
  place("server2", "server2");
  EXPECT_TRUE(base::Eventually([&] { return servedName(server.addr) == "second.test"; }));
  // A key that does not match its certificate: logged, the last good files stay.
  place("server", "server2");
  EXPECT_TRUE(base::Eventually([&] {
    return capture.Text().find("keeping the current certificate") != std::string::npos;
  })) << capture.Text();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(servedName(server.addr), "second.test");
  stop.store(true);
  for (std::thread& t : load) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(done.load(), 0);
  EXPECT_EQ(server.Call(tlsClient()), "hello");
}

TEST(TlsServerTest, FilesThatDoNotLoadFailNewServer) {
  ServerOption option;
  option.tls = tlsOn();
  option.tls.key_file = certs().Key("server2");
  base::Result<ServerPtr> made = NewServer("who", option);
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error.text().find("does not match"), std::string::npos) << made.error.text();
  option.tls.key_file.clear();
  EXPECT_FALSE(NewServer("who", option).ok());
  option.tls = tlsOn();
  option.tls.client_crl_file = certs().Cert("ca");
  base::Result<ServerPtr> crl_without_ca = NewServer("who", option);
  ASSERT_FALSE(crl_without_ca.ok());
  EXPECT_NE(crl_without_ca.error.text().find("needs a client CA file"), std::string::npos);
  option.tls.client_ca_file = certs().Cert("ca");
  base::Result<ServerPtr> not_a_crl = NewServer("who", option);
  ASSERT_FALSE(not_a_crl.ok());
  EXPECT_NE(not_a_crl.error.text().find("CRL file"), std::string::npos) << not_a_crl.error.text();
}

}  // namespace
}  // namespace tlsserver
}  // namespace tarvel
