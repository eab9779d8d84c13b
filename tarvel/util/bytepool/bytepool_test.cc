/*
 * Tests a small pool for the width of its buffers, the reuse of their storage and the two limits
 * on what stays idle, then shares a larger one among threads. Storage pointers are compared to
 * tell a reused buffer from a new one.
 */
#include "tarvel/util/bytepool/bytepool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using tarvel::bytepool::RatedBytePool;

TEST(RatedBytePoolTest, GetFromEmptyPoolMakesABufferOfWidth) {
  RatedBytePool pool(2, 4);
  EXPECT_EQ(pool.Width(), 4u);
  EXPECT_EQ(pool.Capacity(), 0u);
  EXPECT_EQ(pool.Get().size(), 4u);
}

TEST(RatedBytePoolTest, PutKeepsOnlyBuffersWideEnough) {
  RatedBytePool pool(2, 4);
  RatedBytePool::Bytes narrow;
  narrow.reserve(2);
  pool.Put(std::move(narrow));
  EXPECT_EQ(pool.Capacity(), 0u);

  RatedBytePool::Bytes wide;
  // Length 0 but storage for 8: Put judges by storage, so the buffer is kept and comes back with
  // length 4.
  wide.reserve(8);
  const char* storage = wide.data();
  pool.Put(std::move(wide));
  EXPECT_EQ(pool.Capacity(), 1u);
  RatedBytePool::Bytes again = pool.Get();
  EXPECT_EQ(again.data(), storage);
  EXPECT_EQ(again.size(), 4u);
  EXPECT_EQ(pool.Capacity(), 0u);
}

TEST(RatedBytePoolTest, IdleStorageIsBoundedInBytes) {
  RatedBytePool pool(2, 4);
  RatedBytePool::Bytes large;
  // The byte limit here is 2 x 2 x 4 = 16, so 1 MiB is refused although no buffer is idle.
  large.reserve(1 << 20);
  pool.Put(std::move(large));
  EXPECT_EQ(pool.Capacity(), 0u);
}

TEST(RatedBytePoolTest, FullPoolDropsBuffers) {
  RatedBytePool pool(2, 4);
  // Three buffers of 4 bytes stay within the 16-byte limit, so it is the limit of two buffers that
  // drops the third.
  for (int i = 0; i < 3; ++i) pool.Put(RatedBytePool::Bytes(4));
  EXPECT_EQ(pool.Capacity(), 2u);
}

TEST(RatedBytePoolTest, ResetKeepsStorage) {
  RatedBytePool::Bytes buffer(4);
  const char* storage = buffer.data();
  RatedBytePool::Bytes reset = RatedBytePool::Reset(std::move(buffer));
  EXPECT_EQ(reset.size(), 0u);
  EXPECT_EQ(reset.data(), storage);
}

TEST(RatedBytePoolTest, ConcurrentUse) {
  RatedBytePool pool(16, 4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&pool] {
      for (int i = 0; i < 5000; ++i) {
        RatedBytePool::Bytes buffer = pool.Get();
        // A buffer that another thread returned must have its full length again.
        ASSERT_EQ(buffer.size(), 4u);
        buffer[0] = 1;
        pool.Put(std::move(buffer));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(pool.Capacity(), 16u);
}

}  // namespace
