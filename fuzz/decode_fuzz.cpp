// Sends any bytes through the still-image decode entry the engines use -- sniffing, dispatch,
// metadata, embedded profiles, conversion to float RGB -- and through the JPEG fit, under a pixel
// limit small enough that hostile sizes are refused rather than allocated.
#include <cstddef>
#include <cstdint>
#include <span>

#include "sandrel/codecs/jpeg.h"
#include "sandrel/codecs/lib.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes{data, size};
  sandrel_codecs::DecodeOptions options;
  options.max_pixels = 1u << 22;
  if (size & 1) options.fit = std::pair<std::uint32_t, std::uint32_t>{64, 48};
  if (const auto image = sandrel_codecs::decode(bytes, options)) {
    (void)image->to_srgb8();
    (void)image->to_rec2020();
  }
  (void)sandrel_codecs::jpeg::decode_fit(bytes, 40, 30);
  return 0;
}
