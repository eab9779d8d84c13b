#include "usercenter/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "base/manual_clock.h"
#include "tarvel/metrics/parse.h"

namespace usercenter {
namespace {

using namespace std::chrono_literals;

TEST(CacheTest, SetGetDeleteAndKinds) {
  Cache cache(1h, 0s);
  cache.Set("a", std::string("one"));
  cache.Set("n", 7);
  ASSERT_NE(cache.Get<std::string>("a"), nullptr);
  EXPECT_EQ(*cache.Get<std::string>("a"), "one");
  EXPECT_EQ(cache.Get<int>("a"), nullptr);  // another kind counts as absent
  EXPECT_EQ(*cache.Get<int>("n"), 7);
  cache.Set("a", std::string("two"));
  EXPECT_EQ(*cache.Get<std::string>("a"), "two");
  cache.Delete("a");
  // Deleting an absent key must be harmless; the size of 1 below is the entry "n".
  cache.Delete("missing");
  EXPECT_EQ(cache.Get<std::string>("a"), nullptr);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(CacheTest, ExpiredEntryIsAbsentBeforeAnySweep) {
  base::ManualClock clock;
  Cache cache(30ms, 0s, 0, clock.Reader());
  cache.Set("a", 1);
  clock.Advance(29ms);
  EXPECT_NE(cache.Get<int>("a"), nullptr);
  clock.Advance(1ms);
  EXPECT_EQ(cache.Get<int>("a"), nullptr);
  EXPECT_EQ(cache.size(), 1u);  // not swept: there is no sweep
}

TEST(CacheTest, ReplacingRestartsTheLifetime) {
  base::ManualClock clock;
  Cache cache(1000ms, 0s, 0, clock.Reader());
  cache.Set("a", 1);
  clock.Advance(600ms);
  cache.Set("a", 2);
  clock.Advance(600ms);
  ASSERT_NE(cache.Get<int>("a"), nullptr);
  EXPECT_EQ(*cache.Get<int>("a"), 2);
  clock.Advance(400ms);
  EXPECT_EQ(cache.Get<int>("a"), nullptr);
}

TEST(CacheTest, SweepRemovesExpiredEntries) {
  base::ManualClock clock;
  Cache cache(20ms, 1ms, 0, clock.Reader());
  cache.Set("a", 1);
  clock.Advance(20ms);
  EXPECT_TRUE(base::Eventually([&] { return cache.size() == 0; }));
}

TEST(CacheTest, NonPositiveLifetimeNeverExpires) {
  base::ManualClock clock;
  Cache cache(0s, 1ms, 0, clock.Reader());
  cache.Set("a", 1);
  clock.Advance(24h * 365 * 100);
  EXPECT_NE(cache.Get<int>("a"), nullptr);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(CacheTest, DestructionStopsALongSweepAtOnce) {
  auto start = std::chrono::steady_clock::now();
  // A destructor that waited out even one interval would block for ten days.
  for (int i = 0; i < 20; ++i) Cache cache(864000s, 864000s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(CacheTest, PastItsBoundTheEntriesSetLongestAgoGoFirstAndAreCounted) {
  const auto evictions = [] {
    return tarvel::metrics::DefaultRegistryValue("usercenter_cache_evictions_total", {});
  };
  const double before = evictions();
  Cache cache(1h, 0s, 3);
  cache.Set("a", 1);
  cache.Set("b", 2);
  cache.Set("c", 3);
  cache.Set("a", 4);  // set again: now the newest
  cache.Set("d", 5);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.Get<int>("b"), nullptr);
  EXPECT_NE(cache.Get<int>("a"), nullptr);
  cache.Delete("c");
  cache.Set("e", 6);  // fits in the room the deletion left
  EXPECT_NE(cache.Get<int>("a"), nullptr);
  for (int i = 0; i < 100; ++i) cache.Set("k" + std::to_string(i), i);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_NE(cache.Get<int>("k99"), nullptr);
  EXPECT_EQ(evictions(), before + 101);
}

TEST(CacheTest, SweepKeepsTheOrderOfReplacedEntries) {
  base::ManualClock clock;
  Cache cache(1000ms, 1ms, 2, clock.Reader());
  cache.Set("a", 1);
  cache.Set("b", 2);
  clock.Advance(500ms);
  cache.Set("a", 3);  // lives on past b
  clock.Advance(500ms);
  EXPECT_TRUE(base::Eventually([&] { return cache.size() == 1; }));
  EXPECT_NE(cache.Get<int>("a"), nullptr);
  cache.Set("c", 4);
  cache.Set("d", 5);  // the bound removes a, the oldest
  EXPECT_EQ(cache.Get<int>("a"), nullptr);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(CacheTest, ConcurrentUse) {
  Cache cache(50ms, 1ms);
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Six threads share 16 keys, so they replace and delete each other's entries.
        std::string key = std::to_string((t * 7 + i) % 16);
        cache.Set(key, i);
        // Another thread may delete the key first, so a miss is allowed and only the total is
        // checked.
        if (cache.Get<int>(key)) ++found;
        if (i % 5 == 0) cache.Delete(key);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_GT(found.load(), 0);
}

}  // namespace
}  // namespace usercenter
