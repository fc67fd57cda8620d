/*
 * Checks the parameter table, lookups by key, and the operations on whole settings: section
 * resets, sections switched off, and folding the HDR sliders into the ordinary ones. The first
 * test walks the table itself, the next two go through set_param and get_param with plain and
 * indexed keys, and the last two compare parts of the settings before and after an operation. Many
 * expected numbers are written out by hand, so a changed default, range or section number has to
 * be changed here too.
 */
#include "sandrel/develop/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "sandrel/develop/settings.h"

namespace sandrel_develop {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ParamRegistry, TableInvariants) {
  const DevelopSettings d;
  std::set<std::string_view> keys;
  std::array<int, 17> per_section{};
  for (const ParamSpec& p : kParamSpecs) {
    SCOPED_TRACE(std::string(p.key));
    // insert gives false for a key already in the set, so a duplicate fails here, with the key
    // named by the trace.
    EXPECT_TRUE(keys.insert(p.key).second);
    EXPECT_LT(p.min, p.max);
    EXPECT_GE(p.default_value, p.min);
    EXPECT_LE(p.default_value, p.max);
    EXPECT_EQ(DevelopSettings::get_param(d, p.key), p.default_value);
    // Compares addresses: find has to return the table's own entry, not an equal copy.
    EXPECT_EQ(ParamSpec::find(p.key), &p);
    if (p.step == 0.1) { EXPECT_EQ(p.decimals, 1); }
    if (p.step == 0.01) { EXPECT_EQ(p.decimals, 2); }
    // An ASSERT leaves the test at once, so a section number of 17 or more never reaches the array
    // index below.
    ASSERT_LT(p.section, per_section.size());
    ++per_section[p.section];
  }
  EXPECT_EQ(keys.size(), 126u);
  // The position is the section number: 13 keys in section 0, 24 in section 3, none in 14 and 15,
  // which belong to the list keys. The counts add up to the 126 above. The extra parentheses keep
  // the macro from splitting its arguments at the commas.
  EXPECT_EQ(per_section, (std::array<int, 17>{13, 8, 4, 24, 8, 14, 3, 5, 3, 11, 14, 8, 1, 7, 0, 0, 3}));
  for (const ParamSpec& p : kListParamSpecs) {
    EXPECT_LT(p.min, p.max);
    EXPECT_TRUE(p.section == 14 || p.section == 15) << p.key;
  }
  // Every main key names a field of its own: writing a distinct value to each, in order, leaves
  // all of them readable with their own value.
  DevelopSettings s;
  for (const ParamSpec& p : kParamSpecs) DevelopSettings::set_param(s, p.key, p.max);
  for (const ParamSpec& p : kParamSpecs) EXPECT_EQ(DevelopSettings::get_param(s, p.key), p.max) << p.key;
  EXPECT_EQ(s.optics.defringe_purple_amount, 20.0);
  EXPECT_EQ(s.optics.defringe_green_amount, 20.0);
  EXPECT_EQ(s.bw_mix.red, 100.0);
  EXPECT_EQ(s.lens_blur.transition, 100.0);
  EXPECT_EQ(s.crop.geometry.angle, 45.0);
  EXPECT_EQ(s.hdr.max_ev, 5.0);
}

TEST(ParamRegistry, SetClampsAndReplacesNonFiniteValues) {
  struct Case { const char* key; double value; double stored; };
  // Finite values are clamped to the nearer limit, so 7 becomes 5 and -90 becomes -45. NaN and
  // both infinities give the default instead: -kInf on wb.temp stores 6500, not the minimum 2000.
  // set_param returns true in each of these cases.
  const Case cases[] = {
      {"light.exposure", 7, 5},      {"light.exposure", -7.5, -5}, {"light.exposure", kNan, 0},
      {"light.exposure", kInf, 0},   {"wb.temp", 1000, 2000},      {"wb.temp", -kInf, 6500},
      {"detail.sharpenRadius", 0, 0.5}, {"crop.angle", -90, -45},
  };
  for (const Case& c : cases) {
    DevelopSettings s;
    EXPECT_TRUE(DevelopSettings::set_param(s, c.key, c.value)) << c.key;
    EXPECT_EQ(DevelopSettings::get_param(s, c.key), c.stored) << c.key << " " << c.value;
  }
  DevelopSettings s;
  // Keys must match exactly: a different case, a trailing space, a bare prefix or a list key
  // without its index is refused, and the settings stay as they were.
  for (const char* unknown : {"light.Exposure", "light.exposure ", "light", "", "pointColor.hueShift"}) {
    EXPECT_FALSE(DevelopSettings::set_param(s, unknown, 1)) << unknown;
    EXPECT_EQ(DevelopSettings::get_param(s, unknown), std::nullopt) << unknown;
  }
  EXPECT_EQ(s, DevelopSettings{});
}

TEST(ParamRegistry, ListKeys) {
  DevelopSettings s;
  s.point_colors.resize(2);
  s.point_colors[1].hue_shift = 12;
  s.red_eye.resize(1);
  EXPECT_EQ(DevelopSettings::get_param(s, "pointColor.1.hueShift"), 12.0);
  EXPECT_EQ(DevelopSettings::get_param(s, "pointColor.01.hueShift"), 12.0);
  // With two point colours, index 2 is past the end, and set_param refuses it rather than growing
  // the list. The index takes digits only, so signs and an empty index fail, though leading zeros
  // pass.
  for (const char* none : {"pointColor.2.hueShift", "pointColor.+1.hueShift", "pointColor..hueShift",
                           "pointColor.1", "pointColor.1.", "pointColor.1.lum", "pointColor.-1.range",
                           "pointColor.99999999999999999999.range", "spots.0.size"}) {
    EXPECT_EQ(DevelopSettings::get_param(s, none), std::nullopt) << none;
    EXPECT_FALSE(DevelopSettings::set_param(s, none, 1)) << none;
  }
  // find checks the form of the key, not the length of a list, so index 7 works without any
  // settings. The positions 0 and 9 tie this test to the order of kListParamSpecs.
  EXPECT_EQ(ParamSpec::find("pointColor.7.hueShift"), &kListParamSpecs[0]);
  EXPECT_EQ(ParamSpec::find("redEye.0.darken"), &kListParamSpecs[9]);
  EXPECT_EQ(ParamSpec::find("pointColor.x.hueShift"), nullptr);
  EXPECT_TRUE(DevelopSettings::set_param(s, "pointColor.0.range", 150));
  EXPECT_EQ(s.point_colors[0].range, 100.0);
  EXPECT_TRUE(DevelopSettings::set_param(s, "redEye.0.darken", -3));
  EXPECT_EQ(s.red_eye[0].darken, 0.0);
  EXPECT_TRUE(DevelopSettings::set_param(s, "redEye.0.pupilSize", kNan));
  EXPECT_EQ(s.red_eye[0].pupil_size, 50.0);

  // Only the first two dots separate; later ones stay in the field, giving "a.b".
  const auto split = split_indexed_key("pointColor.3.a.b");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->name, "pointColor");
  EXPECT_EQ(split->index, 3u);
  EXPECT_EQ(split->field, "a.b");
  // The largest 64-bit index is accepted, and one more is refused instead of wrapping to 0.
  EXPECT_EQ(split_indexed_key("x.18446744073709551615.f")->index, UINT64_MAX);
  EXPECT_FALSE(split_indexed_key("x.18446744073709551616.f"));
}

TEST(ParamRegistry, SectionReset) {
  DevelopSettings s;
  s.curve = ToneCurve{1, 2, 3, 4, 30, 60, 80, {{0, 0}}, {{1, 1}}, {{0.5, 0.5}}, {{0.2, 0.1}}, 10};
  s.hdr = Hdr{true, 4, 1, 2, 3, 4, 5, 6};
  s.light.exposure = 2;
  s.wb = WhiteBalance{WbMode::Daylight, 5000, 10, WbModel::Kelvin};
  s.enhance = Enhance{5, true, true, true};
  s.detail.nr_outliers = true;
  s.detail.nr_color = 20;
  s.optics = Optics{};
  s.optics.ai_defringe_on = true;
  s.optics.remove_ca = true;
  s.profile = Profile{"look", 50, true};
  s.point_colors.resize(1);
  s.point_colors[0].range = 10;
  s.red_eye.resize(1);
  s.red_eye[0].darken = 10;
  const DevelopSettings before = s;

  DevelopSettings t = s;
  // Sections 14 and 15 hold list entries and 99 is no section; resetting them changes nothing,
  // even with both lists filled.
  DevelopSettings::reset_section(t, 14);
  DevelopSettings::reset_section(t, 15);
  DevelopSettings::reset_section(t, 99);
  EXPECT_EQ(t, before);

  DevelopSettings::reset_section(t, 1);
  EXPECT_EQ(t.curve, ToneCurve{});
  // Section 0 covers the light sliders and the HDR values, with max_ev back at 3, but leaves the
  // HDR switch on. The resets build up on the same t, so each step checks just the parts it
  // touches.
  DevelopSettings::reset_section(t, 0);
  EXPECT_EQ(t.hdr, (Hdr{true, 3, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(t.light, Light{});
  DevelopSettings::reset_section(t, 2);
  EXPECT_EQ(t.wb, (WhiteBalance{WbMode::AsShot, 6500, 0, WbModel::Kelvin}));
  // One section spans two structs: detail goes back whole, while enhance loses its denoise amount
  // and switch but keeps its last two switches.
  DevelopSettings::reset_section(t, 9);
  EXPECT_EQ(t.enhance, (Enhance{0, std::nullopt, true, true}));
  EXPECT_EQ(t.detail, Detail{});
  DevelopSettings::reset_section(t, 10);
  EXPECT_EQ(t.optics.ai_defringe_on, std::nullopt);
  EXPECT_TRUE(t.optics.remove_ca);
  DevelopSettings::reset_section(t, 12);
  EXPECT_EQ(t.profile, Profile{});
}

TEST(ParamRegistry, DisabledSectionsAndHdrFold) {
  DevelopSettings s;
  s.light = Light{1, 2, 3, 4, 5, 6};
  s.hdr = Hdr{true, 4, 80, 30, 0, 0, 0, 10};
  s.curve.master = {{0, 0}, {1, 1}};
  s.wb = WhiteBalance{WbMode::Flash, 4000, 20, WbModel::Legacy};
  s.point_colors.resize(1);
  s.treatment = Treatment::Bw;
  s.enhance.denoise = 40;
  s.enhance.raw_details = true;
  s.detail.sharpen_amount = 50;

  // When nothing has to change, the result refers to the caller's own settings, as the address
  // check shows, so it must not outlive them.
  for (const char* inert : {"Light", "light ", "optics", "lensBlur"}) {
    s.disabled_sections = {inert};
    const DerivedSettings same = DevelopSettings::without_disabled_sections(s);
    EXPECT_FALSE(same.copied()) << inert;
    EXPECT_EQ(&*same, &s);
  }

  // Naming a section twice has the same effect as once. Switching off light also clears the tone
  // curve and the HDR sliders, while the HDR switch and the list of disabled sections survive in
  // the copy.
  s.disabled_sections = {"light", "light"};
  const DerivedSettings no_light = DevelopSettings::without_disabled_sections(s);
  ASSERT_TRUE(no_light.copied());
  EXPECT_EQ(no_light->light, Light{});
  EXPECT_EQ(no_light->hdr, (Hdr{true, 3, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(no_light->curve.master.empty());
  EXPECT_EQ(no_light->disabled_sections, s.disabled_sections);
  const DerivedSettings folded = DevelopSettings::fold_sdr_sliders(*no_light);
  EXPECT_FALSE(folded->hdr.enabled);
  EXPECT_EQ(folded->light, Light{});

  // Switching off color resets white balance and point colours but not the treatment, so a black
  // and white picture stays so.
  s.disabled_sections = {"color"};
  const DerivedSettings no_color = DevelopSettings::without_disabled_sections(s);
  EXPECT_EQ(no_color->wb, WhiteBalance{});
  EXPECT_TRUE(no_color->point_colors.empty());
  EXPECT_EQ(no_color->treatment, Treatment::Bw);
  EXPECT_EQ(no_color->light, s.light);

  s.disabled_sections = {"detail"};
  const DerivedSettings no_detail = DevelopSettings::without_disabled_sections(s);
  EXPECT_EQ(no_detail->enhance.denoise, 0.0);
  EXPECT_EQ(no_detail->detail.sharpen_amount, 0.0);
  EXPECT_TRUE(no_detail->enhance.raw_details);

  s.disabled_sections = {};
  // Set close to their limits so that the sums must be clamped: contrast 90 + 30 gives 120 and is
  // stored as 100, and exposure stops at 5. Clarity 0 + 10 stays 10. The HDR slider itself keeps
  // its 80.
  s.light.exposure = 4.5;
  s.light.contrast = 90;
  const DerivedSettings sdr = DevelopSettings::fold_sdr_sliders(s);
  ASSERT_TRUE(sdr.copied());
  EXPECT_EQ(sdr->light, (Light{5, 100, 3, 4, 5, 6}));
  EXPECT_EQ(sdr->effects.clarity, 10.0);
  EXPECT_EQ(sdr->hdr.sdr_brightness, 80.0);
  s.hdr.enabled = false;
  EXPECT_FALSE(DevelopSettings::fold_sdr_sliders(s).copied());
}

}  // namespace
}  // namespace sandrel_develop
