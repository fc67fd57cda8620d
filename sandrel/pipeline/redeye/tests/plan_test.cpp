#include "sandrel/pipeline/redeye/plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace sandrel_pipeline::redeye {
namespace {

using sandrel_develop::Orientation;
using sandrel_develop::RedEye;
using sandrel_raster::Rgb32f;

// A grey w x h image with a disc of `colour` at (cx, cy) (fractions), radius r (fraction of w).
Rgb32f with_disc(std::size_t w, std::size_t h, double cx, double cy, double r,
                 std::array<float, 3> colour) {
  Rgb32f img{sandrel_raster::FloatBuffer(3 * w * h, 0.2f), w, h};
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      if (std::hypot(x + 0.5 - cx * w, y + 0.5 - cy * h) > r * w) continue;
      for (int k = 0; k < 3; ++k) img.data[3 * (y * w + x) + k] = colour[k];
    }
  }
  return img;
}

RedEye eye_at(double x, double y) {
  RedEye e;
  e.center = {x, y};
  e.rx = 0.1;
  e.ry = 0.1;
  e.pupil_size = 50;
  e.darken = 50;
  return e;
}

TEST(LocatePupilTest, FindsTheRedDiscOrKeepsThePlacedEye) {
  const Rgb32f img = with_disc(200, 200, 0.53, 0.48, 0.05, {0.8f, 0.1f, 0.1f});
  const Pupil p = locate_pupil(img, Orientation::Normal, 200, 200, eye_at(0.5, 0.5));
  EXPECT_NEAR(p.centre.x, 0.53, 0.005);
  EXPECT_NEAR(p.centre.y, 0.48, 0.005);
  EXPECT_NEAR(p.radius, 0.05, 0.006);

  // Nothing red: the placed centre and half the smaller radius.
  const Rgb32f grey = with_disc(200, 200, 0.5, 0.5, 0.05, {0.2f, 0.2f, 0.2f});
  RedEye e = eye_at(0.5, 0.5);
  e.ry = 0.06;
  const Pupil none = locate_pupil(grey, Orientation::Normal, 200, 200, e);
  EXPECT_EQ(none.centre, e.center);
  EXPECT_EQ(none.radius, 0.03);
  // An animal eye without a clear glow keeps it too.
  e.pet = true;
  EXPECT_EQ(locate_pupil(grey, Orientation::Normal, 200, 200, e).radius, 0.03);
  const Rgb32f glow = with_disc(200, 200, 0.5, 0.5, 0.05, {0.9f, 0.9f, 0.6f});
  EXPECT_NEAR(locate_pupil(glow, Orientation::Normal, 200, 200, e).radius, 0.05, 0.01);
  EXPECT_EQ(locate_pupil(Rgb32f{}, Orientation::Normal, 200, 200, e).radius, 0.03);
}

TEST(LocatePupilTest, ReadsTheStoredImageThroughTheOrientation) {
  // Stored at (0.3, 0.6) of a 160 x 100 image: oriented by Rotate90 that is (0.4, 0.3).
  const Rgb32f stored = with_disc(160, 100, 0.3, 0.6, 0.04, {0.8f, 0.1f, 0.1f});
  const Pupil p = locate_pupil(stored, Orientation::Rotate90, 100, 160, eye_at(0.42, 0.31));
  EXPECT_NEAR(p.centre.x, 0.4, 0.01);
  EXPECT_NEAR(p.centre.y, 0.3, 0.01);
}

TEST(RedEyePlanTest, RadiusLimitsDarkenCatchlightAndCount) {
  const Rgb32f grey{sandrel_raster::FloatBuffer(3 * 100 * 100, 0.2f), 100, 100};
  const sandrel_develop::Affine to_working{400, 0, 0, 400, 10, 0};
  std::vector<RedEye> eyes(65, eye_at(0.5, 0.5));
  eyes[0].pupil_size = 0;
  eyes[1].pupil_size = 100;
  eyes[3].darken = 100;
  eyes[3].pet = true;
  eyes[3].catchlight = sandrel_develop::Point{0.5, 0};
  eyes[4].catchlight = sandrel_develop::Point{0.5, 0};
  const auto k = plan(grey, eyes, Orientation::Normal, to_working, 400.0);
  ASSERT_EQ(k.size(), 64u);
  // Located radius 0.05 (the fallback): pupil size 0 halves it, 100 takes 1.5 times it.
  EXPECT_FLOAT_EQ(k[0].r, 400 * 0.5f * 0.05f);
  EXPECT_FLOAT_EQ(k[1].r, 400 * 1.5f * 0.05f);
  // A pupil filling its ellipse: never beyond 1.1 times the larger ellipse radius.
  const Rgb32f red = with_disc(100, 100, 0.5, 0.5, 1.0, {0.8f, 0.1f, 0.1f});
  RedEye wide = eye_at(0.5, 0.5);
  wide.pupil_size = 100;
  EXPECT_FLOAT_EQ(plan(red, std::vector{wide}, Orientation::Normal, to_working, 400.0)[0].r,
                  float(400 * 1.1 * 0.1));
  EXPECT_EQ(k[0].cx, 210.0f);
  EXPECT_EQ(k[0].cy, 200.0f);
  EXPECT_EQ(k[0].darken, 0.5f);
  EXPECT_EQ(k[3].darken, 1.0f);
  ASSERT_TRUE(k[3].catchlight);
  EXPECT_FLOAT_EQ(k[3].catchlight->x, 210.0f + 0.05f * 0.5f * 400);
  EXPECT_FLOAT_EQ(k[3].catchlight->r, 0.22f * 400 * 0.05f);
  EXPECT_FALSE(k[4].catchlight);  // a human eye gets no highlight

  RedEye broken = eye_at(0.5, 0.5);
  broken.darken = std::nan("");
  broken.pupil_size = std::nan("");
  const auto b = plan(grey, std::vector{broken}, Orientation::Normal, to_working, 400.0);
  EXPECT_EQ(b[0].darken, 0.0f);
  EXPECT_FLOAT_EQ(b[0].r, 400 * 0.5f * 0.05f);
}

}  // namespace
}  // namespace sandrel_pipeline::redeye
