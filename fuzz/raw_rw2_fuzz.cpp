// Puts arbitrary bytes where a fixed, valid RW2 file keeps its sample data -- the coded strip of
// a raw format 8 file, or the packed blocks of the classic, split and plain layouts -- and decodes
// it in both modes, so that the entropy and block decoders see every input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovira/raw/decode.h"
#include "tovira/raw/tests/rw2_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tovira_raw::RawDecodeLimits limits{std::uint64_t{1} << 22, std::uint64_t{1} << 22};
  if (size == 0) return 0;
  const std::uint8_t layout = data[0] % 5;
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  rw2_test::Rw2File f;
  f.width = 40;
  f.height = 16;
  const std::size_t samples = std::size_t(f.width) * f.height;
  if (layout <= 1) {
    // One strip over the whole image, or a 2 x 2 grid; the stated bits cover the fuzz bytes.
    f.raw_format = 8;
    f.bits = 14;
    f.data_offset = false;
    const std::uint16_t columns = layout == 0 ? 1 : 2, rows = layout == 0 ? 1 : 2;
    const std::size_t per_strip = body.size() / (columns * rows);
    for (std::uint16_t k = 0; k < columns * rows; ++k) {
      rw2_test::Strip8 s;
      s.left = std::uint16_t(k % columns * (f.width / columns));
      s.top = std::uint16_t(k / columns * (f.height / rows));
      s.width = std::uint16_t(f.width / columns);
      s.height = std::uint16_t(f.height / rows);
      s.bytes.assign(body.begin() + std::ptrdiff_t(k * per_strip), body.begin() + std::ptrdiff_t((k + 1) * per_strip));
      s.bytes.resize(std::max<std::size_t>(s.bytes.size(), std::size_t(s.width) * s.height / 8 + 1), 0);
      s.bits = 8 * s.bytes.size();
      f.strips.push_back(std::move(s));
    }
  } else {
    // Classic (format 4), split 14-bit (format 6) or plain 14-bit rotated (format 5) blocks.
    f.raw_format = layout == 2 ? 4 : layout == 3 ? 6 : 5;
    f.bits = layout == 2 ? 12 : 14;
    const std::size_t per_block = layout == 2 ? 14 : layout == 3 ? 11 : 9;
    f.data.assign(body.begin(), body.end());
    f.data.resize(std::max(f.data.size(), (samples + per_block - 1) / per_block * 16), 0);
  }
  const auto file = f.write();
  for (bool metadata_only : {true, false}) {
    auto img = tovira_raw::decode_raw(file, metadata_only, limits);
    if (img) (void)img->to_metadata();
    else (void)img.error().fmt();
  }
  return 0;
}
