#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "merchant/pkg/log/caller.h"
#include "merchant/pkg/log/encoder.h"
#include "merchant/pkg/log/field.h"
#include "merchant/pkg/log/level.h"
#include "merchant/pkg/log/sampler.h"
#include "merchant/pkg/log/sink.h"

namespace merchant::log {

// A structured logger: each enabled entry is encoded privately as one JSON line and written to
// its sink with a single Write.
//
// Thread-safety: every method may be called from any number of threads at once; no lock is held
// while an entry is encoded.
class Logger {
 public:
  struct Options {
    EncoderConfig encoder;
    SinkPtr out;
    // Receives the time and the text of each failed write to `out`, as one line.
    SinkPtr error_output;
    // Shared with whoever adjusts the level.
    std::shared_ptr<AtomicLevel> level;
    // Whether entries carry the caller member.
    bool add_caller = false;
    // Thinning of repeated entries; none when empty.
    std::optional<Sampler::Options> sampling;
    // The time of entries; the system clock unless a test sets another.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  explicit Logger(Options options);

  bool Enabled(Level level) const { return options_.level->Enabled(level); }

  // Writes an entry unless its level is disabled or thinning drops it. A write failure is reported
  // on the error output and the entry is lost.
  void Write(Level level, std::string_view message, const Caller& caller,
             std::span<const Field> fields);

  // Flushes the sink.
  base::Error Sync() { return options_.out->Sync(); }

  // Writes the time and `err`, a failed write to the sink, as one line on the error output.
  void ReportWriteError(const base::Error& err);

 private:
  void writeErrorLine(Clock::time_point when, const base::Error& err);

  const Options options_;
  std::unique_ptr<Sampler> sampler_;  // Null without thinning.
};

}  // namespace merchant::log
