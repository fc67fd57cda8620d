#include "tovira/raw/cfatiff.h"

#include <algorithm>

#include "tovira/raw/dng.h"
#include "tovira/raw/ljpeg.h"
#include "tovira/tiff/image.h"

namespace tovira_raw::dng {

bool is_cfa_tiff(const tovira_tiff::Tiff& tiff, std::span<const std::uint8_t> file) {
  const tovira_tiff::Ifd* raw = find_raw_ifd(tiff);
  if (!raw) return false;
  if (!raw->contains(50728) && !tiff.ifds.front().contains(50728)) return false;
  auto layout = tovira_tiff::image::ImageLayout::from_ifd(*raw);
  if (layout) {
    const std::uint16_t bits = layout->bits_per_sample.front();
    if (layout->samples_per_pixel != 1 || bits < 1 || bits > 16 || layout->sample_format == 3)
      return false;
    if (layout->compression == 1) return true;
    if (layout->compression != 7) return false;
    const auto chunks = layout->chunks(file.size());
    if (chunks.empty() || chunks[0].offset >= file.size()) return false;
    const std::uint64_t avail = std::min<std::uint64_t>(chunks[0].byte_count, file.size() - chunks[0].offset);
    return ljpeg::frame_info(file.subspan(chunks[0].offset, avail)).has_value();
  }
  if (const auto c = raw->get_u64(259); c && *c != 1) return false;
  if (const auto spp = raw->get_u64(277); spp && *spp != 1) return false;
  if (const auto bits = raw->get_u64(258); bits && (std::min<std::uint64_t>(*bits, 65535) < 1 || *bits > 16))
    return false;
  return raw->get_u64(339) != std::optional<std::uint64_t>{3};
}

}  // namespace tovira_raw::dng
