// Drives the Canon CRW path of the raw decode entry in both modes, and the CRW reader itself with
// missing samples allowed, with small sample allowances so that no input can make a decode large.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovira/crw/crw.h"
#include "tovira/raw/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const tovira_raw::RawDecodeLimits limits{std::uint64_t{1} << 22, std::uint64_t{1} << 22};
  for (bool metadata_only : {true, false}) {
    auto img = tovira_raw::decode_raw(bytes, metadata_only, limits);
    if (img) (void)img->to_metadata();
    else (void)img.error().fmt();
  }
  (void)tovira_crw::read_crw(bytes, std::uint64_t{1} << 22, std::uint64_t{1} << 22, true);
  return 0;
}
