#include "tarvel/call_timeout.h"

namespace tarvel {

std::optional<std::chrono::milliseconds> ParseWireTimeout(std::string_view value) {
  // Nine digits already pass the cap; longer texts need not be read to be refused.
  constexpr size_t kMaxDigits = 9;
  if (value.empty() || value.size() > kMaxDigits) return std::nullopt;
  int64_t millis = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    millis = millis * 10 + (c - '0');
  }
  if (millis < 1 || millis > kMaxWireTimeout.count()) return std::nullopt;
  return std::chrono::milliseconds(millis);
}

}  // namespace tarvel
