/*
 * Turns an Epson raw held in a TIFF container into a RawImage. decode parses the directories, lets
 * find_raw_ifd pick the one whose strip length matches the packed layout, and takes black levels
 * and crop from the maker note when they pass their checks. It then unpacks the strip and
 * estimates the white level from the samples. An unusable maker note leaves the defaults in place,
 * while a missing raw directory, CFA pattern or strip ends decoding with an error.
 */
#include "tovira/raw/erf.h"

#include <algorithm>
#include <cstring>

#include "base/memory.h"
#include "tovira/raw/detect.h"
#include "tovira/raw/shared_read.h"
#include "tovira/raw/levels.h"
#include "tovira/raw/tiffraw.h"
#include "tovira/tiff/image.h"

namespace tovira_raw::erf {

const tovira_tiff::Ifd* find_raw_ifd(const tovira_tiff::Tiff& tiff, std::uint64_t file_length) {
  if (upper_make(tiff).find("EPSON") == std::string::npos) return nullptr;
  for (const tovira_tiff::Ifd* ifd : tiff.all_ifds()) {
    auto layout = tovira_tiff::image::ImageLayout::from_ifd(*ifd);
    if (!layout) continue;
    if (layout->photometric != 32803 || layout->compression != 32769 ||
        layout->bits_per_sample.front() != 12)
      continue;
    // Rows must hold whole groups of ten samples, which also makes the division below exact: 3010
    // samples take 3010 * 8 / 5 = 4816 bytes.
    if (layout->width == 0 || layout->width % 10 != 0) continue;
    const auto chunks = layout->chunks(file_length);
    if (chunks.size() != 1) continue;
    const std::uint64_t row_bytes = std::uint64_t{layout->width} * 8 / 5;
    std::uint64_t expected = 0;
    // A product beyond 64 bits skips the directory instead of wrapping to a size that might match
    // by chance.
    if (__builtin_mul_overflow(row_bytes, std::uint64_t{layout->height}, &expected)) continue;
    if (chunks[0].byte_count == expected) return ifd;
  }
  return nullptr;
}

void unpack_12bit(std::span<const std::uint8_t> strip, std::span<std::uint16_t> out) {
  // The smaller block count bounds both pointers: a 40-byte strip gives at most 2 blocks, or 20
  // samples, and its last 8 bytes are ignored. Output past the last block is left as it was.
  const std::size_t blocks = std::min(strip.size() / 16, out.size() / 10);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::uint8_t* p = strip.data() + 16 * b;
    std::uint16_t* o = out.data() + 10 * b;
    // Three bytes make two samples, high bits first: AB CD EF gives 0xABC and 0xDEF. The sixteenth
    // byte of the block is never read.
    for (int g = 0; g < 5; ++g, p += 3) {
      *o++ = static_cast<std::uint16_t>((p[0] << 4) | (p[1] >> 4));
      *o++ = static_cast<std::uint16_t>(((p[1] & 15) << 8) | p[2]);
    }
  }
}

}  // namespace tovira_raw::erf


namespace tovira_raw::erf {

namespace {

// The Epson maker-note directory: the first Exif MakerNote in directory order, starting
// "EPSON\0", read at its value offset + 8 with offsets relative to the file.
std::optional<tovira_tiff::Ifd> epson_maker_ifd(const tovira_tiff::Tiff& tiff,
                                                std::span<const std::uint8_t> file) {
  for (const tovira_tiff::Ifd* ifd : tiff.all_ifds()) {
    if (!ifd->exif) continue;
    const tovira_tiff::TiffEntry* note = ifd->exif->entry(37500);
    // The first directory with an Exif block decides; later ones are not tried when its note is
    // absent or starts differently.
    if (!note) return std::nullopt;
    const std::uint64_t at = note->offset;
    if (at > file.size() || file.size() - at < 6 || std::memcmp(file.data() + at, "EPSON\0", 6) != 0)
      return std::nullopt;
    tovira_tiff::TiffLimits limits;
    limits.max_ifds = 1;
    limits.max_depth = 0;
    limits.follow_children = false;
    auto parsed = tovira_tiff::parse_ifd_at(file, at + 8, tiff.big_endian, 0, false, limits);
    if (!parsed) return std::nullopt;
    return std::move(parsed->ifd);
  }
  return std::nullopt;
}

}  // namespace

RawResult<RawImage> decode(std::span<const std::uint8_t> file, bool metadata_only,
                           const RawDecodeLimits& limits) {
  auto parsed = tovira_tiff::parse_tiff(file, raw_tiff_limits());
  if (!parsed) return std::unexpected(RawError::tiff(std::move(parsed).error()));
  const tovira_tiff::Tiff& tiff = *parsed;
  if (tiff.ifds.empty()) return std::unexpected(RawError::corrupt("Erf TIFF without IFDs"));
  const tovira_tiff::Ifd* raw = find_raw_ifd(tiff, file.size());
  if (!raw) return std::unexpected(RawError::unsupported("Erf raw image not found"));
  auto layout = tovira_tiff::image::ImageLayout::from_ifd(*raw);
  if (!layout) return std::unexpected(RawError::tiff(std::move(layout).error()));
  const std::uint64_t w = layout->width, h = layout->height, pixels = w * h;
  if (pixels < 1 || pixels > limits.sample_bound()) return std::unexpected(RawError::limit("image too large"));

  auto cfa = plain_2x2_pattern(*raw);
  if (!cfa) return std::unexpected(RawError::unsupported("Erf raw without a 2x2 CFAPattern"));

  RawImage img;
  img.cfa = std::move(cfa);
  img.width = w;
  img.height = h;
  img.active_area = {0, 0, w, h};
  img.crop = {0, 0, w, h};
  if (auto note = epson_maker_ifd(tiff, file)) {
    if (const tovira_tiff::TiffEntry* e = note->entry(0x401)) {
      const auto v = e->to_u64_vec();
      // The four levels fill a 2x2 cell, and each must lie below the 12-bit maximum of 4095.
      // Otherwise black keeps its default.
      if (v.size() == 4 && e->value.len() == 4 &&
          std::all_of(v.begin(), v.end(), [](std::uint64_t x) { return x <= 4094; })) {
        img.black = CellLevels{{static_cast<float>(v[0]), static_cast<float>(v[1]),
                                static_cast<float>(v[2]), static_cast<float>(v[3])},
                               {}, {}, 2, 2};
      }
    }
    const std::uint64_t cw = note->get_u32(523).value_or(0), ch = note->get_u32(524).value_or(0);
    // The crop needs its fixed margin of 20 columns and 12 rows inside the image: with w = 3040,
    // cw may be at most 3020.
    if (cw != 0 && ch != 0 && cw + 20 <= w && ch + 12 <= h) img.crop = {20, 12, cw, ch};
  }

  const auto chunks = layout->chunks(file.size());
  if (auto outside = tiffraw::check_data_offsets(*layout, file.size()); !outside)
    return std::unexpected(outside.error());
  // The offset is tested first so that the subtraction cannot wrap; the subspan below relies on
  // both bounds.
  if (chunks.empty() || chunks[0].offset >= file.size() ||
      chunks[0].byte_count > file.size() - chunks[0].offset)
    return std::unexpected(RawError::corrupt("Erf strip outside file"));
  Samples::U16 samples = Samples::zeroed_u16(pixels);
  unpack_12bit(file.subspan(chunks[0].offset, chunks[0].byte_count), samples);
  // The estimate needs the samples, so the strip is unpacked even for metadata_only, and clearing
  // them has to come afterwards.
  img.white = {shared::estimate_white_level(samples, 12).second};
  if (metadata_only) samples.clear();
  img.samples = Samples{std::move(samples)};
  img.camera = CameraId::from_ifd(tiff.ifds.front());
  img.bits_per_sample = 12;
  img.orientation = orientation_of(tiff.ifds.front());
  img.format = RawFormat::Erf;
  if (auto ok = img.validate(metadata_only); !ok) return std::unexpected(std::move(ok).error());
  return img;
}

}  // namespace tovira_raw::erf
