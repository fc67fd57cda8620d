// Metadata containers: the whole bytes of a photo file in, its raw metadata blobs out. The file is
// recognised by its magic bytes (Fujifilm RAF, Canon CR3, JPEG XL, JPEG, PNG, WebP, else TIFF)
// and each path collects the EXIF block, XMP text, ICC profile and IPTC block where that format
// keeps them; interpreting the blobs is left to the EXIF, XMP and IPTC readers. No path fails: a
// broken or unknown file gives what was found, or nothing.
#pragma once

#include <cstdint>
#include <span>

#include "tovira/metadata/jpeg_segments.h"

namespace tovira_metadata::container {

ContainerMetadata read(Bytes file);
ContainerMetadata read_png(Bytes file);
ContainerMetadata read_webp(Bytes file);
ContainerMetadata read_jxl(Bytes file);

// Largest brotli output a JPEG XL metadata box may inflate to; output beyond it is discarded.
inline constexpr std::size_t BROB_OUTPUT_LIMIT = 32 * 1024 * 1024;

}  // namespace tovira_metadata::container
