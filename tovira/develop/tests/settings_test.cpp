/*
 * Pins the default develop settings and the zero test of the colour mixer. A changed default
 * alters the meaning of settings that leave the field out, so these values are fixed one by one.
 */
#include "tovira/develop/settings.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tovira_develop {
namespace {

TEST(KernelSettings, Defaults) {
  const KernelSettings s = KernelSettings::defaults();
  EXPECT_EQ(s.version, 1u);
  EXPECT_EQ(s.process, 8u);
  EXPECT_EQ(s.profile.id, "sd.color");
  EXPECT_EQ(s.profile.amount, 100);
  EXPECT_EQ(s.treatment, Treatment::Color);
  EXPECT_EQ(s.wb.mode, WbMode::AsShot);
  EXPECT_EQ(s.wb.temp, 6500);
  EXPECT_EQ(s.wb.scale, WbModel::Legacy);
  EXPECT_EQ(s.hdr.max_ev, 3.0);
  EXPECT_EQ(s.curve.split_shadows, 25);
  EXPECT_EQ(s.curve.split_mid, 50);
  EXPECT_EQ(s.curve.split_highlights, 75);
  EXPECT_EQ(s.curve.refine_saturation, 100);
  EXPECT_EQ(s.grading.blending, 50);
  EXPECT_EQ(s.vignette.midpoint, 50);
  EXPECT_EQ(s.grain.size, 25);
  EXPECT_EQ(s.detail.sharpen_radius, 1.0);
  EXPECT_EQ(s.detail.nr_color_smoothness, 50);
  EXPECT_EQ(s.optics.profile_distortion, 100);
  EXPECT_EQ(s.optics.defringe_green_hue_hi, 60);
  EXPECT_EQ(s.geometry.scale, 100);
  // The crop rectangle is in fractions of the image, so 0, 0, 1, 1 keeps all of it.
  EXPECT_EQ(s.crop.geometry.rect, (Rect{0, 0, 1, 1}));
  EXPECT_EQ(s.lens_blur.transition, 50);
  EXPECT_EQ(s.lens_blur.shape, FocusShape::Auto);
  EXPECT_EQ(s.orientation, Orientation::Normal);
  EXPECT_TRUE(s.masks.empty() && s.spots.empty() && s.red_eye.empty() &&
              s.point_colors.empty() && s.disabled_sections.empty() && s.curve.master.empty());

  const PointColor p;
  EXPECT_EQ(p.lum, 0.5);
  EXPECT_EQ(p.chroma, 0.1);
  EXPECT_EQ(p.range, 50);
  const Mask m;
  EXPECT_TRUE(m.visible);
  EXPECT_EQ(m.components, 0u);
  const Spot spot;
  EXPECT_EQ(spot.size, 0.02);
  const BrushStroke stroke;
  EXPECT_EQ(stroke.size, 0.03);
  EXPECT_EQ(stroke.flow, 100);
}

// A mixer is zero only if its values compare equal to 0: negative zero passes, and NaN fails
// because it equals nothing.
TEST(KernelSettings, MixerIsZero) {
  Mixer m;
  EXPECT_TRUE(m.is_zero());
  m.magenta.lum = -0.0;
  EXPECT_TRUE(m.is_zero());
  m.magenta.lum = std::nan("");
  EXPECT_FALSE(m.is_zero());
  m = Mixer{};
  // No tolerance is applied. The value also has to survive as a double, since 1e-300 would become
  // 0 in a float.
  m.red.hue = 1e-300;
  EXPECT_FALSE(m.is_zero());
}

}  // namespace
}  // namespace tovira_develop
