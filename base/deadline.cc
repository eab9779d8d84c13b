#include "base/deadline.h"

#include <algorithm>

namespace base {
namespace {

thread_local DeadlineClock::time_point current_deadline = kNoDeadline;
thread_local Cancellation* current_cancellation = nullptr;

}  // namespace

const Error ErrDeadlineExceeded = Error::Sentinel("deadline exceeded");

Cancellation::~Cancellation() {
  while (watchers_ != nullptr) Unwatch(watchers_);
}

bool Cancellation::Cancel() {
  const int64_t now = DeadlineClock::now().time_since_epoch().count();
  int64_t expected = kNotCancelled;
  if (!at_ns_.compare_exchange_strong(expected, now, std::memory_order_acq_rel)) return false;
  const DeadlineClock::time_point at = CancelledAt();
  while (Watcher* watcher = watchers_) {
    Unwatch(watcher);
    watcher->OnCancelled(at);
  }
  return true;
}

DeadlineClock::time_point Cancellation::CancelledAt() const {
  const int64_t at = at_ns_.load(std::memory_order_acquire);
  if (at == kNotCancelled) return kNoDeadline;
  return DeadlineClock::time_point(DeadlineClock::duration(at));
}

void Cancellation::Watch(Watcher* watcher) {
  Unwatch(watcher);
  if (Cancelled()) {
    watcher->OnCancelled(CancelledAt());
    return;
  }
  watcher->watched_ = this;
  watcher->prev_ = nullptr;
  watcher->next_ = watchers_;
  if (watchers_ != nullptr) watchers_->prev_ = watcher;
  watchers_ = watcher;
}

void Cancellation::Unwatch(Watcher* watcher) {
  Cancellation* watched = watcher->watched_;
  if (watched == nullptr) return;
  if (watcher->prev_ != nullptr) {
    watcher->prev_->next_ = watcher->next_;
  } else {
    watched->watchers_ = watcher->next_;
  }
  if (watcher->next_ != nullptr) watcher->next_->prev_ = watcher->prev_;
  watcher->watched_ = nullptr;
  watcher->prev_ = nullptr;
  watcher->next_ = nullptr;
}

DeadlineClock::time_point CurrentDeadline() {
  if (current_cancellation == nullptr) return current_deadline;
  return std::min(current_deadline, current_cancellation->CancelledAt());
}

Cancellation* CurrentCancellation() { return current_cancellation; }

DeadlineScope::DeadlineScope(DeadlineClock::time_point deadline)
    : DeadlineScope(deadline, current_cancellation) {}

DeadlineScope::DeadlineScope(DeadlineClock::time_point deadline, Cancellation* cancellation)
    : previous_(current_deadline), previous_cancellation_(current_cancellation) {
  current_deadline = deadline;
  current_cancellation = cancellation;
}

DeadlineScope::~DeadlineScope() {
  current_deadline = previous_;
  current_cancellation = previous_cancellation_;
}

Result<std::chrono::milliseconds> TimeLimit(std::chrono::milliseconds limit) {
  using std::chrono::milliseconds;
  const milliseconds own = limit.count() > 0 ? limit : milliseconds::zero();
  const DeadlineClock::time_point deadline = CurrentDeadline();
  if (deadline == kNoDeadline) return own;
  const DeadlineClock::duration left = deadline - DeadlineClock::now();
  if (left <= DeadlineClock::duration::zero()) return ErrDeadlineExceeded;
  const milliseconds left_ms = std::chrono::ceil<milliseconds>(left);
  return own.count() > 0 && own < left_ms ? own : left_ms;
}

}  // namespace base
