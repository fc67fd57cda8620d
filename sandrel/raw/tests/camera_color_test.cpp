/*
 * Checks how the colour tags of a raw record become a camera colour, a shot white and a
 * camera-to-working transform. with_matrices fills the tags from one built-in camera, and raw_with
 * joins tags and as-shot multipliers into a record. Many expectations are relations, not stored
 * numbers: a profile function must equal the tovira_develop::dng function run on the converted
 * colour, or another profile function run on equivalent input. A change inside the shared maths
 * can therefore pass here unnoticed.
 */
#include "sandrel/raw/camera_color.h"

#include <gtest/gtest.h>

#include <limits>

namespace sandrel_raw {
namespace {

using tovira_develop::dng::neutral_to_xy;

// The lookup result is dereferenced unchecked, so this entry has to stay in the built-in table.
const spectral::BuiltinCamera& sony() { return *spectral::find_camera("SONY", "ILCE-7M3"); }

// Puts the built-in matrices where a file's own tags would be, which lets a later test compare
// them with a bare record. As-shot tags stay unset, so each test adds its own.
RawColorData with_matrices() {
  RawColorData c;
  c.color_matrix_1 = sony().color_matrix_1.m;
  c.color_matrix_2 = sony().color_matrix_2.m;
  c.forward_matrix_1 = sony().forward_matrix_1.m;
  c.forward_matrix_2 = sony().forward_matrix_2.m;
  c.calibration_illuminant_1 = 17;
  c.calibration_illuminant_2 = 21;
  return c;
}

OpenedRaw raw_with(RawColorData color, std::optional<AsShotWb> wb) {
  OpenedRaw raw;
  raw.color = std::move(color);
  raw.as_shot_wb = wb;
  return raw;
}

TEST(CameraColorFromRaw, CopiesFieldsWithoutFallBack) {
  RawColorData c;
  c.color_matrix_2 = std::array<double, 9>{1, 2, 3, 4, 5, 6, 7, 8, 10};
  c.camera_calibration_1 = std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 2};
  c.analog_balance = std::array<double, 3>{1, 1.1, 1.2};
  c.as_shot_neutral = std::array<double, 3>{0.5, 1, 0.7};
  c.baseline_sharpness = 1.5;
  c.baseline_exposure = -0.35;
  c.calibration_illuminant_1 = 17;
  c.calibration_illuminant_2 = 23;
  // A present but default-constructed table must count as no profile maps at all.
  c.profile_maps.look_table = tovira_raw::DngHsvMap{};
  const CameraColor cc = profile::camera_color_from_raw(c);
  EXPECT_FALSE(cc.color_matrix_1.has_value());
  EXPECT_EQ(cc.color_matrix_2->m[8], 10.0);
  EXPECT_FALSE(cc.forward_matrix_1 || cc.forward_matrix_2 || cc.camera_calibration_2);
  EXPECT_EQ(cc.camera_calibration_1->m[8], 2.0);
  EXPECT_EQ(cc.analog_balance, c.analog_balance);
  EXPECT_EQ(cc.as_shot_neutral, c.as_shot_neutral);
  EXPECT_FALSE(cc.as_shot_white_xy.has_value());
  EXPECT_EQ(cc.baseline_sharpness, 1.5);
  EXPECT_EQ(cc.baseline_exposure, -0.35);
  EXPECT_EQ(cc.calibration_illuminant_2, 23);
  EXPECT_FALSE(cc.profile_maps.has_value());
}

// Order of choice: tagged white, then tagged neutral, then multipliers, then D65.
TEST(NeutralXy, ChoosesTheShotWhite) {
  RawColorData tagged = with_matrices();
  // All three sources are set and disagree, so the result shows which one wins.
  tagged.as_shot_white_xy = std::array<double, 2>{0.4, 0.38};
  tagged.as_shot_neutral = std::array<double, 3>{0.9, 1, 0.2};
  const WhiteXy want{0.4, 0.38};
  EXPECT_EQ(profile::neutral_xy(raw_with(tagged, AsShotWb{2, 1, 1.5f})), want);
  EXPECT_EQ(profile::as_shot_white(sony(), tagged, std::nullopt), want);

  RawColorData neutral = with_matrices();
  neutral.as_shot_neutral = std::array<double, 3>{0.6, 1, 0.7};
  const CameraColor cc = profile::camera_color_from_raw(neutral);
  EXPECT_EQ(profile::neutral_xy(raw_with(neutral, AsShotWb{2, 1, 1.5f})),
            neutral_to_xy(cc, {0.6, 1, 0.7}));

  // Multipliers (2, 1, 1.5) stand for the camera neutral (0.5, 1, 0.6667).
  const WhiteXy from_wb = profile::neutral_xy(raw_with(with_matrices(), AsShotWb{2, 1, 1.5f}));
  // Round trip: the white found from the multipliers must give the same multipliers back.
  const auto m = tovira_develop::dng::wb_multipliers(profile::camera_color_from_raw(with_matrices()),
                                                     from_wb.x, from_wb.y);
  EXPECT_NEAR(m[0], 2.0, 1e-6);
  EXPECT_NEAR(m[1], 1.0, 1e-9);
  EXPECT_NEAR(m[2], 1.5, 1e-6);

  // Nothing to go on, or unusable multipliers: D65, and no as-shot white.
  const WhiteXy d65{0.3127, 0.3290};
  // Each case spoils one channel. As reciprocals, 0 would give an infinite neutral, -1 a negative
  // one and infinity a zero one.
  const std::optional<AsShotWb> unusable[] = {
      std::nullopt, AsShotWb{0, 1, 1.5f}, AsShotWb{2, -1, 1.5f},
      AsShotWb{2, 1, std::numeric_limits<float>::infinity()}};
  for (const std::optional<AsShotWb>& wb : unusable) {
    EXPECT_EQ(profile::neutral_xy(raw_with(with_matrices(), wb)), d65);
    // Unlike neutral_xy, which falls back to D65, this reports that no shot white is known.
    EXPECT_FALSE(profile::as_shot_white(sony(), with_matrices(), wb).has_value());
  }
}

TEST(AsShotWhite, BuiltInMatricesStandInOnlyForMissingOnes) {
  RawColorData bare;
  bare.analog_balance = std::array<double, 3>{1, 1, 1};
  const AsShotWb wb{2.1f, 1, 1.6f};
  const auto got = profile::as_shot_white(sony(), bare, wb);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, profile::neutral_xy(raw_with(with_matrices(), wb)));
  // Without the built-in matrices the camera counts as linear sRGB: another white.
  EXPECT_NE(*got, profile::neutral_xy(raw_with(bare, wb)));

  // A raw with its own matrix keeps it.
  RawColorData own;
  // Only one matrix is set. If built-in ones filled the other slots, the result would part from
  // neutral_xy, which is given no built-in camera.
  own.color_matrix_1 = std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1};
  const auto kept = profile::as_shot_white(sony(), own, wb);
  EXPECT_EQ(*kept, profile::neutral_xy(raw_with(own, wb)));
}

TEST(CameraToWorkingOfRaw, MatchesTheCameraColourMaths) {
  const RawColorData c = with_matrices();
  const CameraColor cc = profile::camera_color_from_raw(c);
  const CameraToWorking a = profile::camera_to_working(c, 0.35, 0.36);
  const CameraToWorking b = tovira_develop::dng::camera_to_working(cc, 0.35, 0.36);
  // Exact equality holds because both sides run the same arithmetic on the same converted colour.
  EXPECT_EQ(a.matrix, b.matrix);
  EXPECT_EQ(a.wb_multipliers, b.wb_multipliers);
  EXPECT_EQ(profile::camera_to_working_pair(c, 0.35, 0.36, 0.31, 0.33),
            tovira_develop::dng::camera_to_working_pair(cc, 0.35, 0.36, 0.31, 0.33));
  // A record without matrices gives no pair, not a default one.
  EXPECT_FALSE(profile::camera_to_working_pair(RawColorData{}, 0.35, 0.36, 0.31, 0.33));
}

}  // namespace
}  // namespace sandrel_raw
