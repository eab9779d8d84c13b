#pragma once

#include <array>
#include <cstddef>
#include <utility>

namespace tarvel::util {

// True on threads that take and return pooled objects at a high rate: the event loops. The
// pools keep a few idle objects for each such thread alone, so that it touches no shared lock.
// Only these threads have caches, so what the caches keep stays bounded by their number.
inline thread_local bool thread_caches_enabled = false;

// Marks the calling thread as such a thread, for the rest of its life.
inline void EnableThreadCaches() { thread_caches_enabled = true; }

// A small stack of idle objects kept by one thread, in front of a shared pool.
//
// Thread-safety: none; declare it thread_local.
template <typename T, size_t N>
class ThreadCache {
 public:
  // Moves an idle object into `out`; false when none is kept (or caching is off here).
  bool Take(T& out) {
    if (size_ == 0) return false;
    out = std::move(items_[--size_]);
    return true;
  }

  // Keeps `item`, moving it out; false, leaving it, when full or caching is off here.
  bool Keep(T& item) {
    if (!thread_caches_enabled || size_ == N) return false;
    items_[size_++] = std::move(item);
    return true;
  }

 private:
  std::array<T, N> items_;
  size_t size_ = 0;
};

}  // namespace tarvel::util
