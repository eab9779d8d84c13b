#include "tarvel/registry/nacos/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/local_http_server.h"
#include "tarvel/registry/nacos/stack_error.h"
#include "base/eventually.h"
#include "tarvel/registry/nacos/test_support.h"
#include "tarvel/runtime/line_writer.h"

namespace tarvel::nacos {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing_support::ClosedPort;
using base::Eventually;
using testing_support::Substitute;

// The 30 ms listen and beat intervals let a test see several rounds within a few hundred
// milliseconds. A failure is recorded with EXPECT because gtest's ASSERT macros need a function
// returning void, so execution still reaches the return.
std::shared_ptr<Registry> registryOn(uint64_t port) {
  ClientConfig config;
  config.timeout = milliseconds(2000);
  config.listen_interval = milliseconds(30);
  config.beat_interval = milliseconds(30);
  base::Result<std::shared_ptr<Registry>> registry =
      NewRegistry(config, {ServerConfig{"127.0.0.1", port}});
  EXPECT_TRUE(registry.ok()) << registry.error.text();
  return registry.value;
}

ServiceInfo service(const std::string& name, const std::string& addr) {
  ServiceInfo info;
  info.Name = name;
  info.Addr = addr;
  return info;
}

// Keeps the order of the list, which matters because ElementsAre compares position by position.
std::vector<std::string> addrs(const std::vector<ServiceInfo>& services) {
  std::vector<std::string> out;
  for (const ServiceInfo& info : services) out.push_back(info.Addr);
  return out;
}

TEST(RegistryTest, RegistersAnEphemeralInstanceOfWeightTen) {
  Substitute server;
  auto registry = registryOn(server.port());
  ASSERT_TRUE(registry->Register(service("orders", "10.0.0.5:9000")).ok());

  json hosts = server.Hosts("serviceName=orders&groupName=DEFAULT_GROUP");
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0]["instanceId"], "10.0.0.5#9000#DEFAULT#DEFAULT_GROUP@@orders");
  EXPECT_EQ(hosts[0]["ip"], "10.0.0.5");
  EXPECT_EQ(hosts[0]["port"], 9000);
  EXPECT_EQ(hosts[0]["weight"], 10.0);
  EXPECT_EQ(hosts[0]["enabled"], true);
  EXPECT_EQ(hosts[0]["healthy"], true);
  EXPECT_EQ(hosts[0]["ephemeral"], true);
  EXPECT_EQ(hosts[0]["metadata"], json::object());
  EXPECT_EQ(server.Dump().size(), 1u);  // in the default namespace only

  ASSERT_TRUE(registry->Deregister(service("orders", "10.0.0.5:9000")).ok());
  EXPECT_THAT(server.Hosts("serviceName=orders"), IsEmpty());
}

// Two registries share one server and one service name but not a group. Each lookup must return
// only its own group's address, which fails if the selection leaves the group out.
TEST(RegistryTest, AGroupNamesEveryCall) {
  Substitute server;
  ClientConfig config;
  config.timeout = milliseconds(2000);
  config.listen_interval = milliseconds(30);
  auto grouped = NewRegistry(config, {ServerConfig{"127.0.0.1", server.port()}}, "blue");
  ASSERT_TRUE(grouped.ok()) << grouped.error.text();
  auto plain = registryOn(server.port());
  ASSERT_TRUE(grouped.value->Register(service("orders", "10.0.0.5:9000")).ok());
  ASSERT_TRUE(plain->Register(service("orders", "10.0.0.6:9000")).ok());

  EXPECT_EQ(server.Hosts("serviceName=orders&groupName=blue").size(), 1u);
  EXPECT_THAT(addrs(grouped.value->GetServices("orders")), ElementsAre("10.0.0.5:9000"));
  EXPECT_THAT(addrs(plain->GetServices("orders")), ElementsAre("10.0.0.6:9000"));
  ASSERT_TRUE(grouped.value->Deregister(service("orders", "10.0.0.5:9000")).ok());
  // The lookup above cached one address, so the list becomes empty only once a push delivers the
  // withdrawal; hence the polling.
  EXPECT_TRUE(Eventually([&] { return grouped.value->GetServices("orders").empty(); }));
}

TEST(RegistryTest, InvalidAddressesAreRefusedBeforeAnythingIsSent) {
  Substitute server;
  auto registry = registryOn(server.port());
  for (const char* addr :
       {"10.0.0.5", "10.0.0.5:0", "10.0.0.5:abc", "[::1]:9000", "10.0.0.5:", ""}) {
    SCOPED_TRACE(addr);
    const std::string expected = std::string("invalid service addr[") + addr + "]";
    base::Error registered = registry->Register(service("orders", addr));
    EXPECT_EQ(registered.text(), expected);
    // A recorded stack shows that the registry made this error itself through StackError::New,
    // rather than passing on one from the naming client.
    EXPECT_THAT(StackError::StackOf(registered), testing::Not(IsEmpty()));
    EXPECT_EQ(registry->Deregister(service("orders", addr)).text(), expected);
  }
  EXPECT_EQ(server.Dump(), json::object());
}

TEST(RegistryTest, EmptyHostAndLargePortGoToTheServer) {
  // The address checks stop at the colon and the number; the server judges the rest.
  Substitute server;
  auto registry = registryOn(server.port());
  for (const char* addr : {":9000", "10.0.0.5:70000"}) {
    SCOPED_TRACE(addr);
    // Port 70000 is a number but lies above 65535, the largest TCP port. Both addresses pass the
    // local checks, and the server's 400 shows up in the error text.
    base::Error err = registry->Register(service("orders", addr));
    EXPECT_THAT(err.text(), HasSubstr("400"));
    EXPECT_THAT(StackError::StackOf(err), IsEmpty());  // the naming client's own error
  }
}

TEST(RegistryTest, NamingClientErrorsAndRefusalsAreReported) {
  // Nothing listens on this port, so the call fails in transport and the naming client's error
  // comes back. The second half of the test covers a server that answers but refuses.
  auto unreachable = registryOn(ClosedPort());
  base::Error err = unreachable->Register(service("orders", "10.0.0.5:9000"));
  EXPECT_TRUE(err);
  EXPECT_THAT(err.text(), HasSubstr("nacos"));
  EXPECT_TRUE(unreachable->Deregister(service("orders", "10.0.0.5:9000")));

  base::LocalHttpServer refusing;
  // httplib answers with status 200 unless a handler sets another, so the HTTP exchange succeeds
  // and only the body signals refusal. The registry then has no client error to pass on and makes
  // its own.
  auto notOk = [](const httplib::Request&, httplib::Response& res) {
    res.set_content("no", "text/plain");
  };
  refusing.http().Post("/nacos/v1/ns/instance", notOk);
  refusing.http().Delete("/nacos/v1/ns/instance", notOk);
  ASSERT_TRUE(refusing.Start());
  auto registry = registryOn(static_cast<uint64_t>(refusing.port()));
  base::Error registered = registry->Register(service("orders", "10.0.0.5:9000"));
  EXPECT_EQ(registered.text(), "failed to register service");
  EXPECT_THAT(StackError::StackOf(registered), testing::Not(IsEmpty()));
  EXPECT_EQ(registry->Deregister(service("orders", "10.0.0.5:9000")).text(),
            "failed to deregister service");
}

// An empty server ip leaves no usable naming client, so the result carries an error and a null
// registry.
TEST(RegistryTest, NoRegistryWithoutANamingClient) {
  base::Result<std::shared_ptr<Registry>> registry = NewRegistryWithDefaultConfig("", "", 8848);
  EXPECT_FALSE(registry.ok());
  EXPECT_EQ(registry.value, nullptr);
}

TEST(RegistryTest, DefaultConfigRegistersInTheNamespaceUnderNacos) {
  Substitute server;
  base::Result<std::shared_ptr<Registry>> registry =
      NewRegistryWithDefaultConfig("dev", "127.0.0.1", server.port());
  ASSERT_TRUE(registry.ok()) << registry.error.text();
  ASSERT_TRUE(registry.value->Register(service("orders", "10.0.0.5:9000")).ok());
  json dump = server.Dump();
  EXPECT_EQ(dump.size(), 1u);
  // The dump is keyed by namespace, then by group@@service. After the withdrawal it must be an
  // empty object, so the emptied namespace entry has to disappear as well.
  EXPECT_EQ(dump["dev"]["DEFAULT_GROUP@@orders"].size(), 1u);
  ASSERT_TRUE(registry.value->Deregister(service("orders", "10.0.0.5:9000")).ok());
  EXPECT_EQ(server.Dump(), json::object());
}

TEST(RegistryTest, RegisteredServiceLivesOnBeatsAndExpiresWithoutThem) {
  base::ManualClock clock;
  Substitute server({milliseconds(300), milliseconds(600)}, clock.Reader());
  auto registry = registryOn(server.port());
  ASSERT_TRUE(registry->Register(service("orders", "10.0.0.5:9000")).ok());
  // Past the expiry of a silent instance.
  ASSERT_TRUE(testing_support::AdvanceWithBeats(clock, server, 3, milliseconds(250)));
  EXPECT_EQ(server.Hosts("serviceName=orders&healthyOnly=true").size(), 1u);

  registry.reset();  // the process is gone without deregistering
  clock.Advance(milliseconds(601));
  EXPECT_TRUE(server.Hosts("serviceName=orders").empty());
}

// A naming server whose list answer is fixed, counting the lists it answers and the selections
// (healthy-only lists), and taking `delay` to answer the selections.
class FixedListServer {
 public:
  FixedListServer(std::string hosts, milliseconds delay, int status = 200) {
    server_.http().Get(
        "/nacos/v1/ns/instance/list",
        [this, hosts, delay, status](const httplib::Request& req, httplib::Response& res) {
          ++lists_;
          if (req.get_param_value("healthyOnly") == "true") {
            ++selections_;
            std::this_thread::sleep_for(delay);
          }
          res.status = status;
          res.set_content(R"({"hosts":)" + hosts + "}", "application/json");
        });
    started_ = server_.Start();
  }
  bool started() const { return started_; }
  uint64_t port() const { return static_cast<uint64_t>(server_.port()); }
  int selections() const { return selections_.load(); }
  int lists() const { return lists_.load(); }

 private:
  std::atomic<int> selections_{0};
  std::atomic<int> lists_{0};
  base::LocalHttpServer server_;
  bool started_ = false;
};

constexpr char kOrdersHosts[] =
    R"([{"ip":"10.0.0.1","port":80,"healthy":true,"enabled":true,"valid":true},
        {"ip":"10.0.0.2","port":80,"healthy":true,"enabled":true,"valid":false},
        {"ip":"10.0.0.3","port":80,"healthy":true,"enabled":false,"valid":true}])";

TEST(RegistryTest, OnlyEnabledAndValidInstancesAreServices) {
  FixedListServer server(kOrdersHosts, milliseconds(0));
  ASSERT_TRUE(server.started());
  auto registry = registryOn(server.port());
  std::vector<ServiceInfo> services = registry->GetServices("orders");
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].Addr, "10.0.0.1:80");
  EXPECT_EQ(services[0].Name, "orders");
  EXPECT_EQ(services[0].Key, "orders@10.0.0.1:80");
  EXPECT_THAT(services[0].Meta, IsEmpty());

  // The subscription's pushes are filtered the same way.
  const int lists = server.lists();
  ASSERT_TRUE(Eventually([&] { return server.lists() >= lists + 3; }));
  EXPECT_THAT(addrs(registry->GetServices("orders")), ElementsAre("10.0.0.1:80"));
  EXPECT_EQ(server.selections(), 1);
}

TEST(RegistryTest, ConcurrentFirstLookupsMakeOneSelection) {
  // The 300 ms delay keeps the first selection open long enough for the other thread to arrive and
  // wait for it.
  FixedListServer server(kOrdersHosts, milliseconds(300));
  auto registry = registryOn(server.port());
  std::vector<ServiceInfo> first, second;
  std::thread a([&] { first = registry->GetServices("orders"); });
  std::thread b([&] { second = registry->GetServices("orders"); });
  a.join();
  b.join();
  EXPECT_EQ(server.selections(), 1);
  EXPECT_THAT(addrs(first), ElementsAre("10.0.0.1:80"));
  EXPECT_THAT(addrs(second), ElementsAre("10.0.0.1:80"));
}

// What the framework logger wrote since CaptureStdout, once its lines are out.
std::string capturedLog() {
  (void)runtime::FlushDescriptorWriters(std::chrono::seconds(10));
  // Also ends the capture, so each call needs its own CaptureStdout before it.
  return testing::internal::GetCapturedStdout();
}

TEST(RegistryTest, FailedSelectionReleasesWaitersAndIsTriedAgain) {
  FixedListServer server("[]", milliseconds(300), /*status=*/500);
  auto registry = registryOn(server.port());
  testing::internal::CaptureStdout();
  // Each list starts with one element, so finding it empty proves that the lookup returned and
  // assigned its result.
  std::vector<ServiceInfo> first{ServiceInfo{}}, second{ServiceInfo{}};
  std::thread a([&] { first = registry->GetServices("orders"); });
  std::thread b([&] { second = registry->GetServices("orders"); });
  a.join();
  b.join();
  std::string log = capturedLog();
  EXPECT_THAT(first, IsEmpty());
  EXPECT_THAT(second, IsEmpty());
  EXPECT_THAT(log, HasSubstr("[ERROR] failed to select instances: nacos: GET "));
  // Both threads shared the one failing selection: the waiter was released with an empty list
  // instead of starting another.
  EXPECT_EQ(server.selections(), 1);

  testing::internal::CaptureStdout();
  EXPECT_THAT(registry->GetServices("orders"), IsEmpty());
  (void)capturedLog();
  // A cached failure would leave the count at one. The second request shows that the name was
  // forgotten after the failure.
  EXPECT_EQ(server.selections(), 2);
}

TEST(RegistryTest, PushesReplaceTheCachedList) {
  Substitute server;
  auto registry = registryOn(server.port());
  // A separate registry with its own client and cache, so the first one can learn of these changes
  // only through the server.
  auto other = registryOn(server.port());

  // No instances yet: an empty list, and the service is followed from now on.
  EXPECT_THAT(registry->GetServices("orders"), IsEmpty());

  ASSERT_TRUE(other->Register(service("orders", "10.0.0.1:80")).ok());
  ASSERT_TRUE(other->Register(service("orders", "10.0.0.2:80")).ok());
  // The two registrations may arrive in separate pushes, so this waits for both before the exact
  // list is compared.
  EXPECT_TRUE(Eventually([&] { return registry->GetServices("orders").size() == 2; }));
  EXPECT_THAT(addrs(registry->GetServices("orders")), ElementsAre("10.0.0.1:80", "10.0.0.2:80"));

  // An empty push empties the cache.
  ASSERT_TRUE(other->Deregister(service("orders", "10.0.0.1:80")).ok());
  ASSERT_TRUE(other->Deregister(service("orders", "10.0.0.2:80")).ok());
  EXPECT_TRUE(Eventually([&] { return registry->GetServices("orders").empty(); }));
}

TEST(RegistryTest, StopEndsTheSubscriptionsAndLogsFailures) {
  Substitute server;
  auto registry = registryOn(server.port());
  auto other = registryOn(server.port());
  EXPECT_THAT(registry->GetServices("orders"), IsEmpty());
  EXPECT_THAT(registry->GetServices("payments"), IsEmpty());
  registry->Stop();
  // A registry still subscribed: its polls show time for the stopped one's to have come.
  EXPECT_THAT(other->GetServices("payments"), IsEmpty());

  ASSERT_TRUE(other->Register(service("orders", "10.0.0.1:80")).ok());
  ASSERT_TRUE(testing_support::ListsPolled(server, 3));
  EXPECT_THAT(registry->GetServices("orders"), IsEmpty());  // no longer updated

  testing::internal::CaptureStdout();
  registry->Stop();
  std::string log = capturedLog();
  EXPECT_THAT(log, HasSubstr("[ERROR] failed to unsubscribe serivce[orders]: "));
  EXPECT_THAT(log, HasSubstr("[ERROR] failed to unsubscribe serivce[payments]: "));
}

}  // namespace
}  // namespace tarvel::nacos
