// Photoshop documents (PSD and PSB) decoded from their merged image only; layers are never
// composited. The document's own pixel count is checked first, a damaged image-resource section
// falls back to reading the merged image without resources, and the per-channel planes are
// interleaved (palette expansion, CMYK inversion, big-endian samples) with the ICC profile,
// EXIF and XMP of the resources carried to the conversion.
#pragma once

#include "sandrel/codecs/lib.h"

namespace sandrel_codecs::psd {

DecodeResult decode(Bytes bytes, const DecodeOptions& options);

}  // namespace sandrel_codecs::psd
