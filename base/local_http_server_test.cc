/*
 * Checks that the server's sockets have TCP_NODELAY set by inspecting them from inside the
 * process. Server and client share the process, so walking /proc/self/fd, a Linux facility,
 * reaches the server's own descriptors, which are then picked out by local port.
 */
#include "base/local_http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>

namespace {

// This process's TCP sockets bound to `port`: the listening one and those it accepted.
struct ServerSockets {
  int listening = 0;
  int accepted = 0;
  // Counts listening and accepted sockets alike.
  int without_nodelay = 0;
};

// Gives the port in host byte order, or 0 for other address families, which never equals the port
// of a started server.
uint16_t portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return 0;
}

ServerSockets socketsOn(int port) {
  ServerSockets found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // Fails for descriptors that are not sockets, such as files and pipes.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
    // Also leaves out the client's socket: the server's port is its peer port, not its local one.
    if (portOf(local) != port) continue;
    sockaddr_storage peer{};
    length = sizeof peer;
    // A listening socket has no peer, so the call fails for it.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
      ++found.accepted;
    } else {
      ++found.listening;
    }
    int nodelay = 0;
    length = sizeof nodelay;
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length) != 0 || nodelay == 0) {
      ++found.without_nodelay;
    }
  }
  return found;
}

TEST(LocalHttpServerTest, SocketsSendWithoutDelay) {
  base::LocalHttpServer server;
  server.http().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  ASSERT_TRUE(server.Start());
  httplib::Client client("127.0.0.1", server.port());
  client.set_keep_alive(true);
  auto answer = client.Get("/ok");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "ok");

  // The connection is kept alive, so the server's end of it is still open.
  ServerSockets sockets = socketsOn(server.port());
  EXPECT_EQ(sockets.listening, 1);
  EXPECT_EQ(sockets.accepted, 1);
  EXPECT_EQ(sockets.without_nodelay, 0);
}

}  // namespace
