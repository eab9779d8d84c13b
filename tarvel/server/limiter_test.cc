#include "tarvel/server/limiter.h"

#include <gtest/gtest.h>

namespace tarvel {
namespace {

using Clock = Limiter::Clock;
using std::chrono::milliseconds;

TEST(LimiterTest, FixedAdmitsUpToItsLimit) {
  Limiter limiter(InFlightLimit::Fixed(2), Clock::now());
  EXPECT_FALSE(limiter.Adaptive());
  EXPECT_TRUE(limiter.TryAcquire());
  EXPECT_TRUE(limiter.TryAcquire());
  EXPECT_FALSE(limiter.TryAcquire());
  EXPECT_EQ(limiter.InFlight(), 2);
  limiter.Release({}, {});
  EXPECT_TRUE(limiter.TryAcquire());
  EXPECT_FALSE(limiter.TryAcquire());
}

// Drives an adaptive limiter with windows in which `per_window` calls of `latency` finish.
class AutoLimiterTest : public ::testing::Test {
 protected:
  void RunWindows(int windows, int per_window, Clock::duration latency) {
    for (int w = 0; w < windows; ++w) {
      for (int i = 0; i < per_window; ++i) {
        now_ += Limiter::kWindow / per_window;
        ASSERT_TRUE(limiter_.TryAcquire());
        limiter_.Release(now_ - latency, now_);
      }
    }
  }

  Clock::time_point now_ = Clock::now();
  Limiter limiter_{InFlightLimit::Auto(), now_};
};

TEST_F(AutoLimiterTest, StartsAtItsFloorAndGrowsToTwiceThroughputTimesLatency) {
  EXPECT_TRUE(limiter_.Adaptive());
  EXPECT_EQ(limiter_.Limit(), Limiter::kMinAutoLimit);
  // 10,000 calls a second of 10 ms: 100 in flight at the knee.
  RunWindows(1, 1000, milliseconds(10));
  EXPECT_EQ(limiter_.Limit(), 2 * Limiter::kMinAutoLimit);  // at most twofold a window
  RunWindows(5, 1000, milliseconds(10));
  EXPECT_NEAR(static_cast<double>(limiter_.Limit()), 200, 2);
}

TEST_F(AutoLimiterTest, FallsWhenThroughputFallsAndStaysWithinItsBounds) {
  RunWindows(10, 1000, milliseconds(10));
  ASSERT_NEAR(static_cast<double>(limiter_.Limit()), 200, 2);
  // The throughput halves at the same latency: the peak decays towards it.
  RunWindows(40, 500, milliseconds(10));
  EXPECT_NEAR(static_cast<double>(limiter_.Limit()), 100, 5);
  // Ten times the throughput: the ceiling.
  RunWindows(10, 10'000, milliseconds(10));
  EXPECT_EQ(limiter_.Limit(), Limiter::kMaxAutoLimit);
  // A trickle of fast calls: the floor.
  RunWindows(40, 20, milliseconds(1));
  EXPECT_EQ(limiter_.Limit(), Limiter::kMinAutoLimit);
}

TEST_F(AutoLimiterTest, NothingFinishingKeepsTheLimit) {
  RunWindows(10, 1000, milliseconds(10));
  const size_t limit = limiter_.Limit();
  // Every admitted call blocks (a stalled database): the limit holds them, nothing grows.
  size_t admitted = 0;
  while (limiter_.TryAcquire()) ++admitted;
  EXPECT_EQ(admitted, limit);
  EXPECT_EQ(limiter_.Limit(), limit);
}

TEST_F(AutoLimiterTest, TheProbeHalvesTheLimitBrieflyAndRemeasuresTheLatency) {
  RunWindows(10, 1000, milliseconds(10));
  ASSERT_NEAR(static_cast<double>(limiter_.Limit()), 200, 2);
  // The service got slower for good: 20 ms calls at the same throughput. The lowest latency
  // seen keeps the limit until the probe measures the new one.
  size_t lowest = limiter_.Limit();
  for (int w = 0; w < Limiter::kProbeEvery; ++w) {
    RunWindows(1, 1000, milliseconds(20));
    lowest = std::min(lowest, limiter_.Limit());
  }
  EXPECT_NEAR(static_cast<double>(lowest), 100, 2);
  EXPECT_NEAR(static_cast<double>(limiter_.Limit()), 400, 2);
}

}  // namespace
}  // namespace tarvel
