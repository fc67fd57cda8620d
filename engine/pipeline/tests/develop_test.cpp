#include "engine/pipeline/develop.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <cstdint>
#include <vector>

#include "engine/gpu/grid.h"
#include "engine/gpu/tests/fixture.h"
#include "engine/gpu/times.h"
#include "engine/looks/looks.h"
#include "engine/model.h"
#include "platform/gpu/testing.h"

namespace engine::pipeline {
namespace {

// A model of an all-zero weight set, which predicts the identity grid; none if it cannot be built.
std::optional<LookSource> identity_source() {
  const std::vector<std::byte> zeros(model::kBaseValues * 4);
  const std::span<const std::byte> blobs[] = {zeros};
  auto ensemble = model::build_ensemble(blobs);
  if (!ensemble) return std::nullopt;
  return condition::EnsembleHandle(std::make_shared<const model::Ensemble>(std::move(*ensemble)));
}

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

// A photo handed over to the develop (it goes as soon as the GPU holds it, staged or, where the
// staging memory is refused, uploaded from the photo itself) develops as the same photo only
// read does, with the house delta and detail and without.
TEST(DevelopStep, AHandedOverPhotoDevelopsAsOneOnlyRead) {
  auto opened = gpu::open_mode(gpu::test::software_mode(), 3.0f, 12.0f);
  if (!opened) GTEST_SKIP() << "no software Vulkan device: " << opened.error();
  gpu::LockedEngine engine;
  engine.engine = std::move(*opened);
  const auto identity = identity_source();
  ASSERT_TRUE(identity.has_value());
  const LookSource& source = *identity;
  LookSpec plain = *looks::find("padrao");
  plain.shadow_delta = plain.detail = plain.local_contrast = 0;
  const std::vector<std::uint8_t> px = gpu::test::random_photo(40, 24);
  const LookSpec* const house = looks::find("padrao");
  for (const LookSpec* look : {house, static_cast<const LookSpec*>(&plain)}) {
    // Read in place (where the device imports host memory), staged, or copied under the lock
    // once staging is refused.
    for (const char* way : {"in place", "staged", "refused"}) {
      const std::string_view w = way;
      SCOPED_TRACE(::testing::Message() << look->shadow_delta << " " << way);
      platform_gpu::testing::import_host_memory(engine.engine.device, w == "in place");
      const auto read = develop_look(engine, source, px, 40, 24, *look, 0);
      ASSERT_TRUE(read) << read.error();
      if (w == "refused") {
        platform_gpu::testing::inject(engine.engine.device,
                                      platform_gpu::testing::Fault::RefuseStaging);
      }
      std::vector<std::uint8_t> handed = px;
      const auto taken = develop_look(engine, source, std::move(handed), 40, 24, *look, 0);
      ASSERT_TRUE(taken) << taken.error();
      EXPECT_EQ(*taken, *read);
    }
  }
}

// The grid stages a batch makes ahead from its look and export size are the ones its photos
// develop with: each look's first photo (one larger than the export size by a quarter, or at
// its own size) finds its pipeline made and makes none.
TEST(DevelopStep, TheStagesMadeAheadServeTheBatchsFirstPhoto) {
  const auto identity = identity_source();
  ASSERT_TRUE(identity.has_value());
  const LookSource& source = *identity;
  LookSpec plain = *looks::find("padrao");
  plain.shadow_delta = plain.detail = plain.local_contrast = 0;
  const LookSpec night = looks::night(*looks::find("padrao"));
  struct Case {
    const char* name;
    LookSpec look;
    std::uint32_t long_edge;
  };
  const Case cases[] = {
      {"padrao, own size", *looks::find("padrao"), 0},
      {"padrao, reduced", *looks::find("padrao"), 24},
      {"vivo, reduced", *looks::find("vivo"), 24},
      {"dramatico, own size", *looks::find("dramatico"), 0},
      {"night, reduced", night, 24},
      {"no delta nor detail, reduced", plain, 24},
  };
  const std::vector<std::uint8_t> px = gpu::test::random_photo(40, 30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = gpu::open_mode(gpu::test::software_mode(), 3.0f, 12.0f);
    if (!opened) GTEST_SKIP() << "no software Vulkan device: " << opened.error();
    gpu::LockedEngine engine;
    engine.engine = std::move(*opened);
    const gpu::GridStages stages = batch_grid_stages(c.look, c.long_edge != 0);
    gpu::prepare_stage_pipelines(engine.engine, std::span(&stages, 1));
    const std::uint64_t made_ahead = gpu::times().pipelines_made.load();
    const auto out = develop_look(engine, source, px, 40, 30, c.look, c.long_edge);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(gpu::times().pipelines_made.load(), made_ahead);
  }
}

}  // namespace
}  // namespace engine::pipeline
