#include "usercenter/cache.h"

#include "usercenter/metrics.h"

namespace usercenter {

Cache::Cache(Clock::duration lifetime, Clock::duration sweep_interval, size_t max_entries, Now now)
    : lifetime_(lifetime),
      sweep_interval_(sweep_interval),
      max_entries_(max_entries),
      now_(std::move(now)) {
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
  size_t evicted = 0;
  {
    std::lock_guard lock(mutex_);
    const Clock::time_point expires =
        lifetime_ > Clock::duration::zero() ? now_() + lifetime_ : Clock::time_point::max();
    auto [it, inserted] = entries_.try_emplace(std::move(key));
    Entry& entry = it->second;
    entry.value = std::move(value);
    entry.expires = expires;
    if (!inserted) order_.erase(entry.place);
    entry.place = order_.insert(order_.end(), &it->first);
    for (; max_entries_ > 0 && entries_.size() > max_entries_; ++evicted) {
      erase(entries_.find(*order_.front()));
    }
  }
  RecordCacheEvictions(evicted);
}

std::any Cache::getAny(const std::string& key) const {
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || expired(it->second, now)) return {};
  return it->second.value;
}

void Cache::Delete(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end()) erase(it);
}

size_t Cache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool Cache::expired(const Entry& entry, Clock::time_point now) const {
  return entry.expires <= now;
}

void Cache::erase(std::unordered_map<std::string, Entry>::iterator it) {
  order_.erase(it->second.place);
  entries_.erase(it);
}

void Cache::sweepLoop() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, sweep_interval_, [this] { return stopping_; })) {
    const Clock::time_point now = now_();
    // Expired entries are the first in order_.
    while (!order_.empty()) {
      auto oldest = entries_.find(*order_.front());
      if (!expired(oldest->second, now)) break;
      erase(oldest);
    }
  }
}

}  // namespace usercenter
