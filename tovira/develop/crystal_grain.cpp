// Crystal grain: parameters, the summed-area tables, their cache and background builds, and the
// box average along one output row.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "base/log.h"
#include "base/parallel.h"
#include "base/thread.h"
#include "tovira/develop/crystal.h"
#include "base/saturate.h"

namespace tovira_develop::crystal {
namespace {

// Turns grain settings into two normalised summed-area tables and averages them along an output
// row. build_grain derives the parameters and looks for matching tables in a shared cache. On a
// miss it builds them itself, or hands out older tables with the same seed while a pool thread
// builds the exact ones. A registry of running builds lets one thread claim a key while others
// wait. Builders store their tables before giving up the claim, so that woken waiters can find
// them. grain_row then reads the tables through differences of prefix sums.
struct Knot {
  double x;
  double y;
};

// Knots must ascend in x, and N must be at least 2. Values outside the knots extend the end
// segments rather than clamp. In the area table of crystal_params, x = 30 gives 2.95 + 2.22 * 5 /
// 25 = 3.394.
template <std::size_t N>
double interpolate(const Knot (&k)[N], double x) {
  std::size_t i = 0;
  while (i + 2 < N && x > k[i + 1].x) ++i;
  return k[i].y + (k[i + 1].y - k[i].y) * (x - k[i].x) / std::max(k[i + 1].x - k[i].x, 1e-9);
}

double read_percent(double v, double fallback) {
  // NaN has to be replaced before the clamp, because std::clamp passes it through.
  return std::clamp(std::isnan(v) ? fallback : v, 0.0, 100.0);
}

// ---- Build registry ----

struct Registry {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<BuildKey, std::shared_ptr<BuildToken>>> builds;
};

Registry& registry() {
  static Registry* r = new Registry;  // lives for the whole run; pool threads may use it late
  return *r;
}

bool in_progress(const Registry& r, const BuildKey& key) {
  return std::any_of(r.builds.begin(), r.builds.end(),
                     [&](const auto& e) { return e.first == key; });
}

// Appends a new build entry; the caller holds the registry's lock.
std::pair<std::shared_ptr<BuildToken>, BuildKey> register_build(Registry& r, const BuildKey& key) {
  auto token = std::make_shared<BuildToken>();
  r.builds.emplace_back(key, token);
  return {std::move(token), key};
}

// ---- Grain pool: background builds ----

class GrainPool {
 public:
  GrainPool() {
    unsigned p = std::thread::hardware_concurrency();
    if (p == 0) p = 2;
    const unsigned count = p - p / 2;
    for (unsigned i = 0; i < count; ++i) {
      // A failed spawn only leaves the pool smaller. Threads may start before the constructor
      // ends, which works because run() does not touch threads_.
      auto t = base::thread::spawn({fmt::format("grain-tile-{}", i), 0}, [this] { run(); });
      if (t) threads_.push_back(std::move(*t));
    }
  }

  // False when the pool has no thread; the job is then dropped.
  bool submit(std::move_only_function<void()> job) {
    if (threads_.empty()) return false;
    {
      std::lock_guard g(lock_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
  }

  std::atomic<bool> busy{false};

 private:
  void run() {
    for (;;) {
      // Declared inside the loop so that a finished job and its captures are destroyed before the
      // next wait.
      std::move_only_function<void()> job;
      {
        std::unique_lock g(lock_);
        wake_.wait(g, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<base::thread::Thread> threads_;
};

GrainPool& grain_pool() {
  static GrainPool* pool = new GrainPool;  // threads run for the whole process
  return *pool;
}

// Walks from the back because store_bank appends, so the latest stored match wins. Its size and
// roughness may differ from those asked for.
std::shared_ptr<const GrainTables> latest_with_seed(const BankCache& cache, std::int32_t seed) {
  std::lock_guard g(cache.lock);
  for (auto it = cache.entries.rbegin(); it != cache.entries.rend(); ++it)
    if (it->key.seed == seed) return it->bank;
  return nullptr;
}

// Builds the exact tables on the grain pool, one background build at a time.
void build_in_background(const BuildKey& key, const CrystalParams& params, std::uint32_t seed) {
  GrainPool& pool = grain_pool();
  // A request made while another background build runs is dropped, not queued; a later inexact
  // call that misses the cache asks again.
  if (pool.busy.exchange(true)) return;
  auto claim = claim_build(key);
  if (!claim) {
    pool.busy.store(false);
    return;
  }
  // The claim travels with the job, so the key stays taken until the job resets it or is destroyed
  // without running.
  auto job = [claim = std::make_unique<BuildClaim>(std::move(*claim)), key, params, seed,
              &pool]() mutable {
    try {
      if (auto tables = build_tables(params, seed)) store_bank(grain_cache(), key, tables);
    } catch (const std::exception& e) {
      base::log::error("tovira_develop::crystal", "background grain build failed: {}", e.what());
    }
    claim.reset();
    pool.busy.store(false);
  };
  if (!pool.submit(std::move(job))) pool.busy.store(false);
}

// Table build for one torus count raster: mean, 2 x 2 block variance, integer summed-area table.
struct TorusSums {
  double mean = 0.0;
  double variance = 0.0;
  std::vector<std::int32_t> sat;
};

// t must be above zero, as the mean divides by t * t. The variance is that of 2 x 2 block means,
// so an odd t leaves its last row and column out.
TorusSums torus_sums(const std::vector<std::uint8_t>& counts, std::uint64_t t) {
  TorusSums s;
  std::uint64_t total = 0;
  for (std::uint8_t c : counts) total += c;
  s.mean = static_cast<double>(total) / static_cast<double>(t * t);
  const std::uint64_t half = t / 2;
  // One slot per block row, added in order afterwards, keeps the floating-point result independent
  // of thread scheduling.
  std::vector<double> block_rows(half, 0.0);
  base::parallel::for_each(half, [&](std::size_t by) {
    double sum = 0.0;
    const std::uint8_t* r0 = counts.data() + 2 * by * t;
    const std::uint8_t* r1 = r0 + t;
    for (std::uint64_t bx = 0; bx < half; ++bx) {
      const double m = (static_cast<double>(r0[2 * bx]) + r0[2 * bx + 1] + r1[2 * bx] +
                        r1[2 * bx + 1]) / 4.0;
      sum += (m - s.mean) * (m - s.mean);
    }
    block_rows[by] = sum;
  });
  double v = 0.0;
  for (double r : block_rows) v += r;
  s.variance = half == 0 ? 0.0 : v / static_cast<double>(half * half);

  const std::uint64_t stride = t + 1;
  s.sat.assign(stride * stride, 0);
  base::parallel::for_each(t, [&](std::size_t y) {
    std::int32_t run = 0;
    std::int32_t* out = s.sat.data() + (y + 1) * stride;
    const std::uint8_t* in = counts.data() + y * t;
    for (std::uint64_t x = 0; x < t; ++x) {
      run += in[x];
      out[x + 1] = run;
    }
  });
  // Each row adds the finished row above, so this pass must run in order. Row 1 is already final
  // because row 0 is all zeros.
  for (std::uint64_t y = 2; y <= t; ++y)
    for (std::uint64_t x = 1; x <= t; ++x) s.sat[y * stride + x] += s.sat[(y - 1) * stride + x];
  return s;
}

}  // namespace

// Size 25 and roughness 50 give a median radius of 2.95 * 1.0, a spread of hypot(0.4, 0.45) =
// 0.602 and 31 kinds.
CrystalParams crystal_params(double size, double roughness) {
  static constexpr Knot area[] = {{0, 0.55}, {10, 1.39}, {25, 2.95}, {50, 5.17}, {75, 8.78}, {100, 12.38}};
  static constexpr Knot rough[] = {{0, 0.734}, {50, 1.0}, {100, 1.422}};
  static constexpr Knot classes[] = {{0, 16}, {25, 31}, {50, 54}, {100, 70}};
  CrystalParams p;
  p.size = interpolate(area, size) * interpolate(rough, roughness);
  p.spread = std::hypot(roughness * 0.6 / 100.0 + 0.1, 0.45);
  p.count = static_cast<std::uint64_t>(
      std::clamp<std::int64_t>(base::saturate_cast<std::int64_t>(std::round(interpolate(classes, size))), 2, 120));
  return p;
}

std::shared_ptr<const GrainTables> build_tables(const CrystalParams& params, std::uint32_t seed) {
  const std::uint64_t periods[2] = {kTorus0, kTorus1};
  std::vector<std::uint8_t> counts[2];
  base::parallel::for_each(2, [&](std::size_t t) {
    counts[t] = build_layer(t == 1, periods[t], seed, params);
  });
  TorusSums sums[2];
  base::parallel::for_each(2, [&](std::size_t t) { sums[t] = torus_sums(counts[t], periods[t]); });
  // Variances add as for independent layers, so one scale brings the sum of both to unit variance.
  // A flat raster has none to scale and yields null.
  const double total = sums[0].variance + sums[1].variance;
  if (!(total > 1e-12) || !std::isfinite(total)) return nullptr;
  const double s = 1.0 / std::sqrt(total);
  auto tables = std::make_shared<GrainTables>();
  tables->params = params;
  for (int t = 0; t < 2; ++t) {
    const std::uint64_t stride = periods[t] + 1;
    const double mean = sums[t].mean;
    const std::vector<std::int32_t>& in = sums[t].sat;
    std::vector<float>& out = tables->sat[t];
    out.resize(stride * stride);
    base::parallel::for_each(stride, [&](std::size_t y) {
      for (std::uint64_t x = 0; x < stride; ++x) {
        // Same as taking the mean off every texel before summing. The full-period total becomes
        // about zero, so reads that wrap round the torus do not drift.
        const double v = static_cast<double>(in[y * stride + x]) -
                         static_cast<double>(x) * static_cast<double>(y) * mean;
        out[y * stride + x] = static_cast<float>(v * s);
      }
    });
  }
  return tables;
}

// With exact set, the call waits for tables that match the settings. Without it, cached tables of
// the same seed will do, but the call still blocks when there are none. Strength and w follow the
// current settings either way.
std::optional<CrystalGrain> build_grain(const Grain& grain, double long_side, bool exact) {
  const double amount = read_percent(grain.amount, 0.0);
  const double size = read_percent(grain.size, 25.0);
  const double roughness = read_percent(grain.roughness, 50.0);
  const double l = std::exp(std::exp(size / -19.88) * 1.386 + 2.447);
  const double t = roughness / 100.0 - 0.5;
  const double strength0 = (1.6384 * t * t - 0.084 * t + 1.0) * l * amount / 100.0;
  // The negated test refuses NaN too.
  if (!(strength0 > 0.0)) return std::nullopt;
  if (!(long_side > 0.0) || !std::isfinite(long_side)) return std::nullopt;
  // Box width in texels: a long side of 6000 gives 2, while 24 gives 500 and is refused.
  const float w = static_cast<float>(12000.0 / long_side);
  if (!(w > 0.0f && w < 500.0f)) return std::nullopt;

  const CrystalParams params = crystal_params(size, roughness);
  BankCache& cache = grain_cache();
  const BuildKey key = grain_key(cache, params, grain.seed);
  std::shared_ptr<const GrainTables> tables = find_bank(cache, key);
  if (!tables && !exact) {
    tables = latest_with_seed(cache, key.seed);
    if (tables) build_in_background(key, params, grain.seed);
  }
  // Waking from the wait promises nothing: the other build may have failed or its entry may be
  // evicted already. This thread then tries to claim the key itself.
  while (!tables) {
    if (auto claim = claim_build(key)) {
      // Another thread may have stored the tables and released the key between the last lookup and
      // this claim.
      tables = find_bank(cache, key);
      if (tables) break;
      // Isolated: while waiting inside its parallel steps this thread must not pick up another
      // task that could ask for the same key and wait on this very build.
      tbb::this_task_arena::isolate([&] { tables = build_tables(params, grain.seed); });
      if (!tables) return std::nullopt;
      store_bank(cache, key, tables);
      break;
    }
    wait_for_build(key);
    tables = find_bank(cache, key);
  }
  const float strength = static_cast<float>(strength0 / 255.0) / 0.18197289f;
  return CrystalGrain{std::move(tables), strength, w};
}

// Each value sums |step| by w texels in both layers and divides by w * w, which is a mean when
// |step| equals w. Neighbouring pixels share an edge, so each pixel needs only one new pair of
// prefix reads.
void grain_row(const GrainTables& tables, double x, double y, float w, double step, RowAxis axis,
               std::span<float> out) {
  const std::size_t n = out.size();
  if (n == 0) return;
  if (axis == RowAxis::Y) std::swap(x, y);  // x: along the row, y: across it
  std::vector<double> box(n, 0.0);
  std::vector<double> line0;
  std::vector<double> line1;
  const double half = static_cast<double>(w) / 2.0;
  const double edge_a = x - step / 2.0;
  const double edge_b = x - step / 2.0 + static_cast<double>(n) * step;
  const std::uint64_t periods[2] = {kTorus0, kTorus1};
  for (int t = 0; t < 2; ++t) {
    const std::uint64_t period = periods[t];
    const double tp = static_cast<double>(period);
    // fmod keeps the sign of its first argument, so negative results move up one period. A tiny
    // negative one can round to tp itself, which the last test turns into 0.
    double y0 = std::fmod(y - half, tp);
    if (y0 < 0.0) y0 += tp;
    if (!(y0 < tp)) y0 = 0.0;
    const bool along_rows = axis == RowAxis::X;
    sat_line(tables.sat[t], period, along_rows, static_cast<float>(y0), line0);
    // y0 + w may run past the torus end; sat_line wraps it once and adds a full period, so w must
    // not exceed the period.
    sat_line(tables.sat[t], period, along_rows, static_cast<float>(y0 + w), line1);
    const double origin = std::floor(std::min(edge_a, edge_b) / tp) * tp;
    // Whole periods times the line's total, plus an interpolated remainder. With period 100 and
    // offset 230.5, k is 2 and the read falls halfway between entries 30 and 31. Capping i keeps
    // line[i + 1] in range.
    const auto prefix = [&](const std::vector<double>& line, double u) {
      const double d = u - origin;
      const double k = std::floor(d / tp);
      const double r = d - k * tp;
      const std::uint64_t i = std::min<std::uint64_t>(base::saturate_cast<std::uint64_t>(std::floor(r)), period - 1);
      return k * line[period] + (line[i] + (line[i + 1] - line[i]) * (r - static_cast<double>(i)));
    };
    double left = edge_a;
    double p_left = prefix(line1, left) - prefix(line0, left);
    for (std::size_t j = 0; j < n; ++j) {
      const double right = x + step / 2.0 + static_cast<double>(j) * step;
      const double p_right = prefix(line1, right) - prefix(line0, right);
      const double b = p_right - p_left;
      // A negative step puts the right edge below the left one, which flips the sign of the
      // difference.
      box[j] += step < 0.0 ? -b : b;
      left = right;
      p_left = p_right;
    }
  }
  const double area = static_cast<double>(w) * static_cast<double>(w);
  for (std::size_t j = 0; j < n; ++j) out[j] = static_cast<float>(box[j] / area);
}

// ---- Registry, cache ----

BuildClaim::BuildClaim(BuildKey key, std::shared_ptr<BuildToken> token)
    : key_(key), token_(std::move(token)) {}

BuildClaim::BuildClaim(BuildClaim&& other) noexcept
    : key_(other.key_), token_(std::move(other.token_)), active_(other.active_) {
  // Leaves just one of the two destructors to release the key.
  other.active_ = false;
}

BuildClaim::~BuildClaim() {
  if (active_) release_build(key_);
}

std::optional<BuildClaim> claim_build(const BuildKey& key) {
  Registry& r = registry();
  // Test and insertion share one lock, so only one of several threads asking for a key gets the
  // claim.
  std::lock_guard g(r.lock);
  if (in_progress(r, key)) return std::nullopt;
  auto [token, k] = register_build(r, key);
  return BuildClaim(k, std::move(token));
}

void release_build(const BuildKey& key) {
  Registry& r = registry();
  {
    std::lock_guard g(r.lock);
    std::erase_if(r.builds, [&](const auto& e) { return e.first == key; });
  }
  // Waiters for different keys share this condition variable, so waking just one could pick a
  // thread whose key is still busy.
  r.changed.notify_all();
}

// Returns at once when nobody builds the key, and does not tell whether a build succeeded.
void wait_for_build(const BuildKey& key) {
  Registry& r = registry();
  std::unique_lock g(r.lock);
  r.changed.wait(g, [&] { return !in_progress(r, key); });
}

// Holds at most four entries in order of storing; lookups do not reorder them. Storing E into A B
// C D drops A, while storing B again gives A C D B. Dropped tables live on while a CrystalGrain
// shares them.
void store_bank(BankCache& cache, const BuildKey& key, std::shared_ptr<const GrainTables> bank) {
  std::lock_guard g(cache.lock);
  std::erase_if(cache.entries, [&](const BankCache::Entry& e) { return e.key == key; });
  if (cache.entries.size() >= 4) cache.entries.erase(cache.entries.begin());
  cache.entries.push_back({key, std::move(bank)});
}

std::shared_ptr<const GrainTables> find_bank(const BankCache& cache, const BuildKey& key) {
  std::lock_guard g(cache.lock);
  for (const BankCache::Entry& e : cache.entries)
    if (e.key == key) return e.bank;
  return nullptr;
}

BankCache& grain_cache() {
  static BankCache* cache = new BankCache;  // lives for the whole run
  return *cache;
}

BuildKey grain_key(const BankCache& cache, const CrystalParams& params, std::uint32_t seed) {
  // The class count follows from the radius scale and spread (both are strictly monotonic in the
  // grain size and roughness), so two words identify the parameter set.
  return {&cache, std::bit_cast<std::uint64_t>(params.size),
          std::bit_cast<std::uint64_t>(params.spread), std::bit_cast<std::int32_t>(seed)};
}

}  // namespace tovira_develop::crystal
