/*
 * Fills a hole with texture taken from the rest of the image, working from a coarse pyramid level
 * to the finest. At each level inpaint_patchmatch makes a first guess, gives the pixels around and
 * in the hole a matching source patch, then alternates sweep, which improves the matches, with
 * vote, which repaints the hole from them. Colours and matches then seed the next finer level.
 * PatchContext carries views of the level's buffers, and vote writes through it into the same
 * pixels that patch_distance reads, so distances must be computed again after each vote. Cancelled
 * sweeps and votes return silently, and the caller has to poll afterwards.
 */
#include "tovira/develop/inpaint/patchmatch.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/parallel.h"
#include "tovira/develop/inpaint/membrane.h"

namespace tovira_develop::inpaint::patchmatch {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// Part of the result, not just a tuning value: it decides where propagation stops and how the
// random streams are split. kParallelPixels only chooses between a serial and a parallel run.
constexpr std::uint64_t kBandRows = 16;
constexpr std::uint64_t kParallelPixels = 16384;

// extent is the longer side of the hole's bounding box at this level.
struct Level {
  std::vector<float> image;
  std::vector<std::uint8_t> mask;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t extent = 0;
};

// Unlike the membrane solver, a coarse pixel is a hole as soon as one of its fine pixels is, so
// coarse source patches hold no hole content. Its colour averages the known pixels only: a block
// with one hole and 0.2, 0.4 and 0.6 becomes a hole with 0.4.
Level halve(const Level& fine, std::uint64_t channels) {
  Level c;
  c.width = fine.width - fine.width / 2;
  c.height = fine.height - fine.height / 2;
  c.extent = (fine.extent + 1) / 2;
  c.image.assign(c.width * c.height * channels, 0.0f);
  c.mask.assign(c.width * c.height, 0);
  std::vector<float> sum(channels);
  for (std::uint64_t y = 0; y < c.height; ++y) {
    for (std::uint64_t x = 0; x < c.width; ++x) {
      std::fill(sum.begin(), sum.end(), 0.0f);
      int known = 0;
      bool hole = false;
      for (std::uint64_t fy = 2 * y; fy < std::min(2 * y + 2, fine.height); ++fy) {
        for (std::uint64_t fx = 2 * x; fx < std::min(2 * x + 2, fine.width); ++fx) {
          const std::uint64_t i = fy * fine.width + fx;
          if (fine.mask[i] != 0) {
            hole = true;
            continue;
          }
          for (std::uint64_t ch = 0; ch < channels; ++ch) sum[ch] += fine.image[i * channels + ch];
          ++known;
        }
      }
      const std::uint64_t o = y * c.width + x;
      c.mask[o] = hole ? 1 : 0;
      if (known > 0)
        for (std::uint64_t ch = 0; ch < channels; ++ch)
          c.image[o * channels + ch] = sum[ch] / static_cast<float>(known);
    }
  }
  return c;
}

// The order of the operands matters: the hook is consulted only on rows 0, 32, 64 and so on.
bool poll_rows(std::uint64_t y, CancelLatch& cancel) { return y % 32 == 0 && cancel(); }

}  // namespace

// Halves until the hole is at most two patches across, or until another halving would leave a side
// shorter than three patches. With p_side 7 and ample room, an extent of 100 goes 50, 25, 13 and
// stops. The rounding must match halve, since the two lists are used with the same index.
std::vector<LevelSize> pyramid_sizes(std::uint64_t width, std::uint64_t height,
                                     std::uint64_t extent, std::uint64_t p_side) {
  std::vector<LevelSize> sizes{{width, height, extent}};
  for (;;) {
    const LevelSize last = sizes.back();
    if (last.extent <= 2 * p_side) break;
    if (last.width / 2 < 3 * p_side || last.height / 2 < 3 * p_side) break;
    sizes.push_back({last.width - last.width / 2, last.height - last.height / 2,
                     (last.extent + 1) / 2});
  }
  return sizes;
}

// Spends the effort where pixels are few. The coarsest level gets the full iterations and a search
// over the whole level; finer levels start from inherited matches, so their iterations halve with
// each step down to the minimum, and a hole still too large gets a single cheap refinement.
LevelSchedule level_schedule(const PatchMatchParams& params, std::uint64_t levels_above,
                             const LevelSize& level, std::uint64_t p_side) {
  const std::uint64_t reach = std::max(level.width, level.height);
  if (levels_above == 0) return {params.iterations, params.passes, reach, reach};
  if (level.extent > params.large_hole_extent) return {1, 1, 2, 2};
  // Shifting a 64-bit value by 64 or more is undefined, hence the test.
  const std::uint64_t shifted = levels_above < 64 ? params.iterations >> levels_above : 0;
  return {std::max(shifted, params.min_iterations), params.passes, reach,
          std::min(reach, 4 * p_side)};
}

// Summed-area table with a leading row and column of zeros: entry (x, y) counts the non-zero mask
// pixels in columns below x and rows below y. The extra zeros let a window at the top or left edge
// be read without special cases.
std::vector<std::int32_t> mask_integral(std::uint64_t width, std::uint64_t height,
                                        std::span<const std::uint8_t> mask) {
  const std::uint64_t stride = width + 1;
  std::vector<std::int32_t> t(stride * (height + 1), 0);
  for (std::uint64_t y = 0; y < height; ++y) {
    std::int32_t row = 0;
    for (std::uint64_t x = 0; x < width; ++x) {
      row += mask[y * width + x] != 0 ? 1 : 0;
      t[(y + 1) * stride + x + 1] = t[y * stride + x + 1] + row;
    }
  }
  return t;
}

// Lists the coordinates of the non-zero pixels in row order; the caller passes the map of usable
// source centres here, not the hole mask. The list is drawn from by index, so the caller must not
// use an empty one.
std::expected<std::vector<Candidate>, InpaintError> candidates(std::span<const std::uint8_t> mask,
                                                                std::uint64_t width,
                                                                std::uint64_t expected_count,
                                                                CancelLatch& cancel) {
  std::vector<Candidate> list;
  list.reserve(expected_count);
  const std::uint64_t every = 32 * width;
  for (std::uint64_t i = 0; i < mask.size(); ++i) {
    // A zero width would make the remainder undefined, so that test comes first.
    if (every != 0 && i % every == 0 && cancel()) return std::unexpected(InpaintError::Cancelled);
    if (mask[i] != 0)
      list.push_back({static_cast<std::uint32_t>(i % width), static_cast<std::uint32_t>(i / width)});
  }
  return list;
}

std::vector<NnfEntry> new_field(std::uint64_t n) { return std::vector<NnfEntry>(n); }

// Infinity marks a pixel without a measured match, which vote leaves out.
std::vector<float> new_distances(std::uint64_t n) { return std::vector<float>(n, kInf); }

// Mean squared difference per sample between two patches. Target positions outside the image are
// skipped, and the mean is taken over the rest. The source side has no bounds test, so (sx, sy)
// must be a centre whose whole patch lies inside the image.
float patch_distance(const PatchContext& ctx, std::int32_t tx, std::int32_t ty, std::int32_t sx,
                     std::int32_t sy, float bound) {
  const std::int32_t r = ctx.patch_radius;
  const auto w = static_cast<std::int64_t>(ctx.width);
  const auto h = static_cast<std::int64_t>(ctx.height);
  const std::uint64_t ch = ctx.channels;
  const auto side = static_cast<float>(2 * r + 1);
  // Compares the running sum with the bound for a full patch: radius 1, three channels and a bound
  // of 0.01 give 0.27. A clipped patch has fewer samples, so exceeding the limit still proves that
  // its mean is above the bound. The opposite does not hold: a finite result can exceed the bound,
  // and callers must compare it.
  const float limit = bound * static_cast<float>(ch) * side * side;
  float sum = 0.0f;
  std::uint64_t count = 0;
  for (std::int32_t dy = -r; dy <= r; ++dy) {
    const std::int64_t y = std::int64_t{ty} + dy;
    if (y < 0 || y >= h) continue;
    for (std::int32_t dx = -r; dx <= r; ++dx) {
      const std::int64_t x = std::int64_t{tx} + dx;
      if (x < 0 || x >= w) continue;
      const float* a = ctx.pixels.data() + static_cast<std::uint64_t>(y * w + x) * ch;
      const float* b = ctx.pixels.data() +
                       static_cast<std::uint64_t>((std::int64_t{sy} + dy) * w + sx + dx) * ch;
      for (std::uint64_t c = 0; c < ch; ++c) {
        const float d = a[c] - b[c];
        sum += d * d;
        ++count;
      }
    }
    if (sum > limit) return kInf;
  }
  return count == 0 ? kInf : sum / static_cast<float>(count);
}

// field and distances are this band's slices, indexed from its own first row, while matches and
// ctx use image coordinates. The band touches no other band's entries and draws from its own
// random stream, so the result does not depend on how bands are scheduled. The distances passed in
// must fit the current pixels, as they are the costs to beat.
void sweep_band(const PatchContext& ctx, const SweepArgs& args, std::uint64_t band,
                std::span<NnfEntry> field, std::span<float> distances) {
  if ((*ctx.cancel)()) return;
  SplitMix64 rng((args.index << 40) ^ (band * 0x2545F4914F6CDD1Dull) ^ args.seed ^
                 0x9E3779B97F4A7C15ull);
  const std::uint64_t w = ctx.width;
  const std::uint64_t y0 = band * kBandRows;
  const std::uint64_t rows = std::min(kBandRows, ctx.height - y0);
  const auto wi = static_cast<std::int64_t>(w);
  const auto hi = static_cast<std::int64_t>(ctx.height);
  // Points in the direction of travel, so the neighbours at -c have already been visited in this
  // pass.
  const int c = args.reverse ? -1 : 1;
  const auto usable = [&](std::int64_t x, std::int64_t y) {
    return x >= 0 && y >= 0 && x < wi && y < hi &&
           ctx.source_ok[static_cast<std::uint64_t>(y * wi + x)] != 0;
  };
  for (std::uint64_t step_y = 0; step_y < rows; ++step_y) {
    const std::uint64_t ly = args.reverse ? rows - 1 - step_y : step_y;
    const std::uint64_t y = y0 + ly;
    for (std::uint64_t step_x = 0; step_x < w; ++step_x) {
      const std::uint64_t x = args.reverse ? w - 1 - step_x : step_x;
      if (ctx.nnf_mask[y * w + x] == 0) continue;
      NnfEntry best = field[ly * w + x];
      float e = distances[ly * w + x];
      const auto try_candidate = [&](std::int64_t cx, std::int64_t cy) {
        if (!usable(cx, cy)) return;
        // Measuring the current match again could not improve it.
        if (cx == best.x && cy == best.y) return;
        const float d = patch_distance(ctx, static_cast<std::int32_t>(x),
                                       static_cast<std::int32_t>(y), static_cast<std::int32_t>(cx),
                                       static_cast<std::int32_t>(cy), e);
        // The comparison is strict, so ties keep the existing match and costs never rise within a
        // sweep.
        if (d < e) {
          best = {static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cy)};
          e = d;
        }
      };
      // Neighbouring pixels tend to match neighbouring sources: if the left neighbour matches (40,
      // 7), a forward pass tries (41, 7) here. A neighbour outside the target is not singled out;
      // its entry must still pass usable and win on distance.
      const auto px = static_cast<std::int64_t>(x) - c;
      if (px >= 0 && px < wi) {
        const NnfEntry n = field[ly * w + static_cast<std::uint64_t>(px)];
        try_candidate(std::int64_t{n.x} + c, n.y);
      }
      const auto py = static_cast<std::int64_t>(ly) - c;
      // Compared with the band's rows, not the image's, because the row beyond belongs to another
      // slice.
      if (py >= 0 && py < static_cast<std::int64_t>(rows)) {
        const NnfEntry n = field[static_cast<std::uint64_t>(py) * w + x];
        try_candidate(n.x, std::int64_t{n.y} + c);
      }
      // Random search around the best match, with a radius that halves each step: 16, 8, 4, 2, 1.
      // Offsets span -f to f, and the centre moves as soon as a better match is found.
      for (std::int64_t f = args.search_radius; f > 0; f /= 2) {
        const auto span = static_cast<std::uint64_t>(2 * f + 1);
        const std::int64_t dx = static_cast<std::int64_t>(rng.next() % span) - f;
        const std::int64_t dy = static_cast<std::int64_t>(rng.next() % span) - f;
        if (dx == 0 && dy == 0) continue;
        try_candidate(std::int64_t{best.x} + dx, std::int64_t{best.y} + dy);
      }
      field[ly * w + x] = best;
      distances[ly * w + x] = e;
    }
  }
}

void sweep(const PatchContext& ctx, std::span<NnfEntry> field, std::span<float> distances,
           const SweepArgs& args) {
  const std::uint64_t w = ctx.width;
  // Rounds up, so 40 rows make three bands of 16, 16 and 8. The slices are disjoint, which is what
  // allows the parallel run.
  const std::uint64_t bands = (ctx.height + kBandRows - 1) / kBandRows;
  const auto one = [&](std::size_t b) {
    const std::uint64_t y0 = b * kBandRows;
    const std::uint64_t rows = std::min(kBandRows, ctx.height - y0);
    sweep_band(ctx, args, b, field.subspan(y0 * w, rows * w), distances.subspan(y0 * w, rows * w));
  };
  if (w * ctx.height < kParallelPixels) {
    for (std::uint64_t b = 0; b < bands; ++b) one(b);
  } else {
    base::parallel::for_each(bands, one);
  }
}

// Repaints the hole pixels of one row and returns pairs of column and colour, leaving the image
// alone. A pixel collects a vote from each target patch that covers it: the patch centred at
// offset (dx, dy) was matched to m, so the pixel corresponds to m - (dx, dy). That position lies
// inside a source patch and needs no bounds test.
std::vector<std::pair<std::uint64_t, std::vector<float>>> vote_row(
    const PatchContext& ctx, std::span<const NnfEntry> field, std::span<const float> distances,
    float sigma, std::uint64_t y) {
  std::vector<std::pair<std::uint64_t, std::vector<float>>> out;
  const std::int32_t r = ctx.patch_radius;
  const auto w = static_cast<std::int64_t>(ctx.width);
  const auto h = static_cast<std::int64_t>(ctx.height);
  const std::uint64_t ch = ctx.channels;
  std::vector<float> acc(ch);
  for (std::int64_t x = 0; x < w; ++x) {
    if (ctx.fill_mask[y * ctx.width + static_cast<std::uint64_t>(x)] == 0) continue;
    std::fill(acc.begin(), acc.end(), 0.0f);
    float total = 0.0f;
    bool any = false;
    for (std::int32_t dy = -r; dy <= r; ++dy) {
      const std::int64_t qy = static_cast<std::int64_t>(y) + dy;
      if (qy < 0 || qy >= h) continue;
      for (std::int32_t dx = -r; dx <= r; ++dx) {
        const std::int64_t qx = x + dx;
        if (qx < 0 || qx >= w) continue;
        const auto q = static_cast<std::uint64_t>(qy * w + qx);
        if (ctx.nnf_mask[q] == 0 || !std::isfinite(distances[q])) continue;
        // A patch whose distance equals sigma weighs about 0.61. The floor keeps the total above
        // zero even when all distances are far larger than sigma.
        const float weight = std::max(std::exp(-distances[q] / (2.0f * sigma)), 1e-8f);
        const NnfEntry m = field[q];
        const float* s = ctx.pixels.data() +
                         static_cast<std::uint64_t>((std::int64_t{m.y} - dy) * w + m.x - dx) * ch;
        for (std::uint64_t c = 0; c < ch; ++c) acc[c] += weight * s[c];
        total += weight;
        any = true;
      }
    }
    // A pixel without voters is left out of the list and so keeps its present colour.
    if (!any) continue;
    for (float& v : acc) v /= total;
    out.emplace_back(static_cast<std::uint64_t>(x), acc);
  }
  return out;
}

// Sets sigma from the matches themselves, so the weighting adapts to how well this level can be
// matched, then repaints row by row. A cancelled row stays empty, which leaves the image partly
// updated; the caller must poll before relying on it.
void vote(const PatchContext& ctx, std::span<const NnfEntry> field,
          std::span<const float> distances) {
  std::vector<float> finite;
  for (std::uint64_t i = 0; i < ctx.nnf_mask.size(); ++i)
    if (ctx.nnf_mask[i] != 0 && std::isfinite(distances[i])) finite.push_back(distances[i]);
  float sigma = 1.0f;
  if (!finite.empty()) {
    // The 75th percentile: index 6 of 8 sorted distances. nth_element puts just that one in place
    // without a full sort.
    const std::size_t k = std::min(3 * finite.size() / 4, finite.size() - 1);
    std::nth_element(finite.begin(), finite.begin() + static_cast<std::ptrdiff_t>(k), finite.end());
    // Perfect matches would give 0, by which the weights divide.
    sigma = std::max(finite[k], 1e-6f);
  }
  std::vector<std::vector<std::pair<std::uint64_t, std::vector<float>>>> rows(ctx.height);
  const auto one = [&](std::size_t y) {
    if ((*ctx.cancel)()) return;
    rows[y] = vote_row(ctx, field, distances, sigma, y);
  };
  if (ctx.width * ctx.height < kParallelPixels) {
    for (std::uint64_t y = 0; y < ctx.height; ++y) one(y);
  } else {
    base::parallel::for_each(ctx.height, one);
  }
  // The copy runs after the rows are done and writes hole pixels only.
  for (std::uint64_t y = 0; y < ctx.height; ++y)
    for (const auto& [x, colour] : rows[y])
      std::copy(colour.begin(), colour.end(),
                ctx.pixels.begin() + static_cast<std::ptrdiff_t>((y * ctx.width + x) * ctx.channels));
}

// Levels run from coarsest to finest, each handing its colours and, if it had sources, its matches
// to the next. Known samples come back unchanged, because the finest level starts from the image
// and only hole pixels are written. Random streams are derived from params.seed, the level and the
// pass, so equal inputs and seeds repeat the same choices.
std::expected<std::vector<float>, InpaintError> inpaint_patchmatch(
    std::uint64_t width, std::uint64_t height, std::uint64_t channels,
    std::span<const float> image, std::span<const std::uint8_t> mask,
    const PatchMatchParams& params, CancelHook hook) {
  CancelLatch cancel(hook);
  // Lets a pending cancellation take precedence over a plain failure.
  const auto stopped = [&] {
    return cancel() ? InpaintError::Cancelled : InpaintError::Failed;
  };
  std::uint64_t pixels = 0;
  std::uint64_t samples = 0;
  if (channels == 0 || __builtin_mul_overflow(width, height, &pixels) || pixels != mask.size() ||
      __builtin_mul_overflow(mask.size(), channels, &samples) || samples != image.size())
    return std::unexpected(InpaintError::Failed);
  if (mask.empty()) return std::vector<float>(image.begin(), image.end());
  // Coordinates are stored as 32-bit integers and the integral counts holes in signed 32 bits;
  // these limits keep both in range.
  if (width >= (std::uint64_t{1} << 30) || height >= (std::uint64_t{1} << 30) ||
      mask.size() >= (std::uint64_t{1} << 31))
    return std::unexpected(stopped());

  std::uint64_t bx0 = width, by0 = height, bx1 = 0, by1 = 0;
  bool any = false;
  for (std::uint64_t y = 0; y < height; ++y) {
    for (std::uint64_t x = 0; x < width; ++x) {
      if (mask[y * width + x] != 1) continue;
      any = true;
      bx0 = std::min(bx0, x);
      bx1 = std::max(bx1, x);
      by0 = std::min(by0, y);
      by1 = std::max(by1, y);
    }
  }
  if (!any) return std::vector<float>(image.begin(), image.end());

  const std::uint64_t r = std::max<std::uint64_t>(1, params.patch_radius);
  const std::uint64_t p_side = 2 * r + 1;
  // A whole patch must fit the image: a shortest side of 7 allows a radius of at most 3. The mask
  // is not empty here, so the subtraction cannot wrap.
  if (r > (std::min(width, height) - 1) / 2) return std::unexpected(stopped());

  const std::vector<LevelSize> sizes =
      pyramid_sizes(width, height, std::max(bx1 - bx0 + 1, by1 - by0 + 1), p_side);
  std::vector<Level> levels;
  levels.push_back({std::vector<float>(image.begin(), image.end()),
                    std::vector<std::uint8_t>(mask.begin(), mask.end()), width, height,
                    sizes[0].extent});
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (cancel()) return std::unexpected(InpaintError::Cancelled);
    if (i + 1 < sizes.size()) levels.push_back(halve(levels.back(), channels));
  }

  const std::size_t coarsest = levels.size() - 1;
  std::vector<float> previous;
  std::uint64_t prev_w = 0, prev_h = 0;
  std::vector<NnfEntry> prev_field;  // empty: the coarser level kept no field
  // The test decrements an unsigned index after comparing it, so the body sees the last index down
  // to 0 without wrapping.
  for (std::size_t li = levels.size(); li-- > 0;) {
    const Level& level = levels[li];
    const std::uint64_t w = level.width;
    const std::uint64_t h = level.height;
    const std::uint64_t n = w * h;
    std::vector<float> working = level.image;
    // The first distances need plausible colours in the hole. The coarsest level gets a smooth
    // fill; finer ones take the nearest coarser pixel, so (7, 5) reads (3, 2).
    if (li == coarsest) {
      working = membrane::blend(w, h, channels, level.image, level.mask);
    } else {
      for (std::uint64_t y = 0; y < h; ++y)
        for (std::uint64_t x = 0; x < w; ++x) {
          if (level.mask[y * w + x] == 0) continue;
          const std::uint64_t cx = std::min(x / 2, prev_w - 1);
          const std::uint64_t cy = std::min(y / 2, prev_h - 1);
          std::copy_n(previous.begin() + static_cast<std::ptrdiff_t>((cy * prev_w + cx) * channels),
                      channels, working.begin() + static_cast<std::ptrdiff_t>((y * w + x) * channels));
        }
    }

    const std::vector<std::int32_t> integral = mask_integral(w, h, level.mask);
    const auto holes_in = [&](std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
      // Inclusive window clipped to the level.
      x0 = std::max<std::int64_t>(x0, 0);
      y0 = std::max<std::int64_t>(y0, 0);
      x1 = std::min<std::int64_t>(x1, static_cast<std::int64_t>(w) - 1);
      y1 = std::min<std::int64_t>(y1, static_cast<std::int64_t>(h) - 1);
      const auto at = [&](std::int64_t x, std::int64_t y) {
        return integral[static_cast<std::uint64_t>(y) * (w + 1) + static_cast<std::uint64_t>(x)];
      };
      // Four lookups count the holes whatever the patch size; the + 1 turns the inclusive end into
      // the table's exclusive one.
      return at(x1 + 1, y1 + 1) - at(x0, y1 + 1) - at(x1 + 1, y0) + at(x0, y0);
    };
    std::vector<std::uint8_t> target(n, 0);
    std::vector<std::uint8_t> source(n, 0);
    std::uint64_t source_count = 0;
    const auto ri = static_cast<std::int64_t>(r);
    for (std::uint64_t y = 0; y < h; ++y) {
      if (poll_rows(y, cancel)) return std::unexpected(InpaintError::Cancelled);
      for (std::uint64_t x = 0; x < w; ++x) {
        const auto xi = static_cast<std::int64_t>(x);
        const auto yi = static_cast<std::int64_t>(y);
        const std::int32_t holes = holes_in(xi - ri, yi - ri, xi + ri, yi + ri);
        // A target is a pixel whose patch touches the hole, so it includes known pixels up to r
        // away: a single hole pixel with r = 3 gives 49 targets away from the borders. Their
        // patches tie the fill to its surroundings. A source needs a complete patch without holes,
        // so no pixel is both.
        target[y * w + x] = holes > 0 ? 1 : 0;
        if (x >= r && x + r < w && y >= r && y + r < h && holes == 0) {
          source[y * w + x] = 1;
          ++source_count;
        }
      }
    }
    // A level can be too small for a hole-free patch while a finer one has some. Its first guess
    // is passed on, and the cleared field makes the next level start from random matches. At the
    // finest level there is nothing left to try.
    if (source_count == 0) {
      if (li == 0) return std::unexpected(InpaintError::Failed);
      previous = std::move(working);
      prev_w = w;
      prev_h = h;
      prev_field.clear();
      continue;
    }
    auto list = candidates(source, w, source_count, cancel);
    if (!list) return std::unexpected(list.error());

    std::vector<NnfEntry> field = new_field(n);
    std::vector<float> distances = new_distances(n);
    SplitMix64 rng((static_cast<std::uint64_t>(li) * 0x100000) ^ params.seed ^
                   0x9E3779B97F4A7C15ull);
    const auto random_entry = [&] {
      // The list is not empty here, as a level without sources has been dealt with above.
      const Candidate c = (*list)[rng.next() % list->size()];
      return NnfEntry{static_cast<std::int32_t>(c.x), static_cast<std::int32_t>(c.y)};
    };
    for (std::uint64_t y = 0; y < h; ++y) {
      for (std::uint64_t x = 0; x < w; ++x) {
        if (target[y * w + x] == 0) continue;
        if (prev_field.empty()) {
          field[y * w + x] = random_entry();
          continue;
        }
        // The parent is itself a target: a hole within r fine pixels lies at most (r + 1) / 2
        // coarse pixels away, which is within r, and its coarse pixel is a hole too. So the entry
        // read here was set.
        const NnfEntry parent = prev_field[(y / 2) * prev_w + x / 2];
        // Doubles the match and keeps the pixel's place in its 2 x 2 block: pixel (11, 6) with a
        // parent match of (20, 9) starts at (41, 18).
        const std::int64_t cx = 2 * std::int64_t{parent.x} + static_cast<std::int64_t>(x % 2);
        const std::int64_t cy = 2 * std::int64_t{parent.y} + static_cast<std::int64_t>(y % 2);
        const bool inside = cx >= 0 && cy >= 0 && cx < static_cast<std::int64_t>(w) &&
                            cy < static_cast<std::int64_t>(h);
        // Sweeping and voting read whole patches around a match without bounds tests, so a
        // position that is not a source is replaced by a random one.
        if (inside && source[static_cast<std::uint64_t>(cy) * w + static_cast<std::uint64_t>(cx)] != 0)
          field[y * w + x] = {static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cy)};
        else
          field[y * w + x] = random_entry();
      }
    }

    const LevelSchedule plan = level_schedule(params, coarsest - li, sizes[li], p_side);
    const std::uint64_t iterations = plan.iterations;
    const std::uint64_t passes = plan.passes;

    PatchContext ctx;
    ctx.source_ok = source;
    ctx.candidates = *list;
    ctx.nnf_mask = target;
    // A view of working, not a copy; vote changes the hole through it while source, target and the
    // level's mask stay fixed.
    ctx.pixels = working;
    ctx.fill_mask = level.mask;
    ctx.cancel = &cancel;
    ctx.width = w;
    ctx.height = h;
    ctx.channels = channels;
    ctx.patch_radius = static_cast<std::int32_t>(r);
    // The last vote changed the hole's colours, so old distances no longer describe the matches.
    // Kept too low, they would reject better candidates; the infinite bound makes each one exact.
    for (std::uint64_t t = 0; t < iterations; ++t) {
      for (std::uint64_t y = 0; y < h; ++y) {
        if (poll_rows(y, cancel)) return std::unexpected(InpaintError::Cancelled);
        for (std::uint64_t x = 0; x < w; ++x) {
          if (target[y * w + x] == 0) continue;
          const NnfEntry e = field[y * w + x];
          distances[y * w + x] = patch_distance(ctx, static_cast<std::int32_t>(x),
                                                static_cast<std::int32_t>(y), e.x, e.y, kInf);
        }
      }
      const std::uint64_t radius = t == 0 ? plan.first_radius : plan.later_radius;
      for (std::uint64_t p = 0; p < passes; ++p) {
        if (cancel()) return std::unexpected(InpaintError::Cancelled);
        SweepArgs args;
        args.seed = params.seed + 1000 * static_cast<std::uint64_t>(li) + t;
        // Runs on across iterations so that the direction keeps alternating: with 3 passes, the
        // second iteration starts at index 3, in reverse.
        args.index = t * passes + p;
        args.reverse = args.index % 2 == 1;
        args.search_radius = static_cast<std::int32_t>(std::min<std::uint64_t>(radius, 1u << 30));
        sweep(ctx, field, distances, args);
      }
      // sweep and vote do not report cancellation, so their possibly incomplete output is
      // discarded here.
      if (cancel()) return std::unexpected(InpaintError::Cancelled);
      vote(ctx, field, distances);
      if (cancel()) return std::unexpected(InpaintError::Cancelled);
    }
    // After level 0 this is the finished image; before that, it seeds the next finer level.
    previous = std::move(working);
    prev_w = w;
    prev_h = h;
    prev_field = std::move(field);
  }
  return previous;
}

}  // namespace tovira_develop::inpaint::patchmatch
