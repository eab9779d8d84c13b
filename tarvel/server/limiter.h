#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "tarvel/server/in_flight_limit.h"

namespace tarvel {

// Counts a server's calls on workers against its InFlightLimit (not kNone: a server without a
// limit has no limiter).
//
// kFixed admits at most `fixed` calls at once.
//
// kAuto follows Little's law: the calls a service holds in flight without queueing are its
// throughput times its latency without load. Each window (kWindow with at least kWindowCalls
// calls finished, or any calls once a second has passed) it takes the throughput and the mean
// latency of the calls that finished in it, keeps the lowest mean latency seen (the latency
// without load) and the highest recent throughput (decaying 5% a window), and sets
//     limit = peak throughput x latency without load x 2,
// the factor leaving room for bursts before calls are refused, held within [kMinAutoLimit,
// kMaxAutoLimit] and growing at most twofold a window. Little's law rather than a latency
// gradient: its one input that needs care (the latency without load) is a minimum, robust to
// noise, and at saturation the product lands at the knee of the service's curve whatever the
// latency is made of (CPU, a database, a remote call), where a gradient limiter's tolerance
// would have to be tuned per service. Every kProbeEvery windows the limit is halved for two
// windows, which lets a queue drain, and the latency without load is measured afresh in the
// second, so that the limit follows a service that got slower for good. While nothing
// finishes (a stalled database) the limit stays where it is, and so do the threads it lets
// block.
//
// Thread-safety: every method may be called from any thread.
class Limiter {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr size_t kMinAutoLimit = 32;
  static constexpr size_t kMaxAutoLimit = 1000;
  static constexpr Clock::duration kWindow = std::chrono::milliseconds(100);
  static constexpr int64_t kWindowCalls = 16;
  static constexpr int kProbeEvery = 100;

  // REQUIRES: setting.kind is not kNone.
  Limiter(InFlightLimit setting, Clock::time_point now);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Counts one more call in flight; false, counting nothing, when that would pass the limit.
  bool TryAcquire() {
    const size_t limit = effective_limit_.load(std::memory_order_relaxed);
    if (in_flight_.fetch_add(1, std::memory_order_relaxed) >= limit) {
      in_flight_.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    return true;
  }

  // Whether calls must tell Release when they started (kAuto).
  bool Adaptive() const { return adaptive_; }

  // A call counted by TryAcquire ended at `now`; it started at `started` (only read when
  // Adaptive).
  void Release(Clock::time_point started, Clock::time_point now);

  // The limit in force now.
  size_t Limit() const { return effective_limit_.load(std::memory_order_relaxed); }
  size_t InFlight() const { return in_flight_.load(std::memory_order_relaxed); }

 private:
  void endWindow(Clock::time_point now);
  void publish(size_t limit);

  // Constant after construction.
  const bool adaptive_;

  std::atomic<size_t> effective_limit_;
  std::atomic<size_t> in_flight_{0};

  // The window being measured: calls that finished in it and their summed latency.
  std::atomic<int64_t> window_calls_{0};
  std::atomic<int64_t> window_latency_ns_{0};
  std::atomic<Clock::rep> window_end_;

  // Taken by the call that ends a window; the others go on without waiting.
  std::mutex window_mutex_;
  Clock::time_point window_start_;  // GUARDED_BY(window_mutex_)
  double no_load_latency_s_ = 0;    // GUARDED_BY(window_mutex_); 0 until measured
  double peak_throughput_ = 0;      // GUARDED_BY(window_mutex_), calls per second
  size_t limit_ = 0;                // GUARDED_BY(window_mutex_), before probing
  int windows_ = 0;                 // GUARDED_BY(window_mutex_)
};

}  // namespace tarvel
