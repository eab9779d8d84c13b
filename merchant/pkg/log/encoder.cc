/*
 * Writes log entries as JSON lines by appending to the caller's string, without clearing it first.
 * EncodeEntry writes the fixed members, taking their keys and the time format from the config, and
 * then passes each field's value to appendValue, which picks the JSON form by type. TimeEncoder
 * joins the cached text of the whole second to four digits computed on each call. The cache is
 * thread-local, so no lock of this code's own is needed.
 */
#include "merchant/pkg/log/encoder.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <iterator>
#include <limits>

#include "merchant/api/pb/text.h"
#include "merchant/pkg/log/json.h"

namespace merchant::log {
namespace {

// Time zone offsets change on whole seconds, so the text of the current second is computed once
// per thread: localtime_r takes a process-wide lock.
struct SecondText {
  // A start value that no real time has makes the first lookup on each thread fill the cache.
  std::time_t second = std::numeric_limits<std::time_t>::min();
  std::string text;  // "2020-11-14 10:38:12"
};

// The reference points into the thread's cache, so the next call on the same thread for another
// second overwrites the text; copy it before then.
const std::string& secondText(std::time_t second) {
  thread_local SecondText cache;
  if (cache.second != second) {
    std::tm local{};
    localtime_r(&second, &local);
    cache.text =
        fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                    local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    cache.second = second;
  }
  return cache.text;
}

void appendKey(std::string& out, std::string_view key) {
  AppendJsonString(out, key);
  out.push_back(':');
}

// Trims a source path to its last directory and file name: "a/b/mchsrv/server.cc" gives
// "mchsrv/server.cc".
std::string_view shortCaller(std::string_view path) {
  // For "a/b/c.cc", last is the slash before "c.cc" and before is the one after "a", giving
  // "b/c.cc". A path with fewer than two slashes is returned whole; the test for 0 also keeps last
  // - 1 from wrapping around.
  const size_t last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return path;
  const size_t before = path.rfind('/', last - 1);
  return before == std::string_view::npos ? path : path.substr(before + 1);
}

template <typename Integer>
void appendInteger(std::string& out, Integer number) {
  const fmt::format_int text(number);
  out.append(text.data(), text.size());
}

// JSON has no literals for NaN and the infinities, so they are written as strings to keep the line
// parseable.
void appendNumber(std::string& out, double number) {
  if (std::isnan(number)) {
    out.append("\"NaN\"");
  } else if (std::isinf(number)) {
    out.append(number > 0 ? "\"+Inf\"" : "\"-Inf\"");
  } else {
    fmt::format_to(std::back_inserter(out), "{}", number);
  }
}

void appendValue(std::string& out, const Field::Value& value) {
  struct Visitor {
    std::string& out;
    void operator()(std::string_view text) { AppendJsonString(out, text); }
    void operator()(int64_t number) { appendInteger(out, number); }
    void operator()(uint64_t number) { appendInteger(out, number); }
    void operator()(double number) { appendNumber(out, number); }
    void operator()(bool truth) { out.append(truth ? "true" : "false"); }
    void operator()(Field::MessageRef message) {
      AppendJsonString(out, pb::CompactTextString(*message));
    }
  };
  std::visit(Visitor{out}, value);
}

}  // namespace

void TimeEncoder(Clock::time_point time, std::string& out) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  using TenthsOfMillis = std::chrono::duration<int64_t, std::ratio<1, 10000>>;
  // Rounding down rather than toward zero keeps the fraction non-negative before 1970 as well:
  // half a second before the epoch is second -1 with fraction 5000.
  const auto second = std::chrono::floor<seconds>(time);
  const auto fraction = duration_cast<TenthsOfMillis>(time - second).count();
  char text[] = ".0000\"";
  // Fills the digits from right to left, leaving leading zeros in place: 34.5 ms is 345 tenths,
  // which gives ".0345". The template already ends in the closing quote, and sizeof text - 1
  // leaves out its terminating null.
  for (int i = 4, rest = static_cast<int>(fraction); i >= 1; --i, rest /= 10) {
    text[i] = static_cast<char>('0' + rest % 10);
  }
  out.push_back('"');
  out.append(secondText(static_cast<std::time_t>(second.time_since_epoch().count())));
  out.append(text, sizeof text - 1);
}

void EncodeEntry(const EncoderConfig& config, const Entry& entry, std::span<const Field> fields,
                 std::string& out) {
  out.push_back('{');
  appendKey(out, config.level_key);
  AppendJsonString(out, LevelName(entry.level));
  out.push_back(',');
  appendKey(out, config.time_key);
  config.encode_time(entry.time, out);
  if (entry.caller != nullptr) {
    out.push_back(',');
    appendKey(out, config.caller_key);
    AppendJsonString(out, shortCaller(entry.caller->file));
    out.pop_back();  // The line number goes inside the string.
    out.push_back(':');
    appendInteger(out, entry.caller->line);
    out.push_back('"');
  }
  out.push_back(',');
  appendKey(out, config.message_key);
  AppendJsonString(out, entry.message);
  // The fixed members come first, so a comma before each field is always right. Keys are not
  // checked for duplicates: a field named like a fixed member is written as a second one.
  for (const Field& field : fields) {
    out.push_back(',');
    appendKey(out, field.key());
    appendValue(out, field.value());
  }
  out.push_back('}');
  out.append(config.line_ending);
}

}  // namespace merchant::log
