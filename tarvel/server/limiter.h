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
// kAuto is a latency gradient limiter. Each window (kWindow with at least kWindowCalls calls
// finished, or any calls once a second has passed) it takes the mean latency of the calls that
// finished in it (the short latency) and folds it into a slowly moving average (the long
// latency, over about kLongWindows windows): the first kLearnWindows windows always, later only
// the windows that turned no call away, since a window that reached the limit measured the
// queue the limit allows, and an average that followed it would let the limit climb with its
// own queue under a lasting overload. When the calls in flight stayed below half the limit
// all window, the window says nothing about the limit, which stays as it is: light or bursty
// traffic neither grows it nor shrinks it. Otherwise
//     next = limit x gradient + sqrt(limit),   gradient = clamp(2 x long / short, 1/2, 1),
// where the square root is added only when the limit was reached (calls were refused), smoothed
// (a fifth of the step a window) and held within [kMinAutoLimit, kMaxAutoLimit]: at a steady
// latency a limit that refuses calls grows by a fifth of its square root a window; once the
// latency doubles against its average it shrinks by up to a tenth a window. The baseline is an
// average rather than the lowest latency seen, so one fast window does not make every normal
// one look like a queue, and the limit is never computed from the throughput of the calls it
// admitted, which it bounds itself. When the short latency falls below half the long one (a
// queue drained), the long average is pulled down faster. While nothing finishes (a stalled
// database) the limit stays where it is, and so do the threads it lets block. The price of
// learning only from windows that refused nothing: a service that gets slower for good while
// the limit keeps refusing calls has its limit shrink, down to kMinAutoLimit at worst, until
// a window refuses nothing and teaches the average the new latency.
//
// Thread-safety: every method may be called from any thread.
class Limiter {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr size_t kMinAutoLimit = 64;
  static constexpr size_t kMaxAutoLimit = 1000;
  static constexpr Clock::duration kWindow = std::chrono::milliseconds(100);
  static constexpr int64_t kWindowCalls = 16;
  static constexpr int kLongWindows = 100;
  static constexpr int kLearnWindows = 10;

  // REQUIRES: setting.kind is not kNone.
  Limiter(InFlightLimit setting, Clock::time_point now);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Counts one more call in flight; false, counting nothing, when that would pass the limit.
  bool TryAcquire() {
    const size_t limit = effective_limit_.load(std::memory_order_relaxed);
    // A full limit is seen without writing the shared count: under overload most calls are
    // refused, by every loop at once.
    if (in_flight_.load(std::memory_order_relaxed) >= limit) return refuse(limit);
    const size_t before = in_flight_.fetch_add(1, std::memory_order_relaxed);
    if (before >= limit) {
      in_flight_.fetch_sub(1, std::memory_order_relaxed);
      return refuse(limit);
    }
    // A racy maximum: a lost update only understates one window's peak by a call or two.
    if (before >= window_peak_.load(std::memory_order_relaxed)) {
      window_peak_.store(before + 1, std::memory_order_relaxed);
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
  // Notes that the limit was reached this window; returns false.
  bool refuse(size_t limit) {
    if (window_peak_.load(std::memory_order_relaxed) < limit) {
      window_peak_.store(limit, std::memory_order_relaxed);
    }
    return false;
  }
  void endWindow(Clock::time_point now);
  void publish(size_t limit);

  // Constant after construction.
  const bool adaptive_;

  std::atomic<size_t> effective_limit_;
  std::atomic<size_t> in_flight_{0};
  // The most calls in flight since the window began.
  std::atomic<size_t> window_peak_{0};

  // The window being measured: calls that finished in it and their summed latency.
  std::atomic<int64_t> window_calls_{0};
  std::atomic<int64_t> window_latency_ns_{0};
  std::atomic<Clock::rep> window_end_;

  // Taken by the call that ends a window; the others go on without waiting.
  std::mutex window_mutex_;
  Clock::time_point window_start_;  // GUARDED_BY(window_mutex_)
  double long_latency_s_ = 0;       // GUARDED_BY(window_mutex_); 0 until measured
  int windows_ = 0;                 // GUARDED_BY(window_mutex_); windows ended, up to kLongWindows
  double limit_ = 0;                // GUARDED_BY(window_mutex_); unrounded
};

}  // namespace tarvel
