#pragma once

#include <chrono>
#include <string>

namespace tarvel::util {

// A duration in its shortest text form, as log lines print it: "0s", "750ns", "1.5µs", "5ms",
// "1s", "2.5s", "1m30s", "2h0m0s". Negative durations get a leading "-".
std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace tarvel::util
