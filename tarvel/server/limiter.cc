#include "tarvel/server/limiter.h"

#include <algorithm>
#include <cmath>

#include "tarvel/metrics/server_metrics.h"

namespace tarvel {
namespace {

// How far the short latency may rise over the long one before the limit shrinks.
constexpr double kTolerance = 2;
// The least gradient: the limit never falls by more than half a step.
constexpr double kLeastGradient = 0.5;
// The share of each window's step the limit takes.
constexpr double kSmoothing = 0.2;
// How fast the long latency drops once the short one is below half of it.
constexpr double kDrainDecay = 0.9;

}  // namespace

Limiter::Limiter(InFlightLimit setting, Clock::time_point now)
    : adaptive_(setting.kind == InFlightLimit::Kind::kAuto),
      effective_limit_(adaptive_ ? kMinAutoLimit : setting.fixed),
      window_end_((now + kWindow).time_since_epoch().count()),
      window_start_(now),
      limit_(static_cast<double>(effective_limit_.load())) {
  metrics::SetInFlightLimit(effective_limit_.load());
}

void Limiter::Release(Clock::time_point started, Clock::time_point now) {
  in_flight_.fetch_sub(1, std::memory_order_relaxed);
  if (!adaptive_) return;
  window_latency_ns_.fetch_add(std::chrono::nanoseconds(now - started).count(),
                               std::memory_order_relaxed);
  window_calls_.fetch_add(1, std::memory_order_relaxed);
  if (now.time_since_epoch().count() < window_end_.load(std::memory_order_relaxed)) return;
  std::unique_lock lock(window_mutex_, std::try_to_lock);
  if (lock.owns_lock()) endWindow(now);
}

void Limiter::endWindow(Clock::time_point now) {
  const std::chrono::duration<double> elapsed = now - window_start_;
  const int64_t calls = window_calls_.load(std::memory_order_relaxed);
  if (calls == 0 || (calls < kWindowCalls && elapsed < std::chrono::seconds(1))) {
    window_end_.store((now + kWindow).time_since_epoch().count(), std::memory_order_relaxed);
    return;
  }
  const int64_t latency_ns = window_latency_ns_.exchange(0, std::memory_order_relaxed);
  window_calls_.fetch_sub(calls, std::memory_order_relaxed);
  const size_t peak = window_peak_.exchange(in_flight_.load(std::memory_order_relaxed),
                                            std::memory_order_relaxed);
  window_start_ = now;
  window_end_.store((now + kWindow).time_since_epoch().count(), std::memory_order_relaxed);

  const double short_s = static_cast<double>(latency_ns) / 1e9 / static_cast<double>(calls);
  const bool reached = peak >= effective_limit_.load(std::memory_order_relaxed);
  if (windows_ < kLongWindows) ++windows_;
  // A window that reached the limit measured the latency the limit itself allows, queue
  // included: learning from it would let the average follow the queue that each step of the
  // limit adds, and the limit climb to its ceiling under a lasting overload. So past the first
  // windows (a baseline to start from) only windows that turned nothing away teach the average,
  // as a mean over the windows so far up to kLongWindows; any window pulls it down once a queue
  // has drained.
  if (!reached || windows_ <= kLearnWindows) {
    long_latency_s_ += (short_s - long_latency_s_) / windows_;
  }
  if (long_latency_s_ > 2 * short_s) long_latency_s_ *= kDrainDecay;
  // Fewer than half the limit in flight all window: the traffic, not the service, set the
  // latency.
  if (static_cast<double>(peak) * 2 < limit_) return;

  // Only a limit that turned calls away grows: a burst it absorbed needs no more room, and
  // every call it admits may hold a thread while a database stalls.
  const double gradient = std::clamp(kTolerance * long_latency_s_ / std::max(short_s, 1e-9),
                                     kLeastGradient, 1.0);
  const double next = limit_ * gradient + (reached ? std::sqrt(limit_) : 0);
  limit_ = std::clamp(limit_ + (next - limit_) * kSmoothing, static_cast<double>(kMinAutoLimit),
                      static_cast<double>(kMaxAutoLimit));
  publish(static_cast<size_t>(limit_));
}

void Limiter::publish(size_t limit) {
  effective_limit_.store(limit, std::memory_order_relaxed);
  metrics::SetInFlightLimit(limit);
}

}  // namespace tarvel
