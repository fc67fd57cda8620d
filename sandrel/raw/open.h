// sandrel/raw/open.h -- the single entry of the raw front end for a file: detection, the raw
// decoders, the develop-side record with its metadata and validated colour data, an estimated
// as-shot white balance for ERF and MEF files, and the few per-format finishing steps. Opening
// for metadata only skips the samples (ERF and MEF are still decoded in full for the estimate,
// and keep their levels). Produces no user text: errors are the raw library's.
#pragma once

#include <cstdint>
#include <span>

#include "sandrel/raw/record.h"
#include "tovira/raw/record.h"

namespace sandrel_raw {

tovira_raw::RawResult<OpenedRaw> open_raw(std::span<const std::uint8_t> file, bool metadata_only);

// The photo's metadata record for a raw of the given format, its image size set to the output
// size; the empty record (with that size) when the file's metadata cannot be read.
SourceMetadata read_source_metadata(std::span<const std::uint8_t> file, RawFormat format,
                                    const tovira_raw::CameraId& camera, std::uint64_t out_width,
                                    std::uint64_t out_height);

struct OutputSize {
  std::uint64_t width = 0, height = 0;
  friend bool operator==(const OutputSize&, const OutputSize&) = default;
};

// The default crop clamped to the active area (the whole active area when the clamped crop is
// narrower or lower than 2), the height stretched by a non-square pixel aspect.
OutputSize output_size(const RawRect& active_area, const RawRect& crop, float pixel_aspect);

}  // namespace sandrel_raw
