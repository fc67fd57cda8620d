#include "sandrel/raw/hotpixel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <cstdlib>
#include <random>
#include <tuple>
#include <vector>

#include "sandrel/raw/tests/mosaic_fixture.h"

namespace {

using sandrel_raw::OpenedRaw;
using sandrel_raw_test::at;
namespace hotpixel = sandrel_raw::hotpixel;

// 108 x 108 RGGB at 200 whose active area is the whole image: an inner region of 100 x 100.
OpenedRaw flat() { return sandrel_raw_test::flat_mosaic(108, 108, 200); }

// The same with deterministic noise of up to +-12 raw units.
OpenedRaw noisy() {
  OpenedRaw raw = flat();
  std::uint32_t state = 12345;
  for (std::uint16_t& v : *raw.samples.u16()) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<std::uint16_t>(188 + (state >> 16) % 25);
  }
  return raw;
}

TEST(HotPixel, NeighbourTableOfABayerPattern) {
  const auto table = hotpixel::neighbour_table(tovira_raw::CfaPattern::from_name("RGGB"));
  ASSERT_EQ(table.size(), 4u);
  const std::vector<hotpixel::Offset> red{{0, -2}, {-2, 0}, {2, 0}, {0, 2}, {-2, -2}, {2, -2}, {-2, 2}, {2, 2}};
  const std::vector<hotpixel::Offset> green{{-1, -1}, {1, -1}, {-1, 1}, {1, 1}, {0, -2}, {-2, 0}, {2, 0}, {0, 2}};
  EXPECT_EQ(table[0].same, red);
  EXPECT_EQ(table[1].same, green);
  EXPECT_EQ(table[2].same, green);
  EXPECT_EQ(table[3].same, red);
}

// Eight values, as a Bayer photosite's same-colour neighbours are, take their own road: their
// median is the sorted list's, bit for bit, over lists drawn with repeats from values whose order
// a plain comparison gets wrong or leaves open (zeros of both signs, infinities, NaN of both signs).
TEST(HotPixel, MedianOfEightIsTheTotalOrderSortsMiddle) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float pool[] = {-std::numeric_limits<float>::infinity(), -3.5f, -1.0f, -0.0f, 0.0f,
                        std::numeric_limits<float>::denorm_min(), 1.0f, 1.0f + 1e-7f, 200.0f,
                        65535.0f, std::numeric_limits<float>::infinity(), nan, -nan};
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pool) - 1);
  for (int trial = 0; trial < 20000; ++trial) {
    std::vector<float> values(8);
    for (float& v : values) v = pool[pick(rng)];
    std::vector<float> sorted = values;
    std::sort(sorted.begin(), sorted.end(), [](float a, float b) { return std::strong_order(a, b) < 0; });
    const float expected = (sorted[3] + sorted[4]) * 0.5f;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(hotpixel::median(values)), std::bit_cast<std::uint32_t>(expected))
        << trial;
  }
}

TEST(HotPixel, OneHotPhotositeGetsTheRoundedMedian) {
  for (OpenedRaw raw : {flat(), noisy()}) {
    at(raw, 50, 50) = 5000;
    OpenedRaw expected = raw;
    // The median of its eight red neighbours, rounded.
    std::vector<float> reds;
    for (auto [dx, dy] : std::vector<std::pair<int, int>>{{0, -2}, {-2, 0}, {2, 0}, {0, 2}, {-2, -2}, {2, -2}, {-2, 2}, {2, 2}})
      reds.push_back(at(raw, 50 + dx, 50 + dy));
    at(expected, 50, 50) = static_cast<std::uint16_t>(std::round(hotpixel::median(reds)));

    EXPECT_EQ(hotpixel::remove(raw, 0.002), 1u);
    EXPECT_EQ(raw.samples, expected.samples);
  }
}

// The candidates are the photosites above every same-colour neighbour by more than five noise
// units at their neighbours' median, wherever they stand: at the region's first and last
// columns and rows, beside a neighbour that ties them, at the top of the range; on a Bayer and an
// X-Trans pattern, over regions whose first column falls on different columns of the pattern.
TEST(HotPixel, CandidatesAreThePhotositesFarAboveTheirNeighbours) {
  for (const bool xtrans : {false, true})
    for (const hotpixel::Region region :
         {hotpixel::Region{4, 104, 4, 104}, hotpixel::Region{5, 103, 5, 102}}) {
      OpenedRaw raw = noisy();
      if (xtrans) raw.cfa = sandrel_raw::CfaPattern::standard_xtrans();
      const std::vector<std::tuple<int, int, std::uint16_t>> planted{
          {4, 4, 3000},    {103, 4, 3000},  {4, 103, 65535}, {103, 103, 2500}, {5, 50, 4000},
          {50, 5, 4000},   {40, 40, 3000},  {42, 40, 3000},  {60, 61, 3000},   {61, 62, 3000},
          {70, 70, 65535}, {71, 71, 65535}, {20, 21, 900},   {102, 30, 60000}, {30, 102, 60000},
          // Brighter photosites of another colour at places that other cells' lists hold, in a
          // row's first 32 columns, its middle and its last few: they stop no candidate.
          {6, 12, 3000},   {7, 13, 5000},   {50, 20, 3000},  {51, 21, 5000},   {102, 10, 3000},
          {103, 11, 5000}, {101, 15, 3000}, {102, 16, 5000}};
      for (const auto& [x, y, v] : planted) at(raw, x, y) = v;
      const auto table = hotpixel::neighbour_table(*raw.cfa);
      const hotpixel::View view{*raw.samples.u16(), raw.width, table, raw.cfa->width, raw.cfa->height};
      const hotpixel::NoiseModel model{0.5f, 20.0f};
      const float black = 0.0f;
      std::vector<hotpixel::HotPixelFix> want;
      std::vector<float> scratch;
      for (std::uint64_t y = region.y0; y < region.y1; ++y)
        for (std::uint64_t x = region.x0; x < region.x1; ++x) {
          const float s = view.at(x, y);
          const float peak = hotpixel::same_colour_values(view, x, y, scratch);
          const float med = hotpixel::median(scratch);
          if (s > peak && s - peak > 5.0f * hotpixel::sigma(model, black, med))
            want.push_back({x, y, static_cast<std::uint16_t>(std::round(med))});
        }
      EXPECT_GE(want.size(), 6u);
      EXPECT_EQ(hotpixel::find_candidates(view, region, black, model), want)
          << (xtrans ? "X-Trans" : "Bayer") << ", region from " << region.x0;
    }
}

TEST(HotPixel, ABrightSpotIsRealLight) {
  OpenedRaw raw = flat();
  for (std::uint64_t y = 50; y < 52; ++y)
    for (std::uint64_t x = 50; x < 52; ++x) at(raw, x, y) = 5000;
  const OpenedRaw before = raw;
  EXPECT_EQ(hotpixel::remove(raw, 0.002), 0u);
  EXPECT_EQ(raw.samples, before.samples);
}

TEST(HotPixel, TheLimitIsAllOrNothing) {
  // Twenty isolated hot red photosites fit the limit of 0.002 x 100 x 100; twenty-one do not.
  const auto planted = [](int n) {
    OpenedRaw raw = flat();
    for (int i = 0; i < n; ++i) at(raw, 10 + (i % 7) * 12, 10 + (i / 7) * 12) = 5000;
    return raw;
  };
  OpenedRaw twenty = planted(20);
  EXPECT_EQ(hotpixel::remove(twenty, 0.002), 20u);
  EXPECT_EQ(at(twenty, 10, 10), 200);

  for (double strength : {0.002, 0.0, double(NAN)}) {
    OpenedRaw raw = planted(strength == 0.002 ? 21 : 1);
    const OpenedRaw before = raw;
    EXPECT_EQ(hotpixel::remove(raw, strength), 0u) << strength;
    EXPECT_EQ(raw.samples, before.samples) << strength;
  }
}

TEST(HotPixel, RefusedInputsAreLeftAlone) {
  const struct {
    const char* what;
    void (*change)(OpenedRaw&);
  } cases[] = {
      {"no pattern", [](OpenedRaw& r) { r.cfa.reset(); }},
      {"f32 samples", [](OpenedRaw& r) { r.samples = tovira_raw::Samples::zeros_f32(108 * 108); }},
      {"three samples a pixel", [](OpenedRaw& r) { r.samples_per_pixel = 3; }},
      {"pattern wider than 16",
       [](OpenedRaw& r) { r.cfa = tovira_raw::CfaPattern{std::vector<std::uint8_t>(17, 1), 17, 1, 0, 0}; }},
      {"active area 15 wide", [](OpenedRaw& r) { r.active_area = {0, 0, 15, 108}; }},
      {"active area beyond the image", [](OpenedRaw& r) { r.active_area = {1, 0, 108, 108}; }},
      {"a colour with too few of its own",
       [](OpenedRaw& r) { r.cfa = tovira_raw::CfaPattern{{0, 1, 1, 1, 1, 1, 1, 1, 2}, 3, 3, 0, 0}; }},
      {"no noise bin of 64 samples", [](OpenedRaw& r) { r.active_area = {40, 40, 16, 16}; }},
      {"NaN black", [](OpenedRaw& r) { r.black = tovira_raw::CellLevels::uniform(NAN); }},
  };
  for (const auto& c : cases) {
    OpenedRaw raw = flat();
    at(raw, 50, 50) = 5000;
    c.change(raw);
    const OpenedRaw before = raw;
    EXPECT_EQ(hotpixel::remove(raw, 0.002), 0u) << c.what;
    EXPECT_EQ(raw.samples, before.samples) << c.what;
  }
}

TEST(HotPixel, TheBorderIsNeverInspected) {
  OpenedRaw raw = flat();
  at(raw, 2, 50) = 5000;  // three photosites inside the active area's edge
  EXPECT_EQ(hotpixel::remove(raw, 0.002), 0u);
  EXPECT_EQ(at(raw, 2, 50), 5000);
}

// A grid row's samples are each photosite's own, bit for bit (its value and its neighbours' peak
// below the near-white level, the level, deviation and bin from the median of its list), under a
// Bayer pattern and the 6 x 6 one (whose lists of other lengths take the scalar road), for regions
// whose rows end at every distance from a step of eight photosites, with values about the
// near-white level, 0 and the top of the range.
TEST(HotPixel, GridRowIsEachPhotositesOwnSample) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> pick(0, 99);
  std::uniform_int_distribution<int> noise(0, 900);
  for (const tovira_raw::CfaPattern& cfa :
       {tovira_raw::CfaPattern::from_name("RGGB"), tovira_raw::CfaPattern::standard_xtrans()}) {
    const std::uint64_t w = 131, h = 9;
    std::vector<std::uint16_t> samples(w * h);
    for (std::uint16_t& v : samples) {
      const int k = pick(rng);
      v = static_cast<std::uint16_t>(k < 2    ? 0
                                     : k == 2 ? 65535
                                     : k < 13 ? 3250 + noise(rng) % 100  // about the near-white level
                                              : 2000 + noise(rng));
    }
    const auto table = hotpixel::neighbour_table(cfa);
    const hotpixel::View view{samples, w, table, cfa.width, cfa.height};
    const float black = 512.0f, range = 3100.0f, near_white = black + 0.9f * range;
    for (std::uint64_t x0 = 2; x0 < 8; ++x0)
      for (std::uint64_t x1 = 100; x1 < w - 2; x1 += 3) {
        const hotpixel::Region region{x0, x1, 2, h - 2};
        for (std::uint64_t y = 2; y < h - 2; ++y) {
          std::vector<hotpixel::GridSample> got;
          hotpixel::grid_row(view, region, y, black, range, near_white, got);
          std::vector<hotpixel::GridSample> want;
          std::vector<float> scratch;
          for (std::uint64_t x = x0; x < x1; x += hotpixel::kGridStep) {
            const float s = view.at(x, y);
            const float peak = hotpixel::same_colour_values(view, x, y, scratch);
            if (!(s < near_white) || !(peak < near_white)) continue;
            const float med = hotpixel::median(scratch);
            const float level = med - black;
            const float bin = 32.0f * std::sqrt(std::max(level, 0.0f) / range);
            want.push_back({level, std::fabs(s - med),
                            !(bin > 0.0f) ? 0u : bin >= 31.0f ? 31u : static_cast<std::size_t>(bin)});
          }
          ASSERT_FALSE(want.empty());
          ASSERT_EQ(got, want) << cfa.width << " columns, row " << y << ", columns " << x0 << " to " << x1;
        }
      }
  }
}

TEST(HotPixel, FlatFrameGivesAFlatModel) {
  OpenedRaw raw = flat();
  const auto table = hotpixel::neighbour_table(*raw.cfa);
  const hotpixel::View view{*raw.samples.u16(), raw.width, table, 2, 2};
  const auto model = hotpixel::fit_noise_model(view, {4, 104, 4, 104}, 0.0f, 65535.0f);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->a, 0.0f);
  EXPECT_EQ(model->b, 0.0f);
  EXPECT_EQ(hotpixel::sigma({0.0f, 0.5f}, 0.0f, 100.0f), 1.0f);
}

// Runs the repair in a fresh process with the switch as given and exits 0 when it repaired one
// photosite; its standard error is the report.
void repair_in_child(const char* profile) {
  if (profile) setenv("SANDREL_PROFILE", profile, 1);
  else unsetenv("SANDREL_PROFILE");
  OpenedRaw raw = flat();
  at(raw, 50, 50) = 5000;
  std::exit(hotpixel::remove(raw, 0.002) == 1 ? 0 : 1);
}

TEST(HotPixelReport, PrintedUnderTheSwitchOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string rows = "    " + std::string("   200    200    200    200    200    200    200\n    ") +
                           "   200    200    200    200    200    200    200\n    " +
                           "   200    200    200    200    200    200    200\n    " +
                           "   200    200    200   5000    200    200    200\n    " +
                           "   200    200    200    200    200    200    200\n    " +
                           "   200    200    200    200    200    200    200\n    " +
                           "   200    200    200    200    200    200    200\n";
  const std::string report =
      "  hot pixels: noise σ² = 0.000·L + 0.0 (σ at 0: 1.0, at 1 %: 1.0), 1 candidates, 0 real light\n"
      "  hot pixels: photosites by (s - max neighbour) / σ, 0..11+: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]\n"
      "  bright at (50, 50), colour 0, s 5000, median 200, lit false:\n" +
      rows + "  bright photosites in dark surroundings: 1\n";
  EXPECT_EXIT(repair_in_child(""), testing::ExitedWithCode(0), testing::Eq(report));
  EXPECT_EXIT(repair_in_child(nullptr), testing::ExitedWithCode(0), testing::Eq(""));
}

}  // namespace

namespace {

// An ISO 400 frame: 14-bit levels (black 512, white 16383), twenty bands 32 photosites wide from
// black to 60 % of the range, left to right, with noise of variance 0.25 L + 23 (4.8 at black),
// 16 warm red photosites of +100 at black and, when asked, a patch clipped at white over a
// quarter of the frame.
OpenedRaw iso400(bool clipped_patch) {
  constexpr std::uint64_t w = 640, h = 480;
  std::mt19937 rng(400);
  const auto normal = [&rng] {
    const double u = (rng() + 1.0) / 4294967297.0, v = rng() / 4294967296.0;
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
  };
  OpenedRaw raw = sandrel_raw_test::mosaic(w, h, "RGGB", [&](std::uint64_t x, std::uint64_t) {
    const double level = 0.6 * 15871.0 * static_cast<double>(x / 32) / 19.0;
    const double s = 512.0 + level + std::sqrt(0.25 * level + 23.04) * normal();
    return static_cast<std::uint16_t>(std::clamp(std::round(s), 0.0, 16383.0));
  });
  raw.white = {16383.0f};
  raw.black = tovira_raw::CellLevels::uniform(512.0f);
  for (int i = 0; i < 16; ++i) at(raw, 8 + 4 * (i % 4), 40 + (i / 4) * 100) += 100;
  if (clipped_patch)
    for (std::uint64_t y = 120; y < 360; ++y)
      for (std::uint64_t x = 320; x < 640; ++x) at(raw, x, y) = 16383;
  return raw;
}

std::vector<std::uint64_t> replaced(const OpenedRaw& before, const OpenedRaw& after) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 0; i < before.samples.u16()->size(); ++i)
    if ((*before.samples.u16())[i] != (*after.samples.u16())[i]) out.push_back(i);
  return out;
}

TEST(HotPixel, AClippedPatchLeavesTheNoiseModelAndTheRepairsAlone) {
  std::vector<std::vector<std::uint64_t>> sets;
  for (bool patch : {false, true}) {
    OpenedRaw raw = iso400(patch);
    const auto table = hotpixel::neighbour_table(*raw.cfa);
    const hotpixel::View view{*raw.samples.u16(), raw.width, table, 2, 2};
    const auto model = hotpixel::fit_noise_model(view, {4, 636, 4, 476}, 512.0f, 15871.0f);
    ASSERT_TRUE(model);
    // The noise at black stays near the true 4.8 (the band edges add a little); the clipped
    // samples' zero deviations would drag the line flat and lift it several times over.
    EXPECT_LT(std::sqrt(model->b), 2.0f * 4.8f) << "patch " << patch << ", a " << model->a;
    const OpenedRaw before = raw;
    hotpixel::remove(raw, 0.002);
    sets.push_back(replaced(before, raw));
  }
  EXPECT_EQ(sets[1], sets[0]);
  for (int i = 0; i < 16; ++i)
    EXPECT_THAT(sets[0], testing::Contains((40 + (i / 4) * 100) * 640 + 8 + 4 * (i % 4))) << i;
}

}  // namespace
