#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tarvel::runtime {

// Counts tasks in flight; Wait blocks until the count is zero.
//
// Thread-safety: safe from any thread.
class WaitGroup {
 public:
  void Add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void Done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) zero_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    zero_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  size_t count_ = 0;  // GUARDED_BY(mutex_)
};

}  // namespace tarvel::runtime
