// The header probe: the upright size of a still image without decoding its pixels, under the
// probe's built-in limits, so the image-loading code can plan a decode; and the TIFF probe that
// the decode entry uses to size a TIFF before decoding it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "tovira/image-codecs/image.h"

namespace tovira_image_codecs {

// What the header says: the stored size and the orientation that turns it upright.
struct ProbedImage {
  CodecFormat format = CodecFormat::Png;
  std::uint32_t width = 0, height = 0;  // as stored
  std::uint16_t orientation = 1;
};
CodecResult<ProbedImage> probe_info(Bytes bytes);

// (width, height) in display orientation.
CodecResult<std::pair<std::uint32_t, std::uint32_t>> probe_image_size(Bytes bytes);

namespace tiff {

struct ProbeInfo {
  bool orientation_present = false;
  std::uint16_t orientation = 0;  // tag 274 as stored, clamped to 65535
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t bits_per_sample = 8;  // first BitsPerSample value
};

struct ProbeTooLarge {
  std::uint32_t width, height;
};
struct ProbeUnsupported {
  std::string text;
};
struct ProbeMessage {
  std::string text;
};
using ProbeError = std::variant<ProbeTooLarge, ProbeUnsupported, ProbeMessage>;

std::expected<ProbeInfo, ProbeError> probe(Bytes bytes, std::uint64_t max_pixels);

}  // namespace tiff
}  // namespace tovira_image_codecs
