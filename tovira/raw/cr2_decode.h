// tovira/raw/cr2_decode.h -- the record of a Canon CR2 file: the sliced lossless JPEG mosaic or
// the reduced-size sRAW/mRAW YCbCr frame turned into RGB, with the maker note's sensor borders,
// crop, white balance and CFA layout.
#pragma once

#include <cstdint>
#include <span>

#include "tovira/raw/error.h"
#include "tovira/raw/record.h"

namespace tovira_raw::cr2 {

RawResult<RawImage> decode(std::span<const std::uint8_t> file, bool metadata_only,
                           const RawDecodeLimits& limits);

}  // namespace tovira_raw::cr2
