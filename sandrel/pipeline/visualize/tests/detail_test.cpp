/*
 * Pins down detail_plane, which gives a plane for view kinds 9 (the detail itself) and 10 (the
 * sharpening mask) and nothing for kind 3. The first test hands it a base that fits, so the
 * expected detail is a plain subtraction; the second makes it blur a base of its own and rebuilds
 * that blur here. Each test alters one settings object as it goes, so later checks depend on what
 * earlier lines set.
 */
#include "sandrel/pipeline/visualize/detail.h"

#include <gtest/gtest.h>

#include <vector>

#include "sandrel/raster/blur.h"

namespace sandrel_pipeline::visualize {
namespace {

using sandrel_raster::Plane32f;

Plane32f ramp(std::size_t w, std::size_t h) {
  Plane32f p{std::vector<float>(w * h), w, h};
  for (std::size_t i = 0; i < p.data.size(); ++i) p.data[i] = float(i % 7) * 0.05f;
  return p;
}

TEST(DetailPlaneTest, ModesAndMasking) {
  sandrel_develop::DevelopSettings s;
  const Plane32f log_l = ramp(8, 6);
  EXPECT_FALSE(detail_plane(3, s, log_l, nullptr, 100, 100));

  // The given base: detail is the difference; masking 0 lets everything through.
  const Plane32f base{std::vector<float>(48, 0.1f), 8, 6};
  const auto detail = detail_plane(9, s, log_l, &base, 100, 100);
  ASSERT_TRUE(detail);
  for (std::size_t i = 0; i < 48; ++i) EXPECT_EQ(detail->data[i], log_l.data[i] - 0.1f);
  EXPECT_EQ(detail_plane(10, s, log_l, &base, 100, 100)->data, std::vector<float>(48, 1.0f));

  // Masking 100 from process 3 on: 0 up to |detail| 0.1, 1 from 0.16.
  s.detail.sharpen_masking = 100;
  // Against a base of zeros the detail equals l, so the mask sees the values set below: -0.2 shows
  // that the sign is dropped, and 0.13 gives (0.13 - 0.1) / 0.06 = 0.5.
  const Plane32f flat{std::vector<float>(48, 0.0f), 8, 6};
  Plane32f l = flat;
  l.data[0] = 0.1f;
  l.data[1] = 0.16f;
  l.data[2] = -0.2f;
  l.data[3] = 0.13f;
  const auto mask = detail_plane(10, s, l, &flat, 100, 100);
  EXPECT_EQ(mask->data[0], 0.0f);
  EXPECT_EQ(mask->data[1], 1.0f);
  EXPECT_EQ(mask->data[2], 1.0f);
  EXPECT_NEAR(mask->data[3], 0.5f, 1e-5f);
  // Before process 3 the window is 0.25 .. 0.4.
  s.process = 2;
  EXPECT_EQ(detail_plane(10, s, l, &flat, 100, 100)->data[1], 0.0f);
}

TEST(DetailPlaneTest, BlursItsOwnBaseWhenNoneFits) {
  sandrel_develop::DevelopSettings s;
  s.detail.sharpen_radius = 2;
  const Plane32f log_l = ramp(9, 9);
  // A 2 x 2 base cannot match the 9 x 9 plane, so it has to be passed over as if none were given.
  const Plane32f wrong{std::vector<float>(4, 0.0f), 2, 2};
  const auto got = detail_plane(9, s, log_l, &wrong, 50, 100);
  // sigma = clamp(50 * 2 / 100, 0.5, 64) = 1.
  const Plane32f b = sandrel_raster::blur::gaussian_taps(log_l, sandrel_raster::blur::taps(1.0f));
  for (std::size_t i = 0; i < 81; ++i) EXPECT_EQ(got->data[i], log_l.data[i] - b.data[i]);
  s.process = 2;
  const auto old = detail_plane(9, s, log_l, nullptr, 1000, 100);
  // Process 2 is compared with the box blur instead of the taps: sigma 1.8 makes three passes of
  // radius 1, 1 and 2.
  const Plane32f g = sandrel_raster::blur::gaussian(log_l, 1.8f);
  for (std::size_t i = 0; i < 81; ++i) EXPECT_EQ(old->data[i], log_l.data[i] - g.data[i]);
  // A flat image has no detail.
  const Plane32f flat{std::vector<float>(81, 0.3f), 9, 9};
  EXPECT_EQ(detail_plane(9, s, flat, nullptr, 1000, 100)->data, std::vector<float>(81, 0.0f));
}

}  // namespace
}  // namespace sandrel_pipeline::visualize
