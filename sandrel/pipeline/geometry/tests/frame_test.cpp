/*
 * Checks the frame that ties source, crop and output together: its maps in both directions, the
 * space masks live in, the crop shrunk to a warp's border, the planning size, and how develop
 * settings turn into a frame. The first tests fill in frames by hand from plain_frame and change
 * one field at a time; the later ones go through Frame::make and frame_for. Expected values are
 * mostly short sums that can be redone on paper.
 */
#include "sandrel/pipeline/geometry/frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sandrel_pipeline::geometry {
namespace {

// An unturned frame: ow and oh repeat the source size, and the other fields keep their defaults. A
// test that sets a quarter turn would have to swap ow and oh itself.
Frame plain_frame(std::uint64_t w, std::uint64_t h) {
  Frame f;
  f.src_w = w;
  f.src_h = h;
  f.ow = double(w);
  f.oh = double(h);
  return f;
}

void expect_affine_near(const Affine& a, const Affine& b) {
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(a[i], b[i], 1e-9) << i;
}

// output_map takes output pixels to oriented source pixels, here by 200 / 100 = 2. affine goes the
// other way, from positions as fractions of the oriented image to output pixels, so its scales are
// the output sides.
TEST(Frame, OutputMapAndItsInverse) {
  Frame f = plain_frame(200, 100);
  expect_affine_near(f.output_map(100, 50), {2, 0, 0, 2, 0, 0});
  expect_affine_near(f.affine(100, 50), {100, 0, 0, 50, 0, 0});

  // Crop to the right half, mirrored: output x 0 lands on the crop's right edge.
  f.crop.rect = {0.5, 0.0, 1.0, 1.0};
  f.flip_h = true;
  const Point left = apply(f.output_map(50, 50), 0.0, 25.0);
  EXPECT_NEAR(left.x, 200.0, 1e-9);
  EXPECT_NEAR(left.y, 50.0, 1e-9);
  // The crop's right edge, x = 1, comes back to output x 0, which matches the mirrored map above.
  const Point back = apply(f.affine(50, 50), 1.0, 0.5);
  EXPECT_NEAR(back.x, 0.0, 1e-9);

  // A straighten turns about the oriented centre.
  Frame s = plain_frame(100, 100);
  s.crop.angle = 90.0;
  // The point 50 to the right of the centre (50, 50) ends up 50 above it, which fixes the
  // direction of the turn as well as its centre.
  const Point p = apply(s.output_map(100, 100), 100.0, 50.0);
  EXPECT_NEAR(p.x, 50.0, 1e-9);
  EXPECT_NEAR(p.y, 0.0, 1e-9);

  Frame empty = plain_frame(100, 100);
  // A crop of zero width has no inverse map, so affine falls back to exactly the identity.
  empty.crop.rect = {0.3, 0.0, 0.3, 1.0};
  EXPECT_EQ(empty.affine(10, 10), (Affine{1, 0, 0, 1, 0, 0}));
}

// The mask space carries the warp only if masks are tied to the photo and the warp moves pixels; a
// warp that changes brightness alone is left out.
TEST(Frame, MaskSpaceFollowsOnlyAMovingWarpOnPhoto) {
  Frame f = plain_frame(300, 200);
  f.warp = Warp::identity(300, 200);
  f.warp->vig_stops = 1.0;  // changes brightness, moves nothing
  f.masks_on_photo = true;
  EXPECT_FALSE(moves_pixels(*f.warp));
  EXPECT_FALSE(f.to_mask_space(150, 100).warp);
  const Point u = f.to_mask_space(150, 100).to_source(75.0, 50.0);
  EXPECT_NEAR(u.x, 0.5, 1e-12);
  EXPECT_NEAR(u.y, 0.5, 1e-12);

  f.warp->k1 = 0.1;
  const MaskSpace m = f.to_mask_space(150, 100);
  ASSERT_TRUE(m.warp);
  // Output (10, 5) at half size is (20, 10) in full-size pixels. The result is divided by the
  // source sides because masks use fractions of the image.
  const Point src = f.warp->corrected_to_source(20.0, 10.0, 1);
  const Point got = m.to_source(10.0, 5.0);
  EXPECT_DOUBLE_EQ(got.x, src.x / 300.0);
  EXPECT_DOUBLE_EQ(got.y, src.y / 200.0);
  f.masks_on_photo = false;
  EXPECT_FALSE(f.to_mask_space(150, 100).warp);
  EXPECT_FALSE(f.photo_to_output(150, 100).warp);

  // A NaN coefficient counts as moving, so a broken warp is not mistaken for none.
  Warp nan_k1 = Warp::identity(10, 10);
  nan_k1.k1 = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(moves_pixels(nan_k1));
  // A lens that is present but has no strength moves nothing; raising lens_dist from its default
  // is what makes it count.
  Warp lens_off = Warp::identity(10, 10);
  lens_off.lens = optics::EmbeddedLens{optics::EmbeddedWarp{}, std::nullopt, {}, {}};
  EXPECT_FALSE(moves_pixels(lens_off));
  lens_off.lens_dist = 1.0;
  EXPECT_TRUE(moves_pixels(lens_off));
}

// The crop shrinks about its centre until the warped corners stay on the picture.
TEST(Frame, ConstrainCropShrinksToTheWarpedBorder) {
  Frame f = plain_frame(400, 300);
  f.warp = Warp::identity(400, 300);
  f.warp->k1 = 0.2;  // corners pushed outward by 20 %
  f.constrain_crop(true);
  // The corner binds: k (1 + 0.2 k^2) = 1.
  const double k = 0.5 - f.crop.rect.x0 * 1.0;
  // k is half the kept side, so kk is the kept fraction. It solves to about 0.869, which puts x0
  // near 0.066.
  const double kk = 2.0 * k;
  EXPECT_NEAR(kk * (1.0 + 0.2 * kk * kk), 1.0, 1e-5);
  EXPECT_NEAR(f.crop.rect.x0 + f.crop.rect.x1, 1.0, 1e-12);
  EXPECT_NEAR(f.crop.rect.y0, 0.5 - kk / 2.0, 1e-9);

  // Nothing can be kept: the 2 % floor.
  Frame lost = plain_frame(400, 300);
  lost.warp = Warp::identity(400, 300);
  // With NaN no size passes, which leaves 0.5 - 0.01 to 0.5 + 0.01 on each axis.
  lost.warp->k1 = std::numeric_limits<double>::quiet_NaN();
  lost.constrain_crop(true);
  EXPECT_NEAR(lost.crop.rect.x0, 0.49, 1e-12);
  EXPECT_NEAR(lost.crop.rect.y1, 0.51, 1e-12);

  // A pure perspective is left out without include_perspective; a barrel warp keeps the crop.
  Frame persp = plain_frame(400, 300);
  persp.warp = Warp::identity(400, 300);
  // The matrix and its inverse are separate fields and must be set together. A shrink to 0.8
  // leaves 80 % of each side, hence x0 = 0.1.
  persp.warp->persp.m = {0.8, 0, 0, 0, 0.8, 0, 0, 0, 1};
  persp.warp->persp_inv.m = {1.25, 0, 0, 0, 1.25, 0, 0, 0, 1};
  const sandrel_develop::Rect whole = persp.crop.rect;
  persp.constrain_crop(false);
  EXPECT_EQ(persp.crop.rect, whole);
  persp.constrain_crop(true);
  EXPECT_NEAR(persp.crop.rect.x0, 0.1, 1e-6);
  Frame barrel = plain_frame(400, 300);
  barrel.warp = Warp::identity(400, 300);
  // A negative k1 pulls the corners inward, 1 - 0.2 = 0.8 of the way out, so the whole crop
  // already fits.
  barrel.warp->k1 = -0.2;
  barrel.constrain_crop(true);
  EXPECT_EQ(barrel.crop.rect, whole);
}

// The longer side comes to 384 in these cases, also for sources smaller than that: 10 x 1 grows to
// 384 x 38, from 38.4.
TEST(Frame, PlanSize) {
  struct Case {
    std::uint64_t w, h, pw, ph;
  };
  for (const Case& c : {Case{6000, 4000, 384, 256}, Case{500, 500, 384, 384}, Case{2000, 3000, 256, 384},
                        Case{385, 384, 384, 384}, Case{10, 1, 384, 38}}) {
    EXPECT_EQ(plain_frame(c.w, c.h).plan_size(), (std::pair{c.pw, c.ph})) << c.w << "x" << c.h;
  }
}

// A round trip: the source point is taken back through the warp, then forward again by the path
// the renderer uses, and must land where it began.
TEST(SourceToTransformed, InvertsThePerspectiveAndDistortion) {
  Warp w = Warp::identity(600, 400);
  w.k1 = -0.15;
  w.persp.m = {1.1, 0.05, 0, 0, 1.0, 0, 0.02, 0, 1};
  w.persp_inv.m = *sandrel_develop::mat3_inverse(w.persp.m);
  for (const Point s : {Point{300, 200}, Point{10, 390}, Point{550, 35}}) {
    const std::optional<Point> t = optics::source_to_transformed(w, s);
    ASSERT_TRUE(t);
    const Point c = w.to_corrected(*t);
    const Point back = w.corrected_to_source(c.x, c.y, 1);
    EXPECT_NEAR(back.x, s.x, 1e-4);
    EXPECT_NEAR(back.y, s.y, 1e-4);
  }
  // A point that is not a number has no answer, so the result is empty.
  EXPECT_FALSE(optics::source_to_transformed(w, {std::nan(""), 1.0}));
}

}  // namespace
}  // namespace sandrel_pipeline::geometry

namespace sandrel_pipeline::geometry {
namespace {

using sandrel_develop::DevelopSettings;

// Sliders reach the warp scaled: distortion 50 becomes k1 = -0.1, vignetting 20 becomes 0.3 stops
// and ca_red 100 becomes 0.003.
TEST(FrameMake, DefaultsOrientationAndSections) {
  DevelopSettings s = DevelopSettings::defaults();
  const Frame plain = Frame::make(6000, 4000, s, true, std::nullopt);
  EXPECT_EQ(plain.ow, 6000.0);
  EXPECT_EQ(plain.oh, 4000.0);
  EXPECT_FALSE(plain.warp);
  EXPECT_EQ(plain.crop, CropGeometry{});
  EXPECT_EQ(plain.downscale, sandrel_raster::ResampleFilter::Mitchell);
  EXPECT_EQ(plain.output_map(1500, 1000), (Affine{4, 0, 0, 4, 0, 0}));

  s.orientation = sandrel_develop::Orientation::Rotate90;
  s.crop.flip_h = true;
  const Frame turned = Frame::make(6000, 4000, s, true, std::nullopt);
  // The rotation is folded into orient and swaps ow and oh, while the crop's flip stays a separate
  // flag.
  EXPECT_EQ(turned.orient, 5);
  EXPECT_EQ(turned.ow, 4000.0);
  EXPECT_EQ(turned.oh, 6000.0);
  EXPECT_TRUE(turned.flip_h);

  DevelopSettings o = DevelopSettings::defaults();
  o.optics.distortion = 50.0;
  o.optics.vignetting = 20.0;
  o.optics.vignetting_midpoint = 50.0;
  o.optics.ca_red = 100.0;
  o.geometry.vertical = 30.0;
  const Frame both = Frame::make(600, 400, o, false, std::nullopt);
  ASSERT_TRUE(both.warp);
  EXPECT_DOUBLE_EQ(both.warp->k1, -0.1);
  EXPECT_DOUBLE_EQ(both.warp->vig_stops, 0.3);
  EXPECT_DOUBLE_EQ(both.warp->vig_power, 4.0);
  EXPECT_DOUBLE_EQ(both.warp->ca[0], 0.003);
  EXPECT_FALSE(both.warp->persp.is_identity());

  // A disabled section loses only its own part of the warp. The next assignment replaces the list,
  // so optics counts again there.
  o.disabled_sections = {"optics"};
  const Frame no_optics = Frame::make(600, 400, o, false, std::nullopt);
  ASSERT_TRUE(no_optics.warp);
  EXPECT_EQ(no_optics.warp->k1, 0.0);
  EXPECT_EQ(no_optics.warp->vig_stops, 0.0);
  EXPECT_FALSE(no_optics.warp->persp.is_identity());
  o.disabled_sections = {"geometry"};
  const Frame no_geometry = Frame::make(600, 400, o, false, std::nullopt);
  ASSERT_TRUE(no_geometry.warp);
  EXPECT_TRUE(no_geometry.warp->persp.is_identity());
  EXPECT_DOUBLE_EQ(no_geometry.warp->k1, -0.1);

  // Only a brightness change: the warp stays, the crop is not constrained.
  DevelopSettings v = DevelopSettings::defaults();
  v.optics.vignetting = -40.0;
  v.geometry.constrain_crop = true;
  const Frame vig = Frame::make(600, 400, v, true, std::nullopt);
  ASSERT_TRUE(vig.warp);
  EXPECT_FALSE(moves_pixels(*vig.warp));
  EXPECT_EQ(vig.crop.rect, sandrel_develop::Rect{});
}

TEST(FrameMake, LensProfileKeptOnlyWhenAsked) {
  optics::EmbeddedLens lens;
  optics::EmbeddedWarp ew;
  ew.center = {0.5, 0.5};
  ew.radius = 0.5;
  for (auto& p : ew.planes) p = {1.0, 0.05, 0.0, 0.0, 0.0, 0.0};
  lens.warp = ew;
  DevelopSettings s = DevelopSettings::defaults();
  EXPECT_FALSE(Frame::make(600, 400, s, false, lens).warp);
  s.optics.lens_profile = true;
  // 300 arrives as 2.0 rather than 3.0, so the strength is capped; the vignetting strength, left
  // at its default, arrives as 1.0.
  s.optics.profile_distortion = 300.0;
  const Frame f = Frame::make(600, 400, s, false, lens);
  ASSERT_TRUE(f.warp);
  ASSERT_TRUE(f.warp->lens);
  EXPECT_EQ(f.warp->lens_dist, 2.0);
  EXPECT_EQ(f.warp->lens_vig, 1.0);
  s.disabled_sections = {"optics"};
  EXPECT_FALSE(Frame::make(600, 400, s, false, lens).warp);
}

TEST(FrameFor, NoChromaticEstimateWithoutTheSwitchOrOnTinyImages) {
  DevelopSettings s = DevelopSettings::defaults();
  s.optics.remove_ca = true;
  const sandrel_raster::Rgb32f tiny{sandrel_raster::FloatBuffer(3 * 16 * 16, 0.5f), 16, 16};
  EXPECT_FALSE(frame_for(tiny, std::nullopt, s, true).warp);
  // With the switch off, frame_for must add nothing to what Frame::make gives for the same size.
  s.optics.remove_ca = false;
  EXPECT_EQ(frame_for(tiny, std::nullopt, s, true), Frame::make(16, 16, s, true, std::nullopt));
}

}  // namespace
}  // namespace sandrel_pipeline::geometry
