#include "tarvel/server/limiter.h"

#include <algorithm>
#include <cmath>

#include "tarvel/metrics/server_metrics.h"

namespace tarvel {
namespace {

constexpr double kHeadroom = 2;
constexpr double kThroughputDecay = 0.95;

}  // namespace

Limiter::Limiter(InFlightLimit setting, Clock::time_point now)
    : adaptive_(setting.kind == InFlightLimit::Kind::kAuto),
      effective_limit_(adaptive_ ? kMinAutoLimit : setting.fixed),
      window_end_((now + kWindow).time_since_epoch().count()),
      window_start_(now),
      limit_(effective_limit_.load()) {
  metrics::SetInFlightLimit(limit_);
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
  window_start_ = now;
  window_end_.store((now + kWindow).time_since_epoch().count(), std::memory_order_relaxed);

  const double latency_s = static_cast<double>(latency_ns) / 1e9 / static_cast<double>(calls);
  const double throughput = static_cast<double>(calls) / std::max(elapsed.count(), 1e-6);
  // Windows run 0 .. kProbeEvery-1; the last two run at half the limit, and the last of them
  // measures the latency without load afresh.
  const int phase = windows_++ % kProbeEvery;
  if (no_load_latency_s_ == 0 || phase == kProbeEvery - 1) {
    no_load_latency_s_ = latency_s;
  } else {
    no_load_latency_s_ = std::min(no_load_latency_s_, latency_s);
  }
  peak_throughput_ = std::max(throughput, peak_throughput_ * kThroughputDecay);

  const double wanted = std::ceil(peak_throughput_ * no_load_latency_s_ * kHeadroom);
  const double bounded =
      std::clamp(std::min(wanted, static_cast<double>(limit_) * 2),
                 static_cast<double>(kMinAutoLimit), static_cast<double>(kMaxAutoLimit));
  limit_ = static_cast<size_t>(bounded);
  const bool probing = phase >= kProbeEvery - 3 && phase < kProbeEvery - 1;
  publish(probing ? std::max(kMinAutoLimit, limit_ / 2) : limit_);
}

void Limiter::publish(size_t limit) {
  effective_limit_.store(limit, std::memory_order_relaxed);
  metrics::SetInFlightLimit(limit);
}

}  // namespace tarvel
