// sandrel/raw/hotpixel.h -- hot and stuck photosites of a raw mosaic, found and replaced before
// demosaicing. A photosite is repaired when it stands far above every photosite of its own colour
// around it, the distance measured in units of the sensor's noise, which is fitted from the image
// itself on every call. A candidate with two or more raised adjacent photosites belongs to a real
// bright detail and is left alone. The strength is a safety limit: when more photosites would be
// replaced than strength times the inspected area, nothing is changed at all. Under the
// SANDREL_PROFILE switch a diagnostic report goes to standard error before the repairs are written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sandrel/raw/record.h"

namespace sandrel_raw::hotpixel {

struct Offset {
  int dx = 0, dy = 0;
  friend bool operator==(const Offset&, const Offset&) = default;
};

// The same-colour photosites within the 5 x 5 window of one pattern cell (nearest first, at most
// 8) and the eight adjacent photosites; entry row * pattern width + column serves every photosite
// with y mod pattern height = row and x mod pattern width = column.
struct CellNeighbours {
  std::vector<Offset> same;
  std::array<Offset, 8> adjacent{};
};

// Variance a * L + b for a signal L raw units above black.
struct NoiseModel {
  float a = 0, b = 0;
};

struct HotPixelFix {
  std::size_t x = 0, y = 0;
  std::uint16_t value = 0;
  friend bool operator==(const HotPixelFix&, const HotPixelFix&) = default;
};

// The inspected photosites: columns x0 .. x1 - 1, rows y0 .. y1 - 1.
struct Region {
  std::uint64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};

// A read-only look at the mosaic with its neighbour table.
struct View {
  std::span<const std::uint16_t> samples;
  std::uint64_t width = 0;
  std::span<const CellNeighbours> table;
  std::uint64_t pattern_width = 1, pattern_height = 1;

  float at(std::uint64_t x, std::uint64_t y) const { return samples[y * width + x]; }
  const CellNeighbours& cell(std::uint64_t x, std::uint64_t y) const {
    return table[(y % pattern_height) * pattern_width + x % pattern_width];
  }
};

// The number of photosites replaced; 0 when nothing changed, whatever the reason.
std::uint64_t remove(OpenedRaw& raw, double strength);

std::vector<CellNeighbours> neighbour_table(const CfaPattern& cfa);
// Fills scratch with the same-colour neighbour values of (x, y) in list order; their maximum, or
// the lowest finite float for an empty list.
float same_colour_values(const View& view, std::uint64_t x, std::uint64_t y, std::vector<float>& scratch);
std::optional<NoiseModel> fit_noise_model(const View& view, const Region& region, float black, float range);
std::vector<HotPixelFix> find_candidates(const View& view, const Region& region, float black, const NoiseModel& model);
bool is_lit(const View& view, std::uint64_t x, std::uint64_t y, float black, const NoiseModel& model,
            std::vector<float>& scratch);
std::vector<HotPixelFix> drop_lit(const std::vector<HotPixelFix>& candidates, const View& view, float black,
                                  const NoiseModel& model);

// The noise fit samples every kGridStep-th photosite of every kGridStep-th row.
inline constexpr std::uint64_t kGridStep = 5;

// One photosite of the noise fit's grid: its level (the median of its same-colour neighbours,
// less black), its distance from that median, and the bin of its level.
struct GridSample {
  float level = 0, deviation = 0;
  std::size_t bin = 0;
  friend bool operator==(const GridSample&, const GridSample&) = default;
};

// The grid samples of row y, columns region.x0, x0 + kGridStep, ... below region.x1, appended to
// out in column order: each photosite whose own value and whose neighbours' peak lie below
// near_white gives level = median - black, deviation |value - median| and bin
// min(32 sqrt(max(level, 0) / range), 31) truncated (0 for none above 0). The row lies at least
// two rows and columns inside the mosaic.
void grid_row(const View& view, const Region& region, std::uint64_t y, float black, float range,
              float near_white, std::vector<GridSample>& out);

// In IEEE total order: the middle value, the mean of the two middle values for an even count, 0
// for none. Reorders the values.
float median(std::span<float> values);
// sqrt(max(a * max(v - black, 0) + b, 1)): never below one raw unit.
float sigma(const NoiseModel& model, float black, float v);

// The diagnostic report, one write to standard error per line; write failures are ignored.
void print_report(const View& view, const CfaPattern& cfa, float black, float range, const Region& region,
                  const NoiseModel& model, std::size_t candidates, std::size_t accepted);

}  // namespace sandrel_raw::hotpixel
