// BalancedClient's answers to the server's refusals: "overloaded" (not run: once elsewhere, and
// the instance is stepped around for a while) and "deadline exceeded" (never retried).
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include "base/eventually.h"
#include "tarvel/client/balanced_client.h"
#include "tarvel/client/test_registry.h"
#include "tarvel/errors.h"
#include "tarvel/server/server.h"

namespace tarvel::client {
namespace {

using google::protobuf::StringValue;
using std::chrono::milliseconds;

// Answers every call with `refusal` as its error, or with success when it is empty, and counts
// the calls.
class RefusingService {
 public:
  explicit RefusingService(std::string refusal) : refusal_(std::move(refusal)) {}
  base::Error Work(const Context&, const StringValue&, StringValue*) const {
    calls.fetch_add(1);
    return refusal_.empty() ? base::Error() : base::Error::New(refusal_);
  }
  mutable std::atomic<int> calls{0};

 private:
  const std::string refusal_;
};

class RefusingInstance {
 public:
  explicit RefusingInstance(std::string refusal)
      : service(std::make_shared<RefusingService>(std::move(refusal))) {
    server = NewServer("svc").value;
    EXPECT_TRUE(
        server->Register(MakeReceiver(service, {{"Work", &RefusingService::Work}}), {}).ok());
    serving =
        std::async(std::launch::async, [this] { return server->Serve("tcp", "127.0.0.1:0"); });
    EXPECT_TRUE(base::Eventually([this] { return !server->ListenAddr().empty(); }));
  }
  ~RefusingInstance() {
    server->Close();
    serving.wait();
  }
  std::string Addr() const { return server->ListenAddr(); }

  std::shared_ptr<RefusingService> service;
  ServerPtr server;
  std::future<base::Error> serving;
};

std::unique_ptr<BalancedClient> clientOf(
    const std::vector<std::string>& addrs, milliseconds cooling,
    std::set<std::string, std::less<>> retry_safe_methods = {}) {
  BalancedClientOptions options;
  options.refresh_interval = milliseconds(10);
  options.overload_cooling = cooling;
  options.retry_safe_methods = std::move(retry_safe_methods);
  auto client =
      BalancedClient::New(std::make_shared<fakes::ListRegistry>(addrs), "svc", std::move(options));
  EXPECT_TRUE(client.ok()) << client.error.text();
  EXPECT_TRUE(base::Eventually([&] {
    for (const InstanceStatus& status : client.value->Instances()) {
      if (status.state != InstanceStatus::State::kReady) return false;
    }
    return true;
  }));
  return std::move(client.value);
}

TEST(BalancedRefusalTest, OverloadedGoesOnceElsewhereAndIsSteppedAroundAfterwards) {
  // A stopping instance's answer is passed on the same way.
  for (const char* refusal : {kOverloaded, kShuttingDown}) {
    SCOPED_TRACE(refusal);
    RefusingInstance shedding(refusal), serving("");
    // Work is not marked safe to retry: the refusal says it never ran, or was given up.
    auto client = clientOf({shedding.Addr(), serving.Addr()}, milliseconds(60'000));
    StringValue arg, reply;
    for (int i = 0; i < 20; ++i) {
      std::string served_by;
      ASSERT_TRUE(
          client->Call("svc", "Work", arg, &reply, nullptr, milliseconds(5000), &served_by).ok());
      EXPECT_EQ(served_by, serving.Addr());
    }
    // Only the first call (at most; the turn may have started elsewhere) met the shedding one.
    EXPECT_LE(shedding.service->calls.load(), 1);
    EXPECT_EQ(serving.service->calls.load(), 20);
  }
}

TEST(BalancedRefusalTest, OverloadedEverywhereIsTheAnswerAfterOneRetry) {
  RefusingInstance first(kOverloaded), second(kOverloaded);
  auto client = clientOf({first.Addr(), second.Addr()}, milliseconds(0));
  StringValue arg, reply;
  EXPECT_EQ(client->Call("svc", "Work", arg, &reply).text(), kOverloaded);
  EXPECT_EQ(first.service->calls.load() + second.service->calls.load(), 2);
}

TEST(BalancedRefusalTest, ALoneCoolingInstanceStillTakesEveryCall) {
  RefusingInstance alone(kOverloaded);
  auto client = clientOf({alone.Addr()}, milliseconds(1));
  StringValue arg, reply;
  // With no other instance the cooling one still takes every call.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(client->Call("svc", "Work", arg, &reply).text(), kOverloaded);
  EXPECT_EQ(alone.service->calls.load(), 3);
}

TEST(BalancedRefusalTest, DeadlineExceededIsNeverRetried) {
  RefusingInstance late(kDeadlineExceeded), other(kDeadlineExceeded);
  // Not even for a method safe to retry: the caller's time is up.
  auto client = clientOf({late.Addr(), other.Addr()}, milliseconds(100), {"Work"});
  StringValue arg, reply;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(client->Call("svc", "Work", arg, &reply).text(), kDeadlineExceeded);
  }
  EXPECT_EQ(late.service->calls.load() + other.service->calls.load(), 4);
}

}  // namespace
}  // namespace tarvel::client
