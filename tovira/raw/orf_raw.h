// tovira/raw/orf_raw.h -- the sensor data of Olympus ORF files: the four uncompressed layouts
// (16-bit words, blocks of ten 12-bit samples, 12-bit samples in 32-bit words, two fields of
// packed rows), the crop, the CFA guess from the samples, levels and white balance, and the
// decode path that turns an ORF file into a raw image record.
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
#include "tovira/raw/samples.h"
#include "tovira/tiff/tiff.h"

namespace tovira_raw::orf {

// Rows of width / 10 blocks of 16 bytes, ten 12-bit samples in the first 15 bytes of each.
RawResult<Samples::U16> unpack_12bit_rows(std::span<const std::uint8_t> strip,
                                                        std::uint64_t width, std::uint64_t height);

// Row r at r x stride: 32-bit little-endian words read as one most-significant-bit-first stream.
Samples::U16 unpack_packed_rows(std::span<const std::uint8_t> strip, std::uint64_t width,
                                              std::uint64_t height, std::uint64_t stride);

// The row offsets of the two-field layout (even rows first, then odd ones) plus the closing end;
// none when the strips do not form it.
std::optional<std::vector<std::uint64_t>> field_row_offsets(std::span<const std::uint64_t> offsets,
                                                            std::span<const std::uint64_t> counts,
                                                            std::uint64_t width, std::uint64_t height,
                                                            std::uint64_t file_length);

// Rows of width x 3 / 2 big-endian packed bytes taken from the two fields; rows outside stay 0.
Samples::U16 unpack_field_rows(std::span<const std::uint8_t> file,
                                             std::span<const std::uint64_t> rows, std::uint64_t width,
                                             std::uint64_t height);

// CropLeft, CropTop, CropWidth, CropHeight (0x0612 to 0x0615) of the image-processing directory.
std::array<std::optional<std::uint64_t>, 4> crop_area(const tovira_tiff::Ifd& image_processing);

// "GRBG" or "RGGB" judged from same-colour sums over 32 x 32 cells of the crop.
CfaPattern guess_cfa(std::span<const std::uint16_t> samples, std::uint64_t width, std::uint64_t height,
                     const RawRect& crop);

// The black level of maker tags 0x1012 (four levels) and 0x102C (valid bits) for `bits`-bit data.
std::optional<float> read_level_tag(std::uint32_t bits, const tovira_tiff::Ifd& maker);

// The white-balance levels of tag 0x0100 and the green level of 0x011F (256 unless positive).
std::optional<std::pair<std::vector<double>, double>> read_f64_tags(const tovira_tiff::Ifd& image_processing);

// (red / green, 1, blue / green) from the first two levels; none with fewer than two.
std::optional<AsShotWb> as_shot_wb(std::span<const double> levels, double green);

RawError strip_outside_file_error();

// The Orf branch of decode_raw.
RawResult<RawImage> decode(std::span<const std::uint8_t> file, bool metadata_only,
                           const RawDecodeLimits& limits);

}  // namespace tovira_raw::orf
