/*
 * Turns setting text into an InFlightLimit or an error, leaving zero to Fixed, which maps it to
 * kNone.
 */
#include "tarvel/server/in_flight_limit.h"

#include <charconv>

namespace tarvel {

base::Result<InFlightLimit> ParseInFlightLimit(std::string_view text) {
  if (text == "auto") return InFlightLimit::Auto();
  size_t n = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, n);
  // For "12x" from_chars succeeds with 12 and stops at the x, so only stop != end rejects it.
  if (text.empty() || ec != std::errc() || stop != end) {
    return base::Error::Format("max_in_flight: want a whole number or auto, got \"{}\"", text);
  }
  return InFlightLimit::Fixed(n);
}

}  // namespace tarvel
