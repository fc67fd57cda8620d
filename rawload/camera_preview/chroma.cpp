/*
 * Fits eight chroma gains to the pairs whose index is not a multiple of 3 and judges them on the
 * pairs left out. The samples are taken through the look's own tone table, then a second table
 * with the gains built in is scored against the first on the held-out pairs. The look's knots stay
 * as they are; the caller gets a new tone or none.
 */
#include "rawload/camera_preview/chroma.h"

#include <cmath>
#include <string>
#include <vector>

#include "base/float_text.h"
#include "base/format.h"
#include "base/parallel.h"
#include "rawload/camera_preview/filters.h"
#include "rawload/camera_preview/measures.h"

namespace rawload::camera_preview {

std::optional<CameraTone> fit_chroma_curve(std::span<const SamplePair> pairs, const CameraLook& look) {
  const auto transform = transform_of(look.hue_sat);
  // Points into the local optional, which has to outlive the pool tasks below.
  const LookTransform* t = transform ? &*transform : nullptr;
  const ToneLut table = tone_table(look.tone);
  const auto samples = chroma_samples(pairs, look.matrix, t, table);
  if (samples.size() < 64) return std::nullopt;
  // The eight gains are independent sums over the samples, one per pool task.
  std::array<float, 8> gains{};
  base::parallel::for_each(8, [&](std::size_t k) {
    const double p = static_cast<double>(k) / 7.0;
    double num = 0.0, den = 0.0;
    for (const ChromaSample& s : samples) {
      const double z = (s.luminance - p) / 0.08;
      // A Gaussian window of width 0.08 around luminance k / 7, so neighbouring gains share
      // samples and the curve stays smooth.
      const double g = std::exp(-0.5 * z * z);
      num += g * s.chroma * s.log_ratio;
      den += g * s.chroma;
    }
    // The 2.0 pulls a gain towards 1 where samples are scarce: with den = 2 and each log ratio ln
    // 2, the gain is exp(0.347) = 1.41 instead of 2.
    gains[k] = static_cast<float>(std::exp(num / (den + 2.0)));
  });
  for (const float gain : gains) {
    if (!std::isfinite(gain) || gain < 0.0f || gain > 4.0f) return std::nullopt;
  }
  CameraTone candidate = look.tone;
  candidate.chroma = gains;
  const ToneLut candidate_table = tone_table(candidate);
  // Each held-out pair's residual (a fold from zero gives the pair's own term) on the pool,
  // then the two folds in pair order.
  const std::size_t held = (pairs.size() + 2) / 3;
  // Seven pairs give held = 3, namely pairs 0, 3 and 6, which chroma_samples skips.
  std::vector<double> terms(held), candidate_terms(held);
  base::parallel::for_range(held, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      terms[k] = pair_residual(look.matrix, t, table, pairs[3 * k], 0.0);
      candidate_terms[k] = pair_residual(look.matrix, t, candidate_table, pairs[3 * k], 0.0);
    }
  });
  double e = -0.0, e2 = -0.0;
  for (std::size_t k = 0; k < held; ++k) {
    e += terms[k];
    e2 += candidate_terms[k];
  }
  if (profiling()) {
    std::string list = "[";
    for (std::size_t k = 0; k < 8; ++k) {
      if (k) list += ", ";
      list += base::float_text(gains[k]);
    }
    list += "]";
    profile_line(base::format("[profile] ARW chroma curve {}: held-out error {:.4f} -> {:.4f}\n", list,
                              e, e2));
  }
  // A NaN in either error, or a tie, refuses the curve.
  if (std::isfinite(e2) && e > e2) return candidate;
  return std::nullopt;
}

}  // namespace rawload::camera_preview
