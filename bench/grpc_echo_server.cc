// grpc_echo_server --listen HOST:PORT
//
// The gRPC peer of the load benchmark: a unary Echo on the synchronous gRPC C++ server with
// its default thread pool. Prints "listening on HOST:PORT" once it listens; runs until killed.

#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bench/grpc_echo.grpc.pb.h"

namespace {

class EchoService final : public grpc_echo::EchoService::Service {
  grpc::Status Echo(grpc::ServerContext*, const grpc_echo::EchoMessage* request,
                    grpc_echo::EchoMessage* reply) override {
    reply->set_payload(request->payload());
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--listen") == 0) listen = argv[i + 1];
  }
  EchoService service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "grpc_echo_server: cannot listen on %s\n", listen.c_str());
    return 1;
  }
  std::printf("listening on %s:%d\n", listen.substr(0, listen.rfind(':')).c_str(), port);
  std::fflush(stdout);
  server->Wait();
}
