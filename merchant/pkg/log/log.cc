#include "merchant/pkg/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "merchant/pkg/log/metrics.h"
#include "merchant/pkg/log/rotating_file.h"
#include "merchant/pkg/log/sink.h"
#include "tarvel/runtime/line_writer.h"

namespace merchant::log {
namespace {

using tarvel::runtime::DescriptorWriter;

// Process-wide state. It is never destroyed: threads may still log while the process exits.
struct Global {
  std::mutex init_mutex;
  std::shared_ptr<AtomicLevel> level;  // Guarded by init_mutex; set by the first Init.
  std::optional<Logger> logger;        // Guarded by init_mutex; set once.
  std::shared_ptr<QueuedSink> file;    // Set with the logger in file mode.
  std::atomic<Logger*> published{nullptr};
};

Global& global() {
  union Storage {
    Storage() : value() {}
    ~Storage() {}  // Deliberately leaves `value` alive.
    Global value;
  };
  static Storage storage;
  return storage.value;
}

SinkPtr standardError() {
  return std::make_shared<FdSink>(DescriptorWriter(STDERR_FILENO), "/dev/stderr");
}

Logger::Options commonOptions(std::shared_ptr<AtomicLevel> level) {
  Logger::Options options;
  options.encoder = initEncoderConfig();
  options.error_output = standardError();
  options.level = std::move(level);
  return options;
}

// The file-mode logger: every enabled entry goes to the rotating file, without caller, written
// by a thread of its own. A normal exit waits for the entries still queued, as Sync does.
Logger::Options initWithFile(std::string_view file, std::shared_ptr<AtomicLevel> level,
                             size_t queue_bytes) {
  Logger::Options options = commonOptions(std::move(level));
  RotatingFile::Options file_options;
  file_options.filename = std::string(file);
  // On the file's own thread, as the failure happens; the logger is published by then, since
  // nothing is written to the file before.
  auto report = [](const base::Error& err) {
    if (Logger* logger = Default()) logger->ReportWriteError(err);
  };
  global().file = std::make_shared<QueuedSink>(
      std::make_shared<RotatingFile>(std::move(file_options)), std::move(report),
      tarvel::runtime::LineWriter::Options{.max_queued_bytes = queue_bytes});
  std::atexit([] { (void)global().file->Sync(); });
  options.out = global().file;
  return options;
}

// The standard-output-mode logger: with caller and thinning of repeated entries. Its entries
// share standard output's writer with the framework logger's lines.
Logger::Options initWithStdout(std::shared_ptr<AtomicLevel> level, size_t queue_bytes) {
  Logger::Options options = commonOptions(std::move(level));
  DescriptorWriter(STDOUT_FILENO).SetMaxQueuedBytes(queue_bytes);
  options.out = std::make_shared<FdSink>(DescriptorWriter(STDOUT_FILENO), "/dev/stdout");
  options.add_caller = true;
  options.sampling = Sampler::Options{};
  return options;
}

}  // namespace

EncoderConfig initEncoderConfig() {
  return EncoderConfig{
      .level_key = "lv",
      .time_key = "ts",
      .caller_key = "caller",
      .message_key = "msg",
      .line_ending = "\n",
      .encode_time = &TimeEncoder,
  };
}

base::Error Init(std::string_view file, std::string_view level, size_t queue_bytes) {
  const base::Result<Level> parsed = ParseLevel(level);
  if (!parsed.ok()) return parsed.error;

  Global& g = global();
  std::lock_guard lock(g.init_mutex);
  if (!g.level) g.level = std::make_shared<AtomicLevel>();
  g.level->Set(parsed.value);
  if (g.logger) return {};

  g.logger.emplace(file.empty() ? initWithStdout(g.level, queue_bytes)
                                : initWithFile(file, g.level, queue_bytes));
  RegisterDropped(g.file ? std::function<uint64_t()>([file = g.file] { return file->Lost(); })
                         : nullptr);
  g.published.store(&*g.logger, std::memory_order_release);
  return {};
}

base::Error Close(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The framework logger's lines and the reports on standard error too.
  (void)tarvel::runtime::DrainDescriptorWriters(kCloseIdleLimit, limit);
  if (const std::shared_ptr<QueuedSink>& file = global().file) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    (void)file->Drain(kCloseIdleLimit, std::max(left, std::chrono::milliseconds(0)));
  }
  Logger* logger = Default();
  return logger == nullptr ? base::Error() : logger->Sync();
}

Logger* Default() { return global().published.load(std::memory_order_acquire); }

void Write(Level level, const Message& message, std::initializer_list<Field> fields) {
  Logger* logger = Default();
  if (logger != nullptr) logger->Write(level, message.text, message.where, fields);
}

}  // namespace merchant::log
