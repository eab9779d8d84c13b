#include "base/deadline.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

using std::chrono::milliseconds;

TEST(DeadlineTest, TimeLimitIsTheShorterOfTheOwnLimitAndTheTimeLeft) {
  EXPECT_EQ(CurrentDeadline(), kNoDeadline);
  EXPECT_EQ(TimeLimit(milliseconds(0)).value, milliseconds(0));
  EXPECT_EQ(TimeLimit(milliseconds(-3)).value, milliseconds(0));
  EXPECT_EQ(TimeLimit(milliseconds(700)).value, milliseconds(700));
  {
    const DeadlineScope scope(DeadlineClock::now() + std::chrono::hours(1));
    // No limit of its own, or a longer one: the time left, rounded up.
    const Result<milliseconds> left = TimeLimit(milliseconds(0));
    ASSERT_TRUE(left.ok());
    EXPECT_GT(left.value, std::chrono::minutes(59));
    // The deadline was set a whole hour after an earlier clock reading, so even rounded up the
    // time left cannot exceed one hour.
    EXPECT_LE(left.value, std::chrono::hours(1));
    EXPECT_EQ(TimeLimit(std::chrono::hours(2)).value, left.value);
    EXPECT_EQ(TimeLimit(milliseconds(700)).value, milliseconds(700));
    {
      // A deadline already past fails every request for time, even one without its own limit.
      // Leaving this block brings the outer hour back.
      const DeadlineScope inner(DeadlineClock::now() - milliseconds(1));
      EXPECT_TRUE(TimeLimit(milliseconds(700)).error.Is(ErrDeadlineExceeded));
      EXPECT_TRUE(TimeLimit(milliseconds(0)).error.Is(ErrDeadlineExceeded));
    }
    EXPECT_TRUE(TimeLimit(milliseconds(0)).ok());
  }
  EXPECT_EQ(CurrentDeadline(), kNoDeadline);
}

TEST(DeadlineTest, EachThreadHasItsOwn) {
  const DeadlineScope scope(DeadlineClock::now());
  DeadlineClock::time_point other{};
  // Joining first makes the write to other complete before it is read below.
  std::thread([&] { other = CurrentDeadline(); }).join();
  EXPECT_EQ(other, kNoDeadline);
  EXPECT_NE(CurrentDeadline(), kNoDeadline);
}

// A watcher that records the moment it was told of.
struct RecordingWatcher : Cancellation::Watcher {
  void OnCancelled(DeadlineClock::time_point at) override {
    ++calls;
    told = at;
  }
  int calls = 0;
  DeadlineClock::time_point told = kNoDeadline;
};

TEST(CancellationTest, BringsTheDeadlineForwardAndTellsTheWatchersOnce) {
  Cancellation cancellation;
  RecordingWatcher watching, unwatched;
  cancellation.Watch(&watching);
  cancellation.Watch(&unwatched);
  Cancellation::Unwatch(&unwatched);
  const DeadlineScope scope(DeadlineClock::now() + std::chrono::hours(1), &cancellation);
  EXPECT_TRUE(TimeLimit(milliseconds(0)).ok());
  EXPECT_EQ(CurrentCancellation(), &cancellation);
  {
    // A scope of its own deadline keeps the work's cancellation.
    const DeadlineScope inner(DeadlineClock::now() + std::chrono::hours(2));
    EXPECT_EQ(CurrentCancellation(), &cancellation);
  }

  EXPECT_TRUE(cancellation.Cancel());
  EXPECT_FALSE(cancellation.Cancel());
  EXPECT_TRUE(cancellation.Cancelled());
  EXPECT_EQ(watching.calls, 1);
  EXPECT_EQ(watching.told, cancellation.CancelledAt());
  EXPECT_EQ(unwatched.calls, 0);
  EXPECT_EQ(CurrentDeadline(), cancellation.CancelledAt());
  EXPECT_LE(CurrentDeadline(), DeadlineClock::now());
  EXPECT_TRUE(TimeLimit(milliseconds(700)).error.Is(ErrDeadlineExceeded));
  // A wait that starts after the cancellation is told at once.
  RecordingWatcher late;
  cancellation.Watch(&late);
  EXPECT_EQ(late.calls, 1);
}

TEST(CancellationTest, WatchersOutlivingItAreLetGo) {
  RecordingWatcher watching;
  {
    Cancellation cancellation;
    cancellation.Watch(&watching);
  }
  Cancellation::Unwatch(&watching);
  EXPECT_EQ(watching.calls, 0);
  EXPECT_EQ(CurrentCancellation(), nullptr);
}

}  // namespace
}  // namespace base
