// One-setting presets on both engines, the faithful render and the fast engine's develop, on one
// small synthetic photo: each setting must move its measure the same way on both, by a size within
// a stated factor of the other engine's, against each engine's own render of a neutral preset.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/gpu/tests/fixture.h"
#include "engine/preset_dispatch.h"
#include "engine/xmp/xmp.h"
#include "presets/tests/nodes.h"

namespace engine::preset_norvel {
namespace {

using presets::testing::packet;

constexpr std::uint32_t kW = 120, kH = 80;

// Lightness rising left to right, the hue turning top to bottom at a moderate chroma, and 10-pixel
// tiles a little lighter or darker than their neighbours for local contrast.
std::vector<std::uint8_t> table_photo() {
  std::vector<std::uint8_t> px(std::size_t{kW} * kH * 4, 255);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      const double l = 0.08 + 0.84 * x / (kW - 1) + (((x / 10 + y / 10) % 2) ? 0.05 : -0.05);
      const double h = 6.2831853 * y / kH;
      const double c = 0.16 * std::min(l, 1.0 - l) / 0.5;
      const double rgb[3] = {l + c * std::cos(h), l + c * std::cos(h - 2.0943951),
                             l + c * std::cos(h + 2.0943951)};
      std::uint8_t* p = &px[(std::size_t{y} * kW + x) * 4];
      for (int ch = 0; ch < 3; ++ch) {
        p[ch] = static_cast<std::uint8_t>(std::lround(std::clamp(rgb[ch], 0.0, 1.0) * 255.0));
      }
    }
  }
  return px;
}

double luma_at(const std::vector<std::uint8_t>& px, std::size_t i) {
  return 0.299 * px[i * 4] + 0.587 * px[i * 4 + 1] + 0.114 * px[i * 4 + 2];
}

enum class Measure {
  Lightness,   // mean luma
  Brightest,   // mean luma of the pixels brightest in the photo (a fifth of them)
  Darkest,     // mean luma of the darkest fifth
  Spread,      // brightest fifth minus darkest fifth
  WarmCool,    // mean red minus blue
  Chroma,      // mean of the largest minus the smallest channel
  Local,       // mean distance of luma from its 5 x 5 neighbourhood's mean
  Corner,      // the four 10 x 10 corners' mean luma minus the centre's
};

// The pixel indexes of the photo's brightest and darkest fifths, by its own luma.
struct Fifths {
  std::vector<std::size_t> bright, dark;
};

Fifths fifths(const std::vector<std::uint8_t>& photo) {
  std::vector<std::size_t> order(std::size_t{kW} * kH);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return luma_at(photo, a) < luma_at(photo, b); });
  const std::size_t n = order.size() / 5;
  return {std::vector(order.end() - static_cast<std::ptrdiff_t>(n), order.end()),
          std::vector(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n))};
}

double mean_luma(const std::vector<std::uint8_t>& px, const std::vector<std::size_t>& at) {
  double s = 0;
  for (std::size_t i : at) s += luma_at(px, i);
  return s / static_cast<double>(at.size());
}

double block_luma(const std::vector<std::uint8_t>& px, std::uint32_t x0, std::uint32_t y0) {
  double s = 0;
  for (std::uint32_t y = y0; y < y0 + 10; ++y) {
    for (std::uint32_t x = x0; x < x0 + 10; ++x) s += luma_at(px, std::size_t{y} * kW + x);
  }
  return s / 100;
}

double measure(Measure m, const std::vector<std::uint8_t>& px, const Fifths& f) {
  const std::size_t n = std::size_t{kW} * kH;
  double s = 0;
  switch (m) {
    case Measure::Lightness:
      for (std::size_t i = 0; i < n; ++i) s += luma_at(px, i);
      return s / static_cast<double>(n);
    case Measure::Brightest: return mean_luma(px, f.bright);
    case Measure::Darkest: return mean_luma(px, f.dark);
    case Measure::Spread: return mean_luma(px, f.bright) - mean_luma(px, f.dark);
    case Measure::WarmCool:
      for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(px[i * 4]) - static_cast<double>(px[i * 4 + 2]);
      return s / static_cast<double>(n);
    case Measure::Chroma:
      for (std::size_t i = 0; i < n; ++i) {
        const auto [lo, hi] = std::minmax({px[i * 4], px[i * 4 + 1], px[i * 4 + 2]});
        s += static_cast<double>(hi) - static_cast<double>(lo);
      }
      return s / static_cast<double>(n);
    case Measure::Local: {
      std::size_t count = 0;
      for (std::uint32_t y = 2; y + 2 < kH; ++y) {
        for (std::uint32_t x = 2; x + 2 < kW; ++x) {
          double box = 0;
          for (int j = -2; j <= 2; ++j) {
            for (int i = -2; i <= 2; ++i) box += luma_at(px, (y + j) * std::size_t{kW} + (x + i));
          }
          s += std::abs(luma_at(px, std::size_t{y} * kW + x) - box / 25);
          ++count;
        }
      }
      return s / static_cast<double>(count);
    }
    case Measure::Corner: {
      const double corners = (block_luma(px, 0, 0) + block_luma(px, kW - 10, 0) + block_luma(px, 0, kH - 10) +
                              block_luma(px, kW - 10, kH - 10)) / 4;
      return corners - block_luma(px, kW / 2 - 5, kH / 2 - 5);
    }
  }
  return 0;
}

// A preset of one setting and the measure it moves. With a factor, both engines move the measure
// the same way and neither by more than that factor times the other; without one (0), the measure
// stays within kSteady levels on both.
struct Row {
  const char* attrs;
  Measure measure;
  double factor;
};

constexpr double kFactor = 5;   // the engines' own tables and constants differ by up to this
constexpr double kSteady = 4;   // levels of 255
constexpr double kMoves = 0.25;  // the least change that counts as a move on either engine

class PresetEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = gpu::open_mode(gpu::test::software_mode(), 3.0f, 12.0f);
    if (!e) GTEST_SKIP() << "no software Vulkan device: " << e.error();
    engine.engine = std::move(*e);
  }
  void TearDown() override { faithful_switch().store(true); }

  std::vector<std::uint8_t> render(bool faithful, const std::string& attrs) {
    faithful_switch().store(faithful);
    const Recipe r = xmp::parse_recipe(packet(attrs));
    const auto out = render_recipe_ex(engine, source, photo, kW, kH, 1, r, 0);
    EXPECT_TRUE(out) << attrs << ": " << (out ? "" : out.error());
    if (!out) return photo;
    EXPECT_EQ(out->width, kW);
    EXPECT_EQ(out->height, kH);
    return out->rgba;
  }

  gpu::test::LogCapture log;
  gpu::LockedEngine engine;
  const pipeline::LookSource source = pipeline::RecipeSource{Recipe{}, gpu::kPresetStrengths};
  const std::vector<std::uint8_t> photo = table_photo();
};

// Left out, because the engines' own tables and constants set them further apart than any factor
// worth stating: a Kelvin temperature on a JPEG (fast about a tenth of the faithful change), texture
// (fast about a fiftieth) and the blue band's luminance on this photo (faithful under 1 level, fast
// about 5).
TEST_F(PresetEngines, EachSettingMovesBothEnginesAlike) {
  const std::vector<Row> rows = {
      {"crs:Exposure2012=\"1\"", Measure::Lightness, kFactor},
      {"crs:Exposure2012=\"-1\"", Measure::Lightness, kFactor},
      {"crs:Contrast2012=\"50\"", Measure::Spread, kFactor},
      {"crs:Highlights2012=\"-60\"", Measure::Brightest, kFactor},
      {"crs:Shadows2012=\"60\"", Measure::Darkest, kFactor},
      {"crs:Whites2012=\"50\"", Measure::Brightest, kFactor},
      {"crs:Blacks2012=\"-50\"", Measure::Darkest, kFactor},
      {"crs:IncrementalTemperature=\"30\"", Measure::WarmCool, kFactor},
      {"crs:IncrementalTemperature=\"-30\"", Measure::WarmCool, kFactor},
      {"crs:Saturation=\"-60\"", Measure::Chroma, kFactor},
      {"crs:Saturation=\"-60\"", Measure::Lightness, 0},
      {"crs:Saturation=\"60\"", Measure::Chroma, kFactor},
      {"crs:Saturation=\"60\"", Measure::Lightness, 0},
      {"crs:Vibrance=\"50\"", Measure::Chroma, kFactor},
      // The fast engine's clarity is clamped to a small local difference: a sixth of the other's.
      {"crs:Clarity2012=\"50\"", Measure::Local, 8},
      {"crs:PostCropVignetteAmount=\"-30\"", Measure::Corner, kFactor},
      {"crs:PostCropVignetteAmount=\"-30\" crs:PostCropVignetteMidpoint=\"35\"", Measure::Corner, kFactor},
      {"crs:PostCropVignetteAmount=\"-100\" crs:PostCropVignetteFeather=\"100\"", Measure::Corner, kFactor},
      {"crs:ConvertToGrayscale=\"True\"", Measure::Chroma, kFactor},
      {"crs:Dehaze=\"40\"", Measure::Spread, kFactor},
      {"crs:SaturationAdjustmentBlue=\"-60\"", Measure::Chroma, kFactor},
      {"crs:ParametricHighlights=\"-50\"", Measure::Brightest, kFactor},
      {"crs:SplitToningHighlightHue=\"45\" crs:SplitToningHighlightSaturation=\"60\"", Measure::WarmCool, kFactor},
      {"crs:Vibrance=\"-50\"", Measure::Chroma, kFactor},
      {"crs:Vibrance=\"-50\"", Measure::Lightness, 0},
      {"crs:Vibrance=\"50\"", Measure::Lightness, 0},
  };
  const Fifths f = fifths(photo);
  const std::string neutral = "crs:Exposure2012=\"0\"";
  const auto base_faithful = render(true, neutral);
  const auto base_fast = render(false, neutral);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.attrs);
    const double faithful = measure(row.measure, render(true, row.attrs), f) - measure(row.measure, base_faithful, f);
    const double fast = measure(row.measure, render(false, row.attrs), f) - measure(row.measure, base_fast, f);
    std::printf("%-72s measure %d: faithful %+7.2f fast %+7.2f\n", row.attrs, static_cast<int>(row.measure),
                faithful, fast);
    if (row.factor == 0) {
      EXPECT_LE(std::abs(faithful), kSteady);
      EXPECT_LE(std::abs(fast), kSteady);
      continue;
    }
    EXPECT_GE(std::abs(faithful), kMoves);
    EXPECT_GE(std::abs(fast), kMoves);
    EXPECT_GT(faithful * fast, 0) << "the engines move it opposite ways";
    EXPECT_LE(std::abs(faithful), row.factor * std::abs(fast));
    EXPECT_LE(std::abs(fast), row.factor * std::abs(faithful));
  }
}

}  // namespace
}  // namespace engine::preset_norvel
