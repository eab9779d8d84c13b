#include "base/openssl_setup.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "tarvel/tls/context.h"
#include "tarvel/tls/stream.h"
#include "tarvel/tls/test_certificates.h"

namespace tarvel::tls {
namespace {

// Runs handshakes between `client` and `server` contexts over socket pairs, for good.
[[noreturn]] void handshakeForever(const ContextPtr& client, const ContextPtr& server,
                                   std::atomic<int>& done) {
  for (;;) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) std::abort();
    auto client_side = Stream::NewClient(client, fds[0], "server.test");
    auto server_side = Stream::NewServer(server, fds[1]);
    for (int step = 0; step < 8 && client_side.ok() && server_side.ok(); ++step) {
      const IoStatus from_client = client_side.value->Handshake();
      const IoStatus from_server = server_side.value->Handshake();
      if (from_client == IoStatus::kDone && from_server == IoStatus::kDone) break;
    }
    client_side.value.reset();
    server_side.value.reset();
    ::close(fds[0]);
    ::close(fds[1]);
    done.fetch_add(1);
  }
}

// Threads still in handshakes while the process exits, as event loops may be: the exit is
// orderly, the library's tables are not freed under them. (Each thread has contexts of its own:
// OpenSSL's lazily filled caches of a shared certificate race under ThreadSanitizer.)
TEST(OpensslExitDeathTest, HandshakesGoOnWhileTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int round = 0; round < 3; ++round) {
    EXPECT_EXIT(
        {
          auto certs = std::make_unique<TestCertificates>();
          certs->MakeCa("ca");
          certs->MakeLeaf("server", "ca", "server.test", "DNS:server.test");
          std::atomic<int> done{0};
          for (int i = 0; i < 2; ++i) {
            base::Result<ContextPtr> client = NewClientContext({"", "", certs->Cert("ca")});
            base::Result<ContextPtr> server =
                NewServerContext({certs->Cert("server"), certs->Key("server"), ""});
            if (!client.ok() || !server.ok()) std::abort();
            std::thread([client = client.value, server = server.value, &done] {
              handshakeForever(client, server, done);
            }).detach();
          }
          certs.reset();  // loaded: the files go before the exit, which skips destructors
          while (done.load() < 10) std::this_thread::yield();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "round " << round;
  }
}

}  // namespace
}  // namespace tarvel::tls
