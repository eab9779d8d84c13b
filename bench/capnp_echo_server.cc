// capnp_echo_server --listen IPV4:PORT [--threads N]
//
// The Cap'n Proto peer of the load benchmark: EchoService.echo over Cap'n Proto RPC (two-party,
// the bootstrap capability). A KJ event loop is single-threaded, so the server runs N of them
// (default: one per CPU this process may run on, so `taskset` sets it), each on a thread of its
// own with a listening socket of its own on the shared port (SO_REUSEPORT), the way one spreads a
// KJ server over cores. Prints "listening on HOST:PORT" once it listens; runs until killed.

#include <arpa/inet.h>
#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/capnp_echo.capnp.h"

namespace {

class EchoImpl final : public EchoService::Server {
 protected:
  kj::Promise<void> echo(EchoContext context) override {
    context.getResults().setPayload(context.getParams().getPayload());
    return kj::READY_NOW;
  }
};

int listenOn(const sockaddr_in& address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 4096) != 0) {
    std::perror("capnp_echo_server: listen");
    std::exit(1);
  }
  return fd;
}

void serve(int listener) {
  kj::AsyncIoContext io = kj::setupAsyncIo();
  capnp::TwoPartyServer server(kj::heap<EchoImpl>());
  kj::Own<kj::ConnectionReceiver> receiver = io.lowLevelProvider->wrapListenSocketFd(
      listener, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
  server.listen(*receiver).wait(io.waitScope);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  int threads = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--listen") == 0) listen = argv[i + 1];
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::atoi(argv[i + 1]);
  }
  if (threads <= 0) {
    cpu_set_t allowed;
    threads = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
  }
  const size_t colon = listen.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(listen.c_str() + colon + 1)));
  if (colon == std::string::npos ||
      inet_pton(AF_INET, listen.substr(0, colon).c_str(), &address.sin_addr) != 1) {
    std::fprintf(stderr, "usage: capnp_echo_server --listen IPV4:PORT [--threads N]\n");
    return 2;
  }
  std::vector<int> listeners = {listenOn(address)};
  socklen_t length = sizeof address;
  getsockname(listeners[0], reinterpret_cast<sockaddr*>(&address), &length);
  for (int i = 1; i < threads; ++i) listeners.push_back(listenOn(address));
  std::printf("listening on %s:%d\n", listen.substr(0, colon).c_str(), ntohs(address.sin_port));
  std::fflush(stdout);

  std::vector<std::thread> loops;
  for (int fd : listeners) loops.emplace_back(serve, fd);
  for (std::thread& loop : loops) loop.join();
}
