/*
 * Decides which byte ranges a preview search keeps. for_file sets the budgets, and keep_candidate
 * then draws on that one PreviewFilter for each range, so the order of calls affects which ranges
 * still fit.
 */
#include "tovira/raw/preview_filter.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tovira_raw::preview {
namespace {

enum class Walk { Accept, Reject };

// Walks the markers of a JPEG from its SOI to the first frame header.
Walk walk_jpeg(PreviewFilter& f, std::span<const std::uint8_t> p) {
  std::size_t pos = 2;
  while (pos + 4 <= p.size()) {
    if (f.marker_steps == 0) return Walk::Reject;
    --f.marker_steps;
    if (p[pos] != 0xFF) return Walk::Reject;
    const std::uint8_t m = p[pos + 1];
    switch (m) {
      case 0xFF:
        pos += 1;
        continue;
      case 0xC0: case 0xC1: case 0xC2:
        return Walk::Accept;
      case 0xC3: case 0xC5: case 0xC6: case 0xC7: case 0xCB: case 0xCD: case 0xCE: case 0xCF:
      case 0xD9: case 0xDA:
        return Walk::Reject;
      default:
        // The segment length counts its own two bytes but not the marker: FF E0 00 10 at 2 leads
        // to 20. Even a zero length advances by 2, so the walk ends.
        pos += 2 + std::size_t(p[pos + 2] << 8 | p[pos + 3]);
        continue;
    }
  }
  return Walk::Reject;
}

}  // namespace

PreviewFilter PreviewFilter::for_file(std::uint64_t file_length) {
  PreviewFilter f;
  std::uint64_t budget = 0;
  if (__builtin_mul_overflow(file_length, std::uint64_t{8}, &budget))
    budget = std::numeric_limits<std::uint64_t>::max();
  // Files up to 131,072 bytes get the minimum, since 8 x 131,072 is 1,048,576.
  budget = std::max<std::uint64_t>(budget, 1'048'576);
  f.marker_steps = budget;
  f.bytes_left = budget;
  return f;
}

bool keep_candidate(PreviewFilter& f, std::uint64_t start, std::span<const std::uint8_t> p) {
  const std::uint64_t n = p.size();
  // Recorded before any test, so a rejected range is not walked again.
  if (!f.seen.emplace(start, n).second) return false;
  if (n < 2) return false;
  static constexpr std::uint8_t kJxlBox[12] = {0x00, 0x00, 0x00, 0x0C, 0x4A, 0x58,
                                               0x4C, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
  bool ok = false;
  if (n >= 4 && p[0] == 0xFF && p[1] == 0xD8)
    ok = walk_jpeg(f, p) == Walk::Accept;
  else if (p[0] == 0xFF && p[1] == 0x0A)
    ok = true;
  else if (n >= 12 && std::memcmp(p.data(), kJxlBox, 12) == 0)
    ok = true;
  // Only kept ranges consume bytes_left; marker steps are spent on rejected JPEGs too.
  if (!ok || f.bytes_left < n) return false;
  f.bytes_left -= n;
  return true;
}

}  // namespace tovira_raw::preview
