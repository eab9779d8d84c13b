#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarvel::http {

// For tests: where the handlers of a test HTTP server wait until the test lets them all go.
//
// Declare it before the server, so that it outlives the server's threads, and take a
// ReleaseOnExit after the server, so that a test that fails half-way (an ASSERT returning)
// still lets the handlers go before the server stops and joins them.
//
// Thread-safety: all of it may be called from any thread.
class HoldGate {
 public:
  // In a handler: counts itself in and waits until Release.
  void Hold() {
    std::unique_lock lock(mutex_);
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }

  // Waits until `count` handlers hold, at most `limit`; the number holding.
  int WaitForHeld(int count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return held_ >= count; });
    return held_;
  }

  void Release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

  class [[nodiscard]] Releaser {
   public:
    explicit Releaser(HoldGate& gate) : gate_(gate) {}
    ~Releaser() { gate_.Release(); }
    Releaser(const Releaser&) = delete;
    Releaser& operator=(const Releaser&) = delete;

   private:
    HoldGate& gate_;
  };
  Releaser ReleaseOnExit() { return Releaser(*this); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool released_ = false;
};

}  // namespace tarvel::http
