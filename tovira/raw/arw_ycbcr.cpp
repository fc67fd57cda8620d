// tovira/raw/arw_ycbcr.cpp -- tiled Sony YCbCr raws into RGB.
#include "tovira/raw/arw_ycbcr.h"

#include <algorithm>
#include <cmath>

#include "base/memory.h"
#include "tovira/raw/chunks.h"
#include "tovira/raw/parallel_collect.h"
#include "tovira/raw/tiffraw.h"

namespace tovira_raw::arw {

namespace {

using tovira_tiff::image::ImageChunk;
using tovira_tiff::image::ImageLayout;

// The offset must not lie past the end of the file, or the subtraction wraps; both callers test it
// first. A byte count that runs over is cut: offset 900 and count 300 in a 1000-byte file give 100
// bytes.
std::span<const std::uint8_t> ycbcr_chunk_bytes(std::span<const std::uint8_t> file, const ImageChunk& c) {
  const std::uint64_t end = std::min<std::uint64_t>(tiffraw::sat_add(c.offset, c.byte_count), file.size());
  return file.subspan(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(end - c.offset));
}

// The defaults, the Rec. 601 luma weights and a chroma zero of 16384, stay in force for whichever
// tag is absent.
struct Conversion {
  double kr = 0.299, kg = 0.587, kb = 0.114;
  double cb_zero = 16384, cr_zero = 16384;
};

RawResult<Conversion> read_conversion(const tovira_tiff::Ifd& raw) {
  Conversion conv;
  // Presence is tested apart from reading, so a tag that is there but malformed is an error and
  // does not fall back to the defaults.
  if (raw.contains(529)) {
    const auto k = raw.get_f64_vec(529);
    if (!k || k->size() != 3) return std::unexpected(RawError::corrupt("YCbCr coefficients"));
    // Limits strictly between 0 and 1 keep kg usable as the divisor in convert_tile; the sum may
    // miss 1 by 0.001 for rounding in the file.
    const auto ok = [](double v) { return std::isfinite(v) && v > 0 && v < 1; };
    if (!ok((*k)[0]) || !ok((*k)[1]) || !ok((*k)[2]) || std::abs((*k)[0] + (*k)[1] + (*k)[2] - 1) > 0.001)
      return std::unexpected(RawError::corrupt("invalid YCbCr coefficients"));
    conv.kr = (*k)[0], conv.kg = (*k)[1], conv.kb = (*k)[2];
  }
  if (raw.contains(532)) {
    const auto r = raw.get_f64_vec(532);
    if (!r || r->size() != 6) return std::unexpected(RawError::corrupt("YCbCr reference levels"));
    const auto& v = *r;
    const bool in_range = std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x) && x >= 0 && x <= 65535; });
    // Luma must span 0 to 16383, because convert_tile uses it unscaled. Each chroma pair must hold
    // two equal values, which then serve as that channel's zero point.
    if (!in_range || v[0] != 0 || v[1] != 16383 || v[2] != v[3] || v[4] != v[5])
      return std::unexpected(RawError::unsupported("Sony YCbCr reference levels"));
    conv.cb_zero = v[2], conv.cr_zero = v[4];
  }
  return conv;
}

// Strong chroma can push a channel below 0 or above 65535, so the value is clamped before the
// cast.
std::uint16_t to_sample(double v) {
  return static_cast<std::uint16_t>(std::clamp(std::round(v), 0.0, 65535.0));
}

void convert_tile(Samples::U16& out, std::uint64_t image_w, std::uint64_t image_h,
                  const YCbCrTile& tile, const Conversion& k) {
  const SubsampledImage& f = tile.frame;
  const std::uint64_t x0 = tile.chunk.x, y0 = tile.chunk.y, w = f.width, v = f.v;
  // Edge tiles may reach past the image, and only the inside part is written: a 512-wide tile at x
  // 4608 of a 5000-wide image gives 392 columns. The comparison before each subtraction prevents
  // wrapping.
  const std::uint64_t rows = y0 < image_h ? std::min<std::uint64_t>(f.height, image_h - y0) : 0;
  const std::uint64_t cols = x0 < image_w ? std::min<std::uint64_t>(w, image_w - x0) : 0;
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < cols; ++c) {
      const double y = f.luma[r * w + c];
      // Chroma rows are w / 2 wide and each sample is repeated, not interpolated, over two columns
      // and v rows. With w 512 and v 2, row 5 column 7 reads 2 * 256 + 3 = 515.
      const std::size_t ci = (r / v) * (w / 2) + c / 2;
      const double cb = f.first_chroma[ci] - k.cb_zero, cr = f.second_chroma[ci] - k.cr_zero;
      // Green is solved from y = kr * red + kg * green + kb * blue, so it needs red and blue
      // before clamping. With the default weights, y 8000, cr 1000 and cb 0 give red 9402, blue
      // 8000 and green 7286.
      const double red = y + (2 - 2 * k.kr) * cr, blue = y + (2 - 2 * k.kb) * cb;
      const double green = (y - k.kr * red - k.kb * blue) / k.kg;
      const std::size_t at = static_cast<std::size_t>(((y0 + r) * image_w + (x0 + c)) * 3);
      out[at] = to_sample(red);
      out[at + 1] = to_sample(green);
      out[at + 2] = to_sample(blue);
    }
  }
}

}  // namespace

RawResult<std::vector<YCbCrTile>> decode_ycbcr_tiles(std::span<const std::uint8_t> file,
                                                     std::span<const ImageChunk> tiles) {
  return collect_early_stop<YCbCrTile>(tiles.size(), [&](std::size_t i) -> RawResult<YCbCrTile> {
    const ImageChunk& c = tiles[i];
    // This must come before ycbcr_chunk_bytes, which relies on it.
    if (c.offset >= file.size()) return std::unexpected(RawError::corrupt("YCbCr tile outside file"));
    // Three samples per pixel is the most a tile may need, as 786432 for 512 x 512; saturation
    // keeps huge dimensions from wrapping to a small budget.
    const std::uint64_t budget = tiffraw::sat_mul(tiffraw::sat_mul(c.width, c.height), 3);
    auto frame = ljpeg::decode_subsampled(ycbcr_chunk_bytes(file, c), budget, false);
    if (!frame) return std::unexpected(std::move(frame).error());
    // The tile's place in the image comes from the chunk but its extent from the frame, so the two
    // sizes must agree.
    if (frame->width != c.width || frame->height != c.height)
      return std::unexpected(RawError::corrupt("Sony YCbCr tile dimensions"));
    return YCbCrTile{c, std::move(*frame)};
  });
}

RawResult<Samples::U16> decode_ycbcr(std::span<const std::uint8_t> file, const ImageLayout& layout,
                                                   const tovira_tiff::Ifd& raw, bool probe,
                                                   std::uint64_t max_samples) {
  // The sample total is settled against the caller's limit before anything is allocated.
  const auto total = tiffraw::read_chunks(file.size(), layout, max_samples);
  if (!total) return std::unexpected(total.error());
  if (!layout.organisation.is_tiles() || layout.samples_per_pixel != 3 || layout.planar_config != 1)
    return std::unexpected(RawError::unsupported("Sony linear YCbCr tile layout"));
  const auto chunks = layout.chunks(file.size());
  // Only the first tile is tested here; decode_ycbcr_tiles tests the offset of each one it
  // decodes.
  if (chunks.empty() || chunks.front().offset >= file.size())
    return std::unexpected(RawError::corrupt("missing YCbCr tile"));
  if (auto info = ljpeg::subsampled_frame_info(ycbcr_chunk_bytes(file, chunks.front())); !info)
    return std::unexpected(std::move(info).error());
  const auto conv = read_conversion(raw);
  if (!conv) return std::unexpected(conv.error());
  // Placed after read_conversion so that a probe also reports bad coefficient or reference tags,
  // yet before the output is allocated or a tile decoded.
  if (probe) return Samples::U16{};

  // Pixels that no tile covers stay zero.
  Samples::U16 out = Samples::zeroed_u16(static_cast<std::size_t>(*total));
  // Working by group limits how many decoded tiles are held at once, since each group is released
  // before the next is decoded; `end` is exclusive.
  for (const auto& [first, end] : tiffraw::group_chunks(chunks, 3, *total)) {
    auto tiles = decode_ycbcr_tiles(file, std::span(chunks).subspan(first, end - first));
    if (!tiles) return std::unexpected(std::move(tiles).error());
    // Conversion runs one tile after another once the whole group has decoded, so writes to `out`
    // need no locking.
    for (const YCbCrTile& t : *tiles) convert_tile(out, layout.width, layout.height, t, *conv);
  }
  return out;
}

}  // namespace tovira_raw::arw
