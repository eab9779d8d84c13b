#include "merchant/pkg/db/mysql_wait.h"

#include <poll.h>
#include <sys/epoll.h>

#include <cerrno>
#include <cstring>

namespace db {
namespace {

// MYSQL_WAIT_* in terms of the readiness bits of poll or epoll (they agree on these).
uint32_t readinessOf(int status) {
  uint32_t events = 0;
  if (status & MYSQL_WAIT_READ) events |= POLLIN;
  if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
  if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
  return events;
}

// The readiness found, for the library. Errors and hang-ups count as readable and writable, so
// that the library's next read or write meets the failure and reports it.
int statusOf(uint32_t ready, int asked) {
  if (ready == 0) return MYSQL_WAIT_TIMEOUT;
  int status = 0;
  if (ready & (POLLIN | POLLERR | POLLHUP)) status |= MYSQL_WAIT_READ;
  if (ready & (POLLOUT | POLLERR | POLLHUP)) status |= MYSQL_WAIT_WRITE;
  if (ready & POLLPRI) status |= MYSQL_WAIT_EXCEPT;
  return status & (asked | MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
}

}  // namespace

static_assert(POLLIN == EPOLLIN && POLLOUT == EPOLLOUT && POLLPRI == EPOLLPRI &&
              POLLERR == EPOLLERR && POLLHUP == EPOLLHUP);

MysqlWait::MysqlWait(MYSQL* mysql, int status, Waiting waiting)
    : fd_(mysql_get_socket(mysql)),
      status_(status),
      timeout_ms_((status & MYSQL_WAIT_TIMEOUT)
                      ? static_cast<int>(mysql_get_timeout_value_ms(mysql))
                      : -1) {
  if (waiting == Waiting::kBlock) return;
  const base::DeadlineClock::time_point until =
      timeout_ms_ < 0 ? base::kNoDeadline
                      : base::DeadlineClock::now() + std::chrono::milliseconds(timeout_ms_);
  on_loop_.emplace(fd_, readinessOf(status), until);
}

bool MysqlWait::await_ready() {
  if (on_loop_) return false;
  pollfd watched{fd_, static_cast<short>(readinessOf(status_)), 0};
  int ready;
  do {
    ready = ::poll(&watched, 1, timeout_ms_);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) {
    ready_ = base::Error::Format("mysql: poll: {}", std::strerror(errno));
  } else {
    ready_ = statusOf(ready == 0 ? 0 : static_cast<uint32_t>(watched.revents), status_);
  }
  return true;
}

base::Result<int> MysqlWait::await_resume() {
  if (!on_loop_) return ready_;
  base::Result<uint32_t> ready = on_loop_->await_resume();
  if (!ready.ok()) return ready.error;
  return statusOf(ready.value, status_);
}

}  // namespace db
