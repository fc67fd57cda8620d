// tovira/raw/canon.h -- what a Canon maker-note directory says about the raw image: the
// ColorData tag with its white-balance presets and as-shot balance, the CFA layout of a CR2
// body, the dark columns of the sensor's left border, and the sensor and aspect rectangles.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tovira/metadata/cr3.h"
#include "tovira/raw/cfa.h"
#include "tovira/raw/error.h"
#include "tovira/raw/record.h"
#include "tovira/raw/wb_presets.h"
#include "tovira/tiff/tiff.h"

namespace tovira_raw {

// The entry's values as numbers; BYTE and UNDEFINED entries are read as 16-bit numbers in the
// given byte order (a trailing odd byte dropped). Nothing for text.
std::optional<std::vector<std::uint64_t>> entry_u16_values(const tovira_tiff::TiffEntry& entry,
                                                           bool big_endian);

// (levels position, temperature position) of five presets in a ColorData list.
using WbPresetTable = std::array<std::pair<std::size_t, std::size_t>, 5>;

// The table's plausible presets, sorted and thinned to a consistent run, normalised.
std::optional<WbPresetData> wb_presets_from_table(std::span<const std::uint64_t> values,
                                                  const WbPresetTable& table);

// The column range (first, end) of the left border whose means stay dark: end - first below 2
// when the border holds no usable columns.
std::pair<std::size_t, std::size_t> strided_sample_means(std::span<const std::uint16_t> samples,
                                                         std::size_t row_stride,
                                                         std::size_t left_border,
                                                         std::size_t first_row,
                                                         std::size_t row_count, float white);

namespace canon {

// Inclusive edges of a sensor rectangle.
struct Edges {
  std::uint64_t left = 0, top = 0, right = 0, bottom = 0;
};

// (R/G, B/G) of white-balance levels R, G1, G2, B that look like a camera's: greens 256 to
// 16384 and within 5 % of each other, red and blue at least 64, both ratios in [0.25, 6).
std::optional<std::pair<float, float>> level_ratios(float r, float g1, float g2, float b);

// The ColorData values (tag 16385) of the maker directory.
std::optional<std::vector<std::uint64_t>> color_data(const tovira_tiff::Ifd& maker, bool big_endian);

// (R/G, 1, B/G) from the first plausible level set among the known positions.
std::optional<AsShotWb> as_shot_wb(std::span<const std::uint64_t> values);

// The rectangle within an image of the given size; nothing when the edges are reversed or start
// outside it.
std::optional<RawRect> rect_from_edges(const Edges& edges, std::uint64_t width, std::uint64_t height);

// The AspectInfo crop (tag 154) placed inside `rect`; nothing when absent or not inside.
std::optional<RawRect> aspect_crop(const tovira_tiff::Ifd* maker, const RawRect& rect);

// The active area (image coordinates) and the crop (relative to it) of a CR3 image: from the
// sensor description box when its size is the image's (its optional active rectangle and its
// first rectangle as the crop), else from SensorInfo (tag 224), narrowed by AspectInfo.
std::pair<RawRect, RawRect> sensor_area(const tovira_metadata::container::Cr3SensorBox* box,
                                        const tovira_tiff::Ifd* maker, std::uint64_t width,
                                        std::uint64_t height);

}  // namespace canon

namespace cr2 {

// The presets of a ColorData list, by its version.
std::optional<WbPresetData> color_data_wb_presets(std::span<const std::uint64_t> values);

// The CFA layout of a CR2 body from its model id; the flag is always true.
std::pair<CfaPattern, bool> cfa_pattern(bool model_known, std::uint32_t model_id);

// Corrupt "bad CR2 frame size": a frame whose size and slices do not add up.
RawError bad_frame_size_error();

}  // namespace cr2

}  // namespace tovira_raw
