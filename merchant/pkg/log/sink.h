#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

// A sink in front of another, such as a RotatingFile, so that no caller waits on a slow or
// stalled disk: Write queues the entry on a writer of its own (tarvel/runtime/line_writer.h),
// whose thread writes it to `inner`, whole and in order. An entry that does not fit the writer's
// queue is dropped and counted (Lost); Write never waits. An entry `inner` refuses is reported
// to `on_failure` with its error, on the writer's thread, as it happens.
class QueuedSink : public Sink {
 public:
  using FailureReport = std::function<void(const base::Error&)>;

  QueuedSink(SinkPtr inner, FailureReport on_failure,
             tarvel::runtime::LineWriter::Options options = {});
  // Waits up to the options' finish_wait for the queued entries; those left are dropped.
  ~QueuedSink() override = default;

  QueuedSink(const QueuedSink&) = delete;
  QueuedSink& operator=(const QueuedSink&) = delete;

  // Queues `data`. A dropped entry is no error, nor one `inner` refuses (see on_failure): the
  // result is always success.
  base::Error Write(std::string_view data) override;

  // Waits up to a second for the queued entries, then syncs `inner`.
  base::Error Sync() override;

  // Waits for the queued entries while `inner` takes them (LineWriter::Drain).
  bool Drain(std::chrono::milliseconds idle_limit, std::chrono::milliseconds limit) {
    return writer_.Drain(idle_limit, limit);
  }

  // Entries dropped at the queue or refused by `inner` so far.
  uint64_t Lost() const { return writer_.Dropped() + writer_.Failed(); }

 private:
  int writeInner(std::string_view entry);

  const SinkPtr inner_;
  const FailureReport on_failure_;
  // Last, so that its thread has stopped before the members it uses are destroyed.
  tarvel::runtime::LineWriter writer_;
};

// Writes all of `data` to `fd`, retrying on EINTR and continuing after partial writes. Returns
// errno or 0. When `written` is given, it receives the number of bytes written, which falls
// short of data.size() only on an error.
int WriteAll(int fd, std::string_view data, size_t* written = nullptr);

}  // namespace merchant::log
