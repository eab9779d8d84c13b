// The stop: withdrawn first, serving on for the stop delay, refusing what arrives once the
// listener is closed, and giving up on the calls still running after the stop timeout.
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "tarvel/client/client.h"
#include "tarvel/errors.h"
#include "tarvel/registry.h"
#include "tarvel/runtime/sleep.h"
#include "tarvel/server/connection.h"
#include "tarvel/server/server.h"

namespace tarvel {
namespace {

using google::protobuf::StringValue;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class StopService {
 public:
  base::Error Echo(const Context&, const StringValue& arg, StringValue* reply) const {
    echoes->fetch_add(1);
    reply->set_value(arg.value());
    return {};
  }
  // Waits until its deadline or its cancellation.
  runtime::Async<base::Error> Park(const Context&, const StringValue&, StringValue*) const {
    parked->fetch_add(1);
    base::Error slept = co_await runtime::SleepUntil(base::kNoDeadline);
    if (slept.Is(base::ErrDeadlineExceeded)) given_up->fetch_add(1);
    co_return slept;
  }

  std::shared_ptr<std::atomic<int>> echoes = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> parked = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> given_up = std::make_shared<std::atomic<int>>(0);
};

// Records when the server withdrew.
class WithdrawalRegistry : public Registry {
 public:
  base::Error Register(const ServiceInfo&) override { return {}; }
  base::Error Deregister(const ServiceInfo&) override {
    std::lock_guard lock(mutex_);
    withdrawn_ = Clock::now();
    return {};
  }
  std::vector<ServiceInfo> GetServices(const std::string&) override { return {}; }
  void Stop() override {}

  Clock::time_point Withdrawn() const {
    std::lock_guard lock(mutex_);
    return withdrawn_;
  }

 private:
  mutable std::mutex mutex_;
  Clock::time_point withdrawn_{};  // GUARDED_BY(mutex_)
};

constexpr milliseconds kDelay{1000};
constexpr milliseconds kTimeout{400};
constexpr milliseconds kLastReplies{200};

base::Result<std::unique_ptr<client::Client>> dial(const std::string& addr) {
  return client::Client::Dial(addr);
}

std::string call(client::Client& client, std::string_view method) {
  StringValue arg, reply;
  arg.set_value("v");
  base::Error err = client.Call("stop", method, arg, &reply, nullptr, milliseconds(10'000));
  return err ? err.text() : reply.value();
}

TEST(StopTest, WithdrawsFirstServesOnThenRefusesAndGivesUpOnTheRest) {
  auto registry = std::make_shared<WithdrawalRegistry>();
  const std::shared_ptr<Registry> saved = GetRegistry();
  RegisterRegistry(registry);
  ServerOption option;
  option.stop_delay = kDelay;
  option.stop_timeout = kTimeout;
  option.close_reply_timeout = kLastReplies;
  auto service = std::make_shared<StopService>();
  ServerPtr server = NewServer("stop", std::move(option)).value;
  ASSERT_TRUE(
      server
          ->Register(MakeReceiver(std::shared_ptr<const StopService>(service),
                                  {{"Echo", &StopService::Echo}, {"Park", &StopService::Park}}),
                     {})
          .ok());
  std::future<base::Error> serving =
      std::async(std::launch::async, [&] { return server->Serve("tcp", "127.0.0.1:0"); });
  ASSERT_TRUE(base::Eventually([&] { return !server->ListenAddr().empty(); }));
  const std::string addr = server->ListenAddr();
  auto open = dial(addr);
  ASSERT_TRUE(open.ok());
  // The parked call has a connection of its own: a load call written after the server closed
  // a shared one would fail with a broken pipe before its reply was read.
  auto parking = dial(addr);
  ASSERT_TRUE(parking.ok());
  std::future<std::string> parked =
      std::async(std::launch::async, [&] { return call(*parking.value, "Park"); });
  ASSERT_TRUE(base::Eventually([&] { return service->parked->load() == 1; }));

  // A load of calls all through the stop: each is answered, or refused as shutting down.
  std::atomic<bool> stop_load{false};
  std::atomic<int> answered{0}, refused{0}, other{0};
  std::vector<std::thread> load;
  for (int i = 0; i < 4; ++i) {
    load.emplace_back([&] {
      while (!stop_load.load()) {
        const std::string got = call(*open.value, "Echo");
        if (got == "v") {
          ++answered;
        } else if (got == kShuttingDown) {
          ++refused;
        } else {
          ++other;
          return;  // the connection closed at the end of the stop
        }
      }
    });
  }

  const Clock::time_point signalled = Clock::now();
  std::future<base::Error> closing =
      std::async(std::launch::async, [&] { return server->Close(); });
  ASSERT_TRUE(base::Eventually([&] { return registry->Withdrawn() != Clock::time_point{}; }));
  EXPECT_LT(registry->Withdrawn() - signalled, kDelay / 2);
  // Withdrawn, it still serves new callers until the delay is over.
  auto during_delay = dial(addr);
  ASSERT_TRUE(during_delay.ok());
  EXPECT_EQ(call(*during_delay.value, "Echo"), "v");
  EXPECT_LT(Clock::now() - signalled, kDelay);

  // Then its listener closes, and a call on an open connection is refused without running.
  ASSERT_TRUE(base::Eventually([&] { return !dial(addr).ok(); }));
  const int echoes = service->echoes->load();
  EXPECT_EQ(call(*during_delay.value, "Echo"), kShuttingDown);
  EXPECT_LE(service->echoes->load(), echoes + 4);  // the load's calls already under way

  // The parked call outlives the timeout: given up, answered shutting down.
  EXPECT_EQ(parked.get(), kShuttingDown);
  EXPECT_EQ(service->given_up->load(), 1);
  EXPECT_GE(Clock::now() - signalled, kDelay + kTimeout);
  EXPECT_TRUE(closing.get().ok());
  EXPECT_LT(Clock::now() - signalled, kDelay + kTimeout + 2 * kLastReplies + milliseconds(2000));
  EXPECT_EQ(serving.get(), ErrShutdown);
  // And the connections are closed.
  EXPECT_TRUE(base::Eventually([] { return Connection::Live() == 0; }));
  stop_load.store(true);
  for (std::thread& t : load) t.join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_GT(refused.load(), 0);
  RegisterRegistry(saved);
}

}  // namespace
}  // namespace tarvel
