// The camera colour model of DNG: a camera described by colour matrices (XYZ to camera) and
// forward matrices (white-balanced camera to D50 XYZ) for two calibration illuminants, mixed by
// the white being rendered. Answers which illuminant weight a white takes, which white a camera
// neutral stands for, the camera white-balance multipliers of a white, and the matrix from
// white-balanced camera RGB to linear Rec.2020 (D65). Plain f64 maths on 3x3 matrices: no
// allocation, no state, no errors; every degenerate case takes a fixed fallback (identity
// matrices, the D50 white, the neutral (1, 1, 1)).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "tovira/cms/maths.h"
#include "tovira/raw/dng_color.h"

namespace tovira_develop::dng {

using tovira_cms::Mat3;

// Named after the DNG tags the fields carry.
struct CameraColor {
  std::optional<Mat3> color_matrix_1;
  std::optional<Mat3> color_matrix_2;
  std::optional<Mat3> forward_matrix_1;
  std::optional<Mat3> forward_matrix_2;
  std::optional<Mat3> camera_calibration_1;
  std::optional<Mat3> camera_calibration_2;
  std::optional<std::array<double, 3>> analog_balance;
  std::optional<std::array<double, 3>> as_shot_neutral;
  std::optional<std::array<double, 2>> as_shot_white_xy;
  std::optional<double> baseline_sharpness;
  // Carried for the profile maps' users; nothing here reads it.
  std::optional<tovira_raw::DngProfileData> profile_maps;
  // Stops: BaselineExposure plus BaselineExposureOffset.
  double baseline_exposure = 0.0;
  std::uint16_t calibration_illuminant_1 = 0;  // EXIF LightSource codes
  std::uint16_t calibration_illuminant_2 = 0;
};

struct CameraToWorking {
  // White-balanced camera RGB to linear Rec.2020 (D65), scaled so that a balanced neutral
  // (1, 1, 1) comes out with components averaging 1.
  Mat3 matrix = Mat3::identity();
  std::array<double, 2> white_xy{};
  double baseline_exposure = 0.0;
  // Camera multipliers for the white, the smallest being 1.
  std::array<float, 3> wb_multipliers{1.0f, 1.0f, 1.0f};
  // The camera had no colour matrix and was taken as linear sRGB.
  bool no_color_matrix = false;
};

struct WhiteXy {
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const WhiteXy&, const WhiteXy&) = default;
};

// The white of D50 as the DNG model uses it, and the XYZ of D50 and D65 at Y = 1.
inline constexpr WhiteXy kD50White{0.3457, 0.3585};
inline constexpr tovira_cms::Vec3 kD50Xyz{0.9642956764295677, 1.0, 0.8251046025104602};
inline constexpr tovira_cms::Vec3 kD65Xyz{0.9504559270516716, 1.0, 1.0890577507598784};

// Correlated colour temperature of an EXIF LightSource code; codes without one (0, 5 to 8,
// 255 and everything outside 1..24) give `fallback`.
double light_source_temperature(std::uint16_t code, double fallback);

// The weight of illuminant 1 for the white (x, y): linear in inverse temperature between the
// two calibration illuminants, clamped to [0, 1]; 1 when the illuminants are within 1 K.
double illuminant_weight(const CameraColor& color, double x, double y);
// XYZ to camera for the white; the inverse sRGB matrix when the camera has no colour matrix.
Mat3 xyz_to_camera(const CameraColor& color, double x, double y);
// Analog balance times the interpolated camera calibration (identities where absent).
Mat3 calibration_product(const CameraColor& color, double weight);
// The white whose camera neutral is `neutral`, by at most 50 estimates from D50.
WhiteXy neutral_to_xy(const CameraColor& color, const std::array<double, 3>& neutral);
// Multipliers that make the white's camera neutral grey, the smallest being 1.
std::array<double, 3> wb_multipliers(const CameraColor& color, double x, double y);
// Camera to XYZ adapted to D50: through the forward matrices when they and a colour matrix are
// present and usable, else through the inverted colour matrices and Bradford adaptation.
Mat3 camera_to_xyz_d50(const CameraColor& color, double x, double y);
CameraToWorking camera_to_working(const CameraColor& color, double x, double y);
// Working RGB developed for white 1 to working RGB as developed for white 2; none for a camera
// without colour matrices or when the first matrix cannot be inverted.
std::optional<Mat3> camera_to_working_pair(const CameraColor& color, double x1, double y1,
                                           double x2, double y2);

}  // namespace tovira_develop::dng
