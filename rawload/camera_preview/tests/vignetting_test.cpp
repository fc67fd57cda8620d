/*
 * Checks the per-pixel gains, their use on an image and the measurement of the share a JPEG shows.
 * The gain test compares chosen pixels with the polynomial worked by hand. The share test builds a
 * proxy and a JPEG from the same gains, so the right answer is known beforehand, then looks for it
 * in the profile output and in the scaled pixels.
 */
#include "rawload/camera_preview/vignetting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace rawload::camera_preview {
namespace {

Rgb32f flat(std::size_t w, std::size_t h, float v) {
  Rgb32f img;
  img.width = w;
  img.height = h;
  img.data.assign(3 * w * h, v);
  return img;
}

TEST(Vignetting, GainsInTheUprightFrame) {
  VignetteModel m;
  m.k = {-0.3, 0, 0, 0, 0};
  m.radius_scale = 0.5;
  const auto g = vignette_gains(96, 64, m, std::nullopt, 0);
  ASSERT_EQ(g.size(), 96u * 64u);
  // The radius is 0.5 x 96 = 48 and the centre (48, 32), so pixel 0, centred at (0.5, 0.5), lies
  // 47.5 and 31.5 away: c is about 1.410 and the gain about 0.577.
  EXPECT_DOUBLE_EQ(g[0], 1.0 - 0.3 * ((47.5 * 47.5 + 31.5 * 31.5) / (48.0 * 48.0)));
  // Code 5 on a 64 x 96 image: the model frame is 96 x 64 and its centre the image centre.
  const auto t = vignette_gains(64, 96, m, std::nullopt, 5);
  EXPECT_DOUBLE_EQ(t[48 * 64 + 32], t[47 * 64 + 31]);
  EXPECT_DOUBLE_EQ(t[0], g[0]);
  EXPECT_TRUE(vignette_gains(0, 5, m, std::nullopt, 0).empty());

  Rgb32f img = flat(96, 64, 0.5f);
  apply_lens_vignetting(img, std::nullopt, 0);
  EXPECT_EQ(img, flat(96, 64, 0.5f));
  apply_lens_vignetting(img, m, 0);
  EXPECT_FLOAT_EQ(img.data[0], static_cast<float>(0.5 * g[0]));
}

// A proxy whose corners the lens darkens by 1 / gain; the JPEG shows `share` of the correction.
struct Scene {
  Rgb32f proxy;
  std::vector<std::array<float, 3>> jpeg;
};

Scene vignetted_scene(const VignetteModel& m, double share) {
  const std::size_t w = 48, h = 32;
  const auto g = vignette_gains(w, h, m, std::nullopt, 0);
  Scene s{flat(w, h, 0.0f), {}};
  // 7919 shares no factor with 48 x 32 = 1536, so the remainders take each value of 0 .. 1535 once
  // and base runs from 0.05 to just under 0.45.
  for (std::size_t i = 0; i < w * h; ++i) {
    // Every luminance distinct, falling with i's pseudo-random order, coloured in three hues.
    const double base = 0.05 + 0.4 * static_cast<double>((i * 7919) % (w * h)) / (w * h);
    const std::array<double, 3> tint =
        i % 3 == 0 ? std::array<double, 3>{1.2, 0.9, 0.8}
                   : (i % 3 == 1 ? std::array<double, 3>{0.8, 1.0, 1.3} : std::array<double, 3>{1, 1, 1});
    std::array<float, 3> j{};
    for (std::size_t c = 0; c < 3; ++c) {
      s.proxy.data[3 * i + c] = static_cast<float>(base * tint[c] / g[i]);
      j[c] = static_cast<float>(base * tint[c] / g[i] * ((g[i] - 1.0) * share + 1.0));
    }
    s.jpeg.push_back(j);
  }
  return s;
}

TEST(Vignetting, JpegShareMeasured) {
  VignetteModel m;
  m.k = {0.8, 0, 0, 0, 0};
  m.radius_scale = 0.6;
  setenv("SANDREL_PROFILE", "", 1);
  // Both shares lie on the searched grid of twentieths: 0.35 is step 7 and 1.0 is step 20.
  for (const double share : {0.35, 1.0}) {
    Scene s = vignetted_scene(m, share);
    const Rgb32f before = s.proxy;
    testing::internal::CaptureStderr();
    match_jpeg_vignetting(s.proxy, s.jpeg, {}, m, std::nullopt, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(share == 1.0 ? "shows 100 % of" : "shows 35 % of"), std::string::npos)
        << err;
    const auto g = vignette_gains(48, 32, m, std::nullopt, 0);
    EXPECT_FLOAT_EQ(s.proxy.data[0],
                    static_cast<float>(before.data[0] * ((g[0] - 1.0) * share + 1.0)));
  }
  // Too few samples (everything excluded) or a JPEG of another size: the full correction.
  Scene s = vignetted_scene(m, 0.0);
  const Rgb32f before = s.proxy;
  // With share 0 the JPEG equals the uncorrected proxy, so a measurement would favour s = 0;
  // getting the full correction shows that none took place.
  std::vector<std::uint8_t> all(48 * 32, 1);
  match_jpeg_vignetting(s.proxy, s.jpeg, all, m, std::nullopt, 0);
  Rgb32f full = before;
  apply_lens_vignetting(full, m, 0);
  EXPECT_EQ(s.proxy, full);
  s.proxy = before;
  s.jpeg.pop_back();
  match_jpeg_vignetting(s.proxy, s.jpeg, {}, m, std::nullopt, 0);
  EXPECT_EQ(s.proxy, full);
}

}  // namespace
}  // namespace rawload::camera_preview
