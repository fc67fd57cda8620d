/*
 * Decodes the entropy-coded sample of a Canon CRX image into one 16-bit CFA image. parse_tiles
 * cuts the sample into tiles, planes and bands; each band is read by an adaptive Rice and
 * run-length decoder over BitStream or its register copy RowBits. With no wavelet levels the
 * single band of a plane gives its samples directly; with three levels ten bands are dequantized,
 * partly through a QP map, and recombined. Planes are decoded in parallel, and write_tiles
 * interleaves four of them per tile. The header checks must run first, because later steps rely on
 * the ranges they establish.
 */
#include "tovira/raw/crx.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>

#include "base/format.h"
#include "base/parallel.h"
#include "tovira/raw/crx_wavelet.h"

namespace tovira_raw::crx {
namespace {

// The signed 21-bit range, -2^20 to 2^20 - 1. Keeping every decoded value inside it is what lets
// the row loops predict in 32-bit arithmetic.
constexpr std::int32_t kMinCoefficient = -1'048'576;
constexpr std::int32_t kMaxCoefficient = 1'048'575;
// Exponents for read_run, by run index: a 1 bit extends the run by 2 to this power, and a 0 bit is
// followed by this many bits of remainder.
constexpr std::uint8_t kRunBits[32] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3,
                                       4, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr unsigned kMaxRice = 20;

RawError corrupt(std::string_view what) {
  return RawError::corrupt("Canon CRX: " + std::string(what));
}
template <class T>
std::unexpected<RawError> fail(std::string_view what) {
  return std::unexpected(corrupt(what));
}

std::uint16_t be16(Bytes b, std::size_t at) { return std::uint16_t((b[at] << 8) | b[at + 1]); }
std::uint32_t be32(Bytes b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Even codes are the non-negative values and odd ones the negative: 0, 1, 2, 3, 4 become 0, -1, 1,
// -2, 2.
std::int32_t zigzag(std::uint32_t c) { return std::int32_t(-(c & 1) ^ (c >> 1)); }

// Predicts from left a, above b and above-left c. With a = 10 and b = 20, c = 12 gives 18, c = 25
// gives 10 and c = 5 gives 20, so the result stays between a and b.
std::int64_t median(std::int64_t a, std::int64_t b, std::int64_t c) {
  if (c >= std::max(a, b)) return std::min(a, b);
  if (c <= std::min(a, b)) return std::max(a, b);
  return a + b - c;
}

// Reserves a zeroed vector, or none when memory runs out.
template <class T>
std::optional<std::vector<T>> zeroed(std::uint64_t n) {
  try {
    return std::vector<T>(std::size_t(n));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// Divides instead of multiplying, so huge edges cannot wrap past the limit; h is known to be
// nonzero by the time it divides.
bool valid_product(std::uint64_t w, std::uint64_t h, std::uint64_t limit) {
  return w != 0 && h != 0 && w <= limit / h;
}

// The estimate of a predicted value: the code, or its mean with twice the slope above.
RawResult<std::uint32_t> estimate(std::uint32_t code, bool use_above, std::int64_t b,
                                  std::int64_t next_above, const char* overflow) {
  // Adding twice the slope and halving mixes the code with local contrast: code 5 with b = 10 and
  // next_above = 14 gives (5 + 8) / 2 = 6.
  if (!use_above) return code;
  const std::uint64_t sum = std::uint64_t{code} + 2 * std::uint64_t(std::llabs(b - next_above));
  if (sum > std::numeric_limits<std::uint32_t>::max()) return fail<std::uint32_t>(overflow);
  return std::uint32_t(sum >> 1);
}

// The first error of a parallel collection by item order.
template <class T>
RawResult<std::vector<T>> collect_ordered(std::vector<std::optional<RawResult<T>>>& slots) {
  // Every slot must have been filled before this runs. Walking them by index makes the reported
  // error independent of which worker finished first.
  std::vector<T> out;
  out.reserve(slots.size());
  for (auto& s : slots) {
    if (!*s) return std::unexpected(std::move(s->error()));
    out.push_back(std::move(**s));
  }
  return out;
}

}  // namespace

// ---- bit stream ----

void BitStream::refill() {
  // Whole bytes only, as many as the buffer holds; one big-endian load where eight bytes remain.
  std::size_t take = (64 - valid_) / 8;
  // With 57 or more valid bits no whole byte fits.
  if (take == 0) return;
  if (bytes_.size() - pos_ >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes_.data() + pos_, 8);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    // Free bits that do not make up a whole byte: with 5 valid bits, 7 bytes are taken and 3 bits
    // stay spare. The shift pair below clears them, because bits under valid_ must be zero for the
    // next OR and for the zero count.
    const unsigned spare = unsigned(64 - valid_ - 8 * take);
    buf_ |= ((word >> valid_) >> spare) << spare;
    valid_ += unsigned(8 * take);
    pos_ += take;
    return;
  }
  // Near the end of the data bytes go in singly, possibly none at all, so callers test valid_
  // again after a refill.
  take = std::min(take, bytes_.size() - pos_);
  for (std::size_t i = 0; i < take; ++i) {
    buf_ |= std::uint64_t{bytes_[pos_ + i]} << (56 - valid_);
    valid_ += 8;
  }
  pos_ += take;
}

RawResult<std::uint32_t> BitStream::bits(unsigned n) {
  // Returning early avoids a shift by 64 below, which is undefined.
  if (n == 0) return 0u;
  if (valid_ < n) refill();
  // A refill leaves at least 57 bits while data lasts, so still being short means the stream has
  // ended.
  if (valid_ < n) return fail<std::uint32_t>("truncated entropy stream");
  const std::uint32_t v = std::uint32_t(buf_ >> (64 - n));
  buf_ = n == 64 ? 0 : buf_ << n;
  valid_ -= n;
  return v;
}

// Counts zero bits and consumes the one bit that ends them. Past the limit it returns limit + 1
// and leaves that one bit unread; callers treat this as an error.
RawResult<std::uint32_t> BitStream::zeros(std::uint32_t limit) {
  std::uint32_t z = 0;
  for (;;) {
    if (valid_ == 0) refill();
    if (valid_ == 0) return fail<std::uint32_t>("truncated entropy stream");
    // Bits under valid_ are zero, so an empty word means that all valid bits are zeros. They are
    // counted and dropped, and the count goes on after a refill.
    if (buf_ == 0) {
      z += valid_;
      valid_ = 0;
      if (z > limit) return limit + 1;
      continue;
    }
    const unsigned lz = unsigned(std::countl_zero(buf_));
    z += lz;
    if (z > limit) {
      buf_ <<= lz;
      valid_ -= lz;
      return limit + 1;
    }
    // If the one bit is the last of the 64, the shift would be by 64, so the buffer is cleared
    // directly.
    buf_ = lz + 1 == 64 ? 0 : buf_ << (lz + 1);
    valid_ -= lz + 1;
    return z;
  }
}

RawResult<std::uint32_t> read_bits(BitStream& s, unsigned n) {
  if (n >= 25) return fail<std::uint32_t>("invalid Rice parameter");
  return s.bits(n);
}

// A code is z zeros, a one and k low bits, worth z * 2^k + low: with k = 2 the bits 00110 give 2 *
// 4 + 2 = 10. Exactly 41 zeros announce a literal of 21 bits instead, which bypasses k.
RawResult<std::uint32_t> read_rice(BitStream& s, unsigned k) {
  auto z = s.zeros(41);
  if (!z) return z;
  if (*z > 41) return fail<std::uint32_t>("Rice escape prefix exceeds 41 bits");
  if (*z == 41) return read_bits(s, 21);
  if (k > kMaxRice) return fail<std::uint32_t>("Rice parameter exceeds sample precision");
  auto low = read_bits(s, k);
  if (!low) return low;
  return (*z << k) | *low;
}

// The same scheme as read_rice for QP maps, with a shorter escape: 23 zeros, then a literal of 8
// bits.
RawResult<std::uint32_t> read_qp_rice(BitStream& s, unsigned k) {
  auto z = s.zeros(23);
  if (!z) return z;
  if (*z > 23) return fail<std::uint32_t>("QP Rice escape prefix exceeds 23 bits");
  if (*z == 23) return read_bits(s, 8);
  if (k > kMaxRice) return fail<std::uint32_t>("QP Rice parameter exceeds precision");
  auto low = read_bits(s, k);
  if (!low) return low;
  return (*z << k) | *low;
}

// For k = 3, an estimate of 24 raises k to 4, 48 raises it to 5, and anything below 4 lowers it to
// 2. At k = 0 the step down is masked off, so the unsigned sum cannot wrap.
unsigned adapt_rice(unsigned k, std::uint32_t v) {
  // Up one at 3 * 2^k, two at 3 * 2^(k + 1); down one below 2^(k - 1). No branch: the estimates
  // of a noisy band change the choice from sample to sample.
  const std::uint64_t w = v;
  const unsigned up = unsigned(w >= (std::uint64_t{3} << k)) + unsigned(w >= (std::uint64_t{3} << (k + 1)));
  const unsigned down = unsigned(k > 0) & unsigned(((w << 1) >> k) == 0);
  return std::min(k + up - down, kMaxRice);
}

// Length of a run whose announcing bit the caller has already consumed, hence the start at 1.
// Example with index 4 and 10 columns left: two 1 bits add 2 each for 5, then a 0 bit and
// remainder 1 make 6; index goes 5, 6 and back to 5. index belongs to the caller and carries over
// from run to run.
RawResult<std::uint64_t> read_run(BitStream& s, unsigned& index, std::uint64_t remaining) {
  // With a single column left the length is certain, so no bit is read.
  if (remaining < 2) return std::min<std::uint64_t>(1, remaining);
  std::uint64_t n = 1;
  for (;;) {
    if (index >= 32) return fail<std::uint64_t>("run index outside table");
    const unsigned e = kRunBits[index];
    auto bit = s.bits(1);
    if (!bit) return std::unexpected(std::move(bit.error()));
    if (*bit) {
      n += std::uint64_t{1} << e;
      // A step that overshoots the row leaves the index alone. The overshoot itself is legal here
      // and is cut to the row on return.
      if (n <= remaining) index = std::min(index + 1, 31u);
      if (n < remaining) continue;
      break;
    }
    auto extra = s.bits(e);
    if (!extra) return std::unexpected(std::move(extra.error()));
    n += *extra;
    index = index > 0 ? index - 1 : 0;
    // A run closed by an explicit remainder must fit the row, unlike one that ended on a full
    // step.
    if (n > remaining) return fail<std::uint64_t>("run exceeds row");
    break;
  }
  return std::min(n, remaining);
}

// Accepts a stream only when it was read to its last byte and the leftover bits are zero. After 77
// bits of a 10-byte stream 3 bits remain, and the low 3 bits of the last byte must be 0.
RawResult<void> finish_stream(const BitStream& s) {
  const std::uint64_t length = s.bytes().size();
  // Keeps length * 8 from overflowing 64 bits.
  if (length > (std::uint64_t{1} << 61) - 1) return std::unexpected(RawError::limit("CRX entropy length"));
  const std::uint64_t total = length * 8;
  const std::uint64_t u = total > s.consumed() ? total - s.consumed() : 0;
  if (u >= 8) return fail<void>("unconsumed entropy data");
  if (length != 0 && u != 0 && (s.bytes()[length - 1] & ((1u << u) - 1)) != 0)
    return fail<void>("nonzero entropy alignment bits");
  return {};
}

// ---- band decoders ----

namespace {

// One big-endian load of the eight bytes at pos tops buf up to at least 56 valid bits; only where
// eight bytes remain. Tops up nothing when valid is 56 or more.
[[gnu::always_inline]] inline void top_up(const std::uint8_t* data, std::size_t& pos, std::uint64_t& buf,
                                          unsigned& valid) {
  // Requires valid below 64, as a shift by 64 is undefined. With 13 valid bits, 50 >> 3 = 6 bytes
  // are taken and valid becomes 13 | 56 = 61, the same as 13 + 48. Bits of the word beyond those
  // counted stay in buf, but the next load ORs the same stream bits onto the same places.
  std::uint64_t word;
  std::memcpy(&word, data + pos, 8);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  buf |= word >> valid;
  pos += (63 - valid) >> 3;
  valid |= 56;
}

// The stream of a band as its row loops hold it in registers. Where eight bytes remain, one
// big-endian load tops the buffer up to at least 56 bits; every bit below `valid` is then the
// stream's own bit or zero, so a code read from within `valid` bits is the stream's. The readers
// of BitStream get the cursor back, cut to its valid bits, and hand it on after.
struct RowBits {
  // Takes the cursor over at once. From here until store() the BitStream is out of date and must
  // not be read.
  explicit RowBits(BitStream& s) : stream(s), data(s.bytes().data()), size(s.bytes().size()) { load(); }

  bool can_load() const { return size - pos >= 8; }
  // One load of eight bytes; only where can_load() holds. Tops up nothing when `valid` is 56 or
  // more, so a second call changes nothing.
  void load8() {
    top_up(data, pos, buf, valid);
  }
  void refill() {
    if (can_load()) [[likely]] {
      load8();
      return;
    }
    // Can fill the buffer to all 64 bits. That is allowed only because can_load() is already false
    // here, so load8 does not follow.
    for (; valid <= 56 && pos < size; ++pos, valid += 8) buf |= std::uint64_t{data[pos]} << (56 - valid);
  }
  // Hands the cursor to the BitStream before one of its readers runs.
  BitStream& store() {
    // Cuts off the surplus bits under `valid`, since BitStream ORs into that space and counts
    // zeros through it. With no valid bits the mask would need a shift by 64, hence the separate
    // case.
    stream.set_cursor({pos, valid ? buf & (~std::uint64_t{0} << (64 - valid)) : 0, valid});
    return stream;
  }
  // Takes it back after; a full buffer gives its last byte back (load8 needs `valid` below 64).
  void load() {
    const BitStream::Cursor c = stream.cursor();
    pos = c.pos;
    buf = c.buf;
    valid = c.valid;
    if (valid == 64) {
      --pos;
      valid = 56;
    }
  }

  BitStream& stream;
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  std::uint64_t buf = 0;
  unsigned valid = 0;
};

// The median of a, b and a + b - c: c at or above both gives the smaller, at or below both the
// larger.
std::int32_t median32(std::int32_t a, std::int32_t b, std::int32_t c) {
  return std::clamp(a + b - c, std::min(a, b), std::max(a, b));
}

// Columns [x, end) of a median-predicted row, 0 < x and end < width, for as long as nothing
// needs the careful path: it stops, with nothing of that column consumed, at a column that starts
// a run, whose Rice code has more than 40 zeros or is not in the buffer, whose value leaves the
// precision, or where fewer than eight bytes remain. Returns the column it stopped at. Codes here
// stay below 41 * 2^20 and |b - d| below 2^21, so the estimate needs no overflow check.
template <bool kAbove>
std::uint64_t quick_columns(RowBits& r, const std::int32_t* p, std::int32_t* c, std::uint64_t x,
                            std::uint64_t end, std::int32_t& a_io, unsigned& k_io) {
  // Works on local copies of the cursor, k and the left value, written back once after the loop. A
  // column is committed only when all its tests have passed, so the careful path can decode the
  // same column again from unchanged state.
  const std::uint8_t* const data = r.data;
  const std::size_t last = r.size - 8;  // the caller checks r.can_load() first
  std::size_t pos = r.pos;
  std::uint64_t buf = r.buf;
  unsigned valid = r.valid, k = k_io;
  std::int32_t a = a_io;
  for (; x < end; ++x) {
    if (pos > last) break;
    top_up(data, pos, buf, valid);
    const std::int32_t b = p[x], d = p[x + 1];
    // Equal left, above and above-right values open a run context, where the next bit is a run
    // flag and not part of a Rice code.
    if (a == b && a == d) break;
    // Example with k = 2 and bits 00110: z = 2, the three bits from the one onwards are 6, and 8 +
    // 6 - 4 = 10 in the next expression. An all-zero buffer counts 64 and stops below, before any
    // shift uses it.
    const unsigned z = unsigned(std::countl_zero(buf)), used = z + 1 + k;
    if (z > 40 || used > valid) break;
    // The one bit and the k bits after it, less the one bit.
    const std::uint32_t code = (z << k) + std::uint32_t((buf << z) >> (63 - k)) - (1u << k);
    const std::int32_t value = median32(a, b, p[x - 1]) + zigzag(code);
    // One unsigned comparison covers both ends, because a value under the minimum wraps to a large
    // number.
    if (std::uint32_t(value - kMinCoefficient) > std::uint32_t(kMaxCoefficient - kMinCoefficient)) break;
    buf <<= used;
    valid -= used;
    c[x] = value;
    a = value;
    // The first row has no real row above, so it adapts on the code alone. Halving the sum there,
    // even with a zero slope, would choose other parameters and lose the stream.
    const std::uint32_t v = kAbove ? (code + 2 * std::uint32_t(b > d ? b - d : d - b)) >> 1 : code;
    k = adapt_rice(k, v);
  }
  r.pos = pos;
  r.buf = buf;
  r.valid = valid;
  a_io = a;
  k_io = k;
  return x;
}

// The median-predicted rows of a band, each handed to `sink` (row index, values) once decoded.
// Values stay within 21 bits and codes within 26 (41 zeros at most, k at most 20), so the
// arithmetic fits 32 bits.
template <class Sink>
RawResult<void> predicted_rows(Bytes bytes, std::uint64_t width, std::uint64_t height, Sink&& sink) {
  // The row above the first is all zeros, so the first row needs no special prediction. The two
  // buffers are swapped after each row.
  auto prev = zeroed<std::int32_t>(width);
  auto cur = zeroed<std::int32_t>(width);
  if (!prev || !cur) return std::unexpected(RawError::limit("CRX row allocation"));
  BitStream s(bytes);
  RowBits r(s);
  // Both adapt through the whole band and are not reset at a row start.
  unsigned k = 0, run_index = 0;
  for (std::uint64_t y = 0; y < height; ++y) {
    const std::int32_t* p = prev->data();
    std::int32_t* c = cur->data();
    const bool above = y > 0;
    // Starting from the value above makes the median of the first column equal that value, since
    // left, above and above-left then agree.
    std::int32_t a = p[0];
    std::uint64_t x = 0;
    while (x < width) {
      // The quick loop reads p[x - 1] and p[x + 1], so the first and last columns stay out of it.
      // It may return x unchanged; the careful code below then decodes at least one column, so the
      // loop always advances.
      if (x > 0 && x + 1 < width && r.can_load()) {
        x = above ? quick_columns<true>(r, p, c, x, width - 1, a, k)
                  : quick_columns<false>(r, p, c, x, width - 1, a, k);
      }
      // One column the careful way: a row end, a run, a long or cut code, or an error.
      r.refill();
      // Set when the column follows a run that ended inside the row; it is then predicted from the
      // value above alone instead of the median.
      bool plain = false;
      // One flag bit tells whether a run of the left value starts here. If it is 0, an ordinary
      // code for this same column follows.
      if (x + 1 < width && a == p[x] && a == p[x + 1]) {
        if (r.valid == 0) return fail<void>("truncated entropy stream");
        const bool bit = r.buf >> 63;
        r.buf <<= 1;
        --r.valid;
        if (bit) {
          // store() must come before the BitStream reader and load() directly after it, or the two
          // cursors drift apart and bits are read twice or skipped.
          auto n = read_run(r.store(), run_index, width - x);
          r.load();
          if (!n) return std::unexpected(std::move(n.error()));
          std::fill(c + x, c + x + *n, a);
          x += *n;
          // A run that reaches the row end is followed by no code; the next bits belong to the
          // next row.
          if (x == width) break;
          plain = true;
          r.refill();
        }
      }
      const std::int32_t b = p[x];
      const std::int32_t cc = x ? p[x - 1] : b;
      const std::int32_t d = x + 1 < width ? p[x + 1] : b;
      std::uint32_t code;
      const unsigned z = unsigned(std::countl_zero(r.buf)), used = z + 1 + k;
      // A whole code in the buffer is cut out here. Escapes, codes longer than the buffer and
      // truncated data go through read_rice, which also produces their errors.
      if (z <= 40 && used <= r.valid) {
        code = (z << k) + std::uint32_t((r.buf << z) >> (63 - k)) - (1u << k);
        r.buf <<= used;
        r.valid -= used;
      } else {
        auto slow = read_rice(r.store(), k);
        r.load();
        if (!slow) return std::unexpected(std::move(slow.error()));
        code = *slow;
      }
      const std::int32_t value = (plain ? b : median32(a, b, cc)) + zigzag(code);
      if (value < kMinCoefficient || value > kMaxCoefficient)
        return std::unexpected(RawError::corrupt(base::format(
            "Canon CRX prediction outside precision at row {}, column {}, k {}, symbol {}", y, x,
            k, code)));
      c[x] = value;
      a = value;
      std::uint64_t v = code;
      // In the first row and the last column there is no slope to add, so the code alone is the
      // estimate.
      if (above && x + 1 < width) {
        v = (v + 2 * std::uint64_t(b > d ? b - d : d - b));
        if (v > std::numeric_limits<std::uint32_t>::max()) return fail<void>("Rice estimate overflow");
        v >>= 1;
      }
      k = adapt_rice(k, std::uint32_t(v));
      ++x;
    }
    // The row pointer is good only during this call, because the buffer is overwritten after the
    // swap.
    sink(y, static_cast<const std::int32_t*>(c));
    std::swap(prev, cur);
  }
  // finish_stream counts what the BitStream has consumed, so the cursor has to be handed back
  // first.
  r.store();
  return finish_stream(s);
}

// Columns [x, end) of a high-frequency row, end < coded width, while nothing needs the careful
// path: it stops, with nothing of that column consumed, at a column in run context, with k above
// 20, whose Rice code has more than 40 zeros or is not in the buffer, whose value leaves the
// precision, or where fewer than eight bytes remain. Returns the column it stopped at.
std::uint64_t quick_high_columns(RowBits& r, const std::int32_t* p, const std::uint8_t* pk,
                                 std::int32_t* c, std::uint8_t* ck, std::uint64_t x,
                                 std::uint64_t end, bool above, std::int32_t& a_io, unsigned& k_io) {
  // Same commit rule as quick_columns. Here the zigzag value is the coefficient itself, with no
  // prediction from neighbours; the row above serves only to detect a run context and to adjust k.
  const std::uint8_t* const data = r.data;
  const std::size_t last = r.size - 8;  // the caller checks r.can_load() first
  std::size_t pos = r.pos;
  std::uint64_t buf = r.buf;
  unsigned valid = r.valid, k = k_io;
  std::int32_t a = a_io;
  for (; x < end; ++x) {
    if (pos > last) break;
    top_up(data, pos, buf, valid);
    // The OR is zero only when left, above and above-right are all zero, so one test finds the run
    // context.
    if ((a | p[x] | p[x + 1]) == 0 || k > 20) break;
    const unsigned z = unsigned(std::countl_zero(buf)), used = z + 1 + k;
    if (z > 40 || used > valid) break;
    const std::uint32_t code = (z << k) + std::uint32_t((buf << z) >> (63 - k)) - (1u << k);
    const std::int32_t value = zigzag(code);
    if (std::uint32_t(value - kMinCoefficient) > std::uint32_t(kMaxCoefficient - kMinCoefficient)) break;
    buf <<= used;
    valid -= used;
    c[x] = value;
    a = value;
    k = adapt_rice(k, code);
    // Pulls k one step towards the parameter of the column above-right when that one is at least 2
    // higher: from 3 it goes to 4 if the other is 5, but stays if it is 4.
    if (above && pk[x + 1] > k + 1) ++k;
    ck[x] = std::uint8_t(k);
  }
  r.pos = pos;
  r.buf = buf;
  r.valid = valid;
  a_io = a;
  k_io = k;
  return x;
}

}  // namespace

RawResult<std::vector<std::int32_t>> decode_predicted_band(Bytes bytes, std::uint64_t width,
                                                           std::uint64_t height) {
  // The size is checked before any allocation; it also rules out a zero width or height, which the
  // row loop depends on when it reads p[0].
  if (!valid_product(width, height, 50'000'000)) return std::unexpected(RawError::limit("CRX plane size"));
  std::vector<std::int32_t> out;
  try {
    out.reserve(width * height);
  } catch (const std::bad_alloc&) {
    return std::unexpected(RawError::limit("CRX plane allocation"));
  }
  auto r = predicted_rows(bytes, width, height,
                          [&](std::uint64_t, const std::int32_t* row) { out.insert(out.end(), row, row + width); });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

RawResult<std::vector<std::int32_t>> decode_high_band(Bytes bytes, std::uint64_t width,
                                                      std::uint64_t height, unsigned band,
                                                      bool right) {
  // In bands 5 and 8 of a tile with a right neighbour the stream holds an odd number of columns
  // per row: a width of 52 is coded as 53. The surplus column takes part in contexts and runs but
  // is left out of the output.
  const std::uint64_t coded = (band == 5 || band == 8) && right ? (width | 1) : width;
  if (!valid_product(coded, height, 50'000'000))
    return std::unexpected(RawError::limit("CRX high-frequency band size"));
  auto prev = zeroed<std::int32_t>(coded);
  auto cur = zeroed<std::int32_t>(coded);
  // The Rice parameter left behind at each column is kept for one row, since the row below uses it
  // to correct its own.
  auto prev_k = zeroed<std::uint8_t>(coded);
  auto cur_k = zeroed<std::uint8_t>(coded);
  if (!prev || !cur || !prev_k || !cur_k) return std::unexpected(RawError::limit("CRX row allocation"));
  std::vector<std::int32_t> out;
  try {
    out.reserve(width * height);
  } catch (const std::bad_alloc&) {
    return std::unexpected(RawError::limit("CRX coefficient allocation"));
  }
  BitStream s(bytes);
  RowBits r(s);
  unsigned k = 0, run_index = 0;
  for (std::uint64_t y = 0; y < height; ++y) {
    const std::int32_t* p = prev->data();
    const std::uint8_t* pk = prev_k->data();
    std::int32_t* c = cur->data();
    std::uint8_t* ck = cur_k->data();
    const bool above = y > 0;
    // The left neighbour of the first column counts as zero, whereas predicted_rows starts from
    // the value above.
    std::int32_t a = 0;
    std::uint64_t x = 0;
    while (x < coded) {
      if (x + 1 < coded && r.can_load()) x = quick_high_columns(r, p, pk, c, ck, x, coded - 1, above, a, k);
      // One column the careful way: the row end, a run context, a long or cut code, or an error.
      r.refill();
      // Becomes 1 in a run context. A value coded there, after a 0 flag or after a run that
      // stopped short, cannot be zero, so the code is shifted by one: code 0 means symbol 1, which
      // is -1.
      std::uint32_t e = 0;
      if (x + 1 < coded && a == 0 && p[x] == 0 && p[x + 1] == 0) {
        if (r.valid == 0) return fail<std::vector<std::int32_t>>("truncated entropy stream");
        const bool bit = r.buf >> 63;
        r.buf <<= 1;
        --r.valid;
        e = 1;
        if (bit) {
          auto n = read_run(r.store(), run_index, coded - x);
          r.load();
          if (!n) return std::unexpected(std::move(n.error()));
          if (*n > coded - x) return fail<std::vector<std::int32_t>>("coefficient run outside row");
          std::fill(c + x, c + x + *n, 0);
          // Run columns record parameter 0, so they do not pull k up in the row below.
          std::fill(ck + x, ck + x + *n, std::uint8_t{0});
          a = 0;
          x += *n;
          if (x == coded) break;
          r.refill();
        }
      }
      std::uint32_t code;
      const unsigned z = unsigned(std::countl_zero(r.buf)), used = z + 1 + k;
      if (k <= 20 && z <= 40 && used <= r.valid) {
        code = (z << k) + std::uint32_t((r.buf << z) >> (63 - k)) - (1u << k);
        r.buf <<= used;
        r.valid -= used;
      } else {
        auto slow = read_rice(r.store(), k);
        r.load();
        if (!slow) return std::unexpected(std::move(slow.error()));
        code = *slow;
      }
      // Checked before the addition, which would otherwise wrap to a small symbol and pass the
      // precision test.
      if (code > std::numeric_limits<std::uint32_t>::max() - e)
        return fail<std::vector<std::int32_t>>("coefficient symbol overflow");
      const std::int32_t value = zigzag(code + e);
      if (value < kMinCoefficient || value > kMaxCoefficient)
        return fail<std::vector<std::int32_t>>("high-frequency coefficient outside precision");
      c[x] = value;
      a = value;
      // Adapts on the code as read, without the shift by e.
      k = adapt_rice(k, code);
      if (above && x + 1 < coded && pk[x + 1] > k + 1) ++k;
      ck[x] = std::uint8_t(k);
      ++x;
    }
    // Only `width` values are kept, which drops the surplus coded column if there is one.
    out.insert(out.end(), c, c + width);
    std::swap(prev, cur);
    std::swap(prev_k, cur_k);
  }
  r.store();
  if (auto f = finish_stream(s); !f) return std::unexpected(std::move(f.error()));
  return out;
}

// Decodes the tile's QP values with the median predictor but without a run mode. A tile without a
// map is a success holding an empty optional, which is different from an error.
RawResult<std::optional<CrxQpMap>> decode_qp_map(Bytes data, const CrxTile& tile) {
  if (!tile.has_qp) return std::optional<CrxQpMap>{};
  if (tile.qp_start > tile.qp_end || tile.qp_end > data.size())
    return fail<std::optional<CrxQpMap>>("QP map outside sample");
  // One value per 16 x 4 image samples, rounded up: a tile of 6000 x 4000 has a map of 375 x 1000.
  const std::uint64_t mw = (tile.width + 15) / 16, mh = (tile.height + 3) / 4;
  if (!valid_product(mw, mh, 6'250'000)) return std::unexpected(RawError::limit("CRX QP map size"));
  CrxQpMap map;
  map.width = mw;
  map.height = mh;
  try {
    map.values.reserve(mw * mh);
  } catch (const std::bad_alloc&) {
    return std::unexpected(RawError::limit("CRX QP allocation"));
  }
  auto prev = zeroed<std::int32_t>(mw);
  auto cur = zeroed<std::int32_t>(mw);
  if (!prev || !cur) return std::unexpected(RawError::limit("CRX QP row allocation"));
  BitStream s(data.subspan(tile.qp_start, tile.qp_end - tile.qp_start));
  unsigned k = 0;
  for (std::uint64_t y = 0; y < mh; ++y) {
    const std::int32_t* p = prev->data();
    std::int32_t* c = cur->data();
    std::int64_t a = p[0];
    for (std::uint64_t x = 0; x < mw; ++x) {
      const std::int64_t b = p[x];
      const std::int64_t cc = x ? p[x - 1] : b;
      const std::int64_t d = x + 1 < mw ? p[x + 1] : b;
      // The first value is 16 plain bits, as k has nothing to start from. Its prediction is 0, so
      // a QP of 150 is stored as its zigzag code 300.
      auto code = x == 0 && y == 0 ? read_bits(s, 16) : read_qp_rice(s, k);
      if (!code) return std::unexpected(std::move(code.error()));
      const std::int64_t value = median(a, b, cc) + zigzag(*code);
      if (value < std::numeric_limits<std::int32_t>::min() ||
          value > std::numeric_limits<std::int32_t>::max())
        return fail<std::optional<CrxQpMap>>("QP prediction overflow");
      // Bounds the values that dequantize later turns into a step.
      if (value < 131 || value > 175)
        return std::unexpected(RawError::unsupported(base::format("Canon CRX adaptive QP value {}", value)));
      c[x] = std::int32_t(value);
      a = value;
      auto v = estimate(*code, y > 0 && x + 1 < mw, b, d, "QP Rice estimate overflow");
      if (!v) return std::unexpected(std::move(v.error()));
      k = adapt_rice(k, *v);
    }
    map.values.insert(map.values.end(), c, c + mw);
    std::swap(prev, cur);
  }
  if (auto f = finish_stream(s); !f) return std::unexpected(std::move(f.error()));
  return std::optional<CrxQpMap>(std::move(map));
}

// Keeps each tile's error in its own place, so decode can report it in plane order together with
// the other errors.
std::vector<RawResult<std::optional<CrxQpMap>>> decode_qp_maps(Bytes data,
                                                               std::span<const CrxTile> tiles) {
  std::vector<RawResult<std::optional<CrxQpMap>>> out;
  out.reserve(tiles.size());
  for (const auto& t : tiles) out.push_back(decode_qp_map(data, t));
  return out;
}

// ---- headers ----

RawResult<void> check_cmp1(const Cmp1& c) {
  // Settles which variants the rest handles. Later code leans on it: four planes, zero or three
  // levels, and a bit depth of 8 to 16 so that samples fit 16 bits.
  const bool version_ok = c.codec_version == 0x100 || c.codec_version == 0x200;
  if (!version_ok || c.coding_mode != 0 || c.plane_count != 4 || c.cfa_layout >= 4 ||
      (c.coding_levels != 0 && c.coding_levels != 3))
    return std::unexpected(RawError::unsupported(base::format(
        "Canon CRX version {:#x}, encoding {}, {} planes, {} wavelet levels", c.codec_version,
        c.coding_mode, c.plane_count, c.coding_levels)));
  if (c.bit_depth < 8 || c.bit_depth > 16)
    return std::unexpected(RawError::unsupported(base::format("Canon CRX {}-bit samples", c.bit_depth)));
  if (c.coding_levels == 3 && c.tile_height != c.height)
    return std::unexpected(RawError::unsupported("Canon CRX C-RAW with vertical tiles"));
  // Together with the preceding rule on tile height this leaves a single tile as large as the
  // image.
  if (c.codec_version == 0x200 &&
      !(c.coding_levels == 3 && c.bit_depth == 14 && c.tile_width == c.width))
    return std::unexpected(RawError::unsupported(
        "Canon CRX version 0x200 requires a single-tile 14-bit Bayer C-RAW image"));
  if (c.extended_header)
    return std::unexpected(RawError::unsupported("Canon CRX extended median-bit-depth header"));
  return {};
}

namespace {

RawResult<void> check_size(const Cmp1& c) {
  // Bounding the edges first also bounds the tile arithmetic in parse_tiles.
  if (c.width > 65'536 || c.height > 65'536) return std::unexpected(RawError::limit("CRX image edge"));
  const std::uint64_t n = std::uint64_t{c.width} * c.height;
  if (n == 0 || n > 200'000'000) return std::unexpected(RawError::limit("CRX image size"));
  return {};
}

// pos moves only past a marker that was found to fit, so area.size() - pos cannot wrap.
struct HeaderCursor {
  Bytes area;
  std::size_t pos = 0;
};

// Marker code and body length for codec versions 0x100 and 0x200.
struct Marker {
  std::uint16_t v100, v200;
  std::uint16_t len100, len200;
};
constexpr Marker kTileMarker{0xFF01, 0xFF11, 8, 16};
constexpr Marker kPlaneMarker{0xFF02, 0xFF12, 8, 8};
constexpr Marker kBandMarker{0xFF03, 0xFF13, 8, 16};

// Returns the body after the 4-byte head of marker and length, and moves the cursor behind it.
RawResult<Bytes> read_marker(HeaderCursor& h, const Marker& m, bool v200) {
  const std::uint16_t expected = v200 ? m.v200 : m.v100;
  const std::uint16_t length = v200 ? m.len200 : m.len100;
  const std::size_t left = h.area.size() - h.pos;
  if (left < 2) return fail<Bytes>("truncated header field");
  const std::uint16_t marker = be16(h.area, h.pos);
  if (marker != expected) {
    // A marker of the newer family under the older version is reported as unsupported, not
    // corrupt: 0xFF11 where 0xFF01 was expected.
    if (!v200 && marker == expected + 0x10)
      return std::unexpected(RawError::unsupported("Canon CRX ff11/ff12/ff13 marker family"));
    return fail<Bytes>("unexpected tile/plane/band marker");
  }
  if (left < 4) return fail<Bytes>("truncated header field");
  const std::uint16_t got = be16(h.area, h.pos + 2);
  // The length must match exactly, which lets callers read fixed offsets in the body without
  // testing bounds.
  if (got != length)
    return std::unexpected(RawError::unsupported(base::format("Canon CRX marker {:#x} header length {}", marker, got)));
  if (std::uint64_t{4} + got > left) return fail<Bytes>("truncated marker header");
  const Bytes body = h.area.subspan(h.pos + 4, got);
  h.pos += 4 + got;
  return body;
}

bool add_within(std::uint64_t start, std::uint64_t size, std::uint64_t limit, std::uint64_t& end) {
  // Detects the overflow before adding; `end` is then left as it was.
  if (size > std::numeric_limits<std::uint64_t>::max() - start) return false;
  end = start + size;
  return end <= limit;
}

}  // namespace

// Reads the headers in one pass while `cursor`, plane_start and band_start walk the data behind
// them. Band sizes must add up to their plane, planes plus any QP data to their tile, and tiles to
// the whole sample, so no byte is left over or claimed twice.
RawResult<std::vector<CrxTile>> parse_tiles(Bytes data, const Cmp1& c) {
  const std::uint64_t w = c.width, h = c.height, tw = c.tile_width, th = c.tile_height;
  // Even edges make each tile split into four planes of exactly half its width and height.
  if (!(h >= th && w >= tw && w && h && tw && th && w % 2 == 0 && h % 2 == 0 && tw % 2 == 0 &&
        th % 2 == 0))
    return fail<std::vector<CrxTile>>("invalid Bayer tile dimensions");
  const std::uint64_t columns = (w + tw - 1) / tw, rows = (h + th - 1) / th;
  if (columns * rows > 1024) return std::unexpected(RawError::limit("CRX tile count"));
  if (c.header_value > 0x100000) return std::unexpected(RawError::limit("CRX header size"));
  if (data.size() < c.header_value) return fail<std::vector<CrxTile>>("truncated tile headers");
  const bool v200 = c.codec_version == 0x200;
  const unsigned levels = c.coding_levels;
  HeaderCursor hc{data.first(c.header_value)};
  std::uint64_t cursor = c.header_value;
  const std::uint64_t total = data.size();
  std::vector<CrxTile> tiles;
  tiles.reserve(std::size_t(columns * rows));
  for (std::uint64_t t = 0; t < columns * rows; ++t) {
    auto body = read_marker(hc, kTileMarker, v200);
    if (!body) return std::unexpected(std::move(body.error()));
    if (be16(*body, 4) != t) return fail<std::vector<CrxTile>>("tile index out of sequence");
    std::uint64_t tile_end = 0;
    if (!add_within(cursor, be32(*body, 0), total, tile_end))
      return fail<std::vector<CrxTile>>("tile data outside sample");
    CrxTile tile;
    std::uint64_t plane_start = cursor;
    if (v200) {
      const std::uint32_t map_size = be32(*body, 8);
      const std::uint16_t map_padding = be16(*body, 12);
      // In version 0x200 the QP data and its padding come first in the tile, and the first plane
      // starts after them.
      if (be16(*body, 6) != 0x4000 || be16(*body, 14) != 0 || map_size == 0 || map_padding >= 8)
        return std::unexpected(RawError::unsupported("Canon CRX adaptive quantization tile header"));
      std::uint64_t map_end = 0;
      if (!add_within(cursor, map_size, tile_end, map_end))
        return fail<std::vector<CrxTile>>("QP data outside tile");
      if (!add_within(map_end, map_padding, tile_end, plane_start))
        return fail<std::vector<CrxTile>>("QP padding outside tile");
      tile.has_qp = true;
      tile.qp_start = cursor;
      tile.qp_end = map_end;
    }
    for (unsigned p = 0; p < c.plane_count; ++p) {
      auto pb = read_marker(hc, kPlaneMarker, v200);
      if (!pb) return std::unexpected(std::move(pb.error()));
      const std::uint32_t word = be32(*pb, 4);
      if ((word >> 28) != p) return fail<std::vector<CrxTile>>("plane index out of sequence");
      std::uint64_t plane_end = 0;
      if (!add_within(plane_start, be32(*pb, 0), tile_end, plane_end))
        return fail<std::vector<CrxTile>>("plane size exceeds tile");
      CrxPlane plane;
      plane.coded = (word >> 27) & 1;
      plane.plane_field = std::uint8_t((word >> 25) & 3);
      std::uint64_t band_start = plane_start;
      // One low-frequency band plus three per level: 1 band without wavelet, 10 with three levels.
      for (unsigned b = 0; b <= 3 * levels; ++b) {
        auto bb = read_marker(hc, kBandMarker, v200);
        if (!bb) return std::unexpected(std::move(bb.error()));
        const std::uint32_t size = be32(*bb, 0);
        const std::uint32_t bw = be32(*bb, 4);
        if ((bw >> 28) != b) return fail<std::vector<CrxTile>>("band index out of sequence");
        CrxBand band;
        band.partial = (bw >> 27) & 1;
        band.start = band_start;
        if (!add_within(band_start, size, plane_end, band.end))
          return fail<std::vector<CrxTile>>("band size exceeds plane");
        if (!v200) {
          // The older word packs, from the top, 4 bits of band index, the partial flag, 8 bits of
          // quantizer and 19 bits of padding.
          band.padding = bw & 0x7FFFF;
          band.q_index = std::uint8_t((bw >> 19) & 0xFF);
          if (band.padding > size) return fail<std::vector<CrxTile>>("invalid band padding");
        } else {
          band.padding = be16(*bb, 12);
          if (band.padding > 7 || band.padding > size)
            return fail<std::vector<CrxTile>>("invalid band padding");
          if (be16(*bb, 14) != 0)
            return std::unexpected(RawError::unsupported("Canon CRX adaptive subband reserved field"));
          band.step_offset = be32(*bb, 8);
          // The newer word keeps its lower 27 bits for the scale of the step; padding and offset
          // have fields of their own.
          band.step_scale = bw & 0x7FFFFFF;
          band.adaptive = true;
        }
        band_start = band.end;
        plane.bands.push_back(band);
      }
      if (band_start != plane_end) return fail<std::vector<CrxTile>>("band sizes do not sum to plane size");
      plane_start = plane_end;
      tile.planes.push_back(std::move(plane));
    }
    if (plane_start != tile_end) return fail<std::vector<CrxTile>>("plane sizes do not sum to tile size");
    const std::uint64_t col = t % columns, row = t / columns;
    tile.x = tw * col;
    tile.y = th * row;
    // Tiles at the right and bottom edge are cut to the image: width 6000 with tiles of 4000 gives
    // widths 4000 and 2000, the second with a left neighbour only.
    tile.width = std::min(tw, w - tile.x);
    tile.height = std::min(th, h - tile.y);
    tile.left = tile.x != 0;
    tile.right = tile.x + tile.width < w;
    cursor = tile_end;
    tiles.push_back(std::move(tile));
  }
  // Header space after the last tile must be zero.
  for (std::size_t i = hc.pos; i < hc.area.size(); ++i)
    if (hc.area[i] != 0) return fail<std::vector<CrxTile>>("unexpected bytes after tile headers");
  if (cursor != total) return fail<std::vector<CrxTile>>("tile sizes do not cover the sample");
  return tiles;
}

RawResult<void> check_band_coding(std::span<const CrxTile> tiles, unsigned levels) {
  for (const auto& tile : tiles) {
    for (const auto& plane : tile.planes) {
      if (!plane.coded || plane.plane_field != 0 || plane.bands.size() != 3 * levels + 1)
        return std::unexpected(RawError::unsupported("Canon CRX plane coding flags"));
      for (std::size_t b = 0; b < plane.bands.size(); ++b) {
        const CrxBand& band = plane.bands[b];
        if (band.partial) return std::unexpected(RawError::unsupported("Canon CRX partial subband coding"));
        // Without wavelet levels nothing is dequantized, so the quantizer fields do not matter.
        if (levels == 0) continue;
        if (!band.adaptive && (band.q_index < 4 || band.q_index > 44))
          return std::unexpected(RawError::unsupported(base::format("Canon CRX quantization value {}", band.q_index)));
        // Bands 0 to 3 must use a fixed step. The map lookup in dequantize is defined only for
        // bands 4 to 9.
        if (band.adaptive && b <= 3 && band.step_scale != 0)
          return std::unexpected(RawError::unsupported("Canon CRX adaptive quantization subband parameters"));
      }
    }
  }
  return {};
}

namespace {

// The order matters: parse_tiles multiplies edges and loops over planes and levels that the first
// two checks have bounded.
RawResult<std::vector<CrxTile>> checked_tiles(Bytes data, const Cmp1& c) {
  if (auto r = check_cmp1(c); !r) return std::unexpected(std::move(r.error()));
  if (auto r = check_size(c); !r) return std::unexpected(std::move(r.error()));
  auto tiles = parse_tiles(data, c);
  if (!tiles) return tiles;
  if (auto r = check_band_coding(*tiles, c.coding_levels); !r) return std::unexpected(std::move(r.error()));
  return tiles;
}

RawResult<Bytes> band_bytes(Bytes data, const CrxBand& band) {
  // Ordered so that neither subtraction can wrap. Padding at the end is cut off here, since
  // finish_stream would otherwise count it as unread data.
  if (band.end < band.padding || band.end - band.padding < band.start)
    return fail<Bytes>("band padding exceeds its size");
  if (band.end - band.padding > data.size()) return fail<Bytes>("band data outside sample");
  return data.subspan(band.start, band.end - band.padding - band.start);
}

RawError dequant_overflow() { return corrupt("dequantized coefficient overflow"); }

// Multiplies [begin, end) by step; false when a product leaves 32 bits.
bool scale(std::int32_t* v, std::size_t n, std::int64_t step) {
  // The flag is gathered without leaving the loop, so after a failure the values are partly
  // truncated and have to be discarded. A step below 2^31 keeps the product inside 64 bits.
  bool bad = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t p = std::int64_t{v[i]} * step;
    bad |= p < std::numeric_limits<std::int32_t>::min() || p > std::numeric_limits<std::int32_t>::max();
    v[i] = std::int32_t(p);
  }
  return !bad;
}

// Multiplies the coefficients by one step from q_index, by one fixed step for an adaptive band
// without scale, or by a step per group of columns taken from the QP map.
RawResult<void> dequantize(BandValues& bv, const CrxBand& band, unsigned index, const CrxQpMap* map) {
  std::int32_t* v = bv.values.data();
  const std::size_t n = bv.values.size();
  if (!band.adaptive) {
    if (band.q_index < 4 || band.q_index > 44)
      return std::unexpected(RawError::unsupported(base::format("Canon CRX quantization value {}", band.q_index)));
    if (!scale(v, n, std::int64_t(base_step(band.q_index)))) return std::unexpected(dequant_overflow());
    return {};
  }
  if (!map) return fail<void>("missing QP map");
  if (band.step_scale == 0) {
    const std::int32_t offset = std::int32_t(band.step_offset);
    if (offset < 0) return fail<void>("adaptive quantization step outside precision");
    // An offset of 0 counts as step 1; otherwise it would erase the band.
    if (!scale(v, n, std::max(offset, 1))) return std::unexpected(dequant_overflow());
    return {};
  }
  if (map->width == 0) return fail<void>("CRX QP map index");
  if (index < 4 || index > 9)
    return std::unexpected(RawError::unsupported("Canon CRX adaptive low-frequency quantization"));
  // A map cell covers 16 x 4 image samples, thus 8 x 2 in a plane and 4 x 1 in bands 7 to 9. In
  // bands 4 to 6 it covers 2 columns and half a row, so two map rows are averaged per band row.
  const bool level2 = index <= 6;
  const std::uint64_t g = level2 ? 2 : 4;
  for (std::uint64_t r = 0; r < bv.height; ++r) {
    const std::uint64_t m = level2 ? 2 * r : r;
    if (m >= map->height) return fail<void>("QP coordinate outside map");
    // With an odd map height the last row is averaged with itself.
    const std::uint64_t m2 = std::min(m + 1, map->height - 1);
    for (std::uint64_t x0 = 0, j = 0; x0 < bv.width; x0 += g, ++j) {
      if (j >= map->width) return fail<void>("QP coordinate outside map");
      const std::int64_t a = map->values[m * map->width + j];
      const std::int64_t p = level2 ? (a + map->values[m2 * map->width + j]) / 2 : a;
      if (p - 124 < 0 || p - 124 > 255) return fail<void>("QP value outside quantization table");
      if (p < 128 || p > 175)
        return std::unexpected(RawError::unsupported(base::format("Canon CRX quantization value {}", p - 124)));
      // With QP 140 the quantizer is 16 and its base step 4; scale 8 and offset 2 give (4 * 8 >>
      // 3) + 2 = 6.
      std::uint64_t step = ((base_step(unsigned(p - 124)) * band.step_scale) >> 3) + band.step_offset;
      if (step > 2'147'483'647u) return fail<void>("adaptive quantization step outside precision");
      if (step == 0) step = 1;
      // The last group of a row may be narrower than g.
      const std::size_t count = std::size_t(std::min(g, bv.width - x0));
      if (!scale(v + r * bv.width + x0, count, std::int64_t(step))) return std::unexpected(dequant_overflow());
    }
  }
  return {};
}

RawResult<PlaneSamples> to_samples(std::span<const std::int32_t> v, bool lossless,
                                                 std::int64_t half, std::int64_t maximum) {
  std::int64_t lo = std::numeric_limits<std::int64_t>::max(), hi = std::numeric_limits<std::int64_t>::min();
  for (const std::int32_t x : v) {
    lo = std::min<std::int64_t>(lo, x);
    hi = std::max<std::int64_t>(hi, x);
  }
  // For an empty input lo and hi still hold their extreme start values, and adding half to them
  // could overflow.
  if (!v.empty()) {
    if (hi + half > std::numeric_limits<std::int32_t>::max()) return std::unexpected(sample_out_of_range_error());
    // Lossless values outside the sample range are an error; lossy ones may overshoot and are
    // clamped below.
    if (lossless && (lo + half < 0 || hi + half > maximum)) return std::unexpected(sample_out_of_range_error());
  }
  PlaneSamples out;
  try {
    out.resize(v.size());
  } catch (const std::bad_alloc&) {
    return std::unexpected(RawError::limit("CRX sample allocation"));
  }
  for (std::size_t i = 0; i < v.size(); ++i)
    out[i] = std::uint16_t(std::clamp<std::int64_t>(v[i] + half, 0, maximum));
  return out;
}

// Adds the tile's position and the plane to the text. The result is of the corrupt kind, whatever
// kind `inner` had.
RawError wrap(const CrxTile& tile, unsigned plane, const RawError& inner) {
  return RawError::corrupt(base::format("Canon CRX tile ({}, {}), plane {}: {}", tile.x, tile.y, plane, inner.fmt()));
}

}  // namespace

std::uint64_t base_step(unsigned q) {
  static constexpr std::uint64_t kT[6] = {40, 45, 51, 57, 64, 72};
  // The step doubles every 6 quantizers: 4, 10 and 16 give 1, 2 and 4. Below 4 the division would
  // yield 0, which the callers exclude.
  return (kT[q % 6] << (q / 6)) / 64;
}

// Works from the finest level, stored at 7 to 9, down to the coarsest at 1 to 3, with the
// remaining low band at 0. A width of 101 without neighbours splits into 51 low and 50 high
// columns; a width of 100 with only a right neighbour gives 51 of each, as columns are shared
// across the tile edge.
std::vector<std::pair<std::uint64_t, std::uint64_t>> wavelet_band_sizes(std::uint64_t w0,
                                                                        std::uint64_t h0,
                                                                        bool left, bool right) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes(10);
  std::uint64_t w = w0, h = h0;
  for (unsigned lv = 1; lv <= 3; ++lv) {
    const std::uint64_t lw = (w >> 1) + (w & 1) + ((w & 1) == 0 && right ? 1 : 0);
    const std::uint64_t hw = (w >> 1) + (left ? 1 : 0) + (right ? 1 : 0);
    const std::uint64_t lh = (h >> 1) + (h & 1), hh = h >> 1;
    const std::size_t first = 1 + 3 * (3 - lv);
    sizes[first] = {hw, lh};
    sizes[first + 1] = {lw, hh};
    sizes[first + 2] = {hw, hh};
    w = lw;
    h = lh;
  }
  sizes[0] = {w, h};
  return sizes;
}

RawResult<std::vector<BandValues>> decode_bands(
    Bytes data, std::span<const CrxBand> bands,
    std::span<const std::pair<std::uint64_t, std::uint64_t>> sizes, unsigned first_band,
    const CrxTile& tile, const CrxQpMap* map) {
  // One slot per band, each written by a single worker, so no lock is needed. `sizes` must have an
  // entry for every band.
  std::vector<std::optional<RawResult<BandValues>>> slots(bands.size());
  base::parallel::for_each(bands.size(), [&](std::size_t i) {
    const unsigned index = first_band + unsigned(i);
    const auto [w, h] = sizes[i];
    slots[i] = [&]() -> RawResult<BandValues> {
      auto bytes = band_bytes(data, bands[i]);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      // Only band 0 is coded as a predicted image; the others hold coefficients around zero.
      auto values = index == 0 ? decode_predicted_band(*bytes, w, h)
                               : decode_high_band(*bytes, w, h, index, tile.right);
      if (!values) return std::unexpected(std::move(values.error()));
      BandValues bv{std::move(*values), w, h};
      if (auto d = dequantize(bv, bands[i], index, map); !d) return std::unexpected(std::move(d.error()));
      return bv;
    }();
  });
  return collect_ordered(slots);
}

RawResult<PlaneSamples> decode_plane(Bytes data, const CrxTile& tile,
                                                   const CrxQpMap* map, unsigned plane_index,
                                                   const Cmp1& cmp1, std::int64_t half,
                                                   std::int64_t maximum) {
  // Each plane holds one of the four CFA positions, hence half the tile's edges.
  const std::uint64_t w0 = tile.width / 2, h0 = tile.height / 2;
  if (plane_index >= tile.planes.size()) return std::unexpected(wrap(tile, plane_index, corrupt("missing lossless band")));
  const CrxPlane& plane = tile.planes[plane_index];
  if (cmp1.coding_levels == 0) {
    if (plane.bands.empty()) return std::unexpected(wrap(tile, plane_index, corrupt("missing lossless band")));
    auto bytes = band_bytes(data, plane.bands[0]);
    if (!bytes) return std::unexpected(wrap(tile, plane_index, bytes.error()));
    // Rows go straight to samples; the range check over all values decides at the end.
    if (!valid_product(w0, h0, 50'000'000))
      return std::unexpected(wrap(tile, plane_index, RawError::limit("CRX plane size")));
    PlaneSamples out;
    try {
      out.resize(std::size_t(w0 * h0));
    } catch (const std::bad_alloc&) {
      return std::unexpected(wrap(tile, plane_index, RawError::limit("CRX plane allocation")));
    }
    // Values keep within 21 bits and the bit depth is at most 16, so the sums fit 32 bits.
    std::int64_t lo = 0, hi = 0;
    const std::int32_t half32 = std::int32_t(half), maximum32 = std::int32_t(maximum);
    auto rows = predicted_rows(*bytes, w0, h0, [&](std::uint64_t y, const std::int32_t* row) {
      std::int32_t rlo = row[0], rhi = row[0];
      std::uint16_t* dst = out.data() + y * w0;
      for (std::uint64_t i = 0; i < w0; ++i) {
        const std::int32_t v = row[i];
        rlo = v < rlo ? v : rlo;
        rhi = v > rhi ? v : rhi;
        const std::int32_t t = v + half32;
        // Clamped only to stay within 16 bits for now; the range test after the last row rejects
        // the plane if any value really lay outside.
        dst[i] = std::uint16_t(t < 0 ? 0 : t > maximum32 ? maximum32 : t);
      }
      // The first row replaces the initial zeros, which might not be part of the data.
      lo = y ? std::min<std::int64_t>(lo, rlo) : rlo;
      hi = y ? std::max<std::int64_t>(hi, rhi) : rhi;
    });
    if (!rows) return std::unexpected(wrap(tile, plane_index, rows.error()));
    if (hi + half > std::numeric_limits<std::int32_t>::max() || lo + half < 0 || hi + half > maximum)
      return std::unexpected(sample_out_of_range_error());
    return out;
  }
  auto image = [&]() -> RawResult<crx_wavelet::Image> {
    if (plane.bands.size() != 10 || w0 == 0 || h0 == 0)
      return std::unexpected(RawError::corrupt("invalid CRX wavelet subband geometry"));
    if (w0 > (std::uint64_t{1} << 30) / h0) return std::unexpected(RawError::limit("CRX wavelet image size"));
    const auto sizes = wavelet_band_sizes(w0, h0, tile.left, tile.right);
    auto bands = decode_bands(data, plane.bands, sizes, 0, tile, map);
    if (!bands) return std::unexpected(std::move(bands.error()));
    std::vector<crx_wavelet::BandView> views;
    views.reserve(bands->size());
    // The views are built on `bands`, which stays in scope until reconstruct has returned.
    for (const auto& b : *bands) views.push_back({b.values, b.width, b.height});
    return crx_wavelet::reconstruct(views, w0, h0, tile.left, tile.right);
  }();
  if (!image) return std::unexpected(wrap(tile, plane_index, image.error()));
  return to_samples(image->values, false, half, maximum);
}

RawResult<void> write_tiles(std::span<std::uint16_t> image, std::uint64_t width,
                            std::span<const CrxTile> tiles,
                            std::span<const PlaneSamples> planes) {
  const auto outside = [] { return fail<void>("tile writes outside image"); };
  // Planes come in tile order, four per tile, so plane p of tile t is at 4 * t + p.
  if (planes.size() != 4 * tiles.size() || width == 0) return outside();
  const std::uint64_t height = image.size() / width;
  std::atomic<bool> failed{false};
  // The work is split by pairs of rows, so two workers never write the same row. A worker that
  // finds a bad tile or a short plane sets the flag, which also makes the others stop early.
  base::parallel::for_range(std::size_t((height + 1) / 2), [&](std::size_t begin, std::size_t end) {
    for (std::size_t m = begin; m < end && !failed.load(std::memory_order_relaxed); ++m) {
      const std::uint64_t y0 = 2 * m;
      for (std::size_t t = 0; t < tiles.size(); ++t) {
        const CrxTile& tile = tiles[t];
        if (y0 < tile.y || y0 >= tile.y + tile.height) continue;
        if (tile.x > width || tile.width > width - tile.x) {
          failed = true;
          return;
        }
        const std::uint64_t r = (y0 - tile.y) / 2, f = tile.width / 2;
        for (unsigned p = 0; p < 4; ++p) {
          if (planes[4 * t + p].size() < (r + 1) * f) {
            failed = true;
            return;
          }
        }
        // With an odd image height the last pair has a single row.
        const std::uint64_t rows = y0 + 1 < height ? 2 : 1;
        for (std::uint64_t dy = 0; dy < rows; ++dy) {
          std::uint16_t* out = image.data() + (y0 + dy) * width + tile.x;
          // Planes 0 and 1 alternate along the first row of a pair, planes 2 and 3 along the
          // second: {1, 2} and {5, 6} become 1, 5, 2, 6.
          const std::uint16_t* even = planes[4 * t + 2 * dy].data() + r * f;
          const std::uint16_t* odd = planes[4 * t + 2 * dy + 1].data() + r * f;
          for (std::uint64_t i = 0; i < f; ++i) {
            out[2 * i] = even[i];
            out[2 * i + 1] = odd[i];
          }
        }
      }
    }
  });
  if (failed) return outside();
  return {};
}

// Validates headers and QP maps and throws the results away; no band of a plane is decoded.
RawResult<void> decode_simple(Bytes data, const Cmp1& cmp1) {
  auto tiles = checked_tiles(data, cmp1);
  if (!tiles) return std::unexpected(std::move(tiles.error()));
  for (const auto& t : *tiles)
    if (auto m = decode_qp_map(data, t); !m) return std::unexpected(std::move(m.error()));
  return {};
}

namespace {

// Like the TIFF reader's image data, a plane's coded bands must hold at least one byte for every
// 2,048 of its samples, so that a small sample cannot claim a huge image.
RawResult<void> check_plane_data(std::span<const CrxTile> tiles) {
  for (const CrxTile& tile : tiles) {
    const std::uint64_t samples = (tile.width / 2) * (tile.height / 2);
    for (std::size_t p = 0; p < tile.planes.size(); ++p) {
      const std::vector<CrxBand>& bands = tile.planes[p].bands;
      // Bands of a plane follow one another without gaps, so this difference is the sum of their
      // sizes, padding included.
      const std::uint64_t bytes = bands.empty() ? 0 : bands.back().end - bands.front().start;
      // A plane of 3000 x 2000 samples needs at least 2,930 bytes. The first test keeps the
      // multiplication from overflowing; larger byte counts pass.
      if (bytes < (std::uint64_t{1} << 52) && bytes * 2048 < samples)
        return std::unexpected(wrap(tile, unsigned(p), corrupt(base::format(
                                   "{} bytes of coded data cannot hold {} samples", bytes, samples))));
    }
  }
  return {};
}

}  // namespace

// Data flows from checked tiles through QP maps and planes to the image. The plausibility check
// comes before the plane buffers are allocated.
RawResult<Samples::U16> decode(Bytes data, const Cmp1& cmp1) {
  auto tiles = checked_tiles(data, cmp1);
  if (!tiles) return std::unexpected(std::move(tiles.error()));
  if (auto r = check_plane_data(*tiles); !r) return std::unexpected(std::move(r.error()));
  auto maps = decode_qp_maps(data, *tiles);
  // Decoded values are centred on zero, and `half` moves them to mid-scale: 14 bits give 8192,
  // with a maximum of 16383.
  const std::int64_t half = std::int64_t{1} << (cmp1.bit_depth - 1);
  const std::int64_t maximum = (std::int64_t{1} << cmp1.bit_depth) - 1;
  const std::size_t items = tiles->size() * 4;
  std::vector<std::optional<RawResult<PlaneSamples>>> slots(items);
  base::parallel::for_each(items, [&](std::size_t i) {
    const std::size_t t = i / 4;
    const auto& map = maps[t];
    // A failed map fails all four planes of its tile, while other tiles carry on; collect_ordered
    // then picks the error with the lowest index.
    if (!map) {
      slots[i] = std::unexpected(map.error());
      return;
    }
    slots[i] = decode_plane(data, (*tiles)[t], *map ? &**map : nullptr, unsigned(i % 4), cmp1,
                            half, maximum);
  });
  auto planes = collect_ordered(slots);
  if (!planes) return std::unexpected(std::move(planes.error()));
  Samples::U16 image;
  try {
    image.resize(std::size_t(std::uint64_t{cmp1.width} * cmp1.height), 0);
  } catch (const std::bad_alloc&) {
    return std::unexpected(RawError::limit("CRX sample allocation"));
  }
  if (auto w = write_tiles(image, cmp1.width, *tiles, *planes); !w) return std::unexpected(std::move(w.error()));
  return image;
}

}  // namespace tovira_raw::crx
