#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "tarvel/runtime/task.h"

namespace tarvel::runtime {

struct WorkerPoolOptions {
  // A worker that waits this long for a task ends.
  std::chrono::milliseconds idle_timeout{30'000};
  // The most workers alive at once. Tasks submitted while all of them are busy wait in a queue
  // that the busy workers drain before they go idle.
  size_t max_workers = 10'000;
  // Starts one worker thread; the default is StartDetachedThread with an 8 MiB stack. Tests
  // replace it to see what the pool does when the system refuses a thread.
  std::function<base::Error(std::function<void()> body)> start_thread;
};

// A pool of threads that grows while its tasks block and shrinks when they are idle: a
// submitted task starts at once on an idle worker, or on a new worker while every worker is
// busy and the cap allows one more, so a slow task never holds up another one. A worker that
// stays idle for `idle_timeout` ends. Once enough workers exist for the load, no thread is
// created per task.
//
// Submit never loses a task: at the cap, or when the system refuses a new thread, the task
// waits for the next worker that finishes its task; when no worker exists at all to take it,
// the caller runs it itself.
//
// A task that throws is caught and dropped; the worker goes on.
//
// Thread-safety: Submit may be called from any number of threads at once. The destructor does
// not wait for running tasks: idle workers end at once and busy ones after their task and the
// queued tasks.
class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolOptions options = {});
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a worker (see the class comment for the ways it never gets lost).
  void Submit(TaskPtr task);

  // Number of workers alive now, of those waiting for a task, of workers ever started, and of
  // tasks waiting for a busy worker (for tests and statistics).
  size_t Workers() const;
  size_t IdleWorkers() const;
  size_t ThreadsStarted() const;
  size_t QueuedTasks() const;

 private:
  struct Worker;
  // Shared with the workers, so that a worker finishing after the pool is gone stays valid.
  struct State {
    explicit State(WorkerPoolOptions o) : options(std::move(o)) {}

    const WorkerPoolOptions options;
    mutable std::mutex mutex;
    // Idle workers, the most recently idle last: tasks go to warm workers first and the cold
    // ones at the bottom are the ones that retire.
    std::vector<Worker*> idle;   // GUARDED_BY(mutex)
    std::deque<TaskPtr> queued;  // GUARDED_BY(mutex); non-empty only while `idle` is empty
    size_t workers = 0;          // GUARDED_BY(mutex)
    size_t started = 0;          // GUARDED_BY(mutex)
    bool stopping = false;       // GUARDED_BY(mutex)
  };

  // Where Submit's task goes, decided under the state's lock.
  enum class Placement { kIdleWorker, kNewWorker, kQueued, kCaller };
  Placement place(TaskPtr& task, Worker*& worker, bool may_start);

  static void work(std::shared_ptr<State> state, TaskPtr first);

  std::shared_ptr<State> state_;
};

// The process-wide pool on which servers and clients run calls that may block.
WorkerPool& SharedWorkerPool();

// Sets the options of the shared pool. Takes effect only before the first SharedWorkerPool();
// false when the pool already exists.
bool SetSharedWorkerPoolOptions(WorkerPoolOptions options);

}  // namespace tarvel::runtime
