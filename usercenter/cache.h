#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace usercenter {

// An in-memory cache of values of any kind under text keys, each entry with its own expiry.
//
// Every entry lives for the cache's default lifetime from the moment it was set; an entry
// whose lifetime has passed counts as absent at once and is removed by the next sweep. A
// lifetime of zero or less means that entries never expire.
//
// The sweep runs on a thread owned by the cache, at the sweep interval (none when the interval
// is zero or less); the destructor wakes it and joins it, so destroying a cache is prompt
// whatever the interval.
//
// At most `max_entries` entries are held (0: no bound): setting a new key past it removes the
// entries set longest ago, which would also expire first, and counts them in
// usercenter_cache_evictions_total (metrics.h).
//
// Lifetimes are measured on `now`, the steady clock unless a test passes one it controls; the
// sweep still waits its interval in real time, then removes what has expired by `now`.
//
// Thread-safety: Set, Get and Delete may be called from any number of threads at once.
class Cache {
 public:
  using Clock = std::chrono::steady_clock;
  // Reads the time; called from any thread, with or without the cache's lock held.
  using Now = std::function<Clock::time_point()>;

  Cache(Clock::duration lifetime, Clock::duration sweep_interval, size_t max_entries = 0,
        Now now = Clock::now);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Stores `value` under `key`, replacing an existing entry; its lifetime starts now.
  template <typename T>
  void Set(std::string key, T value) {
    setAny(std::move(key), std::make_shared<const T>(std::move(value)));
  }

  // The value under `key` when there is a live entry holding a T; null otherwise.
  template <typename T>
  std::shared_ptr<const T> Get(const std::string& key) const {
    std::any value = getAny(key);
    const auto* typed = std::any_cast<std::shared_ptr<const T>>(&value);
    return typed != nullptr ? *typed : nullptr;
  }

  // Removes the entry under `key`, if there is one.
  void Delete(const std::string& key);

  // Number of entries not yet swept out, expired ones included.
  size_t size() const;

  Clock::duration lifetime() const { return lifetime_; }
  Clock::duration sweep_interval() const { return sweep_interval_; }
  size_t max_entries() const { return max_entries_; }

 private:
  // The keys of the entries, set longest ago first; they point into entries_, whose keys stay
  // in place while their entries live.
  using Order = std::list<const std::string*>;

  struct Entry {
    std::any value;  // a std::shared_ptr<const T>
    Clock::time_point expires;
    Order::iterator place;  // in order_
  };

  void setAny(std::string key, std::any value);
  std::any getAny(const std::string& key) const;
  void sweepLoop();
  bool expired(const Entry& entry, Clock::time_point now) const;
  // Removes the entry at `it`; mutex_ held.
  void erase(std::unordered_map<std::string, Entry>::iterator it);

  // Constant after construction.
  const Clock::duration lifetime_;
  const Clock::duration sweep_interval_;
  const size_t max_entries_;
  const Now now_;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mutex_
  // Invariant: in set order, which is also the order of expiry (every entry has the same
  // lifetime and takes its expiry under mutex_).
  Order order_;            // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::condition_variable wake_;
  std::thread sweeper_;
};

}  // namespace usercenter
