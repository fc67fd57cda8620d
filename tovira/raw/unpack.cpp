#include "tovira/raw/unpack.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "base/format.h"
#include "base/memory.h"

namespace tovira_raw::unpack {
namespace {

enum class PredictorKind { None, Integer, Floating };

struct Predictor {
  PredictorKind kind = PredictorKind::None;
  std::uint32_t pixels = 0;  // distance in pixels
};

bool decode_predictor(std::uint16_t code, Predictor& out) {
  switch (code) {
    case 1: out = {PredictorKind::None, 0}; return true;
    case 2: out = {PredictorKind::Integer, 1}; return true;
    case 3: out = {PredictorKind::Floating, 1}; return true;
    case 34892: out = {PredictorKind::Integer, 2}; return true;
    case 34893: out = {PredictorKind::Integer, 4}; return true;
    case 34894: out = {PredictorKind::Floating, 2}; return true;
    case 34895: out = {PredictorKind::Floating, 4}; return true;
    default: return false;
  }
}

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kSaturated : r;
}

std::uint64_t ceil_div_sat(std::uint64_t a, std::uint64_t b) {
  return a == kSaturated ? kSaturated : a / b + (a % b != 0);
}

// Undoes horizontal differencing in place: s[i] += s[i - d] for i from d upward, in the
// element type's wrap-around arithmetic. The distances that fit a vector register are summed a
// register at a time: a doubling scan inside the register, then the register's lanes continue
// the chains that end in the previous register. Longer distances add whole registers of samples
// that are already final. The result is the serial one.
template <class T>
void add_previous_serial(T* s, std::size_t n, std::size_t d, std::size_t from) {
  for (std::size_t i = std::max(from, d); i < n; ++i) s[i] = T(s[i] + s[i - d]);
}

// The same from little-endian words in `in` (which may be `out`'s own bytes) to `out`, from
// sample `from` on; the first d samples are copied.
void add_previous_serial_from(const std::uint8_t* in, std::uint16_t* out, std::size_t n,
                              std::size_t d, std::size_t from) {
  for (std::size_t i = from; i < n; ++i) {
    const auto v = std::uint16_t(in[2 * i] | in[2 * i + 1] << 8);
    out[i] = i < d ? v : std::uint16_t(v + out[i - d]);
  }
}

#if defined(__SSE2__)
// Lanes of 16 bits, distance D of 1, 2 or 4 samples. Each register is scanned on its own; what
// it hands on to the next (its last D sums, repeated) is added to a running carry, so the only
// chain from register to register is one addition.
template <int D>
__m128i scan_register_u16(__m128i x) {
  if constexpr (D == 1) x = _mm_add_epi16(x, _mm_slli_si128(x, 2));
  if constexpr (D <= 2) x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
  return _mm_add_epi16(x, _mm_slli_si128(x, 8));
}

// Lane k of the next register continues the chain of lane 8 - D + (k mod D).
template <int D>
__m128i tail_u16(__m128i x) {
  if constexpr (D == 1) return _mm_shuffle_epi32(_mm_shufflehi_epi16(x, 0xFF), 0xFF);
  else if constexpr (D == 2) return _mm_shuffle_epi32(x, 0xFF);
  else return _mm_shuffle_epi32(x, 0xEE);
}

// The scans below read the differences from `in` (n little-endian 16-bit words, which may be
// `out`'s own bytes) and write the sums to `out`: a row unpacked and summed in one pass.
template <int D>
void scan_u16(const std::uint8_t* in, std::uint16_t* out, std::size_t n) {
  __m128i carry = _mm_setzero_si128();
  std::size_t b = 0;
  for (; b + 8 <= n; b += 8) {
    const __m128i x =
        scan_register_u16<D>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * b)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + b), _mm_add_epi16(x, carry));
    carry = _mm_add_epi16(carry, tail_u16<D>(x));
  }
  add_previous_serial_from(in, out, n, D, b);
}

// The same with sixteen lanes: each half is scanned, then the upper half continues the lower.
template <int D>
[[gnu::target("avx2")]] __m256i tail_u16_avx2(__m256i x) {
  if constexpr (D == 1) return _mm256_shuffle_epi32(_mm256_shufflehi_epi16(x, 0xFF), 0xFF);
  else if constexpr (D == 2) return _mm256_shuffle_epi32(x, 0xFF);
  else return _mm256_shuffle_epi32(x, 0xEE);
}

template <int D>
[[gnu::target("avx2")]] void scan_u16_avx2(const std::uint8_t* in, std::uint16_t* out,
                                           std::size_t n) {
  __m256i carry = _mm256_setzero_si256();
  std::size_t b = 0;
  for (; b + 16 <= n; b += 16) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * b));
    if constexpr (D == 1) x = _mm256_add_epi16(x, _mm256_slli_si256(x, 2));
    if constexpr (D <= 2) x = _mm256_add_epi16(x, _mm256_slli_si256(x, 4));
    x = _mm256_add_epi16(x, _mm256_slli_si256(x, 8));
    const __m256i halves = tail_u16_avx2<D>(x);
    x = _mm256_add_epi16(x, _mm256_permute2x128_si256(halves, halves, 0x08));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + b), _mm256_add_epi16(x, carry));
    const __m256i last = tail_u16_avx2<D>(x);
    carry = _mm256_add_epi16(carry, _mm256_permute2x128_si256(last, last, 0x11));
  }
  add_previous_serial_from(in, out, n, D, b);
}

bool unpack_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

// Lanes of 8 bits, distance D of 1, 2, 4 or 8 bytes.
template <int D>
void scan_u8(std::uint8_t* s, std::size_t n) {
  __m128i carry = _mm_setzero_si128();
  std::size_t b = 0;
  for (; b + 16 <= n; b += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + b));
    if constexpr (D == 1) x = _mm_add_epi8(x, _mm_slli_si128(x, 1));
    if constexpr (D <= 2) x = _mm_add_epi8(x, _mm_slli_si128(x, 2));
    if constexpr (D <= 4) x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
    x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
    x = _mm_add_epi8(x, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s + b), x);
    if constexpr (D == 1)
      carry = _mm_shuffle_epi32(_mm_shufflehi_epi16(_mm_unpackhi_epi8(x, x), 0xFF), 0xFF);
    else if constexpr (D == 2) carry = _mm_shuffle_epi32(_mm_shufflehi_epi16(x, 0xFF), 0xFF);
    else if constexpr (D == 4) carry = _mm_shuffle_epi32(x, 0xFF);
    else carry = _mm_shuffle_epi32(x, 0xEE);
  }
  add_previous_serial(s, n, D, b);
}

// Distances of a whole register or more: every sample read is already final.
template <class T>
void add_far(T* s, std::size_t n, std::size_t d) {
  constexpr std::size_t kLanes = 16 / sizeof(T);
  std::size_t i = d;
  for (; i + kLanes <= n; i += kLanes) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i - d));
    if constexpr (sizeof(T) == 1)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(s + i), _mm_add_epi8(a, p));
    else
      _mm_storeu_si128(reinterpret_cast<__m128i*>(s + i), _mm_add_epi16(a, p));
  }
  add_previous_serial(s, n, d, i);
}
#endif

// The register scans above, for distances 1, 2 and 4; false for others (and without SSE2).
bool scan_u16_from(const std::uint8_t* in, std::uint16_t* out, std::size_t n, std::size_t d) {
#if defined(__SSE2__)
  const bool avx2 = unpack_has_avx2();
  switch (d) {
    case 1: avx2 ? scan_u16_avx2<1>(in, out, n) : scan_u16<1>(in, out, n); return true;
    case 2: avx2 ? scan_u16_avx2<2>(in, out, n) : scan_u16<2>(in, out, n); return true;
    case 4: avx2 ? scan_u16_avx2<4>(in, out, n) : scan_u16<4>(in, out, n); return true;
    default: return false;
  }
#else
  return false;
#endif
}

void add_previous(std::uint16_t* s, std::size_t n, std::size_t d) {
  if (d == 0 || d >= n) return;
  if constexpr (std::endian::native == std::endian::little)
    if (scan_u16_from(reinterpret_cast<const std::uint8_t*>(s), s, n, d)) return;
#if defined(__SSE2__)
  if (d >= 8) return add_far(s, n, d);
#endif
  add_previous_serial(s, n, d, d);
}

void add_previous(std::uint8_t* s, std::size_t n, std::size_t d) {
  if (d == 0 || d >= n) return;
#if defined(__SSE2__)
  switch (d) {
    case 1: return scan_u8<1>(s, n);
    case 2: return scan_u8<2>(s, n);
    case 4: return scan_u8<4>(s, n);
    case 8: return scan_u8<8>(s, n);
    default:
      if (d >= 16) return add_far(s, n, d);
  }
#endif
  add_previous_serial(s, n, d, d);
}

// The byte-to-sample loops, built for AVX2 too: sixteen samples a register.
[[gnu::target_clones("avx2", "default")]] void widen_bytes(const std::uint8_t* in,
                                                            std::size_t count,
                                                            std::uint16_t* out) {
  for (std::size_t i = 0; i < count; ++i) out[i] = in[i];
}

// Appends `count` bytes to `v` as samples, constructing them in place (no zero fill first).
// clang leaves out the vector's inline members that only a multiversioned function uses, so
// there it is built once.
#if defined(__clang__)
void append_widened(Samples::U16& v, const std::uint8_t* in, std::size_t count) {
#else
[[gnu::target_clones("avx2", "default")]] void append_widened(Samples::U16& v,
                                                               const std::uint8_t* in,
                                                               std::size_t count) {
#endif
  v.insert(v.cend(), in, in + count);
}

[[gnu::target_clones("avx2", "default")]] void read_words(const std::uint8_t* in,
                                                           std::size_t count, bool big_endian,
                                                           std::uint16_t* out) {
  if (big_endian) {
    for (std::size_t i = 0; i < count; ++i)
      out[i] = std::uint16_t(in[2 * i] << 8 | in[2 * i + 1]);
  } else if constexpr (std::endian::native == std::endian::little) {
    if (count) std::memcpy(out, in, 2 * count);
  } else {
    for (std::size_t i = 0; i < count; ++i)
      out[i] = std::uint16_t(in[2 * i] | in[2 * i + 1] << 8);
  }
}

// Most-significant-bit-first samples from a stream; bytes past the end read as zero.
void read_msb(const std::uint8_t* in, std::size_t len, std::uint32_t bits, std::uint16_t* out,
              std::size_t count) {
  std::uint64_t acc = 0;
  std::uint32_t held = 0;
  std::size_t pos = 0;
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  for (std::size_t i = 0; i < count; ++i) {
    while (held < bits) {
      acc = acc << 8 | (pos < len ? in[pos] : 0);
      ++pos;
      held += 8;
    }
    out[i] = std::uint16_t((acc >> (held - bits)) & mask);
    held -= bits;
  }
}

void read_lsb(const std::uint8_t* in, std::size_t len, std::uint32_t bits, std::uint16_t* out,
              std::size_t count) {
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  // While eight bytes from a sample's first byte lie inside the input, each sample is one load
  // and a shift; the byte-wise reader below takes over from the sample where that stops.
  std::size_t i = 0;
  for (; i < count; ++i) {
    const std::uint64_t bit = std::uint64_t(i) * bits;
    const std::size_t at = std::size_t(bit >> 3);
    if (len < 8 || at > len - 8) break;
    std::uint64_t word;
    std::memcpy(&word, in + at, 8);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    out[i] = std::uint16_t((word >> (bit & 7)) & mask);
  }
  std::uint64_t acc = 0;
  std::uint32_t held = 0;
  std::size_t pos = std::size_t((std::uint64_t(i) * bits) >> 3);
  if (const std::uint32_t skip = std::uint32_t((std::uint64_t(i) * bits) & 7); skip != 0 && i < count) {
    acc = std::uint64_t(pos < len ? in[pos] : 0) >> skip;
    held = 8 - skip;
    ++pos;
  }
  for (; i < count; ++i) {
    while (held < bits) {
      acc |= std::uint64_t(pos < len ? in[pos] : 0) << held;
      ++pos;
      held += 8;
    }
    out[i] = std::uint16_t(acc & mask);
    acc >>= bits;
    held -= bits;
  }
}

float float24_to_f32(std::uint8_t sign_exponent, std::uint16_t mantissa) {
  const std::uint32_t sign = std::uint32_t(sign_exponent & 0x80) << 24;
  const std::uint32_t exponent = sign_exponent & 0x7F;
  if (exponent == 127)
    return std::bit_cast<float>(sign | 0x7F800000u | std::uint32_t(mantissa) << 7);
  if (exponent == 0) {
    const float value = std::ldexp(float(mantissa), -78);
    return sign ? -value : value;
  }
  return std::bit_cast<float>(sign | (exponent + 64) << 23 | std::uint32_t(mantissa) << 7);
}

// One chunk's rows of integer samples: row r starts at byte r x the row size and starts on a
// fresh bit accumulator, so any row can be decoded on its own.
class IntegerRows {
 public:
  IntegerRows(Bytes bytes, bool big_endian, Packing packing, std::size_t n, std::uint32_t bits,
              std::uint32_t spp, const Predictor& predictor)
      : bytes_(bytes),
        big_endian_(big_endian),
        packing_(packing),
        n_(n),
        bits_(bits),
        row_size_(row_bytes(n, bits, packing, false)),
        distance_(std::size_t(predictor.pixels) * spp),
        predicted_(predictor.kind == PredictorKind::Integer),
        mask_(std::uint16_t((1u << std::min(bits, 16u)) - 1)) {
    if (bits != 8 && bits != 16 && packing == Packing::Word32) scratch_.resize(row_size_);
  }

  // The bytes of row r that the chunk holds (none when it starts past the end).
  std::span<const std::uint8_t> row_bytes_of(std::size_t r) const {
    const std::uint64_t start = std::uint64_t(r) * row_size_;
    if (start >= bytes_.size()) return {};
    return bytes_.subspan(std::size_t(start),
                          std::size_t(std::min<std::uint64_t>(row_size_, bytes_.size() - start)));
  }

  bool widens_bytes() const { return bits_ == 8; }

  // Writes all n samples of row r: what its bytes hold, zero past them.
  void decode(std::size_t r, std::uint16_t* row) {
    const auto in = row_bytes_of(r);
    const std::uint8_t* p = in.data();
    const std::size_t avail = in.size();
    if (bits_ == 8) {
      const std::size_t m = std::min(avail, n_);
      widen_bytes(p, m, row);
      std::fill(row + m, row + n_, std::uint16_t{0});
    } else if (bits_ == 16 || packing_ == Packing::Word16) {
      const std::size_t m = std::min(avail / 2, n_);
      read_words(p, m, big_endian_, row);
      std::fill(row + m, row + n_, std::uint16_t{0});
    } else if (packing_ == Packing::LsbFirst) {
      read_lsb(p, avail, bits_, row, n_);
    } else if (packing_ == Packing::Word32) {
      if (avail) std::memcpy(scratch_.data(), p, avail);
      std::memset(scratch_.data() + avail, 0, scratch_.size() - avail);
      if (!big_endian_) {
        for (std::size_t g = 0; g + 4 <= scratch_.size(); g += 4) {
          std::swap(scratch_[g], scratch_[g + 3]);
          std::swap(scratch_[g + 1], scratch_[g + 2]);
        }
      }
      read_msb(scratch_.data(), scratch_.size(), bits_, row, n_);
    } else {
      read_msb(p, avail, bits_, row, n_);
    }
  }

  // decode(r, row) then finish(row); where the row's samples are whole little-endian 16-bit
  // words, unpacked and summed in one pass.
  void decode_finished(std::size_t r, std::uint16_t* row) {
    if (decode_summed(r, row)) return;
    decode(r, row);
    finish(row);
  }

  // Undoes the differencing of a decoded row; the sums wrap at the bit depth.
  void finish(std::uint16_t* row) const {
    if (!predicted_) return;
    add_previous(row, n_, distance_);
    if (bits_ <= 15)
      for (std::size_t i = 0; i < n_; ++i) row[i] &= mask_;
  }

 private:
  // Row r decoded and summed in one pass; false (nothing written) where that does not apply.
  bool decode_summed(std::size_t r, std::uint16_t* row) {
    if constexpr (std::endian::native != std::endian::little) return false;
    if (!predicted_ || bits_ != 16 || big_endian_ || distance_ == 0 || distance_ >= n_)
      return false;
    const auto in = row_bytes_of(r);
    return in.size() >= 2 * n_ && scan_u16_from(in.data(), row, n_, distance_);
  }

  Bytes bytes_;
  bool big_endian_;
  Packing packing_;
  std::size_t n_;
  std::uint32_t bits_;
  std::uint64_t row_size_;
  std::size_t distance_;
  bool predicted_;
  std::uint16_t mask_;
  std::vector<std::uint8_t> scratch_;
};

RawResult<Samples> unpack_integer(IntegerRows& rows_of, std::size_t n, std::size_t rows) {
  // The buffer grows a row at a time, each row written while it is in cache: no zero fill of the
  // whole image first. 8-bit rows are widened straight into it; the others are zeroed a row at a
  // time and decoded over that.
  Samples::U16 samples = base::large_reserved<Samples::U16>(n * rows);
  base::PagesAhead ahead(samples.data(), n * rows * sizeof(std::uint16_t));
  ahead.map_on_pool();
  for (std::size_t r = 0; r < rows; ++r) {
    if (rows_of.widens_bytes()) {
      const auto in = rows_of.row_bytes_of(r);
      const std::size_t m = std::min(in.size(), n);
      append_widened(samples, in.data(), m);
      samples.resize(samples.size() + (n - m), 0);
      rows_of.finish(samples.data() + r * n);
    } else {
      samples.resize(samples.size() + n, 0);
      rows_of.decode_finished(r, samples.data() + r * n);
    }
    ahead.written(samples.size() * sizeof(std::uint16_t));
  }
  return Samples{std::move(samples)};
}

// One chunk's rows of floating-point samples, B = bits / 8 bytes each.
class FloatRows {
 public:
  FloatRows(Bytes bytes, bool big_endian, std::size_t n, std::uint32_t bits, std::uint32_t spp,
            const Predictor& predictor)
      : bytes_(bytes),
        big_endian_(big_endian),
        n_(n),
        width_bytes_(bits / 8),
        row_size_(width_bytes_ * n),
        distance_(std::size_t(predictor.pixels) * spp),
        predicted_(predictor.kind == PredictorKind::Floating),
        row_(row_size_) {
    if (predicted_) shuffled_.resize(row_size_);
  }

  // Writes all n samples of row r.
  void decode(std::size_t r, float* dst) {
    const std::uint64_t start = std::uint64_t(r) * row_size_;
    std::size_t avail = 0;
    if (start < bytes_.size())
      avail = std::size_t(std::min<std::uint64_t>(row_size_, bytes_.size() - start));
    if (avail) std::memcpy(row_.data(), bytes_.data() + start, avail);
    std::memset(row_.data() + avail, 0, row_size_ - avail);
    const std::uint8_t* src = row_.data();
    bool big = big_endian_;
    if (predicted_) {
      add_previous(row_.data(), row_size_, distance_);
      // Byte plane k holds byte k (most significant first) of every sample.
      for (std::size_t k = 0; k < width_bytes_; ++k)
        for (std::size_t j = 0; j < n_; ++j) shuffled_[j * width_bytes_ + k] = row_[k * n_ + j];
      src = shuffled_.data();
      big = true;
    }
    for (std::size_t j = 0; j < n_; ++j) {
      const std::uint8_t* p = src + j * width_bytes_;
      switch (width_bytes_) {
        case 4: {
          const std::uint32_t v = big ? std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 |
                                            std::uint32_t(p[2]) << 8 | p[3]
                                      : std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 |
                                            std::uint32_t(p[1]) << 8 | p[0];
          dst[j] = std::bit_cast<float>(v);
          break;
        }
        case 3:
          dst[j] = big ? float24_to_f32(p[0], std::uint16_t(p[1] << 8 | p[2]))
                       : float24_to_f32(p[2], std::uint16_t(p[1] << 8 | p[0]));
          break;
        default:
          dst[j] = half_bits_to_f32(big ? std::uint16_t(p[0] << 8 | p[1])
                                        : std::uint16_t(p[1] << 8 | p[0]));
          break;
      }
    }
  }

 private:
  Bytes bytes_;
  bool big_endian_;
  std::size_t n_;
  std::size_t width_bytes_;
  std::size_t row_size_;
  std::size_t distance_;
  bool predicted_;
  std::vector<std::uint8_t> row_, shuffled_;
};

RawResult<Samples> unpack_floating(FloatRows& rows_of, std::size_t n, std::size_t rows) {
  Samples result = Samples::zeros_f32(n * rows);
  float* out = result.f32()->data();
  for (std::size_t r = 0; r < rows; ++r) rows_of.decode(r, out + r * n);
  return result;
}

// Decodes the first to.rows rows into the destination: straight into it where a destination row
// takes the whole decoded row contiguously, else through one row of scratch.
template <class T, class Rows>
void unpack_rows_into(Rows& rows_of, std::size_t n, T* first, const RowDestination& to) {
  if (first == nullptr || to.rows == 0 || to.samples == 0) return;
  const std::size_t count = std::min(to.samples, n);
  if (count == 0) return;
  const bool direct = to.sample_step == 1 && count == n;
  std::vector<T> scratch(direct ? 0 : n);
  // The rows of a tile lie far apart in the image, further than the processor looks ahead for
  // writes across: the row a few ahead is asked for in time. Rows that follow each other
  // (strips) are left to the processor.
  constexpr std::size_t kAhead = 8;
  const std::size_t span = (count - 1) * to.sample_step + 1;
  const bool apart = to.row_stride > span;
  const std::size_t span_bytes = span * sizeof(T);
  for (std::size_t r = 0; r < to.rows; ++r) {
    T* dst = first + r * to.row_stride;
    if (apart && r + kAhead < to.rows) {
      const char* ahead = reinterpret_cast<const char*>(dst + kAhead * to.row_stride);
      for (std::size_t b = 0; b < span_bytes; b += 64) __builtin_prefetch(ahead + b, 1);
    }
    T* row = direct ? dst : scratch.data();
    if constexpr (std::is_same_v<Rows, IntegerRows>) rows_of.decode_finished(r, row);
    else rows_of.decode(r, row);
    if (direct) continue;
    if (to.sample_step == 1) {
      std::copy_n(row, count, dst);
    } else {
      for (std::size_t k = 0; k < count; ++k) dst[k * to.sample_step] = row[k];
    }
  }
}

// The checks every unpacking starts with; gives the decoded predictor.
RawResult<Predictor> check_unpack(std::uint16_t predictor_code, std::uint32_t width,
                                  std::uint32_t rows, std::uint32_t samples_per_pixel,
                                  std::uint32_t bits, bool floating) {
  Predictor predictor;
  if (!decode_predictor(predictor_code, predictor))
    return std::unexpected(RawError::unsupported(base::format("predictor {}", predictor_code)));
  if (predictor.kind == PredictorKind::Floating && !floating)
    return std::unexpected(RawError::unsupported("floating-point predictor on integer data"));
  if (predictor.kind == PredictorKind::Integer && floating)
    return std::unexpected(RawError::unsupported("integer predictor on float data"));
  // Other depths have no defined layout here; callers normally refuse them earlier.
  if (floating && bits != 16 && bits != 24 && bits != 32)
    return std::unexpected(
        RawError::unsupported(base::format("{}-bit floating-point samples", bits)));
  if (!floating && (bits < 1 || bits > 16))
    return std::unexpected(RawError::unsupported(base::format("{}-bit integer samples", bits)));
  const std::uint64_t total = mul_sat(mul_sat(width, samples_per_pixel), rows);
  if (total > std::uint64_t(std::numeric_limits<std::ptrdiff_t>::max()) / 8)
    return std::unexpected(RawError::limit("image too large"));
  return predictor;
}

}  // namespace

float half_bits_to_f32(std::uint16_t half) {
  const std::uint32_t sign = std::uint32_t(half & 0x8000) << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1F;
  const std::uint32_t mantissa = half & 0x3FF;
  if (exponent == 31) return std::bit_cast<float>(sign | 0x7F800000u | mantissa << 13);
  if (exponent == 0) {
    const float value = std::ldexp(float(mantissa), -24);
    return sign ? -value : value;
  }
  return std::bit_cast<float>(sign | (exponent + 112) << 23 | mantissa << 13);
}

std::uint64_t row_bytes(std::uint64_t samples, std::uint32_t bits, Packing packing,
                        bool floating) {
  if (floating) return mul_sat(samples, (std::uint64_t{bits} + 7) / 8);
  if (bits == 8) return samples;
  if (bits == 16) return mul_sat(samples, 2);
  switch (packing) {
    case Packing::Word16: return mul_sat(samples, 2);
    case Packing::Word32: return mul_sat(ceil_div_sat(mul_sat(samples, bits), 32), 4);
    case Packing::MsbFirst:
    case Packing::LsbFirst:
    default: return ceil_div_sat(mul_sat(samples, bits), 8);
  }
}

RawResult<Samples> unpack_chunk(Bytes bytes, bool big_endian, Packing packing, std::uint32_t width,
                                std::uint32_t rows, std::uint32_t samples_per_pixel,
                                std::uint32_t bits, bool floating, std::uint16_t predictor_code) {
  auto predictor = check_unpack(predictor_code, width, rows, samples_per_pixel, bits, floating);
  if (!predictor) return std::unexpected(std::move(predictor).error());
  const std::size_t n = std::size_t(width) * samples_per_pixel;
  if (floating) {
    FloatRows rows_of(bytes, big_endian, n, bits, samples_per_pixel, *predictor);
    return unpack_floating(rows_of, n, rows);
  }
  IntegerRows rows_of(bytes, big_endian, packing, n, bits, samples_per_pixel, *predictor);
  return unpack_integer(rows_of, n, rows);
}

RawResult<void> unpack_chunk_into(Bytes bytes, bool big_endian, Packing packing,
                                  std::uint32_t width, std::uint32_t rows,
                                  std::uint32_t samples_per_pixel, std::uint32_t bits,
                                  bool floating, std::uint16_t predictor_code,
                                  const RowDestination& to) {
  auto predictor = check_unpack(predictor_code, width, rows, samples_per_pixel, bits, floating);
  if (!predictor) return std::unexpected(std::move(predictor).error());
  const std::size_t n = std::size_t(width) * samples_per_pixel;
  RowDestination clipped = to;
  clipped.rows = std::min<std::size_t>(to.rows, rows);
  if (floating) {
    FloatRows rows_of(bytes, big_endian, n, bits, samples_per_pixel, *predictor);
    unpack_rows_into(rows_of, n, to.f32, clipped);
  } else {
    IntegerRows rows_of(bytes, big_endian, packing, n, bits, samples_per_pixel, *predictor);
    unpack_rows_into(rows_of, n, to.u16, clipped);
  }
  return {};
}

void unpack_msb_stream(Bytes bytes, std::uint32_t bits, std::span<std::uint16_t> out) {
  if (bits < 1 || bits > 16) {
    std::fill(out.begin(), out.end(), std::uint16_t{0});
    return;
  }
  read_msb(bytes.data(), bytes.size(), bits, out.data(), out.size());
}

void unpack_lsb_stream(Bytes bytes, std::uint32_t bits, std::span<std::uint16_t> out) {
  if (bits < 1 || bits > 16) {
    std::fill(out.begin(), out.end(), std::uint16_t{0});
    return;
  }
  read_lsb(bytes.data(), bytes.size(), bits, out.data(), out.size());
}

std::vector<float> f64_to_f32(std::vector<double> values) {
  // Magnitudes from here up round to infinity in 32 bits.
  constexpr double kOverflow = 0x1.ffffffp+127;
  std::vector<float> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    out[i] = std::isnan(v) || std::fabs(v) >= kOverflow ? 0.0f : float(v);
  }
  return out;
}

std::vector<float> u16_to_range_f32(Bytes bytes, bool big_endian, float minimum, float maximum) {
  std::vector<float> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t* p = bytes.data() + 2 * i;
    const auto v = float(big_endian ? p[0] << 8 | p[1] : p[1] << 8 | p[0]);
    out[i] = (maximum - minimum) * (v / 65535.0f) + minimum;
  }
  return out;
}

std::vector<float> u8_to_range_f32(Bytes bytes, float minimum, float maximum) {
  std::vector<float> out(bytes.size());
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = (float(bytes[i]) / 255.0f) * (maximum - minimum) + minimum;
  return out;
}

std::vector<float> half_to_f32(Bytes bytes, bool big_endian) {
  std::vector<float> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t* p = bytes.data() + 2 * i;
    out[i] = half_bits_to_f32(std::uint16_t(big_endian ? p[0] << 8 | p[1] : p[1] << 8 | p[0]));
  }
  return out;
}

std::vector<float> u32_words(Bytes bytes, bool big_endian) {
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t* p = bytes.data() + 4 * i;
    const std::uint32_t v = big_endian ? std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 |
                                             std::uint32_t(p[2]) << 8 | p[3]
                                       : std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 |
                                             std::uint32_t(p[1]) << 8 | p[0];
    out[i] = std::bit_cast<float>(v);
  }
  return out;
}

}  // namespace tovira_raw::unpack
