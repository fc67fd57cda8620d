// The CPU slider passes of client presets: the built-in tables' given values, and the lookup
// rules on small tables made here.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/clar_lr.h"
#include "engine/lr_common.h"
#include "engine/luz_lr.h"
#include "engine/vig_lr.h"
#include "engine/wb_lr.h"

namespace engine {
namespace {

// Builds count RGBA pixels of one colour. The default alpha, 77, differs from the colour values
// used here, so a pass that wrote colour into the alpha byte would show up in expect_alpha.
std::vector<std::uint8_t> solid(std::size_t count, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                std::uint8_t a = 77) {
  std::vector<std::uint8_t> out;
  out.reserve(count * 4);
  for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), {r, g, b, a});
  return out;
}

double linear(std::uint8_t b) { return lr::srgb_to_linear(b / 255.0); }

// Change in linear light as a power of two: 128 to 180 is about +1.08 stops. A before of 0 would
// divide by zero, so black pixels are compared as bytes instead.
double stops(std::uint8_t before, std::uint8_t after) { return std::log2(linear(after) / linear(before)); }

void expect_alpha(const std::vector<std::uint8_t>& px, std::uint8_t a) {
  // ASSERT_EQ in a helper ends only the helper; the calling test goes on after a failure. The
  // printed number is a byte index, four per pixel.
  for (std::size_t i = 3; i < px.size(); i += 4) ASSERT_EQ(px[i], a) << i;
}

// ---- light ----

luz_lr::SliderCurve tone_record(float value, float offset) {
  // A constant shift on top of the identity means that any blend or scaling of records can be
  // checked at a single knot.
  luz_lr::SliderCurve c{value, luz_lr::tone_identity()};
  for (float& k : c.knots) k += offset;
  return c;
}

TEST(LightPass, ExposureOneTakesMidGreyTo180AndKeepsAlpha) {
  auto px = solid(3, 128, 128, 128);
  // With no reference given, the statistics come from the buffer itself.
  luz_lr::apply(px, {.exposure = 1.0f});
  for (std::size_t i = 0; i < px.size(); i += 4) {
    EXPECT_EQ(px[i], 180);
    EXPECT_EQ(px[i + 1], 180);
    EXPECT_EQ(px[i + 2], 180);
  }
  expect_alpha(px, 77);
}

TEST(LightPass, CurveForInterpolatesScalesAndKeepsToItsSign) {
  const luz_lr::SliderCurve table[] = {tone_record(50, 10), tone_record(100, 30)};
  const auto id = luz_lr::tone_identity();
  // 75 lies halfway between the records, so 10 and 30 give 20. Below the first record the shift
  // shrinks towards the identity: 10 x 25 / 50 = 5. Past the last it keeps growing: 30 x 200 / 100
  // = 60. -40 has no record of its sign and gets the plain identity.
  struct Case {
    float x;
    float offset;
  } cases[] = {{75, 20}, {100, 30}, {50, 10}, {25, 5}, {200, 60}, {-40, 0}};
  for (const auto& c : cases) {
    const auto k = luz_lr::curve_for(table, c.x, id);
    EXPECT_NEAR(k[32], id[32] + c.offset, 1e-3) << c.x;
  }
  // Coverage depends on the sign alone: 5 is far below the first record at 50 and still counts.
  EXPECT_TRUE(luz_lr::covers(table, 5.0f));
  EXPECT_FALSE(luz_lr::covers(table, -5.0f));
  // Highlights has no record at all, nor positive shadows, whites or blacks.
  EXPECT_FALSE(luz_lr::covers(luz_lr::built_in().highlights, -30.0f));
  EXPECT_FALSE(luz_lr::covers(luz_lr::built_in().whites, 30.0f));
  EXPECT_TRUE(luz_lr::covers(luz_lr::built_in().whites, -30.0f));
}

TEST(LightPass, WhitesMinus100FollowsTheReferencesPercentile) {
  // The reference is all mid grey, so its 75th percentile is that grey; the pixels changed hold
  // the grey, one two stops brighter, one two stops darker and black.
  const auto reference = solid(64, 128, 128, 128);
  const double grey = linear(128);
  // With grey at about 0.216 in linear light, brighter comes to byte 239 and darker to byte 66.
  const auto brighter = static_cast<std::uint8_t>(std::lround(255 * lr::srgb_from_linear(4 * grey)));
  const auto darker = static_cast<std::uint8_t>(std::lround(255 * lr::srgb_from_linear(grey / 4)));
  std::vector<std::uint8_t> px = {128, 128, 128, 9, brighter, brighter, brighter, 9,
                                  darker, darker, darker, 9, 0, 0, 0, 9};
  // Measuring px itself would mix the black and the bright pixel into the percentile, and the
  // expected stops would no longer hold.
  luz_lr::apply(px, {.whites = -100.0f}, std::span<const std::uint8_t>(reference));
  // The cut grows with brightness: -0.15 stops for the dark pixel, -0.41 for the grey, -1.16 for
  // the bright one. One byte near 62 is worth about 0.045 stops, so the tolerance leaves room for
  // rounding and little more.
  EXPECT_NEAR(stops(128, px[0]), -0.41, 0.05);
  EXPECT_NEAR(stops(brighter, px[4]), -1.16, 0.05);
  EXPECT_NEAR(stops(darker, px[8]), -0.15, 0.05);
  EXPECT_EQ(px[12], 0);
  expect_alpha(px, 9);
}

TEST(LightPass, RowsOfAnImageGetWhatTheWholeImageGetsAgainstOneReference) {
  // The light pass maps each pixel alone once its statistics come from the reference, so a band
  // of rows worked alone matches the same rows of the whole image, byte for byte.
  constexpr std::size_t kWidth = 7, kHeight = 9;
  std::vector<std::uint8_t> whole(kWidth * kHeight * 4);
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<std::uint8_t>((i * 37 + i / 5 * 11) % 256);
  // Taken before any pass runs, so the whole image and the band are measured on the same untouched
  // pixels.
  const std::vector<std::uint8_t> reference = whole;
  // The sets mix directions that have a built-in record with ones that have none, such as whites
  // +40; the band has to match in both.
  const luz_lr::LightSliders sliders[] = {{.exposure = 0.4f, .shadows = 30.0f},
                                          {.contrast = -20.0f, .whites = 40.0f, .blacks = -25.0f},
                                          {.highlights = -60.0f, .blacks = 30.0f}};
  for (const luz_lr::LightSliders& s : sliders) {
    std::vector<std::uint8_t> all = whole;
    luz_lr::apply(all, s, std::span<const std::uint8_t>(reference));
    // Skips rows 0 to 2 (84 bytes) and takes rows 3 to 6 (112 bytes).
    const std::size_t at = 3 * kWidth * 4, bytes = 4 * kWidth * 4;
    std::vector<std::uint8_t> band(whole.begin() + at, whole.begin() + at + bytes);
    // Without the shared reference the band would be measured on its own 28 pixels, and its curve
    // could differ from the whole image's.
    luz_lr::apply(band, s, std::span<const std::uint8_t>(reference));
    EXPECT_EQ(band, std::vector<std::uint8_t>(all.begin() + at, all.begin() + at + bytes));
  }
}

TEST(LightPass, AMemoryOfColoursGivesThePassesOwnBytes) {
  // Colours that repeat, that share a slot of the memory in turn, and that differ in one channel
  // only: each through a memory the same bytes as worked alone, and the whole buffer as applied.
  std::vector<std::uint8_t> px;
  for (std::uint32_t i = 0; i < 30000; ++i) {
    // Every seventh pixel is the same colour, and the rest are scattered by a product that wraps
    // at 32 bits. The c ^ 1 below flips the lowest blue bit, so the repeated colour arrives with
    // blue 128 at i = 0 and 129 at i = 7; a memory that compared too few bits would return the
    // wrong one.
    const std::uint32_t c = i % 7 == 0 ? 0x406080 : (i * 2654435761u) >> 8;
    px.insert(px.end(), {static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 8),
                         static_cast<std::uint8_t>(i % 3 == 0 ? c : c ^ 1), 200});
  }
  const auto statistics = [&] { return luz_lr::measure(px); };
  for (const luz_lr::LightSliders& s : {luz_lr::LightSliders{.exposure = 0.5f, .whites = -60.0f},
                                        luz_lr::LightSliders{.contrast = 30.0f, .blacks = -40.0f}}) {
    const luz_lr::Pass pass(luz_lr::built_in(), s, statistics);
    // rgb is called pixel by pixel below, so the test stops here if the pass cannot work that way.
    ASSERT_TRUE(pass.per_pixel());
    // Lives inside the loop because what it remembers holds for one set of sliders only.
    luz_lr::Pass::Memo memo;
    // px stays unwritten, being both the source of each pixel and what the statistics are measured
    // on. Starting the outputs as copies also puts the alpha bytes in place.
    std::vector<std::uint8_t> alone = px, remembered = px, applied = px;
    for (std::size_t i = 0; i < px.size(); i += 4) {
      pass.rgb(px.data() + i, alone.data() + i);
      pass.rgb(px.data() + i, remembered.data() + i, &memo);
    }
    EXPECT_EQ(remembered, alone);
    // Guards against a pass that does nothing, for which the other comparisons would hold
    // trivially.
    EXPECT_NE(alone, px);
    luz_lr::apply(applied, s);
    EXPECT_EQ(applied, alone);
  }
}

TEST(LightPass, LeavesTheBufferAloneWhenNothingIsDue) {
  const auto before = solid(5, 10, 200, 90);
  for (luz_lr::LightSliders s : {luz_lr::LightSliders{},
                                 luz_lr::LightSliders{.exposure = std::numeric_limits<float>::quiet_NaN()},
                                 luz_lr::LightSliders{.contrast = std::numeric_limits<float>::infinity()}}) {
    auto px = before;
    luz_lr::apply(px, s);
    EXPECT_EQ(px, before);
  }
  // Three bytes do not make one RGBA pixel; the pass must return without touching them even though
  // both sliders are set.
  std::vector<std::uint8_t> short_buffer = {200, 100, 50};
  luz_lr::apply(short_buffer, {.whites = -100.0f, .blacks = -100.0f});
  EXPECT_EQ(short_buffer, (std::vector<std::uint8_t>{200, 100, 50}));
}

TEST(LightPass, PercentileSelectsByRankWithAFloor) {
  // Sorted, the values are 0.125, 0.25, 0.5, 1, 2. 0.75 of the last index, 4, is rank 3, which
  // holds 1, and log2(1) = 0.
  std::vector<float> v = {0.5f, 0.125f, 1.0f, 0.25f, 2.0f};
  EXPECT_FLOAT_EQ(luz_lr::percentile_log2(v, 0.75), 0.0f);  // rank 3 of 0.125 .. 2
  // The floor of 1e-4 turns black into about -13.3 instead of minus infinity.
  std::vector<float> zeros = {0.0f, 0.0f};
  EXPECT_FLOAT_EQ(luz_lr::percentile_log2(zeros, 0.9), std::log2(1e-4f));
}

// ---- white balance ----

wb_lr::ChannelCurveSample wb_record(float value, float offset) {
  // Knots 0 and 32 keep their identity values, so black and white stay fixed and only the 31 knots
  // between them move.
  wb_lr::ChannelCurveSample s{value, wb_lr::identity()};
  for (auto& ch : s.curves.c)
    for (int j = 1; j < 32; ++j) ch[j] += offset;
  return s;
}

TEST(WhiteBalancePass, Temperature50TakesWhiteTo255_255_254AndKeepsBlack) {
  std::vector<std::uint8_t> px = {255, 255, 255, 1, 0, 0, 0, 2};
  wb_lr::apply(px, 50.0f, 0.0f);
  EXPECT_EQ(px, (std::vector<std::uint8_t>{255, 255, 254, 1, 0, 0, 0, 2}));
}

TEST(WhiteBalancePass, CurvesForScalesByAtMostOneAndAHalf) {
  const wb_lr::ChannelCurveSample table[] = {wb_record(-50, -0.1f), wb_record(-23, -0.046f), wb_record(25, 0.05f),
                                             wb_record(50, 0.1f)};
  // Between zero and the nearest record of the same sign the offset scales: 0.05 x 10 / 25 = 0.02,
  // and -0.046 x 10 / 23 = -0.02. 30 lies a fifth of the way from 25 to 50, giving 0.06. Past the
  // last record the factor stops at 1.5, so 100 gets 0.15 rather than 0.2, the same as 75.
  struct Case {
    float x;
    float offset;
  } cases[] = {{10, 0.02f}, {-10, -0.02f}, {30, 0.06f}, {50, 0.1f}, {100, 0.15f}, {75, 0.15f}};
  const auto id = wb_lr::identity();
  for (const auto& c : cases) {
    const auto k = wb_lr::curves_for(table, c.x);
    // Knot 16 sits at 0.5, far enough from both ends that an offset of 0.15 is not clamped.
    EXPECT_NEAR(k.c[1][16], id.c[1][16] + c.offset, 1e-5) << c.x;
  }
  // Clamped to 0..1 and made non-decreasing.
  const wb_lr::ChannelCurveSample steep[] = {wb_record(50, 0.9f)};
  const auto k = wb_lr::curves_for(steep, 50);
  // Unclamped, knot 4 would already reach 0.125 + 0.9 = 1.025.
  for (int j = 0; j < 33; ++j) EXPECT_LE(k.c[0][j], 1.0f);
  for (int j = 1; j < 33; ++j) EXPECT_GE(k.c[0][j], k.c[0][j - 1]);
}

TEST(WhiteBalancePass, PairRunsTheFirstSliderBeforeTheSecond) {
  // A lifts mid-tones, B is the identity up to 0.5 then flat: A then B differs from B then A.
  wb_lr::ChannelCurveSample a = wb_record(50, 0.2f);
  wb_lr::ChannelCurveSample b{50, wb_lr::identity()};
  for (auto& ch : b.curves.c)
    for (int j = 16; j < 33; ++j) ch[j] = 0.5f;
  auto px = solid(1, 96, 96, 96);
  // 96 / 255 is 0.376; A lifts it to 0.576 and B holds that at 0.5, which is byte 128. In the
  // other order B would leave 0.376 alone and A would end at byte 147.
  wb_lr::apply_pair(px, 50, 50, std::span(&a, 1), std::span(&b, 1));
  EXPECT_EQ(px[0], 128);  // lifted above 0.5 by A, then held at 0.5 by B
  auto only_b = solid(1, 96, 96, 96);
  // At 0 the first slider is skipped, and B alone leaves values below 0.5 unchanged.
  wb_lr::apply_pair(only_b, 0, 50, std::span(&a, 1), std::span(&b, 1));
  EXPECT_EQ(only_b[0], 96);
}

TEST(WhiteBalancePass, ZeroOrNotFiniteLeavesTheBufferAlone) {
  const auto before = solid(3, 30, 140, 250);
  // Each non-finite value is paired with a zero, so what a valid partner slider would get is not
  // fixed here.
  for (auto [t, n] : {std::pair{0.0f, 0.0f}, {std::numeric_limits<float>::quiet_NaN(), 0.0f},
                      {0.0f, std::numeric_limits<float>::infinity()}}) {
    auto px = before;
    wb_lr::apply(px, t, n);
    EXPECT_EQ(px, before);
  }
}

TEST(WhiteBalancePass, GridPathAtTheCornerScalesByOneAndAHalf) {
  const wb_lr::ChannelCurveSample temp[] = {wb_record(50, 0.1f)};
  const wb_lr::ChannelCurveSample tint[] = {wb_record(50, -0.1f)};
  wb_lr::WbGridSample corner{50, 50, wb_lr::identity()};
  for (auto& ch : corner.curves.c)
    for (int j = 1; j < 32; ++j) ch[j] += 0.04f;
  auto px = solid(1, 128, 128, 128);
  // 100, 100 is twice the corner record, but the factor stops at 1.5, so the shift is 0.06 and the
  // byte about 143. The temp and tint records would nearly cancel out, so this result can only
  // come from the grid.
  wb_lr::apply_with(px, 100, 100, temp, tint, std::span(&corner, 1));
  // 128 / 255 read at knot 16.06 of the identity plus 1.5 x 0.04.
  EXPECT_EQ(px[0], lr::to_byte(255.0f * (128.0f / 255.0f + 0.06f)));
  // Without a grid two sliders run the pair: +0.1 then -0.1 gives the grey back.
  auto pair = solid(1, 128, 128, 128);
  wb_lr::apply_with(pair, 50, 50, temp, tint, {});
  EXPECT_NEAR(pair[0], 128, 1);
}

// ---- vignette ----

vig_lr::VignetteGrid vig_record(float value, float gain) {
  // One gain, in stops, at each lattice point, so grid_for can be checked at index 0 alone.
  vig_lr::VignetteGrid g{value, {}};
  g.gains.fill(gain);
  return g;
}

TEST(VignettePass, BuiltInGridsKeepTheirGivenLattice) {
  // The lattice is indexed row * 9 + column. Rows 0 to 16 run from the centre to the corner;
  // columns 0 to 8 are encoded luminance in eighths, so column 4 is 0.5.
  const auto minus100 = vig_lr::grid_for(vig_lr::built_in(), -100);
  EXPECT_FLOAT_EQ(minus100[16 * 9 + 4], -8.181f);
  EXPECT_FLOAT_EQ(minus100[12 * 9 + 8], -2.506f);
  EXPECT_FLOAT_EQ(minus100[8 * 9 + 0], -0.397f);
  const auto plus50 = vig_lr::grid_for(vig_lr::built_in(), 50);
  EXPECT_FLOAT_EQ(plus50[12 * 9 + 0], 4.785f);
  // Between given rows the grid runs linearly: row 10 halfway from row 8 to row 12.
  EXPECT_NEAR(minus100[10 * 9 + 4], (-0.519f - 4.048f) / 2, 1e-5);
}

TEST(VignettePass, Minus100BarelyTouchesTheCentreAndDarkensACornerByAbout8Stops) {
  const auto grid = vig_lr::grid_for(vig_lr::built_in(), -100);
  const float centre = vig_lr::gain_at(grid, 0.0f, 4.0f);
  EXPECT_GE(centre, -0.004f);
  EXPECT_LE(centre, -0.001f);
  // The size matters: at 2000 the centre of pixel 0 lies at about 15.99 of 16 along the radius. At
  // side 4 it would lie at 12 and miss the corner gain.
  constexpr std::uint32_t side = 2000;
  const float d = (0.5f / side * 2.0f - 1.0f);
  const float rho = std::min(1.0f, std::sqrt(2 * d * d) * 0.70710677f) * 16.0f;
  ASSERT_GE(rho, 15.99f);
  EXPECT_NEAR(vig_lr::gain_at(grid, rho, 4.0f), -8.2f, 0.05f);

  auto px = solid(static_cast<std::size_t>(side) * side, 118, 118, 118);
  vig_lr::apply(px, side, side, -100);
  const std::size_t centre_px = (static_cast<std::size_t>(side / 2) * side + side / 2) * 4;
  EXPECT_EQ(px[centre_px], 118);
  // 118 is close to an encoded luminance of 0.5; after -8.2 stops it is a byte of about 2.
  EXPECT_NEAR(stops(118, px[0]), -8.2, 0.35);
  EXPECT_EQ(px[3], 77);
}

TEST(VignettePass, GridForInterpolatesAndScalesWithinItsSign) {
  // 30 is a third of the way from 20 to 50, giving 0.4; 10 takes half of the 20 record, 0.15. 100
  // doubles the 50 record to 1.2, with no cap at 1.5 as in white balance. -25 uses only the
  // negative record, halved.
  const vig_lr::VignetteGrid table[] = {vig_record(20, 0.3f), vig_record(50, 0.6f), vig_record(-50, -1.0f)};
  EXPECT_NEAR(vig_lr::grid_for(table, 30)[0], 0.4f, 1e-6);
  EXPECT_NEAR(vig_lr::grid_for(table, 10)[0], 0.15f, 1e-6);
  EXPECT_NEAR(vig_lr::grid_for(table, 100)[0], 1.2f, 1e-6);
  EXPECT_NEAR(vig_lr::grid_for(table, -25)[0], -0.5f, 1e-6);
  const vig_lr::VignetteGrid positive_only[] = {vig_record(20, 0.3f)};
  EXPECT_EQ(vig_lr::grid_for(positive_only, -30)[0], 0.0f);
}

TEST(VignettePass, InvalidInputLeavesTheBufferAlone) {
  const auto before = solid(12, 100, 100, 100);
  auto px = before;
  vig_lr::apply(px, 4, 4, -100);  // 12 pixels, not 16
  EXPECT_EQ(px, before);
  // 4 x 3 matches the 12 pixels, so these calls get past the size check and test the amount
  // itself.
  vig_lr::apply(px, 4, 3, 0);
  vig_lr::apply(px, 4, 3, std::numeric_limits<float>::quiet_NaN());
  vig_lr::apply(px, 0, 3, -100);
  EXPECT_EQ(px, before);
}

// ---- clarity ----

// Deltas proportional to how far the pixel is above its base.
clar_lr::ClarityGrid contrast_grid(float value, float k) {
  // Rows stand for the pixel's level and columns for its base. The diagonal is zero, so flat areas
  // do not move, and the far corners reach +k and -k.
  clar_lr::ClarityGrid g{value, {}};
  for (int r = 0; r < 24; ++r)
    for (int c = 0; c < 24; ++c) g.deltas[r * 24 + c] = k * static_cast<float>(r - c) / 23.0f;
  return g;
}

TEST(ClarityPass, WorkingImageScaleSizeAndRadius) {
  // Both radii checked here are a twentieth of the longer working side: 1000 / 20 = 50, and 30 /
  // 20 = 1.5.
  const auto l = clar_lr::layout(4000, 3000);
  EXPECT_EQ(l.scale, 4u);
  EXPECT_EQ(l.width, 1000u);
  EXPECT_EQ(l.height, 750u);
  EXPECT_EQ(l.radius, 50u);
  const auto small = clar_lr::layout(30, 10);
  EXPECT_EQ(small.scale, 1u);
  EXPECT_EQ(small.radius, 2u);  // 1.5 rounds away from zero
  EXPECT_EQ(clar_lr::layout(1169, 5).scale, 2u);
}

TEST(ClarityPass, BoxBlurRepeatsEdges) {
  // The first value averages 3, 3, 0 and the last 0, 6, 6; treating the outside as zero would give
  // 1 and 2 there instead.
  std::vector<float> v = {3, 0, 0, 0, 6};
  clar_lr::box_blur(v, 5, 1, 1);
  EXPECT_EQ(v, (std::vector<float>{2, 1, 0, 2, 4}));
  std::vector<float> column = {0, 3, 0};
  clar_lr::box_blur(column, 1, 3, 1);
  EXPECT_EQ(column, (std::vector<float>{1, 1, 1}));
}

TEST(ClarityPass, LiftsTheBrightSideOfAnEdgeAndLowersTheDarkSide) {
  constexpr std::uint32_t w = 64, h = 8;
  std::vector<std::uint8_t> px;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t v = x < w / 2 ? 60 : 190;
      px.insert(px.end(), {v, v, v, 5});
    }
  const auto before = px;
  const clar_lr::ClarityGrid table[] = {contrast_grid(50, 0.5f)};
  clar_lr::apply_with(table, px, w, h, 100);
  // Start of row 4; the last factor is the four bytes per pixel. Next to the edge the blurred base
  // lies between 60 and 190, above the dark pixel and below the bright one, so the two move apart.
  const std::size_t row = 4 * w * 4;
  EXPECT_LT(px[row + (w / 2 - 1) * 4], before[row + (w / 2 - 1) * 4]);
  EXPECT_GT(px[row + (w / 2) * 4], before[row + (w / 2) * 4]);
  EXPECT_EQ(px[3], 5);
  // A negative amount with only a positive record changes nothing; so do the built-in tables.
  auto negative = before;
  clar_lr::apply_with(table, negative, w, h, -100);
  EXPECT_EQ(negative, before);
  auto built_in = before;
  clar_lr::apply(built_in, w, h, 100);
  EXPECT_EQ(built_in, before);
}

TEST(ClarityPass, FlatGreyTakesTheDiagonalAndBlackStays) {
  clar_lr::ClarityGrid lift{100, {}};
  // Every cell holds the same delta, so it does not matter that the black pixel may darken its
  // neighbours' bases.
  lift.deltas.fill(0.1f);
  const clar_lr::ClarityGrid table[] = {lift};
  std::vector<std::uint8_t> px = solid(16, 128, 128, 128);
  px[0] = px[1] = px[2] = 0;
  clar_lr::apply_with(table, px, 4, 4, 50);  // half of the 100 grid
  EXPECT_EQ(px[0], 0);
  // Pixel 5 gains half of 0.1, or 12.75 bytes, and lands near 141.
  EXPECT_NEAR(px[4 * 5], 128 + 0.05 * 255, 1.5);
  auto wrong = solid(15, 128, 128, 128);
  const auto before = wrong;
  clar_lr::apply_with(table, wrong, 4, 4, 50);
  EXPECT_EQ(wrong, before);
}

}  // namespace
}  // namespace engine
