// Runs with DRAVIK_BASE_TEST_SWITCH=primeiro in its environment (see CMakeLists.txt); each case is
// its own process, so each sees a fresh once-per-process reading.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>
#include <vector>

#include "base/env.h"

namespace {

// constinit requires constant initialisation, so the environment cannot have been read yet when a
// test begins; the first get() does that.
constinit base::env::Cached kSwitch{"DRAVIK_BASE_TEST_SWITCH"};
constinit base::env::Cached kAbsent{"DRAVIK_BASE_TEST_NEVER_SET"};

TEST(EnvCached, KeepsTheFirstReadingForTheProcess) {
  EXPECT_EQ(kSwitch.get(), "primeiro");
  ASSERT_EQ(setenv("DRAVIK_BASE_TEST_SWITCH", "segundo", 1), 0);
  EXPECT_EQ(kSwitch.get(), "primeiro");
  EXPECT_EQ(base::env::get("DRAVIK_BASE_TEST_SWITCH"), "segundo");
}

TEST(EnvCached, AnAbsentSwitchStaysAbsent) {
  // Finding nothing counts as a reading too, so the setenv below no longer changes the answer.
  EXPECT_EQ(kAbsent.get(), std::nullopt);
  ASSERT_EQ(setenv("DRAVIK_BASE_TEST_NEVER_SET", "1", 1), 0);
  EXPECT_EQ(kAbsent.get(), std::nullopt);
}

TEST(EnvCached, ReadsOnceUnderConcurrentFirstUse) {
  ASSERT_EQ(setenv("DRAVIK_BASE_TEST_SWITCH", "primeiro", 1), 0);
  static base::env::Cached local{"DRAVIK_BASE_TEST_SWITCH"};
  std::vector<const std::optional<std::string>*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes its own element and the joins come before the reads, so the vector needs
    // no lock.
    threads.emplace_back([&, i] { seen[i] = &local.get(); });
  }
  for (auto& t : threads) t.join();
  for (const auto* s : seen) {
    // Equal addresses show that all threads were given the same stored reading, not merely equal
    // strings.
    EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(*s, "primeiro");
  }
}

}  // namespace
