// Drives the raw front end over arbitrary bytes: opening in both modes, then, on records under
// one megapixel, hot-pixel repair, saturation handling, the header, binned development at every
// factor from 2 to 8 and the bilinear full-resolution develop. The size is checked first with a
// small metadata decode, so that no input can make the opening's own decode large.
#include <cstddef>
#include <cstdint>
#include <span>

#include "sandrel/raw/binned.h"
#include "sandrel/raw/develop.h"
#include "sandrel/raw/header.h"
#include "sandrel/raw/hotpixel.h"
#include "sandrel/raw/open.h"
#include "sandrel/raw/saturation.h"
#include "tovira/raw/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 20;
  const tovira_raw::RawDecodeLimits small{kMaxPixels, kMaxPixels};
  const auto probe = tovira_raw::decode_raw(bytes, true, small);
  if (!probe || probe->width * probe->height > kMaxPixels) return 0;

  (void)sandrel_raw::open_raw(bytes, true);
  auto opened = sandrel_raw::open_raw(bytes, false);
  if (!opened) {
    (void)opened.error().fmt();
    return 0;
  }
  sandrel_raw::OpenedRaw& raw = *opened;
  if (raw.width * raw.height > kMaxPixels) return 0;
  (void)sandrel_raw::hotpixel::remove(raw, 0.002);
  (void)sandrel_raw::saturation::apply(raw);
  (void)raw.header();
  for (std::uint64_t factor = 2; factor <= 8; ++factor)
    (void)sandrel_raw::binned::develop_binned(raw, factor, 0.99f, factor % 2 == 0);
  (void)sandrel_raw::develop_full(raw, tovira_develop::sensor::DemosaicMethod::Bilinear, {2.0f, 1.0f, 1.5f}, 0.99f);
  (void)sandrel_raw::OpenedRaw::into_header(std::move(raw));
  return 0;
}
