#include "sandrel/raw/hotpixel.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "base/byte_runs.h"
#include "base/env.h"
#include "base/format.h"
#include "base/parallel.h"
#include "sandrel/raw/mosaic.h"

namespace sandrel_raw::hotpixel {

namespace {

constexpr std::array<Offset, 8> kAdjacent{{{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}}};
constexpr std::size_t kNoiseBins = 32;

float median_of_neighbours(const View& view, std::uint64_t x, std::uint64_t y, std::vector<float>& scratch) {
  same_colour_values(view, x, y, scratch);
  return median(scratch);
}

// IEEE total order as a signed integer: negative values by reversed magnitude, NaN at the ends.
// Comparing keys is std::strong_order on floats, without its branches.
std::int32_t total_order_key(float v) {
  const auto bits = std::bit_cast<std::int32_t>(v);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// Saturating float-to-index conversion: negative and NaN give 0.
std::size_t truncate_index(float v, std::size_t last) {
  if (!(v > 0.0f)) return 0;
  if (v >= static_cast<float>(last)) return last;
  return static_cast<std::size_t>(v);
}

// The same-colour neighbours of the photosites of one row as offsets in the samples, one list per
// column of the pattern, in the cell's list order: same_colour_values without the table look-up
// and the growing list a photosite.
struct RowNeighbours {
  struct Cell {
    std::array<std::ptrdiff_t, 8> at{};
    std::size_t n = 0;
  };
  std::vector<Cell> cells;  // by x mod pattern width

  RowNeighbours(const View& view, std::uint64_t y) : cells(view.pattern_width) {
    for (std::uint64_t c = 0; c < view.pattern_width; ++c) {
      const CellNeighbours& cell = view.cell(c, y);
      Cell& out = cells[c];
      for (const Offset o : cell.same)
        if (out.n < out.at.size())
          out.at[out.n++] = static_cast<std::ptrdiff_t>(o.dy) * static_cast<std::ptrdiff_t>(view.width) + o.dx;
    }
  }

  // The values into v in list order (as same_colour_values fills its list), their count; the
  // largest into peak (the lowest finite float for none).
  std::size_t gather(const std::uint16_t* site, std::size_t column, float* v, float& peak) const {
    const Cell& c = cells[column];
    peak = std::numeric_limits<float>::lowest();
    for (std::size_t k = 0; k < c.n; ++k) {
      v[k] = site[c.at[k]];
      peak = std::max(peak, v[k]);
    }
    return c.n;
  }
};

// x mod the pattern width for each column of the region, the same for every row.
std::vector<std::uint8_t> pattern_columns(const View& view, const Region& region) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(region.x1 - region.x0));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>((region.x0 + i) % view.pattern_width);
  return out;
}

// Runs body(y, scratch, out) for rows y0 .. y1 - 1 (every `step`-th) on the pool; the rows'
// results, in row order.
template <class T, class Body>
std::vector<std::vector<T>> rows_in_parallel(std::uint64_t y0, std::uint64_t y1, std::uint64_t step, Body body) {
  const std::size_t rows = y1 > y0 ? static_cast<std::size_t>((y1 - y0 + step - 1) / step) : 0;
  std::vector<std::vector<T>> per_row(rows);
  base::parallel::for_range(rows, [&](std::size_t begin, std::size_t end) {
    std::vector<float> scratch;
    scratch.reserve(8);
    for (std::size_t r = begin; r < end; ++r) body(y0 + r * step, scratch, per_row[r]);
  });
  return per_row;
}

void write_line(const std::string& line) {
  // Diagnostics only: a failed or short write (a closed pipe) must not stop the repair.
  [[maybe_unused]] const ssize_t written = ::write(2, line.data(), line.size());
}

std::string dump_rows(const View& view, float black, std::uint64_t x, std::uint64_t y, int reach) {
  std::string out;
  for (int dy = -reach; dy <= reach; ++dy) {
    std::string line = "    ";
    for (int dx = -reach; dx <= reach; ++dx) {
      if (dx > -reach) line += ' ';
      line += base::format("{:6.0f}", view.at(x + dx, y + dy) - black);
    }
    out += line + "\n";
  }
  return out;
}

// Sorts eight keys in place through a network of 19 exchanges, without branches: whole integers,
// or vectors of them, each lane sorted on its own.
template <class K>
[[gnu::always_inline]] inline void sort_eight(K (&k)[8]) {
  const auto exchange = [&k](std::size_t a, std::size_t b) {
    const K lo = k[a] < k[b] ? k[a] : k[b], hi = k[a] < k[b] ? k[b] : k[a];
    k[a] = lo;
    k[b] = hi;
  };
  exchange(0, 2), exchange(1, 3), exchange(4, 6), exchange(5, 7);
  exchange(0, 4), exchange(1, 5), exchange(2, 6), exchange(3, 7);
  exchange(0, 1), exchange(2, 3), exchange(4, 5), exchange(6, 7);
  exchange(2, 4), exchange(3, 5);
  exchange(1, 4), exchange(3, 6);
  exchange(1, 2), exchange(3, 4), exchange(5, 6);
}

}  // namespace

// The two middle values of eight (the fourth and fifth in total order), their mean: the keys
// through sort_eight's network. Under a total order any correct sort puts the same values in the
// middle, so this is the sort's median.
float median_of_eight(const float* values) {
  std::int32_t k[8];
  for (std::size_t i = 0; i < 8; ++i) k[i] = total_order_key(values[i]);
  sort_eight(k);
  // The key's own mapping undoes itself: its sign bit is the value's.
  const auto value = [](std::int32_t key) { return std::bit_cast<float>(total_order_key(std::bit_cast<float>(key))); };
  return (value(k[3]) + value(k[4])) * 0.5f;
}

float median(std::span<float> values) {
  if (values.empty()) return 0.0f;
  const auto less = [](float a, float b) { return total_order_key(a) < total_order_key(b); };
  const std::size_t n = values.size();
  // A Bayer photosite's list of same-colour neighbours holds eight.
  if (n == 8) return median_of_eight(values.data());
  if (n <= 16) {
    std::sort(values.begin(), values.end(), less);
    if (n % 2) return values[n / 2];
    return (values[n / 2 - 1] + values[n / 2]) * 0.5f;
  }
  // A noise bin holds tens of thousands of values: selecting the middle is linear, and under a
  // total order the selected values are exactly those a full sort puts there.
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(values.begin(), middle, values.end(), less);
  if (n % 2) return *middle;
  return (*std::max_element(values.begin(), middle, less) + *middle) * 0.5f;
}

float sigma(const NoiseModel& model, float black, float v) {
  return std::sqrt(std::max(model.a * std::max(v - black, 0.0f) + model.b, 1.0f));
}

std::vector<CellNeighbours> neighbour_table(const CfaPattern& cfa) {
  std::vector<CellNeighbours> table;
  table.reserve(cfa.width * cfa.height);
  for (std::uint64_t row = 0; row < cfa.height; ++row)
    for (std::uint64_t col = 0; col < cfa.width; ++col) {
      const std::uint64_t X = col + 2 * cfa.width, Y = row + 2 * cfa.height;
      const std::uint8_t colour = cfa.color_at(X, Y);
      CellNeighbours cell;
      cell.adjacent = kAdjacent;
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
          if ((dx || dy) && cfa.color_at(X + dx, Y + dy) == colour) cell.same.push_back({dx, dy});
      std::stable_sort(cell.same.begin(), cell.same.end(), [](Offset p, Offset q) {
        return p.dx * p.dx + p.dy * p.dy < q.dx * q.dx + q.dy * q.dy;
      });
      if (cell.same.size() > 8) cell.same.resize(8);
      table.push_back(std::move(cell));
    }
  return table;
}

float same_colour_values(const View& view, std::uint64_t x, std::uint64_t y, std::vector<float>& scratch) {
  scratch.clear();
  float peak = std::numeric_limits<float>::lowest();
  for (const Offset o : view.cell(x, y).same) {
    const float v = view.at(x + o.dx, y + o.dy);
    scratch.push_back(v);
    peak = std::max(peak, v);
  }
  return peak;
}

namespace {

// A grid photosite's sample from its own value and its neighbours' median.
[[gnu::always_inline]] inline GridSample grid_sample(float s, float med, float black, float range) {
  const float level = med - black;
  const float bin = 32.0f * std::sqrt(std::max(level, 0.0f) / range);
  return {level, std::fabs(s - med), truncate_index(bin, kNoiseBins - 1)};
}

}  // namespace

// Eight grid photosites a step, each lane one photosite: their lists of eight neighbours go
// through median_of_eight's network of exchanges side by side (the 16-bit values' integer order
// is the total order of their floats), which sorts them, so the peak is the last; a step with a
// list of another length, and the last photosites, take the scalar road.
[[gnu::target_clones("avx2", "default")]] void grid_row(const View& view, const Region& region,
                                                      std::uint64_t y, float black, float range,
                                                      float near_white, std::vector<GridSample>& out) {
  using I8 = std::int32_t __attribute__((vector_size(32)));
  const RowNeighbours neighbours(view, y);
  const std::uint16_t* row = view.samples.data() + y * view.width;
  const auto one = [&](std::uint64_t x) {
    const float s = row[x];
    if (!(s < near_white)) return;
    float values[8], peak;
    const std::size_t n = neighbours.gather(row + x, x % view.pattern_width, values, peak);
    if (!(peak < near_white)) return;
    out.push_back(grid_sample(s, median(std::span<float>(values, n)), black, range));
  };
  constexpr std::uint64_t kSpan = 8 * kGridStep;
  std::uint64_t x = region.x0;
  for (; region.x1 > x && region.x1 - x > kSpan - kGridStep; x += kSpan) {
    I8 k[8];
    bool eights = true;
    for (std::size_t j = 0; j < 8 && eights; ++j) {
      const std::uint64_t sx = x + j * kGridStep;
      const RowNeighbours::Cell& c = neighbours.cells[sx % view.pattern_width];
      eights = c.n == 8;
      for (std::size_t i = 0; i < 8 && eights; ++i) k[i][j] = row[static_cast<std::ptrdiff_t>(sx) + c.at[i]];
    }
    if (!eights) {
      for (std::uint64_t sx = x; sx < x + kSpan; sx += kGridStep) one(sx);
      continue;
    }
    sort_eight(k);
    for (std::size_t j = 0; j < 8; ++j) {
      const float s = row[x + j * kGridStep];
      if (!(s < near_white) || !(static_cast<float>(k[7][j]) < near_white)) continue;
      const float med = (static_cast<float>(k[3][j]) + static_cast<float>(k[4][j])) * 0.5f;
      out.push_back(grid_sample(s, med, black, range));
    }
  }
  for (; x < region.x1; x += kGridStep) one(x);
}

std::optional<NoiseModel> fit_noise_model(const View& view, const Region& region, float black, float range) {
  // Photosites at or near white have lost their noise to clipping: a sample whose own value or
  // any neighbour's reaches the top tenth of the range stays out of the fit, and with it every
  // level above 0.9 of the range.
  const float near_white = black + 0.9f * range;
  const std::vector<std::vector<GridSample>> grid = rows_in_parallel<GridSample>(
      region.y0, region.y1, kGridStep, [&](std::uint64_t y, std::vector<float>&, std::vector<GridSample>& out) {
        grid_row(view, region, y, black, range, near_white, out);
      });

  // The bins in grid order (the level sums are order-sensitive): each grid row's samples go to
  // the places in its bins that the rows above it leave free, rows side by side on the pool, so
  // every bin lists its samples exactly as one pass over the grid would; each bin's level sum
  // then runs over its own list in that order and its median is taken, bins side by side.
  const std::size_t rows = grid.size();
  std::vector<std::array<std::uint32_t, kNoiseBins>> row_counts(rows);
  base::parallel::for_each(rows, [&](std::size_t r) {
    std::array<std::uint32_t, kNoiseBins>& c = row_counts[r];
    c.fill(0);
    for (const GridSample& g : grid[r]) ++c[g.bin];
  });
  std::array<std::size_t, kNoiseBins> counts{};
  std::vector<std::array<std::size_t, kNoiseBins>> row_starts(rows);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t i = 0; i < kNoiseBins; ++i) {
      row_starts[r][i] = counts[i];
      counts[i] += row_counts[r][i];
    }
  std::array<std::vector<float>, kNoiseBins> deviations, levels;
  for (std::size_t i = 0; i < kNoiseBins; ++i) {
    deviations[i].resize(counts[i]);
    levels[i].resize(counts[i]);
  }
  base::parallel::for_each(rows, [&](std::size_t r) {
    std::array<std::size_t, kNoiseBins> at = row_starts[r];
    for (const GridSample& g : grid[r]) {
      const std::size_t k = at[g.bin]++;
      deviations[g.bin][k] = g.deviation;
      levels[g.bin][k] = g.level;
    }
  });
  std::array<double, kNoiseBins> level_sum{}, spread{};
  base::parallel::for_each(kNoiseBins, [&](std::size_t i) {
    if (deviations[i].size() < 64) return;
    double sum = 0;
    for (const float level : levels[i]) sum += level;
    level_sum[i] = sum;
    spread[i] = 1.4826 * static_cast<double>(median(deviations[i]));
  });
  struct Point {
    double x, y, w;
  };
  std::vector<Point> points;
  for (std::size_t i = 0; i < kNoiseBins; ++i) {
    const double count = static_cast<double>(deviations[i].size());
    if (deviations[i].size() < 64) continue;
    const double s = spread[i];
    points.push_back({level_sum[i] / count, s * s, count});
  }
  if (points.empty()) return std::nullopt;

  double W = 0, mx = 0, my = 0;
  for (const Point& p : points) {
    W += p.w;
    mx += p.w * p.x;
    my += p.w * p.y;
  }
  mx /= W;
  my /= W;
  double sxx = 0, sxy = 0;
  for (const Point& p : points) {
    sxx += p.w * (p.x - mx) * (p.x - mx);
    sxy += p.w * (p.x - mx) * (p.y - my);
  }
  const double a = sxx > 0 ? std::max(sxy / sxx, 0.0) : 0.0;
  const double b = std::max(my - a * mx, 0.0);
  if (std::isinf(a) || std::isinf(b)) return std::nullopt;
  return NoiseModel{static_cast<float>(a), static_cast<float>(b)};
}

namespace {

// keep[i] stays set only where other[i] < centre[i] or the offset does not apply (skip[i]).
[[gnu::target_clones("avx2", "default")]] void keep_where_below(const std::uint16_t* __restrict centre,
                                                                const std::uint16_t* __restrict other,
                                                                const std::uint8_t* __restrict skip,
                                                                std::size_t n,
                                                                std::uint8_t* __restrict keep) {
  for (std::size_t i = 0; i < n; ++i)
    keep[i] = static_cast<std::uint8_t>(keep[i] & (static_cast<std::uint8_t>(other[i] < centre[i]) | skip[i]));
}

// keep_where_below with a mask that repeats every 32 columns: skip[i % 32] for column i.
[[gnu::target_clones("avx2", "default")]] void keep_where_below_repeating(const std::uint16_t* __restrict centre,
                                                                          const std::uint16_t* __restrict other,
                                                                          const std::uint8_t* __restrict skip,
                                                                          std::size_t n,
                                                                          std::uint8_t* __restrict keep) {
  std::uint8_t mask[32];
  std::memcpy(mask, skip, sizeof mask);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32)
    for (std::size_t j = 0; j < 32; ++j)
      keep[i + j] = static_cast<std::uint8_t>(keep[i + j] & (static_cast<std::uint8_t>(other[i + j] < centre[i + j]) | mask[j]));
  for (; i < n; ++i)
    keep[i] = static_cast<std::uint8_t>(keep[i] & (static_cast<std::uint8_t>(other[i] < centre[i]) | mask[i - (n / 32) * 32]));
}

// The screen before a photosite's neighbours are gathered, a row at a time: a photosite stays a
// candidate only when every same-colour neighbour of its list is below it. Each offset that any
// cell lists is compared along the whole row; a column whose cell does not list it skips it.
struct Screen {
  std::vector<Offset> offsets;             // every offset of any cell's list
  std::vector<std::vector<std::uint8_t>> skip;  // [cell row * offsets + k]: a mask along the region's row
  bool repeating = false;

  Screen(const View& view, const Region& region) {
    for (const CellNeighbours& cell : view.table)
      for (const Offset o : cell.same)
        if (std::find(offsets.begin(), offsets.end(), o) == offsets.end()) offsets.push_back(o);
    const std::size_t n = static_cast<std::size_t>(region.x1 - region.x0);
    skip.resize(view.pattern_height * offsets.size());
    for (std::uint64_t row = 0; row < view.pattern_height; ++row)
      for (std::size_t k = 0; k < offsets.size(); ++k) {
        std::vector<std::uint8_t>& mask = skip[row * offsets.size() + k];
        mask.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
          const CellNeighbours& cell = view.cell(region.x0 + i, row);
          mask[i] = std::find(cell.same.begin(), cell.same.end(), offsets[k]) == cell.same.end() ? 1 : 0;
        }
      }
    // A pattern whose width divides 32 gives masks that repeat every 32 columns: their first 32
    // bytes serve the whole row, read from the first-level cache rather than a row's length of
    // mask an offset.
    repeating = n >= 32 && 32 % view.pattern_width == 0;
  }

  // keep[i] for the region's columns of row y.
  void row(const View& view, const Region& region, std::uint64_t y, std::vector<std::uint8_t>& keep) const {
    const std::size_t n = static_cast<std::size_t>(region.x1 - region.x0);
    keep.assign(n, 1);
    const std::uint16_t* centre = view.samples.data() + y * view.width + region.x0;
    const std::size_t row = static_cast<std::size_t>(y % view.pattern_height);
    for (std::size_t k = 0; k < offsets.size(); ++k) {
      const std::uint16_t* other = view.samples.data() + (y + offsets[k].dy) * view.width + region.x0 + offsets[k].dx;
      const std::uint8_t* mask = skip[row * offsets.size() + k].data();
      if (repeating) {
        keep_where_below_repeating(centre, other, mask, n, keep.data());
      } else {
        keep_where_below(centre, other, mask, n, keep.data());
      }
    }
  }
};

}  // namespace

std::vector<HotPixelFix> find_candidates(const View& view, const Region& region, float black,
                                         const NoiseModel& model) {
  if (region.x1 <= region.x0 || region.y1 <= region.y0) return {};
  const Screen screen(view, region);
  const std::vector<std::uint8_t> columns = pattern_columns(view, region);
  const std::size_t n = columns.size();
  const std::vector<std::vector<HotPixelFix>> rows = rows_in_parallel<HotPixelFix>(
      region.y0, region.y1, 1, [&](std::uint64_t y, std::vector<float>&, std::vector<HotPixelFix>& out) {
        thread_local std::vector<std::uint8_t> keep;
        screen.row(view, region, y, keep);
        const RowNeighbours neighbours(view, y);
        const std::uint16_t* row = view.samples.data() + y * view.width + region.x0;
        float values[8];
        const auto test = [&](std::size_t i) {
          if (!keep[i]) return;
          // The screen kept only photosites above every same-colour neighbour, so s is above
          // their peak.
          const float s = row[i];
          float peak;
          const std::size_t count = neighbours.gather(row + i, columns[i], values, peak);
          if (!(s > peak)) return;
          // sigma never falls with its reference value, so passing at the lowest neighbour is
          // necessary for passing at the median.
          const float low = *std::min_element(values, values + count);
          if (s - peak <= 5.0f * sigma(model, black, low)) return;
          const float med = median(std::span<float>(values, count));
          if (!(s - peak > 5.0f * sigma(model, black, med))) return;
          const float value = std::clamp(std::round(med), 0.0f, 65535.0f);
          out.push_back({static_cast<std::size_t>(region.x0 + i), static_cast<std::size_t>(y),
                         static_cast<std::uint16_t>(value)});
        };
        // Nearly every photosite has a same-colour neighbour at least as bright and leaves the
        // screen unkept.
        base::for_each_maybe_set(keep.data(), n, test);
      });
  std::size_t total = 0;
  for (const std::vector<HotPixelFix>& row : rows) total += row.size();
  std::vector<HotPixelFix> out;
  out.reserve(total);
  for (const std::vector<HotPixelFix>& row : rows) out.insert(out.end(), row.begin(), row.end());
  return out;
}

bool is_lit(const View& view, std::uint64_t x, std::uint64_t y, float black, const NoiseModel& model,
            std::vector<float>& scratch) {
  int raised = 0;
  for (const Offset o : view.cell(x, y).adjacent) {
    const std::uint64_t px = x + o.dx, py = y + o.dy;
    const float v = view.at(px, py);
    const float med = median_of_neighbours(view, px, py, scratch);
    if (v - med > 4.0f * sigma(model, black, med)) ++raised;
  }
  return raised >= 2;
}

std::vector<HotPixelFix> drop_lit(const std::vector<HotPixelFix>& candidates, const View& view, float black,
                                  const NoiseModel& model) {
  std::vector<HotPixelFix> kept;
  std::vector<float> scratch;
  for (const HotPixelFix& c : candidates)
    if (!is_lit(view, c.x, c.y, black, model, scratch)) kept.push_back(c);
  return kept;
}

void print_report(const View& view, const CfaPattern& cfa, float black, float range, const Region& region,
                  const NoiseModel& model, std::size_t candidates, std::size_t accepted) {
  write_line(base::format(
      "  hot pixels: noise σ² = {:.3f}·L + {:.1f} (σ at 0: {:.1f}, at 1 %: {:.1f}), {} candidates, {} real light\n",
      model.a, model.b, std::sqrt(std::max(model.b, 1.0f)),
      std::sqrt(std::max(0.01f * range * model.a + model.b, 1.0f)), candidates, candidates - accepted));

  std::vector<float> scratch;
  std::array<std::uint64_t, 12> histogram{};
  for (std::uint64_t y = region.y0; y < region.y1; ++y)
    for (std::uint64_t x = region.x0; x < region.x1; ++x) {
      const float s = view.at(x, y);
      const float peak = same_colour_values(view, x, y, scratch);
      if (!(s > peak)) continue;
      const float k = (s - peak) / sigma(model, black, median(scratch));
      ++histogram[truncate_index(k, 11)];
    }
  std::string counts;
  for (std::size_t i = 0; i < histogram.size(); ++i) counts += (i ? ", " : "") + std::to_string(histogram[i]);
  write_line("  hot pixels: photosites by (s - max neighbour) / σ, 0..11+: [" + counts + "]\n");

  int bright = 0;
  for (std::uint64_t y = region.y0; y < region.y1; ++y)
    for (std::uint64_t x = region.x0; x < region.x1; ++x) {
      const float s = view.at(x, y);
      const float med = median_of_neighbours(view, x, y, scratch);
      if (!(s - black >= 1500.0f && med - black <= 300.0f)) continue;
      if (bright++ >= 4) continue;
      const bool lit = is_lit(view, x, y, black, model, scratch);
      write_line(base::format("  bright at ({}, {}), colour {}, s {:.0f}, median {:.0f}, lit {}:\n", x, y,
                              cfa.color_at(x, y), s - black, med - black, lit));
      const std::string rows = dump_rows(view, black, x, y, 3);
      for (std::size_t start = 0; start < rows.size();) {
        const std::size_t end = rows.find('\n', start) + 1;
        write_line(rows.substr(start, end - start));
        start = end;
      }
    }
  write_line(base::format("  bright photosites in dark surroundings: {}\n", bright));

  int rejected = 0;
  for (std::uint64_t y = region.y0; y < region.y1 && rejected < 6; ++y)
    for (std::uint64_t x = region.x0; x < region.x1 && rejected < 6; ++x) {
      const float s = view.at(x, y);
      const float peak = same_colour_values(view, x, y, scratch);
      if (!(s > peak)) continue;
      if (!(s - peak > 8.0f * sigma(model, black, median(scratch)))) continue;
      if (!is_lit(view, x, y, black, model, scratch)) continue;
      ++rejected;
      write_line(base::format("  rejected at ({}, {}), colour {}:\n", x, y, cfa.color_at(x, y)));
      const std::string rows = dump_rows(view, black, x, y, 2);
      for (std::size_t start = 0; start < rows.size();) {
        const std::size_t end = rows.find('\n', start) + 1;
        write_line(rows.substr(start, end - start));
        start = end;
      }
    }
}

std::uint64_t remove(OpenedRaw& raw, double strength) {
  tovira_raw::Samples::U16* samples = mosaic::plain_samples(raw);
  if (!samples) return 0;
  const RawRect& area = raw.active_area;
  if (area.width < 16 || area.height < 16 || !mosaic::area_inside(area, raw.width, raw.height)) return 0;
  const float black = mosaic::mean_black(raw.black);
  if (!std::isfinite(black)) return 0;

  const CfaPattern& cfa = *raw.cfa;
  const std::vector<CellNeighbours> table = neighbour_table(cfa);
  for (const CellNeighbours& cell : table)
    if (cell.same.size() < 4) return 0;

  float white = 0.0f;
  for (float w : raw.white)
    if (!std::isnan(w)) white = std::max(white, w);
  const float range = std::max(white - black, 1.0f);
  const Region region{area.x + 4, area.x + area.width - 4, area.y + 4, area.y + area.height - 4};
  const View view{*samples, raw.width, table, cfa.width, cfa.height};

  const std::optional<NoiseModel> model = fit_noise_model(view, region, black, range);
  if (!model) return 0;
  const std::vector<HotPixelFix> candidates = find_candidates(view, region, black, *model);
  const std::vector<HotPixelFix> fixes = drop_lit(candidates, view, black, *model);

  const double limit = strength * static_cast<double>((region.x1 - region.x0) * (region.y1 - region.y0));
  if (std::isnan(limit) || static_cast<double>(fixes.size()) > limit) return 0;
  if (base::env::present("SANDREL_PROFILE"))
    print_report(view, cfa, black, range, region, *model, candidates.size(), fixes.size());

  for (const HotPixelFix& f : fixes) (*samples)[f.y * raw.width + f.x] = f.value;
  return fixes.size();
}

}  // namespace sandrel_raw::hotpixel
