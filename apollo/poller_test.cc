#include "apollo/poller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "base/eventually.h"
#include "base/local_http_server.h"
#include "tarvel/metrics/parse.h"

namespace {

using std::chrono::milliseconds;
using testing::ElementsAre;
using testing::HasSubstr;

// A notifications endpoint that answers from a script and remembers what was sent.
class PollerTest : public testing::Test {
 protected:
  struct Answer {
    int status;
    std::string body;
    milliseconds delay{0};
  };

  void SetUp() override {
    server_.http().Get("/notifications/v2",
                       [this](const httplib::Request& req, httplib::Response& res) {
                         int now = ++in_flight_;
                         max_in_flight_ = std::max(max_in_flight_.load(), now);
                         // Once the script is used up, further polls get 304, so a loop that polls
                         // on sees no change.
                         Answer answer{304, ""};
                         {
                           // The lock covers just the script and the record. Holding it through
                           // the delay below would block sent() and answer() in the test.
                           std::lock_guard lock(mutex_);
                           sent_.push_back(req.get_param_value("notifications"));
                           if (!answers_.empty()) {
                             answer = answers_.front();
                             answers_.pop_front();
                           }
                         }
                         auto until = std::chrono::steady_clock::now() + answer.delay;
                         // Sleeping in 2 ms steps lets closing_ cut a long hold short.
                         while (!closing_ && std::chrono::steady_clock::now() < until) {
                           std::this_thread::sleep_for(milliseconds(2));
                         }
                         res.status = answer.status;
                         if (!answer.body.empty()) res.set_content(answer.body, "application/json");
                         --in_flight_;
                       });
    ASSERT_TRUE(server_.Start());
    conf_->AppID = "app";
    conf_->Cluster = "default";
    conf_->IP = "127.0.0.1:" + std::to_string(server_.port());
    conf_->NameSpaceNames = {"server.yaml", "application"};
  }

  // TearDown runs before the fixture's members are destroyed, so a request still being held sees
  // the flag while the atomics are alive.
  void TearDown() override { closing_ = true; }

  void answer(Answer a) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(a));
  }
  std::vector<std::string> sent() {
    std::lock_guard lock(mutex_);
    return {sent_.begin(), sent_.end()};
  }
  // The 10 s request limit exceeds the longest scripted hold of 5 s, so a held poll ends by its
  // answer or by stop, not by timing out.
  std::unique_ptr<apollo::longPoller> makePoller(apollo::notificationHandler handler,
                                                 milliseconds interval = milliseconds(20)) {
    return std::make_unique<apollo::longPoller>(conf_, interval, milliseconds(10000),
                                                std::move(handler));
  }

  apollo::ConfPtr conf_ = std::make_shared<apollo::Conf>();
  base::LocalHttpServer server_;
  std::mutex mutex_;
  std::deque<Answer> answers_;
  std::deque<std::string> sent_;
  std::atomic<bool> closing_{false};
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
};

TEST_F(PollerTest, NoNewsIsNoError) {
  int handled = 0;
  auto poller = makePoller([&](const std::string&) {
    ++handled;
    return base::Error();
  });
  answer({304, ""});
  answer({200, "[]"});
  EXPECT_TRUE(poller->preload().ok());
  EXPECT_TRUE(poller->pumpUpdates({}).ok());
  EXPECT_EQ(handled, 0);
  EXPECT_THAT(sent()[0],
              testing::AllOf(HasSubstr(R"({"namespaceName":"server.yaml","notificationId":-1})"),
                             HasSubstr(R"({"namespaceName":"application","notificationId":-1})")));
}

// Any status but 200 and 304 is the centre failing, not "no news": preload reports it.
TEST_F(PollerTest, OtherStatusesFail) {
  auto poller = makePoller([](const std::string&) { return base::Error(); });
  for (int status : {500, 503, 404, 400, 302, 301, 204}) {
    SCOPED_TRACE(status);
    answer({status, ""});
    EXPECT_EQ(poller->preload().text(),
              "notifications: the configuration centre answered status " + std::to_string(status));
  }
}

TEST_F(PollerTest, UnreadableRepliesFail) {
  int handled = 0;
  auto poller = makePoller([&](const std::string&) {
    ++handled;
    return base::Error();
  });
  // Each reply has status 200 and so reaches the parser, which fails on broken JSON, on an object
  // in place of the array, and on a fractional id. The poll returns before the handler loop, hence
  // no handler calls.
  answer({200, "not json"});
  answer({200, R"({"namespaceName":"a"})"});
  answer({200, R"([{"namespaceName":"a","notificationId":7.9}])"});
  EXPECT_FALSE(poller->preload().ok());
  EXPECT_FALSE(poller->pumpUpdates({}).ok());
  EXPECT_FALSE(poller->pumpUpdates({}).ok());
  EXPECT_EQ(handled, 0);
}

TEST_F(PollerTest, FailedNamespacesKeepTheirIds) {
  conf_->NameSpaceNames.push_back("new.json");
  std::vector<std::string> handled;
  auto poller = makePoller([&](const std::string& name) {
    handled.push_back(name);
    return name == "new.json" ? base::Error() : base::Error::New("fail " + name);
  });
  answer({200, R"([{"namespaceName":"server.yaml","notificationId":7},
                   {"namespaceName":"new.json","notificationId":8}])"});
  EXPECT_EQ(poller->pumpUpdates({}).text(), "fail server.yaml");
  answer({200, R"([{"namespaceName":"server.yaml","notificationId":7},
                   {"namespaceName":"application","notificationId":9}])"});
  EXPECT_EQ(poller->pumpUpdates({}).text(), "fail application");
  EXPECT_THAT(handled, ElementsAre("server.yaml", "new.json", "server.yaml", "application"));
  EXPECT_EQ(sent()[1], R"([{"namespaceName":"application","notificationId":-1},)"
                       R"({"namespaceName":"new.json","notificationId":8},)"
                       R"({"namespaceName":"server.yaml","notificationId":-1}])");
}

// Only the watched namespaces are handled, each once a poll; the others are ignored, counted
// and named once on standard output, and never join the request.
TEST_F(PollerTest, NamespacesNotWatchedAreIgnored) {
  using tarvel::metrics::DefaultRegistryValue;
  std::vector<std::string> handled;
  auto poller = makePoller([&](const std::string& name) {
    handled.push_back(name);
    return base::Error();
  });
  const double ignored = DefaultRegistryValue("apollo_notifications_ignored_total", {});
  answer({200, R"([{"namespaceName":"junk.yaml","notificationId":5},
                   {"namespaceName":"server.yaml","notificationId":7},
                   {"namespaceName":"server.yaml","notificationId":7},
                   {"namespaceName":"Server.yaml","notificationId":6}])"});
  answer({200, R"([{"namespaceName":"more.yaml","notificationId":8}])"});
  testing::internal::CaptureStdout();
  EXPECT_TRUE(poller->pumpUpdates({}).ok());
  EXPECT_TRUE(poller->pumpUpdates({}).ok());
  EXPECT_TRUE(poller->pumpUpdates({}).ok());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(handled, ElementsAre("server.yaml"));
  EXPECT_EQ(out,
            "apollo: ignoring notifications of namespaces that are not watched, such as "
            "\"junk.yaml\"\n");
  EXPECT_EQ(DefaultRegistryValue("apollo_notifications_ignored_total", {}), ignored + 3);
  EXPECT_EQ(sent()[2], R"([{"namespaceName":"application","notificationId":-1},)"
                       R"({"namespaceName":"server.yaml","notificationId":7}])");
}

TEST_F(PollerTest, NoNamespacesSendsNull) {
  // The names must be cleared before makePoller, because the constructor copies them into the repo
  // and later changes to conf_ would not reach it.
  conf_->NameSpaceNames.clear();
  auto poller = makePoller([](const std::string&) { return base::Error(); });
  EXPECT_TRUE(poller->preload().ok());
  EXPECT_EQ(sent()[0], "null");
}

TEST_F(PollerTest, TimerLoopPollsOneAtATimeAndStopsPromptly) {
  std::atomic<int> handled{0};
  auto poller = makePoller([&](const std::string&) {
    ++handled;
    return base::Error();
  });
  for (int i = 0; i < 3; ++i) {
    answer({200,
            R"([{"namespaceName":"server.yaml","notificationId":)" + std::to_string(i + 1) + "}]",
            milliseconds(30)});
  }
  // Then a poll that the centre holds for long.
  answer({304, "", milliseconds(5000)});
  auto started = std::chrono::steady_clock::now();
  poller->start();
  ASSERT_TRUE(base::Eventually([&] { return sent().size() >= 4; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(3 * 20 + 3 * 30));
  auto stopping = std::chrono::steady_clock::now();
  poller->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, milliseconds(1500));
  EXPECT_EQ(handled.load(), 3);
  EXPECT_EQ(max_in_flight_.load(), 1);
  EXPECT_THAT(sent()[3], HasSubstr(R"("server.yaml","notificationId":3)"));
}

}  // namespace
