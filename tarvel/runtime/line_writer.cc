#include "tarvel/runtime/line_writer.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <system_error>
#include <utility>

namespace tarvel::runtime {
namespace {

constexpr size_t kLargeWrite = size_t{1} << 20;
// How often a thread waiting for room looks whether its writer stops.
constexpr int kStopCheckMillis = 100;
// A batch buffer that grew past this for a burst is given back once written.
constexpr size_t kKeptBatchCapacity = size_t{1} << 20;
// How long the thread, woken for a few entries, lets more come before it writes them: one
// wake-up then carries many entries instead of one.
constexpr std::chrono::milliseconds kGatherWait = std::chrono::milliseconds(1);
constexpr size_t kGatherBelow = 64 * 1024;
constexpr std::chrono::milliseconds kExitWait = std::chrono::seconds(1);

bool isPipeOrSocket(int fd) {
  struct stat st;
  // A descriptor that fstat cannot describe is no use to poll(2) either: its writes fail.
  if (::fstat(fd, &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

// Process-wide state. It is never destroyed: threads may still write while the process exits.
struct ProcessWriters {
  std::mutex mutex;
  std::deque<LineWriter> writers;  // Guarded by mutex; a deque keeps their addresses.
};

ProcessWriters& processWriters() {
  union Storage {
    Storage() : value() {}
    ~Storage() {}  // Deliberately leaves `value` alive.
    ProcessWriters value;
  };
  static Storage storage;
  return storage.value;
}

}  // namespace

LineWriter::SpinningMutex::SpinningMutex() {
  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  ::pthread_mutex_init(&mutex_, &attr);
  ::pthread_mutexattr_destroy(&attr);
}

LineWriter::SpinningMutex::~SpinningMutex() { ::pthread_mutex_destroy(&mutex_); }

LineWriter::LineWriter(int fd, Options options)
    : fd_(fd), options_(options), max_queued_bytes_(options.max_queued_bytes) {}

LineWriter::LineWriter(EntryOutput output, Options options)
    : fd_(-1),
      output_(std::move(output)),
      options_(options),
      max_queued_bytes_(options.max_queued_bytes) {}

LineWriter::~LineWriter() {
  (void)Flush(options_.finish_wait);
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true, std::memory_order_relaxed);
  }
  work_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool LineWriter::startThread() {
  // The thread is made with every signal blocked, so that none reaches it before it has set its
  // own mask: the process's signals stay with the threads that expect them.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  bool started = true;
  try {
    thread_ = std::thread(&LineWriter::run, this);
  } catch (const std::system_error&) {
    started = false;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

bool LineWriter::Write(std::string_view entry) {
  std::unique_lock lock(mutex_);
  if (stopping_.load(std::memory_order_relaxed) ||
      queued_bytes_ + entry.size() > max_queued_bytes_ || (!thread_.joinable() && !startThread())) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  queue_.bytes.append(entry);
  queue_.ends.push_back(queue_.bytes.size());
  queued_bytes_ += entry.size();
  ++queued_entries_;
  const bool wake = thread_idle_;
  lock.unlock();
  if (wake) work_cv_.notify_one();
  return true;
}

bool LineWriter::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const uint64_t target = queued_entries_;
  return done_cv_.wait_for(lock, timeout, [&] { return finished_entries_ >= target; });
}

bool LineWriter::Drain(std::chrono::milliseconds idle_limit, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  // How often progress is looked at; the writer's thread signals only when a batch ends, and
  // one batch may take long on a slow reader.
  constexpr std::chrono::milliseconds kLook{50};
  const Clock::time_point deadline = Clock::now() + limit;
  std::unique_lock lock(mutex_);
  const uint64_t target = queued_entries_;
  uint64_t written = written_bytes_.load(std::memory_order_relaxed);
  Clock::time_point last_progress = Clock::now();
  for (;;) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point until = std::min({deadline, last_progress + idle_limit, now + kLook});
    if (done_cv_.wait_until(lock, until, [&] { return finished_entries_ >= target; })) return true;
    const Clock::time_point after = Clock::now();
    if (const uint64_t seen = written_bytes_.load(std::memory_order_relaxed); seen != written) {
      written = seen;
      last_progress = after;
    }
    if (after >= deadline || after - last_progress >= idle_limit) return false;
  }
}

void LineWriter::SetMaxQueuedBytes(size_t bytes) {
  std::lock_guard lock(mutex_);
  max_queued_bytes_ = bytes;
}

void LineWriter::run() {
  // Every signal stays blocked here: a write to a pipe without a reader fails with EPIPE instead
  // of raising SIGPIPE.
  std::unique_lock lock(mutex_);
  Batch batch;  // The entries being written; outside the lock only the thread touches it.
  for (;;) {
    thread_idle_ = true;
    work_cv_.wait(
        lock, [&] { return !queue_.ends.empty() || stopping_.load(std::memory_order_relaxed); });
    thread_idle_ = false;
    if (queue_.ends.empty()) return;
    if (queue_.bytes.size() < kGatherBelow && !stopping_.load(std::memory_order_relaxed)) {
      lock.unlock();
      std::this_thread::sleep_for(kGatherWait);
      lock.lock();
    }
    std::swap(batch, queue_);
    size_t abandoned = 0;
    if (!stopping_.load(std::memory_order_relaxed)) {
      lock.unlock();
      abandoned = writeBatch(batch);
      lock.lock();
    } else {
      abandoned = batch.ends.size();
    }
    dropped_.fetch_add(abandoned, std::memory_order_relaxed);
    queued_bytes_ -= batch.bytes.size();
    finished_entries_ += batch.ends.size();
    batch.bytes.clear();
    batch.ends.clear();
    if (batch.bytes.capacity() > kKeptBatchCapacity) batch = Batch();
    done_cv_.notify_all();
  }
}

size_t LineWriter::writeBatch(const Batch& batch) {
  if (output_) {
    handOut(batch);
    return 0;
  }
  // Looked at for each batch: the descriptor may have been pointed elsewhere (dup2) meanwhile.
  const bool pipe_or_socket = isPipeOrSocket(fd_);
  const size_t chunk = pipe_or_socket ? PIPE_BUF : kLargeWrite;
  const size_t count = batch.ends.size();
  size_t begin = 0;
  size_t next = 0;
  while (next < count) {
    // Whole entries up to `chunk` bytes in one write; a longer entry alone.
    size_t last = next + 1;
    while (last < count && batch.ends[last] - begin <= chunk) ++last;
    const size_t end = batch.ends[last - 1];
    const int err = writeRange(batch.bytes, begin, end, chunk, pipe_or_socket);
    if (err < 0) return count - next;
    if (err > 0) countFailed(last - next, err);
    begin = end;
    next = last;
  }
  return 0;
}

void LineWriter::handOut(const Batch& batch) {
  size_t begin = 0;
  for (const size_t end : batch.ends) {
    const std::string_view entry(batch.bytes.data() + begin, end - begin);
    if (const int err = output_(entry); err != 0) countFailed(1, err);
    written_bytes_.fetch_add(entry.size(), std::memory_order_relaxed);
    begin = end;
  }
}

void LineWriter::countFailed(size_t entries, int error) {
  failed_.fetch_add(entries, std::memory_order_relaxed);
  int none = 0;
  error_.compare_exchange_strong(none, error, std::memory_order_relaxed);
}

int LineWriter::writeRange(const std::string& bytes, size_t begin, size_t end, size_t chunk,
                           bool poll_first) {
  while (begin < end) {
    if (poll_first && !waitWritable()) return -1;
    const ssize_t n = ::write(fd_, bytes.data() + begin, std::min(end - begin, chunk));
    if (n >= 0) {
      begin += static_cast<size_t>(n);
      written_bytes_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return errno;
    if (!poll_first && !waitWritable()) return -1;
  }
  return 0;
}

bool LineWriter::waitWritable() {
  pollfd watched{.fd = fd_, .events = POLLOUT, .revents = 0};
  while (!stopping_.load(std::memory_order_relaxed)) {
    // POLLERR, POLLHUP and POLLNVAL end the wait too, and so does a failing poll: the write
    // then says what went wrong.
    const int ready = ::poll(&watched, 1, kStopCheckMillis);
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
  }
  return false;
}

LineWriter& DescriptorWriter(int fd) {
  ProcessWriters& process = processWriters();
  std::lock_guard lock(process.mutex);
  for (LineWriter& writer : process.writers) {
    if (writer.fd() == fd) return writer;
  }
  if (process.writers.empty()) {
    std::atexit([] { (void)FlushDescriptorWriters(kExitWait); });
  }
  return process.writers.emplace_back(fd);
}

namespace {

// Calls `flush` with the time left of `timeout` on each process-wide writer in turn; true when
// every call was.
template <typename Flush>
bool flushEachWriter(std::chrono::milliseconds timeout, Flush flush) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<LineWriter*> writers;
  {
    ProcessWriters& process = processWriters();
    std::lock_guard lock(process.mutex);
    for (LineWriter& writer : process.writers) writers.push_back(&writer);
  }
  bool flushed = true;
  for (LineWriter* writer : writers) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    flushed = flush(*writer, std::max(left, std::chrono::milliseconds(0))) && flushed;
  }
  return flushed;
}

}  // namespace

bool FlushDescriptorWriters(std::chrono::milliseconds timeout) {
  return flushEachWriter(timeout, [](LineWriter& writer, std::chrono::milliseconds left) {
    return writer.Flush(left);
  });
}

bool DrainDescriptorWriters(std::chrono::milliseconds idle_limit, std::chrono::milliseconds limit) {
  return flushEachWriter(limit, [idle_limit](LineWriter& writer, std::chrono::milliseconds left) {
    return writer.Drain(idle_limit, left);
  });
}

uint64_t DescriptorWritersLost() {
  ProcessWriters& process = processWriters();
  std::lock_guard lock(process.mutex);
  uint64_t lost = 0;
  for (const LineWriter& writer : process.writers) lost += writer.Dropped() + writer.Failed();
  return lost;
}

}  // namespace tarvel::runtime
