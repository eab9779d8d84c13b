/*
 * Connects a TCP stream socket and moves bytes over it. Dialling resolves the address and tries
 * the results in order until one connects; only then are fd_ and the two address texts set. Read
 * and Write loop over recv and send, retrying after a signal. Close raises closed_ before it shuts
 * the connection down, so a call that this wakes finds the flag set and opError reports the closed
 * text in place of errno.
 */
#include "tarvel/transport/socket/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "tarvel/transport/socket/net_address.h"

namespace tarvel::socket {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for a connect under way (interrupted, or on a non-blocking socket) to finish, until
// `deadline` when one is given; returns its errno (0 on success, ETIMEDOUT after the deadline).
int finishConnect(int fd, const Clock::time_point* deadline) {
  pollfd pending{fd, POLLOUT, 0};
  for (;;) {
    int wait_ms = -1;
    if (deadline != nullptr) {
      // Rounding up keeps 0.4 ms from becoming a zero wait, which would spin until the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return ETIMEDOUT;
      // The cap keeps the value within poll's int; a wait that ends early goes round the loop and
      // measures the time left again.
      wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    const int ready = poll(&pending, 1, wait_ms);
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) return errno;
  }
  // Readiness also follows a failed connect, so SO_ERROR has to tell the outcome.
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

}  // namespace

Socket::Socket(int fd) : fd_(fd), local_(LocalAddressOf(fd)), remote_(PeerAddressOf(fd)) {}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error Socket::opError(std::string_view op, int error) const {
  std::string text = closed_.load() ? std::string(kClosedText) : ErrnoText(error);
  return base::Error::Format("{} tcp {}->{}: {}", op, local_, remote_, text);
}

base::Result<size_t> Socket::Read(std::span<char> buffer) {
  if (closed_.load()) return opError("read", 0);
  if (fd_ < 0) return base::Error::New("read tcp: not connected");
  // recv would return 0 for an empty buffer, which the loop below takes for the end of the stream.
  if (buffer.empty()) return size_t{0};
  for (;;) {
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      // The local shutdown also makes recv return 0, so the flag tells it from the peer's close.
      if (closed_.load()) return opError("read", 0);
      return ErrEOF;
    }
    if (errno == EINTR) continue;
    return opError("read", errno);
  }
}

base::Error Socket::Write(std::string_view data) {
  if (fd_ < 0) return base::Error::New("write tcp: not connected");
  std::lock_guard lock(write_mutex_);
  // Checked under the lock, so that a writer which queued while Close ran sends nothing.
  if (closed_.load()) return opError("write", 0);
  while (!data.empty()) {
    // send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a broken connection
    // into EPIPE instead of a SIGPIPE.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return opError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Error Socket::Close() {
  if (fd_ < 0) return {};
  if (closed_.exchange(true)) return opError("close", 0);
  ::shutdown(fd_, SHUT_RDWR);
  return {};
}

// After a release fd_ is -1, so the destructor closes nothing and the caller must; after Close the
// descriptor stays with the destructor.
int Socket::ReleaseFd() {
  if (closed_.load()) return -1;
  int fd = fd_;
  fd_ = -1;
  return fd;
}

base::Error Socket::Dial(std::string_view network, std::string_view address) {
  return dial(network, address, nullptr);
}

base::Error Socket::DialTimeout(std::string_view network, std::string_view address,
                                std::chrono::milliseconds timeout) {
  // A timeout too large to add to the current time becomes the farthest time point, since the sum
  // would overflow.
  const Clock::time_point deadline =
      timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() -
                                                                       Clock::now())
          ? Clock::time_point::max()
          : Clock::now() + timeout;
  return dial(network, address, &deadline);
}

base::Error Socket::dial(std::string_view network, std::string_view address,
                         const std::chrono::steady_clock::time_point* deadline) {
  if (fd_ >= 0) return base::Error::Format("dial {} {}: already connected", network, address);
  base::Result<std::vector<SocketAddress>> resolved = Resolve(network, address, false);
  if (!resolved.ok()) return resolved.error.Wrap(fmt::format("dial {} {}", network, address));

  int last_error = 0;
  // One deadline covers all the targets together, and only the last failure is reported.
  for (const SocketAddress& target : resolved.value) {
    // With a deadline the connect runs on a non-blocking socket, made blocking again after.
    const int nonblocking = deadline != nullptr ? SOCK_NONBLOCK : 0;
    int fd = ::socket(target.get()->sa_family, SOCK_STREAM | SOCK_CLOEXEC | nonblocking, 0);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    int rc = ::connect(fd, target.get(), target.length);
    int error = rc == 0 ? 0 : errno;
    // An interrupted connect carries on in the kernel, so it is waited for, not called again.
    if (error == EINTR || (error == EINPROGRESS && deadline != nullptr)) {
      error = finishConnect(fd, deadline);
    }
    if (error == 0 && deadline != nullptr) {
      const int flags = fcntl(fd, F_GETFL);
      if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) error = errno;
    }
    if (error != 0) {
      last_error = error;
      ::close(fd);
      continue;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Stored only on success, so a failed dial leaves the object unconnected and free to dial
    // again.
    fd_ = fd;
    local_ = LocalAddressOf(fd);
    remote_ = PeerAddressOf(fd);
    return {};
  }
  return base::Error::Format("dial {} {}: connect: {}", network, address, ErrnoText(last_error));
}

}  // namespace tarvel::socket
