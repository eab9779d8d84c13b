#include "tarvel/server/refusal_log.h"

#include <limits>
#include <utility>

#include "tarvel/logger.h"

namespace tarvel {

RefusalLog::RefusalLog(std::string line, Clock::duration interval)
    : line_(std::move(line)),
      interval_(interval),
      next_line_at_(std::numeric_limits<Clock::rep>::min()) {}

void RefusalLog::Note(Clock::time_point now, std::string_view line) {
  const Clock::rep at = now.time_since_epoch().count();
  Clock::rep next = next_line_at_.load(std::memory_order_relaxed);
  // Of the threads that find the interval passed, the one that moves it on logs.
  if (at < next || !next_line_at_.compare_exchange_strong(next, at + interval_.count(),
                                                          std::memory_order_relaxed)) {
    unlogged_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  log(line, unlogged_.exchange(0, std::memory_order_relaxed));
}

void RefusalLog::Flush() {
  const uint64_t unlogged = unlogged_.exchange(0, std::memory_order_relaxed);
  if (unlogged != 0) {
    GetLogger().Errorf("{} ({} more since the last such line)", line_, unlogged);
  }
}

void RefusalLog::log(std::string_view line, uint64_t unlogged) {
  if (unlogged == 0) {
    GetLogger().Error(line);
    return;
  }
  GetLogger().Errorf("{} (and {} more since the last such line)", line, unlogged);
}

}  // namespace tarvel
