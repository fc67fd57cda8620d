/*
 * Estimates how the red and blue planes are scaled about the centre relative to green, as one
 * radial slope each. estimate_ca first looks in a process-wide cache, by a key made from the
 * image's size and sampled pixels. On a miss, measure picks strong edges in green, finds the shift
 * along the radius that best matches each in red and blue, and passes these records to
 * fit_ca_slope. Pairs hold red first, then blue.
 */
#include "sandrel/pipeline/optics/ca.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <compare>
#include <cstddef>
#include <mutex>
#include <vector>

namespace sandrel_pipeline::optics {
namespace {

constexpr std::size_t kCacheEntries = 16;
constexpr int kCells = 24;
constexpr std::size_t kPerCell = 12;

struct CaEntry {
  std::uint64_t key;
  std::pair<double, double> scales;
};

struct CaCache {
  std::mutex lock;
  std::vector<CaEntry> entries;
};

CaCache& ca_cache() {
  static CaCache cache;
  return cache;
}

struct Candidate {
  std::size_t x;
  std::size_t y;
  float contrast;
};

// Bilinear read of a plane with integer pixel positions, clamped to the plane.
struct PlaneView {
  const std::vector<float>& v;
  std::size_t w;
  std::size_t h;

  float at(std::size_t x, std::size_t y) const { return v[y * w + x]; }

  double sample(double x, double y) const {
    x = std::clamp(x, 0.0, double(w - 1));
    y = std::clamp(y, 0.0, double(h - 1));
    const auto x0 = static_cast<std::size_t>(x);
    const auto y0 = static_cast<std::size_t>(y);
    // On the last column or row both neighbours are the same pixel, which keeps the read inside
    // the plane.
    const std::size_t x1 = std::min(x0 + 1, w - 1);
    const std::size_t y1 = std::min(y0 + 1, h - 1);
    const double fx = x - double(x0);
    const double fy = y - double(y0);
    const double top = (1.0 - fx) * at(x0, y0) + fx * at(x1, y0);
    const double bottom = (1.0 - fx) * at(x0, y1) + fx * at(x1, y1);
    return (1.0 - fy) * top + fy * bottom;
  }
};

// Mean and standard deviation (over the count) of n values.
template <class Get>
std::pair<double, double> mean_sd(std::size_t n, Get get) {
  // get runs twice for each index and must give the same value both times; n must not be 0.
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += get(i);
  const double mean = sum / double(n);
  double sq = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = get(i) - mean;
    sq += d * d;
  }
  return {mean, std::sqrt(sq / double(n))};
}

// Weighted least squares for shift = a * radius, with no constant term, so the shift at the centre
// is 0. Records of weight 1 at radius 100, shift 0.1 and radius 200, shift 0.2 give 50 / 50000 =
// 0.001. A null keep uses every record.
double slope_through_origin(std::span<const CaRecord> records, const std::vector<bool>* keep) {
  double num = 0.0;
  double den = 0.0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (keep && !(*keep)[i]) continue;
    const CaRecord& r = records[i];
    num += r.weight * r.radius * r.shift;
    den += r.weight * r.radius * r.radius;
  }
  return den > 0.0 ? num / den : 0.0;
}

std::pair<double, double> measure(const sandrel_raster::Rgb32f& image) {
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  // Also keeps h - 6 and w - 6 below from wrapping, as the sizes are unsigned.
  if (w < 32 || h < 32) return {0.0, 0.0};
  const std::size_t n = w * h;
  std::array<std::vector<float>, 3> planes;
  for (auto& p : planes) p.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < 3; ++c) planes[c][i] = image.data[3 * i + c];
  }
  const PlaneView red{planes[0], w, h};
  const PlaneView green{planes[1], w, h};
  const PlaneView blue{planes[2], w, h};

  const double cx = double(w) / 2.0;
  const double cy = double(h) / 2.0;
  const double min_rho = 0.1 * std::hypot(double(w), double(h));
  std::vector<std::vector<Candidate>> cells(kCells * kCells);
  for (std::size_t y = 6; y < h - 6; y += 2) {
    for (std::size_t x = 6; x < w - 6; x += 2) {
      const float gx = green.at(x + 1, y) - green.at(x - 1, y);
      const float gy = green.at(x, y + 1) - green.at(x, y - 1);
      const float g = std::hypot(gx, gy);
      const float around =
          green.at(x + 1, y) + green.at(x - 1, y) + green.at(x, y + 1) + green.at(x, y - 1);
      const float contrast = g / (around * 0.25f + 0.02f);
      // The negated >= also rejects NaN. Passing means g is not 0, and the next test does the same
      // for rho, so both must come before the division by rho * g.
      if (!(contrast >= 0.2f)) continue;
      const double dx = double(x) - cx;
      const double dy = double(y) - cy;
      const double rho = std::hypot(dx, dy);
      if (!(rho >= min_rho)) continue;
      // The gradient must lie within about 32 degrees of the radius, or a radial shift would
      // hardly show.
      if (!(std::fabs(dx * gx + dy * gy) / (rho * g) >= 0.85)) continue;
      // A 24 x 24 grid with 12 places a cell spreads the edges over the frame; a full cell swaps
      // its weakest for a stronger one.
      auto& cell = cells[(kCells * y / h) * kCells + kCells * x / w];
      if (cell.size() < kPerCell) {
        cell.push_back({x, y, contrast});
        continue;
      }
      auto weakest = std::min_element(cell.begin(), cell.end(), [](const auto& a, const auto& b) {
        return a.contrast < b.contrast;
      });
      if (contrast > weakest->contrast) *weakest = {x, y, contrast};
    }
  }

  std::vector<CaRecord> red_records;
  std::vector<CaRecord> blue_records;
  std::array<double, 9> z{};
  std::array<double, 281> line{};
  for (const auto& cell : cells) {
    for (const Candidate& c : cell) {
      const double dx = double(c.x) - cx;
      const double dy = double(c.y) - cy;
      const double rho = std::hypot(dx, dy);
      const double ux = dx / rho;
      const double uy = dy / rho;
      for (int k = -4; k <= 4; ++k) {
        z[k + 4] = green.sample(double(c.x) + k * ux, double(c.y) + k * uy);
      }
      const auto [mu, sigma] = mean_sd(9, [&](std::size_t i) { return z[i]; });
      if (sigma < 1e-5) continue;
      // Removes gain and offset, so an edge matches even when red or blue is brighter or flatter
      // than green.
      for (double& v : z) v = (v - mu) / sigma;

      for (int pass = 0; pass < 2; ++pass) {
        const PlaneView& plane = pass == 0 ? red : blue;
        // Positions run from -7 to 7 pixels in steps of 1/20: 4 for the profile plus 3 for the
        // shift. Candidates may sit 6 pixels from the border, so sample's clamp is needed.
        for (std::size_t i = 0; i < line.size(); ++i) {
          const double t = (double(i) - 140.0) / 20.0;
          line[i] = plane.sample(double(c.x) + t * ux, double(c.y) + t * uy);
        }
        double best_e = 0.0;
        int best_shift = 0;
        bool found = false;
        for (int s = -60; s <= 60; ++s) {
          // Index s + 60 + 20 * k is position k - 4 + s / 20, so s = 10 compares green with the
          // plane half a pixel farther out.
          const auto value = [&](std::size_t k) { return line[std::size_t(s + 60) + 20 * k]; };
          const auto [m, sd] = mean_sd(9, value);
          if (sd < 1e-5) continue;
          double e = 0.0;
          for (std::size_t k = 0; k < 9; ++k) {
            const double d = (value(k) - m) / sd - z[k];
            e += d * d;
          }
          if (!found || e < best_e) {
            best_e = e;
            best_shift = s;
            found = true;
          }
        }
        // Both profiles are standardised over 9 samples, so the error is 18 * (1 - r), and 2.7
        // asks for a correlation r above 0.85. A best shift at either end of the search is
        // refused, as the true minimum may lie beyond it.
        if (found && best_e < 2.7 && std::abs(best_shift) <= 59) {
          (pass == 0 ? red_records : blue_records)
              .push_back({rho, double(best_shift) / 20.0, double(c.contrast)});
        }
      }
    }
  }
  return {fit_ca_slope(red_records), fit_ca_slope(blue_records)};
}

}  // namespace

std::uint64_t ca_key(const sandrel_raster::Rgb32f& image) {
  const std::uint64_t w = image.width;
  const std::uint64_t h = image.height;
  std::uint64_t k = 0xcbf29ce484222325ull ^ ((w << 32) | h);
  const std::uint64_t n = w * h;
  if (n == 0 || image.data.size() < 3 * n) return k;
  // Reads a fixed 512 samples, so the cost does not grow with the image.
  for (std::uint64_t j = 0; j < 512; ++j) {
    const std::uint64_t i = ((j * 0x9E3779B1ull) ^ j) % n;
    for (std::uint64_t c = 0; c < 3; ++c) {
      const std::uint32_t v = std::bit_cast<std::uint32_t>(image.data[3 * i + c]);
      k = (k ^ v) * 0x100000001b3ull;
    }
  }
  return k;
}

std::optional<std::pair<double, double>> ca_cached(std::uint64_t key) {
  CaCache& cache = ca_cache();
  const std::lock_guard guard(cache.lock);
  for (const CaEntry& e : cache.entries) {
    if (e.key == key) return e.scales;
  }
  return std::nullopt;
}

std::pair<double, double> estimate_ca(const sandrel_raster::Rgb32f& image) {
  // An image whose pixel data does not match its size has nothing to measure.
  if (image.data.size() != 3 * image.width * image.height) return {0.0, 0.0};
  const std::uint64_t key = ca_key(image);
  if (auto hit = ca_cached(key)) return *hit;
  // Runs without the lock, so other threads can use the cache meanwhile. ca_cached takes the same
  // non-recursive mutex, so it must not be called under the guard below.
  const auto scales = measure(image);
  CaCache& cache = ca_cache();
  const std::lock_guard guard(cache.lock);
  // Drops the entry inserted longest ago; hits do not reorder the list.
  if (cache.entries.size() >= kCacheEntries) cache.entries.erase(cache.entries.begin());
  cache.entries.push_back({key, scales});
  return scales;
}

// Fits a slope, then up to twice drops outliers and refits. Fewer than 12 finite records give 0.
double fit_ca_slope(std::span<const CaRecord> all) {
  // A record that is not made of numbers measures nothing.
  std::vector<CaRecord> finite;
  finite.reserve(all.size());
  for (const CaRecord& r : all) {
    if (std::isfinite(r.radius) && std::isfinite(r.shift) && std::isfinite(r.weight)) {
      finite.push_back(r);
    }
  }
  const std::span<const CaRecord> records(finite);
  const std::size_t n = records.size();
  if (n < 12) return 0.0;
  double a = slope_through_origin(records, nullptr);
  std::vector<double> residuals(n);
  std::vector<bool> keep(n);
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < n; ++i) {
      residuals[i] = std::fabs(records[i].shift - a * records[i].radius);
    }
    std::vector<double> sorted = residuals;
    // Finds the median residual, the upper one for an even n; strong_order stays a total order
    // even with NaN.
    std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(n / 2), sorted.end(),
                     [](double a, double b) { return std::strong_order(a, b) < 0; });
    // The floor of 0.05, one search step, stops a near-perfect fit from rejecting good records:
    // the threshold is at least 0.125 pixel.
    const double threshold = 2.5 * std::max(sorted[n / 2], 0.05);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      keep[i] = residuals[i] <= threshold;
      kept += keep[i] ? 1 : 0;
    }
    // With too few records left to refit, the previous slope stands.
    if (kept <= 7) break;
    a = slope_through_origin(records, &keep);
  }
  return a;
}

}  // namespace sandrel_pipeline::optics
