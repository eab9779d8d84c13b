#pragma once

#include <cstddef>
#include <pthread.h>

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
// Every Write reaches the descriptor whole, also on pipes, terminals and sockets, where the
// kernel keeps only short writes in one piece (PIPE_BUF, 4 KiB, on a pipe): writes up to
// PIPE_BUF are one write(2) each and run side by side, a longer one runs alone. Writes to the
// same descriptor through another sink or by other code are not ordered against this sink's.
// Sync is fsync(2), which fails on terminals and pipes.
class FdSink : public Sink {
 public:
  // `name` is used in error texts, such as "/dev/stdout".
  FdSink(int fd, std::string name);
  ~FdSink() override;

  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

  base::Error Write(std::string_view data) override;
  base::Error Sync() override;

 private:
  const int fd_;
  const std::string name_;
  // Held shared by short writes and alone by long ones; a waiting long write goes before new
  // short ones, so a steady stream of short entries cannot hold it back.
  pthread_rwlock_t write_lock_;
};

// Writes all of `data` to `fd`, retrying on EINTR and continuing after partial writes. Returns
// errno or 0. When `written` is given, it receives the number of bytes written, which falls
// short of data.size() only on an error.
int WriteAll(int fd, std::string_view data, size_t* written = nullptr);

}  // namespace merchant::log
