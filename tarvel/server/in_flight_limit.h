#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace tarvel {

// The setting max_in_flight: how many calls may run on workers at once, for the whole server.
// A call over the limit is answered "tarvel.server: overloaded" at once and never runs. Calls
// served on the loop (echo frames, non-blocking methods, calls answered with an error at once)
// are never limited.
struct InFlightLimit {
  enum class Kind {
    kNone,   // "0": no limit
    kFixed,  // "N": at most `fixed` calls
    kAuto,   // "auto": a limit that follows the service's capacity (see limiter.h)
  };
  Kind kind = Kind::kNone;
  size_t fixed = 0;

  static InFlightLimit None() { return {}; }
  static InFlightLimit Fixed(size_t n) { return n == 0 ? None() : InFlightLimit{Kind::kFixed, n}; }
  static InFlightLimit Auto() { return {Kind::kAuto, 0}; }
};

// Reads the setting's text: "auto", or a whole number ("0" is no limit). Fails with
// "max_in_flight: want a whole number or auto, got \"<text>\"" otherwise.
base::Result<InFlightLimit> ParseInFlightLimit(std::string_view text);

}  // namespace tarvel
