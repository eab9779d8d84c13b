/*
 * Passes one outcome between two threads through an atomic word. The waiting side turns idle into
 * sleeping and blocks in the kernel; the delivering side stores the outcome, sets the word to done
 * and makes the system call only if it found a sleeper.
 */
#include "tarvel/client/reply_waiter.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "tarvel/util/duration.h"

namespace tarvel::client {
namespace {

static_assert(std::atomic<uint32_t>::is_always_lock_free &&
                  sizeof(std::atomic<uint32_t>) == sizeof(uint32_t),
              "the state word must be usable as a futex");

uint32_t* word(std::atomic<uint32_t>& state) { return reinterpret_cast<uint32_t*>(&state); }

}  // namespace

void ReplyWaiter::Wake(base::Result<MessagePtr> outcome) {
  // Stored before the exchange, whose release half makes it visible to a caller that reads kDone.
  outcome_ = std::move(outcome);
  uint32_t* const futex = word(state_);
  if (state_.exchange(kDone, std::memory_order_acq_rel) == kSleeping) {
    syscall(SYS_futex, futex, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

bool ReplyWaiter::WaitUntil(Clock::time_point deadline) {
  uint32_t expected = kIdle;
  // If Wake came first the word is kDone, the exchange fails and the loop is skipped. After an
  // earlier time-out it is still kSleeping, which serves as well.
  state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acquire);
  while (state_.load(std::memory_order_acquire) != kDone) {
    // Reads once more, since Wake may have run just as the time ran out.
    if (!sleep(&deadline)) return state_.load(std::memory_order_acquire) == kDone;
  }
  return true;
}

void ReplyWaiter::Wait() {
  uint32_t expected = kIdle;
  state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acquire);
  while (state_.load(std::memory_order_acquire) != kDone) sleep(nullptr);
}

bool ReplyWaiter::sleep(const Clock::time_point* deadline) {
  timespec at{};
  if (deadline != nullptr) {
    // steady_clock is CLOCK_MONOTONIC, the clock of FUTEX_WAIT_BITSET's absolute time-outs.
    auto since = deadline->time_since_epoch();
    if (since.count() < 0) return false;
    at = util::ToTimespec(since);
  }
  long rc = syscall(SYS_futex, word(state_), FUTEX_WAIT_BITSET_PRIVATE, kSleeping,
                    deadline != nullptr ? &at : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
  // An interrupted wait or a word already changed also returns true; the callers' loops then look
  // at the word again.
  return rc == 0 || errno != ETIMEDOUT;
}

}  // namespace tarvel::client
