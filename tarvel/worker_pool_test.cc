/*
 * Drives WorkerPool with real threads and judges it by its counters: ThreadsStarted shows whether
 * a task reused a worker, Workers whether one ended.
 */
#include "tarvel/worker_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace tarvel {
namespace {

using std::chrono::milliseconds;

// Runs `task` on the pool and waits for it.
void runAndWait(WorkerPool& pool, std::function<void()> task) {
  std::promise<void> done;
  pool.Submit(MakeTask([&] {
    task();
    // This runs inside the task, before the worker lists itself as idle, so a Submit right after
    // the wait may still start another thread.
    done.set_value();
  }));
  done.get_future().wait();
}

// Waits until every worker of the pool waits for a task.
void waitAllIdle(const WorkerPool& pool) {
  while (pool.IdleWorkers() != pool.Workers()) std::this_thread::sleep_for(milliseconds(1));
}

TEST(WorkerPoolTest, BusyWorkersNeverDelayANewTask) {
  WorkerPool pool(milliseconds(1000));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The future is captured by value because the pool's destructor does not wait for this task,
  // which may outlive the test's locals.
  pool.Submit(MakeTask([released] { released.wait(); }));
  // Finishes although the only other worker is blocked.
  runAndWait(pool, [] {});
  EXPECT_EQ(pool.ThreadsStarted(), 2u);
  release.set_value();
}

TEST(WorkerPoolTest, WarmPoolStartsNoThreadPerTask) {
  WorkerPool pool(milliseconds(10'000));
  runAndWait(pool, [] {});
  for (int i = 0; i < 200; ++i) {
    waitAllIdle(pool);
    runAndWait(pool, [] {});
  }
  EXPECT_EQ(pool.ThreadsStarted(), 1u);
}

TEST(WorkerPoolTest, IdleWorkersRetire) {
  WorkerPool pool(milliseconds(20));
  runAndWait(pool, [] {});
  for (int i = 0; i < 200 && pool.Workers() > 0; ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(pool.Workers(), 0u);
  runAndWait(pool, [] {});
  EXPECT_EQ(pool.ThreadsStarted(), 2u);
}

TEST(WorkerPoolTest, ThrowingTaskLeavesWorkerRunning) {
  WorkerPool pool(milliseconds(10'000));
  pool.Submit(MakeTask([] { throw std::runtime_error("boom"); }));
  // Submit has already counted the worker, so this ends only once the throw was caught and the
  // worker went idle.
  waitAllIdle(pool);
  EXPECT_EQ(pool.Workers(), 1u);
  runAndWait(pool, [] {});
  EXPECT_EQ(pool.ThreadsStarted(), 1u);
}

}  // namespace
}  // namespace tarvel
