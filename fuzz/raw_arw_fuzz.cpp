// Drives the Sony ARW branch of the raw decode entry in both modes over arbitrary bytes, seeded
// with one small file of every ARW sample encoding; the sample allowance keeps every decode small.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovira/raw/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const tovira_raw::RawDecodeLimits limits{std::uint64_t{1} << 22, std::uint64_t{1} << 22};
  for (bool metadata_only : {true, false}) {
    auto img = tovira_raw::decode_raw(bytes, metadata_only, limits);
    if (img) (void)img->to_metadata();
    else (void)img.error().fmt();
  }
  return 0;
}
