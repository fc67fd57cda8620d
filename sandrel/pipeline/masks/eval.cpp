/*
 * Turns a photo's masks into weights per pixel. prepare_masks takes the masks that the cost bound
 * lets through, in order, and gives each a MaskAlpha: either rows of a finished plane, or a set of
 * gradients that is folded again whenever a row is asked for. In both, components are folded in
 * order into an accumulator; linear and radial ones with a known support go through
 * mask_fold_gradient_row, the others through eval_mask and mask_fold_plane. Refinement against the
 * log luminance follows the last component, and the mask's own invert and amount come after that.
 * A plane input of the wrong size counts as absent.
 */
#include "sandrel/pipeline/masks/eval.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <variant>

#include "base/parallel.h"
#include "base/progress.h"
#include "sandrel/color/color.h"
#include "sandrel/pipeline/masks/cost.h"
#include "sandrel/pipeline/masks/gradients.h"
#include "sandrel/pipeline/masks/records.h"
#include "sandrel/pipeline/masks/rows.h"
#include "sandrel/pipeline/rows.h"
#include "sandrel/raster/blur.h"

namespace sandrel_pipeline::masks {

// A linear or radial component whose support bounds it, ready to fold.
struct MaskGradient {
  std::variant<LinearParams, RadialParams> params;
  // Outside the support's columns of a row the gradient holds one constant on each side, so the
  // formula is worked out only between them.
  GradientSupport support;
  // The component's invert, applied to its values before `op` joins them to the mask; the mask's
  // own invert is in MaskPost.
  bool invert = false;
  // Empty for a mask's first component, which replaces what the accumulator held instead of
  // joining it.
  std::optional<sandrel_develop::MaskOp> op;
};

// A mask's own invert and its amount, applied to each value of its plane.
struct MaskPost {
  // `scale` is false when the amount is 1 to within 1e-6, so a plain mask needs no second pass
  // over its pixels.
  bool invert = false, scale = false;
  float amount = 1.0f;
  bool any() const { return invert || scale; }
  // The invert comes before the amount: 0.2 at amount 0.5 gives 1 - 0.2 = 0.8, then 0.4. The other
  // way round it would give 0.9, and an amount of 0 would no longer remove an inverted mask.
  float operator()(float v) const {
    if (invert) v = 1.0f - v;
    if (scale) v *= amount;
    return v;
  }
};
inline MaskPost mask_post(const sandrel_develop::Mask& mask) {
  const auto a = static_cast<float>(mask_amount(mask.adjust.amount) / 100.0);
  return {mask.invert, std::fabs(a - 1.0f) > 1e-6f, a};
}

namespace {

using geometry::Frame;
using geometry::Point;
namespace shape = sandrel_develop::shape;

// e0 and e1 must differ, or this divides by zero. The callers see to it with a least feather or
// tolerance, and the brush takes every pixel up to its hard radius before it gets here.
float mask_sstep(float e0, float e1, float x) { return smooth01((x - e0) / (e1 - e0)); }

// clamp(v, 0, 1) with NaN read as 0.
double mask_unit(double v) { return v > 0.0 ? std::min(v, 1.0) : 0.0; }

Plane32f mask_zero(std::uint64_t w, std::uint64_t h) {
  return Plane32f{std::vector<float>(w * h, 0.0f), w, h};
}

// The size check is what allows the loops below to index image and luminance with the output's own
// pixel index; a caller that gets false does without that input.
bool mask_sized(const Plane32f& p, std::uint64_t w, std::uint64_t h) {
  return p.width == w && p.height == h && p.data.size() == w * h;
}
bool mask_sized(const Rgb32f& p, std::uint64_t w, std::uint64_t h) {
  return p.width == w && p.height == h && p.data.size() == 3 * w * h;
}

// The photo's long side in output pixels.
double mask_long_out(const Frame& frame, std::uint64_t width) {
  const double longer = std::max(frame.ow, frame.oh);
  // The crop's width in photo pixels; `width` over it is the output's scale. A 6000 x 4000 photo
  // cropped to x 0.25 .. 0.75 is 3000 wide, so at an output width of 1500 its long side is 6000 *
  // 1500 / 3000 = 3000 output pixels, more than the output itself shows.
  const double crop_w = (frame.crop.rect.x1 - frame.crop.rect.x0) * frame.ow;
  // Written as a negation so that a NaN width is caught along with an empty or reversed crop; the
  // photo's own long side then stands in.
  if (!(crop_w > 0.0) || !std::isfinite(crop_w)) return longer;
  return longer * static_cast<double>(width) / crop_w;
}

// Element-wise f(a, b) of two planes of one size.
template <class F>
Plane32f mask_zip(const Plane32f& a, const Plane32f& b, F&& f) {
  if (a.width != b.width || a.height != b.height || a.data.size() != b.data.size()) {
    throw std::invalid_argument("zip_map: size mismatch");
  }
  Plane32f out{std::vector<float>(a.data.size()), a.width, a.height};
  // A row length of at least 1 keeps an empty plane from asking for rows of length 0.
  run_rows(std::span<float>(out.data), std::max<std::size_t>(a.width, 1),
           [&](std::span<float> row, std::size_t y) {
             const std::size_t first = y * std::max<std::size_t>(a.width, 1);
             for (std::size_t x = 0; x < row.size(); ++x) row[x] = f(a.data[first + x], b.data[first + x]);
           });
  return out;
}

// The guided filter's local linear model, already smoothed: the result at a pixel is a * guide +
// b. `mean_p` is the smoothed input, and `confidence` stays an empty plane unless it was asked
// for.
struct GuidedCoeffs {
  Plane32f a, b, mean_p, confidence;
};

// A guided filter with Gaussian windows: means, variance and covariance come from blurs of the
// planes and their products, then a line from guide to input is fitted around each pixel. Guide
// and input must be of one size, or mask_zip throws.
GuidedCoeffs mask_coefficients(const Plane32f& guide, const Plane32f& input, float radius, float eps,
                               bool with_confidence) {
  const auto g = [radius](const Plane32f& p) { return sandrel_raster::blur::gaussian(p, radius); };
  const Plane32f ip = mask_zip(guide, input, [](float i, float p) { return i * p; });
  const Plane32f ii = mask_zip(guide, guide, [](float i, float) { return i * i; });
  const Plane32f mean_i = g(guide), mean_p = g(input), corr_ip = g(ip), corr_ii = g(ii);
  // Rounding can bring the mean of squares just below the square of the mean; without the floor a
  // negative variance could cancel eps in the divisions below.
  Plane32f var = mask_zip(corr_ii, mean_i, [](float c, float m) { return std::max(c - m * m, 0.0f); });
  Plane32f num = mask_zip(corr_ip, mask_zip(mean_i, mean_p, [](float m, float p) { return m * p; }),
                          [](float c, float mp) { return c - mp; });
  // Where the guide is flat against eps the slope goes to 0 and the result to a plain blur; where
  // it varies much more, the input follows the guide's edges. With covariance 0.02, variance 0.02
  // and eps 0.02 the slope is 0.5.
  Plane32f a = mask_zip(num, var, [eps](float n, float v) { return n / (v + eps); });
  Plane32f b = mask_zip(mean_p, mask_zip(a, mean_i, [](float x, float m) { return x * m; }),
                        [](float p, float am) { return p - am; });
  // The coefficients are blurred once more, so that each pixel takes the average of the fits
  // around it.
  GuidedCoeffs out{g(a), g(b), mean_p, {}};
  if (with_confidence) {
    // Near 1 where the guide has structure, near 0 where it is flat: variance 0.09 with eps 0.01
    // gives 0.9. The second operand is ignored; mask_zip serves here as a map over one plane.
    out.confidence = g(mask_zip(var, var, [eps](float v, float) { return v / (v + eps); }));
  }
  return out;
}

// A Plane8 turned by the orientation code the image was turned by.
Plane8 mask_orient(const Plane8& src, std::uint8_t code) {
  if (code == 0 || code > 7) return src;
  // Codes 4 to 7 exchange the axes, so the result is as wide as the source is high.
  const bool swap = code >= 4;
  const std::uint64_t w = src.width, h = src.height;
  const std::uint64_t ow = swap ? h : w, oh = swap ? w : h;
  Plane8 out{std::vector<std::uint8_t>(w * h), ow, oh};
  for (std::uint64_t y = 0; y < oh; ++y) {
    for (std::uint64_t x = 0; x < ow; ++x) {
      std::uint64_t sx = x, sy = y;
      // Each output pixel looks up its source pixel, so every one is written once. Code 1 mirrors
      // left to right, 2 turns by half, 3 mirrors top to bottom, 4 transposes. For code 6 on a 3 x
      // 2 source the output is 2 x 3, and its pixel (0, 0) reads source (2, 1).
      switch (code) {
        case 1: sx = w - 1 - x; break;
        case 2: sx = w - 1 - x; sy = h - 1 - y; break;
        case 3: sy = h - 1 - y; break;
        case 4: sx = y; sy = x; break;
        case 5: sx = y; sy = h - 1 - x; break;
        case 6: sx = w - 1 - y; sy = h - 1 - x; break;
        default: sx = w - 1 - y; sy = x; break;
      }
      out.data[y * ow + x] = src.data[sy * w + sx];
    }
  }
  return out;
}

// The selected class planes raised into the plane, each oriented, box-reduced to about one plane
// pixel per output pixel and sampled at the output pixel's source position.
void mask_compose_seg(const SegPlaneRefs& refs, const EvalInput& in, Plane32f& plane) {
  const Frame& f = in.frame;
  if (!(f.ow > 0.0) || !(f.oh > 0.0)) return;
  const double longer = std::max(f.ow, f.oh);
  const double lout = mask_long_out(f, in.width);
  const geometry::SourceMap to_source =
      f.source_map(static_cast<double>(in.width), static_cast<double>(in.height));
  for (const SegPlane& sp : refs) {
    const Plane8 oriented = mask_orient(sp.plane, f.orient);
    if (oriented.width == 0 || oriented.height == 0) continue;
    // Plane pixels per output pixel: plane pixels per photo pixel times photo pixels per output
    // pixel. A plane 3000 wide for a photo 6000 wide whose long side comes out at 1000 gives 0.5 *
    // 6 = 3.
    const double k = static_cast<double>(oriented.width) / f.ow * (longer / lout);
    // Below 2 the plane is sampled as it is. From there on, blocks of g x g are averaged first,
    // since single samples would skip plane pixels and alias; 64 bounds the block.
    const std::uint64_t g = k >= 2.0 ? static_cast<std::uint64_t>(std::min(std::floor(k), 64.0)) : 1;
    // Rounded up, so a last block cut short by the plane's edge still counts: 1000 pixels with g =
    // 3 give 334.
    const std::uint64_t rw = (oriented.width + g - 1) / g, rh = (oriented.height + g - 1) / g;
    Plane32f reduced = mask_zero(rw, rh);
    eval_mask_rows_c(reduced, oriented, g);
    // The two factors take photo pixels to pixels of the reduced plane, per axis, because rounding
    // up can make them differ slightly.
    eval_mask_rows_b(plane, to_source, reduced, static_cast<float>(static_cast<double>(rw) / f.ow),
                     static_cast<float>(static_cast<double>(rh) / f.oh));
  }
}

// Photo coordinates of every output pixel centre, rows spread over the pool (`body` writes only
// its own pixel).
template <class F>
void mask_each_unit(const Frame& frame, std::uint64_t width, std::uint64_t height, F&& body) {
  const geometry::MaskSpace space =
      frame.to_mask_space(static_cast<double>(width), static_cast<double>(height));
  base::parallel::for_each(height, [&](std::size_t y) {
    for (std::uint64_t x = 0; x < width; ++x) {
      // The half puts the sample at the pixel's centre; the result is a position in fractions of
      // the photo, which is how the callers' thresholds read it.
      body(y * width + x,
           space.to_source(static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5));
    }
  });
}

// body(i) for every pixel index of a width x height plane, rows spread over the pool.
template <class F>
void mask_each_pixel(std::uint64_t width, std::uint64_t height, F&& body) {
  base::parallel::for_each(height, [&](std::size_t y) {
    for (std::size_t i = y * width; i < (y + 1) * width; ++i) body(i);
  });
}

// The subject estimate damped where the photo is bright.
void mask_subject_estimate(const EvalInput& in, Plane32f& out) {
  subject_prior(in.frame, in.width, in.height, out);
  // Without a fitting luminance plane the prior is returned as it is, without the general factor
  // of 0.75 below either.
  if (!mask_sized(in.log_l, in.width, in.height)) return;
  const auto ev = static_cast<float>(in.ev);
  mask_each_pixel(in.width, in.height, [&](std::size_t i) {
    const float s = smooth01((in.log_l.data[i] + ev + 0.5f) / 2.5f);
    // The prior keeps 0.75 of its weight where s is 0 and 0.25 * 0.75 = 0.1875 where s is 1, so a
    // bright area in the middle of the frame is still weakly selected.
    out.data[i] = out.data[i] * (1.0f - 0.75f * s) * 0.75f;
  });
}

void mask_raster(const std::optional<sandrel_develop::SegMask>& seg,
                 std::span<const sandrel_develop::SegMask> detail, double edge, const EvalInput& in,
                 Plane32f& out) {
  const double e = std::clamp(edge / 100.0, -1.0, 1.0);
  // A negative edge hardens the outline through the gain: -50 gives 1 + 3.5 = 4.5 and -100 gives
  // 8. A positive edge leaves the gain at 1 and blurs the finished plane instead.
  const auto gain = static_cast<float>(e < 0.0 ? 1.0 - 7.0 * e : 1.0);
  eval_component(seg, detail, gain, in.frame, in.width, in.height, in.log_l, out);
  if (e > 0.0) {
    // Tied to the photo's long side in output pixels, so that the softness looks the same at every
    // output size: at 3000 pixels an edge of 50 blurs with sigma 30, and one of 100 with 60.
    const double sigma = std::max(e * 0.02 * mask_long_out(in.frame, in.width), 0.5);
    out = sandrel_raster::blur::gaussian(out, static_cast<float>(sigma));
  }
}

void mask_sky(const EvalInput& in, Plane32f& out) {
  // Both inputs are needed; without them `out` is left as the caller passed it, which from
  // eval_mask is all zero.
  if (!mask_sized(in.log_l, in.width, in.height) || !mask_sized(in.image, in.width, in.height)) return;
  const auto ev = static_cast<float>(in.ev);
  // The exposure is added to the log luminance but multiplies the linear image, hence the power of
  // two; the two must stay in step or brightness and blueness would be judged at different
  // exposures.
  const auto gain = static_cast<float>(std::exp2(in.ev));
  mask_each_unit(in.frame, in.width, in.height, [&](std::size_t i, Point u) {
    // Full weight down to a quarter of the photo's height, none from 0.25 + 0.45 = 0.70 on. The
    // position is the photo's, not the crop's, so cropping does not move the ramp.
    const float top = 1.0f - smooth01(static_cast<float>((u.y - 0.25) / 0.45));
    const float l = in.log_l.data[i] + ev;
    const float lum = smooth01((l + 3.5f) / 2.5f);
    const float bright = smooth01(l / 1.5f);
    const float r = in.image.data[3 * i] * gain, b = in.image.data[3 * i + 2] * gain;
    // The excess of blue over red as a share of blue, full at 0.3; the small addend keeps a black
    // pixel from dividing 0 by 0.
    const float blue = smooth01(std::max(b - r, 0.0f) / (b + 1e-4f) / 0.3f);
    // std::max returns its first argument when that is NaN, so a NaN brightness has to be set
    // aside by hand.
    const float m = std::isnan(bright) ? blue : std::max(bright, blue);
    // A pixel neither bright nor blue still keeps 0.4 of the weight that its lightness and height
    // in the photo allow.
    out.data[i] = (m * 0.6f + 0.4f) * lum * top;
  });
  const double sigma = std::max(0.01 * mask_long_out(in.frame, in.width), 0.5);
  out = sandrel_raster::blur::gaussian(out, static_cast<float>(sigma));
}

void mask_luminance(const shape::LuminanceRange& s, const EvalInput& in, Plane32f& out) {
  if (!mask_sized(in.log_l, in.width, in.height)) return;
  const auto ev = static_cast<float>(in.ev);
  const auto lo = static_cast<float>(s.lo), hi = static_cast<float>(s.hi);
  // The least feather keeps the width of each ramp above 0, as mask_sstep divides by it.
  const float lf = std::max(static_cast<float>(s.lo_feather), 0.001f);
  const float hf = std::max(static_cast<float>(s.hi_feather), 0.001f);
  mask_each_pixel(in.width, in.height, [&](std::size_t i) {
    // Log luminance from -8 to +4 is laid onto 0 to 1, the scale that `lo` and `hi` are in: -2
    // after exposure gives 6 / 12 = 0.5. Values beyond the ends count as the ends.
    const float y = std::clamp((in.log_l.data[i] + ev + 8.0f) / 12.0f, 0.0f, 1.0f);
    // Both feathers lie outside the range: the weight rises over lo - lf .. lo, is full from lo to
    // hi, and falls over hi .. hi + hf.
    out.data[i] = mask_sstep(lo - lf, lo, y) * (1.0f - mask_sstep(hi, hi + hf, y));
  });
}

void mask_colour(const shape::ColorRange& s, const EvalInput& in, Plane32f& out) {
  if (!mask_sized(in.image, in.width, in.height)) return;
  // Each pixel is compared with every sample, so the count is capped; samples past the 64th have
  // no effect.
  const std::size_t n = std::min<std::size_t>(s.samples.size(), 64);
  std::vector<std::array<float, 3>> samples;
  for (std::size_t k = 0; k < n; ++k) {
    samples.push_back({static_cast<float>(s.samples[k][0]), static_cast<float>(s.samples[k][1]),
                       static_cast<float>(s.samples[k][2])});
  }
  // The OkLab distance at which the weight reaches 0: 0.015 at refine 0, 0.045 at 50 and 0.075 at
  // 100. It stays above 0 for the division in mask_sstep.
  const auto tol = static_cast<float>(mask_unit(s.refine / 100.0) * 0.06 + 0.015);
  const auto gain = static_cast<float>(std::exp2(in.ev));
  const sandrel_color::OklabMatrices& m = sandrel_color::oklab_matrices();
  mask_each_pixel(in.width, in.height, [&](std::size_t i) {
    std::array<float, 3> c{};
    for (int k = 0; k < 3; ++k) {
      const float v = in.image.data[3 * i + k] * gain;
      // Folds unbounded linear light into 0 .. 1 (1.0 becomes 0.5) before the OkLab step. The
      // samples are compared with the result directly, so a change to this curve would shift what
      // every stored sample selects.
      c[k] = v / (1.0f + v);
    }
    std::array<float, 3> lms{};
    for (int r = 0; r < 3; ++r) {
      lms[r] = std::cbrt(m.to_lms[3 * r] * c[0] + m.to_lms[3 * r + 1] * c[1] + m.to_lms[3 * r + 2] * c[2]);
    }
    std::array<float, 3> lab{};
    for (int r = 0; r < 3; ++r) {
      lab[r] = m.to_lab[3 * r] * lms[0] + m.to_lab[3 * r + 1] * lms[1] + m.to_lab[3 * r + 2] * lms[2];
    }
    // With no samples, or only NaN distances, the pixel stays at the largest distance and so
    // outside the range.
    float dist = std::numeric_limits<float>::max();
    for (const auto& q : samples) {
      const float da = lab[1] - q[1], db = lab[2] - q[2], dl = lab[0] - q[0];
      // The lightness difference counts half as much as the same difference in a or b, since 0.25
      // stands inside the root; one hue in light and shade thus holds together better.
      const float d = std::sqrt(da * da + db * db + 0.25f * dl * dl);
      if (!std::isnan(d)) dist = std::min(dist, d);
    }
    out.data[i] = 1.0f - mask_sstep(0.5f * tol, tol, dist);
  });
}

// Pixels x0 .. x1 - 1 by y0 .. y1 - 1 of a dab of radius r at c, clamped to the plane.
struct DabBox {
  // Half-open ranges; the default value is the empty box.
  std::uint64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};
DabBox dab_box(Point c, double r, std::uint64_t w, std::uint64_t h) {
  // The clamp has to come before the casts below, as converting a negative double to an unsigned
  // integer is undefined. A centre at x = 2.3 with radius 1.5 covers floor(0.8) = 0 up to
  // ceil(3.8) = 4, so pixels 0 to 3.
  const double x0 = std::max(std::floor(c.x - r), 0.0);
  const double x1 = std::min(std::ceil(c.x + r), static_cast<double>(w));
  const double y0 = std::max(std::floor(c.y - r), 0.0);
  const double y1 = std::min(std::ceil(c.y + r), static_cast<double>(h));
  // The negated tests also give the empty box for a NaN centre or radius.
  if (!(x0 < x1) || !(y0 < y1)) return {};
  return {static_cast<std::uint64_t>(x0), static_cast<std::uint64_t>(x1), static_cast<std::uint64_t>(y0),
          static_cast<std::uint64_t>(y1)};
}

// Builds each stroke in a plane of its own and then joins it to the component, in stroke order.
// The density cap therefore holds within a stroke, while separate strokes join by maximum and an
// erase stroke lowers only what was painted before it.
void mask_brush(const shape::Brush& s, const EvalInput& in, Plane32f& plane) {
  const std::uint64_t w = in.width, h = in.height;
  const bool have_l = mask_sized(in.log_l, w, h);
  const bool have_rgb = mask_sized(in.image, w, h);
  const auto ev = static_cast<float>(in.ev);
  // One budget for all strokes of the component: later strokes get what the earlier ones left, and
  // none once it is used up.
  std::size_t remaining = kComponentDabs;
  // Whether the component's plane may hold NaN (left by an erase stroke); then a stroke joins
  // the whole plane, since a union with its zero clears NaN.
  bool may_nan = false;
  for (const sandrel_develop::BrushStroke& stroke : s.strokes) {
    if (remaining == 0) break;
    const PreparedStroke ps = prepare_stroke(stroke, in.frame, w, h, remaining);
    remaining -= std::min(remaining, ps.dabs.size());
    // Without luminance and colour of the right size the stroke is still drawn, just without
    // following the picture.
    const bool auto_mask = ps.auto_mask && have_l && have_rgb;
    const auto dab_radius = [&](std::size_t k) {
      // Pressure 0 to 1 runs the radius from a tenth to the full brush: 0.5 gives 0.55 of it. Half
      // a pixel is the least, so the lightest touch still has an extent.
      return k < ps.pressure.size() ? std::max((0.9 * ps.pressure[k] + 0.1) * ps.radius, 0.5) : ps.radius;
    };
    // The stroke's own plane covers its dabs' boxes (the whole plane for an auto-masked stroke,
    // whose guided filter reads it all); outside them it is 0 and joins as nothing.
    DabBox box{w, 0, h, 0};
    if (auto_mask || may_nan) {
      box = {0, w, 0, h};
    } else {
      for (std::size_t k = 0; k < ps.dabs.size(); ++k) {
        const DabBox b = dab_box(ps.dabs[k], dab_radius(k), w, h);
        if (b.empty()) continue;
        // The box starts inverted (w, 0, h, 0), so the first dab sets all four sides, and it still
        // reads as empty if no dab reaches the plane.
        box = {std::min(box.x0, b.x0), std::max(box.x1, b.x1), std::min(box.y0, b.y0), std::max(box.y1, b.y1)};
      }
    }
    if (box.empty()) continue;
    const std::uint64_t bw = box.x1 - box.x0;
    Plane32f own = mask_zero(bw, box.y1 - box.y0);
    for (std::size_t k = 0; k < ps.dabs.size(); ++k) {
      const Point c = ps.dabs[k];
      double radius = ps.radius, hard = ps.hard;
      float flow = ps.flow;
      if (k < ps.pressure.size()) {
        const float p = ps.pressure[k];
        // Must be the same radius as in the box loop above: `own` is indexed relative to that
        // union, and a larger dab would write outside it.
        radius = dab_radius(k);
        // The hard core shrinks with the radius, keeping the same feathered share at every
        // pressure. ps.radius is at least 0.5, so the division holds.
        hard = ps.hard * radius / ps.radius;
        flow = p * ps.flow;
      }
      const DabBox b = dab_box(c, radius, w, h);
      if (b.empty()) continue;
      float l_ref = 0.0f;
      std::array<float, 3> ch_ref{};
      if (auto_mask) {
        // The reference is the pixel under the dab's centre. The centre may lie off the plane
        // while the dab's edge reaches in, so it is clamped to the nearest pixel; w and h are
        // above 0 here because the dab's box is not empty.
        const auto rx = static_cast<std::uint64_t>(std::clamp(std::floor(c.x), 0.0, static_cast<double>(w - 1)));
        const auto ry = static_cast<std::uint64_t>(std::clamp(std::floor(c.y), 0.0, static_cast<double>(h - 1)));
        const std::size_t r = ry * w + rx;
        // Taken anew for each dab, so the stroke adapts to the picture along its path instead of
        // holding to its first point.
        l_ref = in.log_l.data[r] + ev;
        ch_ref = chromaticity({in.image.data[3 * r], in.image.data[3 * r + 1], in.image.data[3 * r + 2]});
      }
      for (std::uint64_t y = b.y0; y < b.y1; ++y) {
        for (std::uint64_t x = b.x0; x < b.x1; ++x) {
          const double d = std::hypot(static_cast<double>(x) + 0.5 - c.x, static_cast<double>(y) + 0.5 - c.y);
          if (d > radius) continue;
          float alpha = d <= hard ? 1.0f
                                  : 1.0f - mask_sstep(static_cast<float>(hard), static_cast<float>(radius),
                                                      static_cast<float>(d));
          const std::size_t i = y * w + x;
          if (auto_mask) {
            alpha *= auto_similarity(
                in.log_l.data[i] + ev,
                chromaticity({in.image.data[3 * i], in.image.data[3 * i + 1], in.image.data[3 * i + 2]}), l_ref,
                ch_ref);
          }
          float& sv = own.data[(y - box.y0) * bw + (x - box.x0)];
          // Each dab covers a share of what is still open, up to the density. At flow 0.5 with
          // alpha 1, two dabs give 0.5 and then 0.75; a density of 0.6 stops the second at 0.6.
          sv = std::min(sv + (1.0f - sv) * alpha * flow, ps.density);
        }
      }
    }
    if (auto_mask) {
      // The filter takes guide and input of one size, which is why an auto-masked stroke has a
      // plane of the full output size.
      const Plane32f q =
          guided_cross(in.log_l, own, static_cast<float>(std::max(0.25 * ps.radius, 1.0)), 0.02f);
      // The larger of the two: the filter can carry the stroke out to an edge in the picture but
      // does not weaken what the dabs laid down. With this argument order a NaN from the filter
      // leaves the stroke's value.
      for (std::size_t i = 0; i < own.data.size(); ++i) own.data[i] = std::max(own.data[i], q.data[i]);
    }
    for (std::uint64_t y = box.y0; y < box.y1; ++y) {
      float* row = plane.data.data() + y * w;
      const float* sr = own.data.data() + (y - box.y0) * bw;
      for (std::uint64_t x = box.x0; x < box.x1; ++x) {
        const float sv = sr[x - box.x0];
        // Erasing scales what is there: 0.8 under a stroke of 0.5 becomes 0.4. Painting takes the
        // maximum, so going over an area again with an equal stroke adds nothing.
        row[x] = ps.erase ? row[x] * (1.0f - sv) : max_skip_nan(row[x], sv);
        // Stays set for the remaining strokes, each of which then covers the whole plane.
        may_nan = may_nan || std::isnan(row[x]);
      }
    }
  }
}

// A linear or radial shape's parameters in long-edge units of the frame's photo.
sandrel_develop::Point mask_long_edge(const Frame& f, sandrel_develop::Point p) {
  // Both axes are divided by the long side, so equal distances are equal lengths on the photo and
  // a circle stays round. On 6000 x 4000 the point (0.5, 0.5) becomes (0.5, 0.333).
  const double longer = std::max(f.ow, f.oh);
  return sandrel_develop::Point{p.x * f.ow / longer, p.y * f.oh / longer};
}
LinearParams mask_linear(const shape::Linear& s, const Frame& f) {
  const sandrel_develop::Point a = mask_long_edge(f, s.start), e = mask_long_edge(f, s.end);
  const sandrel_develop::Point d{e.x - a.x, e.y - a.y};
  // The squared length from start to end; the floor keeps it above 0 when both points coincide.
  return {a, d, std::max(d.x * d.x + d.y * d.y, 1e-12)};
}
RadialParams mask_radial(const shape::Radial& s, const Frame& f) {
  const double theta = -s.angle * std::numbers::pi / 180.0;
  // Sine and cosine are taken once per shape, and both radii are kept above 0. The invert passed
  // here is the shape's own; the component's and the mask's are applied separately afterwards.
  return {mask_long_edge(f, s.center),
          std::cos(theta),
          std::sin(theta),
          std::max(s.rx, 1e-6),
          std::max(s.ry, 1e-6),
          static_cast<float>(mask_unit(s.feather / 100.0)),
          s.invert};
}

// One component folded into a mask's accumulator by its operation; `op` is empty for the first
// component, whose plane the accumulator becomes.
float mask_fold(sandrel_develop::MaskOp op, float a, float v) {
  // With a = 0.8 and v = 0.25: Add gives 0.8, Subtract 0.8 * 0.75 = 0.6, Intersect 0.2. Subtract
  // and Intersect depend on what was folded before them, so the order of the components matters.
  switch (op) {
    case sandrel_develop::MaskOp::Add:
      return max_skip_nan(a, v);
    case sandrel_develop::MaskOp::Subtract:
      return a * (1.0f - v);
    case sandrel_develop::MaskOp::Intersect:
      return a * v;
  }
  return a;
}

// Whether folding the constant v (0 or 1) leaves every value as it is; a union with 0 only does
// so where no value is below 0 or NaN (a `clean` row).
bool mask_fold_keeps(sandrel_develop::MaskOp op, float v, bool clean) {
  switch (op) {
    case sandrel_develop::MaskOp::Add:
      // In a row that is not clean, the union with 0 would turn a NaN into 0, so it has to be
      // carried out pixel by pixel.
      return v == 0.0f && clean;
    case sandrel_develop::MaskOp::Subtract:
      // Subtracting 0 and intersecting with 1 both multiply by exactly 1, which leaves even a NaN
      // or negative value as it was, so cleanness does not matter.
      return v == 0.0f;
    case sandrel_develop::MaskOp::Intersect:
      return v == 1.0f;
  }
  return true;
}

// A mask's accumulator while its components are folded in, with the rows known clean.
struct MaskAcc {
  Plane32f plane;
  // One flag per row, set when each value in it is 0 or more and not NaN. It is a char and not a
  // bool because rows are written from several threads, and std::vector<bool> packs neighbouring
  // flags into one word.
  std::vector<char> clean;
};

// A component evaluated over the whole plane, folded row by row.
void mask_fold_plane(MaskAcc& acc, Plane32f&& v, bool invert,
                     std::optional<sandrel_develop::MaskOp> op, std::uint64_t w) {
  // The first component's plane becomes the accumulator. `v` is empty after the move, which is why
  // the row loop reads from it only when there is an operation and otherwise inverts in place.
  if (!op) acc.plane = std::move(v);
  if (w == 0) return;
  const std::size_t rows = (acc.plane.data.size() + w - 1) / w;
  // Grown before the rows are spread over the pool; resizing inside the loop would move the flags
  // under the other threads.
  if (acc.clean.size() < rows) acc.clean.resize(rows, 0);
  run_rows(std::span<float>(acc.plane.data), w, [&](std::span<float> row, std::size_t y) {
    const float* in = op ? v.data.data() + y * w : nullptr;
    bool ok = true;
    for (std::size_t x = 0; x < row.size(); ++x) {
      if (op) {
        row[x] = mask_fold(*op, row[x], invert ? 1.0f - in[x] : in[x]);
      } else if (invert) {
        row[x] = 1.0f - row[x];
      }
      // A NaN fails this comparison too, so one test covers both conditions of a clean row.
      ok = ok && row[x] >= 0.0f;
    }
    acc.clean[y] = ok;
  });
}

// Returns none for any other shape, and also for a gradient that no support bounds; such a
// gradient is then evaluated at every pixel by eval_mask.
std::optional<MaskGradient> mask_gradient(const sandrel_develop::MaskComponent& c,
                                          const EvalInput& in,
                                          std::optional<sandrel_develop::MaskOp> op) {
  if (const auto* s = std::get_if<shape::Radial>(&c.shape)) {
    const RadialParams p = mask_radial(*s, in.frame);
    if (std::optional<GradientSupport> sup = radial_support(in.frame, in.width, in.height, p)) {
      return MaskGradient{p, *sup, c.invert, op};
    }
  } else if (const auto* s = std::get_if<shape::Linear>(&c.shape)) {
    const LinearParams p = mask_linear(*s, in.frame);
    if (std::optional<GradientSupport> sup = linear_support(in.frame, in.width, in.height, p)) {
      return MaskGradient{p, *sup, c.invert, op};
    }
  }
  return std::nullopt;
}

// The gradient over pixels span.begin .. span.end - 1 of one row folded in by `op` (written as
// it is with none); whether every value written is 0 or more. `scratch` holds a row. A gradient's
// value at a finite position is never NaN, so the union is a plain select.
template <class Params>
bool mask_fold_span(float* row, const Point* pos, float* scratch, RowSpan span, const Params& p,
                    bool invert, std::optional<sandrel_develop::MaskOp> op) {
  const std::size_t n = span.end - span.begin;
  // `pos` and `scratch` are indexed by column like the row itself, so the caller must have placed
  // the positions for the whole of `span`.
  float* v = scratch + span.begin;
  if constexpr (std::is_same_v<Params, RadialParams>) {
    radial_values(pos + span.begin, n, p, v);
  } else {
    linear_values(pos + span.begin, n, p, v);
  }
  if (invert) {
    for (std::size_t i = 0; i < n; ++i) v[i] = 1.0f - v[i];
  }
  float* a = row + span.begin;
  const auto each = [&](auto&& fold) {
    bool ok = true;
    for (std::size_t i = 0; i < n; ++i) {
      a[i] = fold(a[i], v[i]);
      ok &= a[i] >= 0.0f;
    }
    return ok;
  };
  // With no operation the old contents are not used, so the pixels need not have been written
  // before.
  if (!op) return each([](float, float x) { return x; });
  switch (*op) {
    case sandrel_develop::MaskOp::Add:
      // When x is NaN the comparison fails and y is taken, the same outcome as skipping the NaN.
      return each([](float x, float y) { return x >= y ? x : y; });
    case sandrel_develop::MaskOp::Subtract:
      return each([](float x, float y) { return x * (1.0f - y); });
    case sandrel_develop::MaskOp::Intersect:
      return each([](float x, float y) { return x * y; });
  }
  return false;
}

// The photo positions of a row held in `pos` over [from, to) (none at first).
struct PlacedSpan {
  std::size_t from = 0, to = 0;
};

// The gradients folded into row y (w values; its clean flag given, the new one returned), each
// evaluated only within its support; `pos` and `scratch` hold a row each. The row is kept as
// stretches: one that holds a single value (all of it, at first, when the first component has no
// operation) folds a component's constant once, with the very operation each of its pixels would
// take, and is written out only when a support reaches into it or at the end. Given `uniform`,
// the stretches still holding one value at the end are handed there instead of written.
bool mask_fold_gradient_row(float* row, std::size_t y, std::size_t w, bool clean,
                            std::span<const MaskGradient> run, const geometry::MaskSpace& space,
                            double longer, Point* pos, float* scratch,
                            std::vector<UniformRun>* uniform = nullptr, PlacedSpan* held = nullptr) {
  // The photo positions of the row are found once, and only where some component's support
  // needs them: [placed_from, placed_to) grows to hold each support in turn (from what `held`
  // holds already, when given, and handed back there).
  PlacedSpan own;
  // Refers to the caller's span when one is given, so that growing it here is seen there without
  // copying back.
  PlacedSpan& placed = held != nullptr ? *held : own;
  std::size_t& placed_from = placed.from;
  std::size_t& placed_to = placed.to;
  const auto place = [&](std::size_t x0, std::size_t x1) { gradient_positions(space, longer, y, x0, x1, pos); };
  struct Stretch {
    // The stretches cover the row from left to right without gaps. While `one` is set, the pixels
    // of `row` hold no valid data and `value` stands for them.
    std::uint32_t begin, end;
    bool one;  // every pixel holds `value`, not yet written
    float value;
  };
  // Kept per thread so that rows reuse the storage; the contents of the previous row must be
  // cleared first.
  thread_local std::vector<Stretch> parts, next;
  parts.clear();
  const auto width = static_cast<std::uint32_t>(w);
  // With a first component that has no operation, the row starts as one stretch whose 0 is
  // replaced before it is read. Otherwise the row already holds an accumulator and is treated as
  // written pixels.
  parts.push_back({0, width, !run.empty() && !run.front().op, 0.0f});
  for (const MaskGradient& g : run) {
    const RowSpan r = g.support.row(y);
    const float before = g.invert ? 1.0f - g.support.before : g.support.before;
    const float after = g.invert ? 1.0f - g.support.after : g.support.after;
    // `ok` tells whether the values set by this component are 0 or more, `kept` whether some
    // pixels were passed over as unchanged; together they give the row's new clean flag.
    bool ok = true, kept = false;
    const auto constant = [&](std::size_t x0, std::size_t x1, float c) {
      if (x0 >= x1) return;
      if (g.op && mask_fold_keeps(*g.op, c, clean)) {
        kept = true;
        return;
      }
      for (std::size_t x = x0; x < x1; ++x) {
        row[x] = g.op ? mask_fold(*g.op, row[x], c) : c;
        ok = ok && row[x] >= 0.0f;
      }
    };
    // Each stretch cut at the support's ends; the constant pieces folded, the support's pieces
    // written out for the formula below.
    const std::uint32_t cuts[2] = {std::min(r.begin, width), std::min(std::max(r.end, r.begin), width)};
    next.clear();
    for (const Stretch& p : parts) {
      std::uint32_t b = p.begin;
      for (int k = 0; k <= 2 && b < p.end; ++k) {
        const std::uint32_t e = k < 2 ? std::clamp(cuts[k], b, p.end) : p.end;
        if (b == e) continue;
        Stretch q{b, e, p.one, p.value};
        if (k == 1) {
          // Within the support: the formula's values, written at each pixel.
          if (q.one && g.op) std::fill(row + b, row + e, q.value);
          q.one = false;
        } else {
          const float c = k == 0 ? before : after;
          if (q.one) {
            // One fold stands for the whole stretch, as each of its pixels would give the same
            // result.
            q.value = g.op ? mask_fold(*g.op, q.value, c) : c;
            ok = ok && q.value >= 0.0f;
          } else {
            constant(b, e, c);
          }
        }
        // Neighbours are joined only when their values match bit for bit, so 0 and -0 stay apart
        // and equal NaN patterns do join, which `==` would get wrong both ways.
        if (!next.empty() && next.back().one && q.one && next.back().end == b &&
            std::bit_cast<std::uint32_t>(next.back().value) == std::bit_cast<std::uint32_t>(q.value)) {
          next.back().end = e;
        } else if (!next.empty() && !next.back().one && !q.one && next.back().end == b) {
          next.back().end = e;
        } else {
          next.push_back(q);
        }
        b = e;
      }
    }
    std::swap(parts, next);
    if (r.begin < r.end) {
      // Nothing placed yet: the span starts empty at this support, so that the two steps below
      // extend it from there.
      if (placed_from == placed_to) placed_from = placed_to = r.begin;
      if (r.begin < placed_from) {
        place(r.begin, placed_from);
        placed_from = r.begin;
      }
      if (r.end > placed_to) {
        // Extends from the old end, not from r.begin, so the placed span has no gaps: with 10 ..
        // 20 held and a support of 40 .. 60, positions 20 .. 60 are found.
        place(placed_to, r.end);
        placed_to = r.end;
      }
      // The fold stands before `&& ok`; the other way round, an earlier negative or NaN value
      // would skip it and leave the support's pixels without this component.
      std::visit([&](const auto& p) { ok = mask_fold_span(row, pos, scratch, r, p, g.invert, g.op) && ok; },
                 g.params);
    }
    // Pixels that were passed over are as clean as they were before, so the old flag counts only
    // when there were some.
    clean = ok && (!kept || clean);
  }
  if (uniform != nullptr) uniform->clear();
  for (const Stretch& p : parts) {
    if (!p.one) continue;
    if (uniform != nullptr) {
      // The caller must fill these pixels or take their value from here; `row` still holds
      // whatever it held before.
      uniform->push_back({p.begin, p.end, p.value});
    } else {
      std::fill(row + p.begin, row + p.end, p.value);
    }
  }
  return clean;
}

// Consecutive gradient components folded row by row: each row's photo positions are found once
// for all of them, each component is evaluated only within its support, and outside it its
// constant is folded in only where that changes a value.
void mask_fold_gradients(MaskAcc& acc, std::span<const MaskGradient> run, const EvalInput& in) {
  const std::uint64_t w = in.width, h = in.height;
  if (run.empty()) return;
  // A run that opens the mask starts a fresh plane. One that follows another component relies on
  // the plane and the row flags mask_fold_plane left.
  if (!run.front().op) {
    acc.plane = mask_zero(w, h);
    acc.clean.assign(h, 0);
  }
  const Frame& f = in.frame;
  const geometry::MaskSpace space = f.to_mask_space(static_cast<double>(w), static_cast<double>(h));
  const double longer = std::max(f.ow, f.oh);
  base::parallel::for_range(h, [&](std::size_t first, std::size_t last) {
    // Positions and scratch are made once for each range of rows handed out, so no two threads
    // share them.
    std::vector<Point> pos(w);
    std::vector<float> scratch(w);
    for (std::size_t y = first; y < last; ++y) {
      acc.clean[y] = mask_fold_gradient_row(acc.plane.data.data() + y * w, y, w, acc.clean[y] != 0, run,
                                            space, longer, pos.data(), scratch.data());
    }
  });
}

}  // namespace

// Adds the dabs that lead from the previous point to this one and returns whether the point was
// used. `emitted` and `previous` carry the stroke's state from call to call, and a refused point
// changes neither.
bool push_dabs(std::vector<Point>& dabs, std::size_t& emitted, std::optional<Point>& previous, Point point,
               double radius, std::size_t budget) {
  const std::size_t b = std::min(budget, kComponentDabs);
  if (emitted >= b || !std::isfinite(point.x) || !std::isfinite(point.y)) return false;
  if (!previous) {
    dabs.push_back(point);
    ++emitted;
    previous = point;
    return true;
  }
  const Point prev = *previous;
  const double hd = std::hypot(point.x - prev.x, point.y - prev.y);
  // Since `previous` stays where it was, very small moves add up until they exceed the limit.
  if (std::isnan(hd) || hd <= 1e-6) return false;
  // Dabs stand at most a quarter radius apart, or half a pixel for small brushes. With radius 20
  // and a move of 12 that is 12 / 5 = 2.4, so 3 steps of 4 pixels.
  const double n = std::ceil(hd / std::max(0.25 * radius, 0.5));
  // A segment that would need more than kSegmentDabs gets no dabs in between, just the one at its
  // end.
  if (std::isfinite(n) && n <= static_cast<double>(kSegmentDabs)) {
    // When the budget is short the spacing widens and the stroke still reaches its point: 10 steps
    // with 4 dabs left become 4 wider ones.
    const std::size_t steps = std::min(static_cast<std::size_t>(n), b - emitted);
    // Stops before the last step; the end point is added below with its exact coordinates, so it
    // is not subject to rounding in the interpolation.
    for (std::size_t i = 1; i < steps; ++i) {
      const double t = static_cast<double>(i) / static_cast<double>(steps);
      dabs.push_back({prev.x + (point.x - prev.x) * t, prev.y + (point.y - prev.y) * t});
      ++emitted;
    }
  }
  dabs.push_back(point);
  ++emitted;
  previous = point;
  return true;
}

PreparedStroke prepare_stroke(const sandrel_develop::BrushStroke& stroke, const Frame& frame,
                              std::uint64_t width, std::uint64_t height, std::size_t budget) {
  PreparedStroke ps;
  const double r = mask_long_out(frame, width) * stroke.size;
  // Written so that a NaN or negative size also ends at the least radius of half a pixel; code
  // further on divides by it.
  ps.radius = r > 0.5 ? r : 0.5;
  // The part of the dab with full weight: feather 25 on a radius of 40 leaves 30, feather 100
  // leaves none.
  ps.hard = (1.0 - mask_unit(stroke.feather / 100.0)) * ps.radius;
  ps.flow = static_cast<float>(mask_unit(stroke.flow / 100.0));
  ps.density = static_cast<float>(mask_unit(stroke.density / 100.0));
  ps.erase = stroke.erase;
  ps.auto_mask = stroke.auto_mask;
  const geometry::PhotoToOutput to_out =
      frame.photo_to_output(static_cast<double>(width), static_cast<double>(height));
  std::size_t emitted = 0;
  std::optional<Point> previous;
  std::optional<float> prev_p;
  for (std::size_t i = 0; i < stroke.points.size(); ++i) {
    Point u = stroke.points[i];
    if (to_out.warp) {
      // The warp works in photo pixels while stroke points are fractions of the photo, hence the
      // scaling before and after.
      const std::optional<Point> t =
          optics::source_to_transformed(*to_out.warp, Point{u.x * to_out.ow, u.y * to_out.oh});
      // A point the warp has no place for is dropped, and the next one is joined to the last point
      // kept.
      if (!t) continue;
      u = {t->x / to_out.ow, t->y / to_out.oh};
    }
    const Point o = geometry::apply(to_out.affine, u.x, u.y);
    const std::size_t before = ps.dabs.size();
    // A refused point adds no dab, so its pressure is not used either, nor does it become the
    // start of the next ramp.
    if (!push_dabs(ps.dabs, emitted, previous, o, ps.radius, budget)) continue;
    // `pressure` is either empty, meaning full size and flow throughout, or exactly as long as
    // `dabs`; mask_brush looks it up by dab index.
    if (stroke.pressure.empty()) continue;
    // A pressure list shorter than the points repeats its last value.
    float p = stroke.pressure[std::min(i, stroke.pressure.size() - 1)];
    p = std::isnan(p) ? 1.0f : std::clamp(p, 0.0f, 1.0f);
    const float from = prev_p.value_or(p);
    const std::size_t added = ps.dabs.size() - before;
    for (std::size_t k = 1; k <= added; ++k) {
      // Pressure runs evenly over the dabs of the segment: from 0.2 to 0.8 over three dabs gives
      // 0.4, 0.6 and 0.8. The first point has nothing to start from and takes its own value.
      ps.pressure.push_back(from + (p - from) * static_cast<float>(k) / static_cast<float>(added));
    }
    prev_p = p;
  }
  return ps;
}

// Dividing by the luminance leaves colour without brightness: doubling all three channels gives
// the same result. The floor keeps black from dividing by 0.
std::array<float, 3> chromaticity(std::array<float, 3> rgb) {
  const float y = std::max(sandrel_color::luminance_2020(rgb[0], rgb[1], rgb[2]), 1e-6f);
  return {rgb[0] / y, rgb[1] / y, rgb[2] / y};
}

float auto_similarity(float l, std::array<float, 3> ch, float l_ref, std::array<float, 3> ch_ref) {
  const float dc = std::sqrt((ch[0] - ch_ref[0]) * (ch[0] - ch_ref[0]) + (ch[1] - ch_ref[1]) * (ch[1] - ch_ref[1]) +
                             (ch[2] - ch_ref[2]) * (ch[2] - ch_ref[2]));
  // Half a unit of log luminance, or 0.25 of chromaticity, is a distance of 1, where the weight
  // ends; up to half of that it is full. Differences of 0.3 and 0.2 give 0.6 and 0.8, together 1,
  // and so a weight of 0.
  const float dl = (l - l_ref) / 0.5f, dn = dc / 0.25f;
  return 1.0f - mask_sstep(0.5f, 1.0f, std::sqrt(dl * dl + dn * dn));
}

// Smooths `input` while following the edges of `guide`. The linear model can overshoot beside a
// strong edge, so the result is clamped to 0 .. 1 to remain a weight.
Plane32f guided_cross(const Plane32f& guide, const Plane32f& input, float radius, float eps) {
  const GuidedCoeffs c = mask_coefficients(guide, input, radius, eps, false);
  const Plane32f ai = mask_zip(c.a, guide, [](float a, float i) { return a * i; });
  return mask_zip(ai, c.b, [](float ai_, float b) { return std::clamp(ai_ + b, 0.0f, 1.0f); });
}

void subject_prior(const Frame& frame, std::uint64_t width, std::uint64_t height, Plane32f& out) {
  out = mask_zero(width, height);
  mask_each_unit(frame, width, height, [&](std::size_t i, Point u) {
    // An ellipse a little below the photo's centre, in units of its half axes: full weight up to
    // 0.25, none from 1.10 on. It looks at no picture data, so every photo of the same framing
    // gets the same estimate.
    const double gx = (u.x - 0.5) / 0.35, gy = (u.y - 0.55) / 0.4;
    out.data[i] = 1.0f - smooth01(static_cast<float>((std::hypot(gx, gy) - 0.25) / 0.85));
  });
}

void eval_component(const std::optional<sandrel_develop::SegMask>& seg,
                    std::span<const sandrel_develop::SegMask> detail, float edge_gain, const Frame& frame,
                    std::uint64_t width, std::uint64_t height, const Plane32f& log_l, Plane32f& out) {
  // From here to the last line `out` holds scores of any sign, not weights; the refinement works
  // on the scores, and the final step turns them into 0 .. 1.
  out = mask_zero(width, height);
  const auto decode = [](const sandrel_develop::SegMask& m) -> std::optional<SegGrid> {
    // A grid without a rectangle covers the whole photo. A rectangle that is not finite or has no
    // area, or data that does not decode, makes that grid count as absent without failing the
    // others.
    const std::array<double, 4> r = m.rect.value_or(std::array<double, 4>{0.0, 0.0, 1.0, 1.0});
    for (double v : r) {
      if (!std::isfinite(v)) return std::nullopt;
    }
    if (!(r[0] < r[2]) || !(r[1] < r[3])) return std::nullopt;
    std::optional<std::vector<float>> grid = sandrel_develop::SegMask::decode_data(m);
    if (!grid) return std::nullopt;
    return SegGrid{m.side, std::move(*grid), r[0], r[1], r[2], r[3]};
  };
  std::optional<SegGrid> whole;
  if (seg) whole = decode(*seg);
  std::vector<SegGrid> tiles;
  for (const auto& d : detail) {
    if (std::optional<SegGrid> g = decode(d)) tiles.push_back(std::move(*g));
  }
  // Returns before the last step on purpose of the value: a score of 0 would come out there as
  // 0.5, so an absent mask would half select the whole photo.
  if (!whole && tiles.empty()) return;
  if (width == 0 || height == 0) return;

  const geometry::MaskSpace space = frame.to_mask_space(static_cast<double>(width), static_cast<double>(height));
  const auto to_mask = [&space](double x, double y) {
    const Point u = space.to_source(x, y);
    return std::array<double, 2>{u.x, u.y};
  };
  eval_component_rows_c(out, to_mask, tiles, whole ? &*whole : nullptr, edge_gain);

  const double crop_w = (frame.crop.rect.x1 - frame.crop.rect.x0) * frame.ow;
  const double per_photo = crop_w > 0.0 ? static_cast<double>(width) / crop_w : 0.0;
  double m = 0.0;
  const auto cell = [&](const SegGrid& g) {
    // Output pixels per grid cell along the longer direction. A grid of side 256 over a photo 6000
    // wide, drawn uncropped at width 1500, gives 6000 * 0.25 / 256 = 5.9; the coarsest grid
    // decides.
    const double c = std::max((g.x1 - g.x0) * frame.ow, (g.y1 - g.y0) * frame.oh) * per_photo /
                     static_cast<double>(std::max<std::uint32_t>(g.side, 1));
    m = std::max(m, c);
  };
  if (whole) cell(*whole);
  for (const SegGrid& g : tiles) cell(g);

  // Refined only where a cell spans a whole output pixel or more; a finer grid already has all the
  // detail the output can show.
  if (m >= 1.0 && mask_sized(log_l, width, height)) {
    float f = static_cast<float>(m) * 1.5f;
    if (std::isfinite(f)) {
      f = std::min(std::max(f, 0.5f), static_cast<float>(std::max(width, height)));
      // The filter runs on planes reduced by about a third of its radius, which costs far less and
      // loses little, as the blur removes that detail anyway. A radius of 30 gives a step of 10
      // and so a radius of 3 on the small planes.
      const auto step = static_cast<std::uint64_t>(std::clamp(std::floor(f / 3.0f), 1.0f, 16.0f));
      const std::uint64_t rw = std::max<std::uint64_t>((width + step - 1) / step, 1);
      const std::uint64_t rh = std::max<std::uint64_t>((height + step - 1) / step, 1);
      const Plane32f small_l = log_l.resize(rw, rh, sandrel_raster::ResampleFilter::Box);
      const Plane32f small_p = out.resize(rw, rh, sandrel_raster::ResampleFilter::Box);
      const GuidedCoeffs c =
          mask_coefficients(small_l, small_p, f / static_cast<float>(step), 0.01f, true);
      // The small coefficient planes are read at full-size positions through the two scales and
      // applied to the full-size luminance, so the edges come out at output resolution.
      eval_component_rows_b(out, GuidedPlanes{&c.a, &c.b, &c.mean_p, &c.confidence}, log_l,
                            static_cast<float>(static_cast<double>(rw) / static_cast<double>(width)),
                            static_cast<float>(static_cast<double>(rh) / static_cast<double>(height)),
                            edge_gain);
    }
  }
  // The logistic function: a score of 0 becomes 0.5, large positive scores approach 1 and large
  // negative ones 0.
  for (float& v : out.data) v = 1.0f / (1.0f + std::exp(-v));
}

Plane32f eval_mask(const sandrel_develop::MaskShape& shape, const EvalInput& in) {
  // Starts at zero, so a shape that lacks the inputs it needs selects nothing.
  Plane32f out = mask_zero(in.width, in.height);
  if (in.width == 0 || in.height == 0) return out;
  const Frame& f = in.frame;
  // An empty answer covers both no segmentation at all and none of the wanted classes in it; the
  // branches below then turn to their estimates.
  const auto seg_of = [&](const sandrel_develop::MaskShape& s) -> std::optional<SegPlaneRefs> {
    if (in.seg == nullptr) return std::nullopt;
    SegPlaneRefs refs = seg_classes(*in.seg, s);
    if (refs.empty()) return std::nullopt;
    return refs;
  };

  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, shape::Linear>) {
          linear_gradient(f, in.width, in.height, out.data, mask_linear(s, f));
        } else if constexpr (std::is_same_v<T, shape::Radial>) {
          radial_gradient(f, in.width, in.height, out.data, mask_radial(s, f));
        } else if constexpr (std::is_same_v<T, shape::LuminanceRange>) {
          mask_luminance(s, in, out);
        } else if constexpr (std::is_same_v<T, shape::ColorRange>) {
          mask_colour(s, in, out);
        } else if constexpr (std::is_same_v<T, shape::Subject> || std::is_same_v<T, shape::People>) {
          if (std::optional<SegPlaneRefs> refs = seg_of(s)) {
            mask_compose_seg(*refs, in, out);
          } else {
            mask_subject_estimate(in, out);
          }
        } else if constexpr (std::is_same_v<T, shape::Sky>) {
          if (std::optional<SegPlaneRefs> refs = seg_of(s)) {
            mask_compose_seg(*refs, in, out);
          } else {
            mask_sky(in, out);
          }
        } else if constexpr (std::is_same_v<T, shape::Background>) {
          // There is no class asked for as background: it is one minus the subject. Without planes
          // the undamped prior is used, unlike for the subject itself, so the two estimates do not
          // sum to 1.
          if (std::optional<SegPlaneRefs> refs = seg_of(sandrel_develop::MaskShape{shape::Subject{}})) {
            mask_compose_seg(*refs, in, out);
          } else {
            subject_prior(f, in.width, in.height, out);
          }
          mask_each_pixel(in.width, in.height, [&](std::size_t i) { out.data[i] = 1.0f - out.data[i]; });
        } else if constexpr (std::is_same_v<T, shape::Object>) {
          // A stored segmentation comes first; a hint alone gives only the general subject
          // estimate, and neither of them leaves the object empty.
          if (s.seg || !s.detail.empty()) {
            mask_raster(s.seg, s.detail, s.edge, in, out);
          } else if (!s.hint.empty()) {
            mask_subject_estimate(in, out);
          }
        } else if constexpr (std::is_same_v<T, shape::Prompt>) {
          if (s.seg || !s.detail.empty()) mask_raster(s.seg, s.detail, s.edge, in, out);
        } else if constexpr (std::is_same_v<T, shape::Brush>) {
          mask_brush(s, in, out);
        }
        // Depth range and landscape stay zero.
      },
      shape);
  return out;
}

Plane32f render_planes(const sandrel_develop::Mask& mask, const EvalInput& in) {
  Frame own = in.frame;
  // Each mask says for itself whether it is laid on the photo, so the frame's setting is replaced
  // before positions are worked out.
  own.masks_on_photo = mask.on_photo;
  const EvalInput here{mask.on_photo == in.frame.masks_on_photo ? in.frame : own, in.width, in.height,
                       in.image, in.log_l, in.ev, in.seg};
  const std::uint64_t w = in.width, h = in.height;
  MaskAcc acc{mask_zero(w, h), {}};
  std::vector<MaskGradient> run;
  bool first = true;
  for (const sandrel_develop::MaskComponent& c : mask.components) {
    // The first component's own operation is ignored, since there is nothing before it to join.
    const std::optional<sandrel_develop::MaskOp> op = first ? std::nullopt : std::optional(c.op);
    first = false;
    if (std::optional<MaskGradient> g = mask_gradient(c, here, op)) {
      run.push_back(std::move(*g));
      continue;
    }
    // Gradients gathered so far must go in before this component, because Subtract and Intersect
    // act on what is already there.
    mask_fold_gradients(acc, run, here);
    run.clear();
    mask_fold_plane(acc, eval_mask(c.shape, here), c.invert, op, w);
  }
  // The gradients after the last other component, or all of them when there was none.
  mask_fold_gradients(acc, run, here);
  Plane32f& out = acc.plane;
  std::optional<Plane32f> q;
  float st = 0.0f;
  if (mask.refine > 0.0 && mask_sized(in.log_l, w, h) && !out.data.empty()) {
    const double t = std::min(mask.refine / 100.0, 1.0);
    // When the frame is a view, the radius follows the size of the full picture, so a part of it
    // is refined the same way as the whole.
    const double lf = in.frame.view ? std::max(in.frame.view->full_w, in.frame.view->full_h)
                                    : static_cast<double>(std::max(w, h));
    // 4 percent of the long side at full refine: on 1500 pixels, refine 50 gives a radius of 30.
    const double r = std::max(lf * 0.04 * t, 1.0);
    q = guided_cross(in.log_l, out, static_cast<float>(r), 0.02f);
    // The strength rises faster than the radius: refine 25 has a quarter of the radius but already
    // half of the filtered value in the blend.
    st = static_cast<float>(std::sqrt(t));
  }
  const MaskPost post = mask_post(mask);
  if (q || post.any()) {
    run_rows(std::span<float>(out.data), std::max<std::size_t>(w, 1),
             [&](std::span<float> row, std::size_t y) {
               const float* qr = q ? q->data.data() + y * std::max<std::size_t>(w, 1) : nullptr;
               for (std::size_t x = 0; x < row.size(); ++x) {
                 float v = row[x];
                 if (qr) v = v + (qr[x] - v) * st;
                 row[x] = post(v);
               }
             });
  }
  // `out` is a reference into the accumulator, so without the move the whole plane would be
  // copied.
  return std::move(out);
}

// A mask of gradients alone, folded again row by row.
struct GradientRows {
  geometry::MaskSpace space;
  double longer = 1.0;
  std::uint64_t width = 0;
  std::vector<MaskGradient> run;
  MaskPost post;

  // Row y into `out`; whether a value is above 0. Given `uniform`, the stretches of one value
  // each go there, their pixels of `out` unwritten.
  bool row(std::uint64_t y, float* out, Point* pos, float* scratch,
           std::vector<UniformRun>* uniform = nullptr, MaskAlpha::Scratch::Placed* placed = nullptr) const {
    // Returns without touching `out` when the support misses the row and both constants come to
    // nothing above 0 after the mask's invert and amount. The negated tests count a NaN as
    // nothing.
    if (run.size() == 1) {
      // One gradient off its support: the row is its constants alone.
      const MaskGradient& g = run.front();
      const RowSpan r = g.support.row(y);
      const auto value = [&](float c) { return post(g.invert ? 1.0f - c : c); };
      if (r.begin >= r.end && !(value(g.support.before) > 0.0f) && !(value(g.support.after) > 0.0f)) return false;
    }
    thread_local std::vector<UniformRun> own;
    std::vector<UniformRun>& runs = uniform != nullptr ? *uniform : own;
    // Positions held for this row through the same plain affine are this mask's too.
    PlacedSpan span;
    // A warp is not part of the comparison below, so positions found through one are not shared.
    const bool shared = placed != nullptr && !space.warp;
    if (shared) {
      // Positions may be reused only if everything that produced them agrees: row, width, affine,
      // photo size and long side. Masks drawn one after another over the same row then find them
      // once.
      if (placed->valid && placed->y == y && placed->width == width && placed->to_unit == space.to_unit &&
          placed->ow == space.ow && placed->oh == space.oh && placed->longer == longer) {
        span = {placed->from, placed->to};
      } else {
        *placed = {true, y, 0, 0, width, space.to_unit, space.ow, space.oh, longer};
      }
    } else if (placed != nullptr) {
      placed->valid = false;
    }
    // The clean flag can start as false: the first component has no operation and sets the row
    // anew whatever was there.
    mask_fold_gradient_row(out, y, width, false, run, space, longer, pos, scratch, &runs, &span);
    if (shared) {
      placed->from = span.from;
      placed->to = span.to;
    }
    bool any = false;
    std::size_t x = 0;
    // Handles the pixels between two uniform stretches, from x up to `end`, which the formula has
    // written. Stretches arrive from left to right, so x only moves forward.
    const auto values = [&](std::size_t end) {
      if (post.any()) {
        for (std::size_t i = x; i < end; ++i) out[i] = post(out[i]);
      }
      bool above = false;
      for (; x < end; ++x) above |= out[x] > 0.0f;
      any = any || above;
    };
    for (UniformRun& u : runs) {
      values(u.begin);
      // Invert and amount are applied once for the whole stretch, and for it alone; its pixels are
      // not part of `values`, or they would be changed twice.
      if (post.any()) u.value = post(u.value);
      any = any || u.value > 0.0f;
      if (uniform == nullptr) std::fill(out + u.begin, out + u.end, u.value);
      x = u.end;
    }
    values(width);
    return any;
  }
};

MaskAlpha::MaskAlpha(Plane32f plane) : plane_(std::move(plane)) {}
// `rows` starts at row first_row of the output; the rows above and below it are not stored and
// read as weight 0.
MaskAlpha::MaskAlpha(Plane32f rows, std::uint64_t first_row) : plane_(std::move(rows)), first_row_(first_row) {}
MaskAlpha::MaskAlpha(std::shared_ptr<const GradientRows> rows) : rows_(std::move(rows)) {}

// A null result means that the row adds nothing. For gradients the pointer leads into `scratch`
// and holds until that scratch is used again; for a plane it leads into the mask itself.
const float* MaskAlpha::row(std::uint64_t y, std::uint64_t width, Scratch& scratch) const {
  if (rows_) {
    scratch.pos.resize(width);
    scratch.values.resize(width);
    scratch.row.resize(width);
    return rows_->row(y, scratch.row.data(), scratch.pos.data(), scratch.values.data()) ? scratch.row.data()
                                                                                          : nullptr;
  }
  // The first test has to come first: the subtraction is unsigned and would wrap for a row above
  // the stored ones.
  if (y < first_row_ || y - first_row_ >= plane_.height) return nullptr;
  return plane_.data.data() + (y - first_row_) * width;
}

// Like `row`, but pixels inside the stretches listed in scratch.uniform are not written, so the
// caller must take their value from the list.
const float* MaskAlpha::row_runs(std::uint64_t y, std::uint64_t width, Scratch& scratch) const {
  // Cleared for plane masks too, or the stretches of the mask before would be read as this one's.
  scratch.uniform.clear();
  if (!rows_) return row(y, width, scratch);
  scratch.pos.resize(width);
  scratch.values.resize(width);
  scratch.row.resize(width);
  const bool any = rows_->row(y, scratch.row.data(), scratch.pos.data(), scratch.values.data(), &scratch.uniform,
                              &scratch.placed);
  if (!any) scratch.uniform.clear();
  return any ? scratch.row.data() : nullptr;
}

float MaskAlpha::at(std::size_t i, std::uint64_t width) const {
  if (rows_) {
    // For gradients this folds a whole row to read one pixel; a loop over pixels should use `row`.
    Scratch scratch;
    const std::uint64_t y = width == 0 ? 0 : i / width;
    const float* r = row(y, width, scratch);
    return r == nullptr ? 0.0f : r[i - y * width];
  }
  if (first_row_ == 0) return plane_.data.at(i);
  const std::uint64_t y = width == 0 ? 0 : i / width;
  if (y < first_row_ || y - first_row_ >= plane_.height) return 0.0f;
  return plane_.data.at(i - first_row_ * width);
}

bool MaskAlpha::covers(std::uint64_t width, std::uint64_t height) const {
  // Gradients can be folded for whatever row is asked for, so only the width they were set up for
  // has to agree.
  if (rows_) return rows_->width == width;
  if (first_row_ == 0 && plane_.height >= height) return plane_.data.size() >= width * height;
  return plane_.width == width && plane_.data.size() >= width * plane_.height &&
         first_row_ + plane_.height <= height;
}

// The rows of a mask made of gradients alone that render_planes would fold (no refinement), or
// none.
std::shared_ptr<const GradientRows> mask_gradient_rows(const sandrel_develop::Mask& mask, const EvalInput& in) {
  // Refinement reads the neighbouring rows, so it needs the whole plane. The condition has to
  // match the one in render_planes, or the two ways would give different masks.
  if (mask.refine > 0.0 && mask_sized(in.log_l, in.width, in.height) && in.width * in.height != 0) return nullptr;
  Frame own = in.frame;
  own.masks_on_photo = mask.on_photo;
  const EvalInput here{own, in.width, in.height, in.image, in.log_l, in.ev, in.seg};
  auto rows = std::make_shared<GradientRows>();
  bool first = true;
  // A mask without components would leave an empty run and rows that no one writes; the choice in
  // prepare_masks lets only masks with components get here.
  for (const sandrel_develop::MaskComponent& c : mask.components) {
    std::optional<MaskGradient> g = mask_gradient(c, here, first ? std::nullopt : std::optional(c.op));
    // A single component that is no bounded gradient sends the whole mask to render_planes.
    if (!g) return nullptr;
    first = false;
    rows->run.push_back(std::move(*g));
  }
  rows->space = own.to_mask_space(static_cast<double>(in.width), static_cast<double>(in.height));
  rows->longer = std::max(own.ow, own.oh);
  rows->width = in.width;
  rows->post = mask_post(mask);
  return rows;
}

std::vector<PreparedMask> prepare_masks(std::span<const sandrel_develop::Mask> masks, const EvalInput& in) {
  std::vector<PreparedMask> out;
  const std::uint64_t w = in.width, h = in.height;
  // Chosen over the whole list at once, since what a mask may cost depends on those drawn before
  // it; the answer has one entry per mask.
  const std::vector<bool> drawn = masks_within_bound(masks, in.frame.mask_aspect());
  for (std::size_t i = 0; i < masks.size(); ++i) {
    const sandrel_develop::Mask& m = masks[i];
    if (!drawn[i]) continue;
    if (std::shared_ptr<const GradientRows> rows = mask_gradient_rows(m, in)) {
      out.push_back({MaskAlpha(std::move(rows)), m.adjust, m.id});
      continue;
    }
    Plane32f plane = render_planes(m, in);
    // Only the rows with a value above 0 add anything.
    const auto above = [&](std::uint64_t y) {
      return std::any_of(plane.data.begin() + static_cast<std::ptrdiff_t>(y * w),
                         plane.data.begin() + static_cast<std::ptrdiff_t>((y + 1) * w), [](float v) { return v > 0.0f; });
    };
    // Trims empty rows from both ends: weight in rows 1000 to 1499 of 4000 keeps 500 rows. If no
    // row has any, both end at h and the mask is kept with a plane of no rows, which reads as 0
    // everywhere.
    std::uint64_t first = 0, last = h;
    while (first < last && above(first) == false) ++first;
    while (last > first && above(last - 1) == false) --last;
    if (first != 0 || last != h) {
      plane = Plane32f{std::vector<float>(plane.data.begin() + static_cast<std::ptrdiff_t>(first * w),
                                          plane.data.begin() + static_cast<std::ptrdiff_t>(last * w)),
                       w, last - first};
    }
    // `first` goes along with the trimmed plane so that MaskAlpha can turn output rows into stored
    // ones.
    out.push_back({MaskAlpha(std::move(plane), first), m.adjust, m.id});
    // A preset of many masks is long work of its own: each one tells the watcher it goes on.
    base::progress::step();
  }
  return out;
}

}  // namespace sandrel_pipeline::masks
