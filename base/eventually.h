#pragma once

// For tests that wait on work other threads or processes finish in their own time.

#include <chrono>
#include <thread>

namespace base {

// True as soon as `done()` is, checking every 10 ms; false when `limit` passes first.
template <typename Done>
bool Eventually(Done done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace base
