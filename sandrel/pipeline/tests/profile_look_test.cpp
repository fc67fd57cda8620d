/*
 * Checks when apply_profile_look lends back the caller's settings record and when it returns a
 * copy, and that a look in that copy changes only the light and colour sections.
 */
#include "sandrel/pipeline/profile_look.h"

#include <gtest/gtest.h>

namespace sandrel_pipeline {
namespace {

using sandrel_develop::DevelopSettings;

// Settings with something set in every section a look must leave alone.
DevelopSettings user_settings() {
  DevelopSettings s;
  s.crop.geometry.rect = {0.1, 0.1, 0.9, 0.8};
  s.crop.flip_h = true;
  s.geometry.vertical = 12;
  s.masks.emplace_back();
  s.spots.emplace_back();
  s.spots.back().points = {{0.4, 0.4}};
  s.wb.temp = 4800;
  s.optics.lens_profile = true;
  s.optics.distortion = 20;
  s.light.exposure = 0.7;
  return s;
}

TEST(ProfileLookTest, NoLookBorrowsTheSameRecord) {
  DevelopSettings s = user_settings();
  for (const char* id : {"sd.color", "", "no.such.look"}) {
    s.profile.id = id;
    s.profile.amount = 100;
    const PlanSettings out = apply_profile_look(s);
    EXPECT_FALSE(out.is_copy()) << id;
    // Compares addresses, not values: the result refers to s itself, so s has to outlive out.
    EXPECT_EQ(&out.get(), &s) << id;
  }
  s.profile.id = "sd.vivid";
  s.profile.amount = 0;
  EXPECT_EQ(&apply_profile_look(s).get(), &s);
}

TEST(ProfileLookTest, LookRewritesToneAndColourOnly) {
  DevelopSettings s = user_settings();
  s.profile.id = "sd.vivid";
  s.profile.amount = 100;
  const PlanSettings out = apply_profile_look(s);
  ASSERT_TRUE(out.is_copy());
  const DevelopSettings& r = out.get();
  // The look must change both of these sections. Every section compared below must stay equal,
  // including profile, which keeps the id and amount that selected the look.
  EXPECT_NE(r.light, s.light);
  EXPECT_NE(r.color, s.color);
  EXPECT_EQ(r.crop, s.crop);
  EXPECT_EQ(r.geometry, s.geometry);
  EXPECT_EQ(r.masks, s.masks);
  EXPECT_EQ(r.spots, s.spots);
  EXPECT_EQ(r.wb, s.wb);
  EXPECT_EQ(r.optics, s.optics);
  EXPECT_EQ(r.profile, s.profile);
  EXPECT_EQ(r.process, s.process);
}

}  // namespace
}  // namespace sandrel_pipeline
