#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvel {

// The log line of an error reply the server answers under a limit of its own ("overloaded",
// "deadline exceeded"). Such replies come by the ten thousand a second exactly when the server
// has no time to spare, so their lines are coalesced: the first one is logged as every error
// reply's line is, then at most one per `interval`, each followed by the count of those not
// logged since the last one ("<line> (and 41234 more since the last such line)"), and Flush
// logs the count still unreported ("<line> (41234 more since the last such line)").
// The metrics count every reply; this only thins the log.
//
// Thread-safety: every method may be called from any number of threads at once. A line and
// its count may be logged a little out of order against the occurrences of other threads; the
// counts add up to the occurrences.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;

  // `line` is the whole line of one occurrence, as the logger would get it.
  RefusalLog(std::string line, Clock::duration interval);
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // One more occurrence at `now`: logged (with the count of those left out before it) when the
  // last line is at least `interval` old, otherwise only counted.
  void Note(Clock::time_point now) { Note(now, line_); }
  // As Note, for occurrences whose lines differ (a peer's address, a reason): the line logged is
  // this occurrence's own `line`; Flush logs the one given at construction.
  void Note(Clock::time_point now, std::string_view line);

  // Logs the count of the occurrences not logged yet, if any (the line with its count).
  void Flush();

 private:
  static void log(std::string_view line, uint64_t unlogged);

  // Constant after construction.
  const std::string line_;
  const Clock::duration interval_;

  // When the next line may be logged (the clock's count); Clock::rep's least at first.
  std::atomic<Clock::rep> next_line_at_;
  std::atomic<uint64_t> unlogged_{0};
};

}  // namespace tarvel
