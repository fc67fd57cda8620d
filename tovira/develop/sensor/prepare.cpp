#include "tovira/develop/sensor/prepare.h"

#include <algorithm>
#include <bit>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/memory.h"
#include "base/parallel.h"
#include "base/saturate.h"
#include "tovira/develop/sensor/cell_colours.h"

namespace tovira_develop::sensor {
namespace {

// Searches [0, n) in parallel for an index where hit(i) holds. The parts share a stop flag,
// read before each block of values; a block is tested whole without a branch a value, so that
// the compiler can test several values a step (a search that finds nothing reads every value).
template <class Hit>
bool find_any(std::size_t n, Hit hit) {
  constexpr std::size_t kBlock = 4096;
  std::atomic<bool> found{false};
  base::parallel::for_range(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; i += kBlock) {
      if (found.load(std::memory_order_relaxed)) return;
      const std::size_t block_end = std::min(end, i + kBlock);
      unsigned hits = 0;
      for (std::size_t j = i; j < block_end; ++j) hits |= hit(j) ? 1u : 0u;
      if (hits != 0) {
        found.store(true, std::memory_order_relaxed);
        return;
      }
    }
  });
  return found.load();
}

}  // namespace

std::vector<float> white_scales(const tovira_raw::CellLevels& black, std::span<const float> white,
                                std::size_t spp) {
  float mean_black = 0.0f;
  if (!black.values.empty()) {
    float sum = 0.0f;
    for (float v : black.values) sum += v;
    mean_black = sum / static_cast<float>(black.values.size());
  }
  std::vector<float> scales(spp, 1.0f);
  for (std::size_t p = 0; p < spp; ++p) {
    float w = p < white.size() ? white[p] : !white.empty() ? white[0] : 65535.0f;
    if (!black.values.empty()) w -= mean_black;
    scales[p] = w > 0.0f ? 1.0f / w : 1.0f;
  }
  return scales;
}

namespace {

// One row of n 16-bit samples of one sample a pixel without a table: (v - black) * scale with
// each sample's black, plus the row's delta where there is one, 0 where the result is not
// finite (a select on the bits).
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void level_row_u16(
    const std::uint16_t* __restrict src, const float* __restrict black, bool row_delta, float delta,
    float scale, std::size_t n, float* __restrict dst) {
  const auto finite_or_zero = [](float r) {
    const std::uint32_t keep =
        0u - static_cast<std::uint32_t>((r <= 3.4028235e38f) & (r >= -3.4028235e38f));
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(r) & keep);
  };
  if (row_delta) {
    for (std::size_t x = 0; x < n; ++x)
      dst[x] = finite_or_zero((static_cast<float>(src[x]) - (black[x] + delta)) * scale);
  } else {
    for (std::size_t x = 0; x < n; ++x)
      dst[x] = finite_or_zero((static_cast<float>(src[x]) - black[x]) * scale);
  }
}

// The lowest and highest of n > 0 finite values, eight lanes at a time over the row just written
// (still in cache); a compiler leaves a float minimum or maximum loop scalar, as the order of its
// NaN and zeros would change.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] ValueRange row_range(
    const float* __restrict v, std::size_t n) {
  using F8 = float __attribute__((vector_size(32)));
  float lo = v[0], hi = v[0];
  std::size_t x = 0;
  if (n >= 8) {
    F8 lo8, hi8;
    std::memcpy(&lo8, v, sizeof lo8);
    hi8 = lo8;
    for (x = 8; x + 8 <= n; x += 8) {
      F8 a;
      std::memcpy(&a, v + x, sizeof a);
      lo8 = a < lo8 ? a : lo8;
      hi8 = a > hi8 ? a : hi8;
    }
    for (std::size_t k = 0; k < 8; ++k) {
      lo = std::min(lo, lo8[k]);
      hi = std::max(hi, hi8[k]);
    }
  }
  for (; x < n; ++x) {
    lo = std::min(lo, v[x]);
    hi = std::max(hi, v[x]);
  }
  return {lo, hi};
}

}  // namespace

base::uninit_vector<float> levels(const LevelSource& source, const tovira_raw::RawRect& active,
                                  const tovira_raw::CellLevels& black, std::span<const float> white,
                                  std::span<const std::uint16_t> table,
                                  std::optional<ValueRange>* range) {
  const std::size_t w = active.width, h = active.height, spp = source.spp;
  const std::vector<float> scale = white_scales(black, white, spp);
  // Every row is written below.
  base::uninit_vector<float> out = base::large_uninit_vector<float>(w * h * spp);
  const bool floating = !source.f32.empty();
  // The black of every sample of a row of each row class (y % repeat height), before the row
  // delta, which each row then adds as level_at does.
  const std::size_t classes = std::max<std::uint64_t>(black.repeat_height, 1);
  std::vector<float> black_rows(classes * w * spp);
  for (std::size_t c = 0; c < classes; ++c)
    for (std::size_t x = 0; x < w; ++x)
      for (std::size_t p = 0; p < spp; ++p) {
        black_rows[(c * w + x) * spp + p] = black.level_before_row_delta(x, c, p, spp);
      }
  const bool plain = !floating && spp == 1 && table.empty();
  // Each row's lowest and highest value, for the range asked for.
  std::vector<ValueRange> row_ranges(range != nullptr && plain && w > 0 ? h : 0);
  base::parallel::for_each(h, [&](std::size_t y) {
    const std::size_t row = (active.y + y) * source.width + active.x;
    float* dst = out.data() + y * w * spp;
    const float* row_black = black_rows.data() + (y % classes) * w * spp;
    const bool row_delta = y < black.delta_v.size();
    const float delta = row_delta ? black.delta_v[y] : 0.0f;
    if (plain) {
      level_row_u16(source.u16.data() + row, row_black, row_delta, delta, scale[0], w, dst);
      if (!row_ranges.empty()) row_ranges[y] = row_range(dst, w);
      return;
    }
    for (std::size_t x = 0; x < w; ++x) {
      for (std::size_t p = 0; p < spp; ++p) {
        const std::size_t at = (row + x) * spp + p;
        float v = floating ? source.f32[at] : static_cast<float>(source.u16[at]);
        if (!table.empty() && std::isfinite(v)) {
          const auto i =
              base::saturate_cast<std::size_t>(std::round(std::clamp(v, 0.0f, 65535.0f)));
          v = static_cast<float>(table[std::min(i, table.size() - 1)]);
        }
        const float b = row_black[x * spp + p];
        const float r = (v - (row_delta ? b + delta : b)) * scale[p];
        dst[x * spp + p] = std::isfinite(r) ? r : 0.0f;
      }
    }
  });
  if (range != nullptr) {
    range->reset();
    if (!row_ranges.empty()) {
      ValueRange all = row_ranges[0];
      for (const ValueRange& r : row_ranges) {
        all.lowest = std::min(all.lowest, r.lowest);
        all.highest = std::max(all.highest, r.highest);
      }
      *range = all;
    }
  }
  return out;
}

bool any_at_or_above(std::span<const float> values, float threshold) {
  return find_any(values.size(), [&](std::size_t i) { return values[i] >= threshold; });
}

bool all_within(std::span<const float> values, float limit) {
  return !find_any(values.size(), [&](std::size_t i) { return !(limit >= std::fabs(values[i])); });
}

namespace {

// own[i] = colour_bit[i] where src[i] >= threshold (NaN below it), else 0.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void own_clip_bits(
    const float* __restrict src, const std::uint8_t* __restrict colour_bit, std::size_t n,
    float threshold, std::uint8_t* __restrict own) {
  for (std::size_t i = 0; i < n; ++i)
    own[i] = static_cast<std::uint8_t>(colour_bit[i] & (0u - static_cast<unsigned>(src[i] >= threshold)));
}

// dst[i] = padded[i] | ... | padded[i + 4]: the bits of columns i - 2 .. i + 2 of a row held
// with two zero columns before and after it.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void spread_five(
    const std::uint8_t* __restrict padded, std::size_t n, std::uint8_t* __restrict dst) {
  for (std::size_t i = 0; i < n; ++i)
    dst[i] = static_cast<std::uint8_t>(padded[i] | padded[i + 1] | padded[i + 2] | padded[i + 3] |
                                       padded[i + 4]);
}

}  // namespace

base::uninit_vector<std::uint8_t> clip_bits_rows(const SensorData& mosaic, float threshold) {
  const std::size_t w = mosaic.width, h = mosaic.height;
  if (!mosaic.cfa || w == 0) return base::large_zeroed<std::uint8_t>(w * h);
  // Every row is written below.
  base::uninit_vector<std::uint8_t> bits = base::large_uninit_vector<std::uint8_t>(w * h);
  const CellColours colours(*mosaic.cfa);
  // The own bit a clipped sample gives at each column, for every row of the pattern.
  std::vector<std::vector<std::uint8_t>> colour_bits(colours.height(), std::vector<std::uint8_t>(w));
  for (std::size_t y = 0; y < colours.height(); ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const std::uint8_t c = colours.at(x, y);
      colour_bits[y][x] = c <= 2 ? static_cast<std::uint8_t>(kNearRed << c) : 0;
    }
  base::parallel::for_range(h, [&](std::size_t begin, std::size_t end) {
    std::vector<std::uint8_t> padded(w + 4, 0);
    for (std::size_t y = begin; y < end; ++y) {
      own_clip_bits(mosaic.samples.data() + y * w, colour_bits[y % colours.height()].data(), w,
                    threshold, padded.data() + 2);
      spread_five(padded.data(), w, bits.data() + y * w);
    }
  });
  return bits;
}

namespace {

// One row of pass 2 over n pixels: own (the pixel's own colour bit) where its sample is at or
// above the threshold, else the OR of its rows' bits with tag (its colour plus 1 in bits 6 and
// 7) when any bit is set; as selects on the bits.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void clip_flag_row(
    const float* __restrict samples, const std::uint8_t* __restrict bits,
    const std::uint8_t* __restrict own, const std::uint8_t* __restrict tag, float threshold,
    std::size_t n, std::uint8_t* __restrict dst) {
  for (std::size_t x = 0; x < n; ++x) {
    const auto clipped = static_cast<std::uint8_t>(0u - static_cast<unsigned>(samples[x] >= threshold));
    const auto any = static_cast<std::uint8_t>(0u - static_cast<unsigned>(bits[x] != 0));
    dst[x] = static_cast<std::uint8_t>((own[x] & clipped) |
                                       ((bits[x] | tag[x]) & any & ~clipped));
  }
}

}  // namespace

namespace {

// dst[x] |= src[x] for x < n; the two do not overlap.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void or_row(
    std::uint8_t* __restrict dst, const std::uint8_t* __restrict src, std::size_t n) {
  for (std::size_t x = 0; x < n; ++x) dst[x] = static_cast<std::uint8_t>(dst[x] | src[x]);
}

// For each of the pattern's rows, across the crop's columns: each photosite's own colour bit, and
// the tag of its colour in the flags.
void own_bits_and_tags(const CellColours& colours, const tovira_raw::RawRect& crop,
                       std::vector<std::uint8_t>& own, std::vector<std::uint8_t>& tag) {
  const std::size_t ph = colours.height(), cw = crop.width;
  own.assign(ph * cw, 0);
  tag.assign(ph * cw, 0);
  for (std::size_t r = 0; r < ph; ++r) {
    colours.row(crop.x, r, cw, own.data() + r * cw);
    for (std::size_t x = 0; x < cw; ++x) {
      const std::uint8_t c = own[r * cw + x];
      tag[r * cw + x] = static_cast<std::uint8_t>((c + 1u) << kOwnColourShift);
      own[r * cw + x] = static_cast<std::uint8_t>(1u << std::min<std::uint8_t>(c, 7));
    }
  }
}

}  // namespace

std::vector<std::uint8_t> clip_flags(std::span<const std::uint8_t> row_bits,
                                     const SensorData& mosaic, const tovira_raw::RawRect& crop,
                                     float threshold) {
  const std::size_t w = mosaic.width, h = mosaic.height;
  const std::size_t cw = crop.width, ch = crop.height;
  std::vector<std::uint8_t> flags = base::large_vector<std::uint8_t>(cw * ch);
  if (!mosaic.cfa || h == 0) return flags;
  const CellColours colours(*mosaic.cfa);
  const std::size_t ph = colours.height();
  std::vector<std::uint8_t> own, tag;
  own_bits_and_tags(colours, crop, own, tag);
  base::parallel::for_range(ch, [&](std::size_t begin, std::size_t end) {
    std::vector<std::uint8_t> bits(cw);
    for (std::size_t y = begin; y < end; ++y) {
      const std::size_t sy = crop.y + y;
      const std::size_t lo = sy >= 2 ? sy - 2 : 0, hi = std::min(sy + 2, h - 1);
      const std::uint8_t* first = row_bits.data() + lo * w + crop.x;
      std::copy(first, first + cw, bits.begin());
      for (std::size_t r = lo + 1; r <= hi; ++r)
        or_row(bits.data(), row_bits.data() + r * w + crop.x, cw);
      const std::size_t pr = (sy % ph) * cw;
      clip_flag_row(mosaic.samples.data() + sy * w + crop.x, bits.data(), own.data() + pr,
                    tag.data() + pr, threshold, cw, flags.data() + y * cw);
    }
  });
  return flags;
}

std::vector<std::uint8_t> window_clip_flags(const SensorData& mosaic, const tovira_raw::RawRect& crop,
                                            float threshold) {
  const std::size_t w = mosaic.width, h = mosaic.height;
  const std::size_t cw = crop.width, ch = crop.height;
  std::vector<std::uint8_t> flags = base::large_vector<std::uint8_t>(cw * ch);
  if (!mosaic.cfa || h == 0 || w == 0) return flags;
  const CellColours colours(*mosaic.cfa);
  const std::size_t ph = colours.height();
  // Pass 1's colour bits along whole rows, and pass 2's own bits and tags across the crop, for
  // each of the pattern's rows, as the two passes make them.
  std::vector<std::vector<std::uint8_t>> colour_bits(ph, std::vector<std::uint8_t>(w));
  for (std::size_t y = 0; y < ph; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const std::uint8_t c = colours.at(x, y);
      colour_bits[y][x] = c <= 2 ? static_cast<std::uint8_t>(kNearRed << c) : 0;
    }
  std::vector<std::uint8_t> own, tag;
  own_bits_and_tags(colours, crop, own, tag);
  // Bands of output rows, each making the row bits of the source rows its window reaches into a
  // ring of five rows just before their first use: 4 of every kBand rows' bits are made twice.
  constexpr std::size_t kBand = 64, kRing = 5;
  const std::size_t bands = (ch + kBand - 1) / kBand;
  base::parallel::for_range(bands, [&](std::size_t band_begin, std::size_t band_end) {
    std::vector<std::uint8_t> padded(w + 4, 0), ring(kRing * cw), bits(cw);
    for (std::size_t band = band_begin; band < band_end; ++band) {
      const std::size_t y0 = band * kBand, y1 = std::min(ch, y0 + kBand);
      // The next source row whose bits are not in the ring yet.
      std::size_t next = crop.y + y0 >= 2 ? crop.y + y0 - 2 : 0;
      for (std::size_t y = y0; y < y1; ++y) {
        const std::size_t sy = crop.y + y;
        const std::size_t lo = sy >= 2 ? sy - 2 : 0, hi = std::min(sy + 2, h - 1);
        for (; next <= hi; ++next) {
          own_clip_bits(mosaic.samples.data() + next * w, colour_bits[next % ph].data(), w,
                        threshold, padded.data() + 2);
          spread_five(padded.data() + crop.x, cw, ring.data() + (next % kRing) * cw);
        }
        const std::uint8_t* first = ring.data() + (lo % kRing) * cw;
        std::copy(first, first + cw, bits.begin());
        for (std::size_t r = lo + 1; r <= hi; ++r) or_row(bits.data(), ring.data() + (r % kRing) * cw, cw);
        const std::size_t pr = (sy % ph) * cw;
        clip_flag_row(mosaic.samples.data() + sy * w + crop.x, bits.data(), own.data() + pr,
                      tag.data() + pr, threshold, cw, flags.data() + y * cw);
      }
    }
  });
  return flags;
}

bool scale_by_cfa_colour(SensorData& mosaic, const std::array<float, 3>& gains) {
  if (!mosaic.cfa) return false;
  const CellColours colours(*mosaic.cfa);
  if (colours.max_colour() > 2) return false;
  const std::size_t w = mosaic.width, pw = colours.width();
  base::parallel::for_each(mosaic.height, [&](std::size_t y) {
    std::vector<float> m(pw);
    for (std::size_t j = 0; j < pw; ++j) m[j] = gains[colours.at(j, y)];
    float* row = mosaic.samples.data() + y * w;
    for (std::size_t x = 0; x < w; ++x) row[x] *= m[x % pw];
  });
  return true;
}

void unscale_red_blue(sandrel_raster::Rgb32f& image, const std::array<float, 3>& gains) {
  const std::size_t w = image.width;
  base::parallel::for_each(image.height, [&](std::size_t y) {
    float* p = image.data.data() + 3 * y * w;
    for (std::size_t x = 0; x < w; ++x) {
      p[3 * x] /= gains[0];
      p[3 * x + 2] /= gains[2];
    }
  });
}

}  // namespace tovira_develop::sensor
