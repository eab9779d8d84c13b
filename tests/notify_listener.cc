// notify-listener SOCKET_PATH: plays the service manager's notification socket. Binds a Unix
// datagram socket at SOCKET_PATH, prints every message it receives as lines on standard output
// (flushed at once, so that a test can follow them) and ends after a message holding
// "STOPPING=1", or after 60 s without one.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: notify-listener SOCKET_PATH\n");
    return 2;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof(addr.sun_path)) {
    std::fprintf(stderr, "notify-listener: socket path too long\n");
    return 2;
  }
  std::strcpy(addr.sun_path, argv[1]);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  unlink(argv[1]);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::perror("notify-listener: bind");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  char buffer[4096];
  pollfd wait{fd, POLLIN, 0};
  while (poll(&wait, 1, 60'000) == 1) {
    const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
    if (got < 0) continue;
    const std::string_view message(buffer, static_cast<size_t>(got));
    std::printf("%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stdout);
    if (message.find("STOPPING=1") != std::string_view::npos) return 0;
  }
  std::fprintf(stderr, "notify-listener: no STOPPING=1 within 60 s\n");
  return 1;
}
