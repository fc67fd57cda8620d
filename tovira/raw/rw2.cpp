/*
 * Locates RW2 raw data and decodes it from 16-bit words, packed 16-byte blocks or Huffman-coded
 * strips. For packed data, packed_flags builds one flag word that samples_per_block, decode_packed
 * and decode_packed_chunk all read, so they must agree on its layout. decode_packed divides the
 * output into chunks of 1024 blocks for the shared pool; each chunk writes its own range and
 * passes each block as a 128-bit number to the decoder of its packing. Strips are decoded
 * serially, because each sample builds on an earlier one, and bad codes or values end in an error.
 * The remaining helpers order strips, test them for overlap, and derive white levels and
 * white-balance gains.
 */
#include "tovira/raw/rw2.h"
#include "tovira/raw/tiffraw.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "base/format.h"
#include "base/parallel.h"

namespace tovira_raw::rw2 {

namespace {

using U128 = unsigned __int128;

// The n-bit field (n <= 16) of the block at bit p; a position below bit 0 reads from bit 0.
std::uint32_t field(U128 v, int p, int n) {
  if (p < 0) p = 0;
  // A shift by 128 or more is undefined for a 128-bit value, hence the early zero.
  if (p >= 128) return 0;
  return std::uint32_t(v >> p) & ((1u << n) - 1);
}

// Reads the 16 bytes as one little-endian number: byte 0 supplies bits 0 to 7 and byte 15 the top
// eight. Copying with memcpy puts no alignment demand on the source.
U128 load_block(const std::uint8_t* b) {
  std::uint64_t lo = 0, hi = 0;
  std::memcpy(&lo, b, 8);
  std::memcpy(&hi, b + 8, 8);
  if constexpr (std::endian::native == std::endian::big) {
    lo = std::byteswap(lo);
    hi = std::byteswap(hi);
  }
  return U128(hi) << 64 | lo;
}

std::uint16_t clamp16(std::int64_t v) { return std::uint16_t(std::clamp<std::int64_t>(v, 0, 65535)); }

// The multiplier a 2-bit selector picks, and whether it sets the plain flag.
struct Step {
  std::int64_t m = 1;
  bool plain = false;
};
Step step_of(std::uint32_t selector) {
  // Selectors 0, 1, 2 and 3 give the multipliers 1, 2, 4 and 16; 8 does not occur.
  return selector == 3 ? Step{16, true} : Step{std::int64_t{1} << selector, false};
}

// Far enough above zero, v is a signed step around half; otherwise it replaces all but the low
// bits of the predictor. With d = 8 and m = 4 the border is 512: from 1000, v = 130 gives 1000 + 4
// x 2 = 1008, while from 301 it gives 1 + 520 = 521. Since the signed step is used only from m x
// half upwards, a predictor that starts non-negative stays so.
std::int64_t next_predictor(std::int64_t pred, std::int64_t v, Step s, int d) {
  const std::int64_t half = std::int64_t{1} << (d - 1);
  if (s.plain || pred < s.m * half) return (pred & (s.m - 1)) + s.m * v;
  return pred + s.m * (v - half);
}

// The common depths with the field positions known at compile time.
template <std::uint32_t Bits>
void decode_plain_fixed(U128 v, std::uint16_t* px) {
  // Writes 128 / Bits samples unconditionally (10 at 12 bits, 9 at 14), so it may be used only
  // where a full block of output is left.
  constexpr std::uint32_t per = 128 / Bits, mask = (1u << Bits) - 1;
  [&]<std::size_t... K>(std::index_sequence<K...>) {
    ((px[K] = std::uint16_t(std::uint32_t(v >> (K * Bits)) & mask)), ...);
  }(std::make_index_sequence<per>{});
}

void decode_plain(U128 v, std::uint32_t bits, std::span<std::uint16_t> px) {
  const std::uint32_t mask = bits >= 16 ? 0xFFFFu : (1u << bits) - 1;
  // Depths above 16 keep the low 16 bits of each field. In that branch a field starting at bit 128
  // or later becomes 0 instead of an undefined shift.
  if (bits <= 16) {
    for (std::size_t k = 0; k < px.size(); ++k) px[k] = std::uint16_t(std::uint32_t(v >> (k * bits)) & mask);
  } else {
    for (std::size_t k = 0; k < px.size(); ++k) {
      const std::uint64_t at = k * bits;
      px[k] = at >= 128 ? 0 : std::uint16_t(std::uint32_t(v >> at) & mask);
    }
  }
}

// Reads from the top bit down, with even and odd samples as two separate sequences. Each sequence
// uses the 12-bit form exactly once, at its first non-zero sample or at the latest at sample 12 or
// 13, so a block always takes 2 x 12 + 12 x 8 + 4 x 2 = 128 bits.
void decode_classic(U128 v, std::span<std::uint16_t, 14> px) {
  std::int64_t pred[2] = {0, 0};
  bool mark[2] = {false, false};
  int e = 128;
  Step s;
  for (int i = 0; i < 14; ++i) {
    const int j = i % 2;
    if (i % 3 == 2) {
      e -= 2;
      s = step_of(field(v, e, 2));
    }
    const std::int64_t x = field(v, e - 8, 8);
    if (mark[j]) {
      // A zero code repeats the predictor and does not mean a step of minus half.
      if (x != 0) pred[j] = next_predictor(pred[j], x, s, 8);
      px[std::size_t(i)] = clamp16(pred[j]);
      e -= 8;
    } else if (x != 0 || i > 11) {
      // The first value of a sequence is absolute: high part 100 and low part 9 give 1609. After
      // sample 11 this form is taken even for a zero high part, which keeps the bit count fixed.
      pred[j] = x * 16 + field(v, e - 12, 4);
      mark[j] = x != 0;
      px[std::size_t(i)] = clamp16(pred[j]);
      e -= 12;
    } else {
      px[std::size_t(i)] = 0;
      e -= 8;
    }
  }
}

void decode_split(U128 v, bool wide, std::span<std::uint16_t, 14> px) {
  // The narrow form uses 2 x 12 + 4 x (2 + 3 x 8) = 128 bits for 14 samples; the wide one uses 2 x
  // 14 + 3 x (2 + 3 x 10) = 124 bits for 11, and leaves the last three entries of px untouched.
  const int f = wide ? 14 : 12, d = wide ? 10 : 8, groups = wide ? 3 : 4;
  std::int64_t pred[2] = {field(v, 128 - f, f), field(v, 128 - 2 * f, f)};
  px[0] = clamp16(pred[0]);
  px[1] = clamp16(pred[1]);
  int h = 128 - 2 * f;
  for (int g = 0; g < groups; ++g) {
    h -= 2;
    const Step s = step_of(field(v, h, 2));
    for (int k = 0; k < 3; ++k) {
      const int i = 2 + 3 * g + k;
      h -= d;
      const std::int64_t x = field(v, h, d);
      // Parity follows the sample index, not the group, so a group of three touches both
      // predictors but shares one multiplier.
      std::int64_t& p = pred[i % 2];
      if (x != 0) p = next_predictor(p, x, s, d);
      px[std::size_t(i)] = clamp16(p);
    }
  }
}

// A most-significant-bit-first reader over bytes whose bits are stored in reverse order; bytes
// past the end read as 0 and are counted as taken.
class ReversedBits {
 public:
  explicit ReversedBits(Bytes data) : data_(data) { fill(); }
  std::uint32_t peek12() const { return std::uint32_t(acc_ >> 52); }
  // n must be at least 1, as a shift by 64 is undefined, and at most the number of bits held.
  std::uint32_t take(std::uint32_t n) {
    const auto v = std::uint32_t(acc_ >> (64 - n));
    drop(n);
    return v;
  }
  void drop(std::uint32_t n) {
    acc_ <<= n;
    held_ -= n;
  }
  // Tops the accumulator up to between 57 and 64 valid bits, aligned to the top. Positions below
  // the valid bits must be zero for the OR to work, which the left shift in drop ensures.
  void fill() {
    while (held_ <= 56) {
      const std::uint8_t b = pos_ < data_.size() ? kReverse[data_[pos_]] : 0;
      ++pos_;
      acc_ |= std::uint64_t(b) << (56 - held_);
      held_ += 8;
    }
  }
  // Bits fetched less bits still held. Padding bytes count too, so the result can pass the real
  // length of the data, and that is how the strip decoder notices that it has run out.
  std::uint64_t consumed() const { return std::uint64_t(pos_) * 8 - held_; }

 private:
  // Built at compile time; bit b moves to bit 7 - b, so 0x01 becomes 0x80.
  static constexpr std::array<std::uint8_t, 256> kReverse = [] {
    std::array<std::uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
      int r = 0;
      for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1) << (7 - b);
      t[std::size_t(i)] = std::uint8_t(r);
    }
    return t;
  }();
  Bytes data_;
  std::size_t pos_ = 0;
  std::uint64_t acc_ = 0;
  std::uint32_t held_ = 0;
};

}  // namespace

std::uint64_t packed_flags(Rw2Packing packing, std::uint32_t bits) {
  // Layout of the word: the packing in the low eight bits, the 14-bit form of Split in bit 8, and
  // the depth of Plain from bit 32 up.
  std::uint64_t flags = std::uint64_t(packing);
  if (packing == Rw2Packing::Split && bits == 14) flags |= 1u << 8;
  if (packing == Rw2Packing::Plain) flags |= std::uint64_t(bits) << 32;
  return flags;
}

std::uint64_t samples_per_block(std::uint64_t flags) {
  switch (Rw2Packing(flags & 0xFF)) {
    case Rw2Packing::Classic: return 14;
    case Rw2Packing::Split: return (flags >> 8 & 1) ? 11 : 14;
    // A plain block holds whole samples only: 10 at 12 bits with 8 bits unused. The lower bound of
    // 1 avoids a division by zero when no depth is set.
    default: return 128 / std::max<std::uint64_t>(flags >> 32, 1);
  }
}

RawResult<Bytes> raw_data_location(const tovira_tiff::Ifd& ifd0, Bytes file) {
  std::optional<std::uint64_t> offset;
  // Tag 280 takes precedence; tag 273 is tried when 280 is missing or gives no number.
  if (const tovira_tiff::TiffEntry* e = ifd0.entry(280)) offset = e->get_u64(0);
  if (!offset)
    if (const tovira_tiff::TiffEntry* e = ifd0.entry(273)) offset = e->get_u64(0);
  if (!offset) return std::unexpected(RawError::corrupt("RW2 without raw data offset"));
  if (auto outside = tiffraw::check_data_offset(*offset); !outside) return std::unexpected(outside.error());
  // An offset equal to the file size passes and gives an empty span. The span returned runs to the
  // end of the file, so the length needed is left for the caller to compare.
  if (*offset > file.size()) return std::unexpected(RawError::corrupt("RW2 raw data outside file"));
  return file.subspan(std::size_t(*offset));
}

RawError format_error(std::uint64_t available, std::uint64_t needed) {
  return RawError::corrupt(base::format("RW2 raw data truncated ({} of {} bytes)", available, needed));
}

void decode_16bit_words(Bytes data, std::span<std::uint16_t> out, std::uint32_t shift) {
  constexpr std::size_t kUnit = 65536;
  const std::uint32_t s = shift % 16;
  base::parallel::for_each((out.size() + kUnit - 1) / kUnit, [&](std::size_t unit) {
    const std::size_t begin = unit * kUnit, end = std::min(out.size(), begin + kUnit);
    // End of the samples that have both bytes, clamped to this unit. With 100001 bytes there are
    // 50000: unit 0 converts those and zeroes the rest, and unit 1, which starts at 65536, writes
    // only zeros.
    const std::size_t whole = std::min(end, std::max(begin, data.size() / 2));
    for (std::size_t k = begin; k < whole; ++k)
      out[k] = std::uint16_t((data[2 * k] | data[2 * k + 1] << 8) >> s);
    for (std::size_t k = whole; k < end; ++k) out[k] = 0;
  });
}

// Decodes one chunk into its own part of `out`. Samples for which no complete 16-byte block exists
// are not written and keep what the caller put there.
void decode_packed_chunk(Bytes data, std::span<std::uint16_t> out, std::size_t chunk,
                         std::uint64_t flags, bool rotate) {
  const std::uint64_t ppb = samples_per_block(flags);
  const std::uint64_t start = std::uint64_t(chunk) * kChunkBytes;
  if (start >= data.size()) return;
  const Bytes bytes = data.subspan(start, std::min<std::uint64_t>(kChunkBytes, data.size() - start));
  std::array<std::uint8_t, kChunkBytes> rotated;
  const std::uint8_t* src = bytes.data();
  // Only a full chunk is stored rotated: its first kRotation bytes belong at the end. A shorter
  // last chunk is read in the order it has.
  if (rotate && bytes.size() == kChunkBytes) {
    std::memcpy(rotated.data(), bytes.data() + kRotation, kChunkBytes - kRotation);
    std::memcpy(rotated.data() + (kChunkBytes - kRotation), bytes.data(), kRotation);
    src = rotated.data();
  }
  const std::uint64_t first = std::uint64_t(chunk) * 1024 * ppb;
  if (first >= out.size()) return;
  const std::uint64_t owed_end = std::min<std::uint64_t>(out.size(), first + 1024 * ppb);
  const auto packing = Rw2Packing(flags & 0xFF);
  const std::uint32_t bits = std::uint32_t(std::min<std::uint64_t>(flags >> 32, 128));
  const bool wide = flags >> 8 & 1;
  std::array<std::uint16_t, 14> block{};
  for (std::uint64_t b = 0; b < 1024; ++b) {
    const std::uint64_t px = first + b * ppb;
    if (px >= owed_end || 16 * b + 16 > bytes.size()) break;
    // The last block may be owed only in part: with 14 samples per block and 100 in all, block 7
    // starts at 98 and supplies 2.
    const std::uint64_t n = std::min(ppb, owed_end - px);
    const U128 v = load_block(src + 16 * b);
    std::uint16_t* dst = out.data() + px;
    if (packing == Rw2Packing::Plain) {
      if (n == ppb && bits == 12) decode_plain_fixed<12>(v, dst);
      else if (n == ppb && bits == 14) decode_plain_fixed<14>(v, dst);
      else decode_plain(v, bits, std::span(dst, n));
      continue;
    }
    // These decoders may write up to 14 samples whatever is owed, so they fill a scratch block and
    // only n samples are copied out.
    if (packing == Rw2Packing::Classic) decode_classic(v, block);
    else decode_split(v, wide, block);
    std::copy_n(block.begin(), n, dst);
  }
}

void decode_packed(Bytes data, std::uint64_t flags, bool rotate, std::span<std::uint16_t> out) {
  const std::uint64_t per_chunk = 1024 * samples_per_block(flags);
  // Rounded up so that a partial chunk is decoded too: 20000 samples at 14 per block make two
  // chunks of up to 14336. The chunks write disjoint ranges and need no lock.
  base::parallel::for_each((out.size() + per_chunk - 1) / per_chunk,
                           [&](std::size_t c) { decode_packed_chunk(data, out, c, flags, rotate); });
}

std::uint32_t format8_maximum(std::uint32_t bits) {
  // Depth 0 gives 1, not 0, and the upper cap keeps accepted samples within 16 bits.
  if (bits == 0) return 1;
  if (bits >= 16) return 65535;
  return (1u << bits) - 1;
}

// Works in cells of 2 x 2 samples, coded top left, bottom left, top right, bottom right, each
// position with its own predictor running along the row pair. On an error, samples already stored
// stay in the slices.
std::expected<void, RawError> decode_format8_strip(Bytes strip_bytes, const Format8Strip& strip,
                                                   const RowSlices& slices,
                                                   const huffman::HuffmanTable& table,
                                                   std::uint32_t maximum) {
  if (strip.width == 0 || strip.height == 0) return {};
  ReversedBits in(strip_bytes);
  std::int32_t p[4] = {0, 0, 0, 0}, saved[4] = {0, 0, 0, 0};
  const std::uint64_t row_pairs = (strip.height + 1) / 2, column_pairs = (strip.width + 1) / 2;
  for (std::uint64_t r = 0; r < row_pairs; ++r) {
    // Each row pair starts from the values of the first cell in the pair above, or from zero in
    // the first pair, not from the end of the previous pair.
    std::copy_n(saved, 4, p);
    const std::uint64_t row = 2 * r;
    // Rows and columns outside the slices, including the padding of an odd width or height, are
    // decoded but not stored, because later codes and predictors depend on them.
    std::uint16_t* top = row < slices.rows ? slices.row_start + row * slices.stride : nullptr;
    std::uint16_t* bottom = row + 1 < slices.rows ? slices.row_start + (row + 1) * slices.stride : nullptr;
    for (std::uint64_t q = 0; q < column_pairs; ++q) {
      in.fill();
      for (int i = 0; i < 4; ++i) {
        const std::uint32_t e = table.lookup[in.peek12()];
        const std::uint32_t length = huffman::entry_code_length(e);
        const std::uint32_t category = huffman::entry_symbol(e);
        if (length == 0 || category > 16)
          return std::unexpected(RawError::corrupt(base::format("RW2 format 8: invalid code in row {}", row)));
        std::int32_t diff = 0;
        // A non-zero total means the table entry already holds the difference, so code and extra
        // bits are dropped together. Otherwise the extra bits are read from the stream.
        if (const std::uint32_t total = huffman::entry_total_length(e); total != 0) {
          diff = huffman::entry_difference(e);
          in.drop(total);
        } else {
          in.drop(length);
          if (category != 0) {
            const auto w = std::int32_t(in.take(category));
            // Values in the lower half stand for negatives: in category 3, bits 010 give 2 - 8 + 1
            // = -5, while 110 stays 6.
            diff = w < (1 << (category - 1)) ? w - (1 << category) + 1 : w;
          }
        }
        if (i == 1) in.fill();  // at most 2 x 28 bits are taken between fills
        std::int32_t& pi = p[i];
        if (__builtin_add_overflow(pi, diff, &pi))
          pi = diff < 0 ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int32_t>::max();
        if (pi < 0 || std::uint32_t(pi) > maximum)
          return std::unexpected(RawError::corrupt(
              base::format("RW2 format 8: sample {} outside the {} range in row {}", pi, maximum, row)));
        std::uint16_t* dst = (i % 2 == 0) ? top : bottom;
        const std::uint64_t col = 2 * q + std::uint64_t(i / 2);
        if (dst && col < slices.columns) dst[col] = std::uint16_t(pi);
      }
      if (q == 0) std::copy_n(p, 4, saved);
    }
    // Checked after each row pair, since the reader silently supplies zeros past the end and those
    // can still form valid codes.
    if (in.consumed() > strip.bits)
      return std::unexpected(RawError::corrupt(
          base::format("RW2 format 8: strip data ends at row {} of {}", row, strip.height)));
  }
  return {};
}

void sort_strips_by_column(std::vector<std::size_t>& indices, std::span<const Format8Strip> strips) {
  // The sort is stable, so strips with the same left edge keep their given order.
  std::stable_sort(indices.begin(), indices.end(),
                   [&](std::size_t a, std::size_t b) { return strips[a].left < strips[b].left; });
}

bool strips_overlap(std::span<const Format8Strip> strips) {
  for (std::size_t a = 0; a < strips.size(); ++a)
    for (std::size_t b = a + 1; b < strips.size(); ++b) {
      const Format8Strip &s = strips[a], &t = strips[b];
      // Edges are half-open, so neighbours may touch: a strip at 0 of width 100 and one at 100 do
      // not overlap.
      if (s.left < t.left + t.width && t.left < s.left + s.width && s.top < t.top + t.height &&
          t.top < s.top + s.height)
        return true;
    }
  return false;
}

float linearity_limit(float white, const tovira_tiff::Ifd& ifd0, float ceiling) {
  for (std::uint16_t tag : {14, 15, 16}) {
    const tovira_tiff::TiffEntry* e = ifd0.entry(tag);
    const std::optional<double> v = e ? e->get_f64(0) : std::nullopt;
    // 2^-150 is half the smallest positive float, so anything not above it would round to zero.
    // The negated test drops NaN as well.
    if (!v || !(*v > 0x1p-150)) continue;
    // A value above the ceiling is ignored and not clamped, and the result is never raised: white
    // 16383 with tags 15000, 14500 and 70000 under a ceiling of 16383 gives 14500.
    if (const float f = float(*v); f <= ceiling) white = std::min(white, f);
  }
  return white;
}

std::optional<WbPresetData> channel_gains(const Chromaticities& c, const std::array<double, 3>& p,
                                          const std::array<double, 3>& q) {
  // Strict bounds on both sides refuse NaN too.
  const auto inside = [](double v) { return v > 0.0 && v < 1.0; };
  if (!inside(c.x1) || !inside(c.y1) || !inside(c.x2) || !inside(c.y2)) return std::nullopt;
  if (c.x1 == c.x2 && c.y1 == c.y2) return std::nullopt;
  for (double g : {p[0], p[1], p[2], q[0], q[1], q[2]})
    if (!std::isfinite(g) || !(g > 0.0)) return std::nullopt;
  // The order of the two sets matters: p needs the smaller first-to-middle ratio and the larger
  // third-to-middle ratio. Equal or swapped sets give no result.
  if (!(std::log(p[0] / p[1]) < std::log(q[0] / q[1])) || !(std::log(q[2] / q[1]) < std::log(p[2] / p[1])))
    return std::nullopt;
  WbPresetData out;
  out.illuminants = c;
  // Scaled to a middle gain of 1: p = {384, 256, 640} becomes {1.5, 1, 2.5} and q = {640, 256,
  // 384} becomes {2.5, 1, 1.5}, with p kept first.
  out.dual_gains = std::array<std::array<float, 3>, 2>{
      {{float(p[0] / p[1]), 1.0f, float(p[2] / p[1])}, {float(q[0] / q[1]), 1.0f, float(q[2] / q[1])}}};
  return out;
}

}  // namespace tovira_raw::rw2
