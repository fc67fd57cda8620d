#include "base/progress.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace {

using base::progress::Counts;

// Steps and the processor mark go to the counts this thread holds at the time; the counts held
// before a scope come back after it, and a thread handed none tells nobody.
TEST(Progress, StepsAndWorkGoToTheCountsOfTheThread) {
  Counts outer, inner;
  base::progress::step();  // nobody watches: nothing to count
  {
    const base::progress::Watched watching_outer(&outer);
    base::progress::step();
    {
      std::optional<base::progress::CpuWork> work(std::in_place);
      EXPECT_EQ(outer.cpu_work.load(), 1u);
      const base::progress::Watched watching_inner(&inner);
      base::progress::step();
      EXPECT_EQ(base::progress::watching(), &inner);
      work.reset();
      EXPECT_EQ(outer.cpu_work.load(), 0u) << "the mark comes off where it went on";
      EXPECT_EQ(inner.cpu_work.load(), 0u);
    }
    EXPECT_EQ(base::progress::watching(), &outer);
    std::thread([] { base::progress::step(); }).join();
  }
  EXPECT_EQ(base::progress::watching(), nullptr);
  EXPECT_EQ(outer.steps.load(), 1u);
  EXPECT_EQ(inner.steps.load(), 1u);
}

TEST(Progress, AfterStepRunsOnTheWorkingThreadWithTheCounts) {
  Counts counts;
  std::thread::id seen;
  std::uint64_t steps_seen = 0;
  counts.after_step = [&](Counts& c) {
    seen = std::this_thread::get_id();
    steps_seen = c.steps.load();
  };
  std::thread::id worker;
  std::thread([&] {
    worker = std::this_thread::get_id();
    const base::progress::Watched watched(&counts);
    base::progress::step();
    base::progress::step();
  }).join();
  EXPECT_EQ(seen, worker);
  EXPECT_EQ(steps_seen, 2u);
}

}  // namespace
