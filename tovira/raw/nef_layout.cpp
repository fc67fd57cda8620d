/*
 * Compares the byte count of the image's single chunk with its width and height, which shows
 * whether a 12-bit sample takes one and a half bytes or two. The two functions share no state: the
 * first needs only the layout and the maker note, the second also takes samples that are already
 * decoded.
 */
#include "tovira/raw/nef_layout.h"

#include <algorithm>

namespace tovira_raw::nef {

bool is_packed_12bit(const tovira_tiff::image::ImageLayout& layout, const tovira_tiff::Ifd* maker_note,
                     std::uint64_t file_length) {
  if (!maker_note) return false;
  const tovira_tiff::TiffEntry* version = maker_note->entry(1);
  if (!version) return false;
  const bool bytes_type = version->value.get<tovira_tiff::TiffValue::Byte>() ||
                          version->value.get<tovira_tiff::TiffValue::Undefined>();
  const auto bytes = version->as_bytes();
  if (!bytes_type || !bytes || bytes->size() != 4 || (*bytes)[0] != 0 || (*bytes)[1] != 2 ||
      (*bytes)[2] != 0 || (*bytes)[3] != 0)
    return false;
  if (layout.compression != 1 || layout.samples_per_pixel != 1 || layout.bits_per_sample.front() != 12)
    return false;
  const auto chunks = layout.chunks(file_length);
  if (chunks.size() != 1) return false;
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(std::uint64_t{layout.width} * layout.height, 3, &product)) return false;
  // Two samples share three bytes, so 4000 x 3000 pixels must give exactly 36,000,000 / 2 =
  // 18,000,000 bytes; a strip with row padding does not match.
  return chunks[0].byte_count == product / 2;
}

float darkest_sample_black(const tovira_tiff::image::ImageLayout& layout, std::uint64_t file_length,
                           const tovira_tiff::Ifd* maker_note, std::span<const std::uint16_t> samples) {
  // Only the type of entry 150 is tested, not its content: byte, ASCII or undefined data there
  // makes the function return 0.
  bool curve = false;
  if (maker_note)
    if (const tovira_tiff::TiffEntry* e = maker_note->entry(150))
      curve = e->value.get<tovira_tiff::TiffValue::Byte>() || e->value.get<tovira_tiff::TiffValue::Ascii>() ||
              e->value.get<tovira_tiff::TiffValue::Undefined>();
  const auto chunks = layout.chunks(file_length);
  const bool unpacked12 = chunks.size() == 1 && layout.width != 0 && layout.height != 0 &&
                          chunks[0].byte_count == std::uint64_t{layout.width} * layout.height * 2 &&
                          layout.bits_per_sample.front() == 12;
  if (curve || layout.compression != 34713 || layout.samples_per_pixel != 1 || !unpacked12) return 0.0f;
  if (samples.empty()) return 0.0f;
  // A darkest sample of 37 gives 37 and one of 612 gives 200, so a frame without dark areas cannot
  // push the black level up without bound.
  return std::min(static_cast<float>(*std::min_element(samples.begin(), samples.end())), 200.0f);
}

}  // namespace tovira_raw::nef
