/*
 * Answers which colour and which black level belong to a pixel by folding image positions into a
 * small repeating pattern. Colour lookups go through color_at, which cells_next walks to build
 * re-based patterns and their text form. Level lookups pick a cell by remainder and then add the
 * column and row deltas. Short lists give a fallback value rather than a read past the end.
 */
#include "tovira/raw/cfa.h"

namespace tovira_raw {

namespace {

std::uint64_t cfa_wrap(std::uint64_t at, std::uint64_t origin, std::uint64_t size) {
  // Computes (at - origin) modulo size without a negative step; size must not be zero. For at 1,
  // origin 3 and size 4 it gives 1 + 4 - 3 = 2.
  const std::uint64_t a = at % size;
  const std::uint64_t o = origin % size;
  return a >= o ? a - o : a + size - o;
}

}  // namespace

std::uint8_t CfaPattern::color_at(std::uint64_t x, std::uint64_t y) const {
  const std::uint64_t cx = cfa_wrap(x, origin_x, width);
  const std::uint64_t cy = cfa_wrap(y, origin_y, height);
  const std::uint64_t i = cy * width + cx;
  // 255 marks a cell missing from a short colour list; it is no valid colour, so it cannot pass
  // for red.
  return i < colors.size() ? colors[i] : std::uint8_t{255};
}

std::vector<std::uint8_t> CfaPattern::cells_next(std::uint64_t dx, std::uint64_t dy) const {
  std::vector<std::uint8_t> out;
  // Returns before color_at, whose remainders would divide by zero.
  if (width == 0 || height == 0) return out;
  out.reserve(width * height);
  for (std::uint64_t r = 0; r < height; ++r)
    for (std::uint64_t c = 0; c < width; ++c) out.push_back(color_at(c + dx, r + dy));
  return out;
}

CfaPattern CfaPattern::offset_colors(std::uint64_t dx, std::uint64_t dy) const {
  CfaPattern out;
  // The old origin is folded into the cells here, which is why the new pattern keeps origin (0,
  // 0). RGGB moved by one column becomes GRBG.
  out.colors = cells_next(dx, dy);
  out.width = width;
  out.height = height;
  return out;
}

std::optional<CfaPattern> CfaPattern::parse_name(std::string_view name) {
  if (name.size() != 4) return std::nullopt;
  CfaPattern p;
  p.width = 2;
  p.height = 2;
  for (char ch : name) {
    switch (ch) {
      case 'R': p.colors.push_back(0); break;
      case 'G': p.colors.push_back(1); break;
      case 'B': p.colors.push_back(2); break;
      // Lower-case letters end up here too.
      default: return std::nullopt;
    }
  }
  return p;
}

CfaPattern CfaPattern::from_name(std::string_view name) {
  if (auto p = parse_name(name)) return *std::move(p);
  return CfaPattern{{0, 1, 1, 2}, 2, 2, 0, 0};
}

CfaPattern CfaPattern::standard_xtrans() {
  static constexpr std::string_view kRows = "GGRGGBGGBGGRBRGRBGGGBGGRGGRGGBRBGBRG";
  CfaPattern p;
  p.width = 6;
  p.height = 6;
  for (char ch : kRows) p.colors.push_back(ch == 'R' ? 0 : ch == 'G' ? 1 : 2);
  return p;
}

std::string cfa_pattern_text(const CfaPattern& pattern) {
  std::string text;
  for (std::uint8_t c : pattern.cells_next(0, 0)) text.push_back(c == 0 ? 'R' : c == 1 ? 'G' : c == 2 ? 'B' : '?');
  return text;
}

CellLevels CellLevels::uniform(float level) {
  CellLevels l;
  l.values = {level};
  return l;
}

float CellLevels::level_before_row_delta(std::uint64_t x, std::uint64_t y, std::uint64_t s,
                                         std::uint64_t samples_per_pixel) const {
  const std::uint64_t rh = repeat_height == 0 ? 1 : repeat_height;
  const std::uint64_t rw = repeat_width == 0 ? 1 : repeat_width;
  // In a 2 x 2 repeat with one sample per pixel, the pixel (5, 4) uses value 0 * 2 + 1 = 1.
  const std::uint64_t i = ((y % rh) * rw + (x % rw)) * samples_per_pixel + s;
  // A cell without a value takes the first one, which lets the single value of uniform serve
  // whatever the sample count.
  float v = i < values.size() ? values[i] : values.empty() ? 0.0f : values[0];
  // The deltas are indexed by the image position itself, not by its place in the repeat.
  if (x < delta_h.size()) v += delta_h[x];
  return v;
}

float CellLevels::level_at(std::uint64_t x, std::uint64_t y, std::uint64_t s,
                           std::uint64_t samples_per_pixel) const {
  float v = level_before_row_delta(x, y, s, samples_per_pixel);
  if (y < delta_v.size()) v += delta_v[y];
  return v;
}

}  // namespace tovira_raw
