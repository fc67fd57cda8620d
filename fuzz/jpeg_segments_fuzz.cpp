// Drives the JPEG marker walk in both modes (the metadata readers' strict walk with Extended XMP
// and IPTC, the decoders' lenient walk with frame, MPF and gain-map facts) over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovira/metadata/jpeg_segments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovira_metadata::container;
  const Bytes bytes(data, size);
  (void)scan_jpeg_segments(bytes, ScanMode::Strict);
  (void)scan_jpeg_segments(bytes, ScanMode::Lenient);
  return 0;
}
