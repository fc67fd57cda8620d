/*
 * Checks the tone tables, the lift to the sensor's white, the parametric curve and nyquist_gain.
 * The table tests walk the entries and compare them with a formula in doubles, with the camera
 * tone's own evaluators, or with a second table built from other settings. Exact comparison marks
 * the places where two paths must give the same floats, such as entries below the start of a lift;
 * tolerances are used where rounding differs. Settings that are not finite or out of range must
 * act like their nearest valid or default value, or change nothing.
 */
#include "tovira/develop/tone/tone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

namespace tovira_develop::tone {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// The scene luminance of entry i in doubles, the reference for tables that are computed in floats.
double scene(std::size_t i) { return 0.18 * std::exp2(static_cast<double>(lut_stop(i))); }

// A straight ramp from (0.05, 0) to (1.6, 0.93) with chroma factors that differ from 1, so a table
// that fails to copy the tone's chroma is noticed.
CameraTone test_tone() {
  std::array<CameraTone::Knot, 32> knots{};
  for (std::size_t i = 0; i < 32; ++i) {
    knots[i] = {0.05f * static_cast<float>(i + 1), 0.03f * static_cast<float>(i)};
  }
  auto tone = CameraTone::from_knots(knots);
  std::array<float, 8> chroma{1.0f, 1.1f, 1.2f, 1.3f, 1.2f, 1.1f, 1.0f, 0.9f};
  return *CameraTone::make(tone->knots, chroma);
}

TEST(ToneLut, StopsAndLookup) {
  EXPECT_EQ(lut_stop(0), -14.0f);
  EXPECT_EQ(lut_stop(4095), 10.0f);
  const ToneLut lut = base_curve_lut(0, 0, 0, 1.0f);
  ASSERT_EQ(lut.values.size(), kToneLutSize);
  EXPECT_EQ(lut.lookup(0.0f), 0.0f);
  EXPECT_EQ(lut.lookup(-1.0f), 0.0f);
  // Below the first stop the table continues as a line through zero.
  EXPECT_FLOAT_EQ(lut.lookup(1e-7f), lut.values[0] * 1e-7f / 1.0986328e-5f);
  // Stop 0 falls at index 2388.75, between two entries, so this value is interpolated and needs a
  // tolerance.
  EXPECT_NEAR(lut.lookup(0.18f), 0.18f, 1e-5f);
  EXPECT_EQ(lut.lookup(1e9f), lut.values[4095]);

  ToneLut c = lut;
  c.chroma = {1, 1, 2, 2, 2, 2, 2, 3};
  EXPECT_EQ(c.chroma_scale(-1.0f), 1.0f);
  EXPECT_EQ(c.chroma_scale(0.1f), 1.0f);  // equal neighbours: no interpolation
  // The eight factors sit 1/7 apart from 0 to 1. An input of 1.5/7 is halfway between the second
  // factor, 1, and the third, 2.
  EXPECT_FLOAT_EQ(c.chroma_scale(1.5f / 7.0f), 1.5f);
  EXPECT_EQ(c.chroma_scale(2.0f), 3.0f);
}

TEST(BaseCurve, NeutralIsTheIdentityUpToWhite) {
  const ToneLut lut = base_curve_lut(0, 0, 0, 1.0f);
  for (std::size_t i = 0; i < kToneLutSize; ++i) {
    // The allowed error has a fixed part for the darks and a part that grows with the scene value,
    // because the encode and decode powers add a relative error.
    EXPECT_NEAR(lut.values[i], std::min(scene(i), 1.0), 2e-6 + 2e-6 * scene(i)) << i;
  }
  for (float c : lut.chroma) EXPECT_EQ(c, 1.0f);
}

TEST(BaseCurve, HeadroomShoulderAndRollOff) {
  const ToneLut sdr = base_curve_lut(0, 0, 0, 1.0f);
  const ToneLut hdr = base_curve_lut(0, 0, 0, 2.0f);
  float top = 0.0f;
  for (std::size_t i = 0; i < kToneLutSize; ++i) {
    // The headroom shoulder starts at 0.95, so entries up to there must be the same floats with
    // and without headroom.
    if (sdr.values[i] <= 0.95f) {
      EXPECT_EQ(hdr.values[i], sdr.values[i]);
    }
    EXPECT_LE(hdr.values[i], 2.0f);
    top = std::max(top, hdr.values[i]);
  }
  EXPECT_GT(top, 1.99f);
  EXPECT_LT(hdr.lookup(4.0f), 2.0f);

  // With any percentage set the quadratic roll-off reaches exactly 1 at 1.05.
  const ToneLut contrast = base_curve_lut(30, 0, 0, 1.0f);
  for (std::size_t i = 0; i < kToneLutSize; ++i) {
    // The roll-off ends at 1.05; starting at 1.1 keeps rounding near its end out of the exact
    // comparison.
    if (scene(i) >= 1.1) {
      EXPECT_EQ(contrast.values[i], 1.0f) << i;
    }
    EXPECT_LE(contrast.values[i], 1.0f);
  }
  // Contrast darkens below grey and brightens above it.
  EXPECT_LT(contrast.lookup(0.05f), sdr.lookup(0.05f));
  EXPECT_GT(contrast.lookup(0.5f), sdr.lookup(0.5f));

  for (float bad : {kInf, kNan, 0.5f}) {
    // A headroom that is infinite, NaN or below 1 must act as 1, with the sliders set so that
    // their path is covered as well.
    EXPECT_EQ(base_curve_lut(10, -20, 15, bad).values, base_curve_lut(10, -20, 15, 1.0f).values);
    EXPECT_EQ(filmic_lut(10, -20, 15, bad, true).values,
              filmic_lut(10, -20, 15, 1.0f, true).values);
  }
}

TEST(CameraToneLut, PlainComposedAndLifted) {
  const CameraTone tone = test_tone();
  const ToneLut plain = camera_tone_lut(tone, 0, 0, 0, 1.0f);
  const ToneLut knots = curve_lut_with_knots(tone, 0, 0, 0, 1.0f);
  for (std::size_t i = 0; i < kToneLutSize; ++i) {
    // Written with the same float operations as the table builder, since the comparisons below are
    // exact.
    const float x = std::exp2(lut_stop(i)) * 0.18f;
    EXPECT_EQ(plain.values[i], tone.eval(x));
    EXPECT_EQ(knots.values[i], tone.eval_extended(x));
  }
  EXPECT_EQ(plain.chroma, tone.chroma);

  const ToneLut base = base_curve_lut(25, 10, -10, 1.0f);
  const ToneLut shaped = camera_tone_lut(tone, 25, 10, -10, 1.0f);
  for (std::size_t i = 0; i < kToneLutSize; i += 37) {
    // The order matters: the camera tone is evaluated first and its result is then looked up in
    // the slider curve.
    EXPECT_EQ(shaped.values[i], base.lookup(tone.eval(std::exp2(lut_stop(i)) * 0.18f)));
  }

  const ToneLut lifted = camera_tone_lut(tone, 0, 0, 0, 4.0f);
  for (std::size_t i = 0; i < kToneLutSize; ++i) {
    // The lift has no effect up to +1.5 stops, so those entries must stay bit for bit the same.
    if (lut_stop(i) <= 1.5f) {
      EXPECT_EQ(lifted.values[i], plain.values[i]);
    }
    EXPECT_GE(lifted.values[i], plain.values[i]);
    EXPECT_LE(lifted.values[i], 4.0f);
  }
  // With headroom 4 the lift is complete at 5.9 stops and adds 3 to a camera value close to 1.
  EXPECT_GT(lifted.values[4095], 3.9f);
}

TEST(Filmic, NeutralIsThePrescaledReinhardCurve) {
  const ToneLut lut = filmic_lut(0, 0, 0, 1.0f, false);
  const double w = 0.18 * std::exp2(2.9);
  for (std::size_t i = 0; i < kToneLutSize; ++i) {
    // The scene value is scaled by 0.18 / w + 1, about 1.134, before the curve is applied; the
    // curve itself reaches 1 at e = w.
    const double e = scene(i) * (0.18 / w + 1.0);
    const double r = std::min((e / (w * w) + 1.0) * e / (e + 1.0), 1.0);
    EXPECT_NEAR(lut.values[i], r, 1e-6 + 1e-5 * r) << i;
  }
  for (float c : lut.chroma) EXPECT_EQ(c, 1.0f);
}

TEST(Filmic, ShoulderBlacksAndContrast) {
  const ToneLut off = filmic_lut(0, 0, 0, 1.0f, false);
  const ToneLut on = filmic_lut(0, 0, 0, 1.0f, true);
  for (std::size_t i = 1; i < kToneLutSize; ++i) {
    EXPECT_GE(on.values[i], on.values[i - 1]);
    EXPECT_LT(on.values[i], 1.0f);
  }
  // The shoulder starts at Wlin / sqrt 2 and leaves the darker part alone.
  EXPECT_EQ(on.lookup(0.1f), off.lookup(0.1f));

  const ToneLut lifted = filmic_lut(0, 0, 50, 1.0f, false);
  // Blacks at +50 give a lift of 0.03 * 0.5 = 0.015, which is mixed in so that 1 would stay at 1.
  EXPECT_NEAR(lifted.values[0], off.values[0] * (1 - 0.015f) + 0.015f, 1e-7);
  const ToneLut crushed = filmic_lut(0, 0, -50, 1.0f, false);
  EXPECT_LT(crushed.lookup(0.01f), off.lookup(0.01f));
  // The crush is rescaled after its offset, so white still ends at 1.
  EXPECT_NEAR(crushed.values[4095], 1.0f, 1e-6);
  // Contrast stretches the stop axis around grey.
  const ToneLut contrast = filmic_lut(40, 0, 0, 1.0f, false);
  EXPECT_LT(contrast.lookup(0.02f), off.lookup(0.02f));
}

// The sensor's white reaches the headroom on the curves that fall short of it, the rise stays
// smooth and monotone, and the stops below its start keep their values.
TEST(LiftToWhite, TheSensorWhiteReachesTheHeadroomAndLowerTonesStay) {
  struct Case {
    const char* name;
    ToneLut lut;
    float white;
    float headroom;
    float start;  // the first stop the rise may touch
  };
  const Case cases[] = {
      // +3.46 stops: the rise starts at +1.5 stops.
      {"filmic shoulder", filmic_lut(0, 0, 0, 1.0f, true), 1.98f, 1.0f, 1.5f},
      {"camera tone", camera_tone_lut(test_tone(), 0, 0, 0, 1.0f), 1.98f, 1.0f, 1.5f},
      // +2.46 stops: half the white-point width (1.2 stops) below the white.
      {"low white", filmic_lut(0, 0, 0, 1.0f, true), 0.99f, 1.0f, 1.26f},
      // +6 stops: the white-point width (2.4 + 1 stops with headroom 2) below it.
      {"high white, headroom 2", filmic_lut(0, 0, 0, 2.0f, true), 11.52f, 2.0f, 2.6f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToneLut lifted = c.lut;
    // The lack is what the curve misses at the white, so adding all of it there lands on the
    // headroom.
    lift_to_white(lifted, c.white, c.headroom - c.lut.lookup(c.white), 0.0, c.headroom);
    // Between the last entry below the white and the first above it: the headroom to within
    // what an 8-bit output shows.
    EXPECT_GE(lifted.lookup(c.white), c.headroom * 0.999f);
    // About 0.58 stops past the white the whole lack is added to a value at least as high, and the
    // clamp makes the result exact.
    EXPECT_EQ(lifted.lookup(c.white * 1.5f), c.headroom);
    for (std::size_t i = 0; i < kToneLutSize; ++i) {
      if (i > 0) { EXPECT_GE(lifted.values[i], lifted.values[i - 1]) << i; }
      // The margin of 0.01 stops is wider than the table's step of about 0.006, so rounding of the
      // start cannot fail an entry.
      if (lut_stop(i) <= c.start - 0.01f) {
        EXPECT_EQ(lifted.values[i], c.lut.values[i]) << i;
      }
    }
    EXPECT_GT(lifted.lookup(0.18f * std::exp2(c.start + 0.1f)),
              c.lut.lookup(0.18f * std::exp2(c.start + 0.1f)));
    EXPECT_EQ(lifted.chroma, c.lut.chroma);
  }
  // No white, no lack, or a lack that is no number: nothing changes.
  const ToneLut lut = filmic_lut(0, 0, 0, 1.0f, true);
  // Each pair has one unusable member, so both arguments are seen to stop the lift by themselves.
  for (const auto& [white, lack] : {std::pair{0.0f, 0.1f}, std::pair{kInf, 0.1f},
                                    std::pair{kNan, 0.1f}, std::pair{1.98f, 0.0f},
                                    std::pair{1.98f, -0.2f}, std::pair{1.98f, kNan}}) {
    ToneLut same = lut;
    lift_to_white(same, white, lack, 0.0, 1.0f);
    EXPECT_EQ(same.values, lut.values) << white << " " << lack;
  }
}

TEST(ParametricCurve, NeutralSplitsAndMonotone) {
  ToneCurve curve;
  const ParametricCurve neutral = parametric_curve_lut(curve);
  ASSERT_EQ(neutral.table.size(), kCurveTableSize);
  for (std::size_t i = 0; i < kCurveTableSize; ++i) {
    EXPECT_EQ(neutral.table[i], static_cast<float>(i) / 1023.0f);
  }
  EXPECT_FLOAT_EQ(static_cast<float>(neutral.split_mid), 0.5f);

  // The splits are out of order here: the mid split at 30 is raised to the shadows split at 80,
  // and the highlights split is raised in turn.
  curve.split_shadows = 80;
  curve.split_mid = 30;
  const ParametricCurve squeezed = parametric_curve_lut(curve);
  EXPECT_FLOAT_EQ(static_cast<float>(squeezed.split_shadows), 0.8f);
  EXPECT_EQ(squeezed.split_mid, squeezed.split_shadows);
  EXPECT_EQ(squeezed.split_highlights, squeezed.split_mid);

  ToneCurve wild;
  // Splits that are NaN fall back to 0.25, 0.5 and 0.75, while an amount that is NaN counts as 0
  // and -300 is cut to -100.
  wild.split_shadows = std::nan("");
  wild.split_mid = std::nan("");
  wild.split_highlights = std::nan("");
  wild.shadows = -300;
  wild.darks = std::nan("");
  wild.lights = 100;
  wild.highlights = -100;
  const ParametricCurve p = parametric_curve_lut(wild);
  EXPECT_FLOAT_EQ(static_cast<float>(p.split_shadows), 0.25f);
  EXPECT_FLOAT_EQ(static_cast<float>(p.split_mid), 0.5f);
  EXPECT_FLOAT_EQ(static_cast<float>(p.split_highlights), 0.75f);
  EXPECT_EQ(p.shadows, -100);
  EXPECT_EQ(p.darks, 0);
  // Opposite extremes in neighbouring regions could make the curve dip, so order and range are
  // checked on every entry.
  for (std::size_t i = 1; i < kCurveTableSize; ++i) {
    EXPECT_GE(p.table[i], p.table[i - 1]);
    EXPECT_GE(p.table[i], 0.0f);
    EXPECT_LE(p.table[i], 1.0f);
  }
  // Entry 650 lies at about 0.635, near the centre of the lights region from 0.5 to 0.75.
  EXPECT_GT(p.table[650], 650.0f / 1023.0f);  // the lights lifted
}

TEST(NyquistGain, Ends) {
  EXPECT_EQ(nyquist_gain(1.0f), 1.0f);
  EXPECT_EQ(nyquist_gain(3.0f), 1.0f);
  for (float s : {0.0f, -1.0f, kNan, kInf}) EXPECT_EQ(nyquist_gain(s), 0.0f);
  // Continuous into 1, and small for a blur far narrower than a pixel.
  EXPECT_NEAR(nyquist_gain(0.999f), 1.0f, 1e-2f);
  EXPECT_GT(nyquist_gain(0.01f), 0.0f);
  EXPECT_LT(nyquist_gain(0.01f), 0.01f);
  // The sweep passes through 0.5, where the kernel stops narrowing and the blend towards 1 begins.
  for (float s = 0.05f; s < 1.0f; s += 0.05f) EXPECT_TRUE(std::isfinite(nyquist_gain(s))) << s;
}

}  // namespace
}  // namespace tovira_develop::tone
