// A small CRX encoder for tests: adaptive Rice streams with run modes for predicted bands,
// high-frequency bands and quantisation maps, the forward 5/3 lifting that the decoder's
// synthesis undoes (with the tile-edge extra values chosen freely), a reference synthesis, and
// the header area and tile data of a whole track sample.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tovira/metadata/cr3.h"

namespace crx_test {

using Cmp1 = tovira_metadata::container::Cr3Cmp1;

// Collects bits most significant first: acc holds the n pending bits, fewer than eight between
// calls, and each full byte moves to bytes at once. Bits still in acc are missing from bytes until
// finish runs.
struct BitWriter {
  std::vector<std::uint8_t> bytes;
  std::uint64_t acc = 0;
  unsigned n = 0;
  // Writes the low `bits` bits of v, highest first, and drops anything above them, so the caller
  // must make sure the value fits. A width of 0 writes nothing, which the Rice writers rely on
  // when k is 0.
  void put(std::uint64_t v, unsigned bits) {
    for (unsigned i = bits; i-- > 0;) {
      acc = (acc << 1) | ((v >> i) & 1);
      if (++n == 8) {
        bytes.push_back(std::uint8_t(acc));
        acc = 0;
        n = 0;
      }
    }
  }
  void zeros(unsigned count) {
    for (unsigned i = 0; i < count; ++i) put(0, 1);
  }
  std::vector<std::uint8_t> finish() {
    // Pads the last byte with zero bits, so every coded stream ends on a byte boundary and streams
    // can be joined as plain byte vectors.
    if (n) put(0, 8 - n);
    return bytes;
  }
};

// Folds signed values into unsigned codes with small magnitudes first: 0, -1, 1, -2 become 0, 1,
// 2, 3. Only 0 maps to 0, and encode_high depends on that.
inline std::uint32_t zz(std::int64_t v) { return std::uint32_t(v >= 0 ? 2 * v : -2 * v - 1); }

// Predicts from left a, above b and upper-left c. With a = 10 and b = 20, c = 12 gives 18, while c
// = 25 gives 10 and c = 5 gives 20, so the result stays between a and b.
inline std::int64_t med(std::int64_t a, std::int64_t b, std::int64_t c) {
  if (c >= std::max(a, b)) return std::min(a, b);
  if (c <= std::min(a, b)) return std::max(a, b);
  return a + b - c;
}

// Moves the Rice parameter after each coded value. From k = 2, values 0 to 1 lower it to 1, 2 to
// 11 keep it, 12 to 23 raise it to 3 and larger ones to 4. The decoder must follow the same steps,
// or all later codes are misread.
inline unsigned adapt(unsigned k, std::uint32_t v) {
  if (v < (3ull << k)) {
    if (k > 0 && v < (1ull << (k - 1))) --k;
  } else {
    k += v < (3ull << (k + 1)) ? 1 : 2;
  }
  return k > 20 ? 20 : k;
}

inline void put_rice(BitWriter& w, std::uint32_t code, unsigned k) {
  // The quotient is sent as zeros ended by a one, then the k low bits follow: code 13 with k = 2
  // gives 0001 and then 01.
  const std::uint32_t z = code >> k;
  if (z <= 40) {
    w.zeros(z);
    w.put(1, 1);
    w.put(code & ((1u << k) - 1), k);
  } else {
    // Forty-one zeros cannot occur in the normal form, so they mark an escape that carries the
    // whole code in 21 bits. The code must therefore be below 2^21 here.
    w.zeros(41);
    w.put(1, 1);
    w.put(code, 21);
  }
}

inline void put_qp_rice(BitWriter& w, std::uint32_t code, unsigned k) {
  const std::uint32_t z = code >> k;
  if (z <= 22) {
    w.zeros(z);
    w.put(1, 1);
    w.put(code & ((1u << k) - 1), k);
  } else {
    // Same scheme as put_rice with a shorter limit: 23 zeros announce a raw 8-bit code, so an
    // escaped code must be below 256. With k = 0, code 22 is still written normally and 23 is
    // escaped.
    w.zeros(23);
    w.put(1, 1);
    w.put(code, 8);
  }
}

// Run-length exponents by adaptive index: at index i, a single one bit stands for 2^kRunBits[i]
// further positions. The index carries over from run to run, so repeated long runs get cheaper.
constexpr unsigned kRunBits[32] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3,
                                   4, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// A run of m (1..remaining) positions.
inline void put_run(BitWriter& w, unsigned& index, std::uint64_t m, std::uint64_t remaining) {
  if (remaining < 2) return;
  // Counting starts at 1 because the flag the caller wrote before this call already covers the
  // first position. With index 0, m = 6 and remaining = 10, four one bits bring n to 5 and the
  // index to 4, then 0 and the single bit 1 add the last position and the index drops to 3.
  std::uint64_t n = 1;
  for (;;) {
    const unsigned e = kRunBits[index];
    if (n + (1ull << e) <= m) {
      w.put(1, 1);
      n += 1ull << e;
      if (n <= remaining) index = std::min(index + 1, 31u);
      // A run that exactly fills the row needs no terminating zero, since the decoder knows how
      // many positions remain.
      if (n < remaining) continue;
      return;
    }
    w.put(0, 1);
    // The rest is below 2^e, because the test above failed, so e bits are enough.
    w.put(m - n, e);
    index = index ? index - 1 : 0;
    return;
  }
}

inline std::vector<std::uint8_t> encode_predicted(const std::vector<std::int32_t>& v,
                                                  std::uint64_t width, std::uint64_t height) {
  BitWriter w;
  // Both rows start as zeros, so the first row is predicted from an imaginary row of zeros. k and
  // idx are never reset between rows.
  std::vector<std::int32_t> prev(width), cur(width);
  unsigned k = 0, idx = 0;
  for (std::uint64_t y = 0; y < height; ++y) {
    const std::int32_t* row = v.data() + y * width;
    // At a row start the left neighbour is taken to be the value above, and c below falls back to
    // b for the same reason.
    std::int64_t a = prev[0];
    std::uint64_t x = 0;
    while (x < width) {
      bool plain = false;
      // Run mode is tried only when the left, above and above-right values agree. The decoder
      // knows all three already, so it can make the same choice without a signal.
      if (x + 1 < width && a == prev[x] && a == prev[x + 1]) {
        std::uint64_t m = 0;
        while (x + m < width && row[x + m] == a) ++m;
        if (m) {
          w.put(1, 1);
          put_run(w, idx, m, width - x);
          for (std::uint64_t i = 0; i < m; ++i) cur[x + i] = std::int32_t(a);
          x += m;
          if (x == width) break;
          // The value that ends a run is predicted from the one above alone instead of through
          // med, as a marks the value it is known to differ from.
          plain = true;
        } else {
          w.put(0, 1);
        }
      }
      const std::int64_t b = prev[x], c = x ? prev[x - 1] : b, d = x + 1 < width ? prev[x + 1] : b;
      const std::int64_t pred = plain ? b : med(a, b, c);
      const std::uint32_t code = zz(row[x] - pred);
      put_rice(w, code, k);
      cur[x] = row[x];
      a = row[x];
      // The parameter follows the mean of the code and twice the vertical-neighbour step |b - d|.
      // With code 6, b = 10 and d = 7 that is (6 + 6) >> 1 = 6. The first row and last column use
      // the code alone.
      const std::uint32_t est = y > 0 && x + 1 < width ? std::uint32_t((code + 2 * std::uint64_t(std::llabs(b - d))) >> 1) : code;
      k = adapt(k, est);
      ++x;
    }
    std::swap(prev, cur);
  }
  return w.finish();
}

// `v` is width x height; bands 5 and 8 of a tile with a right neighbour are coded one column
// wider when the width is even (the extra column is 0).
inline std::vector<std::uint8_t> encode_high(const std::vector<std::int32_t>& v, std::uint64_t width,
                                             std::uint64_t height, unsigned band, bool right) {
  // Setting the low bit widens even widths only: 10 becomes 11 and 11 stays. The row buffer is
  // cleared before each copy, so the added column reads as 0.
  const std::uint64_t coded = (band == 5 || band == 8) && right ? (width | 1) : width;
  BitWriter w;
  std::vector<std::int32_t> prev(coded), cur(coded), row(coded);
  std::vector<unsigned> prev_k(coded), cur_k(coded);
  unsigned k = 0, idx = 0;
  for (std::uint64_t y = 0; y < height; ++y) {
    std::fill(row.begin(), row.end(), 0);
    std::copy(v.begin() + std::ptrdiff_t(y * width), v.begin() + std::ptrdiff_t((y + 1) * width), row.begin());
    // Unlike encode_predicted, each row starts with a zero left neighbour, and coefficients are
    // coded directly without a predictor.
    std::int32_t a = 0;
    std::uint64_t x = 0;
    while (x < coded) {
      std::uint32_t e = 0;
      if (x + 1 < coded && a == 0 && prev[x] == 0 && prev[x + 1] == 0) {
        // Once run mode is entered, the next coded coefficient cannot be zero, whether it follows
        // a run or a 0 flag. Its code is at least 1, so one is subtracted and no code is wasted.
        e = 1;
        std::uint64_t m = 0;
        while (x + m < coded && row[x + m] == 0) ++m;
        if (m) {
          w.put(1, 1);
          put_run(w, idx, m, coded - x);
          // Run positions store parameter 0 as well as value 0, so they never raise k in the row
          // below.
          for (std::uint64_t i = 0; i < m; ++i) cur[x + i] = 0, cur_k[x + i] = 0;
          x += m;
          if (x == coded) break;
        } else {
          w.put(0, 1);
        }
      }
      const std::uint32_t code = zz(row[x]) - e;
      put_rice(w, code, k);
      cur[x] = row[x];
      a = row[x];
      k = adapt(k, code);
      // A much larger parameter above and to the right hints at coming detail, so k goes up by one
      // early. The comparison uses the k already adapted to this coefficient, and the raised value
      // is what the next row sees.
      if (y > 0 && x + 1 < coded && prev_k[x + 1] > k + 1) ++k;
      cur_k[x] = k;
      ++x;
    }
    std::swap(prev, cur);
    std::swap(prev_k, cur_k);
  }
  return w.finish();
}

// Codes the map with the same predictor and parameter estimate as encode_predicted, but without
// runs. For a map filled with 140, the first code is 280 in 16 bits and every later one is 0.
inline std::vector<std::uint8_t> encode_qp(const std::vector<std::int32_t>& map, std::uint64_t mw,
                                           std::uint64_t mh) {
  BitWriter w;
  std::vector<std::int32_t> prev(mw), cur(mw);
  unsigned k = 0;
  for (std::uint64_t y = 0; y < mh; ++y) {
    std::int64_t a = prev[0];
    for (std::uint64_t x = 0; x < mw; ++x) {
      const std::int64_t b = prev[x], c = x ? prev[x - 1] : b, d = x + 1 < mw ? prev[x + 1] : b;
      const std::int64_t v = map[y * mw + x];
      const std::uint32_t code = zz(v - med(a, b, c));
      if (x == 0 && y == 0)
        w.put(code, 16);
      else
        put_qp_rice(w, code, k);
      cur[x] = std::int32_t(v);
      a = v;
      const std::uint32_t est = y > 0 && x + 1 < mw ? std::uint32_t((code + 2 * std::uint64_t(std::llabs(b - d))) >> 1) : code;
      k = adapt(k, est);
    }
    std::swap(prev, cur);
  }
  return w.finish();
}

// ---- wavelet ----

struct Coefs {
  std::vector<std::int32_t> v;
  std::uint64_t w = 0, h = 0;
};

// Line lengths for the low and high halves. Eight samples give 4 and 4, but with a right neighbour
// 5 low values, and with neighbours on both sides 6 high ones. Seven samples always give 4 low
// values.
inline std::uint64_t low_n(std::uint64_t n, bool t) { return (n >> 1) + (n & 1) + (t && !(n & 1)); }
inline std::uint64_t high_n(std::uint64_t n, bool l, bool t) { return (n >> 1) + l + t; }

// The reference line synthesis: n outputs from lo and hi.
inline std::vector<std::int64_t> synth_line(const std::vector<std::int64_t>& lo,
                                            const std::vector<std::int64_t>& hi, std::uint64_t n,
                                            bool l, bool t) {
  std::vector<std::int64_t> out(n);
  if (hi.empty()) {
    out[0] = lo[0];
    return out;
  }
  // Indices past either end repeat the nearest high value. When l is set, hi[0] is the extra value
  // left of the tile, which is why every high index is shifted by l.
  const auto H = [&](std::int64_t j) { return hi[std::size_t(std::clamp<std::int64_t>(j, 0, std::int64_t(hi.size()) - 1))]; };
  const auto E = [&](std::uint64_t i) { return lo[i] - ((H(std::int64_t(i) + l - 1) + H(std::int64_t(i) + l) + 2) >> 2); };
  // All even outputs must exist before the odd ones, which average their two even neighbours. At
  // the end of an even line the missing right one is E(n / 2) from the extra low value if t is
  // set, and otherwise the left one again.
  for (std::uint64_t i = 0; 2 * i < n; ++i) out[2 * i] = E(i);
  for (std::uint64_t i = 0; 2 * i + 1 < n; ++i) {
    const std::int64_t r = 2 * i + 2 < n ? out[2 * i + 2] : t ? E(n / 2) : out[2 * i];
    out[2 * i + 1] = hi[i + l] + ((out[2 * i] + r) >> 1);
  }
  return out;
}

// The inverse of synth_line; the values that only tile edges use are set to `free_value`.
inline void analyze_line(const std::vector<std::int64_t>& out, std::vector<std::int64_t>& lo,
                         std::vector<std::int64_t>& hi, bool l, bool t, std::int64_t free_value = 1) {
  const std::uint64_t n = out.size();
  lo.assign(low_n(n, t), 0);
  // Entries the loop below does not overwrite keep free_value: hi[0] when l is set and the last
  // one when t is set. They cancel out, because the low values are computed with the same entries
  // that synthesis later subtracts.
  hi.assign(high_n(n, l, t), free_value);
  if (hi.empty()) {
    lo[0] = out[0];
    return;
  }
  for (std::uint64_t i = 0; 2 * i + 1 < n; ++i) {
    const std::int64_t r = 2 * i + 2 < n ? out[2 * i + 2] : out[2 * i];
    // High values come first because the low ones are built from them. For 10, 12, 14, 20 without
    // neighbours, hi is 0, 6 and lo is 10, 16.
    hi[i + l] = out[2 * i + 1] - ((out[2 * i] + r) >> 1);
  }
  const auto H = [&](std::int64_t j) { return hi[std::size_t(std::clamp<std::int64_t>(j, 0, std::int64_t(hi.size()) - 1))]; };
  for (std::uint64_t i = 0; i < lo.size(); ++i) {
    // The extra low value of an even line with t set is built from the last even sample, so that
    // E(n / 2) in synth_line returns exactly the right neighbour assumed for the last high value.
    const std::int64_t e = 2 * i < n ? out[2 * i] : out[n - 2];
    lo[i] = e + ((H(std::int64_t(i) + l - 1) + H(std::int64_t(i) + l) + 2) >> 2);
  }
}

// Ten bands (LL3, then HL, LH, HH of levels 3, 2, 1) of a w0 x h0 plane.
inline std::vector<Coefs> analyze_plane(const std::vector<std::int32_t>& plane, std::uint64_t w0,
                                        std::uint64_t h0, bool left, bool right) {
  std::vector<Coefs> bands(10);
  Coefs cur{plane, w0, h0};
  for (unsigned lv = 1; lv <= 3; ++lv) {
    const std::uint64_t W = cur.w, H = cur.h;
    const std::uint64_t lh = low_n(H, false), hh = high_n(H, false, false);
    std::vector<std::vector<std::int64_t>> mid(lh + hh, std::vector<std::int64_t>(W));
    std::vector<std::int64_t> col(H), lo, hi;
    for (std::uint64_t c = 0; c < W; ++c) {
      for (std::uint64_t r = 0; r < H; ++r) col[r] = cur.v[r * W + c];
      // Columns are split before rows, and synth_plane undoes them in the opposite order. The
      // rounding shifts make the order matter for exact results. Vertically there are no extra
      // values, as only left and right neighbours are considered.
      analyze_line(col, lo, hi, false, false);
      for (std::uint64_t r = 0; r < lh; ++r) mid[r][c] = lo[r];
      for (std::uint64_t r = 0; r < hh; ++r) mid[lh + r][c] = hi[r];
    }
    const std::uint64_t lw = low_n(W, right), hw = high_n(W, left, right);
    Coefs ll{{}, lw, lh}, hl{{}, hw, lh}, lhb{{}, lw, hh}, hhb{{}, hw, hh};
    for (std::uint64_t r = 0; r < lh + hh; ++r) {
      analyze_line(mid[r], lo, hi, left, right);
      Coefs& a = r < lh ? ll : lhb;
      Coefs& b = r < lh ? hl : hhb;
      for (auto x : lo) a.v.push_back(std::int32_t(x));
      for (auto x : hi) b.v.push_back(std::int32_t(x));
    }
    // Level 1 fills bands 7 to 9, level 2 fills 4 to 6 and level 3 fills 1 to 3. The low band goes
    // on to the next level, including any extra column.
    const std::size_t first = 1 + 3 * (3 - lv);
    bands[first] = hl;
    bands[first + 1] = lhb;
    bands[first + 2] = hhb;
    cur = ll;
  }
  bands[0] = cur;
  return bands;
}

// The reference reconstruction of a plane from its (dequantised) bands.
inline std::vector<std::int64_t> synth_plane(const std::vector<Coefs>& bands, std::uint64_t w0,
                                             std::uint64_t h0, bool left, bool right) {
  std::uint64_t sw[4] = {w0}, sh[4] = {h0};
  // Rebuilds the low-band sizes of each level with the same low_n calls as analyze_plane, so left
  // and right must match those given there.
  for (int i = 0; i < 3; ++i) sw[i + 1] = low_n(sw[i], right), sh[i + 1] = low_n(sh[i], false);
  std::vector<std::int64_t> ll(bands[0].v.begin(), bands[0].v.end());
  for (int lv = 2; lv >= 0; --lv) {
    const std::uint64_t W = sw[lv], H = sh[lv];
    const std::uint64_t lw = low_n(W, right), hw = high_n(W, left, right), lh = low_n(H, false), hh = high_n(H, false, false);
    const std::size_t first = 1 + 3 * std::size_t(2 - lv);
    std::vector<std::vector<std::int64_t>> mid;
    for (std::uint64_t r = 0; r < lh + hh; ++r) {
      std::vector<std::int64_t> lo, hi;
      if (r < lh) {
        lo.assign(ll.begin() + std::ptrdiff_t(r * lw), ll.begin() + std::ptrdiff_t((r + 1) * lw));
        for (std::uint64_t i = 0; i < hw; ++i) hi.push_back(bands[first].v[r * hw + i]);
      } else {
        for (std::uint64_t i = 0; i < lw; ++i) lo.push_back(bands[first + 1].v[(r - lh) * lw + i]);
        for (std::uint64_t i = 0; i < hw; ++i) hi.push_back(bands[first + 2].v[(r - lh) * hw + i]);
      }
      mid.push_back(synth_line(lo, hi, W, left, right));
    }
    std::vector<std::int64_t> next(W * H);
    for (std::uint64_t c = 0; c < W; ++c) {
      std::vector<std::int64_t> lo, hi;
      for (std::uint64_t r = 0; r < lh; ++r) lo.push_back(mid[r][c]);
      for (std::uint64_t r = 0; r < hh; ++r) hi.push_back(mid[lh + r][c]);
      const auto col = synth_line(lo, hi, H, false, false);
      for (std::uint64_t r = 0; r < H; ++r) next[r * W + c] = col[r];
    }
    ll = std::move(next);
  }
  return ll;
}

// ---- track sample ----

struct BandParams {
  std::uint8_t q_index = 4;  // version 0x100
  std::uint32_t step_offset = 0, step_scale = 0;  // version 0x200
  std::uint16_t padding = 0;
};

// Planes are in the order plane_values uses. For version 0x200, qp_map needs one entry per 16
// columns and 4 rows of the tile, both rounded up.
struct TileInput {
  std::array<std::vector<Coefs>, 4> planes;  // one band (lossless) or ten
  std::vector<BandParams> params;             // per band index; empty means defaults
  std::vector<std::int32_t> qp_map;           // version 0x200
  std::uint16_t qp_padding = 0;
};

inline void be16(std::vector<std::uint8_t>& o, std::uint32_t v) {
  o.push_back(std::uint8_t(v >> 8));
  o.push_back(std::uint8_t(v));
}
inline void be32(std::vector<std::uint8_t>& o, std::uint32_t v) {
  be16(o, v >> 16);
  be16(o, v & 0xFFFF);
}

inline Cmp1 make_cmp1(std::uint32_t width, std::uint32_t height, std::uint32_t tile_width,
                      std::uint32_t tile_height, std::uint8_t levels, std::uint16_t version = 0x100,
                      std::uint8_t bits = 14) {
  Cmp1 c;
  c.width = width;
  c.height = height;
  c.tile_width = tile_width;
  c.tile_height = tile_height;
  c.codec_version = version;
  c.bit_depth = bits;
  c.plane_count = 4;
  c.coding_levels = levels;
  return c;
}

// The tiles of the grid in order: x, y, width, height.
inline std::vector<std::array<std::uint64_t, 4>> tile_grid(const Cmp1& c) {
  // Tiles run row by row, with the last column and row cut to fit: width 100 with tile width 64
  // gives 64 and 36. Tile sizes must not be zero, or the loops would not advance.
  std::vector<std::array<std::uint64_t, 4>> out;
  for (std::uint64_t y = 0; y < c.height; y += c.tile_height)
    for (std::uint64_t x = 0; x < c.width; x += c.tile_width)
      out.push_back({x, y, std::min<std::uint64_t>(c.tile_width, c.width - x),
                     std::min<std::uint64_t>(c.tile_height, c.height - y)});
  return out;
}

// The whole track sample; sets c.header_value (header bytes plus `extra_zeros`).
inline std::vector<std::uint8_t> build_sample(Cmp1& c, const std::vector<TileInput>& tiles,
                                              std::uint32_t extra_zeros = 3) {
  const bool v200 = c.codec_version == 0x200;
  const auto grid = tile_grid(c);
  // Headers and data grow separately because all headers precede all data, and each header holds a
  // size known only after encoding. Tiles must follow tile_grid order and not outnumber it.
  std::vector<std::uint8_t> head, data;
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    const TileInput& in = tiles[t];
    const bool right = grid[t][0] + grid[t][2] < c.width;
    std::vector<std::uint8_t> tile_data, qp;
    if (v200) {
      qp = encode_qp(in.qp_map, (grid[t][2] + 15) / 16, (grid[t][3] + 3) / 4);
      tile_data = qp;
      tile_data.insert(tile_data.end(), in.qp_padding, 0);
    }
    std::vector<std::uint8_t> plane_heads;
    for (unsigned p = 0; p < 4; ++p) {
      std::vector<std::uint8_t> plane_data, band_heads;
      const auto& bands = in.planes[p];
      for (unsigned b = 0; b < bands.size(); ++b) {
        const BandParams bp = b < in.params.size() ? in.params[b] : BandParams{};
        auto bytes = b == 0 ? encode_predicted(bands[b].v, bands[b].w, bands[b].h)
                            : encode_high(bands[b].v, bands[b].w, bands[b].h, b, right);
        bytes.insert(bytes.end(), bp.padding, 0);
        if (v200) {
          be16(band_heads, 0xFF13);
          be16(band_heads, 16);
          // The stored size includes the padding, which is also given on its own below. The 16
          // written before it counts the bytes after that length field.
          be32(band_heads, std::uint32_t(bytes.size()));
          be32(band_heads, (b << 28) | (bp.step_scale & 0x7FFFFFF));
          be32(band_heads, bp.step_offset);
          be16(band_heads, bp.padding);
          be16(band_heads, 0);
        } else {
          be16(band_heads, 0xFF03);
          be16(band_heads, 8);
          be32(band_heads, std::uint32_t(bytes.size()));
          // Band index in the top four bits, q_index from bit 19 and padding in the low 16: band 2
          // with q_index 4 and no padding gives 0x20200000.
          be32(band_heads, (b << 28) | (std::uint32_t(bp.q_index) << 19) | bp.padding);
        }
        plane_data.insert(plane_data.end(), bytes.begin(), bytes.end());
      }
      be16(plane_heads, v200 ? 0xFF12 : 0xFF02);
      be16(plane_heads, 8);
      be32(plane_heads, std::uint32_t(plane_data.size()));
      be32(plane_heads, (p << 28) | (1u << 27));
      plane_heads.insert(plane_heads.end(), band_heads.begin(), band_heads.end());
      tile_data.insert(tile_data.end(), plane_data.begin(), plane_data.end());
    }
    if (v200) {
      be16(head, 0xFF11);
      be16(head, 16);
      be32(head, std::uint32_t(tile_data.size()));
      be16(head, std::uint32_t(t));
      be16(head, 0x4000);
      // The map size leaves out its padding, which has its own field next, while the tile size
      // above covers map, padding and all planes.
      be32(head, std::uint32_t(qp.size()));
      be16(head, in.qp_padding);
      be16(head, 0);
    } else {
      be16(head, 0xFF01);
      be16(head, 8);
      be32(head, std::uint32_t(tile_data.size()));
      be16(head, std::uint32_t(t));
      be16(head, 0);
    }
    head.insert(head.end(), plane_heads.begin(), plane_heads.end());
    data.insert(data.end(), tile_data.begin(), tile_data.end());
  }
  head.insert(head.end(), extra_zeros, 0);
  // Taken after the extra zeros and before the data is appended, so it is also the offset of the
  // first tile's data.
  c.header_value = std::uint32_t(head.size());
  head.insert(head.end(), data.begin(), data.end());
  return head;
}

// Plane p of a tile (even/odd row, even/odd column) as values minus half.
inline std::vector<std::int32_t> plane_values(const std::vector<std::uint16_t>& image,
                                              std::uint64_t width, const std::array<std::uint64_t, 4>& tile,
                                              unsigned p, std::int32_t half) {
  // Picks every second sample in both directions: plane 3 at r = 1, i = 0 reads row 3, column 1 of
  // the tile. Removing half centres the values on zero, so 8200 with half 8192 becomes 8.
  std::vector<std::int32_t> out;
  for (std::uint64_t r = 0; r < tile[3] / 2; ++r)
    for (std::uint64_t i = 0; i < tile[2] / 2; ++i)
      out.push_back(std::int32_t(image[(tile[1] + 2 * r + p / 2) * width + tile[0] + 2 * i + p % 2]) - half);
  return out;
}

// A sample that stores `image` exactly: lossless planes, or wavelet planes with step 1.
inline std::vector<std::uint8_t> encode_image(const std::vector<std::uint16_t>& image, Cmp1& c) {
  const std::int32_t half = 1 << (c.bit_depth - 1);
  std::vector<TileInput> tiles;
  for (const auto& g : tile_grid(c)) {
    TileInput in;
    for (unsigned p = 0; p < 4; ++p) {
      auto v = plane_values(image, c.width, g, p, half);
      if (c.coding_levels == 0)
        in.planes[p] = {Coefs{v, g[2] / 2, g[3] / 2}};
      else
        in.planes[p] = analyze_plane(v, g[2] / 2, g[3] / 2, g[0] != 0, g[0] + g[2] < c.width);
    }
    if (c.codec_version == 0x200) in.qp_map.assign(((g[2] + 15) / 16) * ((g[3] + 3) / 4), 140);
    tiles.push_back(std::move(in));
  }
  return build_sample(c, tiles);
}

}  // namespace crx_test
