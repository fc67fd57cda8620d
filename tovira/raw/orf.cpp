/*
 * Follows the TIFF directories down to the Olympus maker note and from there to one of its
 * sub-directories, and separately reads the CFA pattern from Exif. image_processing_ifd needs the
 * note that maker_note_ifd returns, because the note's byte order and base locate the
 * sub-directory. Missing or malformed data gives nullopt, not an error.
 */
#include "tovira/raw/orf.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "tovira/raw/detect.h"

namespace tovira_raw::orf {

std::optional<tovira_tiff::MakerNote> maker_note_ifd(std::span<const std::uint8_t> file,
                                                     const tovira_tiff::Tiff& tiff) {
  for (const tovira_tiff::Ifd* ifd : tiff.all_ifds()) {
    if (!ifd->exif) continue;
    const tovira_tiff::TiffEntry* note = ifd->exif->entry(37500);
    // The first Exif directory settles the search: if it has no note, later directories are not
    // tried.
    if (!note) return std::nullopt;
    std::uint64_t length = note->count();
    if (note->value.get<tovira_tiff::TiffValue::Ascii>()) ++length;
    return tovira_tiff::parse_maker_note(file, note->offset, length, tiff.big_endian);
  }
  return std::nullopt;
}

std::optional<tovira_tiff::Ifd> image_processing_ifd(std::span<const std::uint8_t> file,
                                                     const tovira_tiff::MakerNote& note,
                                                     std::uint16_t tag) {
  const tovira_tiff::TiffEntry* entry = note.ifd.entry(tag);
  if (!entry) return std::nullopt;
  std::uint64_t start = 0;
  // Here the directory is the entry's own data, so its offset is used without adding the base. In
  // the other branch a value of 0x500 with a base of 0x100 gives 0x600, and a sum that overflows
  // is refused.
  if (entry->value.get<tovira_tiff::TiffValue::Byte>() ||
      entry->value.get<tovira_tiff::TiffValue::Undefined>()) {
    start = entry->offset;
  } else {
    const auto value = entry->get_u64(0);
    if (!value || __builtin_add_overflow(*value, note.base, &start)) return std::nullopt;
  }
  const tovira_tiff::TiffLimits limits = single_ifd_limits();
  auto parsed =
      tovira_tiff::parse_ifd_at(file, start, note.big_endian, note.base, false, limits);
  if (!parsed) return std::nullopt;
  return std::move(parsed->ifd);
}

std::optional<CfaPattern> cfa_pattern(const tovira_tiff::Tiff& tiff) {
  const tovira_tiff::Ifd* exif = tiff.exif_ifd();
  if (!exif) return std::nullopt;
  const tovira_tiff::TiffEntry* entry = exif->entry(41730);
  if (!entry) return std::nullopt;
  const auto bytes = entry->as_bytes();
  if (!bytes || bytes->size() != 8) return std::nullopt;
  const auto is_two = [](std::uint8_t a, std::uint8_t b) {
    return (a == 2 && b == 0) || (a == 0 && b == 2);
  };
  if (!is_two((*bytes)[0], (*bytes)[1]) || !is_two((*bytes)[2], (*bytes)[3])) return std::nullopt;
  struct Known {
    std::array<std::uint8_t, 4> colors;
    std::string_view name;
  };
  static constexpr std::array<Known, 4> kKnown = {{
      {{0, 1, 1, 2}, "RGGB"}, {{1, 0, 2, 1}, "GRBG"}, {{1, 2, 0, 1}, "GBRG"}, {{2, 1, 1, 0}, "BGGR"}}};
  // Codes 0, 1 and 2 are red, green and blue, so the bytes 2 0 2 0 1 0 2 1 give GRBG.
  for (const Known& k : kKnown)
    if (std::equal(k.colors.begin(), k.colors.end(), bytes->begin() + 4))
      return CfaPattern::from_name(k.name);
  return std::nullopt;
}

}  // namespace tovira_raw::orf
