#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/error.h"
#include "tarvel/message.h"

namespace tarvel::client {

// The one-shot hand-over of a reply from the loop thread to the caller waiting for it: one
// futex word, so a waiting caller is woken exactly once, by the thread that delivers.
//
// Lifetime: the waiter may be destroyed as soon as a Wait returns true. Wake touches the
// waiter's memory only before it publishes the outcome; after that it passes the word's
// address to the kernel, which at worst wakes a later futex at that address spuriously, and
// every futex wait tolerates that.
//
// Thread-safety: Wake is called once, from any thread; the waits, Done and Take by the one
// caller.
class ReplyWaiter {
 public:
  using Clock = std::chrono::steady_clock;

  // Hands over `outcome` and wakes the caller if it sleeps.
  void Wake(base::Result<MessagePtr> outcome);

  // Waits until Wake has run or `deadline` has passed; true when woken.
  bool WaitUntil(Clock::time_point deadline);

  // Waits until Wake has run.
  void Wait();

  // Whether Wake has run; for the caller, which may read its own reply while it is false.
  bool Done() const { return state_.load(std::memory_order_acquire) == kDone; }

  // The outcome; only after a wait returned true.
  base::Result<MessagePtr> Take() { return std::move(outcome_); }

 private:
  static constexpr uint32_t kIdle = 0;      // nothing delivered, nobody asleep
  static constexpr uint32_t kSleeping = 1;  // the caller sleeps on the word
  static constexpr uint32_t kDone = 2;      // the outcome is in

  // Puts the caller to sleep while the word says kSleeping; false once the deadline passed.
  bool sleep(const Clock::time_point* deadline);

  std::atomic<uint32_t> state_{kIdle};
  base::Result<MessagePtr> outcome_;
};

}  // namespace tarvel::client
