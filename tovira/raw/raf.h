// tovira/raw/raf.h -- the Fujifilm RAF container: a fixed big-endian header locating an
// embedded JPEG preview, a directory of small tagged records and the raw region.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tovira/raw/error.h"
#include "tovira/raw/record.h"
#include "tovira/raw/wb_presets.h"
#include "tovira/tiff/tiff.h"

namespace tovira_raw::raf {

struct RafTag {
  std::uint16_t tag = 0;
  std::span<const std::uint8_t> data;
};

struct RafHeader {
  std::vector<RafTag> tags;  // the directory, in file order
  std::optional<std::span<const std::uint8_t>> jpeg;
  std::optional<std::span<const std::uint8_t>> raw;
};

using Bytes = std::span<const std::uint8_t>;

// NotRecognised for a file shorter than 108 bytes or without the "FUJIFILMCCD-RAW" magic.
RawResult<RafHeader> parse_header(std::span<const std::uint8_t> file);

// The first directory entry with the tag; null when there is none.
const RafTag* find_tag(std::span<const RafTag> tags, std::uint16_t tag);

// The header's camera model: bytes 28 to 59 up to the first NUL, as UTF-8 with invalid sequences
// replaced, trimmed; empty for a file shorter than 60 bytes.
std::string header_model(Bytes file);
inline std::string parse_directory(Bytes file) { return header_model(file); }
// A camera identity holding only that model (absent when empty).
CameraId header_camera_id(Bytes file);
inline CameraId read_directory(Bytes file) { return header_camera_id(file); }

// The Fujifilm raw directory: the raw region parsed as TIFF, its first directory's tag 0xF000
// giving the offset of the raw directory, read in the region's byte order. Unsupported when the
// region is no TIFF or lacks 0xF000; the TIFF error when the raw directory cannot be read.
RawResult<tovira_tiff::Ifd> find_raw_ifd(Bytes raw);

// The EXIF TIFF of the embedded JPEG's first APP1 "Exif\0\0" segment; none when the JPEG has no
// SOI, its markers break, SOS or EOI comes first or the block does not parse.
std::optional<tovira_tiff::Tiff> embedded_exif(Bytes jpeg);

// The CFA pattern the directory describes: 0x131 (X-Trans, 36 colours stored last cell first),
// else 0x130 (a Bayer quad stored last cell first), else RGGB.
RawResult<CfaPattern> cfa_layout(std::span<const RafTag> tags);

// The 6 x 6 X-Trans pattern of Fujifilm sensors.
inline CfaPattern xtrans_layout() { return CfaPattern::standard_xtrans(); }
// True for the standard X-Trans pattern, RGGB and BGGR: the layouts compressed files use.
bool is_supported_cfa(const CfaPattern& pattern);
inline bool compressed_cfa_supported(const CfaPattern& pattern) { return is_supported_cfa(pattern); }

// -(numerator / denominator) of tag 0x9650 (two signed big-endian 16-bit values) when finite and
// at most 8 in magnitude; 0 otherwise.
double raw_exposure_bias(std::span<const RafTag> tags);

// The multipliers under standard light A and under D65 from tag 0xF00C (G, R, B, 17, G, R, B,
// 21); none when the tag is missing or implausible. The preset list stays empty.
std::optional<WbPresetData> wb_presets(const tovira_tiff::Ifd& raw_ifd);

// levels[((i / w + origin_y) mod h) x w + ((i mod w + origin_x) mod w)] for i in [begin, end):
// the pattern's levels moved so that the cell at the origin comes first. Needs w x h levels.
std::vector<float> black_levels_per_cell(std::span<const double> levels, std::uint64_t w,
                                         std::uint64_t h, std::uint64_t origin_x,
                                         std::uint64_t origin_y, std::uint64_t begin,
                                         std::uint64_t end);

RawError strip_size_overflow_error();  // Corrupt "RAF strip size overflow"
RawError strip_outside_file_error();   // Corrupt "RAF strip outside file"

// At least three levels (G, R, B first), each above 0.
bool valid_wb_levels(std::span<const double> levels);
// (R / G, 1, B / G) of tag 0xF00E's G, R, B; none unless valid_wb_levels.
std::optional<AsShotWb> as_shot_wb(std::span<const double> levels);

// How the rows of an uncompressed strip are stored.
struct RowLayout {
  std::uint64_t row_bytes = 0;  // bytes one row's samples take
  std::uint64_t stride = 0;     // bytes from one row's start to the next
  bool packed = false;          // 32-bit little-endian words read most significant bit first
  std::uint32_t bits = 16;      // storage bits per sample
  bool big_endian = false;      // 16-bit words big-endian (the raw region starts "MM")
};

// Fills `out` (width x rows samples, zeroed by the caller) from the strip, one row per work item
// on the shared pool: row r starts at r x stride; unpacked 16-bit storage gives words, unpacked
// 12-bit storage pairs of samples in three bytes, least significant bits first; everything else
// is read as little-endian 32-bit words whose bits are taken most significant first. A row cut
// by the end of the strip leaves its missing samples 0.
void unpack_rows(std::span<std::uint16_t> out, Bytes strip, const RowLayout& layout,
                 std::uint64_t width);
inline void read_uncompressed_rows(std::span<std::uint16_t> out, Bytes strip,
                                   const RowLayout& layout, std::uint64_t width) {
  unpack_rows(out, strip, layout, width);
}

}  // namespace tovira_raw::raf
