// Drives the engine's metadata reader over whole files: container recognition (JPEG, TIFF, CR3,
// RAF, PNG, WebP, JPEG XL), EXIF with maker notes and Sony autofocus data, IPTC, XMP and the
// region correction.
#include <cstddef>
#include <cstdint>
#include <span>

#include "sandrel/develop/embedded_xmp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)sandrel_develop::embedded_xmp::read(std::span<const std::uint8_t>(data, size));
  return 0;
}
