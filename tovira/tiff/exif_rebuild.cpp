/*
 * Parses each needed block as a TIFF stream of its own, copies the first directory's entries into
 * builders, hangs the Exif and GPS builders under the main one and writes the result as one
 * stream. Only a failure of the main block or of the writing gives none.
 */
#include "tovira/tiff/exif_rebuild.h"

#include <algorithm>
#include <array>

namespace tovira_tiff::exif {
namespace {

constexpr std::uint16_t kExifPointer = 34665;
constexpr std::uint16_t kGpsPointer = 34853;

// Tags that hold offsets into the source block or the maker note: meaningless once the
// directory is written elsewhere, and the pointers are written anew from the children.
constexpr std::array<std::uint16_t, 9> kDropped = {273, 279, 330, 513, 514,
                                                   34665, 34853, 37500, 40965};

}  // namespace

writer::IfdBuilder copy_entries(std::span<const TiffEntry> entries) {
  writer::IfdBuilder b;
  for (const auto& e : entries) {
    if (std::find(kDropped.begin(), kDropped.end(), e.tag) != kDropped.end()) continue;
    // Keyed by tag, so when a directory repeats a tag the last entry wins.
    b.entries.insert_or_assign(e.tag, e.value);
  }
  return b;
}

std::optional<Ifd> cmt_first_ifd(const CmtBlocks& blocks, std::size_t n) {
  if (n >= blocks.size() || !blocks[n]) return std::nullopt;
  auto tiff = parse_tiff(*blocks[n], TiffLimits::standard());
  if (!tiff || tiff->ifds.empty()) return std::nullopt;
  return std::move(tiff->ifds.front());
}

std::optional<std::vector<std::uint8_t>> rebuild_exif(const CmtBlocks& blocks) {
  if (!blocks[0]) return std::nullopt;
  const auto main = parse_tiff(*blocks[0], TiffLimits::standard());
  if (!main || main->ifds.empty()) return std::nullopt;

  writer::IfdBuilder ifd0 = copy_entries(main->ifds.front().entries);
  // A missing or unreadable child block is left out and the rest is still written.
  if (const auto exif = cmt_first_ifd(blocks, 1)) {
    ifd0.children.insert_or_assign(kExifPointer, copy_entries(exif->entries));
  }
  if (const auto gps = cmt_first_ifd(blocks, 3)) {
    ifd0.children.insert_or_assign(kGpsPointer, copy_entries(gps->entries));
  }
  // Child entries are written in the main block's byte order too, whatever order their own blocks
  // used.
  const writer::WriteOptions options{main->big_endian, false};
  auto written = writer::write_tiff(options, std::span<const writer::IfdBuilder>(&ifd0, 1));
  if (!written) return std::nullopt;
  return std::move(*written);
}

}  // namespace tovira_tiff::exif
