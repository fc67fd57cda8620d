// tovira/raw/crw_decode.h -- the record of a Canon CRW file from the CRW reader's result, and the
// reader's errors as raw errors.
#pragma once

#include <cstdint>
#include <span>

#include "tovira/crw/crw.h"
#include "tovira/raw/error.h"
#include "tovira/raw/record.h"

namespace tovira_raw::crw {

// The most photosites a CRW decode accepts, whatever the caller's limit.
inline constexpr std::uint64_t kMaxCrwPixels = 8'388'608;

// NotCrw as not recognised; Corrupt and Unsupported with "CRW: " before the reader's text; Limit
// with the reader's text.
RawError map_error(const tovira_crw::CrwError& error);

RawResult<RawImage> decode(std::span<const std::uint8_t> file, bool metadata_only,
                           const RawDecodeLimits& limits);

}  // namespace tovira_raw::crw
