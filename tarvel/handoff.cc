#include "tarvel/handoff.h"

#include <algorithm>
#include <thread>

namespace tarvel {
namespace {

// Long enough to cover a loopback round trip through a busy peer, short enough that a wait
// that ends in sleep anyway wastes little.
constexpr std::chrono::microseconds kSpinTime{50};
constexpr int kChecksPerClockRead = 64;

// Spinning pays only while the spinners leave most processors to the threads doing the work:
// at most a quarter of them spin at once, and the other waiters go to sleep straight away.
std::atomic<int> spinners{0};
const int kMaxSpinners = std::max(1u, std::thread::hardware_concurrency() / 4);

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

}  // namespace

void Handoff::Raise() {
  // Sequentially consistent on both sides: either this load sees the waiter asleep, or the
  // waiter's check after announcing its sleep sees the flag up.
  raised_.store(true);
  if (!sleeping_.load()) return;
  std::lock_guard lock(mutex_);
  wake_.notify_one();
}

bool Handoff::spin() {
  if (spinners.fetch_add(1, std::memory_order_relaxed) >= kMaxSpinners) {
    spinners.fetch_sub(1, std::memory_order_relaxed);
    return raised_.load(std::memory_order_acquire);
  }
  spinning_.store(true, std::memory_order_relaxed);
  const bool raised = spinUntilRaised();
  spinning_.store(false, std::memory_order_relaxed);
  spinners.fetch_sub(1, std::memory_order_relaxed);
  return raised;
}

bool Handoff::spinUntilRaised() {
  const auto until = std::chrono::steady_clock::now() + kSpinTime;
  for (;;) {
    for (int i = 0; i < kChecksPerClockRead; ++i) {
      if (raised_.load(std::memory_order_acquire)) return true;
      cpuRelax();
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

bool Handoff::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  if (spin()) return true;
  std::unique_lock lock(mutex_);
  sleeping_.store(true);
  const bool raised = wake_.wait_until(lock, deadline, [this] { return raised_.load(); });
  sleeping_.store(false, std::memory_order_relaxed);
  return raised;
}

void Handoff::Wait() {
  if (spin()) return;
  std::unique_lock lock(mutex_);
  sleeping_.store(true);
  wake_.wait(lock, [this] { return raised_.load(); });
  sleeping_.store(false, std::memory_order_relaxed);
}

}  // namespace tarvel
