#include "tarvel/runtime/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/eventually.h"

namespace tarvel::runtime {
namespace {

using std::chrono::milliseconds;

// Runs `task` on the pool and waits for it.
void runAndWait(WorkerPool& pool, std::function<void()> task) {
  std::promise<void> done;
  // `task` must not throw: the pool would swallow the exception, set_value would be skipped and
  // the wait below would never end.
  pool.Submit(MakeTask([&] {
    task();
    done.set_value();
  }));
  done.get_future().wait();
}

WorkerPoolOptions idleAfter(milliseconds timeout) {
  WorkerPoolOptions options;
  options.idle_timeout = timeout;
  return options;
}

// Waits until every worker of the pool waits for a task.
void waitAllIdle(const WorkerPool& pool) {
  EXPECT_TRUE(base::Eventually([&] { return pool.IdleWorkers() == pool.Workers(); }));
}

TEST(WorkerPoolTest, BusyWorkersNeverDelayANewTask) {
  WorkerPool pool(idleAfter(milliseconds(1000)));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  pool.Submit(MakeTask([released] { released.wait(); }));
  // Finishes although the only other worker is blocked.
  runAndWait(pool, [] {});
  // The blocked task holds the first worker, so the second task needed a thread of its own.
  EXPECT_EQ(pool.ThreadsStarted(), 2u);
  release.set_value();
}

TEST(WorkerPoolTest, WarmPoolStartsNoThreadPerTask) {
  WorkerPool pool(idleAfter(milliseconds(10'000)));
  runAndWait(pool, [] {});
  for (int i = 0; i < 200; ++i) {
    // The promise is fulfilled before the worker registers as idle. Without this wait, the next
    // Submit could find no idle worker and start a second thread.
    waitAllIdle(pool);
    runAndWait(pool, [] {});
  }
  EXPECT_EQ(pool.ThreadsStarted(), 1u);
}

TEST(WorkerPoolTest, IdleWorkersRetire) {
  WorkerPool pool(idleAfter(milliseconds(20)));
  runAndWait(pool, [] {});
  EXPECT_TRUE(base::Eventually([&] { return pool.Workers() == 0; })) << pool.Workers();
  runAndWait(pool, [] {});
  EXPECT_EQ(pool.ThreadsStarted(), 2u);
}

TEST(WorkerPoolTest, ThrowingTaskLeavesWorkerRunning) {
  WorkerPool pool(idleAfter(milliseconds(10'000)));
  pool.Submit(MakeTask([] { throw std::runtime_error("boom"); }));
  // Cannot pass early with 0 == 0, because Submit has already counted the new worker.
  waitAllIdle(pool);
  EXPECT_EQ(pool.Workers(), 1u);
  runAndWait(pool, [] {});
  EXPECT_EQ(pool.ThreadsStarted(), 1u);
}

// A gate tasks wait on, opened once.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

TEST(WorkerPoolTest, AtTheCapTasksWaitForABusyWorkerAndAllRun) {
  WorkerPoolOptions options;
  options.max_workers = 2;
  WorkerPool pool(options);
  Gate gate;
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) {
    pool.Submit(MakeTask([&, opened = gate.opened] {
      opened.wait();
      ++ran;
    }));
  }
  EXPECT_EQ(pool.Workers(), 2u);
  // Two of the ten tasks occupy the two workers at the closed gate, which leaves 8 in the queue.
  EXPECT_EQ(pool.QueuedTasks(), 8u);
  gate.open.set_value();
  EXPECT_TRUE(base::Eventually([&] { return ran.load() == 10; }));
  EXPECT_EQ(pool.ThreadsStarted(), 2u);
}

TEST(WorkerPoolTest, RefusedThreadsLoseNoTask) {
  std::atomic<bool> refuse{false};
  WorkerPoolOptions options;
  options.start_thread = [&](std::function<void()> body) -> base::Error {
    if (refuse) return base::Error::New("failed to start thread: resource unavailable");
    std::thread(std::move(body)).detach();
    return {};
  };
  // start_thread refers to `refuse` by reference, so the flag is declared before the pool and
  // outlives it.
  WorkerPool pool(options);

  // Without any worker, the caller runs the task itself.
  refuse = true;
  std::thread::id ran_on;
  pool.Submit(MakeTask([&] { ran_on = std::this_thread::get_id(); }));
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // With a busy worker, the task waits for it.
  refuse = false;
  Gate gate;
  std::promise<void> done;
  pool.Submit(MakeTask([opened = gate.opened] { opened.wait(); }));
  refuse = true;
  pool.Submit(MakeTask([&] { done.set_value(); }));
  EXPECT_EQ(pool.QueuedTasks(), 1u);
  gate.open.set_value();
  done.get_future().wait();
  // Refused starts are taken back out of the count, so only the worker blocked at the gate remains
  // in it.
  EXPECT_EQ(pool.ThreadsStarted(), 1u);
}

}  // namespace
}  // namespace tarvel::runtime
