/*
 * Keeps entries in one mutex-guarded map, each with an expiry computed when it is set. Lookups
 * test that expiry themselves, so correctness doesn't depend on the sweeper thread, which only
 * frees memory.
 */
#include "usercenter/cache.h"

namespace usercenter {

Cache::Cache(Clock::duration lifetime, Clock::duration sweep_interval)
    : lifetime_(lifetime), sweep_interval_(sweep_interval) {
  if (sweep_interval_ > Clock::duration::zero()) sweeper_ = std::thread([this] { sweepLoop(); });
}

Cache::~Cache() {
  {
    // Setting the flag under the mutex keeps the sweeper from missing the wake-up between testing
    // it and starting to wait.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

void Cache::setAny(std::string key, std::any value) {
  // The maximum time point stays later than now, so such entries never expire.
  Clock::time_point expires =
      lifetime_ > Clock::duration::zero() ? Clock::now() + lifetime_ : Clock::time_point::max();
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(key), Entry{std::move(value), expires});
}

std::any Cache::getAny(const std::string& key) const {
  Clock::time_point now = Clock::now();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || expired(it->second, now)) return {};
  return it->second.value;
}

void Cache::Delete(const std::string& key) {
  std::lock_guard lock(mutex_);
  entries_.erase(key);
}

size_t Cache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool Cache::expired(const Entry& entry, Clock::time_point now) const {
  return entry.expires <= now;
}

void Cache::sweepLoop() {
  std::unique_lock lock(mutex_);
  // Returns false on timeout, which sweeps, and true once stopping; the mutex is released while
  // waiting.
  while (!wake_.wait_for(lock, sweep_interval_, [this] { return stopping_; })) {
    Clock::time_point now = Clock::now();
    std::erase_if(entries_, [&](const auto& item) { return expired(item.second, now); });
  }
}

}  // namespace usercenter
