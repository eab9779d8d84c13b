#pragma once

// Test support: captures what the framework logger writes to standard output. Header-only; for
// tests only.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace tarvel {

// While alive, standard output goes to a memory file. The destructor restores it and copies
// the captured text to it, so that nothing printed meanwhile (test failures included) is lost.
class LogCapture {
 public:
  LogCapture() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    file_ = ::memfd_create("tarvel-log", 0);
    ::dup2(file_, 1);
  }
  ~LogCapture() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    std::string captured = Text();
    if (!captured.empty()) (void)!::write(1, captured.data(), captured.size());
    ::close(saved_);
    ::close(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string Text() const {
    std::fflush(stdout);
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
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace tarvel
