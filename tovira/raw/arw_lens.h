// tovira/raw/arw_lens.h -- Sony lens corrections: the lens tags of the raw directory and the SR2
// data kept as read, the distortion spline of three bodies fitted into a WarpRectilinear entry,
// and the body-and-lens table of distortion fits for a few more.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tovira/raw/lens.h"
#include "tovira/raw/opcodes.h"
#include "tovira/raw/sr2.h"
#include "tovira/tiff/tiff.h"

namespace tovira_raw::arw {

// The image geometry the lens data is read against.
struct ArwCropInputs {
  std::optional<LensRect> sony_crop;     // tags 29895/29896, as stored
  std::optional<LensRect> default_crop;  // tags 50719/50720, as stored
  std::uint64_t width = 0, height = 0;
  LensRect crop;                         // the record's crop
  LensRect default_crop_used;
  std::uint16_t compression = 0;
  bool ycbcr = false;
  bool three_two = false;                // both rectangles of 3:2 aspect
};

struct SonyLensResult {
  std::optional<SonyLensCorrection> record;  // absent when the file has no lens tag at all
  std::optional<DngOpcode> opcode;           // the fitted WarpRectilinear
};

// Never fails: unusable data gives no entry and a result code.
SonyLensResult read_sony_lens_correction(std::span<const std::uint8_t> file, bool big_endian, bool big_tiff,
                                         const tovira_tiff::Ifd& raw, const Sr2Private* sr2, std::string_view model,
                                         const ArwCropInputs& geometry);

// The lens reader's opcode first, then the others in order.
std::vector<DngOpcode> append_lens_opcodes(std::optional<DngOpcode> first, std::vector<DngOpcode> rest);

}  // namespace tovira_raw::arw

namespace tovira_raw::arw_lens {

// Values 1..n of a tag whose first value is n (min_count <= n <= max_count, more than n values
// stored), as numbers; none otherwise.
std::optional<std::vector<double>> counted_values(const tovira_tiff::Ifd& ifd, std::uint16_t tag,
                                                  std::uint64_t min_count, std::uint64_t max_count);

// The warp that makes the distortion of the knots (spacing e pixels, scale f) just fill the
// crop; k is the tolerance in pixels at a 1,440-pixel long edge.
std::optional<opcode::WarpRectilinear> fit_distortion(std::span<const double> knots, double e, double f,
                                                      std::uint64_t width, std::uint64_t height,
                                                      const LensRect& crop, double k);

// The fits of the bodies and lenses the table knows; empty for every other file.
std::vector<DngOpcode> model_specific_distortion(const tovira_tiff::Ifd& raw, std::string_view model,
                                                 std::optional<std::string_view> lens_model, bool focal_found,
                                                 double focal_length, std::uint64_t width, std::uint64_t height,
                                                 const LensRect& crop);

}  // namespace tovira_raw::arw_lens
