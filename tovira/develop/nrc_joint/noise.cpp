// The noise model of the joint colour noise reduction: tiles, samples, the robust fit and its
// memo, the noise-normalised distance and the diffusion schedule.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>

#include "base/parallel.h"
#include "sandrel/raster/blur.h"
#include "tovira/develop/float_order.h"
#include "tovira/develop/nrc_joint/lanes.h"
#include "tovira/develop/nrc_joint/nrc_joint.h"
#include "base/saturate.h"

namespace tovira_develop {

// Brightness is clamped to [0, ymax] before the line is applied, so the variance stays flat past
// the brightest bin the fit kept and does not follow the slope on.
float JointNoise::var(std::size_t c, float y) const {
  // NaN operands of the minimum and maximum count as absent.
  const float v = alpha[c] * std::fmax(std::fmin(y, ymax[c]), 0.0f) + beta[c];
  // A NaN fails the comparison too and gives the floor, so the result is positive and distance()
  // can divide by a multiple of it.
  return v > 1e-14f ? v : 1e-14f;
}

}  // namespace tovira_develop

namespace tovira_develop::nrc_joint {
namespace {

// The median of a squared standard normal variable times 1.25: the variance of a pixel minus
// the mean of four independent neighbours, in units of the noise variance.
constexpr double kResidualMedian = 0.5686705000000001;
constexpr std::size_t kMinBin = 32;

// Hashes bit patterns in sequence, so the same samples in another order give another key. That is
// one reason the pieces' samples are joined in a fixed order.
std::uint64_t samples_hash(std::span<const NoiseSample> samples) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ static_cast<std::uint64_t>(samples.size());
  auto mix = [&h](float f) {
    h = std::rotl((h ^ std::bit_cast<std::uint32_t>(f)) * 0x100000001b3ULL, 5);
  };
  for (const NoiseSample& s : samples) {
    mix(s.brightness);
    for (const float q : s.squares) mix(q);
  }
  return h;
}

// Holds one result, that of the latest fit. The lock is taken for the lookup and for the store but
// not during the fit, so two threads may compute the same model side by side.
struct Memo {
  std::mutex lock;
  std::optional<std::pair<std::uint64_t, JointNoise>> last;
};

Memo& memo() {
  static Memo m;
  return m;
}

bool finite3(const float* p) {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

}  // namespace

std::array<float, 3> yuv(float r, float g, float b) {
  const float y = 0.0593f * b + (0.6780f * g + 0.2627f * r);
  // -0.0f == 0.0f holds, so either zero leaves as +0, while a NaN fails the test and passes
  // through. The kernels below repeat this and the order of the sum to give the same bits.
  auto plus_zero = [](float v) { return v == 0.0f ? 0.0f : v; };
  return {plus_zero(y), plus_zero(r - y), plus_zero(b - y)};
}

namespace {

// yuv() over a run of pixels, the zeros' signs as selects so that the loop vectorises; returns
// whether any value came out NaN (which the values in hand show at no cost, where a look over
// the run afterwards reads it all again).
[[gnu::target_clones("avx2", "default")]] bool yuv_kernel(const float* __restrict rgb,
                                                          std::size_t n, float* __restrict out) {
  unsigned nans = 0;
  for (std::size_t x = 0; x < n; ++x) {
    const float r = rgb[3 * x], g = rgb[3 * x + 1], b = rgb[3 * x + 2];
    const float y = 0.0593f * b + (0.6780f * g + 0.2627f * r);
    const float u = r - y, v = b - y;
    out[3 * x] = y == 0.0f ? 0.0f : y;
    out[3 * x + 1] = u == 0.0f ? 0.0f : u;
    out[3 * x + 2] = v == 0.0f ? 0.0f : v;
    // v != v is true for NaN alone. OR-ing flags instead of leaving early keeps the loop free of
    // branches.
    nans |= (y != y ? 1u : 0u) | (u != u ? 1u : 0u) | (v != v ? 1u : 0u);
  }
  return nans != 0;
}

[[gnu::target_clones("avx2", "default")]] bool yuv_planes_kernel(
    const float* __restrict rgb, std::size_t n, float* __restrict yo, float* __restrict uo,
    float* __restrict vo) {
  unsigned nans = 0;
  for (std::size_t x = 0; x < n; ++x) {
    const float r = rgb[3 * x], g = rgb[3 * x + 1], b = rgb[3 * x + 2];
    const float y = 0.0593f * b + (0.6780f * g + 0.2627f * r);
    const float u = r - y, v = b - y;
    yo[x] = y == 0.0f ? 0.0f : y;
    uo[x] = u == 0.0f ? 0.0f : u;
    vo[x] = v == 0.0f ? 0.0f : v;
    nans |= (y != y ? 1u : 0u) | (u != u ? 1u : 0u) | (v != v ? 1u : 0u);
  }
  return nans != 0;
}

}  // namespace

namespace lanes {

[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void split_row(
    const float* __restrict src, std::size_t w, float* __restrict a, float* __restrict b,
    float* __restrict c) {
  for (std::size_t x = 0; x < w; ++x) {
    a[x] = src[3 * x];
    b[x] = src[3 * x + 1];
    c[x] = src[3 * x + 2];
  }
}

// Counts n and from in pixels of three floats. Returns the first pixel of the first block at or
// after `from` that holds a NaN, not the NaN's own position, or n when there is none.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] std::size_t nan_block(
    const float* values, std::size_t n, std::size_t from) {
  // Whole blocks as one known count of values, which the compiler lays out in registers.
  for (; from + kNanBlock <= n; from += kNanBlock) {
    const float* const v = values + 3 * from;
    unsigned nans = 0;
    for (std::size_t i = 0; i < 3 * kNanBlock; ++i) nans |= v[i] != v[i] ? 1u : 0u;
    if (nans != 0) return from;
  }
  unsigned nans = 0;
  // The last, shorter block; with no pixels left the loop does not run and n is returned.
  for (std::size_t i = 3 * from; i < 3 * n; ++i) nans |= values[i] != values[i] ? 1u : 0u;
  return nans != 0 ? from : n;
}

}  // namespace lanes

// The fast kernel does the whole run, and when it reports a NaN the affected pixels are computed
// again by yuv(), so NaN results are the scalar form's. This reads rgb a second time, so out must
// not overlap it.
void yuv_run(const float* rgb, std::size_t n, float* out) {
  if (!yuv_kernel(rgb, n, out)) return;
  lanes::redo_nan_pixels(out, n, [&](std::size_t x) {
    const auto t = yuv(rgb[3 * x], rgb[3 * x + 1], rgb[3 * x + 2]);
    float* o = out + 3 * x;
    o[0] = t[0];
    o[1] = t[1];
    o[2] = t[2];
  });
}

void yuv_run_planes(const float* rgb, std::size_t n, float* y, float* u, float* v) {
  if (!yuv_planes_kernel(rgb, n, y, u, v)) return;
  for (std::size_t x = 0; x < n; ++x) {
    if (y[x] == y[x] && u[x] == u[x] && v[x] == v[x]) continue;
    const auto t = yuv(rgb[3 * x], rgb[3 * x + 1], rgb[3 * x + 2]);
    y[x] = t[0];
    u[x] = t[1];
    v[x] = t[2];
  }
}

std::vector<Tile> noise_tiles(std::uint64_t width, std::uint64_t height) {
  // Tiling needs more pixels than the 144 tiles of 128 x 128 hold together (2359296). The 256
  // minimum also keeps the unsigned width - 128 and height - 128 below from wrapping.
  const bool small = width < 256 || height < 256 ||
                     static_cast<double>(width) * static_cast<double>(height) < 2359297.0;
  if (small) return {Tile{0, 0, width, height}};
  std::vector<Tile> tiles;
  tiles.reserve(144);
  for (std::uint64_t i = 0; i < 144; ++i) {
    const double row = static_cast<double>(i / 12);
    const double column = static_cast<double>(i % 12);
    // Tile origins sit at the centres of 12 equal steps over the room left beside one tile. At
    // width 2000 the first is 0.5 * 1872 / 12 = 78 and the last 1794, whose tile ends at 1922,
    // inside the image.
    const double x = std::round((column + 0.5) * static_cast<double>(width - 128) / 12.0);
    const double y = std::round((row + 0.5) * static_cast<double>(height - 128) / 12.0);
    tiles.push_back({base::saturate_cast<std::uint64_t>(x), base::saturate_cast<std::uint64_t>(y), 128, 128});
  }
  return tiles;
}

namespace {

// The samples of an image whose pixel i has the Y, U, V at(i).
template <class At>
void collect_from(const At& at, std::size_t width, std::size_t height, std::uint64_t stride,
                  std::vector<NoiseSample>& samples) {
  // Below three pixels a side there is no inner pixel, and a stride of 0 would never advance the
  // loop.
  if (width < 3 || height < 3 || stride == 0) return;
  const std::size_t n = width * height;
  for (std::size_t index = 0; index < n; index += stride) {
    const std::size_t x = index % width;
    const std::size_t y = index / width;
    // On the border the distance d below would come out 0 and the pixel would be compared with
    // itself.
    if (x == 0 || y == 0 || x == width - 1 || y == height - 1) continue;
    const std::array<float, 3> c = at(index);
    bool finite = finite3(c.data());
    NoiseSample s;
    float brightness = 0.0f;
    for (std::size_t scale = 0; scale < 3; ++scale) {
      // The neighbours lie 1, 2 and 4 pixels away, pulled in to stay inside the image: two pixels
      // from the left edge the distances are 1, 2 and 2.
      const std::size_t d =
          std::min({std::size_t{1} << scale, x, y, width - 1 - x, height - 1 - y});
      const std::array<float, 3> l = at(index - d);
      const std::array<float, 3> r = at(index + d);
      const std::array<float, 3> u = at(index - d * width);
      const std::array<float, 3> dn = at(index + d * width);
      float m[3];
      for (std::size_t k = 0; k < 3; ++k) {
        float acc = 0.0f;
        acc = acc + 0.25f * l[k];
        acc = acc + 0.25f * r[k];
        acc = acc + 0.25f * u[k];
        acc = acc + 0.25f * dn[k];
        m[k] = acc;
        // The pixel minus the mean of its four neighbours: smooth content mostly cancels and noise
        // remains. The squares are stored by scale, then component, the layout fit_noise() reads.
        const float e = c[k] - acc;
        s.squares[scale * 3 + k] = e * e;
      }
      finite = finite && finite3(m);
      // Brightness is the mean of the neighbours' Y over the three scales. The pixel itself is
      // left out, so its own noise does not influence which brightness bin it lands in.
      brightness = brightness + m[0] / 3.0f;
    }
    if (!finite) continue;
    s.brightness = std::max(brightness, 0.0f);
    samples.push_back(s);
  }
}

}  // namespace

void collect_samples(std::span<const float> yuv, std::size_t width, std::size_t height,
                     std::uint64_t stride, std::vector<NoiseSample>& samples) {
  const auto at = [&yuv](std::size_t i) {
    return std::array<float, 3>{yuv[3 * i], yuv[3 * i + 1], yuv[3 * i + 2]};
  };
  collect_from(at, width, height, stride, samples);
}

// Converts pixels as they are looked up, so a sparse stride needs no Y, U, V copy of the image.
void collect_samples(const Rgb32f& image, std::uint64_t stride, std::vector<NoiseSample>& samples) {
  const float* p = image.data.data();
  const auto at = [p](std::size_t i) { return yuv(p[3 * i], p[3 * i + 1], p[3 * i + 2]); };
  collect_from(at, image.width, image.height, stride, samples);
}

// Rounds up to stay near 131072 samples at most, then makes the stride odd so that it does not
// keep hitting the same columns of an even width. 24000000 pixels give 184, then 185; 0 pixels
// give 1, which the sampling loop needs.
std::uint64_t piece_stride(std::uint64_t pixels) { return ((pixels + 131071) / 131072) | 1; }

void piece_samples(const Rgb32f& p, std::uint64_t stride, std::vector<NoiseSample>& samples) {
  if (p.width < 3 || p.height < 3) return;
  // Kept per thread so that later pieces reuse the memory. The resize fits it to this piece, and
  // the rows below then fill all of it.
  thread_local std::vector<float> t;
  t.resize(3 * p.width * p.height);
  for (std::size_t y = 0; y < p.height; ++y) {
    yuv_run(p.data.data() + 3 * y * p.width, p.width, t.data() + 3 * y * p.width);
  }
  collect_samples(t, p.width, p.height, stride, samples);
}

JointNoise fit_pieces(std::span<const std::vector<NoiseSample>> each) {
  std::vector<NoiseSample> samples;
  for (const std::vector<NoiseSample>& piece : each) samples.insert(samples.end(), piece.begin(), piece.end());
  if (samples.empty()) return JointNoise{};
  return fit_noise(samples);
}

// One stride from the total pixel count serves all the pieces, so they are sampled at the same
// density and larger pieces weigh more in the fit.
JointNoise estimate_noise(std::span<const Rgb32f> pieces) {
  std::uint64_t total = 0;
  for (const Rgb32f& p : pieces) total += p.width * p.height;
  const std::uint64_t stride = piece_stride(total);
  // Each piece's samples on a task of its own, then all of them in the pieces' order.
  std::vector<std::vector<NoiseSample>> each(pieces.size());
  // Each task writes just its own element of `each`, so no lock is needed.
  base::parallel::for_each(pieces.size(), [&](std::size_t i) { piece_samples(pieces[i], stride, each[i]); });
  return fit_pieces(each);
}

// Weighted least squares over the first `count` points (x, y, weight), returning {slope,
// intercept} with neither negative. Points (0, 1), (1, 2), (2, 3) of equal weight give {1, 1}.
std::array<double, 2> fit_line(std::span<const std::array<double, 3>> points, std::size_t count) {
  const std::span<const std::array<double, 3>> pts = points.first(std::min(count, points.size()));
  if (pts.empty()) return {0.0, 0.0};
  double sw = 0.0, swx = 0.0, swy = 0.0;
  for (const auto& [x, y, w] : pts) {
    sw += w;
    swx += w * x;
    swy += w * y;
  }
  // With all weights 0 the floor turns 0 / 0 into means of 0.
  const double m = std::max(sw, 1e-300);
  const double mx = swx / m;
  const double my = swy / m;
  double sxx = 0.0, sxy = 0.0;
  for (const auto& [x, y, w] : pts) {
    sxx += w * (x - mx) * (x - mx);
    sxy += w * (x - mx) * (y - my);
  }
  // sxx is 0 when all points share one x, where no slope can be found.
  if (sxx > 0.0) {
    const double slope = sxy / sxx;
    const double intercept = my - mx * slope;
    if (slope >= 0.0 && intercept >= 0.0) return {slope, intercept};
  }
  // The free line was unusable, so the two limits are tried: a line through the origin and a
  // constant, the smaller weighted error winning. Points (1, 1) and (2, 3) give slope 2 and
  // intercept -1, refused; then k = 7 / 5 = 1.4 with error 0.2 beats c = 2 with error 2, giving
  // {1.4, 0}.
  double t = 0.0, txy = 0.0;
  for (const auto& [x, y, w] : pts) {
    t += w * x * x;
    txy += w * x * y;
  }
  const double k = t > 0.0 ? std::max(txy / t, 0.0) : 0.0;
  const double c = std::max(my, 0.0);
  double e1 = 0.0, e2 = 0.0;
  for (const auto& [x, y, w] : pts) {
    e1 += w * (y - k * x) * (y - k * x);
    e2 += w * (y - c) * (y - c);
  }
  if (e1 < e2) return {k, 0.0};
  return {0.0, c};
}

// Sorts the samples by brightness, cuts them into bins, turns each bin's median square into a
// variance, and fits variance against brightness per component while playing down bins far above
// the line.
JointNoise fit_noise(std::span<const NoiseSample> samples) {
  const std::uint64_t hash = samples_hash(samples);
  {
    std::lock_guard guard(memo().lock);
    if (memo().last && memo().last->first == hash) return memo().last->second;
  }
  std::vector<NoiseSample> sorted(samples.begin(), samples.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const NoiseSample& a, const NoiseSample& b) {
    return total_order_key(a.brightness) < total_order_key(b.brightness);
  });
  const std::size_t n = sorted.size();
  // At most 16 bins of at least kMinBin samples. 600 samples give bins of 38: 15 full ones, and
  // the last 30 samples are dropped as too few. Under 32 samples there are no bins, and the
  // component keeps JointNoise's defaults.
  const std::size_t bin = std::max(kMinBin, (n + 15) / 16);
  // Per component, the bins (mean brightness, variance, size).
  std::array<std::vector<std::array<double, 3>>, 3> bins;
  std::vector<float> column;
  for (std::size_t start = 0; start < n; start += bin) {
    const std::size_t size = std::min(bin, n - start);
    if (size < kMinBin) break;
    double sum = 0.0;
    for (std::size_t i = start; i < start + size; ++i) sum += sorted[i].brightness;
    const double mean = sum / static_cast<double>(size);
    for (std::size_t c = 0; c < 3; ++c) {
      double v = 1e-14;
      for (std::size_t s = 0; s < 3; ++s) {
        // Refilled for each scale, because nth_element reorders it.
        column.clear();
        for (std::size_t i = start; i < start + size; ++i) {
          column.push_back(sorted[i].squares[s * 3 + c]);
        }
        const auto mid = column.begin() + static_cast<std::ptrdiff_t>(size / 2);
        std::nth_element(column.begin(), mid, column.end(), [](float a, float b) {
          return total_order_key(a) < total_order_key(b);
        });
        const double e = static_cast<double>(*mid) / kResidualMedian;
        // The largest of the three scales counts: noise shared by adjacent pixels shows little at
        // distance 1 and more at 2 or 4.
        if (e > v) v = e;
      }
      bins[c].push_back({mean, v, static_cast<double>(size)});
    }
  }
  JointNoise model;
  for (std::size_t c = 0; c < 3; ++c) {
    const auto& list = bins[c];
    if (list.empty()) continue;
    // The starting line comes from the darker half of the bins, which are in rising brightness: 8
    // of 15.
    auto [a, b] = fit_line(list, (list.size() + 1) / 2);
    float ymax = 0.0f;
    std::vector<std::array<double, 3>> kept;
    for (int pass = 0; pass < 4; ++pass) {
      kept.clear();
      double top = 0.0;
      for (const auto& [x, v, size] : list) {
        // How many times the line's variance the bin shows. Image detail raises it, so only high
        // ratios lose weight.
        const double r = v / std::max(a * x + b, 1e-14);
        // Full weight up to a ratio of 4, falling to none at 5, where the bin is left out.
        const double w0 = std::clamp(5.0 - r, 0.0, 1.0);
        if (!(w0 > 0.0)) continue;
        // Up to a ratio of 2 the factor is 1; beyond it falls with the fourth power. A ratio of 4
        // gives q = 0.5 and a sixteenth of the weight.
        const double q = 2.0 / std::max(r, 2.0);
        kept.push_back({x, v, w0 * size * (q * q * q * q)});
        top = kept.size() == 1 ? x : std::max(top, x);
      }
      // With no bin left, the line and ymax of the pass before stand.
      if (kept.empty()) continue;
      const auto line = fit_line(kept, kept.size());
      a = line[0];
      b = line[1];
      // The brightest bin kept in this pass becomes the limit at which var() stops following the
      // line.
      ymax = std::max(static_cast<float>(top), 0.0f);
    }
    model.alpha[c] = static_cast<float>(a);
    model.beta[c] = std::max(static_cast<float>(b), 1e-14f);
    model.ymax[c] = ymax;
  }
  model.tolerance = 1.0f;
  {
    std::lock_guard guard(memo().lock);
    memo().last = std::pair{hash, model};
  }
  return model;
}

// Sums over the components the squared difference beyond the noise variance, relative to that
// variance and a brightness allowance. With tolerance 1 and mean Y 0, a squared difference of 4v
// adds 3v / 3v = 1.
float distance(const std::array<float, 3>& p, const std::array<float, 3>& q, const JointNoise& m) {
  const float y = 0.5f * (p[0] + q[0]);
  // 2.5 % of the pair's mean brightness, so that bright pairs may differ more before they count as
  // distant.
  const float allow = 0.025f * std::max(y, 0.0f);
  const float allowance = allow * allow;
  float sum = 0.0f;
  for (std::size_t c = 0; c < 3; ++c) {
    const float v = m.var(c, y);
    const float d = p[c] - q[c];
    // A difference within one standard deviation of the noise adds nothing.
    const float excess = std::max(d * d - v, 0.0f);
    sum = sum + excess / (3.0f * m.tolerance * v + allowance);
  }
  return sum;
}

namespace {

using lanes::VarTerms;

// distance() over runs, pixel by pixel the same operations in the same order.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void distance_run(
    const float* __restrict ay, const float* __restrict au, const float* __restrict av,
    const float* __restrict by, const float* __restrict bu, const float* __restrict bv,
    const VarTerms& terms, std::size_t n, float* __restrict out) {
  const VarTerms k = terms;
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = lanes::distance_of(k, ay[i], au[i], av[i], by[i], bu[i], bv[i]);
  }
}

}  // namespace
// Works on the shortest of the seven spans and returns that length; anything in out past it is
// left untouched.
std::size_t distance(const PlaneRun& a, const PlaneRun& b, const JointNoise& m,
                     std::span<float> out) {
  const std::size_t n = std::min({a.y.size(), a.u.size(), a.v.size(), b.y.size(), b.u.size(),
                                  b.v.size(), out.size()});
  const VarTerms k = lanes::var_terms(m);
  distance_run(a.y.data(), a.u.data(), a.v.data(), b.y.data(), b.u.data(), b.v.data(), k, n,
               out.data());
  return n;
}

// Splits a blur of variance sigma squared into steps of doubling stride. Sigma 2 starts with v =
// 4: stride 1 at rate 0.25 leaves 3, stride 2 at 3 / 16 = 0.1875 leaves 0, and the schedule ends.
std::vector<Pass> diffusion_schedule(float sigma, std::uint64_t width, std::uint64_t height) {
  std::vector<Pass> passes;
  float v = sigma * sigma;
  const std::uint64_t longest = std::max(width, height);
  // Written as a negation so that a NaN sigma also gives no passes, as does a sigma under about
  // 0.1.
  if (!(v > 0.01f) || longest == 0) return passes;
  std::uint64_t d = 1;
  do {
    const float d2 = static_cast<float>(d) * static_cast<float>(d);
    // A three-tap pass at this rate adds a variance of 2 * rate * d2, and a step makes two per
    // axis, hence the 4. The cap keeps at least half of the weight on the centre pixel.
    const float rate = std::min(v / (4.0f * d2), 0.25f);
    passes.push_back({d, rate});
    v = v + d2 * (rate * -4.0f);
    // Saturates where doubling would wrap.
    d = d > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max()
                                                          : 2 * d;
  } while (v > 0.01f && d <= longest);
  return passes;
}

std::vector<float> gaussian_taps(float sigma) { return sandrel_raster::blur::taps(sigma); }

}  // namespace tovira_develop::nrc_joint
