/*
 * Checks the sample stage from its decisions to its pixels: which kind of resample and reduction
 * geom_warp_params picks, what the warp sampler writes at borders, per channel and under gain, and
 * what the Frame methods return. Many comparisons are exact, because the copying, resizing and
 * tile paths are meant to give the same floats as the direct call, not merely close ones.
 */
#include "sandrel/pipeline/geometry/sample.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sandrel/pipeline/geometry/raster_ops.h"

namespace sandrel_pipeline::geometry {
namespace {

// Swaps the sides for orient >= 4, the same rule geom_warp_params uses; a frame whose ow and oh
// disagree with it would get wrong scales.
Frame oriented_frame(std::uint64_t w, std::uint64_t h, std::uint8_t orient = 0) {
  Frame f;
  f.src_w = w;
  f.src_h = h;
  f.orient = orient;
  f.ow = double(orient >= 4 ? h : w);
  f.oh = double(orient >= 4 ? w : h);
  return f;
}

TEST(GeomWarpParams, KindsAndPreReduction) {
  const Frame f = oriented_frame(1000, 500);
  EXPECT_EQ(geom_warp_params(f, 1000, 500, 1000, 500).kind, SampleKind::Copy);
  // 1000 / 800 is exactly 1.25, and the threshold must be exceeded, so there is no reduction yet.
  const SampleGeometry at125 = geom_warp_params(f, 1000, 500, 800, 400);
  EXPECT_FALSE(at125.pre_reduce);
  EXPECT_EQ(at125.kind, SampleKind::Affine);
  // The scales are 1000 / 793 = 1.2610 and 500 / 396 = 1.2626. The larger wins, and 1000 / 1.2626
  // gives 792, one less than the output width, so the result is an affine and not a copy.
  const SampleGeometry at126 = geom_warp_params(f, 1000, 500, 793, 396);
  EXPECT_TRUE(at126.pre_reduce);
  EXPECT_EQ(at126.pre_w, 792u);
  EXPECT_EQ(at126.pre_h, 396u);
  // The affine maps output pixels into the reduced base.
  const Point corner = apply(at126.affine, 793.0, 396.0);
  EXPECT_NEAR(corner.x, 792.0, 1e-9);
  EXPECT_NEAR(corner.y, 396.0, 1e-9);
  Frame lanczos = f;
  lanczos.downscale = sandrel_raster::ResampleFilter::Lanczos3;
  // 1000 / 990 is about 1.01, which lies between the two thresholds: Lanczos3 reduces and the
  // default filter does not.
  EXPECT_TRUE(geom_warp_params(lanczos, 1000, 500, 990, 495).pre_reduce);
  EXPECT_FALSE(geom_warp_params(f, 1000, 500, 990, 495).pre_reduce);
  // A reduction to exactly the output size with nothing else is a copy.
  EXPECT_EQ(geom_warp_params(f, 1000, 500, 500, 250).kind, SampleKind::Copy);
  Frame flipped = f;
  flipped.flip_v = true;
  EXPECT_EQ(geom_warp_params(flipped, 1000, 500, 1000, 500).kind, SampleKind::Affine);

  const Frame turned = oriented_frame(1000, 500, 5);
  const SampleGeometry t = geom_warp_params(turned, 1000, 500, 500, 1000);
  EXPECT_EQ(t.base_w, 500u);
  EXPECT_EQ(t.base_h, 1000u);
  EXPECT_EQ(t.kind, SampleKind::Copy);

  Frame warped = f;
  warped.warp = optics::Warp::identity(1000, 500);
  const SampleGeometry w = geom_warp_params(warped, 1000, 500, 250, 125);
  EXPECT_EQ(w.kind, SampleKind::Warp);
  // The warp's map stays in full-size pixels, and the reduction of 250 / 1000 shows only in sx and
  // sy.
  EXPECT_EQ(w.affine, f.output_map(250, 125));
  EXPECT_DOUBLE_EQ(w.sx, 0.25);
  EXPECT_DOUBLE_EQ(w.sy, 0.25);
}

TEST(SampleWarpRows, InsideTestGreyChannelsAndGain) {
  // 4 x 2 source, red = x, green = 10 + x, blue = 20 + x.
  Rgb32f src{sandrel_raster::FloatBuffer(24, 0.0f), 4, 2};
  for (std::size_t i = 0; i < 8; ++i) {
    src.data[3 * i] = float(i % 4), src.data[3 * i + 1] = 10.0f + float(i % 4), src.data[3 * i + 2] = 20.0f + float(i % 4);
  }
  optics::Warp warp = optics::Warp::identity(4, 2);
  // Shifted one pixel left: output pixel 0 lands on -0.5 (sampled), a pixel at 5.5 is grey.
  Rgb32f out{sandrel_raster::FloatBuffer(18, 0.0f), 6, 1};
  // Pixel 0 has its centre at 0.5 and moves to -0.5, just inside the margin, where clamping gives
  // column 0. Pixel 5 moves to 4.5, the last position still inside.
  sample_warp_rows(out, warp, {1, 0, 0, 1, -1.0, 0.0}, src, {});
  EXPECT_EQ(out.data[1], 10.0f);
  EXPECT_EQ(out.data[3 * 5 + 1], 14.0f - 1.0f);  // 4.5 -> the clamped last column
  Rgb32f beyond{sandrel_raster::FloatBuffer(3, 0.0f), 1, 1};
  // Here 0.5 + 5 = 5.5 lies past 4.5, so all three channels get the grey.
  sample_warp_rows(beyond, warp, {1, 0, 0, 1, 5.0, 0.0}, src, {});
  EXPECT_EQ(beyond.data, (std::vector<float>{0.55f, 0.55f, 0.55f}));

  // Chromatic: red from its own scaled position, green keeps its own.
  warp.ca = {0.5, 0.0, 0.0};
  Rgb32f ca{sandrel_raster::FloatBuffer(3, 0.0f), 1, 1};
  sample_warp_rows(ca, warp, {1, 0, 0, 1, 2.5, 0.0}, src, {1.0, 1.0, true, false});
  const Point red = warp.corrected_to_source(3.0, 1.0, 0);
  EXPECT_EQ(ca.data[0], src.sample_bilinear(float(red.x), float(red.y))[0]);
  // Both source rows hold the same values, so the green check can use y = 1 though the pixel sits
  // at y = 0.5.
  EXPECT_EQ(ca.data[1], src.sample_bilinear(3.0f, 1.0f)[1]);

  optics::Warp vig = optics::Warp::identity(4, 2);
  vig.vig_stops = 1.0;
  Rgb32f gained{sandrel_raster::FloatBuffer(3, 0.0f), 1, 1};
  sample_warp_rows(gained, vig, {1, 0, 0, 1, 0.0, 0.0}, src, {1.0, 1.0, false, true});
  // The identity warp leaves the first centre at (0.5, 0.5), so the gain is read there. It must
  // exceed 1, or the product below would prove nothing.
  const float g = float(optics::warp_gain(vig, {0.5, 0.5}));
  EXPECT_GT(g, 1.0f);
  EXPECT_EQ(gained.data[1], src.sample_bilinear(0.5f, 0.5f)[1] * g);
}

}  // namespace
}  // namespace sandrel_pipeline::geometry

namespace sandrel_pipeline::geometry {
namespace {

// Red rises along x, green along y, and blue follows a scattered pattern, so a flip, turn or shift
// changes the image.
Rgb32f ramp_image(std::size_t w, std::size_t h) {
  Rgb32f img{sandrel_raster::FloatBuffer(3 * w * h, 0.0f), w, h};
  for (std::size_t i = 0; i < w * h; ++i) {
    img.data[3 * i] = float(i % w) / float(w);
    img.data[3 * i + 1] = float(i / w) / float(h);
    img.data[3 * i + 2] = float((i * 37) % 101) / 101.0f;
  }
  return img;
}

TEST(FrameSample, CopyOrientReduceAndWarp) {
  const Rgb32f src = ramp_image(64, 32);
  const Frame plain = oriented_frame(64, 32);
  EXPECT_EQ(plain.sample(src, 64, 32), src);
  // Halving reduces straight to the output size, so the result must be the resize itself with no
  // second resample to blur it.
  EXPECT_EQ(plain.sample(src, 32, 16), src.resize(32, 16, sandrel_raster::ResampleFilter::Mitchell));
  const Frame turned = oriented_frame(64, 32, 5);
  EXPECT_EQ(turned.sample(src, 32, 64), src.orient(5));
  // Orient 7 undoes orient 5, so turning twice must bring back the source exactly.
  const Frame back = oriented_frame(32, 64, 7);
  EXPECT_EQ(back.sample(turned.sample(src, 32, 64), 64, 32), src);

  Frame warped = plain;
  warped.warp = optics::Warp::identity(64, 32);
  warped.warp->k1 = 0.5;
  const Rgb32f w = warped.sample(src, 64, 32);
  EXPECT_EQ(w.data[0], 0.55f);  // the corner comes from off the picture
  // The first float of pixel (32, 16), at the centre, which the distortion leaves on the picture.
  const std::size_t centre = 3 * (16 * 64 + 32);
  EXPECT_NE(w.data[centre], 0.55f);
}

TEST(FrameSample, ReductionThatRoundsToTheSourceSizeResamplesTheSource) {
  // A crop a hair wider than the output asks for a reduction that rounds back to the source's
  // own size: every road samples the source itself.
  const Rgb32f src = ramp_image(64, 32);
  Frame f = oriented_frame(64, 32);
  f.downscale = sandrel_raster::ResampleFilter::Lanczos3;
  // The crop spans 32 (1 + 1e-9) pixels for 32 output pixels, so f is just above the Lanczos3
  // threshold of 1.0, while 64 / f still rounds to 64.
  f.crop.rect = {0.25, 0.0, 0.25 + 0.5 * (1.0 + 1e-9), 1.0};
  const SampleGeometry g = geom_warp_params(f, 64, 32, 32, 32);
  ASSERT_TRUE(g.pre_reduce);
  ASSERT_EQ(g.pre_w, 64u);
  ASSERT_EQ(g.pre_h, 32u);
  ASSERT_EQ(g.kind, SampleKind::Affine);
  const Rgb32f want = resample_affine(32, 32, src, g.affine);
  EXPECT_EQ(f.sample(src, 32, 32), want);
  // The rvalue overloads consume their argument, so each is given its own copy.
  EXPECT_EQ(f.sample(Rgb32f(src), 32, 32), want);
  EXPECT_EQ(f.sample_turned(Rgb32f(src), 64, 32, 32, 32), want);
  const std::vector<Frame::Tile> tiles{{0, 0, 32, 32}, {8, 8, 16, 16}};
  const std::vector<Rgb32f> got = f.sample_tiles(src, 32, 32, tiles);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], want);
  for (std::size_t y = 0; y < 16; ++y) {
    for (std::size_t x = 0; x < 3 * 16; ++x) {
      // The second tile starts at (8, 8), so its row y is row 8 + y of the full render, from
      // column 8 on.
      ASSERT_EQ(got[1].data[3 * y * 16 + x], want.data[3 * ((8 + y) * 32 + 8) + x]) << y;
    }
  }
}

// Both flips are on, so a tile placed without regard to mirroring would show the wrong corner. The
// middle tile covers the full render and takes the path without a view.
TEST(FrameSample, TilesEqualTheCropOfTheWholeRender) {
  const Rgb32f src = ramp_image(64, 32);
  Frame f = oriented_frame(64, 32);
  f.flip_h = true;
  f.flip_v = true;
  const Rgb32f whole = f.sample(src, 64, 32);
  const std::vector<Frame::Tile> tiles{{16, 16, 32, 16}, {0, 0, 64, 32}, {8, 0, 16, 8}};
  const std::vector<Rgb32f> got = f.sample_tiles(src, 64, 32, tiles);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], whole);
  for (std::size_t k : {0u, 2u}) {
    const Frame::Tile& t = tiles[k];
    ASSERT_EQ(got[k].width, t.w);
    for (std::size_t y = 0; y < t.h; ++y) {
      for (std::size_t x = 0; x < 3 * t.w; ++x) {
        ASSERT_EQ(got[k].data[3 * y * t.w + x], whole.data[3 * ((t.y + y) * 64 + t.x) + x]) << k;
      }
    }
  }
  const Frame view = f.with_view(16, 16, 32, 16, 64, 32);
  ASSERT_TRUE(view.view);
  // The tile covers the lower half of the output, 16 to 32 of 32. Under flip_v that is the upper
  // half of the source, hence y from 0 to 0.5; its x range is centred, so flip_h leaves it at 0.25
  // to 0.75.
  EXPECT_EQ(view.crop.rect, (sandrel_develop::Rect{0.25, 0.0, 0.75, 0.5}));
}

}  // namespace
}  // namespace sandrel_pipeline::geometry
