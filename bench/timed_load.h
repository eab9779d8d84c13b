#pragma once

// Calls that each have a time limit, through the tarvel client, for the overload benchmarks
// (bench/mch_load):
//   open loop: calls start at a fixed rate whatever the server does, their latency counted from
//              the time each was due, so a late start counts against the call;
//   callers:   each of N callers starts its next call when its previous one settles, or, with
//              a period, a period after it started if that is later (the callers' first
//              calls spread over one period).
// A call settles once, at the first of its reply and its time limit: a successful reply within
// the limit is good (goodput), an error reply is counted by kind with its latency, and a call
// whose limit passed first is timed out (its caller gives up on it, as a real one would; the
// reply, if it ever comes, is only counted as stale). With `send_timeout` each request carries
// the time left of its limit in the metadata key tarvel_timeout (whole milliseconds, at least 1).
//
// Event-driven: a pacing thread per 20,000 calls per second of the open loop, one timer thread
// settling the calls whose limit passed, and the replies on the client's event loops; no thread
// per call or per caller, so that the load generator stays far cheaper than the server it
// drives (its own CPU time is in the result).

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "bench/closed_loop.h"
#include "bench/load_stats.h"
#include "tarvel/client/client.h"

namespace bench {

struct TimedLoadOptions {
  std::string addr;
  int connections = 4;
  double rate = 0;  // open loop: calls per second; 0 for `callers`
  int callers = 0;  // closed loop with a limit, when rate is 0
  std::chrono::milliseconds caller_period{0};
  std::chrono::milliseconds limit{100};
  bool send_timeout = false;
  double warmup_seconds = 1;
  double duration_seconds = 3;
  std::chrono::milliseconds bucket{0};  // the timeline's step; 0: no timeline
  // Calls due from this wall-clock time on (milliseconds since the epoch; 0: never) send
  // `late_call` in place of the first call.
  int64_t switch_at_ms = 0;
};

// The calls due in one step of the timeline, by how they settled.
struct TimelineStep {
  int64_t at_ms = 0;  // the step's start, wall clock, milliseconds since the epoch
  long started = 0, good = 0, timed_out = 0, overloaded = 0, deadline = 0, other_errors = 0;
};

// The calls due inside the measured window, by how they settled; the timeline covers every call
// of the run, warm-up included.
struct TimedLoadResult {
  Window window;
  long started = 0, timed_out = 0, overloaded = 0, deadline = 0, other_errors = 0;
  long stale_replies = 0;              // replies to calls already timed out, over the whole run
  std::vector<int64_t> good_ns;        // successful replies within the limit
  std::vector<int64_t> overloaded_ns;  // every "overloaded" reply, also one after its limit
  std::vector<int64_t> error_ns;       // every error reply
  std::vector<TimelineStep> timeline;
};

namespace internal {

using TimedClock = std::chrono::steady_clock;

struct TimedCall {
  TimedClock::time_point due;
  TimedClock::time_point expires;
  bool counted = false;  // due inside the measured window
  std::atomic<bool> settled{false};
};

enum class Settled { kGood, kTimedOut, kOverloaded, kDeadline, kOtherError };

class TimedLoad {
 public:
  // Each pacing thread starts at most this many calls per second: one thread sends each call
  // with a write of its own, which takes some microseconds.
  static constexpr double kRatePerPacer = 20000;

  TimedLoad(const TimedLoadOptions& options, const TarvelCall& call, const TarvelCall& late_call)
      : options_(options), call_(call), late_call_(late_call) {
    origin_ = TimedClock::now();
    origin_wall_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    if (options.bucket.count() > 0) {
      const double run_ms = (options.warmup_seconds + options.duration_seconds) * 1000 +
                            static_cast<double>(options.limit.count());
      result_.timeline.resize(static_cast<size_t>(run_ms / options.bucket.count()) + 2);
      for (size_t i = 0; i < result_.timeline.size(); ++i) {
        result_.timeline[i].at_ms =
            origin_wall_ms_ + static_cast<int64_t>(i) * options.bucket.count();
      }
    }
    result_.good_ns.reserve(1 << 20);
  }

  base::Error Dial() {
    for (int i = 0; i < options_.connections; ++i) {
      auto client = tarvel::client::Client::Dial(options_.addr);
      if (!client.ok()) return client.error;
      clients_.push_back(std::move(client.value));
    }
    return {};
  }

  // Starts the calls, measures the window, stops starting calls and waits until every call has
  // settled (each one does by its limit), then closes the connections.
  TimedLoadResult Run(const std::vector<pid_t>& cpu_pids) {
    std::thread timer([this] { expireLoop(); });
    std::vector<std::thread> pacers;
    if (options_.rate > 0) {
      const int count = static_cast<int>(std::ceil(options_.rate / kRatePerPacer));
      for (int i = 0; i < count; ++i) pacers.emplace_back([this, i, count] { paceLoop(i, count); });
    } else {
      const TimedClock::time_point now = TimedClock::now();
      for (int i = 0; i < options_.callers; ++i) {
        startOrSchedule(now + options_.caller_period * i / options_.callers, now);
      }
    }
    LoadOptions window_shape;
    window_shape.warmup_seconds = options_.warmup_seconds;
    window_shape.duration_seconds = options_.duration_seconds;
    result_.window = MeasureWindow(flags_, window_shape, cpu_pids);
    for (std::thread& pacer : pacers) pacer.join();
    const TimedClock::time_point give_up =
        TimedClock::now() + options_.limit + std::chrono::seconds(5);
    while (unsettled_.load() > 0 && TimedClock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    timer_stop_.store(true);
    timer.join();
    clients_.clear();  // the replies still out fail with the connection, already settled
    return std::move(result_);
  }

 private:
  // Pacer `index` of `count` starts the calls `index`, `index` + `count`, ... of the schedule,
  // each at its time, and all that are due at once after a sleep.
  void paceLoop(int index, int count) {
    const auto interval = std::chrono::duration<double>(1.0 / options_.rate);
    for (int64_t k = index; !flags_.stopping.load(std::memory_order_relaxed);) {
      const TimedClock::time_point now = TimedClock::now();
      TimedClock::time_point due;
      while ((due = origin_ + std::chrono::duration_cast<TimedClock::duration>(
                                  interval * static_cast<double>(k))) <= now) {
        start(due);
        k += count;
      }
      std::this_thread::sleep_until(due);
    }
  }

  // Sends one call due at `due`.
  void start(TimedClock::time_point due) {
    auto timed = std::make_shared<TimedCall>();
    timed->due = due;
    timed->expires = due + options_.limit;
    timed->counted = flags_.measuring.load(std::memory_order_relaxed);
    const int64_t due_wall_ms = wallMs(due);
    const TarvelCall& call =
        options_.switch_at_ms > 0 && due_wall_ms >= options_.switch_at_ms ? late_call_ : call_;
    tarvel::MessagePtr request = tarvel::GetMessage();
    request->SetService(call.service);
    request->SetMethod(call.method);
    request->Data = call.body;
    if (options_.send_timeout) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(timed->expires - TimedClock::now());
      request->SetMeta("tarvel_timeout", std::to_string(std::max<int64_t>(1, left.count())));
    }
    {
      std::lock_guard lock(mutex_);
      if (timed->counted) ++result_.started;
      if (TimelineStep* step = stepOf(due_wall_ms)) ++step->started;
      pending_.push_back(timed);
    }
    unsettled_.fetch_add(1);
    const size_t lane = next_lane_.fetch_add(1, std::memory_order_relaxed) % clients_.size();
    clients_[lane]->Go(std::move(request), [this, timed](base::Result<tarvel::MessagePtr> reply) {
      onReply(timed, std::move(reply));
    });
  }

  void onReply(const std::shared_ptr<TimedCall>& timed, base::Result<tarvel::MessagePtr> reply) {
    const TimedClock::time_point now = TimedClock::now();
    Settled how = Settled::kOtherError;
    const bool answered = reply.ok();
    const bool overloaded = answered && reply.value->GetStatus() != tarvel::StatusOK &&
                            reply.value->GetError().find("overloaded") != std::string::npos;
    if (now > timed->expires) {
      how = Settled::kTimedOut;  // its caller has given up, whatever the answer
    } else if (answered && reply.value->GetStatus() == tarvel::StatusOK) {
      how = Settled::kGood;
    } else if (overloaded) {
      how = Settled::kOverloaded;
    } else if (answered && reply.value->GetError().find("deadline") != std::string::npos) {
      how = Settled::kDeadline;
    }
    if (reply.ok()) tarvel::PutMessage(std::move(reply.value));
    if (overloaded && timed->counted) {
      std::lock_guard lock(mutex_);
      result_.overloaded_ns.push_back(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now - timed->due).count());
    }
    if (!settle(*timed, how, now, answered)) {
      std::lock_guard lock(mutex_);
      ++result_.stale_replies;
    }
  }

  // Records how `timed` ended unless it has already settled; false when it had. A caller of the
  // closed loop then starts its next call, unless the connection failed (`chain` false), so that
  // a broken server cannot make the callers spin.
  bool settle(TimedCall& timed, Settled how, TimedClock::time_point now, bool chain = true) {
    if (timed.settled.exchange(true)) return false;
    const int64_t latency_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - timed.due).count();
    {
      std::lock_guard lock(mutex_);
      long TimelineStep::*step_count = &TimelineStep::other_errors;
      long* total = &result_.other_errors;
      switch (how) {
        case Settled::kGood:
          step_count = &TimelineStep::good;
          total = nullptr;
          if (timed.counted) result_.good_ns.push_back(latency_ns);
          break;
        case Settled::kTimedOut:
          step_count = &TimelineStep::timed_out;
          total = &result_.timed_out;
          break;
        case Settled::kOverloaded:
          step_count = &TimelineStep::overloaded;
          total = &result_.overloaded;
          break;
        case Settled::kDeadline:
          step_count = &TimelineStep::deadline;
          total = &result_.deadline;
          break;
        case Settled::kOtherError:
          break;
      }
      if (TimelineStep* step = stepOf(wallMs(timed.due))) ++(step->*step_count);
      if (timed.counted && total) ++*total;
      if (timed.counted && how != Settled::kGood && how != Settled::kTimedOut) {
        result_.error_ns.push_back(latency_ns);
      }
    }
    unsettled_.fetch_sub(1);
    if (chain && options_.rate <= 0 && !flags_.stopping.load(std::memory_order_relaxed)) {
      const TimedClock::time_point next_due = timed.due + options_.caller_period;
      startOrSchedule(std::max(next_due, now), now);
    }
    return true;
  }

  // A caller's next call, due at `due`: started now when due, otherwise left to the timer.
  void startOrSchedule(TimedClock::time_point due, TimedClock::time_point now) {
    if (due <= now) {
      start(now);
      return;
    }
    std::lock_guard lock(mutex_);
    scheduled_.push(due);
  }

  // Settles the calls whose limit has passed, in the order they were started (their limits are
  // all alike, so that is nearly the order they expire in), and starts the callers' calls that
  // have come due.
  void expireLoop() {
    while (!timer_stop_.load()) {
      std::vector<std::shared_ptr<TimedCall>> expired;
      std::vector<TimedClock::time_point> due;
      const TimedClock::time_point now = TimedClock::now();
      {
        std::lock_guard lock(mutex_);
        while (!pending_.empty() && pending_.front()->expires <= now) {
          expired.push_back(std::move(pending_.front()));
          pending_.pop_front();
        }
        while (!pending_.empty() && pending_.front()->settled.load()) pending_.pop_front();
        while (!scheduled_.empty() && scheduled_.top() <= now) {
          due.push_back(scheduled_.top());
          scheduled_.pop();
        }
      }
      for (const auto& timed : expired) settle(*timed, Settled::kTimedOut, now);
      if (!flags_.stopping.load(std::memory_order_relaxed)) {
        for (TimedClock::time_point at : due) start(at);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }

  int64_t wallMs(TimedClock::time_point at) const {
    return origin_wall_ms_ +
           std::chrono::duration_cast<std::chrono::milliseconds>(at - origin_).count();
  }

  // The timeline's step holding `wall_ms`; null without a timeline. Needs mutex_.
  TimelineStep* stepOf(int64_t wall_ms) {
    if (result_.timeline.empty()) return nullptr;
    const int64_t index = std::clamp<int64_t>((wall_ms - origin_wall_ms_) / options_.bucket.count(),
                                              0, static_cast<int64_t>(result_.timeline.size()) - 1);
    return &result_.timeline[static_cast<size_t>(index)];
  }

  const TimedLoadOptions& options_;
  const TarvelCall& call_;
  const TarvelCall& late_call_;
  TimedClock::time_point origin_;
  int64_t origin_wall_ms_ = 0;
  std::vector<std::unique_ptr<tarvel::client::Client>> clients_;
  std::atomic<size_t> next_lane_{0};
  LoopFlags flags_;
  std::atomic<long> unsettled_{0};
  std::atomic<bool> timer_stop_{false};
  std::mutex mutex_;
  std::deque<std::shared_ptr<TimedCall>> pending_;  // started, in order; guarded by mutex_
  // The callers' next calls not yet due, soonest first; guarded by mutex_.
  std::priority_queue<TimedClock::time_point, std::vector<TimedClock::time_point>, std::greater<>>
      scheduled_;
  TimedLoadResult result_;  // guarded by mutex_ while the run lasts
};

}  // namespace internal

// Runs the timed load of `options` on `call` (and `late_call`, see switch_at_ms) against
// options.addr, measuring the CPU time of `cpu_pids` over the window. Fails when a connection
// cannot be opened.
inline base::Result<TimedLoadResult> RunTimedLoad(const TimedLoadOptions& options,
                                                  const TarvelCall& call,
                                                  const TarvelCall& late_call,
                                                  const std::vector<pid_t>& cpu_pids) {
  internal::TimedLoad load(options, call, late_call);
  if (base::Error err = load.Dial()) return err;
  return load.Run(cpu_pids);
}

}  // namespace bench
