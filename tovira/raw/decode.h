// tovira/raw/decode.h -- the single entry that turns the bytes of a camera raw file into a
// validated RawImage: it detects the format, hands the bytes to that format's path and returns
// the finished record or the path's error unchanged. It keeps no state and may run on any number
// of threads at once, each call on its own buffer; sample decoders use the shared pool and the
// call returns only when their work is done.
#pragma once

#include <cstdint>
#include <span>

#include "tovira/raw/record.h"

namespace tovira_raw {

// metadata_only: the record's description without its samples (each path states which sample
// checks still run); sizes, CFA pattern, active area and crop equal those of a full decode.
RawResult<RawImage> decode_raw(std::span<const std::uint8_t> file, bool metadata_only,
                               const RawDecodeLimits& limits);

// The refusal of a format whose decoder is not part of this build.
RawError not_in_this_build(RawFormat format);

namespace generic_tiff {
// The OtherTiff path: always an Unsupported error saying as well as it can why.
RawError refuse(std::span<const std::uint8_t> file);
}  // namespace generic_tiff

}  // namespace tovira_raw
