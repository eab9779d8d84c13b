#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"
#include "tarvel/runtime/timed_wait.h"

namespace tarvel::runtime {

// A value handed to one waiting coroutine by anyone, on any thread:
//
//   auto done = std::make_shared<Completion<Lease>>();
//   queue.push_back(done);                         // the completer keeps a shared_ptr
//   base::Result<Lease> lease = co_await done->Wait();
//   ...elsewhere, any thread:  if (!done->Complete(lease)) { /* waiter gone: keep lease */ }
//
// The waiter is resumed on its own loop's thread, always through a posted task (never inside
// Complete's caller), with the value; or at its deadline with ErrDeadlineExceeded, after
// which Complete refuses. A value completed before the deadline is delivered even if the
// deadline passes before the posted task runs. Complete before the waiter suspends is fine:
// Wait then does not suspend.
//
// Ownership: hold it by shared_ptr on both sides. When the waiter's frame is destroyed while
// it waits (its loop stopped), Complete refuses from then on; a value completed but not yet
// taken is destroyed with the wait, on the destroying thread.
//
// T must be default-constructible and movable (Wait gives a base::Result<T>).
//
// Thread-safety: Complete from any thread, any number of times (only the first can succeed);
// Wait once, from a coroutine on a loop thread.
template <typename T>
class Completion : public std::enable_shared_from_this<Completion<T>> {
 public:
  // Hands `value` over (moving from it) and returns true, or returns false and leaves `value`
  // alone when the waiter gave up, is gone, or the completion already has a value.
  bool Complete(T& value) {
    EventLoop* loop = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::kIdle && state_ != State::kSuspended) return false;
      value_.emplace(std::move(value));
      if (state_ == State::kSuspended) loop = waiter_->loop();
      state_ = State::kCompleted;
    }
    if (loop != nullptr) {
      loop->Post([self = this->shared_from_this()] { self->resume(); });
    }
    return true;
  }

  class Awaiter : private internal::TimedWait {
   public:
    ~Awaiter() override {
      std::optional<T> untaken;
      std::lock_guard lock(owner_.mutex_);
      if (owner_.waiter_ == this) owner_.waiter_ = nullptr;
      if (owner_.state_ == State::kSuspended) owner_.state_ = State::kAbandoned;
      if (owner_.state_ == State::kCompleted) {
        untaken.emplace(std::move(*owner_.value_));
        owner_.value_.reset();
        owner_.state_ = State::kTaken;
      }
    }
    bool await_ready() noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle) {
      std::lock_guard lock(owner_.mutex_);
      if (owner_.state_ != State::kIdle) return false;
      Suspend(handle, kNoOwnLimit);
      owner_.state_ = State::kSuspended;
      owner_.waiter_ = this;
      return true;
    }
    base::Result<T> await_resume() {
      std::lock_guard lock(owner_.mutex_);
      owner_.waiter_ = nullptr;
      if (owner_.state_ != State::kCompleted) return base::ErrDeadlineExceeded;
      owner_.state_ = State::kTaken;
      return std::move(*owner_.value_);
    }

   private:
    friend class Completion;
    static constexpr TimePoint kNoOwnLimit = base::kNoDeadline;
    explicit Awaiter(Completion& owner) : owner_(owner) {}
    bool OnTimeout() override {
      std::lock_guard lock(owner_.mutex_);
      if (owner_.state_ != State::kSuspended) return false;  // completed: its task resumes
      owner_.state_ = State::kAbandoned;
      return true;
    }
    void resumeCompleted() { Finish(); }

    Completion& owner_;
  };

  // Suspends until completed or the deadline; once.
  Awaiter Wait() { return Awaiter(*this); }

 private:
  enum class State { kIdle, kSuspended, kCompleted, kTaken, kAbandoned };

  void resume() {
    Awaiter* waiter;
    {
      std::lock_guard lock(mutex_);
      waiter = waiter_;
    }
    // The waiter is only destroyed on this loop's thread (or after it ended), so it cannot go
    // away between the unlock and the resumption.
    if (waiter != nullptr) waiter->resumeCompleted();
  }

  std::mutex mutex_;
  State state_ = State::kIdle;  // GUARDED_BY(mutex_)
  std::optional<T> value_;      // GUARDED_BY(mutex_)
  Awaiter* waiter_ = nullptr;   // GUARDED_BY(mutex_)
};

}  // namespace tarvel::runtime
