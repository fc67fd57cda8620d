/*
 * Rebuilds a subsampled luma and chroma frame into an image and converts it to RGB with gains
 * measured from a reference picture in the same file. decode_rgb16 reads that reference, and
 * unslice puts the frame's cells in their image positions. convert then fits red and blue gains by
 * comparing the image with the reference, and to_rgb applies the two gains to every pixel. The
 * functions share no state, so each depends only on its arguments, and an empty result from
 * decode_rgb16 or convert means that no gains can be had this way.
 */
#include "tovira/raw/cr2/sraw.h"

#include <algorithm>
#include <cmath>

#include "base/memory.h"
#include "base/parallel.h"
#include "tovira/tiff/image.h"

namespace tovira_raw {

namespace tiffraw {

std::optional<Rgb16Image> decode_rgb16(std::span<const std::uint8_t> file,
                                       const tovira_tiff::Tiff& tiff) {
  if (tiff.ifds.size() < 3) return std::nullopt;
  auto layout = tovira_tiff::image::ImageLayout::from_ifd(tiff.ifds[2]);
  if (!layout) return std::nullopt;
  const auto& l = *layout;
  if (l.samples_per_pixel != 3 || l.bits_per_sample != std::vector<std::uint16_t>{16, 16, 16} ||
      l.compression != 1 || l.planar_config != 1 || l.sample_format != 1)
    return std::nullopt;
  std::uint64_t count = 0;
  if (__builtin_mul_overflow(std::uint64_t(l.width), std::uint64_t(l.height), &count) ||
      __builtin_mul_overflow(count, std::uint64_t{3}, &count))
    return std::nullopt;
  // The count is bounded before it is doubled, and the file must be at least as long as the pixel
  // data, so a forged size cannot cause a large allocation: the buffer stays within 32 MiB.
  if (count < 1 || count > 16'777'216 || file.size() < 2 * count) return std::nullopt;
  const std::size_t need = std::size_t(2 * count);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(need);
  for (const auto& chunk : l.chunks(file.size())) {
    if (bytes.size() >= need) break;
    if (chunk.offset >= file.size()) return std::nullopt;
    // Clamping to the rest of the file keeps the sum of offset and length below from overflowing
    // or passing the end. The second clamp drops bytes beyond the last pixel.
    const std::uint64_t available = std::min<std::uint64_t>(chunk.byte_count, file.size() - chunk.offset);
    const std::size_t take = std::size_t(std::min<std::uint64_t>(available, need - bytes.size()));
    bytes.insert(bytes.end(), file.begin() + std::ptrdiff_t(chunk.offset),
                 file.begin() + std::ptrdiff_t(chunk.offset + take));
  }
  if (bytes.size() < need) return std::nullopt;
  Rgb16Image image;
  image.width = l.width;
  image.height = l.height;
  image.samples.resize(std::size_t(count));
  for (std::size_t i = 0; i < image.samples.size(); ++i) {
    const std::uint8_t b0 = bytes[2 * i], b1 = bytes[2 * i + 1];
    image.samples[i] = tiff.big_endian ? std::uint16_t(b0 << 8 | b1) : std::uint16_t(b1 << 8 | b0);
  }
  return image;
}

}  // namespace tiffraw

namespace cr2::sraw {

namespace {

struct LineFit {
  double slope = 0, residual = 0;
  double n = 0;
};

// Running sums for a least-squares line y = slope * x + intercept, so that no sample has to be
// stored.
struct FitSums {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
  void add(double x, double y) {
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
    syy += y * y;
  }
  std::optional<LineFit> fit() const {
    if (n < 500) return std::nullopt;
    const double d = n * sxx - sx * sx;
    // d is n squared times the variance of x, so this demands a variance above 1e-9; with nearly
    // constant x the slope would be meaningless. The negated form also rejects NaN.
    if (!(d > n * n * 1e-9)) return std::nullopt;
    const double slope = (n * sxy - sx * sy) / d;
    const double intercept = (sy - slope * sx) / n;
    // This is the sum of (y - slope * x - intercept) squared, multiplied out in terms of the sums.
    // Rounding can take it slightly below zero, hence the clamp on return.
    const double residual = syy - 2 * slope * sxy - 2 * intercept * sy + slope * slope * sxx +
                            2 * slope * intercept * sx + n * intercept * intercept;
    return LineFit{slope, std::max(residual, 0.0), n};
  }
};

// Negative values and NaN give 0, since converting them to an unsigned type is undefined.
std::size_t floor_index(double v) { return v > 0 ? std::size_t(v) : 0; }

// Maps reference pixels to image pixels: column c covers the columns from c * sx + ox up to (c +
// 1) * sx + ox, and rows work the same way with oy and sy.
struct Placement {
  double ox, oy, sx, sy;
};

}  // namespace

// One cell is 2 x v luma samples with one sample of each chroma. Output cells that the frame does
// not supply stay zero.
SubsampledImage unslice(const SubsampledImage& frame, const SrawLayout& layout) {
  SubsampledImage out;
  const std::size_t v = layout.v, ow = layout.output_width, oh = layout.output_height;
  out.width = ow;
  out.height = oh;
  out.v = v;
  const std::size_t ocw = ow / 2, och = v ? oh / v : 0;
  out.luma.assign(ow * oh, 0);
  out.first_chroma.assign(ocw * och, 0);
  out.second_chroma.assign(ocw * och, 0);
  const std::size_t spm = layout.samples_per_mcu, m_count = layout.frame_width / 2;
  if (spm == 0 || m_count == 0 || v == 0) return out;
  const std::size_t mcus = frame.first_chroma.size();
  std::size_t before = 0;
  for (const std::size_t sw : layout.slice_widths) {
    const std::size_t k = sw / spm, b = before / spm;
    before += sw;
    for (std::size_t i = 0; i < layout.rows; ++i) {
      for (std::size_t j = 0; j < k; ++j) {
        // The cell's number in decoding order: all rows of the earlier slices, then the earlier
        // rows of this slice, then the column. With 4 samples per cell, slice widths 8 and 4 and 3
        // rows, row 1 of the second slice is cell 3 * 2 + 1 * 1 + 0 = 7. In a frame 2 cells wide
        // that lies at row 3, column 1.
        const std::size_t q = layout.rows * b + k * i + j;
        // Only the first chroma plane's length is tested here, so the second must be at least as
        // long.
        if (q >= mcus || i >= och || b + j >= ocw) continue;
        const std::size_t mr = q / m_count, mc = q % m_count;
        for (std::size_t dy = 0; dy < v; ++dy)
          for (std::size_t dx = 0; dx < 2; ++dx) {
            const std::size_t src = (v * mr + dy) * frame.width + 2 * mc + dx;
            if (src < frame.luma.size())
              out.luma[(v * i + dy) * ow + 2 * (b + j) + dx] = frame.luma[src];
          }
        const std::size_t dst = i * ocw + b + j;
        out.first_chroma[dst] = frame.first_chroma[q];
        out.second_chroma[dst] = frame.second_chroma[q];
      }
    }
  }
  return out;
}

std::optional<ChromaGains> convert(const SubsampledImage& image, const RawRect& crop,
                                   const Rgb16Image& reference) {
  const std::size_t w = reference.width, h = reference.height;
  if (w == 0 || h == 0 || reference.samples.size() < w * h * 3) return std::nullopt;
  const std::size_t big_w = image.width, big_h = image.height, v = image.v;
  if (big_w == 0 || big_h == 0 || v == 0) return std::nullopt;
  const std::size_t cw = big_w / 2, ch = big_h / v;
  const double dw = double(w), dh = double(h);
  // The reference may show the whole image, only the crop, or the whole image at a scale rounded
  // to the nearest half: 3888 columns over 1936 is about 2.008, which becomes 2. Each is tried and
  // the best fit wins.
  const Placement placements[3] = {
      {0, 0, double(big_w) / dw, double(big_h) / dh},
      {double(crop.x), double(crop.y), double(crop.width) / dw, double(crop.height) / dh},
      {0, 0, std::round(2.0 * double(big_w) / dw) / 2, std::round(2.0 * double(big_h) / dh) / 2},
  };
  std::optional<ChromaGains> best;
  double best_score = 0;
  for (const Placement& p : placements) {
    if (p.sx < 1 || p.sy < 1) continue;
    FitSums red, blue;
    for (std::size_t r = 0; r < h; ++r) {
      const std::size_t y0 = floor_index(double(r) * p.sy + p.oy);
      const std::size_t y1 = std::min(floor_index(double(r + 1) * p.sy + p.oy), big_h);
      if (y0 >= y1) continue;
      const std::size_t cy0 = y0 / v;
      // Chroma rows are rounded outwards to cover every luma row used: with v = 2, luma rows 3 and
      // 4 take chroma rows 1 and 2.
      const std::size_t cy1 = std::min(std::max((y1 + v - 1) / v, cy0 + 1), ch);
      for (std::size_t c = 0; c < w; ++c) {
        const std::uint16_t* px = &reference.samples[(r * w + c) * 3];
        if (px[0] == 0 || px[1] == 0 || px[2] == 0 || px[0] >= 4096 || px[1] >= 4096 ||
            px[2] >= 4096)
          continue;
        const std::size_t x0 = floor_index(double(c) * p.sx + p.ox);
        const std::size_t x1 = std::min(floor_index(double(c + 1) * p.sx + p.ox), big_w);
        if (x0 >= x1) continue;
        double ysum = 0;
        for (std::size_t y = y0; y < y1; ++y)
          for (std::size_t x = x0; x < x1; ++x) ysum += image.luma[y * big_w + x];
        const double luma = ysum / double((y1 - y0) * (x1 - x0));
        if (luma < 150) continue;
        const std::size_t cx0 = x0 / 2;
        const std::size_t cx1 = std::min(std::max((x1 + 1) / 2, cx0 + 1), cw);
        if (cx0 >= cx1 || cy0 >= cy1) continue;
        double cb = 0, cr = 0;
        for (std::size_t y = cy0; y < cy1; ++y)
          for (std::size_t x = cx0; x < cx1; ++x) {
            cb += image.first_chroma[y * cw + x];
            cr += image.second_chroma[y * cw + x];
          }
        const double cells = double((cy1 - cy0) * (cx1 - cx0));
        // Chroma is centred on 16384, so the slope is the gain that turns chroma into the
        // channel's difference from luma. The fit's intercept absorbs a constant offset and is not
        // passed on.
        red.add(cr / cells - 16384, double(px[0]) - luma);
        blue.add(cb / cells - 16384, double(px[2]) - luma);
      }
    }
    const auto rf = red.fit(), bf = blue.fit();
    if (!rf || !bf || !std::isfinite(rf->slope) || !std::isfinite(bf->slope)) continue;
    // The mean squared error, not the sum, because placements can contribute different numbers of
    // pixels.
    const double score = (rf->residual + bf->residual) / (rf->n + bf->n);
    if (!best || score < best_score) {
      best = ChromaGains{rf->slope, bf->slope};
      best_score = score;
    }
  }
  if (!best || best->a < 0.25 || best->a > 16 || best->b < 0.25 || best->b > 16)
    return std::nullopt;
  return best;
}

// Needs an even width and a height that is a multiple of v, so that each pixel finds its chroma in
// its own row. With luma 1000, a = 2, red chroma 16484 and blue chroma 16384, the pixel is 1200,
// 898, 1000.
Samples::U16 to_rgb(const SubsampledImage& image, double a, double b) {
  const std::size_t w = image.width, h = image.height, v = image.v ? image.v : 1, cw = w / 2;
  // Every sample is written below, row by row on the pool.
  Samples::U16 out = base::large_uninit_vector<std::uint16_t>(w * h * 3);
  const float fa = float(a), fb = float(b);
  const float ga = fa * 0.5093696763202726f, gb = fb * 0.19420783645655879f;
  // Limits come before the cast because converting an out-of-range float to an integer is
  // undefined.
  auto clamp16 = [](float x) {
    const float r = std::round(x);
    return std::uint16_t(r <= 0 ? 0 : r >= 65535 ? 65535 : r);
  };
  base::parallel::for_range(h, [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      const std::size_t crow = (y / v) * cw;
      for (std::size_t x = 0; x < w; ++x) {
        const float luma = image.luma[y * w + x];
        const float cr = float(int(image.second_chroma[crow + x / 2]) - 16384);
        const float cb = float(int(image.first_chroma[crow + x / 2]) - 16384);
        std::uint16_t* px = &out[(y * w + x) * 3];
        px[0] = clamp16(luma + fa * cr);
        px[1] = clamp16(luma - ga * cr - gb * cb);
        px[2] = clamp16(luma + fb * cb);
      }
    }
  });
  return out;
}

}  // namespace cr2::sraw

}  // namespace tovira_raw
