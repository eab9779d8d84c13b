#pragma once

#include <coroutine>

#include "base/deadline.h"
#include "tarvel/runtime/async.h"
#include "tarvel/runtime/event_loop.h"

namespace tarvel::runtime::internal {

// The common part of the awaitables: the suspended coroutine, its loop and deadline, and a
// timer for the earlier of the deadline and the wait's own time limit. Lives in the awaiting
// frame; loop thread only. A wait ends once: by its event (Finish), by its time (OnTimeout),
// or by the frame's destruction (the destructor disarms the timer). The cancellation of the
// work (base::Cancellation) brings the deadline forward: the timer fires at once and the wait
// ends as at its deadline, through the same OnTimeout.
class TimedWait : public Timer, private base::Cancellation::Watcher {
 public:
  using TimePoint = base::DeadlineClock::time_point;

  TimedWait() = default;
  TimedWait(const TimedWait&) = delete;
  TimedWait& operator=(const TimedWait&) = delete;
  ~TimedWait() override {
    base::Cancellation::Unwatch(this);
    if (loop_ != nullptr) loop_->Disarm(this);
  }

  // Records the coroutine and arms the timer for min(deadline, until). Must run on a loop's
  // thread (the coroutine's).
  void Suspend(std::coroutine_handle<> handle, TimePoint until) {
    loop_ = EventLoop::Current();
    handle_ = handle;
    deadline_ = base::CurrentDeadline();
    cancellation_ = base::CurrentCancellation();
    const TimePoint first = deadline_ < until ? deadline_ : until;
    if (first != base::kNoDeadline) loop_->Arm(this, first);
    if (cancellation_ != nullptr) cancellation_->Watch(this);
  }

  // Ends the wait from its event, on the loop's thread: disarms the timer and resumes the
  // coroutine.
  void Finish() {
    base::Cancellation::Unwatch(this);
    loop_->Disarm(this);
    ResumeWithin(handle_, deadline_, cancellation_);
  }

  EventLoop* loop() const { return loop_; }
  TimePoint deadline() const { return deadline_; }
  bool deadline_passed() const { return timed_out_ && deadline_ <= base::DeadlineClock::now(); }

 protected:
  // The wait's own cleanup when its time came. True: resume the coroutine now; false: the
  // wait already ended otherwise and something else resumes it.
  virtual bool OnTimeout() = 0;

 private:
  void OnTimer() final {
    base::Cancellation::Unwatch(this);
    timed_out_ = true;
    if (OnTimeout()) ResumeWithin(handle_, deadline_, cancellation_);
  }

  void OnCancelled(TimePoint at) final {
    if (at < deadline_) deadline_ = at;
    loop_->Arm(this, at);
  }

  EventLoop* loop_ = nullptr;
  std::coroutine_handle<> handle_;
  TimePoint deadline_ = base::kNoDeadline;
  base::Cancellation* cancellation_ = nullptr;
  bool timed_out_ = false;
};

}  // namespace tarvel::runtime::internal
