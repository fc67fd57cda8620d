// Drives raw detection, the decode entry in both modes, the embedded-preview search, the preview
// colour-space and range readers and the semantic-mask listing over arbitrary bytes, with small
// sample allowances so that no input can make a decode large.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovira/raw/decode.h"
#include "tovira/raw/detect.h"
#include "tovira/raw/masks.h"
#include "tovira/raw/preview.h"
#include "tovira/raw/preview_color.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const tovira_raw::RawDecodeLimits limits{std::uint64_t{1} << 22, std::uint64_t{1} << 22};
  (void)tovira_raw::detect_raw_format(bytes);
  for (bool metadata_only : {true, false}) {
    auto img = tovira_raw::decode_raw(bytes, metadata_only, limits);
    if (img) (void)img->to_metadata();
    else (void)img.error().fmt();
  }
  (void)tovira_raw::extract_raw_preview(bytes, tovira_raw::PreviewMode::Largest, 0, false);
  (void)tovira_raw::extract_raw_preview(bytes, tovira_raw::PreviewMode::SmallestSufficient, 1024, true);
  (void)tovira_raw::raw_preview_color_space(bytes);
  (void)tovira_raw::preview::sony_dro(bytes);
  for (const auto& mask : tovira_raw::tiffraw::list_images(bytes))
    (void)tovira_raw::FloatGrid::sample_bilinear(mask, mask.width / 2.0, mask.height / 2.0);
  return 0;
}
