#include "tarvel/runtime/event_loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tarvel/util/thread_cache.h"

namespace tarvel::runtime {
namespace {

constexpr int kMaxEvents = 256;

thread_local EventLoop* current_loop = nullptr;

base::Error errnoError(const char* what) {
  return base::Error::Format("tarvel.runtime: {}: {}", what, std::strerror(errno));
}

}  // namespace

base::Result<std::unique_ptr<EventLoop>> EventLoop::Start(const std::string& name) {
  int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) return errnoError("epoll_create1");
  int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    base::Error err = errnoError("eventfd");
    ::close(epoll_fd);
    return err;
  }
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.ptr = nullptr;
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &wake) != 0) {
    base::Error err = errnoError("epoll_ctl");
    ::close(wake_fd);
    ::close(epoll_fd);
    return err;
  }
  std::unique_ptr<EventLoop> loop(new EventLoop(epoll_fd, wake_fd));
  try {
    loop->thread_ = std::thread([raw = loop.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return base::Error::Format("tarvel.runtime: failed to start loop thread: {}", e.what());
  }
  pthread_setname_np(loop->thread_.native_handle(), name.substr(0, 15).c_str());
  return loop;
}

EventLoop::EventLoop(int epoll_fd, int wake_fd) : epoll_fd_(epoll_fd), wake_fd_(wake_fd) {}

EventLoop::~EventLoop() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

void EventLoop::Post(TaskPtr task) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (sleeping_ && !woken_) wake = woken_ = true;
  }
  if (wake) {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
}

base::Error EventLoop::Add(int fd, uint32_t events, Watcher* watcher) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = watcher;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) return errnoError("epoll_ctl add");
  return {};
}

base::Error EventLoop::Modify(int fd, uint32_t events, Watcher* watcher) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = watcher;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event) != 0) return errnoError("epoll_ctl mod");
  return {};
}

base::Error EventLoop::Remove(int fd) {
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr) != 0) return errnoError("epoll_ctl del");
  return {};
}

void EventLoop::runTasks() {
  std::vector<TaskPtr> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(tasks_);
  }
  for (TaskPtr& task : batch) {
    try {
      task->Run();
    } catch (...) {
      // Tasks report their own failures; one that throws must not end the loop.
    }
  }
}

EventLoop* EventLoop::Current() { return current_loop; }

void EventLoop::run() {
  thread_id_.store(std::this_thread::get_id());
  current_loop = this;
  util::EnableThreadCaches();
  epoll_event events[kMaxEvents];
  for (;;) {
    runTasks();
    int timeout = 0;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      if (tasks_.empty()) {
        sleeping_ = true;
        timeout = -1;
      }
    }
    int ready = epoll_wait(epoll_fd_, events, kMaxEvents, timeout);
    if (timeout != 0) {
      std::lock_guard lock(mutex_);
      sleeping_ = false;
    }
    for (int i = 0; i < ready; ++i) {
      auto* watcher = static_cast<Watcher*>(events[i].data.ptr);
      if (watcher == nullptr) {
        uint64_t count;
        (void)!::read(wake_fd_, &count, sizeof count);
        std::lock_guard lock(mutex_);
        woken_ = false;
        continue;
      }
      watcher->OnEvents(events[i].events);
    }
  }
  runTasks();
}

}  // namespace tarvel::runtime
