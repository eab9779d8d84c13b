#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace merchant::log {

// Where a logger's entries go.
//
// Thread-safety: implementations must allow calls from any number of threads at once and keep
// each Write whole: two concurrent writes never interleave.
class Sink {
 public:
  virtual ~Sink() = default;

  // Writes `data` in full, as one unit.
  virtual base::Error Write(std::string_view data) = 0;

  // Flushes what the destination buffers to its storage.
  virtual base::Error Sync() = 0;
};

using SinkPtr = std::shared_ptr<Sink>;

// A sink on a file descriptor it does not own (standard output, standard error, a test's file).
// Each Write is one write(2) call, continued only if the kernel takes part of it; Sync is
// fsync(2), which fails on terminals and pipes.
class FdSink : public Sink {
 public:
  // `name` is used in error texts, such as "/dev/stdout".
  FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  base::Error Write(std::string_view data) override;
  base::Error Sync() override;

 private:
  const int fd_;
  const std::string name_;
};

// Writes all of `data` to `fd`, retrying on EINTR and on partial writes. Returns errno or 0.
int WriteAll(int fd, std::string_view data);

}  // namespace merchant::log
