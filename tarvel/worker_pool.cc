#include "tarvel/worker_pool.h"

#include <algorithm>

#include "tarvel/handoff.h"
#include "tarvel/thread.h"

namespace tarvel {

// A worker's mailbox. Whoever hands a task holds the worker by shared_ptr, so the worker may
// end as soon as it sees the hand-over. A null task tells the worker to end.
struct WorkerPool::Worker {
  Handoff handed;
  TaskPtr task;  // written by the one who took the worker from the idle list, before `handed`

  void Hand(TaskPtr next) {
    task = std::move(next);
    handed.Raise();
  }
};

namespace {

// Calls run on the workers, so they get the usual main-thread stack.
constexpr size_t kWorkerStackSize = 8 << 20;
// How deep Submit looks into the idle list for a worker that is still spinning.
constexpr size_t kSpinnerSearchDepth = 8;

}  // namespace

// Takes the most recently idle worker that still spins, else the most recently idle one.
std::shared_ptr<WorkerPool::Worker> WorkerPool::takeIdle(
    std::vector<std::shared_ptr<Worker>>& idle) {
  size_t chosen = idle.size() - 1;
  const size_t depth = std::min(idle.size(), kSpinnerSearchDepth);
  for (size_t back = 1; back <= depth; ++back) {
    if (idle[idle.size() - back]->handed.Spinning()) {
      chosen = idle.size() - back;
      break;
    }
  }
  std::shared_ptr<Worker> worker = std::move(idle[chosen]);
  idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(chosen));
  return worker;
}

WorkerPool::WorkerPool(std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>(idle_timeout)) {}

WorkerPool::~WorkerPool() {
  std::vector<std::shared_ptr<Worker>> idle;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    idle.swap(state_->idle);
  }
  for (const std::shared_ptr<Worker>& worker : idle) worker->Hand(nullptr);
}

base::Error WorkerPool::Submit(TaskPtr task) {
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->idle.empty()) {
      worker = takeIdle(state_->idle);
    } else {
      ++state_->workers;
      ++state_->started;
    }
  }
  if (worker != nullptr) {
    worker->Hand(std::move(task));
    return {};
  }
  auto body = std::make_shared<TaskPtr>(std::move(task));
  base::Error err = StartDetachedThread(kWorkerStackSize,
                                        [state = state_, body] { work(state, std::move(*body)); });
  if (err) {
    std::lock_guard lock(state_->mutex);
    --state_->workers;
    --state_->started;
  }
  return err;
}

size_t WorkerPool::Workers() const {
  std::lock_guard lock(state_->mutex);
  return state_->workers;
}

size_t WorkerPool::IdleWorkers() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

size_t WorkerPool::ThreadsStarted() const {
  std::lock_guard lock(state_->mutex);
  return state_->started;
}

void WorkerPool::work(std::shared_ptr<State> state, TaskPtr first) {
  const auto self = std::make_shared<Worker>();
  TaskPtr task = std::move(first);
  while (task) {
    try {
      task->Run();
    } catch (...) {
      // Tasks report their own failures; one that throws must not end the worker.
    }
    task.reset();

    {
      std::lock_guard lock(state->mutex);
      if (state->stopping) break;
      state->idle.push_back(self);
    }
    if (!self->handed.WaitUntil(std::chrono::steady_clock::now() + state->idle_timeout)) {
      {
        std::lock_guard lock(state->mutex);
        auto it = std::find(state->idle.begin(), state->idle.end(), self);
        if (it != state->idle.end()) {
          state->idle.erase(it);
          break;
        }
      }
      // Submit took this worker just as the wait ended; its task is on the way.
      self->handed.Wait();
    }
    self->handed.Reset();
    task = std::move(self->task);
  }
  std::lock_guard lock(state->mutex);
  --state->workers;
}

WorkerPool& SharedWorkerPool() {
  static WorkerPool pool(std::chrono::seconds(30));
  return pool;
}

}  // namespace tarvel
