#pragma once

#include <mysql.h>

#include <coroutine>
#include <optional>

#include "base/error.h"
#include "tarvel/runtime/fd_wait.h"

namespace db {

// How a database call waits for its server. A blocking caller's thread waits in poll; a
// coroutine suspends on the event loop it runs on, with the connection's socket watched there,
// and holds no thread meanwhile. Both run the same code: every wait goes through MysqlWait.
enum class Waiting { kBlock, kSuspend };

// Waits for what a call of MariaDB's non-blocking client API asked for (`status`: the
// MYSQL_WAIT_READ, _WRITE, _EXCEPT and _TIMEOUT bits; the time limit from
// mysql_get_timeout_value_ms) and gives the bits to continue the call with.
//
// Blocking, it never suspends and knows no deadline (the server stops the statement at it).
// Suspending, it must be awaited by a coroutine on a loop thread, and ends with
// base::ErrDeadlineExceeded when the deadline passes first.
class MysqlWait {
 public:
  MysqlWait(MYSQL* mysql, int status, Waiting waiting);
  MysqlWait(const MysqlWait&) = delete;
  MysqlWait& operator=(const MysqlWait&) = delete;

  bool await_ready();
  bool await_suspend(std::coroutine_handle<> handle) { return on_loop_->await_suspend(handle); }
  base::Result<int> await_resume();

 private:
  const int fd_;
  const int status_;
  const int timeout_ms_;  // -1: none
  std::optional<tarvel::runtime::WaitForFd> on_loop_;
  base::Result<int> ready_;
};

}  // namespace db
