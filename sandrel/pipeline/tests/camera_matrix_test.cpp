/*
 * Compares the matrix provider with a direct call to camera_to_working_pair, and the provider
 * handed to the white balance with camera_matrix.
 */
#include "sandrel/pipeline/camera_matrix.h"

#include <gtest/gtest.h>

#include "sandrel/raw/camera_color.h"

namespace sandrel_pipeline::wb {
namespace {

TEST(CameraMatrix, NoneWithoutColourDataElseThePairForTheShotWhite) {
  const std::optional<CameraColour> none;
  EXPECT_FALSE(camera_matrix(none)(0.3127, 0.329));
  std::optional<CameraColour> raw = CameraColour{};
  raw->color.color_matrix_1 = Matrix{0.8, -0.2, -0.1, -0.4, 1.2, 0.2, -0.1, 0.2, 0.6};
  raw->color.calibration_illuminant_1 = 21;
  raw->shot_x = 0.3457;
  raw->shot_y = 0.3585;
  const std::optional<Matrix> m = camera_matrix(raw)(0.3127, 0.329);
  // The shot white goes in first, then the white asked for, which the provider takes as its two
  // arguments.
  const std::optional<tovira_cms::Mat3> want =
      sandrel_raw::profile::camera_to_working_pair(raw->color, 0.3457, 0.3585, 0.3127, 0.329);
  // Presence is compared first, so the values are read only when both sides have one.
  ASSERT_EQ(m.has_value(), want.has_value());
  if (m) { EXPECT_EQ(*m, want->m); }
  // The white asked for matters: another white gives another matrix.
  if (m) { EXPECT_NE(camera_matrix(raw)(0.44, 0.40), m); }
}

TEST(CameraMatrix, SourceColourCarriesTheProviderToTheWhiteBalance) {
  // Without colour data there is no provider at all, whereas camera_matrix gives one that returns
  // nothing.
  EXPECT_EQ(source_colour(std::nullopt), nullptr);
  CameraColour raw;
  raw.color.color_matrix_1 = Matrix{0.8, -0.2, -0.1, -0.4, 1.2, 0.2, -0.1, 0.2, 0.6};
  raw.color.calibration_illuminant_1 = 21;
  const auto provider = source_colour(raw);
  ASSERT_NE(provider, nullptr);
  const std::optional<Matrix> want = camera_matrix(std::optional<CameraColour>(raw))(0.40, 0.38);
  const std::optional<tovira_cms::Mat3> got = (*provider)(0.40, 0.38);
  ASSERT_EQ(got.has_value(), want.has_value());
  if (got) { EXPECT_EQ(got->m, *want); }
}

}  // namespace
}  // namespace sandrel_pipeline::wb
