#include "tarvel/registry/nacos/naming_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "base/eventually.h"
#include "base/local_http_server.h"
#include "base/manual_clock.h"
#include "tarvel/registry/nacos/test_support.h"
#include "tarvel/tls/test_certificates.h"

namespace tarvel::nacos {
namespace {

using base::Eventually;
using nlohmann::json;
using std::chrono::milliseconds;
using testing::HasSubstr;
using testing_support::ClosedPort;
using testing_support::ListsPolled;
using testing_support::Substitute;

// At 30 ms, a sleep of 150 ms spans about five beats or polls, which is what the tests for things
// that must not happen rely on.
ClientConfig fastConfig() {
  ClientConfig config;
  config.timeout = milliseconds(2000);
  config.listen_interval = milliseconds(30);
  config.beat_interval = milliseconds(30);
  return config;
}

std::unique_ptr<NamingClient> clientOf(uint64_t port, ClientConfig config = fastConfig()) {
  base::Result<std::unique_ptr<NamingClient>> client =
      NamingClient::Create(std::move(config), {ServerConfig{"127.0.0.1", port}});
  // A function that returns a value cannot use the ASSERT macros, so a failure is only recorded
  // here.
  EXPECT_TRUE(client.ok()) << client.error.text();
  return std::move(client.value);
}

// Enabled, healthy, of weight 1 and in the default group unless the caller changes it. With
// ephemeral left true, registering it also starts beats.
RegisterInstanceParam instance(const std::string& ip, uint64_t port, bool ephemeral = true) {
  RegisterInstanceParam param;
  param.ip = ip;
  param.port = port;
  param.service_name = "svc";
  param.ephemeral = ephemeral;
  return param;
}

// Leaves ephemeral true, even where a test withdraws an instance it registered as persistent.
DeregisterInstanceParam withdrawal(const std::string& ip, uint64_t port) {
  DeregisterInstanceParam param;
  param.ip = ip;
  param.port = port;
  param.service_name = "svc";
  return param;
}

SelectInstancesParam selection() {
  SelectInstancesParam param;
  param.service_name = "svc";
  // One empty entry asks for every cluster; healthy_only keeps its default, true.
  param.clusters = {""};
  return param;
}

// Asks without healthyOnly, so an instance counts until the server drops it, not just until it
// turns unhealthy.
size_t hostCount(Substitute& server) { return server.Hosts("serviceName=svc").size(); }

TEST(NamingClientTest, CreateChecksSettings) {
  struct Case {
    const char* name;
    ClientConfig config;
    std::vector<ServerConfig> servers;
  };
  ClientConfig no_timeout;
  no_timeout.timeout = milliseconds(0);
  ClientConfig no_listen;
  no_listen.listen_interval = milliseconds(0);
  const Case kCases[] = {
      {"no servers", ClientConfig{}, {}},
      {"no ip", ClientConfig{}, {ServerConfig{"", 8848}}},
      {"port 0", ClientConfig{}, {ServerConfig{"127.0.0.1", 0}}},
      {"port too big", ClientConfig{}, {ServerConfig{"127.0.0.1", 65536}}},
      {"no timeout", no_timeout, {ServerConfig{"127.0.0.1", 8848}}},
      {"no listen interval", no_listen, {ServerConfig{"127.0.0.1", 8848}}},
      {"unknown scheme", ClientConfig{}, {ServerConfig{"127.0.0.1", 8848, "/nacos", "ftp"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(NamingClient::Create(c.config, c.servers).ok());
  }
}

TEST(NamingClientTest, RegisterSelectDeregister) {
  Substitute server;
  ASSERT_TRUE(server.started());
  auto client = clientOf(server.port());

  // Persistent, so that the client sends no beats for an instance meant to stay unhealthy.
  RegisterInstanceParam sick = instance("10.0.0.2", 80, /*ephemeral=*/false);
  sick.healthy = false;
  RegisterInstanceParam off = instance("10.0.0.3", 80);
  off.enable = false;
  RegisterInstanceParam other_group = instance("10.0.0.4", 80);
  other_group.group_name = "blue";
  for (const auto& param : {instance("10.0.0.1", 80), sick, off, other_group}) {
    base::Result<bool> registered = client->RegisterInstance(param);
    ASSERT_TRUE(registered.ok()) << registered.error.text();
    EXPECT_TRUE(registered.value);
  }

  base::Result<std::vector<Instance>> selected = client->SelectInstances(selection());
  ASSERT_TRUE(selected.ok()) << selected.error.text();
  ASSERT_EQ(selected.value.size(), 1u);
  EXPECT_EQ(selected.value[0].ip, "10.0.0.1");
  EXPECT_EQ(selected.value[0].port, 80u);
  EXPECT_TRUE(selected.value[0].valid);

  for (const char* ip : {"10.0.0.1", "10.0.0.2"}) {
    base::Result<bool> withdrawn = client->DeregisterInstance(withdrawal(ip, 80));
    ASSERT_TRUE(withdrawn.ok()) << withdrawn.error.text();
    EXPECT_TRUE(withdrawn.value);
  }
  base::Result<std::vector<Instance>> none = client->SelectInstances(selection());
  EXPECT_EQ(none.error.text(), kInstanceListEmpty);
  EXPECT_EQ(client->SelectInstances(SelectInstancesParam{"unknown", {""}, "", true}).error.text(),
            kInstanceListEmpty);
}

TEST(NamingClientTest, HttpsServersAreVerified) {
  tls::TestCertificates certs;
  certs.MakeCa("ca");
  certs.MakeCa("other-ca");
  certs.MakeLeaf("server", "ca", "localhost", "DNS:localhost,IP:127.0.0.1");
  Substitute server({}, certs.Cert("server"), certs.Key("server"));
  ASSERT_TRUE(server.started());
  const auto registered = [&](const std::string& ca_file) {
    ClientConfig config = fastConfig();
    config.ca_file = ca_file;
    base::Result<std::unique_ptr<NamingClient>> client = NamingClient::Create(
        std::move(config), {ServerConfig{"127.0.0.1", server.port(), "/nacos", "https"}});
    if (!client.ok()) return client.error.text();
    base::Result<bool> done = client.value->RegisterInstance(instance("10.0.0.1", 80));
    return done.ok() ? std::string(done.value ? "ok" : "not ok") : done.error.text();
  };
  EXPECT_EQ(registered(certs.Cert("ca")), "ok");
  EXPECT_THAT(registered(certs.Cert("other-ca")), HasSubstr("SSL certificate problem"));
  EXPECT_THAT(registered(""), HasSubstr("SSL certificate problem"));
}

TEST(NamingClientTest, RefusalsAreErrors) {
  // With no server listening, each call must come back as an error instead of a false value.
  auto unreachable = clientOf(ClosedPort());
  base::Result<bool> registered = unreachable->RegisterInstance(instance("10.0.0.1", 80));
  EXPECT_FALSE(registered.ok());
  EXPECT_THAT(registered.error.text(), HasSubstr("nacos"));
  EXPECT_FALSE(unreachable->DeregisterInstance(withdrawal("10.0.0.1", 80)).ok());
  EXPECT_FALSE(unreachable->SelectInstances(selection()).ok());

  Substitute server;
  auto client = clientOf(server.port());
  // Here the exchange itself works and the server refuses the empty ip; the error has to carry
  // both the status and the server's own text.
  base::Result<bool> refused = client->RegisterInstance(instance("", 80));
  EXPECT_FALSE(refused.ok());
  EXPECT_THAT(refused.error.text(), HasSubstr("400"));
  EXPECT_THAT(refused.error.text(), HasSubstr("Param 'ip' is required."));
}

TEST(NamingClientTest, AnswerOtherThanOkIsNoSuccess) {
  base::LocalHttpServer server;
  server.http().Post("/nacos/v1/ns/instance", [](const httplib::Request&, httplib::Response& res) {
    // The status stays 200 and only the body differs from "ok", so the result is a success holding
    // false: callers must check the value as well as ok().
    res.set_content("failed", "text/plain");
  });
  ASSERT_TRUE(server.Start());
  auto client = clientOf(static_cast<uint64_t>(server.port()));
  base::Result<bool> registered = client->RegisterInstance(instance("10.0.0.1", 80));
  ASSERT_TRUE(registered.ok()) << registered.error.text();
  EXPECT_FALSE(registered.value);
}

TEST(NamingClientTest, OddBeatAnswersDoNotStopTheBeats) {
  base::LocalHttpServer server;
  std::atomic<int> beats{0};
  server.http().Post("/nacos/v1/ns/instance", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server.http().Put("/nacos/v1/ns/instance/beat",
                    [&](const httplib::Request&, httplib::Response& res) {
                      // In turn: fields of the wrong type, a body that is no JSON, an array where
                      // an object is expected, and a number too large for an integer.
                      const char* kAnswers[] = {R"({"code":"x","clientBeatInterval":[]})",
                                                "not json", R"([20404])", R"({"code":1e99})"};
                      res.set_content(kAnswers[beats++ % 4], "application/json");
                    });
  ASSERT_TRUE(server.Start());
  auto client = clientOf(static_cast<uint64_t>(server.port()));
  ASSERT_TRUE(client->RegisterInstance(instance("10.0.0.1", 80)).value);
  // Eight beats are two rounds of the four answers. Beats five to eight prove that the thread
  // outlived each kind of answer, the last one included.
  EXPECT_TRUE(Eventually([&] { return beats.load() >= 8; }));
}

TEST(NamingClientTest, TextsThatAreNotUTF8FailTheirBeatsOnly) {
  base::LocalHttpServer server;
  std::mutex mutex;
  std::map<std::string, int> beats;  // by the "ip" parameter
  int registrations = 0;
  server.http().Post("/nacos/v1/ns/instance", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    ++registrations;
    res.set_content("ok", "text/plain");
  });
  server.http().Put("/nacos/v1/ns/instance/beat",
                    [&](const httplib::Request& req, httplib::Response& res) {
                      std::lock_guard lock(mutex);
                      ++beats[req.get_param_value("ip")];
                      res.set_content(R"({"code":10200})", "application/json");
                    });
  ASSERT_TRUE(server.Start());
  auto client = clientOf(static_cast<uint64_t>(server.port()));
  // Takes the mutex because the handler writes the map on a server thread. An ip that never sent a
  // beat reads as 0.
  auto beatsOf = [&](const std::string& ip) {
    std::lock_guard lock(mutex);
    return beats[ip];
  };

  RegisterInstanceParam bad_service = instance("10.0.0.2", 80);
  bad_service.service_name = "svc\xff";
  // The byte C3 opens a two-byte UTF-8 sequence that never ends, and FF occurs nowhere in UTF-8.
  // Both registrations still succeed; only the beats need these texts encoded in a body.
  const RegisterInstanceParam kFailing[] = {instance("10.0.0.\xC3", 80), bad_service};
  for (const RegisterInstanceParam& param : kFailing) {
    base::Result<bool> registered = client->RegisterInstance(param);
    ASSERT_TRUE(registered.ok()) << registered.error.text();
    EXPECT_TRUE(registered.value);
  }
  // Registered last, so that its beats are counted while the two failing instances are already in
  // the rounds.
  ASSERT_TRUE(client->RegisterInstance(instance("10.0.0.1", 80)).value);
  // The beat thread goes round every instance several times, and the process lives on.
  EXPECT_TRUE(Eventually([&] { return beatsOf("10.0.0.1") >= 5; }));
  EXPECT_EQ(beatsOf("10.0.0.\xC3"), 0);
  EXPECT_EQ(beatsOf("10.0.0.2"), 0);

  // Metadata that cannot be encoded fails the registration before anything is sent.
  RegisterInstanceParam bad_metadata = instance("10.0.0.3", 80);
  // The first two bytes of a three-byte UTF-8 character.
  bad_metadata.metadata["k"] = "\xE2\x82";
  base::Result<bool> refused = client->RegisterInstance(bad_metadata);
  EXPECT_FALSE(refused.ok());
  EXPECT_THAT(refused.error.text(), HasSubstr("UTF-8"));
  // Declared last and so released first. The client's destructor then joins a beat thread whose
  // request may be waiting for this mutex in the handler.
  std::lock_guard lock(mutex);
  // The two failing instances and the good one make three; a fourth would mean that the bad
  // metadata was sent or that a beat registered an instance again.
  EXPECT_EQ(registrations, 3);
}

TEST(NamingClientTest, FailingServerPassesRequestsOnToTheNext) {
  base::LocalHttpServer failing;
  std::atomic<int> failed{0};
  failing.http().Post("/nacos/v1/ns/instance",
                      [&](const httplib::Request&, httplib::Response& res) {
                        ++failed;
                        res.status = 503;
                      });
  ASSERT_TRUE(failing.Start());
  Substitute server;
  // The order matters: the request must get past a refused connection and then a 503 before it
  // reaches the server that accepts it.
  base::Result<std::unique_ptr<NamingClient>> client = NamingClient::Create(
      fastConfig(), {ServerConfig{"127.0.0.1", ClosedPort()},
                     ServerConfig{"127.0.0.1", static_cast<uint64_t>(failing.port())},
                     ServerConfig{"127.0.0.1", server.port()}});
  ASSERT_TRUE(client.ok());
  // Persistent, so no beat can cause further requests that would disturb the count of failures.
  base::Result<bool> registered =
      client.value->RegisterInstance(instance("10.0.0.1", 80, /*ephemeral=*/false));
  ASSERT_TRUE(registered.ok()) << registered.error.text();
  // Exactly one: the failing server was not skipped, and it was not tried again.
  EXPECT_EQ(failed.load(), 1);
  EXPECT_EQ(hostCount(server), 1u);
}

TEST(NamingClientTest, BeatsKeepAnInstanceAliveAndItExpiresWhenTheyStop) {
  base::ManualClock clock;
  Substitute server({milliseconds(300), milliseconds(600)}, clock.Reader());
  auto client = clientOf(server.port());
  ASSERT_TRUE(client->RegisterInstance(instance("10.0.0.1", 80)).value);

  // Past the expiry of a silent instance.
  ASSERT_TRUE(testing_support::AdvanceWithBeats(clock, server, 3, milliseconds(250)));
  EXPECT_EQ(server.Hosts("serviceName=svc&healthyOnly=true").size(), 1u);

  client.reset();
  clock.Advance(milliseconds(601));
  EXPECT_EQ(hostCount(server), 0u);
}

// The deletion goes straight to the server. DeregisterInstance would also stop the beats, and then
// nothing would bring the instance back.
TEST(NamingClientTest, ForgottenInstanceRegistersAgain) {
  Substitute server;
  auto client = clientOf(server.port());
  ASSERT_TRUE(client->RegisterInstance(instance("10.0.0.1", 80)).value);
  // The server forgets the instance (as after a restart); the next beat learns of it.
  ASSERT_EQ(server.Send("DELETE", "/nacos/v1/ns/instance?serviceName=svc&ip=10.0.0.1&port=80"),
            200);
  EXPECT_TRUE(Eventually([&] { return hostCount(server) == 1; }));
}

TEST(NamingClientTest, DeregisteredInstanceStaysGone) {
  Substitute server;
  auto client = clientOf(server.port());
  ASSERT_TRUE(client->RegisterInstance(instance("10.0.0.1", 80)).value);
  ASSERT_TRUE(Eventually([&] { return server.Beats() >= 2; }));
  ASSERT_TRUE(client->DeregisterInstance(withdrawal("10.0.0.1", 80)).value);
  // Another instance's beats, sent by the same loop, show several intervals passing.
  RegisterInstanceParam other = instance("10.0.0.2", 80);
  other.service_name = "other";
  ASSERT_TRUE(client->RegisterInstance(other).value);
  const uint64_t beats = server.Beats();
  ASSERT_TRUE(Eventually([&] { return server.Beats() >= beats + 4; }));
  EXPECT_EQ(hostCount(server), 0u);
}

// Records the lists a subscription reports.
class Pushes {
 public:
  SubscribeCallback Callback() {
    // Captures a plain pointer to this object and runs on the client's poll thread, hence the
    // mutex around sizes_.
    return [this](const std::vector<Instance>& services, const base::Error& error) {
      EXPECT_TRUE(error.ok());
      std::lock_guard lock(mutex_);
      sizes_.push_back(services.size());
    };
  }
  // Returns a copy taken under the lock, so a test can examine it while further lists arrive.
  std::vector<size_t> sizes() {
    std::lock_guard lock(mutex_);
    return sizes_;
  }

 private:
  std::mutex mutex_;
  std::vector<size_t> sizes_;
};

TEST(NamingClientTest, SubscriptionReportsTheFirstListAndEachChange) {
  Substitute server;
  auto client = clientOf(server.port());
  Pushes pushes;
  auto param = std::make_shared<SubscribeParam>(SubscribeParam{"svc", {""}, "", pushes.Callback()});
  ASSERT_TRUE(client->Subscribe(param).ok());
  EXPECT_FALSE(client->Subscribe(param).ok());
  ASSERT_TRUE(Eventually([&] { return pushes.sizes().size() == 1; }));

  ASSERT_TRUE(client->RegisterInstance(instance("10.0.0.1", 80)).value);
  ASSERT_TRUE(Eventually([&] { return pushes.sizes().size() == 2; }));
  ASSERT_TRUE(client->RegisterInstance(instance("10.0.0.2", 80)).value);
  ASSERT_TRUE(Eventually([&] { return pushes.sizes().size() == 3; }));
  ASSERT_TRUE(ListsPolled(server, 3));  // unchanged lists are not reported
  EXPECT_THAT(pushes.sizes(), testing::ElementsAre(0, 1, 2));

  // Another subscription's polls show the client polling on.
  Pushes others;
  ASSERT_TRUE(client
                  ->Subscribe(std::make_shared<SubscribeParam>(
                      SubscribeParam{"other", {""}, "", others.Callback()}))
                  .ok());
  ASSERT_TRUE(client->Unsubscribe(param).ok());
  EXPECT_FALSE(client->Unsubscribe(param).ok());
  ASSERT_TRUE(client->DeregisterInstance(withdrawal("10.0.0.1", 80)).value);
  ASSERT_TRUE(ListsPolled(server, 3));
  EXPECT_EQ(pushes.sizes().size(), 3u);
}

TEST(NamingClientTest, EmptyListsCanBeIgnored) {
  Substitute server;
  ClientConfig config = fastConfig();
  config.update_cache_when_empty = false;
  auto client = clientOf(server.port(), config);
  ASSERT_TRUE(client->RegisterInstance(instance("10.0.0.1", 80)).value);
  Pushes pushes;
  auto param = std::make_shared<SubscribeParam>(SubscribeParam{"svc", {""}, "", pushes.Callback()});
  ASSERT_TRUE(client->Subscribe(param).ok());
  ASSERT_TRUE(Eventually([&] { return pushes.sizes().size() == 1; }));
  ASSERT_TRUE(client->DeregisterInstance(withdrawal("10.0.0.1", 80)).value);
  ASSERT_TRUE(ListsPolled(server, 3));
  EXPECT_THAT(pushes.sizes(), testing::ElementsAre(1));
}

}  // namespace
}  // namespace tarvel::nacos
