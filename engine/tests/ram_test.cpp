// Runs with DRAVIK_RAM_MB=3000 in the environment.
#include <gtest/gtest.h>

#include "engine/pipeline/pipeline.h"

namespace engine {
namespace {

TEST(MemoryInfo, OverriddenByTheSwitch) {
  const auto mem = pipeline::memory_info();
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->total, 3000ull << 20);
  EXPECT_EQ(mem->available, 3000ull << 20);
}

}  // namespace
}  // namespace engine
