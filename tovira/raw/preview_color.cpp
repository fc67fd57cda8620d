/*
 * Derives colour settings from the metadata of a raw file held in memory, without decoding pixels.
 * raw_preview_color_space first tries the bytes as TIFF and turns to the CR3 boxes when that
 * fails, then asks the maker notes before the general Exif tags. sony_dro takes a similar route to
 * the maker note but reads another tag. A lookup that finds nothing ends in an unknown value, and
 * no state is kept between calls.
 */
#include "tovira/raw/preview_color.h"

#include <optional>
#include <string>

#include "tovira/metadata/cr3.h"
#include "tovira/raw/cr3.h"
#include "tovira/raw/detect.h"
#include "tovira/tiff/maker_note.h"
#include "tovira/tiff/tiff.h"

namespace tovira_raw {
namespace {

std::string camera_make_upper(const tovira_tiff::Tiff& tiff) {
  std::string make;
  if (const auto* e = tiff.ifds.front().entry(271))
    if (auto text = e->to_string()) make = *text;
  for (char& c : make)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return make;
}

// Exif stores the note as UNDEFINED, one byte per element, so the entry's count serves as its
// length in bytes. The parser receives the whole file plus an offset, not a cut-out slice.
std::optional<tovira_tiff::MakerNote> exif_maker_note(std::span<const std::uint8_t> file,
                                              const tovira_tiff::Tiff& tiff,
                                              const tovira_tiff::Ifd& exif) {
  const tovira_tiff::TiffEntry* e = exif.entry(37500);
  if (!e) return std::nullopt;
  return tovira_tiff::parse_maker_note(file, e->offset, e->count(), tiff.big_endian);
}

// 1 -> sRGB, 2 -> Adobe RGB in the maker-note tag; none otherwise.
std::optional<std::uint8_t> maker_space(const tovira_tiff::Ifd& ifd, std::uint16_t tag) {
  const auto v = ifd.get_u16(tag);
  if (v == 1) return kPreviewSrgb;
  if (v == 2) return kPreviewAdobeRgb;
  return std::nullopt;
}

// Searching from position 0 can match only at the start. Prefixes must be upper case, because
// camera_make_upper has folded the make.
bool text_starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::uint8_t cr3_space(std::span<const std::uint8_t> file) {
  const auto boxes = tovira_metadata::container::read_cr3(file);
  if (!boxes) return kPreviewSpaceUnknown;
  // Block 2 outranks block 1: its tag 180 can name either space, while the Exif value decides only
  // when it is 1.
  if (auto maker = cr3::cmt_block_ifd(file, boxes->cmt, 2))
    if (auto s = maker_space(*maker, 180)) return *s;
  if (auto exif = cr3::cmt_block_ifd(file, boxes->cmt, 1))
    if (exif->get_u64(40961) == 1u) return kPreviewSrgb;
  return kPreviewSpaceUnknown;
}

}  // namespace

std::uint8_t raw_preview_color_space(std::span<const std::uint8_t> file) {
  auto tiff = tovira_tiff::parse_tiff(file, raw_tiff_limits());
  if (!tiff) return cr3_space(file);
  const std::string make = camera_make_upper(*tiff);
  const tovira_tiff::Ifd* exif = nullptr;
  for (const tovira_tiff::Ifd* ifd : tiff->all_ifds())
    if (ifd->exif) {
      exif = ifd->exif.get();
      break;
    }
  if (!exif) return kPreviewSpaceUnknown;
  // This runs before the DNGVersion test below, so a DNG with a Nikon make can still be answered
  // from its maker note, whereas a Canon one cannot.
  if (text_starts_with(make, "NIKON"))
    if (auto note = exif_maker_note(file, *tiff, *exif))
      if (auto s = maker_space(note->ifd, 30)) return *s;
  if (tiff->ifds.front().contains(50706)) return kPreviewSpaceUnknown;
  if (text_starts_with(make, "CANON"))
    if (auto note = exif_maker_note(file, *tiff, *exif))
      if (auto s = maker_space(note->ifd, 180)) return *s;
  const auto space = exif->get_u64(40961);
  if (space == 1u) return kPreviewSrgb;
  // Exif's 65535 means uncalibrated and names no space by itself; only the interoperability index
  // R03 settles it as Adobe RGB.
  if (space && *space >= 65535) {
    if (exif->interop)
      if (auto index = exif->interop->get_bytes(1))
        if (index->size() > 2 && (*index)[0] == 'R' && (*index)[1] == '0' && (*index)[2] == '3')
          return kPreviewAdobeRgb;
  }
  return kPreviewSpaceUnknown;
}

namespace preview {

std::uint8_t sony_dro(std::span<const std::uint8_t> file) {
  constexpr std::uint8_t kUnknown = 2;
  auto tiff = tovira_tiff::parse_tiff(file, raw_tiff_limits());
  if (!tiff || !text_starts_with(camera_make_upper(*tiff), "SONY")) return kUnknown;
  const tovira_tiff::Ifd* exif = tiff->exif_ifd();
  if (!exif) return kUnknown;
  const auto note = exif_maker_note(file, *tiff, *exif);
  if (!note) return kUnknown;
  const auto v = note->ifd.get_u64(45093);
  if (!v) return kUnknown;
  if (*v == 0) return 0;
  // Values between the listed groups stay unknown: 3, 8 and 23 give 1, but 4, 13 and 24 give 2.
  if (*v == 1 || *v == 2 || *v == 3 || (*v >= 8 && *v <= 12) || (*v >= 16 && *v <= 23)) return 1;
  return kUnknown;
}

}  // namespace preview

}  // namespace tovira_raw
