// The WebP reader: libwebp decodes still files and the first frame of an animation on its full
// canvas, behind our own checks of the dimensions, the allocation, a bound on what a file of its
// length can hold and the decoder's memory, and a refusal of first animation frames whose lossy
// picture is not the size its frame header gives. The ICCP, EXIF and XMP chunks come along.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "tovira/image-codecs/image.h"

namespace tovira_image_codecs::webp {

struct WebpDecoder {
  Bytes bytes;
  std::uint32_t width = 0, height = 0;
  bool has_alpha = false;
  bool animated = false;
  std::uint32_t frame_count = 1;
  std::uint64_t memory_limit = 0;
};

CodecResult<std::pair<WebpDecoder, ColorLayout>> open_decoder(Bytes bytes, const DecodeLimits& limits);
// The WebP case of decode_by_format.
CodecResult<CodecImage> decode(Bytes bytes, const DecodeLimits& limits);
// (found, index of the frame) for the first ANMF frame whose ALPH + lossy picture disagrees
// with its frame rectangle.
std::pair<bool, std::uint32_t> first_frame_mismatch(Bytes bytes);
// Every decoder failure is malformed data carrying the decoder's own description.
CodecError map_decoder_error(const std::string& description);

}  // namespace tovira_image_codecs::webp
