#include "tarvel/runtime/worker_pool.h"

#include <algorithm>
#include <optional>

#include "tarvel/runtime/thread.h"

namespace tarvel::runtime {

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

void runGuarded(Task& task) {
  try {
    task.Run();
  } catch (...) {
    // Tasks report their own failures; one that throws must not end the worker.
  }
}

WorkerPoolOptions withDefaults(WorkerPoolOptions options) {
  if (!options.start_thread) {
    options.start_thread = [](std::function<void()> body) {
      return StartDetachedThread(kWorkerStackSize, std::move(body));
    };
  }
  options.max_workers = std::max<size_t>(options.max_workers, 1);
  return options;
}

}  // namespace

WorkerPool::WorkerPool(WorkerPoolOptions options)
    : state_(std::make_shared<State>(withDefaults(std::move(options)))) {}

WorkerPool::~WorkerPool() {
  std::vector<Worker*> idle;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    idle.swap(state_->idle);
  }
  for (Worker* worker : idle) worker->Hand(nullptr);
}

WorkerPool::Placement WorkerPool::place(TaskPtr& task, Worker*& worker, bool may_start) {
  std::lock_guard lock(state_->mutex);
  if (!state_->idle.empty()) {
    worker = state_->idle.back();
    state_->idle.pop_back();
    return Placement::kIdleWorker;
  }
  if (may_start && state_->workers < state_->options.max_workers) {
    ++state_->workers;
    ++state_->started;
    return Placement::kNewWorker;
  }
  if (state_->workers == 0) return Placement::kCaller;
  // Every worker is busy, and each looks at the queue before it goes idle.
  state_->queued.push_back(std::move(task));
  return Placement::kQueued;
}

void WorkerPool::Submit(TaskPtr task) {
  Worker* worker = nullptr;
  Placement placed = place(task, worker, true);
  if (placed == Placement::kNewWorker) {
    // std::function needs a copyable body; the task moves into the worker when it starts.
    auto body = std::make_shared<TaskPtr>(std::move(task));
    base::Error err =
        state_->options.start_thread([state = state_, body] { work(state, std::move(*body)); });
    if (err.ok()) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->workers;
      --state_->started;
    }
    task = std::move(*body);
    placed = place(task, worker, false);
  }
  switch (placed) {
    case Placement::kIdleWorker:
      worker->Hand(std::move(task));
      return;
    case Placement::kCaller:
      runGuarded(*task);
      return;
    case Placement::kQueued:
    case Placement::kNewWorker:
      return;
  }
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

size_t WorkerPool::QueuedTasks() const {
  std::lock_guard lock(state_->mutex);
  return state_->queued.size();
}

void WorkerPool::work(std::shared_ptr<State> state, TaskPtr first) {
  Worker self;
  TaskPtr task = std::move(first);
  while (task) {
    runGuarded(*task);
    task.reset();

    {
      std::lock_guard lock(state->mutex);
      if (!state->queued.empty()) {
        task = std::move(state->queued.front());
        state->queued.pop_front();
        continue;
      }
      if (state->stopping) break;
      state->idle.push_back(&self);
    }
    std::unique_lock mine(self.mutex);
    if (!self.wake.wait_for(mine, state->options.idle_timeout, [&] { return self.handed; })) {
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

namespace {

struct SharedPoolSettings {
  std::mutex mutex;
  std::optional<WorkerPoolOptions> options;  // GUARDED_BY(mutex)
  bool made = false;                         // GUARDED_BY(mutex)
};

SharedPoolSettings& sharedSettings() {
  static SharedPoolSettings* const settings = new SharedPoolSettings;  // used until exit
  return *settings;
}

}  // namespace

bool SetSharedWorkerPoolOptions(WorkerPoolOptions options) {
  SharedPoolSettings& settings = sharedSettings();
  std::lock_guard lock(settings.mutex);
  if (settings.made) return false;
  settings.options = std::move(options);
  return true;
}

WorkerPool& SharedWorkerPool() {
  static WorkerPool* const pool = [] {
    SharedPoolSettings& settings = sharedSettings();
    std::lock_guard lock(settings.mutex);
    settings.made = true;
    return new WorkerPool(settings.options.value_or(WorkerPoolOptions{}));  // used until exit
  }();
  return *pool;
}

}  // namespace tarvel::runtime
