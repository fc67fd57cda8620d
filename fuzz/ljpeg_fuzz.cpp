// Drives the lossless JPEG reader (frame info, a full decode under a small sample budget, the
// Huffman table builders) and the embedded-preview search with its metadata readers over
// arbitrary bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tovira/raw/huffman.h"
#include "tovira/raw/ljpeg.h"
#include "tovira/raw/preview.h"
#include "tovira/raw/preview_color.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)tovira_raw::ljpeg::frame_info(bytes);
  auto image = tovira_raw::decode_ljpeg_frame(bytes, std::uint64_t{1} << 22);
  if (!image) (void)image.error().fmt();

  if (size >= 16) {
    std::array<std::uint8_t, 16> counts;
    for (std::size_t i = 0; i < 16; ++i) counts[i] = data[i];
    (void)tovira_raw::ljpeg::build_huffman_table(counts, bytes.subspan(16));
    std::vector<tovira_raw::huffman::HuffmanTable::Code> codes;
    for (std::size_t i = 0; i + 2 < size && codes.size() < 17; i += 3)
      codes.push_back({std::uint16_t((data[i] << 8 | data[i + 1]) & 0xFFF),
                       std::uint8_t(data[i + 2] % 14)});
    (void)tovira_raw::huffman::HuffmanTable::build(codes);
  }

  (void)tovira_raw::extract_raw_preview(bytes, tovira_raw::PreviewMode::Largest, 0, false);
  (void)tovira_raw::extract_raw_preview(bytes, tovira_raw::PreviewMode::SmallestSufficient, 1024,
                                        false);
  (void)tovira_raw::raw_preview_color_space(bytes);
  (void)tovira_raw::preview::sony_dro(bytes);
  return 0;
}
