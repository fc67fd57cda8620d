// Drives the Photoshop reader over arbitrary bytes: the header and resource walk, the metadata
// pick, and the merged image opened both ways and read as planes (raw and PackBits), under a
// pixel limit small enough that a hostile header is refused before its planes exist.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovira/psd/io.h"
#include "tovira/psd/merged.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tovira_psd::Bytes bytes(data, size);
  constexpr std::uint64_t kMaxPixels = 1u << 20;

  if (auto head = tovira_psd::read_header(bytes)) {
    tovira_psd::Cursor c{head->image_resources, 0};
    while (c.pos < head->image_resources.size())
      if (!tovira_psd::read_image_resources(c)) break;
  }
  if (auto info = tovira_psd::read_info(bytes)) {
    (void)tovira_psd::resource_metadata(info->resources);
    if (auto merged = tovira_psd::decode_planes(bytes, std::move(*info), kMaxPixels)) {
      const std::uint64_t count = std::min<std::uint64_t>(merged->header.channels, 5);
      (void)tovira_psd::read_psd_merged(*merged, count);
    }
  }
  if (auto merged = tovira_psd::decode(bytes, kMaxPixels)) (void)tovira_psd::read_psd_merged(*merged, 1);
  return 0;
}
