/*
 * Tests a pool of equal-length byte buffers lent out through LazySlice, which gets one on Acquire
 * and gives it back on Release or when it is destroyed. Idle counts and buffer addresses show
 * whether a buffer was reused, newly made or dropped.
 */
#include "util/slicepool.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace corvane::slicepool {
namespace {

TEST(SlicePoolTest, BuffersHaveThePoolLengthAndAreReused) {
  Pool pool = MakePool(100);
  uint8_t* first = nullptr;
  {
    LazySlice slice(pool);
    Bytes buffer = slice.Acquire();
    EXPECT_EQ(buffer.size(), 100u);
    first = buffer.data();
    slice.Release();
    EXPECT_EQ(pool.Idle(), 1u);
    // This buffer is deliberately not released, so the end of the scope has to return it.
    EXPECT_EQ(slice.Acquire().data(), first) << "taken back from the free list";
  }
  EXPECT_EQ(pool.Idle(), 1u) << "a held buffer goes back when its LazySlice ends";

  LazySlice a(pool);
  LazySlice b(pool);
  Bytes from_a = a.Acquire();
  Bytes from_b = b.Acquire();
  EXPECT_EQ(from_a.data(), first);
  EXPECT_NE(from_b.data(), first) << "an empty pool makes a new buffer";
  EXPECT_EQ(from_b.size(), 100u);
}

TEST(SlicePoolTest, ReleaseWithoutABufferDoesNothing) {
  Pool pool(64);
  LazySlice slice(pool);
  slice.Release();
  EXPECT_EQ(pool.Idle(), 0u);
  slice.Acquire();
  slice.Release();
  // Were the buffer put back twice, Idle would be 2 and two holders could later share the same
  // memory.
  slice.Release();
  EXPECT_EQ(pool.Idle(), 1u);
}

TEST(SlicePoolTest, KeepsABoundedNumberOfIdleBuffers) {
  Pool pool(64, 2);
  std::vector<std::unique_ptr<LazySlice>> slices;
  // All five buffers are held at once; clearing the vector returns them together, and the limit of
  // 2 keeps two.
  for (int i = 0; i < 5; ++i) {
    slices.push_back(std::make_unique<LazySlice>(pool));
    slices.back()->Acquire();
  }
  slices.clear();
  EXPECT_EQ(pool.Idle(), 2u);
}

TEST(SlicePoolTest, SharedBetweenThreads) {
  Pool pool(256, 4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it.
    threads.emplace_back([&pool, t] {
      LazySlice slice(pool);
      for (int i = 0; i < 2000; ++i) {
        Bytes buffer = slice.Acquire();
        // Another thread holding the same buffer would overwrite this.
        std::fill(buffer.begin(), buffer.end(), static_cast<uint8_t>(t));
        EXPECT_EQ(buffer.front(), t);
        EXPECT_EQ(buffer.back(), t);
        slice.Release();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(pool.Idle(), 4u);
}

TEST(SlicePoolDeathTest, AcquiringTwiceIsAProgrammingError) {
  Pool pool(16);
  LazySlice slice(pool);
  slice.Acquire();
  // The death check runs the statement in a child process, so this process goes on with its one
  // buffer still held.
  EXPECT_DEATH(slice.Acquire(), "buffer already acquired");
}

}  // namespace
}  // namespace corvane::slicepool
