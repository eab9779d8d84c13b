/*
 * Keeps one deadline per thread, which DeadlineScope replaces and later restores and TimeLimit
 * combines with a caller's own limit.
 */
#include "base/deadline.h"

namespace base {
namespace {

thread_local DeadlineClock::time_point current_deadline = kNoDeadline;

}  // namespace

const Error ErrDeadlineExceeded = Error::Sentinel("deadline exceeded");

DeadlineClock::time_point CurrentDeadline() { return current_deadline; }

DeadlineScope::DeadlineScope(DeadlineClock::time_point deadline) : previous_(current_deadline) {
  current_deadline = deadline;
}

DeadlineScope::~DeadlineScope() { current_deadline = previous_; }

Result<std::chrono::milliseconds> TimeLimit(std::chrono::milliseconds limit) {
  using std::chrono::milliseconds;
  const milliseconds own = limit.count() > 0 ? limit : milliseconds::zero();
  const DeadlineClock::time_point deadline = current_deadline;
  if (deadline == kNoDeadline) return own;
  const DeadlineClock::duration left = deadline - DeadlineClock::now();
  if (left <= DeadlineClock::duration::zero()) return ErrDeadlineExceeded;
  // Rounding down would turn 0.4 ms left into 0, which callers read as no limit.
  const milliseconds left_ms = std::chrono::ceil<milliseconds>(left);
  // With 300 ms left, an own limit of 700 gives 300, one of 200 gives 200, and 0 gives 300.
  return own.count() > 0 && own < left_ms ? own : left_ms;
}

}  // namespace base
