#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace tarvel::runtime {

// The turns of one event loop, as a watchdog sees them: the loop counts its turns, odd while it
// waits in epoll. A count that stays even is a loop that runs one piece of work without end.
//
// Thread-safety: EnterWait and LeaveWait on the loop's thread only (plain stores: nothing on the
// loop's hot path waits or locks); Read from any thread.
class LoopTurns {
 public:
  void EnterWait() { step(); }
  void LeaveWait() { step(); }
  uint64_t Read() const { return turns_.load(std::memory_order_relaxed); }

 private:
  // The loop's thread is the only writer: a load and a store, no read-modify-write.
  void step() {
    turns_.store(turns_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  std::atomic<uint64_t> turns_{0};
};

// Every event loop of the process registers its turns here while it runs (EventLoop does so
// itself), under the name of its thread.
void WatchLoop(const LoopTurns* turns, std::string name);
void UnwatchLoop(const LoopTurns* turns);

// A loop that has not turned for a while, and for how long.
struct LoopStall {
  std::string loop;  // the loop's thread name
  std::chrono::milliseconds stalled{0};
};

// Looks at every event loop of the process every `period` from a thread of its own, and reports
// each loop that runs for more than `threshold` without a turn: once per stall, when it passes
// the threshold, to `on_stall` (called on the watchdog's thread), and counted in Stalls. A loop
// waiting for events, however long, is not stalled.
//
// Thread-safety: every method may be called from any thread. The destructor stops and joins the
// thread.
class LoopWatchdog {
 public:
  struct Options {
    std::chrono::milliseconds threshold{1000};
    std::chrono::milliseconds period{100};
    std::function<void(const LoopStall&)> on_stall;
  };

  static base::Result<std::unique_ptr<LoopWatchdog>> Start(Options options);
  ~LoopWatchdog();
  LoopWatchdog(const LoopWatchdog&) = delete;
  LoopWatchdog& operator=(const LoopWatchdog&) = delete;

  // Stalls reported so far.
  uint64_t Stalls() const { return stalls_.load(std::memory_order_relaxed); }

  // The loops that have run without a turn for longer than `limit` at the last look, longest
  // first; empty when every loop turned or waited within it.
  std::vector<LoopStall> StalledLongerThan(std::chrono::milliseconds limit) const;

 private:
  using Clock = std::chrono::steady_clock;
  // What the watchdog last saw of one loop.
  struct Seen {
    std::string name;
    uint64_t turns = 0;
    Clock::time_point since;  // when `turns` was first seen
    bool reported = false;    // this stall was reported
  };

  explicit LoopWatchdog(Options options);
  void run();
  void look(Clock::time_point now);

  const Options options_;
  std::atomic<uint64_t> stalls_{0};

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;                            // GUARDED_BY(mutex_)
  std::unordered_map<const LoopTurns*, Seen> seen_;  // GUARDED_BY(mutex_)
  Clock::time_point last_look_;                      // GUARDED_BY(mutex_)
  std::thread thread_;
};

}  // namespace tarvel::runtime
