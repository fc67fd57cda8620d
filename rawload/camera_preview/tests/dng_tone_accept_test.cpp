#include <cstdlib>

#include <gtest/gtest.h>

#include "base/parallel.h"
#include "rawload/camera_preview/dng_tone.h"
#include "rawload/camera_preview/tests/tone_preview_fixture.h"
#include "rawload/load_raw.h"

namespace rawload::camera_preview {
namespace {

using namespace look_test;

// The scene's range: its darkest pixels lie near 0.04, its brightest near 0.3.
constexpr float kSceneRange[] = {0.06f, 0.08f, 0.1f, 0.14f, 0.18f, 0.25f, 0.3f};

std::optional<CameraLook> check(const Bytes& file, std::string& lines) {
  auto opened = sandrel_raw::open_raw(file, false);
  EXPECT_TRUE(opened);
  if (!opened) return std::nullopt;
  const auto white = sandrel_raw::profile::neutral_xy(*opened);
  const auto camera = sandrel_raw::profile::camera_to_working(opened->color, white.x, white.y);
  setenv("SANDREL_PROFILE", "", 1);
  testing::internal::CaptureStderr();
  auto look = dng_tone_look(*opened, file, camera, std::nullopt);
  lines = testing::internal::GetCapturedStderr();
  unsetenv("SANDREL_PROFILE");
  return look;
}

struct Loaded {
  std::expected<files::LoadedRaw, std::string> raw = std::unexpected(std::string());
  std::string lines;
};

Loaded load(const Bytes& file) {
  Loaded out;
  files::LoadOptions o;
  o.denoise_mode = files::DenoiseMode::Off;
  files::RawLoadTimings report;
  setenv("SANDREL_PROFILE", "", 1);
  testing::internal::CaptureStderr();
  base::parallel::Scope scope;
  scope.spawn([&] { out.raw = files::load_raw_photo(file, o, report); });
  scope.wait();
  out.lines = testing::internal::GetCapturedStderr();
  unsetenv("SANDREL_PROFILE");
  return out;
}

// A coloured mosaic with a colour matrix, and as its preview the raw rendered through a known
// tone curve: the check finds the same picture and accepts a fitted tone.
TEST(DngToneCheck, AcceptsTheSamePictureThroughAnotherTone) {
  const auto known = known_preview_tone();
  ASSERT_TRUE(known);
  const auto fixture = tone_preview_dng(*known);
  ASSERT_TRUE(fixture);
  std::string lines;
  EXPECT_FALSE(check(fixture->shifted, lines));
  EXPECT_EQ(lines, "DNGTONE refused structure\n");

  const auto look = check(fixture->file, lines);
  EXPECT_EQ(lines.find("DNGTONE accepted\n") != std::string::npos, true) << lines;
  ASSERT_TRUE(look);
  for (const float x : kSceneRange) EXPECT_NEAR(look->tone.eval(x), known->eval(x), 0.02f) << x;
  // The fitted knots sit at equal-count slices of the scene, the first in the darkest slice's
  // middle (near 0.066); below it the curve is the straight line to the origin, under the known
  // curve's rounded toe: about 0.01 under it at 0.06, 0.025 at 0.05, where the range stops.
  EXPECT_GT(look->tone.knots[0][0], 0.05f);
}

// The same through the per-photo pipeline: the accepted look's tone is the raw's camera tone; the
// shifted preview gives no look and the raw keeps no camera tone.
TEST(DngToneCheck, ThePipelineCarriesTheAcceptedTone) {
  const auto known = known_preview_tone();
  ASSERT_TRUE(known);
  const auto fixture = tone_preview_dng(*known);
  ASSERT_TRUE(fixture);

  const Loaded accepted = load(fixture->file);
  ASSERT_TRUE(accepted.raw) << accepted.raw.error();
  EXPECT_NE(accepted.lines.find("DNGTONE accepted\n"), std::string::npos) << accepted.lines;
  EXPECT_TRUE(accepted.raw->look_profile);
  ASSERT_TRUE(accepted.raw->camera_tone);
  for (const float x : kSceneRange) EXPECT_NEAR(accepted.raw->camera_tone->eval(x), known->eval(x), 0.02f) << x;

  const Loaded refused = load(fixture->shifted);
  ASSERT_TRUE(refused.raw) << refused.raw.error();
  EXPECT_NE(refused.lines.find("DNGTONE refused structure\n"), std::string::npos) << refused.lines;
  EXPECT_FALSE(refused.raw->look_profile);
  EXPECT_FALSE(refused.raw->camera_tone);
}

}  // namespace
}  // namespace rawload::camera_preview
