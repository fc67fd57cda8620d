// tovira/raw/srw.h -- Samsung SRW files: plain 16-bit and packed 12-bit strips (with the packing's
// bit order found from the data), the maker values stored against the file's key, the black level
// measured in dark margins, the default crop of the Exif image size, and the decode path that
// turns an SRW file into a raw image record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tovira/raw/cfa.h"
#include "tovira/raw/error.h"
#include "tovira/raw/record.h"
#include "tovira/tiff/tiff.h"

namespace tovira_raw::srw {

// True when the packed 12-bit rows of the strip are stored least significant bit first, judged
// by same-colour neighbour differences over rows of the middle three fifths of the image.
bool detect_bit_order(std::span<const std::uint8_t> data, std::uint64_t width, std::uint64_t height);

// The samples of a packed 12-bit strip: rows of 3 x (width / 2) bytes, unpacked in parallel.
Samples::U16 unpack_12bit_rows(std::span<const std::uint8_t> strip, std::uint64_t width,
                                             std::uint64_t height, bool lsb_first);

// The values of maker tag `tag` truncated to integers, each plus sign x key[i mod 11] in wrapping
// 32-bit arithmetic; none without an 11-value key (0xA020) or the tag.
std::optional<std::vector<std::int64_t>> read_keyed_levels(const tovira_tiff::Ifd& maker,
                                                           std::uint16_t tag, int sign);

// Values 5 to 8 of the eight sensor-area values: left, top, right, bottom.
std::array<std::uint64_t, 4> active_area_edges(std::span<const std::uint64_t> values);

// estimate_white_level over every third row of the rectangle (rows outside the buffer skipped).
std::pair<std::uint8_t, float> white_level(std::span<const std::uint16_t> samples, std::uint64_t width,
                                           const RawRect& rect, std::uint32_t bits);

// (red / g, 1, blue / g), g the mean of the greens.
AsShotWb as_shot_wb(double red, double green1, double green2, double blue);

// Black levels measured in the longest dark run (at least 4 lines) of the right, left, bottom or
// top margin; one cell of 0 when there are no samples or no such run.
CellLevels masked_black_levels(std::span<const std::uint16_t> samples, std::uint64_t width,
                               std::uint64_t height, const RawRect& active, float white);

// One level per CFA cell from (red, green, green, blue): green the integer mean of the greens.
std::vector<float> black_levels_per_cell(std::span<const std::uint8_t> colors,
                                         const std::array<std::int64_t, 4>& levels);

// The Exif PixelX/YDimension centred in the area when they fit and match it in one dimension,
// else the whole area.
RawRect exif_default_crop(const tovira_tiff::Tiff& tiff, std::uint64_t area_width,
                          std::uint64_t area_height);

RawError strip_outside_file_error();

// The Srw branch of decode_raw.
RawResult<RawImage> decode(std::span<const std::uint8_t> file, bool metadata_only,
                           const RawDecodeLimits& limits);

}  // namespace tovira_raw::srw
