// The TIFF case of the decoder: the directory layer (directory.h) chooses the page, the layout
// checks plan the pixels, libtiff decodes the strips and tiles on the shared pool and the band
// code unpacks them into the CodecImage with its metadata.
#pragma once

#include "tovira/image-codecs/image.h"

namespace tovira_image_codecs::tiff {

CodecResult<CodecImage> decode(Bytes file, const DecodeLimits& limits);

}  // namespace tovira_image_codecs::tiff
