#include "tarvel/metrics/server_metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "tarvel/metrics/parse.h"
#include "tarvel/metrics/registry.h"

namespace tarvel::metrics {
namespace {

double calls(const std::string& method, const std::string& result) {
  return DefaultRegistryValue("tarvel_server_calls_total",
                              {{"service", "read-svc"}, {"method", method}, {"result", result}});
}

double observed(const std::string& method) {
  return DefaultRegistryValue("tarvel_server_call_duration_seconds_count",
                              {{"service", "read-svc"}, {"method", method}});
}

double inFlight() { return DefaultRegistryValue("tarvel_server_calls_in_flight"); }

void finishCall(const char* method, CallResult result) {
  CallScope call;
  call.Identify("read-svc", method);
  call.Ended(result);
}

// The calls one read brings and the loop finishes before the read's end are counted together
// at its end, each kind (method and result) by itself, however many kinds there are.
TEST(ServerMetricsTest, CallsFinishedWithinTheirReadAreCountedAtItsEnd) {
  SetEnabled(true);
  const double in_flight_before = inFlight();
  OnRequestsRead();
  for (int i = 0; i < 3; ++i) finishCall("A", CallResult::kOk);
  finishCall("A", CallResult::kError);
  for (const char* method : {"B", "C", "D", "E"}) finishCall(method, CallResult::kDeadline);
  EXPECT_EQ(inFlight() - in_flight_before, 6) << "the calls of the first four kinds wait";
  EXPECT_EQ(calls("A", "ok"), 0);
  EXPECT_EQ(calls("E", "deadline"), 1) << "a kind beyond those kept is counted at once";
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  OnRequestsHandled();

  EXPECT_EQ(inFlight(), in_flight_before);
  EXPECT_EQ(calls("A", "ok"), 3);
  EXPECT_EQ(calls("A", "error"), 1);
  EXPECT_EQ(observed("A"), 4);
  for (const char* method : {"B", "C", "D", "E"}) {
    EXPECT_EQ(calls(method, "deadline"), 1) << method;
    EXPECT_EQ(observed(method), 1) << method;
  }
  // The duration runs from the read to its end: none of A's four observations is below 2 ms.
  const auto samples = ParseExposition(Registry::Default().Expose());
  ASSERT_TRUE(samples.ok()) << samples.error.text();
  const HistogramSnapshot a =
      HistogramFromSamples(samples.value, "tarvel_server_call_duration_seconds",
                           {{"service", "read-svc"}, {"method", "A"}});
  EXPECT_GE(a.sum, 4 * 0.002);
}

// A call started outside a read, or by an earlier read and finished after it, is counted when
// it finishes.
TEST(ServerMetricsTest, CallsNotFinishedWithinTheirReadAreCountedAtOnce) {
  SetEnabled(true);
  finishCall("F", CallResult::kOk);
  EXPECT_EQ(calls("F", "ok"), 1);

  OnRequestsRead();
  auto started_in_read = std::make_unique<CallScope>();
  started_in_read->Identify("read-svc", "G");
  started_in_read->Succeeded();
  OnRequestsHandled();
  OnRequestsRead();  // the next read: the call of the first finishes during it
  started_in_read.reset();
  EXPECT_EQ(calls("G", "ok"), 1);
  OnRequestsHandled();
  EXPECT_EQ(calls("G", "ok"), 1);
}

}  // namespace
}  // namespace tarvel::metrics
