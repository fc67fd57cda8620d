// PatchMatch inpainting: fills a hole with texture from the rest of the same image. Coarse to
// fine over an image pyramid; on each level every patch that touches the hole keeps the centre of
// a similar hole-free patch (the nearest-neighbour field), improved by propagation and random
// search, and each hole pixel is then rebuilt as a weighted vote of the patches covering it. The
// coarsest level starts from the membrane fill. Random choices come from SplitMix64 streams
// seeded per level, pass and band, so results do not depend on the thread schedule.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "base/function_ref.h"

namespace tovira_develop::inpaint::patchmatch {

struct PatchMatchParams {
  std::uint64_t patch_radius = 3;
  std::uint64_t iterations = 8;  // at the coarsest level; finer levels get fewer
  std::uint64_t min_iterations = 2;
  std::uint64_t passes = 2;
  std::uint64_t large_hole_extent = 96;
  std::uint64_t seed = 1;
};

enum class InpaintError { Failed, Cancelled };

// Returns true when the work should stop; may be called from several threads at once.
using CancelHook = base::FunctionRef<bool()>;

// The input with its hole pixels (mask 1) replaced, failed or cancelled.
std::expected<std::vector<float>, InpaintError> inpaint_patchmatch(
    std::uint64_t width, std::uint64_t height, std::uint64_t channels,
    std::span<const float> image, std::span<const std::uint8_t> mask,
    const PatchMatchParams& params, CancelHook cancel);

// (width + 1) x (height + 1) table, entry (x + 1, y + 1) = hole pixels in columns 0..x, rows 0..y.
std::vector<std::int32_t> mask_integral(std::uint64_t width, std::uint64_t height,
                                        std::span<const std::uint8_t> mask);

// ---- Steps, exposed for the tests ----

struct LevelSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t extent = 0;  // hole extent in the level's pixels
  friend bool operator==(const LevelSize&, const LevelSize&) = default;
};

// The pyramid from level 0 (the image) to the coarsest, for patches of side p_side.
std::vector<LevelSize> pyramid_sizes(std::uint64_t width, std::uint64_t height,
                                     std::uint64_t extent, std::uint64_t p_side);

struct LevelSchedule {
  std::uint64_t iterations = 0;
  std::uint64_t passes = 0;
  std::uint64_t first_radius = 0;  // search radius of the first iteration
  std::uint64_t later_radius = 0;  // and of the others
};

// levels_above: 0 for the coarsest level.
LevelSchedule level_schedule(const PatchMatchParams& params, std::uint64_t levels_above,
                             const LevelSize& level, std::uint64_t p_side);

class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t state) : state_(state) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

// Asks the caller's hook until it once says stop, then answers stop without asking again.
class CancelLatch {
 public:
  explicit CancelLatch(CancelHook hook) : hook_(hook) {}
  bool operator()() {
    if (stopped_.load(std::memory_order_relaxed)) return true;
    if (!hook_()) return false;
    stopped_.store(true, std::memory_order_relaxed);
    return true;
  }

 private:
  CancelHook hook_;
  std::atomic<bool> stopped_{false};
};

struct Candidate {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

struct NnfEntry {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const NnfEntry&, const NnfEntry&) = default;
};

struct PatchContext {
  std::span<const std::uint8_t> source_ok;
  std::span<const Candidate> candidates;
  std::span<const std::uint8_t> nnf_mask;
  std::span<float> pixels;
  std::span<const std::uint8_t> fill_mask;
  CancelLatch* cancel = nullptr;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t channels = 0;
  std::int32_t patch_radius = 1;
};

// Positions of the non-zero bytes in index order, or cancelled (polled every 32 rows).
std::expected<std::vector<Candidate>, InpaintError> candidates(std::span<const std::uint8_t> mask,
                                                                std::uint64_t width,
                                                                std::uint64_t expected_count,
                                                                CancelLatch& cancel);

std::vector<NnfEntry> new_field(std::uint64_t n);
std::vector<float> new_distances(std::uint64_t n);

// Mean squared difference of the two patches over the target window's samples inside the level;
// +infinity once a window row leaves the sum above bound * channels * (2R + 1)^2, or when no
// sample was compared.
float patch_distance(const PatchContext& ctx, std::int32_t tx, std::int32_t ty, std::int32_t sx,
                     std::int32_t sy, float bound);

struct SweepArgs {
  std::uint64_t seed = 0;
  std::uint64_t index = 0;
  bool reverse = false;
  std::int32_t search_radius = 0;
};

// One sweep over rows 16b ... 16b + 15; `field` and `distances` are that band's rows.
void sweep_band(const PatchContext& ctx, const SweepArgs& args, std::uint64_t band,
                std::span<NnfEntry> field, std::span<float> distances);
// All bands, on the calling thread below 16,384 pixels, on the pool from there.
void sweep(const PatchContext& ctx, std::span<NnfEntry> field, std::span<float> distances,
           const SweepArgs& args);

// New colours of the hole pixels of row y that have a voter.
std::vector<std::pair<std::uint64_t, std::vector<float>>> vote_row(
    const PatchContext& ctx, std::span<const NnfEntry> field, std::span<const float> distances,
    float sigma, std::uint64_t y);
void vote(const PatchContext& ctx, std::span<const NnfEntry> field,
          std::span<const float> distances);

}  // namespace tovira_develop::inpaint::patchmatch
