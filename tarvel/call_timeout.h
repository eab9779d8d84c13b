#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// A call's time limit on the wire: the request's metadata entry "tarvel_timeout" holds the time
// the caller still waits for the reply, in whole milliseconds as decimal text ("250"), at least
// 1. It is plain metadata: a server that does not know the key ignores it, and a call without
// it has no deadline. The server counts the limit from when it decodes the request's frame.
namespace tarvel {

inline constexpr std::string_view kTimeoutKey = "tarvel_timeout";

// Limits above this are not believed (a day); a caller that waits longer sends none.
inline constexpr std::chrono::milliseconds kMaxWireTimeout{24 * 60 * 60 * 1000};

// The limit a "tarvel_timeout" value gives: decimal digits only, between 1 and kMaxWireTimeout.
// Anything else (empty, signs, blanks, fractions, zero, more than nine digits, too large) is
// std::nullopt.
std::optional<std::chrono::milliseconds> ParseWireTimeout(std::string_view value);

// The value a caller sends for a time limit of `timeout`: rounded up to whole milliseconds,
// at least 1. std::nullopt when there is nothing to send: no limit (zero or less) or one
// longer than kMaxWireTimeout.
template <typename Rep, typename Period>
std::optional<std::string> FormatWireTimeout(std::chrono::duration<Rep, Period> timeout) {
  if (timeout <= timeout.zero() || timeout > kMaxWireTimeout) return std::nullopt;
  return std::to_string(std::chrono::ceil<std::chrono::milliseconds>(timeout).count());
}

}  // namespace tarvel
