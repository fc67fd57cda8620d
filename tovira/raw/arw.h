// tovira/raw/arw.h -- what is particular to Sony ARW files: the sample decoders of the
// curve-coded ARW2 strips (16-pixel blocks of 7-bit deltas through a tone curve), 12-bit packed
// rows, the byte-order test of 16-bit uncompressed strips and lossless-JPEG tiles that carry one
// two-by-two CFA cell per JPEG pixel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tovira/raw/error.h"
#include "tovira/raw/ljpeg.h"
#include "tovira/raw/samples.h"
#include "tovira/tiff/image.h"

namespace tovira_raw::arw {

using ToneCurveLut = std::array<std::uint16_t, 2048>;

// The knees used when a file carries no tone curve: 8000, 10400, 12900, 14100.
std::vector<std::uint64_t> default_curve_points();

// The 2,048-entry table of the even entries of the knee curve, capped at 16383.
ToneCurveLut tone_curve_lut(std::span<const std::uint64_t> knees);

// True when tag 28688 holds a usable curve: four values below 16384 whose quarters increase.
bool is_valid_tone_curve(std::span<const std::uint64_t> knees);

// Decodes output rows [first_row, first_row + rows.size() / row_bytes) of an ARW2 strip into
// `rows` (whole rows of row_bytes samples), every sample written: rows not wholly inside the strip
// are zero.
void decode_arw2_rows(std::span<std::uint16_t> rows, std::size_t first_row,
                      std::span<const std::uint8_t> strip, std::size_t row_bytes,
                      const ToneCurveLut& lut);

// The same task for 12-bit packed rows of row_bytes = (width / 2) x 3 bytes; `rows` holds whole
// output rows of width = row_bytes / 3 x 2 samples, each written whole.
void unpack_packed12_rows(std::span<std::uint16_t> rows, std::size_t first_row,
                          std::span<const std::uint8_t> strip, std::size_t row_bytes);

// Whole-image drivers over the shared pool: the output of width x height samples, the rows split
// into runs.
Samples::U16 decode_arw2(std::span<const std::uint8_t> strip, std::uint32_t width, std::uint32_t height,
                         const ToneCurveLut& lut);
Samples::U16 decode_packed12(std::span<const std::uint8_t> strip, std::uint32_t width, std::uint32_t height);

// The byte order in which to read a 16-bit strip's words (true = big-endian).
bool detect_swapped_samples(std::span<const std::uint8_t> bytes, std::uint32_t bits, bool big_endian);

// A tiled, one-sample directory whose first tile with a readable frame header (in chunk order)
// is a four-component lossless JPEG frame of half the tile size in each direction.
bool is_lossless_quad_tiles(std::span<const std::uint8_t> file, const tovira_tiff::image::ImageLayout& layout);

struct QuadTile {
  tovira_tiff::image::ImageChunk chunk;
  RawResult<LjpegImage> frame;
};

// Decodes one group of tiles in parallel; one result per chunk, in chunk order.
std::vector<QuadTile> decode_quad_tiles(std::span<const std::uint8_t> file,
                                        std::span<const tovira_tiff::image::ImageChunk> tiles);

// The whole quad-tiled image; a tile that fails is left at zero as long as another decodes, and
// when none does the first failure in chunk order (else "no decodable tiles") is the error.
RawResult<Samples::U16> decode_lossless_tiles(std::span<const std::uint8_t> file,
                                                            const tovira_tiff::image::ImageLayout& layout,
                                                            std::uint64_t max_samples);

// Corrupt "raw strip outside file".
RawError strip_outside_file_error();
// Corrupt "no decodable tiles".
RawError no_decodable_tiles_error();

}  // namespace tovira_raw::arw
