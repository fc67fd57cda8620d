/*
 * Turns scene and display luminance pairs into a 32-knot tone curve, and decides whether a refit
 * of the shadows should replace a curve already held. Both fits cut the data into 32 slices of
 * nearly equal count, take a middle value from each, and pass the knots through the same steepness
 * repair before the curve is built. The repair needs the original pairs too, to choose between two
 * ways of flattening a segment. The toe refit runs the same fit on part of the records and scores
 * it on the rest.
 */
#include "rawload/camera_preview/tone_fit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "base/format.h"
#include "base/parallel.h"

namespace rawload::camera_preview {
namespace {

// Gives each of the 32 slices at least four pairs, so no slice is empty when its middle is read.
constexpr std::size_t kMinPairs = 128;
constexpr double kSteep = 4.0;

bool usable(std::span<const TonePair> pairs) {
  if (pairs.size() < kMinPairs) return false;
  for (const TonePair& p : pairs) {
    if (!(std::isfinite(p.scene) && p.scene > 0.0) || !std::isfinite(p.display)) return false;
  }
  return true;
}

// The offset keeps the logarithm finite at display 0 and damps the slope near black; from_log_y
// takes it off again.
double log_y(float y) { return std::log(static_cast<double>(y) + 0.002); }
double log_x(float x) { return std::log(static_cast<double>(x)); }

// Slope in log-log space: at 4, doubling the scene value multiplies display + 0.002 by 16. Two
// knots with equal scene values divide by zero, giving an infinity or, with equal display values
// as well, NaN.
double elasticity(const Knots& k, std::size_t i, std::size_t j) {
  return (log_y(k[j][1]) - log_y(k[i][1])) / (log_x(k[j][0]) - log_x(k[i][0]));
}

float from_log_y(double l) { return static_cast<float>(std::max(std::exp(l) - 0.002, 0.0)); }

double abs_error(const Knots& knots, std::span<const TonePair> pairs) {
  const auto tone = CameraTone::from_knots(knots);
  // Knots that form no curve count as infinitely bad, so the other candidate can win.
  if (!tone) return std::numeric_limits<double>::infinity();
  double sum = 0.0;
  for (const TonePair& p : pairs) {
    sum += std::abs(static_cast<double>(tone->eval(static_cast<float>(p.scene))) - p.display);
  }
  return sum;
}

std::string index_list(const Knots& before, const Knots& after) {
  std::string out = "[";
  for (std::size_t i = 0; i < 32; ++i) {
    if (before[i][1] == after[i][1]) continue;
    if (out.size() > 1) out += ", ";
    out += std::to_string(i);
  }
  return out + "]";
}

std::optional<CameraTone> finish_fit(Knots knots, std::span<const TonePair> pairs) {
  if (knots[0][0] * 1.2f > knots[31][0]) return std::nullopt;
  const auto repaired = limit_elasticity(knots, pairs);
  if (!repaired) return std::nullopt;
  return CameraTone::from_knots(*repaired);
}

}  // namespace

std::optional<CameraTone> fit_tone(std::vector<TonePair> pairs) {
  if (!usable(pairs)) return std::nullopt;
  const std::size_t n = pairs.size();
  std::vector<double> xs(n), ds(n);
  for (std::size_t i = 0; i < n; ++i) {
    xs[i] = pairs[i].scene;
    ds[i] = pairs[i].display;
  }
  // The two sides are sorted apart, which drops the pairing between pixels: equal ranks are
  // matched instead, and the knots rise on both axes by construction. The pairs themselves stay
  // intact for the repair's error measure.
  base::parallel::join([&] { std::sort(xs.begin(), xs.end()); }, [&] { std::sort(ds.begin(), ds.end()); });
  Knots knots{};
  for (std::size_t k = 0; k < 32; ++k) {
    // Integer bounds spread the remainder over the slices: with n = 130, slice 15 is 60 .. 64 and
    // its middle is 62.
    const std::size_t lo = k * n / 32, hi = (k + 1) * n / 32;
    const std::size_t i = lo + (hi - lo) / 2;
    knots[k] = {static_cast<float>(xs[i]), static_cast<float>(ds[i])};
  }
  return finish_fit(knots, pairs);
}

std::optional<CameraTone> fit_tone_curve(bool conditional_median, std::span<const TonePair> pairs) {
  if (!conditional_median) return fit_tone(std::vector<TonePair>(pairs.begin(), pairs.end()));
  if (!usable(pairs)) return std::nullopt;
  std::vector<TonePair> sorted(pairs.begin(), pairs.end());
  pairs::sort_by_scene(sorted);
  const std::size_t n = sorted.size();
  Knots knots{};
  std::vector<double> scenes, displays;
  for (std::size_t k = 0; k < 32; ++k) {
    const std::size_t lo = k * n / 32, hi = (k + 1) * n / 32;
    scenes.clear();
    displays.clear();
    for (std::size_t i = lo; i < hi; ++i) {
      scenes.push_back(sorted[i].scene);
      displays.push_back(sorted[i].display);
    }
    std::sort(scenes.begin(), scenes.end());
    std::sort(displays.begin(), displays.end());
    const std::size_t m = hi - lo;
    knots[k] = {static_cast<float>(scenes[m / 2]), static_cast<float>(displays[m / 2])};
  }
  // Tested before the pooling, which changes display values only and so cannot alter the scene
  // range.
  if (knots[0][0] * 1.2f > knots[31][0]) return std::nullopt;
  // Pool adjacent violators (unit weights) so the display values never fall.
  struct Block {
    double mean;
    double weight;
    std::size_t count;
  };
  std::vector<Block> blocks;
  for (std::size_t k = 0; k < 32; ++k) {
    blocks.push_back({static_cast<double>(knots[k][1]), 1.0, 1});
    // A merge can pull the mean below the block before it, hence a loop. Display values 0.2, 0.5,
    // 0.3 pool the last two to 0.4 and stop, giving 0.2, 0.4, 0.4.
    while (blocks.size() >= 2 && blocks[blocks.size() - 2].mean > blocks.back().mean) {
      // Copied, since pop_back ends the life of the element that back() refers to.
      const Block top = blocks.back();
      blocks.pop_back();
      Block& below = blocks.back();
      const double w = below.weight + top.weight;
      below.mean = (below.mean * below.weight + top.mean * top.weight) / w;
      below.weight = w;
      below.count += top.count;
    }
  }
  std::size_t k = 0;
  for (const Block& b : blocks) {
    for (std::size_t i = 0; i < b.count; ++i) knots[k++][1] = static_cast<float>(b.mean);
  }
  const auto repaired = limit_elasticity(knots, pairs);
  if (!repaired) return std::nullopt;
  return CameraTone::from_knots(*repaired);
}

// Each pass mends the first segment that is too steep, then searches again from the start, because
// moving knots can steepen a neighbouring segment.
std::optional<Knots> limit_elasticity(const Knots& input, std::span<const TonePair> pairs) {
  Knots knots = input;
  for (int pass = 0; pass < 64; ++pass) {
    std::size_t k = 31;
    for (std::size_t i = 0; i < 31; ++i) {
      // NaN compares false, so a segment whose slope is undefined is left as it is.
      if (elasticity(knots, i, i + 1) > kSteep) {
        k = i;
        break;
      }
    }
    if (k == 31) return knots;
    const double a = log_y(knots[k][1]), b = log_x(knots[k][0]);
    const double a2 = log_y(knots[k + 1][1]), b2 = log_x(knots[k + 1][0]);

    std::size_t lo = k, hi = k + 1;
    double w = elasticity(knots, lo, hi);
    // Widens the span by a knot on each side, holding at the ends, until its mean slope is at most
    // 4 or it covers all knots; a NaN slope also stops it.
    while (w > kSteep && !(lo == 0 && hi == 31)) {
      lo = lo == 0 ? 0 : lo - 1;
      hi = std::min<std::size_t>(hi + 1, 31);
      w = elasticity(knots, lo, hi);
    }
    const bool touches_end = lo == 0 || hi == 31;
    // Past this point at least one candidate exists: a span clear of both ends has w <= 4 and
    // yields a line, one that touches an end yields a bend. The dereference of bend further down
    // relies on it.
    if (std::isnan(w) && !touches_end) return std::nullopt;

    std::optional<Knots> line;
    if (w <= kSteep) {
      Knots c = knots;
      const double base_y = log_y(knots[lo][1]), base_x = log_x(knots[lo][0]);
      // Only the inner knots move, onto the straight log-log line between lo and hi, whose slope
      // is w.
      for (std::size_t i = lo + 1; i < hi; ++i) {
        c[i][1] = from_log_y(base_y + (log_x(knots[i][0]) - base_x) * w);
      }
      line = c;
    }
    std::optional<Knots> bend;
    if (touches_end) {
      Knots c = knots;
      if (lo > 0) {
        for (std::size_t i = k + 1; i < 32; ++i) {
          // Caps the knots above the steep segment at a slope of 2 from its lower end: at twice
          // that scene value, display + 0.002 may at most quadruple.
          const double bound = a + 2.0 * (log_x(knots[i][0]) - b);
          if (std::isnan(bound)) continue;
          c[i][1] = from_log_y(std::min(log_y(knots[i][1]), bound));
        }
      } else {
        for (std::size_t i = 0; i <= k; ++i) {
          // Lifts the knots below to a slope of 2 back from the upper end: if that end displays
          // 0.398, a knot at half its scene value gets at least 0.4 / 4 - 0.002 = 0.098.
          const double bound = a2 - 2.0 * (b2 - log_x(knots[i][0]));
          if (std::isnan(bound)) continue;
          c[i][1] = from_log_y(std::max(log_y(knots[i][1]), bound));
        }
      }
      bend = c;
    }
    Knots chosen;
    if (line && bend) {
      // The line is kept on a tie.
      chosen = abs_error(*bend, pairs) < abs_error(*line, pairs) ? *bend : *line;
    } else {
      chosen = line ? *line : *bend;
    }
    if (profiling()) {
      profile_line(base::format("[profile] camera tone: elasticity {:.1f} at scene {:.4f}, knots {} moved\n",
                                elasticity(knots, k, k + 1), knots[k][0],
                                index_list(knots, chosen)));
    }
    // An unchanged set of knots would repeat the same pass until the limit.
    if (chosen == knots) return std::nullopt;
    knots = chosen;
  }
  return std::nullopt;
}

double luminance_rank_correlation(std::span<const SamplePair> list) {
  const std::size_t n = list.size();
  std::vector<double> u(n), v(n);
  for (std::size_t i = 0; i < n; ++i) {
    u[i] = luminance(list[i].raw);
    v[i] = luminance(list[i].jpeg);
  }
  const std::vector<double> ru = pairs::average_ranks(std::move(u));
  const std::vector<double> rv = pairs::average_ranks(std::move(v));
  // The mean of the ranks 0 .. n - 1, which averaging tied ranks leaves unchanged.
  const double c = (static_cast<double>(n) - 1.0) / 2.0;
  double suv = 0.0, suu = 0.0, svv = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = ru[i] - c, b = rv[i] - c;
    suv += a * b;
    suu += a * a;
    svv += b * b;
  }
  if (!(suu > 0.0 && svv > 0.0)) return 0.0;
  return suv / std::sqrt(suu * svv);
}

std::optional<CameraTone> refit_toe(std::optional<CameraTone> current,
                                    std::span<const ToneRecord> records, bool conditional_median) {
  std::size_t dark = 0;
  std::vector<SamplePair> held;
  for (const ToneRecord& r : records) {
    if (!(r.display < 0.015)) continue;
    ++dark;
    // A grey triple lets the rank correlation take these records; the error below reads channel 0
    // back.
    if (r.held_out) held.push_back({{r.scene, r.scene, r.scene}, {r.display, r.display, r.display}});
  }
  if (dark < 96 || held.size() < 32) return current;
  if (luminance_rank_correlation(held) < 0.5) return current;
  std::vector<TonePair> train;
  // Bright records train too, since the refit replaces the whole curve and not just its toe.
  for (const ToneRecord& r : records) {
    if (!r.held_out) train.push_back({r.scene, r.display});
  }
  auto toe = fit_tone_curve(conditional_median, train);
  if (!toe) return current;
  if (!current) return toe;
  const auto error = [&](const CameraTone& tone) {
    double e = 0.0;
    for (const SamplePair& p : held) {
      // Compared after the display gamma, not on the linear values.
      const double d = std::pow(static_cast<double>(tone.eval(static_cast<float>(p.raw[0]))),
                                kDisplayGamma) -
                       std::pow(p.jpeg[0], kDisplayGamma);
      e += d * d;
    }
    return e;
  };
  const double e_cur = error(*current), e_toe = error(*toe);
  if (profiling()) {
    profile_line(base::format("[profile] camera toe: {} dark pairs, held-out error {:.5f} -> {:.5f}\n",
                              dark, e_cur, e_toe));
  }
  // The refit must win by more than 1 %: against a current error of 0.0100 it needs less than
  // 0.0099. A NaN on either side keeps the current curve.
  if (std::isfinite(e_toe) && e_toe < 0.99 * e_cur) return toe;
  return current;
}

}  // namespace rawload::camera_preview
