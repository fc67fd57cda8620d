// tovira/raw/arw.cpp -- Sony ARW sample decoders (see arw.h).
#include "tovira/raw/arw.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include "base/format.h"
#include <optional>

#include "base/memory.h"
#include "base/parallel.h"
#include "tovira/raw/tiffraw.h"

namespace tovira_raw::arw {

namespace {

using tovira_tiff::image::ImageChunk;
using tovira_tiff::image::ImageLayout;

std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// One 16-byte block: 11-bit max and min, their 4-bit positions, then 7-bit deltas from bit 30
// on, one for each of the 14 (15 when the positions agree) other values, in order; a delta
// starting at bit 128 or later reads as 0. Writes the 16 values through the tone curve to out[0],
// out[2], ..., out[30]. Without branches: the positions of max and min vary from block to block.
inline void decode_arw2_block(const std::uint8_t* block, const ToneCurveLut& lut, std::uint16_t* out) {
  const std::uint64_t lo = le64(block), hi = le64(block + 8);
  const unsigned __int128 bits = static_cast<unsigned __int128>(hi) << 64 | lo;
  const auto max = static_cast<std::uint32_t>(lo & 0x7FF);
  const auto min = static_cast<std::uint32_t>((lo >> 11) & 0x7FF);
  const auto imax = static_cast<std::uint32_t>((lo >> 22) & 0xF);
  const auto imin = static_cast<std::uint32_t>((lo >> 26) & 0xF);
  const std::uint32_t d = min > max ? 0 : max - min;
  const unsigned shift = d < 128 ? 0 : d < 256 ? 1 : d < 512 ? 2 : d < 1024 ? 3 : 4;
  std::uint32_t delta[16];
  for (unsigned j = 0; j < 14; ++j) delta[j] = static_cast<std::uint32_t>(bits >> (30 + 7 * j)) & 0x7F;
  delta[14] = delta[15] = 0;
  const std::uint32_t separate_min = imin != imax ? 1 : 0;
  std::uint32_t values[16];
  for (std::uint32_t i = 0; i < 16; ++i) {
    // The deltas before value i: one for each earlier value other than max and min.
    const std::uint32_t j = i - (i > imax ? 1 : 0) - (i > imin ? separate_min : 0);
    values[i] = std::min<std::uint32_t>(min + (delta[j] << shift), 2047);
  }
  values[imin] = min;
  values[imax] = max;  // after min: max wins where the positions agree
  for (std::uint32_t i = 0; i < 16; ++i) out[2 * i] = lut[values[i]];
}

// Rows a pool item decodes: about a quarter of a megabyte of output, so that a worker held up
// by the system delays little at the end.
constexpr std::size_t kRunBytes = std::size_t{1} << 18;

struct Unused {};

// An output of `height` rows of `row_samples`, with `task(first_row, rows)` writing every sample
// of runs of whole rows of it on the pool. The output is left unwritten before that, and its
// pages are mapped by the pool's workers together before they decode, so that no two of them
// clear one page.
template <class Task>
Samples::U16 rows_on_pool(std::size_t row_samples, std::size_t height, Task&& task) {
  Samples::U16 out = base::large_uninit_vector<std::uint16_t>(row_samples * height);
  std::uint16_t* const data = out.data();
  const std::size_t row_bytes = std::max<std::size_t>(1, row_samples * sizeof(std::uint16_t));
  const std::size_t run = std::max<std::size_t>(1, kRunBytes / row_bytes);
  base::for_each_into_fresh<Unused>(
      data, out.size() * sizeof(std::uint16_t), (height + run - 1) / run,
      [&](std::size_t r, Unused&) {
        const std::size_t begin = r * run, end = std::min(height, begin + run);
        task(begin,
             std::span<std::uint16_t>(data + begin * row_samples, (end - begin) * row_samples));
        return true;
      });
  return out;
}

}  // namespace

std::vector<std::uint64_t> default_curve_points() { return {8000, 10400, 12900, 14100}; }

bool is_valid_tone_curve(std::span<const std::uint64_t> knees) {
  if (knees.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (knees[i] >= 0x4000) return false;
    if (i > 0 && knees[i] / 4 <= knees[i - 1] / 4) return false;
  }
  return true;
}

ToneCurveLut tone_curve_lut(std::span<const std::uint64_t> knees) {
  std::array<std::uint32_t, 4> k{};
  for (std::size_t i = 0; i < 4; ++i) {
    k[i] = i < knees.size() && knees[i] <= 16379 ? static_cast<std::uint32_t>(knees[i] >> 2) : 4095;
    if (i > 0) k[i] = std::max(k[i - 1], k[i]);
  }
  ToneCurveLut lut{};
  std::uint32_t c = 0;
  for (std::uint32_t i = 1; i < 4096; ++i) {
    unsigned s = 0;
    for (std::uint32_t knee : k) s += knee < i ? 1 : 0;
    c += 1u << s;
    if (i % 2 == 0) lut[i / 2] = static_cast<std::uint16_t>(std::min<std::uint32_t>(c, 16383));
  }
  return lut;
}

void decode_arw2_rows(std::span<std::uint16_t> rows, std::size_t first_row,
                      std::span<const std::uint8_t> strip, std::size_t row_bytes,
                      const ToneCurveLut& lut) {
  if (row_bytes == 0) return;
  const std::size_t count = rows.size() / row_bytes;
  const std::size_t groups = row_bytes / 32;
  for (std::size_t n = 0; n < count; ++n) {
    const std::size_t r = first_row + n;
    std::uint16_t* out = rows.data() + n * row_bytes;
    if (r >= strip.size() / row_bytes) {  // not wholly inside the strip
      std::fill(out, out + row_bytes, std::uint16_t{0});
      continue;
    }
    const std::uint8_t* in = strip.data() + r * row_bytes;
    // A group of 32 bytes gives 32 samples: its first block the even ones, its second the odd.
    for (std::size_t g = 0; g < groups; ++g) {
      decode_arw2_block(in + 32 * g, lut, out + 32 * g);
      decode_arw2_block(in + 32 * g + 16, lut, out + 32 * g + 1);
    }
    // Samples past the last whole group code 0.
    std::fill(out + 32 * groups, out + row_bytes, lut[0]);
  }
}

void unpack_packed12_rows(std::span<std::uint16_t> rows, std::size_t first_row,
                          std::span<const std::uint8_t> strip, std::size_t row_bytes) {
  if (row_bytes < 3) return;
  const std::size_t width = row_bytes / 3 * 2;
  const std::size_t count = rows.size() / width;
  for (std::size_t n = 0; n < count; ++n) {
    const std::size_t r = first_row + n;
    const auto out = rows.subspan(n * width, width);
    if (r >= strip.size() / row_bytes) {
      std::fill(out.begin(), out.end(), std::uint16_t{0});
      continue;
    }
    const auto in = strip.subspan(r * row_bytes, row_bytes);
    for (std::size_t k = 0; 3 * k + 2 < row_bytes && 2 * k + 1 < width; ++k) {
      const std::uint32_t b0 = in[3 * k], b1 = in[3 * k + 1], b2 = in[3 * k + 2];
      out[2 * k] = static_cast<std::uint16_t>(b0 + 256 * (b1 & 0x0F));
      out[2 * k + 1] = static_cast<std::uint16_t>((b1 >> 4) + 16 * b2);
    }
  }
}

Samples::U16 decode_arw2(std::span<const std::uint8_t> strip, std::uint32_t width, std::uint32_t height,
                         const ToneCurveLut& lut) {
  return rows_on_pool(width, height, [&](std::size_t first, std::span<std::uint16_t> rows) {
    decode_arw2_rows(rows, first, strip, width, lut);
  });
}

Samples::U16 decode_packed12(std::span<const std::uint8_t> strip, std::uint32_t width,
                             std::uint32_t height) {
  const std::size_t row_bytes = std::size_t{width} / 2 * 3;
  return rows_on_pool(width, height, [&](std::size_t first, std::span<std::uint16_t> rows) {
    // Rows of an odd width are unpacked a sample short of the output's rows: the rest is zero.
    if (width % 2 != 0) std::fill(rows.begin(), rows.end(), std::uint16_t{0});
    unpack_packed12_rows(rows, first, strip, row_bytes);
  });
}

bool detect_swapped_samples(std::span<const std::uint8_t> bytes, std::uint32_t bits, bool big_endian) {
  if (bits >= 16 || bytes.size() < 2) return big_endian;
  const std::uint32_t limit = bits <= 14 ? 16384 : 32768;
  const std::size_t words = bytes.size() / 2;
  const std::size_t step = std::max<std::size_t>(1, bytes.size() / 131072);
  std::uint64_t n = 0, declared = 0, other = 0;
  for (std::size_t w = 0; w < words; w += step) {
    const std::uint32_t be = (std::uint32_t{bytes[2 * w]} << 8) | bytes[2 * w + 1];
    const std::uint32_t le = (std::uint32_t{bytes[2 * w + 1]} << 8) | bytes[2 * w];
    declared += (big_endian ? be : le) >= limit ? 1 : 0;
    other += (big_endian ? le : be) >= limit ? 1 : 0;
    ++n;
  }
  return declared * 100 > n && other == 0 ? !big_endian : big_endian;
}

namespace {

std::span<const std::uint8_t> chunk_bytes(std::span<const std::uint8_t> file, const ImageChunk& c) {
  const std::uint64_t end = std::min<std::uint64_t>(tiffraw::sat_add(c.offset, c.byte_count), file.size());
  return file.subspan(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(end - c.offset));
}

bool single_sample_tiles(const ImageLayout& layout) {
  return layout.organisation.is_tiles() && layout.samples_per_pixel == 1;
}

}  // namespace

bool is_lossless_quad_tiles(std::span<const std::uint8_t> file, const ImageLayout& layout) {
  if (!single_sample_tiles(layout)) return false;
  // The first tile whose frame header reads decides: a damaged tile ahead of it is one bad tile
  // of this variant, not another variant.
  const auto& tiles = std::get<tovira_tiff::image::Organisation::Tiles>(layout.organisation.data);
  for (const ImageChunk& c : layout.chunks(file.size())) {
    if (c.offset >= file.size()) continue;
    const auto info = ljpeg::frame_info(chunk_bytes(file, c));
    if (!info) continue;
    return info->components == 4 && tiles.tile_width == 2 * info->width &&
           tiles.tile_length == 2 * info->height;
  }
  return false;
}

std::vector<QuadTile> decode_quad_tiles(std::span<const std::uint8_t> file,
                                        std::span<const ImageChunk> tiles) {
  std::vector<std::optional<QuadTile>> slots(tiles.size());
  base::parallel::for_each(tiles.size(), [&](std::size_t i) {
    const ImageChunk& c = tiles[i];
    if (c.offset >= file.size()) {
      slots[i] = QuadTile{c, std::unexpected(RawError::corrupt("tile offset past end of file"))};
      return;
    }
    auto frame = decode_ljpeg_frame(chunk_bytes(file, c), std::uint64_t{c.width} * c.height);
    if (frame) {
      const LjpegImage& f = *frame;
      const bool fits = f.components == 4 && 2 * f.height <= c.height && 2 * f.width <= c.width &&
                        f.samples.size() / 4 >= f.width * f.height;
      if (!fits)
        frame = std::unexpected(RawError::corrupt(base::format("lossless ARW tile: {} samples in a {}\u00D7{}\u00D7{} frame",
                                                              f.samples.size(), f.width, f.height, f.components)));
    }
    slots[i] = QuadTile{c, std::move(frame)};
  });
  std::vector<QuadTile> out;
  out.reserve(slots.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

RawResult<Samples::U16> decode_lossless_tiles(std::span<const std::uint8_t> file,
                                                            const ImageLayout& layout,
                                                            std::uint64_t max_samples) {
  const auto total = tiffraw::read_chunks(file.size(), layout, max_samples);
  if (!total) return std::unexpected(total.error());
  const auto chunks = layout.chunks(file.size());
  Samples::U16 out = Samples::zeroed_u16(static_cast<std::size_t>(*total));
  const std::size_t width = layout.width, height = layout.height;
  std::size_t written = 0;
  // A tile that fails stays black while another tile decodes; only when none does is the first
  // failure in chunk order reported.
  std::optional<RawError> first_error;
  for (const auto& [first, end] : tiffraw::group_chunks(chunks, 1, *total)) {
    auto results = decode_quad_tiles(file, std::span(chunks).subspan(first, end - first));
    for (auto& r : results) {
      if (!r.frame) {
        if (!first_error) first_error = std::move(r.frame.error());
        continue;
      }
      const LjpegImage& f = *r.frame;
      const std::size_t x = r.chunk.x, y = r.chunk.y;
      for (std::size_t j = 0; j < f.height; ++j) {
        for (std::size_t i = 0; i < f.width; ++i) {
          const std::size_t k = j * f.width + i;
          for (std::size_t q = 0; q < 4; ++q) {
            const std::size_t col = x + 2 * i + (q & 1), row = y + 2 * j + (q >> 1);
            if (col < width && row < height) out[row * width + col] = f.samples[4 * k + q];
          }
        }
      }
      ++written;
    }
  }
  if (written == 0) return std::unexpected(first_error ? std::move(*first_error) : no_decodable_tiles_error());
  return out;
}

RawError strip_outside_file_error() { return RawError::corrupt("raw strip outside file"); }
RawError no_decodable_tiles_error() { return RawError::corrupt("no decodable tiles"); }

}  // namespace tovira_raw::arw
