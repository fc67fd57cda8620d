/*
 * Tests the path from a photo to its upright correction on synthetic images: the grey analysis
 * plane, the key that identifies an analysis, and the plan built from the cached result. Uniform
 * images serve where no lines should be found, tilted stripes where a known angle must come back.
 * The cache outlives a single call and is looked up by key alone, so the order of lookups and
 * analyses within a test matters.
 */
#include "sandrel/pipeline/upright/analyse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace sandrel_pipeline::upright {
namespace {

using sandrel_develop::DevelopSettings;
using sandrel_develop::UprightMode;
using sandrel_raster::Plane32f;
using sandrel_raster::Rgb32f;

Rgb32f flat(std::size_t w, std::size_t h, float v) { return Rgb32f{sandrel_raster::FloatBuffer(3 * w * h, v), w, h}; }

// Dark ground with bright, slightly blurred lines tilted by `degrees` from the horizontal.
Rgb32f tilted_lines(std::size_t w, std::size_t h, double degrees) {
  Rgb32f img = flat(w, h, 0.05f);
  const double t = std::tan(degrees * std::numbers::pi / 180.0);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      for (int k = 1; k <= 5; ++k) {
        // Line k crosses the middle column at k sixths of the height; with y downwards a positive
        // angle makes it fall to the right.
        const double line = static_cast<double>(h) * k / 6.0 + t * (static_cast<double>(x) - w / 2.0);
        const double d = std::fabs(static_cast<double>(y) + 0.5 - line);
        if (d < 2.0) {
          for (int c = 0; c < 3; ++c) img.data[3 * (y * w + x) + c] = static_cast<float>(0.05 + 0.8 * (1.0 - d / 2.0));
        }
      }
    }
  }
  return img;
}

TEST(AnalysisImage, SizeScaleAndClamp) {
  const SourceMeta none;
  const DevelopSettings s;
  struct Row {
    std::size_t w, h;
    sandrel_develop::Orientation o;
    std::size_t pw, ph;
  };
  // The longer side becomes 64 and the other follows: 60 * 64 / 100 = 38.4 gives 38. Rotate90
  // swaps the sides, and a 1 x 1 photo is enlarged.
  const Row rows[] = {
      {100, 100, sandrel_develop::Orientation::Normal, 64, 64},
      {100, 60, sandrel_develop::Orientation::Normal, 64, 38},
      {60, 100, sandrel_develop::Orientation::Normal, 38, 64},
      {100, 60, sandrel_develop::Orientation::Rotate90, 38, 64},
      {1, 1, sandrel_develop::Orientation::Normal, 64, 64},
  };
  for (const Row& r : rows) {
    DevelopSettings o = s;
    o.orientation = r.o;
    const Plane32f p = analysis_image(flat(r.w, r.h, 0.5f), none, o, 64);
    EXPECT_EQ(p.width, r.pw) << r.w << "x" << r.h;
    EXPECT_EQ(p.height, r.ph) << r.w << "x" << r.h;
    // A uniform photo sits at its own 99th percentile: 1 everywhere.
    for (const float v : p.data) ASSERT_NEAR(v, 1.0f, 1e-5f);
  }
  // The geometry and crop of the settings play no part; negative values count as 0.
  Rgb32f img = tilted_lines(80, 60, 4.0);
  DevelopSettings moved = s;
  moved.crop.geometry.rect = {0.2, 0.2, 0.6, 0.7};
  moved.crop.geometry.angle = 10.0;
  moved.crop.flip_h = true;
  moved.geometry.rotate = 5.0;
  moved.geometry.upright = UprightMode::Full;
  EXPECT_EQ(analysis_image(img, none, moved, 64), analysis_image(img, none, s, 64));
  Rgb32f negative = img;
  // A step of 7 over three interleaved channels hits each channel in turn, so single channels go
  // negative rather than whole pixels.
  for (std::size_t i = 0; i < negative.data.size(); i += 7) negative.data[i] = -negative.data[i];
  Rgb32f zeroed = negative;
  for (float& v : zeroed.data) v = std::max(v, 0.0f);
  EXPECT_EQ(analysis_image(negative, none, s, 64), analysis_image(zeroed, none, s, 64));
  // One bright pixel lies above the 99th percentile and is capped at 1.5 before the gamma; a NaN
  // pixel gives 0.
  Rgb32f spots = flat(20, 10, 0.1f);
  // One pixel of 200 is 0.5 percent, so the 99th percentile stays at 0.1 and this pixel's 100 /
  // 0.1 = 1000 meets the cap. The output keeps the 20 x 10 size, so pixel indices carry over.
  for (int c = 0; c < 3; ++c) spots.data[c] = 100.0f;
  for (int c = 0; c < 3; ++c) spots.data[3 * 55 + c] = NAN;
  const Plane32f p = analysis_image(spots, none, s, 20);
  ASSERT_EQ(p.width, 20u);
  EXPECT_NEAR(p.data[0], std::pow(1.5f, 0.41666666f), 1e-5f);
  EXPECT_EQ(p.data[55], 0.0f);
  EXPECT_NEAR(p.data[199], 1.0f, 1e-5f);
}

TEST(AnalysisKey, LensSettingsAndPixelsOnly) {
  const Rgb32f img = tilted_lines(64, 48, 2.0);
  const SourceMeta none;
  DevelopSettings s;
  const std::uint64_t key = analysis_key(img, none, s);
  DevelopSettings other = s;
  other.light.exposure = 1.5;
  other.geometry.upright = UprightMode::Level;
  other.crop.geometry.angle = 3.0;
  EXPECT_EQ(analysis_key(img, none, other), key);
  DevelopSettings lens = s;
  lens.optics.distortion = 20.0;
  EXPECT_NE(analysis_key(img, none, lens), key);
  DevelopSettings turned = s;
  turned.orientation = sandrel_develop::Orientation::Rotate180;
  EXPECT_NE(analysis_key(img, none, turned), key);
  // The lens values are untouched here; switching the section off must change the key by itself.
  DevelopSettings off = s;
  off.disabled_sections = {"optics"};
  EXPECT_NE(analysis_key(img, none, off), key);
  SourceMeta with_lens;
  // Even default lens data must change the key by being present.
  with_lens.lens = optics::EmbeddedLens{};
  EXPECT_NE(analysis_key(img, with_lens, s), key);
  Rgb32f changed = img;
  changed.data[0] += 0.25f;
  // The key need not depend on every pixel, so the test does not assume which ones count: changes
  // pile up pixel by pixel until the key differs, and it fails if none has an effect.
  bool any_sampled_change = analysis_key(changed, none, s) != key;
  for (std::size_t i = 0; i < changed.data.size() && !any_sampled_change; i += 3) {
    changed.data[i] += 0.5f;
    any_sampled_change = analysis_key(changed, none, s) != key;
  }
  EXPECT_TRUE(any_sampled_change);
}

TEST(UprightPlan, LevelsTiltedLinesThroughTheCache) {
  const Rgb32f img = tilted_lines(256, 192, 3.0);
  const SourceMeta none;
  DevelopSettings s;
  // Off and guided answer the identity without analysing.
  EXPECT_TRUE(plan(img, none, s, UprightMode::Off).is_identity());
  EXPECT_TRUE(plan(img, none, s, UprightMode::Guided).is_identity());
  // Must come before the Level plan below, which fills the cache under this key.
  EXPECT_FALSE(cached_analysis(analysis_key(img, none, s)));

  const optics::Homography h = plan(img, none, s, UprightMode::Level);
  // The first column of a rotation holds its cosine and sine, so this recovers the angle. Lines
  // tilted by 3 degrees need a turn of -3.
  const double turn = std::atan2(h.m[3], h.m[0]) * 180.0 / std::numbers::pi;
  EXPECT_NEAR(turn, -3.0, 0.3);
  const std::optional<UprightAnalysis> kept = cached_analysis(analysis_key(img, none, s));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->horizontal_lines.empty());
  // Settings that differ outside the lens corrections reuse the analysis.
  DevelopSettings other = s;
  other.effects.clarity = 30.0;
  EXPECT_EQ(analyse(img, none, other).horizontal_lines, kept->horizontal_lines);
}

TEST(UprightPlan, NinthAnalysisEvictsTheFirst) {
  const SourceMeta none;
  const DevelopSettings s;
  std::vector<std::uint64_t> keys;
  for (int i = 0; i < 9; ++i) {
    // Brightness rises from 0.1 to 0.5 so that the keys differ; the first is exactly 0.1f, which
    // the repeat at the end relies on.
    const Rgb32f img = flat(24, 16, 0.1f + 0.05f * static_cast<float>(i));
    keys.push_back(analysis_key(img, none, s));
    const UprightAnalysis a = analyse(img, none, s);
    EXPECT_FALSE(a.vertical);
    // A uniform photo yields no lines, yet its empty result must still take a cache slot.
    EXPECT_TRUE(a.horizontal_lines.empty());
  }
  EXPECT_FALSE(cached_analysis(keys[0]));
  // Eight entries remain. Looking them up from oldest to newest leaves keys[1] next to go even if
  // a lookup were to renew an entry.
  for (int i = 1; i < 9; ++i) EXPECT_TRUE(cached_analysis(keys[i])) << i;
  // Analysed again, the first photo goes back in and pushes out the next oldest.
  analyse(flat(24, 16, 0.1f), none, s);
  EXPECT_TRUE(cached_analysis(keys[0]));
  EXPECT_FALSE(cached_analysis(keys[1]));
}

}  // namespace
}  // namespace sandrel_pipeline::upright
