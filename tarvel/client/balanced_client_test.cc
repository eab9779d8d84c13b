#include "tarvel/client/balanced_client.h"

#include <gmock/gmock.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "base/gate.h"
#include "tarvel/client/test_registry.h"
#include "tarvel/method_table.h"
#include "tarvel/protocol.h"
#include "tarvel/server/server.h"
#include "tarvel/transport/socket/server_socket.h"

namespace tarvel::client {
namespace {

using google::protobuf::StringValue;
using std::chrono::milliseconds;
using ::testing::HasSubstr;

using base::Gate;

class TestService {
 public:
  base::Error Who(const Context&, const StringValue&, StringValue* reply) const {
    reply->set_value("answered");
    return {};
  }
  base::Error Fail(const Context&, const StringValue&, StringValue*) const {
    return base::Error::New("failed here");
  }
  // Opens entered to show that the call has reached the server, then holds it until the test opens
  // release. A test can so change the registry or the load while a call is known to be running.
  base::Error Slow(const Context&, const StringValue&, StringValue* reply) const {
    entered->Open();
    release->Wait();
    reply->set_value("slow");
    return {};
  }
  std::shared_ptr<Gate> entered = std::make_shared<Gate>();
  std::shared_ptr<Gate> release = std::make_shared<Gate>();
};

// A tarvel server of TestService on 127.0.0.1, as service "svc".
class Instance {
 public:
  explicit Instance(std::string name = "svc") : service(std::make_shared<TestService>()) {
    server = NewServer(std::move(name)).value;
    EXPECT_TRUE(server
                    ->Register(MakeReceiver(std::shared_ptr<const TestService>(service),
                                            {{"Who", &TestService::Who},
                                             {"Fail", &TestService::Fail},
                                             {"Slow", &TestService::Slow}}),
                               {})
                    .ok());
    serving =
        std::async(std::launch::async, [this] { return server->Serve("tcp", "127.0.0.1:0"); });
    // Port 0 lets the system choose the port, so the address can be read only once the server
    // listens; until then it is empty.
    EXPECT_TRUE(base::Eventually([this] { return !server->ListenAddr().empty(); }));
    addr = server->ListenAddr();
  }
  // Close has to come first, as it makes Serve return; waiting before it would block for good.
  ~Instance() {
    server->Close();
    serving.wait();
  }

  std::shared_ptr<TestService> service;
  ServerPtr server;
  std::future<base::Error> serving;
  std::string addr;
};

// An instance whose connections break before any reply: it reads each request, waits `hold`,
// and closes the connection.
class BreakingPeer {
 public:
  explicit BreakingPeer(milliseconds hold = milliseconds(0)) : hold_(hold) {
    EXPECT_TRUE(listener_.Listen("tcp", "127.0.0.1:0").ok());
    thread_ = std::thread([this] {
      for (;;) {
        Accepted accepted = listener_.Accept();
        if (!accepted.error.ok()) return;
        // Counted before the connection closes, so a caller that has seen the break finds its
        // request in the count. A connection closed without a full request adds nothing.
        if (GetProtocol()->DecodeMessage(*accepted.transporter).ok()) ++requests;
        std::this_thread::sleep_for(hold_);
        accepted.transporter->Close();
      }
    });
  }
  // Closing the listener ends the accept loop; without it join would not return. The client must
  // be gone by then, since the thread may still be reading from an idle connection.
  ~BreakingPeer() {
    listener_.Close();
    thread_.join();
  }
  std::string Addr() const { return listener_.Addr(); }

  std::atomic<int> requests{0};

 private:
  const milliseconds hold_;
  socket::ServerSocket listener_;
  std::thread thread_;
};

BalancedClientOptions quickOptions() {
  BalancedClientOptions options;
  options.refresh_interval = milliseconds(10);
  options.retry_safe_methods = {"Who", "Fail", "Slow"};
  // Long enough that an ejected instance stays aside for the rest of a test.
  options.first_ejection = milliseconds(60'000);
  // Raised with the first delay, since the default limit of 10 s lies below it.
  options.max_ejection = milliseconds(60'000);
  return options;
}

std::unique_ptr<BalancedClient> newClient(std::shared_ptr<fakes::ListRegistry> registry,
                                          BalancedClientOptions options = quickOptions()) {
  auto client = BalancedClient::New(std::move(registry), "svc", std::move(options));
  EXPECT_TRUE(client.ok()) << client.error.text();
  return std::move(client.value);
}

// Makes `calls` calls of `method` and counts them by the instance that served them; failed calls
// count under their error text.
std::map<std::string, int> spread(BalancedClient& client, int calls,
                                  std::string_view method = "Who") {
  std::map<std::string, int> count;
  for (int i = 0; i < calls; ++i) {
    StringValue arg, reply;
    std::string served_by;
    base::Error err = client.Call("svc", method, arg, &reply, nullptr, kDefaultTimeout, &served_by);
    // The error text takes precedence, because served_by may also be set when the call failed. A
    // call that succeeded on its second attempt counts once, under the instance of that attempt.
    ++count[err ? err.text() : served_by];
  }
  return count;
}

TEST(BalancedClientTest, SpreadsCallsAndFollowsTheRegistry) {
  Instance a, b, c, d;
  auto registry = std::make_shared<fakes::ListRegistry>();
  registry->Set({a.addr, b.addr, c.addr});
  auto client = newClient(registry);
  // The calls run one after another, so 30 of them make ten full turns over three instances,
  // wherever the turn starts.
  EXPECT_EQ(spread(*client, 30),
            (std::map<std::string, int>{{a.addr, 10}, {b.addr, 10}, {c.addr, 10}}));

  registry->Set({a.addr, c.addr, d.addr});
  // The list held three instances before the change too, so the size alone proves nothing; a call
  // served by d does. Three calls are one full turn.
  EXPECT_TRUE(base::Eventually([&] {
    auto instances = client->Instances();
    return instances.size() == 3 && spread(*client, 3).count(d.addr) == 1;
  }));
  EXPECT_EQ(spread(*client, 30),
            (std::map<std::string, int>{{a.addr, 10}, {c.addr, 10}, {d.addr, 10}}));
}

TEST(BalancedClientTest, NoInstanceFailsAtOnceNamingTheService) {
  auto registry = std::make_shared<fakes::ListRegistry>();
  auto client = newClient(registry);
  StringValue arg, reply;
  base::Error err = client->Call("svc", "Who", arg, &reply);
  EXPECT_EQ(err.text(), "tarvel.client: service \"svc\" has no healthy instance");

  EXPECT_FALSE(BalancedClient::New(registry, "").ok());
  EXPECT_FALSE(BalancedClient::New(nullptr, "svc").ok());
}

TEST(BalancedClientTest, RetriesOnlySafeMethodsWhoseConnectionBroke) {
  struct Case {
    const char* name;
    const char* method;
    bool safe;
    std::string error;  // of the call that met the breaking peer; empty: none failed
  };
  const Case cases[] = {
      {"a safe lookup goes on to the other instance", "Who", true, ""},
      {"an unsafe call is not tried again", "Who", false, "connection"},
      {"an error reply is never tried again", "Fail", true, "failed here"},
  };
  // Each case has its own servers and client, because the first broken call sets the peer aside
  // for that client.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Instance good;
    BreakingPeer breaking;
    auto registry = std::make_shared<fakes::ListRegistry>();
    registry->Set({good.addr, breaking.Addr()});
    BalancedClientOptions options = quickOptions();
    if (!c.safe) options.retry_safe_methods.clear();
    auto client = newClient(registry, options);

    // Two calls in turn: one meets the breaking peer first.
    std::map<std::string, int> count = spread(*client, 2, c.method);
    // With two calls in turn over two instances, one starts at the peer. If it is the first, the
    // peer is already aside when the second comes, so the count is 1 in either order.
    EXPECT_EQ(breaking.requests, 1);
    if (c.error.empty()) {
      EXPECT_EQ(count, (std::map<std::string, int>{{good.addr, 2}}));
    } else if (c.safe) {
      EXPECT_EQ(count, (std::map<std::string, int>{{c.error, 2}}));
    } else {
      ASSERT_EQ(count.size(), 2u);
      EXPECT_EQ(count[good.addr], 1);
      // The map is sorted by text, so the error may be either key. Joining both keys avoids asking
      // which, and an address of digits cannot contain the word.
      EXPECT_THAT(count.rbegin()->first + count.begin()->first, HasSubstr(c.error));
    }
    // The broken instance is set aside: later calls all go to the good one.
    if (c.method == std::string("Who")) {
      EXPECT_EQ(spread(*client, 4), (std::map<std::string, int>{{good.addr, 4}}));
    }
  }
}

TEST(BalancedClientTest, AnInstanceThatNoLongerServesPassesAnyCallOn) {
  Instance good, other("other");
  auto registry = std::make_shared<fakes::ListRegistry>();
  registry->Set({good.addr, other.addr});
  BalancedClientOptions options = quickOptions();
  options.retry_safe_methods.clear();
  auto client = newClient(registry, options);
  // Nothing is marked safe to retry, yet calls whose turn falls on the server registered under
  // another name end on the good one: its refusal shows that they were not run.
  EXPECT_EQ(spread(*client, 4), (std::map<std::string, int>{{good.addr, 4}}));
  // Where no instance serves it, the answer stands.
  StringValue arg, reply;
  registry->Set({other.addr});
  ASSERT_TRUE(base::Eventually([&] { return client->Instances().size() == 1; }));
  EXPECT_EQ(client->Call("svc", "Who", arg, &reply).text(), "can not find service: svc");
}

TEST(BalancedClientTest, TheTimeLimitCoversTheRetry) {
  Instance slow;
  BreakingPeer breaking(milliseconds(3000));
  auto registry = std::make_shared<fakes::ListRegistry>();
  registry->Set({breaking.Addr(), slow.addr});
  auto client = newClient(registry);
  // Ready instances take their turns in address order, starting with the first.
  if (client->Instances().front().addr == slow.addr) {
    // Spends the slow server's turn on a quick call, so that the Slow call below starts at the
    // breaking peer.
    ASSERT_EQ(spread(*client, 1), (std::map<std::string, int>{{slow.addr, 1}}));
  }
  StringValue arg, reply;
  std::string served_by;
  const auto start = std::chrono::steady_clock::now();
  // The peer uses up about 3 s of the 4 s, which leaves the second attempt about 1 s on a server
  // that does not answer until released.
  base::Error err =
      client->Call("svc", "Slow", arg, &reply, nullptr, milliseconds(4000), &served_by);
  const auto took = std::chrono::steady_clock::now() - start;
  slow.service->release->Open();
  EXPECT_EQ(breaking.requests, 1);
  EXPECT_EQ(err, ErrTimeout);
  EXPECT_EQ(served_by, slow.addr);
  // The call ends at its 4 s limit; had the retry a limit of its own, it would end at 7 s.
  EXPECT_LT(took, milliseconds(6000));
}

TEST(BalancedClientTest, ARemovedInstanceFinishesItsCalls) {
  Instance leaving, staying;
  auto registry = std::make_shared<fakes::ListRegistry>();
  registry->Set({leaving.addr});
  auto client = newClient(registry);
  auto slow_call = std::async(std::launch::async, [&] {
    StringValue arg, reply;
    return client->Call("svc", "Slow", arg, &reply, nullptr, milliseconds(30'000));
  });
  leaving.service->entered->Wait();
  registry->Set({staying.addr});
  ASSERT_TRUE(base::Eventually([&] { return spread(*client, 1).count(staying.addr) == 1; }));
  EXPECT_EQ(spread(*client, 5), (std::map<std::string, int>{{staying.addr, 5}}));
  leaving.service->release->Open();
  // Slow is marked safe to retry, but a second attempt on staying would block on that server's own
  // gate, so success means that the first connection lasted.
  EXPECT_TRUE(slow_call.get().ok());
}

TEST(BalancedClientTest, LeastInFlightStepsAroundABusyInstance) {
  Instance busy, idle;
  auto registry = std::make_shared<fakes::ListRegistry>();
  registry->Set({busy.addr});
  BalancedClientOptions options = quickOptions();
  options.policy = BalancePolicy::kLeastInFlight;
  auto client = newClient(registry, options);
  auto slow_call = std::async(std::launch::async, [&] {
    StringValue arg, reply;
    return client->Call("svc", "Slow", arg, &reply, nullptr, milliseconds(30'000));
  });
  busy.service->entered->Wait();
  registry->Set({busy.addr, idle.addr});
  ASSERT_TRUE(base::Eventually([&] {
    return client->Instances().size() == 2 &&
           client->Instances()[0].state == InstanceStatus::State::kReady &&
           client->Instances()[1].state == InstanceStatus::State::kReady;
  }));
  // Busy has 1 call under way and idle 0 at each choice, as each Who call ends before the next
  // starts; round-robin would have split them 3 and 3.
  EXPECT_EQ(spread(*client, 6), (std::map<std::string, int>{{idle.addr, 6}}));
  busy.service->release->Open();
  EXPECT_TRUE(slow_call.get().ok());
}

TEST(BalancedClientTest, RefusedInstancesAreTriedAgainWithGrowingDelays) {
  Instance instance;
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> attempts;  // guarded by mutex
  std::atomic<bool> refuse{true};
  BalancedClientOptions options = quickOptions();
  options.first_ejection = milliseconds(40);
  options.max_ejection = milliseconds(160);
  // The dialer runs on the client's threads and uses these locals by reference; the client,
  // declared later, waits for running dials in its destructor before they go.
  options.dial = [&](const std::string& addr) -> base::Result<std::unique_ptr<Client>> {
    {
      std::lock_guard lock(mutex);
      attempts.push_back(std::chrono::steady_clock::now());
    }
    if (refuse) return base::Error::New("refused");
    return Client::Dial(addr);
  };
  auto registry = std::make_shared<fakes::ListRegistry>();
  registry->Set({instance.addr});
  auto client = newClient(registry, options);
  EXPECT_EQ(client->Instances().front().state, InstanceStatus::State::kEjected);
  EXPECT_THAT(spread(*client, 1).begin()->first, HasSubstr("no healthy instance"));

  ASSERT_TRUE(base::Eventually([&] {
    std::lock_guard lock(mutex);
    return attempts.size() >= 6;
  }));
  refuse = false;
  {
    std::lock_guard lock(mutex);
    const milliseconds least[] = {milliseconds(40), milliseconds(80), milliseconds(160),
                                  milliseconds(160), milliseconds(160)};
    for (size_t i = 0; i < std::size(least); ++i) {
      // The delay doubles from 40 to 80 to 160 ms, where the limit holds it: 320 would be next.
      // Gaps are checked from below only, as a loaded machine can lengthen them.
      EXPECT_GE(attempts[i + 1] - attempts[i], least[i]) << "attempt " << i + 1;
    }
  }
  EXPECT_TRUE(base::Eventually([&] { return spread(*client, 1).count(instance.addr) == 1; }));
}

}  // namespace
}  // namespace tarvel::client
