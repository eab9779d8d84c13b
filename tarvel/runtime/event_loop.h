#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "tarvel/runtime/task.h"

namespace tarvel::runtime {

// What waits on a descriptor registered with an event loop.
class Watcher {
 public:
  virtual ~Watcher() = default;

  // Called on the loop's thread with the ready epoll event bits (EPOLLIN, EPOLLOUT, EPOLLHUP,
  // ...) of the descriptor the watcher was registered with.
  virtual void OnEvents(uint32_t events) = 0;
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
// Thread-safety: Post, Add, Modify, Remove and InLoopThread may be called from any thread.
class EventLoop {
 public:
  // Makes the epoll instance and the wake-up descriptor and starts the thread, named `name`
  // (at most 15 characters are kept).
  static base::Result<std::unique_ptr<EventLoop>> Start(const std::string& name);

  // Stops the loop after the tasks posted so far and joins its thread. Tasks posted after that
  // are destroyed unrun. Must not be called on the loop's thread.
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
  base::Error Remove(int fd);

  // True on the loop's own thread.
  bool InLoopThread() const { return std::this_thread::get_id() == thread_id_.load(); }

  // The loop whose thread calls this; null on any other thread.
  static EventLoop* Current();

 private:
  EventLoop(int epoll_fd, int wake_fd);
  void run();
  void runTasks();

  const int epoll_fd_;
  const int wake_fd_;  // an eventfd, registered with data.ptr == nullptr
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_;

  std::mutex mutex_;
  std::vector<TaskPtr> tasks_;  // GUARDED_BY(mutex_)
  bool sleeping_ = false;       // GUARDED_BY(mutex_): the loop is in, or about to enter, a wait
  bool woken_ = false;          // GUARDED_BY(mutex_): the eventfd has been written and not read
  bool stopping_ = false;       // GUARDED_BY(mutex_)
};

}  // namespace tarvel::runtime
