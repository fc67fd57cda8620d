// tovira/raw/pef.h -- Pentax PEF files: the Huffman-coded image data (compression 65535) with its
// code table from the maker note, the search for dark or clipped image borders when the maker
// note gives no image area, the white balance and its presets, and the decode path that turns a
// PEF file into a raw image record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tovira/raw/error.h"
#include "tovira/raw/huffman.h"
#include "tovira/raw/record.h"
#include "tovira/raw/samples.h"
#include "tovira/raw/wb_presets.h"
#include "tovira/tiff/maker_note.h"

namespace tovira_raw::pef {

// The code table of maker tag 0x0220, its 16-bit values in `big_endian` order: d (at most 5),
// twelve unused bytes, d + 12 codes (low 12 bits, left-aligned), then one length byte per code.
RawResult<huffman::HuffmanTable> read_huffman_table(std::span<const std::uint8_t> bytes,
                                                    bool big_endian);

// width x height samples of the Huffman-coded stream (most significant bit first), each a
// difference from the row-parity vertical predictor (first two columns) or the column-parity
// horizontal predictor, clamped to 2^bits - 1.
RawResult<Samples::U16> decode_compressed(std::span<const std::uint8_t> data,
                                                        const huffman::HuffmanTable& table,
                                                        std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t bits);

// The image without its dark or clipped borders (at most 64 lines a side), judged from strided
// column and row means; the whole image when it is below 256 pixels either way or too dark.
RawRect border_crop(std::span<const std::uint16_t> samples, std::uint64_t width,
                    std::uint64_t height, std::optional<double> black, float white);

// (red / g, 1, blue / g), g the mean of the two greens.
AsShotWb as_shot_wb(double red, double green1, double green2, double blue);

// The presets of maker tag 0x0221 through normalize_wb_presets; none without the note or tag.
std::optional<WbPresetData> wb_presets(const tovira_tiff::MakerNote* note);

// One level per CFA cell from per-channel levels (red, green 1, green 2, blue): red takes the
// red level, green the mean of the greens, blue the blue level.
std::vector<float> black_levels_per_cell(std::span<const std::uint8_t> colors,
                                         const std::array<double, 4>& levels);

RawError no_maker_note_error();
RawError no_huffman_table_error();
RawError no_image_data_error();
RawError data_outside_file_error();

// The Pef branch of decode_raw.
RawResult<RawImage> decode(std::span<const std::uint8_t> file, bool metadata_only,
                           const RawDecodeLimits& limits);

}  // namespace tovira_raw::pef
