#include "tovira/develop/sensor/highlight.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cmath>

#include "base/byte_runs.h"
#include "base/fminmax.h"
#include "base/memory.h"
#include "base/parallel.h"
#include "base/rgb_lanes.h"
#include "tovira/develop/sensor/highlight_internal.h"

namespace tovira_develop::sensor::highlight {
namespace {

using sandrel_raster::Rgb32f;

constexpr float kLowContrast = 1.1095694f;  // 2^0.15
constexpr float kHighContrast = 1.319508f;  // 2^0.4
constexpr float kPrior = 0.01f;

struct Context {
  const Rgb32f& image;
  const Fields& f;
  std::span<const std::uint8_t> map;  // empty: threshold flags

  PixelFlags flags(std::size_t i) const {
    const float* v = image.data.data() + 3 * i;
    return map.empty() ? threshold_flags(v, f.clip) : map_flags(v, f.clip, map[i]);
  }
  // Row y of the map, or none.
  const std::uint8_t* map_row(std::size_t y) const {
    return map.empty() ? nullptr : map.data() + y * image.width;
  }
};

std::size_t half_up(std::size_t n) { return (n + 1) / 2; }

// The coarser level's w x h cells, none written yet.
template <std::size_t N>
Level coarser_level(const Level& fine) {
  Level c;
  c.w = half_up(fine.w);
  c.h = half_up(fine.h);
  c.cells = base::large_uninit_vector<float>(N * c.w * c.h);
  return c;
}

// Row y of the coarser level c: each cell the mean of the fine cells it covers.
template <std::size_t N>
void halve_row(const Level& fine, Level& c, std::size_t y) {
  // The cells with four fine cells, in a loop of fixed bounds; a last column or row with fewer
  // below. Each sum from 0 in the same order: the upper row left to right, then the lower.
  const std::size_t full = 2 * y + 1 < fine.h ? fine.w / 2 : 0;
  const float* upper = fine.cells.data() + N * 2 * y * fine.w;
  const float* lower = upper + N * fine.w;
  float* out = c.cells.data() + N * y * c.w;
  for (std::size_t x = 0; x < full; ++x)
    for (std::size_t k = 0; k < N; ++k) {
      const std::size_t left = N * 2 * x + k, right = left + N;
      const float sum = (((0.0f + upper[left]) + upper[right]) + lower[left]) + lower[right];
      out[N * x + k] = sum / 4.0f;
    }
  for (std::size_t x = full; x < c.w; ++x) {
    float sum[N] = {};
    int n = 0;
    for (std::size_t yy = 2 * y; yy < std::min(2 * y + 2, fine.h); ++yy)
      for (std::size_t xx = 2 * x; xx < std::min(2 * x + 2, fine.w); ++xx, ++n)
        for (std::size_t k = 0; k < N; ++k) sum[k] += fine.cells[N * (yy * fine.w + xx) + k];
    for (std::size_t k = 0; k < N; ++k)
      c.cells[N * (y * c.w + x) + k] = sum[k] / static_cast<float>(n);
  }
}

template <std::size_t N>
Level halve(const Level& fine) {
  // Every cell is written below.
  Level c = coarser_level<N>(fine);
  base::parallel::for_each(c.h, [&](std::size_t y) { halve_row<N>(fine, c, y); });
  return c;
}

// Levels from `first` down to 1 x 1, each the 2 x 2 mean of the one before; `second`, when
// given, is the first halved already.
template <std::size_t N>
std::vector<Level> pyramid(Level first, std::optional<Level> second = std::nullopt) {
  std::vector<Level> levels;
  levels.push_back(std::move(first));
  if (second) levels.push_back(std::move(*second));
  while (!(levels.back().w < 2 && levels.back().h < 2)) levels.push_back(halve<N>(levels.back()));
  return levels;
}

// The near-clip mark at column x in rows y - 1 .. y + 1.
bool near_clipped(std::span<const std::uint8_t> mark, std::size_t w, std::size_t h,
                  std::size_t x, std::size_t y) {
  for (std::size_t yy = y == 0 ? 0 : y - 1; yy <= std::min(y + 1, h - 1); ++yy)
    if (mark[yy * w + x]) return true;
  return false;
}

// Whether any of rows y - 1 .. y + 1 holds a mark, from the rows' own flags (`rows` of h).
bool near_marked_row(const std::vector<std::uint8_t>& rows, std::size_t h, std::size_t y) {
  for (std::size_t yy = y == 0 ? 0 : y - 1; yy <= std::min(y + 1, h - 1); ++yy)
    if (rows[yy]) return true;
  return false;
}

struct Chroma {
  Level cells;  // r, b, w sums
  base::uninit_vector<float> luminance;
  base::uninit_vector<std::uint8_t> mark;
  // Per row of cells, whether it holds any mark: the rows far from every mark are passed over
  // whole where only the cells near one are worked on.
  std::vector<std::uint8_t> marked_rows;
  // Per pixel row, whether it holds a flagged pixel and whether it holds a pixel in the grid's
  // measured range (bright_row): found while the row is read here, so that the repair and the
  // grid need not read the rows without one.
  std::vector<std::uint8_t> flagged_rows, bright_rows;
};

// Whether any of the n bytes is non-zero, all of them tested without a branch a byte.
bool any_set(const std::uint8_t* bytes, std::size_t n) {
  unsigned any = 0;
  for (std::size_t i = 0; i < n; ++i) any |= bytes[i];
  return any != 0;
}

// smoothstep, both limits tested on every value.
inline float select_smoothstep(float t) {
  const float low = t < 0.0f ? 0.0f : t;
  const float u = low > 1.0f ? 1.0f : low;  // NaN stays NaN
  return u * u * (3.0f - 2.0f * u);
}

// Eight floats, and the masks their comparisons give.
using Vec8 = float __attribute__((vector_size(32)));
using Mask8 = std::int32_t __attribute__((vector_size(32)));

// By reference: a 32-byte vector passed by value changes the calling convention with AVX.
[[gnu::always_inline]] inline void select8(Vec8& out, const Mask8& c, const Vec8& a,
                                           const Vec8& b) {
  out = __builtin_bit_cast(Vec8, (__builtin_bit_cast(Mask8, a) & c) |
                                     (__builtin_bit_cast(Mask8, b) & ~c));
}
// base::fmax_select lane by lane.
[[gnu::always_inline]] inline void fmax8(Vec8& out, const Vec8& a, const Vec8& b) {
  select8(out, (a >= b) | ((b != b) & (a == a)), a, b);
}

}  // namespace

[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void threshold_any_row(
    const float* __restrict p, std::size_t n, float clip, std::uint8_t* __restrict any) {
  for (std::size_t i = 0; i < n; ++i)
    any[i] = static_cast<std::uint8_t>((p[3 * i] >= clip) | (p[3 * i + 1] >= clip) |
                                       (p[3 * i + 2] >= clip));
}

void flag_row(const float* p, std::size_t n, float clip, const std::uint8_t* map,
              std::uint8_t* any) {
  threshold_any_row(p, n, clip, any);
  if (map == nullptr) return;
  base::for_each_maybe_set(map, n, [&](std::size_t x) {
    if (map[x] != 0) any[x] = map_flags(p + 3 * x, clip, map[x]).any() ? 1 : 0;
  });
}

[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void bright_row(
    const float* __restrict p, std::size_t n, float clip, std::uint8_t* __restrict bright) {
  for (std::size_t i = 0; i < n; ++i) {
    const float m =
        base::fmax_select(base::fmax_select(p[3 * i], p[3 * i + 1]), p[3 * i + 2]) / clip;
    bright[i] = static_cast<std::uint8_t>((m >= 0.85f) & (m < 1.0f));
  }
}

namespace {

// pixel_terms of eight pixels (their channels in p0, p1 and p2, all ones in `unflagged` where
// a pixel has no flag), stored at out_l .. out_w; their largest channel over the clip level into
// m_clip, as the terms take it.
[[gnu::always_inline]] inline void terms8(const Vec8& p0, const Vec8& p1, const Vec8& p2,
                                          const Mask8& unflagged, float k0, float k1, float k2,
                                          float clip, float* __restrict out_l,
                                          float* __restrict out_r, float* __restrict out_b,
                                          float* __restrict out_w, Vec8& m_clip) {
  const Vec8 zero = Vec8{};
  Vec8 wr, wb, wg, m01, m;
  fmax8(wr, k0 * p0, zero);
  fmax8(wb, k2 * p2, zero);
  fmax8(wg, k1 * p1, zero);
  const Vec8 l = wg + wr + wb;
  fmax8(m01, p0, p1);
  fmax8(m, m01, p2);
  const Mask8 lit = unflagged & (m > 0.25f * clip) & (l > 0.0001f);
  m_clip = m / clip;
  const Vec8 t = (m_clip - 0.25f) / (0.6f - 0.25f);
  Vec8 low, u;
  select8(low, t < 0.0f, zero, t);
  select8(u, low > 1.0f, Vec8{} + 1.0f, low);  // NaN stays NaN
  const Vec8 s = u * u * (3.0f - 2.0f * u);
  const Vec8 q = s / l;
  const Vec8 r = wr * q, b = wb * q, w = q * l;
  Vec8 lr, lb, lw;
  select8(lr, lit, r, zero);
  select8(lb, lit, b, zero);
  select8(lw, lit, w, zero);
  std::memcpy(out_l, &l, sizeof l);
  std::memcpy(out_r, &lr, sizeof lr);
  std::memcpy(out_b, &lb, sizeof lb);
  std::memcpy(out_w, &lw, sizeof lw);
}

// pixel_terms of pixel i, as the tail loops take it; its largest channel over the clip level
// into m_clip.
[[gnu::always_inline]] inline void terms1(const float* __restrict p, std::uint8_t flag,
                                          std::size_t i, float k0, float k1, float k2, float clip,
                                          float* __restrict out_l, float* __restrict out_r,
                                          float* __restrict out_b, float* __restrict out_w,
                                          float& m_clip) {
  const float p0 = p[3 * i], p1 = p[3 * i + 1], p2 = p[3 * i + 2];
  const float wr = base::fmax_select(k0 * p0, 0.0f), wb = base::fmax_select(k2 * p2, 0.0f);
  const float l = base::fmax_select(k1 * p1, 0.0f) + wr + wb;
  const float m = base::fmax_select(base::fmax_select(p0, p1), p2);
  const bool lit = (flag == 0) & (m > 0.25f * clip) & (l > 0.0001f);
  m_clip = m / clip;
  const float s = select_smoothstep((m_clip - 0.25f) / (0.6f - 0.25f));
  const float q = s / l;
  const float r = wr * q, b = wb * q, w = q * l;
  out_l[i] = l;
  out_r[i] = lit ? r : 0.0f;
  out_b[i] = lit ? b : 0.0f;
  out_w[i] = lit ? w : 0.0f;
}

}  // namespace

// Eight pixels a step: their 24 values gathered into a red, a green and a blue register, and
// each lane given the per-pixel arithmetic of the tail's loop, the ?: as selects.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void pixel_terms(
    const float* __restrict p, const std::uint8_t* __restrict flag, std::size_t n, float k0,
    float k1, float k2, float clip, float* __restrict out_l, float* __restrict out_r,
    float* __restrict out_b, float* __restrict out_w) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    Vec8 p0, p1, p2, m_clip;
    base::split_rgb8(p + 3 * i, p0, p1, p2);
    Mask8 unflagged;
    for (std::size_t j = 0; j < 8; ++j) unflagged[j] = flag[i + j] == 0 ? -1 : 0;
    terms8(p0, p1, p2, unflagged, k0, k1, k2, clip, out_l + i, out_r + i, out_b + i, out_w + i,
           m_clip);
  }
  for (; i < n; ++i) {
    float m_clip;
    terms1(p, flag[i], i, k0, k1, k2, clip, out_l, out_r, out_b, out_w, m_clip);
  }
}

// Eight pixels a step, their channels split once for the flags, the terms and the range test:
// threshold_any_row's flags, a map's non-zero bytes (looked for a word of eight at a time) redone
// as flag_row does, then pixel_terms' lanes from those flags and bright_row's test on the same
// largest channel over the clip level.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] unsigned measure_row(
    const float* __restrict p, const std::uint8_t* __restrict map, std::size_t n, float k0,
    float k1, float k2, float clip, std::uint8_t* __restrict flag, float* __restrict out_l,
    float* __restrict out_r, float* __restrict out_b, float* __restrict out_w) {
  std::size_t i = 0;
  Mask8 flagged{}, bright{};
  for (; i + 8 <= n; i += 8) {
    Vec8 p0, p1, p2, m_clip;
    base::split_rgb8(p + 3 * i, p0, p1, p2);
    const Mask8 over = (p0 >= clip) | (p1 >= clip) | (p2 >= clip);
    Mask8 unflagged = ~over;
    std::uint64_t word = 0;
    if (map != nullptr) std::memcpy(&word, map + i, sizeof word);
    if (word != 0) {
      for (std::size_t j = 0; j < 8; ++j) {
        const std::uint8_t byte = map[i + j];
        const bool any = byte != 0 ? map_flags(p + 3 * (i + j), clip, byte).any() : over[j] != 0;
        unflagged[j] = any ? 0 : -1;
      }
    }
    for (std::size_t j = 0; j < 8; ++j) flag[i + j] = unflagged[j] == 0 ? 1 : 0;
    flagged |= ~unflagged;
    terms8(p0, p1, p2, unflagged, k0, k1, k2, clip, out_l + i, out_r + i, out_b + i, out_w + i,
           m_clip);
    bright |= (m_clip >= 0.85f) & (m_clip < 1.0f);
  }
  unsigned found = 0;
  for (std::size_t j = 0; j < 8; ++j)
    found |= (flagged[j] != 0 ? 1u : 0u) | (bright[j] != 0 ? 2u : 0u);
  for (; i < n; ++i) {
    const float* v = p + 3 * i;
    bool any = (v[0] >= clip) | (v[1] >= clip) | (v[2] >= clip);
    if (map != nullptr && map[i] != 0) any = map_flags(v, clip, map[i]).any();
    flag[i] = any ? 1 : 0;
    float m_clip;
    terms1(p, flag[i], i, k0, k1, k2, clip, out_l, out_r, out_b, out_w, m_clip);
    found |= (any ? 1u : 0u) | (((m_clip >= 0.85f) & (m_clip < 1.0f)) ? 2u : 0u);
  }
  return found;
}


// Eight cells a step: each sum formed from 0 in the scalar loop's order (row by row, left pixel
// then right), the quotients and base::fmax lane by lane, the three chroma values put back
// cell after cell.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void cell_sums(
    const float* __restrict terms, std::size_t w, std::size_t rows, std::size_t cells,
    float* __restrict chroma, float* __restrict luminance) {
  const float fn = static_cast<float>(std::max<std::size_t>(2 * rows, 1));
  std::size_t cx = 0;
  const Vec8 floor8 = Vec8{} + 0.000001f;
  for (; cx + 8 <= cells; cx += 8) {
    Vec8 sum[4] = {Vec8{}, Vec8{}, Vec8{}, Vec8{}};
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t k = 0; k < 4; ++k) {
        const float* t = terms + 4 * r * w + k * w + 2 * cx;
        Vec8 a, b;
        std::memcpy(&a, t, sizeof a);
        std::memcpy(&b, t + 8, sizeof b);
        sum[k] = sum[k] + __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14);
        sum[k] = sum[k] + __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15);
      }
    }
    Vec8 lum;
    fmax8(lum, sum[0] / fn, floor8);
    std::memcpy(luminance + cx, &lum, sizeof lum);
    const Vec8 o0 = sum[1] / fn, o1 = sum[2] / fn, o2 = sum[3] / fn;
    base::join_rgb8(o0, o1, o2, chroma + 3 * cx);
  }
  for (; cx < cells; ++cx) {
    float total = 0.0f, sr = 0.0f, sb = 0.0f, sw = 0.0f;
    for (std::size_t r = 0; r < rows; ++r) {
      const float* t = terms + 4 * r * w;
      for (std::size_t x = 2 * cx; x < 2 * cx + 2; ++x) {
        total += t[x];
        sr += t[w + x];
        sb += t[2 * w + x];
        sw += t[3 * w + x];
      }
    }
    float* c = chroma + 3 * cx;
    c[0] = sr / fn;
    c[1] = sb / fn;
    c[2] = sw / fn;
    luminance[cx] = base::fmax(total / fn, 0.000001f);
  }
}

namespace {

// A row of n cells' marks: a cell is marked where it or a neighbour along the row is flagged
// (flags 0 or 1). Apart from the lambda that calls it, so that its bounds are not read again
// after every byte it stores.
void mark_row(const std::uint8_t* __restrict clipped, std::size_t n, std::uint8_t* __restrict mark) {
  if (n == 1) {
    mark[0] = clipped[0];
    return;
  }
  mark[0] = static_cast<std::uint8_t>(clipped[0] | clipped[1]);
  for (std::size_t cx = 1; cx + 1 < n; ++cx)
    mark[cx] = static_cast<std::uint8_t>(clipped[cx - 1] | clipped[cx] | clipped[cx + 1]);
  mark[n - 1] = static_cast<std::uint8_t>(clipped[n - 2] | clipped[n - 1]);
}

Chroma measure_chroma(const Context& ctx) {
  const Rgb32f& img = ctx.image;
  const Fields& f = ctx.f;
  Chroma out;
  out.cells.w = half_up(img.width);
  out.cells.h = half_up(img.height);
  const std::size_t hw = out.cells.w, hh = out.cells.h;
  const std::size_t w = img.width;
  // Image-sized fields, each cell of which the rows below write: left as they come, so that
  // their fresh pages are first touched by the pool's tasks that fill them.
  out.cells.cells = base::large_uninit_vector<float>(3 * hw * hh);
  out.luminance = base::large_uninit_vector<float>(hw * hh);
  out.mark = base::large_uninit_vector<std::uint8_t>(hw * hh);
  out.marked_rows.assign(hh, 0);
  out.flagged_rows.assign(img.height, 0);
  out.bright_rows.assign(img.height, 0);
  const Vec3& K = f.k_weights;
  base::parallel::for_range(hh, [&](std::size_t begin, std::size_t end) {
    // Two pixel rows of terms (l, r, b, w) and flags.
    std::vector<float> terms(8 * w);
    std::vector<std::uint8_t> flags(2 * w);
    std::vector<std::uint8_t> clipped(hw);
    for (std::size_t cy = begin; cy < end; ++cy) {
      const std::size_t rows = std::min(2 * cy + 2, img.height) - 2 * cy;
      for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t y = 2 * cy + r;
        std::uint8_t* fl = flags.data() + r * w;
        // The threshold flags along the row, a map's non-zero bytes deciding their own pixels,
        // and the pixels' terms, in one pass.
        float* t = terms.data() + 4 * r * w;
        const unsigned found = measure_row(img.data.data() + 3 * y * w, ctx.map_row(y), w, K[0],
                                           K[1], K[2], f.clip, fl, t, t + w, t + 2 * w, t + 3 * w);
        out.flagged_rows[y] = (found & 1u) != 0 ? 1 : 0;
        out.bright_rows[y] = (found & 2u) != 0 ? 1 : 0;
      }
      // The cells of two pixels a row take the kernel; an odd width's last cell the loop below.
      const std::size_t full = w / 2;
      cell_sums(terms.data(), w, rows, full, out.cells.cells.data() + 3 * cy * hw,
                out.luminance.data() + cy * hw);
      // A cell's flag: any of its pixels' flags (each 0 or 1), the rows' bytes or-ed along the
      // row in loops of fixed bounds.
      const std::uint8_t* f0 = flags.data();
      const std::uint8_t* f1 = rows == 2 ? flags.data() + w : flags.data();
      for (std::size_t cx = 0; cx < full; ++cx)
        clipped[cx] = static_cast<std::uint8_t>(f0[2 * cx] | f0[2 * cx + 1] | f1[2 * cx] | f1[2 * cx + 1]);
      for (std::size_t cx = full; cx < hw; ++cx) {
        float total = 0.0f, sr = 0.0f, sb = 0.0f, sw = 0.0f;
        int n = 0;
        bool any = false;
        for (std::size_t r = 0; r < rows; ++r) {
          const float* t = terms.data() + 4 * r * w;
          for (std::size_t x = 2 * cx; x < std::min(2 * cx + 2, w); ++x, ++n) {
            total += t[x];
            sr += t[w + x];
            sb += t[2 * w + x];
            sw += t[3 * w + x];
            any = any || flags[r * w + x];
          }
        }
        clipped[cx] = any ? 1 : 0;
        const float fn = static_cast<float>(std::max(n, 1));
        float* c = out.cells.cells.data() + 3 * (cy * hw + cx);
        c[0] = sr / fn;
        c[1] = sb / fn;
        c[2] = sw / fn;
        out.luminance[cy * hw + cx] = base::fmax(total / fn, 0.000001f);
      }
      std::uint8_t* mark = out.mark.data() + cy * hw;
      mark_row(clipped.data(), hw, mark);
      out.marked_rows[cy] = any_set(mark, hw) ? 1 : 0;
    }
  });
  return out;
}

// The share of a cell's chroma kept at columns 1 .. n - 2 of a row whose luminance is `mid`,
// between rows `above` and `below`: 1 - smoothstep of the largest step from the cell to the
// lowest and highest luminance of its 3 x 3 neighbourhood, met row by row from the top left.
float edge_keep(const float* above, const float* mid, const float* below, std::size_t x) {
  const float i = mid[x];
  float lo = i, hi = i;
  const float v[9] = {above[x - 1], above[x], above[x + 1], mid[x - 1], mid[x],
                      mid[x + 1],   below[x - 1], below[x], below[x + 1]};
  for (std::size_t k = 0; k < 9; ++k) {
    lo = base::fmin(lo, v[k]);
    hi = base::fmax(hi, v[k]);
  }
  const float m = base::fmax(i / lo, hi / i);
  return 1.0f - smoothstep((m - kLowContrast) / (kHighContrast - kLowContrast));
}

}  // namespace

// Eight cells a step, each lane doing edge_keep's arithmetic: the selects of base::fmin,
// base::fmax and smoothstep as bit masks.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void edge_keep_row(
    const float* __restrict above, const float* __restrict mid, const float* __restrict below,
    std::size_t n, float* __restrict keep) {
  using F8 = float __attribute__((vector_size(32)));
  using I8 = std::int32_t __attribute__((vector_size(32)));
  const F8 zero = F8{}, one = zero + 1.0f;
  std::size_t x = 1;
  for (; x + 8 < n; x += 8) {
    F8 i;
    std::memcpy(&i, mid + x, sizeof i);
    F8 lo = i, hi = i;
    const float* rows[3] = {above, mid, below};
    for (std::size_t k = 0; k < 9; ++k) {
      F8 v;
      std::memcpy(&v, rows[k / 3] + x - 1 + k % 3, sizeof v);
      // lo = base::fmin(lo, v), hi = base::fmax(hi, v) in every lane.
      const I8 v_bits = __builtin_bit_cast(I8, v), v_number = v == v;
      const I8 lo_first = (lo <= v) | (~v_number & (lo == lo));
      const I8 hi_first = (hi >= v) | (~v_number & (hi == hi));
      lo = __builtin_bit_cast(F8, (__builtin_bit_cast(I8, lo) & lo_first) | (v_bits & ~lo_first));
      hi = __builtin_bit_cast(F8, (__builtin_bit_cast(I8, hi) & hi_first) | (v_bits & ~hi_first));
    }
    const F8 down = i / lo, up = hi / i;
    const I8 down_first = (down >= up) | ((up != up) & (down == down));
    const F8 m = __builtin_bit_cast(F8, (__builtin_bit_cast(I8, down) & down_first) |
                                   (__builtin_bit_cast(I8, up) & ~down_first));
    // smoothstep: below 0 gives 0, above 1 gives 1, NaN stays NaN.
    const F8 t = (m - kLowContrast) / (kHighContrast - kLowContrast);
    const I8 negative = t < zero;
    const F8 low = __builtin_bit_cast(F8, __builtin_bit_cast(I8, t) & ~negative);
    const I8 above_one = low > one;
    const F8 u = __builtin_bit_cast(F8, (__builtin_bit_cast(I8, one) & above_one) |
                                   (__builtin_bit_cast(I8, low) & ~above_one));
    const F8 k = one - u * u * (3.0f - 2.0f * u);
    std::memcpy(keep + x, &k, sizeof k);
  }
  for (; x + 1 < n; ++x) keep[x] = edge_keep(above, mid, below, x);
}

namespace {

// The share kept at a cell on the border of the chroma cells (or of a level too narrow for
// edge_keep_row), from the neighbours it has.
float border_keep(const Chroma& ch, std::size_t x, std::size_t y) {
  const std::size_t w = ch.cells.w, h = ch.cells.h;
  const float i = ch.luminance[y * w + x];
  float lo = i, hi = i;
  for (std::size_t yy = y == 0 ? 0 : y - 1; yy <= std::min(y + 1, h - 1); ++yy)
    for (std::size_t xx = x == 0 ? 0 : x - 1; xx <= std::min(x + 1, w - 1); ++xx) {
      lo = base::fmin(lo, ch.luminance[yy * w + xx]);
      hi = base::fmax(hi, ch.luminance[yy * w + xx]);
    }
  const float m = base::fmax(i / lo, hi / i);
  return 1.0f - smoothstep((m - kLowContrast) / (kHighContrast - kLowContrast));
}

// Cells 1 .. n - 2 of a row (r, b, w each) scaled by their share where w > 0, as selects; the
// others keep their values.
void scale_inner_cells(float* __restrict cells, const float* __restrict keep, std::size_t n) {
  for (std::size_t x = 1; x + 1 < n; ++x) {
    float* c = cells + 3 * x;
    const bool lit = c[2] > 0.0f;
    const float k = keep[x];
    const float r = c[0] * k, b = c[1] * k, w = c[2] * k;
    c[0] = lit ? r : c[0];
    c[1] = lit ? b : c[1];
    c[2] = lit ? w : c[2];
  }
}

// Row y of the chroma cells damped in place; keep_row holds w floats of room.
void damp_row(Chroma& ch, std::size_t y, float* keep_row) {
  const std::size_t w = ch.cells.w, h = ch.cells.h;
  // Inner cells take their share from the row kernel, the border ones compute it here.
  const bool inner_row = y > 0 && y + 1 < h && w > 2;
  if (inner_row) {
    const float* mid = ch.luminance.data() + y * w;
    edge_keep_row(mid - w, mid, mid + w, w, keep_row);
  }
  const bool near_row = near_marked_row(ch.marked_rows, h, y);
  if (inner_row && !near_row) {
    // Far from every mark the inner cells only take their share: a loop of selects.
    scale_inner_cells(ch.cells.cells.data() + 3 * y * w, keep_row, w);
    for (const std::size_t x : {std::size_t{0}, w - 1}) {
      float* c = ch.cells.cells.data() + 3 * (y * w + x);
      if (!(c[2] > 0.0f)) continue;
      const float keep = border_keep(ch, x, y);
      c[0] *= keep;
      c[1] *= keep;
      c[2] *= keep;
    }
    return;
  }
  for (std::size_t x = 0; x < w; ++x) {
    float* c = ch.cells.cells.data() + 3 * (y * w + x);
    if (!(c[2] > 0.0f)) continue;
    if (near_row && near_clipped(ch.mark, w, h, x, y)) {
      c[0] = c[1] = c[2] = 0.0f;
      continue;
    }
    const float keep = inner_row && x > 0 && x + 1 < w ? keep_row[x] : border_keep(ch, x, y);
    c[0] *= keep;
    c[1] *= keep;
    c[2] *= keep;
  }
}

// The edge damping of the chroma cells in place, and their first halving (none for a single
// cell), each coarser row made from its pair of rows just after they are damped, while they are
// in cache: a cell's damping reads the luminances and marks, never the other cells, so a pair is
// final once its own two rows are done.
std::optional<Level> damp_edges(Chroma& ch) {
  const std::size_t w = ch.cells.w, h = ch.cells.h;
  const bool halves = !(w < 2 && h < 2);
  // Every cell is written below.
  Level half = halves ? coarser_level<3>(ch.cells) : Level{};
  base::parallel::for_range(half_up(h), [&](std::size_t pair_begin, std::size_t pair_end) {
    std::vector<float> keep_row(w);
    for (std::size_t pair = pair_begin; pair < pair_end; ++pair) {
      for (std::size_t y = 2 * pair; y < std::min(2 * pair + 2, h); ++y)
        damp_row(ch, y, keep_row.data());
      if (halves) halve_row<3>(ch.cells, half, pair);
    }
  });
  if (!halves) return std::nullopt;
  return half;
}

// The columns lo .. hi of a row of a level (none where lo > hi).
struct Span {
  std::size_t lo = 1, hi = 0;
  bool empty() const { return lo > hi; }
  void add(std::size_t a, std::size_t b) {
    if (empty()) {
      lo = a, hi = b;
    } else {
      lo = std::min(lo, a), hi = std::max(hi, b);
    }
  }
};

// Per row of the chroma cells, the columns from its first mark to its last.
std::vector<Span> mark_spans(std::span<const std::uint8_t> mark,
                             const std::vector<std::uint8_t>& marked_rows, std::size_t w,
                             std::size_t h) {
  std::vector<Span> spans(h);
  for (std::size_t y = 0; y < h; ++y) {
    if (!marked_rows[y]) continue;
    const std::uint8_t* row = mark.data() + y * w;
    std::size_t lo = 0, hi = w;
    while (lo < w && row[lo] == 0) ++lo;
    while (hi > lo && row[hi - 1] == 0) --hi;
    if (lo < hi) spans[y].add(lo, hi - 1);
  }
  return spans;
}

// The columns of a coarser level of w x h cells that bilinear reads at scale 2 reach from the
// columns `fine` of each row of the finer level: a cell at (x, y) reads the coarser cells at rows
// and columns within 1 of (x / 2, y / 2).
std::vector<Span> coarser_spans(const std::vector<Span>& fine, std::size_t w, std::size_t h) {
  std::vector<Span> out(h);
  for (std::size_t y = 0; y < fine.size(); ++y) {
    const Span s = fine[y];
    if (s.empty()) continue;
    const std::size_t lo = s.lo / 2 == 0 ? 0 : s.lo / 2 - 1;
    const std::size_t hi = std::min(s.hi / 2 + 1, w - 1);
    const std::size_t cy = y / 2;
    for (std::size_t yy = cy == 0 ? 0 : cy - 1; yy <= std::min(cy + 1, h - 1); ++yy)
      out[yy].add(lo, hi);
  }
  return out;
}

// Per level, per row, the columns whose filled chroma the finer fills read: at level 0 those of
// the cells near a mark (near_clipped), at each coarser level those that the finer level's reads
// reach.
std::vector<std::vector<Span>> fill_spans(const std::vector<Level>& levels,
                                          const std::vector<Span>& marks) {
  std::vector<std::vector<Span>> spans(levels.size());
  const std::size_t h = levels[0].h;
  spans[0].resize(h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t yy = y == 0 ? 0 : y - 1; yy <= std::min(y + 1, h - 1); ++yy)
      if (!marks[yy].empty()) spans[0][y].add(marks[yy].lo, marks[yy].hi);
  for (std::size_t l = 0; l + 1 < levels.size(); ++l)
    spans[l + 1] = coarser_spans(spans[l], levels[l + 1].w, levels[l + 1].h);
  return spans;
}

// Coarse-to-fine fill of the chroma pyramid: level 0 only where near clipping, and the coarser
// levels only at the cells that the finer fills read (fill_spans); only level 0's chroma is kept.
void fill_chroma(std::vector<Level>& levels, const Fields& f,
                 std::span<const std::uint8_t> mark, const std::vector<Span>& marks) {
  const std::vector<std::vector<Span>> spans = fill_spans(levels, marks);
  Level& top = levels.back();
  for (std::size_t i = 0; i < top.w * top.h; ++i) {
    float* c = top.cells.data() + 3 * i;
    if (c[2] > 0.0f) {
      c[0] /= c[2];
      c[1] /= c[2];
    } else {
      c[0] = f.neutral[0];
      c[1] = f.neutral[2];
      c[2] = 0.0f;
    }
  }
  for (std::size_t l = levels.size() - 1; l-- > 0;) {
    Level& fine = levels[l];
    const Level& coarse = levels[l + 1];
    base::parallel::for_each(fine.h, [&](std::size_t y) {
      const Span span = spans[l][y];
      if (span.empty()) return;
      for (std::size_t x = span.lo; x <= span.hi; ++x) {
        if (l == 0 && !near_clipped(mark, fine.w, fine.h, x, y)) continue;
        float* c = fine.cells.data() + 3 * (y * fine.w + x);
        const auto hat =
            sample_level<3>(coarse, static_cast<float>(x), static_cast<float>(y), 2.0f);
        c[0] = (c[0] + kPrior * hat[0]) / (c[2] + kPrior);
        c[1] = (c[1] + kPrior * hat[1]) / (c[2] + kPrior);
      }
    });
  }
}

void measure_support(std::vector<Level>& levels, const Rgb32f& img,
                     std::span<const std::uint8_t> mark,
                     const std::vector<std::uint8_t>& marked_rows) {
  const float reach = static_cast<float>(std::max(img.width, img.height)) * 0.25f * 0.5f;
  std::size_t j = levels.size() - 1;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (reach <= std::ldexp(1.0f, static_cast<int>(std::min<std::size_t>(i, 126)))) {
      j = i;
      break;
    }
  }
  const std::size_t o = std::min(levels.size() - 1, j);
  // Each level's scale, once rather than a call a cell and level.
  std::vector<float> scales(o + 1);
  for (std::size_t i = 1; i <= o; ++i) scales[i] = std::ldexp(1.0f, static_cast<int>(i));
  Level& l0 = levels[0];
  base::parallel::for_each(l0.h, [&](std::size_t y) {
    if (!near_marked_row(marked_rows, l0.h, y)) return;
    for (std::size_t x = 0; x < l0.w; ++x) {
      if (!near_clipped(mark, l0.w, l0.h, x, y)) continue;
      float d = 0.0f;
      for (std::size_t i = 1; i <= o && !(d >= 1.0f); ++i) {
        const float w =
            sample_level<3>(levels[i], static_cast<float>(x), static_cast<float>(y), scales[i])[2];
        d = base::fmax(d, smoothstep(w / 0.05f));
      }
      l0.cells[3 * (y * l0.w + x) + 2] = d;
    }
  });
}

std::optional<Level> measure_grid(const Context& ctx, const Chroma& chroma, std::size_t hw,
                                  std::size_t hh, const std::vector<Span>& marks) {
  // Without a pixel in the measured range every cell holds sums of nothing, every coarser level
  // their means, zeros to the top, which has no weight: no grid, as the levels below would find.
  if (!any_set(chroma.bright_rows.data(), chroma.bright_rows.size())) return std::nullopt;
  const std::span<const std::uint8_t> mark = chroma.mark;
  const Rgb32f& img = ctx.image;
  const Fields& f = ctx.f;
  Level g;
  g.w = (img.width + 3) / 4;
  g.h = (img.height + 3) / 4;
  // Every cell is written below.
  g.cells = base::large_uninit_vector<float>(4 * g.w * g.h);
  const Vec3& K = f.k_weights;
  base::parallel::for_each(g.h, [&](std::size_t gy) {
    const std::size_t y_end = std::min(4 * gy + 4, img.height);
    // Cells without a pixel in the measured range hold sums of nothing.
    if (!any_set(chroma.bright_rows.data() + 4 * gy, y_end - 4 * gy)) {
      std::fill_n(g.cells.data() + 4 * gy * g.w, 4 * g.w, 0.0f);
      return;
    }
    // Which pixels of the cell row lie in the measured range, row by row.
    thread_local std::vector<std::uint8_t> bright;
    bright.resize(4 * img.width);
    for (std::size_t y = 4 * gy; y < y_end; ++y)
      bright_row(img.data.data() + 3 * y * img.width, img.width, f.clip,
                 bright.data() + (y - 4 * gy) * img.width);
    for (std::size_t gx = 0; gx < g.w; ++gx) {
      float s[4] = {};
      int n = 0;
      for (std::size_t y = 4 * gy; y < y_end; ++y) {
        for (std::size_t x = 4 * gx; x < std::min(4 * gx + 4, img.width); ++x) {
          ++n;
          if (bright[(y - 4 * gy) * img.width + x] == 0) continue;
          const std::size_t i = y * img.width + x;
          const float* p = img.data.data() + 3 * i;
          const float m = base::fmax(base::fmax(p[0], p[1]), p[2]) / f.clip;
          if (near_clipped(mark, hw, hh, x / 2, y / 2) || ctx.flags(i).any()) continue;
          const float t = (m - 0.85f) / (1.0f - 0.85f);
          const float q = (t * t) * (t * t);
          s[0] += K[0] * p[0] * q;
          s[1] += K[1] * p[1] * q;
          s[2] += K[2] * p[2] * q;
          s[3] += q;
        }
      }
      const float fn = static_cast<float>(std::max(n, 1));
      for (int k = 0; k < 4; ++k) g.cells[4 * (gy * g.w + gx) + k] = s[k] / fn;
    }
  });
  std::vector<Level> levels = pyramid<4>(std::move(g));
  // The repair reads the grid only at flagged pixels, and each lies in a clipped, so marked,
  // chroma cell: its reads at scale 4 reach the grid cells within 1 of the chroma cell's
  // coordinates halved. Each level is filled only where the finer one's fill or the repair reads.
  std::vector<std::vector<Span>> spans(levels.size());
  spans[0] = coarser_spans(marks, levels[0].w, levels[0].h);
  for (std::size_t l = 0; l + 1 < levels.size(); ++l)
    spans[l + 1] = coarser_spans(spans[l], levels[l + 1].w, levels[l + 1].h);
  Level& top = levels.back();
  if (!(top.cells[3] > 0.0f)) return std::nullopt;
  for (std::size_t i = 0; i < top.w * top.h; ++i) {
    float* c = top.cells.data() + 4 * i;
    if (c[3] > 0.0f) {
      c[0] /= c[3];
      c[1] /= c[3];
      c[2] /= c[3];
    } else {
      c[0] = c[1] = c[2] = c[3] = 0.0f;
    }
  }
  for (std::size_t l = levels.size() - 1; l-- > 0;) {
    Level& fine = levels[l];
    const Level& coarse = levels[l + 1];
    base::parallel::for_each(fine.h, [&](std::size_t y) {
      const Span span = spans[l][y];
      if (span.empty()) return;
      for (std::size_t x = span.lo; x <= span.hi; ++x) {
        float* c = fine.cells.data() + 4 * (y * fine.w + x);
        const auto hat =
            sample_level<4>(coarse, static_cast<float>(x), static_cast<float>(y), 2.0f);
        for (int k = 0; k < 3; ++k) c[k] = (c[k] + kPrior * hat[k]) / (c[3] + kPrior);
      }
    });
  }
  return std::move(levels[0]);
}

// Whether some byte of the map holds an own-colour bit (bits 0 to 2), which map_flags takes as
// that channel clipped, so that its pixel is flagged. Blocks of bytes side by side on the pool,
// each tested whole without a branch a byte; none after the first found.
bool map_clips(std::span<const std::uint8_t> map) {
  constexpr std::size_t kBlock = 1 << 14;
  std::atomic<bool> found{false};
  base::parallel::for_each((map.size() + kBlock - 1) / kBlock, [&](std::size_t b) {
    if (found.load(std::memory_order_relaxed)) return;
    const std::size_t begin = b * kBlock, end = std::min(map.size(), begin + kBlock);
    unsigned bits = 0;
    for (std::size_t i = begin; i < end; ++i) bits |= map[i];
    if ((bits & 7u) != 0) found.store(true, std::memory_order_relaxed);
  });
  return found.load();
}

bool valid_balance(const Vec3& f) {
  for (float v : f)
    if (!std::isfinite(v) || v < 0.0625f || v > 16.0f) return false;
  return true;
}

void run(Rgb32f& image, const Vec3& weights, float clip, const Vec3& balance,
         std::span<const std::uint8_t> map) {
  if (image.width == 0 || image.height == 0) return;
  Fields f;
  f.k_weights = weights;
  f.clip = clip;
  f.balance = valid_balance(balance) ? balance : Vec3{1.0f, 1.0f, 1.0f};
  f.balance_sum = f.balance[0] + f.balance[1] + f.balance[2];
  for (int c = 0; c < 3; ++c) f.neutral[c] = f.balance[c] / f.balance_sum;
  f.ceiling = std::max(std::max(std::max(weights[0], 0.0f), weights[1]), weights[2]) * clip;
  const Context ctx{image, f, map};

  // Whether any pixel is flagged: a map's own-colour bit says so from a twelfth of the bytes;
  // else rows after the first one found are not looked at.
  std::atomic<bool> flagged{map_clips(map)};
  base::parallel::for_each(image.height, [&](std::size_t y) {
    if (flagged.load(std::memory_order_relaxed)) return;
    thread_local std::vector<std::uint8_t> any;
    any.resize(image.width);
    flag_row(image.data.data() + 3 * y * image.width, image.width, clip, ctx.map_row(y),
             any.data());
    if (std::find(any.begin(), any.end(), std::uint8_t{1}) != any.end())
      flagged.store(true, std::memory_order_relaxed);
  });
  if (!flagged.load()) return;

  Chroma chroma = measure_chroma(ctx);
  std::optional<Level> half = damp_edges(chroma);
  chroma.luminance = {};
  const std::size_t hw = chroma.cells.w, hh = chroma.cells.h;
  std::vector<Level> levels = pyramid<3>(std::move(chroma.cells), std::move(half));
  const std::vector<Span> marks = mark_spans(chroma.mark, chroma.marked_rows, hw, hh);
  fill_chroma(levels, f, chroma.mark, marks);
  measure_support(levels, image, chroma.mark, chroma.marked_rows);
  f.grid = measure_grid(ctx, chroma, hw, hh, marks);
  f.chroma = std::move(levels[0]);
  levels.clear();
  repair_rows(image, f, map, chroma.flagged_rows);
}

}  // namespace

void reconstruct(Rgb32f& image, const Vec3& weights, float clip, const Vec3& balance) {
  run(image, weights, clip, balance, {});
}

void reconstruct_masked(Rgb32f& image, const Vec3& weights, float clip, const Vec3& balance,
                        std::span<const std::uint8_t> clip_map) {
  if (clip_map.size() != image.width * image.height || clip_map.empty()) {
    run(image, weights, clip, balance, {});
    return;
  }
  run(image, weights, clip, balance, clip_map);
}

}  // namespace tovira_develop::sensor::highlight
