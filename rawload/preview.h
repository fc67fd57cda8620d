// The camera's own rendering of a raw photo and the size probe, for the callers that need a
// picture or a plan before (or instead of) a full development: thumbnails, bursts, culling, look
// previews, memory plans and output names. Neither fails loudly: every problem gives none and the
// caller falls back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "rawload/raster.h"
#include "sandrel/codecs/space.h"

namespace rawload {

// The sizes a caller plans with.
struct RawDims {
  bool binnable = false;         // the mosaic can be developed smaller by binning
  std::uint64_t bin_factor = 0;  // 2 or 3; read only when binnable
  std::uint64_t raw_width = 0;   // sensor
  std::uint64_t raw_height = 0;
  std::uint64_t width = 0;       // developed at full size, pixel aspect applied
  std::uint64_t height = 0;
  friend bool operator==(const RawDims&, const RawDims&) = default;
};

// The embedded preview chosen for the box, decoded into sRGB, fitted into max_side x max_side
// and turned upright; a plain TIFF taken for a raw stands in with its own pixels. None for a
// max_side of 0 (the file is not read), without a preview, or when decoding fails.
std::optional<Rgba8Image> load_camera_preview(std::span<const std::uint8_t> file,
                                              std::uint64_t max_side);

// The sizes from the file's headers alone (no sensor samples decoded, except for the formats
// whose white balance is estimated from them); none when the headers cannot be read or a size
// is 0.
std::optional<RawDims> read_raw_geometry(std::span<const std::uint8_t> file);

namespace files {

struct PreviewLimits {
  std::uint64_t max_pixels = std::uint64_t{1} << 30;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> fit;  // decoded smaller, never larger
};

// A preview (or a file standing in for one) decoded to linear RGB: a JPEG in the colour space
// the raw file names for its preview, anything else by its own signature. None on any error.
std::optional<sandrel_codecs::DecodedImage> decode_preview_jpeg(
    std::span<const std::uint8_t> file, std::span<const std::uint8_t> preview,
    const PreviewLimits& limits);

}  // namespace files
}  // namespace rawload
