#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

namespace tarvel {

// A server-wide budget of bytes for requests: the bytes connections keep of frames not yet
// whole, and the requests waiting for or running their call on a worker.
//
// Bytes are taken in three ways:
// - Take, without asking: a small request handed to a worker, or bytes a connection read after
//   HasRoom said they fit (loops check and take apart, so the level may pass the limit by what
//   the loops read at one time).
// - Wait, for bytes a connection may not read before they fit: granted now when they fit, or
//   later, in the order asked, as bytes are given back.
// A caller that holds every byte in use may always go on (HasRoom is true for it), so a frame
// larger than the whole budget is read when it is alone. When every byte in use is held by
// connections that wait, the first of them is granted whatever the level, so waiters never wait
// on each other for good.
//
// Thread-safety: safe from any thread. Grant callbacks run on the thread that gives bytes back
// (or calls Wait), outside the budget's lock; they should only post work elsewhere.
class RequestBudget {
 public:
  using Ticket = uint64_t;

  explicit RequestBudget(size_t limit) : limit_(limit) {}

  void Take(size_t bytes);

  // Gives `bytes` back and grants the waits that fit now.
  void Give(size_t bytes);

  // Whether `bytes` more fit for a caller that holds `held` of the bytes in use.
  bool HasRoom(size_t bytes, size_t held) const { return fits(used_.load(), bytes, held); }

  // Asks for `bytes` for a caller that holds `held` bytes already and does not change them while
  // it waits. Returns 0 when they were taken at once; otherwise a ticket, and `on_granted` is
  // called once with the bytes taken on the caller's behalf: the callback owns them from then
  // on (it hands them to the caller or gives them back).
  Ticket Wait(size_t bytes, size_t held, std::function<void()> on_granted);

  // Withdraws a wait. False when it was granted already: its callback has run or is running.
  bool Cancel(Ticket ticket);

  size_t Used() const { return used_.load(); }
  size_t Limit() const { return limit_; }

 private:
  struct Waiter {
    Ticket ticket;
    size_t bytes;
    size_t held;
    std::function<void()> on_granted;
  };

  bool fits(size_t used, size_t bytes, size_t held) const {
    return used <= held || (used <= limit_ && bytes <= limit_ - used);
  }
  // Grants the waits at the front that may go on, moving their callbacks to `granted`.
  void grantLocked(std::list<Waiter>& granted);

  const size_t limit_;
  // Small requests only touch the atomics; the lock is for waits.
  std::atomic<size_t> used_{0};
  std::atomic<bool> anyone_waiting_{false};
  std::mutex mutex_;
  std::list<Waiter> waiting_;  // GUARDED_BY(mutex_), in the order asked
  size_t waiting_held_ = 0;    // GUARDED_BY(mutex_): the bytes the waiters hold
  Ticket next_ticket_ = 1;     // GUARDED_BY(mutex_)
};

}  // namespace tarvel
