/*
 * Finds how a camera JPEG is framed against its raw, and resamples images through such a framing.
 * find_framing shrinks both images to one small grid, keeps the raw's luminance gradients as a
 * field and the JPEG's strong ones as edge samples, and splits the samples into a searched and a
 * held-out set. A SubsetScorer per set rates a framing by the weighted mean cosine between the
 * samples' gradients and the raw's at the mapped positions. The searched set drives a coarse and
 * then a fine grid search, and the held-out set must confirm the winner. apply_framing uses the
 * same mapping to resample a whole image.
 */
#include "rawload/camera_preview/framing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <immintrin.h>

#include "base/format.h"
#include "rawload/camera_preview/camera_look.h"
#include "rawload/camera_preview/diagnostics.h"
#include "rawload/camera_preview/look_proxy.h"

namespace rawload::camera_preview {
namespace {

// No bounds check: x and y must lie inside the grid. The weights are the Rec.2020 luminance
// coefficients, so the pixels must be linear Rec.2020.
float grid_luminance(const Rgb32f& img, std::size_t x, std::size_t y) {
  const float* p = img.data.data() + 3 * (y * img.width + x);
  return 0.2627f * p[0] + 0.678f * p[1] + 0.0593f * p[2];
}

// The negated comparison sends NaN to 1 along with anything that rounds below 1. Values from 2^64
// up saturate, since casting them to a 64-bit size_t is undefined.
std::size_t round_side(double v) {
  const double r = std::round(v);
  if (!(r >= 1.0)) return 1;
  if (r >= 1.8446744073709552e19) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(r);
}

std::size_t scaled_side(std::size_t side, double s) {
  return round_side(static_cast<double>(side) * s);
}

}  // namespace

// The offset is a fraction of the image size, so one framing fits any resolution: at w = 96 an
// offset of 1/96 moves positions by one pixel. Scale 1 and offset 0 give 0.5 w + (px - w / 2),
// which is px. SubsetScorer::score repeats this arithmetic in split form, so the two must change
// together.
std::array<float, 2> Cr3Framing::map(float px, float py, float w, float h) const {
  return {(offset[0] + 0.5f) * w + scale * (px - w / 2.0f),
          (offset[1] + 0.5f) * h + scale * (py - h / 2.0f)};
}

// Central differences without the division by two: a ramp rising 0.02 per pixel gives 0.04, and
// the magnitude thresholds in find_framing are in that unit. At x = 0 or y = 0 the unsigned
// subtraction would wrap.
std::array<float, 2> edge_gradient(const Rgb32f& image, std::size_t x, std::size_t y) {
  return {grid_luminance(image, x + 1, y) - grid_luminance(image, x - 1, y),
          grid_luminance(image, x, y + 1) - grid_luminance(image, x, y - 1)};
}

namespace {

// Eight rows of eight floats turned into eight columns: out[j] holds element j of every row.
[[gnu::target("avx2"), gnu::always_inline]] inline void transpose_block(const __m256 (&r)[8], __m256 (&out)[8]) {
  // Rows are interleaved in pairs, then pairs of pairs, so s0 holds element 0 of rows 0 to 3 in
  // its low half and their element 4 in its high half. The last step joins halves: 0x20 takes the
  // low ones (columns 0 to 3), 0x31 the high ones (columns 4 to 7).
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  out[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  out[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  out[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  out[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  out[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  out[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  out[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  out[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// a + (b - a) t, then the same between two rows: Rgb32f::sample_bilinear's operations, in its
// order.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256 lerp_block(__m256 a, __m256 b, __m256 t) {
  // Multiply and add stay separate: a fused multiply-add rounds once instead of twice and would
  // break the bitwise match with the scalar path.
  return _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(b, a), t));
}

// The edge samples of one subset and the raw gradients, laid out for the search, which scores
// the same samples against the same gradients some 2,600 times: the samples as columns (each
// one's position relative to the image centre, p - W / 2 as the framing map forms it, its
// gradient, magnitude and weight), padded to whole blocks of eight, and the gradients as the
// (gx, gy) of each pixel's four bilinear neighbours. Every value is the one the plain reading computes, so scores agree to the bit.
class SubsetScorer {
 public:
  // Keeps only a reference to raw_gradients, which must outlive the scorer and stay unchanged: the
  // scalar path reads it at each score, the blocked path reads the copy made here.
  SubsetScorer(std::span<const EdgeSample> samples, std::size_t pw, std::size_t ph, const Rgb32f& raw_gradients,
               bool holdout)
      : pw_(pw), ph_(ph), gradients_(raw_gradients) {
    const float w = static_cast<float>(pw), h = static_cast<float>(ph);
    for (const EdgeSample& s : samples) {
      if (s.holdout != holdout) continue;
      dx_.push_back(s.position[0] - w / 2.0f);
      dy_.push_back(s.position[1] - h / 2.0f);
      gx_.push_back(s.gradient[0]);
      gy_.push_back(s.gradient[1]);
      magnitude_.push_back(s.magnitude);
      // The cap keeps a few very strong edges from dominating the mean: magnitudes 0.25 and 0.6
      // both weigh 0.25, while 0.1 weighs 0.1.
      weight_.push_back(std::min(s.magnitude, 0.25f));
    }
    // Taken before the padding, so filler never counts as a sample. With 13 samples the columns
    // grow to 16; the three filler lanes divide by a zero magnitude, but score stops at count_ and
    // does not read their cosines.
    count_ = dx_.size();
    const std::size_t padded = (count_ + 7) / 8 * 8;
    for (auto* column : {&dx_, &dy_, &gx_, &gy_, &magnitude_, &weight_}) column->resize(padded, 0.0f);
    cosines_.resize(padded);
    usable_.resize(padded / 8);
    // The blocked road reads the gradients unclamped, which holds when they cover the proxy.
    blocked_ = avx2() && raw_gradients.width == pw && raw_gradients.height == ph && pw >= 4 && ph >= 4 &&
               raw_gradients.data.size() == 3 * pw * ph && pw * ph < (std::size_t{1} << 30);
    // The minimum side of 4 keeps the substitute position 1.5 within the readable range, and the
    // 2^30 limit lets pixel indices fit the 32-bit lanes.
    if (blocked_) {
      // Per pixel p: (gx, gy) at p, p + 1, p + W and p + W + 1, all a bilinear read needs.
      const float* g = raw_gradients.data.data();
      quads_.assign(8 * pw * ph, 0.0f);
      // In the last column p + 1 wraps to the next row, and the last row stays zero. Neither entry
      // is read: a position of at most W - 1.5 has its top-left neighbour at W - 2 or less.
      for (std::size_t i = 0; i + pw + 1 < pw * ph; ++i) {
        const std::size_t neighbours[4] = {i, i + 1, i + pw, i + pw + 1};
        for (std::size_t q = 0; q < 4; ++q) {
          quads_[8 * i + 2 * q] = g[3 * neighbours[q]];
          quads_[8 * i + 2 * q + 1] = g[3 * neighbours[q] + 1];
        }
      }
    }
  }

  // The result runs from 1 for gradients that point the same way to -1 for opposite ones. Both
  // branches accept the same samples and add them in the same order in double, which keeps their
  // sums equal. The blocked branch overwrites cosines_ and usable_, so one scorer must not be used
  // by two threads at once.
  std::optional<double> score(const Cr3Framing& framing) {
    const float w = static_cast<float>(pw_), h = static_cast<float>(ph_);
    // The constant part of Cr3Framing::map, formed once per framing; dx_ and dy_ already hold p -
    // W / 2.
    const float x0 = (framing.offset[0] + 0.5f) * w, y0 = (framing.offset[1] + 0.5f) * h;
    std::size_t usable = 0;
    double sum = 0.0, weights = 0.0;
    if (blocked_) {
      cosines_avx2(x0, y0, framing.scale);
      for (std::size_t i = 0; i < count_; ++i) {
        // One byte serves a block of eight: sample 13 is bit 5 of byte 1.
        if (!((usable_[i / 8] >> (i % 8)) & 1u)) continue;
        ++usable;
        sum += static_cast<double>(cosines_[i]) * static_cast<double>(weight_[i]);
        weights += static_cast<double>(weight_[i]);
      }
    } else {
      for (std::size_t i = 0; i < count_; ++i) {
        const float qx = x0 + framing.scale * dx_[i], qy = y0 + framing.scale * dy_[i];
        // The 1.5 margin keeps the outermost pixels, whose gradients find_framing leaves at zero,
        // from blending into the read. The negated form also drops NaN positions.
        if (!(qx >= 1.5f && qx <= w - 1.5f && qy >= 1.5f && qy <= h - 1.5f)) continue;
        const auto gr = gradients_.sample_bilinear(qx, qy);
        const float norm = std::sqrt(gr[0] * gr[0] + gr[1] * gr[1]);
        // A nearly flat spot in the raw has no dependable direction, so it counts as unusable
        // instead of adding an arbitrary cosine.
        if (!(std::isfinite(norm) && norm > 0.01f)) continue;
        ++usable;
        const float c = (gx_[i] * gr[0] + gy_[i] * gr[1]) / (norm * magnitude_[i]);
        sum += static_cast<double>(c) * static_cast<double>(weight_[i]);
        weights += static_cast<double>(weight_[i]);
      }
    }
    // The 80 % share stops a framing from scoring well just by pushing poorly matching edges out
    // of the frame. Of 100 samples 80 must be usable: 79 gives 395 < 400 and no score.
    if (usable < 64 || usable * 5 < count_ * 4 || !(weights > 0.0)) return std::nullopt;
    return sum / weights;
  }

 private:
  // Asked once and cached. cosines_avx2 is compiled for AVX2 whatever the build's baseline, so it
  // may run only where this returned true.
  static bool avx2() {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
  }

  // Eight samples at a time: the mapped position, the bilinear read of the four neighbours
  // (positions inside [1.5, W - 1.5] never reach the clamped border, and a position outside is
  // moved to 1.5 only so that its reads stay inside), the magnitude and the cosine, with a bit
  // per sample saying whether it is usable.
  [[gnu::target("avx2")]] void cosines_avx2(float x0, float y0, float scale) {
    const float w = static_cast<float>(pw_), h = static_cast<float>(ph_);
    const __m256 vx0 = _mm256_set1_ps(x0), vy0 = _mm256_set1_ps(y0), vs = _mm256_set1_ps(scale);
    const __m256 lo = _mm256_set1_ps(1.5f), hi_x = _mm256_set1_ps(w - 1.5f), hi_y = _mm256_set1_ps(h - 1.5f);
    const __m256 half = _mm256_set1_ps(0.5f), least = _mm256_set1_ps(0.01f);
    const __m256 largest = _mm256_set1_ps(std::numeric_limits<float>::max());
    const __m256i stride = _mm256_set1_epi32(static_cast<int>(pw_));
    const float* quads = quads_.data();
    for (std::size_t b = 0; b < usable_.size(); ++b) {
      const std::size_t i = 8 * b;
      __m256 qx = _mm256_add_ps(vx0, _mm256_mul_ps(vs, _mm256_loadu_ps(dx_.data() + i)));
      __m256 qy = _mm256_add_ps(vy0, _mm256_mul_ps(vs, _mm256_loadu_ps(dy_.data() + i)));
      const __m256 inside =
          _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(qx, lo, _CMP_GE_OQ), _mm256_cmp_ps(qx, hi_x, _CMP_LE_OQ)),
                        _mm256_and_ps(_mm256_cmp_ps(qy, lo, _CMP_GE_OQ), _mm256_cmp_ps(qy, hi_y, _CMP_LE_OQ)));
      // A lane that fails on either axis, NaN included, gets 1.5 on both, so the index computed
      // from it is valid; its bit in the inside mask is already clear.
      qx = _mm256_blendv_ps(lo, qx, inside);
      qy = _mm256_blendv_ps(lo, qy, inside);
      const __m256 x = _mm256_sub_ps(qx, half), y = _mm256_sub_ps(qy, half);
      // Pixel centres sit at + 0.5, so qx = 10.75 gives x = 10.25, column 10 and tx = 0.25.
      // Truncation equals floor here because x is at least 1.
      const __m256i ix = _mm256_cvttps_epi32(x), iy = _mm256_cvttps_epi32(y);
      const __m256 tx = _mm256_sub_ps(x, _mm256_cvtepi32_ps(ix)), ty = _mm256_sub_ps(y, _mm256_cvtepi32_ps(iy));
      const __m256i at = _mm256_add_epi32(_mm256_mullo_epi32(iy, stride), ix);
      alignas(32) std::int32_t index[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(index), at);
      __m256 rows[8], c[8];
      for (std::size_t k = 0; k < 8; ++k) rows[k] = _mm256_loadu_ps(quads + 8 * static_cast<std::size_t>(index[k]));
      transpose_block(rows, c);
      // c: (gx, gy) at the top-left, top-right, bottom-left and bottom-right neighbours.
      const __m256 g0 = lerp_block(lerp_block(c[0], c[2], tx), lerp_block(c[4], c[6], tx), ty);
      const __m256 g1 = lerp_block(lerp_block(c[1], c[3], tx), lerp_block(c[5], c[7], tx), ty);
      const __m256 norm = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(g0, g0), _mm256_mul_ps(g1, g1)));
      // Comparing with the largest float is false for infinity and NaN, the counterpart of
      // isfinite in the scalar path.
      const __m256 usable = _mm256_and_ps(
          inside, _mm256_and_ps(_mm256_cmp_ps(norm, least, _CMP_GT_OQ), _mm256_cmp_ps(norm, largest, _CMP_LE_OQ)));
      const __m256 dot = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(gx_.data() + i), g0),
                                       _mm256_mul_ps(_mm256_loadu_ps(gy_.data() + i), g1));
      _mm256_storeu_ps(cosines_.data() + i,
                       _mm256_div_ps(dot, _mm256_mul_ps(norm, _mm256_loadu_ps(magnitude_.data() + i))));
      usable_[b] = static_cast<std::uint8_t>(_mm256_movemask_ps(usable));
    }
  }

  std::size_t pw_, ph_;
  const Rgb32f& gradients_;
  std::vector<float> dx_, dy_, gx_, gy_, magnitude_, weight_;
  std::size_t count_ = 0;
  bool blocked_ = false;
  std::vector<float> quads_;  // eight floats per proxy pixel
  std::vector<float> cosines_;
  std::vector<std::uint8_t> usable_;
};

}  // namespace

std::optional<double> edge_agreement(std::span<const EdgeSample> samples, std::size_t pw,
                                     std::size_t ph, const Rgb32f& raw_gradients,
                                     const Cr3Framing& framing, bool holdout) {
  // Builds the columns and the neighbour table for a single score. Code that tries many framings
  // should keep one scorer per subset, as find_framing does.
  return SubsetScorer(samples, pw, ph, raw_gradients, holdout).score(framing);
}

std::optional<Cr3Framing> find_framing(const Rgb32f& raw, const Rgb32f& jpeg) {
  if (raw.width == 0 || raw.height == 0 || jpeg.width == 0 || jpeg.height == 0) return std::nullopt;
  const auto [pw, ph] = fitted_size(raw.width, raw.height, 96.0);
  if (pw < 16 || ph < 16) return std::nullopt;
  const double js = std::min({static_cast<double>(pw) / static_cast<double>(jpeg.width),
                              static_cast<double>(ph) / static_cast<double>(jpeg.height), 1.0});
  // Both images must shrink to exactly the same grid, which rejects a different aspect ratio: on a
  // 96 x 64 grid a 6000 x 4000 JPEG fits, while 6000 x 3376 gives 96 x 54 and none. As js is
  // capped at 1, a JPEG smaller than the grid is rejected too.
  if (scaled_side(jpeg.width, js) != pw || scaled_side(jpeg.height, js) != ph) return std::nullopt;
  const Rgb32f r = raw.resize(pw, ph, sandrel_raster::ResampleFilter::Box);
  const Rgb32f j = jpeg.resize(pw, ph, sandrel_raster::ResampleFilter::Box);

  Rgb32f gr;
  gr.width = pw;
  gr.height = ph;
  gr.data.assign(3 * pw * ph, 0.0f);
  std::vector<EdgeSample> samples;
  for (std::size_t y = 1; y + 1 < ph; ++y) {
    for (std::size_t x = 1; x + 1 < pw; ++x) {
      const auto g = edge_gradient(r, x, y);
      gr.data[3 * (y * pw + x)] = g[0];
      gr.data[3 * (y * pw + x) + 1] = g[1];
    }
  }
  for (std::size_t y = 1; y + 1 < ph; ++y) {
    for (std::size_t x = 1; x + 1 < pw; ++x) {
      const auto g = edge_gradient(j, x, y);
      const float m = std::sqrt(g[0] * g[0] + g[1] * g[1]);
      const float lum = grid_luminance(j, x, y);
      // Only clear edges away from deep shadow and near-white are kept, as their direction is the
      // most likely to survive the camera's tone curve. NaN fails the test.
      if (!(std::isfinite(m) && m > 0.03f && lum >= 0.02f && lum < 0.9f)) continue;
      // The flag splits the samples along diagonals, so both sets spread over the frame: x = 1, y
      // = 2 gives 22 + 17 = 39, divisible by 3 and held out.
      samples.push_back({g,
                         {static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f},
                         m,
                         (11 * y + 17 * x) % 3 == 0});
    }
  }
  // About a third is held out, so 192 samples leave around 64 there, the fewest a score accepts.
  if (samples.size() < 192) return std::nullopt;

  const Cr3Framing identity{};
  SubsetScorer searched(samples, pw, ph, gr, false), held(samples, pw, ph, gr, true);
  const auto score = [&](const Cr3Framing& f, bool holdout) { return (holdout ? held : searched).score(f); };
  const auto s0 = score(identity, false);
  if (!s0) return std::nullopt;
  double best_score = *s0;
  Cr3Framing best = identity;
  const float fw = static_cast<float>(pw), fh = static_cast<float>(ph);
  const auto consider = [&](const Cr3Framing& f) {
    const auto s = score(f, false);
    // Strictly greater, so on a tie the earlier framing stays, and the identity, scored first, is
    // not replaced by an equal one.
    if (s && *s > best_score) {
      best_score = *s;
      best = f;
    }
  };
  // Coarse pass: scales 0.90 to 1.10 in steps of 0.01 and offsets up to 2 grid pixels either way
  // in half-pixel steps, 21 * 81 = 1701 framings. Dividing by fw and fh turns pixels into the
  // fractions map expects.
  for (int i = -10; i <= 10; ++i) {
    for (int u = -4; u <= 4; ++u) {
      for (int v = -4; v <= 4; ++v) {
        consider({static_cast<float>(i) * 0.01f + 1.0f,
                  {static_cast<float>(u) * 0.5f / fw, static_cast<float>(v) * 0.5f / fh}});
      }
    }
  }
  // Copied because consider overwrites best during the fine pass; stepping from best itself would
  // let the grid drift.
  const Cr3Framing centre = best;
  // Fine pass: scale steps of 0.002 and offset steps of 1/8 pixel around the coarse winner, held
  // to the coarse pass's limits. From an offset of 2 pixels, u = 1 would be 2.125 and is skipped.
  for (int i = -5; i <= 5; ++i) {
    const float scale = static_cast<float>(i) * 0.002f + centre.scale;
    if (scale < 0.9f || scale > 1.1f) continue;
    for (int u = -4; u <= 4; ++u) {
      const float ox = static_cast<float>(u) * 0.125f / fw + centre.offset[0];
      if (std::abs(ox) > 2.0f / fw) continue;
      for (int v = -4; v <= 4; ++v) {
        const float oy = static_cast<float>(v) * 0.125f / fh + centre.offset[1];
        if (std::abs(oy) > 2.0f / fh) continue;
        consider({scale, {ox, oy}});
      }
    }
  }
  const auto h0 = score(identity, true);
  const auto h = score(best, true);
  if (!h0 || !h) return std::nullopt;
  // Both sets must reach 0.9 and gain 0.04 over the identity. A held-out rise from 0.88 to 0.91
  // fails, since 0.92 is needed. If the search never left the identity the gain is 0, so the
  // result is none.
  if (!(best_score >= 0.9 && *h >= *h0 + 0.04 && *h >= 0.9 && best_score >= *s0 + 0.04)) {
    return std::nullopt;
  }
  if (profiling()) {
    profile_line(base::format("[profile] camera JPEG framing {}, held-out edge agreement {:.4f} -> {:.4f}\n",
                              framing_debug_text(best.scale, best.offset[0], best.offset[1]), *h0, *h));
  }
  return best;
}

// Walks the output pixels and reads the input at the mapped position, so the raw proxy passed in
// comes out in the JPEG's frame. At width 100 and scale 1.1 the first pixel maps to 50 + 1.1 *
// (0.5 - 50) = -4.45 and stays NaN; at scale 0.9 it reads 5.45.
Rgb32f apply_framing(const Cr3Framing& framing, const Rgb32f& image) {
  Rgb32f out;
  out.width = image.width;
  out.height = image.height;
  out.data.assign(image.data.size(), std::numeric_limits<float>::quiet_NaN());
  if (image.data.empty()) return out;
  const float w = static_cast<float>(image.width), h = static_cast<float>(image.height);
  for (std::size_t y = 0; y < image.height; ++y) {
    for (std::size_t x = 0; x < image.width; ++x) {
      const auto q = framing.map(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f, w, h);
      if (!(q[0] >= 0.5f && q[0] <= w - 0.5f && q[1] >= 0.5f && q[1] <= h - 0.5f)) continue;
      const auto c = image.sample_bilinear(q[0], q[1]);
      float* o = out.data.data() + 3 * (y * image.width + x);
      o[0] = c[0];
      o[1] = c[1];
      o[2] = c[2];
    }
  }
  return out;
}

}  // namespace rawload::camera_preview
