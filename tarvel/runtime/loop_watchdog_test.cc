#include "tarvel/runtime/loop_watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "tarvel/runtime/event_loop.h"

namespace tarvel::runtime {
namespace {

using std::chrono::milliseconds;

class LoopWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LoopWatchdog::Options options;
    options.threshold = milliseconds(100);
    options.period = milliseconds(10);
    options.on_stall = [this](const LoopStall& stall) {
      std::lock_guard lock(mutex_);
      reported_.push_back(stall);
    };
    auto started = LoopWatchdog::Start(std::move(options));
    ASSERT_TRUE(started.ok());
    watchdog_ = std::move(started.value);
    auto loop = EventLoop::Start("watched-loop");
    ASSERT_TRUE(loop.ok());
    loop_ = std::move(loop.value);
  }

  // Holds the loop in one task until `release` is set.
  void hold(std::atomic<bool>& release) {
    loop_->Post([&release] {
      while (!release.load()) std::this_thread::sleep_for(milliseconds(2));
    });
  }

  std::vector<LoopStall> reported() {
    std::lock_guard lock(mutex_);
    return reported_;
  }

  std::mutex mutex_;
  std::vector<LoopStall> reported_;
  std::unique_ptr<LoopWatchdog> watchdog_;
  std::unique_ptr<EventLoop> loop_;
};

// A held loop is reported once per stall, by its thread's name, and counted; a loop that only
// waits for events is never reported, however long it waits.
TEST_F(LoopWatchdogTest, ReportsEachStallOnceByThreadName) {
  std::this_thread::sleep_for(milliseconds(300));  // idle: waiting in epoll is no stall
  EXPECT_EQ(watchdog_->Stalls(), 0u);
  EXPECT_THAT(watchdog_->StalledLongerThan(milliseconds(0)), ::testing::IsEmpty());

  std::atomic<bool> release{false};
  for (uint64_t round = 1; round <= 2; ++round) {
    release = false;  // the last round's task has ended: the loop turned since
    hold(release);
    ASSERT_TRUE(base::Eventually([&] { return watchdog_->Stalls() == round; }));
    ASSERT_TRUE(
        base::Eventually([&] { return !watchdog_->StalledLongerThan(milliseconds(150)).empty(); }));
    const std::vector<LoopStall> stalled = watchdog_->StalledLongerThan(milliseconds(150));
    EXPECT_EQ(stalled.front().loop, "watched-loop");
    release = true;
    ASSERT_TRUE(
        base::Eventually([&] { return watchdog_->StalledLongerThan(milliseconds(0)).empty(); }));
    EXPECT_EQ(watchdog_->Stalls(), round);  // still held past the threshold: one report
  }
  const std::vector<LoopStall> all = reported();
  ASSERT_EQ(all.size(), 2u);
  for (const LoopStall& stall : all) {
    EXPECT_EQ(stall.loop, "watched-loop");
    EXPECT_GT(stall.stalled, milliseconds(100));
  }
}

// A loop that is destroyed is no longer looked at.
TEST_F(LoopWatchdogTest, ForgetsLoopsThatEnded) {
  loop_.reset();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_THAT(watchdog_->StalledLongerThan(milliseconds(0)), ::testing::IsEmpty());
  EXPECT_EQ(watchdog_->Stalls(), 0u);
}

}  // namespace
}  // namespace tarvel::runtime
