#include "engine/resize.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "base/memory.h"
#include "base/parallel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace engine::resize {
namespace {

constexpr const char* kShortBuffer = "Size of buffer is smaller than required";
constexpr const char* kUnsupported = "Source or destination image is not supported";

enum class Kernel { Lanczos3, Box };

double support(Kernel k) { return k == Kernel::Lanczos3 ? 3.0 : 0.5; }

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// x is the signed distance from the output sample's centre, in units of the unstretched kernel.
double kernel(Kernel k, double x) {
  if (k == Kernel::Box) return (x > -0.5 && x <= 0.5) ? 1.0 : 0.0;
  return (x >= -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0;
}

// The taps of every output sample along one axis, flattened: output j reads count[j] source
// samples from first[j], with weights from offset[j] in weights. Weights of one output sum to 1.
struct Taps {
  std::size_t n = 0, m = 0;
  Kernel kind = Kernel::Box;
  std::vector<std::size_t> first, count, offset;
  std::vector<float> weights;
};

void build_taps(Taps& t, std::size_t n, std::size_t m, Kernel kind) {
  t.n = n;
  t.m = m;
  t.kind = kind;
  t.first.assign(m, 0);
  t.count.assign(m, 0);
  t.offset.assign(m, 0);
  t.weights.clear();
  const double scale = static_cast<double>(n) / static_cast<double>(m);
  const double stretch = std::max(scale, 1.0);  // the kernel widens only when reducing
  const double radius = support(kind) * stretch;
  std::vector<double> raw;
  for (std::size_t j = 0; j < m; ++j) {
    const double centre = (static_cast<double>(j) + 0.5) * scale;
    const auto lo = static_cast<std::size_t>(std::max(std::floor(centre - radius), 0.0));
    const auto hi =
        static_cast<std::size_t>(std::min(std::ceil(centre + radius), static_cast<double>(n)));
    raw.clear();
    double sum = 0;
    for (std::size_t i = lo; i < hi; ++i) {
      const double w = kernel(kind, (static_cast<double>(i) + 0.5 - centre) / stretch);
      raw.push_back(w);
      sum += w;
    }
    // Zero taps at either end only cost time.
    std::size_t a = 0, b = raw.size();
    while (a < b && raw[a] == 0.0) ++a;
    while (b > a && raw[b - 1] == 0.0) --b;
    t.offset[j] = t.weights.size();
    if (a == b || sum == 0.0) continue;
    t.first[j] = lo + a;
    t.count[j] = b - a;
    for (std::size_t i = a; i < b; ++i) t.weights.push_back(static_cast<float>(raw[i] / sum));
  }
}

std::uint8_t to_byte(float v) {
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f);
}

// The per-thread resizer: the last tap tables of each axis, a ring of horizontally resampled
// source rows (only as many as one output row needs, so a photo-sized intermediate is never
// kept) and the accumulation row.
struct Resizer {
  Taps x, y;
  std::vector<float> ring;
  std::vector<std::size_t> ring_rows;  // source row held by each ring slot
  std::vector<float> row;
  std::vector<float> source;  // the source row being resampled, in floats
  bool busy = false;
};

constexpr std::size_t kNoRow = std::numeric_limits<std::size_t>::max();

const Taps& taps_for(Taps& cache, std::size_t n, std::size_t m, Kernel kind) {
  if (cache.n != n || cache.m != m || cache.kind != kind || cache.first.size() != m) {
    build_taps(cache, n, m, kind);
  }
  return cache;
}

// A source row's bytes as floats (exact), so the taps below read each sample without converting
// it again for every output sample that covers it.
void row_to_floats(const std::uint8_t* in, std::size_t n, float* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]);
}

#if defined(__SSE2__)
// One output sample's four channels: the taps in order, each product rounded and then added, as
// the plain loop below does channel by channel.
inline __m128 taps_sum(__m128 acc, const float* p, const float* wt, std::size_t from,
                       std::size_t to) {
  for (std::size_t k = from; k < to; ++k) {
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(wt[k]), _mm_loadu_ps(p + k * 4)));
  }
  return acc;
}
#endif

// Output samples of one row from a source row already in floats. Four output samples are summed
// side by side (each over its own taps, in tap order) so that their additions overlap.
void horizontal_row(const float* in, float* out, const Taps& tx) {
  std::size_t j = 0;
#if defined(__SSE2__)
  for (; j + 4 <= tx.m; j += 4) {
    const float* p[4];
    const float* wt[4];
    std::size_t n[4];
    for (std::size_t q = 0; q < 4; ++q) {
      p[q] = in + tx.first[j + q] * 4;
      wt[q] = tx.weights.data() + tx.offset[j + q];
      n[q] = tx.count[j + q];
    }
    const std::size_t common = std::min(std::min(n[0], n[1]), std::min(n[2], n[3]));
    __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), a2 = _mm_setzero_ps(),
           a3 = _mm_setzero_ps();
    for (std::size_t k = 0; k < common; ++k) {
      a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_set1_ps(wt[0][k]), _mm_loadu_ps(p[0] + k * 4)));
      a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_set1_ps(wt[1][k]), _mm_loadu_ps(p[1] + k * 4)));
      a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_set1_ps(wt[2][k]), _mm_loadu_ps(p[2] + k * 4)));
      a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_set1_ps(wt[3][k]), _mm_loadu_ps(p[3] + k * 4)));
    }
    _mm_storeu_ps(out + j * 4, taps_sum(a0, p[0], wt[0], common, n[0]));
    _mm_storeu_ps(out + j * 4 + 4, taps_sum(a1, p[1], wt[1], common, n[1]));
    _mm_storeu_ps(out + j * 4 + 8, taps_sum(a2, p[2], wt[2], common, n[2]));
    _mm_storeu_ps(out + j * 4 + 12, taps_sum(a3, p[3], wt[3], common, n[3]));
  }
#endif
  for (; j < tx.m; ++j) {
    float acc[4] = {0, 0, 0, 0};
    const float* p = in + tx.first[j] * 4;
    const float* wt = tx.weights.data() + tx.offset[j];
    for (std::size_t k = 0; k < tx.count[j]; ++k) {
      for (std::size_t c = 0; c < 4; ++c) acc[c] += wt[k] * p[k * 4 + c];
    }
    for (std::size_t c = 0; c < 4; ++c) out[j * 4 + c] = acc[c];
  }
}

// Output row y from the horizontally resampled source rows that row_of hands out. Every element
// adds its taps' products in tap order; four taps go through the row at a time, so the running
// sums stay in registers between them.
template <class RowOf>
void vertical_row(std::size_t y, const Taps& ty, std::size_t len, std::vector<float>& acc,
                  std::uint8_t* out, RowOf&& row_of) {
  acc.assign(len, 0.0f);
  const float* wt = ty.weights.data() + ty.offset[y];
  const std::size_t first = ty.first[y];
  const std::size_t count = ty.count[y];
  float* a = acc.data();
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const float w0 = wt[k], w1 = wt[k + 1], w2 = wt[k + 2], w3 = wt[k + 3];
    const float* r0 = row_of(first + k);
    const float* r1 = row_of(first + k + 1);
    const float* r2 = row_of(first + k + 2);
    const float* r3 = row_of(first + k + 3);
    for (std::size_t i = 0; i < len; ++i) {
      float v = a[i];
      v += w0 * r0[i];
      v += w1 * r1[i];
      v += w2 * r2[i];
      v += w3 * r3[i];
      a[i] = v;
    }
  }
  for (; k < count; ++k) {
    const float w = wt[k];
    const float* in = row_of(first + k);
    for (std::size_t i = 0; i < len; ++i) a[i] += w * in[i];
  }
  for (std::size_t i = 0; i < len; ++i) out[i] = to_byte(a[i]);
}

bool fits(std::size_t a, std::size_t b, std::size_t c) {
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  return a <= max / std::max<std::size_t>(b, 1) && a * b <= max / std::max<std::size_t>(c, 1);
}

// The whole source into the whole target. The caller has checked the source's length. On the
// pool, rows are spread over its workers with a full intermediate image freed at the end;
// otherwise this thread's resizer does the work with its ring.
std::expected<std::vector<std::uint8_t>, std::string> resample(const std::uint8_t* src,
                                                               std::size_t w, std::size_t h,
                                                               std::size_t nw, std::size_t nh,
                                                               Kernel kind, bool on_pool) {
  if (w == 0 || h == 0 || nw == 0 || nh == 0 || !fits(nw, nh, 4) ||
      !fits(nw, h, 4 * sizeof(float))) {
    return std::unexpected(std::string(kUnsupported));
  }
  std::vector<std::uint8_t> out = base::large_vector<std::uint8_t>(nw * nh * 4);
  const std::size_t len = nw * 4;

  if (on_pool) {
    Taps tx, ty;
    build_taps(tx, w, nw, kind);
    build_taps(ty, h, nh, kind);
    std::vector<float> mid(h * len);
    base::parallel::for_range(h, [&](std::size_t y0, std::size_t y1) {
      std::vector<float> source(w * 4);
      for (std::size_t y = y0; y < y1; ++y) {
        row_to_floats(src + y * w * 4, w * 4, source.data());
        horizontal_row(source.data(), mid.data() + y * len, tx);
      }
    });
    base::parallel::for_range(nh, [&](std::size_t y0, std::size_t y1) {
      std::vector<float> acc;
      for (std::size_t y = y0; y < y1; ++y) {
        vertical_row(y, ty, len, acc, out.data() + y * len,
                     [&](std::size_t r) { return mid.data() + r * len; });
      }
    });
    return out;
  }

  thread_local Resizer own;
  Resizer spare;  // only when this thread's resizer is already busy further up the stack
  Resizer& rz = own.busy ? spare : own;
  struct Hold {
    Resizer& r;
    explicit Hold(Resizer& x) : r(x) { r.busy = true; }
    ~Hold() { r.busy = false; }
  } hold(rz);
  const Taps& tx = taps_for(rz.x, w, nw, kind);
  const Taps& ty = taps_for(rz.y, h, nh, kind);
  // Each output row reads a run of consecutive source rows, so a ring as long as the longest run
  // holds a whole run at once; the runs move forward, so each source row is resampled once.
  const std::size_t cap = std::max<std::size_t>(*std::max_element(ty.count.begin(), ty.count.end()), 1);
  rz.ring.resize(cap * len);
  rz.ring_rows.assign(cap, kNoRow);
  rz.source.resize(w * 4);
  for (std::size_t y = 0; y < nh; ++y) {
    vertical_row(y, ty, len, rz.row, out.data() + y * len, [&](std::size_t r) {
      const std::size_t slot = r % cap;
      float* dst = rz.ring.data() + slot * len;
      if (rz.ring_rows[slot] != r) {
        row_to_floats(src + r * w * 4, w * 4, rz.source.data());
        horizontal_row(rz.source.data(), dst, tx);
        rz.ring_rows[slot] = r;
      }
      return static_cast<const float*>(dst);
    });
  }
  return out;
}

bool short_buffer(std::size_t size, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return false;
  return size / 4 / width < height;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> resize_export(std::vector<std::uint8_t> rgba,
                                                                    std::uint32_t width,
                                                                    std::uint32_t height,
                                                                    std::uint32_t new_width,
                                                                    std::uint32_t new_height) {
  // A by-value parameter may outlive the call; the photo must not.
  std::vector<std::uint8_t> source = std::move(rgba);
  if (short_buffer(source.size(), width, height)) {
    return std::unexpected(std::string(kShortBuffer));
  }
  auto out = resample(source.data(), width, height, new_width, new_height, Kernel::Lanczos3, false);
  source = {};
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> resize_lanczos(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
    std::uint32_t new_width, std::uint32_t new_height) {
  if (short_buffer(rgba.size(), width, height)) return std::unexpected(std::string(kShortBuffer));
  return resample(rgba.data(), width, height, new_width, new_height, Kernel::Lanczos3, false);
}

std::expected<std::vector<std::uint8_t>, std::string> resize_rgba(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
    std::uint32_t new_width, std::uint32_t new_height) {
  if (short_buffer(rgba.size(), width, height)) return std::unexpected(std::string(kShortBuffer));
  return resample(rgba.data(), width, height, new_width, new_height, Kernel::Box, false);
}

std::expected<Rgba8Image, std::string> resize_cropped(std::span<const std::uint8_t> rgba,
                                                      std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t new_width,
                                                      std::uint32_t new_height) {
  if (width == 0 || height == 0 || new_width == 0 || new_height == 0) {
    return std::unexpected(std::string(kUnsupported));
  }
  if (short_buffer(rgba.size(), width, height)) return std::unexpected(std::string(kShortBuffer));
  auto pixels =
      resample(rgba.data(), width, height, new_width, new_height, Kernel::Lanczos3, true);
  if (!pixels) return std::unexpected(std::move(pixels).error());
  Rgba8Image out;
  out.pixels = std::move(*pixels);
  out.width = new_width;
  out.height = new_height;
  return out;
}

}  // namespace engine::resize
