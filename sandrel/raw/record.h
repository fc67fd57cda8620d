// sandrel/raw/record.h -- the develop-side record of one camera raw photo: the sensor samples
// exactly as the decoder delivered them, with the colour data, levels, mosaic pattern, geometry,
// opcode lists, the linearisation table still to apply, maker lens data, the photo's metadata and
// the detected format. It is a plain
// owned value: copies are deep, nothing is shared. Hot-pixel removal and saturation handling
// rewrite its 16-bit samples in place; the full-resolution develop borrows the sample buffer and
// puts it back. A record opened for metadata only holds an empty 16-bit buffer, black 0 on one
// 1 x 1 cell and white 65535 (ERF and MEF keep their decoded levels).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "sandrel/develop/embedded_xmp.h"
#include "sandrel/raw/wb_calibration.h"
#include "tovira/raw/record.h"

namespace sandrel_raw {

using tovira_raw::AsShotWb;
using tovira_raw::CellLevels;
using tovira_raw::CfaPattern;
using tovira_raw::DngOpcode;
using tovira_raw::Mat3;
using tovira_raw::RawError;
using tovira_raw::RawFormat;
using tovira_raw::RawRect;
using tovira_raw::RawSamples;
using LensCorrection = tovira_raw::SonyLensCorrection;
using ProfileMaps = tovira_raw::DngProfileData;
using SourceMetadata = sandrel_develop::embedded_xmp::EmbeddedMetadata;

struct RawHeader;

// The colour tags of a raw (DNG tags or the makers' equivalents); a matrix is nine values in row
// order. The preset table is held only in its validated form.
struct RawColorData {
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
  ProfileMaps profile_maps;
  std::optional<WbCalibration> wb_calibration;
  double baseline_exposure = 0.0;  // stops, offset included
  std::uint16_t calibration_illuminant_1 = 0;
  std::uint16_t calibration_illuminant_2 = 0;

  // The decoder's colour block with its preset record validated: a preset list through the table
  // rule, a light-A/D65 pair through WbCalibration::from_references; anything refused is absent.
  static RawColorData from_decoded(const tovira_raw::RawColorData& decoded);

  friend bool operator==(const RawColorData&, const RawColorData&) = default;
};

struct OpenedRaw {
  RawSamples samples;  // row-major over the stored image, samples_per_pixel values a pixel
  RawColorData color;
  SourceMetadata metadata;  // image width and height hold the output size
  std::optional<LensCorrection> lens_correction;
  CellLevels black = CellLevels::zero();
  std::vector<float> white;  // one per plane; may be shorter or empty
  std::vector<DngOpcode> opcode_list_1;
  std::vector<DngOpcode> opcode_list_2;
  std::vector<DngOpcode> opcode_list_3;
  std::optional<CfaPattern> cfa;  // absent for linear data
  std::optional<AsShotWb> as_shot_wb;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t samples_per_pixel = 1;
  RawRect active_area;
  RawRect crop;  // relative to the active area's top-left corner
  std::uint32_t bit_depth = 16;
  float pixel_aspect = 1.0f;
  bool skip_linearization = false;
  // The decoder's linearisation table when it left the samples unmapped (a DNG whose OpcodeList1
  // must see the stored values): applied to 16-bit samples right after OpcodeList1. Empty when
  // there is none or it was applied.
  std::vector<std::uint16_t> linearization;
  std::uint8_t orientation = 0;  // EXIF orientation minus one
  RawFormat format = RawFormat::Dng;

  // Sizes, samples per pixel, sample count, pattern and active area, checked before any sample is
  // indexed; the first failure decides.
  std::expected<void, RawError> check_layout() const;

  // The record without samples and levels: a deep copy that leaves this record as it is, or a
  // move that consumes it.
  RawHeader header() const;
  static RawHeader into_header(OpenedRaw raw);

  friend bool operator==(const OpenedRaw&, const OpenedRaw&) = default;
};

// Pixels count as square within 1 % of an aspect of 1.
inline bool square_pixels(float pixel_aspect) { return std::fabs(pixel_aspect - 1.0f) < 0.01f; }

}  // namespace sandrel_raw
