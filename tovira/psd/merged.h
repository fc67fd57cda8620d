// The merged (flattened) image of a Photoshop document, read as separate channel planes in the
// file's own sample format (16- and 32-bit samples stay big-endian). Opening it locates the
// image data after the layer and mask section, whose content is only scanned for the one fact
// that says whether the merged image carries a transparency plane; reading it copies raw planes
// or unpacks PackBits rows, with every cheap bound checked before the first plane is allocated.
#pragma once

#include <cstdint>
#include <vector>

#include "tovira/psd/io.h"

namespace tovira_psd {

struct Merged {
  std::vector<std::uint8_t> color_mode_data;
  std::vector<Resource> resources;
  Header header;
  std::uint64_t layer_mask_offset = 0;
  Bytes file;                        // borrowed; the caller keeps it alive
  std::uint64_t image_data_offset = 0;  // the byte after the compression word
  std::uint16_t compression = 0;
  bool merged_alpha = false;  // the first extra channel is the merged image's transparency
};

using Planes = std::vector<std::vector<std::uint8_t>>;

Result<Merged> decode_planes(Bytes file, Info info, std::uint64_t max_pixels);
Result<Merged> decode(Bytes file, std::uint64_t max_pixels);

// The first `count` channel planes of the merged image, in channel order.
Result<Planes> read_psd_merged(const Merged& merged, std::uint64_t count);

// Decodes one PackBits row into `row` (zero-filled by the caller); rows whose data ends early
// keep their zeros, and input left after a full row is ignored.
Result<void> unpack_bits_row(Bytes input, std::span<std::uint8_t> row);

}  // namespace tovira_psd
