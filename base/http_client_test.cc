#include "base/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/eventually.h"
#include "base/local_http_server.h"

namespace {

using std::chrono::milliseconds;
using testing::HasSubstr;

class HttpClientTest : public testing::Test {
 protected:
  void SetUp() override {
    httplib::Server& http = server_.http();
    http.Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("q=" + req.get_param_value("q"), "text/plain");
    });
    http.Post("/created", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    http.Put("/put", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("put:" + req.body, "text/plain");
    });
    http.Delete("/delete", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("deleted", "text/plain");
    });
    http.Get("/target.*", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.target, "text/plain");
    });
    http.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      ++slow_entered_;
      std::this_thread::sleep_for(milliseconds(500));
      res.set_content("late", "text/plain");
    });
    http.Get("/bytes", [](const httplib::Request& req, httplib::Response& res) {
      const size_t size = std::stoul(req.get_param_value("n"));
      if (req.get_param_value("chunked") != "1") {
        res.set_content(std::string(size, 'b'), "text/plain");
        return;
      }
      // No declared length: the client learns the size only while reading.
      res.set_chunked_content_provider("text/plain", [size](size_t sent, httplib::DataSink& out) {
        if (sent >= size) {
          out.done();
          return true;
        }
        const std::string piece(std::min<size_t>(size - sent, 64 << 10), 'b');
        return out.write(piece.data(), piece.size());
      });
    });
    ASSERT_TRUE(server_.Start());
  }
  std::string url(const std::string& path) { return server_.Url(path); }

  std::atomic<int> slow_entered_{0};  // requests for /slow the server has begun to answer
  base::LocalHttpServer server_;
  base::HttpClient client_;
};

TEST_F(HttpClientTest, MethodsStatusAndBody) {
  auto got = client_.Get(url("/ok?q=a+b"), milliseconds(2000));
  ASSERT_TRUE(got.ok()) << got.error.text();
  EXPECT_EQ(got.value.status, 200);
  EXPECT_EQ(got.value.status_text, "200 OK");
  EXPECT_EQ(got.value.body, "q=a b");

  base::HttpRequest post{"POST", url("/created"), "a=1&b=2", "application/x-www-form-urlencoded",
                         milliseconds(2000)};
  auto created = client_.Do(post);
  ASSERT_TRUE(created.ok()) << created.error.text();
  EXPECT_EQ(created.value.status, 201);
  EXPECT_EQ(created.value.status_text, "201 Created");
  EXPECT_EQ(created.value.body, "application/x-www-form-urlencoded|a=1&b=2");

  // A PUT hands its body to curl as POST fields and then replaces the method name, so this checks
  // that both arrive.
  auto put = client_.Do({"PUT", url("/put"), "beat", "", milliseconds(2000)});
  ASSERT_TRUE(put.ok()) << put.error.text();
  EXPECT_EQ(put.value.body, "put:beat");

  auto del = client_.Do({"DELETE", url("/delete"), "", "", milliseconds(2000)});
  ASSERT_TRUE(del.ok()) << del.error.text();
  EXPECT_EQ(del.value.body, "deleted");

  // Finish makes an error only from curl's code, so an HTTP error status still counts as an
  // answer.
  auto missing = client_.Get(url("/missing"), milliseconds(2000));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing.value.status, 404);
}

// The request line carries the URL's path and query as given; what curl would rewrite first
// (dot segments, a fragment) it still rewrites.
TEST_F(HttpClientTest, RequestTargetAsSent) {
  // The first two targets are sent byte for byte, with brackets and "%2C" untouched. The other
  // three contain "/." or "#", so plainTarget returns nothing and curl takes the whole URL and
  // normalises it: "/target/x/../y?q=1" becomes "/target/y?q=1".
  struct Case {
    const char* path;
    const char* target;
  } cases[] = {
      {"/target", "/target"},
      {"/target/a?app=m&id=3%2C5&n[]=x&sign=0f", "/target/a?app=m&id=3%2C5&n[]=x&sign=0f"},
      {"/target/x/../y?q=1", "/target/y?q=1"},
      {"/target/./z", "/target/z"},
      {"/target?q=1#part", "/target?q=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = client_.Get(url(c.path), milliseconds(2000));
    ASSERT_TRUE(got.ok()) << got.error.text();
    EXPECT_EQ(got.value.body, c.target);
  }
}

TEST_F(HttpClientTest, TimeLimitCoversTheWholeExchange) {
  // The limit runs out while the handler is still asleep. The error text names the URL, which is
  // why it contains "/slow".
  auto got = client_.Get(url("/slow"), milliseconds(100));
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error.text(), HasSubstr("/slow"));
  // The client stays usable afterwards.
  EXPECT_TRUE(client_.Get(url("/ok"), milliseconds(2000)).ok());
}

TEST_F(HttpClientTest, StopAbortsAnExchangeInFlight) {
  std::stop_source stop;
  base::HttpRequest request;
  request.url = url("/slow");
  request.timeout = milliseconds(60000);
  auto started = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    (void)base::Eventually([&] { return slow_entered_.load() > 0; });
    stop.request_stop();
  });
  auto got = client_.Do(request, stop.get_token());
  stopper.join();
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error.text(), HasSubstr("stopped"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(450));
}

TEST_F(HttpClientTest, RefusedConnectionIsAnError) {
  std::string gone;
  {
    // Borrows a free port and gives it up at the end of the block, leaving a URL whose server is
    // gone.
    base::LocalHttpServer unused;
    ASSERT_TRUE(unused.Start());
    gone = unused.Url("/");
  }
  auto got = client_.Get(gone, milliseconds(2000));
  EXPECT_FALSE(got.ok());
}

TEST_F(HttpClientTest, ConcurrentCallsOnOneClient) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop goes on changing it. Each thread asks for its own
    // number, so an answer delivered to the wrong thread does not count as good.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto got = client_.Get(url("/ok?q=" + std::to_string(t)), milliseconds(5000));
        if (got.ok() && got.value.body == "q=" + std::to_string(t)) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads times 20 requests.
  EXPECT_EQ(good.load(), 160);
}

TEST_F(HttpClientTest, BodyOverTheMaximumIsAnError) {
  // 1 << 20 is the 1048576 named in the error text expected below.
  base::HttpClient small({.max_body_bytes = 1 << 20});
  // The maximum itself is allowed. A declared length is refused before the body is read, while a
  // chunked body has to be measured as it arrives, so both ways need their own cases.
  struct Case {
    const char* name;
    size_t size;
    bool chunked;
    bool ok;
  } cases[] = {
      {"at the maximum", 1 << 20, false, true},
      {"declared over the maximum", (1 << 20) + 1, false, false},
      {"chunked at the maximum", 1 << 20, true, true},
      {"chunked far over the maximum", 64 << 20, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = small.Get(url(fmt::format("/bytes?n={}&chunked={}", c.size, c.chunked ? 1 : 0)),
                         milliseconds(10000));
    ASSERT_EQ(got.ok(), c.ok) << got.error.text();
    if (c.ok) {
      EXPECT_EQ(got.value.body.size(), c.size);
    } else {
      EXPECT_THAT(got.error.text(), HasSubstr("response body over the maximum of 1048576 bytes"));
    }
  }
  // A refused body must not spoil the client for the next request.
  EXPECT_TRUE(small.Get(url("/ok"), milliseconds(2000)).ok());
}

// Sets an environment variable for the life of the value.
class ScopedEnv {
 public:
  // The last argument of setenv lets it replace an existing value.
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the string literals used here
  // do.
  const char* name_;
};

TEST_F(HttpClientTest, ProxyVariablesOfTheEnvironmentAreIgnored) {
  // Nothing listens on port 1: a request that went to this proxy would fail.
  ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:1");
  ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:1");
  // Built while the variables are set, unlike client_, so it would see them both at construction
  // and at the request.
  base::HttpClient fresh;
  auto got = fresh.Get(url("/ok?q=direct"), milliseconds(2000));
  ASSERT_TRUE(got.ok()) << got.error.text();
  EXPECT_EQ(got.value.body, "q=direct");

  // The counterpart: the same address given as an option is used and the request fails, which
  // shows that the success above did not go through it.
  base::HttpClient proxied({.proxy = "http://127.0.0.1:1"});
  EXPECT_FALSE(proxied.Get(url("/ok"), milliseconds(2000)).ok());
}

TEST(QueryEscapeTest, Cases) {
  // Letters, digits and "-_.~" stay, a blank becomes "+", and other bytes become "%XX". Escaping
  // works per UTF-8 byte, so one Chinese character gives three escapes.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"abcXYZ019-_.~", "abcXYZ019-_.~"}, {"a b", "a+b"},       {"3,5", "3%2C5"},
      {"apps[]", "apps%5B%5D"},           {"中", "%E4%B8%AD"}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::QueryEscape(c.in), c.out);
  }
}

}  // namespace
