/*
 * Compares two renderings of the same check pairs, the fitted curve behind the look and the
 * fall-back curve on the raw values, by their summed squared distance from the JPEG. Curves with a
 * wide scene range return before any table is built.
 */
#include "rawload/camera_preview/tone_check.h"

#include <cmath>

#include "base/format.h"
#include "rawload/camera_preview/dro.h"
#include "rawload/camera_preview/measures.h"

namespace rawload::camera_preview {

bool narrow_curve_check(const CameraTone& tone, const Mat3& matrix, const LookTransform* look,
                        const ToneCheck& check) {
  if (tone.knots[31][0] >= 1.5f * tone.knots[0][0]) return true;
  const CameraTone judged = check.dro_off ? dro_off_tone(tone) : tone;
  const ToneLut fitted_table = tone_table(judged);
  const ToneLut& fallback = fallback_table();
  double fitted = 0.0, base = 0.0;
  const auto add = [&](double& sum, const Rgb& r, const Rgb& j) {
    if (check.luminance_only) {
      const double d = luminance(r) - luminance(j);
      // One squared luminance difference per pair, so an error in hue alone costs nothing in this
      // mode.
      sum += d * d;
    } else {
      for (std::size_t c = 0; c < 3; ++c) sum += (r[c] - j[c]) * (r[c] - j[c]);
    }
  };
  for (const SamplePair& p : check.check_pairs) {
    add(fitted, tovira_develop::tone::apply_tone(look_map(matrix, look, p.raw), fitted_table), p.jpeg);
    add(base, tovira_develop::tone::apply_tone(p.raw, fallback), p.jpeg);
  }
  // A NaN or infinite fitted error fails even if the fall-back's is no better; without check pairs
  // both sums are 0 and the curve passes.
  if (std::isfinite(fitted) && fitted <= base) return true;
  if (profiling()) {
    profile_line(base::format(
        "[profile] camera look: narrow tone curve renders the bright areas worse than the "
        "fallback ({:.3f} > {:.3f})\n",
        fitted, base));
  }
  return false;
}

}  // namespace rawload::camera_preview
