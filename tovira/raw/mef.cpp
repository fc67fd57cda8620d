#include "tovira/raw/mef.h"

#include "tovira/raw/detect.h"
#include "tovira/tiff/image.h"

namespace tovira_raw::mef {

const tovira_tiff::Ifd* find_raw_ifd(const tovira_tiff::Tiff& tiff, std::uint64_t file_length) {
  const std::string make = upper_make(tiff);
  if (make.size() <= 5 || !make.starts_with("MAMIYA")) return nullptr;
  for (const tovira_tiff::Ifd* ifd : tiff.all_ifds()) {
    auto layout = tovira_tiff::image::ImageLayout::from_ifd(*ifd);
    if (!layout) continue;
    if (!ifd->contains(262) || layout->photometric != 32803) continue;
    if (ifd->contains(259) && layout->compression != 1) continue;
    if (layout->bits_per_sample.front() != 12 || layout->width == 0 || layout->width % 2 != 0) continue;
    const auto chunks = layout->chunks(file_length);
    if (chunks.size() != 1) continue;
    const std::uint64_t row = std::uint64_t{layout->width} + layout->width / 2;
    if (chunks[0].byte_count == row * layout->height) return ifd;
  }
  return nullptr;
}

std::optional<FlatRgb8> largest_preview(const tovira_tiff::Tiff& tiff, std::span<const std::uint8_t> file) {
  std::optional<FlatRgb8> best;
  for (const tovira_tiff::Ifd* ifd : tiff.all_ifds()) {
    auto image = flat_rgb8_image(file, *ifd);
    if (!image) continue;
    if (!best || std::uint64_t{image->width} * image->height >= std::uint64_t{best->width} * best->height)
      best = image;
  }
  return best;
}

}  // namespace tovira_raw::mef
