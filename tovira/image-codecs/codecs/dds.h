// The DDS case of the dispatcher: the texture reader's header chooses 8-bit or 16-bit samples and
// the result layout, the dispatcher's limits are applied to the declared size before any pixel is
// decoded, and the reader's errors become codec errors of the Dds format.
#pragma once

#include "tovira/image-codecs/image.h"

namespace tovira_dds {
struct Error;
}

namespace tovira_image_codecs::dds {

// The Dds case of decode_by_format. No metadata, resolution or warnings are produced.
CodecResult<CodecImage> decode(Bytes bytes, const DecodeLimits& limits);

// The texture reader's error as the dispatcher reports it.
CodecError convert(const tovira_dds::Error& error);

}  // namespace tovira_image_codecs::dds
