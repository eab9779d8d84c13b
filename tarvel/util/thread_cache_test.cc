/*
 * Checks which threads a ThreadCache holds items for and how many. Each test runs on a new thread,
 * so its thread_local cache starts empty and no earlier EnableThreadCaches call has marked it.
 */
#include "tarvel/util/thread_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace tarvel::util {
namespace {

TEST(ThreadCacheTest, KeepsOnlyOnMarkedThreadsAndAtMostItsSize) {
  std::thread([] {
    thread_local ThreadCache<std::string, 2> cache;
    std::string item = "a";
    EXPECT_FALSE(cache.Keep(item));  // not a loop thread
    EXPECT_EQ(item, "a");

    EnableThreadCaches();
    std::string first = "first", second = "second", third = "third";
    EXPECT_TRUE(cache.Keep(first));
    EXPECT_TRUE(cache.Keep(second));
    // Two items fill the cache, so the third is refused; Take then hands back the newest first.
    EXPECT_FALSE(cache.Keep(third));
    std::string out;
    ASSERT_TRUE(cache.Take(out));
    EXPECT_EQ(out, "second");
    ASSERT_TRUE(cache.Take(out));
    EXPECT_EQ(out, "first");
    EXPECT_FALSE(cache.Take(out));
  }).join();
}

TEST(ThreadCacheTest, ALimitedThreadKeepsUpToItsLimitAndOnlyEverRaisesIt) {
  std::thread([] {
    thread_local ThreadCache<std::string, 4> cache;
    EnableThreadCaches(1);
    std::string first = "first", second = "second";
    EXPECT_TRUE(cache.Keep(first));
    EXPECT_FALSE(cache.Keep(second));

    EnableThreadCaches(3);
    EnableThreadCaches(1);  // a loop thread that also calls keeps its larger caches
    // The limit is still 3: second and third join first, and fourth is refused although the cache
    // has 4 places.
    EXPECT_TRUE(cache.Keep(second));
    std::string third = "third", fourth = "fourth";
    EXPECT_TRUE(cache.Keep(third));
    EXPECT_FALSE(cache.Keep(fourth));
  }).join();
}

}  // namespace
}  // namespace tarvel::util
