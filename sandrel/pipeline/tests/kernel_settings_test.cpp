/*
 * Checks the two conversions between the develop settings and the kernels' own settings type.
 * kernel_settings() turns a whole record into the kernel form, and with_look_sections() takes a
 * record and a kernel form and returns the record with ten look sections replaced. full_record()
 * supplies the input for both directions, so a section that is forgotten shows up as a default
 * value. A new section needs a value there and a check in the copy test, and one that belongs to
 * the look must also join both lists in the last test.
 */
#include "sandrel/pipeline/kernel_settings.h"

#include <gtest/gtest.h>

namespace sandrel_pipeline {
namespace {

namespace sd = sandrel_develop;
namespace td = tovira_develop;

// Every section away from its defaults.
sd::DevelopSettings full_record() {
  // The brace lists fill fields by position, so they depend on the declaration order in the
  // settings types. Neighbouring numbers mostly differ, so that two swapped fields give a visibly
  // different record.
  sd::DevelopSettings s;
  s.version = 3;
  s.process = 11;
  s.profile = {"sd.vivid", 80.0, true};
  s.treatment = sd::Treatment::Bw;
  s.wb = {sd::WbMode::Custom, 5200.0, 7.0, sd::WbModel::Kelvin};
  s.light = {0.5, 10.0, -20.0, 30.0, -5.0, 4.0};
  s.hdr = {true, 2.5, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  s.curve = {1.0, 2.0, 3.0, 4.0, 20.0, 45.0, 80.0, {{0.0, 0.1}, {1.0, 0.9}}, {{0.2, 0.3}},
             {{0.4, 0.5}}, {{0.6, 0.7}}, 90.0};
  s.color = {12.0, -7.0};
  s.mixer.red = {1.0, 2.0, 3.0};
  s.mixer.magenta = {-4.0, -5.0, -6.0};
  s.point_colors = {sd::PointColor{0.4, 0.2, 120.0, 5.0, 6.0, 7.0, 0.1, 40.0, 30.0, 20.0, 10.0}};
  s.bw_mix = {1, 2, 3, 4, 5, 6, 7, 8};
  s.grading = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}, {1, 2, 3}, 60.0, -10.0};
  s.effects = {5.0, 6.0, 7.0};
  s.vignette = {-20.0, 40.0, 10.0, 60.0, 30.0, sd::VignetteStyle::PaintOverlay};
  s.grain = {25.0, 30.0, 40.0, 99};
  s.detail = {40.0, 1.5, 30.0, 10.0, 20.0, 40.0, 5.0, 25.0, 45.0, 55.0, true};
  // The last two values, 70.0 and true, do not appear in the kernel value expected below, which
  // ends at -0.5.
  s.optics = {true, true, 90.0, 80.0, 1.0, 31.0, 69.0, 2.0, 41.0, 59.0, 3.0, 4.0, 45.0, 0.5, -0.5,
              70.0, true};
  s.geometry.upright = sd::UprightMode::Guided;
  s.geometry.guides = {{{0.1, 0.2}, {0.3, 0.4}}};
  s.geometry.upright_transform = std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1};
  s.geometry.vertical = 3.0;
  s.geometry.scale = 90.0;
  s.geometry.constrain_crop = true;
  s.crop = {{{0.1, 0.2, 0.8, 0.9}, 2.5}, std::pair<std::uint32_t, std::uint32_t>{3, 2}, true, false};
  s.orientation = sd::Orientation::Rotate270;
  sd::Mask mask;
  mask.id = 4;
  mask.visible = false;
  // Two components, because the kernel mask keeps only their number: the copy test expects
  // components to be 2, not a list.
  mask.components = {sd::MaskComponent{}, sd::MaskComponent{}};
  mask.adjust.shadows = 15.0;
  mask.adjust.defringe = 35.0;
  mask.adjust.exposure = 1.0;  // not read by the kernels
  s.masks = {mask};
  s.spots = {sd::Spot{sd::SpotMode::Clone, {{0.5, 0.5}}, 0.03, 40.0, 80.0, sd::Point{0.1, 0.0}}};
  s.red_eye = {sd::RedEye{{0.3, 0.3}, 0.01, 0.02, 0.5, 60.0, true, sd::Point{0.2, -0.2}}};
  s.lens_blur.enabled = true;
  s.lens_blur.amount = 50.0;
  // Equal to the id of the one mask above, whose index is 0. The copy test expects 4, so the id is
  // passed on and not turned into an index.
  s.lens_blur.focus_mask = 4;
  s.lens_blur.blur_strokes = {sd::BrushStroke{{{0.2, 0.2}}, 0.05, 20.0, 90.0, 80.0, true, false,
                                              {0.5f}}};
  s.lens_blur.shape = sd::FocusShape::Wide;
  s.lens_blur.area = sd::FocusArea{{0.5, 0.4}, 0.2, 0.1};
  s.enhance = {30.0, true, true, false};
  s.calibration = {1, 2, 3, 4, 5, 6, 7};
  // Naming a section here does not stop it from being copied: the copy test still finds light and
  // optics filled in, and the list itself arrives next to them. Applying the list is left to
  // whoever reads the kernel settings.
  s.disabled_sections = {"light", "optics"};
  return s;
}

TEST(KernelSettings, DefaultsMatchTheKernelsDefaultsButTheProcess) {
  td::KernelSettings k = kernel_settings(sd::DevelopSettings::defaults());
  // The process number is checked by itself and then overwritten with the kernels' own, so that
  // the comparison of the whole record covers every other field at once.
  EXPECT_EQ(k.process, 14u);
  k.process = td::KernelSettings{}.process;
  EXPECT_EQ(k, td::KernelSettings::defaults());
}

TEST(KernelSettings, EverySectionIsCopied) {
  const sd::DevelopSettings s = full_record();
  const td::KernelSettings k = kernel_settings(s);
  const td::KernelSettings d;
  EXPECT_EQ(k.version, 3u);
  EXPECT_EQ(k.process, 11u);
  // The two sides are separate types even where their fields agree, so expected values are spelled
  // out again as td types instead of being compared with s.
  EXPECT_EQ(k.profile, (td::Profile{"sd.vivid", 80.0, true}));
  EXPECT_EQ(k.wb, (td::WhiteBalance{td::WbMode::Custom, 5200.0, 7.0, td::WbModel::Kelvin}));
  EXPECT_EQ(k.hdr, (td::Hdr{true, 2.5, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0}));
  // The size checks are ASSERTs because the next line indexes the list; an EXPECT would carry on
  // and read an element that is not there.
  ASSERT_EQ(k.point_colors.size(), 1u);
  EXPECT_EQ(k.point_colors[0],
            (td::PointColor{0.4, 0.2, 120.0, 5.0, 6.0, 7.0, 0.1, 40.0, 30.0, 20.0, 10.0}));
  EXPECT_EQ(k.vignette,
            (td::Vignette{-20.0, 40.0, 10.0, 60.0, 30.0, td::VignetteStyle::PaintOverlay}));
  EXPECT_EQ(k.grain, (td::Grain{25.0, 30.0, 40.0, 99}));
  EXPECT_EQ(k.optics, (td::Optics{true, true, 90.0, 80.0, 1.0, 31.0, 69.0, 2.0, 41.0, 59.0, 3.0,
                                  4.0, 45.0, 0.5, -0.5}));
  EXPECT_EQ(k.geometry.upright, td::UprightMode::Guided);
  ASSERT_EQ(k.geometry.guides.size(), 1u);
  EXPECT_EQ(k.geometry.guides[0].second, (td::Point{0.3, 0.4}));
  // The transform can be compared with the source directly, since it is a standard array in both
  // records.
  EXPECT_EQ(k.geometry.upright_transform, s.geometry.upright_transform);
  EXPECT_EQ(k.geometry.vertical, 3.0);
  EXPECT_EQ(k.geometry.scale, 90.0);
  EXPECT_TRUE(k.geometry.constrain_crop);
  EXPECT_EQ(k.crop, (td::Crop{{{0.1, 0.2, 0.8, 0.9}, 2.5},
                              std::pair<std::uint32_t, std::uint32_t>{3, 2}, true, false}));
  EXPECT_EQ(k.orientation, td::Orientation::Rotate270);
  ASSERT_EQ(k.masks.size(), 1u);
  EXPECT_FALSE(k.masks[0].visible);
  EXPECT_EQ(k.masks[0].components, 2u);
  // Starts from default adjustments and sets just the two values that should arrive. The
  // comparison covers the whole struct, so anything else that leaked in from the mask would fail
  // it.
  td::MaskAdjust adjust;
  adjust.shadows = 15.0;
  adjust.defringe = 35.0;
  EXPECT_EQ(k.masks[0].adjust, adjust);
  ASSERT_EQ(k.spots.size(), 1u);
  EXPECT_EQ(k.spots[0], (td::Spot{td::SpotMode::Clone, {{0.5, 0.5}}, 0.03, 40.0, 80.0,
                                  td::Point{0.1, 0.0}}));
  ASSERT_EQ(k.red_eye.size(), 1u);
  EXPECT_EQ(k.red_eye[0], (td::RedEye{{0.3, 0.3}, 0.01, 0.02, 0.5, 60.0, true,
                                      td::Point{0.2, -0.2}}));
  EXPECT_TRUE(k.lens_blur.enabled);
  EXPECT_EQ(k.lens_blur.focus_mask, 4u);
  ASSERT_EQ(k.lens_blur.blur_strokes.size(), 1u);
  EXPECT_EQ(k.lens_blur.blur_strokes[0],
            (td::BrushStroke{{{0.2, 0.2}}, 0.05, 20.0, 90.0, 80.0, true, false, {0.5f}}));
  EXPECT_EQ(k.lens_blur.shape, td::FocusShape::Wide);
  EXPECT_EQ(k.lens_blur.area, (td::FocusArea{{0.5, 0.4}, 0.2, 0.1}));
  EXPECT_EQ(k.enhance, (td::Enhance{30.0, true, true, false}));
  EXPECT_EQ(k.disabled_sections, s.disabled_sections);
  // The look sections are checked field by field by the round trip below; here only that they
  // moved at all.
  EXPECT_NE(k.treatment, d.treatment);
  EXPECT_NE(k.light, d.light);
  EXPECT_NE(k.curve, d.curve);
  EXPECT_NE(k.color, d.color);
  EXPECT_NE(k.mixer, d.mixer);
  EXPECT_NE(k.bw_mix, d.bw_mix);
  EXPECT_NE(k.grading, d.grading);
  EXPECT_NE(k.effects, d.effects);
  EXPECT_NE(k.detail, d.detail);
  EXPECT_NE(k.calibration, d.calibration);
}

TEST(KernelSettings, LookSectionsComeBackWholeAndNothingElseMoves) {
  const sd::DevelopSettings full = full_record();
  const sd::DevelopSettings plain = sd::DevelopSettings::defaults();

  // Starts from the plain record and takes over exactly the ten look sections. White balance,
  // crop, masks, version and the disabled list are also set in the full record, and equality with
  // this one shows that none of them comes along.
  sd::DevelopSettings expected = plain;
  expected.treatment = full.treatment;
  expected.light = full.light;
  expected.curve = full.curve;
  expected.color = full.color;
  expected.mixer = full.mixer;
  expected.bw_mix = full.bw_mix;
  expected.grading = full.grading;
  expected.effects = full.effects;
  expected.detail = full.detail;
  expected.calibration = full.calibration;
  // The look goes through the kernel form and back, so a field of these sections lost in either
  // conversion makes the records differ.
  EXPECT_EQ(with_look_sections(plain, kernel_settings(full)), expected);

  // The other way round the user's own sections survive a plain look.
  sd::DevelopSettings kept = full;
  // Here the look is all defaults, and the ten sections must still be overwritten. With an
  // exposure of 0.5 in the record and the default in the look, the default wins; a default is not
  // taken to mean "leave as it is".
  kept.treatment = plain.treatment;
  kept.light = plain.light;
  kept.curve = plain.curve;
  kept.color = plain.color;
  kept.mixer = plain.mixer;
  kept.bw_mix = plain.bw_mix;
  kept.grading = plain.grading;
  kept.effects = plain.effects;
  kept.detail = plain.detail;
  kept.calibration = plain.calibration;
  EXPECT_EQ(with_look_sections(full, kernel_settings(plain)), kept);
}

}  // namespace
}  // namespace sandrel_pipeline
