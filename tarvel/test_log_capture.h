#pragma once

// Test support: captures what the framework logger writes to standard output, or what is
// written to another descriptor such as standard error. Header-only; for tests only.

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tarvel/runtime/line_writer.h"

namespace tarvel {

// While alive, descriptor `fd` (standard output unless told otherwise) goes to a memory file.
// The destructor restores it and copies the captured text to it, so that nothing printed
// meanwhile (test failures included) is lost. The lines queued on the process-wide writers
// (runtime/line_writer.h) are waited for before the capture starts, before the text is read and
// before the descriptor is restored.
class LogCapture {
 public:
  explicit LogCapture(int fd = STDOUT_FILENO) : fd_(fd) {
    flush();  // lines logged before the capture stay out of it
    saved_ = ::dup(fd_);
    file_ = ::memfd_create("tarvel-log", 0);
    ::dup2(file_, fd_);
  }
  ~LogCapture() {
    flush();
    ::dup2(saved_, fd_);
    std::string captured = Text();
    if (!captured.empty()) (void)!::write(fd_, captured.data(), captured.size());
    ::close(saved_);
    ::close(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string Text() const {
    flush();
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
      ssize_t n = ::pread(file_, buffer, sizeof buffer, offset);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
      offset += n;
    }
    return text;
  }

 private:
  static void flush() {
    std::fflush(nullptr);
    (void)runtime::FlushDescriptorWriters(std::chrono::seconds(10));
  }

  const int fd_;
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace tarvel
