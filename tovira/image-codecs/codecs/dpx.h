// The DPX and Cineon readers for motion-picture scan frames. Only the first image element is
// decoded: 8, 10, 12 or 16-bit samples are unpacked from their 32-bit word layouts, 8-bit DPX
// stays 8-bit and everything else becomes 16-bit on the full 0 to 65535 range. DPX's descriptive
// header fields become "DPX:" text pairs, and what is not applied (further elements, transfer
// and colorimetry codes) is recorded as warnings. The readers never rotate: the dispatcher reads
// the stored orientation from the file itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tovira/image-codecs/image.h"

namespace tovira_image_codecs::dpx {

struct DpxHeader {
  bool big_endian = true;
  std::uint32_t data_offset = 0;
  std::uint16_t element_count = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_signed = false;
  std::uint32_t eol_padding = 0;
  std::uint8_t descriptor = 0;
  std::uint8_t transfer = 0;
  std::uint8_t colorimetric = 0;
  std::uint8_t bit_size = 0;
  std::uint16_t packing = 0;
  std::uint16_t encoding = 0;
};

// The Dpx and Cineon cases of decode_by_format.
CodecResult<CodecImage> decode_dpx(Bytes file, const DecodeLimits& limits);
CodecResult<CodecImage> decode_cineon(Bytes file, const DecodeLimits& limits);

// Stored bytes of one row of `samples` values; always a multiple of 4.
std::uint64_t dpx_row_bytes(std::uint64_t samples, std::uint32_t bit_size, std::uint32_t packing);

// Unpacks out.size() values from `row` (the bytes from the row's start to the end of the data).
CodecStatus unpack_dpx_row(Bytes row, bool big_endian, std::uint32_t bit_size,
                           std::uint32_t packing, std::span<std::uint16_t> out);

// 10 or 12-bit values onto 0 to 65535, rounded to nearest.
void scale_to_16_bits(std::span<std::uint16_t> values, std::uint32_t bits);

std::optional<std::string> read_dpx_text_field(Bytes file, std::size_t offset, std::size_t width);
std::vector<std::pair<std::string, std::string>> read_dpx_text_pairs(Bytes file, bool big_endian,
                                                                     std::uint8_t transfer,
                                                                     std::uint8_t colorimetric);

}  // namespace tovira_image_codecs::dpx
