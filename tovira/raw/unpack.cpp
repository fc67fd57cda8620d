#include "tovira/raw/unpack.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#include "base/format.h"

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
// element type's wrap-around arithmetic. Blocks of 16 are summed with a doubling scan plus the
// carried-in tail of the previous block so the work vectorises; the result is the serial one.
template <class T>
void add_previous(T* s, std::size_t n, std::size_t d) {
  constexpr std::size_t kBlock = 16;
  if (d == 0 || d >= n) return;
  if (d >= kBlock) {
    // Every sample of a block reads samples at least 16 back, already final.
    std::size_t i = d;
    for (; i + kBlock <= n; i += kBlock) {
      T t[kBlock];
      for (std::size_t k = 0; k < kBlock; ++k) t[k] = T(s[i + k] + s[i + k - d]);
      std::memcpy(s + i, t, sizeof t);
    }
    for (; i < n; ++i) s[i] = T(s[i] + s[i - d]);
    return;
  }
  // The first block holds the starts of every chain: serial.
  const std::size_t first_end = std::min(n, kBlock);
  for (std::size_t i = d; i < first_end; ++i) s[i] = T(s[i] + s[i - d]);
  std::size_t b = kBlock;
  for (; b + kBlock <= n; b += kBlock) {
    T buf[2 * kBlock] = {};
    std::memcpy(buf + kBlock, s + b, kBlock * sizeof(T));
    for (std::size_t sh = d; sh < kBlock; sh *= 2) {
      T t[kBlock];
      for (std::size_t k = 0; k < kBlock; ++k) t[k] = T(buf[kBlock + k] + buf[kBlock + k - sh]);
      std::memcpy(buf + kBlock, t, sizeof t);
    }
    // Sample b + k continues the chain that ends at b - d + (k mod d).
    T carry[kBlock];
    std::memcpy(carry, s + b - d, d * sizeof(T));
    for (std::size_t len = d; len < kBlock; len *= 2)
      std::memcpy(carry + len, carry, std::min(len, kBlock - len) * sizeof(T));
    for (std::size_t k = 0; k < kBlock; ++k) s[b + k] = T(buf[kBlock + k] + carry[k]);
  }
  for (std::size_t i = std::max(b, d); i < n; ++i) s[i] = T(s[i] + s[i - d]);
}

void read_words(const std::uint8_t* in, std::size_t count, bool big_endian, std::uint16_t* out) {
  if (big_endian) {
    for (std::size_t i = 0; i < count; ++i)
      out[i] = std::uint16_t(in[2 * i] << 8 | in[2 * i + 1]);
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

RawResult<Samples> unpack_integer(Bytes bytes, bool big_endian, Packing packing, std::size_t n,
                                  std::size_t rows, std::uint32_t bits, std::uint32_t spp,
                                  const Predictor& predictor) {
  // The buffer grows a row at a time, each row written while it is in cache: no zero fill of the
  // whole image first. 8-bit rows are widened straight into it; the others are zeroed a row at a
  // time (short input reads as zeros) and decoded over that.
  Samples::U16 samples;
  samples.reserve(n * rows);
  base::advise_huge_pages(samples.data(), n * rows * sizeof(std::uint16_t));
  std::uint16_t* out = samples.data();
  const std::uint64_t row_size = row_bytes(n, bits, packing, false);
  std::vector<std::uint8_t> scratch;
  if (bits != 8 && bits != 16 && packing == Packing::Word32) scratch.resize(row_size);
  const std::size_t distance = std::size_t(predictor.pixels) * spp;
  const auto mask = std::uint16_t((1u << std::min(bits, 16u)) - 1);

  for (std::size_t r = 0; r < rows; ++r) {
    std::uint16_t* row = out + r * n;
    const std::uint64_t start = r * row_size;
    const std::uint8_t* in = nullptr;
    std::size_t avail = 0;
    if (start < bytes.size()) {
      in = bytes.data() + start;
      avail = std::size_t(std::min<std::uint64_t>(row_size, bytes.size() - start));
    }
    if (bits == 8) {
      const std::size_t m = std::min(avail, n);
      samples.insert(samples.end(), in, in + m);
      samples.resize(samples.size() + (n - m));
    } else {
      samples.resize(samples.size() + n);
      if (bits == 16 || packing == Packing::Word16) {
        read_words(in, std::min(avail / 2, n), big_endian, row);
      } else if (packing == Packing::LsbFirst) {
        read_lsb(in, avail, bits, row, n);
      } else if (packing == Packing::Word32) {
        if (avail) std::memcpy(scratch.data(), in, avail);
        std::memset(scratch.data() + avail, 0, scratch.size() - avail);
        if (!big_endian) {
          for (std::size_t g = 0; g + 4 <= scratch.size(); g += 4) {
            std::swap(scratch[g], scratch[g + 3]);
            std::swap(scratch[g + 1], scratch[g + 2]);
          }
        }
        read_msb(scratch.data(), scratch.size(), bits, row, n);
      } else {
        read_msb(in, avail, bits, row, n);
      }
    }
    if (predictor.kind == PredictorKind::Integer) {
      add_previous(row, n, distance);
      if (bits <= 15)
        for (std::size_t i = 0; i < n; ++i) row[i] &= mask;
    }
  }
  return Samples{std::move(samples)};
}

RawResult<Samples> unpack_floating(Bytes bytes, bool big_endian, std::size_t n, std::size_t rows,
                                   std::uint32_t bits, std::uint32_t spp,
                                   const Predictor& predictor) {
  Samples result = Samples::zeros_f32(n * rows);
  float* out = result.f32()->data();
  const std::size_t width_bytes = bits / 8;
  const std::size_t row_size = width_bytes * n;
  std::vector<std::uint8_t> row(row_size), shuffled;
  const bool predicted = predictor.kind == PredictorKind::Floating;
  if (predicted) shuffled.resize(row_size);
  const std::size_t distance = std::size_t(predictor.pixels) * spp;

  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint64_t start = std::uint64_t(r) * row_size;
    std::size_t avail = 0;
    if (start < bytes.size())
      avail = std::size_t(std::min<std::uint64_t>(row_size, bytes.size() - start));
    if (avail) std::memcpy(row.data(), bytes.data() + start, avail);
    std::memset(row.data() + avail, 0, row_size - avail);
    const std::uint8_t* src = row.data();
    bool big = big_endian;
    if (predicted) {
      add_previous(row.data(), row_size, distance);
      // Byte plane k holds byte k (most significant first) of every sample.
      for (std::size_t k = 0; k < width_bytes; ++k)
        for (std::size_t j = 0; j < n; ++j) shuffled[j * width_bytes + k] = row[k * n + j];
      src = shuffled.data();
      big = true;
    }
    float* dst = out + r * n;
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint8_t* p = src + j * width_bytes;
      switch (width_bytes) {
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
  return result;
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

  const std::uint64_t n = mul_sat(width, samples_per_pixel);
  const std::uint64_t total = mul_sat(n, rows);
  if (total > std::uint64_t(std::numeric_limits<std::ptrdiff_t>::max()) / 8)
    return std::unexpected(RawError::limit("image too large"));
  if (floating) return unpack_floating(bytes, big_endian, n, rows, bits, samples_per_pixel, predictor);
  return unpack_integer(bytes, big_endian, packing, n, rows, bits, samples_per_pixel, predictor);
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
