#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tarvel/metrics/parse.h"
#include "tarvel/test_log_capture.h"
#include "tarvel/tls/context_holder.h"
#include "tarvel/tls/stream.h"
#include "tarvel/tls/test_certificates.h"

namespace tarvel::tls {
namespace {

using ::testing::HasSubstr;

class TlsTest : public ::testing::Test {
 protected:
  // Done once for the suite because each MakeLeaf starts two openssl processes. The tests share
  // this directory, so one that wants to replace files needs a TestCertificates of its own.
  static void SetUpTestSuite() {
    certs_ = new TestCertificates;
    certs_->MakeCa("ca");
    certs_->MakeCa("other-ca");
    certs_->MakeLeaf("server", "ca", "server.test", "DNS:server.test,IP:127.0.0.1");
    // Carries the same name as "server", so that only the issuing CA can be the reason for its
    // refusal.
    certs_->MakeLeaf("stranger", "other-ca", "server.test", "DNS:server.test");
    // Right CA and right name, so that only the validity period is at fault.
    certs_->MakeLeaf("expired", "ca", "server.test", "DNS:server.test", -1);
    // The common name differs from both alternative names, which lets a test tell from which of
    // them an identity was read.
    certs_->MakeLeaf("client", "ca", "mchctl", "DNS:ops.test,URI:spiffe://test/mchctl");
  }
  static void TearDownTestSuite() { delete certs_; }

  // Tests also call TearDown and SetUp by hand when they need a second connection, since a socket
  // pair that has carried one TLS session cannot start another cleanly.
  void SetUp() override {
    int fds[2];
    // Non-blocking on both ends: with one thread, a blocking read would wait forever for a peer
    // that never gets its turn.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    client_fd_ = fds[0];
    server_fd_ = fds[1];
  }
  // When the framework calls this, the test body has returned and its local streams are already
  // destroyed, so they never outlive their descriptors.
  void TearDown() override {
    ::close(client_fd_);
    ::close(server_fd_);
  }

  // An empty `client_ca` leaves the third path empty, and the server then asks for no client
  // certificate; a CA name makes it demand one signed by that CA.
  static ContextFiles serverFiles(const std::string& name, const std::string& client_ca = "") {
    return {certs_->Cert(name), certs_->Key(name), client_ca.empty() ? "" : certs_->Cert(client_ca)};
  }

  // Runs both handshakes in turn until both are through or one fails; the client's error
  // first, else the server's.
  static base::Error handshakeBoth(Stream& client, Stream& server) {
    // kWantRead serves here only as "not done yet", so that both sides get a first call.
    IoStatus c = IoStatus::kWantRead, s = IoStatus::kWantRead;
    // The bound turns two sides that wait for each other into a test error instead of a hang.
    for (int round = 0; round < 100; ++round) {
      if (c != IoStatus::kDone) c = client.Handshake();
      if (s != IoStatus::kDone) s = server.Handshake();
      // Both sides have stepped before this check. If the client rejects the certificate and the
      // server fails on the resulting alert in the same round, the client's error, which holds the
      // real reason, is the one returned.
      if (c == IoStatus::kError) return client.Error();
      if (s == IoStatus::kError) return server.Error();
      if (c == IoStatus::kDone && s == IoStatus::kDone) return {};
    }
    return base::Error::New("handshake did not finish");
  }

  // Failures come back by two routes: the result carries those of building contexts and streams,
  // while `*handshake` receives the outcome of the handshake and is left untouched if the setup
  // fails. The streams are returned even after a failed handshake, so callers have to look at
  // both.
  base::Result<std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>>> connect(
      const ContextFiles& client_files, const ContextFiles& server_files,
      const std::string& server_name, base::Error* handshake) {
    base::Result<ContextPtr> client_ctx = NewClientContext(client_files);
    if (!client_ctx.ok()) return client_ctx.error;
    base::Result<ContextPtr> server_ctx = NewServerContext(server_files);
    if (!server_ctx.ok()) return server_ctx.error;
    auto client = Stream::NewClient(client_ctx.value, client_fd_, server_name);
    if (!client.ok()) return client.error;
    auto server = Stream::NewServer(server_ctx.value, server_fd_);
    if (!server.ok()) return server.error;
    *handshake = handshakeBoth(*client.value, *server.value);
    return std::pair{std::move(client.value), std::move(server.value)};
  }

  // A client trusting "ca" and a server with the "server" certificate, their handshake through.
  base::Result<std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>>> handshaken() {
    base::Error handshake;
    auto streams = connect({"", "", certs_->Cert("ca")}, serverFiles("server"), "server.test",
                           &handshake);
    // Folds the two routes of connect into one. A setup error is already in `streams`, so the
    // handshake's error counts only when the setup succeeded.
    if (streams.ok() && handshake) return handshake;
    return streams;
  }

  static TestCertificates* certs_;
  int client_fd_ = -1;
  int server_fd_ = -1;
};

TestCertificates* TlsTest::certs_ = nullptr;

struct VerifyCase {
  const char* label;
  const char* server_cert;
  const char* server_name;
  const char* error;  // empty: the handshake succeeds
};

TEST_F(TlsTest, TheClientVerifiesTheServerAndNamesTheReason) {
  // The passing rows cover a DNS name, an IP address found among the alternative names, and an
  // empty name, with which the chain alone decides. Each failing row breaks one property, so its
  // text shows which check refused.
  const VerifyCase cases[] = {
      {"host name", "server", "server.test", ""},
      {"IP address", "server", "127.0.0.1", ""},
      {"no name asked", "server", "", ""},
      {"another CA", "stranger", "server.test",
       "certificate verify failed: unable to get local issuer certificate"},
      {"expired", "expired", "server.test", "certificate verify failed: certificate has expired"},
      {"other host name", "server", "other.test", "certificate verify failed: hostname mismatch"},
      {"other IP address", "server", "10.9.9.9", "certificate verify failed: IP address mismatch"},
  };
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Swaps in an unused socket pair for this row. The previous row's streams went out of scope at
    // the end of its iteration, before their descriptors are closed here.
    TearDown();
    SetUp();
    base::Error handshake;
    auto streams = connect({"", "", certs_->Cert("ca")}, serverFiles(c.server_cert),
                           c.server_name, &handshake);
    ASSERT_TRUE(streams.ok()) << streams.error.text();
    // The whole text is compared; a successful handshake has an empty one.
    EXPECT_EQ(handshake.text(), c.error);
  }
}

TEST_F(TlsTest, BytesCrossBothWaysAndCloseNotifyEndsTheStream) {
  auto streams = handshaken();
  ASSERT_TRUE(streams.ok()) << streams.error.text();
  auto& [client, server] = streams.value;

  // More than the socket buffers hold: writes meet kWantWrite and continue after reads.
  std::string sent(3 << 20, '\0');
  // The first term repeats every 256 bytes and the second adds one per 4096, so blocks that are
  // lost or swapped show up: byte 0 is 0, while byte 4096 is 28672 + 1, which is 1 in its low
  // eight bits.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);
  std::string received;
  size_t offset = 0;
  char buffer[16 << 10];
  // Counts what has arrived, not what was written, because the last records may still be in the
  // socket when `offset` reaches the end.
  while (received.size() < sent.size()) {
    if (offset < sent.size()) {
      IoResult w = client->Write(sent.data() + offset, std::min<size_t>(64 << 10, sent.size() - offset));
      ASSERT_NE(w.status, IoStatus::kError) << client->Error().text();
      // After kWantWrite the offset stays put, so the next round repeats the call with the same
      // pointer and length, as OpenSSL by default requires of a retried write.
      if (w.status == IoStatus::kDone) offset += w.bytes;
    }
    // Reads until nothing is left, which makes room in the socket for the next write. Any end
    // other than kWantRead, a close included, fails the test.
    for (;;) {
      IoResult r = server->Read(buffer, sizeof buffer);
      if (r.status != IoStatus::kDone) {
        ASSERT_EQ(r.status, IoStatus::kWantRead) << server->Error().text();
        break;
      }
      received.append(buffer, r.bytes);
    }
  }
  // A plain boolean, so that a mismatch does not print two strings of 3 MiB.
  EXPECT_TRUE(received == sent);

  IoResult reply = server->Write("pong", 4);
  ASSERT_EQ(reply.status, IoStatus::kDone);
  IoResult r = client->Read(buffer, sizeof buffer);
  ASSERT_EQ(r.status, IoStatus::kDone);
  EXPECT_EQ(std::string(buffer, r.bytes), "pong");

  client->Shutdown();
  EXPECT_EQ(server->Read(buffer, sizeof buffer).status, IoStatus::kClosed);
}

// Bytes sent before the end must still be delivered, and only the read after them reports the
// close. OpenSSL can treat a missing close_notify as an error, so the stream has to map that case
// to kClosed itself.
TEST_F(TlsTest, AStreamEndedWithoutCloseNotifyIsClosedNotFailed) {
  auto streams = handshaken();
  ASSERT_TRUE(streams.ok()) << streams.error.text();
  auto& [client, server] = streams.value;
  ASSERT_EQ(client->Write("last", 4).status, IoStatus::kDone);
  ::shutdown(client_fd_, SHUT_WR);  // the socket ends, no close_notify
  char buffer[64];
  IoResult r = server->Read(buffer, sizeof buffer);
  ASSERT_EQ(r.status, IoStatus::kDone);
  EXPECT_EQ(std::string(buffer, r.bytes), "last");
  EXPECT_EQ(server->Read(buffer, sizeof buffer).status, IoStatus::kClosed)
      << server->Error().text();
}

// SSL_get_error takes any entry of the thread's error queue for the step's own failure.
TEST_F(TlsTest, AnErrorLeftInTheThreadsQueueDoesNotFailTheNextStep) {
  auto streams = handshaken();
  ASSERT_TRUE(streams.ok()) << streams.error.text();
  auto& [client, server] = streams.value;
  char buffer[64];
  // Client and server run in this thread and share its queue. A stale entry is put in before each
  // of the three steps, so an idle read, a write and a read with data are all covered.
  ERR_raise(ERR_LIB_USER, 1);
  // Nothing has been sent yet, so the right answer is to wait.
  EXPECT_EQ(server->Read(buffer, sizeof buffer).status, IoStatus::kWantRead)
      << server->Error().text();
  ERR_raise(ERR_LIB_USER, 1);
  ASSERT_EQ(client->Write("ping", 4).status, IoStatus::kDone) << client->Error().text();
  ERR_raise(ERR_LIB_USER, 1);
  IoResult r = server->Read(buffer, sizeof buffer);
  ASSERT_EQ(r.status, IoStatus::kDone) << server->Error().text();
  EXPECT_EQ(std::string(buffer, r.bytes), "ping");
}

TEST_F(TlsTest, WritingToAPeerThatHasGoneIsAnErrorNotASignal) {
  auto streams = handshaken();
  ASSERT_TRUE(streams.ok()) << streams.error.text();
  // The stream goes before its descriptor is closed, so that its destructor cannot act on a number
  // that is closed or in use again.
  streams.value.second.reset();
  ::close(server_fd_);
  server_fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);  // closed by TearDown
  // Writing to a closed peer raises SIGPIPE, which by default would end the whole test process;
  // reaching the next line shows that the signal was held back.
  IoResult w = streams.value.first->Write("after", 5);
  EXPECT_EQ(w.status, IoStatus::kError);
  EXPECT_EQ(streams.value.first->Error().text(), "tls write: broken pipe");
}

TEST_F(TlsTest, MutualTlsShowsTheClientsNamesAndRefusesAClientWithoutCertificate) {
  base::Error handshake;
  auto streams = connect({certs_->Cert("client"), certs_->Key("client"), certs_->Cert("ca")},
                         serverFiles("server", "ca"), "server.test", &handshake);
  ASSERT_TRUE(streams.ok()) << streams.error.text();
  ASSERT_TRUE(handshake.ok()) << handshake.text();
  PeerIdentity peer = streams.value.second->Peer();
  EXPECT_EQ(peer.common_name, "mchctl");
  EXPECT_EQ(peer.dns_names, std::vector<std::string>{"ops.test"});
  EXPECT_EQ(peer.uris, std::vector<std::string>{"spiffe://test/mchctl"});
  EXPECT_TRUE(peer.Names("MCHCTL"));
  EXPECT_TRUE(peer.Names("ops.test"));
  EXPECT_FALSE(peer.Names("server.test"));
  PeerIdentity server = streams.value.first->Peer();
  EXPECT_EQ(server.ip_addresses, std::vector<std::string>{"127.0.0.1"});

  TearDown();
  SetUp();
  streams = connect({"", "", certs_->Cert("ca")}, serverFiles("server", "ca"), "server.test",
                    &handshake);
  ASSERT_TRUE(streams.ok());
  // TLS 1.3 ends the client's handshake before the server has looked at its certificate: the
  // server refuses it, and the client learns of the refusal with its first read.
  Stream& server_side = *streams.value.second;
  EXPECT_THAT(handshake.text(), HasSubstr("peer did not return a certificate"));
  // Steps after the failure give the same reason: the server's loop may run one more for an
  // event that came before it took the failure (OpenSSL leaves no error behind for those).
  EXPECT_EQ(server_side.Handshake(), IoStatus::kError);
  EXPECT_THAT(server_side.Error().text(), HasSubstr("peer did not return a certificate"));
  char buffer[64];
  EXPECT_EQ(server_side.Read(buffer, sizeof buffer).status, IoStatus::kError);
  EXPECT_EQ(server_side.Write("x", 1).status, IoStatus::kError);
  EXPECT_THAT(server_side.Error().text(), HasSubstr("peer did not return a certificate"));
  EXPECT_EQ(streams.value.first->Read(buffer, sizeof buffer).status, IoStatus::kError);
  EXPECT_THAT(streams.value.first->Error().text(), HasSubstr("certificate required"));
}

TEST_F(TlsTest, ContextsRefuseFilesThatDoNotLoad) {
  struct Case {
    const char* label;
    ContextFiles files;
    const char* error_part;
  };
  // Each row spoils one thing, and the expected part tells which file or pairing is to blame. The
  // file server.ext is left behind by MakeLeaf: it exists and can be read, but holds no PEM block.
  const Case cases[] = {
      {"key of another certificate", {certs_->Cert("server"), certs_->Key("client"), ""},
       "does not match certificate"},
      {"missing certificate", {certs_->Dir() + "/none.pem", certs_->Key("server"), ""},
       "none.pem"},
      {"key that is no PEM", {certs_->Cert("server"), certs_->Dir() + "/server.ext", ""},
       "server.ext"},
      {"certificate without key", {certs_->Cert("server"), "", ""}, "needs a key file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<ContextPtr> ctx = NewServerContext(c.files);
    ASSERT_FALSE(ctx.ok());
    EXPECT_NE(ctx.error.text().find(c.error_part), std::string::npos) << ctx.error.text();
  }
  base::Result<ContextPtr> ctx = NewClientContext({"", "", certs_->Dir() + "/none.pem"});
  ASSERT_FALSE(ctx.ok());
  EXPECT_NE(ctx.error.text().find("CA file"), std::string::npos) << ctx.error.text();
}

TEST_F(TlsTest, TheHolderTakesChangedFilesAndKeepsTheOldContextWhenTheyFail) {
  TestCertificates live;
  live.MakeCa("ca");
  live.MakeLeaf("server", "ca", "first.test", "DNS:first.test");
  auto holder = ContextHolder::Load(Side::kServer, {live.Cert("server"), live.Key("server"), ""});
  ASSERT_TRUE(holder.ok()) << holder.error.text();
  const ContextPtr first = holder.value->Current();
  EXPECT_FALSE(holder.value->ReloadIfChanged());

  // A certificate whose key is not (yet) the one beside it: logged, the old context stays.
  live.MakeLeaf("next", "ca", "second.test", "DNS:second.test");
  ASSERT_EQ(std::rename(live.Cert("next").c_str(), live.Cert("server").c_str()), 0);
  {
    LogCapture log;
    EXPECT_FALSE(holder.value->ReloadIfChanged());
    EXPECT_NE(log.Text().find("keeping the current certificate"), std::string::npos);
    EXPECT_NE(log.Text().find("does not match"), std::string::npos) << log.Text();
  }
  EXPECT_EQ(holder.value->Current(), first);

  ASSERT_EQ(std::rename(live.Key("next").c_str(), live.Key("server").c_str()), 0);
  EXPECT_TRUE(holder.value->ReloadIfChanged());
  const ContextPtr second = holder.value->Current();
  EXPECT_NE(second, first);
  X509* certificate = SSL_CTX_get0_certificate(second.get());
  EXPECT_EQ(IdentityOf(certificate).common_name, "second.test");

  // A key file fixed with chmod alone (a key the service's user could not read) is loaded again.
  ASSERT_EQ(::chmod(live.Key("server").c_str(), 0400), 0);
  EXPECT_TRUE(holder.value->ReloadIfChanged());
  EXPECT_FALSE(holder.value->ReloadIfChanged());
}

TEST_F(TlsTest, LoadsWarnOfAnExpiredCertificateAndAKeyEveryUserMayRead) {
  TestCertificates live;
  live.MakeCa("ca");
  live.MakeLeaf("server", "ca", "server.test", "DNS:server.test");
  ASSERT_EQ(::chmod(live.Key("server").c_str(), 0600), 0);
  {
    LogCapture log;
    ASSERT_TRUE(
        ContextHolder::Load(Side::kServer, {live.Cert("server"), live.Key("server"), ""}).ok());
    EXPECT_EQ(log.Text(), "");
  }
  const double expired_before =
      metrics::DefaultRegistryValue("tarvel_tls_expired_certificate_loads_total");
  live.MakeLeaf("expired", "ca", "server.test", "DNS:server.test", -1);
  ASSERT_EQ(::chmod(live.Key("expired").c_str(), 0644), 0);
  LogCapture log;
  ASSERT_TRUE(
      ContextHolder::Load(Side::kServer, {live.Cert("expired"), live.Key("expired"), ""}).ok());
  EXPECT_THAT(log.Text(), HasSubstr("certificate " + live.Cert("expired") + " expired at"));
  EXPECT_THAT(log.Text(), HasSubstr("key file " + live.Key("expired") +
                                    " can be read or written by every user of the host (mode "
                                    "0644)"));
  EXPECT_EQ(metrics::DefaultRegistryValue("tarvel_tls_expired_certificate_loads_total"),
            expired_before + 1);
}

// Every context (the client's with and without a certificate, the server's) takes TLS 1.2 with
// ECDHE and AEAD ciphers only, at security level 2 or more.
TEST_F(TlsTest, ContextsTakeForwardSecretAeadCiphersOnly) {
  const base::Result<ContextPtr> contexts[] = {
      NewClientContext({"", "", certs_->Cert("ca")}),
      NewClientContext({certs_->Cert("client"), certs_->Key("client"), certs_->Cert("ca")}),
      NewServerContext(serverFiles("server", "ca")),
  };
  for (const base::Result<ContextPtr>& context : contexts) {
    ASSERT_TRUE(context.ok()) << context.error.text();
    EXPECT_GE(SSL_CTX_get_security_level(context.value.get()), 2);
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context.value.get());
    ASSERT_NE(ciphers, nullptr);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
      const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
      SCOPED_TRACE(SSL_CIPHER_get_name(cipher));
      EXPECT_EQ(SSL_CIPHER_is_aead(cipher), 1);
      if (SSL_CIPHER_get_kx_nid(cipher) == NID_kx_any) continue;  // a TLS 1.3 suite
      EXPECT_EQ(SSL_CIPHER_get_kx_nid(cipher), NID_kx_ecdhe);
    }
  }
}

// The variables OPENSSL_CONF and SSL_CERT_FILE choose nothing: a configuration that would allow
// NULL ciphers is not loaded, and a client that trusts the system's store does not trust a CA
// the variable names.
TEST_F(TlsTest, OpensslsEnvironmentChoosesNeitherConfigurationNorStore) {
  const std::string weak = certs_->Dir() + "/weak.cnf";
  std::ofstream(weak) << "openssl_conf = init\n[init]\nssl_conf = ssl\n"
                         "[ssl]\nsystem_default = weak\n[weak]\nCipherString = NULL:@SECLEVEL=0\n";
  // OpenSSL reads its configuration while a process starts: the test binary runs again for it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("OPENSSL_CONF", weak.c_str(), 1);
  EXPECT_EXIT(
      {
        SSL_CTX* context = SSL_CTX_new(TLS_method());
        _exit(context != nullptr && SSL_CTX_get_security_level(context) > 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  unsetenv("OPENSSL_CONF");

  setenv("SSL_CERT_FILE", certs_->Cert("ca").c_str(), 1);
  base::Result<ContextPtr> client = NewClientContext({});
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(client.ok()) << client.error.text();
  base::Result<ContextPtr> server = NewServerContext(serverFiles("server"));
  ASSERT_TRUE(server.ok()) << server.error.text();
  auto client_stream = Stream::NewClient(client.value, client_fd_, "server.test");
  auto server_stream = Stream::NewServer(server.value, server_fd_);
  ASSERT_TRUE(client_stream.ok() && server_stream.ok());
  EXPECT_EQ(handshakeBoth(*client_stream.value, *server_stream.value).text(),
            "certificate verify failed: unable to get local issuer certificate");
}

}  // namespace
}  // namespace tarvel::tls
