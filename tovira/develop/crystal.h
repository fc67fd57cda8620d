// Crystal film grain. Many kinds of small regular polygons (crystals) are scattered at random over
// two periodic square textures (tori, 1280 and 1134 texels a side); each texel counts the kinds
// that cover it. The counts become zero-mean summed-area tables scaled to unit variance, and every
// output pixel takes the box average of both tori over its footprint. One grain texel is 1/12000
// of the output's long side. The tables are built once per (parameters, seed) and kept in a small
// process-wide cache; builds in progress are registered so concurrent requests wait instead of
// building twice.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "tovira/develop/settings.h"

namespace tovira_develop::crystal {

inline constexpr std::uint64_t kTorus0 = 1280;
inline constexpr std::uint64_t kTorus1 = 1134;

// Derived from the grain size and roughness.
struct CrystalParams {
  double size = 0.0;        // median circumradius in texels (radius scale)
  double spread = 0.0;      // standard deviation of the log radius
  std::uint64_t count = 0;  // number of crystal kinds
  friend bool operator==(const CrystalParams&, const CrystalParams&) = default;
};

CrystalParams crystal_params(double size, double roughness);

// Immutable and shared: the summed-area tables of the two tori, (T + 1)^2 floats each, row-major,
// row and column 0 zero.
struct GrainTables {
  std::vector<float> sat[2];
  CrystalParams params;
};

struct CrystalGrain {
  std::shared_ptr<const GrainTables> tables;
  float strength = 0.0f;
  float w = 0.0f;  // footprint: texels per output pixel
};

// Grain for one render, or none (no amount, an unusable long side, a failed build). With `exact`
// false a cached table set of the same seed may stand in while the exact one is built in the
// background.
std::optional<CrystalGrain> build_grain(const Grain& grain, double long_side, bool exact);

// Builds the tables for the parameters and seed on the calling thread (and the data-parallel
// pool); none when the textures have no variance.
std::shared_ptr<const GrainTables> build_tables(const CrystalParams& params, std::uint32_t seed);

enum class RowAxis { X, Y };

// One output row of out.size() pixels from the grain-space position (x, y) of the first: along
// the axis (x for RowAxis::X, y for RowAxis::Y) pixel j covers [c - step/2 + j step,
// c + step/2 + j step], c the first pixel's coordinate; across it [d - w/2, d + w/2]. Each value
// is the sum of both tori's box integrals divided by w^2.
void grain_row(const GrainTables& tables, double x, double y, float w, double step, RowAxis axis,
               std::span<float> out);

// ---- Building blocks, exposed for the tests ----

std::uint32_t mix(std::uint32_t x);
std::uint32_t mix3(std::uint32_t x);
// Inverse of the standard normal distribution (rational approximation, relative error about
// 1.15e-9) for p in (0, 1).
double inverse_normal(double p);

struct EdgeLine {
  double intercept = 0.0;
  double slope = 0.0;
};

struct SpanRange {
  std::int32_t first = 0;
  std::int32_t last = -1;
};

// Rasterised shape at 16 x 16 sub-texel phases; see CrystalKind.
struct KindTables {
  std::vector<SpanRange> spans;      // (p * 16 + q) * rows + m
  std::vector<SpanRange> extents;    // 256
  std::vector<std::uint64_t> masks;  // empty unless every phase spans fewer than 64 columns
  std::vector<SpanRange> row_ranges; // 16, per vertical phase: first and last row
  std::uint64_t rows = 0;
};

struct CrystalKind {
  std::optional<KindTables> tables;  // for 0.75 <= radius <= 16
  EdgeLine left[8];
  int left_count = 0;
  EdgeLine right[8];
  int right_count = 0;
  double ymin = 0.0;
  double ymax = 0.0;
  double radius = 0.0;
  double density = 0.0;
  int sides = 0;
  double rotation = 0.0;
  std::uint32_t seed = 0;
  std::uint32_t index = 0;

  // Horizontal extent of the polygon at height y around its centre.
  double left_at(double y) const;
  double right_at(double y) const;
};

// The polygon of `sides` sides, circumradius `radius` and rotation `rotation`: edges, vertical
// extent, density and (when its size asks for them) the raster tables.
CrystalKind make_kind(std::uint32_t seed, std::uint32_t index, double radius, int sides,
                      double rotation);

// All kinds of a grain setting, in index order.
std::vector<CrystalKind> make_kinds(std::uint32_t seed, const CrystalParams& params);

// The w x w texture of the kinds of one parity (false: even indices), counts per texel.
std::vector<std::uint8_t> build_layer(bool parity, std::uint64_t w, std::uint32_t seed,
                                      const CrystalParams& params);

// Sets the bits of the columns first ... last of one texture row, wrapped into 0 ... P - 1.
void set_span(std::uint64_t* row, std::uint64_t words, std::uint64_t period, std::int64_t first,
              std::int64_t last);

// The summed-area table of one period a, read along a line at a fractional position in [0, 2a):
// out gets a + 1 values.
void sat_line(std::span<const float> table, std::uint64_t a, bool along_rows, float position,
              std::vector<double>& out);

// ---- Build registry and bank cache ----

struct BankCache;

struct BuildKey {
  const BankCache* cache = nullptr;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::int32_t seed = 0;
  friend bool operator==(const BuildKey&, const BuildKey&) = default;
};

struct BuildToken {};

// Holds a claimed build; going out of scope releases it (removes the registry entry, wakes the
// waiters), whether the build succeeded or was abandoned.
class BuildClaim {
 public:
  BuildClaim(BuildKey key, std::shared_ptr<BuildToken> token);
  BuildClaim(BuildClaim&& other) noexcept;
  BuildClaim& operator=(BuildClaim&&) = delete;
  ~BuildClaim();
  const BuildKey& key() const { return key_; }

 private:
  BuildKey key_;
  std::shared_ptr<BuildToken> token_;
  bool active_ = true;
};

// A claim when no build with this key is in progress (it is then registered), none otherwise.
std::optional<BuildClaim> claim_build(const BuildKey& key);
// Removes every registry entry with this key and wakes all waiters.
void release_build(const BuildKey& key);
// Blocks until no build with this key is in progress.
void wait_for_build(const BuildKey& key);

struct BankCache {
  struct Entry {
    BuildKey key;
    std::shared_ptr<const GrainTables> bank;
  };
  mutable std::mutex lock;
  std::vector<Entry> entries;  // oldest first, at most four
};

// Files a bank: entries with an equal key go first, then the oldest when four or more remain.
void store_bank(BankCache& cache, const BuildKey& key, std::shared_ptr<const GrainTables> bank);
std::shared_ptr<const GrainTables> find_bank(const BankCache& cache, const BuildKey& key);

// The process's cache.
BankCache& grain_cache();

// The key of a parameter set and seed in a cache.
BuildKey grain_key(const BankCache& cache, const CrystalParams& params, std::uint32_t seed);

}  // namespace tovira_develop::crystal
