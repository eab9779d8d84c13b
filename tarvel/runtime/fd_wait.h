#pragma once

#include <cstdint>

#include "base/error.h"
#include "tarvel/runtime/event_loop.h"
#include "tarvel/runtime/timed_wait.h"

namespace tarvel::runtime {

// Suspends the calling coroutine (on a loop thread) until descriptor `fd` is ready:
//
//   base::Result<uint32_t> ready = co_await WaitForFd(fd, EPOLLIN, base::kNoDeadline);
//
// Waits for any of `events` (EPOLLIN, EPOLLOUT; errors and hang-ups always count) until
// `until` (base::kNoDeadline: no limit of its own) or the deadline, whichever comes first.
// Gives the ready epoll bits; 0 when `until` came first; ErrDeadlineExceeded when the deadline
// came first; the failure of the registration (also: not on a loop's thread).
//
// The descriptor is armed with the coroutine's loop for this wait only (one-shot) and never
// watched while nobody waits, so it may move between loops from one wait to the next. A wait
// that ends with readiness leaves the fired registration in the loop's set, disabled (it
// reports nothing), for the next wait on that loop to re-arm with one epoll_ctl; a wait that
// ends otherwise (its limit, the deadline, the awaiting frame's destruction) removes it.
// Closing the descriptor removes it from every loop. So code that registers the same open
// descriptor with a loop itself (EventLoop::Add) must not share it with WaitForFd. The caller
// keeps the descriptor open during the wait; one wait per descriptor at a time.
class WaitForFd : private Watcher, private internal::TimedWait {
 public:
  WaitForFd(int fd, uint32_t events, TimePoint until) : fd_(fd), events_(events), until_(until) {}
  ~WaitForFd() override;

  bool await_ready() noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> handle);
  base::Result<uint32_t> await_resume();

 private:
  void OnEvents(uint32_t events) override;
  bool OnTimeout() override;
  void stopWatching();

  const int fd_;
  const uint32_t events_;
  const TimePoint until_;
  bool watching_ = false;
  uint32_t ready_ = 0;
  base::Error error_;
};

}  // namespace tarvel::runtime
