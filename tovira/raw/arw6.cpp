// tovira/raw/arw6.cpp -- the ARW6 tile table and the tiles' assembly (see arw6.h).
#include "tovira/raw/arw6.h"

#include <algorithm>

#include "base/memory.h"
#include "tovira/raw/parallel_collect.h"

namespace tovira_raw::arw {

namespace {

using llvc::arw6_corrupt;
using llvc::arw6_unsupported;

// Builds the value from the last byte down to the first, so the bytes 34 12 give 0x1234. Nothing
// checks the range here: the caller must know that at + n lies within b, and n may be at most 8.
std::uint64_t le(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t k = n; k-- > 0;) v = (v << 8) | b[at + k];
  return v;
}

// The comparisons are strict, so tiles that only share an edge do not overlap: with x 0 and width
// 16 beside x 16, the test 16 < 16 fails.
bool overlap(const Arw6Tile& a, const Arw6Tile& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// A tile's bytes run up to the next tile's offset, the last one's to the end of the strip. The
// steps build on each other: the header gives the streams, the residual stream gives a row count,
// and that count sizes the index tables.
RawResult<void> check_tile_structure(std::span<const std::uint8_t> strip, std::span<const Arw6Tile> tiles,
                                     std::size_t i) {
  const std::uint64_t start = tiles[i].offset, end = i + 1 < tiles.size() ? tiles[i + 1].offset : strip.size();
  if (!(start <= end && end <= strip.size())) return std::unexpected(arw6_corrupt("tile outside strip"));
  const auto tile = strip.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
  auto header = llvc::parse_picture_header(tile, tiles[i].width, tiles[i].height);
  if (!header) return std::unexpected(header.error());
  if (header->streams.size() < llvc::kStreamCount) return std::unexpected(llvc::missing_residual_error());
  const llvc::Stream& residual = header->streams[llvc::kResidualStream];
  auto r0 = llvc::first_half_rows(tile, residual.position, residual.index_units, tiles[i].width / 2);
  if (!r0) return std::unexpected(r0.error());
  const std::uint64_t tus = llvc::tu_count(header->vs, *r0 + 2);
  for (const llvc::Stream& s : header->streams)
    if (auto halves = llvc::read_index_table(tile, s, tus); !halves) return std::unexpected(halves.error());
  return {};
}

}  // namespace

RawResult<std::vector<Arw6Tile>> read_arw6_tile_table(std::span<const std::uint8_t> strip, std::uint64_t width,
                                                      std::uint64_t height) {
  if (strip.size() < 4) return std::unexpected(arw6_corrupt("truncated tile table"));
  const std::uint64_t n = le(strip, 0, 4);
  if (n < 1 || n > 16) return std::unexpected(arw6_unsupported("tile count outside 1..=16"));
  std::vector<Arw6Tile> tiles;
  std::uint64_t area_sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Entries of 24 bytes start at byte 8, so entry 1 spans bytes 32 to 55; bytes 4 to 7 are not
    // read. With at most 16 entries, at + 24 cannot wrap.
    const std::size_t at = 8 + 24 * i;
    if (at + 24 > strip.size()) return std::unexpected(arw6_corrupt("truncated tile table"));
    Arw6Tile t{le(strip, at, 8), le(strip, at + 8, 4), le(strip, at + 12, 4), le(strip, at + 16, 4), le(strip, at + 20, 4)};
    if (t.offset >= strip.size()) return std::unexpected(arw6_corrupt("tile offset outside the strip"));
    // Strictly rising offsets leave each tile at least one byte, since a tile ends where the next
    // begins.
    if (i > 0 && t.offset <= tiles.back().offset) return std::unexpected(arw6_corrupt("tile offsets do not increase"));
    if (t.width == 0 || t.height == 0 || t.width % 16 != 0 || t.x % 2 != 0 || t.y % 2 != 0 || t.height % 2 != 0)
      return std::unexpected(arw6_unsupported("tile geometry"));
    // These fields are 32-bit values held in 64 bits, so neither the sums here nor the area below
    // can wrap.
    if (t.x + t.width > width || t.y + t.height > height) return std::unexpected(arw6_corrupt("tile outside the image"));
    const std::uint64_t area = t.width * t.height;
    if (area > (std::uint64_t{1} << 30)) return std::unexpected(RawError::limit("ARW6 tile too large"));
    if (__builtin_add_overflow(area_sum, area, &area_sum)) return std::unexpected(RawError::limit("ARW6 tiles too large"));
    tiles.push_back(t);
  }
  for (std::size_t i = 0; i < tiles.size(); ++i)
    for (std::size_t j = i + 1; j < tiles.size(); ++j)
      if (overlap(tiles[i], tiles[j])) return std::unexpected(arw6_corrupt("tiles overlap"));
  // With every tile inside the image and no two overlapping, equal areas mean each sample is
  // covered exactly once: two 32x32 tiles make 2048, which fills a 64x32 image.
  if (area_sum != width * height) return std::unexpected(arw6_corrupt("tiles do not cover the image"));
  return tiles;
}

RawResult<Samples::U16> decode_arw6_tiles(std::span<const std::uint8_t> strip, std::uint64_t width,
                                                        std::uint64_t height, bool structure_check) {
  auto table = read_arw6_tile_table(strip, width, height);
  if (!table) return std::unexpected(table.error());
  const std::vector<Arw6Tile>& tiles = *table;
  // Stops at the first tile that fails, in table order, and allocates no image.
  if (structure_check) {
    for (std::size_t i = 0; i < tiles.size(); ++i)
      if (auto ok = check_tile_structure(strip, tiles, i); !ok) return std::unexpected(ok.error());
    return Samples::U16{};
  }
  // Tiles cover the image without overlap (checked with the table), so each writes its own
  // samples of the one output.
  Samples::U16 image = Samples::zeroed_u16(static_cast<std::size_t>(width * height));
  // The bool carries nothing: the samples go straight into image, and decoded is only tested for
  // an error.
  auto decoded = collect_early_stop<bool>(tiles.size(), [&](std::size_t i) -> RawResult<bool> {
    if (auto ok = llvc::decode_tile(strip, tiles, i, image, width); !ok) return std::unexpected(ok.error());
    return true;
  });
  if (!decoded) return std::unexpected(decoded.error());
  return image;
}

}  // namespace tovira_raw::arw
