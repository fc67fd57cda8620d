/*
 * Turns the numbers of Canon maker-note tags into white-balance presets, an as-shot balance, a
 * colour filter layout and sensor rectangles. A ColorData list is read as 16-bit values, its first
 * value picks a position table, and the presets found at those positions are filtered. One
 * plausibility test, level_ratios, serves both the presets and the as-shot search. The rectangle
 * functions clip or reject edges against the image size, and sensor_area combines them into an
 * active area and a crop. No state is kept between calls.
 */
#include "tovira/raw/canon.h"

#include <algorithm>
#include <cmath>

namespace tovira_raw {

namespace {

std::optional<std::pair<float, float>> plausible_levels(std::span<const std::uint64_t> v, std::size_t pos) {
  // The indexing is unchecked: callers first make sure with fits that four values start at pos.
  return canon::level_ratios(float(v[pos]), float(v[pos + 1]), float(v[pos + 2]), float(v[pos + 3]));
}

bool fits(std::span<const std::uint64_t> v, std::size_t pos, std::size_t n) {
  // The first test keeps the subtraction from wrapping, and no sum pos + n is formed that could
  // overflow. With 80 values, position 77 leaves 3, so 4 do not fit.
  return pos < v.size() && v.size() - pos >= n;
}

using Table = WbPresetTable;
// The temperature directly follows its four levels here: levels at 78 to 81, temperature at 82.
constexpr Table kVersion1{{{78, 82}, {83, 87}, {88, 92}, {93, 97}, {108, 112}}};
constexpr Table kVersion2To9{{{83, 87}, {88, 92}, {93, 97}, {98, 102}, {113, 117}}};
constexpr Table kVersion10A{{{103, 107}, {108, 112}, {113, 117}, {118, 122}, {133, 137}}};
constexpr Table kVersion10BAnd11{{{128, 132}, {133, 137}, {138, 142}, {143, 147}, {158, 162}}};
constexpr Table kVersion12To15{{{133, 137}, {138, 142}, {143, 147}, {148, 152}, {163, 167}}};
// The temperature sits seven positions after the first level in this layout, not four, which is
// why the tables store both positions.
constexpr Table kVersionMinus4{{{95, 102}, {111, 118}, {119, 126}, {127, 134}, {151, 158}}};

}  // namespace

std::optional<std::vector<std::uint64_t>> entry_u16_values(const tovira_tiff::TiffEntry& entry,
                                                           bool big_endian) {
  const std::vector<std::uint8_t>* bytes = nullptr;
  if (const auto* b = entry.value.get<tovira_tiff::TiffValue::Byte>()) bytes = &b->values;
  if (const auto* u = entry.value.get<tovira_tiff::TiffValue::Undefined>()) bytes = &u->values;
  if (bytes) {
    std::vector<std::uint64_t> out;
    out.reserve(bytes->size() / 2);
    // Comparing i + 1 with the size, rather than i with size - 1, keeps an empty list from
    // wrapping. The bytes 12 34 (hex) give 0x1234 big-endian and 0x3412 little-endian.
    for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
      const std::uint8_t a = (*bytes)[i], b = (*bytes)[i + 1];
      out.push_back(big_endian ? std::uint64_t(a << 8 | b) : std::uint64_t(b << 8 | a));
    }
    return out;
  }
  if (entry.value.get<tovira_tiff::TiffValue::Ascii>()) return std::nullopt;
  return entry.to_u64_vec();
}

std::optional<WbPresetData> wb_presets_from_table(std::span<const std::uint64_t> values,
                                                  const WbPresetTable& table) {
  std::vector<WbPreset> passed;
  for (const auto& [levels, temperature] : table) {
    // A position outside the list means the table does not match this list, so the whole result is
    // dropped. An implausible preset further down is merely skipped.
    if (temperature >= values.size() || !fits(values, levels, 4)) return std::nullopt;
    const auto ratios = plausible_levels(values, levels);
    const std::uint64_t kelvin = values[temperature];
    if (!ratios || kelvin < 1000 || kelvin > 20000) continue;
    passed.push_back({float(kelvin), ratios->first, 1.0f, ratios->second});
  }
  // Stable, so that presets of equal temperature stay in table order and the thinning below keeps
  // the earlier one.
  std::stable_sort(passed.begin(), passed.end(),
                   [](const WbPreset& a, const WbPreset& b) { return a.temperature < b.temperature; });
  std::vector<WbPreset> kept;
  // A preset stays if temperature and red rise and blue falls against the last one kept. After
  // (5200, red 2.0, blue 1.5), a preset (6000, red 1.9, blue 1.4) is dropped because its red went
  // down. The coolest preset is kept without a comparison and sets the start of the run.
  for (const WbPreset& p : passed)
    if (kept.empty() || (p.temperature > kept.back().temperature && p.red > kept.back().red &&
                         p.blue < kept.back().blue))
      kept.push_back(p);
  return normalize_wb_presets(std::move(kept));
}

std::pair<std::size_t, std::size_t> strided_sample_means(std::span<const std::uint16_t> samples,
                                                         std::size_t row_stride,
                                                         std::size_t left_border,
                                                         std::size_t first_row,
                                                         std::size_t row_count, float white) {
  // Two columns are left out at each side of the border, and the test below 2 keeps the
  // subtraction from wrapping. A limit under 4 would leave fewer than two columns to measure.
  const std::size_t limit = left_border < 2 ? 0 : std::min(left_border - 2, row_stride);
  if (limit < 4 || row_count == 0) return {0, 0};
  // Samples a few hundred rows at most: 1000 rows give step 3 and 334 rows read, while anything up
  // to 511 rows is read in full.
  const std::size_t step = row_count >= 256 ? row_count / 256 : 1;
  std::size_t row_end = 0;
  if (__builtin_add_overflow(first_row, row_count, &row_end)) row_end = SIZE_MAX;
  std::vector<float> means;
  for (std::size_t col = 2; col < limit; ++col) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t row = first_row; row < row_end; row += step) {
      if (row < first_row) break;  // the step wrapped
      std::size_t at = 0;
      // A row whose index overflows or lies beyond the buffer is skipped, so a short buffer lowers
      // n instead of being read past its end.
      if (__builtin_mul_overflow(row, row_stride, &at) || __builtin_add_overflow(at, col, &at) ||
          at >= samples.size())
        continue;
      sum += samples[at];
      ++n;
    }
    // No row of this column lies in the buffer. At the first column there is nothing to judge;
    // later the range ends with the columns measured so far.
    if (n == 0) {
      if (col == 2) return {0, 0};
      break;
    }
    means.push_back(float(sum / double(n)));
  }
  std::vector<float> head(means.begin(), means.begin() + std::ptrdiff_t(std::min<std::size_t>(8, means.size())));
  std::sort(head.begin(), head.end());
  // The median of the first eight means (the upper middle one for an even count) is the dark
  // reference, so a single odd column hardly moves it. The list is not empty, since column 2 has
  // passed the check above.
  const float median = head[head.size() / 2];
  // With median 512 and white 16383 the margin is 15871 / 256, about 62. With median 256 and white
  // 4095 it would be about 15, so the floor of 16 applies.
  const float threshold = median + std::max((white - median) / 256, 16.0f);
  for (std::size_t i = 0; i < means.size(); ++i)
    if (means[i] > threshold) return {2, std::max<std::size_t>(2, i)};  // column i + 2, less 2
  return {2, 2 + means.size()};
}

namespace canon {

std::optional<std::pair<float, float>> level_ratios(float r, float g1, float g2, float b) {
  // The 5 % tolerance is relative to g1, which also bounds g2 although only g1 is compared with
  // 16384. The minimum of 256 for both greens keeps the divisions below away from zero.
  if (g1 > 16384 || r < 64 || b < 64 || g1 < 256 || g2 < 256 || std::fabs(g1 - g2) > 0.05f * g1)
    return std::nullopt;
  const float g = (g1 + g2) / 2;
  const float rg = r / g, bg = b / g;
  if (rg < 0.25f || rg >= 6 || bg < 0.25f || bg >= 6) return std::nullopt;
  return std::pair{rg, bg};
}

std::optional<std::vector<std::uint64_t>> color_data(const tovira_tiff::Ifd& maker, bool big_endian) {
  const tovira_tiff::TiffEntry* entry = maker.entry(16385);
  if (!entry) return std::nullopt;
  return entry_u16_values(*entry, big_endian);
}

std::optional<AsShotWb> as_shot_wb(std::span<const std::uint64_t> values) {
  // 67 is 63 + 4, so the first position tried fits in a list that passes.
  if (values.size() < 67) return std::nullopt;
  // The order is the priority, not ascending: the first plausible set wins. A position that does
  // not fit ends the search with nothing, without trying the ones after it.
  for (const std::size_t pos : {63, 25, 24, 34, 71, 85, 105, 69, 77}) {
    if (!fits(values, pos, 4)) return std::nullopt;
    if (const auto ratios = plausible_levels(values, pos))
      return AsShotWb{ratios->first, 1.0f, ratios->second};
  }
  return std::nullopt;
}

std::optional<RawRect> rect_from_edges(const Edges& e, std::uint64_t width, std::uint64_t height) {
  if (e.right < e.left || e.bottom < e.top || e.left >= width || e.top >= height) return std::nullopt;
  // The edges are inclusive, hence the + 1, which needs edges below the largest 64-bit value;
  // sensor_area passes 16-bit ones. Edges 100 to 6099 in a width of 6000 give 6000 - 100 = 5900
  // columns.
  return RawRect{e.left, e.top, std::min(e.right + 1, width) - e.left,
                 std::min(e.bottom + 1, height) - e.top};
}

std::optional<RawRect> aspect_crop(const tovira_tiff::Ifd* maker, const RawRect& rect) {
  if (!maker) return std::nullopt;
  const tovira_tiff::TiffEntry* entry = maker->entry(154);
  if (!entry) return std::nullopt;
  const std::vector<std::uint64_t> v = entry->to_u64_vec();
  if (v.size() < 5) return std::nullopt;
  const std::uint64_t cw = v[1], ch = v[2], left = v[3], top = v[4];
  std::uint64_t right = 0, bottom = 0, x = 0, y = 0;
  // The offsets are relative to rect, so right and bottom are compared with its size, and its
  // origin is added only for the result.
  if (cw <= 1 || ch <= 1 || __builtin_add_overflow(left, cw, &right) ||
      __builtin_add_overflow(top, ch, &bottom) || right > rect.width || bottom > rect.height ||
      __builtin_add_overflow(rect.x, left, &x) || __builtin_add_overflow(rect.y, top, &y))
    return std::nullopt;
  return RawRect{x, y, cw, ch};
}


std::pair<RawRect, RawRect> sensor_area(const tovira_metadata::container::Cr3SensorBox* box,
                                        const tovira_tiff::Ifd* maker, std::uint64_t width,
                                        std::uint64_t height) {
  std::optional<RawRect> sensor_info;
  if (const tovira_tiff::TiffEntry* e = maker ? maker->entry(224) : nullptr) {
    const auto v = e->to_u64_vec();
    if (v.size() >= 9 && v[5] < 65536 && v[6] < 65536 && v[7] < 65536 && v[8] < 65536)
      sensor_info = rect_from_edges({v[5], v[6], v[7], v[8]}, width, height);
  }
  // A box describing another image size is ignored completely, which leaves SensorInfo or the
  // whole image.
  if (box && (box->sensor_width != width || box->sensor_height != height)) box = nullptr;
  const auto from_box = [&](const std::array<std::uint16_t, 4>& a) {
    return rect_from_edges({a[0], a[1], a[2], a[3]}, width, height);
  };
  std::optional<RawRect> box_active = box && box->area_d ? from_box(*box->area_d) : std::nullopt;
  std::optional<RawRect> box_crop = box ? from_box(box->area_a) : std::nullopt;
  RawRect active = box_active ? *box_active : sensor_info ? *sensor_info : RawRect{0, 0, width, height};
  const std::optional<RawRect> k = box_crop ? box_crop : sensor_info;
  const auto whole = [](const RawRect& r) { return RawRect{0, 0, r.width, r.height}; };
  if (!k) return {active, whole(active)};
  const bool big = k->width >= 2 && k->height >= 2;
  // The comparisons with the origin come first, so that the unsigned differences after them cannot
  // wrap.
  const bool inside = k->x >= active.x && k->y >= active.y && k->x - active.x < active.width &&
                      k->y - active.y < active.height && k->width <= active.width - (k->x - active.x) &&
                      k->height <= active.height - (k->y - active.y);
  RawRect crop;
  if (big && inside) {
    // An active area at (144, 96) and a rectangle at (156, 108) give a crop starting at (12, 12).
    crop = {k->x - active.x, k->y - active.y, k->width, k->height};
  } else if (big) {
    // A usable rectangle that sticks out of the active area replaces it, so the crop still lies
    // inside the active area returned.
    active = *k;
    crop = whole(active);
  } else {
    return {active, whole(active)};
  }
  // The crop is already relative to the active area, and aspect_crop adds its origin, so the
  // narrowed crop stays relative too.
  if (auto narrowed = aspect_crop(maker, crop)) crop = *narrowed;
  return {active, crop};
}

}  // namespace canon

namespace cr2 {

std::optional<WbPresetData> color_data_wb_presets(std::span<const std::uint64_t> values) {
  if (values.empty()) return std::nullopt;
  // The low 16 bits are read as signed, so a stored 65532 is version -4.
  const auto version = std::int16_t(std::uint16_t(values[0] & 0xFFFF));
  const Table* table = nullptr;
  if (version == 1) table = &kVersion1;
  else if (version >= 2 && version <= 9) table = &kVersion2To9;
  else if (version == 10) {
    // Version 10 has two layouts. They are told apart by a 5200 at the first temperature position
    // of each table, 107 or 132; with neither, no presets are given.
    if (values.size() >= 108 && values[107] == 5200) table = &kVersion10A;
    else if (values.size() >= 133 && values[132] == 5200) table = &kVersion10BAnd11;
  } else if (version == 11) table = &kVersion10BAnd11;
  else if (version >= 12 && version <= 15) table = &kVersion12To15;
  else if (version == -4) table = &kVersionMinus4;
  if (!table) return std::nullopt;
  return wb_presets_from_table(values, *table);
}

std::pair<CfaPattern, bool> cfa_pattern(bool model_known, std::uint32_t model_id) {
  // The id is looked at only when the model is known; an unknown model gets RGGB like the ids not
  // listed.
  const bool gbrg = model_known && (model_id == 0x80000218 || model_id == 0x80000250 ||
                                    model_id == 0x80000270 || model_id == 0x80000286 ||
                                    model_id == 0x80000327);
  return {CfaPattern::from_name(gbrg ? "GBRG" : "RGGB"), true};
}

RawError bad_frame_size_error() { return RawError::corrupt("bad CR2 frame size"); }

}  // namespace cr2

}  // namespace tovira_raw
