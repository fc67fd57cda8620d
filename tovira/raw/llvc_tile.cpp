// tovira/raw/llvc_tile.cpp -- one ARW6 tile decoded into CFA samples (see llvc_tile.h).
#include "tovira/raw/llvc_tile.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "base/parallel.h"
#include "tovira/raw/parallel_collect.h"

namespace tovira_raw::llvc {

namespace {

std::size_t line_width_of(unsigned group, std::uint64_t w2) {
  switch (group) {
    case 0:
    case 1: return static_cast<std::size_t>(w2 / 8);
    case 2: return static_cast<std::size_t>(w2 / 4);
    case 3: return static_cast<std::size_t>(w2 / 2);
    default: return static_cast<std::size_t>(w2);
  }
}

std::int64_t clamp12(std::int64_t v) { return std::clamp<std::int64_t>(v, 0, 4095); }

// Where the lines of one half go, in decode order: a band row each and the quantiser its values
// take. A row outside its band has no place (`band` null); the tile reports it once decoding is
// done, as the placement of decoded lines always came after them.
struct LineTarget {
  Plane* band = nullptr;
  std::uint64_t row = 0;
  std::uint32_t q = 0;
};

struct HalfTargets {
  std::vector<LineTarget> lines;
  bool misplaced = false;
};

void add_rows(HalfTargets& out, Plane& band, std::span<const std::uint64_t> rows, std::uint32_t q) {
  for (std::uint64_t r : rows) {
    const bool inside = r < band.height;
    out.lines.push_back({inside ? &band : nullptr, r, q});
    out.misplaced |= !inside;
  }
}

// The targets of one half of a stream: LL3 rows (group 0), the HL, LH and HH rows of levels 3,
// 2, 1 (groups 1..3) or the residual rows (group 4).
HalfTargets half_targets(const Stream& stream, const Half& half, const TuRows& t,
                         std::array<ComponentBands, 3>& components, Plane& residual) {
  HalfTargets out;
  if (stream.group == 4) {
    for (std::uint64_t r = t.start; r < t.end; ++r) {
      const bool inside = r < residual.height;
      out.lines.push_back({inside ? &residual : nullptr, r, half.p});
      out.misplaced |= !inside;
    }
    return out;
  }
  ComponentBands& b = components[stream.member];
  switch (stream.group) {
    case 0: add_rows(out, b.ll3, t.level3.low, 0); break;
    case 1:
      add_rows(out, b.hl3, t.level3.low, half.p);
      add_rows(out, b.lh3, t.level3.high, half.o);
      add_rows(out, b.hh3, t.level3.high, half.q);
      break;
    case 2:
      add_rows(out, b.hl2, t.level2.low, half.p);
      add_rows(out, b.lh2, t.level2.high, half.o);
      add_rows(out, b.hh2, t.level2.high, half.q);
      break;
    default:
      add_rows(out, b.hl1, t.level1.low, half.p);
      add_rows(out, b.lh1, t.level1.high, half.o);
      add_rows(out, b.hh1, t.level1.high, half.q);
      break;
  }
  return out;
}

// The lines of one half decoded straight into their band rows, each turned into band values as
// soon as it is read (LL3 lines into running sums). A line whose row has no place, or whose row
// is not one line wide, goes through a scratch line.
RawResult<void> decode_half_into(std::span<const std::uint8_t> tile, const Stream& stream, const Half& half,
                                 const HalfTargets& targets, std::size_t line_width) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(half.start, half.length, &end)) return std::unexpected(arw6_corrupt("half position"));
  if (end > tile.size()) return std::unexpected(arw6_corrupt("half outside the tile"));
  const std::uint64_t budget = 8 * half.length;
  BitReader reader(tile.subspan(static_cast<std::size_t>(half.start), static_cast<std::size_t>(half.length)), budget);
  std::vector<std::int32_t> scratch;
  for (const LineTarget& target : targets.lines) {
    std::span<std::int32_t> row;
    if (target.band) row = target.band->row(static_cast<std::size_t>(target.row));
    std::span<std::int32_t> line = row;
    if (row.size() != line_width) {
      scratch.resize(line_width);
      line = scratch;
    }
    if (auto ok = decode_line(reader, line); !ok) return std::unexpected(ok.error());
    if (reader.consumed() > budget) return std::unexpected(arw6_corrupt("line runs past its half"));
    if (stream.group == 0) ll3_running_sum(line, row, stream.member);
    else dequantise_row(line, row, target.q);
  }
  if (!targets.lines.empty() && reader.consumed() <= (budget < 8 ? 0 : budget - 8))
    return std::unexpected(arw6_corrupt("half ends early"));
  return {};
}

// Row y of the top-right greens into g: C0 less the rounded eighth of the four diagonal
// residuals (row 0 and the last column use their own row and column twice).
void green_row(const Plane& c0, const Plane& d, std::size_t y, std::int64_t* g) {
  const std::size_t w2 = c0.width, yp = y == 0 ? 0 : y - 1;
  const std::int32_t* c = c0.samples.data() + y * w2;
  const std::int32_t* dr = d.samples.data() + y * w2;
  const std::int32_t* du = d.samples.data() + yp * w2;
  for (std::size_t i = 0; i < w2; ++i) {
    const std::size_t ip = std::min(i + 1, w2 - 1);
    const std::int64_t sum = std::int64_t{dr[i]} + dr[ip] + du[i] + du[ip] + 4;
    g[i] = std::int64_t{c[i]} - (sum >> 3);
  }
}

// Output rows 2y and 2y + 1 (top, bottom) from green rows y (g) and y + 1 (gn; row y itself
// at the bottom) and row y of the chroma components and the residual.
void assemble_rows(const std::int64_t* g, const std::int64_t* gn, const std::int32_t* c1, const std::int32_t* c2,
                   const std::int32_t* d, std::size_t w2, const arw::CodeCurve& curve, std::uint16_t* top,
                   std::uint16_t* bottom) {
  for (std::size_t i = 0; i < w2; ++i) {
    const std::size_t ip = i == 0 ? 0 : i - 1;
    const std::int64_t g1v = g[i];
    const std::int64_t g2 = std::int64_t{d[i]} + ((g[ip] + g1v + gn[ip] + gn[i]) >> 2);
    const std::int64_t a = (clamp12(g1v) + clamp12(g2)) >> 1;
    top[2 * i] = curve[clamp12(2 * std::int64_t{c1[i]} + a)];
    top[2 * i + 1] = curve[clamp12(g1v)];
    bottom[2 * i] = curve[clamp12(g2)];
    bottom[2 * i + 1] = curve[clamp12(2 * std::int64_t{c2[i]} + a)];
  }
}

// The tile's cells straight into `out` (2 vs rows of 2 w2 samples, `stride` apart), the greens
// computed a row ahead per range of rows rather than as a plane of their own.
void assemble_into(const Plane& c0, const Plane& c1, const Plane& c2, const Plane& d, const arw::CodeCurve& curve,
                   std::uint16_t* out, std::size_t stride) {
  const std::size_t w2 = c0.width, vs = c0.height;
  base::parallel::for_range(vs, [&](std::size_t begin, std::size_t end) {
    std::vector<std::int64_t> rows(2 * w2);
    std::int64_t* g = rows.data();
    std::int64_t* gn = rows.data() + w2;
    green_row(c0, d, begin, g);
    for (std::size_t y = begin; y < end; ++y) {
      const std::size_t yn = std::min(y + 1, vs - 1);
      if (yn != y) green_row(c0, d, yn, gn);
      std::uint16_t* top = out + 2 * y * stride;
      assemble_rows(g, yn != y ? gn : g, c1.samples.data() + y * w2, c2.samples.data() + y * w2,
                    d.samples.data() + y * w2, w2, curve, top, top + stride);
      std::swap(g, gn);
    }
  });
}

}  // namespace

Plane64 undo_green_update(const Plane& c0, const Plane& d) {
  const std::size_t w2 = c0.width, vs = c0.height;
  Plane64 g{decltype(Plane64::samples)(w2 * vs), w2, vs};
  base::parallel::for_each(vs, [&](std::size_t y) { green_row(c0, d, y, g.samples.data() + y * w2); });
  return g;
}

std::vector<std::uint16_t> assemble_cfa(const Plane64& g1, const Plane& c1, const Plane& c2, const Plane& d,
                                        const arw::CodeCurve& curve) {
  const std::size_t w2 = g1.width, vs = g1.height, width = 2 * w2;
  std::vector<std::uint16_t> out(4 * w2 * vs);
  base::parallel::for_each(vs, [&](std::size_t y) {
    const std::size_t yn = std::min(y + 1, vs - 1);
    std::uint16_t* top = out.data() + 2 * y * width;
    assemble_rows(g1.samples.data() + y * w2, g1.samples.data() + yn * w2, c1.samples.data() + y * w2,
                  c2.samples.data() + y * w2, d.samples.data() + y * w2, w2, curve, top, top + width);
  });
  return out;
}

RawResult<void> decode_tile(std::span<const std::uint8_t> strip, std::span<const arw::Arw6Tile> tiles,
                            std::size_t i, std::span<std::uint16_t> image, std::uint64_t image_width) {
  const arw::Arw6Tile& t = tiles[i];
  std::uint64_t last = 0;
  if (t.x + t.width > image_width || __builtin_add_overflow(t.y, t.height, &last) ||
      __builtin_mul_overflow(last, image_width, &last) || last > image.size())
    return std::unexpected(arw6_corrupt("tile outside image"));
  const std::uint64_t start = t.offset, end = i + 1 < tiles.size() ? tiles[i + 1].offset : strip.size();
  if (!(start <= end && end <= strip.size())) return std::unexpected(arw6_corrupt("tile outside strip"));
  const auto tile = strip.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
  auto header = parse_picture_header(tile, t.width, t.height);
  if (!header) return std::unexpected(header.error());
  const std::uint64_t w2 = t.width / 2, vs = header->vs;
  std::uint64_t cells = 0;
  if (t.width % 16 != 0 || vs == 0 || __builtin_mul_overflow(w2, vs, &cells) || cells > (std::uint64_t{1} << 30))
    return std::unexpected(arw6_unsupported("tile geometry"));
  const auto& streams = header->streams;
  if (streams.size() < kStreamCount) return std::unexpected(missing_residual_error());
  const Stream& residual = streams[kResidualStream];
  auto r0 = first_half_rows(tile, residual.position, residual.index_units, w2);
  if (!r0) return std::unexpected(r0.error());
  const std::uint64_t r = *r0 + 2;
  const std::uint64_t tus = tu_count(vs, r);
  const auto phases = phase_bits(r);
  const std::vector<TuRows> rows = half_rows(vs, r);

  // Every band of the three components and the residual plane, zero-filled, for the lines of
  // every half of every stream to be decoded into, all halves in parallel.
  std::array<ComponentBands, 3> components = {component_bands(vs, w2, phases), component_bands(vs, w2, phases),
                                              component_bands(vs, w2, phases)};
  Plane d = Plane::zeros(static_cast<std::size_t>(w2), static_cast<std::size_t>(vs));
  const std::size_t stream_count = streams.size();
  std::vector<std::vector<Half>> halves(stream_count);
  std::vector<std::vector<HalfTargets>> targets(stream_count);
  std::vector<std::optional<RawError>> failure(stream_count);
  std::vector<std::pair<std::size_t, std::size_t>> jobs;
  for (std::size_t s = 0; s < stream_count; ++s) {
    auto table = read_index_table(tile, streams[s], tus);
    if (!table) {
      failure[s] = std::move(table).error();
      continue;
    }
    halves[s] = std::move(*table);
    const std::size_t n = std::min(halves[s].size(), rows.size());
    for (std::size_t k = 0; k < n; ++k) {
      targets[s].push_back(half_targets(streams[s], halves[s][k], rows[k], components, d));
      jobs.emplace_back(s, k);
    }
  }
  std::vector<std::atomic<bool>> stopped(stream_count);
  std::mutex failure_lock;
  base::parallel::for_each(jobs.size(), [&](std::size_t j) {
    const auto [s, k] = jobs[j];
    if (stopped[s].load(std::memory_order_relaxed)) return;
    auto ok = decode_half_into(tile, streams[s], halves[s][k], targets[s][k], line_width_of(streams[s].group, w2));
    if (ok) return;
    std::lock_guard guard(failure_lock);
    if (!failure[s]) failure[s] = std::move(ok).error();
    stopped[s] = true;
  });
  // The first failing stream's error; then what placing the lines found, component by
  // component and half by half, and last the residual's rows.
  for (std::size_t s = 0; s < stream_count; ++s)
    if (failure[s]) return std::unexpected(std::move(*failure[s]));
  for (unsigned c = 0; c < 3; ++c) {
    for (std::size_t k = 0; k < rows.size(); ++k) {
      for (std::size_t s : {c, c + 3u, c + 6u, c + 9u})
        if (k >= targets[s].size()) return std::unexpected(arw6_corrupt("missing half"));
      if (halves[c][k].p != 0) return std::unexpected(arw6_unsupported("LL3 quantiser index"));
      for (std::size_t s : {c, c + 3u, c + 6u, c + 9u})
        if (targets[s][k].misplaced) return std::unexpected(arw6_corrupt("band row outside its band"));
    }
  }
  for (const HalfTargets& h : targets[kResidualStream])
    if (h.misplaced) return std::unexpected(arw6_corrupt("band row outside its band"));
  targets.clear();

  auto planes = collect_ordered<Plane>(3, [&](std::size_t c) { return reconstruct_bands(components[c], phases); });
  if (!planes) return std::unexpected(planes.error());

  const Plane& c0 = (*planes)[0];
  std::uint64_t area = 0;
  if (__builtin_mul_overflow(std::uint64_t{c0.width}, std::uint64_t{c0.height}, &area))
    return std::unexpected(arw6_corrupt("tile size"));
  for (const Plane* p : std::array<const Plane*, 4>{&c0, &(*planes)[1], &(*planes)[2], &d})
    if (p->width != c0.width || p->height != c0.height || p->samples.size() != area)
      return std::unexpected(arw6_corrupt("plane size mismatch"));
  if (2 * c0.width != t.width || 2 * c0.height != t.height) return std::unexpected(arw6_corrupt("tile size"));
  assemble_into(c0, (*planes)[1], (*planes)[2], d, output_curve(),
                image.data() + static_cast<std::size_t>(t.y * image_width + t.x), static_cast<std::size_t>(image_width));
  return {};
}

}  // namespace tovira_raw::llvc
