/*
 * Checks how a preset, given as a JSON patch, is blended into develop settings by an amount t.
 * Floating-point numbers move in proportion to t, strings, switches and pairs of integers change
 * at one half, curves are blended point by point, and masks are appended under new ids. Many cases
 * go through the blended helper; others call the functions in blend directly and see the same
 * rules on plain JSON.
 */
#include "sandrel/develop/preset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sandrel_develop {
namespace {

using json_read::Json;

// The base is passed for both settings arguments, so a case gives one starting state, the preset
// and t.
DevelopSettings blended(const DevelopSettings& base, const char* preset, double t) {
  return DevelopSettings::blend_preset(Json::parse(preset), base, base, t);
}

TEST(PresetBlend, NumbersCurvesAndSwitches) {
  const DevelopSettings base;
  const DevelopSettings half = blended(base, R"({"light":{"exposure":1,"contrast":50.0},
      "profile":{"id":"look"},"grain":{"seed":7},"vignette":{"style":"paintOverlay"}})", 0.5);
  EXPECT_EQ(half.light.exposure, 0.5);  // an integer against a float interpolates
  EXPECT_EQ(half.light.contrast, 25.0);
  EXPECT_EQ(half.profile.id, "look");
  EXPECT_EQ(half.grain.seed, 7u);       // two integers switch at one half
  EXPECT_EQ(half.vignette.style, VignetteStyle::PaintOverlay);
  const DevelopSettings below = blended(base, R"({"profile":{"id":"look"},"grain":{"seed":7}})", 0.49);
  EXPECT_EQ(below.profile.id, "sd.color");
  EXPECT_EQ(below.grain.seed, 0u);

  DevelopSettings curved;
  // The base has no point at x = 0.5, so its line is read there as 0.5, and half way from that to
  // 0.7 gives 0.6.
  curved.curve.master = {{0, 0}, {1, 1}};
  const DevelopSettings curve = blended(
      curved, R"({"curve":{"master":[{"x":0,"y":0},{"x":0.5,"y":0.7},{"x":1,"y":1}]}})", 0.5);
  ASSERT_EQ(curve.curve.master.size(), 3u);
  EXPECT_EQ(curve.curve.master[0], (Point{0, 0}));
  EXPECT_EQ(curve.curve.master[1].x, 0.5);
  EXPECT_NEAR(curve.curve.master[1].y, 0.6, 1e-12);
  EXPECT_EQ(curve.curve.master[2], (Point{1, 1}));
  // An empty neutral curve blends from the identity line.
  const DevelopSettings from_identity =
      blended(base, R"({"curve":{"red":[{"x":0,"y":0},{"x":0.5,"y":0.7},{"x":1,"y":1}]}})", 0.5);
  ASSERT_EQ(from_identity.curve.red.size(), 3u);
  EXPECT_NEAR(from_identity.curve.red[1].y, 0.6, 1e-12);

  // t may exceed 1: exposure reaches 0.5 * 2 = 1.0, while contrast would be 160 and stops at 100.
  const DevelopSettings twice = blended(base, R"({"light":{"exposure":0.5,"contrast":80.0}})", 2);
  EXPECT_EQ(twice.light.exposure, 1.0);
  EXPECT_EQ(twice.light.contrast, 100.0);

  // The HDR block moves from its defaults although the written neutral leaves it out.
  EXPECT_EQ(blended(base, R"({"hdr":{"sdr_brightness":50.0}})", 0.5).hdr.sdr_brightness, 25.0);

  // The exposure here is an ordinary 2; the NaN is in t. NaN and negative amounts return the base,
  // where extrapolating to -3 would give 2 + 2 * -3 = -4.
  DevelopSettings nan_base;
  nan_base.light.exposure = 2;
  EXPECT_EQ(blended(nan_base, R"({"light":{"exposure":4.0}})", std::numeric_limits<double>::quiet_NaN()),
            nan_base);
  EXPECT_EQ(blended(nan_base, R"({"light":{"exposure":4.0}})", -3), nan_base);
  EXPECT_EQ(blended(nan_base, R"({"light":{"exposure":4.0}})", 1).light.exposure, 4.0);
  // A patch the record does not take leaves the base as it was.
  EXPECT_EQ(blended(nan_base, R"({"light":{"exposure":"bright"}})", 0.7), nan_base);
}

TEST(PresetBlend, WhiteBalanceScalesAndDiscreteChanges) {
  const DevelopSettings base;
  // The preset's scale differs from the base's, so temperature and tint are not averaged: the
  // preset's scale and both numbers are taken together at 0.5, and nothing changes at 0.4.
  const char* kelvin = R"({"wb":{"temp":5000.0,"tint":10.0,"scale":"kelvin"}})";
  EXPECT_EQ(blended(base, kelvin, 0.5).wb, (WhiteBalance{WbMode::AsShot, 5000, 10, WbModel::Kelvin}));
  EXPECT_EQ(blended(base, kelvin, 0.4).wb, WhiteBalance{});
  // Same scale: interpolated.
  EXPECT_EQ(blended(base, R"({"wb":{"temp":5500.0}})", 0.5).wb.temp, 6000.0);

  // A preset that switches a section on brings its amount in from 0 at one half and above.
  const char* lens = R"({"lens_blur":{"enabled":true,"amount":40}})";
  EXPECT_EQ(blended(base, lens, 0.3).lens_blur, LensBlur{});
  const LensBlur on = blended(base, lens, 0.75).lens_blur;
  EXPECT_TRUE(on.enabled);
  EXPECT_EQ(on.amount, 30.0);
  // Below one half, an amount stored in a disabled section stays as it is: 20, not the 26 that 30
  // percent of the way to 40 would give.
  DevelopSettings some_blur;
  some_blur.lens_blur.amount = 20;
  EXPECT_EQ(blended(some_blur, lens, 0.3).lens_blur.amount, 20.0);

  const Json neutral = Json::parse(R"({"lens_blur":{"enabled":false,"amount":0.0}})");
  const Json preset = Json::parse(R"({"lens_blur":{"enabled":true,"amount":40}})");
  const Json low = blend::blend_object(&neutral, preset, 0.3);
  EXPECT_EQ(low["lens_blur"]["amount"], 0.0);
  EXPECT_EQ(low["lens_blur"]["enabled"], false);
  const Json high = blend::blend_object(&neutral, preset, 0.75);
  EXPECT_EQ(high["lens_blur"]["amount"], 30.0);
  EXPECT_EQ(high["lens_blur"]["enabled"], true);
  // Without a discrete change the amount moves from the neutral's.
  const Json same = blend::blend_object(&neutral, Json::parse(R"({"lens_blur":{"amount":40.0}})"), 0.75);
  EXPECT_EQ(same["lens_blur"]["amount"], 30.0);
  const Json kept = blend::blend_object(
      &neutral, Json::parse(R"({"lens_blur":{"enabled":true,"amount":40}})"), 0.25);
  EXPECT_EQ(kept["lens_blur"]["amount"], 0.0);

  EXPECT_EQ(blend::parse_point_list(Json::parse(R"([{"x":0,"y":1.5}])")),
            (std::vector<std::pair<double, double>>{{0, 1.5}}));
  // A point must be an object with x and y and nothing else. The pair form, which the mask readers
  // accept for a point, is refused here.
  for (const char* not_points : {R"([{"x":0}])", R"([{"x":0,"y":1,"z":2}])", R"([[0,1]])", "{}"}) {
    EXPECT_FALSE(blend::parse_point_list(Json::parse(not_points))) << not_points;
  }
}

TEST(PresetBlend, MasksAppendOnceWithNewIdsAndScaledAmounts) {
  DevelopSettings base;
  base.masks.resize(2);
  base.masks[0].id = 4;
  base.masks[0].name = "Old";
  base.masks[1].id = 5;
  base.masks[1].name = "Other";
  // The first Sky carries an id the base already uses, so new ids follow the largest one, 5.
  // Broken has an unknown shape kind and is skipped without spoiling the others. The second Sky
  // repeats the first in name and components and is not appended, though its amount differs.
  const char* preset = R"({"light":{"exposure":0.5},"masks":[
      {"id":5,"name":"Sky","components":[{"shape":{"kind":"sky"}}],"adjust":{"amount":150}},
      {"name":"Face","components":[{"shape":{"kind":"subject"}}],"adjust":{"exposure":1}},
      {"name":"Broken","components":[{"shape":{"kind":"nothing"}}]},
      {"name":"Sky","components":[{"shape":{"kind":"sky"}}],"adjust":{"amount":5}}]})";
  const DevelopSettings once = blended(base, preset, 2);
  ASSERT_EQ(once.masks.size(), 4u);
  EXPECT_EQ(once.masks[2].name, "Sky");
  EXPECT_EQ(once.masks[2].id, 6u);
  // 150 * 2 = 300 is held to 200.
  EXPECT_EQ(once.masks[2].adjust.amount, 200.0);
  EXPECT_EQ(once.masks[3].name, "Face");
  EXPECT_EQ(once.masks[3].id, 7u);
  EXPECT_EQ(once.light.exposure, 1.0);

  // Applying the preset to its own result adds no masks, because Sky and Face are already there.
  const DevelopSettings again = blended(once, preset, 2);
  EXPECT_EQ(again.masks, once.masks);
  EXPECT_EQ(blended(base, preset, 0).masks, base.masks);

  // An empty list is blended like any other list: at one half and above it replaces the base's.
  EXPECT_TRUE(blended(base, R"({"masks":[]})", 0.5).masks.empty());
  EXPECT_EQ(blended(base, R"({"masks":[]})", 0.4).masks, base.masks);

  // The overload that takes a SettingsPreset must give the same settings as the helper, which
  // passes the base twice.
  const SettingsPreset settings_preset{"dravik.preset", "Preset", "", Json::parse(preset), {false, false}};
  EXPECT_EQ(blend_preset(settings_preset, base, 2), once);

  DevelopSettings full;
  full.masks.resize(2);
  // The largest id has no successor in 32 bits, so the numbering starts over with free ids: 1 is
  // taken and 0 is not handed out, so C gets 2 and D gets 3.
  full.masks[0].id = UINT32_MAX;
  full.masks[0].name = "A";
  full.masks[1].id = 1;
  full.masks[1].name = "B";
  const DevelopSettings wrapped = blended(full, R"({"masks":[{"name":"C"},{"name":"D"}]})", 1);
  ASSERT_EQ(wrapped.masks.size(), 4u);
  EXPECT_EQ(wrapped.masks[2].id, 2u);
  EXPECT_EQ(wrapped.masks[3].id, 3u);
}

}  // namespace
}  // namespace sandrel_develop
