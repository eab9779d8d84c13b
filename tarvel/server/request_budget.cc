#include "tarvel/server/request_budget.h"

#include <utility>

namespace tarvel {

void RequestBudget::Take(size_t bytes) { used_.fetch_add(bytes); }

void RequestBudget::Give(size_t bytes) {
  used_.fetch_sub(bytes);
  if (!anyone_waiting_.load()) return;
  std::list<Waiter> granted;
  {
    std::lock_guard lock(mutex_);
    grantLocked(granted);
  }
  for (Waiter& waiter : granted) waiter.on_granted();
}

RequestBudget::Ticket RequestBudget::Wait(size_t bytes, size_t held,
                                          std::function<void()> on_granted) {
  std::list<Waiter> granted;
  Ticket ticket;
  bool now = false;
  {
    std::lock_guard lock(mutex_);
    ticket = next_ticket_++;
    waiting_.push_back(Waiter{ticket, bytes, held, std::move(on_granted)});
    waiting_held_ += held;
    // Set before the level is looked at: a Give that lowers it afterwards comes here too.
    anyone_waiting_.store(true);
    grantLocked(granted);
    for (auto it = granted.begin(); it != granted.end(); ++it) {
      if (it->ticket == ticket) {
        granted.erase(it);
        now = true;
        break;
      }
    }
  }
  for (Waiter& waiter : granted) waiter.on_granted();
  return now ? 0 : ticket;
}

bool RequestBudget::Cancel(Ticket ticket) {
  std::lock_guard lock(mutex_);
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->ticket != ticket) continue;
    waiting_held_ -= it->held;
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
    if (!fits(used, first.bytes, first.held) && used > waiting_held_) break;
    used_.fetch_add(first.bytes);
    waiting_held_ -= first.held;
    granted.splice(granted.end(), waiting_, waiting_.begin());
  }
  anyone_waiting_.store(!waiting_.empty());
}

}  // namespace tarvel
