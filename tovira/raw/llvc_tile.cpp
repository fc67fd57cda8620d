// tovira/raw/llvc_tile.cpp -- one ARW6 tile decoded into CFA samples (see llvc_tile.h).
#include "tovira/raw/llvc_tile.h"

#include <algorithm>
#include <array>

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

std::uint64_t lines_in_half(unsigned group, const TuRows& rows) {
  switch (group) {
    case 0: return rows.level3.low.size();
    case 1: return 2 * rows.level3.high.size() + rows.level3.low.size();
    case 2: return 2 * rows.level2.high.size() + rows.level2.low.size();
    case 3: return 2 * rows.level1.high.size() + rows.level1.low.size();
    default: return rows.end - rows.start;
  }
}

std::int64_t clamp12(std::int64_t v) { return std::clamp<std::int64_t>(v, 0, 4095); }

// The residual plane from the halves of the residual stream.
RawResult<Plane> fill_residual(const std::vector<HalfLines>& halves, std::span<const TuRows> rows,
                               std::size_t w2, std::size_t vs) {
  Plane d = Plane::zeros(w2, vs);
  const std::size_t n = std::min(halves.size(), rows.size());
  for (std::size_t k = 0; k < n; ++k) {
    const HalfLines& half = halves[k];
    const TuRows& t = rows[k];
    const std::size_t lines = std::min<std::size_t>(static_cast<std::size_t>(t.end - t.start), half.count());
    for (std::size_t j = 0; j < lines; ++j) {
      const std::uint64_t r = t.start + j;
      std::uint64_t at = 0;
      if (__builtin_mul_overflow(r, std::uint64_t{w2}, &at)) return std::unexpected(arw6_corrupt("band row"));
      if (at + w2 > d.samples.size()) return std::unexpected(arw6_corrupt("band row outside its band"));
      const auto line = half.line(j);
      const std::size_t m = std::min(w2, line.size());
      for (std::size_t c = 0; c < m; ++c) d.samples[static_cast<std::size_t>(at) + c] = dequantise(line[c], half.p);
    }
  }
  return d;
}

}  // namespace

RawResult<HalfLines> decode_half(std::span<const std::uint8_t> tile, const Half& half, const TuRows& rows,
                                 unsigned group, std::size_t line_width) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(half.start, half.length, &end)) return std::unexpected(arw6_corrupt("half position"));
  if (end > tile.size()) return std::unexpected(arw6_corrupt("half outside the tile"));
  const std::uint64_t n = lines_in_half(group, rows);
  HalfLines out{half.start, half.length, half.p, half.o, half.q, line_width, {}};
  out.values.resize(static_cast<std::size_t>(n) * line_width);
  const std::uint64_t budget = 8 * half.length;
  BitReader reader(tile.subspan(static_cast<std::size_t>(half.start), static_cast<std::size_t>(half.length)), budget);
  for (std::uint64_t j = 0; j < n; ++j) {
    const auto line = std::span(out.values).subspan(static_cast<std::size_t>(j) * line_width, line_width);
    if (auto ok = decode_line(reader, line); !ok) return std::unexpected(ok.error());
    if (reader.consumed() > budget) return std::unexpected(arw6_corrupt("line runs past its half"));
  }
  if (n > 0 && reader.consumed() <= (budget < 8 ? 0 : budget - 8))
    return std::unexpected(arw6_corrupt("half ends early"));
  return out;
}

RawResult<std::vector<HalfLines>> decode_stream(std::span<const std::uint8_t> tile, const Stream& stream,
                                                std::uint64_t tus, std::uint64_t w2, std::span<const TuRows> rows) {
  auto halves = read_index_table(tile, stream, tus);
  if (!halves) return std::unexpected(halves.error());
  const std::size_t width = line_width_of(stream.group, w2);
  const std::size_t n = std::min(halves->size(), rows.size());
  return collect_early_stop<HalfLines>(
      n, [&](std::size_t i) { return decode_half(tile, (*halves)[i], rows[i], stream.group, width); });
}

Plane64 undo_green_update(const Plane& c0, const Plane& d) {
  const std::size_t w2 = c0.width, vs = c0.height;
  Plane64 g{decltype(Plane64::samples)(w2 * vs), w2, vs};
  base::parallel::for_each(vs, [&](std::size_t y) {
    const std::size_t yp = y == 0 ? 0 : y - 1;
    for (std::size_t i = 0; i < w2; ++i) {
      const std::size_t ip = std::min(i + 1, w2 - 1);
      const std::int64_t sum = std::int64_t{d.samples[y * w2 + i]} + d.samples[y * w2 + ip] + d.samples[yp * w2 + i] +
                               d.samples[yp * w2 + ip] + 4;
      g.samples[y * w2 + i] = std::int64_t{c0.samples[y * w2 + i]} - (sum >> 3);
    }
  });
  return g;
}

std::vector<std::uint16_t> assemble_cfa(const Plane64& g1, const Plane& c1, const Plane& c2, const Plane& d,
                                        const arw::CodeCurve& curve) {
  const std::size_t w2 = g1.width, vs = g1.height, width = 2 * w2;
  std::vector<std::uint16_t> out(4 * w2 * vs);
  base::parallel::for_each(vs, [&](std::size_t y) {
    const std::size_t yn = std::min(y + 1, vs - 1);
    std::uint16_t* top = out.data() + 2 * y * width;
    std::uint16_t* bottom = top + width;
    for (std::size_t i = 0; i < w2; ++i) {
      const std::size_t ip = i == 0 ? 0 : i - 1;
      const std::int64_t g1v = g1.samples[y * w2 + i];
      const std::int64_t g2 = std::int64_t{d.samples[y * w2 + i]} +
                              ((g1.samples[y * w2 + ip] + g1v + g1.samples[yn * w2 + ip] + g1.samples[yn * w2 + i]) >> 2);
      const std::int64_t a = (clamp12(g1v) + clamp12(g2)) >> 1;
      top[2 * i] = curve[clamp12(2 * std::int64_t{c1.samples[y * w2 + i]} + a)];
      top[2 * i + 1] = curve[clamp12(g1v)];
      bottom[2 * i] = curve[clamp12(g2)];
      bottom[2 * i + 1] = curve[clamp12(2 * std::int64_t{c2.samples[y * w2 + i]} + a)];
    }
  });
  return out;
}

RawResult<std::vector<std::uint16_t>> decode_tile(std::span<const std::uint8_t> strip,
                                                  std::span<const arw::Arw6Tile> tiles, std::size_t i) {
  const arw::Arw6Tile& t = tiles[i];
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

  auto decoded = collect_ordered<std::vector<HalfLines>>(
      streams.size(), [&](std::size_t s) { return decode_stream(tile, streams[s], tus, w2, rows); });
  if (!decoded) return std::unexpected(decoded.error());
  auto components = collect_ordered<Plane>(3, [&](std::size_t c) {
    return reconstruct_component(*decoded, rows, vs, w2, phases, static_cast<unsigned>(c));
  });
  if (!components) return std::unexpected(components.error());
  if (decoded->size() < kStreamCount) return std::unexpected(missing_residual_error());
  auto d = fill_residual((*decoded)[kResidualStream], rows, static_cast<std::size_t>(w2), static_cast<std::size_t>(vs));
  if (!d) return std::unexpected(d.error());

  const Plane& c0 = (*components)[0];
  std::uint64_t area = 0;
  if (__builtin_mul_overflow(std::uint64_t{c0.width}, std::uint64_t{c0.height}, &area))
    return std::unexpected(arw6_corrupt("tile size"));
  for (const Plane* p : std::array<const Plane*, 4>{&c0, &(*components)[1], &(*components)[2], &*d})
    if (p->width != c0.width || p->height != c0.height || p->samples.size() != area)
      return std::unexpected(arw6_corrupt("plane size mismatch"));
  const Plane64 g1 = undo_green_update(c0, *d);
  return assemble_cfa(g1, (*components)[1], (*components)[2], *d, output_curve());
}

}  // namespace tovira_raw::llvc
