#include "tarvel/http/curl_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <future>
#include <string>
#include <thread>

#include "base/deadline.h"
#include "base/http_client.h"
#include "base/thread_count.h"
#include "base/local_http_server.h"
#include "tarvel/runtime/async.h"
#include "tarvel/http/test_hold.h"
#include "tarvel/runtime/event_loop.h"

namespace tarvel::http {
namespace {

using namespace std::chrono_literals;

base::HttpRequest get(std::string url, std::chrono::milliseconds timeout = 5s) {
  base::HttpRequest request;
  request.url = std::move(url);
  request.timeout = timeout;
  return request;
}

// Runs `function` on `loop`'s thread and waits for it.
template <typename F>
auto onLoop(runtime::EventLoop& loop, F function) {
  std::packaged_task<decltype(function())()> task(std::move(function));
  auto result = task.get_future();
  loop.Post([&task] { task(); });
  return result.get();
}

// Starts `request` on `loop` and waits for the outcome.
HttpOutcome exchangeOnLoop(runtime::EventLoop& loop, base::HttpRequest request,
                           const base::HttpClientOptions& options) {
  std::promise<HttpOutcome> outcome;
  loop.Post([&] {
    base::Result<CurlLoop*> curl = CurlLoop::ForThisLoop();
    if (!curl.ok()) return outcome.set_value(curl.error);
    curl.value->Start(request, options, [&](HttpOutcome got) { outcome.set_value(got); });
  });
  return outcome.get_future().get();
}

class CurlLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = runtime::EventLoop::Start("curl-test");
    ASSERT_TRUE(started.ok()) << started.error.text();
    loop_ = std::move(started.value);
    server_.http().Get("/ok", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("hello", "text/plain");
    });
    server_.http().Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
      response.status = 201;
      response.set_content(request.get_header_value("Content-Type") + ":" + request.body,
                           "text/plain");
    });
    server_.http().Get("/big", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(std::string(4096, 'x'), "text/plain");
    });
    server_.http().Get("/slow", [](const httplib::Request&, httplib::Response& response) {
      std::this_thread::sleep_for(400ms);
      response.set_content("late", "text/plain");
    });
    ASSERT_TRUE(server_.Start());
  }

  base::LocalHttpServer server_;
  // Ends first, and with it the loop's kept-alive connections, which the server's stop waits
  // for.
  std::unique_ptr<runtime::EventLoop> loop_;
};

// The loop's exchanges follow the blocking client's rules: same answers, same failures.
TEST_F(CurlLoopTest, GivesWhatTheBlockingClientGives) {
  const base::HttpClientOptions options{.max_body_bytes = 1024};
  struct Case {
    const char* name;
    base::HttpRequest request;
  };
  const Case cases[] = {
      {"get", get(server_.Url("/ok"))},
      {"post", {"POST", server_.Url("/echo"), "a=1", "application/x-www-form-urlencoded", 5s}},
      {"missing", get(server_.Url("/missing"))},
      {"body over the maximum", get(server_.Url("/big"))},
      {"nobody listens", get("http://127.0.0.1:1/")},
      {"not http", get("ftp://127.0.0.1/")},
  };
  base::HttpClient blocking(options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpOutcome want = blocking.Do(c.request);
    HttpOutcome got = exchangeOnLoop(*loop_, c.request, options);
    EXPECT_EQ(got.error.text(), want.error.text());
    EXPECT_EQ(got.value.status, want.value.status);
    EXPECT_EQ(got.value.status_text, want.value.status_text);
    EXPECT_EQ(got.value.body, want.value.body);
  }
  HttpOutcome late = exchangeOnLoop(*loop_, get(server_.Url("/slow"), 100ms), {});
  EXPECT_NE(late.error.text().find("timed out"), std::string::npos) << late.error.text();
}

double threadCpuSeconds() {
  timespec spent{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
  return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) * 1e-9;
}

// A server that closes connections: after its answer ("Connection: close"), and while they
// are idle in the loop's cache. The next exchanges open new ones, and a connection closed while
// idle does not keep the loop busy.
TEST_F(CurlLoopTest, ConnectionsTheServerClosesAreLetGo) {
  server_.http().set_keep_alive_max_count(2);
  server_.http().set_keep_alive_timeout(1);
  for (int i = 0; i < 3; ++i) {
    HttpOutcome got = exchangeOnLoop(*loop_, get(server_.Url("/ok")), {});
    ASSERT_TRUE(got.ok()) << got.error.text();
    EXPECT_EQ(got.value.body, "hello");
  }
  // The server closes the idle connection after a second.
  std::this_thread::sleep_for(1500ms);
  const double before = onLoop(*loop_, threadCpuSeconds);
  std::this_thread::sleep_for(300ms);
  const double idle_cpu = onLoop(*loop_, threadCpuSeconds) - before;
  EXPECT_LT(idle_cpu, 0.1) << "the loop spun on a closed connection";
  HttpOutcome again = exchangeOnLoop(*loop_, get(server_.Url("/ok")), {});
  ASSERT_TRUE(again.ok()) << again.error.text();
}

// A hundred exchanges wait on a server that holds every answer back; the loop runs them all
// without a thread more, and all are answered once the server lets go.
TEST(CurlLoopThreadsTest, AHundredWaitingExchangesTakeNoThread) {
  constexpr int kExchanges = 100;
  HoldGate gate;
  base::LocalHttpServer server;
  server.http().new_task_queue = [] { return new httplib::ThreadPool(kExchanges + 8); };
  server.http().Get("/ok", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("ok", "text/plain");
  });
  server.http().Get("/held", [&](const httplib::Request&, httplib::Response& response) {
    gate.Hold();
    response.set_content("done", "text/plain");
  });
  ASSERT_TRUE(server.Start());
  const HoldGate::Releaser releaser = gate.ReleaseOnExit();
  auto started = runtime::EventLoop::Start("curl-threads");
  ASSERT_TRUE(started.ok());
  runtime::EventLoop& loop = *started.value;

  // The server's pool starts with its first connection.
  ASSERT_TRUE(exchangeOnLoop(loop, get(server.Url("/ok")), {}).ok());
  const size_t before = base::ThreadCount();
  std::atomic<int> answered = 0;
  std::promise<void> all_answered;
  // One at a time: the server's listen backlog of 5 would drop a burst of connections, and
  // their handshakes would be retried for up to half a minute.
  for (int i = 0; i < kExchanges; ++i) {
    loop.Post([&] {
      CurlLoop::ForThisLoop().value->Start(
          get(server.Url("/held"), 60s), {}, [&](HttpOutcome outcome) {
            EXPECT_TRUE(outcome.ok()) << outcome.error.text();
            EXPECT_EQ(outcome.value.body, "done");
            if (++answered == kExchanges) all_answered.set_value();
          });
    });
    ASSERT_EQ(gate.WaitForHeld(i + 1, 30s), i + 1);
  }
  const size_t waiting = base::ThreadCount();
  const size_t running = onLoop(loop, [] { return CurlLoop::ForThisLoop().value->Running(); });
  gate.Release();
  all_answered.get_future().wait();
  const size_t after = base::ThreadCount();

  std::printf("threads of the process (server pool of %d included)\n", kExchanges + 8);
  std::printf("  before                      %zu\n", before);
  std::printf("  %d exchanges waiting       %zu  (exchanges under way: %zu)\n", kExchanges,
              waiting, running);
  std::printf("  after all were answered     %zu\n", after);
  EXPECT_EQ(running, size_t{kExchanges});
  EXPECT_EQ(waiting, before);
  EXPECT_EQ(after, before);
}

runtime::Async<std::string> twoExchanges(std::string url) {
  base::Result<CurlLoop*> curl = CurlLoop::ForThisLoop();
  if (!curl.ok()) co_return curl.error.text();
  HttpOutcome first = co_await curl.value->Do(get(url));
  HttpOutcome second = co_await curl.value->Do(get(url));
  co_return first.value.body + " " + second.value.body + " " +
      (runtime::EventLoop::Current() != nullptr ? "on the loop" : "elsewhere");
}

TEST_F(CurlLoopTest, ACoroutineAwaitsItsExchanges) {
  std::promise<std::string> done;
  runtime::Spawn(*loop_, twoExchanges(server_.Url("/ok")),
                 [&](std::string got) { done.set_value(std::move(got)); });
  EXPECT_EQ(done.get_future().get(), "hello hello on the loop");
}

runtime::Async<HttpOutcome> exchange(std::string url) {
  co_return co_await CurlLoop::ForThisLoop().value->Do(get(url));
}

// The caller's deadline ends its wait, although the request's own limit is longer, and with it
// the exchange.
TEST_F(CurlLoopTest, TheCallersDeadlineEndsTheWait) {
  std::promise<HttpOutcome> done;
  {
    base::DeadlineScope scope(std::chrono::steady_clock::now() + 100ms);
    runtime::Spawn(*loop_, exchange(server_.Url("/slow")),
                   [&](HttpOutcome got) { done.set_value(std::move(got)); });
  }
  HttpOutcome outcome = done.get_future().get();
  EXPECT_TRUE(outcome.error.Is(base::ErrDeadlineExceeded)) << outcome.error.text();
  EXPECT_EQ(onLoop(*loop_, [] { return CurlLoop::ForThisLoop().value->Running(); }), 0u);
}

TEST(CurlLoopPlacesTest, OnlyALoopThreadHasOne) {
  base::Result<CurlLoop*> curl = CurlLoop::ForThisLoop();
  EXPECT_EQ(curl.error.text(), "tarvel.http: not on an event loop's thread");
}

}  // namespace
}  // namespace tarvel::http
