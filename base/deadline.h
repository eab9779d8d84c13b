#pragma once

#include <chrono>

#include "base/error.h"

// The deadline of the work a thread does now, for code that cannot be handed one: the RPC
// server sets it around each call it runs (a call's deadline comes from its caller), and the
// database pool and the user-centre client read it to cut their own waits short. Code that
// runs a call's work elsewhere (another thread, a coroutine resumed later) sets a scope of its
// own around each stretch it runs, with the deadline it carried over.
//
// Example:
//   base::DeadlineScope scope(call_deadline);        // in the dispatcher
//   ...
//   auto limit = base::TimeLimit(timeout_);          // in a client deep below
//   if (!limit.ok()) return limit.error;             // ErrDeadlineExceeded
//   http_->Get(url, limit.value);
//
// Thread-safety: the deadline is per thread; nothing is shared.
namespace base {

using DeadlineClock = std::chrono::steady_clock;

// No deadline.
inline constexpr DeadlineClock::time_point kNoDeadline = DeadlineClock::time_point::max();

// "deadline exceeded": work not started, or given up, because its deadline had passed. Compare
// with Is().
extern const Error ErrDeadlineExceeded;

// The deadline of this thread's current work; kNoDeadline when there is none.
DeadlineClock::time_point CurrentDeadline();

// Sets this thread's deadline for the scope's lifetime and restores the one before it after.
// Scopes nest; each must end on the thread it began on, innermost first.
class DeadlineScope {
 public:
  explicit DeadlineScope(DeadlineClock::time_point deadline);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  const DeadlineClock::time_point previous_;
};

// The time an operation may take under the current deadline: `limit` (zero or less: no limit of
// its own) cut to the time left, rounded up to whole milliseconds. Zero when neither limits it.
// Fails with ErrDeadlineExceeded when the deadline has passed.
Result<std::chrono::milliseconds> TimeLimit(std::chrono::milliseconds limit);

}  // namespace base
