// The OpenEXR reader: the OpenEXR library reads every part's header and the chosen flat part's
// pixels from memory; around it we refuse declared sizes beyond the limits (each part, all parts
// together, and what a file of its length could hold), pick the part and the channel group worth
// showing (RGBA, RGB, luminance with alpha, luminance, or a lone channel), interleave the samples
// as half or single floats, and paste a data window into the display window that contains it.
// Files with deep data go to our own deep reader (exr_deep.h) once the headers pass the limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tovira/image-codecs/image.h"

namespace tovira_image_codecs::exr {

enum class SampleKind : std::uint8_t { Uint = 0, Half = 1, Float = 2 };

struct ExrChannel {
  std::string name;  // bytes of the file's name
  SampleKind type = SampleKind::Half;
  int x_sampling = 1, y_sampling = 1;
};

struct ExrHeader {
  std::int64_t data_x = 0, data_y = 0;
  std::uint64_t data_width = 0, data_height = 0;
  std::int64_t display_x = 0, display_y = 0;
  std::uint64_t display_width = 0, display_height = 0;
  std::vector<ExrChannel> channels;
  bool dwa = false;  // DWAA or DWAB compression
  // Read only for deep parts, whose blocks we walk ourselves.
  bool deep = false;   // deepscanline or deeptile
  bool tiled = false;  // tiledimage or deeptile
  std::uint8_t compression = 0;  // the file's compression code (0 NONE, 1 RLE, 2 ZIPS, 3 ZIP, ...)
  std::uint32_t tile_width = 0, tile_height = 0;
  std::uint8_t level_mode = 0;  // 0 single level, 1 mip-map, 2 rip-map
  std::optional<std::uint64_t> chunk_count;  // entries of the part's offset table
};

struct ExrMeta {
  std::vector<ExrHeader> parts;
  bool deep = false;
  bool multipart = false;
};

struct ExrLayer {
  std::vector<ExrChannel> channels;
  std::vector<std::vector<std::uint8_t>> samples;  // per channel, native 2 or 4-byte samples
  std::vector<std::uint64_t> counts;               // samples per channel
  std::uint32_t width = 0, height = 0;
};

CodecStatus check_exr_preview(Bytes bytes);
CodecResult<ExrMeta> read_exr_meta(Bytes bytes, const DecodeLimits& limits);
std::uint8_t score_exr_part(const ExrHeader& header);
std::size_t choose_exr_part(const std::vector<ExrHeader>& headers);
CodecResult<ExrLayer> read_exr_part(Bytes bytes, std::size_t index);
CodecResult<CodecImage> exr_layer_to_image(const ExrLayer& layer);
CodecResult<CodecImage> place_in_display_window(CodecImage image, const ExrHeader& header,
                                                const DecodeLimits& limits);
// The OpenExr case of decode_by_format.
CodecResult<CodecImage> decode_openexr(Bytes bytes, const DecodeLimits& limits);

}  // namespace tovira_image_codecs::exr
