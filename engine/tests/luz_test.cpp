#include "engine/luz.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "sandrel/color/transfer.h"

namespace engine::luz {
namespace {

std::vector<std::uint8_t> pixels(std::initializer_list<std::array<std::uint8_t, 3>> rgb) {
  std::vector<std::uint8_t> out;
  for (const auto& p : rgb) out.insert(out.end(), {p[0], p[1], p[2], 255});
  return out;
}

LightSample sample(float r, float g, float b) { return {true, r, g, b}; }

PhotoLight photo(float level, std::optional<std::int64_t> t, std::string camera = "A") {
  return {t, std::move(camera), sample(level, level, level)};
}

LightOptions scene() { return {}; }

LightOptions reference_mode(float strength = 1.0f) {
  LightOptions o;
  o.mode = LightMode::Reference;
  o.reference = "ref.jpg";
  o.strength = strength;
  return o;
}

void expect_gains(const LightGain& g, float r, float gr, float b) {
  EXPECT_TRUE(g.applies);
  EXPECT_NEAR(g.red, r, 1e-4);
  EXPECT_NEAR(g.green, gr, 1e-4);
  EXPECT_NEAR(g.blue, b, 1e-4);
}

// The shared decoding table must be the single-precision sRGB curve the measures are defined on.
TEST(LuzTable, SharedDecodeTableIsTheSrgbCurveInSinglePrecision) {
  const auto& table = sandrel_color::transfer::srgb8_decode_table();
  for (int i = 0; i < 256; ++i) {
    const float v = static_cast<float>(i) / 255.0f;
    const float want = v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
    EXPECT_EQ(table[i], want) << i;
    const double exact = i / 255.0 <= 0.04045 ? i / 255.0 / 12.92
                                              : std::pow((i / 255.0 + 0.055) / 1.055, 2.4);
    EXPECT_NEAR(table[i], exact, 1e-6) << i;
  }
  EXPECT_NEAR(table[128], 0.2158605, 1e-6);
}

TEST(LuzMeasure, MediansPerChannel) {
  const auto& decode = sandrel_color::transfer::srgb8_decode_table();
  struct Case {
    std::vector<std::uint8_t> px;
    std::uint32_t w, h;
    std::array<int, 3> codes;
  };
  const Case cases[] = {
      {pixels({{7, 99, 240}}), 1, 1, {7, 99, 240}},
      // h = ceil(2 / 2) = 1: the lower value already reaches it.
      {pixels({{10, 0, 0}, {200, 0, 0}}), 2, 1, {10, 0, 0}},
      {pixels({{0, 0, 9}, {0, 0, 9}, {0, 255, 9}, {0, 0, 9}}), 2, 2, {0, 0, 9}},
      {pixels({{30, 1, 1}, {10, 2, 2}, {20, 3, 3}}), 3, 1, {20, 2, 2}},
  };
  for (const Case& c : cases) {
    const LightSample s = measure(c.px, c.w, c.h);
    ASSERT_TRUE(s.valid);
    EXPECT_EQ(s.red, decode[c.codes[0]]);
    EXPECT_EQ(s.green, decode[c.codes[1]]);
    EXPECT_EQ(s.blue, decode[c.codes[2]]);
  }
}

TEST(LuzMeasure, AlphaIgnoredAndOnlyTheImageCounted) {
  const auto& decode = sandrel_color::transfer::srgb8_decode_table();
  std::vector<std::uint8_t> px = {50, 60, 70, 0};
  px.insert(px.end(), {250, 250, 250, 250, 250, 250, 250, 250});  // beyond the 1 x 1 image
  const LightSample s = measure(px, 1, 1);
  ASSERT_TRUE(s.valid);
  EXPECT_EQ(s.red, decode[50]);
  EXPECT_EQ(s.blue, decode[70]);
}

TEST(LuzMeasure, EmptyOrShortImageHasNoMeasure) {
  const auto px = pixels({{1, 2, 3}, {4, 5, 6}});
  EXPECT_FALSE(measure(px, 0, 2).valid);
  EXPECT_FALSE(measure(px, 2, 0).valid);
  EXPECT_FALSE(measure(px, 2, 2).valid);
  EXPECT_FALSE(measure(std::span(px).first(7), 2, 1).valid);
  EXPECT_FALSE(measure(px, 0xFFFFFFFFu, 0xFFFFFFFFu).valid);
}

TEST(LuzGains, ExposureAndColourLimits) {
  const float e = 0.195f;  // mean of (0, log2 1.5, 0)
  const double l = std::log2(1.5);
  const double m = l / 3.0;
  struct Case {
    LightSample measure, target;
    float strength;
    std::array<double, 3> want;
  };
  const Case cases[] = {
      // One stop apart: the common shift stops at 0.6.
      {sample(0.2f, 0.2f, 0.2f), sample(0.4f, 0.4f, 0.4f), 1.0f, {1.5157, 1.5157, 1.5157}},
      {sample(0.2f, 0.2f, 0.2f), sample(0.4f, 0.4f, 0.4f), 0.5f,
       {std::exp2(0.3), std::exp2(0.3), std::exp2(0.3)}},
      {sample(0.4f, 0.4f, 0.4f), sample(0.2f, 0.2f, 0.2f), 1.0f,
       {std::exp2(-0.6), std::exp2(-0.6), std::exp2(-0.6)}},
      // Strength beyond 1 counts as 1.
      {sample(0.2f, 0.2f, 0.2f), sample(0.4f, 0.4f, 0.4f), 3.0f, {1.5157, 1.5157, 1.5157}},
      {sample(0.2f, 0.2f, 0.2f), sample(0.4f, 0.4f, 0.4f), -1.0f, {1, 1, 1}},
      // The colour part stops at 0.14 stops per channel.
      {sample(0.2f, 0.2f, 0.2f), sample(0.2f, 0.3f, 0.2f), 1.0f,
       {std::exp2(m - 0.14), std::exp2(m + 0.14), std::exp2(m - 0.14)}},
      // Too dark to trust, on either side.
      {sample(0.2f, 0.001f, 0.2f), sample(0.4f, 0.4f, 0.4f), 1.0f, {1, 1, 1}},
      {sample(0.2f, 0.2f, 0.2f), sample(0.4f, 0.4f, 0.001f), 1.0f, {1, 1, 1}},
  };
  EXPECT_NEAR(m, e, 1e-3);
  for (const Case& c : cases) {
    const PhotoLight p{0, "A", c.measure};
    const auto gains = match_gains(std::span(&p, 1), reference_mode(c.strength), c.target);
    ASSERT_EQ(gains.size(), 1u);
    expect_gains(gains[0], static_cast<float>(c.want[0]), static_cast<float>(c.want[1]),
                 static_cast<float>(c.want[2]));
  }
}

TEST(LuzGains, DarkChannelGivesExactlyNeutralGains) {
  const PhotoLight p{0, "A", sample(0.2f, 0.2f, 0.0019f)};
  const auto g = match_gains(std::span(&p, 1), reference_mode(), sample(0.5f, 0.5f, 0.5f));
  EXPECT_TRUE(g[0].applies);
  EXPECT_EQ(g[0].red, 1.0f);
  EXPECT_EQ(g[0].green, 1.0f);
  EXPECT_EQ(g[0].blue, 1.0f);
}

TEST(LuzScene, WindowEndsAreIncluded) {
  // 45,000 ms apart: one scene, whose target is the upper of the two values.
  const std::vector<PhotoLight> together = {photo(0.2f, 1'000'000), photo(0.4f, 1'045'000)};
  auto g = match_gains(together, scene(), {});
  expect_gains(g[0], 1.5157f, 1.5157f, 1.5157f);
  expect_gains(g[1], 1, 1, 1);

  // One millisecond more and each photo is its own scene.
  const std::vector<PhotoLight> apart = {photo(0.2f, 1'000'000), photo(0.4f, 1'045'001)};
  g = match_gains(apart, scene(), {});
  expect_gains(g[0], 1, 1, 1);
  expect_gains(g[1], 1, 1, 1);
}

TEST(LuzScene, CamerasNeverShareAScene) {
  const std::vector<PhotoLight> photos = {photo(0.2f, 0, "A"), photo(0.4f, 0, "B"),
                                          photo(0.4f, 10, ""), photo(0.2f, 10, "a")};
  const auto g = match_gains(photos, scene(), {});
  for (const LightGain& x : g) expect_gains(x, 1, 1, 1);
  // The empty camera text is a group like any other.
  const std::vector<PhotoLight> unnamed = {photo(0.2f, 0, ""), photo(0.4f, 10, "")};
  expect_gains(match_gains(unnamed, scene(), {})[0], 1.5157f, 1.5157f, 1.5157f);
}

TEST(LuzScene, MedianOfTheWindowAndItsSliding) {
  // Each window holds its neighbours within 10 s: the targets follow the scene as it drifts.
  const std::vector<PhotoLight> photos = {photo(0.10f, 0), photo(0.30f, 10'000),
                                          photo(0.20f, 20'000), photo(0.50f, 30'000)};
  const auto t = scene_targets(photos, 10'000);
  ASSERT_EQ(t.size(), 4u);
  const float want[] = {0.30f, 0.20f, 0.30f, 0.50f};
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(t[i].valid);
    EXPECT_EQ(t[i].red, want[i]) << i;
  }
}

TEST(LuzScene, LongScenesAreSampledEveryStepInTimeOrder) {
  // 1,600 photos at one instant: step 2 takes only the even positions (ties go by photo index),
  // which all hold 0.1, although most of the window is brighter.
  std::vector<PhotoLight> photos;
  for (int i = 0; i < 1600; ++i) photos.push_back(photo(i % 2 == 0 ? 0.1f : 0.9f + i * 1e-5f, 5));
  const auto t = scene_targets(photos, 45'000);
  for (const LightSample& s : t) {
    ASSERT_TRUE(s.valid);
    EXPECT_EQ(s.red, 0.1f);
  }
  // Below 1,600 photos every photo counts: 800 dark and 799 bright give the dark middle; with
  // 799 of each the upper middle value is taken.
  photos.pop_back();
  EXPECT_EQ(scene_targets(photos, 45'000)[0].red, 0.1f);
  photos.erase(photos.begin());
  EXPECT_GT(scene_targets(photos, 45'000)[0].red, 0.9f);
}

TEST(LuzScene, WhoGetsNoGains) {
  std::vector<PhotoLight> photos = {photo(0.2f, 0), photo(0.3f, std::nullopt), photo(0.4f, 5)};
  photos.push_back({7, "A", LightSample{}});  // not measured
  auto g = match_gains(photos, scene(), {});
  EXPECT_TRUE(g[0].applies);
  EXPECT_FALSE(g[1].applies);  // no capture time: no scene
  EXPECT_TRUE(g[2].applies);
  EXPECT_FALSE(g[3].applies);
  // The unmeasured photo does not take part in its neighbours' scene either.
  EXPECT_NEAR(g[0].red, 1.5157f, 1e-4);

  g = match_gains(photos, reference_mode(), sample(0.3f, 0.3f, 0.3f));
  EXPECT_TRUE(g[1].applies);  // the reference needs no capture time
  EXPECT_FALSE(g[3].applies);
  g = match_gains(photos, reference_mode(), LightSample{});
  for (const LightGain& x : g) EXPECT_FALSE(x.applies);
}

TEST(LuzMeasureReference, SlotsOptionsAndReference) {
  const std::vector<std::optional<PhotoLight>> slots = {photo(0.2f, 0), std::nullopt,
                                                        photo(0.4f, 1000)};
  auto g = measure_reference(slots, scene(), std::nullopt);
  ASSERT_EQ(g.size(), 3u);
  expect_gains(g[0], 1.5157f, 1.5157f, 1.5157f);
  EXPECT_FALSE(g[1].applies);
  expect_gains(g[2], 1, 1, 1);

  g = measure_reference(slots, reference_mode(), sample(0.1f, 0.1f, 0.1f));
  expect_gains(g[0], std::exp2(-0.6f), std::exp2(-0.6f), std::exp2(-0.6f));
  expect_gains(g[2], std::exp2(-0.6f), std::exp2(-0.6f), std::exp2(-0.6f));
  g = measure_reference(slots, reference_mode(), std::nullopt);
  for (const LightGain& x : g) EXPECT_FALSE(x.applies);
  EXPECT_TRUE(measure_reference({}, scene(), std::nullopt).empty());
}

TEST(LuzTable, GainTables) {
  const GainTable same = gain_lut(1.0f, 1.0f, 1.0f);
  for (int v = 0; v < 768; ++v) EXPECT_EQ(same[v], v % 256) << v;

  const GainTable lift = gain_lut(2.0f, 1.0f, 0.5f);
  EXPECT_EQ(lift[0], 0);
  EXPECT_EQ(lift[128], 159);  // x = 0.2159 times 1.6149
  EXPECT_EQ(lift[255], 255);  // the lift fades out at white
  EXPECT_EQ(lift[256 + 128], 128);
  // A gain below 1 scales evenly: white becomes half its light.
  EXPECT_EQ(lift[512 + 255], 188);
  EXPECT_EQ(lift[512 + 0], 0);
  for (int v = 1; v < 256; ++v) {
    EXPECT_GE(lift[v], lift[v - 1]);
    EXPECT_LE(lift[512 + v - 1], lift[512 + v]);
  }
  // Gains that cannot be met clip instead of wrapping.
  const GainTable odd = gain_lut(100.0f, -1.0f, std::nanf(""));
  EXPECT_EQ(odd[60], 255);
  EXPECT_EQ(odd[256 + 200], 0);
  EXPECT_EQ(odd[512 + 200], 0);
}

}  // namespace
}  // namespace engine::luz
