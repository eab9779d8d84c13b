// caller_load: closed-loop load of blocked callers through the tarvel client, the benchmark of
// how a caller waits for its reply (ClientOptions::caller_reads_reply).
//
//   caller_load --addr HOST:PORT [--connections N] [--inflight K] [--payload BYTES]
//               [--caller-reads-reply 0|1] [--warmup SECONDS] [--duration SECONDS]
//               [--server-pid PID] [--service NAME]
//
// Opens N connections and runs K threads on each, every thread blocked in Client::Call of the
// Echo method, one call after another; after the warm-up it counts replies and their latencies
// for the duration and prints one result line (see load_stats.h), with its own CPU time per
// call. --caller-reads-reply 0 has the client's loops read every reply.

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/load_stats.h"
#include "tarvel/client/client.h"
#include "tools/tarvel_echo_server/echo.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

// One caller's figures, written by its own thread only.
struct alignas(64) Caller {
  std::vector<int64_t> latencies_ns;
  long errors = 0;
};

void callLoop(tarvel::client::Client& client, const std::string& service,
              const tarvel_echo::EchoMessage& arg, const bench::LoopFlags& flags,
              Caller& caller) {
  tarvel_echo::EchoMessage reply;
  while (!flags.stopping.load(std::memory_order_relaxed)) {
    const Clock::time_point start = Clock::now();
    const base::Error err = client.Call(service, "Echo", arg, &reply);
    if (!flags.measuring.load(std::memory_order_relaxed)) continue;
    if (err) {
      ++caller.errors;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      caller.latencies_ns.push_back(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bench::LoadOptions options = bench::ParseLoadOptions(argc, argv);
  tarvel::client::ClientOptions dial;
  dial.caller_reads_reply = options.caller_reads_reply;
  std::vector<std::unique_ptr<tarvel::client::Client>> clients;
  for (int i = 0; i < options.connections; ++i) {
    auto client = tarvel::client::Client::Dial(options.addr, dial);
    if (!client.ok()) {
      std::fprintf(stderr, "caller_load: %s\n", client.error.text().c_str());
      return 1;
    }
    clients.push_back(std::move(client.value));
  }
  tarvel_echo::EchoMessage arg;
  arg.set_payload(std::string(options.payload, 'x'));
  bench::LoopFlags flags;
  std::vector<Caller> callers(clients.size() * static_cast<size_t>(options.inflight));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < callers.size(); ++i) {
    callers[i].latencies_ns.reserve(1 << 16);
    threads.emplace_back(callLoop, std::ref(*clients[i % clients.size()]),
                         std::cref(options.service), std::cref(arg), std::cref(flags),
                         std::ref(callers[i]));
  }
  const bench::Window window = bench::MeasureWindow(flags, options, {options.server_pid});
  for (std::thread& thread : threads) thread.join();
  std::vector<int64_t> latencies_ns;
  long errors = 0;
  for (const Caller& caller : callers) {
    latencies_ns.insert(latencies_ns.end(), caller.latencies_ns.begin(),
                        caller.latencies_ns.end());
    errors += caller.errors;
  }
  bench::PrintResult(latencies_ns, window.seconds, window.cpu_seconds[0], errors,
                     window.own_cpu_seconds);
  return 0;
}
