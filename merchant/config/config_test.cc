#include "merchant/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/record_decoder.h"
#include "base/tree.h"

namespace {

using base::Tree;
using ::testing::HasSubstr;

// Returns a fresh map on each call, so a test may edit its copy freely. The optional keys
// metrics_addr and max_in_flight are left out on purpose of the base state: tests of their absent
// values rely on that.
Tree::Map fullServer() {
  return Tree::Map{
      {"runmode", "dev"},
      {"name", "merchant"},
      {"rpc_port", 9200},
      {"http_port", 9201},
      {"slow_log", 200},
      {"mysql", Tree::Map{{"addr", "127.0.0.1:3306"},
                          {"user", "mch"},
                          {"password", "pw"},
                          {"db", Tree::List{"merchant", "other"}},
                          {"max_open", 20},
                          {"max_idle", 5}}},
      {"redis", Tree::Map{{"addr", "r:6379"},
                          {"password", "rp"},
                          {"db", 2},
                          {"pool_size", 10},
                          {"pool_timeout", 3}}},
      {"mongo", Tree::Map{{"addrs", Tree::List{"m1", "m2"}},
                          {"user", "mu"},
                          {"password", "mp"},
                          {"db", "md"},
                          {"pool_limit", 4},
                          {"timeout", 7}}},
      {"kafka", Tree::Map{{"brokers", Tree::List{"k1"}},
                          {"consumer_group", "g"},
                          {"topic_report", "tr"},
                          {"topic_event", "te"}}},
      {"oss", Tree::Map{{"endpoint", "e"},
                        {"access_key", "ak"},
                        {"access_secret", "as"},
                        {"bucket", "b"},
                        {"domain", "d"},
                        {"scheme", "https"}}},
      {"nacos", Tree::Map{{"namespace_id", "public"}, {"ip", "127.0.0.1"}, {"port", 8848}}},
      {"log", Tree::Map{{"file", ""}, {"level", "debug"}}},
      {"uc_cfg", Tree::Map{{"url", "http://127.0.0.1:1"}, {"project", "merchant"}, {"key", "k"}}},
  };
}

Tree document(Tree::Map server) {
  return Tree(Tree::Map{{"server.yaml", Tree(std::move(server))}});
}

// Returns the record even when decoding fails, holding whatever did decode. Without `err` the
// failure is dropped, so a test that expects success must pass it and check it.
config::EntityConf decode(const Tree& tree, base::Error* err = nullptr) {
  config::EntityConf conf;
  base::Error decode_err = base::Decode(tree, "yaml", conf);
  if (err != nullptr) *err = decode_err;
  return conf;
}

TEST(Schema, DecodesTheServersOfADatabase) {
  Tree::Map server = fullServer();
  server["mysql"] = Tree(Tree::Map{{"addrs", Tree::List{"10.0.0.1:3306", "10.0.0.2:3306"}},
                                   {"node_check", "replica"},
                                   {"max_lag_ms", 1500}});
  base::Error err;
  config::EntityConf conf = decode(document(std::move(server)), &err);
  ASSERT_FALSE(err) << err.text();
  const config::EntityMysql& mysql = *conf.Server->Mysql;
  EXPECT_THAT(mysql.Addrs, ::testing::ElementsAre("10.0.0.1:3306", "10.0.0.2:3306"));
  EXPECT_EQ(mysql.NodeCheck, "replica");
  EXPECT_EQ(mysql.MaxLagMs, 1500);
  EXPECT_EQ(mysql.Addr, "");
}

TEST(Schema, DecodesEverySection) {
  base::Error err;
  config::EntityConf conf = decode(document(fullServer()), &err);
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_TRUE(conf.Server);
  const config::EntityServer& s = *conf.Server;
  EXPECT_EQ(s.RunMode, "dev");
  EXPECT_EQ(s.Name, "merchant");
  EXPECT_EQ(s.RPCPort, 9200);
  EXPECT_EQ(s.HTTPPort, 9201);
  EXPECT_EQ(s.SlowLog, 200);
  ASSERT_TRUE(s.Mysql && s.Redis && s.Mongo && s.Kafka && s.Oss && s.Nacos && s.Log && s.UCCfg);
  EXPECT_EQ(s.Mysql->Addr, "127.0.0.1:3306");
  EXPECT_EQ(s.Mysql->UserName, "mch");
  EXPECT_EQ(s.Mysql->Password, "pw");
  EXPECT_THAT(s.Mysql->Db, ::testing::ElementsAre("merchant", "other"));
  EXPECT_EQ(s.Mysql->MaxOpen, 20);
  EXPECT_EQ(s.Mysql->MaxIdle, 5);
  EXPECT_EQ(s.Redis->Pwd, "rp");
  EXPECT_EQ(s.Redis->DB, 2);
  EXPECT_EQ(s.Redis->PoolTimeout, 3);
  EXPECT_THAT(s.Mongo->Addrs, ::testing::ElementsAre("m1", "m2"));
  EXPECT_EQ(s.Mongo->PoolLimit, 4);
  EXPECT_EQ(s.Kafka->ConsumerGroup, "g");
  EXPECT_EQ(s.Oss->AccessSecret, "as");
  EXPECT_EQ(s.Nacos->NamespaceID, "public");
  EXPECT_EQ(s.Nacos->Port, 8848);
  EXPECT_EQ(s.Log->Level, "debug");
  EXPECT_EQ(s.UCCfg->Project, "merchant");
  EXPECT_EQ(s.UCCfg->Key, "k");
}

TEST(Schema, KeysMatchWithoutRegardToCaseAndUnknownKeysAreIgnored) {
  Tree::Map server = fullServer();
  server.erase("rpc_port");
  server["RPC_Port"] = 7000;
  server["no_such_key"] = Tree::Map{{"deep", 1}};
  server["log"].as_map()["colour"] = "blue";
  Tree tree(Tree::Map{{"Server.YAML", Tree(std::move(server))}, {"other.yaml", "x"}});
  base::Error err;
  config::EntityConf conf = decode(tree, &err);
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_TRUE(conf.Server);
  EXPECT_EQ(conf.Server->RPCPort, 7000);
  EXPECT_EQ(conf.Server->Log->Level, "debug");
}

TEST(Schema, MissingSectionsStayAbsent) {
  config::EntityConf conf = decode(document({{"name", "merchant"}}));
  ASSERT_TRUE(conf.Server);
  EXPECT_FALSE(conf.Server->Mysql);
  EXPECT_FALSE(conf.Server->Redis);
  // An absent number keeps the member's initial 0, so it cannot be told from a written 0; only
  // sections record their absence.
  EXPECT_EQ(conf.Server->RPCPort, 0);
  EXPECT_EQ(conf.Server->MetricsAddr, "");
}

TEST(Schema, MetricsAddrIsAnOptionalText) {
  Tree::Map server = fullServer();
  server["metrics_addr"] = ":9721";
  base::Error err;
  config::EntityConf conf = decode(document(server), &err);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(conf.Server->MetricsAddr, ":9721");
  server["metrics_addr"] = 9721;
  decode(document(std::move(server)), &err);
  EXPECT_THAT(err.text(), HasSubstr("metrics_addr"));
}

// Shows why updateConfig must look at the decode error before the record: here the record comes
// back with its sections and name filled in, and only the error tells that the port was not read.
TEST(Schema, TextForIntegerFailsButOtherFieldsDecode) {
  Tree::Map server = fullServer();
  server["rpc_port"] = "9200";
  base::Error err;
  config::EntityConf conf = decode(document(std::move(server)), &err);
  EXPECT_THAT(err.text(), HasSubstr("rpc_port"));
  ASSERT_TRUE(conf.Server);
  EXPECT_EQ(conf.Server->Name, "merchant");
}

TEST(CheckConfig, NamesWhatIsMissing) {
  struct Case {
    const char* name;
    const char* removed;  // section removed from a full server section; null: no server section
    const char* expected;
  };
  const Case kCases[] = {
      {"no server", nullptr, "\"server.yaml\""}, {"no log", "log", "\"log\""},
      {"no mysql", "mysql", "\"mysql\""},        {"no nacos", "nacos", "\"nacos\""},
      {"no uc_cfg", "uc_cfg", "\"uc_cfg\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Tree tree = Tree(Tree::Map{});
    if (c.removed != nullptr) {
      Tree::Map server = fullServer();
      server.erase(c.removed);
      tree = document(std::move(server));
    }
    base::Error err = config::checkConfig(decode(tree));
    EXPECT_THAT(err.text(), HasSubstr(c.expected));
  }
  EXPECT_TRUE(config::checkConfig(decode(document(fullServer()))).ok());
}

TEST(CheckConfig, EmptySectionsAreEnough) {
  Tree::Map server{{"log", Tree::Map{}},
                   {"mysql", Tree::Map{}},
                   {"nacos", Tree::Map{}},
                   {"uc_cfg", Tree::Map{}}};
  EXPECT_TRUE(config::checkConfig(decode(document(std::move(server)))).ok());
}

class LiveConfig : public ::testing::Test {
 protected:
  void SetUp() override { publish(fullServer()); }

  // Calls loadConfig and initUcClient directly, without updateConfig's check, so `server` must
  // contain uc_cfg: its optional is dereferenced here.
  static void publish(Tree::Map server) {
    config::EntityConf conf = decode(document(std::move(server)));
    config::loadConfig(conf);
    config::initUcClient(*conf.Server->UCCfg);
  }
};

TEST_F(LiveConfig, MaxInFlightIsReadAsText) {
  // The fixture's record has no such key and reads as empty text, which stays distinct from the
  // "0" that a written zero gives below.
  EXPECT_EQ(config::GetMaxInFlight(), "");
  struct Case {
    const char* name;
    Tree value;
    const char* want;
  };
  const Case kCases[] = {
      {"auto", "auto", "auto"},
      {"number", 200, "200"},
      {"zero", 0, "0"},
      {"list", Tree::List{Tree(1)}, "<list>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Tree::Map server = fullServer();
    server["max_in_flight"] = c.value;
    publish(std::move(server));
    EXPECT_EQ(config::GetMaxInFlight(), c.want);
  }
}

TEST_F(LiveConfig, AccessorsReadThePublishedRecord) {
  EXPECT_EQ(config::GetName(), "merchant");
  EXPECT_EQ(config::RunMode(), "dev");
  EXPECT_EQ(config::GetRPCPort(), 9200);
  EXPECT_EQ(config::GetMysql().Addr, "127.0.0.1:3306");
  EXPECT_EQ(config::GetNacos().IP, "127.0.0.1");
  EXPECT_EQ(config::GetLog().Level, "debug");
  EXPECT_EQ(config::UcClient()->Url(), "http://127.0.0.1:1");
}

TEST_F(LiveConfig, ChangeReplacesConfigurationAndUserCentreClient) {
  // Holding the old client through the change also makes the pointer comparison below reliable:
  // while it lives, the new client cannot be given its address.
  auto before = config::UcClient();
  Tree::Map server = fullServer();
  server["rpc_port"] = 9300;
  server["uc_cfg"] = Tree::Map{{"url", "http://127.0.0.1:2"}, {"project", "p2"}, {"key", "k2"}};
  config::updateConfig({}, decode(document(std::move(server))));

  EXPECT_EQ(config::GetRPCPort(), 9300);
  auto after = config::UcClient();
  EXPECT_NE(after, before);
  EXPECT_EQ(after->Url(), "http://127.0.0.1:2");
  EXPECT_EQ(after->AppName(), "p2");
  EXPECT_EQ(after->Key(), "k2");
  // The new client brings its own token cache, so entries gathered under the old settings are not
  // carried over.
  EXPECT_NE(after->TokenCache(), before->TokenCache());
  // A caller that took the old client keeps a working, unchanged one.
  EXPECT_EQ(before->Url(), "http://127.0.0.1:1");
}

TEST_F(LiveConfig, RefusedChangeWritesOneLineAndChangesNothing) {
  auto client = config::UcClient();
  auto record = config::Current();

  Tree::Map without_uc = fullServer();
  without_uc.erase("uc_cfg");
  const config::EntityConf lacking = decode(document(std::move(without_uc)));

  struct Case {
    const char* name;
    base::Error decode_error;
    config::EntityConf conf;
    const char* expected;
  };
  const Case kCases[] = {
      {"undecodable", base::Error::New("'server.yaml.rpc_port' expected integer, got string"),
       decode(document(fullServer())),
       "fail to update cfg,err 'server.yaml.rpc_port' expected integer, got string\n"},
      {"no uc_cfg",
       {},
       lacking,
       "fail to update cfg,err configuration \"server.yaml\" lacks the section \"uc_cfg\"\n"},
      {"no server",
       {},
       config::EntityConf{},
       "fail to update cfg,err configuration has no \"server.yaml\" section\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    const base::Error refusal = config::updateConfig(c.decode_error, c.conf);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.expected);
    EXPECT_EQ("fail to update cfg,err " + refusal.text() + "\n", c.expected);
    EXPECT_EQ(config::UcClient(), client);
    EXPECT_EQ(config::Current(), record);
  }
}

// Readers run against 100 replacements and look for a mix of two records, such as port 42 beside
// the name "svc41".
TEST_F(LiveConfig, ReadersNeverSeeAHalfReplacedRecord) {
  auto publishPort = [](int port) {
    Tree::Map server = fullServer();
    server["rpc_port"] = port;
    server["name"] = "svc" + std::to_string(port);
    // The project stays the same in every round because record and client are stored one after the
    // other; a reader could not expect a client to match the port it has just read.
    server["uc_cfg"].as_map()["project"] = "svc";
    config::updateConfig({}, decode(document(std::move(server))));
  };
  // Must come before the readers start: the fixture's record pairs port 9200 with the name
  // "merchant" and would fail their check.
  publishPort(0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Takes the record once and reads both members from it. Separate GetName and GetRPCPort
        // calls could fall on either side of a change and disagree without any fault.
        auto record = config::Current();
        // Each published record pairs the port with a matching name.
        ASSERT_EQ(record->Name, "svc" + std::to_string(record->RPCPort));
        auto client = config::UcClient();
        ASSERT_EQ(client->AppName(), "svc");
      }
    });
  }
  for (int port = 1; port <= 100; ++port) publishPort(port);
  // Set only after the last publication, so that the readers overlap the whole series; the joins
  // then end their use of the captured locals before those go out of scope.
  stop = true;
  for (auto& reader : readers) reader.join();
}

}  // namespace
