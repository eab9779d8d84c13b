// grpc_load: the closed-loop load generator of the benchmark for the gRPC peer, with the
// flags and the result line of tarvel_load (see load_stats.h).
//
// Each connection is a channel of its own; its calls are driven by the asynchronous API on a
// few completion-queue threads, each reply starting the next call on the same channel.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/grpc_echo.grpc.pb.h"
#include "bench/load_stats.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kQueues = 8;

struct Lane {
  std::unique_ptr<grpc_echo::EchoService::Stub> stub;
  grpc::CompletionQueue* queue = nullptr;
};

// One call in flight; its address is the completion tag.
struct Call {
  Lane* lane = nullptr;
  grpc::ClientContext context;
  grpc_echo::EchoMessage reply;
  grpc::Status status;
  Clock::time_point start;
  std::unique_ptr<grpc::ClientAsyncResponseReader<grpc_echo::EchoMessage>> reader;
};

struct Run {
  grpc_echo::EchoMessage request;
  std::atomic<bool> measuring{false};
  std::atomic<bool> stopping{false};
  std::atomic<long> outstanding{0};
};

void startCall(Run& run, Lane& lane) {
  auto call = std::make_unique<Call>();
  call->lane = &lane;
  call->start = Clock::now();
  call->reader = lane.stub->AsyncEcho(&call->context, run.request, lane.queue);
  run.outstanding.fetch_add(1);
  Call* tag = call.release();  // reclaimed by the queue thread when the call completes
  tag->reader->Finish(&tag->reply, &tag->status, tag);
}

// Drains one completion queue; each thread keeps its own latencies.
void drain(Run& run, grpc::CompletionQueue& queue, std::vector<int64_t>& latencies, long& errors) {
  void* tag = nullptr;
  bool ok = false;
  while (queue.Next(&tag, &ok)) {
    std::unique_ptr<Call> call(static_cast<Call*>(tag));
    bool good = ok && call->status.ok();
    if (run.measuring.load(std::memory_order_relaxed)) {
      if (good) {
        latencies.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - call->start)
                .count());
      } else {
        ++errors;
      }
    }
    if (good && !run.stopping.load(std::memory_order_relaxed)) startCall(run, *call->lane);
    run.outstanding.fetch_sub(1, std::memory_order_release);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::LoadOptions options = bench::ParseLoadOptions(argc, argv);
  Run run;
  run.request.set_payload(std::string(options.payload, 'x'));

  std::vector<std::unique_ptr<grpc::CompletionQueue>> queues;
  for (int i = 0; i < kQueues; ++i) queues.push_back(std::make_unique<grpc::CompletionQueue>());
  std::vector<Lane> lanes(static_cast<size_t>(options.connections));
  for (size_t i = 0; i < lanes.size(); ++i) {
    grpc::ChannelArguments args;
    args.SetInt("bench.channel", static_cast<int>(i));  // a distinct argument: its own connection
    lanes[i].stub = grpc_echo::EchoService::NewStub(
        grpc::CreateCustomChannel(options.addr, grpc::InsecureChannelCredentials(), args));
    lanes[i].queue = queues[i % kQueues].get();
  }

  std::vector<std::vector<int64_t>> latencies(kQueues);
  std::vector<long> errors(kQueues, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kQueues; ++i) {
    threads.emplace_back(
        [&, i] { drain(run, *queues[static_cast<size_t>(i)], latencies[i], errors[i]); });
  }
  for (Lane& lane : lanes) {
    for (int i = 0; i < options.inflight; ++i) startCall(run, lane);
  }

  std::this_thread::sleep_for(std::chrono::duration<double>(options.warmup_seconds));
  double cpu_start = bench::ProcessCpuSeconds(options.server_pid);
  Clock::time_point start = Clock::now();
  run.measuring.store(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(options.duration_seconds));
  run.measuring.store(false);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = bench::ProcessCpuSeconds(options.server_pid) - cpu_start;
  run.stopping.store(true);
  while (run.outstanding.load(std::memory_order_acquire) > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& queue : queues) queue->Shutdown();
  for (std::thread& thread : threads) thread.join();

  std::vector<int64_t> all;
  long total_errors = 0;
  for (int i = 0; i < kQueues; ++i) {
    all.insert(all.end(), latencies[i].begin(), latencies[i].end());
    total_errors += errors[i];
  }
  bench::PrintResult(all, seconds, cpu, total_errors);
  return 0;
}
