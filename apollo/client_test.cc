#include "apollo/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "apollo/dump_file.h"
#include "base/eventually.h"
#include "base/local_http_server.h"
#include "tarvel/metrics/parse.h"
#include "tarvel/metrics/registry.h"
#include "tools/devstack/apollo/config_service.h"

namespace {

using std::chrono::milliseconds;
using testing::ElementsAre;
using testing::Field;
using testing::HasSubstr;
using testing::Pair;

// Collects the events a listener is given; the listener can be held inside its callback.
class Events {
 public:
  apollo::ChangeCallback callback() {
    return [this](const apollo::ChangeEvent& event) {
      // The event is stored and announced before the callback blocks, so wait() and count() can
      // see an event whose callback is still held. Waiting on the condition variable gives the
      // mutex up, which lets hold(false) get in.
      std::unique_lock lock(mutex_);
      events_.push_back(event);
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
    };
  }
  void hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    changed_.notify_all();
  }
  // Waits for the `n`th event (1-based).
  std::optional<apollo::ChangeEvent> wait(size_t n) {
    std::unique_lock lock(mutex_);
    // Counts events that came before the call as well, so asking for the 1st after the 3rd has
    // arrived returns at once. After three seconds without enough events the result is empty, and
    // tests check it before using it.
    if (!changed_.wait_for(lock, milliseconds(3000), [&] { return events_.size() >= n; })) {
      return std::nullopt;
    }
    return events_[n - 1];
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<apollo::ChangeEvent> events_;
  bool held_ = false;
};

// The dump file's text now.
std::string dumpText() {
  std::ifstream dump(".app_default");
  return std::string((std::istreambuf_iterator<char>(dump)), {});
}

struct RpcSection {
  int64_t Port = 0;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Port", &RpcSection::Port, "yaml:rpc_port")};
  }
};
// The outer record is matched by namespace name and the inner one by the keys of that namespace's
// document. The "yaml" prefix has to equal TagName in the settings.
struct RpcRoot {
  std::optional<RpcSection> Server;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Server", &RpcRoot::Server, "yaml:server.yaml")};
  }
};

class ClientTest : public testing::Test {
 protected:
  void SetUp() override {
    previous_dir_ = std::filesystem::current_path();
    dir_ =
        std::filesystem::temp_directory_path() / ("apollo_client_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    service_.Register(server_.http());
    ASSERT_TRUE(server_.Start());
    conf_->AppID = "app";
    conf_->Cluster = "default";
    conf_->IP = "127.0.0.1:" + std::to_string(server_.port());
    conf_->NameSpaceNames = {"server.yaml", "application"};
    conf_->TagName = "yaml";
  }
  void TearDown() override {
    if (client_) client_->Stop();
    service_.Shutdown();
    std::filesystem::current_path(previous_dir_);
    std::filesystem::remove_all(dir_);
  }
  apollo::Client& start() {
    client_ = apollo::NewClient(conf_, kTimings);
    base::Error err = client_->Start();
    EXPECT_TRUE(err.ok()) << err.text();
    return *client_;
  }
  // Starts a new client and returns what Start returned.
  base::Error startClient() {
    client_ = apollo::NewClient(conf_, kTimings);
    return client_->Start();
  }

  // In order: the pause between polls, the limit for a notifications request and the limit for a
  // configs request. With a 20 ms pause a new release is noticed well within the waits used here.
  static constexpr apollo::ClientTimings kTimings{milliseconds(20), milliseconds(5000),
                                                  milliseconds(2000)};
  devstack::ConfigService service_{{"app", "default", milliseconds(200), ""}};
  base::LocalHttpServer server_;
  apollo::ConfPtr conf_ = std::make_shared<apollo::Conf>();
  // Declared after the service and the server, so it is destroyed before them.
  apollo::ClientPtr client_;
  std::filesystem::path dir_, previous_dir_;
};

// A centre without releases is no error: Start succeeds and lookups give their fallback.
TEST_F(ClientTest, NothingPublishedStartsEmpty) {
  apollo::Client& client = start();
  EXPECT_TRUE(client.GetAllKeys("application").empty());
  EXPECT_EQ(client.GetStringValueWithNameSpace("server.yaml", "content", "none"), "none");
}

TEST_F(ClientTest, ReleasesBecomeChangeEvents) {
  service_.Publish("application", "same=1\nmodified=2\ndeleted=3\nemptied=4\n");
  service_.Publish("server.yaml", "rpc_port: 8080\n");
  apollo::Client& client = start();
  EXPECT_EQ(client.GetStringValue("modified", ""), "2");
  EXPECT_EQ(client.GetNameSpaceContent("server.yaml", ""), "rpc_port: 8080\n");
  EXPECT_THAT(client.GetAllKeys("application"),
              testing::UnorderedElementsAre("same", "modified", "deleted", "emptied"));

  Events events;
  client.OnConfigChange(events.callback());
  // Against the first release this keeps "same", changes "modified" from 2 to 20, leaves out
  // "deleted", empties "emptied" and brings in "added".
  service_.Publish("application", "same=1\nmodified=20\nemptied=\nadded=5\n");
  auto event = events.wait(1);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->Namespace, "application");
  auto change = [](std::string old_value, std::string new_value, apollo::ChangeType type) {
    return testing::AllOf(Field(&apollo::Change::OldValue, old_value),
                          Field(&apollo::Change::NewValue, new_value),
                          Field(&apollo::Change::ChangeType, type));
  };
  // The unchanged key is absent. An item that is still there with an empty value counts as
  // modified, not deleted; the pairs come in key order.
  EXPECT_THAT(event->Changes, ElementsAre(Pair("added", change("", "5", apollo::kAdd)),
                                          Pair("deleted", change("3", "", apollo::kDelete)),
                                          Pair("emptied", change("4", "", apollo::kModify)),
                                          Pair("modified", change("2", "20", apollo::kModify))));
  // The key is still in the release, but a lookup treats an empty value like a missing one.
  EXPECT_EQ(client.GetStringValue("emptied", "fallback"), "fallback");
  EXPECT_EQ(client.GetStringValue("deleted", "fallback"), "fallback");
  EXPECT_EQ(client.GetStringValue("added", ""), "5");
  EXPECT_STREQ(apollo::String(apollo::ChangeType(3)), "UNKNOW");
  EXPECT_STREQ(apollo::String(apollo::kDelete), "DELETE");
}

TEST_F(ClientTest, MetricsCountPollsAndReleasesPerNamespace) {
  using tarvel::metrics::DefaultRegistryValue;
  service_.Publish("application", "a=1\n");
  apollo::Client& client = start();
  Events events;
  client.OnConfigChange(events.callback());
  const double updates =
      DefaultRegistryValue("apollo_config_updates_total", {{"namespace", "application"}});
  const double changed = DefaultRegistryValue("apollo_polls_total", {{"result", "changed"}});
  const double published_at = static_cast<double>(std::time(nullptr));
  service_.Publish("application", "a=2\n");
  ASSERT_TRUE(events.wait(1).has_value());
  EXPECT_EQ(DefaultRegistryValue("apollo_config_updates_total", {{"namespace", "application"}}),
            updates + 1);
  EXPECT_GE(DefaultRegistryValue("apollo_polls_total", {{"result", "changed"}}), changed + 1);
  EXPECT_GE(DefaultRegistryValue("apollo_config_last_update_timestamp_seconds",
                                 {{"namespace", "application"}}),
            published_at);
  // The centre answers "nothing new" once its hold ends.
  EXPECT_TRUE(base::Eventually([] {
    return DefaultRegistryValue("apollo_polls_total", {{"result", "unchanged"}}) > 0;
  }));
}

// A release whose document does not parse counts as rejected, not as an update, and
// Unmarshal reports the parse error in place of a record without its sections.
TEST_F(ClientTest, AReleaseThatDoesNotParseIsCountedAsRejected) {
  using tarvel::metrics::DefaultRegistryValue;
  const std::map<std::string, std::string> server{{"namespace", "server.yaml"}};
  service_.Publish("server.yaml", "rpc_port: 1\n");
  apollo::Client& client = start();
  Events events;
  client.OnConfigChange(events.callback());
  const double updates = DefaultRegistryValue("apollo_config_updates_total", server);
  const double rejected = DefaultRegistryValue("apollo_config_rejected_total", server);
  service_.Publish("server.yaml", "rpc_port: [1\nname: x\n");
  ASSERT_TRUE(events.wait(1).has_value());
  EXPECT_EQ(DefaultRegistryValue("apollo_config_rejected_total", server), rejected + 1);
  EXPECT_EQ(DefaultRegistryValue("apollo_config_updates_total", server), updates);
  // The section is read as an untyped map, so the error below can only come from the document and
  // not from a field of the wrong type.
  struct Root {
    std::optional<std::map<std::string, base::Tree>> Server;
    static constexpr auto Fields() {
      return std::tuple{base::Field("Server", &Root::Server, "yaml:server.yaml")};
    }
  } root;
  EXPECT_THAT(client.Unmarshal(&root).text(),
              testing::StartsWith("namespace \"server.yaml\" is not valid YAML: line 2"));
}

TEST_F(ClientTest, SameItemsUnderANewReleaseKeyRewriteTheDumpOnly) {
  conf_->EnableLocalCache = true;
  service_.Publish("application", "a=1\n");
  apollo::Client& client = start();
  struct stat before {};
  ASSERT_EQ(stat(".app_default", &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0600u);

  Events events;
  client.OnConfigChange(events.callback());
  service_.Publish("application", "a=1\n");
  EXPECT_TRUE(base::Eventually([&] {
    struct stat after {};
    return stat(".app_default", &after) == 0 && after.st_ino != before.st_ino;
  }));
  service_.Publish("application", "a=2\n");
  auto event = events.wait(1);
  ASSERT_TRUE(event.has_value());
  EXPECT_THAT(event->Changes, ElementsAre(Pair("a", Field(&apollo::Change::NewValue, "2"))));
  EXPECT_EQ(events.count(), 1u);
}

TEST_F(ClientTest, AFailedFetchIsRepeatedAtTheNextPoll) {
  service_.Publish("application", "a=1\n");
  apollo::Client& client = start();
  Events events;
  client.OnConfigChange(events.callback());
  // Broken before the release is published, so that its announcement meets a failing configs
  // endpoint. The event can then arrive only if the client asks again after the failure.
  service_.BreakConfigs(2);
  service_.Publish("application", "a=2\n");
  auto event = events.wait(1);
  ASSERT_TRUE(event.has_value());
  EXPECT_THAT(event->Changes, ElementsAre(Pair("a", Field(&apollo::Change::NewValue, "2"))));
}

// Release keys are the centre's text; one that holds blanks, line ends or query syntax still
// lets the next release be fetched.
TEST_F(ClientTest, AnyReleaseKeyReachesTheCentreIntact) {
  for (const char* key : {"a b", "x\r\ny", "x#y", "k&ip=6.6.6.6"}) {
    SCOPED_TRACE(key);
    service_.Publish("application", "key=first\n", key);
    apollo::Client& client = start();
    ASSERT_EQ(client.GetStringValue("key", ""), "first");
    Events events;
    client.OnConfigChange(events.callback());
    service_.Publish("application", "key=next\n");
    auto event = events.wait(1);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->Changes.at("key").NewValue, "next");
    client_->Stop();
  }
}

TEST_F(ClientTest, CentreDownAtStart) {
  service_.Publish("server.yaml", "rpc_port: 1\n");
  conf_->EnableLocalCache = true;
  start();
  // Stopped before the settings change below, because the client shares the conf_ record instead
  // of holding a copy.
  client_->Stop();
  ASSERT_TRUE(std::filesystem::exists(".app_default"));

  // An address where no service is expected to answer. The three starts that follow differ only in
  // the dump: disabled, present, then missing.
  conf_->IP = "127.0.0.1:1";
  conf_->EnableLocalCache = false;
  EXPECT_FALSE(apollo::NewClient(conf_, kTimings)->Start().ok());

  conf_->EnableLocalCache = true;
  client_ = apollo::NewClient(conf_, kTimings);
  ASSERT_TRUE(client_->Start().ok());
  EXPECT_EQ(client_->GetNameSpaceContent("server.yaml", ""), "rpc_port: 1\n");

  std::filesystem::remove(".app_default");
  // With neither centre nor dump the error names the file that could not be loaded.
  base::Error err = apollo::NewClient(conf_, kTimings)->Start();
  EXPECT_THAT(err.text(), HasSubstr(".app_default"));
}

// Whatever way the first poll fails, a good dump is used, and the output says so; without the
// dump the start fails with the reason.
TEST_F(ClientTest, AFailedFirstPollFallsBackToTheDump) {
  service_.Publish("server.yaml", "rpc_port: 1\n");
  conf_->EnableLocalCache = true;
  start();
  client_->Stop();
  ASSERT_TRUE(std::filesystem::exists(".app_default"));
  service_.Publish("server.yaml", "rpc_port: 2\n");

  struct Case {
    const char* name;
    int status;
    const char* reason;
  };
  constexpr Case kCases[] = {
      {"server error", 500, "answered status 500"},
      {"unavailable", 503, "answered status 503"},
      {"not found", 404, "answered status 404"},
      {"redirect", 302, "answered status 302"},
      {"not a notification list", 200, "invalid document"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    service_.FailNotifications(c.status);
    testing::internal::CaptureStdout();
    client_ = apollo::NewClient(conf_, kTimings);
    base::Error err = client_->Start();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(client_->GetNameSpaceContent("server.yaml", ""), "rpc_port: 1\n");
    EXPECT_THAT(out, testing::AllOf(HasSubstr("configuration centre failed at start"),
                                    HasSubstr(c.reason), HasSubstr(".app_default")));
    client_->Stop();

    conf_->EnableLocalCache = false;
    err = apollo::NewClient(conf_, kTimings)->Start();
    EXPECT_THAT(err.text(), HasSubstr(c.reason));
    conf_->EnableLocalCache = true;
  }
  service_.FailNotifications(0);
}

// A centre that takes the first poll and never answers it holds the start for the start limit
// only, then the dump is used.
TEST_F(ClientTest, AStalledFirstPollFallsBackToTheDumpWithinTheStartLimit) {
  service_.Publish("server.yaml", "rpc_port: 1\n");
  conf_->EnableLocalCache = true;
  start();
  client_->Stop();
  devstack::ConfigService stalled{
      {"app", "default", milliseconds(60'000), "", milliseconds(60'000)}};
  stalled.Publish("server.yaml", "rpc_port: 2\n");
  base::LocalHttpServer stalled_server;
  stalled.Register(stalled_server.http());
  ASSERT_TRUE(stalled_server.Start());
  conf_->IP = "127.0.0.1:" + std::to_string(stalled_server.port());
  apollo::ClientTimings timings = kTimings;
  timings.startTimeout = milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  testing::internal::CaptureStdout();
  client_ = apollo::NewClient(conf_, timings);
  base::Error err = client_->Start();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(3000));
  EXPECT_EQ(client_->GetNameSpaceContent("server.yaml", ""), "rpc_port: 1\n");
  EXPECT_THAT(out, HasSubstr("loading the local dump .app_default"));
  client_->Stop();
  client_.reset();
  stalled.Shutdown();
}

// A centre that announces namespaces the client never asked for, one of them not valid YAML and
// a thousand more: none is fetched, kept, dumped or given a series, and server.yaml releases go
// on arriving.
TEST_F(ClientTest, NamespacesNotWatchedAreNeitherFetchedNorKept) {
  using tarvel::metrics::DefaultRegistryValue;
  conf_->EnableLocalCache = true;
  service_.Publish("server.yaml", "rpc_port: 1\n");
  apollo::Client& client = start();
  Events events;
  client.OnConfigChange(events.callback());
  service_.Publish("junk.yaml", "rpc_port: [1\n");
  for (int i = 0; i < 1000; ++i) service_.Publish(fmt::format("n{}.yaml", i), "a: 1\n");
  const double ignored = DefaultRegistryValue("apollo_notifications_ignored_total", {});
  testing::internal::CaptureStdout();
  service_.AnnounceUnwatched(true);
  EXPECT_TRUE(base::Eventually([&] {
    return DefaultRegistryValue("apollo_notifications_ignored_total", {}) >= ignored + 2002;
  }));
  service_.Publish("server.yaml", "rpc_port: 2\n");
  auto event = events.wait(1);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->Namespace, "server.yaml");
  RpcRoot root;
  ASSERT_TRUE(client.Unmarshal(&root).ok());
  EXPECT_EQ(root.Server->Port, 2);
  EXPECT_EQ(service_.ConfigsAsked("junk.yaml") + service_.ConfigsAsked("n1.yaml"), 0);
  EXPECT_TRUE(base::Eventually([] { return dumpText().find("rpc_port: 2") != std::string::npos; }));
  EXPECT_THAT(dumpText(), testing::Not(HasSubstr("junk")));
  EXPECT_THAT(tarvel::metrics::Registry::Default().Expose(), testing::Not(HasSubstr("n1.yaml")));
  // One line, however many namespaces and polls.
  EXPECT_EQ(out.find("not watched"), out.rfind("not watched"));
  EXPECT_THAT(out, HasSubstr("not watched"));
  service_.AnnounceUnwatched(false);
}

// A configs answer for another namespace than the watched one asked for is refused whole.
TEST_F(ClientTest, AConfigsAnswerForANamespaceNotWatchedIsRefused) {
  base::LocalHttpServer centre;
  centre.http().Get("/notifications/v2", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"([{"namespaceName":"server.yaml","notificationId":1}])", "application/json");
  });
  centre.http().Get(R"(/configs/.*)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"namespaceName":"junk.yaml","configurations":{"content":"x: 1"},)"
                    R"("releaseKey":"k"})",
                    "application/json");
  });
  ASSERT_TRUE(centre.Start());
  conf_->IP = "127.0.0.1:" + std::to_string(centre.port());
  client_ = apollo::NewClient(conf_, kTimings);
  EXPECT_EQ(client_->Start().text(),
            "configs: the answer for \"server.yaml\" is for namespace \"junk.yaml\", not watched");
  EXPECT_TRUE(client_->GetAllKeys("junk.yaml").empty());
  client_.reset();
}

// The dump keeps the last release accepted: a checked listener's refusal, or a document that
// does not parse, leaves the dump as it was (also when the refused release comes again under a
// new key), and a later start without the centre starts from the accepted release.
TEST_F(ClientTest, TheDumpKeepsTheLastAcceptedRelease) {
  conf_->EnableLocalCache = true;
  service_.Publish("server.yaml", "rpc_port: 1\n");
  apollo::Client& client = start();
  std::atomic<int> verdicts{0};
  client.OnCheckedConfigChange([&](const apollo::ChangeEvent& event) {
    ++verdicts;
    const std::string content = client.GetNameSpaceContent("server.yaml", "");
    return event.Namespace == "server.yaml" && content.find("refuse") != std::string::npos
               ? base::Error::New("refused")
               : base::Error();
  });
  // Each application release is accepted: once it is in the dump, the server.yaml release
  // before it has been judged.
  int marks = 0;
  auto judged = [&] {
    const std::string mark = std::to_string(++marks);
    service_.Publish("application", "mark=" + mark + "\n");
    return base::Eventually(
        [&] { return dumpText().find("\"mark\":\"" + mark + "\"") != std::string::npos; });
  };
  for (const char* refused :
       {"rpc_port: 2 # refuse\n", "rpc_port: 2 # refuse\n", "rpc_port: [1\n"}) {
    SCOPED_TRACE(refused);
    service_.Publish("server.yaml", refused);
    ASSERT_TRUE(
        base::Eventually([&] { return client.GetNameSpaceContent("server.yaml", "") == refused; }));
    ASSERT_TRUE(judged());
    EXPECT_THAT(dumpText(), HasSubstr("rpc_port: 1"));
  }
  EXPECT_EQ(verdicts.load(), 1 + 1 + marks);  // the same refused items again: no event

  service_.Publish("server.yaml", "rpc_port: 3\n");
  EXPECT_TRUE(base::Eventually([&] { return dumpText().find("rpc_port: 3") != std::string::npos; }));
  service_.Publish("server.yaml", "rpc_port: 4 # refuse\n");
  ASSERT_TRUE(judged());
  client_->Stop();

  conf_->IP = "127.0.0.1:1";
  testing::internal::CaptureStdout();
  client_ = apollo::NewClient(conf_, kTimings);
  base::Error err = client_->Start();
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(client_->GetNameSpaceContent("server.yaml", ""), "rpc_port: 3\n");
}

TEST_F(ClientTest, LoadedContentIsComparedWithTheFirstFetch) {
  {
    // Writes a dump by hand that differs from the coming release: "a" has another value and "gone"
    // will not be in it.
    apollo::namespaceCache dumped;
    dumped.mustGetCache("application")->set("a", "old");
    dumped.mustGetCache("application")->set("gone", "x");
    ASSERT_TRUE(dumped.dump(".app_default").ok());
  }
  int port = 0;
  {
    // Borrows a port and frees it at the end of the block. Start then finds nobody listening there
    // and falls back to the dump, and a server can later open on the same port.
    base::LocalHttpServer reserved;
    ASSERT_TRUE(reserved.Start());
    port = reserved.port();
  }
  conf_->IP = "127.0.0.1:" + std::to_string(port);
  conf_->EnableLocalCache = true;
  apollo::Client& client = start();
  EXPECT_EQ(client.GetStringValue("a", ""), "old");
  Events events;
  client.OnConfigChange(events.callback());

  // The centre comes back on its address with a release the client has never fetched.
  service_.Publish("application", "a=new\n");
  base::LocalHttpServer back;
  service_.Register(back.http());
  ASSERT_TRUE(back.Start("127.0.0.1", port));
  auto event = events.wait(1);
  ASSERT_TRUE(event.has_value());
  // The differences are taken against the dumped content: "a" goes from old to new and "gone" is
  // deleted. Compared with an empty cache, "a" would be an addition and "gone" would not appear.
  EXPECT_THAT(event->Changes,
              ElementsAre(Pair("a", Field(&apollo::Change::OldValue, "old")),
                          Pair("gone", Field(&apollo::Change::ChangeType, apollo::kDelete))));
  // Its kept-alive connections would hold the server's stop.
  client_.reset();
}

TEST_F(ClientTest, ASlowListenerHoldsThePoller) {
  service_.Publish("application", "a=1\n");
  apollo::Client& client = start();
  Events events;
  events.hold(true);
  client.OnConfigChange(events.callback());
  service_.Publish("application", "a=2\n");
  ASSERT_TRUE(events.wait(1).has_value());
  // The poller applies the next release, then waits to hand it over.
  service_.Publish("application", "a=3\n");
  ASSERT_TRUE(base::Eventually([&] { return client.GetStringValue("a", "") == "3"; }));
  service_.Publish("application", "a=4\n");
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(client.GetStringValue("a", ""), "3");
  EXPECT_EQ(events.count(), 1u);

  events.hold(false);
  auto third = events.wait(3);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(events.wait(2)->Changes.at("a").NewValue, "3");
  EXPECT_EQ(third->Changes.at("a").NewValue, "4");
}

TEST_F(ClientTest, StopReleasesAWaitingDelivery) {
  service_.Publish("application", "a=1\n");
  apollo::Client& client = start();
  apollo::ChangeQueuePtr queue = client.WatchUpdate();
  service_.Publish("application", "a=2\n");
  ASSERT_TRUE(base::Eventually([&] { return client.GetStringValue("a", "") == "2"; }));
  auto stopping = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.Stop().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, milliseconds(1000));
  EXPECT_EQ(client.GetStringValue("a", ""), "2");
  EXPECT_TRUE(client.Stop().ok());
}

TEST_F(ClientTest, StopFromInsideACallback) {
  service_.Publish("application", "a=1\n");
  apollo::Client& client = start();
  std::atomic<bool> stopped{false};
  client.OnConfigChange([&](const apollo::ChangeEvent&) {
    client.Stop();
    stopped = true;
  });
  service_.Publish("application", "a=2\n");
  EXPECT_TRUE(base::Eventually([&] { return stopped.load(); }));
  client_.reset();
}

TEST_F(ClientTest, UnmarshalFollowsReleases) {
  service_.Publish("server.yaml", "rpc_port: 8080\n");
  apollo::Client& client = start();
  RpcRoot root;
  ASSERT_TRUE(client.Unmarshal(&root).ok());
  ASSERT_TRUE(root.Server.has_value());
  EXPECT_EQ(root.Server->Port, 8080);

  Events events;
  client.OnConfigChange(events.callback());
  // Valid YAML, so the release is accepted and announced, but the quotes make the port a string
  // that does not fit the integer field. The error gives the path from namespace to key.
  service_.Publish("server.yaml", "rpc_port: \"9090\"\n");
  ASSERT_TRUE(events.wait(1).has_value());
  RpcRoot fresh;
  EXPECT_THAT(client.Unmarshal(&fresh).text(), HasSubstr("server.yaml.rpc_port"));
}

// Sets STATE_DIRECTORY for its lifetime.
class StateDirectory {
 public:
  explicit StateDirectory(const std::string& value) { setenv("STATE_DIRECTORY", value.c_str(), 1); }
  ~StateDirectory() { unsetenv("STATE_DIRECTORY"); }
};

TEST(DumpFilePath, TheFirstStateDirectoryElseTheWorkingDirectory) {
  struct Case {
    const char* state_directory;
    std::string path;
  };
  const Case cases[] = {
      {"", ".app_default"},
      {"/var/lib/merchant", "/var/lib/merchant/.app_default"},
      {"/var/lib/merchant/", "/var/lib/merchant/.app_default"},
      {"/var/lib/a:/var/lib/b", "/var/lib/a/.app_default"},
  };
  EXPECT_EQ(apollo::dumpFilePath(".app_default"), ".app_default");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state_directory);
    StateDirectory state_directory(c.state_directory);
    EXPECT_EQ(apollo::dumpFilePath(".app_default"), c.path);
  }
}

TEST_F(ClientTest, TheDumpInTheStateDirectoryServesAStartWithTheCentreDown) {
  std::filesystem::create_directories(dir_ / "state");
  StateDirectory state_directory((dir_ / "state").string());
  conf_->EnableLocalCache = true;
  service_.Publish("application", "a=1\n");
  ASSERT_TRUE(startClient().ok());
  client_->Stop();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "state" / ".app_default"));
  EXPECT_FALSE(std::filesystem::exists(".app_default"));

  conf_->IP = "127.0.0.1:1";
  base::Error err = startClient();
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(client_->GetStringValue("a", ""), "1");
}

TEST_F(ClientTest, CentreDownAndNoDumpNamesBoth) {
  StateDirectory state_directory((dir_ / "state").string());
  conf_->EnableLocalCache = true;
  conf_->IP = "127.0.0.1:1";
  base::Error err = startClient();
  EXPECT_THAT(err.text(),
              testing::StartsWith(
                  "neither the configuration centre nor the local dump gave the configuration: "
                  "centre: "));
  EXPECT_THAT(err.text(), HasSubstr("127.0.0.1:1"));
  EXPECT_THAT(err.text(), HasSubstr("; local dump: open " + (dir_ / "state").string() +
                                    "/.app_default: No such file or directory"));
}

TEST_F(ClientTest, AFailedWriteIsReportedOnceUntilAWriteSucceeds) {
  const std::filesystem::path state = dir_ / "state";  // missing: every write fails
  StateDirectory state_directory(state.string());
  conf_->EnableLocalCache = true;
  testing::internal::CaptureStdout();
  service_.Publish("application", "a=1\n");
  base::Error err = startClient();
  const auto applied = [&](const char* value) {
    return base::Eventually([&] { return client_->GetStringValue("a", "") == value; });
  };
  service_.Publish("application", "a=2\n");
  const bool second = applied("2");
  std::filesystem::create_directories(state);
  service_.Publish("application", "a=3\n");
  const bool written =
      base::Eventually([&] { return std::filesystem::exists(state / ".app_default"); });
  std::filesystem::remove_all(state);
  service_.Publish("application", "a=4\n");
  const bool fourth = applied("4");
  client_->Stop();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_TRUE(second && written && fourth);

  const std::string line = "err: local dump not written: create " + state.string() +
                           "/.app_default.XXXXXX: No such file or directory\n";
  EXPECT_EQ(out, line + line);
}

}  // namespace
