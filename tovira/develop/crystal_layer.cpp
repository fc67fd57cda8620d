// Crystal kinds and their rasterisation into one periodic grain texture.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

#include "base/parallel.h"
#include "tovira/develop/crystal.h"
#include "base/saturate.h"

namespace tovira_develop::crystal {
namespace {

// Scatters random convex polygons over a square torus and counts, per texel, how many kinds cover
// it. build_layer takes the shapes from make_kinds, keeps those of one parity and renders the
// torus in bands. Each band derives its copies afresh from hashes of kind, cell and copy number,
// so bands share only read-only data and write separate texture rows. Within a band each kind is
// drawn into a one-bit plane, which is then added to the byte counts. sat_line serves a later
// stage, reading one interpolated line from a finished summed-area table.
constexpr double kTwoPi = 2.0 * std::numbers::pi;
// Rows per unit of parallel work. The band count in build_layer and the row range in render_band
// both follow from it.
constexpr std::uint64_t kBandRows = 64;

// The half offset keeps the result strictly between 0 and 1, so its logarithm is finite.
double uniform(std::uint32_t v) { return (static_cast<double>(v) + 0.5) * 0x1p-32; }

// Rounds towards minus infinity where plain division rounds towards zero: -5 / 16 gives -1 here,
// which leaves a remainder of 11 instead of -5.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Sets the bits a ... b (0 <= a, b < words * 64 is not required: words past the count are left).
void set_bits(std::uint64_t* row, std::uint64_t words, std::int64_t a, std::int64_t b) {
  if (a < 0) a = 0;
  if (a > b) return;
  auto first_word = static_cast<std::uint64_t>(a) / 64;
  const auto last_word = static_cast<std::uint64_t>(b) / 64;
  for (std::uint64_t wi = first_word; wi <= last_word && wi < words; ++wi) {
    const std::uint64_t lo = wi == first_word ? static_cast<std::uint64_t>(a) % 64 : 0;
    const std::uint64_t hi = wi == last_word ? static_cast<std::uint64_t>(b) % 64 : 63;
    // A shift by 64 is undefined, so a run that reaches bit 63 gets the full mask. For a = 60 and
    // b = 70, word 0 takes bits 60 to 63 and word 1 takes bits 0 to 6.
    const std::uint64_t upper = hi == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (hi + 1)) - 1;
    const std::uint64_t lower = (std::uint64_t{1} << lo) - 1;
    row[wi] |= upper & ~lower;
  }
}

// The kinds kept for one layer, with what the band renderer needs beside them.
struct PlacedKind {
  // Borrowed from the vector in build_layer, which must outlive the rendering and must not
  // reallocate.
  const CrystalKind* kind;
  std::uint32_t hash;        // placement stream of the kind
  std::uint64_t cells;       // c: cells per side
  double cell_side;          // v = T / c
  std::vector<double> cdf;   // cumulative Poisson table of the per-cell count
};

std::uint32_t kind_hash(const CrystalKind& k) {
  return mix3(mix(k.seed ^ 0x1b873593u) ^ mix(k.index ^ 0xcc9e2d51u));
}

// Each term follows from the previous one by a factor of mean / k. The table ends once almost all
// probability is covered, or after 511 entries.
std::vector<double> poisson_cdf(double mean) {
  std::vector<double> cdf;
  double term = std::exp(-mean);
  double sum = 0.0;
  for (std::uint64_t k = 0; k < 511; ++k) {
    if (k > 0) term *= mean / static_cast<double>(k);
    sum += term;
    cdf.push_back(sum);
    if (sum >= 0.999999999999) break;
  }
  return cdf;
}

// Returns the first count whose cumulative value exceeds u. For a mean of 1 the table starts
// 0.368, 0.736, so u = 0.5 gives 1. The cap catches a u beyond the last entry.
std::uint64_t poisson_count(const std::vector<double>& cdf, double u) {
  const auto it = std::upper_bound(cdf.begin(), cdf.end(), u);
  const auto k = static_cast<std::uint64_t>(it - cdf.begin());
  return std::min<std::uint64_t>(k, cdf.size() - 1);
}

// Draws one placed copy with its centre at (px, py) into the band's coverage plane.
void draw_copy(const CrystalKind& k, double px, double py, std::uint64_t period,
               std::uint64_t words, std::int64_t y0, std::int64_t y1, std::uint64_t* plane) {
  if (k.tables) {
    const KindTables& t = *k.tables;
    // The centre is rounded to a sixteenth of a texel and split into a whole texel and a phase of
    // 0 to 15 per axis. x16 = -5 becomes texel -1 with phase 11, so the phase is a valid index for
    // negative positions too.
    const std::int64_t x16 = base::saturate_cast<std::int64_t>(std::floor(px * 16.0 + 0.5));
    const std::int64_t y16 = base::saturate_cast<std::int64_t>(std::floor(py * 16.0 + 0.5));
    const std::int64_t tx0 = floor_div(x16, 16);
    const std::int64_t ty0 = floor_div(y16, 16);
    const auto q = static_cast<std::uint64_t>(x16 - tx0 * 16);
    const auto p = static_cast<std::uint64_t>(y16 - ty0 * 16);
    const SpanRange rows = t.row_ranges[p];
    for (std::int64_t r = rows.first; r <= rows.last; ++r) {
      const std::int64_t y = ty0 + r;
      // Rows outside the band are skipped, not wrapped; render_band repeats the copy one period
      // away for the band that needs it.
      if (y < y0 || y >= y1) continue;
      const auto m = static_cast<std::uint64_t>(r - rows.first);
      const std::uint64_t phase = p * 16 + q;
      std::uint64_t* row = plane + static_cast<std::uint64_t>(y - y0) * words;
      const std::int64_t start = tx0 + t.extents[phase].first;
      if (!t.masks.empty() && start >= 0 && start + 64 <= static_cast<std::int64_t>(period)) {
        // One shifted word; the run cannot cross the torus edge here.
        const std::uint64_t word = t.masks[phase * t.rows + m];
        const auto wi = static_cast<std::uint64_t>(start) / 64;
        const auto sh = static_cast<std::uint64_t>(start) % 64;
        row[wi] |= word << sh;
        // A zero shift has no spill, and shifting right by 64 would be undefined.
        if (sh != 0 && wi + 1 < words) row[wi + 1] |= word >> (64 - sh);
        continue;
      }
      const SpanRange s = t.spans[phase * t.rows + m];
      if (s.first > s.last) continue;
      set_span(row, words, period, tx0 + s.first, tx0 + s.last);
    }
    return;
  }
  const std::int64_t first_row = std::max(base::saturate_cast<std::int64_t>(std::ceil(py + k.ymin - 0.5)), y0);
  const std::int64_t last_row = std::min(base::saturate_cast<std::int64_t>(std::floor(py + k.ymax - 0.5)), y1 - 1);
  for (std::int64_t y = first_row; y <= last_row; ++y) {
    const double yc = static_cast<double>(y) + 0.5 - py;
    // A texel is covered when its centre lies inside the polygon. Edges at 2.3 and 5.4 give texels
    // 2 to 4, whose centres run from 2.5 to 4.5.
    const std::int64_t a = base::saturate_cast<std::int64_t>(std::ceil(px + k.left_at(yc) - 0.5));
    const std::int64_t b = base::saturate_cast<std::int64_t>(std::floor(px + k.right_at(yc) - 0.5));
    if (a > b) continue;
    set_span(plane + static_cast<std::uint64_t>(y - y0) * words, words, period, a, b);
  }
}

void render_band(const std::vector<PlacedKind>& kinds, std::uint64_t period, std::uint64_t words,
                 std::uint64_t band, std::uint8_t* texture) {
  const auto y0 = static_cast<std::int64_t>(band * kBandRows);
  const auto y1 = static_cast<std::int64_t>(std::min<std::uint64_t>(period, (band + 1) * kBandRows));
  const auto rows = static_cast<std::uint64_t>(y1 - y0);
  std::vector<std::uint64_t> plane(rows * words);
  const std::uint64_t tail_bits = period % 64;
  // Clears the bits past the period in the last word. The counting loop below turns every set bit
  // into a write, so a stray one would land in the next texture row or beyond the texture.
  const std::uint64_t tail_mask =
      tail_bits == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << tail_bits) - 1;
  for (const PlacedKind& pk : kinds) {
    const CrystalKind& k = *pk.kind;
    // The plane starts empty for each kind, so overlapping copies of one kind add 1 to a texel,
    // not one per copy.
    std::fill(plane.begin(), plane.end(), 0);
    if (2.0 * k.radius < 1.5) {
      // Too small to draw as polygons: every texel is covered with probability one half.
      for (std::uint64_t r = 0; r < rows; ++r) {
        const auto y = static_cast<std::uint32_t>(y0) + static_cast<std::uint32_t>(r);
        for (std::uint64_t wi = 0; wi < words; ++wi) {
          // Each 64-bit word takes two consecutive counter values, one per 32-bit half. The
          // counter uses the torus row, not the row in the band, so the noise does not depend on
          // how bands are cut.
          const std::uint32_t cell = y * static_cast<std::uint32_t>(words) * 2u +
                                     static_cast<std::uint32_t>(wi) * 2u;
          const std::uint32_t lo = mix3(pk.hash ^ mix(cell ^ 0x165667b1u));
          const std::uint32_t hi = mix3(pk.hash ^ mix((cell + 1u) ^ 0x165667b1u));
          std::uint64_t bits = (std::uint64_t{hi} << 32) | lo;
          if (wi + 1 == words) bits &= tail_mask;
          plane[r * words + wi] = bits;
        }
      }
    } else {
      const double v = pk.cell_side;
      const auto c = static_cast<std::int64_t>(pk.cells);
      // Takes in every cell row whose copies could reach the band. The extra texel leaves room for
      // rounding of the centre.
      const std::int64_t first_cell =
          base::saturate_cast<std::int64_t>(std::floor((static_cast<double>(y0) - k.radius - 1.0) / v));
      const std::int64_t last_cell =
          base::saturate_cast<std::int64_t>(std::floor((static_cast<double>(y1) + k.radius + 1.0) / v));
      for (std::int64_t cr = first_cell; cr <= last_cell; ++cr) {
        // Cell rows outside the torus reuse the hashes of their wrapped row, and the copies move
        // by whole periods. With c = 4, row -1 becomes row 3 shifted by -period, so a crystal cut
        // at the bottom edge continues at the top.
        const std::int64_t cy = ((cr % c) + c) % c;
        const double shift = static_cast<double>((cr - cy) / c) * static_cast<double>(period);
        for (std::int64_t cx = 0; cx < c; ++cx) {
          const auto cell = static_cast<std::uint32_t>(cy * c + cx);
          // Depends on kind and wrapped cell alone, so neighbouring bands that visit this cell
          // draw identical copies.
          const std::uint32_t ch = mix3(pk.hash ^ mix(cell ^ 0x85ebca77u));
          const std::uint64_t n = poisson_count(pk.cdf, uniform(ch));
          for (std::uint64_t i = 0; i < n; ++i) {
            const auto salt = static_cast<std::uint32_t>(2 * i);
            const double ux = uniform(mix3(ch ^ mix(salt ^ 0x27d4eb2fu)));
            const double uy = uniform(mix3(ch ^ mix((salt + 1u) ^ 0x27d4eb2fu)));
            const double px = (static_cast<double>(cx) + ux) * v;
            const double py = (static_cast<double>(cy) + uy) * v + shift;
            draw_copy(k, px, py, period, words, y0, y1, plane.data());
          }
        }
      }
    }
    for (std::uint64_t r = 0; r < rows; ++r) {
      std::uint8_t* out = texture + (static_cast<std::uint64_t>(y0) + r) * period;
      for (std::uint64_t wi = 0; wi < words; ++wi) {
        std::uint64_t bits = plane[r * words + wi];
        while (bits != 0) {
          const auto b = static_cast<std::uint64_t>(std::countr_zero(bits));
          ++out[wi * 64 + b];
          // Clears the lowest set bit, so the loop runs once per covered texel. A kind adds at
          // most 1 to a texel, so a byte suffices as long as a layer has no more than 255 kinds.
          bits &= bits - 1;
        }
      }
    }
  }
}

}  // namespace

// Each step can be undone, so distinct inputs give distinct outputs; zero maps to zero. Changing a
// constant here or in mix3 changes the grain of every seed.
std::uint32_t mix(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

std::uint32_t mix3(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x9c2d0d6fu;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

// Rational approximation of the normal quantile, with one formula for the middle and one for the
// tails. p must lie strictly between 0 and 1, since the tails take a logarithm; make_kinds clamps
// it first.
double inverse_normal(double p) {
  static constexpr double a[] = {-39.69683028665376, 220.9460984245205, -275.9285104469687,
                                 138.3577518672690,  -30.66479806614716, 2.506628277459239};
  static constexpr double b[] = {-54.47609879822406, 161.5858368580409, -155.6989798598866,
                                 66.80131188771972, -13.28068155288572};
  static constexpr double c[] = {-0.007784894002430293, -0.3223964580411365, -2.400758277161838,
                                 -2.549732539343734,    4.374664141464968,   2.938163982698783};
  static constexpr double d[] = {0.007784695709041462, 0.3224671290700398, 2.445134137142996,
                                 3.754408661907416};
  constexpr double low = 0.02425;
  constexpr double high = 1.0 - low;
  if (p < low) {
    const double q = std::sqrt(-2.0 * std::log(p));
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  }
  if (p > high) {
    const double q = std::sqrt(-2.0 * std::log(1.0 - p));
    // The upper tail mirrors the lower one with the sign reversed.
    return -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  }
  const double q = p - 0.5;
  const double r = q * q;
  return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
         (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
}

// The polygon is convex, so its left border at height y is the rightmost of its left edge lines.
// Outside ymin to ymax the result is no longer a border of the shape.
double CrystalKind::left_at(double y) const {
  double v = -std::numeric_limits<double>::infinity();
  for (int i = 0; i < left_count; ++i) v = std::max(v, left[i].intercept + left[i].slope * y);
  return v;
}

double CrystalKind::right_at(double y) const {
  double v = std::numeric_limits<double>::infinity();
  for (int i = 0; i < right_count; ++i) v = std::min(v, right[i].intercept + right[i].slope * y);
  return v;
}

CrystalKind make_kind(std::uint32_t seed, std::uint32_t index, double radius, int sides,
                      double rotation) {
  CrystalKind k;
  k.seed = seed;
  k.index = index;
  k.radius = radius;
  k.sides = sides;
  k.rotation = rotation;
  const double s = sides;
  const double area = std::sin(kTwoPi / s) * (s * 0.5 * radius * radius);
  // Random copies at this density cover a point with probability 1 - exp(-ln 2) = one half, the
  // same share that render_band gives kinds too small to draw.
  k.density = std::numbers::ln2 / std::max(area, 1e-9);
  k.ymin = std::numeric_limits<double>::infinity();
  k.ymax = -std::numeric_limits<double>::infinity();
  for (int i = 0; i < sides; ++i) {
    const double t0 = i * kTwoPi / s + rotation;
    const double t1 = (i + 1) * kTwoPi / s + rotation;
    const double yk = radius * std::sin(t0);
    k.ymin = std::min(k.ymin, yk);
    k.ymax = std::max(k.ymax, yk);
    const double dy = radius * std::sin(t1) - yk;
    // A horizontal edge has no x as a function of y, and ymin and ymax already bound the shape
    // there.
    if (std::fabs(dy) < 1e-12) continue;
    const double slope = (radius * std::cos(t1) - radius * std::cos(t0)) / dy;
    const EdgeLine e{radius * std::cos(t0) - yk * slope, slope};
    // The corners run with rising angle, so edges with growing y lie on the right and the others
    // on the left.
    if (dy > 0) {
      if (k.right_count < 8) k.right[k.right_count++] = e;
    } else if (k.left_count < 8) {
      k.left[k.left_count++] = e;
    }
  }
  // Smaller kinds are drawn as noise and larger ones straight from their edge lines, so neither
  // needs tables. The lower limit matches the tests in render_band and build_layer.
  if (!(radius <= 16.0 && 2.0 * radius >= 1.5)) return k;

  KindTables t;
  t.row_ranges.resize(16);
  for (int p = 0; p < 16; ++p) {
    const double ph = p / 16.0;
    const std::int32_t first = base::saturate_cast<std::int32_t>(std::ceil(k.ymin + ph - 0.5));
    const std::int32_t last = base::saturate_cast<std::int32_t>(std::floor(k.ymax + ph - 0.5));
    t.row_ranges[p] = {first, last};
    const std::int64_t count = std::int64_t{last} - first + 1;
    if (count > 0) t.rows = std::max<std::uint64_t>(t.rows, static_cast<std::uint64_t>(count));
  }
  const std::uint64_t n = t.rows;
  // One span for each of 16 x 16 centre phases and each row, indexed by (p * 16 + q) * n + m.
  // draw_copy relies on this layout for spans and masks alike.
  t.spans.assign(256 * n, SpanRange{});
  for (std::uint64_t p = 0; p < 16; ++p) {
    const SpanRange rr = t.row_ranges[p];
    const std::int64_t count = std::max<std::int64_t>(std::int64_t{rr.last} - rr.first + 1, 0);
    for (std::int64_t m = 0; m < count; ++m) {
      const double y = static_cast<double>(rr.first + m) + 0.5 - static_cast<double>(p) / 16.0;
      const double l = k.left_at(y);
      const double r = k.right_at(y);
      for (std::uint64_t q = 0; q < 16; ++q) {
        const double ph = static_cast<double>(q) / 16.0;
        t.spans[(p * 16 + q) * n + static_cast<std::uint64_t>(m)] = {
            base::saturate_cast<std::int32_t>(std::ceil(l + ph - 0.5)), base::saturate_cast<std::int32_t>(std::floor(r + ph - 0.5))};
      }
    }
  }
  t.extents.assign(256, SpanRange{});
  bool all_narrow = true;
  for (std::uint64_t ph = 0; ph < 256; ++ph) {
    bool any = false;
    SpanRange e{};
    for (std::uint64_t m = 0; m < n; ++m) {
      const SpanRange s = t.spans[ph * n + m];
      if (s.first > s.last) continue;
      e = any ? SpanRange{std::min(e.first, s.first), std::max(e.last, s.last)} : s;
      any = true;
    }
    t.extents[ph] = e;
    if (std::int64_t{e.last} - e.first >= 64) all_narrow = false;
  }
  if (all_narrow) {
    t.masks.assign(256 * n, 0);
    for (std::uint64_t ph = 0; ph < 256; ++ph) {
      // Bit 0 stands for the leftmost column of the whole phase, not of the single row, so
      // draw_copy can use one start position for every row.
      const std::int64_t lf = t.extents[ph].first;
      for (std::uint64_t m = 0; m < n; ++m) {
        const SpanRange s = t.spans[ph * n + m];
        if (s.first > s.last || s.last - lf >= 64) continue;
        std::uint64_t word = 0;
        for (std::int64_t bit = s.first - lf; bit <= s.last - lf; ++bit) word |= std::uint64_t{1} << bit;
        t.masks[ph * n + m] = word;
      }
    }
  }
  k.tables = std::move(t);
  return k;
}

std::vector<CrystalKind> make_kinds(std::uint32_t seed, const CrystalParams& params) {
  const std::uint64_t n = std::max<std::uint64_t>(params.count, 1);
  const double size = std::max(params.size, 0.05);
  const std::uint32_t h = mix(seed ^ 0x9e3779b9u);
  std::vector<std::pair<std::uint32_t, std::uint64_t>> keys(n);
  // Sorting hashed keys yields a seeded shuffle of 0 to n - 1, so each kind gets a rank of its
  // own.
  for (std::uint64_t l = 0; l < n; ++l)
    keys[l] = {mix3(mix(static_cast<std::uint32_t>(l) ^ h) ^ 0xd3a693adu), l};
  std::sort(keys.begin(), keys.end());
  std::vector<std::uint64_t> rank(n);
  for (std::uint64_t r = 0; r < n; ++r) rank[keys[r].second] = r;

  std::vector<CrystalKind> kinds;
  kinds.reserve(n);
  for (std::uint64_t u = 0; u < n; ++u) {
    const std::uint32_t h1 = mix(h ^ static_cast<std::uint32_t>(u));
    // Ranks become evenly spaced quantiles: n = 4 gives 0.125, 0.375, 0.625 and 0.875. The set of
    // radii thus depends on the parameters alone, and the seed decides which kind gets which
    // radius.
    const double p = std::clamp((static_cast<double>(rank[u]) + 0.5) / static_cast<double>(n),
                                1e-12, 0.999999999999);
    const double z = inverse_normal(p);
    const double radius = std::exp(std::clamp(z, -2.5, 2.5) * params.spread) * size;
    const double u1 = uniform(mix(mix(h1 ^ 0x85ebca6bu) ^ 0xc88a0c11u));
    const double u2 = uniform(mix(mix(h1 ^ 0x0bd794d6u) ^ 0xc88a0c11u));
    const double g = std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
    // g is a standard normal value from two uniform ones. A g of 0 rounds 4.5 up to 5 sides, and
    // -3 ends at the minimum of 3. The upper limit of 8 fits the edge arrays filled in make_kind.
    const auto sides = static_cast<int>(std::clamp<std::int64_t>(base::saturate_cast<std::int64_t>(std::round(g + 4.5)), 3, 8));
    const double rotation = kTwoPi * uniform(mix(mix(h1 ^ 0x91c35f41u) ^ 0xc88a0c11u));
    kinds.push_back(make_kind(seed, static_cast<std::uint32_t>(u), radius, sides, rotation));
  }
  return kinds;
}

std::vector<std::uint8_t> build_layer(bool parity, std::uint64_t w, std::uint32_t seed,
                                      const CrystalParams& params) {
  const std::vector<CrystalKind> kinds = make_kinds(seed, params);
  std::vector<PlacedKind> kept;
  for (const CrystalKind& k : kinds) {
    // Both layers start from the same list of kinds, and parity deals them out, so no kind appears
    // in both.
    if ((k.index % 2 == 1) != parity) continue;
    PlacedKind pk{&k, kind_hash(k), 1, static_cast<double>(w), {}};
    if (2.0 * k.radius >= 1.5) {
      // Cells are at least 16 texels and two diameters wide, and a whole number of them fills the
      // torus so that the grid wraps without a seam. With w = 1024, an octagon of radius 8 gets 32
      // cells of side 32 and a mean of 0.00383 * 1024 = 3.92 copies per cell.
      const double cells = std::floor(static_cast<double>(w) / std::max(4.0 * k.radius, 16.0));
      pk.cells = std::clamp<std::uint64_t>(base::saturate_cast<std::uint64_t>(cells), 1, std::max<std::uint64_t>(w, 1));
      pk.cell_side = static_cast<double>(w) / static_cast<double>(pk.cells);
      pk.cdf = poisson_cdf(k.density * pk.cell_side * pk.cell_side);
    }
    kept.push_back(std::move(pk));
  }
  std::vector<std::uint8_t> texture(w * w, 0);
  if (w == 0) return texture;
  const std::uint64_t words = (w + 63) / 64;
  // Rounded up, so a w of 100 gives one band of 64 rows and one of 36.
  const std::uint64_t bands = (w + kBandRows - 1) / kBandRows;
  base::parallel::for_each(bands, [&](std::size_t b) {
    render_band(kept, w, words, b, texture.data());
  });
  return texture;
}

void set_span(std::uint64_t* row, std::uint64_t words, std::uint64_t period, std::int64_t first,
              std::int64_t last) {
  if (period == 0 || first > last) return;
  const auto p = static_cast<std::int64_t>(period);
  if (first >= 0 && last < p) {
    set_bits(row, words, first, last);
  } else if (last - first + 1 >= p) {
    // A run at least one period long covers the whole row, wherever it starts.
    set_bits(row, words, 0, p - 1);
  } else {
    // One shift is enough only for runs that start less than a period outside the row. With period
    // 100, the run -3 to 4 becomes 97 to 104 and is set as 97 to 99 and 0 to 4.
    if (first < 0) {
      first += p;
      last += p;
    } else if (first >= p) {
      first -= p;
      last -= p;
    }
    if (last >= p) {
      set_bits(row, words, first, p - 1);
      set_bits(row, words, 0, last - p);
    } else {
      set_bits(row, words, std::max<std::int64_t>(first, 0), last);
    }
  }
}

// Returns a + 1 prefix sums, interpolated between two neighbouring table rows, or between columns
// when along_rows is false. With a = 100, position 102.25 wraps to 2.25 and reads a quarter of the
// way from row 2 to row 3.
void sat_line(std::span<const float> table, std::uint64_t a, bool along_rows, float position,
              std::vector<double>& out) {
  out.clear();
  const float fa = static_cast<float>(a);
  const bool wrapped = position >= fa;
  float x = wrapped ? position - fa : position;
  x = std::max(x, 0.0f);
  x = std::min(fa, x);
  // Stopping at a - 1 keeps j + 1 inside the table; position a itself would then be read as j = a
  // - 1 with f = 1.
  const std::uint64_t j =
      std::min<std::uint64_t>(base::saturate_cast<std::uint64_t>(std::floor(static_cast<double>(x))), a == 0 ? 0 : a - 1);
  const double f = static_cast<double>(x) - static_cast<double>(j);
  const std::uint64_t stride = a + 1;
  const auto at = [&](std::uint64_t row, std::uint64_t col) -> double {
    const std::uint64_t i = row * stride + col;
    return row <= a && col <= a && i < table.size() ? static_cast<double>(table[i]) : 0.0;
  };
  out.reserve(stride);
  for (std::uint64_t i = 0; i <= a; ++i) {
    double v;
    if (along_rows) {
      v = (at(j + 1, i) - at(j, i)) * f + at(j, i);
      // A wrapped position has passed one full period, so the table's last row is added to keep
      // the sums growing across the seam.
      if (wrapped) v += at(a, i);
    } else {
      v = (at(i, j + 1) - at(i, j)) * f + at(i, j);
      if (wrapped) v += at(i, a);
    }
    out.push_back(v);
  }
}

}  // namespace tovira_develop::crystal
