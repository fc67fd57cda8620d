// tovira/raw/arw_decode.h -- Sony ARW files decoded into raw records.
#pragma once

#include <cstdint>
#include <span>

#include "tovira/raw/record.h"

namespace tovira_raw::arw {

RawResult<RawImage> decode(std::span<const std::uint8_t> file, bool metadata_only, const RawDecodeLimits& limits);

}  // namespace tovira_raw::arw
