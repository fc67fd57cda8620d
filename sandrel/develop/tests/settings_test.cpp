/*
 * Fixes the values a develop record starts with and the meaning of equality on it. The first three
 * tests compare sections of the default record, and the default elements of its lists, with
 * literal values. The others show that comparison goes by floating-point value and reaches through
 * masks, components and strokes, and that Hdr::is_default follows the same rule for floats.
 */
#include "sandrel/develop/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sandrel_develop {
namespace {

TEST(DevelopSettingsDefaults, TopLevelAndToneSections) {
  const DevelopSettings s = DevelopSettings::defaults();
  EXPECT_EQ(s.version, 1u);
  EXPECT_EQ(s.process, 14u);
  // The braces here and below fill members by position, so a member inserted or moved within one
  // of these structs shifts the numbers and the rows must be updated with it.
  EXPECT_EQ(s.profile, (Profile{"sd.color", 100.0, false}));
  EXPECT_EQ(s.treatment, Treatment::Color);
  EXPECT_EQ(s.wb, (WhiteBalance{WbMode::AsShot, 6500.0, 0.0, WbModel::Legacy}));
  EXPECT_EQ(s.light, (Light{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(s.hdr, (Hdr{false, 3.0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(s.curve.split_shadows, 25.0);
  EXPECT_EQ(s.curve.split_mid, 50.0);
  EXPECT_EQ(s.curve.split_highlights, 75.0);
  EXPECT_EQ(s.curve.refine_saturation, 100.0);
  EXPECT_TRUE(s.curve.master.empty() && s.curve.red.empty() && s.curve.green.empty() &&
              s.curve.blue.empty());
  EXPECT_EQ(s.grading.blending, 50.0);
  EXPECT_EQ(s.grading.balance, 0.0);
  EXPECT_EQ(s.mixer, Mixer{});
  EXPECT_EQ(s.calibration, (Calibration{0, 0, 0, 0, 0, 0, 0}));
  // The list of point colors is empty by default, so the element's defaults are checked on a fresh
  // one.
  EXPECT_EQ(PointColor{}, (PointColor{0.5, 0.1, 0, 0, 0, 0, 0, 50, 50, 50, 50}));
  EXPECT_TRUE(s.point_colors.empty());
  EXPECT_TRUE(s.disabled_sections.empty());
}

TEST(DevelopSettingsDefaults, GeometryAndFinishSections) {
  const DevelopSettings s = DevelopSettings::defaults();
  EXPECT_EQ(s.orientation, Orientation::Normal);
  EXPECT_EQ(s.crop.geometry, (CropGeometry{Rect{0, 0, 1, 1}, 0}));
  EXPECT_FALSE(s.crop.aspect.has_value());
  EXPECT_FALSE(s.crop.flip_h || s.crop.flip_v);
  EXPECT_EQ(s.geometry.upright, UprightMode::Off);
  EXPECT_FALSE(s.geometry.upright_transform.has_value());
  EXPECT_EQ(s.geometry.scale, 100.0);
  EXPECT_EQ(s.vignette, (Vignette{0, 50, 0, 50, 0, VignetteStyle::HighlightPriority}));
  EXPECT_EQ(s.grain, (Grain{0, 25, 50, 0}));
  EXPECT_EQ(s.detail, (Detail{0, 1.0, 25, 0, 0, 50, 0, 0, 50, 50, false}));
  EXPECT_EQ(s.optics, (Optics{false, false, 100, 100, 0, 30, 70, 0, 40, 60, 0, 0, 50, 0, 0, 0,
                              std::nullopt}));
  // The second member is unset, which is a state of its own and not the same as false.
  EXPECT_EQ(s.enhance, (Enhance{0, std::nullopt, false, false}));
  EXPECT_EQ(s.effects, (Effects{0, 0, 0}));
}

TEST(DevelopSettingsDefaults, MasksAndRetouching) {
  const DevelopSettings s = DevelopSettings::defaults();
  EXPECT_TRUE(s.masks.empty() && s.spots.empty() && s.red_eye.empty());
  const Mask m;
  EXPECT_EQ(m.id, 0u);
  EXPECT_EQ(m.name, "Mask 1");
  EXPECT_TRUE(m.visible);
  EXPECT_FALSE(m.invert || m.on_photo);
  EXPECT_EQ(m.refine, 0.0);
  EXPECT_EQ(m.adjust.amount, 100.0);
  EXPECT_EQ(m.adjust, (LocalAdjustments{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, false,
                                       false, 0, 0, 0, 0, 100.0}));
  EXPECT_EQ(MaskComponent{}.op, MaskOp::Add);
  EXPECT_EQ(BrushStroke{}, (BrushStroke{{}, 0.03, 50, 100, 100, false, false, {}}));
  EXPECT_EQ(Spot{}, (Spot{SpotMode::Remove, {}, 0.02, 50, 100, std::nullopt}));
  EXPECT_EQ(s.lens_blur, (LensBlur{false, 0, 0, 0, 0, std::nullopt, {}, {}, 50.0,
                                   FocusShape::Auto, std::nullopt}));
}

TEST(DevelopSettingsEquality, ComparesFloatsByValueAndListsDeeply) {
  DevelopSettings a;
  DevelopSettings b;
  EXPECT_EQ(a, b);
  b.light.exposure = -0.0;
  EXPECT_EQ(a, b);  // by value: -0 equals 0
  b.light.exposure = std::numeric_limits<double>::quiet_NaN();
  // A record holding NaN differs even from itself, so inequality does not prove that something was
  // edited.
  EXPECT_NE(b, b);  // and NaN equals nothing

  BrushStroke stroke;
  stroke.points = {{0.1, 0.2}};
  MaskComponent component;
  component.shape = shape::Brush{{stroke}};
  Mask m;
  m.components.push_back(component);
  a.masks.push_back(m);
  // The copy owns its nested lists: moving a point in it must make the two records differ and
  // leave the point in the source at 0.1.
  DevelopSettings copy = a;
  EXPECT_EQ(copy, a);
  std::get<shape::Brush>(copy.masks[0].components[0].shape).strokes[0].points[0].x = 0.5;
  EXPECT_NE(copy, a);
  EXPECT_EQ(std::get<shape::Brush>(a.masks[0].components[0].shape).strokes[0].points[0].x, 0.1);

  copy = a;
  // Variants holding different alternatives are unequal whatever their contents.
  copy.masks[0].components[0].shape = shape::Sky{};
  EXPECT_NE(copy, a);
}

TEST(HdrDefault, FloatComparison) {
  EXPECT_TRUE(Hdr::is_default(Hdr{}));
  Hdr h;
  h.sdr_clarity = -0.0;
  EXPECT_TRUE(Hdr::is_default(h));
  // The -0.0 set above already passed as default, so max_ev alone, 2.5 against 3.0, decides this
  // check. Later checks start from a fresh Hdr for the same reason.
  h.max_ev = 2.5;
  EXPECT_FALSE(Hdr::is_default(h));
  h = Hdr{};
  h.enabled = true;
  EXPECT_FALSE(Hdr::is_default(h));
  h = Hdr{};
  // NaN is unequal to the default 0, so a section holding it does not count as default.
  h.sdr_whites = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(Hdr::is_default(h));
}

}  // namespace
}  // namespace sandrel_develop
