// tovira/raw/cr3.h -- what a Canon CR3 file says beside its CRX samples: the TIFF blocks of the
// CMT boxes and of the timed metadata, the maker-note directory that carries ColorData, the
// as-shot balance, black and white levels and presets read from ColorData by its version, the
// black levels laid on the CFA cells, and the refinement of a white level the samples show to be
// too low. Everything is best effort: what cannot be read is left out, never an error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "tovira/metadata/cr3.h"
#include "tovira/raw/cfa.h"
#include "tovira/raw/error.h"
#include "tovira/raw/record.h"
#include "tovira/raw/wb_presets.h"
#include "tovira/tiff/maker_note.h"
#include "tovira/tiff/tiff.h"

namespace tovira_raw::cr3 {

// The first directory of the TIFF block of box CMT(k + 1), parsed with the raw readers'
// limits; none when the block is missing, outside the file or does not parse.
std::optional<tovira_tiff::Ifd> cmt_block_ifd(
    std::span<const std::uint8_t> file,
    const std::array<std::optional<tovira_metadata::container::ByteRange>, 4>& blocks,
    std::size_t k);

// The block parsed with the reader's default limits; none on any TIFF error.
std::optional<tovira_tiff::Tiff> parse_tiff_block(std::span<const std::uint8_t> block);

struct RangeHash {
  std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& r) const {
    return std::hash<std::uint64_t>{}(r.first * 0x9E3779B97F4A7C15ull ^ r.second);
  }
};
// (position, length) of the blocks already taken from one file.
using SeenBlocks = std::unordered_set<std::pair<std::uint64_t, std::uint64_t>, RangeHash>;

// The first maker-note block, taken from the front of `blocks`, that is new, fits the budget
// (which it then uses up) and parses as a TIFF whose first directory holds ColorData.
std::optional<tovira_tiff::Tiff> find_maker_block(
    std::span<const std::uint8_t> file,
    std::span<const tovira_metadata::container::Cr3TimedRecord>& blocks, SeenBlocks& seen,
    std::uint64_t& budget);

struct ColorDataLevels {
  std::uint32_t as_shot_valid = 0;
  AsShotWb as_shot;
  std::uint32_t black_valid = 0;
  std::array<float, 4> black{};  // red, green of red rows, green of blue rows, blue
  bool white_valid = false;
  float white = 0.0f;
};

// The ColorData levels of the maker directory, by ColorData version.
ColorDataLevels as_shot_wb(const tovira_tiff::Ifd* maker, std::uint8_t bits);
// The ColorData presets, by version.
std::optional<WbPresetData> wb_presets(const tovira_tiff::Ifd* maker);
// A 2 x 2 table aligned with the active area's origin, each cell the level of the channel the
// CFA layout puts there.
CellLevels cell_levels(const std::array<float, 4>& levels, std::uint8_t layout, std::uint64_t left,
                       std::uint64_t top);

// Histogram counts and smallest samples per bin and colour (red, green, blue).
struct ClipHistogram {
  std::array<std::array<std::uint64_t, 3>, 256> count{};
  std::array<std::array<std::uint16_t, 3>, 256> smallest{};
  std::array<std::uint64_t, 3> above{};
};
// The level at which the samples pile up above bin k0, at most full_scale.
float estimate_clip_level(const ClipHistogram& h, std::size_t k0, float old_white, float full_scale);
// Raises every white level to where the active area's samples clip, when many lie above it, and
// adds the exposure difference to the baseline exposure.
void refine_white_level(RawImage& image);

// Corrupt "CR3 raw sample outside file".
RawError sample_outside_error();

// The maker note behind a MakerNote entry of a TIFF in the given byte order.
std::optional<tovira_tiff::MakerNote> parse_maker_ifd(std::span<const std::uint8_t> file, bool big_endian,
                                                      const tovira_tiff::TiffEntry& maker_note);

}  // namespace tovira_raw::cr3
