#include "merchant/pkg/log/logger.h"

#include <string>

#include "merchant/pkg/log/metrics.h"

namespace merchant::log {
namespace {

// Entries are encoded into a buffer of the calling thread; one that grew for an unusually large
// entry is given back afterwards.
constexpr size_t kKeptBufferCapacity = 64 * 1024;

std::string& threadBuffer() {
  thread_local std::string buffer;
  buffer.clear();
  if (buffer.capacity() > kKeptBufferCapacity) buffer.shrink_to_fit();
  return buffer;
}

}  // namespace

Logger::Logger(Options options) : options_(std::move(options)) {
  if (options_.sampling) sampler_ = std::make_unique<Sampler>(*options_.sampling);
}

void Logger::Write(Level level, std::string_view message, const Caller& caller,
                   std::span<const Field> fields) {
  if (!Enabled(level)) return;
  const Clock::time_point now = options_.now();
  if (sampler_ && !sampler_->Admit(level, message, now)) {
    RecordThinned();
    return;
  }
  RecordEntry(level);

  std::string& line = threadBuffer();
  const Entry entry{level, now, message, options_.add_caller ? &caller : nullptr};
  EncodeEntry(options_.encoder, entry, fields, line);
  const base::Error err = options_.out->Write(line);
  if (err) writeErrorLine(now, err);
}

void Logger::ReportWriteError(const base::Error& err) { writeErrorLine(options_.now(), err); }

// A plain line: the time without its JSON quotes, then the error.
void Logger::writeErrorLine(Clock::time_point when, const base::Error& err) {
  std::string line;
  options_.encoder.encode_time(when, line);
  line.erase(0, 1).pop_back();
  line.append(" log write error: ").append(err.text()).append("\n");
  (void)options_.error_output->Write(line);
}

}  // namespace merchant::log
