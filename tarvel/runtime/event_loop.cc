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

// The most events taken per turn; further ready descriptors are reported by the next epoll_wait.
constexpr int kMaxEvents = 256;

thread_local EventLoop* current_loop = nullptr;

// The epoll data of the wake-up descriptor: an address no watcher has.
Watcher* wakeMark() {
  // Just the address matters: it is compared in `run` and never used as a Watcher.
  static char mark;
  return reinterpret_cast<Watcher*>(&mark);
}

// Reads errno, so call it before anything that may change it; `Start` builds the error before it
// closes descriptors.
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
  wake.data.ptr = wakeMark();
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &wake) != 0) {
    base::Error err = errnoError("epoll_ctl");
    ::close(wake_fd);
    ::close(epoll_fd);
    return err;
  }
  std::unique_ptr<EventLoop> loop(new EventLoop(epoll_fd, wake_fd, name.substr(0, 15)));
  try {
    loop->thread_ = std::thread([raw = loop.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return base::Error::Format("tarvel.runtime: failed to start loop thread: {}", e.what());
  }
  pthread_setname_np(loop->thread_.native_handle(), loop->name_.c_str());
  return loop;
}

EventLoop::EventLoop(int epoll_fd, int wake_fd, std::string name)
    : epoll_fd_(epoll_fd), wake_fd_(wake_fd), name_(std::move(name)) {}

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
  // Each destroyed frame releases itself; destroying one may release others (its children).
  while (roots_ != nullptr) roots_->DestroySuspended();
  // Timers still armed are marked unarmed, so one that outlives the loop doesn't refer to it. This
  // follows the frames' destruction, which may still disarm timers in the map.
  for (auto& [when, timer] : timers_) timer->loop_ = nullptr;
  timers_.clear();
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

void EventLoop::Post(TaskPtr task) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // One write per sleep is enough: of three posts during a wait, the first sets `woken_` and
    // writes, and the other two just queue. A loop that isn't sleeping looks at `tasks_` under
    // this mutex before it waits.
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

base::Error EventLoop::Rearm(int fd, uint32_t events, Watcher* watcher) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = watcher;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event) == 0) return {};
  // ENOENT means the number isn't in this set: never added, removed, or closed and since reused
  // for another file.
  if (errno != ENOENT) return errnoError("epoll_ctl mod");
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) return errnoError("epoll_ctl add");
  return {};
}

base::Error EventLoop::Remove(int fd) {
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr) != 0) return errnoError("epoll_ctl del");
  return {};
}

base::Error EventLoop::Remove(int fd, Watcher* watcher) {
  if (InLoopThread()) {
    // `batch_next_` is already past the event being dispatched, so this clears just the
    // undelivered ones, which `run` then skips.
    for (int i = batch_next_; i < batch_size_; ++i) {
      if (batch_[i].data.ptr == watcher) batch_[i].data.ptr = nullptr;
    }
  }
  return Remove(fd);
}

void EventLoop::Arm(Timer* timer, Timer::Clock::time_point when) {
  // `at_` points into this loop's map, so a timer that is already armed must be armed here and not
  // on another loop.
  if (timer->loop_ != nullptr) timers_.erase(timer->at_);
  timer->loop_ = this;
  timer->at_ = timers_.emplace(when, timer);
}

void EventLoop::Disarm(Timer* timer) {
  if (timer->loop_ == nullptr) return;
  timers_.erase(timer->at_);
  timer->loop_ = nullptr;
}

void EventLoop::Adopt(LoopRoot* root) {
  root->prev_ = nullptr;
  root->next_ = roots_;
  if (roots_ != nullptr) roots_->prev_ = root;
  roots_ = root;
}

void EventLoop::Release(LoopRoot* root) {
  if (root->prev_ != nullptr)
    root->prev_->next_ = root->next_;
  else
    roots_ = root->next_;
  if (root->next_ != nullptr) root->next_->prev_ = root->prev_;
  root->prev_ = root->next_ = nullptr;
}

EventLoop* EventLoop::Current() { return current_loop; }

void EventLoop::runTimers() {
  if (timers_.empty()) return;
  const Timer::Clock::time_point now = Timer::Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    Timer* timer = timers_.begin()->second;
    // Unhooked before the call, so that OnTimer may arm the timer again or destroy it. The loop
    // looks up the first entry afresh each time because callbacks can change the map.
    timers_.erase(timers_.begin());
    timer->loop_ = nullptr;
    timer->OnTimer();
  }
}

int EventLoop::waitMillis(bool tasks_pending) const {
  if (tasks_pending) return 0;
  if (timers_.empty()) return -1;
  const Timer::Clock::duration left = timers_.begin()->first - Timer::Clock::now();
  if (left <= Timer::Clock::duration::zero()) return 0;
  // Rounded up, so 0.4 ms waits 1 ms; rounded down it would be 0, and the loop would spin until
  // the timer was due. The cap of 60'000 keeps the value within int, and a longer wait simply
  // takes several turns.
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return millis > 60'000 ? 60'000 : static_cast<int>(millis);
}

void EventLoop::runTasks() {
  std::vector<TaskPtr> batch;
  {
    std::lock_guard lock(mutex_);
    // Tasks run without the mutex, so they may post. What they post lands in the emptied list and
    // runs next turn, after events and timers have had theirs.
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

void EventLoop::run() {
  thread_id_.store(std::this_thread::get_id());
  current_loop = this;
  util::EnableThreadCaches();
  WatchLoop(&turns_, name_);
  epoll_event events[kMaxEvents];
  for (;;) {
    runTasks();
    int timeout = 0;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      timeout = waitMillis(!tasks_.empty());
      if (timeout != 0) sleeping_ = true;
    }
    turns_.EnterWait();
    int ready = epoll_wait(epoll_fd_, events, kMaxEvents, timeout);
    turns_.LeaveWait();
    if (timeout != 0) {
      std::lock_guard lock(mutex_);
      sleeping_ = false;
    }
    batch_ = events;
    batch_size_ = ready < 0 ? 0 : ready;
    for (batch_next_ = 0; batch_next_ < batch_size_;) {
      const epoll_event& event = events[batch_next_++];
      if (event.data.ptr == nullptr) continue;  // dropped by Remove(fd, watcher)
      auto* watcher = static_cast<Watcher*>(event.data.ptr);
      if (watcher == wakeMark()) {
        uint64_t count;
        (void)!::read(wake_fd_, &count, sizeof count);
        std::lock_guard lock(mutex_);
        woken_ = false;
        continue;
      }
      watcher->OnEvents(event.events);
    }
    batch_size_ = batch_next_ = 0;
    runTimers();
  }
  runTasks();
  UnwatchLoop(&turns_);
  current_loop = nullptr;
}

}  // namespace tarvel::runtime
