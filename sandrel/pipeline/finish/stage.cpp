#include "sandrel/pipeline/finish/stage.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include <immintrin.h>

#include "base/fminmax.h"
#include "base/log2_lanes.h"
#include "base/parallel.h"
#include "base/saturate.h"
#include "sandrel/color/color.h"
#include "sandrel/pipeline/finish/grain.h"
#include "sandrel/pipeline/finish/grain_row.h"
#include "sandrel/pipeline/finish/local_terms_body.h"
#include "sandrel/pipeline/finish/plain_rows.h"
#include "sandrel/pipeline/masks/terms.h"
#include "sandrel/raster/blur.h"
#include "tovira/develop/color.h"

namespace sandrel_pipeline::finish {

namespace {

float lum2020(const Rgb& c) { return sandrel_color::luminance_2020(c[0], c[1], c[2]); }
float lum709(const Rgb& c) { return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]; }

float finish_smoothstep(float a, float b, float x) {
  const float t = std::clamp((x - a) / (b - a), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

void calibrate(const ToneMap& tm, Rgb& c) {
  if (tm.calibration) {
    c = mul(*tm.calibration, c);
    for (float& v : c) v = base::fmax(v, 0.0f);
  }
  const float st = tm.shadow_tint;
  if (st != 0.0f) {
    const float y0 = lum2020(c);
    if (y0 > 0.0f) {
      const float w =
          1.0f - finish_smoothstep(-5.0f, -0.5f, std::log2(base::fmax(y0, 1e-7f) / 0.18f));
      c[1] *= base::fmax(1.0f - 0.3f * st * w, 0.0f);
      const float y1 = lum2020(c);
      if (y1 > 0.0f) {
        const float k = y0 / base::fmax(y1, 1e-9f);
        for (float& v : c) v *= k;
      }
    }
  }
}

void post_crop_vignette(const ToneMap& tm, Rgb& d, std::uint64_t x, std::uint64_t y, bool hdr) {
  const VignetteParams& v = tm.vignette;
  if (v.style == 255) return;
  const float fw = tm.view[2], fh = tm.view[3];
  const float u = (tm.view[0] + static_cast<float>(x) + 0.5f) / fw * 2.0f - 1.0f;
  const float w = (tm.view[1] + static_cast<float>(y) + 0.5f) / fh * 2.0f - 1.0f;
  const float aspect = fw / fh;
  const float sx = 1.0f + (aspect - 1.0f) * v.aspect_mix;
  const float sy = 1.0f + (1.0f / aspect - 1.0f) * v.aspect_mix;
  const float s = base::fmax(sx, sy);
  const float ax = std::abs(u * base::fmax(sx, 1.0f) / s);
  const float ay = std::abs(w * base::fmax(sy, 1.0f) / s);
  const float dist = std::pow(std::pow(ax, v.power) + std::pow(ay, v.power), 1.0f / v.power);
  const float t = finish_smoothstep(v.start, v.start + v.width, dist);
  if (!(t > 0.0f)) return;
  if (v.amount < 0.0f) {
    float f = 1.0f + v.amount * t;
    if (v.style == 0) {
      f = f + (1.0f - f) * v.highlights *
                  finish_smoothstep(0.4f, 1.0f, std::clamp(lum2020(d), 0.0f, 1.0f));
    }
    for (float& c : d) c *= f;
  } else {
    for (float& c : d) {
      const float room = hdr ? base::fmax(1.0f - c, 0.0f) : 1.0f - c;
      c = c + room * v.amount * t * 0.85f;
    }
  }
}

float encode_display(float v, bool hdr, bool exact, std::span<const float> srgb) {
  if (hdr && v > 1.0f) return 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
  const float w = std::clamp(v, 0.0f, 1.0f);
  if (exact) return linear_to_srgb(w);
  const float f = w * 4096.0f;
  const std::size_t j = std::min<std::size_t>(base::saturate_cast<std::size_t>(f), 4095);
  return srgb[j] + (srgb[j + 1] - srgb[j]) * (f - static_cast<float>(j));
}

// The encoded colour after the curves with its saturation brought back towards `before`.
Rgb refine_saturation(const Rgb& before, Rgb after, float rho) {
  const float y0 = lum709(before), y1 = lum709(after);
  const auto spread = [](const Rgb& c) {
    return base::fmax(base::fmax(c[0], c[1]), c[2]) - base::fmin(base::fmin(c[0], c[1]), c[2]);
  };
  const float s0 = spread(before) / base::fmax(y0, 1e-4f);
  const float s1 = spread(after) / base::fmax(y1, 1e-4f);
  if (!(s0 > 1e-6f) || !(s1 > 1e-6f)) return after;
  const float k = std::clamp(std::pow(s0 / s1, 1.0f - rho), 0.0f, 4.0f);
  for (float& c : after) c = y1 + (c - y1) * k;
  return after;
}

// The mask sums at pixel i; `alphas` is scratch for the mask values, `sums` holds the sums
// when there are masks (else the zero terms are given).
template <bool kChecked>
const masks::MaskTerms& mask_sums(const FinishContext& ctx, std::size_t i,
                                  std::vector<float>& alphas, masks::MaskTerms& sums) {
  static const masks::MaskTerms kNone{};
  const std::size_t n = std::min(ctx.planes->masks.size(), ctx.mask_terms.size());
  if (n == 0) return kNone;
  alphas.resize(n);
  for (std::size_t m = 0; m < n; ++m) alphas[m] = ctx.planes->masks[m].at(i, ctx.width);
  sums = masks::sum_terms(ctx.mask_terms.first(n), alphas);
  return sums;
}

const masks::MaskTerms kNoTerms{};

// The masks' sums of one row, pixel by pixel, as sum_terms forms them at each pixel: the masks in
// order, each adding where its value is above 0 only the words it holds (adding 0 leaves a sum
// as it is) and its tint. A mask that holds no word and no tint is left out, its rows unread.
// The sums are kept a word at a time along the row, for only the words some mask holds, so that
// each mask's additions run along the row in vector lanes.
class MaskRowSums {
 public:
  // One thread's sums of its last row.
  struct Row {
    std::uint64_t width = 0;
    std::vector<float> words;  // words_.size() rows of `width` sums, then the tint's four
  };

  explicit MaskRowSums(const FinishContext& ctx) : ctx_(ctx) {
    const std::size_t n = std::min(ctx.planes->masks.size(), ctx.mask_terms.size());
    std::array<bool, masks::MaskTerms::kSums> held{};
    for (std::size_t m = 0; m < n; ++m) {
      Used u{m, {}, ctx.mask_terms[m].words[17] > 0.0f, {}};
      for (std::uint8_t k = 0; k < masks::MaskTerms::kSums; ++k) {
        if (ctx.mask_terms[m].words[k] != 0.0f) {
          u.words.push_back(k);
          held[k] = true;
        }
      }
      tinted_ = tinted_ || u.tint;
      if (!u.words.empty() || u.tint) used_.push_back(std::move(u));
    }
    for (std::uint8_t k = 0; k < masks::MaskTerms::kSums; ++k) {
      if (held[k]) words_.push_back(k);
    }
    for (Used& u : used_) {
      for (const std::uint8_t k : u.words) {
        u.rows.push_back(static_cast<std::uint8_t>(std::find(words_.begin(), words_.end(), k) - words_.begin()));
      }
    }
  }
  bool any() const { return std::min(ctx_.planes->masks.size(), ctx_.mask_terms.size()) != 0; }

  // Row y's sums into `out`; false when no mask adds anything to the row.
  bool row(std::uint64_t y, Row& out, masks::MaskAlpha::Scratch& scratch) const {
    const std::size_t w = static_cast<std::size_t>(ctx_.width);
    const std::size_t lines = words_.size() + (tinted_ ? 4 : 0);
    bool any = false;
    for (const Used& u : used_) {
      const float* alpha = ctx_.planes->masks[u.mask].row_runs(y, ctx_.width, scratch);
      if (alpha == nullptr) continue;
      if (!any) {
        out.width = w;
        out.words.assign(lines * w, 0.0f);
      }
      any = true;
      const auto& t = ctx_.mask_terms[u.mask].words;
      // The mask's row as pieces: its stretches of one value, and between them pixels of their own.
      const auto pieces = [&](auto&& each, auto&& one) {
        std::size_t x = 0;
        for (const masks::UniformRun& r : scratch.uniform) {
          if (x < r.begin) each(x, r.begin);
          if (r.value > 0.0f) one(r.begin, r.end, r.value);
          x = r.end;
        }
        if (x < w) each(x, w);
      };
      for (std::size_t i = 0; i < u.words.size(); ++i) {
        float* __restrict s = out.words.data() + u.rows[i] * w;
        const float term = t[u.words[i]];
        pieces(
            [&](std::size_t b, std::size_t e) {
              for (std::size_t x = b; x < e; ++x) {
                const float a = alpha[x];
                s[x] = a > 0.0f ? s[x] + a * term : s[x];
              }
            },
            [&](std::size_t b, std::size_t e, float a) {
              const float add = a * term;
              for (std::size_t x = b; x < e; ++x) s[x] = s[x] + add;
            });
      }
      if (u.tint) {
        float* __restrict on = out.words.data() + words_.size() * w;
        float* __restrict ta = on + w;
        float* __restrict tb = ta + w;
        float* __restrict amount = tb + w;
        pieces(
            [&](std::size_t b, std::size_t e) {
              for (std::size_t x = b; x < e; ++x) {
                const float a = alpha[x];
                const bool in = a > 0.0f;
                on[x] = in ? 1.0f : on[x];
                ta[x] = in ? t[18] : ta[x];
                tb[x] = in ? t[19] : tb[x];
                amount[x] = in ? a * t[20] : amount[x];
              }
            },
            [&](std::size_t b, std::size_t e, float a) {
              std::fill(on + b, on + e, 1.0f);
              std::fill(ta + b, ta + e, t[18]);
              std::fill(tb + b, tb + e, t[19]);
              std::fill(amount + b, amount + e, a * t[20]);
            });
      }
    }
    return any;
  }

  // The sums at pixel x of a row `row` holds.
  void at(const Row& row, std::size_t x, masks::MaskTerms& terms) const {
    terms = {};
    const std::size_t w = static_cast<std::size_t>(row.width);
    for (std::size_t i = 0; i < words_.size(); ++i) terms.words[words_[i]] = row.words[i * w + x];
    if (tinted_) {
      const float* tint = row.words.data() + words_.size() * w;
      for (std::size_t k = 0; k < 4; ++k) terms.words[17 + k] = tint[k * w + x];
    }
  }

 private:
  struct Used {
    std::size_t mask;
    std::vector<std::uint8_t> words;
    bool tint;
    std::vector<std::uint8_t> rows;  // where each of `words` lies in a Row
  };
  const FinishContext& ctx_;
  std::vector<Used> used_;
  std::vector<std::uint8_t> words_;  // the words some mask holds, in order
  bool tinted_ = false;
};

// The masks' tint.
Rgb tint_with_masks(Rgb d, const masks::MaskTerms& lt) {
  if (lt.words[17] > 0.0f) {
    auto lab = tovira_develop::color::to_oklab(d);
    lab.a += lt.words[18] * 0.08f * lt.words[20];
    lab.b += lt.words[19] * 0.08f * lt.words[20];
    d = tovira_develop::color::from_oklab(lab);
  }
  return d;
}

// The colour operations with the masks' local saturation and hue, then the masks' tint.
Rgb colour_with_masks(const ToneMap& tm, Rgb d, const masks::MaskTerms& lt) {
  return tint_with_masks(tm.color_ops.apply(d, lt.words[11], lt.words[12]), lt);
}

// True when the masks' sums change a colour that colour_with_masks takes with the render's own
// colour operations off.
bool moves_colour(const masks::MaskTerms& lt) {
  return lt.words[11] != 0.0f || lt.words[12] != 0.0f || lt.words[17] > 0.0f;
}

// Checked: every plane read with bounds checks (a short plane throws std::out_of_range);
// unchecked: the caller has made sure that every plane covers the image.
template <bool kChecked, class Samples>
float plane_at(const Samples& v, std::size_t i) {
  if constexpr (kChecked) return v.at(i);
  return v[i];
}

template <bool kChecked>
inline FinishedPixel finish_pixel_with(const FinishContext& ctx, const LocalPlanes& planes,
                                       const LocalParams& params, std::uint64_t y, std::uint64_t x,
                                       const float* grain_value, std::vector<float>& alphas,
                                       masks::MaskTerms& sums, const masks::MaskTerms* row_sums = nullptr) {
  const ToneMap& tm = *ctx.tone;
  const std::size_t i = static_cast<std::size_t>(y * ctx.width + x);
  const auto& img = ctx.planes->img->data;
  const Rgb p{plane_at<kChecked>(img, 3 * i), plane_at<kChecked>(img, 3 * i + 1),
              plane_at<kChecked>(img, 3 * i + 2)};
  const masks::MaskTerms& lt = row_sums != nullptr ? *row_sums : mask_sums<kChecked>(ctx, i, alphas, sums);

  // Local colour and local tone.
  const float l0 = plane_at<kChecked>(ctx.planes->log_l->data, i) + tm.ev;
  const LocalColour lc = local_colour_body<kChecked>(planes, params, i, p, lt);
  Rgb c = lc.c;
  const float base = plane_at<kChecked>(planes.base->data, i) + tm.ev + (lc.l1 - l0);
  const float delta = local_tone_ev_body<kChecked>(planes, params, i, base, lc.l1, lt);
  if (delta != 0.0f) {
    const float k = std::exp2(delta);
    for (float& v : c) v *= k;
  }
  calibrate(tm, c);

  // Tone map on luminance, chroma curve, highlight desaturation at the peak.
  const float yl = lum2020(c);
  const float o = tm.tone(yl);
  Rgb d{0.0f, 0.0f, 0.0f};
  if (yl > 1e-9f) {
    for (int k = 0; k < 3; ++k) d[k] = c[k] * o / yl;
  }
  if (std::isfinite(o)) {
    const float k = tm.chroma_scale(o);
    if (k != 1.0f) {
      for (float& v : d) v = o + (v - o) * k;
    }
  }
  const float top = base::fmax(base::fmax(d[0], d[1]), d[2]);
  if (top > tm.peak) {
    const float t = std::clamp((top - tm.peak) / base::fmax(top - o, 1e-6f), 0.0f, 1.0f);
    for (float& v : d) v = v + (o - v) * t;
  }

  d = light_v3::apply(d, tm.light_ops ? &*tm.light_ops : nullptr, ctx.fused_light, ctx.exact_curve,
                      srgb_lut());
  d = colour_with_masks(tm, d, lt);
  const bool hdr = tm.peak > 1.0f;
  post_crop_vignette(tm, d, x, y, hdr);

  const OutputColour oc =
      output_colour(d, tm.out_matrix, tm.out_luma, tm.peak, tm.proof ? &*tm.proof : nullptr);
  Rgb e;
  for (int k = 0; k < 3; ++k) e[k] = encode_display(oc.r[k], hdr, ctx.exact_curve, srgb_lut());

  if (tm.curves) {
    const Rgb before = e;
    for (int k = 0; k < 3; ++k) e[k] = curve_at(tm.curves->rgb[k], e[k], hdr);
    if (tm.refine_sat < 1.0f) e = refine_saturation(before, e, tm.refine_sat);
  }

  if (!std::holds_alternative<NoGrain>(tm.grain)) {
    const auto g = grain_position(tm.grain_affine, tm.grain_extent, x, y);
    e = apply_grain(tm.grain, e, g[0], g[1], static_cast<float>(tm.out_long), hdr, grain_value);
  }

  if (tm.look) {
    Rgb q;
    for (int k = 0; k < 3; ++k) q[k] = std::clamp(e[k], 0.0f, 1.0f);
    const Rgb m = tm.look->apply(q);
    for (int k = 0; k < 3; ++k) {
      e[k] = hdr ? e[k] + (m[k] - q[k]) * tm.look_amount : e[k] + (m[k] - e[k]) * tm.look_amount;
    }
  }
  return {warning_colour(oc.warning, e), oc.warning};
}

// True when every plane the finish may read holds the `count` pixels.
bool planes_cover(const FinishContext& ctx, const LocalPlanes& planes, std::size_t count) {
  const PreparedPlanes& p = *ctx.planes;
  const auto holds = [count](const sandrel_raster::Plane32f* plane) {
    return plane == nullptr || plane->data.size() >= count;
  };
  if (p.img->data.size() / 3 < count || !holds(planes.log_l) || !holds(planes.base) ||
      !holds(planes.clarity) || !holds(planes.texture) || !holds(planes.sharpen) ||
      !holds(planes.dark) || (planes.chroma != nullptr && planes.chroma->data.size() / 3 < count)) {
    return false;
  }
  const std::size_t n = std::min(p.masks.size(), ctx.mask_terms.size());
  for (std::size_t m = 0; m < n; ++m) {
    if (!p.masks[m].covers(ctx.width, ctx.width == 0 ? 0 : count / ctx.width)) return false;
  }
  return true;
}

// True when every step the plain road (see plain_rows.h) leaves out, masks aside, is off for the
// whole render: then a pixel that no mask reaches takes it.
bool plain_road_but_masks(const FinishContext& ctx, const LocalPlanes& planes, const LocalParams& params);

// True when the finish takes its plain road for every pixel: no masks, and every step the road
// leaves out is off for the whole render.
bool plain_road(const FinishContext& ctx, const LocalPlanes& planes, const LocalParams& params) {
  return std::min(ctx.planes->masks.size(), ctx.mask_terms.size()) == 0 && plain_road_but_masks(ctx, planes, params);
}

bool plain_road_but_masks(const FinishContext& ctx, const LocalPlanes& planes, const LocalParams& params) {
  const ToneMap& tm = *ctx.tone;
  const tovira_develop::color::ColorOps& ops = tm.color_ops;
  // The local terms' sums with the masks' zero terms, as the per-pixel finish forms them.
  const float dehaze = params.dehaze + 0.0f;
  const float clarity = params.clarity + 0.0f;
  const float texture = params.texture + 0.0f;
  const float sharpen = 0.6f * 0.0f + params.sharpen;
  const bool colour_ops_off = ops.mixer == 0 && ops.points.empty() && ops.mono == 0 &&
                              ops.vibrance == 0.0f && ops.saturation == 0.0f && ops.grading == 0;
  return dehaze == 0.0f &&
         (clarity == 0.0f || planes.clarity == nullptr) &&
         (texture == 0.0f || planes.texture == nullptr) &&
         (sharpen == 0.0f || params.sharpen_v3 || planes.texture == nullptr) && !tm.calibration &&
         tm.shadow_tint == 0.0f && !tm.light_ops && ctx.fused_light == nullptr && colour_ops_off &&
         tm.vignette.style == 255 && !tm.proof && tm.peak <= 1.0f && !tm.curves &&
         std::holds_alternative<NoGrain>(tm.grain) && !tm.look &&
         tm.tone_lut.values.size() == tovira_develop::tone::kToneLutSize;
}

// The rows plain_row reads for its row: the image's, the log luminance's, the base layer's and
// the sharpening blur's (null where the newer sharpening is off).
struct PlainRows {
  const float* img;
  const float* log_l;
  const float* base;
  const float* sharp;
};

// The masks' row on the plain road: the local planes and the row's sums.
struct MaskedRow {
  const LocalPlanes* planes;
  const MaskRowSums* sums;
  const MaskRowSums::Row* row;
  const tovira_develop::color::WorkingOklab* oklab;  // null: the colour pixel by pixel
};

// The local step of pixels [x, x + n) of row y with the masks' sums, as the per-pixel finish
// takes it: the gained colour in r, g, b and the change of log luminance in delta; each pixel's
// sums in `terms`.
void masked_local_run(const FinishContext& ctx, const LocalParams& params, const MaskedRow& masked,
                      std::uint64_t y, std::size_t x, std::size_t n, float* r, float* g, float* b,
                      float* delta, masks::MaskTerms* terms) {
  const ToneMap& tm = *ctx.tone;
  const LocalPlanes& planes = *masked.planes;
  const float* const img = ctx.planes->img->data.data();
  const float* const log_l = planes.log_l->data.data();
  const float* const base_l = planes.base->data.data();
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t i = static_cast<std::size_t>(y * ctx.width) + x + j;
    const Rgb p{img[3 * i], img[3 * i + 1], img[3 * i + 2]};
    masks::MaskTerms& lt = terms[j];
    masked.sums->at(*masked.row, x + j, lt);
    const float l0 = log_l[i] + tm.ev;
    const LocalColour lc = local_colour_body<false>(planes, params, i, p, lt);
    const float base = base_l[i] + tm.ev + (lc.l1 - l0);
    delta[j] = local_tone_ev_body<false>(planes, params, i, base, lc.l1, lt);
    r[j] = lc.c[0];
    g[j] = lc.c[1];
    b[j] = lc.c[2];
  }
}

// Row y on the plain road, in runs of pixels through the row kernels; the steps with table
// look-ups and library calls run pixel by pixel between them. `words`, when given, is the row of
// the RGBA8 output with the sRGB curve, stored by its own kernel (else `store` takes each pixel).
// With `masked` the row's masks are taken too: their local step and their colour, pixel by pixel,
// between the kernels.
template <class Store>
void plain_row(const FinishContext& ctx, const LocalParams& params, std::uint64_t y,
               const PlainRows& in, Store& store, std::uint32_t* words,
               const MaskedRow* masked = nullptr) {
  constexpr std::size_t kRun = plain::kRunMax;
  const ToneMap& tm = *ctx.tone;
  const plain::LocalStep local{params.gain,
                               params.ev,
                               params.highlights + 0.0f,
                               params.shadows + 0.0f,
                               0.6f * 0.0f + params.sharpen,
                               params.sharpen_mask,
                               params.sharpen_limit,
                               params.sharpen_gain};
  const float* const sharp = in.sharp;
  const bool shifted = masked != nullptr || plain::delta_in_run(local, sharp);
  const plain::OutputStep output{tm.peak, tm.out_matrix, tm.out_luma};
  const std::span<const float> srgb = srgb_lut();
  alignas(32) float r[kRun], g[kRun], b[kRun], delta[kRun], scale[kRun], yl[kRun], ev[kRun];
  alignas(32) float o[kRun], k[kRun];
  const tovira_develop::tone::ToneLut& lut = tm.tone_lut;
  alignas(32) float w0[kRun], w1[kRun], w2[kRun], dither[kRun];
  alignas(32) float d0[kRun], d1[kRun], d2[kRun], sat[kRun];
  alignas(32) float tint_on[kRun], tint_a[kRun], tint_b[kRun], tint_k[kRun];
  thread_local std::array<masks::MaskTerms, kRun> terms;
  // The dither offsets of the row's eight columns of the pattern, as store_rgba8 takes them.
  std::array<float, 8> offsets{};
  const auto [ox, oy] = ctx.dither_origin;
  const std::uint64_t dx0 = static_cast<std::uint64_t>(static_cast<std::int64_t>(ox));
  const std::uint64_t dy = (y + static_cast<std::uint64_t>(static_cast<std::int64_t>(oy))) & 7;
  for (std::size_t dx = 0; dx < 8; ++dx) {
    offsets[dx] = (static_cast<float>(BAYER_8X8[dy * 8 + dx]) + 0.5f) / 64.0f;
  }
  const bool direct = words != nullptr && !ctx.exact_curve;
  // Runs start at multiples of kRun, a multiple of the pattern's 8 columns, so every run of the
  // row takes the same offsets from its start.
  static_assert(kRun % 8 == 0);
  if (direct) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kRun, ctx.width));
    for (std::size_t j = 0; j < n; ++j) dither[j] = offsets[(j + dx0) & 7];
  }
  for (std::uint64_t x0 = 0; x0 < ctx.width; x0 += kRun) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kRun, ctx.width - x0));
    const std::size_t i0 = static_cast<std::size_t>(y * ctx.width + x0);
    const auto x = static_cast<std::size_t>(x0);
    if (masked == nullptr) {
      plain::local_run(in.img + 3 * x, in.log_l + x, in.base + x,
                       sharp == nullptr ? nullptr : sharp + x, n, local, r, g, b, delta);
    } else {
      masked_local_run(ctx, params, *masked, y, x, n, r, g, b, delta, terms.data());
    }
    // The exposure scales in vector lanes, with the library's exp2 for those the lanes leave to
    // it.
    if (shifted) {
      plain::exp2_run(delta, n, scale);
      // The lanes leave few values to the library (about one in 500, so a run of 256 often has
      // one): each group of 8 is searched for one first, four lanes at a time, and only a group
      // that has one is gone through value by value.
      std::size_t j0 = 0;
      for (; j0 + 8 <= n; j0 += 8) {
        const __m128 lo = _mm_load_ps(scale + j0), hi = _mm_load_ps(scale + j0 + 4);
        if (_mm_movemask_ps(_mm_or_ps(_mm_cmpunord_ps(lo, lo), _mm_cmpunord_ps(hi, hi))) == 0) continue;
        for (std::size_t j = j0; j < j0 + 8; ++j) {
          if (scale[j] != scale[j]) scale[j] = std::exp2(delta[j]);
        }
      }
      for (std::size_t j = j0; j < n; ++j) {
        if (scale[j] != scale[j]) scale[j] = std::exp2(delta[j]);
      }
    }
    plain::scale_run(r, g, b, shifted ? delta : nullptr, scale, n, yl);
    plain::ev_run(yl, n, ev);
    plain::tone_run(yl, ev, n, lut.values.data(), lut.chroma.data(), o, k);
    if (masked == nullptr) {
      plain::output_run(r, g, b, yl, o, k, n, output, w0, w1, w2);
    } else {
      plain::display_run(r, g, b, yl, o, k, n, output.peak, d0, d1, d2);
      // The local saturation of pixels without a local hue in lanes; the hue pixel by pixel, and
      // the tint after either.
      if (masked->oklab != nullptr) {
        bool saturated = false, tinted = false;
        for (std::size_t j = 0; j < n; ++j) {
          const masks::MaskTerms& lt = terms[j];
          const bool own = lt.words[12] == 0.0f;
          sat[j] = own ? lt.words[11] : 0.0f;
          tint_on[j] = own ? lt.words[17] : 0.0f;
          tint_a[j] = lt.words[18];
          tint_b[j] = lt.words[19];
          tint_k[j] = lt.words[20];
          saturated = saturated || sat[j] != 0.0f;
          tinted = tinted || tint_on[j] > 0.0f;
        }
        if (saturated) plain::saturation_run(d0, d1, d2, sat, n, *masked->oklab);
        if (tinted) plain::tint_run(d0, d1, d2, tint_on, tint_a, tint_b, tint_k, n, *masked->oklab);
      }
      for (std::size_t j = 0; j < n; ++j) {
        const masks::MaskTerms& lt = terms[j];
        if (!moves_colour(lt) || (masked->oklab != nullptr && lt.words[12] == 0.0f)) continue;
        const Rgb d = colour_with_masks(tm, {d0[j], d1[j], d2[j]}, lt);
        d0[j] = d[0];
        d1[j] = d[1];
        d2[j] = d[2];
      }
      plain::matrix_run(d0, d1, d2, n, output, w0, w1, w2);
    }
    if (direct) {
      plain::rgba8_run(w0, w1, w2, n, srgb.data(), dither, words + x);
      continue;
    }
    for (std::size_t j = 0; j < n; ++j) {
      const Rgb e{encode_display(w0[j], false, ctx.exact_curve, srgb),
                  encode_display(w1[j], false, ctx.exact_curve, srgb),
                  encode_display(w2[j], false, ctx.exact_curve, srgb)};
      store(i0 + j, e, x0 + j, y);
    }
  }
}

// Runs `store(index, pixel, x, y)` for every pixel, one row at a time on the pool; `words` as
// for plain_row.
template <class Store>
void run_rows(std::size_t count, const FinishContext& ctx, Store&& store,
              std::uint32_t* words = nullptr) {
  if (ctx.width == 0 || count == 0) return;
  const std::uint64_t rows = count / ctx.width;
  const LocalPlanes planes = ctx.local_planes();
  const LocalParams params = ctx.local_params();
  const ToneMap& tm = *ctx.tone;
  const auto* crystal = std::get_if<tovira_develop::crystal::CrystalGrain>(&tm.grain);
  const crystal::RowGrain row_grain{{tm.grain_affine[0], tm.grain_affine[1]},
                                    {tm.grain_affine[2], tm.grain_affine[3]},
                                    {tm.grain_affine[4], tm.grain_affine[5]},
                                    tm.grain_extent[0],
                                    tm.grain_extent[1],
                                    crystal};
  const bool covered = planes_cover(ctx, planes, rows * ctx.width);
  const bool plain = covered && plain_road_but_masks(ctx, planes, params);
  const std::size_t w = static_cast<std::size_t>(ctx.width);
  // The newer sharpening reads its own plane; the older one keeps to the per-pixel road.
  const float* const sharp =
      params.sharpen_v3 && planes.sharpen != nullptr ? planes.sharpen->data.data() : nullptr;
  const MaskRowSums mask_rows(ctx);
  const tovira_develop::color::WorkingOklab& oklab = tovira_develop::color::working_oklab();
  const bool lanes = plain::saturation_usable();
  const auto plain_at = [&](std::size_t y, const MaskRowSums::Row* sums = nullptr) {
    const PlainRows in{ctx.planes->img->data.data() + 3 * y * w, planes.log_l->data.data() + y * w,
                       planes.base->data.data() + y * w, sharp == nullptr ? nullptr : sharp + y * w};
    const MaskedRow masked{&planes, &mask_rows, sums, lanes ? &oklab : nullptr};
    plain_row(ctx, params, y, in, store, words == nullptr ? nullptr : words + y * w,
              sums == nullptr ? nullptr : &masked);
  };
  if (plain && std::min(ctx.planes->masks.size(), ctx.mask_terms.size()) == 0) {
    base::parallel::for_range(static_cast<std::size_t>(rows), [&](std::size_t begin, std::size_t end) {
      for (std::size_t y = begin; y < end; ++y) plain_at(y);
    });
    return;
  }
  const bool by_rows = covered && mask_rows.any();
  base::parallel::for_range(
      static_cast<std::size_t>(rows), [&](std::size_t begin, std::size_t end) {
        std::vector<float> alphas;
        masks::MaskTerms sums;
        MaskRowSums::Row row_sums;
        masks::MaskTerms at_x;
        masks::MaskAlpha::Scratch scratch;
        for (std::size_t y = begin; y < end; ++y) {
          const std::vector<float> grain =
              crystal ? crystal::grain_row(row_grain, y, ctx.width) : std::vector<float>{};
          const bool summed = by_rows && mask_rows.row(y, row_sums, scratch);
          // A row that no mask reaches is a row of a render without masks; one that masks reach
          // takes their sums pixel by pixel between the plain road's kernels.
          if (by_rows && plain) {
            plain_at(y, summed ? &row_sums : nullptr);
            continue;
          }
          for (std::uint64_t x = 0; x < ctx.width; ++x) {
            const float* gv = grain.size() == ctx.width ? &grain[x] : nullptr;
            if (summed) mask_rows.at(row_sums, x, at_x);
            const masks::MaskTerms* at = summed ? &at_x : by_rows ? &kNoTerms : nullptr;
            const FinishedPixel px =
                covered ? finish_pixel_with<false>(ctx, planes, params, y, x, gv, alphas, sums, at)
                        : finish_pixel_with<true>(ctx, planes, params, y, x, gv, alphas, sums);
            store(static_cast<std::size_t>(y * ctx.width + x), px.e, x, y);
          }
        }
      });
}

}  // namespace

LocalPlanes FinishContext::local_planes() const {
  const auto opt = [](const auto& o) { return o ? &*o : nullptr; };
  LocalPlanes p;
  p.log_l = planes->log_l.get();
  p.base = planes->base ? &*planes->base : planes->log_l.get();
  p.clarity = opt(planes->clar);
  p.texture = opt(planes->tex);
  p.sharpen = opt(planes->sharp);
  p.dark = opt(planes->dark);
  p.chroma = opt(planes->chroma);
  return p;
}

LocalParams FinishContext::local_params() const {
  const ToneMap& t = *tone;
  return {t.gain,         t.ev,         t.highlights, t.shadows,      t.clarity,
          t.texture,      t.dehaze,     t.sharpen,    t.sharpen_mask, t.sharpen_limit,
          t.sharpen_gain, t.sharpen_v3, t.air,        t.air_pre};
}

FinishedPixel finish_pixel(const FinishContext& ctx, std::uint64_t y, std::uint64_t x,
                           const float* grain_value) {
  std::vector<float> alphas;
  masks::MaskTerms sums;
  return finish_pixel_with<true>(ctx, ctx.local_planes(), ctx.local_params(), y, x, grain_value,
                                 alphas, sums);
}

float curve_at(std::span<const float> table, float e, bool hdr) {
  const std::size_t n = table.size();
  if (hdr && e > 1.0f) return (n == 0 ? 1.0f : table[n - 1]) + (e - 1.0f);
  const float x = hdr ? base::fmax(e, 0.0f) : std::clamp(e, 0.0f, 1.0f);
  if (n == 0) return x;
  if (n == 1) return table[0];
  const double g = static_cast<double>(x) * static_cast<double>(n - 1);
  const std::size_t j = std::min(base::saturate_cast<std::size_t>(g), n - 2);
  const double t = g - static_cast<double>(j);
  return static_cast<float>((1.0 - t) * table[j] + t * table[j + 1]);
}

void run_rgba8(std::span<std::uint32_t> out, const FinishContext& ctx) {
  const OutputTrc trc = ctx.tone->out_trc;
  const auto [ox, oy] = ctx.dither_origin;
  run_rows(
      out.size(), ctx,
      [&](std::size_t i, const Rgb& e, std::uint64_t x, std::uint64_t y) {
        out[i] = store_rgba8(e, x, y, ox, oy, trc);
      },
      trc.kind == OutputTrc::Srgb ? out.data() : nullptr);
}

bool run_rgba8_rows(std::span<std::uint32_t> out, const FinishContext& ctx,
                    const std::vector<float>* sharpen, std::uint8_t turn) {
  const PreparedPlanes& p = *ctx.planes;
  const std::size_t w = static_cast<std::size_t>(ctx.width);
  if (w == 0 || out.size() % w != 0 || ctx.tone->out_trc.kind != OutputTrc::Srgb || ctx.exact_curve ||
      p.log_l || p.base || p.clar || p.tex || p.sharp || p.dark || p.chroma || !p.masks.empty() ||
      !ctx.mask_terms.empty()) {
    return false;
  }
  const std::size_t h = out.size() / w;
  if (p.img->data.size() / 3 < w * h) return false;
  // The plain road's test with the planes it would read: the log luminance (the base layer
  // too, there being none) and the blur, which are made below.
  const sandrel_raster::Plane32f none;
  LocalPlanes planes = ctx.local_planes();
  planes.log_l = &none;
  planes.base = &none;
  const LocalParams params = ctx.local_params();
  if (!plain_road(ctx, planes, params)) return false;
  if (sharpen != nullptr && (sharpen->size() < 3 || sharpen->size() > sandrel_raster::blur::kBandedTaps)) {
    return false;
  }
  const float* const img = p.img->data.data();
  const auto log_l = [&](std::size_t y, float* row) {
    base::log2_lanes::log_luminance_run(img + 3 * y * w, w, row);
  };
  const auto no_store = [](std::size_t, const Rgb&, std::uint64_t, std::uint64_t) {};
  if (turn > 7) turn = 0;
  // Turned, a group of kTurnRows rows (which one thread finishes in order, the bands being
  // whole groups) is finished into rows of its own and then put where the turn takes its
  // pixels, a pixel of each row at a time: a quarter turn puts those side by side.
  constexpr std::size_t kTurnRows = 16;
  static_assert(sandrel_raster::blur::kTapBandRows % kTurnRows == 0);
  const auto finish = [&](std::size_t y, const float* l, const float* blurred) {
    const PlainRows in{img + 3 * y * w, l, l, params.sharpen_v3 ? blurred : nullptr};
    if (turn == 0) {
      plain_row(ctx, params, y, in, no_store, out.data() + y * w);
      return;
    }
    thread_local base::uninit_vector<std::uint32_t> group;
    group.resize(kTurnRows * w);
    const std::size_t q = y % kTurnRows;
    plain_row(ctx, params, y, in, no_store, group.data() + q * w);
    if (q + 1 != kTurnRows && y + 1 != h) return;
    const std::size_t y0 = y - q;
    std::int64_t first[kTurnRows], step = 1;
    for (std::size_t j = 0; j <= q; ++j) {
      const sandrel_raster::TurnedRow to = sandrel_raster::turned_row(turn, w, h, y0 + j);
      first[j] = to.first;
      step = to.step;
    }
    for (std::size_t x = 0; x < w; ++x) {
      const std::int64_t along = static_cast<std::int64_t>(x) * step;
      for (std::size_t j = 0; j <= q; ++j) {
        out[static_cast<std::size_t>(first[j] + along)] = group[j * w + x];
      }
    }
  };
  if (sharpen != nullptr) {
    return sandrel_raster::blur::gaussian_taps_rows(w, h, *sharpen, log_l, finish);
  }
  // Groups of kTurnRows rows, each on one thread.
  base::parallel::for_range((h + kTurnRows - 1) / kTurnRows, [&](std::size_t begin, std::size_t end) {
    base::uninit_vector<float> row(w);
    for (std::size_t y = begin * kTurnRows; y < std::min(h, end * kTurnRows); ++y) {
      log_l(y, row.data());
      finish(y, row.data(), nullptr);
    }
  });
  return true;
}

void run_u16(std::span<std::array<std::uint16_t, 3>> out, const FinishContext& ctx) {
  const OutputTrc trc = ctx.tone->out_trc;
  run_rows(out.size(), ctx, [&](std::size_t i, const Rgb& e, std::uint64_t, std::uint64_t) {
    out[i] = store_u16(e, trc);
  });
}

void run_linear(std::span<Rgb> out, const FinishContext& ctx) {
  run_rows(out.size(), ctx, [&](std::size_t i, const Rgb& e, std::uint64_t, std::uint64_t) {
    out[i] = store_linear(e);
  });
}

void run_deep(std::span<Rgb> out, const FinishContext& ctx) {
  const float peak = ctx.tone->peak;
  run_rows(out.size(), ctx, [&](std::size_t i, const Rgb& e, std::uint64_t, std::uint64_t) {
    out[i] = store_deep(e, peak);
  });
}

}  // namespace sandrel_pipeline::finish
