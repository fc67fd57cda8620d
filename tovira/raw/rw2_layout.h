// tovira/raw/rw2_layout.h -- what an RW2 decode reads from IFD0 around the sample decoders: the
// 16-bit value lists of the maker tags, the strip layout and code table of raw format 8 (checked
// whole before any sample is decoded) with the parallel strip driver, the repair of zero samples,
// the two-illuminant white balance of tag 39, the lens distortion of tag 281 as a
// WarpRectilinear entry, and the black level of each CFA cell. Only the format-8 layout and
// strips fail; the tag readers leave what they cannot use out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tovira/raw/error.h"
#include "tovira/raw/huffman.h"
#include "tovira/raw/opcodes.h"
#include "tovira/raw/record.h"
#include "tovira/raw/rw2.h"
#include "tovira/tiff/tiff.h"

namespace tovira_raw::rw2 {

// The tag's values as 16-bit numbers: SHORT as stored, BYTE and UNDEFINED as consecutive words
// in the file's byte order (an odd last byte dropped), other types clamped to 65,535.
std::optional<std::vector<std::uint16_t>> tag_u16_values(const tovira_tiff::Ifd& ifd0, std::uint16_t tag,
                                                         bool big_endian);

// A list tag [count, values]: count 1..64 values, each two 16-bit halves (low first) when wide.
RawResult<std::vector<std::uint64_t>> format8_list(const tovira_tiff::Ifd& ifd0, std::uint16_t tag,
                                                   bool big_endian, bool wide);

struct Format8Layout {
  std::vector<Format8Strip> strips;
  huffman::HuffmanTable table;
};

// The fixed parameters, the strip lists (which must tile the image and lie in the file), the
// tile-row count and the code table of a raw format 8 file.
RawResult<Format8Layout> format8_layout(const tovira_tiff::Ifd& ifd0, bool big_endian, Bytes file,
                                        std::uint64_t width, std::uint64_t height);

// The distinct strip tops, ascending.
std::vector<std::uint64_t> strip_tops(std::span<const Format8Strip> strips);

// 17 (length, code) pairs in category order: a category whose code starts with the code of a
// shorter one is dropped.
RawResult<huffman::HuffmanTable> format8_code_table(std::span<const std::pair<std::uint16_t, std::uint16_t>> pairs);

// Every strip on the shared pool into the width-wide output; the first failure stops the strips
// that have not started and is returned.
std::expected<void, RawError> decode_format8_parallel(const Format8Layout& layout, Bytes file,
                                                      std::uint64_t width, std::uint32_t bits,
                                                      std::span<std::uint16_t> out);

// In each row of the area that holds a 0, every 0 becomes the integer mean of its non-zero
// same-colour neighbours two columns or rows away (stays 0 without one); in place, in order.
void fill_zero_samples(std::span<std::uint16_t> samples, std::uint64_t row_width, const RawRect& area);

// Tag 39: the entries of ids 24 and 20 as the two illuminants of channel_gains.
std::optional<WbPresetData> wb_presets(const tovira_tiff::Ifd& ifd0, bool big_endian);

// Tag 281's distortion fitted over the half diagonal of a width x height area; none when the
// correction is off, the data is short or implausible, or the fit fails.
std::optional<DngOpcode> read_distortion_info(const tovira_tiff::Ifd& ifd0, std::uint64_t width,
                                              std::uint64_t height);

std::vector<DngOpcode> box_warp_entry(std::optional<DngOpcode> entry);

// levels[colour] for each cell colour (levels red, green, blue).
std::vector<float> black_levels_per_cell(std::span<const std::uint8_t> colors, const std::array<float, 3>& levels);

}  // namespace tovira_raw::rw2
