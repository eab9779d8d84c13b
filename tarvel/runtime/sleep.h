#pragma once

#include "base/error.h"
#include "tarvel/runtime/timed_wait.h"

namespace tarvel::runtime {

// Suspends the calling coroutine (on a loop thread) until `until`:
//   base::Error err = co_await SleepUntil(base::DeadlineClock::now() + 10ms);
// Success at `until`; ErrDeadlineExceeded at the deadline when it comes first.
class SleepUntil : private internal::TimedWait {
 public:
  explicit SleepUntil(TimePoint until) : until_(until) {}

  bool await_ready() noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) { Suspend(handle, until_); }
  base::Error await_resume() {
    if (deadline_passed()) return base::ErrDeadlineExceeded;
    return {};
  }

 private:
  bool OnTimeout() override { return true; }
  const TimePoint until_;
};

}  // namespace tarvel::runtime
