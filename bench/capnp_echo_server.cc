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
  const bench::ServerFlags flags = bench::ParseServerFlags(argc, argv);
  sockaddr_in address;
  if (!bench::ParseIpv4(flags.listen, address)) {
    std::fprintf(stderr, "usage: capnp_echo_server --listen IPV4:PORT [--threads N]\n");
    return 2;
  }
  const std::vector<int> listeners =
      bench::ListenersSharingPort(flags.listen, address, flags.threads, "capnp_echo_server");

  std::vector<std::thread> loops;
  for (int fd : listeners) loops.emplace_back(serve, fd);
  for (std::thread& loop : loops) loop.join();
}
