// tovira/raw/tests/llvc_test_encoder.h -- a test-side ARW6 writer: target CFA codes of a tile
// are turned into the three wavelet components and the green residual, the components split
// by the forward 5/3 lifting over three levels, every band line entropy coded with the line
// code, and the halves, index tables, streams, picture header and tile table laid out.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace llvc_fixture {

using Bytes = std::vector<std::uint8_t>;

// Samples are stored row by row without padding, so a row is the span of w values from y * w.
struct Grid {
  std::vector<std::int32_t> v;
  std::size_t w = 0, h = 0;
  static Grid zeros(std::size_t w, std::size_t h) { return {std::vector<std::int32_t>(w * h), w, h}; }
  std::int32_t& at(std::size_t x, std::size_t y) { return v[y * w + x]; }
  std::int32_t at(std::size_t x, std::size_t y) const { return v[y * w + x]; }
};

class BitWriter {
 public:
  void put(std::uint64_t value, unsigned n) {
    for (unsigned i = n; i-- > 0;) bit(static_cast<unsigned>((value >> i) & 1));
  }
  void bit(unsigned b) {
    acc_ = static_cast<std::uint8_t>((acc_ << 1) | b);
    if (++n_ == 8) out.push_back(acc_), acc_ = 0, n_ = 0;
  }
  // Pads the last byte with zeros.
  Bytes finish() {
    // Moves the bits of a partial byte to its top. The buffer is then moved out, so a writer
    // serves for one half only.
    if (n_) out.push_back(static_cast<std::uint8_t>(acc_ << (8 - n_))), acc_ = 0, n_ = 0;
    return std::move(out);
  }
  std::uint64_t bits() const { return out.size() * 8 + n_; }
  Bytes out;

 private:
  std::uint8_t acc_ = 0;
  unsigned n_ = 0;
};

// One line: groups of four magnitudes whose bit depth is steered by the mode code, signs
// after the following group's mode bits.
inline void encode_line(BitWriter& bw, std::span<const std::int32_t> v) {
  const std::size_t w = v.size();
  if (w == 0) return;
  const std::size_t groups = (w + 3) / 4;
  const auto mag = [&](std::size_t g, std::size_t k) -> std::uint32_t {
    const std::size_t at = 4 * g + k;
    // Positions past the end of the line count as zero, which fills up the last group. Negating in
    // 64 bits keeps the smallest 32-bit value from overflowing.
    return at < w ? static_cast<std::uint32_t>(v[at] < 0 ? -std::int64_t{v[at]} : v[at]) : 0;
  };
  const auto need = [&](std::size_t g) {
    std::uint32_t m = 0;
    for (std::size_t k = 0; k < 4; ++k) m = std::max(m, mag(g, k));
    return static_cast<unsigned>(std::bit_width(m));
  };
  // Writes z zeros and a closing one.
  const auto dpt_code = [&](unsigned z) { bw.put(1, z + 1); };
  // Zero magnitudes get no sign bit, which also keeps the padded positions from being read.
  const auto signs = [&](std::size_t g) {
    for (std::size_t k = 0; k < 4; ++k)
      if (mag(g, k)) bw.bit(v[4 * g + k] < 0 ? 1 : 0);
  };
  unsigned mode = 0, dpt = 0;
  std::uint64_t run = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    if (run) --run;
    const unsigned t = need(g);
    if (mode == 0) {
      if (t == dpt) {
        bw.bit(0);
        if (dpt == 0) mode = 1;
      } else if (t > dpt) {
        bw.put(0b10, 2);
        dpt_code(t - dpt - 1);
        dpt = t;
      } else {
        // A drop to a depth above 0 is dpt - t - 1 zeros and a one; a drop to 0 is dpt - 1 zeros
        // without the one. From depth 5, going to 3 writes 11 01 and going to 0 writes 11 0000.
        // From depth 1 only 0 is left, so no further bits are needed.
        bw.put(0b11, 2);
        if (dpt < 2) {
          dpt = 0, mode = 1;
        } else if (t == 0) {
          bw.put(0, dpt - 1);
          dpt = 0, mode = 1;
        } else {
          bw.put(1, dpt - t);
          dpt = t;
        }
      }
    } else if (mode == 1) {
      if (t > 0) {
        bw.bit(1);
        dpt_code(t - 1);
        dpt = t, mode = 0;
      } else {
        bw.bit(0);
        const std::uint64_t after = groups - 1 - g;
        const unsigned n = static_cast<unsigned>(std::bit_width(after + 1));
        std::size_t zeros = 0;
        while (g + zeros < groups && need(g + zeros) == 0) ++zeros;
        if (g + zeros == groups) {
          // A run that reaches the end of the line is n - 1 zeros. A shorter run has a one within
          // that many bits, so the two cannot be confused. Setting run to after + 2 keeps it from
          // reaching 1 before the line ends.
          if (n > 1) bw.put(0, n - 1);
          run = after + 2;
        } else {
          // The run is coded as its length plus one: k - 1 zeros, a one, then the low k bits.
          // Three zero groups give value 4 and k = 2, written as 01 00. run then counts 4, 3, 2
          // over the zero groups and is 1 at the first non-zero group.
          const std::uint64_t value = zeros + 1;
          const unsigned k = static_cast<unsigned>(std::bit_width(value)) - 1;
          bw.put(1, k);
          bw.put(value - (std::uint64_t{1} << k), k);
          run = value;
        }
        mode = 2;
      }
    } else if (run == 1) {
      // The group that ends a run is known to be non-zero, so its depth is written without a mode
      // bit.
      dpt_code(t - 1);
      dpt = t, mode = 0;
    }
    // Signs lag one group behind the mode bits, so the last group's signs are written after the
    // loop.
    if (g > 0) signs(g - 1);
    if (dpt)
      for (std::size_t k = 0; k < 4; ++k) bw.put(mag(g, k), dpt);
  }
  signs(groups - 1);
}

// Forward 5/3 lifting of one signal: low samples at positions of parity p.
inline void forward_1d(std::span<const std::int32_t> x, unsigned p, std::vector<std::int32_t>& s,
                       std::vector<std::int32_t>& d) {
  std::vector<std::int64_t> lo, hi;
  for (std::size_t k = 0; k < x.size(); ++k) (k % 2 == p ? lo : hi).push_back(x[k]);
  const std::int64_t nl = static_cast<std::int64_t>(lo.size()), nh = static_cast<std::int64_t>(hi.size());
  // Clamping repeats the edge sample where a neighbour is missing. The indices are signed because
  // m - p and n + p - 1 can be -1.
  const auto cl = [&](std::int64_t k) { return static_cast<std::size_t>(std::clamp<std::int64_t>(k, 0, nl - 1)); };
  const auto ch = [&](std::int64_t k) { return static_cast<std::size_t>(std::clamp<std::int64_t>(k, 0, nh - 1)); };
  d.assign(hi.size(), 0);
  s.assign(lo.size(), 0);
  for (std::int64_t m = 0; m < nh; ++m)
    d[m] = static_cast<std::int32_t>(nl == 0 ? hi[m] : hi[m] - ((lo[cl(m - p)] + lo[cl(m - p + 1)]) >> 1));
  for (std::int64_t n = 0; n < nl; ++n)
    s[n] = static_cast<std::int32_t>(nh == 0 ? lo[n]
                                             : lo[n] + ((std::int64_t{d[ch(n + p - 1)]} + d[ch(n + p)] + 2) >> 2));
}

// The first letter is the horizontal half and the second the vertical, so lh is low across columns
// and high down rows.
struct Level {
  Grid ll, lh, hl, hh;
};

// Columns split with parity 0, then rows of each half with parity p.
inline Level forward_level(const Grid& g, unsigned p) {
  const std::size_t wl = (g.w + 1) / 2, wh = g.w - wl;
  Grid lo = Grid::zeros(wl, g.h), hi = Grid::zeros(wh, g.h);
  std::vector<std::int32_t> s, d;
  for (std::size_t y = 0; y < g.h; ++y) {
    forward_1d(std::span(g.v).subspan(y * g.w, g.w), 0, s, d);
    std::copy(s.begin(), s.end(), lo.v.begin() + y * wl);
    std::copy(d.begin(), d.end(), hi.v.begin() + y * wh);
  }
  const auto vertical = [&](const Grid& in, Grid& low, Grid& high) {
    // Counts the rows of parity p: of 5 rows, 3 are even and 2 are odd.
    const std::size_t hl = (in.h + 1 - p) / 2;
    low = Grid::zeros(in.w, hl), high = Grid::zeros(in.w, in.h - hl);
    std::vector<std::int32_t> col(in.h);
    for (std::size_t x = 0; x < in.w; ++x) {
      for (std::size_t y = 0; y < in.h; ++y) col[y] = in.at(x, y);
      forward_1d(col, p, s, d);
      for (std::size_t y = 0; y < s.size(); ++y) low.at(x, y) = s[y];
      for (std::size_t y = 0; y < d.size(); ++y) high.at(x, y) = d[y];
    }
  };
  Level out;
  vertical(lo, out.ll, out.lh);
  vertical(hi, out.hl, out.hh);
  return out;
}

struct Rows {
  std::vector<std::uint64_t> low, high;
};
// Sorts row numbers of one level into the two bands below it, where row v becomes row v / 2. With
// p = 1, rows 3, 4, 5, 6 give low 1, 2 and high 2, 3.
inline Rows split(const std::vector<std::uint64_t>& rows, unsigned p) {
  Rows r;
  for (std::uint64_t v : rows) (v % 2 == p ? r.low : r.high).push_back(v / 2);
  return r;
}

struct HalfPlan {
  std::uint64_t start, end;
  Rows l1, l2, l3;
};

// The halves of a tile of vs plane rows whose first half holds r rows.
inline std::vector<HalfPlan> plan_halves(std::uint64_t vs, std::uint64_t r) {
  // q counts the blocks of up to 8 rows after the first half. The number of halves is rounded up
  // to even because they are indexed in pairs, so the last may be empty. 20 rows with r = 3 give
  // 0-3, 3-11, 11-19 and 19-20.
  const std::uint64_t q = vs > r ? (vs - r + 7) / 8 : 0, halves = 2 * (q / 2 + 1);
  // The parities follow the bits of r so that each later full half holds 4, 2 and 1 low rows at
  // levels 1 to 3. For r = 3, rows 3 to 10 have low rows 1 to 4, of these 0 and 1 are low at level
  // 2, and row 0 is the low one at level 3. encode_tile derives the same parities and must stay in
  // step.
  const unsigned p1 = r & 1, p2 = (r >> 1) & 1, p3 = 1 - ((r >> 2) & 1);
  std::vector<HalfPlan> out;
  for (std::uint64_t h = 0; h < halves; ++h) {
    HalfPlan hp;
    hp.start = std::min(h == 0 ? 0 : r + 8 * (h - 1), vs);
    hp.end = std::min(r + 8 * h, vs);
    std::vector<std::uint64_t> rows;
    for (std::uint64_t k = hp.start; k < hp.end; ++k) rows.push_back(k);
    hp.l1 = split(rows, p1);
    hp.l2 = split(hp.l1.low, p2);
    hp.l3 = split(hp.l2.low, p3);
    out.push_back(hp);
  }
  return out;
}

// The codes of one tile: four 12-bit values per cell (top-left, top-right, bottom-left,
// bottom-right), cells w2 x vs in row order. The top-left and bottom-right codes must differ
// from the mean of the two greens by an even amount.
struct TileCodes {
  std::size_t w2 = 0, vs = 0;
  std::vector<std::array<std::int32_t, 4>> cells;
};

// Makes TileCodes from f(x, y) in tile sample coordinates, adjusting the two colour samples of
// a cell by one where their parity needs it.
inline TileCodes codes_from(std::size_t width, std::size_t height,
                            const std::function<std::int32_t(std::size_t, std::size_t)>& f) {
  TileCodes t{width / 2, height / 2, {}};
  for (std::size_t y = 0; y < t.vs; ++y)
    for (std::size_t i = 0; i < t.w2; ++i) {
      std::array<std::int32_t, 4> c = {f(2 * i, 2 * y), f(2 * i + 1, 2 * y), f(2 * i, 2 * y + 1), f(2 * i + 1, 2 * y + 1)};
      const std::int32_t a = (c[1] + c[2]) >> 1;
      // Flipping the lowest bit makes the difference even and keeps a 12-bit code within 12 bits.
      // The greens stay as they are, since a is built from them.
      if ((c[0] - a) % 2) c[0] ^= 1;
      if ((c[3] - a) % 2) c[3] ^= 1;
      t.cells.push_back(c);
    }
  return t;
}

struct Options {
  std::uint64_t first_half_rows = 3;  // 2..7 for a valid tile
  // Extra zero bytes appended to half `half` of stream `stream`.
  int pad_stream = -1, pad_half = -1;
  std::size_t pad_bytes = 0;
};

struct EncodedTile {
  Bytes bytes;
  // Per stream, per half: byte offset in the tile and length.
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> halves;
};

inline EncodedTile encode_tile(const TileCodes& t, const Options& opt = {}) {
  const std::size_t w2 = t.w2, vs = t.vs;
  Grid g1 = Grid::zeros(w2, vs), g2 = Grid::zeros(w2, vs), d = Grid::zeros(w2, vs);
  for (std::size_t y = 0; y < vs; ++y)
    for (std::size_t i = 0; i < w2; ++i) g1.at(i, y) = t.cells[y * w2 + i][1], g2.at(i, y) = t.cells[y * w2 + i][2];
  Grid c0 = Grid::zeros(w2, vs), c1 = Grid::zeros(w2, vs), c2 = Grid::zeros(w2, vs);
  for (std::size_t y = 0; y < vs; ++y)
    for (std::size_t i = 0; i < w2; ++i) {
      const std::size_t ip = i == 0 ? 0 : i - 1, yn = std::min(y + 1, vs - 1);
      // The residual predicts the second green from four samples of the first, repeating the edge
      // at the left and bottom. It is finished for the whole tile before c0 is formed, because c0
      // also reads the residual of the next column.
      d.at(i, y) = g2.at(i, y) - ((g1.at(ip, y) + g1.at(i, y) + g1.at(ip, yn) + g1.at(i, yn)) >> 2);
    }
  for (std::size_t y = 0; y < vs; ++y)
    for (std::size_t i = 0; i < w2; ++i) {
      const std::size_t in = std::min(i + 1, w2 - 1), yp = y == 0 ? 0 : y - 1;
      // Changes the first green by an amount that depends on the residual alone, so a reader
      // holding d can subtract it again and then rebuild the second green.
      c0.at(i, y) = g1.at(i, y) + ((d.at(i, y) + d.at(in, y) + d.at(i, yp) + d.at(in, yp) + 4) >> 3);
      const auto& c = t.cells[y * w2 + i];
      const std::int32_t a = (c[1] + c[2]) >> 1;
      // The halving is exact only if the cell keeps the parity rule of TileCodes; otherwise the
      // lost bit cannot be recovered.
      c1.at(i, y) = (c[0] - a) / 2;
      c2.at(i, y) = (c[3] - a) / 2;
    }
  const std::uint64_t r = opt.first_half_rows;
  const unsigned p1 = r & 1, p2 = (r >> 1) & 1, p3 = 1 - ((r >> 2) & 1);
  Level lv1[3], lv2[3], lv3[3];
  const Grid* comps[3] = {&c0, &c1, &c2};
  for (int c = 0; c < 3; ++c) {
    lv1[c] = forward_level(*comps[c], p1);
    // Only the ll band is split further, so each level has about half the width and height of the
    // one before.
    lv2[c] = forward_level(lv1[c].ll, p2);
    lv3[c] = forward_level(lv2[c].ll, p3);
  }
  const auto plan = plan_halves(vs, r);

  // The lines of every half of every stream, coded.
  std::vector<std::vector<Bytes>> coded(13);
  // Streams 0 to 2 hold the level 3 ll band of the three components, 3 to 5 the other bands of
  // level 3, 6 to 8 those of level 2, 9 to 11 those of level 1, and 12 the green residual.
  for (std::size_t s = 0; s < 13; ++s) {
    for (std::size_t h = 0; h < plan.size(); ++h) {
      const HalfPlan& hp = plan[h];
      BitWriter bw;
      const auto rows_of = [&](const Grid& band, const std::vector<std::uint64_t>& rows) {
        for (std::uint64_t row : rows) encode_line(bw, std::span(band.v).subspan(row * band.w, band.w));
      };
      const std::size_t g = s / 3, c = s % 3;
      if (s == 12) {
        for (std::uint64_t row = hp.start; row < hp.end; ++row) encode_line(bw, std::span(d.v).subspan(row * w2, w2));
      } else if (g == 0) {
        const Grid& ll = lv3[c].ll;
        for (std::uint64_t row : hp.l3.low) {
          std::vector<std::int32_t> diffs;
          // Each ll line is coded as differences from the left neighbour. The first component
          // starts from 2048, the middle of the 12-bit range, and the other two, being
          // differences, start from 0.
          std::int32_t prev = c == 0 ? 2048 : 0;
          for (std::size_t x = 0; x < ll.w; ++x) diffs.push_back(ll.at(x, row) - prev), prev = ll.at(x, row);
          encode_line(bw, diffs);
        }
      } else {
        const Level& l = g == 1 ? lv3[c] : g == 2 ? lv2[c] : lv1[c];
        const Rows& rows = g == 1 ? hp.l3 : g == 2 ? hp.l2 : hp.l1;
        // The row list follows the vertical half of the band: hl uses the low rows, lh and hh the
        // high ones. All lines of one band come before the next band.
        rows_of(l.hl, rows.low);
        rows_of(l.lh, rows.high);
        rows_of(l.hh, rows.high);
      }
      // Finishing the writer for each half makes it start on a byte boundary, as its length is
      // stored in bytes.
      Bytes b = bw.finish();
      if (int(s) == opt.pad_stream && int(h) == opt.pad_half) b.resize(b.size() + opt.pad_bytes, 0);
      coded[s].push_back(std::move(b));
    }
  }

  EncodedTile out;
  Bytes& tile = out.bytes;
  tile.assign(128, 0);
  tile[8] = std::uint8_t(2 * w2 >> 8), tile[9] = std::uint8_t(2 * w2);
  tile[10] = std::uint8_t(vs >> 8), tile[11] = std::uint8_t(vs);
  tile[12] = 0x01, tile[13] = 0x00, tile[14] = 0x6E, tile[15] = 0x00;
  const std::size_t tus = plan.size() / 2;
  out.halves.resize(13);
  for (std::size_t s = 0; s < 13; ++s) {
    // The ll streams and the residual use 5-byte index entries, the other streams 7-byte ones. f
    // and e are the sizes of index and data in units of 16 bytes, rounded up.
    const std::size_t g = s < 12 ? s / 3 : 4, entry = (g == 0 || g == 4) ? 5 : 7;
    const std::size_t f = (tus * entry + 15) / 16;
    std::size_t data = 0;
    for (const Bytes& b : coded[s]) data += b.size();
    const std::size_t e = (data + 15) / 16;
    const std::size_t start = tile.size();
    Bytes stream(16 * (1 + f + e), 0);
    stream[0] = std::uint8_t(f >> 8), stream[1] = std::uint8_t(f);
    stream[2] = std::uint8_t(e >> 16), stream[3] = std::uint8_t(e >> 8), stream[4] = std::uint8_t(e);
    for (std::size_t k = 0; k < tus; ++k) {
      const std::uint64_t a = coded[s][2 * k].size(), b = coded[s][2 * k + 1].size();
      // Packs the byte lengths of both halves of a pair, the first in the top 16 bits, so it must
      // stay below 65536. With 5-byte entries, lengths 3 and 5 become 00 03 00 00 50.
      const std::uint64_t bits = entry == 5 ? (a << 24) | (b << 4) : (a << 40) | (b << 12);
      for (std::size_t j = 0; j < entry; ++j) stream[16 + k * entry + j] = std::uint8_t(bits >> (8 * (entry - 1 - j)));
    }
    std::size_t at = 16 * (1 + f);
    for (const Bytes& b : coded[s]) {
      std::copy(b.begin(), b.end(), stream.begin() + at);
      // Stored relative to the tile and including any padding, so a test can find and alter a
      // given half.
      out.halves[s].push_back({start + at, b.size()});
      at += b.size();
    }
    tile.insert(tile.end(), stream.begin(), stream.end());
    // Each group of streams has a 16-byte record from offset 48: the number of streams, then a
    // 24-bit size in 16-byte units for each. The last group, at 112, ends exactly with the
    // 128-byte header.
    const std::size_t units = stream.size() / 16, rec = 48 + 16 * g, j = s < 12 ? s % 3 : 0;
    tile[rec] = g == 4 ? 1 : 3;
    tile[rec + 1 + 3 * j] = std::uint8_t(units >> 16), tile[rec + 2 + 3 * j] = std::uint8_t(units >> 8),
                       tile[rec + 3 + 3 * j] = std::uint8_t(units);
  }
  return out;
}

struct PlacedTile {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  Bytes bytes;
};

// The strip: the little-endian tile table, then the tiles back to back.
inline Bytes strip_of(const std::vector<PlacedTile>& tiles) {
  Bytes s(8 + 24 * tiles.size(), 0);
  const auto put = [&](std::size_t at, std::uint64_t v, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) s[at + k] = std::uint8_t(v >> (8 * k));
  };
  put(0, tiles.size(), 4);
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const std::size_t at = 8 + 24 * i;
    // The current size is where this tile will begin, so the entry must be written before the tile
    // is appended. With a single tile that is 8 + 24 = 32.
    put(at, s.size(), 8);
    put(at + 8, tiles[i].x, 4);
    put(at + 12, tiles[i].y, 4);
    put(at + 16, tiles[i].width, 4);
    put(at + 20, tiles[i].height, 4);
    s.insert(s.end(), tiles[i].bytes.begin(), tiles[i].bytes.end());
  }
  return s;
}

}  // namespace llvc_fixture
