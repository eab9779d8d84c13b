/*
 * Checks how TimeLimit combines a limit with the thread's deadline, how nested scopes restore the
 * previous one, and that a deadline stays on its thread. Wide margins of an hour keep the checks
 * independent of scheduling delays.
 */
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

}  // namespace
}  // namespace base
