/*
 * Converts between levels and their names through a single table, searched by value in LevelName
 * and by text in ParseLevel. AtomicLevel::SetText builds on ParseLevel and stores only a
 * successful result.
 */
#include "merchant/pkg/log/level.h"

#include <array>
#include <cctype>
#include <string>
#include <utility>

#include "merchant/pkg/log/json.h"

namespace merchant::log {
namespace {

// Names must be lower case here, since equalsIgnoringCase folds only the caller's text.
constexpr std::array<std::pair<Level, std::string_view>, 7> kNames = {{
    {Level::kDebug, "debug"},
    {Level::kInfo, "info"},
    {Level::kWarn, "warn"},
    {Level::kError, "error"},
    {Level::kDPanic, "dpanic"},
    {Level::kPanic, "panic"},
    {Level::kFatal, "fatal"},
}};

// `b` must already be lower case. The cast matters because std::tolower is undefined for negative
// values other than EOF.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view LevelName(Level level) {
  for (const auto& [value, name] : kNames) {
    if (value == level) return name;
  }
  // Reached for a value outside the enumerators, such as static_cast<Level>(9).
  return "unknown";
}

base::Result<Level> ParseLevel(std::string_view text) {
  if (text.empty()) return Level::kInfo;
  for (const auto& [value, name] : kNames) {
    if (equalsIgnoringCase(text, name)) return value;
  }
  // Quoting escapes control bytes, so a line feed in `text` appears as \n in the error.
  std::string quoted;
  AppendJsonString(quoted, text);
  return base::Error::New("unrecognized level: " + quoted);
}

base::Error AtomicLevel::SetText(std::string_view text) {
  base::Result<Level> parsed = ParseLevel(text);
  if (!parsed.ok()) return parsed.error;
  Set(parsed.value);
  return {};
}

}  // namespace merchant::log
