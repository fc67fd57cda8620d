// Drives the engines' three raw entry points over arbitrary bytes: the size probe, the embedded
// camera preview fitted into a small box and the full development (pipeline and CPU render) into
// that box without denoising. The sensor size is checked first with a small metadata decode, so
// that no input can make the development large.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rawload/develop_raw.h"
#include "rawload/preview.h"
#include "tovira/raw/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)rawload::read_raw_geometry(bytes);
  (void)rawload::load_camera_preview(bytes, 64);
  constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 18;
  const tovira_raw::RawDecodeLimits small{kMaxPixels, kMaxPixels};
  const auto probe = tovira_raw::decode_raw(bytes, true, small);
  if (!probe || probe->width * probe->height > kMaxPixels) return 0;
  rawload::RawDevelopOptions options;
  options.denoise = rawload::RawDevelopOptions::Denoise::Off;
  options.max_side = 64;
  options.limited = true;
  (void)rawload::develop_raw_photo(bytes, options);
  return 0;
}
