/*
 * Checks the readers of the finishing and geometry sections, from effects and vignette to crop,
 * along with the orientation names. The first test reads empty input and then sends changed
 * settings through the writer and back, the second covers short arrays, optional switches and
 * enumerations, and the third covers nested geometry. Error texts are compared word for word, so a
 * reworded message in a reader fails here. Each reader takes an object or an array, skips keys it
 * does not know, and gives absent fields of the section their defaults.
 */
#include <gtest/gtest.h>

#include "sandrel/develop/settings.h"

namespace sandrel_develop {
namespace {

using json_read::Json;

// Reads `json` with `read` and gives the error text, or "" when it reads.
template <class F>
std::string error_of(F read, const char* json) {
  // The reader comes in as a function, so one helper serves sections with different result types.
  // A read that succeeds unexpectedly gives an empty text, which then fails against the expected
  // message.
  auto r = read(Json::parse(json));
  return r ? std::string() : r.error();
}

TEST(FinishSectionsRead, EmptyFormsGiveTheDefaultsAndWrittenDefaultsReadBack) {
  const DevelopSettings d;
  for (const char* empty : {"{}", "[]"}) {
    EXPECT_EQ(Effects::deserialize_value(Json::parse(empty)), d.effects);
    EXPECT_EQ(Vignette::deserialize_value(Json::parse(empty)), d.vignette);
    EXPECT_EQ(Grain::deserialize_value(Json::parse(empty)), d.grain);
    EXPECT_EQ(Enhance::deserialize_value(Json::parse(empty)), d.enhance);
    EXPECT_EQ(Detail::deserialize_value(Json::parse(empty)), d.detail);
    EXPECT_EQ(Optics::deserialize_value(Json::parse(empty)), d.optics);
    EXPECT_EQ(Geometry::deserialize_value(Json::parse(empty)), d.geometry);
    EXPECT_EQ(Crop::deserialize_value(Json::parse(empty)), d.crop);
  }
  // These two defaults are not zero, so they are pinned by number; the comparisons above would
  // still hold if reader and struct changed together.
  EXPECT_EQ(Vignette{}.midpoint, 50.0);
  EXPECT_EQ(Geometry{}.scale, 100.0);

  // Every section off its defaults, including the optional switches and the keys written only
  // when set, through the value tree and back.
  DevelopSettings s;
  // Reading does not clamp: the sharpen radius of 0 set below comes back as 0, although set_param
  // raises it to 0.5. The grain seed is the largest 32-bit value.
  s.effects = {250, -3, 7};
  s.vignette = {10, 40, -20, 60, 5, VignetteStyle::PaintOverlay};
  s.grain = {30, 40, 60, 4294967295u};
  s.detail.nr_outliers = true;
  s.detail.sharpen_radius = 0;
  s.optics.ai_defringe = 35;
  // An explicit false has to survive the trip, since it differs from a switch that was never set.
  s.optics.ai_defringe_on = false;
  s.optics.lens_profile = true;
  s.enhance = {12, true, true, false};
  s.geometry.upright = UprightMode::Guided;
  s.geometry.guides = {{{0.1, 0.2}, {0.3, 0.4}}};
  s.geometry.upright_transform = std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1};
  s.geometry.rotate = 30;
  s.geometry.constrain_crop = true;
  s.crop = {{Rect{0.1, 0.2, 0.9, 0.8}, 12.5}, std::pair{3u, 2u}, true, false};
  const Json tree = DevelopSettings::to_value(s);
  EXPECT_EQ(Effects::deserialize_value(tree["effects"]), s.effects);
  EXPECT_EQ(Vignette::deserialize_value(tree["vignette"]), s.vignette);
  EXPECT_EQ(Grain::deserialize_value(tree["grain"]), s.grain);
  EXPECT_EQ(Detail::deserialize_value(tree["detail"]), s.detail);
  EXPECT_EQ(Optics::deserialize_value(tree["optics"]), s.optics);
  EXPECT_EQ(Enhance::deserialize_value(tree["enhance"]), s.enhance);
  EXPECT_EQ(Geometry::deserialize_value(tree["geometry"]), s.geometry);
  EXPECT_EQ(Crop::deserialize_value(tree["crop"]), s.crop);
  Orientation o{};
  // Each name is read into a value and written again, which checks that both directions use the
  // same spelling. read_into returns the error, so nullopt means success, and the ASSERT keeps a
  // failed read from testing the previous orientation.
  for (const char* name : {"Normal", "FlipH", "Rotate180", "FlipV", "Transpose", "Rotate90",
                           "Transverse", "Rotate270"}) {
    ASSERT_EQ(read_into(Json(name), o), std::nullopt);
    s.orientation = o;
    EXPECT_EQ(DevelopSettings::to_value(s)["orientation"], name);
  }
}

TEST(FinishSectionsRead, ArrayFormsOptionalSwitchesAndEnumerations) {
  // One element fills the first field, and the rest keep their defaults, here the midpoint of 50.
  Vignette v = *Vignette::deserialize_value(Json::parse("[10]"));
  EXPECT_EQ(v.amount, 10.0);
  EXPECT_EQ(v.midpoint, 50.0);
  EXPECT_EQ(Optics::deserialize_value(Json::parse("[true]"))->remove_ca, true);
  EXPECT_EQ(Grain::deserialize_value(Json::parse(R"({"seed":4294967295})"))->seed, 4294967295u);
  // "Clarity" with a capital is an unknown key, so clarity stays 0; the null under "x" is skipped
  // unread.
  EXPECT_EQ(Effects::deserialize_value(Json::parse(R"({"texture":30,"Clarity":5,"x":null})")),
            (Effects{30, 0, 0}));
  // The switch has three states: null leaves it unset, while true and false are choices of their
  // own.
  EXPECT_EQ(Enhance::deserialize_value(Json::parse(R"({"denoise_on":null})"))->denoise_on, std::nullopt);
  EXPECT_EQ(Enhance::deserialize_value(Json::parse(R"({"denoise_on":false})"))->denoise_on, false);
  EXPECT_EQ(Optics::deserialize_value(Json::parse(R"({"ai_defringe_on":true})"))->ai_defringe_on, true);
  // A variant can be a plain string or a map with its name as the single key and null as the
  // value.
  EXPECT_EQ(Vignette::deserialize_value(Json::parse(R"({"style":{"paintOverlay":null}})"))->style,
            VignetteStyle::PaintOverlay);
  EXPECT_EQ(Vignette::deserialize_value(Json::parse(R"({"style":"colorPriority"})"))->style,
            VignetteStyle::ColorPriority);
  EXPECT_EQ(Geometry::deserialize_value(Json::parse(R"({"upright":{"level":null}})"))->upright,
            UprightMode::Level);

  struct Case { const char* json; const char* error; };
  // Six fields fit, and the seventh element is refused. In the map form the value must be null, so
  // 1 fails even under a valid name. Null for the whole section is an error, not a way to ask for
  // defaults.
  const Case vignette[] = {
      {"[1,2,3,4,5,\"paintOverlay\",7]", "invalid length 7, expected fewer elements in array"},
      {R"({"style":"ColorPriority"})",
       "unknown variant `ColorPriority`, expected one of `highlightPriority`, `colorPriority`, "
       "`paintOverlay`"},
      {R"({"style":{}})", "invalid value: map, expected map with a single key"},
      {R"({"style":{"colorPriority":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"style":3})", "invalid type: integer `3`, expected string or map"},
      {"null", "invalid type: null, expected struct Vignette"},
  };
  for (const Case& c : vignette) EXPECT_EQ(error_of(Vignette::deserialize_value, c.json), c.error) << c.json;
  // The seed must be written as an integer: 7.0 is refused although it is whole. 4294967296 is one
  // above the 32-bit maximum and is refused rather than wrapped.
  const Case grain[] = {
      {R"({"seed":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"seed":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"seed":7.0})", "invalid type: floating point `7.0`, expected u32"},
      {R"({"amount":null})", "invalid type: null, expected f64"},
  };
  for (const Case& c : grain) EXPECT_EQ(error_of(Grain::deserialize_value, c.json), c.error) << c.json;
  // Elements are read in order: the numbers 0 to 9 fill the first ten fields, and the eleventh
  // field is a switch, so the 10 is reported as a wrong type and not as a length error.
  EXPECT_EQ(error_of(Detail::deserialize_value, "[0,1,2,3,4,5,6,7,8,9,10]"),
            "invalid type: integer `10`, expected a boolean");
  // Null is fine for ai_defringe_on but not for the plain switch or the amount beside it.
  EXPECT_EQ(error_of(Optics::deserialize_value, R"({"remove_ca":null})"),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(error_of(Optics::deserialize_value, R"({"ai_defringe":null})"),
            "invalid type: null, expected f64");
  EXPECT_EQ(error_of(Optics::deserialize_value, R"({"ai_defringe_on":1})"),
            "invalid type: integer `1`, expected a boolean");
  // The first 17 elements must have the right types, or a type error would come before the length
  // error. The null is the seventeenth field and the last 0 is one too many.
  EXPECT_EQ(error_of(Optics::deserialize_value, "[false,false,0,0,0,0,0,0,0,0,0,0,0,0,0,0,null,0]"),
            "invalid length 18, expected fewer elements in array");
  EXPECT_EQ(error_of(Effects::deserialize_value, "\"x\""), "invalid type: string \"x\", expected struct Effects");
  EXPECT_EQ(error_of(Enhance::deserialize_value, "[0,null,true,false,1]"),
            "invalid length 5, expected fewer elements in array");
}

TEST(GeometrySectionsRead, GuidesTransformCropAndErrors) {
  // A guide is a pair of points, and its two ends may use different forms. The extra key z in the
  // second point is skipped like other unknown keys.
  const Geometry g = *Geometry::deserialize_value(
      Json::parse(R"({"guides":[[[0.1,0.2],{"x":0.3,"y":0.4,"z":1}]],"vertical":5})"));
  ASSERT_EQ(g.guides.size(), 1u);
  EXPECT_EQ(g.guides[0], (Guide{{0.1, 0.2}, {0.3, 0.4}}));
  EXPECT_EQ(g.vertical, 5.0);
  // Keys may come in any order; geometry is left out and takes its default.
  const Crop c = *Crop::deserialize_value(Json::parse(R"({"flip_h":true,"aspect":[3,2]})"));
  EXPECT_EQ(c, (Crop{CropGeometry{}, std::pair{3u, 2u}, true, false}));

  struct Case { const char* json; const char* error; };
  // Fixed-size lists have two length errors: too few elements names the size that is needed, too
  // many says that fewer were expected. Thus a guide with one point and one with three fail with
  // different texts, as do transforms of 8 and 10 numbers.
  const Case geometry[] = {
      {"[\"off\",[],null,0,0,0,0,100,0,0,false,1]", "invalid length 12, expected fewer elements in array"},
      {R"({"upright":"Guided"})",
       "unknown variant `Guided`, expected one of `off`, `auto`, `guided`, `level`, `vertical`, `full`"},
      {R"({"guides":null})", "invalid type: null, expected a sequence"},
      {R"({"guides":[[[0,0],[1,1],[2,2]]]})", "invalid length 3, expected fewer elements in array"},
      {R"({"guides":[[[0,0]]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"guides":[{"a":1}]})", "invalid type: map, expected a tuple of size 2"},
      {R"({"upright_transform":[1,2,3,4,5,6,7,8]})", "invalid length 8, expected an array of length 9"},
      {R"({"upright_transform":[1,2,3,4,5,6,7,8,9,10]})", "invalid length 10, expected fewer elements in array"},
      {R"({"upright_transform":[1,2,3,4,null,6,7,8,9]})", "invalid type: null, expected f64"},
      {R"({"upright_transform":{}})", "invalid type: map, expected an array of length 9"},
      {R"({"rotate":null})", "invalid type: null, expected f64"},
      {R"({"constrain_crop":0})", "invalid type: integer `0`, expected a boolean"},
      {"true", "invalid type: boolean `true`, expected struct Geometry"},
  };
  for (const Case& c : geometry) EXPECT_EQ(error_of(Geometry::deserialize_value, c.json), c.error) << c.json;
  // The crop section may be empty, but a geometry inside it needs both rect and angle, and a rect
  // needs all four sides. A misspelt "rectangle" is skipped as unknown, so the error is about the
  // missing rect. [[0,0,1,1]] is a complete rect without an angle, hence length 1.
  const Case crop[] = {
      {R"({"geometry":{"rect":{"x0":0,"y0":0,"x1":1,"y1":1}}})", "missing field `angle`"},
      {R"({"geometry":{"rectangle":{"x0":0,"y0":0,"x1":1,"y1":1},"angle":0}})", "missing field `rect`"},
      {R"({"geometry":[[0,0,1]]})", "invalid length 3, expected struct Rect with 4 elements"},
      {R"({"geometry":[[0,0,1,1]]})", "invalid length 1, expected struct CropGeometry with 2 elements"},
      {R"({"geometry":{"rect":{"x0":0,"y0":0,"x1":1},"angle":0}})", "missing field `y1`"},
      {R"({"geometry":{"rect":5,"angle":0}})", "invalid type: integer `5`, expected struct Rect"},
      {R"({"aspect":[3]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"aspect":[3,2,1]})", "invalid length 3, expected fewer elements in array"},
      {R"({"aspect":[1.5,1]})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"aspect":[-3,2]})", "invalid value: integer `-3`, expected u32"},
      {R"({"flip_v":null})", "invalid type: null, expected a boolean"},
      {"[{\"rect\":[0,0,1,1],\"angle\":0},null,false,false,0]", "invalid length 5, expected fewer elements in array"},
      {"1", "invalid type: integer `1`, expected struct Crop"},
  };
  for (const Case& c : crop) EXPECT_EQ(error_of(Crop::deserialize_value, c.json), c.error) << c.json;
  Orientation o{};
  // Names are case-sensitive, and the message lists the accepted ones in a fixed order.
  EXPECT_EQ(read_into(Json("rotate90"), o),
            "unknown variant `rotate90`, expected one of `Normal`, `FlipH`, `Rotate180`, `FlipV`, "
            "`Transpose`, `Rotate90`, `Transverse`, `Rotate270`");
}

}  // namespace
}  // namespace sandrel_develop
