/*
 * Turns the raw and JPEG proxies into the samples that the fits work from. Clipped pixels can
 * first be blanked, fit_pixel_pairs then selects usable pixels in scan order, and the three
 * samplers that take pairs derive luminance, chroma or hue and saturation samples from them. Those
 * samplers skip each pair whose index is a multiple of 3, which leaves it free for judging a fit,
 * so the order of the pairs matters. Their pool tasks write to separate slots, and results
 * therefore do not depend on scheduling.
 */
#include "rawload/camera_preview/filters.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/format.h"
#include "base/parallel.h"
#include "rawload/camera_preview/measures.h"

namespace rawload::camera_preview {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The distance of c / y from grey (1, 1, 1), so it does not change with exposure. Callers must
// pass y > 0.
double chroma_of(const Rgb& c, double y) {
  double s = 0.0;
  for (const double v : c) s += (v / y - 1.0) * (v / y - 1.0);
  return std::sqrt(s);
}

// Hue in degrees by the RGB hexagon and the chroma (largest minus smallest), or none when the
// largest component is not positive and finite or the smallest not finite.
struct Hsv {
  double hue;
  double chroma;
  double value;
};

std::optional<Hsv> hexagon(const Rgb& c) {
  const double v = std::max({c[0], c[1], c[2]});
  const double n = std::min({c[0], c[1], c[2]});
  if (!(v > 0.0) || !std::isfinite(v) || !std::isfinite(n)) return std::nullopt;
  const double ch = v - n;
  double h = 0.0;
  if (ch > 0.0) {
    if (v == c[0]) {
      // The red sector reaches below 0 when blue exceeds green: (1, 0, 0.5) gives -0.5, which
      // becomes 5.5 and so 330 degrees.
      h = std::fmod((c[1] - c[2]) / ch, 6.0);
      if (h < 0.0) h += 6.0;
    } else if (v == c[1]) {
      // For (0.2, 0.8, 0.4) the chroma is 0.6 and h is 0.2 / 0.6 + 2 = 2.33, a hue of 140 degrees.
      h = (c[2] - c[0]) / ch + 2.0;
    } else {
      h = (c[0] - c[1]) / ch + 4.0;
    }
  }
  return Hsv{60.0 * h, ch, v};
}

// Negative values take the linear branch, so pow does not see them.
float srgb_encoded(float v) {
  return v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 0.41666666f) - 0.055f;
}

}  // namespace

// The contrast of the 3 x 3 neighbourhood, cut at the borders, as largest over smallest luminance.
// Infinity stands for "cannot tell" and fails any finite limit.
float local_ratio(const Rgb32f& image, std::size_t i) {
  const std::size_t w = image.width;
  if (w == 0) return kInf;
  const std::size_t n = image.data.size() / 3;
  const std::size_t h = image.height;
  const std::size_t row = i / w, col = i % w;
  float largest = 0.0f, smallest = kInf;
  const std::size_t r0 = row == 0 ? 0 : row - 1, r1 = std::min(row + 1, h == 0 ? 0 : h - 1);
  const std::size_t c0 = col == 0 ? 0 : col - 1, c1 = std::min(col + 1, w - 1);
  for (std::size_t r = r0; r <= r1; ++r) {
    for (std::size_t c = c0; c <= c1; ++c) {
      const std::size_t k = r * w + c;
      const float l = k < n ? luminance_f32(image.data.data() + 3 * k) : 0.0f;
      // Pixels blanked by mask_clipped_pixels are passed over, so they do not make their
      // neighbours look like edges.
      if (std::isnan(l)) continue;
      largest = std::max(largest, l);
      smallest = std::min(smallest, l);
    }
  }
  if (!std::isfinite(largest)) return kInf;
  // The floor keeps noise in deep shadow from counting as an edge: 0.0002 against 0.00001 gives 2,
  // not 20. If all neighbours are NaN the result is 0.
  return largest / std::max(smallest, 1e-4f);
}

std::optional<Rgb32f> mask_clipped_pixels(const Rgb32f& proxy, std::span<const std::uint8_t> mask) {
  const std::size_t n = proxy.data.size() / 3;
  // A mask of another size cannot be matched to pixels, so nothing is blanked; the caller then
  // goes on with its own image.
  if (mask.size() != n) return std::nullopt;
  std::size_t clipped = 0;
  for (const std::uint8_t b : mask) clipped += b == 1 ? 1 : 0;
  if (clipped == 0) return std::nullopt;
  Rgb32f out = proxy;
  for (std::size_t i = 0; i < n; ++i) {
    if (mask[i] != 1) continue;
    // NaN fails the range test in fit_pixel_pairs, so the pixel drops out while the image keeps
    // its size and positions.
    for (std::size_t c = 0; c < 3; ++c) out.data[3 * i + c] = std::numeric_limits<float>::quiet_NaN();
  }
  if (profiling()) {
    std::size_t sum = 0;
    for (const std::uint8_t b : mask) sum += b;
    profile_line(base::format(
        "[profile] camera look: {} of {} proxy pixels have a clipped sensor channel\n", sum, n));
  }
  return out;
}

std::vector<SamplePair> fit_pixel_pairs(const Rgb32f& raw, const Rgb32f& jpeg,
                                        std::span<const std::uint8_t> mask,
                                        std::optional<float> edge_ratio) {
  std::vector<SamplePair> out;
  const std::size_t n = std::min(raw.data.size(), jpeg.data.size()) / 3;
  for (std::size_t i = 0; i < n; ++i) {
    // A pixel without a mask entry is dropped like a marked one, so an empty mask yields no pairs.
    if (i >= mask.size() || mask[i] != 0) continue;
    const float* r = raw.data.data() + 3 * i;
    const float* j = jpeg.data.data() + 3 * i;
    // Stated as the range to keep and then negated, so a NaN channel is rejected too.
    if (!(r[0] > 1e-4f && r[0] < 1.5f && r[1] > 1e-4f && r[1] < 1.5f && r[2] > 1e-4f && r[2] < 1.5f)) {
      continue;
    }
    const float yj = luminance_f32(j);
    if (!(yj >= 3e-4f && yj < 0.85f)) continue;
    // Both images must be locally even, because a slight misalignment at an edge would pair
    // different colours. The test comes last as it reads up to nine pixels per image.
    if (edge_ratio && (!(local_ratio(raw, i) <= *edge_ratio) || !(local_ratio(jpeg, i) <= *edge_ratio))) {
      continue;
    }
    out.push_back({{r[0], r[1], r[2]}, {j[0], j[1], j[2]}});
  }
  return out;
}

std::vector<TonePair> modelled_luminance_pairs(std::span<const SamplePair> pairs,
                                               const Mat3& matrix, const LookTransform* look) {
  // Pair i (not a multiple of 3) lands at i - i / 3 - 1; the pairs map on the pool.
  std::vector<TonePair> out(pairs.size() - (pairs.size() + 2) / 3);
  base::parallel::for_range(pairs.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (i % 3 == 0) continue;
      const Rgb m = look_map(matrix, look, pairs[i].raw);
      // Seven pairs fill four slots: indices 1, 2, 4 and 5 go to 0, 1, 2 and 3. Negative channels
      // of the mapped raw are raised to 0 before they can lower the luminance.
      out[i - i / 3 - 1] = {luminance(clamp_negative(m)), luminance(pairs[i].jpeg)};
    }
  });
  return out;
}

std::vector<ChromaSample> chroma_samples(std::span<const SamplePair> pairs, const Mat3& matrix,
                                         const LookTransform* look, const ToneLut& tone) {
  // Each pair's sample is made on the pool; the kept ones are then taken in pair order.
  std::vector<ChromaSample> each(pairs.size());
  // Bytes rather than vector<bool>, whose packed bits would make neighbouring writes from
  // different tasks a data race.
  std::vector<std::uint8_t> kept(pairs.size(), 0);
  base::parallel::for_range(pairs.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (i % 3 == 0) continue;
      // Toned first, so that chroma is compared at the rendered luminance, the same scale on which
      // fit_chroma_curve places its gains.
      const Rgb p = tovira_develop::tone::apply_tone(look_map(matrix, look, pairs[i].raw), tone);
      const double ym = luminance(p);
      if (!(ym > 0.0)) continue;
      const double cm = chroma_of(p, ym);
      // Close to grey the ratio below would be mostly noise.
      if (!(cm > 0.05)) continue;
      const double yj = luminance(pairs[i].jpeg);
      if (!(yj > 0.0)) continue;
      const double cj = chroma_of(pairs[i].jpeg, yj);
      // The bounds are ln 0.05 and ln 2.5, so one pair cannot dominate a gain. A chroma of 0.2 in
      // the JPEG against 0.4 in the render gives ln 0.5 = -0.69.
      const double l = std::clamp(std::log(std::max(cj, 0.001) / cm), -2.995732273553991,
                                  0.9162907318741551);
      each[i] = {ym, cm, l};
      kept[i] = 1;
    }
  });
  std::vector<ChromaSample> out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (kept[i]) out.push_back(each[i]);
  }
  return out;
}

std::vector<HueSatSample> hue_sat_samples(std::span<const SamplePair> pairs, const Mat3& matrix,
                                          const Mat3& to_prophoto) {
  // Each pair's sample is made on the pool; the kept ones are then taken in pair order.
  std::vector<HueSatSample> each(pairs.size());
  std::vector<std::uint8_t> kept(pairs.size(), 0);
  base::parallel::for_range(pairs.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (i % 3 == 0) continue;
      // Both sides are converted to ProPhoto, the space in which the look's table is applied.
      const auto a = hexagon(multiply(to_prophoto, multiply(matrix, pairs[i].raw)));
      if (!a) continue;
      const auto b = hexagon(multiply(to_prophoto, pairs[i].jpeg));
      if (!b || !(b->chroma > 0.0)) continue;
      const double s = a->chroma > 0.0 ? a->chroma / a->value : 0.0;
      const double s2 = b->chroma / b->value;
      // Hue is unstable at low saturation, so weakly coloured pairs are left out on either side.
      if (!(s >= 0.08 && s2 >= 0.02)) continue;
      const double hue = a->chroma > 0.0 ? a->hue : 0.0;
      // Takes the short way round the circle: from 350 to 10 degrees the steps give -160, then
      // 200, and after subtracting 180 a shift of +20.
      double shift = std::fmod(b->hue - hue + 180.0, 360.0);
      if (shift < 0.0) shift += 360.0;
      shift = std::clamp(shift - 180.0, -30.0, 30.0);
      const float v = srgb_encoded(static_cast<float>(std::min(a->value, 1.0)));
      // The saturation can exceed 1 when a channel is negative, so its stored coordinate is
      // capped, while the ratio uses the uncapped value. The limit of 0.7 allows roughly a halving
      // or doubling.
      each[i] = {hue, std::min(s, 1.0), v, shift, std::clamp(std::log(s2 / s), -0.7, 0.7)};
      kept[i] = 1;
    }
  });
  std::vector<HueSatSample> out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (kept[i]) out.push_back(each[i]);
  }
  return out;
}

// Each value minus the mean of its eight neighbours, for cells begin to end of the row-major grid;
// entry k - begin belongs to cell k, so a grid can be handled in separate ranges.
std::vector<double> detail_map(std::size_t width, std::size_t height, std::span<const double> values,
                               std::size_t begin, std::size_t end) {
  std::vector<double> out;
  out.reserve(end > begin ? end - begin : 0);
  for (std::size_t k = begin; k < end; ++k) {
    const std::size_t x = k % width, y = k / width;
    if (x == 0 || y == 0 || x + 1 >= width || y + 1 >= height) {
      // Border cells lack neighbours; a NaN holds their place so that later entries stay aligned.
      out.push_back(std::numeric_limits<double>::quiet_NaN());
      continue;
    }
    const double* up = values.data() + (y - 1) * width + x;
    const double* mid = values.data() + y * width + x;
    const double* down = values.data() + (y + 1) * width + x;
    const double sum = up[-1] + up[0] + up[1] + mid[-1] + mid[1] + down[-1] + down[0] + down[1];
    out.push_back(mid[0] - sum / 8.0);
  }
  return out;
}

}  // namespace rawload::camera_preview
