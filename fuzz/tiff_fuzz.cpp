// Drives the TIFF reader over arbitrary bytes, then the maker-note reader over every MakerNote
// entry and the strip and tile layout over every directory the reader accepted: no file may make
// them read outside the buffer, loop or allocate without bound.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovira/tiff/image.h"
#include "tovira/tiff/maker_note.h"
#include "tovira/tiff/tiff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto tiff = tovira_tiff::Tiff::parse(bytes);
  if (!tiff) return 0;
  for (const tovira_tiff::Ifd* ifd : tiff->all_ifds()) {
    if (const tovira_tiff::TiffEntry* note = ifd->entry(37500))
      (void)tovira_tiff::parse_maker_note(bytes, note->offset, note->count(), tiff->big_endian);
    if (const auto layout = tovira_tiff::image::ImageLayout::from_ifd(*ifd)) {
      (void)layout->chunks(size);
      (void)layout->single_chunk(size);
    }
  }
  return 0;
}
