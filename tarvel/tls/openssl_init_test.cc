#include "tarvel/tls/openssl_init.h"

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

// A thread still in handshakes while the process exits, as an event loop may be: the exit is
// orderly, the library's tables are not freed under it.
TEST(OpensslInitDeathTest, HandshakesGoOnWhileTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto certs = std::make_unique<TestCertificates>();
        certs->MakeCa("ca");
        certs->MakeLeaf("server", "ca", "server.test", "DNS:server.test");
        base::Result<ContextPtr> client = NewClientContext({"", "", certs->Cert("ca")});
        base::Result<ContextPtr> server =
            NewServerContext({certs->Cert("server"), certs->Key("server"), ""});
        certs.reset();  // loaded: the files go before the exit, which skips destructors
        if (!client.ok() || !server.ok()) std::abort();
        std::atomic<int> done{0};
        for (int i = 0; i < 2; ++i) {
          std::thread([&] { handshakeForever(client.value, server.value, done); }).detach();
        }
        while (done.load() < 10) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarvel::tls
