// Drives the compressed RAF stripe decoder through the decode entry: the input after its first
// byte is the compressed strip of a fixed valid 800 x 12, 14-bit RAF container; bit 0 of the
// first byte picks the X-Trans pattern, bit 1 the container's compression word (2 or 3).
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovira/raw/cfa.h"
#include "tovira/raw/decode.h"
#include "tovira/raw/tests/raf_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  raf_test::RafFile f;
  f.compression = (data[0] & 2) ? 3 : 2;
  f.raw_entries = raf_test::geometry(800, 12, 14);
  if (data[0] & 1) {
    const auto x = tovira_raw::CfaPattern::standard_xtrans();
    f.tags = {{0x0131, raf_test::Bytes(x.colors.rbegin(), x.colors.rend())}};
  }
  f.strip.assign(data + 1, data + size);
  const raf_test::Bytes file = raf_test::write_raf(f);
  const tovira_raw::RawDecodeLimits limits{std::uint64_t{1} << 22, std::uint64_t{1} << 22};
  for (bool metadata_only : {true, false}) {
    auto img = tovira_raw::decode_raw(file, metadata_only, limits);
    if (img) (void)img->to_metadata();
    else (void)img.error().fmt();
  }
  return 0;
}
