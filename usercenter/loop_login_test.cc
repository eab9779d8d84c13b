// Logins on an event loop: the same outcomes as the blocking calls, and callers that wait
// without holding a thread.

#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include "base/deadline.h"
#include "base/thread_count.h"
#include "tarvel/http/test_hold.h"
#include "tarvel/runtime/async.h"
#include "tarvel/runtime/event_loop.h"
#include "usercenter/client.h"
#include "usercenter/test_support.h"

namespace usercenter {
namespace {

using namespace std::chrono_literals;
using testing_support::kApp;
using testing_support::kKey;

std::unique_ptr<tarvel::runtime::EventLoop> startLoop() {
  auto loop = tarvel::runtime::EventLoop::Start("uc-loop-test");
  return loop.ok() ? std::move(loop.value) : nullptr;
}

tarvel::runtime::Async<base::Result<UserInfo>> loginOnLoop(const Client& client,
                                                           std::string username,
                                                           std::string password,
                                                           std::string token) {
  if (token.empty()) co_return co_await client.LoginOnLoop(username, password, "10.0.0.1");
  co_return co_await client.VerifyTokenLoginOnLoop(token);
}

// Starts a login on `loop`; `done` gets its outcome.
void startLogin(tarvel::runtime::EventLoop& loop, const Client& client, std::string username,
                std::string password, std::string token,
                std::promise<base::Result<UserInfo>>& done) {
  tarvel::runtime::Spawn(loop, loginOnLoop(client, username, password, token),
                         [&done](base::Result<UserInfo> user) { done.set_value(user); });
}

// A login from a coroutine on `loop`, or awaited on a thread that runs no loop.
base::Result<UserInfo> awaitLogin(tarvel::runtime::EventLoop* loop, const Client& client,
                                  std::string username, std::string password,
                                  std::string token = "") {
  std::promise<base::Result<UserInfo>> done;
  if (loop != nullptr) {
    startLogin(*loop, client, username, password, token, done);
    return done.get_future().get();
  }
  // Off a loop the coroutine never suspends: started, it runs to its end on this thread.
  auto frame = loginOnLoop(client, username, password, token).release();
  frame.resume();
  base::Result<UserInfo> user = frame.promise().take();
  frame.destroy();
  return user;
}

class LoopLoginTest : public testing_support::UserCentreTest {
 protected:
  std::unique_ptr<tarvel::runtime::EventLoop> loop_ = startLoop();
};

// On a loop and off one, the coroutine form answers what Login and VerifyTokenLogin answer.
TEST_F(LoopLoginTest, AnswersWhatTheBlockingCallsAnswer) {
  ASSERT_NE(loop_, nullptr);
  base::Result<UserInfo> first = client_.Login("alice", "pa55", "10.0.0.1");
  ASSERT_TRUE(first.ok()) << first.error.text();
  const Client dead = New("http://127.0.0.1:1/uc", kApp, kKey);
  const Client empty;
  struct Case {
    const char* name;
    const Client& client;
    std::string username, password, token;
  };
  const Case cases[] = {
      {"password", client_, "alice", "pa55", ""},
      {"wrong password", client_, "alice", "nope", ""},
      {"empty password", client_, "alice", "", ""},
      {"token", client_, "", "", first.value.Token},
      {"unknown token", client_, "", "", "0123456789abcdef0123456789abcdef"},
      {"malformed token", client_, "", "", "short"},
      {"nobody listens", dead, "alice", "pa55", ""},
      {"not configured", empty, "alice", "pa55", ""},
  };
  for (tarvel::runtime::EventLoop* loop :
       {loop_.get(), static_cast<tarvel::runtime::EventLoop*>(nullptr)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (loop ? " on a loop" : " off a loop"));
      base::Result<UserInfo> want = c.token.empty()
                                        ? c.client.Login(c.username, c.password, "10.0.0.1")
                                        : c.client.VerifyTokenLogin(c.token);
      base::Result<UserInfo> got = awaitLogin(loop, c.client, c.username, c.password, c.token);
      EXPECT_EQ(got.error.text(), want.error.text());
      EXPECT_EQ(got.value.Id, want.value.Id);
      EXPECT_EQ(got.value.UserName, want.value.UserName);
      EXPECT_EQ(got.value.Purviews, want.value.Purviews);
      if (got.ok()) {
        base::Result<UserInfo> cached = c.client.GetUserInfo(got.value.Token);
        EXPECT_TRUE(cached.ok()) << cached.error.text();
      }
    }
  }
}

// A hundred logins at once, far past the cap: those over it wait on the loop for a place.
TEST_F(LoopLoginTest, LoginsPastTheCapWaitForAPlaceOnTheLoop) {
  Settings settings{
      .url = centre_->Url(), .app_name = kApp, .key = kKey, .max_concurrent_requests = 8};
  const Client capped = New(settings);
  std::vector<std::promise<base::Result<UserInfo>>> logins(100);
  loop_->Post([&] {
    for (auto& login : logins) startLogin(*loop_, capped, "alice", "pa55", "", login);
  });
  for (auto& login : logins) {
    base::Result<UserInfo> user = login.get_future().get();
    EXPECT_TRUE(user.ok()) << user.error.text();
  }
}

// A centre that closes its connections after one or two answers: every login on the loop still
// succeeds, on a new connection where the kept one was closed.
TEST(LoopLoginReconnectTest, LoginsSucceedWhenTheCentreClosesConnections) {
  for (size_t keep_alive_requests : {1, 2}) {
    SCOPED_TRACE(keep_alive_requests);
    devstack::usercenter::Options options;
    options.keep_alive_requests = keep_alive_requests;
    auto centre = testing_support::StartUserCentre(options);
    ASSERT_NE(centre, nullptr);
    const Client client = New(centre->Url(), kApp, kKey);
    auto loop = startLoop();
    ASSERT_NE(loop, nullptr);
    for (int i = 0; i < 6; ++i) {
      base::Result<UserInfo> user = awaitLogin(loop.get(), client, "alice", "pa55");
      EXPECT_TRUE(user.ok()) << i << ": " << user.error.text();
    }
    constexpr int kAtOnce = 4;
    std::vector<std::promise<base::Result<UserInfo>>> logins(kAtOnce);
    loop->Post([&] {
      for (auto& login : logins) startLogin(*loop, client, "alice", "pa55", "", login);
    });
    for (auto& login : logins) {
      base::Result<UserInfo> user = login.get_future().get();
      EXPECT_TRUE(user.ok()) << user.error.text();
    }
  }
}

// The caller's deadline ends a login that waits on the loop, with an error that says so.
TEST(LoopLoginDeadlineTest, TheCallersDeadlineEndsTheWait) {
  devstack::usercenter::Options options;
  options.delay_path = "/Api/login/login";
  options.delay = 2s;
  auto centre = testing_support::StartUserCentre(options);
  ASSERT_NE(centre, nullptr);
  const Client client = New(centre->Url(), kApp, kKey);
  auto loop = startLoop();
  ASSERT_NE(loop, nullptr);
  std::promise<base::Result<UserInfo>> done;
  {
    base::DeadlineScope scope(std::chrono::steady_clock::now() + 100ms);
    startLogin(*loop, client, "alice", "pa55", "", done);
  }
  base::Result<UserInfo> user = done.get_future().get();
  EXPECT_TRUE(user.error.Is(base::ErrDeadlineExceeded)) << user.error.text();
  loop.reset();
}

constexpr char kHeldLoginReply[] =
    R"({"status":0,"msg":"ok","data":{"id":7,"username":"u",)"
    R"("token":"0123456789abcdef0123456789abcdef","purviews":"{}"}})";

// A hundred logins wait on a user centre that holds every answer back; the loop runs them all
// without a thread more.
TEST(LoopLoginThreadsTest, AHundredWaitingLoginsTakeNoThread) {
  constexpr int kLogins = 100;
  tarvel::http::HoldGate gate;
  base::LocalHttpServer centre;
  centre.http().new_task_queue = [] { return new httplib::ThreadPool(kLogins + 8); };
  centre.http().Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
    if (request.path == "/uc/Api/login/login") gate.Hold();
    response.set_content(kHeldLoginReply, "application/json");
  });
  ASSERT_TRUE(centre.Start());
  const tarvel::http::HoldGate::Releaser releaser = gate.ReleaseOnExit();
  const Client client = New(Settings{
      .url = centre.Url("/uc"), .app_name = kApp, .key = kKey, .max_concurrent_requests = 0});
  auto loop = startLoop();
  ASSERT_NE(loop, nullptr);
  // The centre's pool starts with its first connection.
  ASSERT_TRUE(awaitLogin(loop.get(), client, "", "", "0123456789abcdef0123456789abcdef").ok());

  const size_t before = base::ThreadCount();
  std::vector<std::promise<base::Result<UserInfo>>> logins(kLogins);
  // One at a time: the centre's listen backlog of 5 would drop a burst of connections, and
  // their handshakes would be retried for up to half a minute.
  for (int i = 0; i < kLogins; ++i) {
    startLogin(*loop, client, "u", "pw", "", logins[i]);
    ASSERT_EQ(gate.WaitForHeld(i + 1, 30s), i + 1);
  }
  const size_t waiting = base::ThreadCount();
  gate.Release();
  for (auto& login : logins) {
    base::Result<UserInfo> user = login.get_future().get();
    EXPECT_TRUE(user.ok()) << user.error.text();
  }
  const size_t after = base::ThreadCount();
  std::printf("threads of the process (user centre's pool of %d included)\n", kLogins + 8);
  std::printf("  before                    %zu\n", before);
  std::printf("  %d logins waiting        %zu\n", kLogins, waiting);
  std::printf("  after all were answered   %zu\n", after);
  EXPECT_EQ(waiting, before);
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace usercenter
