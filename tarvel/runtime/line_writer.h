#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarvel::runtime {

// Writes log lines to one file descriptor, or hands them to an output function, from a thread of
// its own, so that no caller ever waits on the destination: a pipe nobody reads, a slow terminal,
// a stalled log collector or a slow disk holds the writer's thread, never a loop or a worker.
//
// An output function gets the entries one at a time, in order, on the writer's thread only.
//
// Each Write queues one entry (a line with its line feed). The writer's thread writes the
// entries in the order of their Write calls and is the only writer of the descriptor among the
// users of this writer, so no entry is ever cut by another. On pipes and sockets it writes whole
// entries in writes of at most PIPE_BUF (4 KiB) bytes, which the kernel also keeps whole against
// other processes writing to the same pipe, and only after poll(2) says the descriptor has room,
// so that a write never blocks; an entry longer than PIPE_BUF goes out alone, in parts of
// PIPE_BUF, one after the other. On other descriptors it writes up to 1 MiB at once.
//
// Queue bound: the entries waiting or being written hold at most `max_queued_bytes` bytes
// (SetMaxQueuedBytes changes it). A Write that does not fit is dropped and counted (Dropped); it
// never waits. Woken for a few
// entries, the thread lets more come for a millisecond before it writes them, so that one
// wake-up carries many entries.
//
// Write errors: an entry whose write fails is lost and counted (Failed), and the error is kept
// for TakeError. EPIPE, once the reader has gone, is such an error: the writer's thread blocks
// every signal, so the process gets no SIGPIPE from it. EAGAIN (a descriptor made non-blocking
// by its owner) waits for room with poll(2) and writes again.
//
// The writer is not fork-safe: a child process that does not exec must not use it.
//
// Thread-safety: every method may be called from any number of threads at once.
class LineWriter {
 public:
  struct Options {
    // The queue's bound, in bytes of entries.
    size_t max_queued_bytes = size_t{4} << 20;
    // How long the destructor waits for the queue before it drops what is left.
    std::chrono::milliseconds finish_wait = std::chrono::seconds(1);
  };

  // Writes one entry whole; returns 0, or an errno when the entry is lost.
  using EntryOutput = std::function<int(std::string_view entry)>;

  // `fd` is not owned and must stay open while the writer lives. The thread starts at the first
  // Write.
  explicit LineWriter(int fd) : LineWriter(fd, Options()) {}
  LineWriter(int fd, Options options);
  // The entries go to `output` instead of a descriptor; fd() is -1.
  LineWriter(EntryOutput output, Options options);
  // Waits up to `finish_wait` for the queued entries, as Flush does, then drops (and counts)
  // those still queued and joins the thread.
  ~LineWriter();

  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues `entry` to be written whole. Returns false when it was dropped: the queue is full, or
  // the system refused the writer a thread.
  bool Write(std::string_view entry);

  // Waits until every entry queued before the call has been written, or lost to a write error,
  // for at most `timeout`. Returns whether they all were.
  bool Flush(std::chrono::milliseconds timeout);

  // As Flush, for as long as the destination takes the entries: waits at most `limit` in all,
  // and gives up earlier once nothing has been written for `idle_limit`. For a stop, when a
  // slow reader should get what it can take, and a reader that has gone should not hold it.
  bool Drain(std::chrono::milliseconds idle_limit, std::chrono::milliseconds limit);

  // Changes the queue's bound; entries queued already stay.
  void SetMaxQueuedBytes(size_t bytes);

  // Entries dropped by Write or left unwritten when the writer was destroyed.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Entries lost to write errors.
  uint64_t Failed() const { return failed_.load(std::memory_order_relaxed); }
  // The errno of the first write failure since the last call, or 0 when there was none.
  int TakeError() { return error_.exchange(0, std::memory_order_relaxed); }

  int fd() const { return fd_; }

 private:
  // Entries in the order of their Write calls: their bytes one after the other, and where each
  // one ends.
  struct Batch {
    std::string bytes;
    std::vector<size_t> ends;
  };

  // Callers hold it only to append an entry, so under contention a short spin before sleeping
  // (glibc's adaptive mutex) costs less than a sleep and a wake-up.
  class SpinningMutex {
   public:
    SpinningMutex();
    ~SpinningMutex();
    void lock() { ::pthread_mutex_lock(&mutex_); }
    void unlock() { ::pthread_mutex_unlock(&mutex_); }

   private:
    pthread_mutex_t mutex_;
  };

  bool startThread();  // REQUIRES: mutex_ held.
  void run();
  // Writes `batch` and returns the number of its entries it gave up on because the writer is
  // stopping.
  size_t writeBatch(const Batch& batch);
  void handOut(const Batch& batch);
  void countFailed(size_t entries, int error);
  // Writes bytes [begin, end) of `bytes` in writes of at most `chunk` bytes, each after poll(2)
  // says there is room when `poll_first`; returns 0, an errno, or -1 when the writer stops before
  // the descriptor has room.
  int writeRange(const std::string& bytes, size_t begin, size_t end, size_t chunk, bool poll_first);
  bool waitWritable();

  // Constant after construction.
  const int fd_;
  const EntryOutput output_;  // null when the entries go to fd_
  const Options options_;

  SpinningMutex mutex_;
  size_t max_queued_bytes_;              // Guarded by mutex_.
  std::condition_variable_any work_cv_;  // Signalled when entries are queued or the writer stops.
  std::condition_variable_any done_cv_;  // Signalled when the thread has finished a batch.
  Batch queue_;                          // Guarded by mutex_.
  size_t queued_bytes_ = 0;              // Guarded by mutex_; queued and being written.
  uint64_t queued_entries_ = 0;          // Guarded by mutex_; every entry ever queued.
  uint64_t finished_entries_ = 0;        // Guarded by mutex_; written, failed or dropped.
  bool thread_idle_ = false;             // Guarded by mutex_; the thread waits on work_cv_.
  std::atomic<bool> stopping_{false};    // Set under mutex_; read by the thread while it waits.
  std::thread thread_;                   // Started under mutex_, joined by the destructor.

  std::atomic<uint64_t> written_bytes_{0};  // Bytes written or handed out so far: progress.
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> failed_{0};
  std::atomic<int> error_{0};
};

// The process-wide writer of descriptor `fd` (standard output, standard error), made at its
// first use and never destroyed, so that threads may write while the process exits. A normal
// exit (std::exit, a return from main) waits up to a second in all for the queues of these
// writers; std::_Exit and a death by a signal do not. `fd` must stay open for the rest of the
// process.
LineWriter& DescriptorWriter(int fd);

// Waits until every entry queued so far on the process-wide writers has been written, or lost,
// for at most `timeout` in all. Returns whether they all were.
bool FlushDescriptorWriters(std::chrono::milliseconds timeout);

// As FlushDescriptorWriters with LineWriter::Drain: at most `limit` in all, and a writer whose
// destination takes nothing for `idle_limit` is given up.
bool DrainDescriptorWriters(std::chrono::milliseconds idle_limit, std::chrono::milliseconds limit);

// The entries the process-wide writers have dropped or failed to write so far.
uint64_t DescriptorWritersLost();

}  // namespace tarvel::runtime
