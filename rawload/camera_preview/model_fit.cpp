/*
 * Fits the camera's look, a matrix, an optional hue/saturation table and a tone curve, from a raw
 * proxy and its JPEG. fit_look_model tries the fullest fit first and falls back step by step to a
 * partial look, a luminance fit on the built-in prior, and finally the prior with a ready-made
 * tone. The chosen tone may then be extended by join_pooled_tone and is replaced last when DRO is
 * set.
 */
#include "rawload/camera_preview/model_fit.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "rawload/camera_preview/attempts.h"
#include "rawload/camera_preview/diagnostics.h"
#include "rawload/camera_preview/dro.h"
#include "rawload/camera_preview/knots.h"
#include "sandrel/pipeline/prepare_helpers.h"

namespace rawload::camera_preview {

bool jpeg_is_monochrome(const sandrel_raster::Rgb32f& jpeg) {
  const std::size_t n = jpeg.data.size() / 3;
  std::size_t coloured = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float* p = jpeg.data.data() + 3 * i;
    const bool finite = std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
    // A non-finite pixel counts as coloured, so damaged data argues against a monochrome JPEG.
    if (!finite || std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 0.002f) ++coloured;
  }
  // At most one pixel in a thousand may be coloured: of 9216 pixels, 9 pass and 10 do not. Below
  // 1000 pixels a single one is enough to refuse.
  return n >= 256 && coloured * 1000 <= n;
}

std::optional<CameraTone> join_pooled_tone(const CameraTone& fitted, const CameraTone& pooled) {
  const float xf = fitted.knots[31][0], yf = fitted.knots[31][1];
  // The number of stops by which the pooled curve reaches past the photo's last knot. Zero or
  // negative ends give a non-finite value or a useless one, and the test below refuses both.
  const double s = std::log2(static_cast<double>(pooled.knots[31][0]) / static_cast<double>(xf));
  if (!std::isfinite(s) || s <= 0.2) return std::nullopt;
  // About three new knots per stop, at most 16. For s = 2 it tries to free 6, then 5, 4 and 3, and
  // finally 2; for s = 0.5 it goes straight to 2.
  const long n = std::lround(3.0 * s);
  std::optional<std::pair<std::uint64_t, std::vector<CameraTone::Knot>>> reduced;
  if (n >= 3) {
    for (long k = std::min<long>(n, 16); k >= 3 && !reduced; --k) {
      reduced = reduce_tone_knots(fitted.knots, static_cast<std::uint64_t>(k));
    }
  }
  if (!reduced) reduced = reduce_tone_knots(fitted.knots, 2);
  if (!reduced) {
    profile_line("[profile] camera look: the photo's curve can't make room for the pooled one, kept as fitted\n");
    return std::nullopt;
  }
  const std::size_t k = static_cast<std::size_t>(reduced->first);
  profile_line(base::format("[profile] camera look: pooled tone curve joined with {} knots past the photo's\n", k));
  Knots knots{};
  std::copy(reduced->second.begin(), reduced->second.end(), knots.begin());
  const float p_at_end = pooled.eval(xf);
  // The ratio of the two curves at the joint. It scales the pooled curve so that the new part
  // starts at the photo's level, and falls back to 1 when either value is not positive.
  const double b = yf > 0.0f && p_at_end > 0.0f ? static_cast<double>(yf) / p_at_end : 1.0;
  for (std::size_t j = 1; j <= k; ++j) {
    const double t = static_cast<double>(j) * s / static_cast<double>(k);
    const double x = static_cast<double>(xf) * std::exp2(t);
    const double u = std::min(t, 1.0);
    // The correction fades smoothly over the first stop. With b = 1.2 the factor is 1.2 at the
    // joint, about 1.095 half a stop on, and 1 from one stop on, where the pooled curve holds
    // unchanged. If s is below 1, part of the correction remains at the last knot.
    const double y = static_cast<double>(pooled.eval(static_cast<float>(x))) * std::pow(b, 1.0 - u * u * (3.0 - 2.0 * u));
    // Fills the last k places: for k = 6 these are knots 26 to 31, the last one at the pooled
    // curve's end.
    knots[31 - k + j] = {static_cast<float>(x), static_cast<float>(y)};
  }
  knots[0][1] = std::clamp(knots[0][1], 0.0f, 0.999f);
  // Runs upwards because each knot is raised to at least the one before it, already corrected; the
  // curve can then never fall or pass 0.999.
  for (std::size_t i = 1; i < 32; ++i) knots[i][1] = std::min(std::max(knots[i][1], knots[i - 1][1]), 0.999f);
  const auto tone = CameraTone::from_knots(knots);
  if (!tone) return std::nullopt;
  return CameraTone::make(tone->knots, fitted.chroma);
}

LookModelFit fit_look_model(const sandrel_raster::Rgb32f& raw, const sandrel_raster::Rgb32f& jpeg,
                            std::span<const std::uint8_t> clip, tovira_raw::RawFormat format,
                            const BuiltinLook& builtin, bool dro) {
  LookModelFit out;
  out.jpeg_is_monochrome = jpeg_is_monochrome(jpeg);
  std::optional<ColourModel> prior;
  if (builtin.prior) prior = ColourModel{builtin.prior->matrix, builtin.prior->hue_sat};
  const auto unclipped = mask_clipped_pixels(raw, clip);
  const Rgb32f& fit_raw = unclipped ? *unclipped : raw;
  // The check's pairs come from the unmasked raw, so fits with and without clipped pixels are
  // judged against the same pairs.
  ToneCheck check{bright_pairs(raw, jpeg), dro, false};

  std::optional<CameraLook> look;
  auto full = retry_camera_tone(raw, jpeg, prior, check);
  if (full && unclipped) {
    const std::uint32_t code = full->second;
    const bool with_prior = (code & kWithModel) != 0 && prior.has_value();
    // Repeats only the accepted attempt, its settings read back from the code's bits, with the
    // clipped pixels left out. If that fails, the fit on all pixels stands.
    auto refit = fit_camera_tone(*unclipped, jpeg, with_prior ? prior : std::nullopt,
                                 (code & kAwayFromEdges) != 0, (code & kConditionalMedian) != 0,
                                 (code & kNearBlack) != 0, check);
    if (refit) {
      full->first = std::move(*refit);
    } else {
      profile_line("[profile] camera look: no fit without the clipped pixels on the accepted attempt, keeping the fit on all pixels\n");
    }
  } else if (!full && unclipped) {
    // The full series of attempts runs again without the clipped pixels only when it found nothing
    // with them.
    full = retry_camera_tone(*unclipped, jpeg, prior, check);
  }
  if (full) look = std::move(full->first);
  if (!look) look = fit_partial_look(fit_raw, jpeg, check);
  if (!look) {
    // No look is returned here, but jpeg_is_monochrome is already set and remains valid for the
    // caller.
    if (!prior) return out;
    const ToneCheck luminance_check{bright_pairs(raw, jpeg), dro, true};
    look = retry_luminance_look(fit_raw, jpeg, prior, luminance_check);
    if (!look) {
      auto tone = builtin.tone ? builtin.tone : sandrel_pipeline::tone::neutral_camera_tone();
      if (!tone) return out;
      look = CameraLook{prior->matrix, prior->hue_sat, *tone};
    }
  }
  // The pooled tone is joined only to a look that still has exactly the prior's matrix; a look
  // with a fitted matrix keeps its own curve.
  if (prior && builtin.tone && look->matrix == prior->matrix) {
    if (auto joined = join_pooled_tone(look->tone, *builtin.tone)) look->tone = *joined;
  }
  // Comes after the join so that the replacement works on the finished curve.
  if (dro) look->tone = dro_off_tone(look->tone);
  if (profiling()) {
    profile_line(base::format(
        "[profile] {} camera look: {}, {}, hue/sat table {}, camera profile available {}, DRO tone replaced {}\n",
        debug_text(format), debug_text(look->matrix), debug_text(look->tone), look->hue_sat.has_value(),
        builtin.found, dro));
  }
  out.look = std::move(look);
  return out;
}

}  // namespace rawload::camera_preview
