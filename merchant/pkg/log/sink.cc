#include "merchant/pkg/log/sink.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

namespace merchant::log {

int WriteAll(int fd, std::string_view data, size_t* written) {
  size_t done = 0;
  int err = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = done;
  return err;
}

FdSink::FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
  pthread_rwlockattr_t attr;
  ::pthread_rwlockattr_init(&attr);
  ::pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  ::pthread_rwlock_init(&write_lock_, &attr);
  ::pthread_rwlockattr_destroy(&attr);
}

FdSink::~FdSink() { ::pthread_rwlock_destroy(&write_lock_); }

base::Error FdSink::Write(std::string_view data) {
  // The kernel keeps a write of up to PIPE_BUF whole on a pipe (and of any length on terminals
  // and regular files), so short writes need only keep out of the way of long ones.
  if (data.size() <= PIPE_BUF) {
    ::pthread_rwlock_rdlock(&write_lock_);
  } else {
    ::pthread_rwlock_wrlock(&write_lock_);
  }
  const int err = WriteAll(fd_, data);
  ::pthread_rwlock_unlock(&write_lock_);
  if (err != 0)
    return base::Error::Format("write {}: {}", name_, std::system_category().message(err));
  return {};
}

base::Error FdSink::Sync() {
  if (::fsync(fd_) != 0)
    return base::Error::Format("sync {}: {}", name_, std::system_category().message(errno));
  return {};
}

}  // namespace merchant::log
