// grpc_load: the load generator of the benchmark for the gRPC peer, with the flags and the
// result line of raw_load (see load_stats.h).
//
// gRPC is HTTP/2, so no hand-made frames: this is gRPC's own C++ client in its leanest form,
// shaped like raw_load. Each connection is a channel of its own with one completion queue and
// one thread; the thread keeps K calls in flight on the asynchronous API, each reply starting
// the next call on the same channel (closed loop).

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bench/grpc_echo.grpc.pb.h"
#include "bench/load_stats.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Lane {
  std::unique_ptr<grpc_echo::EchoService::Stub> stub;
  grpc::CompletionQueue queue;
  std::vector<int64_t> latencies_ns;
  long errors = 0;
};

// One call in flight; its address is the completion tag.
struct Call {
  grpc::ClientContext context;
  grpc_echo::EchoMessage reply;
  grpc::Status status;
  Clock::time_point start;
  std::unique_ptr<grpc::ClientAsyncResponseReader<grpc_echo::EchoMessage>> reader;
};

void startCall(Lane& lane, const grpc_echo::EchoMessage& request) {
  auto call = std::make_unique<Call>();
  call->start = Clock::now();
  call->context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  call->reader = lane.stub->AsyncEcho(&call->context, request, &lane.queue);
  Call* tag = call.release();  // reclaimed by runLane when the call completes
  tag->reader->Finish(&tag->reply, &tag->status, tag);
}

// The closed loop of one channel: ends when the loop stops and its calls are answered. A failed
// call ends its chain, so a broken server cannot make the loop spin, and a stalled one ends it
// at the call's deadline.
void runLane(Lane& lane, const grpc_echo::EchoMessage& request, int inflight,
             bench::LoopFlags& flags) {
  for (int i = 0; i < inflight; ++i) startCall(lane, request);
  int outstanding = inflight;
  void* tag = nullptr;
  bool ok = false;
  while (outstanding > 0 && lane.queue.Next(&tag, &ok)) {
    --outstanding;
    std::unique_ptr<Call> call(static_cast<Call*>(tag));
    const bool good = ok && call->status.ok();
    if (flags.measuring.load(std::memory_order_relaxed)) {
      if (good) {
        lane.latencies_ns.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - call->start)
                .count());
      } else {
        ++lane.errors;
      }
    }
    if (good && !flags.stopping.load(std::memory_order_relaxed)) {
      startCall(lane, request);
      ++outstanding;
    }
  }
  lane.queue.Shutdown();
  while (lane.queue.Next(&tag, &ok)) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bench::LoadOptions options = bench::ParseLoadOptions(argc, argv);
  grpc_echo::EchoMessage request;
  request.set_payload(std::string(options.payload, 'x'));

  std::vector<std::unique_ptr<Lane>> lanes;
  for (int i = 0; i < options.connections; ++i) {
    auto lane = std::make_unique<Lane>();
    grpc::ChannelArguments args;
    args.SetInt("bench.channel", i);  // a distinct argument: a connection of its own
    lane->stub = grpc_echo::EchoService::NewStub(
        grpc::CreateCustomChannel(options.addr, grpc::InsecureChannelCredentials(), args));
    lane->latencies_ns.reserve(1 << 16);
    lanes.push_back(std::move(lane));
  }
  bench::LoopFlags flags;
  std::vector<std::thread> threads;
  for (auto& lane : lanes) {
    threads.emplace_back(
        [&, lane_ptr = lane.get()] { runLane(*lane_ptr, request, options.inflight, flags); });
  }
  const bench::Window window = bench::MeasureWindow(flags, options, {options.server_pid});
  std::vector<int64_t> latencies_ns;
  long errors = 0;
  for (size_t i = 0; i < lanes.size(); ++i) {
    threads[i].join();
    latencies_ns.insert(latencies_ns.end(), lanes[i]->latencies_ns.begin(),
                        lanes[i]->latencies_ns.end());
    errors += lanes[i]->errors;
  }
  bench::PrintResult(latencies_ns, window.seconds, window.cpu_seconds[0], errors,
                     window.own_cpu_seconds);
  return 0;
}
