#pragma once

// For tests whose calls must wait until the test lets them go on.

#include <future>

namespace base {

// A one-shot gate: Wait blocks until Open, then returns at once for every waiter. Open at most
// once. Thread-safe.
class Gate {
 public:
  void Open() { promise_.set_value(); }
  void Wait() { future_.wait(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

}  // namespace base
