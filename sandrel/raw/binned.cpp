#include "sandrel/raw/binned.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/memory.h"
#include "base/parallel.h"
#include "base/rgb_lanes.h"
#include "sandrel/raw/mosaic.h"
#include "sandrel/raw/proxy.h"

namespace sandrel_raw::binned {
namespace {

// The levels of the direct path: one scale, and the single offset when black does not vary.
struct DirectLevels {
  float scale = 1.0f;
  float offset = 0.0f;
  bool uniform = false;
};

DirectLevels direct_levels(const OpenedRaw& raw) {
  DirectLevels l;
  const float white = raw.white.empty() ? 65535.0f : raw.white[0];
  const float mean = mosaic::mean_black(raw.black);
  l.scale = white - mean > 0.0f ? 1.0f / (white - mean) : 1.0f;
  l.uniform = raw.black.delta_h.empty() && raw.black.delta_v.empty() && is_uniform(raw.black.values);
  l.offset = raw.black.values.empty() ? 0.0f : raw.black.values[0];
  return l;
}

// Fills buffer rows 0..factor - 1 with active rows sy0.. over columns sx0 .. sx0 + n - 1, levelled.
void gather_rows(const OpenedRaw& raw, const base::uninit_vector<float>* levelled,
                 const DirectLevels& lv, std::size_t sy0, std::size_t sx0, std::size_t factor,
                 std::size_t n, std::vector<float>& buffer) {
  const std::size_t aw = raw.active_area.width;
  for (std::size_t j = 0; j < factor; ++j) {
    float* dst = buffer.data() + j * n;
    const std::size_t sy = sy0 + j;
    if (levelled) {
      const float* src = levelled->data() + sy * aw + sx0;
      std::copy(src, src + n, dst);
      continue;
    }
    const std::size_t row = (raw.active_area.y + sy) * raw.width + raw.active_area.x + sx0;
    if (const auto* u = raw.samples.u16(); u && lv.uniform) {
      const std::uint16_t* src = u->data() + row;
      for (std::size_t i = 0; i < n; ++i) dst[i] = (static_cast<float>(src[i]) - lv.offset) * lv.scale;
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const float v = raw.samples.u16() ? static_cast<float>((*raw.samples.u16())[row + i])
                                        : (*raw.samples.f32())[row + i];
      dst[i] = (v - raw.black.level_at(sx0 + i, sy, 0, 1)) * lv.scale;
    }
  }
}

// Adds one levelled row of a row of blocks that all share one layout: for each cell of the block
// row in order, its value in every block goes into that block's sum and maximum of the cell's
// colour. A NaN leaves the maximum as it was. F is the factor when known at compile time (so the
// stride is a constant and the loop over blocks vectorises), 0 otherwise.
template <std::size_t F>
[[gnu::always_inline]] inline void add_block_row(const float* line, const std::uint8_t* colours, std::size_t factor,
                   float* sums, float* maxima, std::size_t out_w) {
  const std::size_t f = F != 0 ? F : factor;
  for (std::size_t k = 0; k < f; ++k) {
    float* __restrict sum = sums + colours[k] * out_w;
    float* __restrict max = maxima + colours[k] * out_w;
    const float* __restrict v = line + k;
    for (std::size_t c = 0; c < out_w; ++c) {
      const float s = v[c * f];
      sum[c] += s;
      max[c] = max[c] < s ? s : max[c];
    }
  }
}

// The same for a block row whose cells alternate between two colours (a pattern one or two
// cells wide): each block's two sums and maxima stay in registers over the row, in cell order.
// The row is read as (value - offset) x scale, so 16-bit samples level on the fly (a float row
// already levelled passes offset 0 and scale 1, which keep every value as it is).
template <std::size_t F, class T>
[[gnu::always_inline]] inline void add_two_colour_row(const T* line, float offset, float scale, std::uint8_t first,
                        std::uint8_t second, std::size_t factor, float* sums, float* maxima,
                        std::size_t out_w) {
  const std::size_t f = F != 0 ? F : factor;
  auto value = [&](const T* v, std::size_t k) { return (static_cast<float>(v[k]) - offset) * scale; };
  float* __restrict sum_a = sums + first * out_w;
  float* __restrict max_a = maxima + first * out_w;
  if (first == second) {
    for (std::size_t c = 0; c < out_w; ++c) {
      const T* v = line + c * f;
      float t = sum_a[c], m = max_a[c];
      for (std::size_t k = 0; k < f; ++k) {
        const float s = value(v, k);
        t += s;
        m = m < s ? s : m;
      }
      sum_a[c] = t;
      max_a[c] = m;
    }
    return;
  }
  float* __restrict sum_b = sums + second * out_w;
  float* __restrict max_b = maxima + second * out_w;
  for (std::size_t c = 0; c < out_w; ++c) {
    const T* v = line + c * f;
    float ta = sum_a[c], tb = sum_b[c], ma = max_a[c], mb = max_b[c];
    for (std::size_t k = 0; k < f; k += 2) {
      const float s0 = value(v, k), s1 = value(v, k + 1);
      ta += s0;
      ma = ma < s0 ? s0 : ma;
      tb += s1;
      mb = mb < s1 ? s1 : mb;
    }
    sum_a[c] = ta;
    sum_b[c] = tb;
    max_a[c] = ma;
    max_b[c] = mb;
  }
}

template <class T>
[[gnu::always_inline]] inline void add_two_colour_row_by(const T* line, float offset, float scale,
                                                         std::uint8_t first, std::uint8_t second,
                                                         std::size_t factor, float* sums,
                                                         float* maxima, std::size_t out_w) {
  switch (factor) {
    case 2: return add_two_colour_row<2>(line, offset, scale, first, second, factor, sums, maxima, out_w);
    case 4: return add_two_colour_row<4>(line, offset, scale, first, second, factor, sums, maxima, out_w);
    case 6: return add_two_colour_row<6>(line, offset, scale, first, second, factor, sums, maxima, out_w);
    case 8: return add_two_colour_row<8>(line, offset, scale, first, second, factor, sums, maxima, out_w);
    default: return add_two_colour_row<0>(line, offset, scale, first, second, factor, sums, maxima, out_w);
  }
}

[[gnu::target_clones("avx2", "default")]] void add_two_colour_row_any(
    const std::uint16_t* line, float offset, float scale, std::uint8_t first, std::uint8_t second,
    std::size_t factor, float* sums, float* maxima, std::size_t out_w) {
  add_two_colour_row_by(line, offset, scale, first, second, factor, sums, maxima, out_w);
}

[[gnu::target_clones("avx2", "default")]] void add_two_colour_row_any(
    const float* line, float offset, float scale, std::uint8_t first, std::uint8_t second,
    std::size_t factor, float* sums, float* maxima, std::size_t out_w) {
  add_two_colour_row_by(line, offset, scale, first, second, factor, sums, maxima, out_w);
}

[[gnu::target_clones("avx2", "default")]] void add_block_row_any(
    const float* line, const std::uint8_t* colours, std::size_t factor, float* sums, float* maxima,
    std::size_t out_w) {
  switch (factor) {
    case 2: return add_block_row<2>(line, colours, factor, sums, maxima, out_w);
    case 4: return add_block_row<4>(line, colours, factor, sums, maxima, out_w);
    case 6: return add_block_row<6>(line, colours, factor, sums, maxima, out_w);
    case 8: return add_block_row<8>(line, colours, factor, sums, maxima, out_w);
    default: return add_block_row<0>(line, colours, factor, sums, maxima, out_w);
  }
}

// One output row from its blocks' per-colour sums and maxima (three planes of out_w each): a
// colour is its mean, or its maximum when that reached the clip level and keep_max is set, and
// the mask byte gathers the colours that reached it.
[[gnu::target_clones("avx2", "default")]] void finish_block_row(
    const float* sums, const float* maxima, std::size_t out_w, const std::array<float, 3>& inv,
    float clip, bool keep_max, float* img, std::uint8_t* mask) {
  const float* __restrict s0 = sums;
  const float* __restrict s1 = sums + out_w;
  const float* __restrict s2 = sums + 2 * out_w;
  const float* __restrict m0 = maxima;
  const float* __restrict m1 = maxima + out_w;
  const float* __restrict m2 = maxima + 2 * out_w;
  float* __restrict out = img;
  std::uint8_t* __restrict bits = mask;
  const float i0 = inv[0], i1 = inv[1], i2 = inv[2];
  for (std::size_t c = 0; c < out_w; ++c) {
    const float t0 = m0[c], t1 = m1[c], t2 = m2[c];
    const bool c0 = t0 >= clip, c1 = t1 >= clip, c2 = t2 >= clip;
    const float a0 = s0[c] * i0, a1 = s1[c] * i1, a2 = s2[c] * i2;
    out[3 * c] = c0 && keep_max ? t0 : a0;
    out[3 * c + 1] = c1 && keep_max ? t1 : a1;
    out[3 * c + 2] = c2 && keep_max ? t2 : a2;
    bits[c] = static_cast<std::uint8_t>(int{c0} | (int{c1} << 1) | (int{c2} << 2));
  }
}

// Eight blocks at a time on the direct road (16-bit samples, one black, a 2 x 2 pattern, F = 2
// or 4): each row of the block row is levelled eight samples at a time, its cells sorted into one
// vector per cell column, and added to the sums and maxima of the colours in cell order, as
// add_two_colour_row does; the pixels are finished from the registers as finish_block_row does.
using BinV8 = float __attribute__((vector_size(32)));
using BinV8i = std::int32_t __attribute__((vector_size(32)));
using BinV8u32 = std::uint32_t __attribute__((vector_size(32)));
using BinV32u8 = std::uint8_t __attribute__((vector_size(32)));
using BinV8u8 = std::uint8_t __attribute__((vector_size(8)));

// The vector helpers take and give vectors by reference: the kernels are built twice (AVX2 and
// the x86-64 baseline), and a 32-byte vector passed by value from the baseline clone would
// change the calling convention.
//
// Sixteen 16-bit samples as eight 32-bit lanes, lane j holding samples 2j (low half) and 2j + 1
// (high half): the halves come apart with one mask or shift each, already widened.
[[gnu::always_inline]] inline void load_pairs(const std::uint16_t* p, BinV8u32& out) {
  std::memcpy(&out, p, sizeof out);
}

// (v - offset) x scale of eight samples held as 32-bit integers (exact, so the float is the
// sample's own value).
[[gnu::always_inline]] inline void levelled8(const BinV8u32& v, const BinV8& offset, const BinV8& scale,
                                             BinV8& out) {
  out = (__builtin_convertvector((BinV8i)v, BinV8) - offset) * scale;
}

struct DirectRow {
  const std::uint16_t* first_row;  // the block row's top sensor row at the crop's left edge
  std::size_t stride;              // samples a sensor row
  std::array<float, 3> inv;
  float offset, scale, clip;
  bool keep_max;
};

// Rows of a block alternate between cells (A0, B0) and (A1, B1); a sample's colour is the cell
// of its row and column parity. Sums and maxima take the levelled samples in cell order, one
// vector per cell column, the lanes holding the eight blocks in natural order for F = 2 and in
// the order 0, 1, 4, 5, 2, 3, 6, 7 for F = 4 (which the in-lane shuffles leave), put back before
// the pixels are written. Maxima compare as the scalar road does.
template <std::size_t F, int A0, int B0, int A1, int B1>
[[gnu::always_inline]] inline void bin_bayer_row_by(const DirectRow& d, std::size_t out_w,
                                                    float* img, std::uint8_t* mask) {
  static_assert(F == 2 || F == 4);
  const BinV8 offset = BinV8{} + d.offset, scale = BinV8{} + d.scale;
  const BinV8u32 low = BinV8u32{} + 0xFFFFu;
  const std::size_t full = out_w / 8 * 8;
  for (std::size_t c0 = 0; c0 < full; c0 += 8) {
    BinV8 sum[3] = {BinV8{}, BinV8{}, BinV8{}};
    BinV8 max[3];
    for (BinV8& m : max) m = BinV8{} + std::numeric_limits<float>::lowest();
    auto add = [&]<int C>(const BinV8& v) {
      sum[C] += v;
      max[C] = max[C] < v ? v : max[C];
    };
    auto add_row = [&]<int A, int B>(const std::uint16_t* p) {
      if constexpr (F == 2) {
        BinV8u32 x;
        BinV8 first, second;
        load_pairs(p, x);
        levelled8(x & low, offset, scale, first);
        levelled8(x >> 16, offset, scale, second);
        add.template operator()<A>(first);
        add.template operator()<B>(second);
      } else {
        // Lanes of x: cells (0, 1) then (2, 3) of blocks 0 .. 3; of y: the same of blocks 4 .. 7.
        BinV8u32 x, y;
        BinV8 even_x, odd_x, even_y, odd_y;
        load_pairs(p, x);
        load_pairs(p + 16, y);
        levelled8(x & low, offset, scale, even_x);
        levelled8(x >> 16, offset, scale, odd_x);
        levelled8(y & low, offset, scale, even_y);
        levelled8(y >> 16, offset, scale, odd_y);
        add.template operator()<A>(__builtin_shufflevector(even_x, even_y, 0, 2, 8, 10, 4, 6, 12, 14));
        add.template operator()<B>(__builtin_shufflevector(odd_x, odd_y, 0, 2, 8, 10, 4, 6, 12, 14));
        add.template operator()<A>(__builtin_shufflevector(even_x, even_y, 1, 3, 9, 11, 5, 7, 13, 15));
        add.template operator()<B>(__builtin_shufflevector(odd_x, odd_y, 1, 3, 9, 11, 5, 7, 13, 15));
      }
    };
    const std::uint16_t* p = d.first_row + c0 * F;
    for (std::size_t i = 0; i < F; i += 2) {
      add_row.template operator()<A0, B0>(p + i * d.stride);
      add_row.template operator()<A1, B1>(p + (i + 1) * d.stride);
    }
    BinV8 v[3];
    BinV8i bits = BinV8i{};
    for (int ch = 0; ch < 3; ++ch) {
      const BinV8i clipped = max[ch] >= d.clip;
      const BinV8 mean = sum[ch] * d.inv[ch];
      v[ch] = d.keep_max ? (clipped ? max[ch] : mean) : mean;
      bits |= clipped & (1 << ch);
    }
    if constexpr (F == 4) {
      for (BinV8& x : v) x = __builtin_shufflevector(x, x, 0, 1, 4, 5, 2, 3, 6, 7);
      bits = __builtin_shufflevector(bits, bits, 0, 1, 4, 5, 2, 3, 6, 7);
    }
    base::join_rgb8(v[0], v[1], v[2], img + 3 * c0);
    const BinV32u8 bytes = (BinV32u8)bits;
    const BinV8u8 b8 = __builtin_shufflevector(bytes, bytes, 0, 4, 8, 12, 16, 20, 24, 28);
    std::memcpy(mask + c0, &b8, sizeof b8);
  }
  // The last blocks one at a time, by the same steps.
  constexpr std::uint8_t cells[4] = {A0, B0, A1, B1};
  for (std::size_t c = full; c < out_w; ++c) {
    float sum[3] = {0.0f, 0.0f, 0.0f};
    float max[3];
    std::fill(max, max + 3, std::numeric_limits<float>::lowest());
    for (std::size_t i = 0; i < F; ++i) {
      const std::uint16_t* p = d.first_row + i * d.stride + c * F;
      for (std::size_t k = 0; k < F; ++k) {
        const std::uint8_t colour = cells[(i % 2) * 2 + k % 2];
        const float s = (static_cast<float>(p[k]) - d.offset) * d.scale;
        sum[colour] += s;
        max[colour] = max[colour] < s ? s : max[colour];
      }
    }
    std::uint8_t bits = 0;
    for (int ch = 0; ch < 3; ++ch) {
      const bool clipped = max[ch] >= d.clip;
      img[3 * c + ch] = clipped && d.keep_max ? max[ch] : sum[ch] * d.inv[ch];
      if (clipped) bits = static_cast<std::uint8_t>(bits | (1u << ch));
    }
    mask[c] = bits;
  }
}

template <int A0, int B0, int A1, int B1>
[[gnu::always_inline]] inline void bin_bayer_row_cells(const DirectRow& d, std::size_t factor,
                                                       std::size_t out_w, float* img,
                                                       std::uint8_t* mask) {
  if (factor == 2) {
    bin_bayer_row_by<2, A0, B0, A1, B1>(d, out_w, img, mask);
  } else {
    bin_bayer_row_by<4, A0, B0, A1, B1>(d, out_w, img, mask);
  }
}

// One row of blocks of a factor 2 or 4 on a Bayer layout whose cells (top row, then the next)
// are `cells`, one of the four phases of red and blue on one diagonal and green on the other;
// false for any other layout, which is left to the general road.
[[gnu::target_clones("avx2", "default")]] bool bin_bayer_row(const DirectRow& d,
                                                           std::array<std::uint8_t, 4> cells,
                                                           std::size_t factor, std::size_t out_w,
                                                           float* img, std::uint8_t* mask) {
  using C = std::array<std::uint8_t, 4>;
  if (cells == C{0, 1, 1, 2}) {
    bin_bayer_row_cells<0, 1, 1, 2>(d, factor, out_w, img, mask);
  } else if (cells == C{2, 1, 1, 0}) {
    bin_bayer_row_cells<2, 1, 1, 0>(d, factor, out_w, img, mask);
  } else if (cells == C{1, 0, 2, 1}) {
    bin_bayer_row_cells<1, 0, 2, 1>(d, factor, out_w, img, mask);
  } else if (cells == C{1, 2, 0, 1}) {
    bin_bayer_row_cells<1, 2, 0, 1>(d, factor, out_w, img, mask);
  } else {
    return false;
  }
  return true;
}

}  // namespace

BlockLayout block_layout(const CfaPattern& pattern, std::uint64_t factor, std::uint64_t py,
                         std::uint64_t px) {
  BlockLayout b;
  b.colors.resize(factor * factor);
  std::array<std::uint64_t, 3> count{};
  const std::uint64_t w = std::max<std::uint64_t>(pattern.width, 1);
  const std::uint64_t h = std::max<std::uint64_t>(pattern.height, 1);
  for (std::uint64_t n = 0; n < factor * factor; ++n) {
    const std::uint64_t c = (px + n % factor) % w, r = (py + n / factor) % h;
    const std::uint64_t i = r * w + c;
    const std::uint8_t colour = i < pattern.colors.size() ? pattern.colors[i] : 2;
    b.colors[n] = colour > 1 ? 2 : colour;
    ++count[b.colors[n]];
  }
  for (int k = 0; k < 3; ++k) b.inv_count[k] = 1.0f / static_cast<float>(std::max<std::uint64_t>(count[k], 1));
  return b;
}

std::vector<BlockLayout> phase_table(const CfaPattern& pattern, std::uint64_t factor) {
  std::vector<BlockLayout> table;
  table.reserve(pattern.width * pattern.height);
  for (std::uint64_t py = 0; py < pattern.height; ++py)
    for (std::uint64_t px = 0; px < pattern.width; ++px)
      table.push_back(block_layout(pattern, factor, py, px));
  return table;
}

bool is_uniform(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [&](float v) { return v == values[0]; });
}

bool can_bin(const OpenedRaw& raw, std::uint64_t factor) {
  if (!raw.cfa || factor < 2 || raw.samples_per_pixel != 1) return false;
  const CfaPattern& p = *raw.cfa;
  if (p.height > 16 || !square_pixels(raw.pixel_aspect)) return false;
  if (p.width < 1 || p.width > 16 || p.height < 1 || p.colors.size() != p.width * p.height)
    return false;
  if (p.width == 2 && p.height == 2 &&
      std::all_of(p.colors.begin(), p.colors.end(), [](std::uint8_t c) { return c <= 2; })) {
    const auto n = [&](std::uint8_t c) { return std::count(p.colors.begin(), p.colors.end(), c); };
    if (factor % 2 == 1 && n(0) == 1 && n(1) == 2 && n(2) == 1) return false;
  }
  // A block at least as wide (high) as the pattern covers every column (row) of it, so the
  // search stops there whatever the factor.
  const std::uint64_t bw = std::min(factor, p.width), bh = std::min(factor, p.height);
  for (std::uint64_t i = 0; i < p.height; ++i) {
    for (std::uint64_t j = 0; j < p.width; ++j) {
      bool seen[3] = {};
      for (std::uint64_t dy = 0; dy < bh; ++dy)
        for (std::uint64_t dx = 0; dx < bw; ++dx) {
          const std::uint8_t c = p.color_at(j + dx, i + dy);
          seen[c > 1 ? 2 : c] = true;
        }
      if (!seen[0] || !seen[1] || !seen[2]) return false;
    }
  }
  return true;
}

std::expected<std::optional<BinnedRaw>, RawError> develop_binned(const OpenedRaw& raw,
                                                                 std::uint64_t factor, float clip,
                                                                 bool keep_clipped_max) {
  if (auto ok = raw.check_layout(); !ok) return std::unexpected(ok.error());
  if (!can_bin(raw, factor) || !raw.opcode_list_3.empty() || !raw.cfa) return std::nullopt;

  const std::uint64_t aw = raw.active_area.width, ah = raw.active_area.height;
  std::uint64_t x = std::min(raw.crop.x, aw), y = std::min(raw.crop.y, ah);
  std::uint64_t w = std::min(raw.crop.width, aw - x), h = std::min(raw.crop.height, ah - y);
  if (w < factor || h < factor) {
    x = y = 0;
    w = aw;
    h = ah;
  }
  if (factor > w || factor > h) return std::nullopt;
  const std::size_t out_w = w / factor, out_h = h / factor;

  std::optional<tovira_develop::sensor::SensorData> levelled;
  if (!raw.opcode_list_1.empty() || !raw.opcode_list_2.empty()) {
    auto d = sensor_data(raw);
    if (!d) return std::unexpected(d.error());
    levelled = std::move(*d);
  }
  const CfaPattern pattern = raw.cfa->offset_colors(raw.active_area.x, raw.active_area.y);
  const std::vector<BlockLayout> phases = phase_table(pattern, factor);
  const DirectLevels lv = direct_levels(raw);

  BinnedRaw out;
  // Every road below writes each pixel of its row of blocks, so the image is left unwritten and
  // its pages are first touched by the rows' tasks.
  out.image = {base::large_uninit_vector<float>(3 * out_w * out_h), out_w, out_h};
  out.clip_mask.assign(out_w * out_h, 0);
  const std::size_t n = out_w * factor;
  const base::uninit_vector<float>* source = levelled ? &levelled->samples : nullptr;
  // When the factor is a multiple of the pattern's size every block of the image has the same
  // layout, and each cell of it is summed for all blocks of a row at once.
  const bool one_layout = factor % pattern.width == 0 && factor % pattern.height == 0;
  const auto* u16 = raw.samples.u16();
  const bool direct = !source && u16 && lv.uniform;
  const bool two_colours = pattern.width <= 2 && factor % 2 == 0;
  // A 2 x 2 pattern binned by 2 or 4 from 16-bit samples with one black: every block row starts
  // on the same pattern row, so its cells are those of the first block.
  std::optional<std::array<std::uint8_t, 4>> bayer_cells;
  if (direct && pattern.width == 2 && pattern.height == 2 && (factor == 2 || factor == 4) &&
      std::isfinite(lv.offset) && std::isfinite(lv.scale)) {
    const BlockLayout& first = phases[(y % 2) * 2 + x % 2];
    bayer_cells = {first.colors[0], first.colors[1], first.colors[factor], first.colors[factor + 1]};
  }
  base::parallel::for_range(out_h, [&](std::size_t r0, std::size_t r1) {
    // One set of row buffers for the rows of this range: the levelled sensor rows (none on the
    // direct two-colour road) and the per-colour sums and maxima of a row of blocks.
    std::vector<float> line(one_layout ? (direct && two_colours ? 0 : n) : factor * n);
    std::vector<float> sums(one_layout ? 3 * out_w : 0), maxima(sums.size());
    for (std::size_t r = r0; r < r1; ++r) {
      float* img = out.image.data.data() + 3 * r * out_w;
      std::uint8_t* mask = out.clip_mask.data() + r * out_w;
      const std::size_t pr = (y + r * factor) % pattern.height;
      if (bayer_cells) {
        const BlockLayout& layout = phases[pr * pattern.width + x % pattern.width];
        const DirectRow d{u16->data() + (raw.active_area.y + y + r * factor) * raw.width +
                              raw.active_area.x + x,
                          raw.width, layout.inv_count, lv.offset, lv.scale, clip, keep_clipped_max};
        if (bin_bayer_row(d, *bayer_cells, factor, out_w, img, mask)) continue;
      }
      if (one_layout) {
        const BlockLayout& layout = phases[pr * pattern.width + x % pattern.width];
        std::fill(sums.begin(), sums.end(), 0.0f);
        std::fill(maxima.begin(), maxima.end(), std::numeric_limits<float>::lowest());
        for (std::size_t i = 0; i < factor; ++i) {
          const std::uint8_t* colours = layout.colors.data() + i * factor;
          const std::size_t sy = y + r * factor + i;
          if (direct && two_colours) {
            const std::uint16_t* row =
                u16->data() + (raw.active_area.y + sy) * raw.width + raw.active_area.x + x;
            add_two_colour_row_any(row, lv.offset, lv.scale, colours[0], colours[1], factor,
                                   sums.data(), maxima.data(), out_w);
            continue;
          }
          gather_rows(raw, source, lv, sy, x, 1, n, line);
          if (two_colours) {
            add_two_colour_row_any(line.data(), 0.0f, 1.0f, colours[0], colours[1], factor,
                                   sums.data(), maxima.data(), out_w);
          } else {
            add_block_row_any(line.data(), colours, factor, sums.data(), maxima.data(), out_w);
          }
        }
        finish_block_row(sums.data(), maxima.data(), out_w, layout.inv_count, clip,
                         keep_clipped_max, img, mask);
        continue;
      }
      gather_rows(raw, source, lv, y + r * factor, x, factor, n, line);
      for (std::size_t c = 0; c < out_w; ++c) {
        const std::size_t pc = (x + c * factor) % pattern.width;
        const BlockLayout& layout = phases[pr * pattern.width + pc];
        float sum[3] = {0.0f, 0.0f, 0.0f};
        float max[3];
        std::fill(max, max + 3, std::numeric_limits<float>::lowest());
        for (std::size_t i = 0; i < factor; ++i) {
          const float* row = line.data() + i * n + c * factor;
          const std::uint8_t* colours = layout.colors.data() + i * factor;
          for (std::size_t k = 0; k < factor; ++k) {
            const float v = row[k];
            sum[colours[k]] += v;
            if (v > max[colours[k]]) max[colours[k]] = v;
          }
        }
        std::uint8_t bits = 0;
        for (std::size_t ch = 0; ch < 3; ++ch) {
          const bool clipped = max[ch] >= clip;
          img[3 * c + ch] = clipped && keep_clipped_max ? max[ch] : sum[ch] * layout.inv_count[ch];
          if (clipped) bits = static_cast<std::uint8_t>(bits | (1u << ch));
        }
        mask[c] = bits;
      }
    }
  });
  return out;
}

}  // namespace sandrel_raw::binned
