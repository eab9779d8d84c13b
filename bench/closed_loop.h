#pragma once

// The closed loop through the tarvel client: calls kept in flight on a few client connections
// over the warm-up and the measured window of load_stats.h.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "bench/load_stats.h"
#include "tarvel/client/client.h"

namespace bench {

// The request every call of a tarvel loop sends.
struct TarvelCall {
  std::string service;
  std::string method;
  std::string body;  // the encoded argument message
};

// The outcome of a closed loop: the latencies of the calls answered with status 0 inside the
// window and the number of calls that failed there.
struct LoopResult {
  std::vector<int64_t> latencies_ns;
  long errors = 0;
  Window window;
};

namespace internal {

// One connection's calls. Its completions all run on the client's loop thread, so its
// latencies need no lock. Each lane, with its count of calls out, has cache lines of its own:
// a count shared by all loops, next to the flags every call reads, cost each call a cache miss.
struct alignas(64) Lane {
  std::unique_ptr<tarvel::client::Client> client;
  std::vector<int64_t> latencies_ns;
  long errors = 0;
  std::atomic<long> outstanding{0};
};

struct TarvelLoop {
  explicit TarvelLoop(const TarvelCall& call) : call(call) {}
  const TarvelCall& call;
  LoopFlags flags;
};

inline long outstandingCalls(const std::vector<Lane>& lanes) {
  long out = 0;
  for (const Lane& lane : lanes) out += lane.outstanding.load(std::memory_order_acquire);
  return out;
}

// Sends one call on `lane`; its reply starts the next one until the loop stops. A failed call
// ends its chain, so a broken server cannot make the loop spin.
inline void startCall(TarvelLoop& loop, Lane& lane) {
  using Clock = std::chrono::steady_clock;
  tarvel::MessagePtr request = tarvel::GetMessage();
  request->SetService(loop.call.service);
  request->SetMethod(loop.call.method);
  request->Data = loop.call.body;
  lane.outstanding.fetch_add(1, std::memory_order_relaxed);
  const Clock::time_point start = Clock::now();
  lane.client->Go(std::move(request), [&loop, &lane, start](base::Result<tarvel::MessagePtr> reply) {
    const bool ok = reply.ok() && reply.value->GetStatus() == tarvel::StatusOK;
    if (reply.ok()) tarvel::PutMessage(std::move(reply.value));
    if (loop.flags.measuring.load(std::memory_order_relaxed)) {
      if (ok) {
        lane.latencies_ns.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
      } else {
        ++lane.errors;
      }
    }
    if (ok && !loop.flags.stopping.load(std::memory_order_relaxed)) startCall(loop, lane);
    lane.outstanding.fetch_sub(1, std::memory_order_release);
  });
}

}  // namespace internal

// Opens `options.connections` connections to `options.addr` and keeps `options.inflight` calls
// of `call` outstanding on each, every reply starting the next call, through the warm-up and the
// window (CPU time of `cpu_pids`). Waits up to 5 s for the calls still out after the window and
// closes the connections before it returns. Fails when a connection cannot be opened.
inline base::Result<LoopResult> RunTarvelLoop(const LoadOptions& options, const TarvelCall& call,
                                              const std::vector<pid_t>& cpu_pids) {
  std::vector<internal::Lane> lanes(static_cast<size_t>(options.connections));
  for (internal::Lane& lane : lanes) {
    tarvel::client::ClientOptions dial;
    dial.tls.enabled = !options.tls_ca.empty();
    dial.tls.ca_file = options.tls_ca;
    auto client = tarvel::client::Client::Dial(options.addr, dial);
    if (!client.ok()) return client.error;
    lane.client = std::move(client.value);
    lane.latencies_ns.reserve(1 << 16);
  }
  internal::TarvelLoop loop{call};
  for (internal::Lane& lane : lanes) {
    for (int i = 0; i < options.inflight; ++i) internal::startCall(loop, lane);
  }
  LoopResult result;
  result.window = MeasureWindow(loop.flags, options, cpu_pids);
  for (int i = 0; i < 5000 && internal::outstandingCalls(lanes) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (internal::Lane& lane : lanes) {
    lane.client.reset();  // waits for its loop, the only writer of the lane, to let it go
    result.latencies_ns.insert(result.latencies_ns.end(), lane.latencies_ns.begin(),
                               lane.latencies_ns.end());
    result.errors += lane.errors;
  }
  return result;
}

}  // namespace bench
