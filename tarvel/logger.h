#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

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

// Writes "YYYY/MM/DD HH:MM:SS [TAG] text\n" to a file descriptor (standard output unless told
// otherwise) in local time, each line with a single write so that lines never interleave.
class StreamLogger : public Logger {
 public:
  explicit StreamLogger(int fd = 1) : fd_(fd) {}

  void Debug(std::string_view text) override { write("[DEBUG]", text); }
  void Error(std::string_view text) override { write("[ERROR]", text); }
  void Info(std::string_view text) override { write("[INFO]", text); }

 private:
  void write(std::string_view tag, std::string_view text);

  const int fd_;
};

// The process-wide framework logger: defaultLogger, a StreamLogger on standard output.
Logger& GetLogger();

}  // namespace tarvel
