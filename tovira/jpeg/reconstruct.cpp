#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include <emmintrin.h>

#include <fmt/format.h>

#include "base/memory.h"
#include "tovira/jpeg/jpeg.h"

namespace tovira_jpeg {

const std::array<std::uint8_t, 64> kZigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

namespace {

constexpr float kDcScale = 0.35355338f;

// Eight floats: one block row, or eight samples of an output row. Plain vector arithmetic with
// no fused multiply-add, so every lane rounds exactly as the scalar expression would.
using V8 = float __attribute__((vector_size(32)));
using V8i = std::int32_t __attribute__((vector_size(32)));
using V32u8 = std::uint8_t __attribute__((vector_size(32)));

// The vector helpers are expression macros rather than functions: the kernels below are built
// twice (AVX2 and the x86-64 baseline), and a call passing a 32-byte vector by value from the
// baseline clone would change the calling convention (clang refuses it; GCC warns). Undefined at
// the end of the file.
#define DRAVIK_LOAD8(p)                \
  ({                                   \
    V8 load8_v_;                       \
    std::memcpy(&load8_v_, (p), 32);   \
    load8_v_;                          \
  })
#define DRAVIK_STORE8(p, v)            \
  do {                                 \
    const V8 store8_v_ = (v);          \
    std::memcpy((p), &store8_v_, 32);  \
  } while (0)
#define DRAVIK_SPLAT(f) (V8{} + (f))
#define DRAVIK_CLAMP8(v, hi)                                  \
  ({                                                          \
    V8 clamp8_v_ = (v);                                       \
    const float clamp8_hi_ = (hi);                            \
    clamp8_v_ = clamp8_v_ < 0.0f ? V8{} : clamp8_v_;          \
    clamp8_hi_ < clamp8_v_ ? DRAVIK_SPLAT(clamp8_hi_) : clamp8_v_; \
  })

// T[x][u]: the 1-D inverse DCT basis with its 1/2 and 1/sqrt(2) factors folded in; `by_u[u]`
// holds T[x][u] for the eight x, the row pass's multiplier for coefficient u.
struct Cosines {
  float t[8][8];
  V8 by_u[8];
};

// Filled in place: the table holds vectors, which the baseline clone must not pass by value.
[[gnu::noinline]] void fill_cosines(Cosines& c) {
  auto& t = c.t;
  auto& by_u = c.by_u;
  for (int x = 0; x < 8; ++x) {
    t[x][0] = kDcScale;
    for (int u = 1; u < 8; ++u)
      t[x][u] = 0.5f * std::cos(float((2 * x + 1) * u) * 3.1415927f * 0.0625f);
  }
  for (int u = 0; u < 8; ++u)
    for (int x = 0; x < 8; ++x) by_u[u][x] = t[x][u];
}

[[gnu::noinline]] const Cosines& cosines() {
  static const Cosines c = [] {
    Cosines table{};
    fill_cosines(table);
    return table;
  }();
  return c;
}

float clamp(float v, float hi) { return std::min(std::max(v, 0.0f), hi); }

// Bit k set when zigzag coefficient k is nonzero (signed saturation keeps nonzero values
// nonzero).
[[gnu::always_inline]] inline std::uint64_t nonzero_mask(const std::int32_t* coef) {
  std::uint64_t mask = 0;
  const __m128i zero = _mm_setzero_si128();
  for (int k = 0; k < 64; k += 16) {
    const auto at = [&](int i) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + k + i));
    };
    const __m128i words = _mm_packs_epi16(_mm_packs_epi32(at(0), at(4)),
                                          _mm_packs_epi32(at(8), at(12)));
    const int is_zero = _mm_movemask_epi8(_mm_cmpeq_epi8(words, zero));
    mask |= std::uint64_t(~is_zero & 0xFFFF) << k;
  }
  return mask;
}

// Natural position of zigzag coefficient k, for the unrolled transforms.
constexpr std::uint8_t kNatural[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The transform of a block whose nonzero coefficients all lie among the first `count` in
// zigzag order, which fill the first `rows` rows. Every term of those is summed, zero or not: a
// zero coefficient adds only zeros, which leave a sum unchanged but for the sign of a zero sum,
// and the final + centre removes that; so the result is that of the sums over the nonzero terms
// alone. In zigzag order the coefficients of one row come in ascending column order, so the row
// pass takes them straight from the data.
template <int count, int rows>
[[gnu::always_inline]] inline void inverse_dct_prefix(const std::int32_t* coef, const float* q,
                                                      const Cosines& cs, float* out,
                                                      std::size_t stride, float centre,
                                                      float max) {
  float f[(count + 7) / 8 * 8];
#pragma GCC unroll 8
  for (int k = 0; k < count; k += 8) {
    V8i c;
    std::memcpy(&c, coef + k, 32);
    DRAVIK_STORE8(f + k, DRAVIK_LOAD8(q + k) * __builtin_convertvector(c, V8));
  }
  // The dequantised values are read back one by one from memory, as broadcasts.
  asm volatile("" : : "r"(f) : "memory");
  V8 r[rows] = {};
#pragma GCC unroll 64
  for (int k = 0; k < count; ++k) {
    const int at = kNatural[k];
    r[at >> 3] += f[k] * cs.by_u[at & 7];
  }
#pragma GCC unroll 8
  for (int y = 0; y < 8; ++y) {
    V8 s{};
#pragma GCC unroll 8
    for (int v = 0; v < rows; ++v) s += r[v] * cs.t[y][v];
    DRAVIK_STORE8(out + y * stride, DRAVIK_CLAMP8(s + centre, max));
  }
}

// One block: coefficients (zigzag) to eight rows of eight clamped samples: the flat value when
// only coefficient 0 is set, else the transform over the shortest zigzag prefix (whole
// anti-diagonals) that holds every nonzero coefficient.
[[gnu::always_inline]] inline void inverse_dct(const std::int32_t* coef, const float* q,
                                               const Cosines& cs, float* out, std::size_t stride,
                                               float centre, float max) {
  const std::uint64_t nz = nonzero_mask(coef);
  if ((nz >> 1) == 0) {
    const float v = clamp(float(coef[0]) * q[0] * kDcScale * kDcScale + centre, max);
    const V8 fill = DRAVIK_SPLAT(v);
    for (int y = 0; y < 8; ++y) DRAVIK_STORE8(out + y * stride, fill);
    return;
  }
  const int last = 63 - __builtin_clzll(nz);
  if (last < 3)
    inverse_dct_prefix<3, 2>(coef, q, cs, out, stride, centre, max);
  else if (last < 10)
    inverse_dct_prefix<10, 4>(coef, q, cs, out, stride, centre, max);
  else if (last < 21)
    inverse_dct_prefix<21, 6>(coef, q, cs, out, stride, centre, max);
  else if (last < 36)
    inverse_dct_prefix<36, 8>(coef, q, cs, out, stride, centre, max);
  else
    inverse_dct_prefix<64, 8>(coef, q, cs, out, stride, centre, max);
}

// One block row of a component into its plane rows.
[[gnu::target_clones("avx2", "default")]] void transform_block_row(
    const std::int32_t* coef, std::uint64_t blocks, const float* q, float* out,
    std::size_t stride, float centre, float max) {
  const Cosines& cs = cosines();
  for (std::uint64_t bx = 0; bx < blocks; ++bx)
    inverse_dct(coef + bx * 64, q, cs, out + bx * 8, stride, centre, max);
}

// A plane row resampled to the output's columns: top = a + (b - a) x f per column.
[[gnu::target_clones("avx2", "default")]] void resample_columns(const float* row,
                                                              const std::uint32_t* i0,
                                                              const std::uint32_t* i1,
                                                              const float* f, std::size_t n,
                                                              float* out) {
  for (std::size_t x = 0; x < n; ++x) {
    const float a = row[i0[x]];
    out[x] = a + (row[i1[x]] - a) * f[x];
  }
}

// The same for a component at half the frame's columns, where the map is regular: output 2k is
// a[k-1] + (a[k] - a[k-1]) x 0.75 and output 2k + 1 is a[k] + (a[k+1] - a[k]) x 0.25, the map's
// own entries, for the columns from 2 to `regular_end` (a multiple of 16 past 2; the set-up
// checks the map there). Columns outside that stretch follow the map value by value.
[[gnu::target_clones("avx2", "default")]] void resample_halves(const float* row,
                                                             const std::uint32_t* i0,
                                                             const std::uint32_t* i1,
                                                             const float* f, std::size_t n,
                                                             std::size_t regular_end,
                                                             float* out) {
  const std::size_t head = regular_end > 2 ? 2 : n;
  for (std::size_t x = 0; x < head; ++x) {
    const float a = row[i0[x]];
    out[x] = a + (row[i1[x]] - a) * f[x];
  }
  if (head == n) return;
  for (std::size_t x = 2; x < regular_end; x += 16) {
    const std::size_t k = x / 2;
    const V8 a = DRAVIK_LOAD8(row + k);
    const V8 before = DRAVIK_LOAD8(row + k - 1);
    const V8 after = DRAVIK_LOAD8(row + k + 1);
    const V8 even = before + (a - before) * 0.75f;
    const V8 odd = a + (after - a) * 0.25f;
#if defined(__clang__)
    const V8 low = __builtin_shufflevector(even, odd, 0, 8, 1, 9, 2, 10, 3, 11);
    const V8 high = __builtin_shufflevector(even, odd, 4, 12, 5, 13, 6, 14, 7, 15);
#else
    const V8 low = __builtin_shuffle(even, odd, V8i{0, 8, 1, 9, 2, 10, 3, 11});
    const V8 high = __builtin_shuffle(even, odd, V8i{4, 12, 5, 13, 6, 14, 7, 15});
#endif
    DRAVIK_STORE8(out + x, low);
    DRAVIK_STORE8(out + x + 8, high);
  }
  for (std::size_t x = regular_end; x < n; ++x) {
    const float a = row[i0[x]];
    out[x] = a + (row[i1[x]] - a) * f[x];
  }
}

// value = top + (bottom - top) x f over `n` values, in whole vectors (rows are padded).
[[gnu::target_clones("avx2", "default")]] void blend_rows(const float* top, const float* bottom,
                                                        float f, std::size_t n, float* out) {
  for (std::size_t x = 0; x < n; x += 8) {
    const V8 t = DRAVIK_LOAD8(top + x);
    DRAVIK_STORE8(out + x, t + (DRAVIK_LOAD8(bottom + x) - t) * f);
  }
}

// Colour conversion, clamping and rounding of one output row of 8-bit samples. `values` holds
// one padded row per component; `out` has room for kRowSpare bytes past the row.
constexpr std::size_t kRowSpare = 8;

// The body of emit_row_u8 for one component count and conversion choice, so that each case's
// vectors stay in registers.
template <std::size_t nf, bool convert>
[[gnu::always_inline]] inline void emit_u8(const float* const* values, float centre, float max,
                                           std::size_t width, std::uint8_t* out) {
  for (std::size_t x0 = 0; x0 < width; x0 += 8) {
    V8 v[4];
    for (std::size_t c = 0; c < nf; ++c) v[c] = DRAVIK_LOAD8(values[c] + x0);
    if constexpr (convert) {
      const V8 yy = v[0], cb = v[1] - centre, cr = v[2] - centre;
      v[0] = yy + 1.402f * cr;
      v[1] = yy - 0.344136f * cb - 0.714136f * cr;
      v[2] = yy + 1.772f * cb;
      if (nf == 4) v[3] = max - v[3];
    } else if (nf == 4) {
      for (int c = 0; c < 4; ++c) v[c] = max - v[c];
    }
    V8i b[4];
    for (std::size_t c = 0; c < nf; ++c) {
      const V8 value = DRAVIK_CLAMP8(v[c], max);
      V8i i = __builtin_convertvector(value, V8i);
      i -= (value - __builtin_convertvector(i, V8) >= 0.5f);
      b[c] = i > 255 ? V8i{} + 255 : i;
    }
    const std::size_t lanes = std::min<std::size_t>(8, width - x0);
    std::uint8_t* o = out + x0 * nf;
    if (nf == 3 && lanes == 8) {
      // Eight RGB pixels: each lane's three bytes packed, then the fourth bytes dropped.
      const V8i packed = b[0] | (b[1] << 8) | (b[2] << 16);
      V32u8 bytes;
      std::memcpy(&bytes, &packed, 32);
#if defined(__clang__)
      const V32u8 rgb = __builtin_shufflevector(bytes, bytes, 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14,
                                                0, 0, 0, 0, 16, 17, 18, 20, 21, 22, 24, 25, 26, 28,
                                                29, 30, 16, 16, 16, 16);
#else
      const V32u8 rgb = __builtin_shuffle(
          bytes, V32u8{0,  1,  2,  4,  5,  6,  8,  9,  10, 12, 13, 14, 0,  0,  0,  0,
                       16, 17, 18, 20, 21, 22, 24, 25, 26, 28, 29, 30, 16, 16, 16, 16});
#endif
      // The two halves' twelve bytes brought together as six words and stored in one piece:
      // the eight bytes past them are overwritten by the next pixels or fall in the row's spare.
      V8i words;
      std::memcpy(&words, &rgb, 32);
#if defined(__clang__)
      const V8i together = __builtin_shufflevector(words, words, 0, 1, 2, 4, 5, 6, 7, 7);
#else
      const V8i together = __builtin_shuffle(words, V8i{0, 1, 2, 4, 5, 6, 7, 7});
#endif
      std::memcpy(o, &together, 32);
      continue;
    }
    for (std::size_t l = 0; l < lanes; ++l)
      for (std::size_t c = 0; c < nf; ++c) o[l * nf + c] = std::uint8_t(b[c][l]);
  }
}

[[gnu::target_clones("avx2", "default")]] void emit_row_u8(const float* const* values,
                                                         std::size_t nf, bool convert,
                                                         float centre, float max,
                                                         std::size_t width, std::uint8_t* out) {
  if (nf == 3 && convert)
    emit_u8<3, true>(values, centre, max, width, out);
  else if (nf == 3)
    emit_u8<3, false>(values, centre, max, width, out);
  else if (nf == 4 && convert)
    emit_u8<4, true>(values, centre, max, width, out);
  else if (nf == 4)
    emit_u8<4, false>(values, centre, max, width, out);
  else
    emit_u8<1, false>(values, centre, max, width, out);
}

// The same for 12-bit frames, value by value.
void emit_row_u16(const float* const* values, std::size_t nf, bool convert, float centre,
                  float max, std::size_t width, std::uint16_t* out) {
  for (std::size_t x = 0; x < width; ++x) {
    float v[4];
    for (std::size_t c = 0; c < nf; ++c) v[c] = values[c][x];
    if (convert) {
      const float yy = v[0], cb = v[1] - centre, cr = v[2] - centre;
      v[0] = yy + 1.402f * cr;
      v[1] = yy - 0.344136f * cb - 0.714136f * cr;
      v[2] = yy + 1.772f * cb;
      if (nf == 4) v[3] = max - v[3];
    } else if (nf == 4) {
      for (int c = 0; c < 4; ++c) v[c] = max - v[c];
    }
    for (std::size_t c = 0; c < nf; ++c) out[x * nf + c] = output_u16(clamp(v[c], max));
  }
}

std::size_t padded(std::size_t n) { return (n + 7) / 8 * 8; }

// The end of the stretch from column 2 where a half-width component's column map is regular
// (see resample_halves), cut to whole blocks of 16 columns; 0 when there is no such block.
std::size_t regular_halves_end(const std::vector<MapEntry>& map) {
  std::size_t end = 2;
  while (end < map.size()) {
    const std::uint64_t k = end / 2;
    const MapEntry& e = map[end];
    const bool regular = end % 2 == 0 ? e.i0 + 1 == k && e.i1 == k && e.f == 0.75f
                                      : e.i0 == k && e.i1 == k + 1 && e.f == 0.25f;
    if (!regular) break;
    ++end;
  }
  const std::size_t blocks = (end - 2) / 2 / 8;
  return blocks == 0 ? 0 : 2 + 16 * blocks;
}

}  // namespace

std::vector<MapEntry> sample_map(std::uint64_t out_size, std::uint64_t factor,
                                 std::uint64_t max_factor, std::uint64_t component_size) {
  std::vector<MapEntry> map(out_size);
  const std::uint64_t last = component_size - 1;
  for (std::uint64_t x = 0; x < out_size; ++x) {
    float p = (float(x) + 0.5f) * float(factor) / float(max_factor) - 0.5f;
    if (p < 0) p = 0;
    MapEntry& e = map[x];
    e.i0 = std::uint64_t(std::floor(p));
    if (e.i0 >= last) {
      e.i0 = e.i1 = last;
    } else {
      e.i1 = std::min(e.i0 + 1, last);
    }
    e.f = std::min(std::max(p - float(e.i0), 0.0f), 1.0f);
  }
  return map;
}

std::uint8_t output_u8(float value) {
  int i = int(value);
  if (value - float(i) >= 0.5f) ++i;
  return std::uint8_t(std::min(i, 255));
}

std::uint16_t output_u16(float value) {
  const float scaled = std::round(value * 65535.0f / 4095.0f);
  return std::uint16_t(std::min(std::max(scaled, 0.0f), 65535.0f));
}

Result<Samples> reconstruct(const Frame& frame, const std::array<QuantTable, 4>& tables,
                            bool adobe_transform_known, std::uint8_t adobe_transform,
                            BlockRowSource* source) {
  const bool twelve = frame.precision == 12;
  const float max = twelve ? 4095.0f : 255.0f;
  const float centre = twelve ? 2048.0f : 128.0f;
  const std::size_t nf = frame.components.size();
  const std::size_t width = frame.width, height = frame.height;
  const std::size_t row_floats = padded(width);

  // A component's plane is produced one block row at a time and held in two slots: output rows
  // ask for plane rows in increasing order, at most two block rows apart, so each block row is
  // transformed once and the whole plane never has to exist at the same time. A subsampled
  // component's plane rows are resampled to the output's columns once each, and kept for the
  // two output rows or so that blend them.
  struct Plane {
    const Component* component = nullptr;
    std::size_t index = 0;
    BlockRowSource* source = nullptr;
    std::array<float, 64> quant{};
    std::size_t stride = 0;
    bool full_columns = false, full_rows = false;
    std::vector<std::uint32_t> col_i0, col_i1;
    std::vector<float> col_f;
    std::size_t halves_end = 0;  // nonzero: resample_halves covers the columns 2 to this
    std::vector<MapEntry> rows;
    std::vector<float> slots[2];
    std::uint64_t held[2] = {0, 0};
    bool filled[2] = {false, false};
    std::vector<float> resampled[2];
    std::uint64_t resampled_row[2] = {0, 0};
    bool resampled_filled[2] = {false, false};
    std::vector<float> blended;

    const float* row(std::uint64_t j, float centre, float max) {
      const std::uint64_t block_row = j / 8;
      int slot = -1;
      for (int i = 0; i < 2; ++i)
        if (filled[i] && held[i] == block_row) slot = i;
      if (slot < 0) {
        slot = !filled[0] ? 0 : !filled[1] ? 1 : held[0] < held[1] ? 0 : 1;
        const Component& c = *component;
        if (source != nullptr) source->need(index, block_row);
        transform_block_row(c.block(0, block_row), c.blocks_w,
                            quant.data(), slots[slot].data(), stride, centre, max);
        held[slot] = block_row;
        filled[slot] = true;
      }
      return slots[slot].data() + (j % 8) * stride;
    }

    // Plane row j at the output's columns.
    const float* columns(std::uint64_t j, std::size_t width, float centre, float max) {
      if (full_columns) return row(j, centre, max);
      for (int i = 0; i < 2; ++i)
        if (resampled_filled[i] && resampled_row[i] == j) return resampled[i].data();
      const int i = !resampled_filled[0]                       ? 0
                    : !resampled_filled[1]                     ? 1
                    : resampled_row[0] < resampled_row[1] ? 0
                                                               : 1;
      if (halves_end > 0)
        resample_halves(row(j, centre, max), col_i0.data(), col_i1.data(), col_f.data(), width,
                        halves_end, resampled[i].data());
      else
        resample_columns(row(j, centre, max), col_i0.data(), col_i1.data(), col_f.data(), width,
                         resampled[i].data());
      resampled_row[i] = j;
      resampled_filled[i] = true;
      return resampled[i].data();
    }

    // Output row y of this component, before colour conversion.
    const float* output_row(std::size_t y, std::size_t width, float centre, float max) {
      const MapEntry& ry = rows[y];
      if (full_rows) return columns(ry.i0, width, centre, max);
      const float* top = columns(ry.i0, width, centre, max);
      const float* bottom = columns(ry.i1, width, centre, max);
      blend_rows(top, bottom, ry.f, blended.size(), blended.data());
      return blended.data();
    }
  };
  std::vector<Plane> planes(nf);
  Samples out;
  std::vector<std::uint8_t> row8;
  std::vector<std::uint16_t> row16;
  try {
    for (std::size_t ci = 0; ci < nf; ++ci) {
      const Component& c = frame.components[ci];
      const QuantTable* q = c.table ? &*c.table : &tables[c.tq];
      if (!q->defined)
        return fail(Error::Format, "component uses an undefined quantization table");
      Plane& pl = planes[ci];
      pl.component = &c;
      pl.index = ci;
      pl.source = source;
      for (std::size_t k = 0; k < 64; ++k) pl.quant[k] = float(q->values[k]);
      pl.stride = c.blocks_w * 8;
      for (auto& slot : pl.slots) slot.resize(pl.stride * 8);
      // A component at the frame's full resolution maps every output column and row to its
      // own, with a zero weight: its samples pass unchanged.
      pl.full_columns = c.h == frame.hmax;
      pl.full_rows = c.v == frame.vmax;
      if (!pl.full_columns) {
        const std::vector<MapEntry> columns = sample_map(width, c.h, frame.hmax, c.width);
        pl.col_i0.resize(width);
        pl.col_i1.resize(width);
        pl.col_f.resize(width);
        for (std::size_t x = 0; x < width; ++x) {
          pl.col_i0[x] = std::uint32_t(columns[x].i0);
          pl.col_i1[x] = std::uint32_t(columns[x].i1);
          pl.col_f[x] = columns[x].f;
        }
        if (c.h * 2 == frame.hmax) pl.halves_end = regular_halves_end(columns);
        for (auto& r : pl.resampled) r.assign(row_floats, 0.0f);
      }
      pl.rows = sample_map(height, c.v, frame.vmax, c.height);
      if (!pl.full_rows) pl.blended.assign(row_floats, 0.0f);
    }
    // The output is only reserved: rows are appended as they are made, so its memory is
    // written once and never cleared first.
    if (twelve) {
      out.type = Samples::Type::U16;
      out.u16 = base::large_reserved<std::vector<std::uint16_t>>(width * height * nf);
      row16.resize(width * nf);
    } else {
      out.u8 = base::large_reserved<std::vector<std::uint8_t>>(width * height * nf);
      row8.resize(width * nf + kRowSpare);
    }
  } catch (const std::bad_alloc&) {
    return fail(Error::Limits, "cannot allocate the reconstruction buffers");
  }

  bool convert = false;
  if (nf == 4) {
    convert = adobe_transform_known && adobe_transform == 2;
  } else if (nf == 3) {
    const bool rgb_ids = frame.components[0].id == 0x52 && frame.components[1].id == 0x47 &&
                         frame.components[2].id == 0x42;
    convert = !(adobe_transform_known && adobe_transform == 0) && !rgb_ids;
  }

  const float* values[4] = {};
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t ci = 0; ci < nf; ++ci)
      values[ci] = planes[ci].output_row(y, width, centre, max);
    if (twelve) {
      emit_row_u16(values, nf, convert, centre, max, width, row16.data());
      out.u16.insert(out.u16.end(), row16.begin(), row16.end());
    } else {
      emit_row_u8(values, nf, convert, centre, max, width, row8.data());
      out.u8.insert(out.u8.end(), row8.begin(), row8.begin() + std::ptrdiff_t(width * nf));
    }
  }
  return out;
}

}  // namespace tovira_jpeg

#undef DRAVIK_LOAD8
#undef DRAVIK_STORE8
#undef DRAVIK_SPLAT
#undef DRAVIK_CLAMP8
