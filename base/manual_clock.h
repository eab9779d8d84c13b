#pragma once

// For tests that move time themselves instead of waiting for it to pass.

#include <atomic>
#include <chrono>
#include <functional>

namespace base {

// A steady clock that stands still until Advance moves it. It starts at the real steady time,
// so its readings mix with deadlines made from the real clock.
//
// Thread-safety: every method may be called from any thread.
class ManualClock {
 public:
  using Clock = std::chrono::steady_clock;

  Clock::time_point Now() const { return Clock::time_point(Clock::duration(ticks_.load())); }
  void Advance(Clock::duration by) { ticks_ += by.count(); }

  // Now as a function, for a clock seam; it must not be called after this clock is destroyed.
  std::function<Clock::time_point()> Reader() const {
    return [this] { return Now(); };
  }

 private:
  std::atomic<Clock::rep> ticks_{Clock::now().time_since_epoch().count()};
};

}  // namespace base
