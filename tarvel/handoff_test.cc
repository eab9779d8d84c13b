#include "tarvel/handoff.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace tarvel {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(HandoffTest, RaisedBeforeTheWaitReturnsAtOnceUntilReset) {
  Handoff handoff;
  handoff.Raise();
  EXPECT_TRUE(handoff.WaitUntil(steady_clock::now()));
  EXPECT_TRUE(handoff.WaitUntil(steady_clock::now()));
  handoff.Reset();
  EXPECT_FALSE(handoff.WaitUntil(steady_clock::now() + milliseconds(5)));
}

TEST(HandoffTest, WakesASleepingWaiter) {
  auto handoff = std::make_shared<Handoff>();
  std::thread raiser([handoff] {
    // Long past the spin, so the waiter is asleep.
    std::this_thread::sleep_for(milliseconds(20));
    handoff->Raise();
  });
  EXPECT_TRUE(handoff->WaitUntil(steady_clock::now() + std::chrono::seconds(10)));
  raiser.join();
}

// Two threads passing a turn back and forth, with raises landing in every phase of the wait:
// a lost wake-up would hang the test.
TEST(HandoffTest, PingPongLosesNoWakeUp) {
  auto ping = std::make_shared<Handoff>();
  auto pong = std::make_shared<Handoff>();
  constexpr int kRounds = 20'000;
  std::thread other([ping, pong] {
    for (int i = 0; i < kRounds; ++i) {
      ping->Wait();
      ping->Reset();
      if (i % 1000 == 0) std::this_thread::sleep_for(milliseconds(1));
      pong->Raise();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ping->Raise();
    ASSERT_TRUE(pong->WaitUntil(steady_clock::now() + std::chrono::seconds(30))) << i;
    pong->Reset();
  }
  other.join();
}

}  // namespace
}  // namespace tarvel
