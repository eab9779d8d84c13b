#include "tarvel/server/request_budget.h"

#include <utility>

namespace tarvel {

void RequestBudget::Take(size_t bytes) { used_.fetch_add(bytes); }

bool RequestBudget::TryTake(size_t bytes, std::function<void()> on_freed) {
  std::lock_guard lock(mutex_);
  size_t used = used_.load();
  while (fits(used, bytes)) {
    if (used_.compare_exchange_weak(used, used + bytes)) return true;
  }
  waiting_.push_back(std::move(on_freed));
  anyone_waiting_.store(true);
  // A Give between the load above and the store just made saw nobody waiting: look again.
  used = used_.load();
  while (fits(used, bytes)) {
    if (used_.compare_exchange_weak(used, used + bytes)) {
      waiting_.pop_back();
      anyone_waiting_.store(!waiting_.empty());
      return true;
    }
  }
  return false;
}

void RequestBudget::Give(size_t bytes) {
  used_.fetch_sub(bytes);
  if (!anyone_waiting_.load()) return;
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(waiting_);
    anyone_waiting_.store(false);
  }
  for (std::function<void()>& callback : woken) callback();
}

size_t RequestBudget::Used() const { return used_.load(); }

}  // namespace tarvel
