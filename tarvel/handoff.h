#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarvel {

// A flag that one thread raises and one other thread waits for. The waiter first spins for a
// few microseconds before it sleeps: a request, a reply or a task usually follows the previous
// one within that time, and a waiter that is still spinning sees it without being put to
// sleep and woken again by the kernel, which costs far more than the spin. Raise makes a
// system call only when the waiter has gone to sleep.
//
// Thread-safety: Raise may run on any thread, at the same time as the wait. Raise touches the
// object after the flag is up, so whoever raises must keep it alive until Raise returns (hold
// it by shared_ptr, for instance). Reset belongs to the waiter, once a wait returned true.
class Handoff {
 public:
  void Raise();

  // Waits for Raise until `deadline`; true when raised.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  // Waits for Raise however long it takes.
  void Wait();

  void Reset() { raised_.store(false, std::memory_order_relaxed); }

  // Whether the waiter is spinning right now, so that a Raise would reach it without a wake-up.
  // A hint only: the answer may be stale by the time it is used.
  bool Spinning() const { return spinning_.load(std::memory_order_relaxed); }

 private:
  bool spin();
  bool spinUntilRaised();

  std::atomic<bool> raised_{false};
  std::atomic<bool> spinning_{false};
  std::atomic<bool> sleeping_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
};

}  // namespace tarvel
