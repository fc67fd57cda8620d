/*
 * Pins how JSON becomes a develop record, either read directly with from_value or laid over a base
 * record with merged_with. Both give a record or an error message; the merge also clamps numbers
 * to their ranges and repairs a bad crop from the base. The plain tree merge is tested by itself,
 * without records. The last test covers the switch that turns sections off and the tree that
 * spells out detail and optics members which to_value omits at their defaults.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sandrel/develop/settings.h"

namespace sandrel_develop {
namespace {

using json_read::Json;

TEST(SettingsFromValue, TopLevelMembers) {
  const auto empty = DevelopSettings::from_value(Json::object());
  ASSERT_TRUE(empty);
  DevelopSettings expected;
  // A missing process reads as 1, although a record built in code starts at 14, so the expected
  // record must be set by hand.
  expected.process = 1;
  EXPECT_EQ(*empty, expected);

  // A float with a whole value counts as an integer here.
  for (const char* p : {"14", "14.0"}) {
    EXPECT_EQ(DevelopSettings::from_value(Json::parse(std::string(R"({"process":)") + p + "}"))->process, 14u);
  }
  // A process that does not fit falls back to 1 without failing the read; 4294967296 is 2^32, one
  // above the largest 32-bit value. The version member is strict by contrast: a string there is an
  // error in the cases below.
  for (const char* p : {"-1", "2.5", "4294967296", "\"14\"", "true", "null", "[14]", "{}"}) {
    const auto r = DevelopSettings::from_value(Json::parse(std::string(R"({"process":)") + p + "}"));
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(r->process, 1u) << p;
  }
  EXPECT_EQ(DevelopSettings::from_value(Json::parse(R"({"version":2})"))->version, 2u);
  // An array fills the members by position, and those past its end keep their defaults.
  const auto array = DevelopSettings::from_value(Json::parse("[7,3]"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->version, 7u);
  EXPECT_EQ(array->process, 3u);
  EXPECT_EQ(array->light, Light{});
  // Order and duplicates in the list are kept, and an unknown member is ignored whatever it holds.
  const auto listed = DevelopSettings::from_value(
      Json::parse(R"({"disabled_sections":["lensBlur","light","lensBlur"],"unknown":{"x":null}})"));
  EXPECT_EQ(listed->disabled_sections, (std::vector<std::string>{"lensBlur", "light", "lensBlur"}));

  struct Case { const char* json; const char* error; };
  // The first array has one element for each of the 28 members plus a trailing 0, hence length 29.
  // In the row with two nulls the error names Light, which shows that a null wb is accepted where
  // a null light is not.
  const Case cases[] = {
      {R"([1,1,{},"color",{},{},{},{},{},{},[],{},{},{},{},{},{},{},{},{},"Normal",[],[],[],{},{},{},[],0])",
       "invalid length 29, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct DevelopSettings"},
      {"\"s\"", "invalid type: string \"s\", expected struct DevelopSettings"},
      {R"({"version":"1"})", "invalid type: string \"1\", expected u32"},
      {R"({"wb":null,"light":null})", "invalid type: null, expected struct Light"},
      {R"({"disabled_sections":"light"})", "invalid type: string \"light\", expected a sequence"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DevelopSettings::from_value(Json::parse(c.json)).error(), c.error) << c.json;
  }
}

TEST(SettingsMerge, ClampsRepairsAndKeepsTheBase) {
  const DevelopSettings base;
  // On a failed merge this reports the patch with its error and returns a default record, so the
  // checks that follow can still read a value.
  const auto merged = [&](const DevelopSettings& b, const char* patch) {
    auto r = DevelopSettings::merged_with(b, Json::parse(patch));
    EXPECT_TRUE(r) << patch << ": " << (r ? "" : r.error());
    return r ? *r : DevelopSettings{};
  };
  EXPECT_EQ(merged(base, "{}"), base);
  EXPECT_EQ(merged(base, R"({"light":{"exposure":7}})").light.exposure, 5.0);
  EXPECT_EQ(merged(base, R"({"light":{"exposure":-7}})").light.exposure, -5.0);
  EXPECT_EQ(merged(base, R"({"light":{"exposure":1}})").light.contrast, 0.0);

  // A temp given without a scale resets the scale to Legacy, even over a Kelvin base. Naming the
  // scale in the patch, or leaving temp out of it, keeps Kelvin.
  DevelopSettings kelvin;
  kelvin.wb.scale = WbModel::Kelvin;
  EXPECT_EQ(merged(kelvin, R"({"wb":{"temp":5000}})").wb,
            (WhiteBalance{WbMode::AsShot, 5000, 0, WbModel::Legacy}));
  EXPECT_EQ(merged(kelvin, R"({"wb":{"temp":5000,"scale":"kelvin"}})").wb.scale, WbModel::Kelvin);
  EXPECT_EQ(merged(kelvin, R"({"wb":{"mode":"daylight"}})").wb.scale, WbModel::Kelvin);

  DevelopSettings listed;
  listed.disabled_sections = {"light", "color"};
  EXPECT_EQ(merged(listed, R"({"disabled_sections":["optics"]})").disabled_sections,
            std::vector<std::string>{"optics"});

  // Points are accepted as objects or as pairs, and both coordinates are clamped to 0..1: (1.5,
  // -0.2) becomes (1, 0) and (0.5, 2) becomes (0.5, 1).
  const DevelopSettings curve = merged(base, R"({"curve":{"master":[{"x":1.5,"y":-0.2}],"red":[[0.5,2]]}})");
  EXPECT_EQ(curve.curve.master, (std::vector<Point>{{1, 0}}));
  EXPECT_EQ(curve.curve.red, (std::vector<Point>{{0.5, 1}}));

  // Whether the rectangle is clamped to the frame depends on the angle. At 0 the span -0.1..1.2
  // becomes 0..1, at 10 it stays as given, and an angle of 90 is itself cut to 45.
  const char* wide = R"({"crop":{"geometry":{"rect":{"x0":-0.1,"y0":0,"x1":1.2,"y1":1},"angle":%s}}})";
  char patch[256];
  std::snprintf(patch, sizeof patch, wide, "0");
  EXPECT_EQ(merged(base, patch).crop.geometry.rect, (Rect{0, 0, 1, 1}));
  std::snprintf(patch, sizeof patch, wide, "10");
  EXPECT_EQ(merged(base, patch).crop.geometry, (CropGeometry{Rect{-0.1, 0, 1.2, 1}, 10}));
  std::snprintf(patch, sizeof patch, wide, "90");
  EXPECT_EQ(merged(base, patch).crop.geometry.angle, 45.0);

  // With x0 above x1 the rectangle is unusable and the one from the base takes its place. If that
  // has no width either, as with 0.5 to 0.5, the full frame is used.
  const char* inverted = R"({"crop":{"geometry":{"rect":{"x0":0.6,"y0":0,"x1":0.4,"y1":1},"angle":0}}})";
  DevelopSettings cropped;
  cropped.crop.geometry.rect = Rect{0.1, 0.1, 0.9, 0.9};
  EXPECT_EQ(merged(cropped, inverted).crop.geometry.rect, (Rect{0.1, 0.1, 0.9, 0.9}));
  DevelopSettings bad_base;
  bad_base.crop.geometry.rect = Rect{0.5, 0, 0.5, 1};
  EXPECT_EQ(merged(bad_base, inverted).crop.geometry.rect, (Rect{0, 0, 1, 1}));

  for (const char* failing : {R"({"light":{"exposure":"1"}})", R"({"light":null})", "null"}) {
    EXPECT_FALSE(DevelopSettings::merged_with(base, Json::parse(failing))) << failing;
  }
  // The base passes through JSON as well, where NaN turns into null, so even an empty patch fails
  // on such a record.
  DevelopSettings nan_base;
  nan_base.light.exposure = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(DevelopSettings::merged_with(nan_base, Json::object()).error(),
            "invalid type: null, expected f64");
}

TEST(SettingsMerge, JsonMergeReplacesArraysAndKeepsNulls) {
  Json target = Json::parse(R"({"light":{"exposure":1,"contrast":2},"list":[1,2,3]})");
  // Objects merge member by member and arrays are replaced whole. A null is stored as a value; it
  // does not delete the member as in a JSON Merge Patch.
  json_merge(target, Json::parse(R"({"light":{"contrast":3},"hdr":null,"list":[4]})"));
  EXPECT_EQ(target, Json::parse(R"({"light":{"exposure":1,"contrast":3},"hdr":null,"list":[4]})"));
  // A patch that is not an object replaces the entire target.
  json_merge(target, Json::parse("[1]"));
  EXPECT_EQ(target, Json::parse("[1]"));
}

TEST(SettingsMerge, SectionSwitchAndDetailAndOptics) {
  DevelopSettings s;
  EXPECT_TRUE(DevelopSettings::section_enabled(s, "lensBlur"));
  // Names match by exact case, so this entry disables nothing.
  s.disabled_sections = {"lensblur"};
  EXPECT_TRUE(DevelopSettings::section_enabled(s, "lensBlur"));
  s.disabled_sections = {"optics", "lensBlur"};
  EXPECT_FALSE(DevelopSettings::section_enabled(s, "lensBlur"));

  const Json plain = DevelopSettings::to_value(DevelopSettings{});
  EXPECT_FALSE(plain["detail"].contains("nr_outliers"));
  EXPECT_FALSE(plain["optics"].contains("ai_defringe"));
  const Json full = DevelopSettings::detail_and_optics(DevelopSettings{});
  EXPECT_EQ(full["detail"]["nr_outliers"], false);
  // The type is checked apart from the value because JSON numbers compare equal across types: an
  // integer 0 would pass the next line.
  EXPECT_TRUE(full["optics"]["ai_defringe"].is_number_float());
  EXPECT_EQ(full["optics"]["ai_defringe"], 0.0);
  EXPECT_TRUE(full["optics"]["ai_defringe_on"].is_null());
  DevelopSettings on;
  on.optics.ai_defringe = std::numeric_limits<double>::infinity();
  on.optics.ai_defringe_on = true;
  const Json set = DevelopSettings::detail_and_optics(on);
  // Infinity has no JSON form and is written as null, the same as an unset ai_defringe_on above.
  EXPECT_TRUE(set["optics"]["ai_defringe"].is_null());
  EXPECT_EQ(set["optics"]["ai_defringe_on"], true);
}

}  // namespace
}  // namespace sandrel_develop
