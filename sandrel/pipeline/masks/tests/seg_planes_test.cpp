/*
 * Checks which class planes a set keeps and which of them a mask shape selects. Selections are
 * compared as lists of class ids, so order and duplicates count as much as membership.
 */
#include "sandrel/pipeline/masks/seg_planes.h"

#include <gtest/gtest.h>

namespace sandrel_pipeline::masks {
namespace {

namespace shp = sandrel_develop::shape;

Plane8 filled(std::uint8_t v) { return Plane8{std::vector<std::uint8_t>(6, v), 3, 2}; }

std::vector<std::uint8_t> classes_of(const SegPlaneRefs& refs) {
  std::vector<std::uint8_t> out;
  for (const SegPlane& p : refs) out.push_back(p.class_id);
  return out;
}

TEST(SegPlanes, PushDropsMalformedPlanes) {
  SegPlanes s;
  s.push(kSky, Plane8{{1, 2, 3}, 2, 2});
  // The sizes agree here, 0 bytes for 0 x 0, yet an empty plane is dropped too.
  s.push(kSky, Plane8{{}, 0, 0});
  // 2^31 x 2^31 asks for 2^62 pixels, a product that would wrap to 0 in 32 bits.
  s.push(kSky, Plane8{{1, 2}, 1u << 31, 1u << 31});
  EXPECT_TRUE(s.planes.empty());
  EXPECT_FALSE(s.has_subject());
  s.push(kSky, filled(7));
  ASSERT_EQ(s.planes.size(), 1u);
  EXPECT_EQ(s.planes[0].plane, filled(7));
}

TEST(SegPlanes, PartWords) {
  struct Case {
    const char* name;
    std::optional<std::uint8_t> id;
  };
  // Matching ignores case and finds a word inside a longer one. Skin is preferred to hair: "skinny
  // hair" contains both and yields kSkin.
  for (const Case& c : {Case{"Upper Teeth", kTeeth}, Case{"Eyeglasses", kGlasses},
                        Case{"Person", std::nullopt}, Case{"FACIAL SKIN", kSkin},
                        Case{"Hair", kHair}, Case{"skinny hair", kSkin}, Case{"", std::nullopt}}) {
    EXPECT_EQ(part_class(c.name), c.id) << c.name;
  }
}

TEST(SegPlanes, ShapesSelectTheirClasses) {
  SegPlanes parts_only;
  for (const std::uint8_t id : {kHair, kSky, kSkin, kTeeth, kGlasses, kHair}) parts_only.push(id, filled(id));
  SegPlanes with_person = parts_only;
  with_person.push(kPerson, filled(kPerson));
  using V = std::vector<std::uint8_t>;
  const auto people = [](std::vector<std::string> parts) {
    return sandrel_develop::MaskShape{shp::People{0, std::move(parts)}};
  };
  struct Case {
    const SegPlanes* planes;
    sandrel_develop::MaskShape shape;
    V want;
  };
  // Subject and the entire person take the person plane if there is one, else the part planes
  // without the sky. Named parts come back in push order, here with both hair planes around the
  // teeth, and a name with no class selects nothing.
  const Case cases[] = {
      {&parts_only, shp::Subject{}, V{kHair, kSkin, kTeeth, kGlasses, kHair}},
      {&with_person, shp::Subject{}, V{kPerson}},
      {&with_person, shp::Sky{}, V{kSky}},
      {&with_person, people({"Hair", "Upper Teeth"}), V{kHair, kTeeth, kHair}},
      {&with_person, people({"Entire Person"}), V{kPerson}},
      {&parts_only, people({"hair", "entireperson"}), V{kHair, kSkin, kTeeth, kGlasses, kHair}},
      {&with_person, people({"Eyebrows"}), V{}},
      {&with_person, shp::Background{}, V{}},
      {&with_person, shp::Linear{}, V{}},
  };
  for (const Case& c : cases) EXPECT_EQ(classes_of(seg_classes(*c.planes, c.shape)), c.want);
  EXPECT_TRUE(parts_only.has_subject());
  const std::uint8_t none[] = {kPerson};
  EXPECT_TRUE(SegPlanes{}.planes_of(none).empty());
  EXPECT_TRUE(with_person.planes_of({}).empty());
}

}  // namespace
}  // namespace sandrel_pipeline::masks
