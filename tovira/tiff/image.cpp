/*
 * Turns the tags of one directory into a layout and computes from it where each strip or tile
 * lies. from_ifd checks and clamps the values; the other methods work from the fields alone. The
 * grid methods build on one another: chunk size gives chunks across and down, their product the
 * chunks per plane, and that times the planes the expected count. chunks places the stored offsets
 * on this grid and fills in missing byte counts.
 */
#include "tovira/tiff/image.h"

#include <algorithm>
#include <limits>

namespace tovira_tiff::image {
namespace {

constexpr std::uint16_t kNewSubfileType = 254;
constexpr std::uint16_t kImageWidth = 256;
constexpr std::uint16_t kImageLength = 257;
constexpr std::uint16_t kBitsPerSample = 258;
constexpr std::uint16_t kCompression = 259;
constexpr std::uint16_t kPhotometric = 262;
constexpr std::uint16_t kStripOffsets = 273;
constexpr std::uint16_t kSamplesPerPixel = 277;
constexpr std::uint16_t kRowsPerStrip = 278;
constexpr std::uint16_t kStripByteCounts = 279;
constexpr std::uint16_t kPlanarConfig = 284;
constexpr std::uint16_t kPredictor = 317;
constexpr std::uint16_t kTileWidth = 322;
constexpr std::uint16_t kTileLength = 323;
constexpr std::uint16_t kTileOffsets = 324;
constexpr std::uint16_t kTileByteCounts = 325;
constexpr std::uint16_t kSampleFormat = 339;

// Saturates instead of wrapping, so a width of 2^32 becomes 4294967295 and not 0, which would undo
// the earlier zero check.
std::uint32_t clamp32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu));
}

// Adds one for a remainder instead of computing a + b - 1, which could wrap; 100 by 32 gives 3 + 1
// = 4. b must not be 0.
std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

std::expected<ImageLayout, TiffError> ImageLayout::from_ifd(const Ifd& ifd) {
  const auto width = ifd.get_u64(kImageWidth);
  if (!width) return std::unexpected(TiffError::missing_tag(kImageWidth));
  const auto height = ifd.get_u64(kImageLength);
  if (!height) return std::unexpected(TiffError::missing_tag(kImageLength));
  if (*width == 0 || *height == 0) return std::unexpected(TiffError::invalid("zero image dimension"));

  ImageLayout l;
  l.width = clamp32(*width);
  l.height = clamp32(*height);
  l.samples_per_pixel = std::max<std::uint16_t>(ifd.get_u16(kSamplesPerPixel).value_or(1), 1);
  if (const auto bits = ifd.get_u64_vec(kBitsPerSample)) {
    for (const std::uint64_t b : *bits) {
      l.bits_per_sample.push_back(static_cast<std::uint16_t>(std::min<std::uint64_t>(b, 0xFFFF)));
    }
  }
  if (l.bits_per_sample.empty()) l.bits_per_sample = {1};
  l.planar_config = ifd.get_u16(kPlanarConfig).value_or(1);

  // A tile width selects tiles and makes the tile length required; offsets and counts may still
  // come from the strip tags.
  if (const auto tw = ifd.get_u64(kTileWidth)) {
    const auto tl = ifd.get_u64(kTileLength);
    if (!tl) return std::unexpected(TiffError::missing_tag(kTileLength));
    if (*tw == 0 || *tl == 0) return std::unexpected(TiffError::invalid("zero tile size"));
    auto offsets = ifd.get_u64_vec(kTileOffsets);
    if (!offsets) offsets = ifd.get_u64_vec(kStripOffsets);
    if (!offsets) return std::unexpected(TiffError::missing_tag(kTileOffsets));
    auto counts = ifd.get_u64_vec(kTileByteCounts);
    if (!counts) counts = ifd.get_u64_vec(kStripByteCounts);
    if (!counts) return std::unexpected(TiffError::missing_tag(kTileByteCounts));
    l.offsets = std::move(*offsets);
    l.byte_counts = std::move(*counts);
    l.organisation.data = Organisation::Tiles{clamp32(*tw), clamp32(*tl)};
  } else {
    auto offsets = ifd.get_u64_vec(kStripOffsets);
    if (!offsets) return std::unexpected(TiffError::missing_tag(kStripOffsets));
    l.offsets = std::move(*offsets);
    // Strips may lack byte counts: with an empty list, chunks infers every size.
    l.byte_counts = ifd.get_u64_vec(kStripByteCounts).value_or(std::vector<std::uint64_t>{});
    std::uint32_t rows = ifd.get_u32(kRowsPerStrip).value_or(l.height);
    // The height is at least 1 here, so the clamp's bounds are in order. A stored 0 becomes 1, and
    // a value above the height means one strip for the whole image.
    rows = std::clamp<std::uint32_t>(rows, 1, l.height);
    l.organisation.data = Organisation::Strips{rows};
  }

  l.compression = ifd.get_u16(kCompression).value_or(1);
  l.photometric = ifd.get_u16(kPhotometric).value_or(1);
  l.predictor = ifd.get_u16(kPredictor).value_or(1);
  l.sample_format = ifd.get_u16(kSampleFormat).value_or(1);
  l.subfile_type = ifd.get_u32(kNewSubfileType).value_or(0);
  return l;
}

std::uint32_t ImageLayout::chunk_width() const {
  if (const auto* t = std::get_if<Organisation::Tiles>(&organisation.data)) return t->tile_width;
  return width;
}

std::uint32_t ImageLayout::chunk_height() const {
  if (const auto* t = std::get_if<Organisation::Tiles>(&organisation.data)) return t->tile_length;
  return std::get<Organisation::Strips>(organisation.data).rows_per_strip;
}

std::uint32_t ImageLayout::chunks_across() const {
  if (const auto* t = std::get_if<Organisation::Tiles>(&organisation.data)) {
    return ceil_div(width, std::max<std::uint32_t>(t->tile_width, 1));
  }
  return 1;
}

std::uint32_t ImageLayout::chunks_down() const {
  return ceil_div(height, std::max<std::uint32_t>(chunk_height(), 1));
}

std::uint64_t ImageLayout::chunks_per_plane() const {
  return std::uint64_t{chunks_across()} * chunks_down();
}

std::uint64_t ImageLayout::planes() const { return planar_config == 2 ? samples_per_pixel : 1; }

std::uint64_t ImageLayout::expected_chunk_count() const {
  const std::uint64_t per = chunks_per_plane();
  const std::uint64_t p = planes();
  // Dividing the limit by p detects overflow before the multiplication can wrap.
  if (p != 0 && per > std::numeric_limits<std::uint64_t>::max() / p) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return per * p;
}

std::vector<ImageChunk> ImageLayout::chunks(std::uint64_t data_len) const {
  // Keeping n within both the offsets and the grid makes offsets[j] valid and j / per_plane less
  // than the plane count, which fits 16 bits.
  const std::uint64_t n =
      std::min({std::uint64_t{offsets.size()}, expected_chunk_count(), data_len});
  std::vector<ImageChunk> out;
  if (n == 0) return out;

  // One absent or zero count among the first n chunks calls for the sorted offsets; otherwise the
  // copy and sort are skipped.
  bool infer = false;
  for (std::uint64_t j = 0; j < n && !infer; ++j) {
    infer = j >= byte_counts.size() || byte_counts[j] == 0;
  }
  std::vector<std::uint64_t> sorted;
  if (infer) {
    sorted = offsets;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  }

  const std::uint64_t per_plane = std::max<std::uint64_t>(chunks_per_plane(), 1);
  const std::uint32_t across = std::max<std::uint32_t>(chunks_across(), 1);
  const std::uint32_t cw = chunk_width();
  const std::uint32_t ch = chunk_height();
  const bool tiles = organisation.is_tiles();
  out.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t j = 0; j < n; ++j) {
    ImageChunk c;
    c.index = j;
    c.plane = static_cast<std::uint16_t>(j / per_plane);
    // With 3 tiles across and 2 down, j = 10 falls in plane 1 with k = 4, so column 1, row 1.
    const std::uint64_t k = j % per_plane;
    c.x = static_cast<std::uint32_t>(k % across) * cw;
    c.y = static_cast<std::uint32_t>(k / across) * ch;
    c.width = cw;
    // Edge tiles keep their full size, but the last strip is cut: height 100 with 32 rows per
    // strip gives y = 96 and 4 rows.
    c.height = tiles ? ch : std::min(ch, height - c.y);
    c.offset = offsets[j];
    if (j < byte_counts.size() && byte_counts[j] != 0) {
      c.byte_count = byte_counts[j];
    } else {
      // Takes the next strictly larger offset as the end, so chunks sharing an offset get the same
      // size. Offsets 100, 300, 200 in 1000 bytes give sizes 100, 700, 100.
      const auto it = std::upper_bound(sorted.begin(), sorted.end(), c.offset);
      const std::uint64_t end = it == sorted.end() ? data_len : *it;
      c.byte_count = c.offset > end ? 0 : end - c.offset;
    }
    out.push_back(c);
  }
  return out;
}

std::optional<ImageChunk> ImageLayout::single_chunk(std::uint64_t data_len) const {
  // Counted without data_len, so a very short buffer cannot make an image of several chunks pass
  // for one.
  if (std::min(std::uint64_t{offsets.size()}, expected_chunk_count()) != 1) return std::nullopt;
  const auto all = chunks(data_len);
  if (all.empty()) return std::nullopt;
  return all.front();
}

}  // namespace tovira_tiff::image
