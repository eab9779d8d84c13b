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
// The descriptor is registered with the coroutine's loop for this wait only (one-shot) and
// removed when the wait ends in any way, the awaiting frame's destruction included, so a
// descriptor may move between loops from one wait to the next and is never watched while
// nobody waits. The caller keeps the descriptor open during the wait; one wait per descriptor
// at a time.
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
