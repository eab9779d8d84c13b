#include "merchant/internal/mchsrv/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "merchant/config/config.h"

namespace mchsrv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

config::EntityServer goodServer() {
  config::EntityServer server;
  server.Name = "merchant";
  server.RPCPort = 9720;
  server.Mysql.emplace();
  server.Mysql->Addr = "127.0.0.1:3306";
  server.Mysql->Db = {"merchant"};
  server.Nacos.emplace();
  server.Nacos->IP = "127.0.0.1";
  server.Nacos->Port = 8848;
  server.Log.emplace();
  server.Log->Level = "info";
  server.UCCfg.emplace();
  return server;
}

std::vector<std::string> reasonsOf(const config::EntityServer& server) {
  std::vector<std::string> texts;
  for (const base::Error& reason : CheckSettings({.Server = server}))
    texts.push_back(reason.text());
  return texts;
}

TEST(CheckSettingsTest, AGoodDocumentPasses) {
  EXPECT_THAT(reasonsOf(goodServer()), ::testing::IsEmpty());
  EXPECT_TRUE(CheckRelease({.Server = goodServer()}).ok());
}

// Each setting the start would refuse is named with its value, live or not.
TEST(CheckSettingsTest, NamesEachRefusedSettingAndItsValue) {
  struct Case {
    const char* name;
    void (*spoil)(config::EntityServer&);
    const char* reason;
  };
  const Case kCases[] = {
      {"log level", [](config::EntityServer& s) { s.Log->Level = "loud"; },
       R"(log.level: unrecognized level: "loud")"},
      {"log queue", [](config::EntityServer& s) { s.Log->QueueMiB = int64_t{1} << 50; },
       "log.queue_mib 1125899906842624: want at most 16384"},
      {"max_in_flight", [](config::EntityServer& s) { s.MaxInFlight = "lots"; },
       R"(max_in_flight: want a whole number or auto, got "lots")"},
      {"max_in_flight list", [](config::EntityServer& s) { s.MaxInFlight = base::Tree::List{}; },
       R"(max_in_flight: want a whole number or auto, got "<list>")"},
      {"tls_mode", [](config::EntityServer& s) { s.TlsMode = "bogus"; },
       R"(tls_mode: tls mode "bogus": want off, on or both)"},
      {"tls without files", [](config::EntityServer& s) { s.TlsMode = "on"; },
       R"(tls_mode "on" needs tls_cert_file and tls_key_file)"},
      {"tls files missing",
       [](config::EntityServer& s) {
         s.TlsCertFile = "/nonexistent/cert.pem";
         s.TlsKeyFile = "/nonexistent/key.pem";
       },
       "tls: "},
      {"allow-list without a client CA",
       [](config::EntityServer& s) {
         s.TlsAllowedClients = {"caller-a", "caller-b"};
       },
       "tls_allowed_clients [caller-a, caller-b] needs tls_client_ca_file"},
      {"rpc_port zero", [](config::EntityServer& s) { s.RPCPort = 0; },
       "rpc_port 0: want a port from 1 to 65535"},
      {"rpc_port too large", [](config::EntityServer& s) { s.RPCPort = 70000; },
       "rpc_port 70000: want a port from 1 to 65535"},
      {"metrics on the rpc port", [](config::EntityServer& s) { s.MetricsAddr = ":9720"; },
       R"(metrics_addr ":9720" is on the RPC port 9720)"},
      {"metrics malformed", [](config::EntityServer& s) { s.MetricsAddr = "localhost"; },
       R"(metrics_addr: invalid address "localhost")"},
      {"no database", [](config::EntityServer& s) { s.Mysql->Db.clear(); },
       "mysql: must specify at least one database name to connect to"},
      {"database address", [](config::EntityServer& s) { s.Mysql->Addr = "db:99999"; },
       R"(mysql: invalid database address "db:99999": bad port)"},
      {"stop delay", [](config::EntityServer& s) { s.StopDelayMs = -1; },
       "stop_delay_ms: must not be negative"},
      {"stop timeout", [](config::EntityServer& s) { s.StopTimeoutMs = -1; },
       "stop_timeout_ms: must not be negative"},
      {"nacos scheme", [](config::EntityServer& s) { s.Nacos->Scheme = "ftp"; },
       R"(scheme "ftp": want http or https)"},
      {"nacos port", [](config::EntityServer& s) { s.Nacos->Port = -1; },
       "nacos: invalid naming server 127.0.0.1:"},
      {"no uc_cfg", [](config::EntityServer& s) { s.UCCfg.reset(); },
       R"(configuration "server.yaml" lacks the section "uc_cfg")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    config::EntityServer server = goodServer();
    c.spoil(server);
    EXPECT_THAT(reasonsOf(server), ElementsAre(HasSubstr(c.reason)));
  }
}

// Every reason at once, so that one look names all that must change.
TEST(CheckSettingsTest, GivesEveryReasonTogether) {
  config::EntityServer server = goodServer();
  server.Log->Level = "loud";
  server.TlsMode = "bogus";
  server.MaxInFlight = "lots";
  EXPECT_EQ(reasonsOf(server).size(), 3u);
  EXPECT_EQ(CheckRelease({.Server = server}).text(),
            R"(max_in_flight: want a whole number or auto, got "lots"; )"
            R"(tls_mode: tls mode "bogus": want off, on or both; )"
            R"(log.level: unrecognized level: "loud")");
  const std::vector<base::Error> none = CheckSettings({});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none.front().text(), R"(configuration has no "server.yaml" section)");
}

// A release that fails a check is refused whole, with one line, and counted; the live record and
// the user-centre client stay.
TEST(CheckSettingsTest, ARefusedReleaseChangesNothing) {
  config::SetReleaseCheck(CheckRelease);
  config::EntityServer good = goodServer();
  config::updateConfig({}, {.Server = good});
  const auto record = config::Current();
  const auto client = config::UcClient();

  config::EntityServer bad = goodServer();
  bad.UCCfg->Url = "http://127.0.0.1:2";
  bad.TlsMode = "bogus";
  ::testing::internal::CaptureStdout();
  config::updateConfig({}, {.Server = bad});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "fail to update cfg,err tls_mode: tls mode \"bogus\": want off, on or both\n");
  EXPECT_EQ(config::Current(), record);
  EXPECT_EQ(config::UcClient(), client);
  config::SetReleaseCheck(nullptr);
}

}  // namespace
}  // namespace mchsrv
