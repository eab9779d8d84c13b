#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace apollo {

// A queue without buffer: Put returns only once a taker has taken the value (or it gave up),
// like a send on an unbuffered channel. Each value goes to exactly one taker, in the order
// the puts were made.
//
// Thread-safe: any number of putters and takers.
template <typename T>
class HandOverQueue {
 public:
  // Offers `value` and waits until a taker has it (true) or `stop` is requested first
  // (false; the value is dropped).
  bool Put(T value, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, stop, [&] { return !slot_.has_value(); });
    if (slot_.has_value()) return false;
    slot_.emplace(std::move(value));
    const uint64_t ticket = ++offered_;
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return taken_ >= ticket; });
    if (taken_ >= ticket) return true;
    slot_.reset();
    changed_.notify_all();
    return false;
  }

  // Waits for the next value; none when `stop` is requested first.
  std::optional<T> Take(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, stop, [&] { return slot_.has_value(); });
    if (!slot_.has_value()) return std::nullopt;
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    ++taken_;
    changed_.notify_all();
    return value;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<T> slot_;  // the value on offer; guarded by mutex_
  uint64_t offered_ = 0;   // guarded by mutex_
  uint64_t taken_ = 0;     // guarded by mutex_
};

}  // namespace apollo
