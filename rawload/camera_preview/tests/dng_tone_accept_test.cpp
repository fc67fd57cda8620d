#include <jpeglib.h>

#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

#include "rawload/camera_preview/dng_tone.h"
#include "rawload/camera_preview/look_proxy.h"
#include "rawload/camera_preview/tests/look_fixture.h"
#include "sandrel/color/color.h"
#include "sandrel/color/transfer.h"
#include "sandrel/raw/binned.h"
#include "sandrel/raw/camera_color.h"
#include "sandrel/raw/open.h"

namespace rawload::camera_preview {
namespace {

using namespace look_test;

Bytes rgb_jpeg(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 100, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < h) {
    JSAMPROW p = const_cast<std::uint8_t*>(rgb.data()) + std::size_t(c.next_scanline) * w * 3;
    jpeg_write_scanlines(&c, &p, 1);
  }
  jpeg_finish_compress(&c);
  Bytes result(out, out + size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return result;
}

// A coloured mosaic with a colour matrix, and as its preview the raw rendered through a known
// tone curve: the check finds the same picture and accepts a fitted tone.
TEST(DngToneCheck, AcceptsTheSamePictureThroughAnotherTone) {
  const std::uint32_t w = 768, h = 512;
  std::array<CameraTone::Knot, 32> k{};
  for (std::size_t i = 0; i < 32; ++i) {
    const float x = 0.18f * std::exp2(10.6f * static_cast<float>(i) / 31.0f - 8.0f);
    k[i] = {x, std::min(0.95f * x / (x + 0.12f), 0.97f)};
  }
  const auto known = CameraTone::from_knots(k);
  ASSERT_TRUE(known);
  const auto table = tovira_develop::tone::camera_tone_lut(*known, 0, 0, 0, 1.0f);

  // The mosaic: smooth colour fields, per photosite by its CFA colour.
  const auto file_with = [&](const Bytes& jpeg) {
    return dng(w, h, jpeg, w / 2, h / 2, UINT32_MAX, {}, true, true);
  };
  Bytes first = file_with(grey_jpeg(w / 2, h / 2, 100));
  auto raw = sandrel_raw::open_raw(first, false);
  ASSERT_TRUE(raw);
  const auto binned = sandrel_raw::binned::develop_binned(*raw, 2, 0.99f, true);
  ASSERT_TRUE(binned && *binned);
  Rgb32f p = (*binned)->image;
  const auto white = sandrel_raw::profile::neutral_xy(*raw);
  const auto camera = sandrel_raw::profile::camera_to_working(raw->color, white.x, white.y);
  camera_to_rec2020(p, camera);
  const auto to_srgb = sandrel_color::rgb_to_rgb(sandrel_color::RgbSpace::REC2020, sandrel_color::RgbSpace::SRGB);
  std::vector<std::uint8_t> rgb(3 * p.width * p.height);
  for (std::size_t i = 0; i < p.width * p.height; ++i) {
    const auto t = tovira_develop::tone::apply_tone({p.data[3 * i], p.data[3 * i + 1], p.data[3 * i + 2]}, table);
    for (int c = 0; c < 3; ++c) {
      const double v = to_srgb.m[3 * c] * t[0] + to_srgb.m[3 * c + 1] * t[1] + to_srgb.m[3 * c + 2] * t[2];
      rgb[3 * i + c] = sandrel_color::transfer::linear_to_srgb8(static_cast<float>(v));
    }
  }
  const auto check = [&](const std::vector<std::uint8_t>& pixels, std::string& lines) {
    const Bytes file =
        file_with(rgb_jpeg(pixels, static_cast<std::uint32_t>(p.width), static_cast<std::uint32_t>(p.height)));
    auto opened = sandrel_raw::open_raw(file, false);
    EXPECT_TRUE(opened);
    setenv("SANDREL_PROFILE", "", 1);
    testing::internal::CaptureStderr();
    auto look = dng_tone_look(*opened, file, camera, std::nullopt);
    lines = testing::internal::GetCapturedStderr();
    unsetenv("SANDREL_PROFILE");
    return look;
  };
  // The same preview moved right by two grid pixels (eight preview pixels): another framing.
  std::vector<std::uint8_t> shifted(rgb.size());
  for (std::size_t y = 0; y < p.height; ++y)
    for (std::size_t x = 0; x < p.width; ++x)
      for (int c = 0; c < 3; ++c)
        shifted[3 * (y * p.width + x) + c] = rgb[3 * (y * p.width + (x >= 8 ? x - 8 : 0)) + c];
  std::string lines;
  EXPECT_FALSE(check(shifted, lines));
  EXPECT_EQ(lines, "DNGTONE refused structure\n");

  const auto look = check(rgb, lines);
  EXPECT_EQ(lines.find("DNGTONE accepted\n") != std::string::npos, true) << lines;
  ASSERT_TRUE(look);
  // Over the scene's range (its darkest pixels lie near 0.04).
  for (const float x : {0.06f, 0.08f, 0.1f, 0.14f, 0.18f, 0.25f, 0.3f}) EXPECT_NEAR(look->tone.eval(x), known->eval(x), 0.02f) << x;
}

}  // namespace
}  // namespace rawload::camera_preview
