/*
 * Decides whether a tone fitted to a DNG's embedded preview may replace the DNG's own rendering.
 * dng_tone_look renders a small raw and JPEG pair, applies the profile tables and the vignetting
 * to the raw side, and compares the blurred log-luminance maps of both. Only when these show the
 * same picture is a tone fitted, and the result must then pass a highlight clipping test. Each
 * step relies on the size checks before it, and a failure after the first precondition ends in a
 * refusal line with its reason.
 */
#include "rawload/camera_preview/dng_tone.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>

#include "base/env.h"
#include "base/parallel.h"
#include "rawload/camera_preview/attempts.h"
#include "rawload/camera_preview/filters.h"
#include "rawload/camera_preview/look_proxy.h"
#include "rawload/camera_preview/measures.h"
#include "sandrel/raw/camera_color.h"
#include "sandrel/raw/hsv.h"
#include "sandrel/raw/tone_spline.h"

namespace rawload::camera_preview {

namespace {

// Without this a single NaN or infinite channel would spoil the mean of up to 25 cells around its
// pixel.
float finite_part(float c) { return std::isfinite(c) ? std::max(c, 0.0f) : 0.0f; }

void dng_tone_line(std::string line) {
  if (!base::env::present("SANDREL_PROFILE")) return;
  line.push_back('\n');
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::vector<double> log_luminance_map(std::size_t w, std::size_t h, std::span<const float> pixels) {
  const std::size_t n = pixels.size() / 3;
  std::vector<double> v(n);
  base::parallel::for_range(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const float* p = pixels.data() + 3 * i;
      const float y = 0.2627f * finite_part(p[0]) + 0.678f * finite_part(p[1]) + 0.0593f * finite_part(p[2]);
      // The floor bounds black at ln(1e-4), about -9.21, where the logarithm of 0 would be minus
      // infinity.
      v[i] = std::log(std::max(static_cast<double>(y), 1e-4));
    }
  });
  std::vector<double> map(w * h, 0.0);
  // Rows on the pool: each output pixel is its own mean.
  base::parallel::for_each(h, [&](std::size_t y) {
    for (std::size_t x = 0; x < w; ++x) {
      double sum = 0.0;
      std::size_t count = 0;
      // The indices are unsigned, so the lower bound is tested before subtracting. The window
      // shrinks at the borders: a corner cell of a large enough grid averages 9 pixels, not 25.
      for (std::size_t yy = y >= 2 ? y - 2 : 0; yy <= std::min(y + 2, h - 1); ++yy) {
        for (std::size_t xx = x >= 2 ? x - 2 : 0; xx <= std::min(x + 2, w - 1); ++xx) {
          const std::size_t index = yy * w + xx;
          if (index >= n) continue;
          sum += v[index];
          ++count;
        }
      }
      // The count of pixels really seen is the divisor, so border cells are not darkened or
      // brightened; a cell that saw none becomes 0.
      map[y * w + x] = sum / static_cast<double>(std::max<std::size_t>(count, 1));
    }
  });
  return map;
}

double shifted_correlation(std::span<const double> a, std::span<const double> b, std::size_t w, std::size_t h,
                           int dx, int dy) {
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  double n = 0;
  const auto iw = static_cast<std::ptrdiff_t>(w), ih = static_cast<std::ptrdiff_t>(h);
  // The margin of 3 matches the largest shift that same_structure tries, so all its shifts compare
  // the same cells of a and differ only in b. A 16 x 16 grid leaves 10 x 10 cells.
  for (std::ptrdiff_t y = 3; y < ih - 3; ++y) {
    for (std::ptrdiff_t x = 3; x < iw - 3; ++x) {
      const std::ptrdiff_t bx = x + dx, by = y + dy;
      // Needed for shifts beyond 3, which could leave the grid or wrap into a neighbouring row.
      if (bx < 0 || by < 0 || bx >= iw || by >= ih) continue;
      const auto ia = static_cast<std::size_t>(y * iw + x), ib = static_cast<std::size_t>(by * iw + bx);
      if (ia >= a.size() || ib >= b.size()) continue;
      const double va = a[ia], vb = b[ib];
      sa += va;
      sb += vb;
      saa += va * va;
      sbb += vb * vb;
      sab += va * vb;
      n += 1;
    }
  }
  if (n < 2) return 0.0;
  // Each factor is n times a variance. The covariance below carries the same n, so it cancels in
  // the quotient.
  const double product = (saa - sa * sa / n) * (sbb - sb * sb / n);
  // Written as a negation so that NaN also ends here, as do flat maps and products that rounding
  // made negative.
  if (!(product > 1e-12)) return 0.0;
  return (sab - sa * sb / n) / std::sqrt(product);
}

bool same_structure(std::span<const double> a, std::span<const double> b, std::size_t w, std::size_t h) {
  // The 49 shifts' correlations on the pool (the unshifted one is the middle entry), the best
  // then chosen in scan order.
  std::array<double, 49> rs{};
  base::parallel::for_each(49, [&](std::size_t k) {
    // k runs through dx first: k = 24 gives dx = 0, dy = 0 and k = 25 gives dx = 1, dy = 0. The
    // lookup in the scan below has to use the same layout.
    rs[k] = shifted_correlation(a, b, w, h, static_cast<int>(k % 7) - 3, static_cast<int>(k / 7) - 3);
  });
  const double r0 = rs[24];
  double best = r0;
  int best_dx = 0, best_dy = 0;
  for (int dy = -3; dy <= 3; ++dy) {
    for (int dx = -3; dx <= 3; ++dx) {
      const double r = rs[static_cast<std::size_t>((dy + 3) * 7 + (dx + 3))];
      // The search starts from the unshifted value and asks for a gain above 1e-9, so rounding
      // noise between equal correlations cannot move the best shift away from the centre.
      if (r > best + 1e-9) {
        best = r;
        best_dx = dx;
        best_dy = dy;
      }
    }
  }
  // Both conditions count: an unshifted correlation of 0.9 is still refused when a shift of dx = 2
  // fits better. A NaN r0 fails the comparison.
  return r0 >= 0.85 && std::abs(best_dx) <= 1 && std::abs(best_dy) <= 1;
}

bool tone_curve_is_identity(const std::vector<std::pair<float, float>>& knots) {
  // A curve the spline cannot be built from is no identity.
  const auto spline = sandrel_raw::profile::ToneSpline::from_knots(knots);
  if (!spline) return false;
  for (int i = 0; i <= 32; ++i) {
    const float x = i == 32 ? 1.0f : static_cast<float>(i) / 32.0f;
    // Negated so that a NaN from the spline counts as a deviation. At x = 0.5 a value of 0.504
    // passes and 0.506 does not.
    if (!(std::fabs(spline->eval(x) - x) < 0.005f)) return false;
  }
  return true;
}

bool dng_tone_wanted(sandrel_raw::RawFormat format, const sandrel_raw::ProfileMaps& maps, bool no_camera_matrix) {
  if (format != sandrel_raw::RawFormat::Dng || no_camera_matrix) return false;
  if (maps.tone_curve && !tone_curve_is_identity(*maps.tone_curve)) return false;
  return !maps.gain_table_map.has_value();
}

tovira_develop::tone::ToneLut dng_own_tone(const sandrel_raw::ProfileMaps& maps) {
  if (maps.tone_curve) {
    if (const auto spline = sandrel_raw::profile::ToneSpline::from_knots(*maps.tone_curve)) {
      std::array<CameraTone::Knot, 32> knots{};
      for (std::size_t i = 0; i < 32; ++i) {
        // Evenly spaced in stops, about 0.39 apart, from 2^-12 = 0.000244 at i = 0 to 1 at i = 31.
        // This puts most knots in the shadows.
        const float x = static_cast<float>(std::exp2(12.0 * static_cast<double>(i) / 31.0 - 12.0));
        knots[i] = {x, std::min(spline->eval(x), 0.9995f)};
      }
      if (const auto tone = CameraTone::from_knots(knots)) return tone_table(*tone);
    }
  }
  return fallback_table();
}

std::optional<CameraLook> dng_tone_look(const sandrel_raw::OpenedRaw& raw, std::span<const std::uint8_t> bytes,
                                        const tovira_develop::dng::CameraToWorking& camera,
                                        const std::optional<VignetteModel>& vignette) {
  const auto& maps = raw.color.profile_maps;
  // Leaves without a refusal line, since the check does not apply to such a raw.
  if (!dng_tone_wanted(raw.format, maps, camera.no_color_matrix)) return std::nullopt;
  const auto refuse = [](std::string_view reason) {
    dng_tone_refused(reason);
    return std::optional<CameraLook>();
  };
  auto proxy = render_look_proxy(raw, bytes, camera, 0.1, std::nullopt, std::nullopt);
  if (!proxy) return refuse("preview");

  // The DNG's own colour tables on the raw proxy.
  const auto white = sandrel_raw::profile::neutral_xy(raw);
  const double weight = tovira_develop::dng::illuminant_weight(
      sandrel_raw::profile::camera_color_from_raw(raw.color), white.x, white.y);
  if (const auto profile = sandrel_raw::profile::WorkingMaps::for_weight(maps, weight))
    render_profile_tables(proxy->raw.data, proxy->raw.width, *profile, camera.baseline_exposure);
  // A reference, not a copy: the tables above and the vignetting below change the proxy in place,
  // and the maps, the bright pairs and the clipping test must see the result.
  Rgb32f& raw_proxy = proxy->raw;
  const Rgb32f& jpeg = proxy->jpeg;
  if (raw_proxy.width != jpeg.width || raw_proxy.height != jpeg.height) return refuse("preview");
  apply_lens_vignetting(raw_proxy, vignette, raw.orientation);

  const std::size_t w = raw_proxy.width, h = raw_proxy.height;
  // Guards the raw pointer walks and the pixel span below, which trust 3 * w * h floats in both
  // images.
  if (w < 16 || h < 16 || raw_proxy.data.size() != 3 * w * h || jpeg.data.size() != 3 * w * h)
    return refuse("structure");
  const auto a = log_luminance_map(w, h, raw_proxy.data);
  const auto b = log_luminance_map(w, h, jpeg.data);
  if (!same_structure(a, b, w, h)) return refuse("structure");

  // Empty when no pixel was blanked. The optional has to stay alive because fit_raw may refer to
  // its image.
  const auto blanked = mask_clipped_pixels(raw_proxy, proxy->clipped);
  const Rgb32f& fit_raw = blanked ? *blanked : raw_proxy;
  // Uses the unblanked proxy, so clipped pixels can still take part in the check although the fit
  // itself does not see them.
  const ToneCheck check{bright_pairs(raw_proxy, jpeg), false, false};
  // Identity matrix and no table: the model leaves the colours of the proxy unchanged.
  const std::optional<ColourModel> seed = ColourModel{};
  std::optional<CameraLook> look;
  for (const std::uint32_t edges_and_median :
       {0u, kAwayFromEdges, kConditionalMedian, kAwayFromEdges | kConditionalMedian}) {
    // The variants run from no extra filter to both, and the first one that yields a look wins;
    // later ones are not compared with it.
    look = fit_camera_tone_coded(fit_raw, jpeg, seed, kWithModel | kNearBlack | edges_and_median, check);
    if (look) break;
  }
  if (!look) return refuse("fit");

  const std::size_t n = w * h;
  const std::span<const std::array<float, 3>> raw_pixels(
      reinterpret_cast<const std::array<float, 3>*>(raw_proxy.data.data()), n);
  std::size_t bright = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float* p = jpeg.data.data() + 3 * i;
    if (0.2627f * p[0] + 0.678f * p[1] + 0.0593f * p[2] >= 0.98f) ++bright;
  }
  const float jpeg_clip = static_cast<float>(bright) / static_cast<float>(std::max<std::size_t>(n, 1));
  const double fit_clip = clipped_share(raw_pixels, tone_table(look->tone)).first;
  const double dng_clip = clipped_share(raw_pixels, dng_own_tone(maps)).first;
  // The fit may clip as much as the worse of the two references plus 0.001: with 0.010 for the DNG
  // and 0.020 for the preview, a share up to 0.021 is accepted.
  if (fit_clip > std::max(dng_clip, static_cast<double>(jpeg_clip)) + 0.001) return refuse("clip");
  dng_tone_accepted();
  return look;
}

void dng_tone_refused(std::string_view reason) { dng_tone_line("DNGTONE refused " + std::string(reason)); }

void dng_tone_accepted() { dng_tone_line("DNGTONE accepted"); }

}  // namespace rawload::camera_preview
