#include "sandrel/raster/blur.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "base/parallel.h"
#include "base/saturate.h"

namespace sandrel_raster::blur {

std::vector<float> taps(float sigma) {
  sigma = std::isnan(sigma) ? 0.05f : std::clamp(sigma, 0.05f, 64.0f);
  const auto r = static_cast<int>(std::ceil(3.0f * sigma));
  const float d = -0.5f / (sigma * sigma);
  std::vector<float> out;
  out.reserve(2 * static_cast<std::size_t>(r) + 1);
  for (int i = -r; i <= r; ++i) out.push_back(std::exp(static_cast<float>(i * i) * d));
  float sum = 0.0f;
  for (const float t : out) sum = sum + t;
  for (float& t : out) t = t / sum;
  return out;
}

namespace {

constexpr std::size_t kBandRows = kBoxBandRows;
// Bands primed together where their windows overlap; the columns one task takes, and those it
// sums at a time.
constexpr std::size_t kGroupBands = 8;
constexpr std::size_t kRangeFloats = 2048;
constexpr std::size_t kStripFloats = 256;

// Rows lie too far apart for the processor to see the next strip's row coming: it is asked
// for a few rows ahead.
constexpr std::ptrdiff_t kRowsAhead = 8;

void prefetch(const float* at, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 16) __builtin_prefetch(at + i);
}

float store(float v, SignedZero zero) {
  return zero == SignedZero::Positive && v == 0.0f ? 0.0f : v;
}

// store(v, Zero) of a product v (never a signalling NaN) without a test: v + 0 is v itself for
// every such value but -0, which it makes +0, and it leaves a row's pass free of branches.
template <SignedZero Zero>
[[gnu::always_inline]] inline float store_product(float v) {
  if constexpr (Zero == SignedZero::Positive) return v + 0.0f;
  return v;
}

// One box pass of radius r over K rows side by side: row c's n samples lie `stride` apart from
// in[c], and its results go `stride` apart from out[c] (no row's results overlap a row read).
// The running sums advance side by side, each with its own arithmetic in its own order.
template <std::size_t K, SignedZero Zero>
[[gnu::always_inline]] inline void box_sums(const float* const (&in)[K], float* const (&out)[K],
                                            std::size_t stride, std::size_t n, std::size_t r) {
  const float inv = 1.0f / static_cast<float>(2 * r + 1);
  const std::size_t last = n - 1;
  float sum[K];
  for (std::size_t c = 0; c < K; ++c) {
    const float* row = in[c];
    float s = 0.0f;
    s = s + static_cast<float>(r) * row[0];
    for (std::size_t k = 0; k <= std::min(r, last); ++k) s = s + row[k * stride];
    if (r > last) s = s + static_cast<float>(r - last) * row[last * stride];
    sum[c] = s;
  }
  const auto step = [&](std::size_t x, std::size_t add, std::size_t sub) {
    for (std::size_t c = 0; c < K; ++c) {
      const float* row = in[c];
      out[c][x * stride] = store_product<Zero>(sum[c] * inv);
      sum[c] = sum[c] + row[add * stride] - row[sub * stride];
    }
  };
  // The window's ends clamp to the row's only near its ends: the positions between take their
  // samples without the tests.
  std::size_t x = 0;
  for (const std::size_t head = std::min(n, r); x < head; ++x) step(x, std::min(x + r + 1, last), 0);
  for (const std::size_t inner = last > r ? std::min(n, last - r) : 0; x < inner; ++x) {
    step(x, x + r + 1, x - r);
  }
  for (; x < n; ++x) step(x, std::min(x + r + 1, last), x >= r ? x - r : 0);
}

// One box pass of radius r over a row of n samples `channels` apart, reading `in` and writing
// `out` (which must not overlap). Channels: 1 or 3 known to the compiler, 0 any number
// (`channels_any`, a channel at a time).
template <std::size_t Channels, SignedZero Zero>
[[gnu::always_inline]] inline void box_row_body(const float* __restrict in, float* __restrict out,
                                                std::size_t n, std::size_t channels_any,
                                                std::size_t r) {
  if constexpr (Channels == 3) {
    box_sums<3, Zero>({in, in + 1, in + 2}, {out, out + 1, out + 2}, 3, n, r);
  } else {
    const std::size_t channels = Channels != 0 ? Channels : channels_any;
    for (std::size_t c = 0; c < channels; ++c) box_sums<1, Zero>({in + c}, {out + c}, channels, n, r);
  }
}

void box_row(const float* in, float* out, std::size_t n, std::size_t channels, std::size_t r,
             SignedZero zero) {
  constexpr SignedZero kKeep = SignedZero::Keep, kPositive = SignedZero::Positive;
  const bool keep = zero == kKeep;
  if (channels == 1)
    keep ? box_row_body<1, kKeep>(in, out, n, 1, r) : box_row_body<1, kPositive>(in, out, n, 1, r);
  else if (channels == 3)
    keep ? box_row_body<3, kKeep>(in, out, n, 3, r) : box_row_body<3, kPositive>(in, out, n, 3, r);
  else
    keep ? box_row_body<0, kKeep>(in, out, n, channels, r)
         : box_row_body<0, kPositive>(in, out, n, channels, r);
}

// box_row on three planes' rows, in[c] and out[c] each channel's: the three running sums side by
// side as for an interleaved row.
void box_row_planes(const float* const* in, float* const* out, std::size_t n, std::size_t r,
                    SignedZero zero) {
  const float* const rows[3] = {in[0], in[1], in[2]};
  float* const outs[3] = {out[0], out[1], out[2]};
  zero == SignedZero::Keep ? box_sums<3, SignedZero::Keep>(rows, outs, 1, n, r)
                           : box_sums<3, SignedZero::Positive>(rows, outs, 1, n, r);
}

// The two steps of the column sums over one strip of a row.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void add_row(float* __restrict sum,
                                                                         const float* __restrict in,
                                                                         std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) sum[i] = sum[i] + in[i];
}

[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void step_row(
    float* __restrict out, float* __restrict sum, const float* __restrict add,
    const float* __restrict sub, std::size_t n, float inv, SignedZero zero) {
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = store(sum[i] * inv, zero);
    sum[i] = sum[i] + add[i] - sub[i];
  }
}

// One vertical pass of radius r from `src` into `dst`, rows of `row` floats, in bands of 32
// output rows, each primed afresh with the sum of its 2r + 1 rows around its first. Each column
// is summed on its own, so a task takes a range of columns and works through it in strips narrow
// enough that the rows a band reads stay in the core's cache from its priming to its last row.
// Where the windows reach over several bands, a task takes a few neighbouring bands and primes
// them in one sweep down their rows, each row read once and added to the sum of every band whose
// window holds it (so each band's sum adds its rows in the same order as alone).
void box_columns(const float* src, float* dst, std::size_t row, std::size_t height, std::size_t r,
                 SignedZero zero) {
  const float inv = 1.0f / static_cast<float>(2 * r + 1);
  const std::size_t last = height - 1;
  const std::size_t bands = (height + kBandRows - 1) / kBandRows;
  const std::size_t group = 2 * r + 1 > kBandRows ? kGroupBands : 1;
  const std::size_t groups = (bands + group - 1) / group;
  const std::size_t ranges = (row + kRangeFloats - 1) / kRangeFloats;
  const auto radius = static_cast<std::ptrdiff_t>(r);
  base::parallel::for_each(groups * ranges, [&](std::size_t task) {
    const std::size_t g = task / ranges;
    const std::size_t x_first = task % ranges * kRangeFloats;
    const std::size_t x_end = std::min(row, x_first + kRangeFloats);
    const std::size_t b0 = g * group;
    const std::size_t n = std::min(group, bands - b0);
    std::vector<float> sums(n * kStripFloats);
    // Window rows, before clamping to the image: band b's are b * 32 - r .. b * 32 + r.
    const auto first = static_cast<std::ptrdiff_t>(b0 * kBandRows) - radius;
    const auto end = static_cast<std::ptrdiff_t>((b0 + n - 1) * kBandRows) + radius + 1;
    for (std::size_t x0 = x_first; x0 < x_end; x0 += kStripFloats) {
      const std::size_t w = std::min(kStripFloats, x_end - x0);
      std::fill(sums.begin(), sums.end(), 0.0f);
      const auto row_at = [&](std::ptrdiff_t v) {
        return src + (v < 0 ? 0 : std::min(static_cast<std::size_t>(v), last)) * row + x0;
      };
      for (std::ptrdiff_t v = first; v < end; ++v) {
        const float* in = row_at(v);
        prefetch(row_at(v + kRowsAhead), w);
        for (std::size_t j = 0; j < n; ++j) {
          const auto top = static_cast<std::ptrdiff_t>((b0 + j) * kBandRows);
          if (v < top - radius || v > top + radius) continue;
          add_row(sums.data() + j * kStripFloats, in, w);
        }
      }
      for (std::size_t j = 0; j < n; ++j) {
        float* sum = sums.data() + j * kStripFloats;
        const std::size_t y0 = (b0 + j) * kBandRows;
        const std::size_t y1 = std::min(y0 + kBandRows, height);
        for (std::size_t y = y0; y < y1; ++y) {
          const auto v = static_cast<std::ptrdiff_t>(y);
          prefetch(row_at(v + radius + 1 + kRowsAhead), w);
          step_row(dst + y * row + x0, sum, row_at(v + radius + 1), row_at(v - radius), w, inv,
                   zero);
        }
      }
    }
  });
}

// The horizontal passes of one row from `from` into `line` (which must not overlap), the row
// kept in `copy` between passes; with no pass the row is copied.
void across_row(const float* from, float* line, std::size_t width, std::size_t channels,
                const std::array<std::size_t, 3>& radii, SignedZero zero, std::vector<float>& copy) {
  const std::size_t row = width * channels;
  bool passed = false;
  for (const std::size_t r : radii) {
    if (r == 0) continue;
    if (passed) {
      copy.assign(line, line + row);
      from = copy.data();
    }
    box_row(from, line, width, channels, r, zero);
    passed = true;
  }
  if (!passed) std::copy(from, from + row, line);
}

// across_row on three planes' rows, from[c] each channel's, into `line` as the three channels'
// rows one after another.
void across_row_planes(const float* const* from, float* line, std::size_t width,
                       const std::array<std::size_t, 3>& radii, SignedZero zero,
                       std::vector<float>& copy) {
  float* const out[3] = {line, line + width, line + 2 * width};
  const float* in[3] = {from[0], from[1], from[2]};
  bool passed = false;
  for (const std::size_t r : radii) {
    if (r == 0) continue;
    if (passed) {
      copy.assign(line, line + 3 * width);
      for (std::size_t c = 0; c < 3; ++c) in[c] = copy.data() + c * width;
    }
    box_row_planes(in, out, width, r, zero);
    passed = true;
  }
  if (!passed) {
    for (std::size_t c = 0; c < 3; ++c) std::copy(in[c], in[c] + width, out[c]);
  }
}

// Whether the first vertical pass of radius r runs band by band on the horizontal passes' rows
// made for that band alone: each band makes its 2r rows around it again, so only for a window of
// a few rows is that cheaper than writing the whole image between the passes and reading it back.
bool fused_first_pass(std::size_t r) { return r != 0 && r <= 4; }

// The horizontal passes and then the first vertical one (radius r) into `dst`, a band of 32
// output rows at a time: a band makes the horizontal rows of its window, r above it to r below
// it, in a ring of 2r + 2 rows as its running sums need them, so they are read while they are
// still in the core's cache. Each column's sum is primed from zero and steps as in
// `box_columns`, the same additions in the same order, only a whole row at a time. Without `dst`
// each row is made in a row of the task's own and handed to `rows` instead.
void across_and_down(const float* src, float* dst, std::size_t width, std::size_t height,
                     std::size_t channels, const std::array<std::size_t, 3>& radii,
                     std::size_t r, SignedZero zero, const RowSink* rows = nullptr,
                     bool planar = false) {
  const std::size_t row = width * channels;
  const std::size_t last = height - 1;
  const std::size_t bands = (height + kBandRows - 1) / kBandRows;
  const std::size_t ring = 2 * r + 2;
  const float inv = 1.0f / static_cast<float>(2 * r + 1);
  const auto radius = static_cast<std::ptrdiff_t>(r);
  base::parallel::for_each(bands, [&](std::size_t band) {
    thread_local std::vector<float> window, sums, copy, line;
    if (window.size() < ring * row) window.resize(ring * row);
    if (sums.size() < row) sums.resize(row);
    if (!dst && line.size() < row) line.resize(row);
    // Row v of the window, v not yet clamped to the image: slot v mod ring.
    const auto slot = [&](std::ptrdiff_t v) {
      const auto n = static_cast<std::ptrdiff_t>(ring);
      return window.data() + static_cast<std::size_t>((v % n + n) % n) * row;
    };
    const auto make = [&](std::ptrdiff_t v) {
      const std::size_t y = v < 0 ? 0 : std::min(static_cast<std::size_t>(v), last);
      if (!planar) {
        across_row(src + y * row, slot(v), width, channels, radii, zero, copy);
        return;
      }
      // Each plane's row on its own, side by side in the slot: the vertical pass treats every
      // value alike, and a channel's horizontal arithmetic is the same whether interleaved or not.
      const std::size_t plane = width * height;
      if (channels == 3) {
        const float* const from[3] = {src + y * width, src + plane + y * width,
                                      src + 2 * plane + y * width};
        across_row_planes(from, slot(v), width, radii, zero, copy);
        return;
      }
      for (std::size_t c = 0; c < channels; ++c) {
        across_row(src + c * plane + y * width, slot(v) + c * width, width, 1, radii, zero, copy);
      }
    };
    const std::size_t y0 = band * kBandRows;
    const std::size_t y1 = std::min(y0 + kBandRows, height);
    const auto top = static_cast<std::ptrdiff_t>(y0);
    float* sum = sums.data();
    std::fill(sum, sum + row, 0.0f);
    for (std::ptrdiff_t v = top - radius; v <= top + radius; ++v) {
      make(v);
      add_row(sum, slot(v), row);
    }
    for (std::size_t y = y0; y < y1; ++y) {
      const auto v = static_cast<std::ptrdiff_t>(y);
      const float* sub = slot(v - radius);
      // The band's last row leaves its sum unused: no row below it is made.
      const float* add = sub;
      if (y + 1 < y1) {
        make(v + radius + 1);
        add = slot(v + radius + 1);
      }
      if (dst) {
        step_row(dst + y * row, sum, add, sub, row, inv, zero);
      } else {
        step_row(line.data(), sum, add, sub, row, inv, zero);
        (*rows)(y, line.data(), y == y0);
      }
    }
  });
}

// The blur of `channels` interleaved floats per pixel from `src` into `result`. The passes
// alternate between `result` and a scratch buffer that is never initialised (each pass writes
// all of it, in parallel); the horizontal passes start in whichever of the two makes the last
// vertical pass end in `result`. Where the first vertical pass has a narrow window it runs
// with the horizontal passes, band by band, and the image between them is never written.
void box_blur(const float* src, std::span<float> result, std::size_t width, std::size_t height,
              std::size_t channels, float sigma, SignedZero zero) {
  const std::array<std::size_t, 3> radii = box_radii(sigma, width, height);
  const std::size_t row = width * channels;
  const auto vertical = static_cast<std::size_t>(std::count_if(
      radii.begin(), radii.end(), [](std::size_t r) { return r != 0; }));
  const auto* const first =
      std::find_if(radii.begin(), radii.end(), [](std::size_t r) { return r != 0; });
  const bool fused = first != radii.end() && fused_first_pass(*first);
  // The passes that write a whole image: the fused pair counts as one.
  const std::size_t passes = fused ? vertical : vertical + 1;
  std::unique_ptr<float[]> scratch;
  if (passes > 1) scratch = std::make_unique_for_overwrite<float[]>(result.size());
  float* const a = result.data();
  float* const b = scratch.get();
  float* cur = passes % 2 == 0 ? b : a;
  if (fused) {
    across_and_down(src, cur, width, height, channels, radii, *first, zero);
  } else {
    base::parallel::for_each(height, [&](std::size_t y) {
      thread_local std::vector<float> copy;
      across_row(src + y * row, cur + y * row, width, channels, radii, zero, copy);
    });
  }
  for (const auto* r = fused ? first + 1 : radii.begin(); r != radii.end(); ++r) {
    if (*r == 0) continue;
    float* dst = cur == a ? b : a;
    box_columns(cur, dst, row, height, *r, zero);
    cur = dst;
  }
}

bool copies(float sigma, std::size_t width, std::size_t height) {
  return !(sigma > 0.3f) || width == 0 || height == 0;
}

using TapLanes = float __attribute__((vector_size(32)));
constexpr std::size_t kTapLanes = 8;
// Positions summed at once: enough independent sums that the additions, each waiting on the
// one before it at its position, keep the processor's adders busy.
constexpr std::size_t kTapBlock = 8 * kTapLanes;

// out[x] = the sum from 0 of in[x + k] * taps[k] for k = 0 .. n - 1 in order, for x < count: the
// taps' sum of one position, kept in a register through all its taps, for a block of positions
// at a time (each position's additions in the order of the plain loop).
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void taps_row(
    const float* __restrict in, const float* __restrict taps, std::size_t n, std::size_t count,
    float* __restrict out) {
  std::size_t x = 0;
  for (; x + kTapBlock <= count; x += kTapBlock) {
    TapLanes sum[kTapBlock / kTapLanes];
    for (TapLanes& v : sum) v = TapLanes{};
    for (std::size_t k = 0; k < n; ++k) {
      const float t = taps[k];
      const float* at = in + k + x;
      for (std::size_t j = 0; j < kTapBlock / kTapLanes; ++j) {
        TapLanes v;
        std::memcpy(&v, at + j * kTapLanes, sizeof v);
        const TapLanes p = v * t;
        sum[j] = sum[j] + p;
      }
    }
    std::memcpy(out + x, sum, sizeof sum);
  }
  for (; x < count; ++x) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < n; ++k) {
      const float p = in[x + k] * taps[k];
      sum = sum + p;
    }
    out[x] = sum;
  }
}

// out[x] += in[x] * t for x < n.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void taps_add_row(
    const float* __restrict in, float t, std::size_t n, float* __restrict out) {
  for (std::size_t x = 0; x < n; ++x) {
    const float p = in[x] * t;
    out[x] = out[x] + p;
  }
}

}  // namespace

std::array<std::size_t, 3> box_radii(float sigma, std::size_t width, std::size_t height) {
  const float longer = static_cast<float>(std::max(width, height));
  float s = std::min(sigma, std::max(2.0f * longer, 1.0f));
  s = std::min(s, 65536.0f);
  const float v = s * 12.0f * s;
  const std::int32_t g = base::saturate_cast<std::int32_t>(std::floor(std::sqrt(v / 3.0f + 1.0f)));
  const std::int64_t wl = static_cast<std::int64_t>(g) + g % 2 - 1;
  const std::int64_t wu = wl + 2;
  const auto fwl = static_cast<float>(wl);
  const auto wl2 = static_cast<float>(wl * wl);
  const std::int32_t m = base::saturate_cast<std::int32_t>(
      std::round((v - wl2 * 3.0f - 12.0f * fwl - 9.0f) / (-4.0f * fwl - 4.0f)));
  const std::int64_t sizes[3] = {m > 0 ? wl : wu, m >= 2 ? wl : wu, m >= 3 ? wl : wu};
  std::array<std::size_t, 3> radii{};
  for (std::size_t i = 0; i < 3; ++i) {
    radii[i] = static_cast<std::size_t>(std::max<std::int64_t>((sizes[i] - 1) / 2, 0));
  }
  return radii;
}

namespace {

bool gaussian_rows(const float* src, std::size_t width, std::size_t height, std::size_t channels,
                   float sigma, SignedZero zero, const RowSink& rows, bool planar) {
  if (copies(sigma, width, height) || channels == 0) return false;
  const std::array<std::size_t, 3> radii = box_radii(sigma, width, height);
  const auto* const first =
      std::find_if(radii.begin(), radii.end(), [](std::size_t r) { return r != 0; });
  if (first == radii.end() || !fused_first_pass(*first)) return false;
  // The fused pair must be the only pass that writes the image.
  if (std::any_of(first + 1, radii.end(), [](std::size_t r) { return r != 0; })) return false;
  across_and_down(src, nullptr, width, height, channels, radii, *first, zero, &rows, planar);
  return true;
}

}  // namespace

bool box_gaussian_rows(const float* src, std::size_t width, std::size_t height,
                       std::size_t channels, float sigma, SignedZero zero, const RowSink& rows) {
  return gaussian_rows(src, width, height, channels, sigma, zero, rows, false);
}

bool box_gaussian_plane_rows(const float* src, std::size_t width, std::size_t height,
                             std::size_t channels, float sigma, SignedZero zero,
                             const RowSink& rows) {
  return gaussian_rows(src, width, height, channels, sigma, zero, rows, true);
}

Rgb32f box_gaussian(const Rgb32f& image, float sigma, SignedZero zero) {
  if (copies(sigma, image.width, image.height)) return image;
  // box_blur writes the 3 * width * height samples of its result; only a buffer of another size
  // has samples it leaves alone.
  const std::size_t n = image.data.size();
  const bool whole = n == 3 * image.width * image.height;
  Rgb32f out{whole ? FloatBuffer(n) : FloatBuffer(n, 0.0f), image.width, image.height};
  box_blur(image.data.data(), out.data, image.width, image.height, 3, sigma, zero);
  return out;
}

Plane32f box_gaussian(const Plane32f& plane, float sigma, SignedZero zero) {
  if (copies(sigma, plane.width, plane.height)) return plane;
  Plane32f out{std::vector<float>(plane.data.size()), plane.width, plane.height};
  box_blur(plane.data.data(), out.data, plane.width, plane.height, 1, sigma, zero);
  return out;
}

Plane32f gaussian(const Plane32f& plane, float sigma) {
  return box_gaussian(plane, sigma, SignedZero::Keep);
}

Rgb32f gaussian_rgb(const Rgb32f& image, float sigma) {
  return box_gaussian(image, sigma, SignedZero::Keep);
}

namespace {

std::size_t taps_clamp(std::ptrdiff_t i, std::size_t len) {
  return static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(i, 0, static_cast<std::ptrdiff_t>(len) - 1));
}

// The exact Gaussian's horizontal pass of one row of w, `in` to `out`: the positions whose taps
// all fall inside the row all at once, those near its ends one at a time with their offsets
// clamped. Every value of `out` is written.
void taps_across(const float* in, float* out, std::size_t w, const std::vector<float>& taps) {
  const std::size_t n = taps.size();
  const auto r = static_cast<std::ptrdiff_t>(n / 2);
  const std::size_t inner_begin = std::min(static_cast<std::size_t>(r), w);
  const std::size_t inner_end =
      w > 2 * static_cast<std::size_t>(r) ? w - static_cast<std::size_t>(r) : inner_begin;
  const auto edge = [&](std::size_t x) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < n; ++k) {
      const float p = in[taps_clamp(static_cast<std::ptrdiff_t>(x + k) - r, w)] * taps[k];
      sum = sum + p;
    }
    out[x] = sum;
  };
  for (std::size_t x = 0; x < inner_begin; ++x) edge(x);
  if (inner_end > inner_begin)
    taps_row(in + inner_begin - static_cast<std::size_t>(r), taps.data(), n,
             inner_end - inner_begin, out + inner_begin);
  for (std::size_t x = std::max(inner_begin, inner_end); x < w; ++x) edge(x);
}

// Row v of a ring of n rows of w (v not yet clamped to the plane): slot v mod n.
float* ring_slot(base::uninit_vector<float>& ring, std::size_t n, std::size_t w, std::ptrdiff_t v) {
  const auto m = static_cast<std::ptrdiff_t>(n);
  return ring.data() + static_cast<std::size_t>((v % m + m) % m) * w;
}

}  // namespace

bool gaussian_taps_rows(std::size_t w, std::size_t h, const std::vector<float>& taps,
                        const TapsSource& source, const TapsSink& rows) {
  const std::size_t n = taps.size();
  if (n < 3 || n > kBandedTaps || w == 0 || h == 0) return false;
  const auto r = static_cast<std::ptrdiff_t>(n / 2);
  const std::size_t bands = (h + kTapBandRows - 1) / kTapBandRows;
  base::parallel::for_each(bands, [&](std::size_t band) {
    // The plane's rows and their horizontal passes, each in a ring of n rows; the band's output
    // row is summed from zero.
    base::uninit_vector<float> plane(n * w), across(n * w), line(w);
    const auto make = [&](std::ptrdiff_t v) {
      float* p = ring_slot(plane, n, w, v);
      source(taps_clamp(v, h), p);
      taps_across(p, ring_slot(across, n, w, v), w, taps);
    };
    const std::size_t y0 = band * kTapBandRows;
    const std::size_t y1 = std::min(y0 + kTapBandRows, h);
    const auto top = static_cast<std::ptrdiff_t>(y0) - r;
    for (std::ptrdiff_t v = top; v < top + static_cast<std::ptrdiff_t>(n) - 1; ++v) make(v);
    for (std::size_t y = y0; y < y1; ++y) {
      const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(y) - r;
      make(first + static_cast<std::ptrdiff_t>(n) - 1);
      std::fill(line.begin(), line.end(), 0.0f);
      for (std::size_t k = 0; k < n; ++k) {
        taps_add_row(ring_slot(across, n, w, first + static_cast<std::ptrdiff_t>(k)), taps[k], w,
                     line.data());
      }
      rows(y, ring_slot(plane, n, w, static_cast<std::ptrdiff_t>(y)), line.data());
    }
  });
  return true;
}

Plane32f gaussian_taps(const Plane32f& plane, const std::vector<float>& taps) {
  const std::size_t w = plane.width, h = plane.height;
  if (taps.size() < 3 || w == 0 || h == 0) return plane;
  const std::size_t n = taps.size();
  const auto r = static_cast<std::ptrdiff_t>(n / 2);
  const auto across_row = [&](const float* in, float* out) { taps_across(in, out, w, taps); };
  Plane32f down{std::vector<float>(w * h, 0.0f), w, h};
  // A band of output rows makes the horizontal rows its window reaches, each just before its
  // first use, in a ring of n rows that stays in the core's cache: the horizontal pass is never
  // written out whole and read back.
  const auto source = [&](std::size_t y, float* row) {
    std::memcpy(row, plane.data.data() + y * w, w * sizeof(float));
  };
  const auto sink = [&](std::size_t y, const float*, const float* blurred) {
    std::memcpy(down.data.data() + y * w, blurred, w * sizeof(float));
  };
  if (gaussian_taps_rows(w, h, taps, source, sink)) return down;
  // Every value of the horizontal pass is written before the vertical pass reads it.
  FloatBuffer across(w * h);
  base::parallel::for_each(h, [&](std::size_t y) { across_row(plane.data.data() + y * w, across.data() + y * w); });
  base::parallel::for_each(h, [&](std::size_t y) {
    float* out = down.data.data() + y * w;
    for (std::size_t k = 0; k < n; ++k) {
      const float* in = across.data() + taps_clamp(static_cast<std::ptrdiff_t>(y + k) - r, h) * w;
      taps_add_row(in, taps[k], w, out);
    }
  });
  return down;
}

}  // namespace sandrel_raster::blur
