/*
 * Tests the row kernels of several steps directly, with inputs small enough to work out by hand.
 * The fringe kernel receives its lightness windows and OkLab image ready-made, so each pixel can
 * be given its own edge or flat surroundings. The other tests cover the hue band's fade, red-eye
 * correction, affine sampling and the two passes of the window minimum and maximum.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "sandrel/color/color.h"
#include "sandrel/pipeline/optics/defringe_rows.h"
#include "sandrel/pipeline/geometry/rows.h"
#include "sandrel/pipeline/redeye/eyes.h"

namespace sandrel_pipeline {
namespace {

std::array<float, 3> to_lab(float r, float g, float b) {
  const auto& ok = sandrel_color::oklab_matrices();
  std::array<float, 3> lms{};
  for (int k = 0; k < 3; ++k) lms[k] = std::cbrt((ok.to_lms[3 * k] * r + ok.to_lms[3 * k + 1] * g) + ok.to_lms[3 * k + 2] * b);
  std::array<float, 3> lab{};
  for (int k = 0; k < 3; ++k) lab[k] = (ok.to_lab[3 * k] * lms[0] + ok.to_lab[3 * k + 1] * lms[1]) + ok.to_lab[3 * k + 2] * lms[2];
  return lab;
}

TEST(HueWeight, FullInsideFadingOverEightDegreesAcrossZero) {
  struct Case {
    float hue, lo, hi, want;
  };
  // With the band 280 to 320, hue 324 is 4 of the 8 fading degrees outside and gets 0.5. Hue 2 is
  // also 4 degrees past 358, counted across zero.
  for (const Case& c : {Case{300, 280, 320, 1}, Case{320, 280, 320, 1}, Case{328, 280, 320, 0},
                        Case{324, 280, 320, 0.5f}, Case{2, 350, 358, 0.5f}, Case{354, 350, 358, 1}}) {
    EXPECT_NEAR(optics::hue_weight(c.hue, c.lo, c.hi), c.want, 1e-5f) << c.hue;
  }
}

TEST(DefringeRows, DesaturatesFringeEdgesOnly) {
  // Pixel 0 purple on an edge, 1 purple on a flat area, 2 neutral on an edge, 3 green on an edge.
  const std::array<std::array<float, 3>, 4> colours{{{0.4f, 0.05f, 0.6f}, {0.4f, 0.05f, 0.6f},
                                                      {0.3f, 0.3f, 0.3f}, {0.05f, 0.5f, 0.05f}}};
  Rgb32f img{{}, 4, 1}, lab{{}, 4, 1};
  for (const auto& c : colours) {
    img.data.insert(img.data.end(), c.begin(), c.end());
    const auto l = to_lab(c[0], c[1], c[2]);
    lab.data.insert(lab.data.end(), l.begin(), l.end());
  }
  // The angle is turned into degrees and brought into 0 to 360, the range in which bands are
  // given.
  const float hue0 = std::fmod(std::atan2(lab.data[2], lab.data[1]) * 57.29578f + 360.0f, 360.0f);
  // The spread hi - lo marks the edges: 0.8 for pixels 0, 2 and 3, but only 0.05 for pixel 1.
  const Plane32f lo{{0.1f, 0.5f, 0.1f, 0.1f}, 4, 1}, hi{{0.9f, 0.55f, 0.9f, 0.9f}, 4, 1};
  const optics::FringeBand purple{1.0f, hue0 - 10.0f, hue0 + 10.0f};
  // Strength 0 means the green pixel must stay although it lies on a clear edge.
  const optics::FringeBand green{0.0f, 100.0f, 160.0f};
  const Rgb32f before = img;
  optics::defringe_rows(img, lo, hi, lab, purple, green);
  // Full strength on a clear edge removes the chroma: a grey of the same lightness.
  EXPECT_NEAR(img.data[0], img.data[1], 1e-3f);
  EXPECT_NEAR(img.data[0], img.data[2], 1e-3f);
  EXPECT_NEAR(to_lab(img.data[0], img.data[1], img.data[2])[0], lab.data[0], 1e-4f);
  // Floats 3 to 11 are pixels 1 to 3, which must match bit for bit and not merely closely.
  for (std::size_t i = 3; i < 12; ++i) EXPECT_EQ(img.data[i], before.data[i]) << i;
}

TEST(EyeRows, HumanPetAndCatchlight) {
  using redeye::EyeK;
  Rgb32f img{{0.8f, 0.1f, 0.2f, 0.8f, 0.1f, 0.2f}, 2, 1};
  // The eye is centred on pixel 0, whose centre is (0.5, 0.5), with radius 0.5; pixel 1 is a full
  // pixel away.
  const std::vector<EyeK> human{{0.5f, 0.5f, 0.5f, 0.0f, false, std::nullopt}};
  redeye::eye_rows(img, human);
  // 0.15 is the mean of green 0.1 and blue 0.2, so the strong red no longer counts.
  EXPECT_FLOAT_EQ(img.data[0], 0.15f);
  EXPECT_FLOAT_EQ(img.data[1], 0.15f);
  EXPECT_FLOAT_EQ(img.data[2], 0.15f);
  EXPECT_EQ(img.data[3], 0.8f);  // far outside the pupil
  const std::array<float, 3> white{1.0f, 1.0f, 1.0f};
  const EyeK pet{5.5f, 5.5f, 3.0f, 0.0f, true, std::nullopt};
  // Pixel (5, 5) has its centre exactly on the eye's, where the correction is not faded. White has
  // no red excess, yet the pet eye darkens it.
  for (const float v : redeye::eye_pixel(white, 5, 5, std::span(&pet, 1))) EXPECT_NEAR(v, 0.04f, 1e-7f);
  const EyeK lit{5.5f, 5.5f, 3.0f, 0.5f, true, redeye::Catchlight{6.5f, 5.5f, 4.0f}};
  const auto c = redeye::eye_pixel(white, 5, 5, std::span(&lit, 1));
  for (const float v : c) EXPECT_NEAR(v, 0.9f, 1e-6f);
  // A neutral pixel in a human eye is left alone.
  const std::array<float, 3> grey{0.3f, 0.3f, 0.3f};
  // Pixel (0, 0) is at the centre of the human eye, so it is spared for its colour and not for its
  // place.
  EXPECT_EQ(redeye::eye_pixel(grey, 0, 0, human), grey);
}

TEST(SampleAffineRows, IdentityReproducesAndEdgesClamp) {
  const Rgb32f src{{0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3}, 2, 2};
  Rgb32f same{sandrel_raster::FloatBuffer(12, 0.0f), 2, 2};
  // Equal offsets of zero put each output centre on a source centre, so interpolation adds no
  // rounding.
  geometry::sample_affine_rows(same, src, {1, 0, 0, 1, 0, 0});
  EXPECT_EQ(same, src);
  Rgb32f shifted{sandrel_raster::FloatBuffer(12, 0.0f), 2, 2};
  geometry::sample_affine_rows(shifted, src, {1, 0, 0, 1, 0.5, 5.0});
  EXPECT_EQ(shifted.data[0], 2.5f);  // halfway along the bottom row (clamped below the image)
  // x = 1.5 lies beyond the last column and clamps to it, giving 3.
  EXPECT_EQ(shifted.data[3], 3.0f);
}

}  // namespace
}  // namespace sandrel_pipeline

namespace sandrel_pipeline {
namespace {

TEST(DefringeMinMaxRows, WindowAlongRowsAndTransposedColumns) {
  const Plane32f src{{3, 1, 4, 1, 5, 9, 2, 6}, 4, 2};
  Plane32f lo{std::vector<float>(8), 4, 2}, hi{std::vector<float>(8), 4, 2};
  optics::defringe_min_max_rows_a(lo, src, 1, false);
  optics::defringe_min_max_rows_a(hi, src, 1, true);
  // The rows 3 1 4 1 and 5 9 2 6 are filtered apart: the last value of the first is 1 and the 5
  // that follows it in memory has no part in it.
  EXPECT_EQ(lo.data, (std::vector<float>{1, 1, 1, 1, 5, 2, 2, 2}));
  EXPECT_EQ(hi.data, (std::vector<float>{3, 4, 4, 4, 9, 9, 9, 6}));
  const Plane32f columns{{3, 5, 1, 9, 4, 2, 1, 6}, 2, 4};  // the transposed source
  Plane32f t{std::vector<float>(8), 2, 4};
  optics::defringe_min_max_rows_b(t, columns, 3, true);
  // The second pass also runs along rows, which are columns of the original, and its result stays
  // transposed. Radius 3 exceeds the width of 2, so both entries of a row get its maximum.
  EXPECT_EQ(t.data, (std::vector<float>{5, 5, 9, 9, 4, 4, 6, 6}));
}

}  // namespace
}  // namespace sandrel_pipeline
