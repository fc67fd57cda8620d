#include "rawload/camera_preview/dng_tone.h"

#include <cmath>

#include <gtest/gtest.h>

#include "rawload/camera_preview/tests/look_fixture.h"
#include "sandrel/raw/header.h"
#include "sandrel/raw/open.h"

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

  const auto dng = sandrel_raw::RawFormat::Dng;
  sandrel_raw::ProfileMaps maps;
  EXPECT_TRUE(dng_tone_wanted(dng, maps, false));
  EXPECT_FALSE(dng_tone_wanted(dng, maps, true));
  EXPECT_FALSE(dng_tone_wanted(sandrel_raw::RawFormat::Arw, maps, false));
  maps.tone_curve = {{0.0f, 0.0f}, {0.5f, 0.504f}, {1.0f, 1.0f}};
  EXPECT_TRUE(dng_tone_wanted(dng, maps, false));
  maps.tone_curve = {{0.0f, 0.0f}, {0.25f, 0.5f}, {1.0f, 1.0f}};
  EXPECT_FALSE(dng_tone_wanted(dng, maps, false));
  maps.tone_curve.reset();
  maps.gain_table_map = tovira_raw::GainTableMap{};
  EXPECT_FALSE(dng_tone_wanted(dng, maps, false));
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

// The check's lines for a file, with the switch set.
std::string check_lines(const look_test::Bytes& file, bool no_camera_matrix = false,
                        std::optional<std::vector<std::pair<float, float>>> tone_curve = std::nullopt) {
  auto raw = sandrel_raw::open_raw(file, false);
  EXPECT_TRUE(raw.has_value());
  if (!raw) return "";
  raw->color.profile_maps.tone_curve = std::move(tone_curve);
  tovira_develop::dng::CameraToWorking camera;
  camera.no_color_matrix = no_camera_matrix;
  setenv("SANDREL_PROFILE", "", 1);
  testing::internal::CaptureStderr();
  const auto look = dng_tone_look(*raw, file, camera, std::nullopt);
  std::string lines = testing::internal::GetCapturedStderr();
  unsetenv("SANDREL_PROFILE");
  EXPECT_FALSE(look.has_value());
  return lines;
}

TEST(DngToneCheck, Refusals) {
  using look_test::dng;
  using look_test::grey_jpeg;
  // A preview below a tenth of the crop's long side (and below 384) is refused.
  EXPECT_EQ(check_lines(dng(768, 512, grey_jpeg(192, 128, 100), 192, 128)), "DNGTONE refused preview\n");
  // A flat preview is not the same picture as the textured raw.
  const auto flat = dng(768, 512, grey_jpeg(384, 256, 100), 384, 256);
  EXPECT_EQ(check_lines(flat), "DNGTONE refused structure\n");
  // Without the preconditions nothing is rendered and nothing written.
  EXPECT_EQ(check_lines(flat, true), "");
  EXPECT_EQ(check_lines(flat, false, std::vector<std::pair<float, float>>{{0.0f, 0.0f}, {0.25f, 0.5f}, {1.0f, 1.0f}}),
            "");
}

TEST(DngToneCheck, OwnToneTable) {
  sandrel_raw::ProfileMaps maps;
  const auto filmic = tovira_develop::tone::filmic_lut(0, 0, 0, 1.0f, false);
  EXPECT_EQ(dng_own_tone(maps).values, filmic.values);
  maps.tone_curve = {{0.0f, 0.0f}, {1.0f, 1.0f}};
  const auto identity = dng_own_tone(maps);
  EXPECT_NE(identity.values, filmic.values);
  // Scene 0.18 (entry 2389 of 4095 covers 14 stops of 24 below it) stays near 0.18.
  EXPECT_NEAR(identity.values[2389], 0.18f, 0.01f);
}

}  // namespace
}  // namespace rawload::camera_preview
