#pragma once

// The few socket and byte helpers the benchmark's servers and load generators share: big-endian
// lengths, IPv4 addresses, the CPU count a process may use, listening sockets that share a port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

inline void AppendBE32(std::string& out, uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(bytes, 4);
}

inline uint32_t ReadBE32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{u[0]} << 24 | uint32_t{u[1]} << 16 | uint32_t{u[2]} << 8 | uint32_t{u[3]};
}

// Parses "IPV4:PORT" into `address`; false when it is no such text.
inline bool ParseIpv4(const std::string& text, sockaddr_in& address) {
  const size_t colon = text.rfind(':');
  address = {};
  address.sin_family = AF_INET;
  if (colon == std::string::npos) return false;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1)));
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) == 1;
}

// Raises this process's limit of open descriptors to its hard limit, for loads of many sockets.
inline void RaiseFileLimit() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
}

// The number of CPUs this process may run on (what `taskset` gave it), at least 1.

inline int AllowedCpus() {
  cpu_set_t allowed;
  return sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
}

// A socket listening on `address` with SO_REUSEPORT, so that several loops of one server can
// each listen on the same port; `type_flags` may add SOCK_NONBLOCK. Ends the program, naming
// `program`, when it cannot.
inline int ListenSharingPort(const sockaddr_in& address, const char* program, int type_flags = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | type_flags, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 4096) != 0) {
    std::fprintf(stderr, "%s: cannot listen: %m\n", program);
    std::exit(1);
  }
  return fd;
}

// The port `fd` is bound to.
inline int BoundPort(int fd) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  return ntohs(bound.sin_port);
}

// The flags every benchmark server takes: --listen ADDR (default 127.0.0.1:0) and --threads N
// (default, or when not positive: AllowedCpus()).
struct ServerFlags {
  std::string listen = "127.0.0.1:0";
  int threads = 0;
};

inline ServerFlags ParseServerFlags(int argc, char** argv) {
  ServerFlags flags;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--listen") == 0) flags.listen = argv[i + 1];
    if (std::strcmp(argv[i], "--threads") == 0) flags.threads = std::atoi(argv[i + 1]);
  }
  if (flags.threads <= 0) flags.threads = AllowedCpus();
  return flags;
}

// `count` sockets listening on one port of `address` (ListenSharingPort), the first choosing it
// when the port is 0; prints "listening on HOST:PORT" with that port, HOST as `listen` gave it.
inline std::vector<int> ListenersSharingPort(const std::string& listen, sockaddr_in address,
                                             int count, const char* program, int type_flags = 0) {
  std::vector<int> listeners = {ListenSharingPort(address, program, type_flags)};
  address.sin_port = htons(static_cast<uint16_t>(BoundPort(listeners[0])));
  for (int i = 1; i < count; ++i) {
    listeners.push_back(ListenSharingPort(address, program, type_flags));
  }
  std::printf("listening on %s:%d\n", listen.substr(0, listen.rfind(':')).c_str(),
              ntohs(address.sin_port));
  std::fflush(stdout);
  return listeners;
}

}  // namespace bench
