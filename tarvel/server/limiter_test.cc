#include "tarvel/server/limiter.h"

#include <gtest/gtest.h>

#include <algorithm>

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

// Drives an adaptive limiter through windows of kSteps steps. Each step `concurrency` calls
// (as many as the limit admits) start together and finish `latency` later.
class AutoLimiterTest : public ::testing::Test {
 protected:
  static constexpr int kSteps = 20;

  // Returns how many calls were refused.
  size_t RunWindows(int windows, size_t concurrency, Clock::duration latency) {
    size_t refused = 0;
    for (int step = 0; step < windows * kSteps; ++step) {
      size_t held = 0;
      for (size_t i = 0; i < concurrency; ++i) {
        if (limiter_.TryAcquire()) {
          ++held;
        } else {
          ++refused;
        }
      }
      now_ += Limiter::kWindow / kSteps;
      for (size_t i = 0; i < held; ++i) limiter_.Release(now_ - latency, now_);
    }
    return refused;
  }

  // As RunWindows, against a service that runs `parallel` calls at once, each in `service`:
  // the calls admitted beyond that queue, so the latency grows with the calls admitted.
  // Returns the latency of the last step.
  Clock::duration RunQueued(int windows, size_t demand, size_t parallel, Clock::duration service) {
    Clock::duration latency{};
    for (int step = 0; step < windows * kSteps; ++step) {
      size_t held = 0;
      for (size_t i = 0; i < demand; ++i) held += limiter_.TryAcquire() ? 1 : 0;
      latency =
          service * static_cast<Clock::rep>(std::max<size_t>(1, (held + parallel - 1) / parallel));
      now_ += Limiter::kWindow / kSteps;
      for (size_t i = 0; i < held; ++i) limiter_.Release(now_ - latency, now_);
    }
    return latency;
  }

  Clock::time_point now_ = Clock::now();
  Limiter limiter_{InFlightLimit::Auto(), now_};
};

TEST_F(AutoLimiterTest, LightTrafficKeepsTheFloorWhateverItsLatency) {
  EXPECT_TRUE(limiter_.Adaptive());
  EXPECT_EQ(limiter_.Limit(), Limiter::kMinAutoLimit);
  // Under half the limit in flight: noisy latencies neither grow nor shrink it.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(RunWindows(1, 10, milliseconds(i % 2 == 0 ? 1 : 9)), 0);
  }
  EXPECT_EQ(limiter_.Limit(), Limiter::kMinAutoLimit);
}

TEST_F(AutoLimiterTest, AReachedLimitGrowsWhileTheLatencyHolds) {
  // Demand above the limit, latency noisy around 2 ms (no window more than twice the
  // average): the limit grows until it admits the demand, and then refuses nothing.
  constexpr size_t kDemand = 2 * Limiter::kMinAutoLimit;
  size_t refused_late = 0;
  for (int i = 0; i < 300; ++i) {
    const size_t refused = RunWindows(1, kDemand, milliseconds(i % 2 == 0 ? 1 : 3));
    if (i >= 250) refused_late += refused;
  }
  EXPECT_GE(limiter_.Limit(), kDemand);
  EXPECT_EQ(refused_late, 0);
  // Without pressure it stays there.
  const size_t reached = limiter_.Limit();
  RunWindows(20, 10, milliseconds(2));
  EXPECT_EQ(limiter_.Limit(), reached);
}

TEST_F(AutoLimiterTest, ALatencyRiseShrinksTheLimitAndTheCeilingHolds) {
  RunWindows(400, 2000, milliseconds(1));
  EXPECT_EQ(limiter_.Limit(), Limiter::kMaxAutoLimit);
  // Every call now takes ten times as long (a queue, or a database that stalls): the limit
  // falls window by window to the floor.
  size_t previous = limiter_.Limit();
  for (int i = 0; i < 10; ++i) {
    RunWindows(1, 2000, milliseconds(10));
    EXPECT_LE(limiter_.Limit(), previous);
    previous = limiter_.Limit();
  }
  EXPECT_LT(limiter_.Limit(), Limiter::kMaxAutoLimit / 2);
  RunWindows(40, 2000, milliseconds(10));
  EXPECT_LE(limiter_.Limit(), 2 * Limiter::kMinAutoLimit) << "the calls now take 10 ms";
}

// Demand far over what the service runs at once, for a minute: the calls the limit admits past
// the service's parallelism only queue, so the limit must not follow the latency they bring up
// (the average it compares with would otherwise rise with them, window after window).
TEST_F(AutoLimiterTest, ASustainedOverloadDoesNotRatchetTheLimitUp) {
  RunQueued(100, 2000, 16, milliseconds(1));
  const size_t after_10s = limiter_.Limit();
  const Clock::duration latency = RunQueued(500, 2000, 16, milliseconds(1));
  EXPECT_LE(limiter_.Limit(), after_10s + after_10s / 4);
  EXPECT_LE(limiter_.Limit(), 4 * Limiter::kMinAutoLimit);
  EXPECT_LE(latency, milliseconds(16));
}

TEST_F(AutoLimiterTest, NothingFinishingKeepsTheLimit) {
  RunWindows(100, 100, milliseconds(2));
  const size_t limit = limiter_.Limit();
  ASSERT_GT(limit, Limiter::kMinAutoLimit);
  // Every admitted call blocks (a stalled database): the limit holds them, nothing grows.
  size_t admitted = 0;
  while (limiter_.TryAcquire()) ++admitted;
  EXPECT_EQ(admitted, limit);
  EXPECT_EQ(limiter_.Limit(), limit);
}

}  // namespace
}  // namespace tarvel
