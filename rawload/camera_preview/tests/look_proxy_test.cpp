/*
 * Checks the steps that bring the raw and the camera's JPEG onto one small common grid: the
 * preview size hint, binning and fitting, framing to the crop, clip masks, lens correction and the
 * change to Rec.2020. Each step is called directly on a synthetic image whose pixels hold their
 * own coordinates, so a wrong offset or scale shows up as a wrong number.
 */
#include "rawload/camera_preview/look_proxy.h"

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

namespace rawload::camera_preview {
namespace {

using sandrel_raw::RawRect;

Rgb32f image(std::size_t w, std::size_t h) {
  Rgb32f img{sandrel_raster::FloatBuffer(3 * w * h, 0.0f), w, h};
  // Red holds the column and green the row, so a sampled pixel tells where it came from.
  for (std::size_t i = 0; i < w * h; ++i) {
    img.data[3 * i] = static_cast<float>(i % w);
    img.data[3 * i + 1] = static_cast<float>(i / w);
    img.data[3 * i + 2] = 0.5f;
  }
  return img;
}

TEST(LookProxy, PreviewHintIsScopedPerThread) {
  EXPECT_FALSE(preview_size_hint());
  {
    PreviewHintScope outer(384);
    EXPECT_EQ(preview_size_hint(), 384u);
    // A new thread starts without a hint even while this one has 384. Joining at once keeps the
    // check inside the outer scope.
    std::thread([] { EXPECT_FALSE(preview_size_hint()); }).join();
    try {
      PreviewHintScope inner(std::nullopt);
      EXPECT_FALSE(preview_size_hint());
      // Leaving by an exception must restore the outer hint too, which relies on the destructor
      // running as the stack unwinds.
      throw 1;
    } catch (int) {
    }
    EXPECT_EQ(preview_size_hint(), 384u);
  }
  EXPECT_FALSE(preview_size_hint());
}

TEST(LookProxy, SizesAndBinFactors) {
  // 250 * 96 / 375 = 64 rows.
  const Rgb32f grid = fit_image(image(375, 250), 96);
  EXPECT_EQ(grid.width, 96u);
  EXPECT_EQ(grid.height, 64u);
  struct Case {
    std::uint64_t w, h, f;
  };
  // Each expected factor is the smallest even number that brings the long side to 384 or less:
  // 1536 / 4 is exactly 384, while 1537 / 4 is just over and needs 6.
  for (const Case c : {Case{768, 512, 2}, Case{1152, 768, 4}, Case{6000, 4000, 16}, Case{100, 80, 2},
                       Case{1536, 1024, 4}, Case{1537, 1024, 6}, Case{4000, 6000, 16}}) {
    EXPECT_EQ(proxy_bin_factor(c.w, c.h), c.f) << c.w << "x" << c.h;
  }
}

TEST(LookProxy, CameraImageFraming) {
  const RawRect active{0, 0, 6000, 4000};
  // The crop's aspect within 2 %: used as it is.
  const auto same = frame_camera_image(image(600, 400), active, RawRect{0, 0, 6000, 4000});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->width, 600u);
  // Within 2 % of a square crop, and just past it.
  const auto edge = frame_camera_image(image(1019, 1000), active, RawRect{0, 0, 4000, 4000});
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->width, 1019u);
  EXPECT_FALSE(frame_camera_image(image(1021, 1000), active, RawRect{0, 0, 4000, 4000}));
  // The whole active area: cut to the crop.
  const auto cut = frame_camera_image(image(600, 400), active, RawRect{100, 100, 5000, 3800});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->width, 500u);
  EXPECT_EQ(cut->height, 380u);
  EXPECT_EQ(cut->data[0], 10.0f);
  EXPECT_EQ(cut->data[1], 10.0f);
  EXPECT_EQ(cut->data[3 * (379 * 500 + 499)], 509.0f);
  EXPECT_EQ(cut->data[3 * (379 * 500 + 499) + 1], 389.0f);
  // Neither aspect: nothing.
  EXPECT_FALSE(frame_camera_image(image(400, 400), active, RawRect{100, 100, 5000, 3800}));
  // A cut below 16 pixels: nothing.
  EXPECT_FALSE(frame_camera_image(image(60, 40), active, RawRect{0, 0, 1000, 3000}));
  // An empty crop or an empty image gives no result.
  EXPECT_FALSE(frame_camera_image(image(60, 40), active, RawRect{0, 0, 0, 3000}));
  EXPECT_FALSE(frame_camera_image(Rgb32f{}, active, RawRect{0, 0, 6000, 4000}));
}

TEST(LookProxy, ClipMasks) {
  Rgb32f p = image(8, 4);
  for (float& v : p.data) v = 0.5f;
  p.data[3 * 5 + 2] = 0.99f;
  // A NaN pixel must not count as clipped, although it fails ordinary comparisons.
  p.data[3 * 6] = NAN;
  const Rgb32f mask = clip_mask_of(p);
  for (std::size_t i = 0; i < 32; ++i) {
    const float want = i == 5 ? 1.0f : 0.0f;
    EXPECT_EQ(mask.data[3 * i], want);
    EXPECT_EQ(mask.data[3 * i + 1], want);
  }
  // Onto a 4 x 2 grid: the cell over pixel (5, 0) is marked.
  const auto grid = clip_mask_on_grid(mask, 4, 2);
  // Each cell covers 2 x 2 pixels, so column 5 of row 0 falls into cell 2.
  EXPECT_EQ(grid, (std::vector<std::uint8_t>{0, 0, 1, 0, 0, 0, 0, 0}));
}

TEST(LookProxy, Undistort) {
  const RawRect active{0, 0, 400, 200};
  const RawRect crop{0, 0, 400, 200};
  const Rgb32f p = image(100, 50);  // binned by 4
  SimpleLens identity;
  identity.k = {1, 0, 0, 0};
  const auto same = undistort_proxy(p, active, crop, 4, identity);
  ASSERT_TRUE(same);
  // The outermost pixels are left out, so the comparison covers interior samples alone.
  for (std::size_t y = 1; y < 49; ++y)
    for (std::size_t x = 1; x < 99; ++x) {
      ASSERT_NEAR(same->data[3 * (y * 100 + x)], p.data[3 * (y * 100 + x)], 1e-4) << x << "," << y;
      ASSERT_NEAR(same->data[3 * (y * 100 + x) + 1], p.data[3 * (y * 100 + x) + 1], 1e-4);
    }
  // A magnifying model reaches outside the proxy at the corners.
  SimpleLens wide;
  // Corners now look 1.2 times as far from the centre, past the edge, and become NaN; the middle
  // still finds data.
  wide.k = {1.2, 0, 0, 0};
  const auto out = undistort_proxy(p, active, crop, 4, wide);
  ASSERT_TRUE(out);
  EXPECT_TRUE(std::isnan(out->data[0]));
  EXPECT_FALSE(std::isnan(out->data[3 * (25 * 100 + 50)]));
  // The grid must match the crop and factor.
  EXPECT_FALSE(undistort_proxy(p, active, crop, 2, identity));
  EXPECT_FALSE(undistort_proxy(p, RawRect{0, 0, 1, 200}, crop, 4, identity));
}

TEST(LookProxy, CameraToRec2020) {
  Rgb32f p{{0.25f, 0.5f, 1.0f}, 1, 1};
  tovira_develop::dng::CameraToWorking camera;
  camera.matrix = tovira_cms::Mat3{{1, 0, 0, 0, 1, 0, 0.5, 0.25, 0.5}};
  camera.wb_multipliers = {2.0f, 1.0f, 1.5f};
  camera.baseline_exposure = 1.0;
  camera_to_rec2020(p, camera);
  // White balance gives (0.5, 0.5, 1.5) and one stop of exposure doubles it to (1, 1, 3). The last
  // matrix row then yields 0.5 + 0.25 + 1.5 = 2.25. These binary fractions are exact, so equality
  // is fair.
  EXPECT_EQ(p.data, (std::vector<float>{1.0f, 1.0f, 2.25f}));
}

}  // namespace
}  // namespace rawload::camera_preview
