/*
 * Checks how masks, their components, shapes, brush strokes and adjustments are read from JSON and
 * written back. The readers take a record as an object or as an array of its fields in order, and
 * give the record or an error text. For the round trip, DevelopSettings::to_value turns settings
 * into a tree whose masks go to read_into, which fills a list and returns an error text or
 * nothing. The output of DevelopSettings::text is checked against the same kind of tree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "sandrel/develop/masks.h"
#include "sandrel/develop/settings.h"
#include "sandrel/develop/tests/seg_fixture.h"

namespace sandrel_develop {
namespace {

using json_read::Json;

struct MaskCase {
  const char* json;
  const char* error;
};

// Names are matched by exact case, so Sky is unknown although sky is listed. The whole text is
// compared, including the order of the kinds.
const char* const kAllKinds =
    "unknown variant `Sky`, expected one of `brush`, `linear`, `radial`, `colorRange`, "
    "`luminanceRange`, `depthRange`, `subject`, `sky`, `background`, `object`, `prompt`, "
    "`people`, `landscape`";

TEST(MaskShapeRead, TagFoundAnywhereAndInArrays) {
  // The tag may stand after other members, and members the kind does not use are ignored whatever
  // they hold. In an array the tag is the first element.
  for (const char* json : {R"({"kind":"sky"})", R"({"lo":1,"kind":"sky","anything":[1,2]})", R"(["sky"])"}) {
    EXPECT_EQ(shape::deserialize(Json::parse(json)), MaskShape{shape::Sky{}}) << json;
  }
  // After the tag, an array gives the fields by position. An object shape can stop after its hint,
  // and the other four fields take their defaults.
  EXPECT_EQ(shape::deserialize(Json::parse(R"(["object",[{"x":0.1,"y":0.1}]])")),
            (MaskShape{shape::Object{{{0.1, 0.1}}, {}, std::nullopt, {}, 0.0}}));
  // A null segmentation reads as none at all, the same as leaving it out.
  EXPECT_EQ(shape::deserialize(Json::parse(R"({"kind":"object","hint":[],"seg":null})")),
            MaskShape{shape::Object{}});
  // A point may be written as a pair or as an object with x and y, and whole numbers are taken for
  // floating-point fields.
  EXPECT_EQ(shape::deserialize(Json::parse(
                R"({"kind":"radial","center":[0.5,0.5],"rx":1,"ry":2,"angle":0,"feather":0.5,"invert":false})")),
            (MaskShape{shape::Radial{{0.5, 0.5}, 1.0, 2.0, 0.0, 0.5, false}}));
  EXPECT_EQ(shape::deserialize(Json::parse(
                R"({"kind":"linear","start":{"x":0,"y":0},"end":{"x":1,"y":1},"foo":null})")),
            (MaskShape{shape::Linear{{0, 0}, {1, 1}}}));
  EXPECT_EQ(shape::deserialize(Json::parse(R"(["people",2,["face","hair"]])")),
            (MaskShape{shape::People{2, {"face", "hair"}}}));
  EXPECT_EQ(shape::deserialize(Json::parse(R"({"kind":"landscape","class":"tree"})")),
            (MaskShape{shape::Landscape{"tree"}}));
}

TEST(MaskShapeRead, Errors) {
  // Null inside a tagged shape is called a unit value, while null in place of the shape is called
  // null. Lengths leave out the tag, so an array with just "brush" has length 0 and "sky" with one
  // more element has length 1. A bad element is reported before a surplus one: "brush", 5, 1 fails
  // on the 5 and not on the length. Null is refused for detail, though seg accepts it.
  const std::string kCases[][2] = {
      {R"({"lo":0.1})", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"kind":"Sky"})", kAllKinds},
      {R"({"kind":7})", "invalid type: integer `7`, expected variant identifier"},
      {R"([null])", "invalid type: unit value, expected variant identifier"},
      {R"({"kind":null})", "invalid type: unit value, expected variant identifier"},
      {"null", "invalid type: null, expected internally tagged enum MaskShape"},
      {R"("sky")", "invalid type: string \"sky\", expected internally tagged enum MaskShape"},
      {R"(["sky",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"kind":"linear","start":{"x":0,"y":0}})", "missing field `end`"},
      {R"({"kind":"linear","start":null,"end":[1,1]})", "invalid type: unit value, expected struct Point"},
      {R"({"kind":"linear","start":{"x":null,"y":0},"end":[1,1]})", "invalid type: unit value, expected f64"},
      {R"({"kind":"radial","center":[0.5,0.5],"rx":1,"ry":2,"feather":0.5,"invert":false})",
       "missing field `angle`"},
      {R"({"kind":"radial","center":[0.5,0.5],"rx":1,"ry":2,"angle":0,"feather":0.5,"invert":0})",
       "invalid type: integer `0`, expected a boolean"},
      {R"(["linear",{"x":0,"y":0}])", "invalid length 1, expected struct variant MaskShape::Linear with 2 elements"},
      {R"(["brush"])", "invalid length 0, expected struct variant MaskShape::Brush with 1 element"},
      {R"(["brush",[],1])", "invalid length 2, expected 1 element in sequence"},
      {R"(["brush",5,1])", "invalid type: integer `5`, expected a sequence"},
      {R"({"kind":"brush","strokes":[{"size":null}]})", "invalid type: unit value, expected f64"},
      {R"({"kind":"brush","strokes":[[[],0.1,1,1,1,false,false,[],9]]})",
       "invalid length 9, expected fewer elements in array"},
      {R"({"kind":"colorRange","samples":[[0.5,0.1]],"refine":0})", "invalid length 2, expected an array of length 3"},
      {R"({"kind":"colorRange","samples":[[0.5,0.1,0.2,0.3]],"refine":0})",
       "invalid length 4, expected an array of length 3"},
      {R"({"kind":"colorRange","samples":[0.5],"refine":0})", "invalid type: floating point `0.5`, expected an array of length 3"},
      {R"({"kind":"colorRange","samples":{},"refine":0})", "invalid type: map, expected a list of OkLab colours"},
      {R"({"kind":"colorRange","samples":[[0.5,null,0]],"refine":0})", "invalid type: unit value, expected f64"},
      {R"({"kind":"object","hint":[],"detail":null})", "invalid type: unit value, expected a list of segmentations"},
      {R"({"kind":"object","hint":[],"seg":{"data":""}})", "missing field `side`"},
      {R"({"kind":"prompt","edge":1})", "missing field `text`"},
      {R"({"kind":"people","person":4294967296,"parts":[]})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"people","person":-1,"parts":[]})", "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"people","person":1.0,"parts":[]})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"kind":"people","person":1,"parts":["face",3]})", "invalid type: integer `3`, expected a string"},
      {R"({"kind":"landscape"})", "missing field `class`"},
  };
  for (const auto& c : kCases) {
    const auto read = shape::deserialize(Json::parse(c[0]));
    ASSERT_FALSE(read) << c[0];
    EXPECT_EQ(read.error(), c[1]) << c[0];
  }
}

// The lists are cut at 64 samples and 4 details. Element 65 of the samples is a string and the
// fifth detail has no side; either would fail the read if it were parsed, so success shows that
// they are skipped without a look.
TEST(MaskShapeRead, LongListsKeepTheirFirstElementsUnread) {
  Json samples = Json::array();
  for (int i = 0; i < 64; ++i) samples.push_back(Json::array({i, 0.1, 0.2}));
  samples.push_back("not a colour");
  for (int i = 0; i < 5; ++i) samples.push_back(Json::array({1, 2, 3}));
  const auto range = shape::deserialize(Json{{"kind", "colorRange"}, {"samples", samples}, {"refine", 3}});
  ASSERT_TRUE(range) << range.error();
  const auto& kept = std::get<shape::ColorRange>(*range).samples;
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept[63], (OkLab{63, 0.1, 0.2}));

  Json detail = Json::array();
  for (std::uint32_t i = 1; i <= 4; ++i) detail.push_back(Json{{"side", i}});
  detail.push_back(Json{{"no side", true}});
  detail.push_back(7);
  const auto object = shape::deserialize(Json{{"kind", "object"}, {"hint", Json::array()}, {"detail", detail}});
  ASSERT_TRUE(object) << object.error();
  ASSERT_EQ(std::get<shape::Object>(*object).detail.size(), 4u);
  EXPECT_EQ(std::get<shape::Object>(*object).detail[3].side, 4u);
}

// The value reader calls a null "null" and the content reader calls it a unit value. A stroke
// inside a tagged shape gets the content wording, as the brush case among the shape errors shows,
// so the two readers are not interchangeable.
TEST(BrushStrokeRead, DefaultsAndTheTwoNullWordings) {
  EXPECT_EQ(BrushStroke::deserialize_value(Json::object()), BrushStroke{});
  EXPECT_EQ(BrushStroke::deserialize_content(Json::array()), BrushStroke{});
  const auto read = BrushStroke::deserialize_value(Json::parse(
      R"({"points":[[0.1,0.2],{"x":0.3,"y":0.4}],"size":1,"erase":true,"pressure":[0.1,1]})"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->points, (std::vector<Point>{{0.1, 0.2}, {0.3, 0.4}}));
  EXPECT_EQ(read->size, 1.0);
  EXPECT_TRUE(read->erase);
  EXPECT_EQ(read->pressure, (std::vector<float>{0.1f, 1.0f}));
  EXPECT_EQ(BrushStroke::deserialize_value(Json::parse(R"({"size":null})")).error(),
            "invalid type: null, expected f64");
  EXPECT_EQ(BrushStroke::deserialize_content(Json::parse(R"({"size":null})")).error(),
            "invalid type: unit value, expected f64");
  EXPECT_EQ(BrushStroke::deserialize_value(Json::parse("7")).error(),
            "invalid type: integer `7`, expected struct BrushStroke");
}

TEST(MaskRead, DefaultsFormsAndErrors) {
  EXPECT_EQ(Mask::deserialize_value(Json::object()), Mask{});
  EXPECT_EQ(Mask::deserialize_value(Json::array()), Mask{});
  // The first component is an object that leaves out invert, which is then false, and writes its
  // operation as a map with one null-valued key. The second is an array in the order name,
  // operation, invert, shape. A null component name reads as no name in both forms.
  const auto read = Mask::deserialize_value(Json::parse(
      R"({"id":4,"name":"Sky","components":[{"name":null,"op":{"subtract":null},"shape":{"kind":"sky"}},)"
      R"([null,"intersect",true,["subject"]]],"adjust":{"exposure":1},"refine":50,"on_photo":true})"));
  ASSERT_TRUE(read) << read.error();
  Mask want;
  want.id = 4;
  want.name = "Sky";
  want.components = {MaskComponent{std::nullopt, MaskOp::Subtract, false, shape::Sky{}},
                     MaskComponent{std::nullopt, MaskOp::Intersect, true, shape::Subject{}}};
  want.adjust.exposure = 1;
  want.refine = 50;
  want.on_photo = true;
  EXPECT_EQ(*read, want);

  // A component array that stops before its shape gives length 3 whether it holds three elements
  // or none: the first three have defaults, and the number is the position of the missing shape,
  // counted from 0. Null is refused for the mask's own name, though a component's name may be
  // null. Inside adjust a null is called null, unlike inside a shape.
  const MaskCase cases[] = {
      {"[0,\"a\",true,false,[],{},0,false,1]", "invalid length 9, expected fewer elements in array"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {"5", "invalid type: integer `5`, expected struct Mask"},
      {R"({"components":{}})", "invalid type: map, expected a sequence"},
      {R"({"components":[5]})", "invalid type: integer `5`, expected struct MaskComponent"},
      {R"({"components":[{"op":"add"}]})", "missing field `shape`"},
      {R"({"components":[[null,"add",false]]})", "invalid length 3, expected struct MaskComponent with 4 elements"},
      {R"({"components":[[]]})", "invalid length 3, expected struct MaskComponent with 4 elements"},
      {R"({"components":[[null,"add",false,["sky"],1]]})", "invalid length 5, expected fewer elements in array"},
      {R"({"components":[{"op":"Add","shape":["sky"]}]})",
       "unknown variant `Add`, expected one of `add`, `subtract`, `intersect`"},
      {R"({"components":[{"op":{"add":1},"shape":["sky"]}]})", "invalid type: integer `1`, expected unit"},
      {R"({"components":[{"shape":{"kind":7}}]})", "invalid type: integer `7`, expected variant identifier"},
      {R"({"adjust":{"lens_blur_off":1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"adjust":{"amount":null}})", "invalid type: null, expected f64"},
      {R"({"adjust":"x"})", "invalid type: string \"x\", expected struct LocalAdjustments"},
  };
  for (const MaskCase& c : cases) {
    const auto r = Mask::deserialize_value(Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
  // Members left out of an adjustment keep their defaults, so giving one field changes one field.
  LocalAdjustments only_exposure;
  only_exposure.exposure = 1;
  EXPECT_EQ(LocalAdjustments::deserialize_value(Json::parse(R"({"exposure":1})")), only_exposure);
  std::vector<Mask> list;
  EXPECT_EQ(read_into(Json::parse("{}"), list), "invalid type: map, expected a sequence");
}

// Every shape kind written by the settings writer reads back to the same mask list.
TEST(MaskRead, WrittenListReadsBack) {
  const std::string data = seg_fixture::seg_data({1, 2, 3, 4});
  // No grid number is set: it would be lost in writing, and the lists would no longer compare
  // equal at the end.
  const SegMask seg{2, data, std::array<double, 4>{0.25, 0, 1, 0.5}, std::nullopt};
  BrushStroke stroke;
  stroke.points = {{0.1, 0.2}, {0.3, 0.4}};
  stroke.pressure = {0.1f, 0.75f};
  stroke.auto_mask = true;
  // Holds one entry for each kind named in kAllKinds. A new kind needs an entry here to be covered
  // by the round trip.
  const MaskShape shapes[] = {
      shape::Brush{{stroke, BrushStroke{}}},
      shape::Linear{{0.1, 0.2}, {0.5, 0.2}},
      shape::Radial{{0.5, 0.5}, 0.2, 0.3, 15, 50, true},
      shape::ColorRange{{{0.5, 0.1, -0.1}, {0.7, 0, 0}}, 20},
      shape::LuminanceRange{0.1, 0.9, 5, 10},
      shape::DepthRange{0.2, 0.8, 3},
      shape::Subject{},
      shape::Sky{},
      shape::Background{},
      shape::Object{{{0.4, 0.3}}, {{0.1, 0.1}}, seg, {seg, SegMask{8, "", {}, {}}}, 0.25},
      shape::Prompt{"the red car", seg, {}, 1.5},
      shape::People{3, {"face", "hair"}},
      shape::Landscape{"mountain"},
  };
  DevelopSettings s;
  // The index varies the optional parts so that both states occur. With i = 5 the component is
  // named, the operation is 5 % 3 = 2, invert is off, the blur is 5 with outside set, and refine
  // is 40. With i = 0 there is no name, invert is on, and blur and refine are 0.
  for (std::size_t i = 0; i < std::size(shapes); ++i) {
    Mask m;
    m.id = static_cast<std::uint32_t>(i + 1);
    m.name = "Mask " + std::to_string(i + 1);
    m.components.push_back(MaskComponent{i % 2 ? std::optional<std::string>("part") : std::nullopt,
                                         static_cast<MaskOp>(i % 3), i % 2 == 0, shapes[i]});
    m.adjust.lens_blur = static_cast<double>(i);
    m.adjust.lens_blur_outside = i % 2 == 1;
    m.adjust.color_sat = 30;
    m.refine = static_cast<double>(i % 2) * 40;
    s.masks.push_back(m);
  }
  const Json tree = DevelopSettings::to_value(s);
  std::vector<Mask> read;
  ASSERT_EQ(read_into(tree.at("masks"), read), std::nullopt);
  EXPECT_EQ(read, s.masks);
}

// A grid number read with a segmentation is never written back.
TEST(MaskRead, GridIsDroppedWhenWritten) {
  const auto read = Mask::deserialize_value(Json::parse(
      R"({"components":[{"shape":{"kind":"prompt","text":"dog","seg":{"side":8,"data":"QUJD","grid":3}}}]})"));
  ASSERT_TRUE(read) << read.error();
  // The grid is kept in memory after reading, so its absence below comes from the writer and not
  // from the reader.
  EXPECT_EQ(std::get<shape::Prompt>(read->components[0].shape).seg->grid, 3u);
  DevelopSettings s;
  s.masks.push_back(*read);
  const std::string text = DevelopSettings::text(s);
  EXPECT_NE(text.find(R"("seg":{"side":8,"data":"QUJD"})"), std::string::npos) << text;
  EXPECT_EQ(DevelopSettings::to_value(s)["masks"][0]["components"][0]["shape"]["seg"],
            Json::parse(R"({"side":8,"data":"QUJD"})"));
}

// The optional members of a mask and its adjustments, in the text and in the tree.
TEST(MaskWrite, OptionalMembers) {
  DevelopSettings s;
  Mask plain;
  // Negative zero equals zero, so the blur counts as unset and is not written.
  plain.adjust.lens_blur = -0.0;
  Mask outside;
  // NaN is not equal to 0, so this blur is written, and as null because JSON has no NaN.
  outside.adjust.lens_blur = std::nan("");
  outside.adjust.lens_blur_outside = true;
  outside.refine = 50;
  outside.on_photo = true;
  outside.components = {MaskComponent{std::nullopt, MaskOp::Intersect, false, shape::Sky{}}};
  s.masks = {plain, outside};
  const Json tree = DevelopSettings::to_value(s);
  // The 20 members are those without lens_blur and lens_blur_outside, which are left out for a
  // zero blur.
  EXPECT_EQ(tree["masks"][0]["adjust"].size(), 20u);
  EXPECT_FALSE(tree["masks"][0].contains("refine"));
  EXPECT_FALSE(tree["masks"][0].contains("on_photo"));
  EXPECT_EQ(tree["masks"][0]["components"], Json::array());
  const std::string text = DevelopSettings::text(s);
  // The two closing braces end the adjustment and then the mask, so no refine or on_photo follows.
  // Here defringe stands directly before color_hue, where the blur members would otherwise come
  // between.
  EXPECT_NE(text.find(R"("defringe":0.0,"color_hue":0.0,"color_sat":0.0,"amount":100.0}})"), std::string::npos)
      << text;
  // An absent component name leaves no member at all, not a null.
  EXPECT_NE(text.find(R"("components":[{"op":"intersect","invert":false,"shape":{"kind":"sky"}}])"),
            std::string::npos);
  EXPECT_NE(text.find(R"("defringe":0.0,"lens_blur":null,"lens_blur_outside":true,"color_hue":0.0,)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("amount":100.0},"refine":50.0,"on_photo":true}])"), std::string::npos);
  // This holds only if the tree also stores null for the NaN blur, since a NaN number would not
  // equal the parsed null.
  EXPECT_EQ(Json::parse(text), tree);
}

}  // namespace
}  // namespace sandrel_develop
