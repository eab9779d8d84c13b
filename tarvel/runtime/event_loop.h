#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "tarvel/runtime/loop_watchdog.h"
#include "tarvel/runtime/task.h"

struct epoll_event;

namespace tarvel::runtime {

// What waits on a descriptor registered with an event loop.
class Watcher {
 public:
  virtual ~Watcher() = default;

  // Called on the loop's thread with the ready epoll event bits (EPOLLIN, EPOLLOUT, EPOLLHUP,
  // ...) of the descriptor the watcher was registered with.
  virtual void OnEvents(uint32_t events) = 0;
};

class EventLoop;

// What a loop calls back when the time it was armed for has come.
//
// Thread-safety: armed, disarmed and called back on its loop's thread only.
class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Timer() = default;

  // Called on the loop's thread, once per Arm, at or after the time armed for.
  virtual void OnTimer() = 0;

  bool Armed() const { return loop_ != nullptr; }

 private:
  friend class EventLoop;
  EventLoop* loop_ = nullptr;
  std::multimap<Clock::time_point, Timer*>::iterator at_;
};

// A frame of work the loop owns while it is suspended: a coroutine started with
// runtime::Spawn (tarvel/runtime/async.h). A loop destroyed while such work is still
// suspended destroys it, after its thread has ended, on the destroying thread.
class LoopRoot {
 public:
  virtual void DestroySuspended() = 0;

 protected:
  ~LoopRoot() = default;

 private:
  friend class EventLoop;
  LoopRoot* prev_ = nullptr;
  LoopRoot* next_ = nullptr;
};

// One epoll loop on a thread of its own. Descriptors are registered with a Watcher, whose
// address the loop keeps in epoll_event.data.ptr and calls back on the loop's thread. Tasks
// posted from any thread run on the loop's thread, in the order posted; a posted task wakes
// the loop only when it may be asleep in epoll_wait.
//
// Ownership: the loop does not own its watchers. A watcher must stay valid until it is removed
// (Remove) and the loop has finished the batch of events in which it was removed: removing on
// the loop's thread and releasing the watcher in a task posted afterwards is always safe.
//
// Timers (Arm, Disarm) are kept by the loop; the wait in epoll ends at the earliest armed one,
// to the millisecond rounded up, and expired timers run after the batch of descriptor events.
//
// Each loop counts its turns for the process's loop watchdogs (loop_watchdog.h) under its
// thread's name, so that a piece of work that holds the loop is seen and reported.
//
// Thread-safety: Post, Add, Modify, Remove and InLoopThread may be called from any thread;
// Arm, Disarm, Adopt and Release only on the loop's thread.
class EventLoop {
 public:
  // Makes the epoll instance and the wake-up descriptor and starts the thread, named `name`
  // (at most 15 characters are kept).
  static base::Result<std::unique_ptr<EventLoop>> Start(const std::string& name);

  // Stops the loop after the tasks posted so far and joins its thread. Then destroys the work
  // still suspended on it (LoopRoot), on the calling thread; tasks posted after that and
  // armed timers are dropped unrun. Must not be called on the loop's thread.
  ~EventLoop();

  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs `task` on the loop's thread.
  void Post(TaskPtr task);
  template <typename F>
  void Post(F&& function) {
    Post(MakeTask(std::forward<F>(function)));
  }

  // epoll_ctl ADD / MOD / DEL of `fd`. `events` are the epoll bits to wait for, EPOLLET
  // included when wanted.
  base::Error Add(int fd, uint32_t events, Watcher* watcher);
  base::Error Modify(int fd, uint32_t events, Watcher* watcher);
  // As Modify when `fd` is in the set already (a one-shot registration that has fired stays
  // there, disabled), else as Add: one system call where Add after Remove takes two.
  base::Error Rearm(int fd, uint32_t events, Watcher* watcher);
  base::Error Remove(int fd);
  // As Remove, and on the loop's thread also drops the events for `watcher` not yet delivered
  // in the batch the loop is dispatching, so that `watcher` may be destroyed at once.
  base::Error Remove(int fd, Watcher* watcher);

  // Calls `timer` back at `when` (at once, on the next turn, when it has passed). Arming an
  // armed timer moves it. The timer must stay valid until it ran or was disarmed.
  void Arm(Timer* timer, Timer::Clock::time_point when);
  void Disarm(Timer* timer);

  // Keeps `root` until it calls Release; a loop destroyed meanwhile calls DestroySuspended.
  void Adopt(LoopRoot* root);
  void Release(LoopRoot* root);

  // The loop whose thread this is; nullptr on any other thread.
  static EventLoop* Current();

  // True on the loop's own thread.
  bool InLoopThread() const { return std::this_thread::get_id() == thread_id_.load(); }

 private:
  EventLoop(int epoll_fd, int wake_fd, std::string name);
  void run();
  void runTasks();
  void runTimers();
  int waitMillis(bool tasks_pending) const;

  const int epoll_fd_;
  const int wake_fd_;  // an eventfd, registered with a data.ptr no watcher has
  const std::string name_;
  LoopTurns turns_;
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_;

  // Loop thread only (and the destructor, after the thread ended).
  std::multimap<Timer::Clock::time_point, Timer*> timers_;
  LoopRoot* roots_ = nullptr;
  epoll_event* batch_ = nullptr;  // the events being dispatched, and how many remain after
  int batch_next_ = 0;            // batch_next_ up to batch_size_
  int batch_size_ = 0;

  std::mutex mutex_;
  std::vector<TaskPtr> tasks_;  // GUARDED_BY(mutex_)
  bool sleeping_ = false;       // GUARDED_BY(mutex_): the loop is in, or about to enter, a wait
  bool woken_ = false;          // GUARDED_BY(mutex_): the eventfd has been written and not read
  bool stopping_ = false;       // GUARDED_BY(mutex_)
};

}  // namespace tarvel::runtime
