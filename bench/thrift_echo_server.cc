// thrift_echo_server --listen HOST:PORT [--threads N]
//
// The Thrift peer of the load benchmark at its fastest configuration: EchoService.Echo on a
// TNonblockingServer with N I/O threads (default: one per CPU this process may run on, so
// `taskset` sets it), the handler running on the I/O thread (no thread manager), framed
// transport and the binary protocol. Prints "listening on HOST:PORT" once it listens; runs
// until killed.

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TNonblockingServer.h>
#include <thrift/transport/TNonblockingServerSocket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "EchoService.h"
#include "bench/net_util.h"

namespace {

class EchoHandler final : public thrift_echo::EchoServiceIf {
 public:
  void Echo(thrift_echo::EchoMessage& reply, const thrift_echo::EchoMessage& request) override {
    reply.__set_payload(request.payload);
  }
};

// Prints the bound address once the server listens (the port may have been 0).
class AnnounceListening final : public apache::thrift::server::TServerEventHandler {
 public:
  AnnounceListening(std::string host, apache::thrift::server::TNonblockingServer* server)
      : host_(std::move(host)), server_(server) {}
  void preServe() override {
    std::printf("listening on %s:%d\n", host_.c_str(), server_->getListenPort());
    std::fflush(stdout);
  }

 private:
  std::string host_;
  apache::thrift::server::TNonblockingServer* server_;
};

}  // namespace

int main(int argc, char** argv) {
  const bench::ServerFlags flags = bench::ParseServerFlags(argc, argv);
  const std::string& listen = flags.listen;
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "usage: thrift_echo_server --listen HOST:PORT [--threads N]\n");
    return 2;
  }
  const std::string host = listen.substr(0, colon);

  using namespace apache::thrift;
  auto socket = std::make_shared<transport::TNonblockingServerSocket>(
      host, std::atoi(listen.c_str() + colon + 1));
  auto processor =
      std::make_shared<thrift_echo::EchoServiceProcessor>(std::make_shared<EchoHandler>());
  server::TNonblockingServer server(processor, std::make_shared<protocol::TBinaryProtocolFactory>(),
                                    socket);
  server.setNumIOThreads(static_cast<size_t>(flags.threads));
  server.setServerEventHandler(std::make_shared<AnnounceListening>(host, &server));
  try {
    server.serve();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thrift_echo_server: %s\n", e.what());
    return 1;
  }
}
