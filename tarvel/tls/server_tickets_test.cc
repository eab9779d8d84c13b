// Session tickets of a server context: single use, their lifetime, and the end of the client
// certificate's validity, with real handshakes over socket pairs.
#include "tarvel/tls/server_tickets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "tarvel/tls/context.h"
#include "tarvel/tls/stream.h"
#include "tarvel/tls/test_certificates.h"
#include "tarvel/tls/ticket_ledger.h"

namespace tarvel::tls {
namespace {

using ::testing::HasSubstr;

TEST(TicketLedger, EachNumberIsAcceptedOnceWithinTheWindow) {
  TicketLedger ledger;
  const uint64_t first = ledger.Issue();
  const uint64_t second = ledger.Issue();
  EXPECT_FALSE(ledger.Accept(0));
  EXPECT_FALSE(ledger.Accept(second + 1)) << "not issued yet";
  EXPECT_TRUE(ledger.Accept(second));
  EXPECT_FALSE(ledger.Accept(second)) << "accepted before";
  EXPECT_TRUE(ledger.Accept(first));
  // A number whose bit has been handed on to a newer ticket is past the window.
  const uint64_t old = ledger.Issue();
  for (uint64_t i = 0; i < TicketLedger::kWindow; ++i) (void)ledger.Issue();
  EXPECT_FALSE(ledger.Accept(old));
  const uint64_t fresh = ledger.Issue();
  EXPECT_TRUE(ledger.Accept(fresh));
}

struct SessionFree {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

// What one connection between a client and a server context came to.
struct Outcome {
  base::Error error;  // the client's, else the server's handshake error
  bool resumed = false;
  SessionPtr ticket;  // the session the client holds afterwards, for its next dial
};

class ServerTicketsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TestCertificates;
    certs_->MakeCa("ca");
    certs_->MakeLeaf("server", "ca", "server.test", "DNS:server.test");
    certs_->MakeLeaf("client", "ca", "mchctl", "DNS:ops.test");
  }
  static void TearDownTestSuite() { delete certs_; }

  static ContextPtr serverContext(std::chrono::seconds lifetime) {
    base::Result<ContextPtr> made = NewServerContext(
        {certs_->Cert("server"), certs_->Key("server"), certs_->Cert("ca")}, {lifetime});
    EXPECT_TRUE(made.ok()) << made.error.text();
    return made.value;
  }
  static ContextPtr clientContext(const std::string& client, int max_version = TLS1_3_VERSION) {
    base::Result<ContextPtr> made =
        NewClientContext({certs_->Cert(client), certs_->Key(client), certs_->Cert("ca")});
    EXPECT_TRUE(made.ok()) << made.error.text();
    if (made.ok()) SSL_CTX_set_max_proto_version(made.value.get(), max_version);
    return made.value;
  }

  // One connection offering `offer` (none: a full handshake); the server then sends a byte,
  // which the client reads, so that a TLS 1.3 client has its ticket.
  static Outcome connect(const ContextPtr& client_ctx, const ContextPtr& server_ctx,
                         SSL_SESSION* offer) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    Outcome outcome;
    {
      auto client = Stream::NewClient(client_ctx, fds[0], "server.test");
      auto server = Stream::NewServer(server_ctx, fds[1]);
      EXPECT_TRUE(client.ok() && server.ok());
      if (offer != nullptr) SSL_set_session(client.value->Native(), offer);
      IoStatus c = IoStatus::kWantRead, s = IoStatus::kWantRead;
      for (int round = 0; round < 100 && (c != IoStatus::kDone || s != IoStatus::kDone); ++round) {
        if (c != IoStatus::kDone) c = client.value->Handshake();
        if (s != IoStatus::kDone) s = server.value->Handshake();
        if (c == IoStatus::kError) outcome.error = client.value->Error();
        if (s == IoStatus::kError) outcome.error = server.value->Error();
        if (outcome.error) break;
      }
      if (outcome.error.ok()) {
        EXPECT_EQ(server.value->Write("x", 1).status, IoStatus::kDone);
        char byte = 0;
        const IoResult read = client.value->Read(&byte, 1);
        if (read.status == IoStatus::kError) outcome.error = client.value->Error();
        outcome.resumed = server.value->Resumed();
        outcome.ticket.reset(SSL_get1_session(client.value->Native()));
        // A session ended without close_notify is not resumable.
        client.value->Shutdown();
        server.value->Shutdown();
      }
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return outcome;
  }

  static TestCertificates* certs_;
};

TestCertificates* ServerTicketsTest::certs_ = nullptr;

TEST_F(ServerTicketsTest, ATicketResumesOnceAndTheResumptionBringsTheNext) {
  for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
    const ContextPtr server = serverContext(std::chrono::hours(1));
    const ContextPtr client = clientContext("client", version);
    Outcome full = connect(client, server, nullptr);
    ASSERT_TRUE(full.error.ok()) << full.error.text();
    EXPECT_FALSE(full.resumed);
    ASSERT_TRUE(full.ticket);
    EXPECT_EQ(SSL_SESSION_get_ticket_lifetime_hint(full.ticket.get()), 3600u);

    Outcome resumed = connect(client, server, full.ticket.get());
    ASSERT_TRUE(resumed.error.ok()) << resumed.error.text();
    EXPECT_TRUE(resumed.resumed);

    Outcome replayed = connect(client, server, full.ticket.get());
    ASSERT_TRUE(replayed.error.ok()) << replayed.error.text();
    EXPECT_FALSE(replayed.resumed) << "a ticket is taken once";

    Outcome next = connect(client, server, resumed.ticket.get());
    ASSERT_TRUE(next.error.ok()) << next.error.text();
    EXPECT_TRUE(next.resumed);
  }
}

TEST_F(ServerTicketsTest, ATicketPastItsLifetimeGivesAFullHandshake) {
  const ContextPtr server = serverContext(std::chrono::seconds(1));
  const ContextPtr client = clientContext("client");
  Outcome full = connect(client, server, nullptr);
  ASSERT_TRUE(full.error.ok()) << full.error.text();
  EXPECT_EQ(SSL_SESSION_get_ticket_lifetime_hint(full.ticket.get()), 1u);
  const std::time_t issued = std::time(nullptr);
  while (std::time(nullptr) < issued + 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Outcome late = connect(client, server, full.ticket.get());
  ASSERT_TRUE(late.error.ok()) << late.error.text();
  EXPECT_FALSE(late.resumed);
}

TEST_F(ServerTicketsTest, NoResumptionOutlivesTheClientCertificate) {
  constexpr int kValidSeconds = 3;
  TestCertificates brief;
  brief.MakeCa("ca");
  std::filesystem::copy_file(certs_->Cert("ca"), brief.Cert("ca"),
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(certs_->Key("ca"), brief.Key("ca"),
                             std::filesystem::copy_options::overwrite_existing);
  const std::time_t made = std::time(nullptr);
  brief.MakeBriefLeaf("client", "ca", "brief", "DNS:brief.test", kValidSeconds);
  base::Result<ContextPtr> client =
      NewClientContext({brief.Cert("client"), brief.Key("client"), certs_->Cert("ca")});
  ASSERT_TRUE(client.ok()) << client.error.text();
  const ContextPtr server = serverContext(std::chrono::hours(1));

  Outcome full = connect(client.value, server, nullptr);
  ASSERT_TRUE(full.error.ok()) << full.error.text();
  // The ticket lasts no longer than the certificate, nor does the one a resumption brings.
  EXPECT_LE(SSL_SESSION_get_ticket_lifetime_hint(full.ticket.get()), uint64_t{kValidSeconds});
  Outcome resumed = connect(client.value, server, full.ticket.get());
  ASSERT_TRUE(resumed.error.ok()) << resumed.error.text();
  ASSERT_TRUE(resumed.resumed);
  EXPECT_LE(SSL_SESSION_get_ticket_lifetime_hint(resumed.ticket.get()), uint64_t{kValidSeconds});

  // Once the certificate has expired its session is not resumed, and the full handshake that
  // takes its place refuses the certificate.
  while (std::time(nullptr) <= made + kValidSeconds + 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Outcome expired = connect(client.value, server, resumed.ticket.get());
  EXPECT_FALSE(expired.resumed);
  EXPECT_THAT(expired.error.text(), HasSubstr("certificate has expired"));
}

}  // namespace
}  // namespace tarvel::tls
