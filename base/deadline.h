#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/error.h"

// The deadline of the work a thread does now, for code that cannot be handed one: the RPC
// server sets it around each call it runs (a call's deadline comes from its caller), and the
// database pool and the user-centre client read it to cut their own waits short. Code that
// runs a call's work elsewhere (another thread, a coroutine resumed later) sets a scope of its
// own around each stretch it runs, with the deadline it carried over.
//
// Example:
//   base::DeadlineScope scope(call_deadline);        // in the dispatcher
//   ...
//   auto limit = base::TimeLimit(timeout_);          // in a client deep below
//   if (!limit.ok()) return limit.error;             // ErrDeadlineExceeded
//   http_->Get(url, limit.value);
//
// Work may also be cancelled (Cancellation): its deadline then comes forward to the moment
// of the cancellation, so that it gives up exactly as it would at its deadline.
//
// Thread-safety: the deadline is per thread; nothing is shared but a Cancellation.
namespace base {

using DeadlineClock = std::chrono::steady_clock;

// No deadline.
inline constexpr DeadlineClock::time_point kNoDeadline = DeadlineClock::time_point::max();

// "deadline exceeded": work not started, or given up, because its deadline had passed. Compare
// with Is().
extern const Error ErrDeadlineExceeded;

// Ends a piece of work before its deadline, as if the deadline came at the moment of Cancel:
// the RPC server cancels a call whose caller has gone or that its stop gives up on. Under a
// DeadlineScope naming it, CurrentDeadline() is that moment once it has come, so every wait of
// the work ends as at its deadline (ErrDeadlineExceeded) and no new one starts. A wait that is
// suspended meanwhile (the event loops' awaitables, tarvel/runtime) watches the cancellation,
// and is told at once.
//
// Ownership: whoever runs the work owns it; it must outlive the work's scopes. Waiters still
// watching when it is destroyed are let go.
//
// Thread-safety: Cancelled and CancelledAt from any thread. Watch, Unwatch and Cancel on the
// one thread where the work waits (its event loop's): Cancel calls the watchers back there, at
// once. Work that never suspends (a blocking call on a worker) has no watchers, and may be
// cancelled from any thread.
class Cancellation {
 public:
  // A wait that ends when the work is cancelled.
  class Watcher {
   public:
    // The work was cancelled at `at`: end the wait as at a deadline of `at`. Called once, on
    // the thread of Cancel, after the watcher was let go.
    virtual void OnCancelled(DeadlineClock::time_point at) = 0;

   protected:
    ~Watcher() = default;

   private:
    friend class Cancellation;
    Cancellation* watched_ = nullptr;
    Watcher* prev_ = nullptr;
    Watcher* next_ = nullptr;
  };

  Cancellation() = default;
  ~Cancellation();
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  // Cancels the work now; later calls do nothing. Returns false when it was cancelled already.
  bool Cancel();
  bool Cancelled() const { return at_ns_.load(std::memory_order_acquire) != kNotCancelled; }
  // The moment of Cancel; kNoDeadline before it.
  DeadlineClock::time_point CancelledAt() const;

  // `watcher` is told of the cancellation (unless it comes first, then it is told at once) /
  // no longer. Unwatch of a watcher not watching does nothing.
  void Watch(Watcher* watcher);
  static void Unwatch(Watcher* watcher);

 private:
  static constexpr int64_t kNotCancelled = INT64_MAX;
  std::atomic<int64_t> at_ns_{kNotCancelled};
  Watcher* watchers_ = nullptr;
};

// The deadline of this thread's current work: its scope's, or the moment it was cancelled when
// that is earlier; kNoDeadline when there is neither.
DeadlineClock::time_point CurrentDeadline();

// The cancellation of this thread's current work; nullptr when there is none.
Cancellation* CurrentCancellation();

// Sets this thread's deadline for the scope's lifetime and restores the one before it after.
// The first form keeps the work's cancellation; the second sets it too (nullptr: none). Scopes
// nest; each must end on the thread it began on, innermost first.
class DeadlineScope {
 public:
  explicit DeadlineScope(DeadlineClock::time_point deadline);
  DeadlineScope(DeadlineClock::time_point deadline, Cancellation* cancellation);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  const DeadlineClock::time_point previous_;
  Cancellation* const previous_cancellation_;
};

// The time an operation may take under the current deadline: `limit` (zero or less: no limit of
// its own) cut to the time left, rounded up to whole milliseconds. Zero when neither limits it.
// Fails with ErrDeadlineExceeded when the deadline has passed.
Result<std::chrono::milliseconds> TimeLimit(std::chrono::milliseconds limit);

}  // namespace base
