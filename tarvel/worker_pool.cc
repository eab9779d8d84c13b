#include "tarvel/worker_pool.h"

#include <thread>

namespace tarvel {

WorkerPool::WorkerPool(std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>(idle_timeout)) {}

WorkerPool::~WorkerPool() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_all();
}

void WorkerPool::Submit(TaskPtr task) {
  bool start_worker;
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(task));
    // Every queued task beyond the idle workers needs a worker of its own.
    start_worker = state_->queue.size() > state_->idle;
    if (start_worker) {
      ++state_->workers;
      ++state_->started;
    }
  }
  if (start_worker) {
    std::thread(work, state_).detach();
  } else {
    state_->wake.notify_one();
  }
}

size_t WorkerPool::Workers() const {
  std::lock_guard lock(state_->mutex);
  return state_->workers;
}

size_t WorkerPool::IdleWorkers() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle;
}

size_t WorkerPool::ThreadsStarted() const {
  std::lock_guard lock(state_->mutex);
  return state_->started;
}

void WorkerPool::work(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->queue.empty()) {
      if (state->stopping) break;
      ++state->idle;
      bool woken = state->wake.wait_for(lock, state->idle_timeout,
                                        [&] { return !state->queue.empty() || state->stopping; });
      --state->idle;
      if (!woken) break;
      continue;
    }
    TaskPtr task = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    try {
      task->Run();
    } catch (...) {
      // Tasks report their own failures; one that throws must not end the worker.
    }
    task.reset();
    lock.lock();
  }
  --state->workers;
}

WorkerPool& SharedWorkerPool() {
  static WorkerPool pool(std::chrono::seconds(30));
  return pool;
}

}  // namespace tarvel
