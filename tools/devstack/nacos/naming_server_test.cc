#include "tools/devstack/nacos/naming_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "base/http_client.h"
#include "base/manual_clock.h"

namespace devstack::nacos {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using testing::HasSubstr;

class NamingServerTest : public testing::Test {
 protected:
  void start(ExpiryTimes expiry, NamingStore::Now now = NamingStore::Clock::now) {
    server_ = std::make_unique<NamingServer>(expiry, "", "", std::move(now));
    ASSERT_TRUE(server_->Start("127.0.0.1", 0));
  }
  void SetUp() override { start(ExpiryTimes{}); }

  // GET and DELETE carry the form in the query, other methods in the body. The caller must have
  // percent-encoded the form already; nothing is escaped here.
  base::HttpResponse send(const std::string& method, const std::string& path,
                          const std::string& form) {
    base::HttpRequest request{method, server_->Url() + path, "", "", milliseconds(5000)};
    if (method == "GET" || method == "DELETE") {
      request.url += "?" + form;
    } else {
      request.body = form;
      request.content_type = "application/x-www-form-urlencoded";
    }
    // A failed transfer is recorded without ending the test, so the caller still gets answer.value
    // and its own checks run on that.
    base::Result<base::HttpResponse> answer = client_.Do(request);
    EXPECT_TRUE(answer.ok()) << answer.error.text();
    return answer.value;
  }
  json list(const std::string& query) {
    base::HttpResponse answer = send("GET", "/nacos/v1/ns/instance/list", query);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json::parse(answer.body);
  }
  // Keeps the order of the reply. The store sorts by ip#port#cluster, which is why the tests can
  // compare with ElementsAre.
  std::vector<std::string> ips(const std::string& query) {
    std::vector<std::string> out;
    json answer = list(query);
    for (const json& host : answer["hosts"]) out.push_back(host["ip"]);
    return out;
  }

  base::ManualClock clock_;  // outlives the server that may read it
  // The client goes first, closing its kept-alive connections, so the server stops at once.
  std::unique_ptr<NamingServer> server_;
  base::HttpClient client_;
};

TEST_F(NamingServerTest, RegisteredInstanceIsListedWithItsFields) {
  // The metadata decodes to {"zone":"a"}. clusterName and groupName are sent empty on purpose: the
  // checks below expect DEFAULT and DEFAULT_GROUP in their place.
  base::HttpResponse registered =
      send("POST", "/nacos/v1/ns/instance",
           "serviceName=orders&ip=10.0.0.5&port=9000&weight=10&enable=true&healthy=true"
           "&ephemeral=true&clusterName=&groupName=&metadata=%7B%22zone%22%3A%22a%22%7D");
  EXPECT_EQ(registered.status, 200);
  EXPECT_EQ(registered.body, "ok");

  // %40%40 is "@@". Registration used the bare name, so this also shows that both spellings reach
  // the same service.
  json answer = list("serviceName=DEFAULT_GROUP%40%40orders&healthyOnly=true");
  EXPECT_EQ(answer["name"], "DEFAULT_GROUP@@orders");
  ASSERT_EQ(answer["hosts"].size(), 1u);
  const json& host = answer["hosts"][0];
  EXPECT_EQ(host["instanceId"], "10.0.0.5#9000#DEFAULT#DEFAULT_GROUP@@orders");
  EXPECT_EQ(host["ip"], "10.0.0.5");
  EXPECT_EQ(host["port"], 9000);
  EXPECT_EQ(host["weight"], 10.0);
  EXPECT_EQ(host["healthy"], true);
  EXPECT_EQ(host["enabled"], true);
  EXPECT_EQ(host["valid"], true);
  EXPECT_EQ(host["ephemeral"], true);
  EXPECT_EQ(host["clusterName"], "DEFAULT");
  EXPECT_EQ(host["metadata"], json({{"zone", "a"}}));

  // No cluster is given, so the server must fill in the same default as at registration, or the
  // key would not match and the instance would stay listed.
  EXPECT_EQ(
      send("DELETE", "/nacos/v1/ns/instance", "serviceName=orders&ip=10.0.0.5&port=9000").body,
      "ok");
  EXPECT_TRUE(list("serviceName=orders")["hosts"].empty());
}

TEST_F(NamingServerTest, NamespacesGroupsClustersAndFilters) {
  // One plain instance, then five that each differ from it: another namespace, a group given
  // inside the service name, another cluster, disabled, and persistent but unhealthy.
  const char* kRegistrations[] = {
      "serviceName=svc&ip=1.0.0.1&port=1",
      "serviceName=svc&ip=1.0.0.2&port=1&namespaceId=dev",
      "serviceName=blue%40%40svc&ip=1.0.0.3&port=1",
      "serviceName=svc&ip=1.0.0.4&port=1&clusterName=east",
      "serviceName=svc&ip=1.0.0.5&port=1&enabled=false",
      "serviceName=svc&ip=1.0.0.6&port=1&healthy=false&ephemeral=false",
  };
  for (const char* form : kRegistrations) {
    EXPECT_EQ(send("POST", "/nacos/v1/ns/instance", form).body, "ok") << form;
  }
  EXPECT_THAT(ips("serviceName=svc"), testing::ElementsAre("1.0.0.1", "1.0.0.4", "1.0.0.6"));
  EXPECT_THAT(ips("serviceName=svc&healthyOnly=true"), testing::ElementsAre("1.0.0.1", "1.0.0.4"));
  // clusters is a comma-separated list; west matches nothing and does no harm.
  EXPECT_THAT(ips("serviceName=svc&clusters=east,west"), testing::ElementsAre("1.0.0.4"));
  EXPECT_THAT(ips("serviceName=svc&namespaceId=dev"), testing::ElementsAre("1.0.0.2"));
  EXPECT_THAT(ips("serviceName=svc&groupName=blue"), testing::ElementsAre("1.0.0.3"));
  EXPECT_TRUE(ips("serviceName=unknown").empty());

  json services =
      json::parse(send("GET", "/nacos/v1/ns/service/list", "pageNo=1&pageSize=10").body);
  // Only one service counts here: blue@@svc belongs to another group and the dev one to another
  // namespace.
  EXPECT_EQ(services, json({{"count", 1}, {"doms", {"svc"}}}));
  json dump = json::parse(send("GET", "/devstack/instances", "").body);
  // Indexing a missing key of a non-const json gives null, whose size is 0, so an absent service
  // fails the check instead of throwing.
  EXPECT_EQ(dump["dev"]["DEFAULT_GROUP@@svc"].size(), 1u);
  EXPECT_EQ(dump["public"]["blue@@svc"].size(), 1u);
}

TEST_F(NamingServerTest, BadParametersAreRefused) {
  struct Case {
    const char* method;
    const char* path;
    const char* form;
  };
  // Each row has one fault. The encoded ones decode to the array [1] as metadata, to a lone "{" as
  // the beat, and to a beat whose serviceName and ip are numbers. Port 70000 is above the limit of
  // 65535.
  const Case kCases[] = {
      {"POST", "/nacos/v1/ns/instance", "ip=1.0.0.1&port=1"},
      {"POST", "/nacos/v1/ns/instance", "serviceName=svc&port=1"},
      {"POST", "/nacos/v1/ns/instance", "serviceName=svc&ip=1.0.0.1&port=70000"},
      {"POST", "/nacos/v1/ns/instance", "serviceName=svc&ip=1.0.0.1&port=x"},
      {"POST", "/nacos/v1/ns/instance", "serviceName=svc&ip=1.0.0.1&port=1&weight=heavy"},
      {"POST", "/nacos/v1/ns/instance", "serviceName=svc&ip=1.0.0.1&port=1&healthy=maybe"},
      {"POST", "/nacos/v1/ns/instance", "serviceName=svc&ip=1.0.0.1&port=1&metadata=%5B1%5D"},
      {"DELETE", "/nacos/v1/ns/instance", "serviceName=svc&ip=1.0.0.1"},
      {"GET", "/nacos/v1/ns/instance/list", "healthyOnly=true"},
      {"PUT", "/nacos/v1/ns/instance/beat", "serviceName=svc&beat=%7B"},
      {"PUT", "/nacos/v1/ns/instance/beat", "beat=%7B%22serviceName%22%3A1%2C%22ip%22%3A2%7D"},
      {"GET", "/nacos/v1/ns/service/list", "pageNo=0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.form);
    EXPECT_EQ(send(c.method, c.path, c.form).status, 400);
  }
  // A refused request must leave no trace, not even an empty namespace.
  EXPECT_EQ(json::parse(send("GET", "/devstack/instances", "").body), json::object());
}

TEST_F(NamingServerTest, BeatsKeepEphemeralInstancesAliveUntilTheyStop) {
  start(ExpiryTimes{milliseconds(300), milliseconds(600)}, clock_.Reader());
  const std::string beat =
      "serviceName=DEFAULT_GROUP%40%40svc&beat=" +
      base::QueryEscape(
          R"({"cluster":"DEFAULT","ip":"1.0.0.1","port":80,"serviceName":"DEFAULT_GROUP@@svc"})");
  auto beatCode = [&] {
    return json::parse(send("PUT", "/nacos/v1/ns/instance/beat", beat).body)["code"];
  };
  EXPECT_EQ(beatCode(), 20404);

  send("POST", "/nacos/v1/ns/instance", "serviceName=svc&ip=1.0.0.1&port=80");
  send("POST", "/nacos/v1/ns/instance", "serviceName=svc&ip=1.0.0.2&port=80&ephemeral=false");
  for (int i = 0; i < 6; ++i) {
    clock_.Advance(milliseconds(100));
    EXPECT_EQ(beatCode(), 10200);
  }
  EXPECT_THAT(ips("serviceName=svc&healthyOnly=true"), testing::ElementsAre("1.0.0.1", "1.0.0.2"));

  clock_.Advance(milliseconds(400));
  json hosts = list("serviceName=svc")["hosts"];
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0]["healthy"], false);
  EXPECT_EQ(hosts[0]["valid"], false);
  EXPECT_EQ(hosts[1]["healthy"], true);  // persistent instances do not beat

  clock_.Advance(milliseconds(300));
  EXPECT_THAT(ips("serviceName=svc"), testing::ElementsAre("1.0.0.2"));
  EXPECT_EQ(beatCode(), 20404);
}

}  // namespace
}  // namespace devstack::nacos
