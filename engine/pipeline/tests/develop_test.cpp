#include "engine/pipeline/develop.h"

#include <gtest/gtest.h>

namespace engine::pipeline {
namespace {

TEST(DevelopStep, Sizes) {
  EXPECT_EQ(delta_size(30, 40), (Size{8, 10}));
  EXPECT_EQ(delta_size(6000, 4000), (Size{1500, 1000}));
  EXPECT_EQ(delta_size(35, 1), (Size{8, 8}));
  EXPECT_EQ(size_at_long_edge(2000, 1333, 3500), (Size{3500, 2333}));
  EXPECT_EQ(size_at_long_edge(4000, 6000, 1500), (Size{1000, 1500}));
  EXPECT_EQ(size_at_long_edge(6000, 1, 1500), (Size{1500, 1}));
  EXPECT_FALSE(size_at_long_edge(1500, 1000, 1500));
  EXPECT_FALSE(size_at_long_edge(1500, 1000, 0));
  EXPECT_FALSE(size_at_long_edge(0, 1000, 1500));
}

TEST(DevelopStep, ModelVectorAndDevelopValues) {
  const auto none = recipe::model_vector(0.0f, 1.0f);
  for (int i = 0; i < 21; ++i) EXPECT_FLOAT_EQ(none[i], 5.0f * i);
  EXPECT_FLOAT_EQ(none[21], 3.009f);
  EXPECT_FLOAT_EQ(none[22], 1.0108f);
  const auto full = recipe::model_vector(1.0f, 0.0f);
  EXPECT_FLOAT_EQ(full[1], 4.962f);
  EXPECT_FLOAT_EQ(full[21], 0.0f);
  EXPECT_FLOAT_EQ(full[22], 1.0f);
  const LookSpec* vivo = looks::find("vivo");
  ASSERT_NE(vivo, nullptr);
  const auto v = develop_values(*vivo);
  // blend, midtones, contrast, chroma, fade, the four shadow/highlight values, then the last three
  EXPECT_EQ(v, (std::array<float, 12>{1, 0.5f, 1.14f, 1.22f, 0, 0, 0, 0, 0.8f, 0.6f, 0, 0}));
}

}  // namespace
}  // namespace engine::pipeline
