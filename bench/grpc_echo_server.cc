// grpc_echo_server --listen HOST:PORT [--api callback|sync] [--tls-cert FILE --tls-key FILE]
//
// The gRPC peer of the load benchmark: a unary Echo on the gRPC C++ server, by default with the
// callback API (the form its authors recommend for performance; the handler finishes its call
// on gRPC's own threads), or with the synchronous API and its default thread pool, kept as a
// reference. The channel arguments are the ones gRPC's own throughput benchmarks set (see
// grpc_peer.h). With --tls-cert and --tls-key (PEM; the certificate file may hold a chain) the
// port speaks TLS with gRPC's SSL credentials, no client certificate asked. Prints
// "listening on HOST:PORT" once it listens; runs until killed.

#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bench/grpc_echo.grpc.pb.h"
#include "bench/grpc_peer.h"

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

int usage() {
  std::fprintf(stderr,
               "usage: grpc_echo_server --listen HOST:PORT [--api callback|sync]"
               " [--tls-cert FILE --tls-key FILE]\n");
  return 2;
}

// The credentials of the port: plain without a certificate, else TLS with the PEM pair; null
// (with a line on stderr) when a file cannot be read.
std::shared_ptr<grpc::ServerCredentials> PortCredentials(const std::string& cert_file,
                                                         const std::string& key_file) {
  if (cert_file.empty()) return grpc::InsecureServerCredentials();
  grpc::SslServerCredentialsOptions options;
  grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
  if (!bench::ReadWholeFile(key_file, pair.private_key) ||
      !bench::ReadWholeFile(cert_file, pair.cert_chain)) {
    std::fprintf(stderr, "grpc_echo_server: cannot read %s or %s\n", cert_file.c_str(),
                 key_file.c_str());
    return nullptr;
  }
  options.pem_key_cert_pairs.push_back(std::move(pair));
  return grpc::SslServerCredentials(options);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  std::string api = "callback";
  std::string cert_file, key_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--listen") == 0) {
      listen = argv[i + 1];
    } else if (std::strcmp(argv[i], "--api") == 0) {
      api = argv[i + 1];
    } else if (std::strcmp(argv[i], "--tls-cert") == 0) {
      cert_file = argv[i + 1];
    } else if (std::strcmp(argv[i], "--tls-key") == 0) {
      key_file = argv[i + 1];
    } else {
      return usage();
    }
  }
  if (cert_file.empty() != key_file.empty()) return usage();
  std::shared_ptr<grpc::ServerCredentials> credentials = PortCredentials(cert_file, key_file);
  if (!credentials) return 1;
  bench::TurnOffMutexDeadlockDetection();
  CallbackEcho callback;
  SyncEcho sync;
  grpc::ServerBuilder builder;
  bench::TuneForThroughput(builder);
  int port = 0;
  builder.AddListeningPort(listen, credentials, &port);
  if (api == "callback") {
    builder.RegisterService(&callback);
  } else if (api == "sync") {
    builder.RegisterService(&sync);
  } else {
    return usage();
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
