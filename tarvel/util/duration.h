#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace tarvel::util {

// A duration in its shortest text form, as log lines print it: "0s", "750ns", "1.5µs", "5ms",
// "1s", "2.5s", "1m30s", "2h0m0s". Negative durations get a leading "-".
std::string FormatDuration(std::chrono::nanoseconds duration);

// A duration of at least zero as a timespec (the form of ppoll's and futex's time-outs).
inline timespec ToTimespec(std::chrono::nanoseconds duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  return timespec{static_cast<time_t>(seconds.count()),
                  static_cast<long>((duration - seconds).count())};
}

// The steady clock's time in nanoseconds, the form kept in atomics.
inline int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace tarvel::util
