// Sniffs and decodes any bytes through the still-image codec dispatcher, the header probe and the
// Samsung trailer scan, under limits small enough that a hostile size field is refused before
// allocation rather than exhausting the fuzzer's memory.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovira/image-codecs/codecs/jpeg.h"
#include "tovira/image-codecs/decode.h"
#include "tovira/image-codecs/format.h"
#include "tovira/image-codecs/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovira_image_codecs;
  const Bytes bytes{data, size};
  const DecodeLimits limits{1u << 22, 64u << 20, 4096, 4096, (size & 1) != 0};
  (void)probe_image_size(bytes);
  if (const auto format = sniff_image_format(bytes)) {
    (void)decode_by_format(*format, bytes, limits);
  }
  if (const auto trimmed = read_samsung_trailer(bytes)) {
    (void)sniff_image_format(*trimmed);
  }
  return 0;
}
