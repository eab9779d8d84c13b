#include "apollo/apollo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/local_http_server.h"
#include "tools/devstack/apollo/config_service.h"

namespace {

using std::chrono::milliseconds;
using testing::HasSubstr;

struct EntityServer {
  std::string Name;
  int64_t RPCPort = 0;
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Name", &EntityServer::Name, "yaml:name"),
        base::Field("RPCPort", &EntityServer::RPCPort, "yaml:rpc_port"),
    };
  }
};
struct EntityConf {
  std::optional<EntityServer> Server;
  static constexpr auto Fields() {
    return std::tuple{base::Field("Server", &EntityConf::Server, "yaml:server.yaml")};
  }
};

class DefaultClientTest : public testing::Test {
 protected:
  void SetUp() override {
    service_.Register(server_.http());
    // The default client outlives each test; connections it keeps alive would hold the
    // server's stop.
    server_.http().set_keep_alive_max_count(1);
    ASSERT_TRUE(server_.Start());
    address_ = "127.0.0.1:" + std::to_string(server_.port());
  }
  void TearDown() override {
    // Stopping ends the polling before the service goes away. The stopped client stays the default
    // one until the next start replaces it.
    if (apollo::ClientPtr client = apollo::defaultClient()) client->Stop();
    service_.Shutdown();
    for (const char* name : {"apollo_appid", "apollo_ip", "apollo_namespaces", "apollo_tagname"}) {
      unsetenv(name);
    }
  }

  devstack::ConfigService service_{{"app", "default", milliseconds(200), ""}};
  base::LocalHttpServer server_;
  std::string address_;
};

// Has to run before any test that starts a client in the same process, because nothing resets the
// default client to null.
TEST_F(DefaultClientTest, NoClientBeforeAStart) {
  EntityConf conf;
  EXPECT_FALSE(apollo::Unmarshal(&conf).ok());
  apollo::OnConfigChange([](const apollo::ChangeEvent&) {});
  EXPECT_EQ(apollo::defaultClient(), nullptr);
}

TEST_F(DefaultClientTest, StartAndUnmarshalFromTheEnvironment) {
  service_.Publish("server.yaml", "name: mch\nrpc_port: 8080\n");
  setenv("apollo_appid", "app", 1);
  setenv("apollo_ip", address_.c_str(), 1);
  setenv("apollo_namespaces", "server.yaml", 1);
  setenv("apollo_tagname", "yaml", 1);
  EntityConf conf;
  ASSERT_TRUE(apollo::StartAndUnmarshal(&conf).ok());
  ASSERT_TRUE(conf.Server.has_value());
  EXPECT_EQ(conf.Server->Name, "mch");
  EXPECT_EQ(conf.Server->RPCPort, 8080);

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<EntityConf> fresh;
  // The callback runs on the client's listener thread, so it decodes into a local record and takes
  // the mutex just to publish the result.
  apollo::OnConfigChange([&](const apollo::ChangeEvent&) {
    EntityConf decoded;
    if (apollo::Unmarshal(&decoded).ok()) {
      std::lock_guard lock(mutex);
      fresh = decoded;
      changed.notify_all();
    }
  });
  service_.Publish("server.yaml", "name: mch\nrpc_port: 9090\n");
  std::unique_lock lock(mutex);
  // The predicate is checked before waiting, so a change delivered before this line is not missed.
  ASSERT_TRUE(changed.wait_for(lock, milliseconds(5000), [&] { return fresh.has_value(); }));
  EXPECT_EQ(fresh->Server->RPCPort, 9090);
}

TEST_F(DefaultClientTest, StartWithConfAppliesTheTagNameAndKeepsAFailedClient) {
  auto conf = std::make_shared<apollo::Conf>();
  conf->AppID = "app";
  // Nothing is expected to listen on this port, so the first fetch fails and Start returns an
  // error.
  conf->IP = "127.0.0.1:1";
  EXPECT_FALSE(apollo::StartWithConf(conf).ok());
  EXPECT_EQ(conf->TagName, "config");
  EXPECT_NE(apollo::defaultClient(), nullptr);
}

TEST_F(DefaultClientTest, StartWithConfFile) {
  service_.Publish("server.yaml", "Name: from-file\n");
  std::string path = std::filesystem::temp_directory_path() /
                     ("apollo_default_test_" + std::to_string(getpid()) + ".json");
  // The stream is a temporary: it is closed at the end of this statement, so the file is complete
  // before StartWithConfFile reads it.
  std::ofstream(path) << R"({"appId":"app","cluster":"default","ip":")" << address_
                      << R"(","namespaceNames":["server.yaml"],"oneNamespaceMode":true})";
  ASSERT_TRUE(apollo::StartWithConfFile(path).ok());
  std::filesystem::remove(path);
  // One namespace decoded straight into the record, by field names under the tag "config".
  EntityServer server;
  ASSERT_TRUE(apollo::Unmarshal(&server).ok());
  EXPECT_EQ(server.Name, "from-file");
}

// With the local dump, a start-up release the service's check refuses leaves the dump as it was.
TEST_F(DefaultClientTest, AStartUpReleaseTheCheckRefusesStaysOutOfTheDump) {
  const std::filesystem::path previous = std::filesystem::current_path();
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("apollo_checked_start_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  std::ofstream("apollo.json") << R"({"appId":"app","cluster":"default","ip":")" << address_
                               << R"(","namespaceNames":["server.yaml"],"tagname":"yaml",)"
                               << R"("enable_local_cache":true})";
  auto dumped = [] {
    std::ifstream dump(".app_default");
    return std::string((std::istreambuf_iterator<char>(dump)), {});
  };
  auto refuseBad = [](const EntityConf& conf) {
    return conf.Server && conf.Server->Name == "bad" ? base::Error::New("refused") : base::Error();
  };

  service_.Publish("server.yaml", "name: good\n");
  EntityConf conf;
  ASSERT_TRUE(apollo::StartAndUnmarshal(&conf, refuseBad).ok());
  EXPECT_THAT(dumped(), HasSubstr("name: good"));
  apollo::defaultClient()->Stop();

  service_.Publish("server.yaml", "name: bad\n");
  EXPECT_EQ(apollo::StartAndUnmarshal(&conf, refuseBad).text(), "refused");
  apollo::defaultClient()->Stop();
  EXPECT_THAT(dumped(), HasSubstr("name: good"));

  std::filesystem::current_path(previous);
  std::filesystem::remove_all(dir);
}

}  // namespace
