// The deep OpenEXR reader: our own walk of a deep scan-line or single-level deep tiled part, which
// the OpenEXR library's flat path never reads. It finds the part's offset table after the
// headers, walks every chunk twice (the sample-count tables first, so every size is known and
// checked against the limits before the samples exist, then the sample data), unpacks blocks
// stored plain, with RLE or with ZIPS, and gathers every sample as a 32-bit float. Flattening
// then composites each pixel's samples front to back (by depth when there is a Z channel) into
// one RGB, RGBA, gray or gray-with-alpha pixel and pastes the result into the display window.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovira/image-codecs/codecs/exr.h"
#include "tovira/image-codecs/image.h"

namespace tovira_image_codecs::exr {

// A bounds-checked reader over the whole file.
struct DeepCursor {
  Bytes data;
  std::uint64_t position = 0;

  // The next n bytes; `what` names them in the error.
  CodecResult<Bytes> take(std::uint64_t n, std::string_view what);
  CodecResult<std::int32_t> read_i32();
  CodecResult<std::uint64_t> read_u64();
  CodecStatus seek(std::uint64_t to);
};

struct DeepChannel {
  std::string name;
  std::vector<float> samples;  // one per sample of the whole image
  SampleType stored = SampleType::F32;  // F16 for half floats, F32 for float and unsigned
};

struct DeepPart {
  std::vector<DeepChannel> channels;
  // data width x data height + 1 entries: pixel p's samples are [starts[p], starts[p + 1]).
  std::vector<std::uint64_t> starts;
  std::int32_t x_offset = 0, y_offset = 0;  // data-window position minus display-window position
  bool placed = false;
  std::uint32_t display_width = 1, display_height = 1;
  std::uint32_t data_width = 0, data_height = 0;
};

// The start of the deep part's offset table and the end of all offset tables (where the chunk
// area begins).
CodecResult<std::pair<std::uint64_t, std::uint64_t>> find_exr_offset_tables(
    Bytes bytes, const std::vector<ExrHeader>& headers, bool multipart, std::size_t deep_index);

// One packed block to exactly `expected` bytes; `what` begins every message.
CodecResult<std::vector<std::uint8_t>> unpack_deep_block(std::uint8_t compression, Bytes packed,
                                                         std::uint64_t expected,
                                                         std::string_view what);

CodecResult<DeepPart> read_deep_exr(Bytes bytes, const std::vector<ExrHeader>& headers,
                                    bool multipart, const DecodeLimits& limits);
CodecResult<CodecImage> flatten_deep_exr(DeepPart part, const DecodeLimits& limits);

}  // namespace tovira_image_codecs::exr
