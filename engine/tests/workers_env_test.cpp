#include <gtest/gtest.h>

#include "engine/pipeline/gate.h"

namespace engine::pipeline {
namespace {

// DRAVIK_WORKERS is " +12 " for this process: it counts at level 0 only.
TEST(WorkerPlanSwitch, ReplacesTheCountAtLevelZero) {
  EXPECT_EQ(plan_workers(8, std::nullopt, 0).workers, 12u);
  EXPECT_EQ(plan_workers(8, std::nullopt, 1).workers, 2u);
  EXPECT_EQ(plan_workers(8, std::nullopt, 2).workers, 1u);
}

}  // namespace
}  // namespace engine::pipeline

namespace engine::pipeline {
namespace {

// DRAVIK_RAM_MB is " +2048 " for this process.
TEST(WorkerPlanSwitch, MemoryFromTheSwitch) {
  const auto mem = memory_info();
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->total, 2048ull << 20);
  EXPECT_EQ(mem->available, 2048ull << 20);
  EXPECT_EQ(plan_workers(8, mem, 0).budget, 966'367'641u);
}

}  // namespace
}  // namespace engine::pipeline
