/*
 * Picks the unit from the size of the duration, then writes the value as a decimal without
 * needless zeros. All the arithmetic is on integers, so no digit is lost to rounding.
 */
#include "tarvel/util/duration.h"

#include <fmt/format.h>

#include <cstdint>

namespace tarvel::util {
namespace {

// `value / 10^digits` as decimal text without trailing zeros in the fraction.
std::string fixedPoint(uint64_t value, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string text = fmt::format("{}", value / scale);
  // For 1500 and 3 digits the scale is 1000, giving "1" and 500, which is trimmed to "1.5".
  uint64_t fraction = value % scale;
  if (fraction == 0) return text;
  // Padding keeps the leading zeros: 1050 gives "050" and then "1.05", where a bare 50 would read
  // as "1.5".
  std::string tail = fmt::format("{:0{}}", fraction, digits);
  tail.erase(tail.find_last_not_of('0') + 1);
  return text + "." + tail;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds duration) {
  int64_t count = duration.count();
  std::string sign = count < 0 ? "-" : "";
  // Magnitude in unsigned arithmetic, so the most negative value does not overflow.
  uint64_t ns =
      count < 0 ? uint64_t{0} - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);

  if (ns == 0) return "0s";
  if (ns < 1'000) return sign + fmt::format("{}ns", ns);
  if (ns < 1'000'000) return sign + fixedPoint(ns, 3) + "µs";
  if (ns < 1'000'000'000) return sign + fixedPoint(ns, 6) + "ms";

  constexpr uint64_t kSecond = 1'000'000'000;
  uint64_t hours = ns / (3600 * kSecond);
  uint64_t minutes = ns / (60 * kSecond) % 60;
  std::string seconds = fixedPoint(ns % (60 * kSecond), 9) + "s";
  // Minutes are written even when zero, so two hours give "2h0m0s".
  if (hours > 0) return sign + fmt::format("{}h{}m", hours, minutes) + seconds;
  if (minutes > 0) return sign + fmt::format("{}m", minutes) + seconds;
  return sign + seconds;
}

}  // namespace tarvel::util
