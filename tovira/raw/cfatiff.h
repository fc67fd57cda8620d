// tovira/raw/cfatiff.h -- CFA-TIFF files: TIFFs not marked as DNG that store sensor data the DNG
// way (a full-size CFA or LinearRaw directory with DNG colour tags). They decode through the DNG
// decoder; colour matrices missing from the file are taken from a TIFF nested in IFD0 tag 50459.
#pragma once

#include <cstdint>
#include <span>

#include "tovira/raw/record.h"
#include "tovira/tiff/tiff.h"

namespace tovira_raw::dng {

bool is_cfa_tiff(const tovira_tiff::Tiff& tiff, std::span<const std::uint8_t> file);

// The CfaTiff path of decode_raw.
RawResult<RawImage> decode_cfa_tiff(std::span<const std::uint8_t> file, bool metadata_only,
                                    const RawDecodeLimits& limits);

}  // namespace tovira_raw::dng
