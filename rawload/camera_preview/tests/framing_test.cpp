#include "rawload/camera_preview/framing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace rawload::camera_preview {
namespace {

// A richly textured grey scene; the picture is shifted right by `shift` pixels.
Rgb32f texture(std::size_t w, std::size_t h, double shift) {
  Rgb32f img;
  img.width = w;
  img.height = h;
  img.data.resize(3 * w * h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const double u = static_cast<double>(x) + 0.5 - shift, v = static_cast<double>(y) + 0.5;
      const double t = 0.3 + 0.08 * std::sin(0.61 * u + 0.23 * v) + 0.07 * std::sin(0.37 * v - 0.41 * u) +
                       0.05 * std::cos(0.83 * u + 0.71 * v) + 0.04 * std::sin(1.13 * v);
      for (std::size_t c = 0; c < 3; ++c) img.data[3 * (y * w + x) + c] = static_cast<float>(t);
    }
  }
  return img;
}

TEST(Framing, OffsetOfAShiftedJpeg) {
  const Rgb32f raw = texture(96, 64, 0.0);
  setenv("SANDREL_PROFILE", "1", 1);
  testing::internal::CaptureStderr();
  const auto f = find_framing(raw, texture(96, 64, 1.0));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(f);
  EXPECT_NEAR(f->offset[0], -1.0f / 96.0f, 0.25f / 96.0f);
  EXPECT_NEAR(f->offset[1], 0.0f, 0.25f / 64.0f);
  EXPECT_NEAR(f->scale, 1.0f, 0.005f);
  EXPECT_EQ(err.rfind("[profile] camera JPEG framing Cr3Framing { scale: ", 0), 0u) << err;
  EXPECT_NE(err.find(" }, held-out edge agreement 0."), std::string::npos) << err;
}

TEST(Framing, NothingToFind) {
  const Rgb32f raw = texture(96, 64, 0.0);
  EXPECT_FALSE(find_framing(raw, raw));
  EXPECT_FALSE(find_framing(texture(96, 15, 0.0), texture(96, 15, 1.0)));
  EXPECT_FALSE(find_framing(raw, texture(64, 43, 1.0)));
  Rgb32f plain = raw;
  for (float& v : plain.data) v = 0.3f;
  EXPECT_FALSE(find_framing(plain, plain));
}

TEST(Framing, HoldoutStripesAndApply) {
  const auto held = [](std::size_t x, std::size_t y) { return (11 * y + 17 * x) % 3 == 0; };
  EXPECT_TRUE(held(1, 2));
  EXPECT_TRUE(held(2, 1));
  EXPECT_TRUE(held(3, 3));
  EXPECT_FALSE(held(1, 1));

  const Rgb32f img = texture(20, 10, 0.0);
  EXPECT_EQ(apply_framing(Cr3Framing{}, img), img);
  const Rgb32f zoomed = apply_framing(Cr3Framing{1.1f, {0.0f, 0.0f}}, img);
  EXPECT_TRUE(std::isnan(zoomed.data[0]));
  EXPECT_FALSE(std::isnan(zoomed.data[3 * (5 * 20 + 10)]));
}

}  // namespace
}  // namespace rawload::camera_preview
