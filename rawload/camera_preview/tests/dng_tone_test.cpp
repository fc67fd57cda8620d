#include "rawload/camera_preview/dng_tone.h"

#include <cmath>

#include <gtest/gtest.h>

#include "sandrel/raw/header.h"

namespace rawload::camera_preview {
namespace {

// A smooth texture of w x h grey pixels, moved by (sx, sy) pixels.
std::vector<float> texture(std::size_t w, std::size_t h, int sx = 0, int sy = 0) {
  std::vector<float> px(3 * w * h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const double u = static_cast<double>(x) - sx, v = static_cast<double>(y) - sy;
      const float value = static_cast<float>(0.2 + 0.15 * std::sin(u * 0.35) * std::cos(v * 0.3) + 0.1 * std::sin(u * 0.21 + v * 0.17));
      for (int c = 0; c < 3; ++c) px[3 * (y * w + x) + c] = value;
    }
  }
  return px;
}

TEST(DngToneCheck, LogLuminanceMap) {
  // A black pixel alone: its own contribution is ln(1e-4).
  EXPECT_DOUBLE_EQ(log_luminance_map(1, 1, std::vector<float>{0, 0, 0})[0], std::log(1e-4));
  // Non-finite channels count 0, negative ones are raised to 0.
  const std::vector<float> odd{NAN, 1.0f, -5.0f};
  EXPECT_DOUBLE_EQ(log_luminance_map(1, 1, odd)[0], std::log(static_cast<double>(0.678f)));
  // Each cell is the mean over its 5 x 5 neighbourhood within the grid; past the pixels, 0.
  std::vector<float> row(3 * 6, 0.0f);
  for (std::size_t i = 0; i < 6; ++i) row[3 * i + 1] = 1.0f / 0.678f * static_cast<float>(i + 1) * 0.1f;
  const auto map = log_luminance_map(6, 2, row);
  ASSERT_EQ(map.size(), 12u);
  double expect = 0;
  for (int i = 0; i < 3; ++i) expect += std::log(static_cast<double>(0.678f * row[3 * i + 1]));
  EXPECT_NEAR(map[0], expect / 3, 1e-12);
  EXPECT_NEAR(map[6], expect / 3, 1e-12);  // the second row sees only the first row's pixels
}

TEST(DngToneCheck, StructureAndShift) {
  const std::size_t w = 48, h = 32;
  const auto a = log_luminance_map(w, h, texture(w, h));
  EXPECT_NEAR(shifted_correlation(a, a, w, h, 0, 0), 1.0, 1e-12);
  EXPECT_TRUE(same_structure(a, a, w, h));
  EXPECT_TRUE(same_structure(a, log_luminance_map(w, h, texture(w, h, 1, 0)), w, h));
  EXPECT_FALSE(same_structure(a, log_luminance_map(w, h, texture(w, h, 2, 0)), w, h));
  EXPECT_FALSE(same_structure(a, log_luminance_map(w, h, texture(w, h, 0, -2)), w, h));
  // A flat map has no spread.
  const std::vector<double> flat(w * h, 0.5);
  EXPECT_EQ(shifted_correlation(a, flat, w, h, 0, 0), 0.0);
  EXPECT_FALSE(same_structure(a, flat, w, h));
  EXPECT_EQ(shifted_correlation(a, a, 6, 6, 0, 0), 0.0);  // no interior cells
}

TEST(DngToneCheck, Preconditions) {
  EXPECT_TRUE(tone_curve_is_identity({{0.0f, 0.0f}, {1.0f, 1.0f}}));
  EXPECT_TRUE(tone_curve_is_identity({{0.0f, 0.0f}, {0.5f, 0.504f}, {1.0f, 1.0f}}));
  EXPECT_FALSE(tone_curve_is_identity({{0.0f, 0.0f}, {0.5f, 0.506f}, {1.0f, 1.0f}}));
  EXPECT_FALSE(tone_curve_is_identity({{0.0f, 0.0f}, {0.25f, 0.5f}, {1.0f, 1.0f}}));

  sandrel_raw::RawHeader raw;
  raw.format = sandrel_raw::RawFormat::Dng;
  EXPECT_TRUE(dng_tone_wanted(raw, false));
  EXPECT_FALSE(dng_tone_wanted(raw, true));
  raw.color.profile_maps.tone_curve = {{0.0f, 0.0f}, {0.5f, 0.504f}, {1.0f, 1.0f}};
  EXPECT_TRUE(dng_tone_wanted(raw, false));
  raw.color.profile_maps.tone_curve = {{0.0f, 0.0f}, {0.25f, 0.5f}, {1.0f, 1.0f}};
  EXPECT_FALSE(dng_tone_wanted(raw, false));
  raw.color.profile_maps.tone_curve.reset();
  raw.color.profile_maps.gain_table_map = tovira_raw::GainTableMap{};
  EXPECT_FALSE(dng_tone_wanted(raw, false));
  raw.color.profile_maps.gain_table_map.reset();
  raw.format = sandrel_raw::RawFormat::Arw;
  EXPECT_FALSE(dng_tone_wanted(raw, false));
}

TEST(DngToneCheck, LinesReadTheSwitchAfresh) {
  unsetenv("SANDREL_PROFILE");
  testing::internal::CaptureStderr();
  dng_tone_refused("structure");
  setenv("SANDREL_PROFILE", "0", 1);
  dng_tone_refused("structure");
  dng_tone_accepted();
  unsetenv("SANDREL_PROFILE");
  dng_tone_accepted();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "DNGTONE refused structure\nDNGTONE accepted\n");
}

}  // namespace
}  // namespace rawload::camera_preview
