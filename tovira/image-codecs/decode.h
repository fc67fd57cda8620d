// The decode entry of the still-image codecs: the caller has told the format and holds the whole
// file; the dispatcher refuses recognised formats that are not decoded, hands the rest to their
// reader, and runs one epilogue on every result (resolution from XMP or EXIF, orientation, the
// final size check, turning the image upright unless the stored orientation was asked for).
#pragma once

#include "tovira/image-codecs/image.h"

namespace tovira_image_codecs {

CodecResult<CodecImage> decode_by_format(CodecFormat format, Bytes file,
                                         const DecodeLimits& limits);

// The orientation the epilogue finds for a decoded image of this format (1 to 8).
std::uint16_t find_orientation(CodecFormat format, Bytes file, const CodecImage& image);

}  // namespace tovira_image_codecs
