// Test-side writers of Fujifilm RAF fixtures: the container (header, tag directory, embedded JPEG,
// raw region holding a small TIFF stream whose first directory points at the raw directory) and
// an encoder of the compressed stripe stream, lossless or with a q-base per group of six lines.
// The encoder keeps the same line buffers, predictions and adaptive codes a reader must keep, so
// what it reports as reconstructed is what a correct decoder gives back.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovira/tiff/tiff.h"

namespace raf_test {

using Bytes = std::vector<std::uint8_t>;
using tovira_tiff::TiffValue;

inline void put_be(Bytes& b, std::size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + std::size_t(i)] = std::uint8_t(v >> (8 * (n - 1 - i)));
}
inline void append_be(Bytes& b, std::uint64_t v, int n) {
  b.resize(b.size() + std::size_t(n));
  put_be(b, b.size() - std::size_t(n), v, n);
}
inline void put_n(Bytes& b, std::size_t at, std::uint64_t v, int n, bool big_endian) {
  for (int i = 0; i < n; ++i)
    b[at + std::size_t(i)] = std::uint8_t(v >> (8 * (big_endian ? n - 1 - i : i)));
}

struct RafFile {
  std::string model = "X-T5";
  std::vector<std::pair<std::uint16_t, Bytes>> tags;  // the header's tag directory
  Bytes jpeg;                                           // embedded preview, none when empty
  // Raw directory entries besides 0xF007 / 0xF008, which the writer adds for the strip.
  std::vector<std::pair<std::uint16_t, TiffValue>> raw_entries;
  Bytes strip;
  // Goes into the container header only; the strip carries its own lossless or lossy flag, so a
  // caller can make the two disagree.
  std::uint32_t compression = 0;
  bool big_endian = false;  // the raw region's byte order
};

inline TiffValue long_value(std::uint32_t v) { return TiffValue::Long{{v}}; }
inline TiffValue long_values(std::vector<std::uint32_t> v) { return TiffValue::Long{std::move(v)}; }
inline TiffValue double_values(std::vector<double> v) { return TiffValue::Double{std::move(v)}; }

// The raw region: TIFF header, IFD0 with 0xF000, the raw directory, its values, the strip.
inline Bytes write_raw_region(const RafFile& f) {
  const bool be = f.big_endian;
  std::vector<std::pair<std::uint16_t, TiffValue>> entries = f.raw_entries;
  // The offset is a placeholder: the strip comes after every out-of-line value, so its position is
  // known only once the loop below has run. raw_entries must not hold these two tags itself.
  entries.emplace_back(0xF007, long_value(0));
  entries.emplace_back(0xF008, long_value(std::uint32_t(f.strip.size())));
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Eight header bytes, then a directory of one entry: 2 for the count, 12 for the entry, 4 for
  // the next-directory offset, left zero. The raw directory thus starts at 26.
  Bytes out(8 + 18, 0);
  out[0] = out[1] = be ? 'M' : 'I';
  put_n(out, 2, 42, 2, be);
  put_n(out, 4, 8, 4, be);
  put_n(out, 8, 1, 2, be);
  put_n(out, 10, 0xF000, 2, be);
  put_n(out, 12, 4, 2, be);
  put_n(out, 14, 1, 4, be);
  const std::size_t dir = out.size();
  put_n(out, 18, dir, 4, be);
  out.resize(dir + 2 + 12 * entries.size() + 4, 0);
  put_n(out, dir, entries.size(), 2, be);
  std::size_t strip_value_at = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t at = dir + 2 + 12 * i;
    const auto& [tag, value] = entries[i];
    const Bytes data = value.to_bytes(be);
    put_n(out, at, tag, 2, be);
    put_n(out, at + 2, value.field_type(), 2, be);
    put_n(out, at + 4, value.len(), 4, be);
    if (tag == 0xF007) strip_value_at = at + 8;
    if (data.size() <= 4) {
      std::copy(data.begin(), data.end(), out.begin() + std::ptrdiff_t(at + 8));
    } else {
      put_n(out, at + 8, out.size(), 4, be);
      out.insert(out.end(), data.begin(), data.end());
      if (out.size() % 2) out.push_back(0);
    }
  }
  // Offsets count from the start of this region, not of the RAF file, since the region is built as
  // its own buffer.
  put_n(out, strip_value_at, out.size(), 4, be);
  out.insert(out.end(), f.strip.begin(), f.strip.end());
  return out;
}

// Each part's offset is taken from out.size() just before the part is appended, so the header
// writes and inserts must stay paired in this order. With no preview its offset and length stay
// zero.
inline Bytes write_raf(const RafFile& f) {
  Bytes out(160, 0);
  std::memcpy(out.data(), "FUJIFILMCCD-RAW 0201FF383501", 28);
  std::memcpy(out.data() + 28, f.model.data(), std::min<std::size_t>(f.model.size(), 32));
  put_be(out, 108, f.compression, 4);
  if (!f.jpeg.empty()) {
    put_be(out, 84, out.size(), 4);
    put_be(out, 88, f.jpeg.size(), 4);
    out.insert(out.end(), f.jpeg.begin(), f.jpeg.end());
  }
  Bytes dir;
  append_be(dir, f.tags.size(), 4);
  for (const auto& [tag, data] : f.tags) {
    append_be(dir, tag, 2);
    append_be(dir, data.size(), 2);
    dir.insert(dir.end(), data.begin(), data.end());
  }
  put_be(out, 92, out.size(), 4);
  put_be(out, 96, dir.size(), 4);
  out.insert(out.end(), dir.begin(), dir.end());
  const Bytes raw = write_raw_region(f);
  put_be(out, 100, out.size(), 4);
  put_be(out, 104, raw.size(), 4);
  out.insert(out.end(), raw.begin(), raw.end());
  return out;
}

// Raw directory entries for a W x H image of `bits` bits.
inline std::vector<std::pair<std::uint16_t, TiffValue>> geometry(std::uint32_t w, std::uint32_t h, std::uint32_t bits) {
  return {{0xF001, long_value(w)}, {0xF002, long_value(h)}, {0xF003, long_value(bits)}};
}

// ---- The compressed stream ------------------------------------------------------------------

class BitWriter {
 public:
  void put(std::uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) bit(value >> i & 1);
  }
  void zeros(int n) {
    for (int i = 0; i < n; ++i) bit(0);
  }
  Bytes finish() {
    while (used_ != 0) bit(0);
    return std::move(out_);
  }

 private:
  void bit(std::uint32_t b) {
    cur_ = std::uint8_t(cur_ << 1 | b);
    if (++used_ == 8) out_.push_back(cur_), used_ = 0, cur_ = 0;
  }
  Bytes out_;
  std::uint8_t cur_ = 0;
  int used_ = 0;
};

struct EncodedStripe {
  Bytes bytes;
  std::vector<std::uint16_t> reconstructed;  // width x 6 x floor(height / 6), row by row
};

// Codes one stripe of `width` (at most 768) columns of `target` (row-major, stride `pitch`,
// starting at column `x0`), height rows, with the q-base of each line group (empty: lossless).
inline EncodedStripe encode_stripe(const std::vector<std::uint16_t>& target, std::size_t pitch, std::size_t x0,
                                   std::size_t width, std::size_t height, std::uint32_t bits, bool xtrans,
                                   const std::vector<std::uint8_t>& qbases) {
  // Eighteen line buffers: red 0 to 4, green 5 to 12, blue 13 to 17. The first two of each colour
  // hold the previous group's last lines, the named ones the current six rows.
  enum { R2 = 2, R3, R4, G2 = 7, G3, G4, G5, G6, G7, B2 = 15, B3, B4 };
  struct Pair { int a, b; unsigned ma, mb; };
  // Lines coded together, in an order where the lines above each one are done first. Mask bit p %
  // 4 says whether an even position p is coded or just predicted: 0b1110 predicts 0, 4, 8 and
  // codes 2, 6, 10. Bayer uses 15, coding them all.
  static constexpr Pair pairs[6] = {{R2, G2, 0b1010, 0b1111}, {G3, B2, 0b1111, 0b1010}, {R3, G4, 0b1110, 0b1010},
                                    {G5, B3, 0b1111, 0b1011}, {R4, G6, 0b1011, 0b1111}, {G7, B4, 0b1010, 0b1110}};
  static constexpr const char* xrows[6] = {"GGRGGB", "GGBGGR", "BRGRBG", "GGBGGR", "GGRGGB", "RBGBRG"};
  struct Table { int q, tv, rb, el, st; };
  struct Grad { std::uint32_t v1, v2; };
  const int max = (1 << bits) - 1;
  const auto table = [&](int q) {
    // At 14 bits, q = 0 gives tv 16384, rb 14, el 56 - 14 - 1 = 41 and step 1; q = 2 gives tv
    // 3278, rb 12, el 43 and step 5.
    Table t{q, (max + 2 * q) / (2 * q + 1) + 1, 0, 0, 2 * q + 1};
    t.rb = std::bit_width(unsigned(t.tv - 1));
    t.el = 4 * int(bits) - t.rb - 1;
    return t;
  };
  const auto start = [](const Table& t) { return std::max<std::uint32_t>(2, std::uint32_t(t.tv + 32) >> 6); };
  const int lw = xtrans ? 512 : 384, stride = lw + 2;
  // Two spare cells per line hold the borders at positions -1 and lw. In want, -1 marks a position
  // with no source sample.
  std::vector<int> lines(18 * std::size_t(stride), 0), want(18 * std::size_t(stride), -1);
  const auto at = [&](int l, int p) { return std::size_t(l * stride + p + 1); };
  std::array<Table, 3> small{table(0), table(1), table(2)};
  std::array<std::array<Grad, 30>, 3> small_grad;
  // These statistics run through the whole stripe; unlike main_grad they survive a change of
  // q-base.
  for (int t = 0; t < 3; ++t) small_grad[t].fill({start(small[t]), 1});
  Table main{};
  std::array<Grad, 246> main_grad{};
  std::array<int, 4> qp{};
  BitWriter bw;
  EncodedStripe out;
  const auto slot = [&](int r, std::size_t x) {
    char colour = xtrans ? xrows[r][x % 6] : (r % 2 == 0 ? (x % 2 == 0 ? 'R' : 'G') : (x % 2 == 0 ? 'G' : 'B'));
    // An X-Trans red or blue line holds two rows, with six columns folded into four positions. In
    // row 2, BRGRBG, red at columns 1 and 3 takes positions 1 and 2; row 3 puts red at column 5 in
    // position 3. Position 0 stays empty, which is why R3 has mask 0b1110.
    const int pos = xtrans ? int(2 * (x / 3) + (x % 3 != 0)) : int(x / 2);
    const int l = colour == 'R' ? R2 + (r >> 1) : colour == 'G' ? G2 + r : B2 + (r >> 1);
    return at(l, pos);
  };
  const auto code_sample = [&](int group, int parity, int d1, int d2, int pred, int goal) {
    const int s = std::abs(d1) + std::abs(d2), q = main.q;
    int si = -1;
    // Flat areas in a lossy group use a finer table. With q = 0 no case matches, so lossless
    // coding runs on main alone.
    if (q >= 1 && s <= 5) si = 0;
    else if (q >= 2 && s == 6) si = 1;
    else if (q >= 3 && s == 7) si = 2;
    const Table* t;
    Grad* g;
    int c;
    if (si >= 0) {
      const auto sg = [si](int v) { return std::abs(v) > si ? (v > 0) - (v < 0) : 0; };
      c = 3 * sg(d1) + sg(d2);
      t = &small[std::size_t(si)];
      g = &small_grad[std::size_t(si)][std::size_t((group * 2 + parity) * 5 + std::abs(c))];
    } else {
      const auto qz = [&](int v) {
        // With q = 0 the limits are 0, 18, 67 and 276: d1 = 20 falls in class 2 and d2 = -5 in
        // class -1, so c = 9 * 2 - 1 = 17. The size of c reaches 40, hence 41 contexts.
        const int a = std::abs(v), z = a <= qp[0] ? 0 : a < qp[1] ? 1 : a < qp[2] ? 2 : a < qp[3] ? 3 : 4;
        return v < 0 ? -z : z;
      };
      c = 9 * qz(d1) + qz(d2);
      t = &main;
      g = &main_grad[std::size_t((group * 2 + parity) * 41 + std::abs(c))];
    }
    // A context and its negation share statistics, so the difference changes sign with c; the
    // reconstruction below turns it back.
    const int delta = c >= 0 ? goal - pred : pred - goal;
    int code = delta >= 0 ? (delta + t->st / 2) / t->st : -((-delta + t->st / 2) / t->st);
    const int half = t->tv / 2;
    // Wraps into the tv codes around zero. At 14 bits lossless, prediction 100 and goal 16100 give
    // 16000, which wraps to -384; the value then comes out as -284, and adding 16384 restores
    // 16100.
    code = ((code + half) % t->tv + t->tv) % t->tv - half;
    // Interleaves the signs: 0, -1, 1, -2 become 0, 1, 2, 3.
    const std::uint32_t r = code >= 0 ? std::uint32_t(2 * code) : std::uint32_t(-2 * code - 1);
    // v1 sums code magnitudes and v2 counts codes, so k tracks the size of a typical code. From
    // the lossless 14-bit start of 256 and 1, k is 8, and r = 767 is written as two zeros, a one
    // and 255 in 8 bits.
    int k = 0;
    while ((std::uint64_t{g->v2} << k) < g->v1) ++k;
    if (int(r >> k) >= t->el) {
      bw.zeros(t->el);
      bw.put(1, 1);
      bw.put(r - 1, t->rb);
    } else {
      bw.zeros(int(r >> k));
      bw.put(1, 1);
      bw.put(r & ((1u << k) - 1), k);
    }
    g->v1 += r / 2 + (r & 1);
    if (g->v2 == 64) g->v1 >>= 1, g->v2 = 32;
    g->v2 += 1;
    int value = c >= 0 ? pred + code * t->st : pred - code * t->st;
    if (value < -t->q) value += t->tv * t->st;
    else if (value > t->q + max) value -= t->tv * t->st;
    return std::clamp(value, 0, max);
  };
  int prev_q = -1;
  for (std::size_t grp = 0; grp < height / 6; ++grp) {
    const int q = qbases.empty() ? 0 : qbases[grp];
    // A repeated q-base keeps the adapted statistics; only a change, or the first group, starts
    // main afresh.
    if (grp == 0 || q != prev_q) {
      main = table(q);
      qp = {q, 3 * q + 18, 5 * q + 67, 7 * q + 276};
      main_grad.fill({start(main), 1});
    }
    prev_q = q;
    std::fill(want.begin(), want.end(), -1);
    for (int r = 0; r < 6; ++r)
      for (std::size_t x = 0; x < width; ++x) want[slot(r, x)] = target[(grp * 6 + std::size_t(r)) * pitch + x0 + x];
    for (int k = 0; k < 6; ++k) {
      const Pair& pr = pairs[k];
      const int ls[2] = {pr.a, pr.b};
      const unsigned ms[2] = {xtrans ? pr.ma : 15u, xtrans ? pr.mb : 15u};
      // The border cells copy the first and last samples of the line above, so edge predictions
      // have neighbours; the last odd position reads its right border as rg.
      for (const int l : ls) lines[at(l, -1)] = lines[at(l - 1, 0)], lines[at(l, lw)] = lines[at(l - 1, lw - 1)];
      const auto even = [&](int i, int p) {
        const int l = ls[i];
        const int rb = lines[at(l - 1, p)], rc = lines[at(l - 1, p - 1)], rd = lines[at(l - 1, p + 1)],
                  rf = lines[at(l - 2, p)];
        int pred;
        // The neighbour furthest from rb is left out. With rb 100, rc 180, rd 104 and rf 98, the
        // result is (98 + 104 + 200) >> 2 = 100. Ties for furthest fall through to the last case.
        if (std::abs(rc - rb) > std::abs(rf - rb) && std::abs(rc - rb) > std::abs(rd - rb)) pred = (rf + rd + 2 * rb) >> 2;
        else if (std::abs(rd - rb) > std::abs(rc - rb) && std::abs(rd - rb) > std::abs(rf - rb)) pred = (rf + rc + 2 * rb) >> 2;
        else pred = (rd + rc + 2 * rb) >> 2;
        // Padding beyond the stripe's width aims at its own prediction, so it costs a zero code
        // but still updates the statistics.
        const int goal = want[at(l, p)] < 0 ? pred : want[at(l, p)];
        lines[at(l, p)] = (ms[i] >> (p % 4) & 1) ? code_sample(k % 3, 0, rb - rf, rc - rb, pred, goal) : pred;
      };
      const auto odd = [&](int i, int p) {
        const int l = ls[i];
        const int ra = lines[at(l, p - 1)], rg = lines[at(l, p + 1)], rb = lines[at(l - 1, p)],
                  rc = lines[at(l - 1, p - 1)], rd = lines[at(l - 1, p + 1)];
        const bool between = (rc <= rb && rb <= rd) || (rd <= rb && rb <= rc);
        const int pred = between ? (ra + rg) >> 1 : (ra + rg + 2 * rb) >> 2;
        const int goal = want[at(l, p)] < 0 ? pred : want[at(l, p)];
        lines[at(l, p)] = code_sample(k % 3, 1, rb - rc, rc - ra, pred, goal);
      };
      for (int p = 0; p < 8; p += 2) even(0, p), even(1, p);
      // Even positions run ahead of odd ones, since an odd sample needs both even neighbours
      // finished: the first round does 8, then 1. Both lines share statistics, so changing this
      // order would change the bit stream.
      for (int l = 8, n = 0; n < lw / 2; l += 2, ++n) {
        if (l < lw) even(0, l), even(1, l);
        if (l - 7 < lw) odd(0, l - 7), odd(1, l - 7);
      }
    }
    for (int r = 0; r < 6; ++r)
      for (std::size_t x = 0; x < width; ++x) out.reconstructed.push_back(std::uint16_t(lines[slot(r, x)]));
    const auto carry = [&](int to, int from) {
      std::copy_n(lines.begin() + std::ptrdiff_t(at(from, -1)), stride, lines.begin() + std::ptrdiff_t(at(to, -1)));
    };
    // Both last lines of each colour, borders included, become the history the next group predicts
    // from.
    carry(0, R3), carry(1, R4), carry(5, G6), carry(6, G7), carry(13, B3), carry(14, B4);
  }
  out.bytes = bw.finish();
  return out;
}

struct EncodedImage {
  Bytes strip;                             // header, tables and stripes
  std::vector<std::uint16_t> reconstructed;  // width x height as a decoder gives it
};

// The whole compressed strip of a width x height image; `qbases` holds one q-base list per
// stripe for the lossy form (flag 0), or nothing for the lossless form (flag 1).
inline EncodedImage encode_compressed(const std::vector<std::uint16_t>& samples, std::size_t width, std::size_t height,
                                      std::uint32_t bits, bool xtrans,
                                      const std::optional<std::vector<std::vector<std::uint8_t>>>& qbases = {}) {
  const std::size_t blocks = (width + 767) / 768, lines = height / 6;
  EncodedImage out;
  out.reconstructed.assign(width * height, 0);
  Bytes& s = out.strip;
  s = {'I', 'S', std::uint8_t(qbases ? 0 : 1), std::uint8_t(xtrans ? 16 : 0), std::uint8_t(bits)};
  append_be(s, height, 2);
  append_be(s, blocks * 768, 2);
  append_be(s, width, 2);
  s.push_back(3), s.push_back(0);
  s.push_back(std::uint8_t(blocks));
  append_be(s, lines, 2);
  const std::size_t sizes_at = s.size();
  // One 4-byte size per stripe, padded to 16 bytes: with two stripes, the quantiser tables or
  // streams start at 32.
  s.resize(16 + 16 * ((blocks + 3) / 4), 0);
  const std::size_t slot = 16 * ((lines + 15) / 16);
  std::vector<Bytes> stripes;
  for (std::size_t t = 0; t < blocks; ++t) {
    const std::size_t sw = std::min<std::size_t>(768, width - 768 * t);
    const std::vector<std::uint8_t> q = qbases ? (*qbases)[t] : std::vector<std::uint8_t>{};
    // The tables of all stripes come before the first stream, so finished streams wait in stripes
    // until the loop ends.
    if (qbases) {
      Bytes table(slot, 0);
      std::copy(q.begin(), q.end(), table.begin());
      s.insert(s.end(), table.begin(), table.end());
    }
    EncodedStripe e = encode_stripe(samples, width, 768 * t, sw, height, bits, xtrans, q);
    for (std::size_t r = 0; r < 6 * lines; ++r)
      std::copy_n(e.reconstructed.begin() + std::ptrdiff_t(r * sw), sw,
                  out.reconstructed.begin() + std::ptrdiff_t(r * width + 768 * t));
    put_be(s, sizes_at + 4 * t, e.bytes.size(), 4);
    stripes.push_back(std::move(e.bytes));
  }
  for (const Bytes& b : stripes) s.insert(s.end(), b.begin(), b.end());
  return out;
}

}  // namespace raf_test
