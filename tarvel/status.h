#pragma once

#include <atomic>
#include <cstdint>

namespace tarvel {

// A server's life: active (0) -> closing (1) -> closed (2), never back.
//
// Thread-safety: values are stored and loaded atomically; safe from any thread.
class Status {
 public:
  bool IsActive() const { return v_.load() == kActive; }
  bool IsClosed() const { return v_.load() == kClosed; }
  // True once closing has begun, so also when closed.
  bool IsClosing() const { return v_.load() > kActive; }
  void ToClosed() { v_.store(kClosed); }
  void ToClosing() { v_.store(kClosing); }
  // Moves active to closing; true only for the one caller that made that move.
  bool BeginClosing() {
    int32_t active = kActive;
    return v_.compare_exchange_strong(active, kClosing);
  }

 private:
  static constexpr int32_t kActive = 0;
  static constexpr int32_t kClosing = 1;
  static constexpr int32_t kClosed = 2;

  std::atomic<int32_t> v_{kActive};
};

}  // namespace tarvel
