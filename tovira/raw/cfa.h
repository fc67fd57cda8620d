// tovira/raw/cfa.h -- how the samples of a raw mosaic are read: the colour filter pattern (which
// colour each sensor pixel sees, with the image position of the pattern's first cell) and the
// black level of each cell of a repeating level pattern with optional per-column and per-row
// deltas. Colours are 0 red, 1 green, 2 blue; larger values are colours the library does not
// handle and fail validation of the record that carries them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovira_raw {

struct CfaPattern {
  std::vector<std::uint8_t> colors;  // one per cell, row by row
  std::uint64_t width = 0;           // repeat size, 1..16 in a valid pattern
  std::uint64_t height = 0;
  std::uint64_t origin_x = 0;  // image column and row of cell (0, 0)
  std::uint64_t origin_y = 0;

  // The colour at image position (x, y). Needs width, height >= 1 and width x height colours.
  std::uint8_t color_at(std::uint64_t x, std::uint64_t y) const;

  // The colours seen from image position (dx, dy), row by row over the pattern's size; the walk
  // offset_colors is built from. Empty for a pattern without cells.
  std::vector<std::uint8_t> cells_next(std::uint64_t dx, std::uint64_t dy) const;

  // The same pattern re-based so that its cell (c, r) is the colour at (c + dx, r + dy); origin (0, 0).
  CfaPattern offset_colors(std::uint64_t dx, std::uint64_t dy) const;

  // A 2 x 2 pattern from exactly four letters R, G or B (top row first); none otherwise.
  static std::optional<CfaPattern> parse_name(std::string_view name);
  // parse_name's pattern, or R, G, G, B when the name does not parse.
  static CfaPattern from_name(std::string_view name);
  // The 6 x 6 X-Trans pattern GGRGGB / GGBGGR / BRGRBG / GGBGGR / GGRGGB / RBGBRG.
  static CfaPattern standard_xtrans();

  friend bool operator==(const CfaPattern&, const CfaPattern&) = default;
};

// One letter per cell of the pattern as seen from (0, 0), row by row: "R", "G", "B", "?" above 2.
// Cells whose colour is missing from a short colour list print as "?" too.
std::string cfa_pattern_text(const CfaPattern& pattern);

struct CellLevels {
  std::vector<float> values;   // per cell and sample: row, then column, then sample
  std::vector<float> delta_h;  // per column, may be empty
  std::vector<float> delta_v;  // per row, may be empty
  std::uint64_t repeat_height = 1;
  std::uint64_t repeat_width = 1;

  // One cell holding the level, no deltas, repeat 1 x 1.
  static CellLevels uniform(float level);
  static CellLevels zero() { return uniform(0.0f); }

  // The level of sample s of the pixel at (x, y), by the repeat rule with deltas.
  float level_at(std::uint64_t x, std::uint64_t y, std::uint64_t s,
                 std::uint64_t samples_per_pixel) const;
  // level_at before the row delta (which level_at then adds when the row has one): the same for
  // every row y of one y % repeat_height.
  float level_before_row_delta(std::uint64_t x, std::uint64_t y, std::uint64_t s,
                               std::uint64_t samples_per_pixel) const;

  friend bool operator==(const CellLevels&, const CellLevels&) = default;
};

}  // namespace tovira_raw
