#pragma once

#include <chrono>

namespace tarvel::client {

// The growing delay after which an instance that was set aside (its connection failed or was
// refused) is tried again: `first` after a failure that followed a success, twice the previous
// delay after each further failure, at most `max`.
//
// Thread-safety: none; the owner serialises its use.
class EjectionBackoff {
 public:
  EjectionBackoff(std::chrono::milliseconds first, std::chrono::milliseconds max)
      : first_(first), max_(max) {}

  // Records a failure; the delay before the next attempt.
  std::chrono::milliseconds Failed();
  // Records a success: the next failure waits `first` again.
  void Succeeded() { last_ = std::chrono::milliseconds(0); }

 private:
  const std::chrono::milliseconds first_;
  const std::chrono::milliseconds max_;
  std::chrono::milliseconds last_{0};  // zero: no failure since the last success
};

}  // namespace tarvel::client
