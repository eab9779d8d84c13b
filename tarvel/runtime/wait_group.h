#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tarvel::runtime {

// Counts tasks in flight; Wait blocks until the count is zero. Add and Done touch only an
// atomic counter unless the count drops to zero.
//
// Thread-safety: safe from any thread.
class WaitGroup {
 public:
  void Add() { count_.fetch_add(1); }
  void Done() {
    if (count_.fetch_sub(1) == 1) {
      std::lock_guard lock(mutex_);
      zero_.notify_all();
    }
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    zero_.wait(lock, [this] { return count_.load() == 0; });
  }

 private:
  std::atomic<size_t> count_{0};
  std::mutex mutex_;
  std::condition_variable zero_;
};

}  // namespace tarvel::runtime
