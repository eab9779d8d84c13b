#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace tarvel {

// A server-wide budget of bytes for requests being read or waiting for or running their call.
// Small requests take their bytes whatever the level (they never wait); a large frame asks
// first and, when it does not fit, leaves a callback that runs once bytes are given back. A
// request larger than the whole budget is let in when nothing else holds any, so it can never
// wait for good.
//
// Thread-safety: safe from any thread. Callbacks run on the thread that gives bytes back,
// outside the budget's lock; they should only post work elsewhere.
class RequestBudget {
 public:
  explicit RequestBudget(size_t limit) : limit_(limit) {}

  // Takes `bytes` without asking.
  void Take(size_t bytes);

  // Takes `bytes` when they fit and returns true; otherwise keeps `on_freed`, to be called
  // once the next time bytes are given back, and returns false.
  bool TryTake(size_t bytes, std::function<void()> on_freed);

  // Gives `bytes` back and calls the waiting callbacks.
  void Give(size_t bytes);

  size_t Used() const;

 private:
  bool fits(size_t used, size_t bytes) const {
    return used == 0 || (used <= limit_ && bytes <= limit_ - used);
  }

  const size_t limit_;
  // Small requests only touch the atomics; the lock is for large frames and their callbacks.
  std::atomic<size_t> used_{0};
  std::atomic<bool> anyone_waiting_{false};
  std::mutex mutex_;
  std::vector<std::function<void()>> waiting_;  // GUARDED_BY(mutex_)
};

}  // namespace tarvel
