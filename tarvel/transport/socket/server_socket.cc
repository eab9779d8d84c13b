/*
 * Listens on a TCP address and turns incoming connections into Socket transporters. Listen has to
 * succeed before Accept has a descriptor to wait on; Accept then blocks in the kernel, tunes each
 * new connection and marks failures that may pass. Close sets closed_ before it shuts the socket
 * down, so an Accept woken by it finds the flag set. The descriptor stays open until destruction,
 * which keeps its number from being reused under a running Accept.
 */
#include "tarvel/transport/socket/server_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>

#include "tarvel/transport/socket/net_address.h"
#include "tarvel/transport/socket/socket.h"

namespace tarvel::socket {
namespace {

constexpr int kKeepAliveSeconds = 15;
constexpr int kDefaultBacklog = 128;

// The results are ignored because a connection still works without these options.
void tuneAccepted(int fd) {
  int on = 1;
  int period = kKeepAliveSeconds;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

bool IsTemporaryAcceptError(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case ECONNRESET:
    case ECONNABORTED:
    // Linux's accept also passes on the pending network errors of the new connection; they
    // belong to that connection, not to the listener.
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

int ListenBacklog() {
  std::ifstream file("/proc/sys/net/core/somaxconn");
  long value = 0;
  if (!(file >> value) || value <= 0) return kDefaultBacklog;
  // The kernel silently caps larger values; keep within int.
  return value > 65535 ? 65535 : static_cast<int>(value);
}

ServerSocket::~ServerSocket() {
  if (fd_ >= 0) ::close(fd_);
}

Accepted ServerSocket::Accept() {
  Accepted result;
  if (fd_ < 0) {
    result.error = base::Error::New("accept tcp: not listening");
    return result;
  }
  for (;;) {
    // Also catches a Close that came before this call.
    if (closed_.load()) {
      result.error = base::Error::Format("accept tcp {}: {}", addr_, kClosedText);
      return result;
    }
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      tuneAccepted(fd);
      result.transporter = std::make_shared<Socket>(fd);
      return result;
    }
    // Saved before any other call can change errno.
    int error = errno;
    // The failure may come from the shutdown in Close; the next round then reports the closing,
    // which is not temporary.
    if (closed_.load()) continue;
    result.error = base::Error::Format("accept tcp {}: {}", addr_, ErrnoText(error));
    result.temporary = IsTemporaryAcceptError(error);
    return result;
  }
}

base::Error ServerSocket::Close() {
  if (fd_ < 0) return {};
  // The exchange lets one caller shut the socket down; later ones get an error.
  if (closed_.exchange(true)) {
    return base::Error::Format("close tcp {}: {}", addr_, kClosedText);
  }
  // Shutting a listening socket down stops it listening and wakes a blocked accept.
  ::shutdown(fd_, SHUT_RDWR);
  return {};
}

base::Error ServerSocket::Listen(std::string_view network, std::string_view address) {
  if (fd_ >= 0) return base::Error::Format("listen {} {}: already listening", network, address);
  base::Result<std::vector<SocketAddress>> resolved = Resolve(network, address, true);
  if (!resolved.ok()) return resolved.error.Wrap(fmt::format("listen {} {}", network, address));

  // Resolve never succeeds with an empty list; only its first address is tried.
  const SocketAddress& target = resolved.value.front();
  int fd = ::socket(target.get()->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return base::Error::Format("listen {} {}: socket: {}", network, address, ErrnoText(errno));
  }
  int on = 1;
  // Lets a restarted server bind while connections of its predecessor are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, target.get(), target.length) != 0) {
    // Kept because close may overwrite errno.
    int error = errno;
    ::close(fd);
    return base::Error::Format("listen {} {}: bind: {}", network, address, ErrnoText(error));
  }
  if (::listen(fd, ListenBacklog()) != 0) {
    int error = errno;
    ::close(fd);
    return base::Error::Format("listen {} {}: listen: {}", network, address, ErrnoText(error));
  }
  // Set only once everything has succeeded, so a failed Listen can be repeated. The address is
  // read back from the socket, which turns a requested port 0 into the real one.
  fd_ = fd;
  addr_ = LocalAddressOf(fd);
  return {};
}

std::string ServerSocket::Addr() const { return addr_; }

}  // namespace tarvel::socket
