/*
 * Tests that pooled buffers return empty with their storage, that idle storage stays bounded, and
 * that threads can share the pool. The test threads never enable thread caches, so each buffer
 * goes through the shared pool.
 */
#include "tarvel/util/bufferpool/bufferpool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(BufferPoolTest, BuffersComeBackEmptyWithTheirStorage) {
  std::string buffer = tarvel::bufferpool::Get();
  EXPECT_TRUE(buffer.empty());
  // Too long for a string's inline storage, so moving the string keeps the same heap pointer to
  // compare later.
  buffer.assign(1000, 'x');
  const char* storage = buffer.data();
  tarvel::bufferpool::Put(std::move(buffer));

  std::string again = tarvel::bufferpool::Get();
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again.data(), storage);
  EXPECT_GE(again.capacity(), 1000u);
}

TEST(BufferPoolTest, IdleStorageIsBoundedInBytes) {
  // 32 MiB handed back after a burst of large replies: the pool keeps at most 8 MiB of it.
  std::vector<std::string> burst;
  for (int i = 0; i < 32; ++i) burst.emplace_back(1 << 20, 'x');
  for (std::string& buffer : burst) tarvel::bufferpool::Put(std::move(buffer));
  size_t kept = 0;
  // More takes than the pool can hold large buffers. Each result is dropped, not put back, so none
  // is counted twice.
  for (int i = 0; i < 64; ++i) {
    size_t capacity = tarvel::bufferpool::Get().capacity();
    if (capacity >= (1 << 20)) kept += capacity;
  }
  EXPECT_LE(kept, size_t{8} << 20);
  EXPECT_GE(kept, size_t{4} << 20);
}

TEST(BufferPoolTest, ConcurrentUse) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        std::string buffer = tarvel::bufferpool::Get();
        ASSERT_TRUE(buffer.empty());
        buffer.append(64, 'x');
        tarvel::bufferpool::Put(std::move(buffer));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
