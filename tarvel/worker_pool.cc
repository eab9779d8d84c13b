#include "tarvel/worker_pool.h"

#include <algorithm>

#include "tarvel/thread.h"

namespace tarvel {

// A worker's mailbox. Submit fills it and signals under `mutex`, so the worker can never have
// gone before the signal is complete. A null task tells the worker to end.
struct WorkerPool::Worker {
  std::mutex mutex;
  std::condition_variable wake;
  bool handed = false;  // GUARDED_BY(mutex)
  TaskPtr task;         // GUARDED_BY(mutex)

  void Hand(TaskPtr next) {
    std::lock_guard lock(mutex);
    task = std::move(next);
    handed = true;
    wake.notify_one();
  }
};

namespace {

// Calls run on the workers, so they get the usual main-thread stack.
constexpr size_t kWorkerStackSize = 8 << 20;

}  // namespace

WorkerPool::WorkerPool(std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>(idle_timeout)) {}

WorkerPool::~WorkerPool() {
  std::vector<Worker*> idle;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    idle.swap(state_->idle);
  }
  for (Worker* worker : idle) worker->Hand(nullptr);
}

base::Error WorkerPool::Submit(TaskPtr task) {
  Worker* worker = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->idle.empty()) {
      worker = state_->idle.back();
      state_->idle.pop_back();
    } else {
      ++state_->workers;
      ++state_->started;
    }
  }
  if (worker != nullptr) {
    worker->Hand(std::move(task));
    return {};
  }
  // std::function needs a copyable body; the task moves into the worker when it starts.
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
  Worker self;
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
      state->idle.push_back(&self);
    }
    std::unique_lock mine(self.mutex);
    if (!self.wake.wait_for(mine, state->idle_timeout, [&] { return self.handed; })) {
      mine.unlock();
      {
        std::lock_guard lock(state->mutex);
        auto it = std::find(state->idle.begin(), state->idle.end(), &self);
        if (it != state->idle.end()) {
          state->idle.erase(it);
          break;
        }
      }
      // Submit took this worker just as the wait ended; its task is on the way.
      mine.lock();
      self.wake.wait(mine, [&] { return self.handed; });
    }
    self.handed = false;
    task = std::move(self.task);
  }
  std::lock_guard lock(state->mutex);
  --state->workers;
}

WorkerPool& SharedWorkerPool() {
  static WorkerPool pool(std::chrono::seconds(30));
  return pool;
}

}  // namespace tarvel
