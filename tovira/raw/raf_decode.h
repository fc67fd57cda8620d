// tovira/raw/raf_decode.h -- Fujifilm RAF files (Bayer and X-Trans, packed, unpacked and
// compressed) decoded into raw records.
#pragma once

#include <cstdint>
#include <span>

#include "tovira/raw/record.h"

namespace tovira_raw::raf {

RawResult<RawImage> decode(std::span<const std::uint8_t> file, bool metadata_only, const RawDecodeLimits& limits);

}  // namespace tovira_raw::raf
