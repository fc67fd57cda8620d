// Drives the Canon CR3 path: the decode entry in both modes over whole files, and the CRX codec
// directly over a sample whose description comes from the input's first bytes, with small sample
// allowances so that no input can make a decode large.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovira/raw/crx.h"
#include "tovira/raw/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const tovira_raw::RawDecodeLimits limits{std::uint64_t{1} << 22, std::uint64_t{1} << 22};
  for (bool metadata_only : {true, false}) {
    auto img = tovira_raw::decode_raw(bytes, metadata_only, limits);
    if (img) (void)img->to_metadata();
    else (void)img.error().fmt();
  }
  if (size < 8) return 0;
  // A description of at most 512 x 512 samples from the first eight bytes.
  tovira_raw::crx::Cmp1 c;
  c.width = 2u * (1u + (data[0] | (data[1] & 1) << 8) % 256);
  c.height = 2u * (1u + (data[2] | (data[3] & 1) << 8) % 256);
  c.tile_width = std::min<std::uint32_t>(c.width, 2u * (1u + data[4] % 128));
  c.tile_height = data[5] & 1 ? c.height : std::min<std::uint32_t>(c.height, 2u * (1u + data[5] % 128));
  c.codec_version = data[6] & 1 ? 0x200 : 0x100;
  c.bit_depth = std::uint8_t(8 + data[6] % 9);
  c.plane_count = 4;
  c.coding_levels = data[7] & 1 ? 3 : 0;
  c.header_value = std::uint32_t(data[7] >> 1) * 8;
  const auto sample = bytes.subspan(8);
  if (tovira_raw::crx::decode_simple(sample, c)) (void)tovira_raw::crx::decode(sample, c);
  return 0;
}
