#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tarvel::client {

// The instances that answered "tarvel.server: overloaded" lately. New calls step around an
// instance for `period` after its last such answer while another instance is ready, so that an
// instance that sheds load is sent fewer calls; least-in-flight alone would favour it, since
// refusals come back fast. Once the period has passed it takes calls again, which probes it.
//
// Thread-safety: every method may be called from any thread. While no instance cools (the
// common case) Cooling takes no lock.
class OverloadCooling {
 public:
  using Clock = std::chrono::steady_clock;

  explicit OverloadCooling(Clock::duration period) : period_(period) {}

  // `addr` answered overloaded at `now`.
  void Overloaded(const std::string& addr, Clock::time_point now);

  // Whether `addr` answered overloaded less than the period before `now`.
  bool Cooling(std::string_view addr, Clock::time_point now);

 private:
  // Drops the entries whose period has passed. REQUIRES: mutex_.
  void sweepLocked(Clock::time_point now);

  const Clock::duration period_;
  std::atomic<size_t> entries_{0};  // until_.size(), read without the lock
  std::mutex mutex_;
  std::map<std::string, Clock::time_point, std::less<>> until_;  // GUARDED_BY(mutex_)
};

}  // namespace tarvel::client
