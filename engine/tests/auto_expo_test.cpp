/*
 * Follows automatic exposure from pixels to recipe: the grid of cells, the statistics measured
 * over it, the switch that turns measuring on, the fitted correction of the automatic settings and
 * their merge with a preset. The photos are synthetic, flat or two-toned, so that the expected
 * statistics can be worked out by hand. DRAVIK_AUTO_EXPO belongs to the whole process, so a test
 * that needs measuring on clears it first.
 */
#include "engine/auto_expo.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "engine/model.h"
#include "engine/xmp/xmp.h"
#include "sandrel/color/transfer.h"

namespace engine {
namespace {

// One value fills all four channels and alpha is then set back to 255. The cast keeps the product
// of the sides out of 32-bit arithmetic.
std::vector<std::uint8_t> fill(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4, v);
  for (std::size_t p = 3; p < px.size(); p += 4) px[p] = 255;
  return px;
}

// Alpha is left as it was. Nothing checks the bounds, so x must stay below w and y below the
// height of the photo.
void set_pixel(std::vector<std::uint8_t>& px, std::uint32_t w, std::uint32_t x, std::uint32_t y,
               std::uint8_t v) {
  const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 4;
  px[i] = px[i + 1] = px[i + 2] = v;
}

TEST(AutoExpo, DecodeTableIsTheSrgbFormula) {
  const auto& t = sandrel_color::transfer::srgb8_decode_table();
  for (int i = 0; i < 256; ++i) {
    const float v = static_cast<float>(i) / 255.0f;
    const float want = v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
    // The comparison is exact, so the table has to come from the same single-precision steps; a
    // last-bit difference already fails.
    EXPECT_EQ(t[static_cast<std::size_t>(i)], want) << i;
  }
  EXPECT_EQ(t[0], 0.0f);
  EXPECT_EQ(t[255], 1.0f);
  // Code 5 is on the linear part: 5 / 255 = 0.0196 is below 0.04045, and divided by 12.92 gives
  // 0.0015176. Code 254 checks the power part.
  EXPECT_NEAR(t[5], 0.0015176f, 1e-7);
  EXPECT_NEAR(t[254], 0.99110f, 1e-5);
}

TEST(AutoExpo, CellGrid) {
  // The longer side is cut to 1,024 cells and the other follows in proportion, rounded: 4,000 x
  // 1,024 / 6,000 = 682.7 gives 683. A small photo is not enlarged, a side that would round to 0
  // keeps one cell (3,000 x 1), and a zero side empties the whole grid.
  const struct {
    std::uint32_t w, h, across, down;
  } rows[] = {{6000, 4000, 1024, 683}, {1024, 768, 1024, 768}, {640, 480, 640, 480},
              {4000, 6000, 683, 1024}, {1, 1, 1, 1},            {3000, 1, 1024, 1},
              {0, 10, 0, 0}};
  for (const auto& r : rows) {
    const auto g = auto_expo::cell_grid(r.w, r.h);
    EXPECT_EQ(g.across, r.across) << r.w << "x" << r.h;
    EXPECT_EQ(g.down, r.down) << r.w << "x" << r.h;
  }
}

TEST(AutoExpo, MeasureLargePhoto) {
  // 6,000 x 4,000, left half white: the 1,024 cells across split exactly at column 512.
  const std::uint32_t w = 6000, h = 4000;
  auto px = fill(w, h, 0);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w / 2; ++x) {
      const std::size_t i = (y * w + x) * 4;
      px[i] = px[i + 1] = px[i + 2] = 255;
    }
  const auto s = auto_expo::measure(px, w, h).values;
  EXPECT_FLOAT_EQ(s[21], 0.5f);  // M >= 0.98
  EXPECT_FLOAT_EQ(s[22], 0.5f);
  EXPECT_FLOAT_EQ(s[23], 0.5f);
  EXPECT_FLOAT_EQ(s[24], 0.5f);  // the black half
  EXPECT_FLOAT_EQ(s[25], 0.5f);
  EXPECT_FLOAT_EQ(s[0], 1.0f);   // 90 % of Y
  EXPECT_FLOAT_EQ(s[16], 0.0f);  // 0.1 % of Y
  // The offset is added to the average of one half and the logarithm taken last. Averaging the
  // logarithms of white and black instead would give about -4.6.
  EXPECT_NEAR(s[29], std::log(0.5 + 0.0001), 1e-6);
}

TEST(AutoExpo, MeasureEdgeCases) {
  // All black.
  const auto black = auto_expo::measure(fill(64, 48, 0), 64, 48).values;
  for (std::size_t i = 0; i <= 20; ++i) EXPECT_EQ(black[i], 0.0f) << i;
  EXPECT_EQ(black[24], 1.0f);
  // This is the logarithm of the offset alone, ln(0.0001); without the offset a black photo would
  // give minus infinity.
  EXPECT_NEAR(black[29], -9.2103f, 1e-4);
  EXPECT_NEAR(black[30], -9.2103f, 1e-4);

  // One pixel wide or high: no central cell.
  for (const auto& [w, h] : {std::pair{1u, 50u}, std::pair{50u, 1u}}) {
    const auto s = auto_expo::measure(fill(w, h, 255), w, h).values;
    EXPECT_EQ(s[26], 0.0f);
    EXPECT_EQ(s[27], 0.0f);
    EXPECT_EQ(s[28], 0.0f);
    EXPECT_EQ(s[0], 1.0f);
  }

  // 2 x 2: the one central cell is the top-left pixel.
  auto px = fill(2, 2, 0);
  set_pixel(px, 2, 0, 0, 255);
  const auto two = auto_expo::measure(px, 2, 2).values;
  EXPECT_EQ(two[26], 1.0f);
  EXPECT_EQ(two[28], 1.0f);
  EXPECT_FLOAT_EQ(two[23], 0.25f);

  // A mid grey: percentiles on the square-root bins.
  const auto grey = auto_expo::measure(fill(10, 10, 128), 10, 10).values;
  const float y = sandrel_color::transfer::srgb8_decode_table()[128];
  // Reproduces the rounding to a bin: code 128 decodes to about 0.2159, its root times 4,095 is
  // 1,902.6, so bin 1,903 is used and squares back to about 0.2160. In a flat photo each
  // percentile falls in that one bin.
  const float b = std::round(std::sqrt(y) * 4095.0f) / 4095.0f;
  EXPECT_FLOAT_EQ(grey[5], b * b);
  EXPECT_FLOAT_EQ(grey[13], b * b);
  EXPECT_FLOAT_EQ(grey[27], b * b);
  EXPECT_EQ(grey[21], 0.0f);

  // Unusable photos give zeros.
  EXPECT_EQ(auto_expo::measure(fill(4, 4, 9), 4, 5), auto_expo::ExposureStats{});
  EXPECT_EQ(auto_expo::measure({}, 0, 0), auto_expo::ExposureStats{});
}

TEST(AutoExpo, CellSampling) {
  // 12,288 x 1: 1,024 cells of 12 columns, 6 of them sampled (columns 0, 2, .., 10 of the cell).
  // A white pixel at column 1 of every cell is never seen, one at column 2 always.
  const std::uint32_t w = 12288, h = 1;
  auto odd = fill(w, h, 0);
  auto even = fill(w, h, 0);
  for (std::uint32_t c = 0; c < w; c += 12) {
    set_pixel(odd, w, c + 1, 0, 255);
    set_pixel(even, w, c + 2, 0, 255);
  }
  EXPECT_EQ(auto_expo::measure(odd, w, h).values[0], 0.0f);
  const auto s = auto_expo::measure(even, w, h).values;
  // Samples are averaged in linear light, where white is 1 and black 0. Averaging the 8-bit codes
  // first and decoding afterwards would give only about 0.024.
  EXPECT_NEAR(s[0], 1.0f / 6.0f, 2e-3);  // every cell: one white sample in six
}

TEST(AutoExpo, ApplyIfEnabled) {
  const auto px = fill(40, 30, 100);
  unsetenv("DRAVIK_AUTO_EXPO");
  const auto on = auto_expo::apply_if_enabled(px, 40, 30, true);
  EXPECT_TRUE(on.measured);
  EXPECT_EQ(on.stats, auto_expo::measure(px, 40, 30));
  EXPECT_EQ(on.model_input, model::prepare_input(px, 40, 30));
  EXPECT_FALSE(auto_expo::apply_if_enabled(px, 40, 30, false).measured);

  // Only the exact text "0" turns measuring off; "00" and " 0" below leave it on. The model input
  // is still prepared and must equal the one made with measuring on.
  setenv("DRAVIK_AUTO_EXPO", "0", 1);
  const auto off = auto_expo::apply_if_enabled(px, 40, 30, true);
  EXPECT_FALSE(off.measured);
  EXPECT_EQ(off.model_input, on.model_input);
  setenv("DRAVIK_AUTO_EXPO", "00", 1);
  EXPECT_TRUE(auto_expo::apply_if_enabled(px, 40, 30, true).measured);
  setenv("DRAVIK_AUTO_EXPO", " 0", 1);
  EXPECT_TRUE(auto_expo::apply_if_enabled(px, 40, 30, true).measured);
  unsetenv("DRAVIK_AUTO_EXPO");

  const auto empty = auto_expo::apply_if_enabled({}, 0, 30, true);
  EXPECT_FALSE(empty.measured);
  // A photo without pixels still yields an input of full length, filled with zeros, so its size
  // does not depend on the photo.
  EXPECT_EQ(empty.model_input, std::vector<float>(model::kInputSize, 0.0f));
  EXPECT_FALSE(auto_expo::apply_if_enabled(px, 40, 31, true).measured);  // buffer short
}

// The fitted correction, as the trainer generates it (tools/README.md).
constexpr std::array<std::array<float, model::kFeatureCount + auto_expo::kStatCount>, 8>
    kCorrection =
#include "engine/auto_expo_weights.inc"
    ;

TEST(AutoExpo, CorrectionAddsBiasAndWeightsWithinItsLimits) {
  const std::vector<float> grey(model::kInputSize, 0.5f);
  const auto base = xmp::auto_settings(grey);
  const auto stats = auto_expo::measure(fill(8, 8, 128), 8, 8);
  const auto v = auto_expo::corrected_settings(grey, &stats);
  const auto s = model::image_features(grey);
  constexpr float kBias[8] = {1.0997169f, -0.52230877f, -11.957234f, 5.7243457f,
                              6.7559843f, -16.70441f,   11.076383f,  1.6888146f};
  // The eight columns run in the order used by the recipe test below: exposure, contrast,
  // highlights, shadows, whites, blacks, vibrance, saturation. kLimit bounds the correction, kLo
  // and kHi the final setting.
  constexpr float kLimit[8] = {0.6f, 3.0f, 40.0f, 40.0f, 50.0f, 25.0f, 10.0f, 6.0f};
  constexpr float kLo[8] = {-1.5f, -30.0f, -100.0f, 0.0f, -50.0f, -60.0f, -20.0f, -20.0f};
  constexpr float kHi[8] = {2.0f, 40.0f, 40.0f, 100.0f, 80.0f, 30.0f, 40.0f, 30.0f};
  // Rebuilds the sum independently, features first and statistics after them, as the weights are
  // laid out. It is limited before being added to the base, and the result is limited again. For k
  // = 6 the bias of 11.08 alone exceeds 10, so with no other terms just 10 would be added.
  for (std::size_t k = 0; k < 8; ++k) {
    float x = kBias[k];
    for (std::size_t i = 0; i < model::kFeatureCount; ++i) x += kCorrection[k][i] * s[i];
    for (std::size_t i = 0; i < auto_expo::kStatCount; ++i) {
      x += kCorrection[k][model::kFeatureCount + i] * stats.values[i];
    }
    const float want = std::clamp(base[k] + std::clamp(x, -kLimit[k], kLimit[k]), kLo[k], kHi[k]);
    EXPECT_FLOAT_EQ(v[k], want) << k;
  }
  // Without statistics there is no correction at all, not even the bias.
  EXPECT_EQ(auto_expo::corrected_settings(grey, nullptr), base);
}

TEST(AutoExpo, AutoToneKeepsPresetValues) {
  const auto px = fill(32, 32, 128);
  Recipe r;
  r.auto_tone = true;
  r.exposure = 0.7f;
  r.contrast = 12.0f;
  // Marks exposure and contrast as set by the preset. These two keep their own value plus the
  // offset, while the other six take the automatic value plus the offset.
  r.keys_present[0] = true;  // exposure
  r.keys_present[1] = true;  // contrast
  r.auto_offsets = {0.1f, 1, 2, 3, 4, 5, 6, 7};
  unsetenv("DRAVIK_AUTO_EXPO");
  const auto photo = auto_expo::apply_if_enabled(px, 32, 32, true);
  ASSERT_TRUE(photo.measured);
  const auto autos = auto_expo::corrected_settings(photo.model_input, &photo.stats);
  const Recipe out = auto_expo::auto_tone(r, photo);
  EXPECT_FLOAT_EQ(out.exposure, 0.7f + 0.1f);
  EXPECT_FLOAT_EQ(out.contrast, 12.0f + 1);
  EXPECT_FLOAT_EQ(out.highlights, autos[2] + 2);
  EXPECT_FLOAT_EQ(out.shadows, autos[3] + 3);
  EXPECT_FLOAT_EQ(out.whites, autos[4] + 4);
  EXPECT_FLOAT_EQ(out.blacks, autos[5] + 5);
  EXPECT_FLOAT_EQ(out.vibrance, autos[6] + 6);
  EXPECT_FLOAT_EQ(out.saturation, autos[7] + 7);
  EXPECT_EQ(out.import_cache, r.import_cache);  // a clone shares the import

  // Not measured: the starting point alone.
  auto_expo::ExposureResult unmeasured = photo;
  unmeasured.measured = false;
  const auto base = xmp::auto_settings(photo.model_input);
  EXPECT_FLOAT_EQ(auto_expo::auto_tone(r, unmeasured).blacks, base[5] + 5);

  // Without auto_tone only the offsets apply.
  r.auto_tone = false;
  r.blacks = -3;
  const Recipe plain = auto_expo::auto_tone(r, photo);
  // The preset's own -3 plus the offset 5 gives 2. Highlights start from the recipe's default of
  // 0, so only the offset is left.
  EXPECT_FLOAT_EQ(plain.blacks, -3 + 5);
  EXPECT_FLOAT_EQ(plain.highlights, 2);
}

}  // namespace
}  // namespace engine
