#include "base/large_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "base/memory.h"

namespace {

bool on_huge_page_boundary(const void* p) {
  return (reinterpret_cast<std::uintptr_t>(p) & (base::kHugePage - 1)) == 0;
}

// A freed block comes back for the next request of its size (in whole huge pages) only while
// blocks are kept, with its contents (it is not mapped again); a request of another size
// releases the kept blocks; the end of keeping releases them too. Without keeping nothing stays.
TEST(LargeBlocks, KeptForTheNextRequestOfTheirSizeOnly) {
  const std::size_t size = base::kLargeBlock + 1000;
  {
    const base::LargeBlockCount before = base::large_block_count();
    void* a = base::allocate_large_block(size);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(on_huge_page_boundary(a));
    EXPECT_TRUE(base::release_large_block(a));
    EXPECT_EQ(base::large_block_count().kept, before.kept);
  }
  const base::KeepFreedBlocks keep;
  void* a = base::allocate_large_block(size);
  ASSERT_NE(a, nullptr);
  std::memset(a, 0x5A, size);
  ASSERT_TRUE(base::release_large_block(a));
  EXPECT_EQ(base::large_block_count().kept, 1u);
  const std::size_t maps = base::large_block_count().maps;
  void* again = base::allocate_large_block(size - 500);  // the same whole huge pages
  EXPECT_EQ(again, a);
  EXPECT_EQ(base::large_block_count().maps, maps);
  EXPECT_EQ(static_cast<unsigned char*>(again)[size - 1], 0x5A);
  ASSERT_TRUE(base::release_large_block(again));

  void* other = base::allocate_large_block(size + base::kHugePage);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(base::large_block_count().kept, 0u);
  EXPECT_EQ(base::large_block_count().maps, maps + 1);
  ASSERT_TRUE(base::release_large_block(other));
  {
    const base::KeepFreedBlocks inner;  // keeping nests
  }
  EXPECT_EQ(base::large_block_count().kept, 1u);
}

TEST(LargeBlocks, EndOfKeepingReleasesAndForeignPointersAreLeftAlone) {
  {
    const base::KeepFreedBlocks keep;
    void* a = base::allocate_large_block(base::kLargeBlock);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(base::release_large_block(a));
    EXPECT_EQ(base::large_block_count().kept, 1u);
  }
  EXPECT_EQ(base::large_block_count().kept, 0u);
  EXPECT_EQ(base::large_block_count().kept_bytes, 0u);
  int local = 0;
  EXPECT_FALSE(base::release_large_block(&local));
  EXPECT_FALSE(base::release_large_block(nullptr));
}

}  // namespace
