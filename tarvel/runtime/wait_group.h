#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tarvel::runtime {

// Counts tasks in flight; Wait blocks until the count is zero. Add and Done touch only an
// atomic counter unless the count drops to zero while someone waits.
//
// Thread-safety: safe from any thread.
class WaitGroup {
 public:
  void Add() { count_.fetch_add(1); }
  void Done() {
    // Sequentially consistent with Wait's store and load: either Wait sees the count at zero,
    // or this sees the waiter and wakes it.
    if (count_.fetch_sub(1) == 1 && waiting_.load() != 0) {
      std::lock_guard lock(mutex_);
      zero_.notify_all();
    }
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    waiting_.fetch_add(1);
    zero_.wait(lock, [this] { return count_.load() == 0; });
    waiting_.fetch_sub(1);
  }
  // Wait for at most `limit`; true when the count reached zero.
  bool WaitFor(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mutex_);
    waiting_.fetch_add(1);
    const bool zero = zero_.wait_for(lock, limit, [this] { return count_.load() == 0; });
    waiting_.fetch_sub(1);
    return zero;
  }

 private:
  std::atomic<size_t> count_{0};
  std::atomic<size_t> waiting_{0};
  std::mutex mutex_;
  std::condition_variable zero_;
};

}  // namespace tarvel::runtime
