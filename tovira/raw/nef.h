// tovira/raw/nef.h -- Nikon NEF and NRW files. `decode_nef` parses the TIFF structure, finds the
// CFA image directory and the maker note, picks the storage variant (Huffman-coded data with a
// linearisation table, packed 12- and 14-bit strips, the 12-bit YCbCr small raw, plain TIFF
// strips; the High Efficiency codec is refused), decodes the samples (only the first 128 rows
// for a metadata-only call) and finishes the record: right-edge trim, Coolpix field order and
// CYGM mosaics, levels, white balance, CFA pattern, sensor crop, pixel aspect, orientation and
// the lens distortion of Nikon Z bodies. Records say Nef for NEF and NRW alike.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tovira/raw/error.h"
#include "tovira/raw/record.h"
#include "tovira/raw/samples.h"
#include "tovira/tiff/image.h"

namespace tovira_raw::nef {

// The Nef and Nrw branch of decode_raw.
RawResult<RawImage> decode_nef(std::span<const std::uint8_t> file, bool metadata_only,
                               const RawDecodeLimits& limits);

// min(rows_wanted, height) x width samples of a single-strip image in one of the packed layouts
// (little-endian bit stream, 12-bit samples in 16-byte blocks, big-endian 16-bit words); the
// packed flag admits the tighter 14-bit stride.
RawResult<Samples::U16> decode_strip(std::span<const std::uint8_t> file,
                                                   const tovira_tiff::image::ImageLayout& layout,
                                                   std::uint64_t rows_wanted, bool packed,
                                                   std::uint64_t sample_limit);

// Fills `out` (3 x width samples a row) with the RGB of the 12-bit YCbCr 4:2:2 rows of `strip`.
void decode_small_raw(std::span<const std::uint8_t> strip, std::uint32_t width,
                      std::span<std::uint16_t> out);

// (first value, 1.0, second value) of maker tag 12.
AsShotWb as_shot_wb(std::span<const double> values);

// A sensor whose stored image is wider than what it shows: keyed by model, raw size and bit depth.
struct SensorCrop {
  std::string_view model;
  std::uint32_t width, height, bits;
  std::uint32_t left, top, crop_width, crop_height;
  std::uint32_t white;  // 0 when the entry gives no white level
};
extern const std::array<SensorCrop, 48> SENSOR_CROPS;

// The first entry for (model, width, height, bits); null when none.
const SensorCrop* find_sensor_crop(std::string_view model, std::uint64_t width, std::uint64_t height,
                                   std::uint32_t bits);

// Output row 2i from row i of field A and 2i + 1 from row i of field B, A the first half of the
// samples when first_half_even, else the second; none unless height is even and at least 2,
// width is not 0 and the samples are width x height (at most 2^30).
std::optional<Samples::U16> interleave_fields(std::span<const std::uint16_t> samples,
                                                            std::uint64_t width, std::uint64_t height,
                                                            bool first_half_even);

// RGB (three samples a pixel) of a yellow, cyan, green, magenta 2 x 2 mosaic; none unless width
// and height are even and at least 4 and the samples are width x height (at most 357,913,941).
std::optional<Samples::U16> cmyg_planes_to_rgb(std::span<const std::uint16_t> samples,
                                                             std::uint64_t width, std::uint64_t height);

// The rows of `out` (3 x width samples each) from four half-size planes in the order yellow,
// cyan, green, magenta, interpolated bilinearly; one row per task on the shared pool.
void convert_cmyg_rows(const std::array<std::vector<float>, 4>& planes, std::uint64_t width,
                       std::span<std::uint16_t> out);

// The signed rational at `offset` as a double: none when it does not lie inside the bytes, its
// denominator is not above 0 or the quotient is not finite.
std::optional<double> read_srational(std::span<const std::uint8_t> bytes, std::size_t offset,
                                     bool big_endian);

// The two quotients of a "0100" record of at least 20 bytes (rationals at bytes 4 and 12).
std::optional<std::pair<double, double>> read_ratio_pair(std::span<const std::uint8_t> bytes,
                                                         bool big_endian);

// Each value times the factor, rounded to f32.
std::vector<float> scale_levels(std::span<const double> values, double factor);

RawError data_outside_file_error();
RawError bad_cygm_error();

}  // namespace tovira_raw::nef
