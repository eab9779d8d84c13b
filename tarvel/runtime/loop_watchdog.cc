#include "tarvel/runtime/loop_watchdog.h"

#include <algorithm>
#include <system_error>

namespace tarvel::runtime {
namespace {

// The loops that run now. Never destroyed: loops may stop while the process exits.
struct WatchedLoops {
  struct Entry {
    const LoopTurns* turns;
    std::string name;
  };
  std::mutex mutex;
  std::vector<Entry> entries;  // GUARDED_BY(mutex)
};

WatchedLoops& watchedLoops() {
  static WatchedLoops* const loops = new WatchedLoops();
  return *loops;
}

}  // namespace

void WatchLoop(const LoopTurns* turns, std::string name) {
  WatchedLoops& loops = watchedLoops();
  std::lock_guard lock(loops.mutex);
  loops.entries.push_back({turns, std::move(name)});
}

void UnwatchLoop(const LoopTurns* turns) {
  WatchedLoops& loops = watchedLoops();
  std::lock_guard lock(loops.mutex);
  std::erase_if(loops.entries, [&](const WatchedLoops::Entry& e) { return e.turns == turns; });
}

base::Result<std::unique_ptr<LoopWatchdog>> LoopWatchdog::Start(Options options) {
  std::unique_ptr<LoopWatchdog> watchdog(new LoopWatchdog(std::move(options)));
  try {
    watchdog->thread_ = std::thread([raw = watchdog.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return base::Error::Format("tarvel.runtime: failed to start the loop watchdog: {}", e.what());
  }
  return watchdog;
}

LoopWatchdog::LoopWatchdog(Options options) : options_(std::move(options)) {}

LoopWatchdog::~LoopWatchdog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::vector<LoopStall> LoopWatchdog::StalledLongerThan(std::chrono::milliseconds limit) const {
  std::vector<LoopStall> stalled;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [turns, seen] : seen_) {
      if (seen.turns % 2 == 1) continue;
      const auto running =
          std::chrono::duration_cast<std::chrono::milliseconds>(last_look_ - seen.since);
      if (running > limit) stalled.push_back({seen.name, running});
    }
  }
  std::sort(stalled.begin(), stalled.end(),
            [](const LoopStall& a, const LoopStall& b) { return a.stalled > b.stalled; });
  return stalled;
}

void LoopWatchdog::run() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, options_.period, [this] { return stopping_; })) {
    lock.unlock();
    look(Clock::now());
    lock.lock();
  }
}

void LoopWatchdog::look(Clock::time_point now) {
  std::vector<WatchedLoops::Entry> loops;
  std::vector<uint64_t> turns;
  {
    WatchedLoops& watched = watchedLoops();
    std::lock_guard lock(watched.mutex);
    loops = watched.entries;
    for (const WatchedLoops::Entry& loop : loops) turns.push_back(loop.turns->Read());
  }
  std::vector<LoopStall> stalls;
  {
    std::lock_guard lock(mutex_);
    last_look_ = now;
    // A loop gone since the last look is forgotten, so that another one at its address starts
    // afresh.
    std::erase_if(seen_, [&](const auto& entry) {
      return std::none_of(loops.begin(), loops.end(), [&](const WatchedLoops::Entry& loop) {
        return loop.turns == entry.first;
      });
    });
    for (size_t i = 0; i < loops.size(); ++i) {
      auto [at, added] = seen_.try_emplace(loops[i].turns);
      Seen& seen = at->second;
      if (added || seen.turns != turns[i]) {
        seen = Seen{loops[i].name, turns[i], now, false};
        continue;
      }
      const auto running = std::chrono::duration_cast<std::chrono::milliseconds>(now - seen.since);
      if (seen.turns % 2 == 0 && !seen.reported && running > options_.threshold) {
        seen.reported = true;
        stalls.push_back({seen.name, running});
      }
    }
  }
  for (const LoopStall& stall : stalls) {
    stalls_.fetch_add(1, std::memory_order_relaxed);
    if (options_.on_stall) options_.on_stall(stall);
  }
}

}  // namespace tarvel::runtime
