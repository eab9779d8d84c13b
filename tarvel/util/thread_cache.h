#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace tarvel::util {

// How many idle objects each pool keeps for the calling thread alone, so that a thread which
// takes and returns pooled objects at a high rate touches no shared lock. Zero, the default,
// keeps none: only threads that asked have caches, so what the caches keep stays bounded by
// the number of these threads. The event loops keep as many as each cache holds; threads that
// make calls on a client keep the few objects one call takes and returns.
inline thread_local size_t thread_cache_limit = 0;

// Raises the calling thread's limit to `at_most` objects per pool (no more than a cache holds),
// for the rest of its life. A lower `at_most` than the thread has leaves it as it is.
inline void EnableThreadCaches(size_t at_most = SIZE_MAX) {
  if (thread_cache_limit < at_most) thread_cache_limit = at_most;
}

// A small stack of idle objects kept by one thread, in front of a shared pool.
//
// Thread-safety: none; declare it thread_local.
template <typename T, size_t N>
class ThreadCache {
 public:
  // Moves an idle object into `out`; false when none is kept.
  bool Take(T& out) {
    if (size_ == 0) return false;
    out = std::move(items_[--size_]);
    return true;
  }

  // Keeps `item`, moving it out; false, leaving it, when the thread's limit or N is reached.
  bool Keep(T& item) {
    if (size_ == N || size_ >= thread_cache_limit) return false;
    items_[size_++] = std::move(item);
    return true;
  }

 private:
  std::array<T, N> items_;
  size_t size_ = 0;
};

}  // namespace tarvel::util
