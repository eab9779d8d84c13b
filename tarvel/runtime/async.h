#pragma once

#include <coroutine>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/deadline.h"
#include "tarvel/runtime/event_loop.h"

// C++20 coroutines that run on an event loop's thread and suspend while they wait.
//
//   runtime::Async<base::Result<Row>> LoadRow(Pool& pool, int id) {
//     base::Result<Rows> rows = co_await pool.QueryAsync("SELECT ...", id);  // suspends
//     if (!rows.ok()) co_return rows.error;
//     ...
//   }
//   runtime::Spawn(loop, LoadRow(pool, 7), [](base::Result<Row> row) { ... });
//
// Rules every coroutine here keeps:
// - It runs only on the thread of one event loop, the loop it was spawned on: whatever it
//   awaits (WaitForFd, SleepUntil, Completion, ...) resumes it on that thread. So a coroutine
//   needs no locks for its own state, and awaited children run on the same thread.
// - The deadline of its work is the thread's (base::CurrentDeadline) where it was spawned, and
//   so is its cancellation (base::Cancellation) when it is spawned on the calling thread's own
//   loop. Every awaitable here records both when it suspends and resumes the coroutine inside
//   a base::DeadlineScope of them, so code after a co_await sees the same deadline as code
//   before it. An awaitable whose wait is still running when the deadline passes, or when the
//   work is cancelled, resumes the coroutine with base::ErrDeadlineExceeded.
// - Ownership: an Async owns its frame. Awaiting it starts it; a child runs to completion
//   before its parent resumes. A spawned coroutine is owned by its loop while suspended: when
//   the loop is destroyed with it still suspended, the loop destroys the frame (after the
//   loop's thread ended, on the destroying thread), which destroys its children and their
//   awaitables; each awaitable's destructor withdraws its wait (timer, descriptor, queue).
//   The completion callback then never runs. Nothing leaks, nothing is resumed again.
// - Exceptions: one that escapes a coroutine is thrown again where it is awaited (or by
//   RunToEnd), so a caller may catch a fault of the work it awaits; one that escapes a
//   spawned coroutine ends the process (std::terminate).
namespace tarvel::runtime {

template <typename T>
class Async;

namespace internal {

// Resumes `handle` inside a deadline scope of `deadline` and `cancellation`: the one way every
// awaitable here resumes a suspended coroutine.
inline void ResumeWithin(std::coroutine_handle<> handle, base::DeadlineClock::time_point deadline,
                         base::Cancellation* cancellation) {
  base::DeadlineScope scope(deadline, cancellation);
  handle.resume();
}

// Final suspension of an awaited child: hands the thread to the coroutine that awaited it.
struct ToContinuation {
  bool await_ready() noexcept { return false; }
  template <typename P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
    std::coroutine_handle<> next = self.promise().continuation;
    return next ? next : std::noop_coroutine();
  }
  void await_resume() noexcept {}
};

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr fault;  // what escaped the coroutine, thrown again by take()

  std::suspend_always initial_suspend() noexcept { return {}; }
  ToContinuation final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { fault = std::current_exception(); }
  void rethrowFault() const {
    if (fault) std::rethrow_exception(fault);
  }
};

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Async<T> get_return_object();
  template <typename V>
  void return_value(V&& v) {
    value.emplace(std::forward<V>(v));
  }
  T take() {
    rethrowFault();
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Async<void> get_return_object();
  void return_void() {}
  void take() { rethrowFault(); }
};

}  // namespace internal

// A lazily started coroutine giving a T (void allowed; base::Result<X> or base::Error for
// work that can fail). Move-only; `co_await` it once.
template <typename T>
class [[nodiscard]] Async {
 public:
  using promise_type = internal::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Async(Async&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Async& operator=(Async&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~Async() {
    if (handle_) handle_.destroy();
  }

  auto operator co_await() && noexcept {
    struct Awaiter {
      Handle handle;
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
        handle.promise().continuation = caller;
        return handle;
      }
      T await_resume() { return handle.promise().take(); }
    };
    return Awaiter{handle_};
  }

  // The frame, for Spawn.
  Handle release() { return std::exchange(handle_, {}); }

 private:
  friend promise_type;
  explicit Async(Handle handle) : handle_(handle) {}
  Handle handle_;
};

namespace internal {

template <typename T>
Async<T> Promise<T>::get_return_object() {
  return Async<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Async<void> Promise<void>::get_return_object() {
  return Async<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

// The frame Spawn makes around the work: adopted by the loop while it lives, destroys itself
// when done.
struct Detached {
  struct promise_type : LoopRoot {
    EventLoop* loop = nullptr;
    Detached get_return_object() {
      return {std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() noexcept { std::terminate(); }
    void DestroySuspended() override {
      std::coroutine_handle<promise_type>::from_promise(*this).destroy();
    }
    ~promise_type() {
      if (loop != nullptr) loop->Release(this);
    }
  };
  using Handle = std::coroutine_handle<promise_type>;
  Handle handle;
};

inline void StartDetached(EventLoop& loop, Detached::Handle frame,
                          base::DeadlineClock::time_point deadline,
                          base::Cancellation* cancellation) {
  frame.promise().loop = &loop;
  loop.Adopt(&frame.promise());
  ResumeWithin(frame, deadline, cancellation);
}

// Starts a spawned frame on its loop; destroys it unstarted when the loop drops the task.
class StartTask : public Task {
 public:
  StartTask(EventLoop& loop, Detached::Handle frame, base::DeadlineClock::time_point deadline)
      : loop_(loop), frame_(frame), deadline_(deadline) {}
  ~StartTask() override {
    if (frame_) frame_.destroy();
  }
  void Run() override { StartDetached(loop_, std::exchange(frame_, {}), deadline_, nullptr); }

 private:
  EventLoop& loop_;
  Detached::Handle frame_;
  const base::DeadlineClock::time_point deadline_;
};

// The completion callback of a spawned coroutine, behind a virtual call: a coroutine frame
// holding a caller's lambda directly would be a type the caller's file-local types leak into.
template <typename T>
struct DoneBase {
  virtual ~DoneBase() = default;
  virtual void Call(T value) = 0;
};
template <>
struct DoneBase<void> {
  virtual ~DoneBase() = default;
  virtual void Call() = 0;
};
template <typename T, typename F>
struct DoneCall : DoneBase<T> {
  explicit DoneCall(F f) : f(std::move(f)) {}
  void Call(T value) override { f(std::move(value)); }
  F f;
};
template <typename F>
struct DoneCall<void, F> : DoneBase<void> {
  explicit DoneCall(F f) : f(std::move(f)) {}
  void Call() override { f(); }
  F f;
};

template <typename T>
Detached RunDetached(Async<T> work, std::unique_ptr<DoneBase<T>> done) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    done->Call();
  } else {
    done->Call(co_await std::move(work));
  }
}

}  // namespace internal

// Runs `work` to its end on this thread and gives its result, for work that never suspends
// (every awaitable it meets completes at once, as those of a blocking caller do). Work that
// suspends all the same is a programming error: the process ends (std::terminate).
template <typename T>
T RunToEnd(Async<T> work) {
  typename Async<T>::Handle frame = work.release();
  frame.resume();
  if (!frame.done()) std::terminate();
  struct Destroy {
    typename Async<T>::Handle frame;
    ~Destroy() { frame.destroy(); }
  } destroy{frame};
  return frame.promise().take();
}

// Runs `work` on `loop`'s thread (at once when called there, otherwise in a posted task),
// within a deadline scope of the caller's base::CurrentDeadline() (and, at once, of its
// base::CurrentCancellation(): a cancellation is watched on its own thread), and calls `done` with
// its result (or no argument for void) on that thread when it finishes. See the rules above for
// what happens when the loop stops first. Thread-safety: callable from any thread.
template <typename T, typename Done>
void Spawn(EventLoop& loop, Async<T> work, Done done) {
  internal::Detached::Handle frame =
      internal::RunDetached<T>(std::move(work),
                               std::make_unique<internal::DoneCall<T, Done>>(std::move(done)))
          .handle;
  const base::DeadlineClock::time_point deadline = base::CurrentDeadline();
  if (loop.InLoopThread()) {
    internal::StartDetached(loop, frame, deadline, base::CurrentCancellation());
    return;
  }
  loop.Post(TaskPtr(std::make_unique<internal::StartTask>(loop, frame, deadline)));
}

// Runs `work` on `loop` and waits on the calling thread for its result: for blocking callers
// of coroutine code (tests, tools). Must not be called on `loop`'s thread. When the loop stops
// before the work ends, the wait ends with std::future_error (broken promise).
template <typename T>
T BlockOn(EventLoop& loop, Async<T> work) {
  auto result = std::make_shared<std::promise<T>>();
  std::future<T> done = result->get_future();
  if constexpr (std::is_void_v<T>) {
    Spawn(loop, std::move(work), [result] { result->set_value(); });
  } else {
    Spawn(loop, std::move(work), [result](T value) { result->set_value(std::move(value)); });
  }
  return done.get();
}

}  // namespace tarvel::runtime
