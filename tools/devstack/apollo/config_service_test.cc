/*
 * Exercises ConfigService over HTTP on a local server, calling Publish, Withdraw and Reload
 * directly where a test needs a certain state. The fixture's service holds polls for only 150 ms,
 * so one with nothing to report ends quickly, and it reloads from a directory made for the test.
 * Tests that need a longer hold or a delay build their own service and server and shut the service
 * down at the end.
 */
#include "tools/devstack/apollo/config_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/http_client.h"
#include "base/local_http_server.h"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using testing::ElementsAre;
using testing::Pair;

class ConfigServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_);
    service_.Register(server_.http());
    ASSERT_TRUE(server_.Start());
  }
  void TearDown() override {
    service_.Shutdown();
    std::filesystem::remove_all(dir_);
  }
  base::HttpResponse get(const std::string& path_and_query) {
    auto got = client_.Get(server_.Url(path_and_query), milliseconds(5000));
    EXPECT_TRUE(got.ok()) << got.error.text();
    return got.value;
  }
  base::HttpResponse poll(const std::string& notifications, const std::string& app = "app") {
    return get("/notifications/v2?appId=" + app +
               "&cluster=default&notifications=" + base::QueryEscape(notifications));
  }
  // Parses without exceptions, so a broken body comes back as a discarded value that AdminRoutes
  // can test for.
  json config(const std::string& name, const std::string& key = "") {
    base::HttpResponse got = get("/configs/app/default/" + name + "?releaseKey=" + key + "&ip=x");
    EXPECT_EQ(got.status, 200);
    return json::parse(got.body, nullptr, false);
  }

  // The process id keeps test programs that run at the same time out of each other's directory.
  std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("devstack_apollo_test_" + std::to_string(getpid()));
  // Declared after dir_, whose path it takes, and before server_: members are destroyed in reverse
  // order, so the server goes first and its handlers never outlive the service they point to.
  devstack::ConfigService service_{{"app", "default", milliseconds(150), dir_.string()}};
  base::LocalHttpServer server_;
  base::HttpClient client_;
};

TEST_F(ConfigServiceTest, MalformedNotificationsAre400) {
  // The texts fail at different checks: "null" and "{}" parse but are no arrays, "[]" watches
  // nothing, "[1]" holds no object, and the last two lack a name or send the id as a string.
  for (const char* bad : {"", "[]", "null", "{}", "[1]", R"([{"notificationId":1}])",
                          R"([{"namespaceName":"a","notificationId":"x"}])"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(poll(bad).status, 400);
  }
}

TEST_F(ConfigServiceTest, LongPollHoldsThenAnswersAtOnceOnPublish) {
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(poll(R"([{"namespaceName":"server.yaml","notificationId":-1}])").status, 304);
  // Nothing is published yet, so the poll must last the whole hold of 150 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(150));

  service_.Publish("server.yaml", "a: 1\n");
  base::HttpResponse now = poll(R"([{"namespaceName":"server.yaml","notificationId":-1}])");
  ASSERT_EQ(now.status, 200);
  json reply = json::parse(now.body);
  ASSERT_EQ(reply.size(), 1u);
  int64_t id = reply[0]["notificationId"];
  EXPECT_EQ(reply[0]["namespaceName"], "server.yaml");
  EXPECT_EQ(reply[0]["messages"]["details"]["app+default+server.yaml"], id);
  // The namespace is published, but not for this application, so the poll waits out its hold as if
  // nothing had changed.
  EXPECT_EQ(poll(R"([{"namespaceName":"server.yaml","notificationId":-1}])", "other").status, 304);

  // The hold of 10 s is far above the 2 s allowed below, so a quick 200 can only come from the
  // publish.
  devstack::ConfigService slow{{"", "", milliseconds(10000), ""}};
  base::LocalHttpServer slow_server;
  slow.Register(slow_server.http());
  ASSERT_TRUE(slow_server.Start());
  base::HttpClient slow_client;  // closed before the server stops
  // Normally the poll is already held when this publishes. Should the poll arrive later, it finds
  // the release waiting and the test still passes.
  std::thread publisher([&] {
    std::this_thread::sleep_for(milliseconds(100));
    slow.Publish("server.yaml", "a: 2\n");
  });
  started = std::chrono::steady_clock::now();
  // The entry sends no id, which counts as 0, so the first release, with id 1, is newer.
  auto held =
      slow_client.Get(slow_server.Url("/notifications/v2?appId=x&cluster=y&notifications=" +
                                      base::QueryEscape(R"([{"namespaceName":"server.yaml"}])")),
                      milliseconds(5000));
  // Joined before the ASSERT, which returns from the test on failure: destroying a thread that is
  // still joinable would end the program.
  publisher.join();
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held.value.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(2000));
  slow.Shutdown();
}

// A slow centre: both kinds of answer wait out the delay.
TEST(SlowConfigServiceTest, AnswersWaitOutTheDelay) {
  devstack::ConfigServiceOptions options;
  options.delay = milliseconds(300);
  devstack::ConfigService slow(options);
  // Published before the requests, so the poll has a change to report at once and only the delay
  // can hold it back.
  slow.Publish("server.yaml", "a: 1\n");
  base::LocalHttpServer server;
  slow.Register(server.http());
  ASSERT_TRUE(server.Start());
  base::HttpClient client;  // closed before the server stops
  // The braced list needs elements of one type, hence the std::string around the second path.
  for (const std::string& path :
       {"/notifications/v2?appId=x&cluster=y&notifications=" +
            base::QueryEscape(R"([{"namespaceName":"server.yaml","notificationId":-1}])"),
        std::string("/configs/x/y/server.yaml?releaseKey=&ip=z")}) {
    SCOPED_TRACE(path);
    const auto started = std::chrono::steady_clock::now();
    auto got = client.Get(server.Url(path), milliseconds(5000));
    ASSERT_TRUE(got.ok()) << got.error.text();
    EXPECT_EQ(got.value.status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(300));
  }

  slow.Shutdown();
}

TEST_F(ConfigServiceTest, ConfigsByReleaseKey) {
  EXPECT_EQ(get("/configs/app/default/server.yaml?releaseKey=&ip=x").status, 404);
  service_.Publish("server.yaml", "a: 1\n");
  // Holds a line of each kind: both comment signs, both separators, spaces to trim, a value with
  // colons in it and a key alone.
  service_.Publish("application", "# comment\nk = v\n! other\nurl: http://x:1/p\nflag\n");
  EXPECT_EQ(get("/configs/other/default/server.yaml?releaseKey=").status, 404);

  json structured = config("server.yaml");
  EXPECT_EQ(structured["configurations"], json({{"content", "a: 1\n"}}));
  std::string key = structured["releaseKey"];
  EXPECT_EQ(get("/configs/app/default/server.yaml?releaseKey=" + key).status, 304);
  EXPECT_EQ(config("application")["configurations"],
            json({{"k", "v"}, {"url", "http://x:1/p"}, {"flag", ""}}));

  // Unlike Reload, Publish makes a new release even of the same text, so the old key now gets the
  // items instead of 304.
  service_.Publish("server.yaml", "a: 1\n");
  json again = config("server.yaml", key);
  EXPECT_NE(again["releaseKey"], key);
  EXPECT_EQ(again["configurations"], structured["configurations"]);

  EXPECT_TRUE(service_.Withdraw("server.yaml"));
  EXPECT_EQ(get("/configs/app/default/server.yaml?releaseKey=").status, 404);
}

TEST_F(ConfigServiceTest, ReloadPublishesChangedFilesOnly) {
  // The temporary stream closes the file at the end of the statement, so Reload reads the whole
  // text.
  std::ofstream(dir_ / "server.yaml") << "a: 1\n";
  std::ofstream(dir_ / "application.properties") << "k=v\n";
  std::ofstream(dir_ / ".hidden") << "x";
  ASSERT_TRUE(service_.Reload().ok());
  std::string server_key = config("server.yaml")["releaseKey"];
  std::string app_key = config("application")["releaseKey"];
  EXPECT_EQ(get("/configs/app/default/.hidden?releaseKey=").status, 404);

  std::ofstream(dir_ / "application.properties") << "k=w\n";
  std::filesystem::remove(dir_ / "server.yaml");
  ASSERT_TRUE(service_.Reload().ok());
  EXPECT_EQ(get("/configs/app/default/server.yaml?releaseKey=").status, 404);
  // Sends the key from before the change: had Reload kept the old release, the answer would be 304
  // and the status check in config would fail.
  json app = config("application", app_key);
  EXPECT_EQ(app["configurations"], json({{"k", "w"}}));
  EXPECT_EQ(
      get("/configs/app/default/application?releaseKey=" + std::string(app["releaseKey"])).status,
      304);
}

TEST_F(ConfigServiceTest, AdminRoutes) {
  base::HttpRequest put{"PUT", server_.Url("/admin/namespaces/server.yaml"), "a: 2\n", "",
                        milliseconds(2000)};
  ASSERT_EQ(client_.Do(put).value.status, 200);
  EXPECT_EQ(config("server.yaml")["configurations"]["content"], "a: 2\n");
  EXPECT_EQ(get("/admin/namespaces/server.yaml").body, "a: 2\n");
  EXPECT_EQ(get("/admin/namespaces/nothing.yaml").status, 404);

  base::HttpRequest faults{"POST", server_.Url("/admin/faults?configs=1"), "", "",
                           milliseconds(2000)};
  ASSERT_EQ(client_.Do(faults).value.status, 200);
  // The single fault is used up by this fetch, so the next one parses again.
  EXPECT_TRUE(json::parse(get("/configs/app/default/server.yaml?releaseKey=").body, nullptr, false)
                  .is_discarded());
  EXPECT_FALSE(config("server.yaml").is_discarded());

  base::HttpRequest withdraw{"DELETE", server_.Url("/admin/namespaces/server.yaml"), "", "",
                             milliseconds(2000)};
  EXPECT_EQ(client_.Do(withdraw).value.status, 200);
  // The first DELETE removed the release, so the second finds nothing to withdraw.
  EXPECT_EQ(client_.Do(withdraw).value.status, 404);
}

}  // namespace
