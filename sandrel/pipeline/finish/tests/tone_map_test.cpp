/*
 * Checks how ToneMap::make turns develop settings, a geometry frame and source metadata into the
 * numbers and tables of the finishing stage. The two tone_map_of helpers supply a plain 600 by 400
 * render, so a test sets just the fields it is about and reads the resulting ToneMap. Exact
 * comparisons are used where a value must come through untouched, and tolerances where float
 * rounding enters. Several cases feed NaN, zero or out-of-range sliders, because the fallbacks are
 * part of the expected behaviour.
 */
#include "sandrel/pipeline/finish/tone_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <variant>

#include "sandrel/pipeline/kernel_settings.h"

namespace sandrel_pipeline {
namespace {

using sandrel_develop::DevelopSettings;
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

ToneMap tone_map_of(const DevelopSettings& s, const geometry::Frame& frame, const SourceMeta& source = {},
                    OutputSpace space = OutputSpace::Srgb) {
  // The positional order is width, height, output long side, settings, frame, source, air and
  // output space, then a final flag. An air of 1.0 leaves the exposure gain unscaled.
  return ToneMap::make({600, 400, 600.0, s, frame, source, 1.0f, space, false});
}

ToneMap tone_map_of(const DevelopSettings& s) {
  const geometry::Frame frame = geometry::Frame::make(600, 400, s, true, std::nullopt);
  return tone_map_of(s, frame);
}

TEST(ToneMapBuild, DisabledEffectsSilenceTheirSlidersGrainAndVignette) {
  DevelopSettings s;
  // Process 6 is the highest version that still takes the classic grain branch, which the variant
  // check below depends on.
  s.process = 6;
  // The values fill texture, clarity and dehaze in that order, so 40 is expected back as texture
  // 0.4 and 30 as clarity 0.3.
  s.effects = {40.0, 30.0, 20.0};
  s.grain.amount = 50.0;
  s.vignette.amount = -30.0;
  const ToneMap on = tone_map_of(s);
  EXPECT_FLOAT_EQ(on.clarity, 0.3f);
  EXPECT_FLOAT_EQ(on.texture, 0.4f);
  EXPECT_FLOAT_EQ(on.dehaze, 0.2f);
  EXPECT_TRUE(std::holds_alternative<finish::ClassicGrain>(on.grain));
  // Style 255 is what an untouched VignetteParams holds, so it stands for no vignette.
  EXPECT_NE(on.vignette.style, 255);

  s.disabled_sections = {"effects"};
  const ToneMap off = tone_map_of(s);
  EXPECT_EQ(off.clarity, 0.0f);
  EXPECT_EQ(off.texture, 0.0f);
  EXPECT_EQ(off.dehaze, 0.0f);
  EXPECT_TRUE(std::holds_alternative<finish::NoGrain>(off.grain));
  EXPECT_EQ(off.vignette.style, 255);
}

TEST(ToneMapBuild, SliderScalingTable) {
  struct Case {
    std::uint32_t process;
    double texture;
    double shadows;
    float want_texture;
    float want_shadows;
  } cases[] = {
      {14, -50.0, 50.0, -0.335f, 0.5f / 1.665f},
      {12, -50.0, 50.0, -0.5f, 0.5f},
      {14, 50.0, -300.0, 0.5f, -1.0f / 2.33f},
      {14, 0.0, kNan, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    DevelopSettings s;
    s.process = c.process;
    s.effects.texture = c.texture;
    s.light.shadows = c.shadows;
    const ToneMap t = tone_map_of(s);
    EXPECT_NEAR(t.texture, c.want_texture, 1e-6f) << c.process << " " << c.texture;
    EXPECT_NEAR(t.shadows, c.want_shadows, 1e-6f) << c.process << " " << c.shadows;
  }
}

TEST(ToneMapBuild, HdrPeak) {
  DevelopSettings s;
  EXPECT_EQ(tone_map_of(s).peak, 1.0f);
  s.hdr.enabled = true;
  // Seven stops clamp to five, hence 2^5 = 32. A NaN limit falls back to three stops, hence 8,
  // while disabled HDR keeps the peak at 1.
  s.hdr.max_ev = 7.0;
  EXPECT_EQ(tone_map_of(s).peak, 32.0f);
  s.hdr.max_ev = kNan;
  EXPECT_EQ(tone_map_of(s).peak, 8.0f);
}

TEST(ToneMapBuild, CurvesAbsentUnlessShapedAndChannelsComposeOnTheBase) {
  DevelopSettings s;
  // Three points on the diagonal change nothing, so the tables must be absent rather than filled
  // with an identity.
  s.curve.master = {{0.0, 0.0}, {0.5, 0.5}, {1.0, 1.0}};
  EXPECT_FALSE(tone_map_of(s).curves);

  s.curve.red = {{0.0, 0.0}, {0.5, 0.7}, {1.0, 1.0}};
  const ToneMap t = tone_map_of(s);
  ASSERT_TRUE(t.curves);
  // Green and blue have no shape of their own, so they must equal the parametric table bit for
  // bit. Red is composed on top of that same table.
  const auto base = tovira_develop::tone::parametric_curve_lut(sandrel_pipeline::kernel_settings(s).curve).table;
  EXPECT_EQ(t.curves->rgb[1], base);
  EXPECT_EQ(t.curves->rgb[2], base);
  ASSERT_EQ(t.curves->rgb[0].size(), 1024u);
  // Entry 512 is input 512 / 1023, about 0.5005, right by the red knot that lifts 0.5 to 0.7. The
  // 0.1 margin is half that lift.
  EXPECT_GT(t.curves->rgb[0][512], base[512] + 0.1f);
  EXPECT_NEAR(t.curves->rgb[0][1023], 1.0f, 1e-6f);

  DevelopSettings n;
  n.curve.lights = kNan;  // a NaN slider counts as shaped
  EXPECT_TRUE(tone_map_of(n).curves);
}

TEST(ToneMapBuild, VignetteParameters) {
  DevelopSettings s;
  // Roundness alone must not switch the vignette on, since a zero amount returns the defaults
  // early.
  s.vignette.roundness = -100.0;
  EXPECT_EQ(tone_map_of(s).vignette.style, 255);
  s.vignette.amount = 40.0;
  const auto v = tone_map_of(s).vignette;
  EXPECT_EQ(v.style, 0);
  EXPECT_FLOAT_EQ(v.amount, 0.4f);
  // Roundness -100 is the lower end: the mix is (-1 + 1) / 2 = 0 and the power 2 + 6 = 8. The
  // start and width below rely on midpoint and feather defaulting to 50.
  EXPECT_EQ(v.aspect_mix, 0.0f);
  EXPECT_EQ(v.power, 8.0f);
  EXPECT_FLOAT_EQ(v.start, 0.15f + 0.95f * 0.5f);
  EXPECT_FLOAT_EQ(v.width, 0.05f + 1.1f * 0.5f);
}

TEST(ToneMapBuild, OutputSpaceCurveAndLuma) {
  DevelopSettings s;
  const geometry::Frame frame = geometry::Frame::make(600, 400, s, true, std::nullopt);
  const ToneMap srgb = tone_map_of(s, frame);
  EXPECT_EQ(srgb.out_trc.kind, finish::OutputTrc::Srgb);
  // The sRGB weights are fixed literals and so compare exactly. Those of Rec. 2020 come out of a
  // computed matrix and need a tolerance.
  EXPECT_EQ(srgb.out_luma, (std::array<float, 3>{0.2126f, 0.7152f, 0.0722f}));
  const ToneMap adobe = tone_map_of(s, frame, {}, OutputSpace::AdobeRgb);
  EXPECT_EQ(adobe.out_trc.kind, finish::OutputTrc::Gamma);
  EXPECT_EQ(adobe.out_trc.gamma, 563.0f / 256.0f);
  const ToneMap rec = tone_map_of(s, frame, {}, OutputSpace::Rec2020);
  EXPECT_EQ(rec.out_trc.kind, finish::OutputTrc::Rec709);
  EXPECT_NEAR(rec.out_luma[0], 0.2627f, 1e-4f);
  EXPECT_NEAR(rec.out_luma[1], 0.6780f, 1e-4f);
  // Rec. 2020 is also the space converted from, so its output matrix is the identity; i % 4 == 0
  // picks the diagonal of the nine entries.
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(rec.out_matrix[i], i % 4 == 0 ? 1.0f : 0.0f, 1e-6f);
}

TEST(ToneMapBuild, SharpeningLimitAndRadius) {
  // The limit is 0.03 * 50^d with d = detail / 100, giving 0.03 at 0 and 1.5 at 100. Detail 150
  // stays at 1.5.
  for (auto [detail, limit] : {std::pair{150.0, 1.5f}, {100.0, 1.5f}, {0.0, 0.03f}}) {
    DevelopSettings s;
    s.detail.sharpen_detail = detail;
    EXPECT_FLOAT_EQ(tone_map_of(s).sharpen_limit, limit) << detail;
  }
  DevelopSettings s;
  s.detail.sharpen_amount = 75.0;
  s.detail.sharpen_radius = kNan;
  const ToneMap t = tone_map_of(s);
  EXPECT_FLOAT_EQ(t.sharpen, 0.5f);
  // A 600-pixel output of a 600-pixel photo: one output pixel of radius.
  EXPECT_EQ(t.sharpen_gain, tovira_develop::tone::nyquist_gain(1.0f));
  SourceMeta big;
  // A larger source shrinks the radius in output pixels: 600 / 2400 = 0.25.
  big.full_res_long = 2400;
  const geometry::Frame frame = geometry::Frame::make(600, 400, s, true, std::nullopt);
  EXPECT_EQ(tone_map_of(s, frame, big).sharpen_gain, tovira_develop::tone::nyquist_gain(0.25f));
}

TEST(ToneMapBuild, GrainFrameAndItsFallbacks) {
  DevelopSettings s;
  s.process = 6;
  s.grain.amount = 50.0;
  s.crop.geometry.rect = {0.25, 0.0, 0.75, 1.0};
  geometry::Frame frame = geometry::Frame::make(600, 400, s, true, std::nullopt);
  // The crop is set on the frame directly because the grain mapping reads the frame, not the
  // settings.
  frame.crop.rect = {0.25, 0.0, 0.75, 1.0};
  frame.crop.angle = 0.0;
  const ToneMap t = tone_map_of(s, frame);
  // Output x 0..600 covers photo u 0.25..0.75.
  EXPECT_NEAR(t.grain_affine[0], 0.5 / 600.0, 1e-12);
  EXPECT_NEAR(t.grain_affine[4], 0.25, 1e-12);
  EXPECT_NEAR(t.grain_affine[3], 1.0 / 400.0, 1e-12);
  const auto classic = std::get<finish::ClassicGrain>(t.grain);
  EXPECT_FLOAT_EQ(classic.amount, 0.065f);
  // This expects the default size 25: (0.25 * 0.0024 + 0.0006) * 600 = 0.72, above the floor of
  // 0.6.
  EXPECT_FLOAT_EQ(classic.size, 0.72f);

  frame.flip_h = true;
  const ToneMap flipped = tone_map_of(s, frame);
  EXPECT_NEAR(flipped.grain_affine[0], -0.5 / 600.0, 1e-12);
  // Mirrored, output x = 0 lands on the right edge of the crop, u = 0.75, and steps go left.
  EXPECT_NEAR(flipped.grain_affine[4], 0.75, 1e-12);

  // A zero height makes the mapping divide by zero. The long side is still positive, so it is the
  // finiteness check on the affine that drops the grain.
  frame.oh = 0.0;
  EXPECT_TRUE(std::holds_alternative<finish::NoGrain>(tone_map_of(s, frame).grain));
  s.grain.amount = 0.0;
  EXPECT_TRUE(std::holds_alternative<finish::NoGrain>(tone_map_of(s).grain));
}

TEST(ToneMapBuild, ExposureViewAndCameraTone) {
  DevelopSettings s;
  s.light.exposure = 1.5;
  geometry::Frame frame = geometry::Frame::make(600, 400, s, true, std::nullopt);
  // Air is 0.25 here to tell air_pre, which excludes exposure, from air, which includes it: 0.25 *
  // 2^1.5 is about 0.707.
  const ToneMap t = ToneMap::make({300, 200, 600.0, s, frame, {}, 0.25f, OutputSpace::Srgb, false});
  EXPECT_EQ(t.ev, 1.5f);
  EXPECT_EQ(t.gain, std::exp2(1.5f));
  EXPECT_EQ(t.air_pre, 0.25f);
  EXPECT_EQ(t.air, 0.25f * std::exp2(1.5f));
  EXPECT_EQ(t.view, (std::array<float, 4>{0.0f, 0.0f, 300.0f, 200.0f}));
  EXPECT_EQ(t.size, (std::array<std::uint64_t, 2>{300, 200}));
  EXPECT_EQ(t.tone(0.0f), 0.0f);
  EXPECT_FALSE(t.light_ops);
  for (float c : t.tone_lut.chroma) EXPECT_EQ(c, 1.0f);

  frame.view = geometry::ViewWindow{10.0, 20.0, 1000.0, 800.0};
  // With a window, the view carries its offset and the full picture size instead of the size of
  // the rendered part.
  EXPECT_EQ(tone_map_of(s, frame).view, (std::array<float, 4>{10.0f, 20.0f, 1000.0f, 800.0f}));
}

// A camera raw's sensor white renders white; lowered whites keep it below; a photo that is no
// raw, or a raw without a known white, keeps its curve.
TEST(ToneMapBuild, TheSensorWhiteOfARawRendersWhite) {
  DevelopSettings s;
  const geometry::Frame frame = geometry::Frame::make(600, 400, s, true, std::nullopt);
  SourceMeta raw;
  raw.camera_look = true;
  const ToneMap plain = tone_map_of(s, frame, raw);
  raw.clip_white = 1.98f;
  EXPECT_LT(plain.tone(1.98f), 0.95f);
  EXPECT_GE(tone_map_of(s, frame, raw).tone(1.98f), 0.9999f);
  // The lift must leave mid-grey exactly where it was, so equality is strict.
  EXPECT_EQ(tone_map_of(s, frame, raw).tone(0.18f), plain.tone(0.18f));

  DevelopSettings lowered = s;
  lowered.light.whites = -40;
  SourceMeta raw_no_white = raw;
  raw_no_white.clip_white.reset();
  const float before = tone_map_of(lowered, frame, raw_no_white).tone(1.98f);
  const float after = tone_map_of(lowered, frame, raw).tone(1.98f);
  // Whites at -40 still get the lift that the curve with whites 0 needs, so the result rises yet
  // stays short of the peak.
  EXPECT_GT(after, before);
  EXPECT_LT(after, 0.99f);

  SourceMeta jpeg;
  // Without camera_look the recorded white is ignored, and the whole table must match that of a
  // source with no metadata.
  jpeg.clip_white = 1.98f;
  EXPECT_EQ(tone_map_of(s, frame, jpeg).tone_lut.values, tone_map_of(s, frame).tone_lut.values);
}

TEST(ToneMapBuild, CalibrationSection) {
  DevelopSettings s;
  s.calibration.shadows_tint = 20.0;
  const ToneMap plain = tone_map_of(s);
  // The shadow tint travels in its own field, so on its own it produces no calibration matrix.
  EXPECT_FALSE(plain.calibration);
  EXPECT_FLOAT_EQ(plain.shadow_tint, 0.2f);
  s.calibration.red_hue = 30.0;
  EXPECT_TRUE(tone_map_of(s).calibration);
  s.disabled_sections = {"calibration"};
  const ToneMap off = tone_map_of(s);
  EXPECT_FALSE(off.calibration);
  EXPECT_EQ(off.shadow_tint, 0.0f);
}

}  // namespace
}  // namespace sandrel_pipeline
