// Deadlines that callers send ("tarvel_timeout") and the limit of calls in flight, seen through
// a real server and client over loopback.
#include "base/deadline.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "base/gate.h"
#include "tarvel/call_timeout.h"
#include "tarvel/client/client.h"
#include "tarvel/errors.h"
#include "tarvel/metrics/parse.h"
#include "tarvel/runtime/worker_pool.h"
#include "tarvel/server/server.h"
#include "tarvel/server/test_refusal_lines.h"
#include "tarvel/server/test_serving.h"
#include "tarvel/test_log_capture.h"

namespace tarvel {
namespace {

using google::protobuf::StringValue;
using std::chrono::milliseconds;

// Reports the deadline its calls see; Hold blocks until the test lets it go.
class DeadlineService {
 public:
  // The milliseconds left before the context's deadline, and whether the thread's deadline
  // scope holds the same one; "none" without a deadline.
  base::Error Left(const Context& ctx, const StringValue&, StringValue* reply) const {
    ran.fetch_add(1);
    if (ctx.Deadline() == Context::Clock::time_point::max()) {
      reply->set_value(base::CurrentDeadline() == base::kNoDeadline ? "none" : "scope only");
      return {};
    }
    if (base::CurrentDeadline() != ctx.Deadline()) return base::Error::New("scope differs");
    const auto left = std::chrono::ceil<milliseconds>(ctx.Deadline() - Context::Clock::now());
    reply->set_value(std::to_string(left.count()));
    return {};
  }
  base::Error Hold(const Context&, const StringValue&, StringValue*) const {
    ran.fetch_add(1);
    held->Open();
    release->Wait();
    return {};
  }
  base::Error Quick(const Context&, const StringValue&, StringValue*) const {
    ran.fetch_add(1);
    return {};
  }

  // Lets held calls go on; any number of times.
  void Release() {
    std::call_once(released_, [this] { release->Open(); });
  }

  mutable std::atomic<int> ran{0};
  std::shared_ptr<base::Gate> held = std::make_shared<base::Gate>();
  std::shared_ptr<base::Gate> release = std::make_shared<base::Gate>();

 private:
  std::once_flag released_;
};

double metricValue(const std::string& name, const std::map<std::string, std::string>& labels) {
  return metrics::DefaultRegistryValue(name, labels);
}

double callsWithResult(const char* method, const char* result) {
  return metricValue("tarvel_server_calls_total",
                     {{"service", "dl"}, {"method", method}, {"result", result}});
}

runtime::WorkerPoolOptions poolOptions(size_t max_workers) {
  runtime::WorkerPoolOptions options;
  options.max_workers = max_workers;
  return options;
}

// A server of DeadlineService named "dl" with its own worker pool, on its own thread.
class DeadlineServer {
 public:
  explicit DeadlineServer(InFlightLimit limit = {}, size_t max_workers = 100,
                          milliseconds overload_read_delay = ServerOption().overload_read_delay)
      : workers_(poolOptions(max_workers)) {
    ServerOption option;
    option.workers = &workers_;
    option.max_in_flight = limit;
    option.overload_read_delay = overload_read_delay;
    base::Result<ServerPtr> made = NewServer("dl", std::move(option));
    EXPECT_TRUE(made.ok()) << made.error.text();
    server_ = made.value;
    EXPECT_TRUE(server_
                    ->Register(MakeReceiver(service_, {{"Left", &DeadlineService::Left},
                                                       {"Hold", &DeadlineService::Hold},
                                                       {"Quick", &DeadlineService::Quick,
                                                        CallKind::kNonBlocking}}),
                               {})
                    .ok());
    LoopbackServing serving = ServeOnLoopback(server_);
    serving_ = std::move(serving.served);
    client_ = std::move(serving.client);
  }
  ~DeadlineServer() {
    service_->Release();
    client_.reset();
    server_->Close();
    serving_.wait();
  }

  // Sends a call of `method` with `metadata` and no time limit of the client's own.
  std::future<base::Result<MessagePtr>> Go(std::string_view method, const MetaData& metadata = {}) {
    MessagePtr request = GetMessage();
    request->SetService("dl");
    request->SetMethod(method);
    if (!metadata.empty()) request->SetMetaData(metadata);
    request->Data = StringValue().SerializeAsString();
    auto answer = std::make_shared<std::promise<base::Result<MessagePtr>>>();
    std::future<base::Result<MessagePtr>> got = answer->get_future();
    client_->Go(std::move(request),
                [answer](base::Result<MessagePtr> reply) { answer->set_value(std::move(reply)); });
    return got;
  }

  DeadlineService& service() { return *service_; }
  client::Client& client() { return *client_; }

 private:
  runtime::WorkerPool workers_;
  const std::shared_ptr<DeadlineService> service_ = std::make_shared<DeadlineService>();
  ServerPtr server_;
  std::future<base::Error> serving_;
  std::unique_ptr<client::Client> client_;
};

std::string answered(std::future<base::Result<MessagePtr>> reply) {
  base::Result<MessagePtr> got = reply.get();
  if (!got.ok()) return "failed: " + got.error.text();
  std::string text = got.value->GetStatus() == StatusOK ? "" : got.value->GetError();
  if (text.empty()) {
    StringValue value;
    value.ParseFromString(got.value->Data);
    text = value.value();
  }
  PutMessage(std::move(got.value));
  return text;
}

TEST(CallDeadlineTest, TheCallersTimeLimitBecomesTheCallsDeadline) {
  DeadlineServer running;
  StringValue arg, out;
  ASSERT_TRUE(running.client().Call("dl", "Left", arg, &out, nullptr, milliseconds(60'000)).ok());
  const int left = std::stoi(out.value());
  EXPECT_GT(left, 30'000);
  EXPECT_LE(left, 60'000);

  // Without the key, and with values not believed, the call has no deadline; the bad values
  // are counted.
  EXPECT_EQ(answered(running.Go("Left")), "none");
  const double malformed_before = metricValue("tarvel_server_malformed_timeouts_total", {});
  for (const char* bad : {"", "0", "-1", "soon", "99999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(answered(running.Go("Left", {{std::string(kTimeoutKey), bad}})), "none");
  }
  EXPECT_EQ(metricValue("tarvel_server_malformed_timeouts_total", {}), malformed_before + 5);
}

TEST(CallDeadlineTest, ACallWhoseDeadlinePassedWhileItWaitedForAWorkerIsNotRun) {
  DeadlineServer running(InFlightLimit::None(), /*max_workers=*/1);
  DeadlineService& service = running.service();
  auto holding = running.Go("Hold");
  service.held->Wait();
  const double deadline_before = callsWithResult("Left", "deadline");
  auto late = running.Go("Left", {{std::string(kTimeoutKey), "20"}});
  // The only worker is busy past the waiting call's deadline.
  std::this_thread::sleep_for(milliseconds(100));
  service.Release();
  EXPECT_EQ(answered(std::move(late)), kDeadlineExceeded);
  EXPECT_EQ(answered(std::move(holding)), "");
  EXPECT_EQ(service.ran.load(), 1);
  EXPECT_TRUE(
      base::Eventually([&] { return callsWithResult("Left", "deadline") == deadline_before + 1; }));
}

TEST(InFlightLimitTest, CallsOverTheLimitAreRefusedAtOnceAndNeverRun) {
  DeadlineServer running(InFlightLimit::Fixed(1));
  DeadlineService& service = running.service();
  EXPECT_EQ(metricValue("tarvel_server_in_flight_limit", {}), 1);
  auto holding = running.Go("Hold");
  service.held->Wait();
  const double overloaded_before = callsWithResult("Left", "overloaded");

  EXPECT_EQ(answered(running.Go("Left")), kOverloaded);
  EXPECT_EQ(service.ran.load(), 1);
  EXPECT_EQ(callsWithResult("Left", "overloaded"), overloaded_before + 1);
  // Calls served on the loop are not limited.
  EXPECT_EQ(answered(running.Go("Quick")), "");
  EXPECT_TRUE(running.client().Echo().ok());

  service.Release();
  EXPECT_EQ(answered(std::move(holding)), "");
  // The slot is free again once the held call has ended.
  EXPECT_TRUE(base::Eventually([&] { return answered(running.Go("Left")) == "none"; }));
}

// A flood of refusals is counted call by call, but logged in a few lines: the first one, then one
// a second with the count left out, and at Close the count still unreported.
TEST(InFlightLimitTest, RefusalsAreEachCountedButTheirLinesCoalesced) {
  LogCapture capture;
  constexpr int kRefused = 300;
  {
    DeadlineServer running(InFlightLimit::Fixed(1));
    auto holding = running.Go("Hold");
    running.service().held->Wait();
    const double overloaded_before = callsWithResult("Left", "overloaded");
    std::vector<std::future<base::Result<MessagePtr>>> refused;
    for (int i = 0; i < kRefused; ++i) refused.push_back(running.Go("Left"));
    for (auto& reply : refused) EXPECT_EQ(answered(std::move(reply)), kOverloaded);
    EXPECT_TRUE(base::Eventually([&] {
      return callsWithResult("Left", "overloaded") == overloaded_before + kRefused;
    }));
    running.service().Release();
    EXPECT_EQ(answered(std::move(holding)), "");
  }
  int lines = 0;
  EXPECT_EQ(OccurrencesLogged(capture.Text(),
                              "tarvel.server.writeErrorResponse: server.requestHandle: "
                              "tarvel.server: overloaded",
                              lines),
            kRefused);
  EXPECT_LE(lines, 10);
}

// While the limit refuses calls, a connection that becomes readable is read once the read delay
// has passed: the calls it sent meanwhile wait for that read, then are all answered.
TEST(InFlightLimitTest, WhileTheLimitRefusesAConnectionIsReadAfterTheReadDelay) {
  constexpr milliseconds kDelay{300};
  DeadlineServer running(InFlightLimit::Fixed(1), 100, kDelay);
  auto holding = running.Go("Hold");
  running.service().held->Wait();
  EXPECT_EQ(answered(running.Go("Left")), kOverloaded);

  const auto sent = std::chrono::steady_clock::now();
  std::vector<std::future<base::Result<MessagePtr>>> quick;
  for (int i = 0; i < 3; ++i) quick.push_back(running.Go("Quick"));
  for (auto& reply : quick) EXPECT_EQ(answered(std::move(reply)), "");
  EXPECT_GE(std::chrono::steady_clock::now() - sent, kDelay);

  running.service().Release();
  EXPECT_EQ(answered(std::move(holding)), "");
}

TEST(InFlightLimitTest, TheSettingsText) {
  EXPECT_EQ(ParseInFlightLimit("auto").value.kind, InFlightLimit::Kind::kAuto);
  EXPECT_EQ(ParseInFlightLimit("0").value.kind, InFlightLimit::Kind::kNone);
  const base::Result<InFlightLimit> fixed = ParseInFlightLimit("200");
  ASSERT_TRUE(fixed.ok());
  EXPECT_EQ(fixed.value.kind, InFlightLimit::Kind::kFixed);
  EXPECT_EQ(fixed.value.fixed, 200);
  for (const char* bad : {"", "-1", "1.5", "Auto", "10 ", "many"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseInFlightLimit(bad).error.text(),
              std::string("max_in_flight: want a whole number or auto, got \"") + bad + "\"");
  }
}

}  // namespace
}  // namespace tarvel
