/*
 * Keeps the level of bytes in an atomic and the waits in a list under a lock. Give and Wait let
 * grantLocked move what may go on into a local list, then run the callbacks after the lock is
 * dropped, so a callback may use the budget again.
 */
#include "tarvel/server/request_budget.h"

#include <utility>

namespace tarvel {

void RequestBudget::Take(size_t bytes) { used_.fetch_add(bytes); }

void RequestBudget::Give(size_t bytes) {
  used_.fetch_sub(bytes);
  // Read after the level is lowered, while Wait raises the flag before reading the level, so one
  // of the two sees the other.
  if (!anyone_waiting_.load()) return;
  std::list<Waiter> granted;
  {
    std::lock_guard lock(mutex_);
    grantLocked(granted);
  }
  for (Waiter& waiter : granted) waiter.on_granted(waiter.granted);
}

RequestBudget::Ticket RequestBudget::Wait(const Ask& ask, Granted on_granted) {
  std::list<Waiter> granted;
  Ticket ticket;
  {
    std::lock_guard lock(mutex_);
    ticket = next_ticket_++;
    waiting_.push_back(Waiter{ticket, ask, std::move(on_granted)});
    waiting_held_ += ask.held;
    // Set before the level is looked at: a Give that lowers it afterwards comes here too.
    anyone_waiting_.store(true);
    grantLocked(granted);
  }
  for (Waiter& waiter : granted) waiter.on_granted(waiter.granted);
  return ticket;
}

bool RequestBudget::Cancel(Ticket ticket) {
  std::lock_guard lock(mutex_);
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->ticket != ticket) continue;
    waiting_held_ -= it->ask.held;
    waiting_.erase(it);
    anyone_waiting_.store(!waiting_.empty());
    return true;
  }
  return false;
}

void RequestBudget::grantLocked(std::list<Waiter>& granted) {
  while (!waiting_.empty()) {
    Waiter& first = waiting_.front();
    const size_t used = used_.load();
    if (fits(used, first.ask.bytes, first.ask.held)) {
      first.granted = first.ask.bytes;
    } else if (used <= waiting_held_) {
      // With a limit of 100 and two waits holding 50 each, the first gets its rest of 70; the
      // level of 170 then exceeds the 50 still held, and the loop stops.
      first.granted = first.ask.rest;
    } else {
      break;
    }
    used_.fetch_add(first.granted);
    waiting_held_ -= first.ask.held;
    granted.splice(granted.end(), waiting_, waiting_.begin());
  }
  anyone_waiting_.store(!waiting_.empty());
}

}  // namespace tarvel
