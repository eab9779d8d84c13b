#include "merchant/pkg/log/sink.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace merchant::log {

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

base::Error FdSink::Write(std::string_view data) {
  const int err = WriteAll(fd_, data);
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
