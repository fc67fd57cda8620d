#include "sandrel/raw/binned.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/memory.h"
#include "base/parallel.h"
#include "sandrel/raw/mosaic.h"
#include "sandrel/raw/proxy.h"

namespace sandrel_raw::binned {
namespace {

// The levels of the direct path: one scale, and the single offset when black does not vary.
struct DirectLevels {
  float scale = 1.0f;
  float offset = 0.0f;
  bool uniform = false;
};

DirectLevels direct_levels(const OpenedRaw& raw) {
  DirectLevels l;
  const float white = raw.white.empty() ? 65535.0f : raw.white[0];
  const float mean = mosaic::mean_black(raw.black);
  l.scale = white - mean > 0.0f ? 1.0f / (white - mean) : 1.0f;
  l.uniform = raw.black.delta_h.empty() && raw.black.delta_v.empty() && is_uniform(raw.black.values);
  l.offset = raw.black.values.empty() ? 0.0f : raw.black.values[0];
  return l;
}

// Fills buffer rows 0..factor - 1 with active rows sy0.. over columns sx0 .. sx0 + n - 1, levelled.
void gather_rows(const OpenedRaw& raw, const std::vector<float>* levelled, const DirectLevels& lv,
                 std::size_t sy0, std::size_t sx0, std::size_t factor, std::size_t n,
                 std::vector<float>& buffer) {
  const std::size_t aw = raw.active_area.width;
  for (std::size_t j = 0; j < factor; ++j) {
    float* dst = buffer.data() + j * n;
    const std::size_t sy = sy0 + j;
    if (levelled) {
      const float* src = levelled->data() + sy * aw + sx0;
      std::copy(src, src + n, dst);
      continue;
    }
    const std::size_t row = (raw.active_area.y + sy) * raw.width + raw.active_area.x + sx0;
    if (const auto* u = raw.samples.u16(); u && lv.uniform) {
      const std::uint16_t* src = u->data() + row;
      for (std::size_t i = 0; i < n; ++i) dst[i] = (static_cast<float>(src[i]) - lv.offset) * lv.scale;
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const float v = raw.samples.u16() ? static_cast<float>((*raw.samples.u16())[row + i])
                                        : (*raw.samples.f32())[row + i];
      dst[i] = (v - raw.black.level_at(sx0 + i, sy, 0, 1)) * lv.scale;
    }
  }
}

// Adds one levelled row of a row of blocks that all share one layout: for each cell of the block
// row in order, its value in every block goes into that block's sum and maximum of the cell's
// colour. A NaN leaves the maximum as it was. F is the factor when known at compile time (so the
// stride is a constant and the loop over blocks vectorises), 0 otherwise.
template <std::size_t F>
void add_block_row(const float* line, const std::uint8_t* colours, std::size_t factor,
                   float* sums, float* maxima, std::size_t out_w) {
  const std::size_t f = F != 0 ? F : factor;
  for (std::size_t k = 0; k < f; ++k) {
    float* __restrict sum = sums + colours[k] * out_w;
    float* __restrict max = maxima + colours[k] * out_w;
    const float* __restrict v = line + k;
    for (std::size_t c = 0; c < out_w; ++c) {
      const float s = v[c * f];
      sum[c] += s;
      max[c] = max[c] < s ? s : max[c];
    }
  }
}

// The same for a block row whose cells alternate between two colours (a pattern one or two
// cells wide): each block's two sums and maxima stay in registers over the row, in cell order.
// The row is read as (value - offset) x scale, so 16-bit samples level on the fly (a float row
// already levelled passes offset 0 and scale 1, which keep every value as it is).
template <std::size_t F, class T>
void add_two_colour_row(const T* line, float offset, float scale, std::uint8_t first,
                        std::uint8_t second, std::size_t factor, float* sums, float* maxima,
                        std::size_t out_w) {
  const std::size_t f = F != 0 ? F : factor;
  auto value = [&](const T* v, std::size_t k) { return (static_cast<float>(v[k]) - offset) * scale; };
  float* __restrict sum_a = sums + first * out_w;
  float* __restrict max_a = maxima + first * out_w;
  if (first == second) {
    for (std::size_t c = 0; c < out_w; ++c) {
      const T* v = line + c * f;
      float t = sum_a[c], m = max_a[c];
      for (std::size_t k = 0; k < f; ++k) {
        const float s = value(v, k);
        t += s;
        m = m < s ? s : m;
      }
      sum_a[c] = t;
      max_a[c] = m;
    }
    return;
  }
  float* __restrict sum_b = sums + second * out_w;
  float* __restrict max_b = maxima + second * out_w;
  for (std::size_t c = 0; c < out_w; ++c) {
    const T* v = line + c * f;
    float ta = sum_a[c], tb = sum_b[c], ma = max_a[c], mb = max_b[c];
    for (std::size_t k = 0; k < f; k += 2) {
      const float s0 = value(v, k), s1 = value(v, k + 1);
      ta += s0;
      ma = ma < s0 ? s0 : ma;
      tb += s1;
      mb = mb < s1 ? s1 : mb;
    }
    sum_a[c] = ta;
    sum_b[c] = tb;
    max_a[c] = ma;
    max_b[c] = mb;
  }
}

template <class T>
void add_two_colour_row_any(const T* line, float offset, float scale, std::uint8_t first,
                            std::uint8_t second, std::size_t factor, float* sums, float* maxima,
                            std::size_t out_w) {
  switch (factor) {
    case 2: return add_two_colour_row<2>(line, offset, scale, first, second, factor, sums, maxima, out_w);
    case 4: return add_two_colour_row<4>(line, offset, scale, first, second, factor, sums, maxima, out_w);
    case 6: return add_two_colour_row<6>(line, offset, scale, first, second, factor, sums, maxima, out_w);
    case 8: return add_two_colour_row<8>(line, offset, scale, first, second, factor, sums, maxima, out_w);
    default: return add_two_colour_row<0>(line, offset, scale, first, second, factor, sums, maxima, out_w);
  }
}

void add_block_row_any(const float* line, const std::uint8_t* colours, std::size_t factor,
                       float* sums, float* maxima, std::size_t out_w) {
  switch (factor) {
    case 2: return add_block_row<2>(line, colours, factor, sums, maxima, out_w);
    case 4: return add_block_row<4>(line, colours, factor, sums, maxima, out_w);
    case 6: return add_block_row<6>(line, colours, factor, sums, maxima, out_w);
    case 8: return add_block_row<8>(line, colours, factor, sums, maxima, out_w);
    default: return add_block_row<0>(line, colours, factor, sums, maxima, out_w);
  }
}

}  // namespace

BlockLayout block_layout(const CfaPattern& pattern, std::uint64_t factor, std::uint64_t py,
                         std::uint64_t px) {
  BlockLayout b;
  b.colors.resize(factor * factor);
  std::array<std::uint64_t, 3> count{};
  const std::uint64_t w = std::max<std::uint64_t>(pattern.width, 1);
  const std::uint64_t h = std::max<std::uint64_t>(pattern.height, 1);
  for (std::uint64_t n = 0; n < factor * factor; ++n) {
    const std::uint64_t c = (px + n % factor) % w, r = (py + n / factor) % h;
    const std::uint64_t i = r * w + c;
    const std::uint8_t colour = i < pattern.colors.size() ? pattern.colors[i] : 2;
    b.colors[n] = colour > 1 ? 2 : colour;
    ++count[b.colors[n]];
  }
  for (int k = 0; k < 3; ++k) b.inv_count[k] = 1.0f / static_cast<float>(std::max<std::uint64_t>(count[k], 1));
  return b;
}

std::vector<BlockLayout> phase_table(const CfaPattern& pattern, std::uint64_t factor) {
  std::vector<BlockLayout> table;
  table.reserve(pattern.width * pattern.height);
  for (std::uint64_t py = 0; py < pattern.height; ++py)
    for (std::uint64_t px = 0; px < pattern.width; ++px)
      table.push_back(block_layout(pattern, factor, py, px));
  return table;
}

bool is_uniform(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [&](float v) { return v == values[0]; });
}

bool can_bin(const OpenedRaw& raw, std::uint64_t factor) {
  if (!raw.cfa || factor < 2 || raw.samples_per_pixel != 1) return false;
  const CfaPattern& p = *raw.cfa;
  if (p.height > 16 || !square_pixels(raw.pixel_aspect)) return false;
  if (p.width < 1 || p.width > 16 || p.height < 1 || p.colors.size() != p.width * p.height)
    return false;
  if (p.width == 2 && p.height == 2 &&
      std::all_of(p.colors.begin(), p.colors.end(), [](std::uint8_t c) { return c <= 2; })) {
    const auto n = [&](std::uint8_t c) { return std::count(p.colors.begin(), p.colors.end(), c); };
    if (factor % 2 == 1 && n(0) == 1 && n(1) == 2 && n(2) == 1) return false;
  }
  // A block at least as wide (high) as the pattern covers every column (row) of it, so the
  // search stops there whatever the factor.
  const std::uint64_t bw = std::min(factor, p.width), bh = std::min(factor, p.height);
  for (std::uint64_t i = 0; i < p.height; ++i) {
    for (std::uint64_t j = 0; j < p.width; ++j) {
      bool seen[3] = {};
      for (std::uint64_t dy = 0; dy < bh; ++dy)
        for (std::uint64_t dx = 0; dx < bw; ++dx) {
          const std::uint8_t c = p.color_at(j + dx, i + dy);
          seen[c > 1 ? 2 : c] = true;
        }
      if (!seen[0] || !seen[1] || !seen[2]) return false;
    }
  }
  return true;
}

std::expected<std::optional<BinnedRaw>, RawError> develop_binned(const OpenedRaw& raw,
                                                                 std::uint64_t factor, float clip,
                                                                 bool keep_clipped_max) {
  if (auto ok = raw.check_layout(); !ok) return std::unexpected(ok.error());
  if (!can_bin(raw, factor) || !raw.opcode_list_3.empty() || !raw.cfa) return std::nullopt;

  const std::uint64_t aw = raw.active_area.width, ah = raw.active_area.height;
  std::uint64_t x = std::min(raw.crop.x, aw), y = std::min(raw.crop.y, ah);
  std::uint64_t w = std::min(raw.crop.width, aw - x), h = std::min(raw.crop.height, ah - y);
  if (w < factor || h < factor) {
    x = y = 0;
    w = aw;
    h = ah;
  }
  if (factor > w || factor > h) return std::nullopt;
  const std::size_t out_w = w / factor, out_h = h / factor;

  std::optional<tovira_develop::sensor::SensorData> levelled;
  if (!raw.opcode_list_1.empty() || !raw.opcode_list_2.empty()) {
    auto d = sensor_data(raw);
    if (!d) return std::unexpected(d.error());
    levelled = std::move(*d);
  }
  const CfaPattern pattern = raw.cfa->offset_colors(raw.active_area.x, raw.active_area.y);
  const std::vector<BlockLayout> phases = phase_table(pattern, factor);
  const DirectLevels lv = direct_levels(raw);

  BinnedRaw out;
  out.image = {base::large_vector<float>(3 * out_w * out_h), out_w, out_h};
  out.clip_mask.assign(out_w * out_h, 0);
  const std::size_t n = out_w * factor;
  const std::vector<float>* source = levelled ? &levelled->samples : nullptr;
  // When the factor is a multiple of the pattern's size every block of the image has the same
  // layout, and each cell of it is summed for all blocks of a row at once.
  const bool one_layout = factor % pattern.width == 0 && factor % pattern.height == 0;
  base::parallel::for_each(out_h, [&](std::size_t r) {
    float* img = out.image.data.data() + 3 * r * out_w;
    std::uint8_t* mask = out.clip_mask.data() + r * out_w;
    const std::size_t pr = (y + r * factor) % pattern.height;
    auto finish = [&](std::size_t c, const float* sum, const float* max, const BlockLayout& layout,
                      std::size_t stride) {
      std::uint8_t bits = 0;
      for (std::size_t ch = 0; ch < 3; ++ch) {
        const float top = max[ch * stride], total = sum[ch * stride];
        const bool clipped = top >= clip;
        img[3 * c + ch] = clipped && keep_clipped_max ? top : total * layout.inv_count[ch];
        if (clipped) bits = static_cast<std::uint8_t>(bits | (1u << ch));
      }
      mask[c] = bits;
    };
    if (one_layout) {
      const BlockLayout& layout = phases[pr * pattern.width + x % pattern.width];
      std::vector<float> line(n), sums(3 * out_w, 0.0f),
          maxima(3 * out_w, std::numeric_limits<float>::lowest());
      const auto* u16 = raw.samples.u16();
      const bool direct = !source && u16 && lv.uniform;
      const bool two_colours = pattern.width <= 2 && factor % 2 == 0;
      for (std::size_t i = 0; i < factor; ++i) {
        const std::uint8_t* colours = layout.colors.data() + i * factor;
        const std::size_t sy = y + r * factor + i;
        if (direct && two_colours) {
          const std::uint16_t* row =
              u16->data() + (raw.active_area.y + sy) * raw.width + raw.active_area.x + x;
          add_two_colour_row_any(row, lv.offset, lv.scale, colours[0], colours[1], factor,
                                 sums.data(), maxima.data(), out_w);
          continue;
        }
        gather_rows(raw, source, lv, sy, x, 1, n, line);
        if (two_colours) {
          add_two_colour_row_any(line.data(), 0.0f, 1.0f, colours[0], colours[1], factor,
                                 sums.data(), maxima.data(), out_w);
        } else {
          add_block_row_any(line.data(), colours, factor, sums.data(), maxima.data(), out_w);
        }
      }
      for (std::size_t c = 0; c < out_w; ++c)
        finish(c, sums.data() + c, maxima.data() + c, layout, out_w);
      return;
    }
    std::vector<float> buffer(factor * n);
    gather_rows(raw, source, lv, y + r * factor, x, factor, n, buffer);
    for (std::size_t c = 0; c < out_w; ++c) {
      const std::size_t pc = (x + c * factor) % pattern.width;
      const BlockLayout& layout = phases[pr * pattern.width + pc];
      float sum[3] = {0.0f, 0.0f, 0.0f};
      float max[3];
      std::fill(max, max + 3, std::numeric_limits<float>::lowest());
      for (std::size_t i = 0; i < factor; ++i) {
        const float* row = buffer.data() + i * n + c * factor;
        const std::uint8_t* colours = layout.colors.data() + i * factor;
        for (std::size_t k = 0; k < factor; ++k) {
          const float v = row[k];
          sum[colours[k]] += v;
          if (v > max[colours[k]]) max[colours[k]] = v;
        }
      }
      finish(c, sum, max, layout, 1);
    }
  });
  return out;
}

}  // namespace sandrel_raw::binned
