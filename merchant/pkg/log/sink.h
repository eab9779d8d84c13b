#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tarvel/runtime/line_writer.h"

namespace merchant::log {

// Where a logger's entries go.
//
// Thread-safety: implementations must allow calls from any number of threads at once and keep
// each Write whole: two concurrent writes never interleave.
class Sink {
 public:
  virtual ~Sink() = default;

  // Writes `data` in full, as one unit, or queues it to be written so.
  virtual base::Error Write(std::string_view data) = 0;

  // Flushes what the destination buffers to its storage.
  virtual base::Error Sync() = 0;
};

using SinkPtr = std::shared_ptr<Sink>;

// A sink on the writer of a file descriptor (tarvel/runtime/line_writer.h), such as standard
// output's, which the framework logger writes through too. Write queues the entry and never waits
// on the descriptor; the writer's thread writes it whole, in order with every other entry of the
// writer, and drops and counts an entry that does not fit its queue.
class FdSink : public Sink {
 public:
  // `writer` must outlive the sink. `name` is used in error texts, such as "/dev/stdout".
  FdSink(tarvel::runtime::LineWriter& writer, std::string name);

  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

  // Queues `data`. A dropped entry is no error: the writer counts it. The error returned is that
  // of an earlier entry the writer failed to write, once for each failure that came after the
  // last one reported.
  base::Error Write(std::string_view data) override;

  // Waits up to a second for the queued entries, then fsync(2)s the descriptor, which fails on
  // terminals and pipes.
  base::Error Sync() override;

 private:
  tarvel::runtime::LineWriter& writer_;
  const std::string name_;
};

// Writes all of `data` to `fd`, retrying on EINTR and continuing after partial writes. Returns
// errno or 0. When `written` is given, it receives the number of bytes written, which falls
// short of data.size() only on an error.
int WriteAll(int fd, std::string_view data, size_t* written = nullptr);

}  // namespace merchant::log
