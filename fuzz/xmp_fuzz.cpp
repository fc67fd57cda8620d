// Drives the XMP packet reader (tolerant XML, RDF flattening, property conversions, regions) over
// arbitrary text, with the built-in namespace table alone and with the program's own namespace.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tovira/metadata/xmp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovira_metadata;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_xmp_packet(text, {});
  const xmp::Namespace extra[] = {xmp::SD_NAMESPACE};
  (void)parse_xmp_packet(text, extra);
  return 0;
}
