#include "base/parallel.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <vector>

namespace {

// Every item visited exactly once, whatever the split.
void expect_each_once(std::size_t n) {
  std::vector<std::atomic<int>> hits(n);
  base::parallel::for_each(n, [&](std::size_t i) { ++hits[i]; });
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i], 1) << i;
}

TEST(Parallel, CoversTheRangeOnce) {
  for (const std::size_t n : {0, 1, 7, 1000}) expect_each_once(n);
  std::atomic<int> calls{0};
  base::parallel::for_range(0, [&](std::size_t, std::size_t) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(Parallel, NestedLoopsInsidePoolTasksDoNotDeadlock) {
  for (const int threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    tbb::task_arena arena(threads);
    std::vector<std::atomic<int>> hits(64 * 64);
    arena.execute([&] {
      base::parallel::for_each(64, [&](std::size_t i) {
        base::parallel::for_each(64, [&](std::size_t j) {
          base::parallel::for_range(2, [&](std::size_t b, std::size_t e) {
            for (std::size_t k = b; k < e; ++k) {
              if (k == 0) ++hits[i * 64 + j];
            }
          });
        });
      });
    });
    for (const auto& h : hits) ASSERT_EQ(h, 1);
  }
}

TEST(Parallel, AnArenaOfOneRunsOnTheCallingThreadOnly) {
  tbb::task_arena arena(1);
  arena.execute([] {
    EXPECT_EQ(base::parallel::concurrency(), 1u);
    const auto caller = std::this_thread::get_id();
    std::atomic<int> foreign{0};
    base::parallel::for_each(500, [&](std::size_t) {
      if (std::this_thread::get_id() != caller) ++foreign;
    });
    EXPECT_EQ(foreign, 0);
  });
  tbb::task_arena wide(8);
  wide.execute([] { EXPECT_EQ(base::parallel::concurrency(), 8u); });
  EXPECT_GE(base::parallel::concurrency(), 1u);
}

}  // namespace
