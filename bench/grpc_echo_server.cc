// grpc_echo_server --listen HOST:PORT [--api callback|sync]
//
// The gRPC peer of the load benchmark: a unary Echo on the gRPC C++ server, by default with the
// callback API (the form its authors recommend for performance; the handler finishes its call
// on gRPC's own threads), or with the synchronous API and its default thread pool, kept as a
// reference. Prints "listening on HOST:PORT" once it listens; runs until killed.

#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bench/grpc_echo.grpc.pb.h"

namespace {

class CallbackEcho final : public grpc_echo::EchoService::CallbackService {
  grpc::ServerUnaryReactor* Echo(grpc::CallbackServerContext* context,
                                 const grpc_echo::EchoMessage* request,
                                 grpc_echo::EchoMessage* reply) override {
    reply->set_payload(request->payload());
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

class SyncEcho final : public grpc_echo::EchoService::Service {
  grpc::Status Echo(grpc::ServerContext*, const grpc_echo::EchoMessage* request,
                    grpc_echo::EchoMessage* reply) override {
    reply->set_payload(request->payload());
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  std::string api = "callback";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--listen") == 0) listen = argv[i + 1];
    if (std::strcmp(argv[i], "--api") == 0) api = argv[i + 1];
  }
  CallbackEcho callback;
  SyncEcho sync;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &port);
  if (api == "callback") {
    builder.RegisterService(&callback);
  } else if (api == "sync") {
    builder.RegisterService(&sync);
  } else {
    std::fprintf(stderr, "usage: grpc_echo_server --listen HOST:PORT [--api callback|sync]\n");
    return 2;
  }
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "grpc_echo_server: cannot listen on %s\n", listen.c_str());
    return 1;
  }
  std::printf("listening on %s:%d\n", listen.substr(0, listen.rfind(':')).c_str(), port);
  std::fflush(stdout);
  server->Wait();
}
