#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"

namespace tarvel {

// A unit of work for the pool: move-only, run once.
class Task {
 public:
  virtual ~Task() = default;
  virtual void Run() = 0;
};

using TaskPtr = std::unique_ptr<Task>;

// A pool of threads that grows and shrinks with the load: a submitted task starts at once on
// an idle worker, or on a new worker when every worker is busy, so a slow task never holds up
// another one; a worker that stays idle for `idle_timeout` ends. Once enough workers exist for
// the load, no thread is created per task.
//
// A task that throws is caught and dropped; the worker goes on.
//
// Thread-safety: Submit may be called from any number of threads at once. The destructor does
// not wait for running tasks: idle workers end at once and busy ones after their task.
class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idle_timeout);
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a worker. Fails, dropping the task unrun, when a new worker is needed and the
  // system refuses the thread.
  base::Error Submit(TaskPtr task);

  // Number of workers alive now, of those waiting for a task, and of workers ever started (for
  // tests and statistics).
  size_t Workers() const;
  size_t IdleWorkers() const;
  size_t ThreadsStarted() const;

 private:
  struct Worker;
  // Shared with the workers, so that a worker finishing after the pool is gone stays valid.
  struct State {
    explicit State(std::chrono::milliseconds timeout) : idle_timeout(timeout) {}

    const std::chrono::milliseconds idle_timeout;
    mutable std::mutex mutex;
    // Idle workers, the most recently idle last: tasks go to warm workers first and the cold
    // ones at the bottom are the ones that retire.
    std::vector<Worker*> idle;  // GUARDED_BY(mutex)
    size_t workers = 0;         // GUARDED_BY(mutex)
    size_t started = 0;         // GUARDED_BY(mutex)
    bool stopping = false;      // GUARDED_BY(mutex)
  };

  static void work(std::shared_ptr<State> state, TaskPtr first);

  std::shared_ptr<State> state_;
};

// The process-wide pool on which servers run their calls. Idle workers retire after 30 s.
WorkerPool& SharedWorkerPool();

// Adapts any move-only callable into a task.
template <typename F>
TaskPtr MakeTask(F&& function) {
  struct FunctionTask : Task {
    explicit FunctionTask(F&& f) : f(std::forward<F>(f)) {}
    void Run() override { f(); }
    std::decay_t<F> f;
  };
  return std::make_unique<FunctionTask>(std::forward<F>(function));
}

}  // namespace tarvel
