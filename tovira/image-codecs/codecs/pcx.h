// The PCX reader: run-length encoded scan lines of 1, 2, 4 or 8 bits in up to four planes,
// expanded through the header's 16-colour palette or the trailing 256-colour one, or taken as
// grey, RGB or RGBA planes, always to 8-bit RGB or RGBA. The header's dots per inch become the
// image's resolution. Runs never cross a scan line, and a file too short to hold the declared
// image is refused before any buffer is reserved.
#pragma once

#include "tovira/image-codecs/image.h"

namespace tovira_image_codecs::pcx {

// The Pcx case of decode_by_format.
CodecResult<CodecImage> decode(Bytes bytes, const DecodeLimits& limits);

}  // namespace tovira_image_codecs::pcx
