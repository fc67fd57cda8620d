// tovira/raw/rw2_decode.h -- the decode path that turns a Panasonic RW2 file into a raw image
// record: IFD0's sensor size, bit depth and raw format choose the sample decoder, and the same
// directory gives the sensor and crop boxes, black levels, white level, as-shot white balance,
// the two-illuminant presets and the lens warp.
#pragma once

#include <cstdint>
#include <span>

#include "tovira/raw/record.h"

namespace tovira_raw::rw2 {

// The Rw2 branch of decode_raw.
RawResult<RawImage> decode(std::span<const std::uint8_t> file, bool metadata_only, const RawDecodeLimits& limits);

}  // namespace tovira_raw::rw2
