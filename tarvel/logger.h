#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "tarvel/runtime/line_writer.h"

namespace tarvel {

// The framework logger. Formats use {fmt} syntax; each call produces one line.
//
// Thread-safety: implementations must allow calls from any number of threads at once.
class Logger {
 public:
  virtual ~Logger() = default;

  template <typename... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) {
    Debug(fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) {
    Error(fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> format, Args&&... args) {
    Info(fmt::format(format, std::forward<Args>(args)...));
  }

  // Write one line with the already formatted `text`.
  virtual void Debug(std::string_view text) = 0;
  virtual void Error(std::string_view text) = 0;
  virtual void Info(std::string_view text) = 0;
};

// Writes "YYYY/MM/DD HH:MM:SS [TAG] text\n" in local time through a descriptor's writer
// (runtime/line_writer.h), which keeps each line whole, also against the other users of the
// writer, and never makes the caller wait on the descriptor: a line that does not fit the
// writer's queue is dropped and counted there.
class StreamLogger : public Logger {
 public:
  // `out` must outlive the logger.
  explicit StreamLogger(runtime::LineWriter& out) : out_(out) {}

  void Debug(std::string_view text) override { write("[DEBUG]", text); }
  void Error(std::string_view text) override { write("[ERROR]", text); }
  void Info(std::string_view text) override { write("[INFO]", text); }

 private:
  void write(std::string_view tag, std::string_view text);

  runtime::LineWriter& out_;
};

// The process-wide framework logger: defaultLogger, a StreamLogger on standard output's
// process-wide writer, which the service log shares.
Logger& GetLogger();

}  // namespace tarvel
