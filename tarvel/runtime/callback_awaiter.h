#pragma once

#include <atomic>
#include <coroutine>
#include <functional>
#include <optional>
#include <utility>

#include "tarvel/runtime/event_loop.h"

namespace tarvel::runtime {

// Turns an operation that reports its outcome to a callback into something a coroutine can
// co_await: `co_await CallbackAwaiter<T>(start)` calls `start(done)` and suspends until `done`
// is called with the outcome, which co_await then returns.
//
// `done` may be called on any thread, at most once, also from inside `start` (then the
// coroutine does not suspend at all). The coroutine resumes on the event loop it was suspended
// on: directly when `done` runs on that loop's thread, else in a task posted to that loop. A
// coroutine suspended on a thread that runs no event loop resumes on the thread that calls
// `done`.
//
// GCC 12 miscompiles some co_await expressions: a braced temporary made inside one (`{}` for
// an argument) is destroyed twice, and so is the outcome of `c ? co_await a : co_await b`.
// Pass named values, and use if/else.
//
// Thread-safety: one co_await per awaiter; `done` may race with the end of `start`.
template <typename T>
class CallbackAwaiter {
 public:
  using Done = std::function<void(T)>;
  using Start = std::function<void(Done)>;

  explicit CallbackAwaiter(Start start) : start_(std::move(start)) {}
  CallbackAwaiter(const CallbackAwaiter&) = delete;
  CallbackAwaiter& operator=(const CallbackAwaiter&) = delete;

  bool await_ready() const noexcept { return false; }

  bool await_suspend(std::coroutine_handle<> waiting) {
    waiting_ = waiting;
    home_ = EventLoop::Current();
    start_([this](T outcome) { complete(std::move(outcome)); });
    State expected = State::kStarting;
    // Losing the exchange means `done` already came: carry on without suspending.
    return state_.compare_exchange_strong(expected, State::kSuspended);
  }

  T await_resume() { return std::move(*outcome_); }

 private:
  enum class State { kStarting, kSuspended, kDone };

  void complete(T outcome) {
    outcome_.emplace(std::move(outcome));
    State expected = State::kStarting;
    if (state_.compare_exchange_strong(expected, State::kDone)) return;
    std::coroutine_handle<> waiting = waiting_;
    if (home_ == nullptr || home_->InLoopThread()) {
      waiting.resume();
    } else {
      home_->Post([waiting] { waiting.resume(); });
    }
  }

  Start start_;
  std::coroutine_handle<> waiting_;
  EventLoop* home_ = nullptr;
  std::optional<T> outcome_;
  std::atomic<State> state_{State::kStarting};
};

}  // namespace tarvel::runtime
