// tovira/raw/rw2.h -- the sample data of Panasonic RW2 files: where it starts, plain 16-bit
// words, the three kinds of packed 16-byte blocks (plain bit fields, the 14-pixel delta code and
// the wide-or-narrow delta code) decoded in 16 KiB chunks, the Huffman-coded strips of raw format
// 8, and the small level readers of the file's own tags (the white level lowered by the
// linearity limits, the two-illuminant white balance built from two gain triples). Packed and
// 16-bit data never fail once their length is checked; format-8 strips fail on bad codes,
// out-of-range samples and exhausted data.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tovira/raw/error.h"
#include "tovira/raw/huffman.h"
#include "tovira/raw/wb_presets.h"
#include "tovira/tiff/tiff.h"

namespace tovira_raw::rw2 {

using Bytes = std::span<const std::uint8_t>;

// The block code of packed data.
enum class Rw2Packing : std::uint8_t { Plain = 0, Classic = 1, Split = 2 };

// The flags word of the packed decoder: bits 0-7 the packing, bit 8 the 14-bit variant of Split,
// bits 32-63 the bit depth of Plain.
std::uint64_t packed_flags(Rw2Packing packing, std::uint32_t bits);

// Samples per 16-byte block: Classic 14, Split 11 (14-bit) or 14, Plain 128 / max(bits, 1).
std::uint64_t samples_per_block(std::uint64_t flags);

inline constexpr std::size_t kChunkBytes = 16384;  // 1,024 blocks
inline constexpr std::size_t kRotation = 8184;     // a rotated chunk starts at this byte

// From the offset of tag 280 (else the first StripOffsets value) to the end of the file.
RawResult<Bytes> raw_data_location(const tovira_tiff::Ifd& ifd0, Bytes file);

// Corrupt "RW2 raw data truncated (available of needed bytes)".
RawError format_error(std::uint64_t available, std::uint64_t needed);

// Sample k is the little-endian word at byte 2k shifted right by shift mod 16, 0 when the word
// is not wholly in the data; in parallel chunks of 65,536 samples.
void decode_16bit_words(Bytes data, std::span<std::uint16_t> out, std::uint32_t shift);

// Chunk c of packed data: input bytes [16384 c, 16384 (c + 1)) (read rotated when `rotate` is
// set and the chunk is whole) into output samples [1024 p c, 1024 p (c + 1)); blocks that do not
// lie wholly in the data leave their samples untouched.
void decode_packed_chunk(Bytes data, std::span<std::uint16_t> out, std::size_t chunk,
                         std::uint64_t flags, bool rotate);

// Every chunk of the output on the shared pool.
void decode_packed(Bytes data, std::uint64_t flags, bool rotate, std::span<std::uint16_t> out);

// One strip of a raw format 8 image; `data` is its file offset.
struct Format8Strip {
  std::uint64_t data = 0;
  std::uint64_t byte_length = 0;  // ceil(bits / 8)
  std::uint64_t left = 0, top = 0, width = 0, height = 0;
  std::uint64_t bits = 0;  // the stated bit count of the strip's code
  friend bool operator==(const Format8Strip&, const Format8Strip&) = default;
};

// Where a strip's rows go: strip row r < rows is written to row_start + r x stride, its first
// `columns` samples only.
struct RowSlices {
  std::uint16_t* row_start = nullptr;
  std::uint64_t stride = 0;
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
};

// The largest format-8 sample for the file's bit depth: 2^bits - 1 (65,535 from 16 bits), 1 for 0.
std::uint32_t format8_maximum(std::uint32_t bits);

// Decodes one strip from its bytes (each byte read least significant bit first) in 2 x 2 groups
// with four predictors; samples outside the slices are decoded and dropped.
std::expected<void, RawError> decode_format8_strip(Bytes strip_bytes, const Format8Strip& strip,
                                                   const RowSlices& slices,
                                                   const huffman::HuffmanTable& table,
                                                   std::uint32_t maximum);

// The indices ordered by the strips' left edges, ties in their given order.
void sort_strips_by_column(std::vector<std::size_t>& indices, std::span<const Format8Strip> strips);

// Whether two strip rectangles share a sample.
bool strips_overlap(std::span<const Format8Strip> strips);

// The white level lowered to the first values of tags 14, 15 and 16 that are positive and not
// above the ceiling.
float linearity_limit(float white, const tovira_tiff::Ifd& ifd0, float ceiling);

// Two illuminants (x1, y1, x2, y2) with the (R, G, B) levels measured under each: the record of
// their chromaticities and (R/G, 1, B/G) gains; none unless the chromaticities lie in (0, 1) and
// differ, the gains are positive and finite, and the first has the lower red and higher blue ratio.
std::optional<WbPresetData> channel_gains(const Chromaticities& chromaticities,
                                          const std::array<double, 3>& first,
                                          const std::array<double, 3>& second);

}  // namespace tovira_raw::rw2
