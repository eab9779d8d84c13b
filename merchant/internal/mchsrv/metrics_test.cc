#include "merchant/internal/mchsrv/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "base/eventually.h"
#include "base/gate.h"
#include "merchant/internal/mchsrv/mchsrv.h"
#include "tarvel/runtime/event_loop.h"
#include "tarvel/runtime/loop_watchdog.h"
#include "tarvel/test_log_capture.h"

namespace mchsrv {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

std::unique_ptr<tarvel::runtime::LoopWatchdog> startWatchdog() {
  auto watchdog = tarvel::runtime::LoopWatchdog::Start({});
  EXPECT_TRUE(watchdog.ok());
  return std::move(watchdog.value);
}

TEST(StartMetricsTest, RefusesTheRpcPortAndMalformedAddresses) {
  auto loops = startWatchdog();
  auto same = StartMetrics("127.0.0.1:9720", 9720, *loops);
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error.text(),
            "metrics_addr \"127.0.0.1:9720\" is on the RPC port 9720: the metrics need a port of "
            "their own");
  auto malformed = StartMetrics("localhost", 9720, *loops);
  ASSERT_FALSE(malformed.ok());
  EXPECT_THAT(malformed.error.text(), HasSubstr("metrics_addr: invalid address \"localhost\""));
}

// Readiness is health until a stop begins, then "stopping" whatever the database says.
TEST(CheckHealthTest, NotServingBeforeRunAndStoppingOnceMarked) {
  EXPECT_EQ(CheckHealth().text(), "not serving");
  EXPECT_EQ(CheckReadiness().text(), "not serving");
  MarkStopping();
  EXPECT_TRUE(Stopping());
  EXPECT_EQ(CheckReadiness().text(), "stopping");
  EXPECT_EQ(CheckHealth().text(), "not serving");
}

// A loop held past a second is logged by its thread's name and counted; liveness fails while
// it is held past the limit and comes back when the loop turns again.
TEST(CheckLivenessTest, AHeldLoopIsLoggedCountedAndFailsLiveness) {
  base::Gate release;  // outlives the loop that waits on it
  auto loops = StartLoopWatchdog();
  ASSERT_TRUE(loops.ok());
  auto loop = tarvel::runtime::EventLoop::Start("held-loop");
  ASSERT_TRUE(loop.ok());
  EXPECT_TRUE(CheckLiveness(*loops.value, std::chrono::milliseconds(200)).ok());
  tarvel::LogCapture captured;
  loop.value->Post([&] { release.Wait(); });
  EXPECT_TRUE(base::Eventually([&] { return loops.value->Stalls() == 1; }));
  EXPECT_THAT(CheckLiveness(*loops.value, std::chrono::milliseconds(200)).text(),
              MatchesRegex("event loop held-loop has not turned for [0-9.]+m?s"));
  EXPECT_TRUE(base::Eventually([&] {
    return captured.Text().find("[ERROR] tarvel.runtime.loop: held-loop has not turned for ") !=
           std::string::npos;
  }));
  release.Open();
  EXPECT_TRUE(base::Eventually(
      [&] { return CheckLiveness(*loops.value, std::chrono::milliseconds(200)).ok(); }));
}

}  // namespace
}  // namespace mchsrv
