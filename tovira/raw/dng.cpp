/*
 * Picks the raw directory of a TIFF by photometric code and area, and builds the index map that
 * puts interleaved rows or columns back in order.
 */
#include "tovira/raw/dng.h"

#include <algorithm>

namespace tovira_raw::dng {

const tovira_tiff::Ifd* find_raw_ifd(const tovira_tiff::Tiff& tiff) {
  const tovira_tiff::Ifd* best = nullptr;
  std::uint64_t best_area = 0;
  for (const tovira_tiff::Ifd* ifd : tiff.all_ifds()) {
    if (ifd->entries.empty()) continue;
    if (const auto sub = ifd->get_u64(254); sub && *sub != 0) continue;
    const auto photometric = ifd->get_u64(262);
    if (photometric != std::optional<std::uint64_t>{32803} &&
        photometric != std::optional<std::uint64_t>{34892})
      continue;
    const auto w = ifd->get_u64(256), h = ifd->get_u64(257);
    std::uint64_t area = 0;
    // A missing size counts as area 0, and an overflowing one as the largest possible.
    if (w && h && __builtin_mul_overflow(*w, *h, &area)) area = UINT64_MAX;
    if (!best || area >= best_area) {
      best = ifd;
      best_area = area;
    }
  }
  return best;
}

std::vector<std::uint64_t> interleave_map(std::uint64_t n, std::uint64_t factor) {
  std::vector<std::uint64_t> map;
  map.reserve(n);
  if (factor == 0) factor = 1;
  // For n = 5 and factor 2 this yields 0, 2, 4, 1, 3.
  for (std::uint64_t d = 0; d < std::min(factor, n); ++d)
    for (std::uint64_t pos = d; pos < n; pos += factor) map.push_back(pos);
  return map;
}

}  // namespace tovira_raw::dng
