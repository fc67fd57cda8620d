/*
 * Feeds JSON literals to the section readers and compares the outcome with an expected value or
 * the exact error text. The readers share one record format, so its rules (arrays by position,
 * objects by key, defaults for left-out members, unknown keys ignored) are spread over the
 * sections instead of being repeated for each. The last test goes the other way: it fills a
 * DevelopSettings, writes it and reads its sections back, so a written name or form that no longer
 * matches its reader shows up there.
 */
#include <gtest/gtest.h>

#include <limits>

#include "sandrel/develop/settings.h"
#include "sandrel/develop/tone.h"

namespace sandrel_develop {
namespace {

using json_read::Json;

TEST(ToneRead, LightForms) {
  // An array is read by position: 1 goes to exposure, 2 to contrast, and the four members beyond
  // its end keep their defaults.
  EXPECT_EQ(Light::deserialize_value(Json::parse("[1,2]")), (Light{1, 2, 0, 0, 0, 0}));
  EXPECT_EQ(Light::deserialize_value(Json::parse("[]")), Light{});
  // An unknown key is skipped whatever it holds, but a known key holding null is an error, as the
  // table below shows.
  EXPECT_EQ(Light::deserialize_value(Json::parse(R"({"exposure":2,"other":[null]})")),
            (Light{2, 0, 0, 0, 0, 0}));
  struct Case { const char* json; const char* error; };
  const Case cases[] = {
      {"[1,2,3,4,5,6,7]", "invalid length 7, expected fewer elements in array"},
      {R"({"exposure":null})", "invalid type: null, expected f64"},
      {R"("light")", "invalid type: string \"light\", expected struct Light"},
      {"null", "invalid type: null, expected struct Light"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Light::deserialize_value(Json::parse(c.json)).error(), c.error) << c.json;
  }
}

TEST(ToneRead, ProfileAndWhiteBalance) {
  EXPECT_EQ(Profile::deserialize_value(Json::parse("{}")), Profile{});
  // Left-out members take the struct's initialisers, not zero: id stays sd.color while amount
  // becomes 50.
  EXPECT_EQ(Profile::deserialize_value(Json::parse(R"({"amount":50})")),
            (Profile{"sd.color", 50, false}));
  EXPECT_EQ(Profile::deserialize_value(Json::parse(R"(["look"])")), (Profile{"look", 100, false}));
  EXPECT_EQ(Profile::deserialize_value(Json::parse(R"({"id":5})")).error(),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(Profile::deserialize_value(Json::parse(R"({"id":null})")).error(),
            "invalid type: null, expected a string");

  EXPECT_EQ(WhiteBalance::deserialize_value(Json::parse(R"({"temp":5000})")),
            (WhiteBalance{WbMode::AsShot, 5000, 0, WbModel::Legacy}));
  // A variant may be a string or an object with one key whose value is null, so {"auto":null}
  // means the same as "auto". The temperature is not given and stays 6500.
  EXPECT_EQ(WhiteBalance::deserialize_value(Json::parse(R"({"mode":{"auto":null},"scale":"kelvin"})")),
            (WhiteBalance{WbMode::Auto, 6500, 0, WbModel::Kelvin}));
  // Names are case-sensitive. The error lists the accepted names in the order of the reader's
  // table, so reordering that table changes this text.
  EXPECT_EQ(WhiteBalance::deserialize_value(Json::parse(R"({"mode":"Auto"})")).error(),
            "unknown variant `Auto`, expected one of `asShot`, `auto`, `daylight`, `cloudy`, "
            "`shade`, `tungsten`, `fluorescent`, `flash`, `custom`");
  EXPECT_EQ(WhiteBalance::deserialize_value(Json::parse(R"({"mode":{"auto":1}})")).error(),
            "invalid type: integer `1`, expected unit");
  EXPECT_EQ(WhiteBalance::deserialize_value(Json::parse(R"({"scale":"k"})")).error(),
            "unknown variant `k`, expected `legacy` or `kelvin`");
  EXPECT_EQ(deserialize_treatment("bw"), Treatment::Bw);
  EXPECT_EQ(deserialize_treatment("BW").error(), "unknown variant `BW`, expected `color` or `bw`");
}

TEST(ToneRead, HdrCurveAndPoints) {
  Hdr enabled;
  enabled.enabled = true;
  EXPECT_EQ(Hdr::deserialize_value(Json::parse("[true]")), enabled);
  // A boolean member needs a JSON boolean; 1 is not taken for true.
  EXPECT_EQ(Hdr::deserialize_value(Json::parse("[1]")).error(),
            "invalid type: integer `1`, expected a boolean");

  // The three points mix the keyed and the positional form in one list, with x running 1, 0.5,
  // 0.1. The reader has to keep that order and drop the unknown z and junk.
  const auto curve = ToneCurve::deserialize_value(
      Json::parse(R"({"master":[{"x":1,"y":0},[0.5,0.25],{"x":0.1,"y":0.2,"z":9}],"junk":{}})"));
  ASSERT_TRUE(curve.has_value());
  EXPECT_EQ(curve->master, (std::vector<Point>{{1, 0}, {0.5, 0.25}, {0.1, 0.2}}));
  EXPECT_EQ(curve->split_mid, 50.0);
  EXPECT_EQ(curve->refine_saturation, 100.0);

  // Point is stricter than the sections: both coordinates are required, so a single element or a
  // missing y fails instead of taking a default. In the last case the first twelve elements have
  // the right types, which leaves the thirteenth as the only cause of the error.
  struct Case { const char* json; const char* error; };
  const Case cases[] = {
      {R"({"master":[[0.25]]})", "invalid length 1, expected struct Point with 2 elements"},
      {R"({"master":[[0.1,0.2,0.3]]})", "invalid length 3, expected fewer elements in array"},
      {R"({"master":[{"x":0.1}]})", "missing field `y`"},
      {R"({"master":null})", "invalid type: null, expected a sequence"},
      {R"({"master":[5]})", "invalid type: integer `5`, expected struct Point"},
      {"[0,0,0,0,0,0,0,[],[],[],[],100,1]", "invalid length 13, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToneCurve::deserialize_value(Json::parse(c.json)).error(), c.error) << c.json;
  }
}

TEST(ToneRead, ColourSections) {
  // Defaults also apply inside a nested wheel: hue becomes 200 while sat and lum stay 0.
  const auto grading = ColorGrading::deserialize_value(Json::parse(R"({"shadows":{"hue":200}})"));
  ASSERT_TRUE(grading.has_value());
  EXPECT_EQ(grading->shadows, (Wheel{200, 0, 0}));
  EXPECT_EQ(grading->midtones, Wheel{});
  EXPECT_EQ(grading->blending, 50.0);

  const auto colours = PointColor::deserialize_list(Json::parse("[[0.6]]"));
  ASSERT_TRUE(colours.has_value());
  ASSERT_EQ(colours->size(), 1u);
  // Only lum was given; chroma 0.1 and the four ranges of 50 come from the member initialisers.
  EXPECT_EQ((*colours)[0], (PointColor{0.6, 0.1, 0, 0, 0, 0, 0, 50, 50, 50, 50}));
  EXPECT_EQ(PointColor::deserialize_list(Json::parse("[[1,2,3,4,5,6,7,8,9,10,11,12]]")).error(),
            "invalid length 12, expected fewer elements in array");
  EXPECT_EQ(PointColor::deserialize_list(Json::parse("{}")).error(),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(PointColor::deserialize_list(Json::parse("[true]")).error(),
            "invalid type: boolean `true`, expected struct PointColor");

  Mixer mixer;
  mixer.aqua = Hsl{1, 2, 3};
  EXPECT_EQ(Mixer::deserialize_value(Json::parse(R"({"aqua":[1,2,3]})")), mixer);
  // The error names Hsl and not Mixer, because it comes from the reader of the nested member.
  EXPECT_EQ(Mixer::deserialize_value(Json::parse(R"({"aqua":1})")).error(),
            "invalid type: integer `1`, expected struct Hsl");
  // Eight elements reach the last position, which pins magenta as the eighth member of the array
  // form.
  EXPECT_EQ(BwMix::deserialize_value(Json::parse(R"([0,0,0,0,0,0,0,-7.5])")).value().magenta, -7.5);
  EXPECT_EQ(Calibration::deserialize_value(Json::parse("[]")), Calibration{});
  EXPECT_EQ(ColorAdj::deserialize_value(Json::parse("3")).error(),
            "invalid type: integer `3`, expected struct ColorAdj");
}

}  // namespace
}  // namespace sandrel_develop

namespace sandrel_develop {
namespace {

TEST(ToneRead, WrittenSectionsReadBackEqual) {
  DevelopSettings s;
  s.profile = Profile{"look \"x\"", 42.5, true};
  s.wb = WhiteBalance{WbMode::Custom, 5123.25, -7, WbModel::Kelvin};
  s.light = Light{1.5, -20, 30, -40, 50, -60};
  s.hdr.enabled = true;
  s.hdr.max_ev = 2.5;
  s.curve.master = {{0, 0.1}, {0.5, 0.6}, {1, 1}};
  s.curve.blue = {{0.25, 0.3}};
  s.curve.split_mid = 42;
  s.color = ColorAdj{10, -10};
  s.mixer.purple = Hsl{1, 2, 3};
  // A default entry stands beside one whose eleven values all differ, so that two swapped members
  // would be noticed.
  s.point_colors = {PointColor{}, PointColor{0.7, 0.2, 123, 1, 2, 3, 4, 5, 6, 7, 8}};
  s.bw_mix.yellow = -33;
  s.grading.global = Wheel{300, 40, -5};
  s.grading.balance = 12;
  s.calibration.blue_sat = 99;

  const nlohmann::json tree = DevelopSettings::to_value(s);
  const nlohmann::json text_tree = nlohmann::json::parse(DevelopSettings::text(s));
  // The same checks run on the tree built directly and on the one parsed from the text, so both
  // written forms are covered, including the escaped quotes in the profile id.
  for (const nlohmann::json* t : {&tree, &text_tree}) {
    EXPECT_EQ(Profile::deserialize_value(t->at("profile")), s.profile);
    EXPECT_EQ(WhiteBalance::deserialize_value(t->at("wb")), s.wb);
    EXPECT_EQ(Light::deserialize_value(t->at("light")), s.light);
    EXPECT_EQ(Hdr::deserialize_value(t->at("hdr")), s.hdr);
    EXPECT_EQ(ToneCurve::deserialize_value(t->at("curve")), s.curve);
    EXPECT_EQ(ColorAdj::deserialize_value(t->at("color")), s.color);
    EXPECT_EQ(Mixer::deserialize_value(t->at("mixer")), s.mixer);
    EXPECT_EQ(PointColor::deserialize_list(t->at("point_colors")), s.point_colors);
    EXPECT_EQ(BwMix::deserialize_value(t->at("bw_mix")), s.bw_mix);
    EXPECT_EQ(ColorGrading::deserialize_value(t->at("grading")), s.grading);
    EXPECT_EQ(Calibration::deserialize_value(t->at("calibration")), s.calibration);
  }
  // A section holding a number that is not finite is written as null and does not read back.
  s.light.exposure = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Light::deserialize_value(DevelopSettings::to_value(s).at("light")).error(),
            "invalid type: null, expected f64");
}

}  // namespace
}  // namespace sandrel_develop
