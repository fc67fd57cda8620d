// tovira/raw/kodak.h -- the pieces of Kodak DCS files: the raw directory (one lossless-JPEG chunk
// of two interleaved 12-bit components with a 4,096-entry response curve), the private Kodak
// directory, and the black level counted per 2 x 2 cell from the samples.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "tovira/raw/cfa.h"
#include "tovira/raw/record.h"
#include "tovira/tiff/tiff.h"

namespace tovira_raw::kodak {

// The raw image directory of a file whose Make starts with KODAK, or null.
const tovira_tiff::Ifd* find_dcs_ifd(const tovira_tiff::Tiff& tiff, std::span<const std::uint8_t> file);
inline const tovira_tiff::Ifd* raw_ifd(const tovira_tiff::Tiff& tiff, std::span<const std::uint8_t> file) {
  return find_dcs_ifd(tiff, file);
}

// The private directory that tag 33424 of the entries' directory points at; none when absent or
// unreadable.
std::optional<tovira_tiff::Ifd> read_kodak_ifd(std::span<const std::uint8_t> file, bool big_endian,
                                               const tovira_tiff::Ifd& ifd);
inline std::optional<tovira_tiff::Ifd> maker_ifd(std::span<const std::uint8_t> file, bool big_endian,
                                                 const tovira_tiff::Ifd& ifd0) {
  return read_kodak_ifd(file, big_endian, ifd0);
}

// 2 x 2 black levels from the image origin: per cell the smallest value at which the cumulative
// count reaches ceil(n / 10,000); one cell of 0 when a cell has no sample.
CellLevels cell_black_levels(std::span<const std::uint16_t> samples, std::uint64_t row_length);

// Tag 291's values when there are exactly 4,096, non-decreasing and none above 4,095.
std::optional<std::vector<std::uint64_t>> response_curve(std::optional<std::vector<std::uint64_t>> values);
// Tag 2120 of the maker directory as f64, or none.
std::optional<std::vector<double>> wb_levels(const tovira_tiff::Ifd& maker);
std::optional<std::vector<double>> three_positive(std::optional<std::vector<double>> values);
// (b / a, 1, b / c).
AsShotWb as_shot_wb(double a, double b, double c);

// The Kodak DCS path of decode_raw.
RawResult<RawImage> decode(std::span<const std::uint8_t> file, bool metadata_only,
                           const RawDecodeLimits& limits);

}  // namespace tovira_raw::kodak
