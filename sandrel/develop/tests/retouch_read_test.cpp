/*
 * Checks how spots, red-eye corrections and lens blur are read from JSON, and the exact error text
 * when a read fails. Each reader takes an object with named keys or an array with the fields in
 * order, and returns either the value or an error string. They differ in strictness: spots and
 * lens blur fill absent fields with defaults, while red-eye entries have required fields. The last
 * test runs the settings writer first and feeds its tree to the three readers, so a field changed
 * in only one of them shows up there.
 */
#include <gtest/gtest.h>

#include <string>

#include "sandrel/develop/retouch.h"
#include "sandrel/develop/settings.h"

namespace sandrel_develop {
namespace {

using json_read::Json;

struct RetouchCase {
  const char* json;
  const char* error;
};

TEST(SpotRead, FormsAndErrors) {
  EXPECT_EQ(Spot::deserialize_value(Json::array()), std::vector<Spot>{});
  Spot heal;
  heal.mode = SpotMode::Heal;
  // Three forms of an entry: empty, positional and named. Fields left out keep their defaults, and
  // the unknown key "extra" is skipped whatever it holds.
  EXPECT_EQ(Spot::deserialize_value(Json::parse(R"([{}, ["heal"], {"mode":"heal","extra":[1]}])")),
            (std::vector<Spot>{Spot{}, heal, heal}));
  // Points are accepted both as a pair and as an object with x and y; this entry uses one form for
  // the path and the other for the offset.
  const auto full = Spot::deserialize_value(Json::parse(
      R"([{"mode":"clone","points":[[0.1,0.2]],"size":1,"feather":20,"opacity":70,"source_offset":{"x":0.5,"y":-0.5}}])"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->at(0), (Spot{SpotMode::Clone, {{0.1, 0.2}}, 1, 20, 70, Point{0.5, -0.5}}));
  // The array form has six fields, so a seventh element is an error, while a shorter array is
  // fine. Variant names are case-sensitive, and null does not stand for a default size.
  const RetouchCase cases[] = {
      {"{}", "invalid type: map, expected a sequence"},
      {"[5]", "invalid type: integer `5`, expected struct Spot"},
      {R"([["fill",[],0.1,50,100,null,1]])", "invalid length 7, expected fewer elements in array"},
      {R"([{"mode":"Heal"}])", "unknown variant `Heal`, expected one of `remove`, `heal`, `clone`, `fill`"},
      {R"([{"size":null}])", "invalid type: null, expected f64"},
  };
  for (const RetouchCase& c : cases) {
    EXPECT_EQ(Spot::deserialize_value(Json::parse(c.json)).error(), c.error) << c.json;
  }
}

TEST(RedEyeRead, RequiredFieldsAndCatchlight) {
  // Covers the named form, a positional form that stops before the catchlight, and one with it.
  // The catchlight is the only field that may be left out.
  const auto read = RedEye::deserialize_value(Json::parse(
      R"([{"center":[0.5,0.4],"rx":0.01,"ry":0.02,"pupil_size":50,"darken":60,"pet":false},)"
      R"([[0.1,0.1],0.01,0.01,1,2,true],[[0.1,0.1],0.01,0.01,1,2,true,{"x":0.3,"y":0.2}]])"));
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ(read->at(0), (RedEye{{0.5, 0.4}, 0.01, 0.02, 50, 60, false, std::nullopt}));
  EXPECT_EQ(read->at(2).catchlight, (Point{0.3, 0.2}));
  // Six elements are enough, yet the message for five speaks of 7, because it counts the optional
  // catchlight as well. Eight elements go past the end and give the other length error. A number
  // is not taken as a boolean.
  const RetouchCase cases[] = {
      {R"([{"center":[0.5,0.4],"rx":0.01,"ry":0.02,"pupil_size":50,"darken":60}])", "missing field `pet`"},
      {R"([[[0.1,0.1],0.01,0.01,1,2]])", "invalid length 5, expected struct RedEye with 7 elements"},
      {R"([[[0.1,0.1],0.01,0.01,1,2,true,null,3]])", "invalid length 8, expected fewer elements in array"},
      {R"([[[0.1,0.1],0.01,0.01,1,2,1]])", "invalid type: integer `1`, expected a boolean"},
      {R"(["eye"])", "invalid type: string \"eye\", expected struct RedEye"},
      {"null", "invalid type: null, expected a sequence"},
  };
  for (const RetouchCase& c : cases) {
    EXPECT_EQ(RedEye::deserialize_value(Json::parse(c.json)).error(), c.error) << c.json;
  }
}

TEST(LensBlurRead, ReadingRules) {
  EXPECT_EQ(LensBlur::deserialize_value(Json::object()), LensBlur{});
  EXPECT_EQ(LensBlur::deserialize_value(Json::array()), LensBlur{});
  // Keys are case-sensitive, so "Amount" counts as unknown and is skipped without an error,
  // leaving the defaults.
  EXPECT_EQ(LensBlur::deserialize_value(Json::parse(R"({"Amount":10})")), LensBlur{});
  LensBlur enabled;
  enabled.enabled = true;
  enabled.amount = 30;
  EXPECT_EQ(LensBlur::deserialize_value(Json::parse("[true,30]")), enabled);

  struct ShapeCase {
    const char* json;
    FocusShape shape;
  };
  // An unknown shape name reads as Auto, unlike a spot's mode, where it is an error. The map form
  // with a null value is accepted too. Only the first entry names its type: the list's element
  // type is deduced from it, as bare braces give nothing to deduce from.
  for (const ShapeCase& c : {ShapeCase{R"("round")", FocusShape::Round}, {R"("tall")", FocusShape::Tall},
                             {R"({"wide":null})", FocusShape::Wide}, {R"("oval")", FocusShape::Auto},
                             {R"("Round")", FocusShape::Auto}, {R"("auto")", FocusShape::Auto}}) {
    const auto read = LensBlur::deserialize_value(Json{{"shape", Json::parse(c.json)}});
    ASSERT_TRUE(read) << c.json << ": " << read.error();
    EXPECT_EQ(read->shape, c.shape) << c.json;
  }
  // Null means that no mask is chosen, which differs from mask 0.
  EXPECT_EQ(LensBlur::deserialize_value(Json::parse(R"({"focus_mask":null})"))->focus_mask, std::nullopt);
  EXPECT_EQ(LensBlur::deserialize_value(Json::parse(R"({"focus_mask":7})"))->focus_mask, 7u);
  const auto area = LensBlur::deserialize_value(Json::parse(R"({"area":[[0.5,0.5],0.2,0.1]})"));
  ASSERT_TRUE(area) << area.error();
  EXPECT_EQ(area->area, (FocusArea{{0.5, 0.5}, 0.2, 0.1}));
  EXPECT_EQ(LensBlur::deserialize_value(Json::parse(R"({"area":null})"))->area, std::nullopt);

  // The tolerance for shapes covers names only: null or an empty map is still refused. An area,
  // once present, needs all three of its fields in either form. Errors inside nested strokes come
  // out as they are, without the path to the field.
  const RetouchCase cases[] = {
      {"[false,0,0,0,0,null,[],[],50,\"auto\",null,1]", "invalid length 12, expected fewer elements in array"},
      {R"({"shape":null})", "invalid type: null, expected string or map"},
      {R"({"shape":{}})", "invalid value: map, expected map with a single key"},
      {R"({"focus_mask":2.5})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"focus_mask":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"enabled":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"amount":null})", "invalid type: null, expected f64"},
      {R"({"area":{"center":[0.5,0.5],"rx":0.2}})", "missing field `ry`"},
      {R"({"area":[[0.5,0.5],0.2]})", "invalid length 2, expected struct FocusArea with 3 elements"},
      {R"({"area":[[0.5,0.5],0.2,0.1,0]})", "invalid length 4, expected fewer elements in array"},
      {R"({"area":true})", "invalid type: boolean `true`, expected struct FocusArea"},
      {R"({"focus_strokes":{}})", "invalid type: map, expected a sequence"},
      {R"({"focus_strokes":[{"size":null}]})", "invalid type: null, expected f64"},
      {R"({"blur_strokes":[3]})", "invalid type: integer `3`, expected struct BrushStroke"},
      {"5", "invalid type: integer `5`, expected struct LensBlur"},
  };
  for (const RetouchCase& c : cases) {
    const auto r = LensBlur::deserialize_value(Json::parse(c.json));
    // Stops here if a read succeeds against expectation, before error() is asked of a result that
    // holds a value.
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

// The three sections written by the settings writer read back unchanged, in order.
TEST(RetouchRead, WrittenSectionsReadBack) {
  DevelopSettings s;
  // One entry with the optional point and one without it, in both lists, so that both written
  // forms are read back. The second spot also has an empty path.
  s.spots = {Spot{SpotMode::Fill, {{0.1, 0.2}, {0.3, 0.1}}, 0.05, 10, 90, std::nullopt},
             Spot{SpotMode::Clone, {}, 0.02, 50, 100, Point{-0.25, 0.125}}};
  s.red_eye = {RedEye{{0.4, 0.4}, 0.01, 0.012, 40, 70, false, std::nullopt},
               RedEye{{0.6, 0.4}, 0.01, 0.012, 40, 70, true, Point{0.3, -0.2}}};
  BrushStroke stroke;
  stroke.points = {{0.5, 0.5}};
  stroke.pressure = {0.5f};
  // Mask 0 is used on purpose as a value that must not be confused with an absent mask. The
  // strokes cover one with points and pressure and one left at its defaults.
  s.lens_blur = LensBlur{true, 40, 0.3, 0.2, 0.5, 0u, {stroke}, {BrushStroke{}}, 49.9,
                         FocusShape::Tall, FocusArea{{0.5, 0.4}, 0.2, 0.3}};
  const Json tree = DevelopSettings::to_value(s);
  EXPECT_EQ(Spot::deserialize_value(tree.at("spots")), s.spots);
  EXPECT_EQ(RedEye::deserialize_value(tree.at("red_eye")), s.red_eye);
  EXPECT_EQ(LensBlur::deserialize_value(tree.at("lens_blur")), s.lens_blur);
  // Tall was covered above; these are the other shapes, each checked with the rest of the section
  // filled in.
  for (FocusShape shape : {FocusShape::Round, FocusShape::Wide, FocusShape::Auto}) {
    s.lens_blur.shape = shape;
    EXPECT_EQ(LensBlur::deserialize_value(DevelopSettings::to_value(s).at("lens_blur")), s.lens_blur);
  }
}

}  // namespace
}  // namespace sandrel_develop
