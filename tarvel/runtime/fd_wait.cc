#include "tarvel/runtime/fd_wait.h"

#include <sys/epoll.h>

namespace tarvel::runtime {

WaitForFd::~WaitForFd() { stopWatching(); }

void WaitForFd::stopWatching() {
  if (!watching_) return;
  watching_ = false;
  (void)loop()->Remove(fd_, this);
}

bool WaitForFd::await_suspend(std::coroutine_handle<> handle) {
  EventLoop* loop = EventLoop::Current();
  if (loop == nullptr) {
    error_ = base::Error::New("tarvel.runtime: a coroutine waited for a descriptor off a loop");
    return false;
  }
  error_ = loop->Rearm(fd_, events_ | EPOLLONESHOT, this);
  if (error_) return false;
  watching_ = true;
  Suspend(handle, until_);
  return true;
}

void WaitForFd::OnEvents(uint32_t events) {
  // The one-shot registration has disabled itself: it stays in the loop's set, reports
  // nothing more, and the next wait on this loop re-arms it with one system call. Closing the
  // descriptor takes it out of every set.
  watching_ = false;
  ready_ = events;
  Finish();
}

bool WaitForFd::OnTimeout() {
  stopWatching();
  return true;
}

base::Result<uint32_t> WaitForFd::await_resume() {
  if (error_) return error_;
  if (deadline_passed()) return base::ErrDeadlineExceeded;
  return ready_;
}

}  // namespace tarvel::runtime
