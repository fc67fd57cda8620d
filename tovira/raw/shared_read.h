// tovira/raw/shared_read.h -- small readers the raw decoders share: runs of big-endian numbers
// from a byte cursor, 16-bit lists inside maker-tag values, a flat 8-bit RGB image stored in one
// strip, the first directory of an embedded TIFF block, and the inversion of a rising radial curve
// by bisection. Nothing here keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tovira/raw/cfa.h"
#include "tovira/tiff/tiff.h"

namespace tovira_raw {

// A byte slice with a read position the readers advance.
struct ByteCursor {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;

  std::size_t remaining() const { return pos < data.size() ? data.size() - pos : 0; }
  std::optional<std::uint32_t> be_u32();
  std::optional<std::uint16_t> be_u16();
  std::optional<double> be_f64();
  std::optional<float> be_f32();
};

// count big-endian numbers from the cursor; none when the data ends first (the position then
// stays after the last number read).
// The n-byte (1 to 8) unsigned value at `at`, in the given byte order; the caller has checked
// that the bytes are there.
std::uint64_t read_uint(std::span<const std::uint8_t> b, std::size_t at, std::size_t n, bool big_endian);

std::optional<std::vector<std::uint32_t>> read_be_u32_run(ByteCursor& cursor, std::size_t count);
std::optional<std::vector<std::uint16_t>> read_be_u16_run(ByteCursor& cursor, std::size_t count);

// The 16-bit numbers at byte 12 + 2i of the block for i in [first, end); none when one of them
// does not lie wholly inside the block.
std::optional<std::vector<std::uint16_t>> read_u16_list(std::span<const std::uint8_t> block,
                                                        bool big_endian, std::uint64_t first,
                                                        std::uint64_t end);

struct FlatRgb8 {
  std::span<const std::uint8_t> bytes;  // from the image data to the end of its strip or file
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// An uncompressed 8-bit RGB image stored as one chunk holding at least w x h x 3 bytes.
std::optional<FlatRgb8> flat_rgb8_image(std::span<const std::uint8_t> file,
                                        const tovira_tiff::Ifd& ifd);

// The first directory of the chosen block, parsed with the reader's default limits.
std::optional<tovira_tiff::Ifd> first_ifd_of_block(
    std::span<const std::optional<std::span<const std::uint8_t>>> blocks, std::size_t index);

// The 2 x 2 pattern of CFARepeatPatternDim (33421) = (2, 2) and a CFAPattern (33422) of four
// bytes, each 0, 1 or 2; none otherwise.
std::optional<CfaPattern> plain_2x2_pattern(const tovira_tiff::Ifd& ifd);

// The text without white space at either end.
std::string_view trim_space(std::string_view s);

// The low 16 bits of each value.
std::vector<std::uint16_t> curve_to_u16(std::span<const std::uint64_t> values);

// The radius at which a rising curve reaches argument x scale, by 60 halvings of [0, upper].
using RadialCurve = double (*)(const void* context, double radius);
double bisect_radius(RadialCurve curve, const void* context, double upper, double scale,
                     double argument);

}  // namespace tovira_raw
