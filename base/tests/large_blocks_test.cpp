#include "base/large_blocks.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/memory.h"
#include "base/parallel.h"

namespace {

bool on_huge_page_boundary(const void* p) {
  return (reinterpret_cast<std::uintptr_t>(p) & (base::kHugePage - 1)) == 0;
}

// A freed block comes back for the next request of its size (in whole huge pages) only while
// blocks are kept, with its contents (it is not mapped again); a request of another size is
// served from the kept block too, and the end of keeping releases it. Without keeping nothing
// stays.
TEST(LargeBlocks, KeptForTheNextRequestWhileKeeping) {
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
  EXPECT_EQ(base::large_block_count().maps, maps);
  ASSERT_TRUE(base::release_large_block(other));
  {
    const base::KeepFreedBlocks inner;  // keeping nests
  }
  EXPECT_EQ(base::large_block_count().kept, 1u);
}

// Kept blocks serve requests of other sizes without fresh pages where they hold enough: a
// larger block is cut to size and its rest stays kept as a block of its own; where every kept
// block is smaller, the largest is grown, keeping what it held, and only its new end is fresh.
// Every block handed out starts on a huge page and can be written over its whole size.
TEST(LargeBlocks, KeptBlocksServeOtherSizes) {
  constexpr std::size_t P = base::kHugePage;
  struct Case {
    const char* name;
    std::size_t kept_pages;  // the one kept block
    std::size_t want_pages;
    std::size_t fresh_pages;  // pages mapped for the request
    std::size_t kept_after;   // pages kept once the request is served
  };
  const Case cases[] = {
      {"same size", 6, 6, 0, 0},          // as it was
      {"cut to size", 10, 6, 0, 4},       // the rest kept
      {"cut by one page", 7, 6, 0, 1},    // a rest of one page
      {"grown", 4, 9, 5, 0},              // more than doubled
      {"grown by one page", 4, 5, 1, 0},  // in place or moved, as the system finds room
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::KeepFreedBlocks keep;
    const std::size_t held = c.kept_pages * P;
    auto* first = static_cast<unsigned char*>(base::allocate_large_block(held));
    ASSERT_NE(first, nullptr);
    for (std::size_t i = 0; i < held; ++i) first[i] = static_cast<unsigned char>(i * 7 + i / P);
    ASSERT_TRUE(base::release_large_block(first));
    const base::LargeBlockCount before = base::large_block_count();

    const std::size_t want = c.want_pages * P;
    auto* got = static_cast<unsigned char*>(base::allocate_large_block(want));
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(on_huge_page_boundary(got));
    const base::LargeBlockCount after = base::large_block_count();
    EXPECT_EQ(after.maps, before.maps);
    EXPECT_EQ(after.fresh_bytes - before.fresh_bytes, c.fresh_pages * P);
    EXPECT_EQ(after.kept_bytes, c.kept_after * P);
    EXPECT_EQ(after.kept, c.kept_after > 0 ? 1u : 0u);
    // What the block held where the request's pages overlap it.
    std::size_t differing = 0;
    for (std::size_t i = 0; i < std::min(held, want); ++i)
      differing += got[i] != static_cast<unsigned char>(i * 7 + i / P);
    EXPECT_EQ(differing, 0u);
    std::memset(got, 0xC3, want);

    if (c.kept_after > 0) {
      // The rest is a block of its own, handed to a request of its size as it was.
      auto* rest = static_cast<unsigned char*>(base::allocate_large_block(c.kept_after * P));
      EXPECT_EQ(rest, first + want);
      EXPECT_EQ(rest[0], static_cast<unsigned char>(want * 7 + want / P));
      EXPECT_EQ(base::large_block_count().maps, before.maps);
      ASSERT_TRUE(base::release_large_block(rest));
    }
    ASSERT_TRUE(base::release_large_block(got));
  }
  EXPECT_EQ(base::large_block_count().kept, 0u);
}

// A block whose next pages are in use cannot grow where it is: it moves to a new huge-page
// boundary with what it held, and the block in use beside it is left as it was.
TEST(LargeBlocks, GrownBesideABlockInUseMovesWithItsContents) {
  constexpr std::size_t P = base::kHugePage;
  const base::KeepFreedBlocks keep;
  void* whole = base::allocate_large_block(10 * P);
  ASSERT_NE(whole, nullptr);
  ASSERT_TRUE(base::release_large_block(whole));
  auto* head = static_cast<unsigned char*>(base::allocate_large_block(4 * P));  // cut from it
  auto* next = static_cast<unsigned char*>(base::allocate_large_block(6 * P));  // its rest
  ASSERT_EQ(head, whole);
  ASSERT_EQ(next, head + 4 * P);
  std::memset(head, 0x11, 4 * P);
  std::memset(next, 0x22, 6 * P);
  ASSERT_TRUE(base::release_large_block(head));

  auto* grown = static_cast<unsigned char*>(base::allocate_large_block(5 * P));
  ASSERT_NE(grown, nullptr);
  EXPECT_NE(grown, head);
  EXPECT_TRUE(on_huge_page_boundary(grown));
  std::size_t differing = 0;
  for (std::size_t i = 0; i < 4 * P; ++i) differing += grown[i] != 0x11;
  for (std::size_t i = 0; i < 6 * P; ++i) differing += next[i] != 0x22;
  EXPECT_EQ(differing, 0u);
  std::memset(grown, 0x33, 5 * P);
  EXPECT_EQ(next[0], 0x22);
  ASSERT_TRUE(base::release_large_block(grown));
  ASSERT_TRUE(base::release_large_block(next));
}

// A request larger than every kept block takes the largest, joined to the next largest ones
// one after the other (the last cut to size, its rest kept) as far as they reach; where they do
// not, the rest of it is fresh and other kept blocks go, the smallest first, as many as keep the
// blocks in use and kept within the most that was in use at once. A request served from a kept
// block, whole or cut, leaves the others kept.
TEST(LargeBlocks, KeepingHoldsNoMoreThanTheMostInUse) {
  constexpr std::size_t P = base::kHugePage;
  struct Case {
    std::vector<std::size_t> in_use_pages;  // in use at once, then freed
    std::size_t want_pages;
    std::size_t kept_after;  // pages
    std::size_t fresh_pages;
  };
  const Case cases[] = {
      {{4, 4}, 6, 2, 0},      // one joined to the other, cut to size
      {{4, 5, 6}, 8, 7, 0},   // the 6 and 2 pages of the 5: its rest and the 4 stay
      {{3, 4, 9}, 13, 3, 0},  // the 9 and the 4 exactly
      {{2, 3, 9}, 10, 4, 0},  // the 9 and a page of the 3
      {{2, 3}, 7, 0, 2},      // both, and fresh pages past them
      {{4, 5, 6}, 5, 10, 0},  // one of its size: the others stay
      {{4, 6}, 5, 5, 0},      // the 6 cut to size keeps its rest, the 4 stays
      {{4, 6, 9}, 7, 12, 0},  // the smallest larger one is cut, the others stay
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.want_pages << " pages from " << c.in_use_pages.size() << " kept");
    const base::KeepFreedBlocks keep;
    const std::size_t live_before = base::large_block_count().live_bytes;
    std::vector<void*> blocks;
    for (std::size_t pages : c.in_use_pages) {
      blocks.push_back(base::allocate_large_block(pages * P));
      ASSERT_NE(blocks.back(), nullptr);
      std::memset(blocks.back(), static_cast<int>(pages), pages * P);
    }
    for (void* b : blocks) ASSERT_TRUE(base::release_large_block(b));
    const base::LargeBlockCount before = base::large_block_count();
    auto* got = static_cast<unsigned char*>(base::allocate_large_block(c.want_pages * P));
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(on_huge_page_boundary(got));
    const base::LargeBlockCount now = base::large_block_count();
    EXPECT_EQ(now.kept_bytes, c.kept_after * P);
    EXPECT_EQ(now.fresh_bytes - before.fresh_bytes, c.fresh_pages * P);
    std::size_t most = 0;
    for (std::size_t pages : c.in_use_pages) most += pages * P;
    EXPECT_LE(now.live_bytes - live_before + now.kept_bytes, std::max(most, c.want_pages * P));
    // A joined block starts with the largest part's pages as they were, the next part's after.
    std::vector<std::size_t> sizes = c.in_use_pages;
    std::sort(sizes.rbegin(), sizes.rend());
    if (sizes[0] < c.want_pages) {
      EXPECT_EQ(got[0], sizes[0]);
      EXPECT_EQ(got[sizes[0] * P - 1], sizes[0]);
      EXPECT_EQ(got[sizes[0] * P], sizes[1]);
    }
    std::memset(got, 0xC3, c.want_pages * P);
    ASSERT_TRUE(base::release_large_block(got));
  }
}

// A block joined from kept ones, freed and asked for larger again, grows with all its pages
// (they lie in mappings of their own): only the new end is fresh, and it holds what it held.
TEST(LargeBlocks, AJoinedBlockGrowsWithAllItsPages) {
  constexpr std::size_t P = base::kHugePage;
  const base::KeepFreedBlocks keep;
  void* a = base::allocate_large_block(4 * P);
  void* b = base::allocate_large_block(3 * P);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(base::release_large_block(a));
  ASSERT_TRUE(base::release_large_block(b));
  auto* joined = static_cast<unsigned char*>(base::allocate_large_block(7 * P));
  ASSERT_NE(joined, nullptr);
  for (std::size_t i = 0; i < 7 * P; i += 4096) joined[i] = static_cast<unsigned char>(i / P + 1);
  ASSERT_TRUE(base::release_large_block(joined));
  const base::LargeBlockCount before = base::large_block_count();
  auto* grown = static_cast<unsigned char*>(base::allocate_large_block(9 * P));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(base::large_block_count().fresh_bytes - before.fresh_bytes, 2 * P);
  std::size_t differing = 0;
  for (std::size_t i = 0; i < 7 * P; i += 4096) differing += grown[i] != i / P + 1;
  EXPECT_EQ(differing, 0u);
  std::memset(grown, 0x44, 9 * P);
  ASSERT_TRUE(base::release_large_block(grown));
}

// When a task ends while another runs, the blocks kept stay as far as the blocks in use and
// kept hold no more than the running task's share of the most in use at once (half of it, of
// two tasks), the smallest going first; what stays serves the running task without fresh pages,
// and the last task to end unmaps what is kept then. Blocks freed after are kept again.
TEST(LargeBlocks, BlocksOfAnEndedTaskServeTheTasksStillRunning) {
  constexpr std::size_t P = base::kHugePage;
  struct Case {
    const char* name;
    std::size_t first_pages, second_pages;  // in use at once, one block each task
    bool second_holds;       // the second task's block still in use when the first ends
    std::size_t kept_after;  // pages, once the first has ended
  };
  const Case cases[] = {
      {"both freed: one share stays", 4, 4, false, 4},
      {"both freed: neither fits a share", 3, 5, false, 0},
      {"the running task holds its share", 4, 4, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::KeepFreedBlocks keep;
    base::LargeBlockTask first, second;
    void* a = base::allocate_large_block(c.first_pages * P);
    void* b = base::allocate_large_block(c.second_pages * P);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::memset(b, 0x6b, c.second_pages * P);
    ASSERT_TRUE(base::release_large_block(a));
    if (!c.second_holds) {
      ASSERT_TRUE(base::release_large_block(b));
    }
    first.end();
    first.end();  // once only
    EXPECT_EQ(base::large_block_count().kept_bytes, c.kept_after * P);
    if (c.kept_after > 0) {
      const base::LargeBlockCount before = base::large_block_count();
      void* again = base::allocate_large_block(c.kept_after * P);
      ASSERT_NE(again, nullptr);
      EXPECT_EQ(base::large_block_count().fresh_bytes, before.fresh_bytes);
      ASSERT_TRUE(base::release_large_block(again));
    }
    {
      const base::LargeBlockTask third;  // starts and ends while the second runs
    }
    EXPECT_EQ(base::large_block_count().kept_bytes, c.kept_after * P);
    second.end();
    EXPECT_EQ(base::large_block_count().kept, 0u);
    if (c.second_holds) {
      // The block still in use is untouched, and kept once freed.
      EXPECT_EQ(static_cast<unsigned char*>(b)[c.second_pages * P - 1], 0x6b);
      ASSERT_TRUE(base::release_large_block(b));
      EXPECT_EQ(base::large_block_count().kept_bytes, c.second_pages * P);
    }
  }
}

// A hand-over that lives when the last running task ends holds the kept blocks, trimmed to one
// task's share of the most in use at once; without one, or with one ended before, they go.
TEST(LargeBlocks, AHandOverKeepsOneSharePastTheLastTasksEnd) {
  constexpr std::size_t P = base::kHugePage;
  enum class Made { never, before_the_task, while_it_runs, and_ended_while_it_runs };
  struct Case {
    const char* name;
    Made made;
    int tasks;               // at once, each with a block of 4 pages, all freed
    std::size_t kept_after;  // pages, once the last has ended
  };
  const Case cases[] = {
      {"no hand-over: all go", Made::never, 1, 0},
      {"made before the task: not taken by its start", Made::before_the_task, 1, 4},
      {"made while it runs", Made::while_it_runs, 1, 4},
      {"ended before the task did", Made::and_ended_while_it_runs, 1, 0},
      {"two tasks at once: one share", Made::while_it_runs, 2, 4},
      {"two tasks at once, none waits", Made::never, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::KeepFreedBlocks keep;
    std::optional<base::LargeBlockHandOver> hand_over;
    if (c.made == Made::before_the_task) hand_over.emplace();
    std::vector<std::unique_ptr<base::LargeBlockTask>> tasks;
    std::vector<void*> blocks;
    for (int t = 0; t < c.tasks; ++t) {
      tasks.push_back(std::make_unique<base::LargeBlockTask>());
      blocks.push_back(base::allocate_large_block(4 * P));
      ASSERT_NE(blocks.back(), nullptr);
    }
    if (c.made != Made::never && c.made != Made::before_the_task) hand_over.emplace();
    if (c.made == Made::and_ended_while_it_runs) hand_over->end();
    for (void* b : blocks) ASSERT_TRUE(base::release_large_block(b));
    for (auto& t : tasks) t->end();
    EXPECT_EQ(base::large_block_count().kept_bytes, c.kept_after * P);
    if (hand_over) hand_over->end();
    EXPECT_EQ(base::large_block_count().kept, 0u);
  }
}

// The task that starts next takes the held blocks without fresh pages and the hand-over with
// them; at its end the next hand-over holds what it freed, and the last one to end, with no
// task running, unmaps them. A hand-over whose task never came passes the blocks on.
TEST(LargeBlocks, HandedOverBlocksServeTheNextTaskAndTheLastHandOverUnmapsThem) {
  constexpr std::size_t P = base::kHugePage;
  const base::KeepFreedBlocks keep;
  auto first = std::make_unique<base::LargeBlockTask>();
  void* a = base::allocate_large_block(6 * P);
  ASSERT_NE(a, nullptr);
  auto waits = std::make_unique<base::LargeBlockHandOver>();
  auto gives_up = std::make_unique<base::LargeBlockHandOver>();
  auto last = std::make_unique<base::LargeBlockHandOver>();
  ASSERT_TRUE(base::release_large_block(a));
  first->end();
  EXPECT_EQ(base::large_block_count().kept_bytes, 6 * P);

  const base::LargeBlockCount before = base::large_block_count();
  auto second = std::make_unique<base::LargeBlockTask>();
  void* b = base::allocate_large_block(6 * P);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b, a);
  EXPECT_EQ(base::large_block_count().fresh_bytes, before.fresh_bytes);
  waits.reset();  // taken by the second task: its end changes nothing
  ASSERT_TRUE(base::release_large_block(b));
  second->end();
  EXPECT_EQ(base::large_block_count().kept_bytes, 6 * P);
  gives_up.reset();  // held the blocks: they pass to the last hand-over
  EXPECT_EQ(base::large_block_count().kept_bytes, 6 * P);
  last.reset();
  EXPECT_EQ(base::large_block_count().kept, 0u);

  // Nothing is handed over any more: a task's end unmaps as before.
  {
    const base::LargeBlockTask alone;
    ASSERT_TRUE(base::release_large_block(base::allocate_large_block(4 * P)));
    EXPECT_EQ(base::large_block_count().kept_bytes, 4 * P);
  }
  EXPECT_EQ(base::large_block_count().kept, 0u);
}

// Releasing the kept blocks unmaps them at once; blocks freed after are kept again.
TEST(LargeBlocks, ReleasingKeptBlocksLeavesKeepingOn) {
  const base::KeepFreedBlocks keep;
  void* a = base::allocate_large_block(base::kLargeBlock);
  void* b = base::allocate_large_block(2 * base::kLargeBlock);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(base::release_large_block(a));
  EXPECT_EQ(base::large_block_count().kept, 1u);
  base::release_kept_blocks();
  EXPECT_EQ(base::large_block_count().kept, 0u);
  EXPECT_EQ(base::large_block_count().kept_bytes, 0u);
  // The block still in use is untouched, and kept once freed.
  static_cast<unsigned char*>(b)[0] = 0x5a;
  EXPECT_EQ(static_cast<unsigned char*>(b)[0], 0x5a);
  ASSERT_TRUE(base::release_large_block(b));
  EXPECT_EQ(base::large_block_count().kept, 1u);
  EXPECT_EQ(base::large_block_count().kept_bytes, 2 * base::kLargeBlock);
  const std::size_t maps = base::large_block_count().maps;
  void* again = base::allocate_large_block(2 * base::kLargeBlock);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again, b);
  EXPECT_EQ(base::large_block_count().maps, maps);
  ASSERT_TRUE(base::release_large_block(again));
}

// Keeping the blocks for known sizes leaves kept, for each size, the block a request of it takes
// (cut to size, its rest unmapped), the largest size choosing first; every other block is
// unmapped. A request of each size then takes its block without fresh pages.
TEST(LargeBlocks, KeepingBlocksForKnownSizes) {
  constexpr std::size_t P = base::kHugePage;
  const base::KeepFreedBlocks keep;
  std::vector<void*> blocks;
  for (std::size_t pages : {8, 4, 16, 5}) {
    blocks.push_back(base::allocate_large_block(pages * P));
    ASSERT_NE(blocks.back(), nullptr);
    std::memset(blocks.back(), 0x33, pages * P);
  }
  for (void* b : blocks) ASSERT_TRUE(base::release_large_block(b));
  ASSERT_EQ(base::large_block_count().kept, 4u);
  // 6 pages: the 8 cut to 6 (the 16 would leave more over); 4: its own; 20: the 16, to grow.
  const std::size_t sizes[] = {4 * P, 6 * P - 100, 20 * P};
  base::keep_blocks_for(sizes);
  EXPECT_EQ(base::large_block_count().kept, 3u);
  EXPECT_EQ(base::large_block_count().kept_bytes, (16 + 6 + 4) * P);
  const std::size_t fresh = base::large_block_count().fresh_bytes;
  void* six = base::allocate_large_block(6 * P);
  void* four = base::allocate_large_block(4 * P);
  EXPECT_EQ(six, blocks[0]);
  EXPECT_EQ(four, blocks[1]);
  EXPECT_EQ(static_cast<unsigned char*>(six)[6 * P - 1], 0x33);
  EXPECT_EQ(base::large_block_count().fresh_bytes, fresh);
  void* twenty = base::allocate_large_block(20 * P);
  ASSERT_NE(twenty, nullptr);
  EXPECT_EQ(base::large_block_count().fresh_bytes, fresh + 4 * P);
  EXPECT_EQ(base::large_block_count().kept, 0u);
  for (void* b : {six, four, twenty}) ASSERT_TRUE(base::release_large_block(b));
  base::keep_blocks_for({});  // nothing to keep for: all go
  EXPECT_EQ(base::large_block_count().kept, 0u);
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

// How many of the pages of [p, p + bytes) the system holds for the process.
std::size_t resident_pages(const void* p, std::size_t bytes) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((bytes + page - 1) / page);
  if (mincore(const_cast<void*>(p), bytes, in.data()) != 0) return 0;
  return static_cast<std::size_t>(
      std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; }));
}

// The fresh pages a request spans are mapped before its block is handed out: a new mapping's,
// a grown block's new end, and none past the request in its last 2 MiB step.
TEST(LargeBlocks, FreshPagesAreMappedBeforeTheBlockIsHandedOut) {
  if (base::parallel::concurrency() < 2) GTEST_SKIP() << "one worker maps nothing ahead";
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t P = base::kHugePage;
  const base::KeepFreedBlocks keep;
  void* a = base::allocate_large_block(8 * P);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(resident_pages(a, 8 * P), 8 * P / page);
  ASSERT_TRUE(base::release_large_block(a));
  void* b = base::allocate_large_block(12 * P);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(resident_pages(b, 12 * P), 12 * P / page);
  ASSERT_TRUE(base::release_large_block(b));
  base::release_kept_blocks();
  void* c = base::allocate_large_block(9 * P + page);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(resident_pages(c, 10 * P), 9 * P / page + 1);
  ASSERT_TRUE(base::release_large_block(c));
}

}  // namespace
