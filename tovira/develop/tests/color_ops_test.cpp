/*
 * Checks how develop settings become the constants of the colour operations, and what those
 * constants then do to single pixels. Some tests start from the settings record and pin slider
 * scaling, clamping and on/off flags; others set fields of the built operations by hand, so that
 * one effect is tested apart from its slider mapping. Pixel results are mostly measured in OKLab,
 * where lightness, chroma and hue separate, with small tolerances for the conversion there and
 * back. Only the path with nothing enabled is compared bit for bit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tovira/develop/color.h"

namespace tovira_develop::color {
namespace {

// The other fields keep their defaults, so the hue shift alone decides whether the entry counts as
// set.
PointColor shifted(double hue_shift) {
  PointColor p;
  p.hue_shift = hue_shift;
  return p;
}

float chroma_of(const Rgb& rgb) {
  const Lab l = to_oklab(rgb);
  return std::hypot(l.a, l.b);
}

// Several inputs lie outside their slider range on purpose, to pin the clamping: a hue shift of
// 150 gives the same 0.5 as 100 would, a variance of -150 stops at -0.8, and a negative chroma
// becomes 0.
TEST(PointK, FromOnePointColour) {
  PointColor p;
  p.lum = 0.7;
  p.chroma = -0.3;
  p.hue = 180;
  p.hue_shift = 150;
  p.sat_shift = -40;
  p.lum_shift = 50;
  p.variance = -150;
  p.range = 0;
  p.hue_range = 200;
  p.sat_range = 100;
  p.lum_range = -5;
  const PointK k = PointK::make(p);
  EXPECT_FLOAT_EQ(k.l, 0.7f);
  EXPECT_EQ(k.c, 0.0f);
  // A point colour's hue goes straight from degrees to radians, unlike wheel and band hues, which
  // these tests map through hue_to_rgb.
  EXPECT_FLOAT_EQ(k.h, 180.0f * 0.017453292f);
  EXPECT_FLOAT_EQ(k.hue_shift, 0.5f);
  EXPECT_FLOAT_EQ(k.sat_scale, -0.4f);
  EXPECT_FLOAT_EQ(k.lum_shift, 0.1f);
  EXPECT_FLOAT_EQ(k.k, -0.8f);
  // range 0 still leaves windows of 0.05 of the default width.
  EXPECT_FLOAT_EQ(k.hue_width, 0.05f * 0.7f);
  EXPECT_FLOAT_EQ(k.chroma_width, 0.05f * 0.14f);
  EXPECT_FLOAT_EQ(k.lum_width, 0.05f * 0.05f);

  EXPECT_FLOAT_EQ(PointK::make(shifted(-150)).hue_shift, -0.5f);
  PointColor wide;
  wide.range = 250;
  // The range scale stops at 2.0 even for 250. The 0.4 is the hue width at the default hue_range
  // of 50, against 0.7 for the clamped 200 above.
  EXPECT_FLOAT_EQ(PointK::make(wide).hue_width, 2.0f * 0.4f);
  EXPECT_FLOAT_EQ(PointK::make(PointColor{}).lum_width, 0.25f);  // default range 50: S = 1
}

// Pins the order of the two steps: the list is cut to eight entries before unset ones are dropped.
// Entries 0 to 3 are unset and 4 to 11 are shifted, so 4 to 7 remain; dropping first would leave
// eight.
TEST(PointK, TakesTheFirstEightWithShifts) {
  std::vector<PointColor> list(12, PointColor{});
  for (std::size_t i = 4; i < 12; ++i) list[i] = shifted(static_cast<double>(i));
  const auto k = PointK::from_point_colors(list);
  ASSERT_EQ(k.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(k[i].hue_shift, 0.5f * (i + 4) / 100.0f);
  // Only the window sliders set: nothing; a NaN shift counts as set.
  PointColor windows;
  windows.range = 90;
  windows.hue_range = 10;
  PointColor nan;
  nan.variance = std::nan("");
  EXPECT_TRUE(PointK::from_point_colors(std::vector{windows}).empty());
  EXPECT_EQ(PointK::from_point_colors(std::vector{nan}).size(), 1u);
}

TEST(ColorOps, FromSettings) {
  KernelSettings s;
  s.point_colors = {shifted(20), shifted(30)};
  EXPECT_EQ(ColorOps::from_settings(s).points.size(), 2u);
  EXPECT_EQ(ColorOps::from_settings(s).mono, 0u);

  struct Case {
    const char* id;
    Treatment treatment;
    bool mono;
  };
  // The profile id matches by case-sensitive prefix "sd.bw.", with the final dot required, so
  // "sd.bw" stays in colour. Black and white drops the point colours and loads the mix; in colour
  // the mix stays 0 although orange is set to 40.
  for (const Case& c : {Case{"sd.color", Treatment::Bw, true}, Case{"sd.mono", Treatment::Color, true},
                        Case{"sd.bw.soft", Treatment::Color, true},
                        Case{"sd.bw.", Treatment::Color, true},
                        Case{"sd.bw", Treatment::Color, false},
                        Case{"SD.BW.soft", Treatment::Color, false}}) {
    KernelSettings k = s;
    k.profile.id = c.id;
    k.treatment = c.treatment;
    k.bw_mix.orange = 40;
    const ColorOps ops = ColorOps::from_settings(k);
    EXPECT_EQ(ops.mono != 0, c.mono) << c.id;
    EXPECT_EQ(ops.points.empty(), c.mono) << c.id;
    EXPECT_FLOAT_EQ(ops.bw_mix[1], c.mono ? 0.4f : 0.0f) << c.id;
  }

  KernelSettings g;
  // A hue without saturation or luminance has no effect, so it must not switch grading on.
  g.grading.shadows.hue = 200;
  g.grading.global.hue = 30;
  EXPECT_EQ(ColorOps::from_settings(g).grading, 0u);
  g.grading.highlights = {90, 50, -20};
  const ColorOps graded = ColorOps::from_settings(g);
  EXPECT_EQ(graded.grading, 1u);
  const float theta = hue_to_rgb(90);
  // Wheel 2 is the highlights wheel, stored as an OKLab a/b offset and a lightness offset:
  // saturation 50 gives a length of 0.045 and luminance -20 gives -0.024.
  EXPECT_FLOAT_EQ(graded.wheels[2][0], std::cos(theta) * 0.09f * 0.5f);
  EXPECT_FLOAT_EQ(graded.wheels[2][1], std::sin(theta) * 0.09f * 0.5f);
  EXPECT_FLOAT_EQ(graded.wheels[2][2], 0.12f * -0.2f);
  EXPECT_FLOAT_EQ(graded.blending, 0.5f);

  KernelSettings m;
  EXPECT_EQ(ColorOps::from_settings(m).mixer, 0);
  // -0.0 compares equal to 0.0, so the mixer must stay off.
  m.mixer.blue.lum = -0.0;
  EXPECT_EQ(ColorOps::from_settings(m).mixer, 0);
  m.mixer.aqua.hue = 20;
  const ColorOps mixed = ColorOps::from_settings(m);
  EXPECT_EQ(mixed.mixer, 1);
  // Index 4 is aqua in band order; a slider value of 20 becomes 0.5 * 20 / 100 = 0.1 radians.
  EXPECT_FLOAT_EQ(mixed.mix_hue[4], 0.1f);
  EXPECT_FLOAT_EQ(ColorOps::from_settings(m).skin_hue, hue_to_rgb(25));
}

TEST(ColorOps, BandWeights) {
  // These angles are the band centres, where one band takes practically the whole weight.
  for (double deg : {0.0, 30.0, 60.0, 120.0, 180.0, 225.0, 270.0, 315.0}) {
    const auto w = band_weights(hue_to_rgb(deg));
    float sum = 0.0f;
    for (float v : w) sum += v;
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
    EXPECT_GT(*std::max_element(w.begin(), w.end()), 0.999f) << deg;
  }
  // Between centres at most two bands share a hue, and their weights still add up to 1, so no hue
  // is adjusted more or less strongly overall.
  for (float h = -3.1f; h < 3.14f; h += 0.1f) {
    const auto w = band_weights(h);
    float sum = 0.0f;
    int non_zero = 0;
    for (float v : w) {
      sum += v;
      non_zero += v != 0.0f;
    }
    EXPECT_NEAR(sum, 1.0f, 1e-6f) << h;
    EXPECT_LE(non_zero, 2);
  }
}

TEST(ColorOps, ApplyAllOffIsBitExact) {
  const ColorOps ops = ColorOps::from_settings(KernelSettings{});
  for (const Rgb& c : {Rgb{0.3f, -0.2f, 5.0f}, Rgb{std::nanf(""), 0.0f, 1.0f}}) {
    const Rgb out = ops.apply(c, 0.0f, 0.0f);
    // Comparing bytes lets the NaN pixel match itself, and shows that the pixel skips the OKLab
    // round trip, which could change low bits.
    EXPECT_EQ(std::memcmp(out.data(), c.data(), sizeof c), 0);
  }
  // Local saturation alone still works on the pixel.
  EXPECT_LT(chroma_of(ops.apply({0.6f, 0.3f, 0.2f}, -1.0f, 0.0f)), 1e-4f);
}

TEST(ColorOps, ChromaOperations) {
  const Rgb grey = from_oklab({0.7f, 0.0f, 0.0f});
  KernelSettings s;
  s.color.saturation = 50;
  const ColorOps sat = ColorOps::from_settings(s);
  EXPECT_LT(chroma_of(sat.apply(grey, 0.0f, 0.0f)), 2e-6f);
  s.mixer.red.sat = 50;  // the hue path: a grey pixel reads hue 0 and stays grey
  EXPECT_LT(chroma_of(ColorOps::from_settings(s).apply(grey, 0.0f, 0.0f)), 2e-6f);

  // Saturation -1 removes all chroma.
  s.color.saturation = -100;
  EXPECT_LT(chroma_of(ColorOps::from_settings(s).apply({0.6f, 0.3f, 0.2f}, 0.0f, 0.0f)), 1e-4f);

  // Vibrance +1: no change at chroma >= 0.22; about x1.3 at 0.11 away from skin hues.
  ColorOps vib = ColorOps::from_settings(KernelSettings{});
  vib.vibrance = 1.0f;
  const float blue_h = hue_to_rgb(225);
  auto at = [](float l, float c, float h) { return from_oklab({l, c * std::cos(h), c * std::sin(h)}); };
  const Rgb strong = at(0.6f, 0.25f, blue_h);
  EXPECT_NEAR(chroma_of(vib.apply(strong, 0, 0)), chroma_of(strong), 1e-4f);
  const Rgb soft = at(0.6f, 0.11f, blue_h);
  // Vibrance is damped near the skin hue, by up to 60 percent. Blue lies far from it, so the
  // factor is close to 1 and the expected chroma is about 0.11 * 1.3 = 0.143.
  const float skin = 1.0f - 0.6f * std::exp(-std::pow((blue_h - vib.skin_hue) / 0.35f, 2.0f));
  EXPECT_NEAR(chroma_of(vib.apply(soft, 0, 0)), 0.11f * (1.0f + 1.2f * 0.25f * skin), 2e-4f);

  // The chroma-only path agrees with the full hue path (forced on by a mixer of zeros).
  ColorOps forced = ColorOps::from_settings(KernelSettings{});
  forced.vibrance = 0.4f;
  forced.saturation = -0.2f;
  // The copy is taken before the mixer flag is set, so the two differ in that flag alone and any
  // mismatch comes from the path taken.
  ColorOps chroma_only = forced;
  forced.mixer = 1;
  for (const Rgb& c : {Rgb{0.6f, 0.3f, 0.2f}, Rgb{0.1f, 0.5f, 0.7f}, grey}) {
    const Rgb a = chroma_only.apply(c, 0.1f, 0.0f);
    const Rgb b = forced.apply(c, 0.1f, 0.0f);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 2e-6f);
  }
}

TEST(ColorOps, HueMonoAndGrading) {
  const Rgb c{0.6f, 0.3f, 0.2f};
  const Lab in = to_oklab(c);
  // Black and white with a zero mix: lightness kept, chroma gone.
  KernelSettings bw;
  bw.treatment = Treatment::Bw;
  const Lab mono = to_oklab(ColorOps::from_settings(bw).apply(c, 0, 0));
  EXPECT_NEAR(mono.l, in.l, 1e-5f);
  EXPECT_NEAR(std::hypot(mono.a, mono.b), 0.0f, 1e-4f);

  // A local hue turns the colour by that angle.
  const ColorOps none = ColorOps::from_settings(KernelSettings{});
  const Lab turned = to_oklab(none.apply(c, 0.0f, 0.3f));
  // Subtracting the raw angles works because this colour's hue is far from the jump of atan2 at
  // pi; a test colour near it would need wrapping.
  EXPECT_NEAR(std::atan2(turned.b, turned.a) - std::atan2(in.b, in.a), 0.3f, 1e-4f);
  EXPECT_NEAR(std::hypot(turned.a, turned.b), std::hypot(in.a, in.b), 1e-5f);

  // Grading on with zero wheels is only the round trip; the global wheel shifts everything.
  ColorOps g = none;
  g.grading = 1;
  const Rgb same = g.apply(c, 0, 0);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(same[i], c[i], 1e-5f);
  // Wheel 3 is the global one; its a, b and lightness offsets are added unscaled, as the three
  // checks below show.
  g.wheels[3] = {0.02f, -0.01f, 0.05f};
  const Lab shifted_lab = to_oklab(g.apply(c, 0, 0));
  EXPECT_NEAR(shifted_lab.a - in.a, 0.02f, 1e-4f);
  EXPECT_NEAR(shifted_lab.b - in.b, -0.01f, 1e-4f);
  EXPECT_NEAR(shifted_lab.l - in.l, 0.05f, 1e-4f);
  // A shadows wheel leaves a bright pixel alone.
  ColorOps shadows = none;
  shadows.grading = 1;
  shadows.blending = 0.5f;
  shadows.wheels[0] = {0.05f, 0.05f, 0.0f};
  const Rgb bright{0.95f, 0.95f, 0.95f};
  const Rgb kept = shadows.apply(bright, 0, 0);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(kept[i], bright[i], 1e-5f);

  // A point colour centred on the pixel moves its hue by its shift.
  KernelSettings p;
  PointColor pc;
  // The centre is the pixel's own lightness, chroma and hue, so the windows give full weight and
  // the shift of 20 arrives whole, as 0.1 radians.
  pc.lum = in.l;
  pc.chroma = std::hypot(in.a, in.b);
  pc.hue = std::atan2(in.b, in.a) / 0.017453292;
  pc.hue_shift = 20;
  p.point_colors = {pc};
  const Lab moved = to_oklab(ColorOps::from_settings(p).apply(c, 0, 0));
  EXPECT_NEAR(std::atan2(moved.b, moved.a) - std::atan2(in.b, in.a), 0.1f, 2e-3f);

  // The mixer's red band hue shift turns a red pixel.
  KernelSettings mix;
  mix.mixer.red.hue = 100;
  // The pixel sits on the red band's centre, so no neighbouring band dilutes the shift: 100 gives
  // the full 0.5 radians.
  const Rgb red = from_oklab({0.6f, 0.2f * std::cos(hue_to_rgb(0)), 0.2f * std::sin(hue_to_rgb(0))});
  const Lab r = to_oklab(ColorOps::from_settings(mix).apply(red, 0, 0));
  EXPECT_NEAR(std::atan2(r.b, r.a) - hue_to_rgb(0), 0.5f, 2e-3f);
}

}  // namespace
}  // namespace tovira_develop::color
