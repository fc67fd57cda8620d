// With DRAVIK_V2_DETAIL=1 (set for this process) the parametric reduction factor is fixed at 4.
#include <gtest/gtest.h>

#include "engine/gpu/develop.h"

namespace {

TEST(ReductionFactorV2Detail, FixedAtFour) {
  EXPECT_EQ(engine::gpu::delta_factor(100, 50), 4u);
  EXPECT_EQ(engine::gpu::delta_factor(100000, 1), 4u);
  EXPECT_EQ(engine::gpu::look_factor(7008, 4672), 4u);
  EXPECT_EQ(engine::gpu::look_factor(10, 10), 4u);
}

}  // namespace
