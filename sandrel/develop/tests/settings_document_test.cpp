// A whole settings document through the merge and back, and bad documents through the merge.
#include <gtest/gtest.h>

#include <variant>

#include "sandrel/develop/preset.h"
#include "sandrel/develop/settings.h"
#include "sandrel/develop/tests/settings_fixture.h"

namespace sandrel_develop {
namespace {

using json_read::Json;

// A text that does not parse marks the test as failed but lets it run on with a null tree. The
// text "null" does parse, and its null tree is then the input under test.
Json parsed(const char* text) {
  auto doc = json_read::parse_document(text);
  EXPECT_TRUE(doc) << text;
  return doc ? *doc : Json();
}

TEST(SettingsDocument, EverySectionThroughTheMergeAndBack) {
  const DevelopSettings d;
  const auto merged = DevelopSettings::merged_with(d, parsed(settings_fixture::kDocument));
  ASSERT_TRUE(merged) << merged.error();
  const DevelopSettings& s = *merged;

  // Every member is off its default, so the fixture exercises every reader.
  EXPECT_NE(s.process, d.process);
  EXPECT_NE(s.profile, d.profile);
  EXPECT_NE(s.treatment, d.treatment);
  EXPECT_NE(s.wb, d.wb);
  EXPECT_NE(s.light, d.light);
  EXPECT_NE(s.hdr, d.hdr);
  EXPECT_NE(s.curve, d.curve);
  EXPECT_NE(s.color, d.color);
  EXPECT_NE(s.mixer, d.mixer);
  EXPECT_NE(s.point_colors, d.point_colors);
  EXPECT_NE(s.bw_mix, d.bw_mix);
  EXPECT_NE(s.grading, d.grading);
  EXPECT_NE(s.effects, d.effects);
  EXPECT_NE(s.vignette, d.vignette);
  EXPECT_NE(s.grain, d.grain);
  EXPECT_NE(s.detail, d.detail);
  EXPECT_NE(s.optics, d.optics);
  EXPECT_NE(s.geometry, d.geometry);
  EXPECT_NE(s.crop, d.crop);
  EXPECT_NE(s.orientation, d.orientation);
  EXPECT_NE(s.lens_blur, d.lens_blur);
  EXPECT_NE(s.enhance, d.enhance);
  EXPECT_NE(s.calibration, d.calibration);
  EXPECT_EQ(s.spots.size(), 2u);
  EXPECT_EQ(s.red_eye.size(), 2u);
  EXPECT_EQ(s.disabled_sections.size(), 2u);
  // The merge kept the values as given: all of them lie within the slider ranges.
  EXPECT_EQ(s.light.exposure, 0.75);
  EXPECT_EQ(s.crop.geometry.rect, (Rect{0.05, 0.1, 0.95, 0.9}));
  ASSERT_TRUE(s.lens_blur.area);
  EXPECT_EQ(s.lens_blur.focus_mask, 3u);
  EXPECT_EQ(s.lens_blur.shape, FocusShape::Wide);

  // One flag per alternative of the variant, set by the index of each component found. The count
  // of 13 drops when the fixture loses its last component of some kind, and has to grow when the
  // fixture gains a new kind.
  std::array<bool, std::variant_size_v<MaskShape>> kinds{};
  for (const Mask& m : s.masks) {
    for (const MaskComponent& c : m.components) kinds[c.shape.index()] = true;
  }
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), true), 13);
  // std::get throws if the variant holds another alternative, so these lookups depend on the
  // fixture's order: a brush first in the first mask, an object fourth in the third mask.
  const auto& brush = std::get<shape::Brush>(s.masks[0].components[0].shape);
  EXPECT_EQ(brush.strokes[0].pressure, (std::vector<float>{0.5f, 0.75f}));
  const auto& object = std::get<shape::Object>(s.masks[2].components[3].shape);
  ASSERT_TRUE(object.seg);
  const auto grid = SegMask::decode_data(*object.seg);
  ASSERT_TRUE(grid);
  EXPECT_EQ(*grid, (std::vector<float>{1.0f, -1.0f, 15.875f, -16.0f}));

  // The default record matters as much as the full one: some sections, such as hdr, are left out
  // when they hold defaults, and reading must then supply the same values. Equal records must also
  // give equal fingerprints.
  for (const DevelopSettings& record : {s, d}) {
    const auto back = DevelopSettings::from_value(DevelopSettings::to_value(record));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, record);
    EXPECT_EQ(DevelopSettings::fingerprint(*back), DevelopSettings::fingerprint(record));
  }
  EXPECT_NE(DevelopSettings::fingerprint(s), DevelopSettings::fingerprint(d));
  // Merged again onto itself, the record is a fixed point.
  EXPECT_EQ(DevelopSettings::merged_with(s, DevelopSettings::to_value(s)), s);
}

// The grid number is taken from the document into the last member of SegMask, but neither the tree
// nor the text carries it, so it does not survive a round trip.
TEST(SettingsDocument, SegmentationIdentifiersAreReadButNeverWritten) {
  const auto merged = DevelopSettings::merged_with(DevelopSettings{}, parsed(R"({"masks":[{"components":[
      {"shape":{"kind":"object","hint":[],"seg":{"side":8,"data":"4/hR3wAA","grid":3}}}]}]})"));
  ASSERT_TRUE(merged) << merged.error();
  const auto& object = std::get<shape::Object>(merged->masks[0].components[0].shape);
  EXPECT_EQ(object.seg, (SegMask{8, "4/hR3wAA", std::nullopt, 3u}));
  const Json tree = DevelopSettings::to_value(*merged);
  EXPECT_EQ(tree["masks"][0]["components"][0]["shape"]["seg"], Json::parse(R"({"side":8,"data":"4/hR3wAA"})"));
  // The search covers the whole text, so a new key or string containing "grid" would fail it too.
  EXPECT_EQ(DevelopSettings::text(*merged).find("grid"), std::string::npos);

  // A blend keeps the data of the masks it carries over and of the masks it appends.
  const DevelopSettings blended = DevelopSettings::blend_preset(
      parsed(R"({"light":{"exposure":1.0},"masks":[{"name":"Car","components":[
          {"shape":{"kind":"prompt","text":"car","seg":{"side":2,"data":"4/hR3wAA","grid":9}}}]}]})"),
      *merged, *merged, 0.5);
  // Masks of the base come first and those of the preset are appended: one object mask plus one
  // prompt mask gives two, in that order.
  ASSERT_EQ(blended.masks.size(), 2u);
  EXPECT_EQ(std::get<shape::Object>(blended.masks[0].components[0].shape).seg->data, "4/hR3wAA");
  EXPECT_EQ(std::get<shape::Prompt>(blended.masks[1].components[0].shape).seg->data, "4/hR3wAA");
}

TEST(SettingsDocument, BadDocumentsFailWithTheReadersMessage) {
  struct Case { const char* patch; const char* error; };
  // Messages are compared in full, so their wording is fixed here. It varies with the place: a
  // null size is a "unit value" inside a mask shape but "null" in the focus strokes. A version of
  // 1.5 has the wrong type, while -1 is an integer with a wrong value. An empty array for a
  // component reports length 3, not 0, since name, op and invert may be missing and the fourth
  // member, the shape, may not.
  const Case cases[] = {
      {"null", "invalid type: null, expected struct DevelopSettings"},
      {R"({"light":null})", "invalid type: null, expected struct Light"},
      {R"({"version":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"disabled_sections":[5]})", "invalid type: integer `5`, expected a string"},
      {R"({"treatment":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"crop":[{"rectangle":{"x0":0,"y0":0,"x1":1,"y1":1},"angle":0}]})", "missing field `rect`"},
      {R"({"curve":{"master":[[0.25]]}})", "invalid length 1, expected struct Point with 2 elements"},
      {R"({"masks":[{"components":[[]]}]})", "invalid length 3, expected struct MaskComponent with 4 elements"},
      {R"({"masks":[{"components":[{"shape":{"kind":7}}]}]})",
       "invalid type: integer `7`, expected variant identifier"},
      {R"({"geometry":{"upright_transform":[1,0,0,0,1,0,0,0]}})",
       "invalid length 8, expected an array of length 9"},
      {R"({"masks":[{"components":[{"shape":{"kind":"brush","strokes":[{"size":null}]}}]}]})",
       "invalid type: unit value, expected f64"},
      {R"({"lens_blur":{"focus_strokes":[{"size":null}]}})", "invalid type: null, expected f64"},
      {R"({"wb":{"mode":"sunny"}})",
       "unknown variant `sunny`, expected one of `asShot`, `auto`, `daylight`, `cloudy`, `shade`, "
       "`tungsten`, `fluorescent`, `flash`, `custom`"},
      {R"({"treatment":"sepia"})", "unknown variant `sepia`, expected `color` or `bw`"},
      {R"({"masks":[{"components":[{"shape":{"kind":"star"}}]}]})",
       "unknown variant `star`, expected one of `brush`, `linear`, `radial`, `colorRange`, "
       "`luminanceRange`, `depthRange`, `subject`, `sky`, `background`, `object`, `prompt`, "
       "`people`, `landscape`"},
  };
  const DevelopSettings base;
  for (const Case& c : cases) {
    const auto r = DevelopSettings::merged_with(base, parsed(c.patch));
    ASSERT_FALSE(r) << c.patch;
    EXPECT_EQ(r.error(), c.error) << c.patch;
    // A blend of the same document leaves the base as it was.
    EXPECT_EQ(DevelopSettings::blend_preset(parsed(c.patch), base, base, 0.7), base) << c.patch;
  }
}

TEST(SettingsDocument, OutsideTextIsDepthLimited) {
  // With no limit passed, a default depth applies, and 200 nested arrays exceed it.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(json_read::parse_document(deep));
  // Brackets inside a string do not count as nesting: this text is one object deep and passes a
  // limit of 3.
  EXPECT_TRUE(json_read::parse_document(R"({"a":"[[[[[[[[[[[[[[[["})", 3));
  // One object and three arrays make four levels, one above the limit.
  EXPECT_FALSE(json_read::parse_document(R"({"a":[[[1]]]})", 3));
  EXPECT_FALSE(json_read::parse_document("{"));
  // The number is beyond the largest double, about 1.8e308, and is refused instead of becoming
  // infinity.
  EXPECT_FALSE(json_read::parse_document("1e400"));
  EXPECT_FALSE(json_read::parse_document("{} x"));
}

}  // namespace
}  // namespace sandrel_develop
