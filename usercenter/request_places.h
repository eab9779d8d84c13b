#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "tarvel/runtime/async.h"
#include "tarvel/runtime/completion.h"

namespace usercenter {

// Places for the requests under way at once through a client and its copies, and a bounded
// line of requests that wait for one.
//
// A request takes a free place at once. When every place is taken it joins the line, unless
// `max_waiting` requests wait there already: then it is refused with ErrTooManyRequests. A
// place that frees goes to the request that has waited longest (first come, first served). A
// waiting request gives up at its deadline (base::CurrentDeadline of the thread or coroutine
// that waits) with base::ErrDeadlineExceeded; without one it waits until a place frees.
//
// Ownership: made by std::make_shared; every Place keeps its RequestPlaces alive.
// Thread-safety: safe for concurrent use from any thread and any loop.
class RequestPlaces : public std::enable_shared_from_this<RequestPlaces> {
 public:
  // One place, given back (to the longest waiting request, or freed) when destroyed.
  // Movable; a default-made Place holds none.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept : owner_(std::move(other.owner_)) {}
    Place& operator=(Place&& other) noexcept;
    ~Place();

   private:
    friend class RequestPlaces;
    explicit Place(std::shared_ptr<RequestPlaces> owner) : owner_(std::move(owner)) {}

    std::shared_ptr<RequestPlaces> owner_;
  };

  // `places` 0 means no cap: every request takes a place at once.
  RequestPlaces(size_t places, size_t max_waiting) : places_(places), max_waiting_(max_waiting) {}
  RequestPlaces(const RequestPlaces&) = delete;
  RequestPlaces& operator=(const RequestPlaces&) = delete;

  // A place; waits for one on the calling thread.
  base::Result<Place> Take();

  // Take for a coroutine on an event loop's thread: the wait suspends it, holding no thread,
  // and it resumes on its loop. Off a loop, Take.
  tarvel::runtime::Async<base::Result<Place>> TakeOnLoop();

  // The requests in the line now, and the places taken.
  size_t Waiting() const;
  size_t Taken() const;

 private:
  // A thread blocked in Take.
  struct ThreadWaiter {
    std::condition_variable granted_cv;
    bool granted = false;  // GUARDED_BY(RequestPlaces::mutex_)
  };
  // What a coroutine in TakeOnLoop is handed.
  using Handoff = tarvel::runtime::Completion<Place>;
  // A request in the line: a thread or a coroutine.
  struct Waiter {
    ThreadWaiter* thread = nullptr;
    std::shared_ptr<Handoff> handoff;
  };
  enum class Admission { kTaken, kRefused, kWaiting };

  // Takes a free place, or refuses `waiter`, or puts it in the line. mutex_ held.
  Admission admit(Waiter waiter);
  // Hands a place given back to the first waiter that still waits, or frees it.
  void giveBack();

  // Constant after construction.
  const size_t places_;
  const size_t max_waiting_;

  mutable std::mutex mutex_;
  size_t taken_ = 0;         // GUARDED_BY(mutex_)
  std::deque<Waiter> line_;  // GUARDED_BY(mutex_): the longest waiting first
};

}  // namespace usercenter
