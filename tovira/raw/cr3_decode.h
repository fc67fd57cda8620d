// tovira/raw/cr3_decode.h -- Canon CR3 files decoded into raw records: the full-size CRX track
// with its CMP1 description, the sensor box and the Canon metadata of the CMT boxes and the timed
// metadata.
#pragma once

#include <cstdint>
#include <span>

#include "tovira/raw/record.h"

namespace tovira_raw::cr3 {

RawResult<RawImage> decode(std::span<const std::uint8_t> file, bool metadata_only, const RawDecodeLimits& limits);

}  // namespace tovira_raw::cr3
