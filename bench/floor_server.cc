// tarvel_floor_server --listen HOST:PORT [--threads N]
//
// The baseline of the load benchmark: the least work that answers tarvel frames with the same
// bytes tarvel-echo-server sends for its Echo method. Each of N threads (default: one per CPU
// this process may run on, so `taskset` sets it) runs one epoll loop over non-blocking sockets
// (the threads share the port with SO_REUSEPORT); a frame's header is
// decoded, turned into a reply header (type 12, status 0) and framed again with the request's
// body, which is exactly the encoded reply of Echo. No dispatch, no pools, no worker threads.
// Prints "listening on HOST:PORT" once it listens; runs until killed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/net_util.h"
#include "tarvel/codec/proto/header.h"
#include "tarvel/header.h"

namespace {

constexpr size_t kFrameHead = 12;

struct Connection {
  std::string in;
  std::string out;
  bool watching_out = false;  // registered for EPOLLOUT, while `out` holds unsent bytes
};

// Answers every complete frame at the front of `conn.in`; false on a malformed frame.
bool answerFrames(Connection& conn, tarvel::proto::Header& header) {
  size_t at = 0;
  while (conn.in.size() - at >= kFrameHead) {
    const char* frame = conn.in.data() + at;
    if (static_cast<unsigned char>(frame[0]) != 0xAC ||
        static_cast<unsigned char>(frame[1]) != 0xDF || frame[2] != 0) {
      return false;
    }
    uint32_t total = bench::ReadBE32(frame + 4);
    uint32_t header_length = bench::ReadBE32(frame + 8);
    if (total < kFrameHead || header_length > total - kFrameHead) return false;
    if (conn.in.size() - at < total) break;

    header.Reset();
    if (header.Unmarshal(std::string_view(frame + kFrameHead, header_length))) return false;
    header.SetType(tarvel::TypeReply);
    header.SetStatus(tarvel::StatusOK);
    std::string encoded = header.Marshal().value;
    std::string_view body(frame + kFrameHead + header_length, total - kFrameHead - header_length);
    conn.out.append("\xAC\xDF\x00\x00", 4);
    bench::AppendBE32(conn.out, static_cast<uint32_t>(kFrameHead + encoded.size() + body.size()));
    bench::AppendBE32(conn.out, static_cast<uint32_t>(encoded.size()));
    conn.out.append(encoded);
    conn.out.append(body);
    at += total;
  }
  conn.in.erase(0, at);
  return true;
}

// Writes what it can of conn.out; false when the connection failed.
bool flush(int fd, Connection& conn) {
  size_t done = 0;
  while (done < conn.out.size()) {
    ssize_t n = send(fd, conn.out.data() + done, conn.out.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  conn.out.erase(0, done);
  return true;
}

void serve(int listener) {
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
  std::unordered_map<int, Connection> connections;
  tarvel::proto::Header header;
  std::vector<char> chunk(64 * 1024);
  epoll_event ready[256];

  auto drop = [&](int fd) {
    epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    connections.erase(fd);
  };

  for (;;) {
    int n = epoll_wait(epoll, ready, 256, -1);
    for (int i = 0; i < n; ++i) {
      int fd = ready[i].data.fd;
      if (fd == listener) {
        for (;;) {
          int conn = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (conn < 0) break;
          int on = 1;
          setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          epoll_event added{};
          added.events = EPOLLIN;
          added.data.fd = conn;
          epoll_ctl(epoll, EPOLL_CTL_ADD, conn, &added);
          connections[conn];
        }
        continue;
      }
      Connection& conn = connections[fd];
      bool alive = true;
      if (ready[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        ssize_t got = recv(fd, chunk.data(), chunk.size(), 0);
        if (got > 0) {
          conn.in.append(chunk.data(), static_cast<size_t>(got));
          alive = answerFrames(conn, header);
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          alive = false;
        }
      }
      if (alive) alive = flush(fd, conn);
      if (!alive) {
        drop(fd);
        continue;
      }
      if (conn.watching_out == conn.out.empty()) {
        conn.watching_out = !conn.out.empty();
        epoll_event wanted{};
        wanted.events = conn.watching_out ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
        wanted.data.fd = fd;
        epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &wanted);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bench::ServerFlags flags = bench::ParseServerFlags(argc, argv);
  sockaddr_in address;
  if (!bench::ParseIpv4(flags.listen, address)) {
    std::fprintf(stderr, "usage: tarvel_floor_server --listen IPV4:PORT [--threads N]\n");
    return 2;
  }
  const std::vector<int> listeners = bench::ListenersSharingPort(
      flags.listen, address, flags.threads, "tarvel_floor_server", SOCK_NONBLOCK);

  std::vector<std::thread> loops;
  for (int fd : listeners) loops.emplace_back(serve, fd);
  for (std::thread& loop : loops) loop.join();
}
