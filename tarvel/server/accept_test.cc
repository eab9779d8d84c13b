// The server against a scripted listener: the accept loop's back-off and the composition of
// Close errors, without real sockets or real sleeping.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "tarvel/codec.h"
#include "tarvel/errors.h"
#include "tarvel/protocol.h"
#include "tarvel/registry.h"
#include "tarvel/server/server.h"
#include "tarvel/test_log_capture.h"
#include "tarvel/transport/socket/server_socket.h"
#include "tarvel/transport/socket/socket.h"
#include "tarvel/util/duration.h"

namespace tarvel {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A connection that is at its end at once.
class EndedConnection : public Transporter {
 public:
  base::Result<size_t> Read(std::span<char>) override { return ErrEOF; }
  base::Error Write(std::string_view) override { return {}; }
  base::Error Close() override { return {}; }
  base::Error Dial(std::string_view, std::string_view) override { return {}; }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }
};

// Answers Accept from a script; once the script is used up, Accept fails as closed.
class ScriptedListener : public ServerTransporter {
 public:
  // With the default close_error, Close succeeds; a test that passes an error gets it back from
  // every Close.
  explicit ScriptedListener(std::deque<Accepted> script, base::Error close_error = {})
      : script_(std::move(script)), close_error_(std::move(close_error)) {}

  Accepted Accept() override {
    std::lock_guard lock(mutex_);
    // The closing failure is not marked temporary, so an accept loop that outruns its script ends
    // instead of retrying forever.
    if (script_.empty()) {
      Accepted closed;
      closed.error = base::Error::New("accept: use of closed network connection");
      return closed;
    }
    Accepted next = std::move(script_.front());
    script_.pop_front();
    return next;
  }
  base::Error Close() override { return close_error_; }
  base::Error Listen(std::string_view, std::string_view) override { return {}; }
  std::string Addr() const override { return "127.0.0.1:9"; }

 private:
  std::mutex mutex_;
  std::deque<Accepted> script_;
  base::Error close_error_;
};

// Makes every new server use `listener` for the life of the test, then puts the socket
// transport back.
class ScopedListener {
 public:
  // The factory is process-wide, so servers made while this object lives get their listener from
  // `make`; a null `make` leaves them without a transporter.
  explicit ScopedListener(std::function<ServerTransporterPtr()> make) {
    RegisterTransporter(nullptr, std::move(make));
  }
  ~ScopedListener() {
    RegisterTransporter([] { return std::make_shared<socket::Socket>(); },
                        [] { return std::make_unique<socket::ServerSocket>(); });
  }
};

// The temporary flag is what sends the accept loop to its delay; without it the same error would
// end serving.
Accepted temporaryFailure() {
  Accepted failure;
  failure.error = base::Error::New("accept tcp: too many open files");
  failure.temporary = true;
  return failure;
}

// A successful accept. Whether adopt keeps or drops the connection, the loop goes straight on to
// the next Accept.
Accepted connection() {
  Accepted success;
  success.transporter = std::make_shared<EndedConnection>();
  return success;
}

// Ten temporary failures, one accepted connection, another temporary failure and a fatal one give
// eleven delays. The last delay follows the accept and must still be 1s; a reset would make it
// 5ms.
TEST(AcceptLoopTest, TemporaryFailuresBackOffAndNeverReset) {
  std::deque<Accepted> script;
  for (int i = 0; i < 10; ++i) script.push_back(temporaryFailure());
  script.push_back(connection());
  script.push_back(temporaryFailure());
  // Not temporary, so the accept loop returns it and Serve ends by itself; the test needs no
  // second thread to call Close.
  Accepted fatal;
  fatal.error = base::Error::New("accept tcp: invalid argument");
  script.push_back(fatal);
  // The factory moves the script out of the local variable, so it can supply only one server.
  ScopedListener installed([&] { return std::make_unique<ScriptedListener>(std::move(script)); });

  std::vector<std::string> slept;
  ServerOption option;
  // Records the delay and returns at once, so the loop retries without waiting.
  option.accept_retry_sleep = [&](std::chrono::nanoseconds d) {
    slept.push_back(util::FormatDuration(d));
  };
  base::Result<ServerPtr> server = NewServer("svc", option);
  ASSERT_TRUE(server.ok());

  // In place before Serve, so that the first retry's log line is captured too.
  LogCapture capture;
  EXPECT_EQ(server.value->Serve("tcp", "127.0.0.1:0").text(),
            "failed to accept connection: accept tcp: invalid argument");
  // Eight doublings' worth of values, 5ms to 640ms, then the cap for the ninth and tenth failures
  // and for the one after the accept.
  const std::vector<std::string> expected = {"5ms",   "10ms",  "20ms", "40ms", "80ms", "160ms",
                                             "320ms", "640ms", "1s",   "1s",   "1s"};
  EXPECT_THAT(slept, ElementsAreArray(expected));
  EXPECT_THAT(capture.Text(),
              HasSubstr("[ERROR] tarvel.server.serve: Accept error: accept tcp: too many open "
                        "files; retrying in 5ms\n"));
  EXPECT_THAT(capture.Text(), HasSubstr("retrying in 640ms\n"));
}

// Close reports both failures in one text, the registry's before the listener's, and the
// listener's alone when deregistering succeeds. The servers here never serve; Close is called on
// them directly.
TEST(AcceptLoopTest, CloseComposesDeregisterAndListenerErrors) {
  class FailingRegistry : public Registry {
   public:
    // The only member of this registry that fails, so the "dereg" part of the text can come from
    // nowhere else.
    base::Error Deregister(const ServiceInfo&) override { return base::Error::New("dereg"); }
    std::vector<ServiceInfo> GetServices(const std::string&) override { return {}; }
    base::Error Register(const ServiceInfo&) override { return {}; }
    void Stop() override {}
  };
  // The registry is process-wide: it is kept here to be put back for the second half and for later
  // tests.
  std::shared_ptr<Registry> saved = GetRegistry();
  RegisterRegistry(std::make_shared<FailingRegistry>());
  {
    ScopedListener installed([] {
      return std::make_unique<ScriptedListener>(std::deque<Accepted>{},
                                                base::Error::New("listener close failed"));
    });
    base::Result<ServerPtr> server = NewServer("svc");
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(server.value->Close().text(), "dereg: listener close failed");
  }
  // With the former registry back, the same listener error must appear without a prefix.
  RegisterRegistry(saved);
  {
    ScopedListener installed([] {
      return std::make_unique<ScriptedListener>(std::deque<Accepted>{},
                                                base::Error::New("listener close failed"));
    });
    base::Result<ServerPtr> server = NewServer("svc");
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(server.value->Close().text(), "listener close failed");
  }
}

// Takes away one process-wide piece at a time and puts it back before the next, so that each error
// can only name the piece that is missing.
TEST(NewServerTest, MissingPieces) {
  std::shared_ptr<const Protocol> protocol = GetProtocol();
  std::shared_ptr<const Codec> codec = GetCodec();
  {
    // The block's end restores the socket transport; otherwise the checks below would also run
    // without a transporter.
    ScopedListener none(nullptr);
    EXPECT_EQ(NewServer("svc").error.text(), "transporter undefined");
  }
  RegisterProtocol(nullptr);
  EXPECT_EQ(NewServer("svc").error.text(), "protocol undefined");
  RegisterProtocol(protocol);
  RegisterCodec(nullptr);
  EXPECT_EQ(NewServer("svc").error.text(), "codec undefined");
  RegisterCodec(codec);
  // With all three pieces back, NewServer succeeds again, which also shows that the test left the
  // process-wide state usable.
  EXPECT_TRUE(NewServer("svc").ok());
}

}  // namespace
}  // namespace tarvel
