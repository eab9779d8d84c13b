#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "merchant/pkg/log/caller.h"
#include "merchant/pkg/log/field.h"
#include "merchant/pkg/log/level.h"

namespace merchant::log {

using Clock = std::chrono::system_clock;

// Appends `time` as a JSON string in the local time zone with exactly four truncated digits of
// the fraction of the second: "2020-11-14 10:38:12.0345" (quotes included) for 34.5 ms past
// 10:38:12. Thread-safe; the time zone is taken as the C library knows it.
void TimeEncoder(Clock::time_point time, std::string& out);

// The names and forms of the members every entry starts with.
struct EncoderConfig {
  std::string_view level_key;
  std::string_view time_key;
  std::string_view caller_key;
  std::string_view message_key;
  std::string_view line_ending;
  // Appends the time as a JSON string, as TimeEncoder does.
  void (*encode_time)(Clock::time_point, std::string&);
};

// What an entry says besides its fields.
struct Entry {
  Level level;
  Clock::time_point time;
  std::string_view message;
  // Where the entry was written from; null to leave the caller member out.
  const Caller* caller;
};

// Appends one entry to `out` as a JSON object followed by the line ending: the level (in lower
// case), the time, the caller when there is one (the source file's last directory, "/", its
// name, ":" and the line), the message and then `fields` in order.
//
// Example: {"lv":"info","ts":"2020-11-14 10:38:12.0345","caller":"mchsrv/server.cc:42",
//           "msg":"GetMchInfo failed","error":"sql: no rows in result set"}
void EncodeEntry(const EncoderConfig& config, const Entry& entry, std::span<const Field> fields,
                 std::string& out);

}  // namespace merchant::log
