#include "usercenter/request_places.h"

#include <utility>

#include "base/deadline.h"
#include "usercenter/errors.h"

namespace usercenter {

RequestPlaces::Place& RequestPlaces::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    if (owner_) owner_->giveBack();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

RequestPlaces::Place::~Place() {
  if (owner_) owner_->giveBack();
}

RequestPlaces::Admission RequestPlaces::admit(Waiter waiter) {
  if (places_ == 0 || taken_ < places_) {
    ++taken_;
    return Admission::kTaken;
  }
  if (line_.size() >= max_waiting_) return Admission::kRefused;
  line_.push_back(std::move(waiter));
  return Admission::kWaiting;
}

base::Result<RequestPlaces::Place> RequestPlaces::Take() {
  ThreadWaiter me;
  std::unique_lock lock(mutex_);
  switch (admit({.thread = &me, .handoff = nullptr})) {
    case Admission::kTaken:
      return Place(shared_from_this());
    case Admission::kRefused:
      return ErrTooManyRequests();
    case Admission::kWaiting:
      break;
  }
  const base::DeadlineClock::time_point deadline = base::CurrentDeadline();
  const auto granted = [&] { return me.granted; };
  if (deadline == base::kNoDeadline) {
    me.granted_cv.wait(lock, granted);
  } else if (!me.granted_cv.wait_until(lock, deadline, granted)) {
    std::erase_if(line_, [&](const Waiter& waiter) { return waiter.thread == &me; });
    return base::ErrDeadlineExceeded;
  }
  return Place(shared_from_this());  // handed over by giveBack: already counted as taken
}

tarvel::runtime::Async<base::Result<RequestPlaces::Place>> RequestPlaces::TakeOnLoop() {
  if (tarvel::runtime::EventLoop::Current() == nullptr) co_return Take();
  const std::shared_ptr<RequestPlaces> self = shared_from_this();
  auto handoff = std::make_shared<Handoff>();
  Admission admission;
  {
    std::lock_guard lock(mutex_);
    admission = admit({.thread = nullptr, .handoff = handoff});
  }
  if (admission == Admission::kTaken) co_return Place(self);
  if (admission == Admission::kRefused) co_return ErrTooManyRequests();
  base::Result<Place> place = co_await handoff->Wait();
  if (!place.ok()) {
    // Past the deadline the handoff refuses every place: leave the line.
    std::lock_guard lock(mutex_);
    std::erase_if(line_, [&](const Waiter& waiter) { return waiter.handoff == handoff; });
  }
  co_return place;
}

size_t RequestPlaces::Waiting() const {
  std::lock_guard lock(mutex_);
  return line_.size();
}

size_t RequestPlaces::Taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

void RequestPlaces::giveBack() {
  std::lock_guard lock(mutex_);
  while (!line_.empty()) {
    Waiter next = std::move(line_.front());
    line_.pop_front();
    if (next.thread != nullptr) {
      next.thread->granted = true;
      next.thread->granted_cv.notify_one();
      return;
    }
    Place place(shared_from_this());
    if (next.handoff->Complete(place)) return;
    // That coroutine gave up: the place is still this one to hand on, not a new one.
    place.owner_.reset();
  }
  --taken_;
}

}  // namespace usercenter
