// tovira/raw/mef.h -- Mamiya MEF files: TIFF files holding one uncompressed 12-bit CFA strip (a
// continuous most-significant-bit-first stream) beside plain 8-bit RGB previews, the largest of
// which gives the default crop.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "tovira/raw/record.h"
#include "tovira/raw/shared_read.h"
#include "tovira/tiff/tiff.h"

namespace tovira_raw::mef {

// The raw directory of a file whose Make starts with MAMIYA, or null.
const tovira_tiff::Ifd* find_raw_ifd(const tovira_tiff::Tiff& tiff, std::uint64_t file_length);
// The flat RGB image of largest area (the later of equal ones), or none.
std::optional<FlatRgb8> largest_preview(const tovira_tiff::Tiff& tiff, std::span<const std::uint8_t> file);

RawResult<RawImage> decode(std::span<const std::uint8_t> file, bool metadata_only,
                           const RawDecodeLimits& limits);

}  // namespace tovira_raw::mef
