// The recipe dispatch over the software GPU: the house look, the faithful render and the fast
// engine's develop, and the previews made through it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/gpu/develop.h"
#include "engine/gpu/tests/fixture.h"
#include "engine/looks/preview.h"
#include "engine/pipeline/pipeline.h"
#include "engine/preset_dispatch.h"
#include "engine/xmp/xmp.h"
#include "presets/tests/nodes.h"

namespace engine::preset_norvel {
namespace {

using presets::testing::packet;

// Each test gets its own software-GPU engine, log capture and photo. The dispatch switch isn't
// part of the fixture, which neither sets nor restores it, so each test stores the value it needs
// before its first render through the dispatch.
class RecipeDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = gpu::open_mode(gpu::test::software_mode(), 3.0f, 12.0f);
    // GTEST_SKIP returns from SetUp here, so the empty result is never dereferenced, and gtest
    // then leaves out the test body.
    if (!e) GTEST_SKIP() << "no software Vulkan device: " << e.error();
    engine.engine = std::move(*e);
  }
  // Counts the captured lines that announce the preset road. Zero is how the tests below prove
  // that a render took another road silently.
  std::size_t road_lines() {
    std::size_t n = 0;
    for (const auto& l : log.snapshot()) n += l.starts_with("preset do cliente pelo Norvel") ? 1 : 0;
    return n;
  }
  // Declared before the engine, so it is destroyed after it.
  gpu::test::LogCapture log;
  gpu::LockedEngine engine;
  const pipeline::LookSource source = pipeline::RecipeSource{Recipe{}, gpu::kPresetStrengths};
  // The sides differ on purpose: a quarter turn that isn't undone shows up as 24 x 40 in the size
  // checks.
  const std::vector<std::uint8_t> px = gpu::test::random_photo(40, 24);
  const Recipe user = xmp::parse_recipe(packet("crs:Exposure2012=\"1\" crs:Contrast2012=\"20\""));
};

TEST_F(RecipeDispatch, SwitchOffTakesTheFastEngineSilently) {
  faithful_switch().store(false);
  const auto fast = gpu::develop_preset(engine, px, 40, 24, 1, user);
  ASSERT_TRUE(fast) << fast.error();
  const auto a = render_recipe(engine, source, px, 40, 24, user, 1500);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, *fast);
  // Orientation 6 swaps the sides during the develop, yet the result must come back at the stored
  // 40 x 24. Both roads get the same orientation, so the bytes can be compared directly.
  const auto fast6 = gpu::develop_preset(engine, px, 40, 24, 6, user);
  const auto b = render_recipe_ex(engine, source, px, 40, 24, 6, user, 1500);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->rgba, *fast6);
  EXPECT_EQ(b->width, 40u);
  EXPECT_EQ(b->height, 24u);
  EXPECT_EQ(road_lines(), 0u);
}

TEST_F(RecipeDispatch, TheHouseLookTakesTheBatchDevelopWhateverTheSwitch) {
  Recipe house = Recipe::vireo();
  house.exposure += 1.0f;  // the house look sets its light itself
  ASSERT_TRUE(house.matches_vireo());
  // One reference serves both switch positions. It is developed without an orientation, so the
  // orientation 6 passed to the dispatch below must not change the house look's bytes.
  const auto want = pipeline::develop_look(engine, source, px, 40, 24, *looks::find("padrao"), 0);
  ASSERT_TRUE(want) << want.error();
  for (bool on : {true, false}) {
    faithful_switch().store(on);
    const auto got = render_recipe_ex(engine, source, px, 40, 24, 6, house, 0);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->rgba, *want);
    EXPECT_EQ(got->width, 40u);
    EXPECT_EQ(got->height, 24u);
  }
  // A non-zero offset is no longer the house look.
  house.auto_offsets[0] = 0.5f;
  EXPECT_FALSE(house.matches_vireo());
  // Holds although the loop also ran with the switch on: the house look is picked before the
  // switch matters.
  EXPECT_EQ(road_lines(), 0u);
}

TEST_F(RecipeDispatch, FaithfulRendersTurnBackAndScaleToTheOutputSize) {
  faithful_switch().store(true);
  // Orientation 6: developed upright and turned back to the stored size.
  const auto full = render_recipe_ex(engine, source, px, 40, 24, 6, user, 0);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->width, 40u);
  EXPECT_EQ(full->height, 24u);
  // Differing from the fast engine's bytes shows that the faithful render answered, not the fast
  // one in its place.
  EXPECT_NE(full->rgba, *gpu::develop_preset(engine, px, 40, 24, 6, user));
  // The output size reaches the faithful render of the batch, not the previews'.
  const auto small = render_recipe_ex(engine, source, px, 40, 24, 1, user, 20);
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(std::max(small->width, small->height), 20u);
  EXPECT_EQ(small->rgba.size(), std::size_t{small->width} * small->height * 4);
  // This entry point returns bare pixels with no size beside them, so the caller can only read
  // them at the input's 40 x 24: 3840 bytes, despite the limit of 20.
  const auto preview = render_recipe(engine, source, px, 40, 24, user, 20);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->size(), px.size());
  // Three renders of the same preset with the switch on leave a single line.
  EXPECT_EQ(road_lines(), 1u);
  // One byte short of 40 x 24 x 4. The length is checked and comes back as an error value.
  const auto bad = render_recipe(engine, source, std::span(px).first(px.size() - 1), 40, 24, user, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "foto com tamanho inválido");
}

TEST_F(RecipeDispatch, ClientPreviewsKeepThePreviewSize) {
  faithful_switch().store(false);
  PreviewPhoto photo;
  photo.pixels = gpu::test::random_photo(400, 300);
  photo.width = 400;
  photo.height = 300;
  const auto r = looks::render_client_preview(engine, source, photo, user);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->image.width, 400u);
  EXPECT_EQ(r->image.height, 300u);
  // The thumbnail's longer side is 320, so 400 x 300 scales by 0.8 to 320 x 240, while the image
  // itself keeps its size.
  EXPECT_EQ(r->thumb.width, 320u);
  EXPECT_EQ(r->thumb.height, 240u);
  // With no photo to render, the call must return its message instead of an empty set of previews.
  const std::vector<std::filesystem::path> none;
  const auto missing = looks::preview_client_presets(engine, source, none, 0, std::span(&user, 1), 1400);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Foto não encontrada.");
}

TEST_F(RecipeDispatch, MasksNeverDrawnLeaveBothEnginesAsWithoutThem) {
  const std::string globals = R"(crs:Exposure2012="+0.70" crs:Contrast2012="+20")";
  for (const presets::testing::ManyMasks& c : presets::testing::many_masks_never_drawn()) {
    SCOPED_TRACE(c.what);
    const auto with = xmp::check_preset(packet(globals, c.body), "x");
    const auto drawn = xmp::check_preset(packet(globals, c.drawn), "x");
    ASSERT_TRUE(with) << with.error();
    ASSERT_TRUE(drawn) << drawn.error();
    for (const bool faithful : {true, false}) {
      faithful_switch().store(faithful);
      // Guards the comparison below: a preset with undrawn masks must still follow the switch,
      // otherwise both passes could run on the same engine and prove nothing about the other.
      EXPECT_EQ(uses_engine(*with), faithful);
      const auto a = render_recipe_ex(engine, source, px, 40, 24, 1, *with, 0);
      const auto b = render_recipe_ex(engine, source, px, 40, 24, 1, *drawn, 0);
      ASSERT_TRUE(a) << a.error();
      ASSERT_TRUE(b) << b.error();
      // Compared byte for byte, with no tolerance: a mask that is never drawn may not shift even
      // one level.
      EXPECT_EQ(a->rgba, b->rgba) << (faithful ? "faithful" : "fast");
    }
  }
}

}  // namespace
}  // namespace engine::preset_norvel
