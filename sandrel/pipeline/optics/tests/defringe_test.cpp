/*
 * Tests colour fringe removal from its settings to the finished pixels. The first test pins how
 * settings and scale become a radius and two hue bands, the second compares the window minimum and
 * maximum with a direct search, and the last runs the whole step on a drawn edge. The OkLab
 * helpers here compute lightness and hue separately from the step, so that the test images can be
 * shown to meet its conditions before the result is judged.
 */
#include "sandrel/pipeline/optics/defringe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "sandrel/color/color.h"

namespace sandrel_pipeline::optics {
namespace {

using sandrel_develop::DevelopSettings;

// Only the purple amount is set; the green one keeps its default, which yields strength 0.
DevelopSettings purple_on(double amount) {
  DevelopSettings s;
  s.optics.defringe_purple_amount = amount;
  return s;
}

TEST(DefringeParamsTest, RadiusBandsAndStrengths) {
  EXPECT_EQ(defringe_params(purple_on(20), 1.0)->radius, 7u);
  EXPECT_EQ(defringe_params(purple_on(20), 0.25)->radius, 2u);
  EXPECT_EQ(defringe_params(purple_on(100), 1.0)->radius, 7u);
  // The radius stays between 1 and 1000000: a scale that is not a number falls to the lower end
  // and a huge one stops at the upper.
  EXPECT_EQ(defringe_params(purple_on(20), std::nan(""))->radius, 1u);
  EXPECT_EQ(defringe_params(purple_on(20), 1e12)->radius, 1000000u);
  EXPECT_FALSE(defringe_params(DevelopSettings{}, 1.0));
  // A disabled optics section gives no parameters even though the amount is set.
  DevelopSettings off = purple_on(20);
  off.disabled_sections = {"optics"};
  EXPECT_FALSE(defringe_params(off, 1.0));

  const auto p = defringe_params(purple_on(4), 1.0);
  EXPECT_EQ(p->purple.lo, 276.0f);
  EXPECT_EQ(p->purple.hi, 324.0f);
  // An amount of 4 gives half strength, while the 50 further down already reaches the full 1.0.
  EXPECT_EQ(p->purple.strength, 0.5f);
  EXPECT_EQ(p->green.lo, 138.0f);
  EXPECT_EQ(p->green.hi, 162.0f);
  EXPECT_EQ(p->green.strength, 0.0f);
  DevelopSettings swapped = purple_on(50);
  // The ends are given in reverse and come back sorted: 10 becomes 252 degrees and 90 becomes 348.
  swapped.optics.defringe_purple_hue_lo = 90;
  swapped.optics.defringe_purple_hue_hi = 10;
  EXPECT_EQ(defringe_params(swapped, 1.0)->purple.lo, 252.0f);
  EXPECT_EQ(defringe_params(swapped, 1.0)->purple.hi, 348.0f);
  EXPECT_EQ(defringe_params(swapped, 1.0)->purple.strength, 1.0f);
  // A green amount that is not a number leaves the purple one in charge and removes nothing.
  DevelopSettings nan_green = purple_on(20);
  nan_green.optics.defringe_green_amount = std::nan("");
  EXPECT_EQ(defringe_params(nan_green, 1.0)->radius, 7u);
  EXPECT_EQ(defringe_params(nan_green, 1.0)->green.strength, 0.0f);
}

TEST(DefringeMinMaxTest, SquareWindowOfEachPixel) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(0.0f, 1.0f);
  Plane32f p{std::vector<float>(9 * 7), 9, 7};
  for (float& v : p.data) v = dist(rng);
  for (bool max : {false, true}) {
    const Plane32f got = defringe_min_max(p, 2, max);
    for (std::size_t y = 0; y < 7; ++y) {
      for (std::size_t x = 0; x < 9; ++x) {
        float want = p.data[y * 9 + x];
        // The indices are unsigned, so y - 2 is formed only when y is at least 2; 6 and 8 are the
        // last row and column of the 9 x 7 plane.
        for (std::size_t j = y >= 2 ? y - 2 : 0; j <= std::min<std::size_t>(y + 2, 6); ++j) {
          for (std::size_t i = x >= 2 ? x - 2 : 0; i <= std::min<std::size_t>(x + 2, 8); ++i) {
            const float v = p.data[j * 9 + i];
            want = max ? std::max(want, v) : std::min(want, v);
          }
        }
        EXPECT_EQ(got.data[y * 9 + x], want) << x << "," << y;
      }
    }
  }
}

std::array<float, 3> oklab(const float rgb[3]) {
  const auto& ok = sandrel_color::oklab_matrices();
  float lms[3], lab[3];
  for (int k = 0; k < 3; ++k) {
    lms[k] = std::cbrt(ok.to_lms[3 * k] * rgb[0] + ok.to_lms[3 * k + 1] * rgb[1] +
                       ok.to_lms[3 * k + 2] * rgb[2]);
  }
  for (int k = 0; k < 3; ++k) {
    lab[k] = ok.to_lab[3 * k] * lms[0] + ok.to_lab[3 * k + 1] * lms[1] + ok.to_lab[3 * k + 2] * lms[2];
  }
  return {lab[0], lab[1], lab[2]};
}

float oklab_hue(const float rgb[3]) {
  const auto lab = oklab(rgb);
  // atan2 gives -180 to 180 degrees; negative angles move up by 360 so that they compare with
  // bands such as 276 to 324.
  float h = std::atan2(lab[2], lab[1]) * 180.0f / 3.14159265f;
  return h < 0 ? h + 360.0f : h;
}

// A dark left half, a bright right half and a purple column on the edge.
Rgb32f fringed(std::size_t w, std::size_t h, float bright, float tint = 1.0f) {
  Rgb32f img{sandrel_raster::FloatBuffer(3 * w * h, 0.02f), w, h};
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = w / 2; x < w; ++x) {
      for (int k = 0; k < 3; ++k) img.data[3 * (y * w + x) + k] = bright;
    }
    // The fringe is the last dark column, 7 for a width of 16. At width 1 the subtraction would
    // wrap below zero, so column 0 is taken.
    float* px = &img.data[3 * (y * w + (w > 1 ? w / 2 - 1 : 0))];
    px[0] = 0.2f * tint, px[1] = 0.02f * tint, px[2] = 0.35f * tint;
  }
  return img;
}

TEST(DefringeTest, PurpleEdgeTurnsNeutralAndFlatAreasStay) {
  const float purple[3] = {0.2f, 0.02f, 0.35f};
  const float hue = oklab_hue(purple);
  // If the drawn purple lay outside the default band, an unchanged fringe would say nothing about
  // the step.
  ASSERT_GT(hue, 276.0f);
  ASSERT_LT(hue, 324.0f);

  Rgb32f img = fringed(16, 8, 1.0f);
  const Rgb32f before = img;
  defringe(img, purple_on(20), 16.0 / 4000.0);
  // Row 3, column 7: a fringe pixel away from the top and bottom edges.
  const float* px = &img.data[3 * (3 * 16 + 7)];
  const float spread_before = 0.35f - 0.02f;
  // The channels started 0.33 apart and may now differ by less than 0.033, which is close to grey.
  EXPECT_LT(std::max({px[0], px[1], px[2]}) - std::min({px[0], px[1], px[2]}), 0.1f * spread_before);
  // Neutral pixels keep their values up to the OkLab round trip.
  for (std::size_t i = 0; i < img.data.size(); i += 3) {
    // i counts floats, so i / 3 is the pixel and its remainder by 16 the column; the fringe column
    // is meant to change.
    if (i / 3 % 16 == 7) continue;
    EXPECT_NEAR(img.data[i], before.data[i], 1e-5f) << i;
  }

  // A lightness step under 0.08 is no edge.
  Rgb32f soft = fringed(16, 8, 0.03f, 0.25f);
  float lo = 1, hi = 0;
  for (std::size_t i = 0; i < soft.data.size(); i += 3) {
    const float l = oklab(&soft.data[i])[0];
    lo = std::min(lo, l), hi = std::max(hi, l);
  }
  // The greys 0.02 and 0.03 have lightness of about 0.27 and 0.31, and the tint of 0.25 keeps the
  // purple column near them. The whole image stays under the step, so no window can hold an edge.
  ASSERT_LT(hi - lo, 0.08f);
  const Rgb32f soft_before = soft;
  defringe(soft, purple_on(20), 1.0);
  // Exact equality: without an edge the pixels do not even pick up rounding from a trip through
  // OkLab.
  EXPECT_EQ(soft, soft_before);

  // Degenerate sizes.
  Rgb32f column = fringed(1, 5, 1.0f);
  // At width 1 the purple pixel covers the whole row; the call only has to finish.
  defringe(column, purple_on(20), 1.0);
  Rgb32f empty;
  defringe(empty, purple_on(20), 1.0);
  EXPECT_TRUE(empty.data.empty());
}

}  // namespace
}  // namespace sandrel_pipeline::optics
