// capnp_echo_server --listen IPV4:PORT [--threads N]
//
// The Cap'n Proto peer of the load benchmark: EchoService.echo over Cap'n Proto RPC (two-party,
// the bootstrap capability). A KJ event loop is single-threaded, so the server runs N of them
// (default: one per CPU this process may run on, so `taskset` sets it), each on a thread of its
// own with a listening socket of its own on the shared port (SO_REUSEPORT), the way one spreads a
// KJ server over cores. Prints "listening on HOST:PORT" once it listens; runs until killed.

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/capnp_echo.capnp.h"
#include "bench/net_util.h"

namespace {

class EchoImpl final : public EchoService::Server {
 protected:
  kj::Promise<void> echo(EchoContext context) override {
    context.getResults().setPayload(context.getParams().getPayload());
    return kj::READY_NOW;
  }
};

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
  if (threads <= 0) threads = bench::AllowedCpus();
  sockaddr_in address;
  if (!bench::ParseIpv4(listen, address)) {
    std::fprintf(stderr, "usage: capnp_echo_server --listen IPV4:PORT [--threads N]\n");
    return 2;
  }
  constexpr const char* kProgram = "capnp_echo_server";
  std::vector<int> listeners = {bench::ListenSharingPort(address, kProgram)};
  address.sin_port = htons(static_cast<uint16_t>(bench::BoundPort(listeners[0])));
  for (int i = 1; i < threads; ++i)
    listeners.push_back(bench::ListenSharingPort(address, kProgram));
  std::printf("listening on %s:%d\n", listen.substr(0, listen.rfind(':')).c_str(),
              ntohs(address.sin_port));
  std::fflush(stdout);

  std::vector<std::thread> loops;
  for (int fd : listeners) loops.emplace_back(serve, fd);
  for (std::thread& loop : loops) loop.join();
}
