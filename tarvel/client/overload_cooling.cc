/*
 * Maps each address to the time its cooling ends, and sweeps out ended entries on each write and
 * on each lookup that takes the lock.
 */
#include "tarvel/client/overload_cooling.h"

namespace tarvel::client {

void OverloadCooling::Overloaded(const std::string& addr, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  sweepLocked(now);
  until_[addr] = now + period_;
  entries_.store(until_.size(), std::memory_order_relaxed);
}

bool OverloadCooling::Cooling(std::string_view addr, Clock::time_point now) {
  if (entries_.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard lock(mutex_);
  sweepLocked(now);
  entries_.store(until_.size(), std::memory_order_relaxed);
  return until_.find(addr) != until_.end();
}

void OverloadCooling::sweepLocked(Clock::time_point now) {
  // The end itself is outside: cooling for 2 s from 10 s covers 11.9 s but not 12 s.
  std::erase_if(until_, [now](const auto& entry) { return entry.second <= now; });
}

}  // namespace tarvel::client
