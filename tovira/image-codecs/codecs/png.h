// The PNG reader: libpng decodes the pixels (only the default image of an animated PNG) behind a
// compression-ratio guard, a counting allocator held to max_alloc and a buffer that grows with the
// rows actually decoded; our own chunk walks read the animation, cICP and cLLI chunks that this
// libpng does not know, and the text chunks with their CRC checks and byte budget. Also the
// stand-alone reader of the cHRM, gAMA and sRGB chunks for the image-loading code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "tovira/image-codecs/image.h"

namespace tovira_image_codecs::png {

struct PngColourChunks {
  // white x, y; red x, y; green x, y; blue x, y
  std::optional<std::array<double, 8>> chromaticities;
  std::optional<float> gamma;
  bool srgb = false;
};

std::optional<PngColourChunks> read_colour_chunks(Bytes bytes);
// Total data length of the first run of consecutive IDAT chunks.
std::uint64_t idat_bytes(Bytes bytes);
// A dry decode of every row of an interlaced image; nothing is kept.
CodecStatus check_interlaced_stream(Bytes bytes, const DecodeLimits& limits);

struct HeaderProbe {
  std::uint32_t width = 0, height = 0;
  std::uint16_t orientation = 1;
};
// The reader's opening steps without the pixels: the size the decode would produce.
CodecResult<HeaderProbe> probe(Bytes bytes, const DecodeLimits& limits);

// The PNG case of decode_by_format.
CodecResult<CodecImage> decode(Bytes bytes, const DecodeLimits& limits);

}  // namespace tovira_image_codecs::png
