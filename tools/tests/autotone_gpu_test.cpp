// The built-in automatic tone on the photos the fit held out, through the software GPU: with the
// measurement on (DRAVIK_AUTO_EXPO unset) and off ("0") the auto-toned render's median L* lands
// nearer the fit's goal than the untouched preset, and a darkened copy of a photo gets more
// exposure than the photo itself. Without the corpus photos (tools/corpus.sh) the test skips.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "engine/gpu/params.h"
#include "engine/gpu/tests/fixture.h"
#include "engine/xmp/xmp.h"
#include "tools/autotone.h"

namespace tools::tone {
namespace {

namespace fs = std::filesystem;

class AutoToneTest : public engine::gpu::test::GpuEngineTest {
 protected:
  void TearDown() override { unsetenv("DRAVIK_AUTO_EXPO"); }

  // The eight sliders a preset that asks for automatic tone and sets none of them gets.
  static Sliders automatic(const Image& im, bool measured) {
    if (measured) {
      unsetenv("DRAVIK_AUTO_EXPO");
    } else {
      setenv("DRAVIK_AUTO_EXPO", "0", 1);
    }
    const engine::Recipe preset = engine::xmp::parse_recipe("crs:AutoTone=\"True\"");
    const engine::Recipe r = engine::gpu::preset_recipe(preset, im.rgba, im.width, im.height);
    return {r.exposure, r.contrast, r.highlights, r.shadows,
            r.whites,   r.blacks,   r.vibrance,   r.saturation};
  }
};

TEST_F(AutoToneTest, BuiltInAutoToneBringsHeldOutPhotosTowardsTheGoal) {
  const char* list = std::getenv("DRAVIK_TRAIN_CORPUS");
  ASSERT_NE(list, nullptr);
  auto corpus = read_corpus(list);
  ASSERT_TRUE(corpus.has_value()) << corpus.error();
  const Goal goal;
  double none = 0, on = 0, off = 0;
  std::size_t n = 0;
  for (std::uint32_t p = 0; p < corpus->size(); ++p) {
    const auto& entry = (*corpus)[p];
    if (!held_out(p) || !fs::exists(entry.path)) continue;
    PrepareOptions o;
    o.variants = 1;
    o.long_side = 256;
    auto one = prepare_samples(engine, {entry}, o, {});
    ASSERT_TRUE(one.has_value()) << one.error();
    const Image photo = (*one)[0].input;
    Augment dark;
    dark.ev = -1.5f;
    const Image darker = apply_augment(photo, dark, 256);

    for (const Image* im : {&photo, &darker}) {
      const auto base = render(engine, *im, Sliders{});
      const auto with = render(engine, *im, automatic(*im, true));
      const auto without = render(engine, *im, automatic(*im, false));
      ASSERT_TRUE(base && with && without);
      none += std::abs(measure(*base).median - goal.want.median);
      on += std::abs(measure(*with).median - goal.want.median);
      off += std::abs(measure(*without).median - goal.want.median);
      ++n;
    }
    EXPECT_GT(automatic(darker, true)[0], automatic(photo, true)[0] + 0.3f) << entry.path;
    EXPECT_GT(automatic(darker, false)[0], automatic(photo, false)[0] + 0.3f) << entry.path;
  }
  if (n == 0) GTEST_SKIP() << "the corpus photos are not installed (tools/corpus.sh)";
  none /= n;
  on /= n;
  off /= n;
  RecordProperty("median_off_goal_none", std::to_string(none));
  RecordProperty("median_off_goal_measured", std::to_string(on));
  RecordProperty("median_off_goal_unmeasured", std::to_string(off));
  // The built-in tables measured 13.87 without auto tone, 5.75 measured and 5.67 unmeasured on
  // these photos and their darker copies; the bounds leave room for another GPU driver.
  EXPECT_LT(on, 0.7 * none);
  EXPECT_LT(off, 0.8 * none);
}

}  // namespace
}  // namespace tools::tone
