// A block freed into the cache comes back for the next allocation of its size, keeps what it
// held across a reallocation, and sizes beyond the cached ones still work.
#include "proxy/platform/runtime/block_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

using proxy::platform::block_cache;

// Checks the block cache by comparing addresses and contents over a few allocations. Each test has
// a cache of its own, so which block comes back depends only on the calls within it, and each
// block is returned to that cache.
TEST(BlockCache, AFreedBlockServesTheNextAllocationOfItsSize) {
  block_cache cache;
  void* first = cache.allocate(100);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % alignof(std::max_align_t), 0u);
  // The address is kept as a number because the pointer itself may not be used once the block is
  // freed.
  const auto first_at = reinterpret_cast<std::uintptr_t>(first);
  cache.free(first);
  void* again = cache.allocate(120); // the same size class
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(again), first_at);
  // The freed block is in use again, so a third request must be given a different one.
  void* other = cache.allocate(100);
  EXPECT_NE(reinterpret_cast<std::uintptr_t>(other), first_at);
  cache.free(again);
  cache.free(other);
}

TEST(BlockCache, ReallocationKeepsTheBytesAcrossSizesAndBeyondTheCachedOnes) {
  block_cache cache;
  const std::string text = "a frame's bytes";
  auto* block = static_cast<char*>(cache.allocate(text.size()));
  std::copy(text.begin(), text.end(), block);
  // Starts from 15 bytes, grows to 60, 5000, 1 MiB and 3 MiB, then shrinks back to 15. The text
  // must survive each step, and block is reassigned because any step may move it.
  for (const std::size_t size : {std::size_t{60}, std::size_t{5000}, std::size_t{1} << 20,
                                 std::size_t{3} << 20, text.size()}) {
    block = static_cast<char*>(cache.reallocate(block, size));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(block, text.size()), text) << size;
  }
  cache.free(block);
  // A null block makes reallocation a plain allocation, as with realloc.
  void* fresh = cache.reallocate(nullptr, 64);
  EXPECT_NE(fresh, nullptr);
  cache.free(fresh);
}

TEST(BlockCache, ZeroedBlocksAreZeroEvenWhenReused) {
  block_cache cache;
  auto* dirty = static_cast<unsigned char*>(cache.allocate(200));
  std::memset(dirty, 0xAB, 200);
  const auto dirty_at = reinterpret_cast<std::uintptr_t>(dirty);
  cache.free(dirty);
  // 25 times 8 is 200 bytes, the size just freed, so the block filled with 0xAB comes back and has
  // to be cleared.
  auto* zeroed = static_cast<unsigned char*>(cache.allocate_zeroed(25, 8));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(zeroed), dirty_at);
  for (std::size_t i = 0; i < 200; ++i)
    ASSERT_EQ(zeroed[i], 0) << i;
  // Half the largest size times 4 does not fit in size_t; the answer must be null, not a block of
  // the wrapped size.
  EXPECT_EQ(cache.allocate_zeroed(static_cast<std::size_t>(-1) / 2, 4), nullptr);
  cache.free(zeroed);
  cache.free(nullptr);
}

} // namespace
