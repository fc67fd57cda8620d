#include "rawload/binned.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/parallel.h"
#include "base/saturate.h"
#include "sandrel/raw/binned.h"

namespace rawload::files::binned {
namespace {

constexpr float kLowestFloat = -3.4028235e38f;

// An index outside [0, n) replaced by the nearest one of the same parity, then clamped.
std::uint64_t resolve_index(std::int64_t m, std::uint64_t n) {
  const auto sn = static_cast<std::int64_t>(n);
  if (m < 0) {
    m = (m % 2 == 0) ? 0 : 1;
  } else if (m >= sn) {
    m -= 2 * ((m - sn + 2) / 2);
  }
  return static_cast<std::uint64_t>(std::clamp<std::int64_t>(m, 0, sn - 1));
}

// A run of 16-bit samples levelled: (sample - black) x scale.
[[gnu::target_clones("avx2", "default")]] void level_run(const std::uint16_t* __restrict src,
                                                       std::size_t n, float black, float scale,
                                                       float* __restrict dst) {
  for (std::size_t k = 0; k < n; ++k) dst[k] = (static_cast<float>(src[k]) - black) * scale;
}

// One tap row into its parity's weighted sums and maxima: `open` starts them (from 0 and the
// lowest float), otherwise the row is added on.
[[gnu::target_clones("avx2", "default")]] void add_tap_row(const float* __restrict v, float w,
                                                         bool open, std::size_t n,
                                                         float* __restrict ws,
                                                         float* __restrict mx) {
  if (open) {
    for (std::size_t k = 0; k < n; ++k) {
      ws[k] = 0.0f + w * v[k];
      mx[k] = v[k] > kLowestFloat ? v[k] : kLowestFloat;
    }
    return;
  }
  for (std::size_t k = 0; k < n; ++k) {
    ws[k] += w * v[k];
    mx[k] = v[k] > mx[k] ? v[k] : mx[k];
  }
}

// The same for the box sums.
[[gnu::target_clones("avx2", "default")]] void add_box_row(const float* __restrict v, bool open,
                                                         std::size_t n, float* __restrict bs) {
  if (open) {
    for (std::size_t k = 0; k < n; ++k) bs[k] = 0.0f + v[k];
    return;
  }
  for (std::size_t k = 0; k < n; ++k) bs[k] += v[k];
}

// One column tap of a class: every F-th weighted sum and maximum from the tap's column on.
template <std::size_t F>
[[gnu::always_inline]] inline void add_class_tap_by(std::size_t f, float w,
                                                    const float* __restrict ws,
                                                    const float* __restrict mxr, std::size_t n,
                                                    float* __restrict cv, float* __restrict cm) {
  const std::size_t step = F != 0 ? F : f;
  for (std::size_t x = 0; x < n; ++x) {
    cv[x] += w * ws[x * step];
    const float v = mxr[x * step];
    cm[x] = v > cm[x] ? v : cm[x];
  }
}

[[gnu::target_clones("avx2", "default")]] void add_class_tap(std::size_t f, float w,
                                                           const float* ws, const float* mxr,
                                                           std::size_t n, float* cv, float* cm) {
  switch (f) {
    case 2: return add_class_tap_by<2>(f, w, ws, mxr, n, cv, cm);
    case 4: return add_class_tap_by<4>(f, w, ws, mxr, n, cv, cm);
    default: return add_class_tap_by<0>(f, w, ws, mxr, n, cv, cm);
  }
}

template <std::size_t F>
[[gnu::always_inline]] inline void add_class_box_by(std::size_t f, const float* __restrict bs,
                                                    std::size_t n, float* __restrict cb) {
  const std::size_t step = F != 0 ? F : f;
  for (std::size_t x = 0; x < n; ++x) cb[x] += bs[x * step];
}

[[gnu::target_clones("avx2", "default")]] void add_class_box(std::size_t f, const float* bs,
                                                           std::size_t n, float* cb) {
  switch (f) {
    case 2: return add_class_box_by<2>(f, bs, n, cb);
    case 4: return add_class_box_by<4>(f, bs, n, cb);
    default: return add_class_box_by<0>(f, bs, n, cb);
  }
}

// One class row added to its colour's rows: values and box sums added on, maxima taken.
[[gnu::target_clones("avx2", "default")]] void add_class_to_colour(
    const float* __restrict cv, const float* __restrict cm, const float* __restrict cb,
    std::size_t n, float* __restrict value, float* __restrict top, float* __restrict box) {
  for (std::size_t x = 0; x < n; ++x) {
    value[x] += cv[x];
    top[x] = cm[x] > top[x] ? cm[x] : top[x];
    box[x] += cb[x];
  }
}

// The colour rows of one output row (three rows each of values, box sums and maxima) and what
// is the same for the whole row.
struct ColourRows {
  const float* value[3];
  const float* box[3];
  const float* top[3];
  std::array<float, 3> wt, count, wb;
  bool half_detail;
  float clip;
};

// The output pixels and flags of a row from its colour rows: the filter's mean of each colour
// with the detail of the box means added, alike for the three channels after white balance.
[[gnu::target_clones("avx2", "default")]] void finish_pixels(const ColourRows& cr, std::size_t n,
                                                           float* __restrict out,
                                                           std::uint8_t* __restrict flags) {
  const float* __restrict v0 = cr.value[0];
  const float* __restrict v1 = cr.value[1];
  const float* __restrict v2 = cr.value[2];
  const float* __restrict b0 = cr.box[0];
  const float* __restrict b1 = cr.box[1];
  const float* __restrict b2 = cr.box[2];
  const float* __restrict t0 = cr.top[0];
  const float* __restrict t1 = cr.top[1];
  const float* __restrict t2 = cr.top[2];
  const std::array<float, 3> wt = cr.wt, count = cr.count, m = cr.wb;
  const float clip = cr.clip;
  const bool half_detail = cr.half_detail;
  for (std::size_t x = 0; x < n; ++x) {
    const float mean0 = wt[0] > 0.0f ? v0[x] / wt[0] : 0.0f;
    const float mean1 = wt[1] > 0.0f ? v1[x] / wt[1] : 0.0f;
    const float mean2 = wt[2] > 0.0f ? v2[x] / wt[2] : 0.0f;
    const float box_mean0 = count[0] > 0.0f ? b0[x] / count[0] : 0.0f;
    const float box_mean1 = count[1] > 0.0f ? b1[x] / count[1] : 0.0f;
    const float box_mean2 = count[2] > 0.0f ? b2[x] / count[2] : 0.0f;
    float d = 0.25f * (m[0] * box_mean0 + 2.0f * m[1] * box_mean1 + m[2] * box_mean2) -
              0.25f * (m[0] * mean0 + 2.0f * m[1] * mean1 + m[2] * mean2);
    if (half_detail) d *= 0.5f;
    out[3 * x] = m[0] > 0.0f ? mean0 + d / m[0] : mean0;
    out[3 * x + 1] = m[1] > 0.0f ? mean1 + d / m[1] : mean1;
    out[3 * x + 2] = m[2] > 0.0f ? mean2 + d / m[2] : mean2;
    flags[x] = static_cast<std::uint8_t>(int{t0[x] >= clip} | (int{t1[x] >= clip} << 1) |
                                         (int{t2[x] >= clip} << 2));
  }
}

// The levelling of one sensor row into normalised values at the listed columns.
struct Leveller {
  const BinnedInput& in;
  float scale = 1.0f;
  bool single_black = false;
  float black = 0.0f;

  float black_at(std::uint64_t row, std::uint64_t col) const {
    float b = 0.0f;
    if (!in.black_cells.empty()) {
      const std::uint64_t cw = std::max<std::uint64_t>(in.black_repeat_width, 1);
      const std::uint64_t ch = std::max<std::uint64_t>(in.black_repeat_height, 1);
      const std::uint64_t k = (row % ch) * cw + (col % cw);
      b = k < in.black_cells.size() ? in.black_cells[k] : in.black_cells[0];
    }
    if (col < in.black_columns.size()) b += in.black_columns[col];
    if (row < in.black_rows.size()) b += in.black_rows[row];
    return b;
  }

  // Columns first .. last of the list run consecutively (the list's middle, away from the
  // active area's edges).
  std::size_t run_first = 0, run_last = 0;

  void level_row(std::uint64_t row, std::span<const std::uint64_t> cols, float* out) const {
    const std::uint64_t base = (row + in.active.y) * in.stride + in.active.x;
    if (const auto* u16 = std::get_if<std::span<const std::uint16_t>>(&in.samples)) {
      const std::uint16_t* src = u16->data() + base;
      if (single_black) {
        for (std::size_t k = 0; k < run_first; ++k)
          out[k] = (static_cast<float>(src[cols[k]]) - black) * scale;
        if (run_last > run_first)
          level_run(src + cols[run_first], run_last - run_first, black, scale, out + run_first);
        for (std::size_t k = run_last; k < cols.size(); ++k)
          out[k] = (static_cast<float>(src[cols[k]]) - black) * scale;
        return;
      }
      for (std::size_t k = 0; k < cols.size(); ++k)
        out[k] = (static_cast<float>(src[cols[k]]) - black_at(row, cols[k])) * scale;
      return;
    }
    const float* src = std::get<std::span<const float>>(in.samples).data() + base;
    for (std::size_t k = 0; k < cols.size(); ++k)
      out[k] = (src[cols[k]] - black_at(row, cols[k])) * scale;
  }
};

}  // namespace

void decode_binned(const BinnedInput& in, sandrel_raster::Rgb32f& image,
                   std::span<std::uint8_t> flags) {
  const std::uint64_t f = in.factor;
  const std::uint64_t out_w = in.crop.width / f;
  const std::uint64_t out_h = in.crop.height / f;
  if (out_w == 0 || out_h == 0) return;
  const std::uint64_t taps = 2 * f;
  const std::uint64_t half = f / 2;

  std::vector<float> weight(taps);
  std::vector<std::uint8_t> parity(taps);
  std::array<float, 2> parity_weight{0.0f, 0.0f};
  for (std::uint64_t i = 0; i < taps; ++i) {
    const float fi = static_cast<float>(i);
    const float ff = static_cast<float>(f);
    weight[i] = 1.0f - std::fabs(fi - (ff - 0.5f)) / ff;
    parity[i] = static_cast<std::uint8_t>((i + half) % 2);
    parity_weight[parity[i]] += weight[i];
  }
  const auto is_box = [&](std::uint64_t i) { return i >= half && i < 3 * half; };
  // The taps of each parity in rising order, all of them and those of the box.
  std::array<std::vector<std::uint64_t>, 2> parity_taps, parity_box_taps;
  for (std::uint64_t j = 0; j < taps; ++j) {
    parity_taps[parity[j]].push_back(j);
    if (is_box(j)) parity_box_taps[parity[j]].push_back(j);
  }

  const std::uint64_t list_len = f * (out_w + 1);
  std::vector<std::uint64_t> cols(list_len);
  const auto crop_left = static_cast<std::int64_t>(in.crop.x);
  const auto crop_top = static_cast<std::int64_t>(in.crop.y);
  for (std::uint64_t k = 0; k < list_len; ++k)
    cols[k] = resolve_index(crop_left - static_cast<std::int64_t>(half) +
                                static_cast<std::int64_t>(k),
                            in.active.width);

  Leveller lev{in};
  // The run of the column list that needed no edge rule: consecutive active-area columns.
  {
    const auto unresolved = [&](std::size_t k) {
      return static_cast<std::int64_t>(cols[k]) ==
             crop_left - static_cast<std::int64_t>(half) + static_cast<std::int64_t>(k);
    };
    std::size_t first = 0;
    while (first < list_len && !unresolved(first)) ++first;
    std::size_t last = first;
    while (last < list_len && unresolved(last)) ++last;
    lev.run_first = first;
    lev.run_last = last;
  }
  float mean_black = 0.0f;
  if (!in.black_cells.empty()) {
    float sum = 0.0f;
    for (float v : in.black_cells) sum += v;
    mean_black = sum / static_cast<float>(in.black_cells.size());
  }
  const float range = in.white_level - mean_black;
  lev.scale = range > 0.0f ? 1.0f / range : 1.0f;
  const bool uniform = in.black_cells.empty() || sandrel_raw::binned::is_uniform(in.black_cells);
  lev.single_black = in.black_columns.empty() && in.black_rows.empty() && uniform;
  lev.black = in.black_cells.empty() ? 0.0f : in.black_cells[0];

  // The class colours in the order (row parity, column parity) = 00, 01, 10, 11.
  std::array<std::uint8_t, 4> class_colour{};
  for (std::uint64_t rp = 0; rp < 2; ++rp)
    for (std::uint64_t cp = 0; cp < 2; ++cp) {
      const std::uint64_t ax = in.crop.x + cp, ay = in.crop.y + rp;
      const std::uint64_t pr = (ay + 2 - in.dy % 2) % 2, pc = (ax + 2 - in.dx % 2) % 2;
      class_colour[rp * 2 + cp] = std::min<std::uint8_t>(in.pattern[pr * 2 + pc], 2);
    }
  const std::array<float, 3> m = in.wb;
  const float quarter_count = static_cast<float>(half * half);

  base::parallel::for_range(out_h, [&](std::size_t y0, std::size_t y1) {
    // Weighted sums, box sums and maxima per row parity, and the current levelled row: one set
    // per worker thread, kept between calls (the pool hands out single rows when idle).
    thread_local std::vector<float> scratch;
    if (scratch.size() < 7 * list_len + 21 * out_w) scratch.resize(7 * list_len + 21 * out_w);
    float* class_rows = scratch.data() + 7 * list_len;
    float* wsum[2] = {scratch.data(), scratch.data() + list_len};
    float* bsum[2] = {scratch.data() + 2 * list_len, scratch.data() + 3 * list_len};
    float* rmax[2] = {scratch.data() + 4 * list_len, scratch.data() + 5 * list_len};
    float* row_vals = scratch.data() + 6 * list_len;
    for (std::size_t y = y0; y < y1; ++y) {
      // Parities alternate along the taps, so taps 0 and 1 (and the box's first two) open their
      // parity's sums: they start them from 0 and the maxima from the lowest float.
      std::array<float, 2> row_weight{0.0f, 0.0f};
      for (std::uint64_t i = 0; i < taps; ++i) {
        const std::uint64_t r = resolve_index(
            crop_top + static_cast<std::int64_t>(f * y) - static_cast<std::int64_t>(half) +
                static_cast<std::int64_t>(i),
            in.active.height);
        lev.level_row(r, cols, row_vals);
        const std::uint8_t p = parity[i];
        const float w = weight[i];
        float* ws = wsum[p];
        float* mx = rmax[p];
        add_tap_row(row_vals, w, i < 2, list_len, ws, mx);
        if (is_box(i)) add_box_row(row_vals, i < half + 2, list_len, bsum[p]);
        row_weight[p] += w;
      }

      float* out = image.data.data() + 3 * y * out_w;
      std::uint8_t* flag_row = flags.data() + y * out_w;
      // Per class (row parity, column parity) and output pixel: the weighted sum, the maximum and
      // the box sum over the class's column taps, each taken in rising tap order.
      float* cls_v[4];
      float* cls_m[4];
      float* cls_b[4];
      for (std::uint64_t q = 0; q < 4; ++q) {
        cls_v[q] = class_rows + (3 * q) * out_w;
        cls_m[q] = class_rows + (3 * q + 1) * out_w;
        cls_b[q] = class_rows + (3 * q + 2) * out_w;
        const std::uint64_t rp = q / 2, cp = q % 2;
        float* cv = cls_v[q];
        float* cm = cls_m[q];
        float* cb = cls_b[q];
        std::fill(cv, cv + out_w, 0.0f);
        std::fill(cm, cm + out_w, kLowestFloat);
        std::fill(cb, cb + out_w, 0.0f);
        for (const std::uint64_t j : parity_taps[cp])
          add_class_tap(f, weight[j], wsum[rp] + j, rmax[rp] + j, out_w, cv, cm);
        for (const std::uint64_t j : parity_box_taps[cp]) add_class_box(f, bsum[rp] + j, out_w, cb);
      }
      // The weights and counts of each colour are the same for every pixel of the row.
      std::array<float, 3> wt{}, count{};
      for (std::uint64_t q = 0; q < 4; ++q) {
        wt[class_colour[q]] += parity_weight[q % 2] * row_weight[q / 2];
        count[class_colour[q]] += quarter_count;
      }
      // Per colour, its classes in order: values and box sums from 0, maxima from the lowest
      // float.
      float* colour_rows = class_rows + 12 * out_w;
      ColourRows cr{};
      for (int c = 0; c < 3; ++c) {
        float* value = colour_rows + (3 * c) * out_w;
        float* box = colour_rows + (3 * c + 1) * out_w;
        float* top = colour_rows + (3 * c + 2) * out_w;
        std::fill(value, value + out_w, 0.0f);
        std::fill(box, box + out_w, 0.0f);
        std::fill(top, top + out_w, kLowestFloat);
        cr.value[c] = value;
        cr.box[c] = box;
        cr.top[c] = top;
      }
      for (std::uint64_t q = 0; q < 4; ++q) {
        const std::uint8_t c = class_colour[q];
        add_class_to_colour(cls_v[q], cls_m[q], cls_b[q], out_w, colour_rows + (3 * c) * out_w,
                            colour_rows + (3 * c + 2) * out_w, colour_rows + (3 * c + 1) * out_w);
      }
      cr.wt = wt;
      cr.count = count;
      cr.wb = m;
      cr.half_detail = f >= 4;
      cr.clip = in.clip_threshold;
      finish_pixels(cr, out_w, out, flag_row);
    }
  });
}

std::optional<BinnedDecode> decode_binned_raw(const sandrel_raw::OpenedRaw& raw,
                                              std::uint64_t factor, std::array<float, 3> wb,
                                              float clip_threshold) {
  if (factor < 2 || factor % 2 != 0 || !raw.cfa || raw.samples_per_pixel != 1) return std::nullopt;
  const tovira_raw::CfaPattern& cfa = *raw.cfa;
  if (cfa.width != 2 || cfa.height != 2 || cfa.colors.size() != 4) return std::nullopt;
  if (!raw.opcode_list_1.empty() || !raw.opcode_list_2.empty() || !raw.opcode_list_3.empty())
    return std::nullopt;
  const tovira_raw::RawRect& a = raw.active_area;
  if (a.width < 2 * factor || a.height < 2 * factor || a.x > raw.width ||
      a.width > raw.width - a.x)
    return std::nullopt;
  const std::uint64_t needed = base::sat_add(
      base::sat_mul(base::sat_add(a.y, a.height) - 1, raw.width), a.x + a.width);
  if (raw.samples.size() < needed) return std::nullopt;
  if (!sandrel_raw::binned::can_bin(raw, factor)) return std::nullopt;

  BinnedInput in;
  std::array<int, 3> seen{};
  for (std::uint64_t r = 0; r < 2; ++r)
    for (std::uint64_t c = 0; c < 2; ++c) {
      const std::uint8_t code = cfa.color_at(a.x + c, a.y + r);
      if (code > 2) return std::nullopt;
      in.pattern[r * 2 + c] = code;
      ++seen[code];
    }
  if (seen[0] != 1 || seen[1] != 2 || seen[2] != 1) return std::nullopt;

  if (const auto* u16 = raw.samples.u16()) {
    in.samples = std::span<const std::uint16_t>(*u16);
  } else {
    in.samples = std::span<const float>(*raw.samples.f32());
  }
  in.stride = raw.width;
  in.active = a;
  // The crop clamped into the active area.
  in.crop.x = std::min(raw.crop.x, a.width);
  in.crop.y = std::min(raw.crop.y, a.height);
  in.crop.width = std::min(raw.crop.width, a.width - in.crop.x);
  in.crop.height = std::min(raw.crop.height, a.height - in.crop.y);
  if (in.crop.width < factor || in.crop.height < factor)
    in.crop = tovira_raw::RawRect{0, 0, a.width, a.height};
  in.factor = factor;
  in.black_cells = raw.black.values;
  in.black_repeat_width = raw.black.repeat_width;
  in.black_repeat_height = raw.black.repeat_height;
  in.black_columns = raw.black.delta_h;
  in.black_rows = raw.black.delta_v;
  in.white_level = raw.white.empty() ? 65535.0f : raw.white[0];
  in.wb = wb;
  in.clip_threshold = clip_threshold;

  const std::uint64_t out_w = in.crop.width / factor, out_h = in.crop.height / factor;
  BinnedDecode out{sandrel_raster::Rgb32f{sandrel_raster::FloatBuffer(3 * out_w * out_h, 0.0f), out_w, out_h},
                   std::vector<std::uint8_t>(out_w * out_h)};
  decode_binned(in, out.image, out.clip_flags);
  return out;
}

}  // namespace rawload::files::binned
