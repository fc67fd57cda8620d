// The Netpbm reader: PBM, PGM and PPM in their plain and raw forms, PAM, and the PF/Pf float
// maps. Header numbers and plain samples are parsed strictly, every sample is checked against the
// maxval and scaled to 8 or 16 bits, and reservations are capped by what the remaining bytes could
// hold, so a header that claims a huge image cannot force a large allocation.
#pragma once

#include "tovira/image-codecs/image.h"

namespace tovira_image_codecs::pnm {

// The Pnm case of decode_by_format.
CodecResult<CodecImage> decode(Bytes bytes, const DecodeLimits& limits);

}  // namespace tovira_image_codecs::pnm
