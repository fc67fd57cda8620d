// tovira/raw/cr2.h -- pieces of a Canon CR2 raw: the slice layout of its lossless JPEG strip,
// the rows rebuilt from the slices, and the as-shot white balance of the maker note's
// white-balance table when ColorData gives none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tovira/raw/error.h"
#include "tovira/raw/record.h"
#include "tovira/raw/samples.h"
#include "tovira/tiff/tiff.h"

namespace tovira_raw::cr2 {

// The slice tag's values when there are exactly three with the second and third non-zero.
std::optional<std::vector<std::uint64_t>> slice_layout(std::optional<std::vector<std::uint64_t>> values);

// The slice widths of a mosaic frame: the tag's width repeated min(count, 64) times and its last
// width, or one slice of `frame_row_samples` without a usable tag.
std::vector<std::size_t> mosaic_slice_widths(const std::optional<std::vector<std::uint64_t>>& layout,
                                             std::size_t frame_row_samples);

// The image rows (samples / sum of widths); Corrupt "CR2 slices (T) do not divide the frame
// (S samples)" when the widths sum to 0 or do not divide the samples.
RawResult<std::size_t> slice_rows(std::span<const std::size_t> widths, std::uint64_t samples);

// The decoded samples, slice after slice with each slice's rows top to bottom, as image rows
// of the summed width.
Samples::U16 unslice(std::span<const std::uint16_t> decoded,
                                   std::span<const std::size_t> widths, std::size_t rows);

// The ColorData as-shot balance when present, else the record of the white-balance table (tag
// 41) that tag 4's index selects, when plausible. `big_endian` is the maker note's byte order.
std::optional<AsShotWb> as_shot_wb(std::optional<AsShotWb> from_color_data,
                                   const tovira_tiff::Ifd* maker, bool big_endian);

}  // namespace tovira_raw::cr2
