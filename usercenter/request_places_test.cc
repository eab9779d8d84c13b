#include "usercenter/request_places.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/deadline.h"
#include "base/eventually.h"
#include "tarvel/runtime/event_loop.h"
#include "usercenter/errors.h"

namespace usercenter {
namespace {

using namespace std::chrono_literals;
using Place = RequestPlaces::Place;

std::unique_ptr<tarvel::runtime::EventLoop> startPlacesLoop() {
  auto loop = tarvel::runtime::EventLoop::Start("places-test");
  return loop.ok() ? std::move(loop.value) : nullptr;
}

// The order in which waiters got their place; each keeps it until `release` is set.
class Granted {
 public:
  void Got(std::string name, Place place) {
    std::lock_guard lock(mutex_);
    order_ += name;
    held_.push_back(std::move(place));
  }
  // Gives back the place taken first.
  void ReleaseFirst() {
    std::optional<Place> first;
    {
      std::lock_guard lock(mutex_);
      first.emplace(std::move(held_.front()));
      held_.erase(held_.begin());
    }
  }
  std::string order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  mutable std::mutex mutex_;
  std::string order_;
  std::vector<Place> held_;
};

tarvel::runtime::Async<void> takeOnLoop(std::shared_ptr<RequestPlaces> places, std::string name,
                                        Granted& granted) {
  base::Result<Place> place = co_await places->TakeOnLoop();
  if (place.ok()) granted.Got(name, std::move(place.value));
}

TEST(RequestPlacesTest, WaitersOnThreadsAndLoopsAreServedInTheOrderTheyCame) {
  auto places = std::make_shared<RequestPlaces>(1, 8);
  auto loop = startPlacesLoop();
  ASSERT_NE(loop, nullptr);
  Granted granted;
  base::Result<Place> first = places->Take();
  ASSERT_TRUE(first.ok());
  granted.Got("0", std::move(first.value));

  std::vector<std::thread> threads;
  for (const char* name : {"a", "b", "c", "d"}) {
    const size_t ahead = places->Waiting();
    if (name[0] == 'a' || name[0] == 'c') {
      tarvel::runtime::Spawn(*loop, takeOnLoop(places, name, granted), [] {});
    } else {
      threads.emplace_back([&, name] {
        base::Result<Place> place = places->Take();
        if (place.ok()) granted.Got(name, std::move(place.value));
      });
    }
    ASSERT_TRUE(base::Eventually([&] { return places->Waiting() == ahead + 1; }));
  }
  for (const char* want : {"0a", "0ab", "0abc", "0abcd"}) {
    granted.ReleaseFirst();
    EXPECT_TRUE(base::Eventually([&] { return granted.order() == want; })) << granted.order();
    EXPECT_EQ(places->Taken(), 1u);
  }
  granted.ReleaseFirst();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(places->Taken(), 0u);
  EXPECT_EQ(places->Waiting(), 0u);
}

TEST(RequestPlacesTest, AFullLineRefusesAtOnce) {
  auto places = std::make_shared<RequestPlaces>(1, 2);
  base::Result<Place> held = places->Take();
  ASSERT_TRUE(held.ok());
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) waiters.emplace_back([&] { EXPECT_TRUE(places->Take().ok()); });
  ASSERT_TRUE(base::Eventually([&] { return places->Waiting() == 2; }));
  EXPECT_EQ(places->Take().error, ErrTooManyRequests());
  auto loop = startPlacesLoop();
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(tarvel::runtime::BlockOn(*loop, places->TakeOnLoop()).error, ErrTooManyRequests());
  held = {};  // gives the place to the first waiter, which gives it to the second
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(places->Taken(), 0u);
}

TEST(RequestPlacesTest, AWaiterGivesUpAtItsDeadlineAndLeavesTheLine) {
  auto places = std::make_shared<RequestPlaces>(1, 4);
  auto loop = startPlacesLoop();
  ASSERT_NE(loop, nullptr);
  base::Result<Place> held = places->Take();
  ASSERT_TRUE(held.ok());
  {
    base::DeadlineScope scope(base::DeadlineClock::now() + 50ms);
    EXPECT_TRUE(places->Take().error.Is(base::ErrDeadlineExceeded));
    EXPECT_TRUE(
        tarvel::runtime::BlockOn(*loop, places->TakeOnLoop()).error.Is(base::ErrDeadlineExceeded));
  }
  EXPECT_EQ(places->Waiting(), 0u);
  held = {};
  EXPECT_EQ(places->Taken(), 0u);
  EXPECT_TRUE(places->Take().ok());
}

TEST(RequestPlacesTest, ACoroutineLeftWaitingByAStoppedLoopDoesNotKeepThePlace) {
  auto places = std::make_shared<RequestPlaces>(1, 4);
  base::Result<Place> held = places->Take();
  ASSERT_TRUE(held.ok());
  Granted granted;
  {
    auto loop = startPlacesLoop();
    ASSERT_NE(loop, nullptr);
    tarvel::runtime::Spawn(*loop, takeOnLoop(places, "gone", granted), [] {});
    ASSERT_TRUE(base::Eventually([&] { return places->Waiting() == 1; }));
  }  // the loop destroys the suspended coroutine
  held = {};
  EXPECT_EQ(granted.order(), "");
  EXPECT_EQ(places->Taken(), 0u);
  EXPECT_EQ(places->Waiting(), 0u);
}

TEST(RequestPlacesTest, NeverMoreUnderWayThanThePlacesUnderLoad) {
  constexpr size_t kPlaces = 3;
  auto places = std::make_shared<RequestPlaces>(kPlaces, 256);  // room for every waiter
  auto loop = startPlacesLoop();
  ASSERT_NE(loop, nullptr);
  std::atomic<size_t> holding{0};
  std::atomic<size_t> most{0};
  std::atomic<int> served{0};
  const auto hold = [&](Place place) {
    const size_t now = ++holding;
    for (size_t seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(100us);
    --holding;
    ++served;
    (void)place;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        base::Result<Place> place = places->Take();
        if (place.ok()) hold(std::move(place.value));
      }
    });
  }
  std::atomic<int> coroutines_done{0};
  for (int i = 0; i < 200; ++i) {
    tarvel::runtime::Spawn(
        *loop,
        [](std::shared_ptr<RequestPlaces> places,
           const decltype(hold)& hold) -> tarvel::runtime::Async<void> {
          base::Result<Place> place = co_await places->TakeOnLoop();
          if (place.ok()) hold(std::move(place.value));
        }(places, hold),
        [&] { ++coroutines_done; });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(base::Eventually([&] { return coroutines_done == 200; }));
  EXPECT_LE(most.load(), kPlaces);
  EXPECT_EQ(served.load(), 8 * 50 + 200);
  EXPECT_EQ(places->Taken(), 0u);
}

}  // namespace
}  // namespace usercenter
