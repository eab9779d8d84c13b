// What dialing costs when the naming service lists many instances: at most max_dials dials
// under way, each on a thread of its own, served first due first dialed, and no failure when
// the system refuses a thread.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "base/http_client.h"
#include "base/thread_count.h"
#include "tarvel/client/balanced_client.h"
#include "tarvel/client/instance_set.h"
#include "tarvel/registry/nacos/registry.h"
#include "tarvel/runtime/loop_group.h"
#include "tarvel/runtime/thread.h"
#include "tarvel/test_log_capture.h"
#include "tarvel/transport/socket/server_socket.h"
#include "tarvel/util/test_netns.h"
#include "tools/devstack/nacos/naming_server.h"

namespace tarvel::client {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

// A dialer that holds every dial until released, and counts the dials under way.
class HeldDials {
 public:
  base::Result<std::unique_ptr<Client>> Dial(const std::string& addr) {
    std::unique_lock lock(mutex_);
    order_.push_back(addr);
    peak_ = std::max(peak_, ++under_way_);
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    --under_way_;
    return base::Error::New("refused");
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool AwaitUnderWay(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return under_way_ == count; });
  }
  int Peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }
  int UnderWay() {
    std::lock_guard lock(mutex_);
    return under_way_;
  }
  std::vector<std::string> Order() {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  int under_way_ = 0;
  int peak_ = 0;
  std::vector<std::string> order_;
};

std::vector<std::string> addrsOf(int count) {
  std::vector<std::string> addrs;
  for (int i = 0; i < count; ++i) addrs.push_back(fmt::format("10.9.{}.{}:80", i / 200, i % 200));
  std::sort(addrs.begin(), addrs.end());
  return addrs;
}

int stateCount(const InstanceSet& set, InstanceStatus::State state) {
  const std::vector<InstanceStatus> list = set.Instances();
  return static_cast<int>(std::count_if(list.begin(), list.end(),
                                        [&](const auto& status) { return status.state == state; }));
}

TEST(DialBoundTest, AtMostMaxDialsRunAndTheRestWaitTheirTurn) {
  HeldDials held;
  InstanceSetOptions options;
  options.max_dials = 4;
  options.first_ejection = milliseconds(60'000);
  options.max_ejection = milliseconds(60'000);
  options.dial = [&](const std::string& addr) { return held.Dial(addr); };
  std::atomic<int> wakes{0};
  options.wake = [&] { ++wakes; };
  const std::vector<std::string> addrs = addrsOf(50);
  {
    InstanceSet set(options);
    set.SetAddresses(addrs);
    set.Maintain(InstanceSet::Clock::now());
    ASSERT_TRUE(held.AwaitUnderWay(4));
    // Maintain again while the four hang: nothing is dialed twice, nothing more at once.
    set.Maintain(InstanceSet::Clock::now());
    EXPECT_EQ(held.UnderWay(), 4);
    held.Release();
    EXPECT_TRUE(
        base::Eventually([&] { return stateCount(set, InstanceStatus::State::kEjected) == 50; }));
    EXPECT_EQ(held.Peak(), 4);
    std::vector<std::string> dialed = held.Order();
    std::sort(dialed.begin(), dialed.end());
    EXPECT_EQ(dialed, addrs);
  }
  EXPECT_EQ(wakes.load(), 50);
}

// An instance due again goes behind those already waiting, so that a few failing instances
// that come back quickly cannot keep the others from their turn.
TEST(DialBoundTest, AnInstanceDueAgainQueuesBehindTheWaitingOnes) {
  const std::vector<std::string> addrs = addrsOf(5);
  std::mutex mutex;
  std::vector<std::string> order;
  std::unique_ptr<InstanceSet> set;
  InstanceSetOptions options;
  options.max_dials = 1;
  options.first_ejection = milliseconds(1);
  options.dial = [&](const std::string& addr) -> base::Result<std::unique_ptr<Client>> {
    size_t dialed = 0;
    {
      std::lock_guard lock(mutex);
      order.push_back(addr);
      dialed = order.size();
    }
    // The first instance has failed by now: due again, it is queued behind the other three.
    if (dialed == 2) set->Maintain(InstanceSet::Clock::now() + std::chrono::hours(1));
    return base::Error::New("refused");
  };
  set = std::make_unique<InstanceSet>(options);
  set->SetAddresses(addrs);
  set->Maintain(InstanceSet::Clock::now());
  EXPECT_TRUE(base::Eventually([&] {
    std::lock_guard lock(mutex);
    return order.size() == 6;
  }));
  set.reset();
  EXPECT_THAT(order,
              ::testing::ElementsAre(addrs[0], addrs[1], addrs[2], addrs[3], addrs[4], addrs[0]));
}

TEST(DialBoundTest, TheDestructorWaitsForTheRunningDialsAndDropsTheQueued) {
  HeldDials held;
  InstanceSetOptions options;
  options.max_dials = 2;
  options.dial = [&](const std::string& addr) { return held.Dial(addr); };
  auto set = std::make_unique<InstanceSet>(options);
  set->SetAddresses(addrsOf(10));
  set->Maintain(InstanceSet::Clock::now());
  ASSERT_TRUE(held.AwaitUnderWay(2));
  std::thread release([&] {
    std::this_thread::sleep_for(milliseconds(50));
    held.Release();
  });
  set.reset();
  release.join();
  EXPECT_EQ(held.Order().size(), 2u);
}

TEST(DialBoundTest, ARefusedThreadDelaysTheDialsAndFailsNothing) {
  std::atomic<bool> refuse{true};
  std::atomic<int> dials{0};
  InstanceSetOptions options;
  options.max_dials = 3;
  options.first_ejection = milliseconds(50);
  options.dial = [&](const std::string&) -> base::Result<std::unique_ptr<Client>> {
    ++dials;
    return base::Error::New("refused");
  };
  options.start_thread = [&](std::function<void()> body) -> base::Error {
    if (refuse) return base::Error::New("failed to start thread: Resource temporarily unavailable");
    return runtime::StartDetachedThread(1 << 20, std::move(body));
  };
  InstanceSet set(options);
  set.SetAddresses(addrsOf(5));
  const InstanceSet::Clock::time_point now = InstanceSet::Clock::now();
  std::string log;
  {
    LogCapture capture;
    // No thread at all: Maintain asks to be run again soon, and the dials wait.
    EXPECT_LE(set.Maintain(now), now + options.first_ejection);
    set.AwaitDials(now + milliseconds(10));
    EXPECT_LE(set.Maintain(now), now + options.first_ejection);  // logged once
    log = capture.Text();
  }
  EXPECT_EQ(stateCount(set, InstanceStatus::State::kConnecting), 5);
  EXPECT_EQ(dials.load(), 0);
  EXPECT_THAT(log, HasSubstr("tarvel.client.dial: failed to start thread: Resource temporarily "
                             "unavailable; 5 dials wait for a dial thread"));
  EXPECT_EQ(log.find("tarvel.client.dial", log.find("tarvel.client.dial") + 1), std::string::npos);

  refuse = false;
  set.Maintain(InstanceSet::Clock::now());
  EXPECT_TRUE(base::Eventually([&] { return dials.load() == 5; }));
}

// Registers `addr` as an instance of "svc" that lives without beats.
bool registerInstance(base::HttpClient& http, const std::string& naming_url, const std::string& ip,
                      int port) {
  base::HttpRequest request{
      "POST",
      fmt::format("{}/nacos/v1/ns/instance?serviceName=svc&ip={}&port={}&ephemeral=false",
                  naming_url, ip, port),
      "", "", milliseconds(5000)};
  base::Result<base::HttpResponse> answer = http.Do(request);
  return answer.ok() && answer.value.status == 200;
}

// The peak of the process's thread count while `busy()` holds (at most 20 s).
template <typename Busy>
size_t peakThreadsWhile(Busy busy) {
  size_t peak = 0;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (busy() && std::chrono::steady_clock::now() < limit) {
    peak = std::max(peak, base::ThreadCount());
    std::this_thread::sleep_for(milliseconds(2));
  }
  return peak;
}

// A naming server lists 240 instances on addresses that never answer (in a namespace of the
// test's own, on a link where nobody is), and one listening instance that sorts after them.
TEST(DialBoundTest, SilentInstancesOfTheNamingServerCostAtMostMaxDialsThreads) {
  if (!util::InPrivateNetns()) {
    EXPECT_EQ(util::RerunInPrivateNetns("10.1.2.3/24"), 0);
    return;
  }
  constexpr int kMaxDials = 8;
  constexpr int kSilent = 240;
  devstack::nacos::NamingServer naming({});
  ASSERT_TRUE(naming.Start("127.0.0.1", 0));
  base::HttpClient http;
  for (int i = 0; i < kSilent; ++i) {
    ASSERT_TRUE(
        registerInstance(http, naming.Url(), fmt::format("10.1.2.{}", 100 + i / 2), 9000 + i % 2));
  }
  socket::ServerSocket listening;
  ASSERT_TRUE(listening.Listen("tcp", "10.1.2.3:0").ok());
  const std::string listening_addr = listening.Addr();
  ASSERT_TRUE(registerInstance(http, naming.Url(), "10.1.2.3",
                               std::stoi(listening_addr.substr(listening_addr.find(':') + 1))));

  nacos::ClientConfig config;
  config.timeout = milliseconds(2000);
  config.listen_interval = milliseconds(50);
  auto registry = nacos::NewRegistry(
      config, {nacos::ServerConfig{"127.0.0.1", static_cast<uint64_t>(naming.port())}});
  ASSERT_TRUE(registry.ok()) << registry.error.text();
  ASSERT_EQ(registry.value->GetServices("svc").size(), static_cast<size_t>(kSilent + 1));
  ASSERT_TRUE(runtime::SharedLoopGroup().ok());
  const size_t before = base::ThreadCount();

  BalancedClientOptions options;
  options.max_dials = kMaxDials;
  options.connection.dial_timeout = milliseconds(150);
  options.first_ejection = milliseconds(60'000);
  options.max_ejection = milliseconds(60'000);
  std::atomic<bool> made{false};
  std::unique_ptr<BalancedClient> client;
  std::thread maker([&] {
    auto made_client = BalancedClient::New(registry.value, "svc", options);
    ASSERT_TRUE(made_client.ok()) << made_client.error.text();
    client = std::move(made_client.value);
    made = true;
  });
  // While New runs, and then until every instance has been tried once.
  const size_t peak = peakThreadsWhile([&] {
    if (!made) return true;
    const std::vector<InstanceStatus> list = client->Instances();
    return std::any_of(list.begin(), list.end(), [](const InstanceStatus& status) {
      return status.state == InstanceStatus::State::kConnecting;
    });
  });
  maker.join();
  ASSERT_TRUE(client);
  const std::vector<InstanceStatus> list = client->Instances();
  EXPECT_EQ(std::count_if(list.begin(), list.end(),
                          [](const InstanceStatus& status) {
                            return status.state == InstanceStatus::State::kEjected;
                          }),
            kSilent);
  EXPECT_EQ(list.back().addr, listening_addr);
  EXPECT_EQ(list.back().state, InstanceStatus::State::kReady);
  // The dial threads, the maker, the maintainer and the sampler's own: never one per instance.
  EXPECT_LE(peak, before + kMaxDials + 4);
  EXPECT_GE(peak, before + kMaxDials);
  client.reset();
  EXPECT_TRUE(base::Eventually([&] { return base::ThreadCount() <= before; }));
}

}  // namespace
}  // namespace tarvel::client
