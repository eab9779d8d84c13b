#include "merchant/cmd/mchsrv/start_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace mchsrv_cmd {
namespace {

// Ends the process with `signal`'s default effect: the signal is unblocked in this thread only,
// so it is delivered here, at once, and ends every thread.
[[noreturn]] void dieOf(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(signal);
  // A signal whose default effect is not to end the process is none of the stop signals.
  _exit(128 + signal);
}

}  // namespace

base::Result<std::unique_ptr<StartSignals>> StartSignals::Start(const sigset_t& signals,
                                                                std::function<bool()> started) {
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (signal_fd < 0) return base::Error::Format("signalfd: {}", std::strerror(errno));
  const int wake_fd = eventfd(0, EFD_CLOEXEC);
  if (wake_fd < 0) {
    const base::Error err = base::Error::Format("eventfd: {}", std::strerror(errno));
    close(signal_fd);
    return err;
  }
  std::unique_ptr<StartSignals> watching(new StartSignals(signal_fd, wake_fd, std::move(started)));
  try {
    watching->watcher_ = std::thread([raw = watching.get()] { raw->watch(); });
  } catch (const std::system_error& e) {
    return base::Error::Format("cannot start the signal watcher: {}", e.what());
  }
  return watching;
}

StartSignals::StartSignals(int signal_fd, int wake_fd, std::function<bool()> started)
    : signal_fd_(signal_fd), wake_fd_(wake_fd), started_(std::move(started)) {}

StartSignals::~StartSignals() {
  HandOver();
  close(wake_fd_);
  close(signal_fd_);
}

void StartSignals::HandOver() {
  if (!watcher_.joinable()) return;
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  watcher_.join();
}

void StartSignals::watch() {
  pollfd watched[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A hand-over wins over a signal that came with it: the caller's wait takes that one.
    if (watched[1].revents != 0) return;
    signalfd_siginfo info;
    if (read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    const int signal = static_cast<int>(info.ssi_signo);
    if (!started_()) dieOf(signal);
    // Started before the hand-over: the signal goes back, pending for the caller's wait, since
    // it is blocked in every thread.
    kill(getpid(), signal);
    return;
  }
}

}  // namespace mchsrv_cmd
