// grpc_load: the load generator of the benchmark for the gRPC peer, with the flags and the
// result line of raw_load (see load_stats.h).
//
// gRPC is HTTP/2, so no hand-made frames: this is gRPC's own C++ client in its leanest form,
// shaped like raw_load. Each connection is a channel of its own that keeps K calls in flight on
// the asynchronous API, each reply starting the next call on the same channel (closed loop).
// Without --loaders (or with 0) each channel has a completion queue and a thread of its own;
// --loaders N gives N threads with a completion queue each, the channels shared among them
// (channel i on queue i mod N), the shape gRPC's performance notes recommend (about one thread
// and one queue per core). The channels carry the tuning of grpc_peer.h; with --tls-ca FILE
// they speak TLS with gRPC's SSL credentials, verifying the server against FILE.

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench/grpc_echo.grpc.pb.h"
#include "bench/grpc_peer.h"
#include "bench/load_stats.h"

namespace {

using Clock = std::chrono::steady_clock;
using Stub = grpc_echo::EchoService::Stub;

// One thread's completion queue and what it measured.
struct Poller {
  grpc::CompletionQueue queue;
  std::vector<Stub*> channels;  // the channels whose calls complete on this queue
  std::vector<int64_t> latencies_ns;
  long errors = 0;
};

// One call in flight; its address is the completion tag.
struct Call {
  Stub* stub = nullptr;
  grpc::ClientContext context;
  grpc_echo::EchoMessage reply;
  grpc::Status status;
  Clock::time_point start;
  std::unique_ptr<grpc::ClientAsyncResponseReader<grpc_echo::EchoMessage>> reader;
};

void StartCall(Stub& stub, grpc::CompletionQueue& queue, const grpc_echo::EchoMessage& request) {
  auto call = std::make_unique<Call>();
  call->stub = &stub;
  call->start = Clock::now();
  call->context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  call->reader = stub.AsyncEcho(&call->context, request, &queue);
  Call* tag = call.release();  // reclaimed by RunPoller when the call completes
  tag->reader->Finish(&tag->reply, &tag->status, tag);
}

// The closed loops of one queue's channels: ends when the loop stops and their calls are
// answered. A failed call ends its chain, so a broken server cannot make the loop spin, and a
// stalled one ends it at the call's deadline.
void RunPoller(Poller& poller, const grpc_echo::EchoMessage& request, int inflight,
               bench::LoopFlags& flags) {
  for (Stub* stub : poller.channels) {
    for (int i = 0; i < inflight; ++i) StartCall(*stub, poller.queue, request);
  }
  size_t outstanding = poller.channels.size() * static_cast<size_t>(inflight);
  void* tag = nullptr;
  bool ok = false;
  while (outstanding > 0 && poller.queue.Next(&tag, &ok)) {
    --outstanding;
    std::unique_ptr<Call> call(static_cast<Call*>(tag));
    const bool good = ok && call->status.ok();
    // A failure counts whenever it happens: a chain that broke in the warm-up (a refused
    // certificate, say) must not read as a quiet run.
    if (!good) {
      ++poller.errors;
    } else if (flags.measuring.load(std::memory_order_relaxed)) {
      poller.latencies_ns.push_back(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - call->start)
              .count());
    }
    if (good && !flags.stopping.load(std::memory_order_relaxed)) {
      StartCall(*call->stub, poller.queue, request);
      ++outstanding;
    }
  }
  poller.queue.Shutdown();
  while (poller.queue.Next(&tag, &ok)) {
  }
}

// Plain credentials, or TLS verified against the CA file; null when the file cannot be read.
std::shared_ptr<grpc::ChannelCredentials> ChannelCredentials(const std::string& ca_file) {
  if (ca_file.empty()) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions options;
  if (!bench::ReadWholeFile(ca_file, options.pem_root_certs)) return nullptr;
  return grpc::SslCredentials(options);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::LoadOptions options = bench::ParseLoadOptions(argc, argv);
  if (options.connections <= 0 || options.inflight <= 0 || options.loaders < 0) {
    std::fprintf(stderr, "grpc_load: --connections and --inflight must be positive, --loaders"
                         " not negative\n");
    return 2;
  }
  bench::TurnOffMutexDeadlockDetection();
  grpc_echo::EchoMessage request;
  request.set_payload(std::string(options.payload, 'x'));
  const std::shared_ptr<grpc::ChannelCredentials> credentials = ChannelCredentials(options.tls_ca);
  if (!credentials) {
    std::fprintf(stderr, "grpc_load: cannot read %s\n", options.tls_ca.c_str());
    return 1;
  }

  std::vector<std::unique_ptr<Stub>> stubs;
  for (int i = 0; i < options.connections; ++i) {
    grpc::ChannelArguments args;
    bench::TuneForThroughput(args);
    args.SetInt("bench.channel", i);  // a distinct argument: a connection of its own
    stubs.push_back(grpc_echo::EchoService::NewStub(
        grpc::CreateCustomChannel(options.addr, credentials, args)));
  }
  const int poller_count =
      options.loaders > 0 ? std::min(options.loaders, options.connections) : options.connections;
  std::vector<std::unique_ptr<Poller>> pollers;
  for (int i = 0; i < poller_count; ++i) {
    pollers.push_back(std::make_unique<Poller>());
    pollers.back()->latencies_ns.reserve(1 << 16);
  }
  for (size_t i = 0; i < stubs.size(); ++i) {
    pollers[i % pollers.size()]->channels.push_back(stubs[i].get());
  }
  bench::LoopFlags flags;
  std::vector<std::thread> threads;
  for (auto& poller : pollers) {
    threads.emplace_back(
        [&, poller_ptr = poller.get()] { RunPoller(*poller_ptr, request, options.inflight, flags); });
  }
  const bench::Window window = bench::MeasureWindow(flags, options, {options.server_pid});
  std::vector<int64_t> latencies_ns;
  long errors = 0;
  for (size_t i = 0; i < pollers.size(); ++i) {
    threads[i].join();
    latencies_ns.insert(latencies_ns.end(), pollers[i]->latencies_ns.begin(),
                        pollers[i]->latencies_ns.end());
    errors += pollers[i]->errors;
  }
  bench::PrintResult(latencies_ns, window.seconds, window.cpu_seconds[0], errors,
                     window.own_cpu_seconds);
  return 0;
}
