/*
 * Checks the planning and the filters behind the local adjustments. The plan tests turn settings
 * and render sizes into radii and enable flags, including the differences between process
 * versions. The filter tests compare the fast median, the detail removal and the guided base layer
 * with direct or full-resolution computations. Medians are compared bit for bit, because their
 * order has to be defined even for NaNs and signed zeros.
 */
#include "tovira/develop/local.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <tuple>

namespace tovira_develop::local {
namespace {

// The seed makes a run repeatable, but the standard leaves the distribution's algorithm open, so
// tests must not rely on particular values. The range includes negative samples on purpose.
Plane32f noise_plane(std::size_t w, std::size_t h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 2.0f);
  Plane32f p{std::vector<float>(w * h), w, h};
  for (float& v : p.data) v = dist(rng);
  return p;
}

// Each value switches on one layer: highlights the base, then clarity, texture and dehaze their
// own, and the mask's moire the last. The mask needs a component, since one without any is
// ignored.
KernelSettings all_layers() {
  KernelSettings s;
  s.light.highlights = -20.0;
  s.effects.clarity = 10.0;
  s.effects.texture = 10.0;
  s.effects.dehaze = 5.0;
  Mask m;
  m.components = 1;
  m.adjust.moire = 30.0;
  s.masks.push_back(m);
  return s;
}

TEST(LayerPlan, DefaultsEnableNothing) {
  const LayerPlan plan = layer_plan(KernelSettings{}, 4000.0, 6000.0, false);
  EXPECT_EQ(plan, LayerPlan{});
}

TEST(LayerPlan, RadiiFollowTheRenderSize) {
  struct Case {
    double l;
    bool cap;
    float base, clarity, texture, dehaze, moire;
    std::uint64_t median;
  };
  // Radii are fixed fractions of the first size with a lower limit. The base takes 1.5 percent: 15
  // at 1000 and 75 at 5000, which the cap holds to 24 while the other radii stay as they are. At
  // 40 the base would be 0.6 and is raised to 1; texture has its own lower limit of 0.6.
  const Case cases[] = {
      {1000.0, false, 15.0f, 12.0f, 1.8f, 20.0f, 4.0f, 2},
      {5000.0, false, 75.0f, 60.0f, 9.0f, 100.0f, 20.0f, 8},
      {5000.0, true, 24.0f, 60.0f, 9.0f, 100.0f, 20.0f, 8},
      {40.0, false, 1.0f, 1.0f, 0.6f, 1.0f, 1.0f, 0},
  };
  for (const Case& c : cases) {
    const LayerPlan p = layer_plan(all_layers(), c.l, 6000.0, c.cap);
    // The enabled fields are integers, so their sum counts the active layers.
    EXPECT_EQ(p.base.enabled + p.clarity.enabled + p.texture.enabled + p.dehaze.enabled +
                  p.moire.enabled, 5u);
    EXPECT_FLOAT_EQ(p.base.radius, c.base) << c.l;
    EXPECT_FLOAT_EQ(p.clarity.radius, c.clarity) << c.l;
    EXPECT_FLOAT_EQ(p.texture.radius, c.texture) << c.l;
    EXPECT_FLOAT_EQ(p.dehaze.radius, c.dehaze) << c.l;
    EXPECT_FLOAT_EQ(p.moire.radius, c.moire) << c.l;
    EXPECT_EQ(p.median_radius, c.median) << c.l;
    EXPECT_EQ(p.sharpen.enabled, 0u);
  }
}

TEST(LayerPlan, ProcessVersionsAndSharpening) {
  KernelSettings s;
  s.light.shadows = 30.0;
  s.detail.sharpen_amount = 40.0;
  s.process = 1;
  LayerPlan p = layer_plan(s, 1000.0, 1000.0, false);
  // Process 1 plans no median, process 2 does, and process 3 drops the texture layer and brings in
  // sharpening.
  EXPECT_EQ(p.median_radius, 0u);
  EXPECT_EQ(p.texture.enabled, 1u);
  EXPECT_EQ(p.sharpen.enabled, 0u);
  s.process = 2;
  p = layer_plan(s, 1000.0, 1000.0, false);
  EXPECT_EQ(p.median_radius, 2u);
  EXPECT_EQ(p.texture.enabled, 1u);
  s.process = 3;
  s.detail.sharpen_radius = 20.0;  // used as 10
  p = layer_plan(s, 1000.0, 2000.0, false);
  EXPECT_EQ(p.texture.enabled, 0u);
  EXPECT_EQ(p.sharpen.enabled, 1u);
  // The radius is limited to 10 and then scaled by render size over full size: 10 * 1000 / 2000 =
  // 5.
  EXPECT_FLOAT_EQ(p.sharpen.radius, 5.0f);
  s.detail.sharpen_amount = 0.0;
  EXPECT_EQ(layer_plan(s, 1000.0, 2000.0, false).sharpen.enabled, 0u);
}

TEST(LayerPlan, HiddenOrEmptyMasksEnableNothing) {
  KernelSettings s;
  Mask hidden;
  hidden.visible = false;
  hidden.components = 2;
  // On a visible mask with components these values would enable layers, so an empty plan shows
  // that both masks were skipped.
  hidden.adjust.clarity = hidden.adjust.noise = hidden.adjust.highlights = 50.0;
  Mask empty;
  empty.adjust = hidden.adjust;
  s.masks = {hidden, empty};
  EXPECT_EQ(layer_plan(s, 1000.0, 1000.0, false), LayerPlan{});
  // A NaN counts as not 0 but not as positive.
  Mask nan_mask;
  nan_mask.components = 1;
  nan_mask.adjust.noise = std::numeric_limits<double>::quiet_NaN();
  s.masks = {nan_mask};
  const LayerPlan p = layer_plan(s, 1000.0, 1000.0, false);
  // Texture asks whether noise differs from 0, which is true for a NaN; moire asks whether it is
  // positive, which is false. Rewriting either comparison would change this result.
  EXPECT_EQ(p.texture.enabled, 1u);
  EXPECT_EQ(p.moire.enabled, 0u);
}

TEST(MedianRows, AgreesWithSortingEachWindow) {
  std::mt19937 rng(4);
  // Radius 40 makes a window of 81 samples on a row of 31, so even the middle pixel reads repeated
  // edge samples.
  for (const std::uint64_t r : {0u, 1u, 3u, 12u, 40u}) {
    Plane32f p = noise_plane(31, 3, static_cast<std::uint32_t>(r));
    // Repeated values, signed zeros and NaNs take part in the order too.
    p.data[2] = p.data[5] = p.data[9];
    p.data[12] = -0.0f;
    p.data[13] = 0.0f;
    p.data[40] = std::numeric_limits<float>::quiet_NaN();
    p.data[41] = -std::numeric_limits<float>::infinity();
    const Plane32f out = median_rows(p, r);
    auto key = [](float v) {
      const auto b = std::bit_cast<std::int32_t>(v);
      // Flips the lower 31 bits of negative values so that integer order becomes a total order of
      // floats: -0.0 maps to -1 and 0.0 to 0, so -0.0 sorts first, and a positive NaN lands above
      // infinity. A plain < on floats would break std::sort once a NaN is present.
      return b ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(b >> 31) >> 1);
    };
    for (std::size_t y = 0; y < p.height; ++y) {
      for (std::ptrdiff_t x = 0; x < 31; ++x) {
        std::vector<float> w;
        for (std::ptrdiff_t k = -std::ptrdiff_t(r); k <= std::ptrdiff_t(r); ++k) {
          w.push_back(p.data[y * 31 + std::size_t(std::clamp<std::ptrdiff_t>(x + k, 0, 30))]);
        }
        std::sort(w.begin(), w.end(), [&](float a, float b) { return key(a) < key(b); });
        // The window holds 2r + 1 values, so w[r] is the median. Bits are compared because ==
        // calls -0.0 and 0.0 equal and a NaN unequal to itself.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(out.data[y * 31 + std::size_t(x)]),
                  std::bit_cast<std::uint32_t>(w[r]))
            << r << " " << x;
      }
    }
  }
  const Plane32f one{{3.5f}, 1, 1};
  EXPECT_EQ(median_rows(one, 5), one);
}

TEST(MedianHv, RowsThenColumns) {
  const Plane32f p = noise_plane(9, 13, 2);
  EXPECT_EQ(median_hv(p, 2), transpose(median_rows(transpose(median_rows(p, 2)), 2)));
  EXPECT_EQ(median_hv(p, 0), p);
  EXPECT_EQ(transpose(transpose(p)), p);
  // Wider and narrower planes (the column pass works in bands of columns), windows beyond the
  // plane's height, and repeated values, signed zeros and NaNs: bit for bit the transposed rows.
  const auto bits = [](const Plane32f& a) {
    std::vector<std::uint32_t> b;
    for (const float v : a.data) b.push_back(std::bit_cast<std::uint32_t>(v));
    return std::tuple(b, a.width, a.height);
  };
  struct Case {
    std::size_t w, h;
    std::uint64_t r;
  };
  for (const Case c : {Case{70, 41, 9}, Case{33, 5, 7}, Case{1, 17, 3}, Case{65, 1, 2}, Case{40, 30, 0}}) {
    Plane32f q = noise_plane(c.w, c.h, static_cast<std::uint32_t>(c.w + c.r));
    for (std::size_t i = 3; i < q.data.size(); i += 11) q.data[i] = q.data[i / 2];
    // The 1 by 17 plane is too small for the fixed indices up to 34, so it goes without the
    // special values.
    if (q.data.size() > 40) {
      q.data[20] = -0.0f;
      q.data[21] = 0.0f;
      q.data[33] = std::numeric_limits<float>::quiet_NaN();
      q.data[34] = -std::numeric_limits<float>::infinity();
    }
    EXPECT_EQ(bits(median_hv(q, c.r)), bits(transpose(median_rows(transpose(median_rows(q, c.r)), c.r))))
        << c.w << " x " << c.h << " r " << c.r;
  }
}

TEST(DetailFree, KeepsValuesBetweenTheTwoMedians) {
  const Plane32f p = noise_plane(40, 30, 7);
  const Plane32f out = detail_free(p, 2);
  const Plane32f fine = median_hv(p, 2);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < p.data.size(); ++i) {
    // A value is moved at most as far as its full-resolution median.
    if (out.data[i] == p.data[i]) ++kept;
    // Together the two checks confine the output to the interval between the input and its
    // full-resolution median, whichever is larger.
    EXPECT_LE(std::min(p.data[i], fine.data[i]), out.data[i]);
    EXPECT_GE(std::max(p.data[i], fine.data[i]), out.data[i]);
  }
  // Both outcomes must occur: some pixels pass through unchanged and some are moved.
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, p.data.size());
  EXPECT_EQ(detail_free(p, 0), p);
}

TEST(BaseLayer, ConstantPlaneStaysConstant) {
  const Plane32f flat{std::vector<float>(64 * 48, -1.25f), 64, 48};
  // 5.9 and 6.0 lie on either side of the switch from the full-resolution filter to the reduced
  // one, so a constant must survive both.
  for (const float radius : {2.0f, 5.9f, 6.0f, 60.0f}) {
    for (const float v : base_layer(flat, radius, 0.8f).data) ASSERT_NEAR(v, -1.25f, 1e-5f);
  }
  for (const float v : base_layer_guided(flat, 15.0f, 2, true).data) ASSERT_NEAR(v, -1.25f, 1e-5f);
}

TEST(BaseLayer, SmallRadiusIsTheFullResolutionFilter) {
  const Plane32f p = noise_plane(50, 40, 3);
  EXPECT_EQ(base_layer(p, 5.9f, 0.1f), base_layer_full(p, 5.9f, 0.1f));
  EXPECT_NE(base_layer(p, 6.0f, 0.1f), base_layer_full(p, 6.0f, 0.1f));
  // An edge survives the smoothing while the flat sides are smoothed.
  Plane32f step{std::vector<float>(60 * 20), 60, 20};
  for (std::size_t i = 0; i < step.data.size(); ++i) step.data[i] = (i % 60) < 30 ? 0.0f : 4.0f;
  const Plane32f s = base_layer_full(step, 4.0f, 0.01f);
  // Columns 27 and 32 lie within the radius of 4 from the edge at column 30. A plain box mean
  // would give about 0.89 and 3.11 there, so these bounds fail if the edge is blurred.
  EXPECT_NEAR(s.data[10 * 60 + 27], 0.0f, 0.05f);
  EXPECT_NEAR(s.data[10 * 60 + 32], 4.0f, 0.05f);
}

TEST(GuidedApply, ReducedCoefficientsMatchEnlargingThemFirst) {
  const Plane32f g = noise_plane(45, 70, 8);
  // The width grows by exactly 3, but 24 to 70 is no whole factor, so interpolation positions that
  // do not repeat evenly are tested too.
  const Plane32f a = noise_plane(15, 24, 9);
  const Plane32f b = noise_plane(15, 24, 10);
  const Plane32f out = guided_apply(g, a, b);
  const Plane32f a2 = a.resize_h(45, sandrel_raster::ResampleFilter::Bilinear)
                          .resize_v(70, sandrel_raster::ResampleFilter::Bilinear);
  const Plane32f b2 = b.resize_h(45, sandrel_raster::ResampleFilter::Bilinear)
                          .resize_v(70, sandrel_raster::ResampleFilter::Bilinear);
  for (std::size_t i = 0; i < g.data.size(); ++i) {
    // The reference enlarges both coefficient planes first and then applies a * g + b per pixel.
    // Rounding may differ between the two routes, hence a tolerance instead of equality.
    ASSERT_NEAR(out.data[i], a2.data[i] * g.data[i] + b2.data[i], 1e-5f);
  }
}

}  // namespace
}  // namespace tovira_develop::local
