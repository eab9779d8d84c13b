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
// - Wait, for bytes a connection may not read before they fit: granted when they fit, in the
//   order asked, at once or as bytes are given back.
// A caller that holds every byte in use may always go on (HasRoom is true for it), so a frame
// larger than the whole budget is read when it is alone. When every byte in use is held by
// connections that wait, the first of them is granted the whole rest of its frame whatever the
// level, so waiters never wait on each other for good; the next such grant comes only once
// bytes outside the waits are given back, so the level passes the limit by one frame at most.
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

  // What a wait asks for: `bytes` now, or `rest` (at least `bytes`: what finishes the caller's
  // frame) when it is granted to end waits that wait on each other; `held`: what the caller
  // holds already, unchanged while it waits.
  struct Ask {
    size_t bytes;
    size_t rest;
    size_t held;
  };
  using Granted = std::function<void(size_t bytes)>;

  // Returns the wait's ticket. `on_granted` is called once, with the bytes taken on the caller's
  // behalf, maybe before Wait returns: the callback owns them from then on (it hands them to
  // the caller or gives them back).
  Ticket Wait(const Ask& ask, Granted on_granted);

  // Withdraws a wait. False when it was granted already: its callback has run or is running.
  bool Cancel(Ticket ticket);

  size_t Used() const { return used_.load(); }
  size_t Limit() const { return limit_; }

 private:
  struct Waiter {
    Ticket ticket;
    Ask ask;
    Granted on_granted;
    size_t granted = 0;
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
