/*
 * Chooses the most specific error for a TIFF that no other reader took. refuse tries damage first,
 * then an unreadable lossless JPEG frame, then a raw image in a private block, and falls back to a
 * general text.
 */
#include <algorithm>

#include "base/format.h"
#include "tovira/raw/decode.h"
#include "tovira/raw/detect.h"
#include "tovira/raw/dng.h"
#include "tovira/raw/ljpeg.h"
#include "tovira/raw/tiffraw.h"
#include "tovira/tiff/image.h"

namespace tovira_raw::generic_tiff {

RawError refuse(std::span<const std::uint8_t> file) {
  const RawError generic = RawError::unsupported("OtherTiff files are not decoded yet");
  auto tiff = tovira_tiff::parse_tiff(file, raw_tiff_limits(256));
  if (!tiff || tiff->ifds.empty()) return generic;
  if (const tovira_tiff::Ifd* raw = dng::find_raw_ifd(*tiff)) {
    auto layout = tovira_tiff::image::ImageLayout::from_ifd(*raw);
    // Data inside the header is damage whatever the maker: a maker reader that checks its codec
    // at the data offset when it recognises the file finds no codec there and leaves it here.
    if (layout)
      if (auto outside = tiffraw::check_data_offsets(*layout, file.size()); !outside) return outside.error();
    if (layout && layout->compression == 7) {
      const auto chunks = layout->chunks(file.size());
      if (!chunks.empty() && chunks[0].offset < file.size()) {
        // The count is clamped before the addition so that a huge one cannot wrap: 1000 bytes of
        // file, offset 900 and a count of 2^64 - 1 give end 1000, a span of 100 bytes.
        const std::uint64_t end =
            std::min<std::uint64_t>(file.size(), chunks[0].offset + std::min<std::uint64_t>(
                                                     chunks[0].byte_count, file.size()));
        // The frame header is read only for its error text; a readable frame falls through to the
        // checks below.
        auto frame = ljpeg::frame_info(file.subspan(chunks[0].offset, end - chunks[0].offset));
        if (!frame)
          return RawError::unsupported(
              "raw image coded as lossless JPEG that is not decoded yet (" + frame.error().fmt() + ")");
      }
    }
  }
  if (!has_raw_ifd(*tiff)) {
    if (auto p = find_private_raw(*tiff, file.size()))
      return RawError::unsupported(base::format(
          "{}x{} raw image in a private block, not decoded yet (the file's first image is a {}x{} "
          "reduced copy)",
          p->width, p->height, p->first_width, p->first_height));
  }
  return generic;
}

}  // namespace tovira_raw::generic_tiff
