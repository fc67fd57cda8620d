/*
 * Computes a gain for each pixel from the lens model and multiplies the image by it, in full or in
 * part. To find the part, pixels usable in both proxy and JPEG are grouped by proxy colour, and 21
 * shares are tried on each group. The share whose scaled luminances rank most like the JPEG's is
 * then applied to the whole proxy. Ranks are used because a tone curve that only rises leaves them
 * unchanged.
 */
#include "rawload/camera_preview/vignetting.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "base/format.h"
#include "rawload/camera_preview/camera_look.h"
#include "rawload/camera_preview/tone_fit.h"

namespace rawload::camera_preview {
namespace {

struct VignetteSample {
  double gain;
  std::array<double, 3> proxy;
  std::array<double, 3> jpeg;
};

// Bin 0 holds black and near-neutral pixels, bins 1 .. 8 the hue sectors. Dividing by the channel
// sum makes the bin independent of brightness, so a gain common to the channels does not move a
// pixel and the bins serve every share tried. For (1.2, 0.9, 0.8), x is about 0.103 and y 0.086,
// an angle near 40 degrees: sector 4, bin 5.
std::size_t colour_bin(const float* p) {
  const double r = std::max(static_cast<double>(p[0]), 0.0);
  const double g = std::max(static_cast<double>(p[1]), 0.0);
  const double b = std::max(static_cast<double>(p[2]), 0.0);
  const double s = r + g + b;
  if (!(s > 0.0)) return 0;
  const double rr = r / s, gg = g / s;
  const double x = rr - gg, y = (rr + gg) / 2.0 - b / s;
  if (std::hypot(x, y) < 0.03) return 0;
  // An angle of exactly pi gives sector 8, which the cap folds into 7 to stay within the nine
  // bins.
  const double sector = std::floor(8.0 * (std::atan2(y, x) + std::numbers::pi) / (2.0 * std::numbers::pi));
  return 1 + static_cast<std::size_t>(std::min(7.0, sector));
}

void apply_share(Rgb32f& image, const std::vector<double>& gains, double share) {
  for (std::size_t i = 0; i < gains.size(); ++i) {
    // The share scales the distance from 1, not the gain: gain 1.5 at share 0.5 gives 1.25.
    const double f = (gains[i] - 1.0) * share + 1.0;
    for (std::size_t c = 0; c < 3; ++c) {
      float& v = image.data[3 * i + c];
      v = static_cast<float>(static_cast<double>(v) * f);
    }
  }
}

}  // namespace

std::vector<double> vignette_gains(std::uint64_t width, std::uint64_t height,
                                   const VignetteModel& model,
                                   const std::optional<Cr3Framing>& framing,
                                   std::uint8_t orientation) {
  const std::uint64_t n = width * height;
  std::vector<double> gains(n);
  const std::uint64_t wstep = std::max<std::uint64_t>(width, 1);
  const double w = static_cast<double>(width), h = static_cast<double>(height);
  const bool turned = orientation >= 4;
  // Codes 4 and up swap the axes, so the model's frame takes the image's height as its width.
  const double mw = turned ? h : w, mh = turned ? w : h;
  const double cx = model.centre_x * mw, cy = model.centre_y * mh;
  // The larger side is the same before and after a turn; the floor keeps a zero radius_scale from
  // dividing by zero.
  const double radius = std::max(std::max(w, h) * model.radius_scale, 1e-9);
  for (std::uint64_t i = 0; i < n; ++i) {
    double x = static_cast<double>(i % wstep) + 0.5, y = static_cast<double>(i / wstep) + 0.5;
    if (framing) {
      const float fw = static_cast<float>(width), fh = static_cast<float>(height);
      // Scales about the image centre and shifts by a fraction of the image size, before the turn
      // and so along the image's own axes. Scale 1 with offset 0 leaves the position where it was.
      const float fx = (static_cast<float>(x) - fw / 2.0f) * framing->scale +
                       (framing->offset[0] + 0.5f) * fw;
      const float fy = (static_cast<float>(y) - fh / 2.0f) * framing->scale +
                       (framing->offset[1] + 0.5f) * fh;
      x = fx;
      y = fy;
    }
    double ux = x, uy = y;
    switch (orientation) {
      case 1: ux = w - x; break;
      case 2: ux = w - x; uy = h - y; break;
      case 3: uy = h - y; break;
      case 4: ux = y; uy = x; break;
      // On a 64 x 96 image the first pixel centre (0.5, 0.5) becomes (95.5, 0.5) in the 96 x 64
      // frame.
      case 5: ux = h - y; uy = x; break;
      case 6: ux = h - y; uy = w - x; break;
      case 7: ux = y; uy = w - x; break;
      default: break;
    }
    const double dx = ux - cx, dy = uy - cy;
    const double c = (dx * dx + dy * dy) / (radius * radius);
    const auto& k = model.k;
    gains[i] = 1.0 + k[0] * c + k[1] * c * c + k[2] * c * c * c + k[3] * c * c * c * c +
               k[4] * c * c * c * c * c;
  }
  return gains;
}

void apply_lens_vignetting(Rgb32f& image, const std::optional<VignetteModel>& model,
                           std::uint8_t orientation) {
  if (!model) return;
  apply_share(image, vignette_gains(image.width, image.height, *model, std::nullopt, orientation),
              1.0);
}

void match_jpeg_vignetting(Rgb32f& proxy, std::span<const std::array<float, 3>> jpeg,
                           std::span<const std::uint8_t> exclude, const VignetteModel& model,
                           const std::optional<Cr3Framing>& framing, std::uint8_t orientation) {
  const std::vector<double> gains =
      vignette_gains(proxy.width, proxy.height, model, framing, orientation);
  const std::size_t n = gains.size();
  double share = 1.0;
  if (jpeg.size() == n) {
    std::array<std::vector<VignetteSample>, 9> bins;
    for (std::size_t i = 0; i < n; ++i) {
      // A list shorter than the image is allowed: pixels past its end are measured.
      if (i < exclude.size() && exclude[i] != 0) continue;
      const float* p = proxy.data.data() + 3 * i;
      const auto& j = jpeg[i];
      if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))) continue;
      if (!(0.2627f * p[0] + 0.678f * p[1] + 0.0593f * p[2] > 0.0f)) continue;
      if (!(std::isfinite(j[0]) && std::isfinite(j[1]) && std::isfinite(j[2]))) continue;
      // At or near clipping, different scene values share one JPEG value and their order is lost.
      // The tests are negated so that a NaN fails them as well.
      if (!(j[0] < 0.98f && j[1] < 0.98f && j[2] < 0.98f)) continue;
      if (!(0.2627f * j[0] + 0.678f * j[1] + 0.0593f * j[2] > 0.0f)) continue;
      bins[colour_bin(p)].push_back({gains[i], {p[0], p[1], p[2]}, {j[0], j[1], j[2]}});
    }
    std::size_t total = 0;
    for (auto& bin : bins) {
      // A rank correlation over a handful of pixels says little, so small bins are dropped before
      // the total is checked.
      if (bin.size() < 32) bin.clear();
      total += bin.size();
    }
    if (total >= 256) {
      double best_score = std::numeric_limits<double>::lowest();
      std::vector<SamplePair> scaled;
      for (int k = 0; k <= 20; ++k) {
        const double s = static_cast<double>(k) / 20.0;
        double score = 0.0;
        for (const auto& bin : bins) {
          if (bin.empty()) continue;
          scaled.clear();
          for (const VignetteSample& v : bin) {
            const double f = (v.gain - 1.0) * s + 1.0;
            scaled.push_back({{v.proxy[0] * f, v.proxy[1] * f, v.proxy[2] * f}, v.jpeg});
          }
          // Weighted by bin size, so the mean below counts each kept pixel equally.
          score += luminance_rank_correlation(scaled) * static_cast<double>(bin.size());
        }
        score /= static_cast<double>(total);
        // Step 0 beats the lowest double and replaces the initial share of 1. Later scores within
        // 1e-9 of the best go to the larger share, so a model whose gains are all 1 ends at the
        // full correction.
        if (score > best_score + 1e-9 || (std::abs(score - best_score) <= 1e-9 && s > share)) {
          best_score = score;
          share = s;
        }
      }
    }
  }
  apply_share(proxy, gains, share);
  if (profiling()) {
    profile_line(base::format(
        "[profile] camera look: the camera JPEG shows {} % of the lens database's vignetting "
        "correction\n",
        share * 100.0));
  }
}

}  // namespace rawload::camera_preview
