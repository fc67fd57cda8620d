/*
 * Turns two equally sized proxies, one from the raw and one from the camera's JPEG, into a colour
 * matrix, an optional hue and saturation table and a tone curve. collect_pairs filters the pixels,
 * and the later steps read its fit list by position, scoring on indices 0, 3, 6 and so on, so the
 * order of that list matters. The matrix comes first, the table and tone are fitted on top of it,
 * and the result must beat the fallback rendering. Lists and error sums are built serially even
 * where pixels are processed on the pool, so results do not depend on scheduling.
 */
#include "rawload/camera_preview/look_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "base/format.h"
#include "base/parallel.h"
#include "rawload/camera_preview/chroma.h"
#include "rawload/camera_preview/dro.h"
#include "rawload/camera_preview/measures.h"
#include "rawload/camera_preview/tone_check.h"

namespace rawload::camera_preview {
namespace {

// Whether a raw pixel lies in (low, 1.5) and its JPEG pixel is finite and not negative, in
// every channel.
bool in_range_pair(const float* r, const float* j, float low) {
  // The raw bounds are plain comparisons, which a NaN fails. The JPEG side has no upper bound
  // here, so isfinite is what keeps an infinity out.
  bool ok = true;
  for (std::size_t c = 0; c < 3; ++c) ok = ok && r[c] > low && r[c] < 1.5f && std::isfinite(j[c]) && j[c] >= 0.0f;
  return ok;
}

const float* pixel_at(const Rgb32f& img, std::size_t i) { return img.data.data() + 3 * i; }

Rgb widen(const float* p) { return {p[0], p[1], p[2]}; }

bool same_size(const Rgb32f& a, const Rgb32f& b) {
  return a.width == b.width && a.height == b.height && a.data.size() == b.data.size() &&
         a.data.size() == 3 * a.width * a.height;
}

bool near_edge(const Rgb32f& raw, const Rgb32f& jpeg, std::size_t i, float ratio) {
  // The negated form counts a NaN ratio as an edge; writing it as > would let such a pixel
  // through.
  return !(local_ratio(raw, i) <= ratio) || !(local_ratio(jpeg, i) <= ratio);
}

double det(const Mat3& a) {
  const auto& e = a.m;
  return e[0] * (e[4] * e[8] - e[5] * e[7]) - e[1] * (e[3] * e[8] - e[5] * e[6]) +
         e[2] * (e[3] * e[7] - e[4] * e[6]);
}

Mat3 adjugate(const Mat3& a) {
  const auto& e = a.m;
  return Mat3{{e[4] * e[8] - e[5] * e[7], e[2] * e[7] - e[1] * e[8], e[1] * e[5] - e[2] * e[4],
               e[5] * e[6] - e[3] * e[8], e[0] * e[8] - e[2] * e[6], e[2] * e[3] - e[0] * e[5],
               e[3] * e[7] - e[4] * e[6], e[1] * e[6] - e[0] * e[7], e[0] * e[4] - e[1] * e[3]}};
}

Mat3 rec2020_to_prophoto() {
  using sandrel_color::RgbSpace;
  // Read from right to left: Rec.2020 to XYZ, the white adapted from D65 to D50, then XYZ to
  // ProPhoto.
  return Mat3::mul(Mat3::mul(sandrel_color::xyz_to_rgb(RgbSpace::PROPHOTO),
                             sandrel_color::bradford({0.3127, 0.329}, {0.3457, 0.3585})),
                   sandrel_color::rgb_to_xyz(RgbSpace::REC2020));
}

// A sample within 10 degrees of a hue column's centre, with its signed hue distance.
struct NearSample {
  double distance;
  const HueSatSample* sample;
};

// The samples of the column's bin and its `neighbours` bins either side (in bin order, each
// bin's samples in order) that lie within 10 degrees of the column's centre hue.
std::vector<NearSample> near_samples(std::size_t h, double hue_width, int neighbours, const HueSatBuckets& buckets) {
  const double centre_hue = hue_width * static_cast<double>(h);
  std::vector<NearSample> out;
  for (int o = -neighbours; o <= neighbours; ++o) {
    // Adding four full turns keeps the operand positive before the remainder: column 0 with offset
    // -3 gives 285 % 72 = 69, the third bin back across the wrap.
    const std::size_t bin = static_cast<std::size_t>((static_cast<int>(h) + o + 72 * 4) % 72);
    for (const HueSatSample& x : buckets[bin]) {
      // Brings the difference into [-180, 180): a hue of 358 against a centre of 0 gives 538, then
      // 178, then -2. fmod keeps the sign of its operand, hence the correction for negative
      // remainders.
      double d = std::fmod(x.hue - centre_hue + 180.0, 360.0);
      if (d < 0.0) d += 360.0;
      d -= 180.0;
      if (std::abs(d) > 10.0) continue;
      out.push_back({d, &x});
    }
  }
  return out;
}

// Cell `index` (saturation fastest, then hue, then value) from its column's near samples.
std::array<float, 3> cell_from_near(std::size_t index, std::span<const NearSample> near) {
  // Index 1234, for example, is saturation step 4, hue column 30 and value step 3, since 3 * 360 +
  // 30 * 5 + 4 = 1234. The hue column is not needed here because the near samples already belong
  // to it.
  const std::size_t s = index % 5, v = index / 360;
  if (s == 0) return {0.0f, 1.0f, 1.0f};
  const double centre_sat = static_cast<double>(s) / 4.0, centre_val = static_cast<double>(v) / 4.0;
  double w_sum = 0.0, h_sum = 0.0, l_sum = 0.0;
  for (const NearSample& n : near) {
    const HueSatSample& x = *n.sample;
    const double d = n.distance;
    const double dv = (x.value - centre_val) / 0.12, ds = (x.saturation - centre_sat) / 0.15;
    // A Gaussian in hue, saturation and value, multiplied by the sample's own saturation so that
    // greyish samples, whose hue is unsteady, count for less. The 10 degree cut-off in
    // near_samples lies at four hue widths, where the Gaussian has dropped to about 0.0003.
    const double w = x.saturation * std::exp(-0.5 * ((d / 2.5) * (d / 2.5) + dv * dv + ds * ds));
    w_sum += w;
    h_sum += w * x.hue_shift;
    l_sum += w * x.log_saturation;
  }
  if (!(w_sum > 0.0)) return {0.0f, 1.0f, 1.0f};
  // The added 5 shrinks thinly covered cells towards neutral: with a total weight of 5 and a shift
  // of 4 degrees in every sample, the cell gets 20 / 10 = 2 degrees. Saturation is averaged as a
  // logarithm, so exp gives a geometric mean, pulled towards 1.
  return {static_cast<float>(h_sum / (w_sum + 5.0)), static_cast<float>(std::exp(l_sum / (w_sum + 5.0))),
          1.0f};
}

std::optional<HsvTable> fit_hue_sat_table(std::span<const SamplePair> pairs, const Mat3& m) {
  const auto samples = hue_sat_samples(pairs, m, rec2020_to_prophoto());
  if (samples.size() < 63) return std::nullopt;
  HueSatBuckets buckets;
  for (const HueSatSample& s : samples) {
    double h = std::fmod(s.hue, 360.0);
    if (h < 0.0) h += 360.0;
    // A tiny negative hue plus 360 can round to exactly 360, which would index bin 72; the minimum
    // puts it into the last bin.
    const std::size_t bin = std::min<std::size_t>(static_cast<std::size_t>(std::floor(h / 5.0)), 71);
    buckets[bin].push_back(s);
  }
  HsvTable table;
  table.hue_divisions = 72;
  table.sat_divisions = 5;
  table.val_divisions = 5;
  table.srgb_value = true;
  table.entries.resize(1800);
  // Every cell of a hue column reads the same samples at the same hue distances: those are
  // gathered once per column, then the cells weigh them.
  std::array<std::vector<NearSample>, 72> near;
  base::parallel::for_each(72, [&](std::size_t h) { near[h] = near_samples(h, 5.0, 3, buckets); });
  base::parallel::for_each(1800, [&](std::size_t a) { table.entries[a] = cell_from_near(a, near[(a / 5) % 72]); });
  for (const auto& cell : table.entries) {
    for (const float v : cell) {
      if (!std::isfinite(v)) return std::nullopt;
    }
  }
  return table;
}

// One candidate with its held-out error sums: gamma, on display-encoded values, decides between
// candidates, and linear decides whether the winner is good enough to return.
struct Scored {
  CameraLook look;
  double gamma = 0.0;
  double linear = 0.0;
};

}  // namespace

std::optional<CollectedPairs> collect_pairs(const Rgb32f& raw, const Rgb32f& jpeg,
                                            float chroma_threshold, bool away_from_edges,
                                            float edge_ratio, bool near_black) {
  if (!same_size(raw, jpeg)) return std::nullopt;
  CollectedPairs out;
  std::size_t coloured = 0;
  // A near-black scene lowers both floors for the fit list. The floor of the other list stays at
  // 0.015, so fit pairs with a JPEG luminance from 0.004 up to 0.015 are then absent from it.
  const float lo = near_black ? 0.001f : 0.004f;
  const float min_y = near_black ? 0.004f : 0.015f;
  const std::size_t n = raw.width * raw.height;
  // Each pixel's classes on the pool (bit 0: usable, bit 1: fit, bit 2: coloured fit); the
  // lists are then filled in pixel order.
  constexpr std::uint8_t kAll = 1, kFit = 2, kColoured = 4;
  std::vector<std::uint8_t> classes(n, 0);
  base::parallel::for_range(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (away_from_edges && near_edge(raw, jpeg, i, edge_ratio)) continue;
      const float* r = pixel_at(raw, i);
      const float* j = pixel_at(jpeg, i);
      if (!in_range_pair(r, j, 0.001f)) continue;
      const float yj = luminance_f32(j);
      std::uint8_t k = yj >= 0.015f && yj <= 1.0f ? kAll : 0;
      bool fit = yj >= min_y && yj < 0.85f;
      for (std::size_t c = 0; c < 3; ++c) fit = fit && j[c] > lo && j[c] < 0.98f;
      if (fit) {
        k |= kFit;
        const float spread = std::max({j[0], j[1], j[2]}) - std::min({j[0], j[1], j[2]});
        if (spread > chroma_threshold) k |= kColoured;
      }
      classes[i] = k;
    }
  });
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t k = classes[i];
    if (k == 0) continue;
    const SamplePair pair{widen(pixel_at(raw, i)), widen(pixel_at(jpeg, i))};
    if (k & kAll) out.all.push_back(pair);
    if (k & kFit) out.fit.push_back(pair);
    if (k & kColoured) ++coloured;
  }
  if (out.fit.size() < 256 || coloured < out.fit.size() / 20) return std::nullopt;
  return out;
}

// Solves the 3 x 3 normal equations that map raw chromaticity to JPEG chromaticity, one output row
// per JPEG channel with the same left-hand side. An empty list leaves a zero determinant and so
// returns none.
std::optional<Mat3> fit_matrix(std::span<const SamplePair> pairs) {
  Mat3 a{};
  std::array<Rgb, 3> b{};
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // The index counts every pair, including those dropped for their luminance below, so the
    // held-out positions match the loops that score pairs 0, 3, 6 and so on.
    if (i % 3 == 0) continue;
    const double yr = luminance(pairs[i].raw), yj = luminance(pairs[i].jpeg);
    if (!(yr > 0.0) || !(yj > 0.0)) continue;
    // Dividing by luminance removes brightness, so the matrix learns colour only and the tone
    // curve is left to the later fit.
    const Rgb u{pairs[i].raw[0] / yr, pairs[i].raw[1] / yr, pairs[i].raw[2] / yr};
    const Rgb v{pairs[i].jpeg[0] / yj, pairs[i].jpeg[1] / yj, pairs[i].jpeg[2] / yj};
    for (std::size_t r = 0; r < 3; ++r) {
      for (std::size_t c = 0; c < 3; ++c) a.m[3 * r + c] += u[r] * u[c];
      for (std::size_t c = 0; c < 3; ++c) b[c][r] += u[r] * v[c];
    }
  }
  const double d = det(a);
  if (!(std::abs(d) >= 1e-300)) return std::nullopt;
  const auto& e = a.m;
  const double trace = e[0] + e[4] + e[8];
  // For a symmetric positive definite matrix this is the trace of a times the trace of its
  // inverse, an upper bound on the condition number. The identity gives 3 * 3 / 1 = 9; above a
  // million the raw chromaticities hardly span three dimensions and the solution would be
  // unstable.
  const double k = trace *
                   (std::abs(e[4] * e[8] - e[5] * e[5]) + std::abs(e[0] * e[8] - e[2] * e[2]) +
                    std::abs(e[0] * e[4] - e[1] * e[1])) /
                   std::abs(d);
  if (k > 1e6 || !(trace > 0.0) || !std::isfinite(k)) return std::nullopt;
  Mat3 ridge = a;
  // Scaling the ridge by the trace keeps its relative strength the same whether hundreds or many
  // thousands of pairs were summed.
  const double l = 1e-4 * trace;
  ridge.m[0] += l;
  ridge.m[4] += l;
  ridge.m[8] += l;
  const double dr = det(ridge);
  if (!(std::abs(dr) >= 1e-300)) return std::nullopt;
  const Mat3 adj = adjugate(ridge);
  Mat3 out{};
  for (std::size_t c = 0; c < 3; ++c) {
    const Rgb m = multiply(adj, b[c]);
    for (std::size_t j = 0; j < 3; ++j) {
      const double v = m[j] / dr;
      if (!std::isfinite(v) || !(std::abs(v) < 8.0)) return std::nullopt;
      out.m[3 * c + j] = v;
    }
  }
  return out;
}

std::array<float, 3> fit_hue_sat_cell(std::size_t index, double hue_width, int neighbours,
                                      const HueSatBuckets& buckets) {
  if (index % 5 == 0) return {0.0f, 1.0f, 1.0f};
  return cell_from_near(index, near_samples((index / 5) % 72, hue_width, neighbours, buckets));
}

std::vector<ToneRecord> tone_records(const Rgb32f& raw, const Rgb32f& jpeg, const Mat3& matrix,
                                     const LookTransform* look, bool away_from_edges,
                                     float edge_ratio) {
  const std::size_t n = std::min(raw.data.size(), jpeg.data.size()) / 3;
  // Each pixel's kind (0 not taken, 1 standard, 2 extra) and mapped scene luminance on the
  // pool; the hold-out counters then run in pixel order.
  std::vector<std::uint8_t> kind(n, 0);
  std::vector<double> scene(n, 0.0);
  base::parallel::for_range(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (away_from_edges && near_edge(raw, jpeg, i, edge_ratio)) continue;
      const float* r = pixel_at(raw, i);
      const float* j = pixel_at(jpeg, i);
      const float yj = luminance_f32(j);
      if (!in_range_pair(r, j, 1e-4f) || !(yj >= 3e-4f && yj < 0.85f)) continue;
      // Together with the range test above, these are the limits of collect_pairs' fit list when
      // near_black is false. With the same proxies and edge settings, the standard pixels are
      // therefore the fit pairs in the same order, which holds only while both sets of limits
      // agree.
      bool is_standard = yj >= 0.015f;
      for (std::size_t c = 0; c < 3; ++c) {
        is_standard = is_standard && r[c] > 0.001f && j[c] > 0.004f && j[c] < 0.98f;
      }
      kind[i] = is_standard ? 1 : 2;
      scene[i] = luminance(clamp_negative(look_map(matrix, look, widen(r))));
    }
  });
  std::vector<ToneRecord> out;
  std::size_t standard = 0, extra = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (kind[i] == 0) continue;
    std::size_t& counter = kind[i] == 1 ? standard : extra;
    // Standard pixels 0, 3, 6 and so on are held, matching the positions held out of the fit list.
    // The extra pixels have their own counter so that they do not shift that pattern.
    const bool held = counter % 3 == 0;
    ++counter;
    // Dropped only after counting: skipping earlier would move the later pixels of that kind to
    // other folds.
    if (!(std::isfinite(scene[i]) && scene[i] > 0.0)) continue;
    out.push_back({scene[i], luminance(widen(pixel_at(jpeg, i))), held});
  }
  return out;
}

std::optional<CameraLook> fit_camera_tone(const Rgb32f& raw, const Rgb32f& jpeg,
                                          const std::optional<ColourModel>& model,
                                          bool away_from_edges, bool conditional_median,
                                          bool near_black, const ToneCheck& check) {
  constexpr float kEdgeRatio = 3.0f;
  const auto collected =
      collect_pairs(raw, jpeg, model ? 0.005f : 0.05f, away_from_edges, kEdgeRatio, near_black);
  if (!collected) return std::nullopt;
  const std::vector<SamplePair>& fit = collected->fit;

  std::vector<ColourModel> candidates;
  if (model) {
    candidates.push_back(*model);
  } else {
    const auto m = fit_matrix(fit);
    if (!m) return std::nullopt;
    auto table = fit_hue_sat_table(fit, *m);
    // The table candidate goes first, and because a later one must score strictly lower, a tie
    // keeps the table.
    if (table) candidates.push_back({*m, std::move(table)});
    candidates.push_back({*m, std::nullopt});
  }

  // The held-out fit pairs (every third) and their JPEG values display-encoded, the same for
  // every candidate.
  const std::size_t held_pairs = (fit.size() + 2) / 3;
  std::vector<Rgb> encoded_jpeg(held_pairs);
  for (std::size_t h = 0; h < held_pairs; ++h) {
    for (std::size_t k = 0; k < 3; ++k) encoded_jpeg[h][k] = display_encode(fit[3 * h].jpeg[k]);
  }

  std::optional<Scored> best;
  for (const ColourModel& c : candidates) {
    const auto transform = transform_of(c.hue_sat);
    const LookTransform* t = transform ? &*transform : nullptr;
    auto tone = fit_tone_curve(conditional_median, modelled_luminance_pairs(fit, c.matrix, t));
    tone = refit_toe(std::move(tone), tone_records(raw, jpeg, c.matrix, t, away_from_edges, kEdgeRatio),
                     conditional_median);
    if (!tone) continue;
    if (auto chroma = fit_chroma_curve(collected->all, CameraLook{c.matrix, c.hue_sat, *tone})) {
      tone = std::move(chroma);
    }
    if (!narrow_curve_check(*tone, c.matrix, t, check)) continue;
    const ToneLut table = tone_table(*tone);
    // The held-out pairs' channel terms on the pool, then the two folds in pair and channel
    // order.
    std::vector<std::array<double, 6>> terms(held_pairs);
    base::parallel::for_range(held_pairs, [&](std::size_t begin, std::size_t end) {
      for (std::size_t h = begin; h < end; ++h) {
        const SamplePair& pair = fit[3 * h];
        const Rgb o = tovira_develop::tone::apply_tone(look_map(c.matrix, t, pair.raw), table);
        for (std::size_t k = 0; k < 3; ++k) {
          const double dg = display_encode(o[k]) - encoded_jpeg[h][k];
          terms[h][k] = dg * dg;
          terms[h][3 + k] = (o[k] - pair.jpeg[k]) * (o[k] - pair.jpeg[k]);
        }
      }
    });
    double g = 0.0, e = 0.0;
    for (const auto& term : terms) {
      for (std::size_t k = 0; k < 3; ++k) {
        g += term[k];
        e += term[3 + k];
      }
    }
    // Must come before the comparison: a NaN stored as the first best would never be displaced,
    // since no score is less than NaN.
    if (!std::isfinite(g) || !std::isfinite(e)) continue;
    if (!best || g < best->gamma) best = Scored{CameraLook{c.matrix, c.hue_sat, *tone}, g, e};
  }
  if (!best) return std::nullopt;

  double base = 0.0;
  std::size_t held = 0;
  for (std::size_t i = 0; i < fit.size(); i += 3, ++held) {
    const Rgb f = tovira_develop::tone::apply_tone(fit[i].raw, fallback_table());
    for (std::size_t k = 0; k < 3; ++k) base += (f[k] - fit[i].jpeg[k]) * (f[k] - fit[i].jpeg[k]);
  }
  const double n = 3.0 * static_cast<double>(held);
  if (profiling()) {
    profile_line(base::format("[profile] camera look holdout RMS {:.5f} -> {:.5f} ({} channels{}{})\n",
                              std::sqrt(base / n), std::sqrt(best->linear / n), 3 * held,
                              away_from_edges ? ", away from edges" : "",
                              conditional_median ? ", conditional-median tone" : ""));
  }
  // The linear error must be below 70 per cent of the baseline's, and its mean square at most
  // 0.01, an RMS of 0.1. With a baseline mean square of 0.01 the fit has to come in under 0.007.
  // The negated form also refuses a NaN baseline.
  if (!(n > 0.0 && best->linear < 0.7 * base && best->linear / n <= 0.010000000000000002)) {
    return std::nullopt;
  }
  return std::move(best->look);
}

std::optional<CameraLook> fit_luminance_look(const Rgb32f& raw, const Rgb32f& jpeg,
                                             const std::optional<ColourModel>& model,
                                             bool away_from_edges, float edge_ratio,
                                             std::span<const SamplePair> fit_pairs,
                                             bool near_black, const ToneCheck& check) {
  const char* label = near_black ? "near-black scene" : "black-and-white JPEG";
  const double rho = luminance_rank_correlation(fit_pairs);
  // The order of luminances survives any increasing tone curve, so a low rank correlation points
  // to different content rather than a different rendering.
  if (rho < 0.5) {
    if (profiling()) {
      profile_line(base::format(
          "[profile] camera look from a {}: luminance rank correlation {:.3f}, not the same picture\n",
          label, rho));
    }
    return std::nullopt;
  }
  const ColourModel colour = model ? *model : ColourModel{};
  const auto transform = transform_of(colour.hue_sat);
  const LookTransform* t = transform ? &*transform : nullptr;
  auto tone = fit_tone(modelled_luminance_pairs(fit_pairs, colour.matrix, t));
  if (!near_black) {
    tone = refit_toe(std::move(tone),
                     tone_records(raw, jpeg, colour.matrix, t, away_from_edges, edge_ratio), false);
  }
  if (!tone || !narrow_curve_check(*tone, colour.matrix, t, check)) return std::nullopt;
  const ToneLut fitted = tone_table(*tone);
  double base_lin = 0.0, fit_lin = 0.0, base_gam = 0.0, fit_gam = 0.0;
  std::size_t m = 0;
  for (std::size_t i = 0; i < fit_pairs.size(); i += 3, ++m) {
    const double yb = luminance(tovira_develop::tone::apply_tone(fit_pairs[i].raw, fallback_table()));
    const double yf =
        luminance(tovira_develop::tone::apply_tone(look_map(colour.matrix, t, fit_pairs[i].raw), fitted));
    const double yj = luminance(fit_pairs[i].jpeg);
    base_lin += (yb - yj) * (yb - yj);
    fit_lin += (yf - yj) * (yf - yj);
    const double gb = display_encode(yb) - display_encode(yj), gf = display_encode(yf) - display_encode(yj);
    base_gam += gb * gb;
    fit_gam += gf * gf;
  }
  if (profiling()) {
    const double d = static_cast<double>(std::max<std::size_t>(m, 1));
    profile_line(base::format("[profile] camera look from a {}: holdout luminance RMS {:.5f} -> {:.5f} ({} pixels{})\n",
                              label, std::sqrt(base_lin / d), std::sqrt(fit_lin / d), m,
                              away_from_edges ? ", away from edges" : ""));
  }
  // Both errors must fall below 70 per cent of the baseline: the linear one is dominated by bright
  // pixels, while the display-encoded one gives dark pixels more weight. A linear sum that goes
  // from 2.0 to 1.5 is refused, as the limit is 1.4.
  if (m > 0 && std::isfinite(fit_lin) && std::isfinite(fit_gam) && fit_lin < 0.7 * base_lin &&
      fit_gam < 0.7 * base_gam) {
    return CameraLook{colour.matrix, colour.hue_sat, *tone};
  }
  return std::nullopt;
}

std::optional<CameraLook> fit_partial_look(const Rgb32f& proxy, const Rgb32f& jpeg,
                                           const ToneCheck& check) {
  // The first pass uses all pixels, the second only those away from edges, where a slight
  // misalignment of the proxies does less harm. A failed test moves on to the next pass, and the
  // first look that passes is returned.
  for (const bool away : {false, true}) {
    const float ratio = 3.0f;
    const auto collected = collect_pairs(proxy, jpeg, 0.005f, away, ratio, false);
    if (!collected) continue;
    const auto& fit = collected->fit;
    const std::size_t n = fit.size();
    std::vector<double> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
      a[i] = luminance(fit[i].raw);
      b[i] = luminance(fit[i].jpeg);
    }
    const auto ra = pairs::ranks(std::move(a)), rb = pairs::ranks(std::move(b));
    // The mean of the ranks 0 to n - 1, 127.5 for 256 pairs. The correlation below divides by the
    // raw ranks' spread alone, which equals the JPEG's when both lists are permutations of those
    // ranks.
    const double mid = (static_cast<double>(n) - 1.0) / 2.0;
    double num = 0.0, den = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      num += (ra[i] - mid) * (rb[i] - mid);
      den += (ra[i] - mid) * (ra[i] - mid);
    }
    const double r = den == 0.0 ? 0.0 : num / den;
    if (r < 0.5) {
      if (profiling()) {
        profile_line(base::format(
            "[profile] camera look partial: luminance rank correlation {:.3f}, not the same picture\n", r));
      }
      continue;
    }
    std::size_t coloured = 0;
    for (const SamplePair& p : fit) {
      const double spread = std::max({p.jpeg[0], p.jpeg[1], p.jpeg[2]}) -
                            std::min({p.jpeg[0], p.jpeg[1], p.jpeg[2]});
      if (spread > 0.05) ++coloured;
    }
    Mat3 d = Mat3::identity();
    // collect_pairs ran with a spread limit of only 0.005, so colour is counted again at 0.05
    // before a matrix is tried. If too few pairs reach it or fit_matrix declines, d stays the
    // identity.
    if (coloured >= n / 20) {
      if (const auto m = fit_matrix(fit)) {
        // Halfway to the identity: a diagonal entry of 1.6 becomes 1.3 and an off-diagonal -0.4
        // becomes -0.2.
        for (std::size_t k = 0; k < 9; ++k) d.m[k] = Mat3::identity().m[k] + 0.5 * (m->m[k] - Mat3::identity().m[k]);
      }
    }
    auto tone = fit_tone(modelled_luminance_pairs(fit, d, nullptr));
    tone = refit_toe(std::move(tone), tone_records(proxy, jpeg, d, nullptr, away, ratio), false);
    if (!tone) continue;
    if (auto chroma = fit_chroma_curve(collected->all, CameraLook{d, std::nullopt, *tone})) {
      tone = std::move(chroma);
    }
    const ToneLut lf = tone_table(*tone);
    const ToneLut& lb = fallback_table();
    // A curve whose knots span less than a factor of 1.5, say 0.2 to 0.28, says little about
    // brighter tones, so it is tested on the separate bright pairs. With no check pairs both sums
    // are zero and the curve passes.
    if (tone->knots[31][0] < 1.5f * tone->knots[0][0]) {
      // The check renders with the DRO-off form of the tone when the flag is set; the look that is
      // returned keeps the tone itself.
      const ToneLut ln = tone_table(check.dro_off ? dro_off_tone(*tone) : *tone);
      double en = 0.0, eb = 0.0;
      for (const SamplePair& p : check.check_pairs) {
        const Rgb x = clamp_negative(multiply(d, p.raw));
        const Rgb on = tovira_develop::tone::apply_tone(x, ln);
        // The fallback gets the same matrix d here, so this comparison judges the curve alone; the
        // baseline further down leaves d out.
        const Rgb ob = tovira_develop::tone::apply_tone(x, lb);
        for (std::size_t k = 0; k < 3; ++k) {
          en += (on[k] - p.jpeg[k]) * (on[k] - p.jpeg[k]);
          eb += (ob[k] - p.jpeg[k]) * (ob[k] - p.jpeg[k]);
        }
      }
      if (!std::isfinite(en) || en > eb) {
        if (profiling()) {
          profile_line(base::format(
              "[profile] camera look: narrow tone curve renders the bright areas worse than the "
              "fallback ({:.3f} > {:.3f})\n",
              en, eb));
        }
        continue;
      }
    }
    double sb = 0.0, sf = 0.0, gb = 0.0, gf = 0.0;
    std::size_t held = 0;
    for (std::size_t i = 0; i < n; i += 3, ++held) {
      const Rgb ob = tovira_develop::tone::apply_tone(clamp_negative(fit[i].raw), lb);
      const Rgb of = tovira_develop::tone::apply_tone(clamp_negative(multiply(d, fit[i].raw)), lf);
      for (std::size_t k = 0; k < 3; ++k) {
        const double j = fit[i].jpeg[k];
        sb += (ob[k] - j) * (ob[k] - j);
        sf += (of[k] - j) * (of[k] - j);
        const double eb2 = display_encode(ob[k]) - display_encode(j), ef2 = display_encode(of[k]) - display_encode(j);
        gb += eb2 * eb2;
        gf += ef2 * ef2;
      }
    }
    const std::size_t channels = 3 * held;
    if (profiling()) {
      const bool chroma = std::any_of(tone->chroma.begin(), tone->chroma.end(),
                                      [](float c) { return c != 1.0f; });
      const double dn = static_cast<double>(std::max<std::size_t>(channels, 1));
      profile_line(base::format(
          "[profile] camera look partial (tone{}{}) holdout RMS {:.5f} -> {:.5f} ({} channels{})\n",
          chroma ? ", chroma" : "", d == Mat3::identity() ? "" : ", damped matrix", std::sqrt(sb / dn),
          std::sqrt(sf / dn), channels, away ? ", away from edges" : ""));
    }
    if (channels >= 1 && std::isfinite(sf) && std::isfinite(gf) && sf < 0.7 * sb && gf < 0.7 * gb) {
      return CameraLook{d, std::nullopt, *tone};
    }
  }
  return std::nullopt;
}

}  // namespace rawload::camera_preview
