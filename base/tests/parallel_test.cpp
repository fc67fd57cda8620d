/*
 * Checks the loops, task scopes, joins and ordered window of base::parallel by counting what runs,
 * on which thread and in what order. Several tests run inside tbb::task_arena objects of chosen
 * widths, so the same calls are tried with one thread and with several. Callbacks that may overlap
 * report through atomics, and the assertions read these once the parallel call has returned.
 */
#include "base/parallel.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Every item visited exactly once, whatever the split.
void expect_each_once(std::size_t n) {
  // A dropped item leaves 0 and a repeated one 2 or more, so either shows up with its index.
  std::vector<std::atomic<int>> hits(n);
  base::parallel::for_each(n, [&](std::size_t i) { ++hits[i]; });
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i], 1) << i;
}

TEST(Parallel, CoversTheRangeOnce) {
  for (const std::size_t n : {0, 1, 7, 1000}) expect_each_once(n);
  // An empty range must not reach the body at all, not even as a call with (0, 0).
  std::atomic<int> calls{0};
  base::parallel::for_range(0, [&](std::size_t, std::size_t) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(Parallel, NestedLoopsInsidePoolTasksDoNotDeadlock) {
  for (const int threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    tbb::task_arena arena(threads);
    // One counter per (i, j) pair. The innermost range of 2 may arrive whole or as two halves;
    // counting only k == 0 adds exactly 1 per pair either way.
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
  // The expected number is the width of the arena, whatever the core count of the machine.
  wide.execute([] { EXPECT_EQ(base::parallel::concurrency(), 8u); });
  EXPECT_GE(base::parallel::concurrency(), 1u);
}

// A failing task never cuts its siblings short: the first failure comes back once all ended.
TEST(Parallel, ScopeAndJoinWaitForEveryTaskBeforeRethrowing) {
  std::atomic<int> done{0};
  {
    base::parallel::Scope scope;
    for (int i = 0; i < 16; ++i) {
      // i is captured by value because the task may run after the loop has moved on.
      scope.spawn([&done, i] {
        if (i == 3) throw std::runtime_error("task 3");
        base::parallel::for_each(100, [](std::size_t) {});
        ++done;
      });
    }
    try {
      scope.wait();
      ADD_FAILURE() << "the failure was dropped";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "task 3");
    }
    // 16 tasks less the one that throws; a smaller number would mean wait() came back with
    // siblings still running.
    EXPECT_EQ(done, 15);
  }
  int a = 0, b = 0;
  base::parallel::join([&] { a = 1; }, [&] { b = 2; });
  EXPECT_EQ(a + b, 3);
  // The second task writes to this local through a reference, so join must not let the exception
  // out before that task has ended.
  std::atomic<bool> other_ended{false};
  EXPECT_THROW(base::parallel::join([] { throw std::logic_error("a"); },
                                    [&] {
                                      base::parallel::for_each(1000, [](std::size_t) {});
                                      other_ended = true;
                                    }),
               std::logic_error);
  EXPECT_TRUE(other_ended);
  tbb::task_arena one(1);
  one.execute([&] {
    // A plain int is enough here: in an arena of one slot no second thread can race on it.
    int x = 0;
    base::parallel::join([&] { x += 1; }, [&] { x += 2; });
    EXPECT_EQ(x, 3);
  });
}

// Items are consumed in index order while later ones are produced; a slot (i % window) is never
// held by two items; a refusal stops the run; a failure comes back to the caller.
TEST(Parallel, OrderedWindowConsumesInOrderWithinItsSlots) {
  for (const int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    tbb::task_arena arena(threads);
    arena.execute([] {
      constexpr std::size_t kItems = 500, kWindow = 6;
      std::vector<std::atomic<int>> busy(kWindow);
      std::vector<std::size_t> slot(kWindow), order;
      std::atomic<int> in_consume{0}, overlaps{0}, shared{0};
      base::parallel::ordered_window(
          kItems, kWindow,
          [&](std::size_t i) {
            // Producing item i takes slot i % 6 and consuming it gives the slot back. If item 6
            // started before item 0 was consumed, fetch_add would return 1 and count as shared.
            if (busy[i % kWindow].fetch_add(1) != 0) ++shared;
            base::parallel::for_each(1 + i % 7, [](std::size_t) {});
            slot[i % kWindow] = i;
          },
          [&](std::size_t i) {
            if (in_consume.fetch_add(1) != 0) ++overlaps;
            if (slot[i % kWindow] != i) ++shared;
            order.push_back(i);
            busy[i % kWindow].fetch_sub(1);
            in_consume.fetch_sub(1);
            return true;
          });
      EXPECT_EQ(shared, 0);
      EXPECT_EQ(overlaps, 0);
      ASSERT_EQ(order.size(), kItems);
      for (std::size_t i = 0; i < kItems; ++i) ASSERT_EQ(order[i], i);

      std::vector<std::size_t> consumed;
      std::atomic<std::size_t> produced_after{0};
      base::parallel::ordered_window(
          1000, 4,
          [&](std::size_t i) {
            // Item 15 needs the slot of item 11, which is never consumed once item 10 is refused,
            // so nothing above 14 may start.
            if (i > 10 + 4) ++produced_after;
          },
          [&](std::size_t i) {
            consumed.push_back(i);
            return i != 10;
          });
      EXPECT_EQ(consumed.size(), 11u);
      EXPECT_EQ(consumed.back(), 10u);
      EXPECT_EQ(produced_after, 0u);  // only items started within the window of item 10

      EXPECT_THROW(base::parallel::ordered_window(
                       100, 4,
                       [](std::size_t i) {
                         if (i == 7) throw std::runtime_error("item 7");
                       },
                       [](std::size_t) { return true; }),
                   std::runtime_error);
      int calls = 0;
      base::parallel::ordered_window(0, 4, [&](std::size_t) { ++calls; }, [&](std::size_t) { return ++calls > 0; });
      // With no items neither callback may run; both would raise the same counter.
      EXPECT_EQ(calls, 0);
    });
  }
}

}  // namespace
