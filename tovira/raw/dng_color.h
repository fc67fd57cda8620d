// tovira/raw/dng_color.h -- the colour sub-record of a raw image: the DNG colour matrices,
// calibration, as-shot neutral and white point, baseline values, calibration illuminants, the
// camera-profile tables (hue/saturation maps, look table, tone curve, gain table map) and the
// maker's white-balance presets. Every part is optional: a tag that is absent, of the wrong type
// or shape, or fails its check is left out, and reading never fails.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tovira/raw/wb_presets.h"

#include <span>

namespace tovira_tiff {
struct Ifd;
}

namespace tovira_raw {

using Mat3 = std::array<double, 9>;  // row-major, the nine tag values in file order

struct DngHsvMap {
  std::vector<std::array<float, 3>> entries;  // hue shift (degrees), saturation and value scale
  std::uint64_t hue_divisions = 0, sat_divisions = 0, val_divisions = 0;
  bool srgb_value = false;
  friend bool operator==(const DngHsvMap&, const DngHsvMap&) = default;
};

struct GainTableMap {
  std::vector<float> values;  // points_v x points_h x points_n
  std::uint64_t points_v = 0, points_h = 0, points_n = 0;
  double spacing_v = 0, spacing_h = 0, origin_v = 0, origin_h = 0;
  std::array<float, 5> input_weights{};
  float gamma = 1.0f;
  friend bool operator==(const GainTableMap&, const GainTableMap&) = default;
};

struct DngProfileData {
  std::optional<DngHsvMap> hue_sat_map_1;
  std::optional<DngHsvMap> hue_sat_map_2;
  std::optional<DngHsvMap> look_table;
  std::optional<std::vector<std::pair<float, float>>> tone_curve;
  std::optional<GainTableMap> gain_table_map;
  friend bool operator==(const DngProfileData&, const DngProfileData&) = default;
};

struct RawColorData {
  std::optional<Mat3> color_matrix_1, color_matrix_2;
  std::optional<Mat3> forward_matrix_1, forward_matrix_2;
  std::optional<Mat3> camera_calibration_1, camera_calibration_2;
  std::optional<std::array<double, 3>> analog_balance;
  std::optional<std::array<double, 3>> as_shot_neutral;
  std::optional<std::array<double, 2>> as_shot_white_xy;
  std::optional<double> baseline_sharpness;
  std::optional<WbPresetData> wb_presets;
  DngProfileData profile;
  double baseline_exposure = 0.0;
  std::uint16_t calibration_illuminant_1 = 0;
  std::uint16_t calibration_illuminant_2 = 0;
  friend bool operator==(const RawColorData&, const RawColorData&) = default;
};

namespace dng {

// The colour and camera-profile tags, each from the raw directory when it holds the tag, else
// from IFD0. big_endian is the byte order of the file holding the directories.
RawColorData read_color_data(const tovira_tiff::Ifd& ifd0, const tovira_tiff::Ifd& raw, bool big_endian);

// Nine finite values with |determinant| > 1e-12.
std::optional<Mat3> matrix3_from_values(std::span<const double> values);
std::optional<DngHsvMap> build_hsv_map(std::span<const std::uint64_t> dims, std::span<const double> values,
                                       std::uint64_t encoding);
std::optional<std::vector<std::pair<float, float>>> read_tone_curve(std::span<const double> values);
std::optional<GainTableMap> parse_gain_table_map(std::span<const std::uint8_t> bytes, bool big_endian,
                                                 bool version_2);

}  // namespace dng
}  // namespace tovira_raw
