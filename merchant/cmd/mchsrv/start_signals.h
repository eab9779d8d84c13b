#pragma once

#include <signal.h>

#include <functional>
#include <memory>
#include <thread>

#include "base/error.h"

namespace mchsrv_cmd {

// While the service starts, a stop signal ends the process at once, with the signal's default
// effect; once `started()` is true, or once the caller hands over, the signals are left pending
// for its own wait (sigwait).
//
// Start blocks `signals` in the calling thread, so every thread started later (by the
// libraries' start functions, the serving thread) inherits a mask that blocks them: they reach
// only the thread that waits for them, this watcher's until HandOver, the caller's after it.
// A signal that comes between HandOver and the caller's wait stays pending for that wait.
//
// Thread-safety: Start and HandOver from the main thread, before the other threads start and
// once the start is over.
class StartSignals {
 public:
  // REQUIRES: no other thread runs yet, so that none has the signals unblocked.
  // `started` is called on the watcher's thread when a signal comes.
  static base::Result<std::unique_ptr<StartSignals>> Start(const sigset_t& signals,
                                                           std::function<bool()> started);

  ~StartSignals();  // HandOver()
  StartSignals(const StartSignals&) = delete;
  StartSignals& operator=(const StartSignals&) = delete;

  // Stops watching and joins the watcher. Idempotent.
  void HandOver();

 private:
  StartSignals(int signal_fd, int wake_fd, std::function<bool()> started);
  void watch();

  const int signal_fd_;  // a signalfd of the signals
  const int wake_fd_;    // an eventfd that HandOver writes
  const std::function<bool()> started_;
  std::thread watcher_;
};

}  // namespace mchsrv_cmd
