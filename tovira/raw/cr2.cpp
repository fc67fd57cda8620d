/*
 * Turns a CR2 file's slice tag, decoded samples and maker note entries into slice geometry, image
 * rows and a white balance. On the slice path each function takes what an earlier one gives:
 * slice_layout filters the tag, mosaic_slice_widths expands it into a list, slice_rows divides the
 * sample count by the list's sum, and unslice copies samples using the list and the row count.
 * as_shot_wb stands apart from that path and shares no state with it.
 */
#include "tovira/raw/cr2.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/memory.h"
#include "tovira/raw/canon.h"

namespace tovira_raw::cr2 {

std::optional<std::vector<std::uint64_t>> slice_layout(std::optional<std::vector<std::uint64_t>> values) {
  if (!values || values->size() != 3 || (*values)[1] == 0 || (*values)[2] == 0) return std::nullopt;
  return values;
}

std::vector<std::size_t> mosaic_slice_widths(const std::optional<std::vector<std::uint64_t>>& layout,
                                             std::size_t frame_row_samples) {
  if (!layout) return {frame_row_samples};
  // The cap keeps the list to at most 65 entries whatever count the file gives. A tag of 2, 1728,
  // 1904 yields 1728, 1728, 1904.
  const std::uint64_t n = std::min<std::uint64_t>((*layout)[0], 64);
  std::vector<std::size_t> widths(static_cast<std::size_t>(n), static_cast<std::size_t>((*layout)[1]));
  widths.push_back(std::size_t((*layout)[2]));
  return widths;
}

RawResult<std::size_t> slice_rows(std::span<const std::size_t> widths, std::uint64_t samples) {
  std::uint64_t total = 0;
  bool overflow = false;
  for (const std::size_t w : widths) overflow |= __builtin_add_overflow(total, std::uint64_t(w), &total);
  // The zero test comes before the modulo, which would otherwise divide by zero. Widths 4, 4, 2
  // with 60 samples give 6 rows.
  if (overflow || total == 0 || samples % total != 0)
    return std::unexpected(RawError::corrupt(
        base::format("CR2 slices ({}) do not divide the frame ({} samples)", total, samples)));
  return std::size_t(samples / total);
}

Samples::U16 unslice(std::span<const std::uint16_t> decoded,
                                   std::span<const std::size_t> widths, std::size_t rows) {
  std::size_t width = 0;
  for (const std::size_t w : widths) width += w;
  Samples::U16 image = Samples::zeroed_u16(width * rows);
  std::size_t at = 0, column = 0;
  for (const std::size_t w : widths) {
    // The read position carries over from slice to slice. With widths 2 and 1 and two rows, a b c
    // d e f becomes the rows a b e and c d f. Input that ends early leaves the remaining samples
    // zero.
    for (std::size_t r = 0; r < rows && at < decoded.size(); ++r) {
      const std::size_t n = std::min(w, decoded.size() - at);
      std::memcpy(image.data() + r * width + column, decoded.data() + at, n * sizeof(std::uint16_t));
      at += n;
    }
    column += w;
  }
  return image;
}

std::optional<AsShotWb> as_shot_wb(std::optional<AsShotWb> from_color_data,
                                   const tovira_tiff::Ifd* maker, bool big_endian) {
  if (from_color_data) return from_color_data;
  if (!maker) return std::nullopt;
  const tovira_tiff::TiffEntry* settings = maker->entry(4);
  const tovira_tiff::TiffEntry* table = maker->entry(41);
  if (!settings || !table) return std::nullopt;
  const std::vector<std::uint64_t> values = settings->to_u64_vec();
  if (values.size() < 8) return std::nullopt;
  std::size_t offset = 0;
  switch (values[7]) {
    case 0: offset = 8; break;
    case 1: offset = 40; break;
    case 2: offset = 72; break;
    case 3: offset = 104; break;
    case 4: offset = 136; break;
    case 5: offset = 200; break;
    case 15: offset = 264; break;
    case 16: offset = 296; break;
    case 17: offset = 232; break;
    default: return std::nullopt;
  }
  const auto bytes = table->as_bytes();
  // A record is four 32-bit values, so index 4, at offset 136, needs a table of at least 152
  // bytes.
  if (!bytes || bytes->size() < offset + 16) return std::nullopt;
  auto s32 = [&](std::size_t k) {
    const std::uint8_t* p = bytes->data() + offset + 4 * k;
    const std::uint32_t u = big_endian ? std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 |
                                             std::uint32_t(p[2]) << 8 | p[3]
                                       : std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 |
                                             std::uint32_t(p[1]) << 8 | p[0];
    return float(std::int32_t(u));
  };
  // The two greens are the outer values of the record, with red and blue between them.
  const float g1 = s32(0), r = s32(1), b = s32(2), g2 = s32(3);
  const auto ratios = canon::level_ratios(r, g1, g2, b);
  if (!ratios) return std::nullopt;
  return AsShotWb{ratios->first, 1.0f, ratios->second};
}

}  // namespace tovira_raw::cr2
