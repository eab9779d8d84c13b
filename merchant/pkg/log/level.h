#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace merchant::log {

// Severity of an entry, lowest first.
enum class Level : int8_t {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kPanic = 4,
  kFatal = 5,
};

// The lower-case name of `level`: "debug", "info", "warn", "error", "dpanic", "panic", "fatal".
std::string_view LevelName(Level level);

// Parses a level name in any letter case; the empty text means info. Any other text is an error
// that names it.
base::Result<Level> ParseLevel(std::string_view text);

// The adjustable minimum level of a logger: entries below it are dropped.
//
// Thread-safety: every method may be called from any thread at once.
class AtomicLevel {
 public:
  explicit AtomicLevel(Level level = Level::kInfo) : level_(level) {}

  Level Get() const { return level_.load(std::memory_order_relaxed); }
  void Set(Level level) { level_.store(level, std::memory_order_relaxed); }
  bool Enabled(Level level) const { return level >= Get(); }

  // Parses `text` as ParseLevel does and sets the result; on error the level is left as it was.
  base::Error SetText(std::string_view text);

 private:
  std::atomic<Level> level_;
};

}  // namespace merchant::log
