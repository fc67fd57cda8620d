// tovira/raw/llvc_codec.cpp -- the LLVC tile codec (see llvc_codec.h).
#include "tovira/raw/llvc_codec.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>

#include "base/format.h"

namespace tovira_raw::llvc {

// Takes a tile from its headers to one rebuilt component. parse_picture_header locates the streams
// and first_half_rows finds the row count r, from which phase_bits and half_rows derive which band
// row each coded line belongs to. read_index_table then gives the byte range and quantisers of
// each half, decode_line turns those bytes into coefficients, and the place functions write them
// into the planes made by component_bands. reconstruct_bands consumes these planes, so all lines
// must be placed before it runs. Malformed input comes back as an error value.
RawError arw6_corrupt(std::string what) { return RawError::corrupt("ARW6: " + what); }
RawError arw6_unsupported(std::string what) { return RawError::unsupported("ARW6 " + what); }
RawError missing_residual_error() { return arw6_corrupt("missing residual stream"); }

namespace {

RawError vld_error(const char* what) { return RawError::corrupt(std::string("ARW6 VLD: ") + what); }
RawError wavelet_error(const char* what) { return RawError::corrupt(std::string("ARW6 wavelet: ") + what); }

constexpr std::uint64_t kUnit = 16;
// Streams in each group: 13 in total, as kStreamCount says, with the last group's single stream at
// index kResidualStream.
constexpr std::array<std::uint8_t, 5> kGroupStreams = {3, 3, 3, 3, 1};

// No bounds check here or in be24: callers first make sure that the bytes lie inside the tile.
std::uint32_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 8) | b[at + 1];
}
std::uint32_t be24(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 16) | (std::uint32_t{b[at + 1]} << 8) | b[at + 2];
}

// a * b and a + b, or false on overflow.
bool mul_ok(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool add_ok(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

std::int32_t sat32(std::int64_t x) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(x, std::numeric_limits<std::int32_t>::min(),
                                                           std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

RawResult<PictureHeader> parse_picture_header(std::span<const std::uint8_t> tile, std::uint64_t width,
                                              std::uint64_t height) {
  if (tile.size() < 16) return std::unexpected(arw6_corrupt("tile shorter than its picture header"));
  const std::uint32_t hs = be16(tile, 8), vs = be16(tile, 10);
  // Six bits split over two bytes: the required 16 is 01 in the low bits of byte 12 and 0000 in
  // the high bits of byte 13.
  const std::uint32_t bbd = ((tile[12] & 3u) << 4) | (tile[13] >> 4);
  const std::uint32_t nc = tile[14] >> 5, nw = (tile[14] >> 2) & 7u;
  const std::uint32_t np = ((tile[14] & 3u) << 8) | tile[15];
  if (hs != width || 2 * std::uint64_t{vs} != height || bbd != 16 || nc != 3 || nw != 3 || np != 512)
    return std::unexpected(arw6_unsupported(
        base::format("picture header variant (HS {}, VS {}, BBD {}, NC {}, NW {}, NP {:#b})", hs, vs, bbd, nc, nw, np)));
  const std::uint64_t tile_units = tile.size() / kUnit;
  PictureHeader out;
  out.hs = hs;
  out.vs = vs;
  // In units: the five 16-byte group records fill bytes 48 to 127, so the first stream begins at
  // byte 128. Positions are not stored; each stream starts where the one before it ended.
  std::uint64_t next = 8;
  for (std::uint8_t g = 0; g < kGroupStreams.size(); ++g) {
    const std::size_t rec = 48 + 16 * std::size_t{g};
    if (rec + 16 > tile.size()) return std::unexpected(arw6_corrupt("truncated group table"));
    if (tile[rec] != kGroupStreams[g]) return std::unexpected(arw6_unsupported("group stream count"));
    for (std::uint8_t j = 0; j < kGroupStreams[g]; ++j) {
      Stream s;
      s.position = next;
      s.size = be24(tile, rec + 1 + 3 * std::size_t{j});
      s.group = g;
      s.member = j;
      std::uint64_t end = 0;
      // Keeping end below 2^60 lets later products with the 16-byte unit fit 64 bits. The last
      // test keeps the header unit inside the tile even for a stream of size 0, because it is read
      // next.
      if (!add_ok(s.position, s.size, end) || end >= (std::uint64_t{1} << 60) || end > tile_units ||
          s.position + 1 > tile_units)
        return std::unexpected(arw6_corrupt("stream outside the tile"));
      const std::size_t head = static_cast<std::size_t>(s.position * kUnit);
      s.index_units = static_cast<std::uint16_t>(be16(tile, head));
      s.data_units = be24(tile, head + 2);
      // Equality is refused too, since the header takes a unit itself: a size of 10 holds 2 index
      // and 7 data units, but not 2 and 8.
      if (std::uint64_t{s.index_units} + s.data_units >= s.size)
        return std::unexpected(arw6_corrupt("stream header sizes exceed the stream"));
      out.streams.push_back(s);
      next = end;
    }
  }
  return out;
}

// ---- bits and lines ----

std::uint32_t BitReader::peek_near_end(unsigned n) const {
  // Builds the same 64-bit window as peek, byte by byte, with zeros for bytes past the end. After
  // the shift by up to 7 bits at least 57 remain, enough for n up to 32; n must not be 0, which
  // peek handles itself.
  const std::uint64_t byte = pos_ >> 3;
  std::uint64_t word = 0;
  for (std::uint64_t k = 0; k < 8; ++k) {
    word <<= 8;
    if (byte + k < bytes_.size()) word |= bytes_[static_cast<std::size_t>(byte + k)];
  }
  word <<= (pos_ & 7);
  return static_cast<std::uint32_t>(word >> (64 - n));
}

RawResult<unsigned> read_dpt_code(BitReader& reader) {
  const std::uint32_t bits = reader.peek(kMaxDpt + 1);
  // Zeros read past the end look like an overlong code, so the overrun test comes first to report
  // the right error.
  if (bits == 0) {
    reader.skip(kMaxDpt + 1);
    if (reader.overrun()) return std::unexpected(vld_error("past the end of its half"));
    return std::unexpected(vld_error("DPT code exceeds MAX_DPT"));
  }
  // The 25 peeked bits sit at the bottom of a 32-bit word, so 7 leading zeros are not part of the
  // code. A code 001 counts 9 zeros, giving z = 2 and 3 bits consumed.
  const unsigned z = static_cast<unsigned>(std::countl_zero(bits)) - (32 - (kMaxDpt + 1));
  reader.skip(z + 1);
  if (reader.overrun()) return std::unexpected(vld_error("past the end of its half"));
  return z;
}

// Decodes groups of four values; dpt is the bit width of the group's magnitudes. In mode 0 a code
// keeps, raises or lowers dpt; mode 1 follows a zero group and either starts a new dpt or opens a
// run of zero groups; mode 2 is inside such a run. The signs of a group come after the width code
// of the next group and before that group's magnitudes, so prev holds magnitudes whose signs are
// still to be read. This order must match the bitstream exactly.
RawResult<void> decode_line(BitReader& reader, std::span<std::int32_t> out) {
  const std::uint64_t w = out.size();
  if (w == 0) return {};
  const std::uint64_t groups = (w + 3) / 4;
  unsigned mode = 0, dpt = 0;
  std::uint64_t run = 0;
  std::uint32_t prev[4] = {}, cur[4] = {};
  const auto past_end = [] { return std::unexpected(vld_error("past the end of its half")); };
  // A sign bit follows for each nonzero magnitude of the group, in order: all of them are taken
  // in one read.
  const auto emit_signs = [&](std::uint64_t g) {
    // The first nonzero magnitude owns the highest sign bit: 3, 0, 1, 2 with signs 101 become -3,
    // 0, 1, -2.
    const unsigned nonzero = unsigned(prev[0] != 0) + unsigned(prev[1] != 0) + unsigned(prev[2] != 0) +
                             unsigned(prev[3] != 0);
    const std::uint32_t signs = reader.read(nonzero);
    unsigned left = nonzero;
    for (std::uint64_t k = 0; k < 4; ++k) {
      const std::uint64_t at = 4 * g + k;
      std::int32_t v = 0;
      if (prev[k] != 0) {
        --left;
        v = (signs >> left) & 1u ? -static_cast<std::int32_t>(prev[k]) : static_cast<std::int32_t>(prev[k]);
      }
      // The last group may reach past the line, as with 9 values in 3 groups. The surplus values
      // are dropped, but their bits have been consumed.
      if (at < w) out[static_cast<std::size_t>(at)] = v;
    }
  };
  for (std::uint64_t g = 0; g < groups; ++g) {
    if (run > 0) --run;
    bool check_dpt = false;
    if (mode == 0) {
      check_dpt = true;
      if (reader.read(1) == 0) {
        mode = dpt == 0 ? 1 : 0;
      } else if (reader.read(1) == 0) {
        auto z = read_dpt_code(reader);
        if (!z) return std::unexpected(z.error());
        dpt += *z + 1;
      } else if (dpt < 2) {
        dpt = 0;
        mode = 1;
      } else {
        // Lowering is a unary code of at most dpt - 1 bits. All zeros mean a drop to 0; otherwise
        // the position of the first 1 is the drop, so dpt 5 with 0010 reads 3 bits and becomes 2.
        const unsigned n = dpt - 1;
        const std::uint32_t bits = reader.peek(n);
        if (bits == 0) {
          reader.skip(n);
          dpt = 0;
          mode = 1;
        } else {
          const unsigned i = static_cast<unsigned>(std::countl_zero(bits)) - (32 - n) + 1;
          reader.skip(i);
          dpt -= i;
        }
      }
    } else if (mode == 1) {
      if (reader.read(1) == 1) {
        auto z = read_dpt_code(reader);
        if (!z) return std::unexpected(z.error());
        dpt = *z + 1;
        mode = 0;
        check_dpt = true;
      } else {
        const std::uint64_t after = groups - 1 - g;
        // Keeps n at 32 or less, so that the reads below stay within what peek can return.
        if (after + 1 >= (std::uint64_t{1} << 32)) return std::unexpected(vld_error("line too wide"));
        // n caps the unary run class k by the groups left. With 5 groups after this one, n is
        // bit_width(6) = 3: 1 gives k = 1, 01 gives k = 2 and 00 gives k = 3. On the last group n
        // is 1 and no bits are read.
        const unsigned n = static_cast<unsigned>(std::bit_width(after + 1));
        unsigned k = 1;
        if (n > 1) {
          const unsigned most = std::max(2u, n) - 1;
          const std::uint32_t bits = reader.peek(most);
          if (bits == 0) {
            reader.skip(most);
            k = std::max(2u, n);
          } else {
            k = static_cast<unsigned>(std::countl_zero(bits)) - (32 - most) + 1;
            reader.skip(k);
          }
        }
        if (k == n) {
          // The top class means zeros to the end of the line. The countdown is still 2 at the last
          // group, so the branch for run == 1 is not reached.
          run = after + 2;
        } else {
          // The run includes the group that ends it: k = 1 with a following bit 1 gives 3, so this
          // group and the next are zero and the one after reads a new dpt.
          run = (std::uint64_t{1} << k) + reader.read(k);
        }
        mode = 2;
      }
    } else if (run == 1) {
      auto z = read_dpt_code(reader);
      if (!z) return std::unexpected(z.error());
      dpt = *z + 1;
      mode = 0;
      check_dpt = true;
    }
    // Tested before dpt, because zeros supplied past the end can also build up an oversized width.
    if (reader.overrun()) return past_end();
    if (check_dpt && dpt > kMaxDpt) return std::unexpected(vld_error("DPT exceeds MAX_DPT"));
    if (g > 0) emit_signs(g - 1);
    if (dpt == 0) {
      cur[0] = cur[1] = cur[2] = cur[3] = 0;
    } else if (dpt <= 8) {
      // The four magnitudes follow one another: one read of all of them.
      const std::uint32_t bits = reader.read(4 * dpt), mask = (std::uint32_t{1} << dpt) - 1;
      cur[0] = bits >> (3 * dpt);
      cur[1] = (bits >> (2 * dpt)) & mask;
      cur[2] = (bits >> dpt) & mask;
      cur[3] = bits & mask;
    } else {
      // Four magnitudes of 9 bits or more exceed the 32 bits of one read.
      for (std::uint32_t& m : cur) m = reader.read(dpt);
    }
    if (reader.overrun()) return past_end();
    std::copy(std::begin(cur), std::end(cur), std::begin(prev));
  }
  emit_signs(groups - 1);
  if (reader.overrun()) return past_end();
  return {};
}

// Restores a magnitude to the middle of its step of 2^q, less one when it is odd: with q = 2, 2
// gives 5 << 1 = 10 and 3 gives (7 << 1) - 1 = 13. Zero stays zero, and q = 0 leaves values
// unchanged.
std::int32_t dequantise(std::int32_t o, std::uint32_t q) {
  if (q == 0 || o == 0) return o;
  const std::int64_t a = o < 0 ? -std::int64_t{o} : std::int64_t{o};
  const unsigned s = std::min<std::uint32_t>(q - 1, 30);
  // With the shift held to 30 the product fits 64 bits even for a magnitude of 2^31. The clamp
  // precedes the sign, so the lowest result is one above the 32-bit minimum.
  const std::int64_t m = std::min<std::int64_t>(((2 * a + 1) << s) - (a % 2), std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(o < 0 ? -m : m);
}

// ---- index tables and rows ----

RawResult<std::uint64_t> first_half_rows(std::span<const std::uint8_t> tile, std::uint64_t position,
                                         std::uint16_t index_units, std::uint64_t w2) {
  std::uint64_t table = 0, data = 0;
  if (!mul_ok(position + 1, kUnit, table) || position + 1 == 0 ||
      !mul_ok(position + 1 + std::uint64_t{index_units}, kUnit, data))
    return std::unexpected(arw6_corrupt("stream position"));
  if (table + 2 > tile.size() || table + 2 < table) return std::unexpected(arw6_corrupt("index table outside the tile"));
  // The index table opens with the 16-bit byte length of the first half, the same field that
  // read_index_table takes from its first entry.
  const std::uint64_t size = be16(tile, static_cast<std::size_t>(table));
  if (data > tile.size() || size > tile.size() - data) return std::unexpected(arw6_corrupt("half outside the tile"));
  BitReader reader(tile.subspan(static_cast<std::size_t>(data), static_cast<std::size_t>(size)), size * 8);
  std::vector<std::int32_t> line(static_cast<std::size_t>(w2));
  std::uint64_t rows = 0;
  // Fewer than 8 bits left are taken as padding. decode_line fails on overrun, so the subtraction
  // cannot wrap. Stopping at 8 rows is enough to see that there are too many, and it also ends the
  // loop when w2 is 0 and lines use no bits.
  while (reader.limit() - reader.consumed() >= 8 && rows <= 7) {
    if (auto ok = decode_line(reader, line); !ok) return std::unexpected(ok.error());
    ++rows;
  }
  if (rows < 2 || rows > 7) return std::unexpected(arw6_unsupported("first-half row count outside 2..=7"));
  return rows - 2;
}

RawResult<std::vector<Half>> read_index_table(std::span<const std::uint8_t> tile, const Stream& stream,
                                              std::uint64_t tus) {
  // An entry describes two halves, each a 16-bit length plus quantiser bits: 2 x (16 + 4) bits
  // make 5 bytes, 2 x (16 + 12) make 7.
  const bool short_entries = stream.group == 0 || stream.group == 4;
  const std::uint64_t entry = short_entries ? 5 : 7;
  std::uint64_t need = 0;
  // This also bounds tus by a 16-bit unit count before memory is reserved for it.
  if (!mul_ok(tus, entry, need) || std::uint64_t{stream.index_units} * kUnit < need)
    return std::unexpected(arw6_corrupt("index table too small for the tile's TUs"));
  std::uint64_t table = 0, table_end = 0, data_end = 0;
  if (!mul_ok(stream.position + 1, kUnit, table) || stream.position + 1 == 0)
    return std::unexpected(arw6_corrupt("stream position"));
  if (!add_ok(table, std::uint64_t{stream.index_units} * kUnit, table_end))
    return std::unexpected(arw6_corrupt("index table"));
  if (table_end > tile.size()) return std::unexpected(arw6_corrupt("index table outside the tile"));
  if (!add_ok(table_end, std::uint64_t{stream.data_units} * kUnit, data_end) || data_end > tile.size())
    return std::unexpected(arw6_corrupt("stream data outside the tile"));
  std::vector<Half> out;
  out.reserve(static_cast<std::size_t>(2 * tus));
  std::uint64_t cursor = table_end;
  for (std::uint64_t t = 0; t < tus; ++t) {
    const std::size_t at = static_cast<std::size_t>(table + t * entry);
    std::uint64_t bits = 0;
    for (std::uint64_t k = 0; k < entry; ++k) bits = (bits << 8) | tile[at + k];
    const unsigned qbits = short_entries ? 4 : 12, field = 16 + qbits;
    for (unsigned h = 0; h < 2; ++h) {
      // The first half occupies the upper field of the entry.
      const std::uint64_t f = (bits >> (field * (1 - h))) & ((std::uint64_t{1} << field) - 1);
      Half half;
      half.start = cursor;
      half.length = f >> qbits;
      const std::uint32_t q = static_cast<std::uint32_t>(f & ((1u << qbits) - 1));
      if (short_entries) {
        half.p = half.o = half.q = q;
      } else {
        // One nibble each, highest first: 0x3A5 gives p = 3, o = 10 and q = 5.
        half.p = q >> 8, half.o = (q >> 4) & 15u, half.q = q & 15u;
      }
      // cursor stays at or below data_end, so comparing with the remainder cannot overflow.
      if (half.length > data_end - cursor) return std::unexpected(arw6_corrupt("half outside its stream's data"));
      cursor += half.length;
      out.push_back(half);
    }
  }
  return out;
}

// The input order is kept in both lists, which ties rows to coded lines later. With phase 1, rows
// 3, 4, 5 give low 1, 2 and high 2.
RowSplit split_rows(std::span<const std::uint64_t> rows, unsigned phase) {
  RowSplit s;
  for (std::uint64_t r : rows) {
    if (r % 2 == phase) s.low.push_back((r - phase) / 2);
    else s.high.push_back(r >= 1u - phase ? (r - (1 - phase)) / 2 : 0);
  }
  return s;
}

// Chosen so that row r, the first of the second half, is low at levels 1 and 2 and high at level
// 3. A full half of 8 rows then splits into 4 + 4, 2 + 2 and 1 + 1. For r = 5 the bits are 1, 0,
// 0.
std::array<unsigned, 3> phase_bits(std::uint64_t r) {
  return {static_cast<unsigned>(r % 2), static_cast<unsigned>((r / 2) % 2), static_cast<unsigned>(1 - (r / 4) % 2)};
}

std::uint64_t tu_count(std::uint64_t vs, std::uint64_t r) {
  // Halves of 8 rows needed after the first, rounded up; adding the first half and pairing gives q
  // / 2 + 1. With vs = 20 and r = 5, q is 2 and there are 2 TUs.
  const std::uint64_t q = vs > r ? (vs - r + 7) / 8 : 0;
  return q / 2 + 1;
}

std::vector<TuRows> half_rows(std::uint64_t vs, std::uint64_t r) {
  const auto phases = phase_bits(r);
  const std::uint64_t halves = 2 * tu_count(vs, r);
  std::vector<TuRows> out(static_cast<std::size_t>(halves));
  for (std::uint64_t h = 0; h < halves; ++h) {
    TuRows& t = out[static_cast<std::size_t>(h)];
    // Both ends are clipped to vs, so trailing halves may be short or empty: vs = 20 and r = 5
    // give 0-5, 5-13, 13-20 and 20-20, ends excluded.
    t.start = std::min(h == 0 ? 0 : r + 8 * h - 8, vs);
    t.end = std::min(r + 8 * h, vs);
    std::vector<std::uint64_t> rows;
    for (std::uint64_t k = t.start; k < t.end; ++k) rows.push_back(k);
    t.level1 = split_rows(rows, phases[0]);
    // The next level splits row numbers of the low band, not plane rows.
    t.level2 = split_rows(t.level1.low, phases[1]);
    t.level3 = split_rows(t.level2.low, phases[2]);
  }
  return out;
}

// ---- bands and the wavelet ----

RawResult<std::span<std::int32_t>> band_row(Plane& band, std::uint64_t r) {
  std::uint64_t at = 0;
  if (!mul_ok(r, band.width, at)) return std::unexpected(arw6_corrupt("band row"));
  // The sample count is checked besides the height, since a Plane's fields and its storage are set
  // separately.
  if (r >= band.height || at + band.width > band.samples.size())
    return std::unexpected(arw6_corrupt("band row outside its band"));
  return band.row(static_cast<std::size_t>(r));
}

void dequantise_row(std::span<const std::int32_t> line, std::span<std::int32_t> row, std::uint32_t q) {
  const std::size_t n = std::min(row.size(), line.size());
  for (std::size_t c = 0; c < n; ++c) row[c] = dequantise(line[c], q);
}

void ll3_running_sum(std::span<const std::int32_t> line, std::span<std::int32_t> row, unsigned component) {
  // The sum restarts on each row, so rows do not depend on one another: 5, -3, 0 in component 0
  // gives 2053, 2050, 2050.
  std::int32_t running = component == 0 ? 2048 : 0;
  const std::size_t m = std::min(row.size(), line.size());
  for (std::size_t c = 0; c < m; ++c) {
    running = sat32(std::int64_t{running} + line[c]);
    row[c] = running;
  }
}

RawResult<void> place_band_rows(std::span<const BandTarget> bands, const HalfLines& half) {
  // Runs on across the bands, so the order of the targets decides which lines each one gets. Lines
  // left over are ignored, while a shortage is an error.
  std::size_t next = 0;
  for (const BandTarget& t : bands) {
    for (std::uint64_t r : t.rows) {
      if (next >= half.count()) return std::unexpected(arw6_corrupt("half holds fewer lines than rows"));
      auto row = band_row(*t.band, r);
      if (!row) return std::unexpected(row.error());
      dequantise_row(half.line(next++), *row, t.quantiser);
    }
  }
  return {};
}

RawResult<void> place_ll3_rows(Plane& band, std::span<const std::uint64_t> rows, const HalfLines& half,
                               unsigned component) {
  if (half.p != 0) return std::unexpected(arw6_unsupported("LL3 quantiser index"));
  // Unlike place_band_rows, a shortage of lines is accepted here, and the remaining rows keep what
  // the band already held.
  const std::size_t n = std::min(rows.size(), half.count());
  for (std::size_t j = 0; j < n; ++j) {
    auto row = band_row(band, rows[j]);
    if (!row) return std::unexpected(row.error());
    ll3_running_sum(half.line(j), *row, component);
  }
  return {};
}

RawResult<Plane> combine_bands(const Plane& low, const Plane& high, unsigned phase, Direction direction) {
  const auto valid = [](const Plane& p) {
    std::uint64_t n = 0;
    return mul_ok(p.width, p.height, n) && n == p.samples.size();
  };
  if (!valid(low) || !valid(high)) return std::unexpected(wavelet_error("plane size mismatch"));
  if (direction == Direction::Vertical) {
    // The low band must have as many rows as there are positions of parity phase: of 7 rows, 4 for
    // phase 0 and 3 for phase 1. The kernels clip to the shortest size, so a mismatch would
    // otherwise leave unfilled samples in the output.
    if (phase > 1 || low.width != high.width || low.height != (low.height + high.height + 1 - phase) >> 1)
      return std::unexpected(wavelet_error("band sizes do not match"));
    // The kernels write every sample of planes of these sizes.
    Plane e = Plane::unfilled(low.width, low.height);
    const std::vector<std::int32_t> zero_row(low.width);
    vertical_update(e, low, high, phase, zero_row);
    Plane out = Plane::unfilled(low.width, low.height + high.height);
    vertical_predict(out, e, high, phase, zero_row);
    return out;
  }
  if (phase > 1 || low.height != high.height || low.width != (low.width + high.width + 1 - phase) >> 1)
    return std::unexpected(wavelet_error("band sizes do not match"));
  Plane out = Plane::unfilled(low.width + high.width, low.height);
  horizontal_rows(out, low, high, phase);
  return out;
}

namespace {

// One inverse wavelet level, the low band of the next finer level; each band is released as
// soon as it has been used.
RawResult<Plane> inverse_level(Plane& ll, Plane& lh, Plane& hl, Plane& hh, unsigned phase) {
  // Columns are joined before rows, with the row phase used only vertically. Rounding in the
  // lifting makes this order matter.
  auto l = combine_bands(ll, lh, phase, Direction::Vertical);
  // Cleared before the result is tested, so the inputs are gone after a failure too.
  ll = {};
  lh = {};
  if (!l) return l;
  auto h = combine_bands(hl, hh, phase, Direction::Vertical);
  hl = {};
  hh = {};
  if (!h) return h;
  return combine_bands(*l, *h, 0, Direction::Horizontal);
}

}  // namespace

ComponentBands component_bands(std::uint64_t vs, std::uint64_t w2, const std::array<unsigned, 3>& phases) {
  const auto [p1, p2, p3] = phases;
  // d, e and g are the low row counts of levels 1, 2 and 3, by the same formula that combine_bands
  // checks. For vs = 20 and phases 1, 0, 0 they are 10, 5 and 3.
  const std::uint64_t d = vs + 1 < p1 ? 0 : (vs + 1 - p1) >> 1;
  const std::uint64_t e = d + 1 < p2 ? 0 : (d + 1 - p2) >> 1;
  const std::uint64_t g = e + 1 < p3 ? 0 : (e + 1 - p3) >> 1;
  // Widths must double exactly from level to level: w2 = 12 gives 6, 3 and 1, and combine_bands
  // then refuses level 2 because 2 x 1 is not 3.
  const std::size_t w1 = static_cast<std::size_t>(w2 / 2), wl2 = static_cast<std::size_t>(w2 / 4),
                    wl3 = static_cast<std::size_t>(w2 / 8);
  const auto sz = [](std::uint64_t v) { return static_cast<std::size_t>(v); };
  // Positional, so the order must follow the fields of ComponentBands. HL bands share the low row
  // count, LH and HH the high one.
  return {Plane::zeros(wl3, sz(g)),      Plane::zeros(wl3, sz(g)),      Plane::zeros(wl3, sz(e - g)),
          Plane::zeros(wl3, sz(e - g)),  Plane::zeros(wl2, sz(e)),      Plane::zeros(wl2, sz(d - e)),
          Plane::zeros(wl2, sz(d - e)),  Plane::zeros(w1, sz(d)),       Plane::zeros(w1, sz(vs - d)),
          Plane::zeros(w1, sz(vs - d))};
}

RawResult<Plane> reconstruct_bands(ComponentBands& b, const std::array<unsigned, 3>& phases) {
  const auto [p1, p2, p3] = phases;
  // Phases are used in reverse, and each result is the low band of the next level.
  auto ll2 = inverse_level(b.ll3, b.lh3, b.hl3, b.hh3, p3);
  if (!ll2) return ll2;
  auto ll1 = inverse_level(*ll2, b.lh2, b.hl2, b.hh2, p2);
  if (!ll1) return ll1;
  return inverse_level(*ll1, b.lh1, b.hl1, b.hh1, p1);
}

}  // namespace tovira_raw::llvc
