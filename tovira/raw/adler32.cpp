#include "tovira/raw/adler32.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tovira_raw {
namespace {

constexpr std::uint32_t kBase = 65521;
// The most bytes whose sums fit 32 bits before they are reduced (zlib's NMAX), in whole
// registers of 32 bytes.
constexpr std::size_t kBlock = 5552 / 32 * 32;

#if defined(__x86_64__)
// Per register of 32 bytes: s1 gains their sum, s2 gains 32 x s1 before them plus the bytes
// weighted 32 down to 1. The lanes sum in 32 bits across a block and are reduced once at its end.
[[gnu::target("avx2")]] std::uint32_t adler32_avx2(const std::uint8_t* p, std::size_t n,
                                                   std::uint32_t start) {
  std::uint64_t s1 = start & 0xFFFF, s2 = start >> 16;
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20,
                                           19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5,
                                           4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  while (n >= 32) {
    const std::size_t block = std::min(n / 32 * 32, kBlock);
    __m256i sum = zero, weighted = zero, before = zero;
    for (std::size_t i = 0; i < block; i += 32) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      before = _mm256_add_epi32(before, sum);
      sum = _mm256_add_epi32(sum, _mm256_sad_epu8(x, zero));
      weighted = _mm256_add_epi32(
          weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(x, weights), ones));
    }
    alignas(32) std::uint32_t a[8], b[8], c[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(a), sum);
    _mm256_store_si256(reinterpret_cast<__m256i*>(b), before);
    _mm256_store_si256(reinterpret_cast<__m256i*>(c), weighted);
    std::uint64_t bytes = 0, earlier = 0, ramp = 0;
    for (int k = 0; k < 8; ++k) {
      bytes += a[k];
      earlier += b[k];
      ramp += c[k];
    }
    s2 = (s2 + block * s1 + 32 * earlier + ramp) % kBase;
    s1 = (s1 + bytes) % kBase;
    p += block;
    n -= block;
  }
  for (std::size_t i = 0; i < n; ++i) {
    s1 += p[i];
    s2 += s1;
  }
  return std::uint32_t((s2 % kBase) << 16 | (s1 % kBase));
}

bool has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#endif

}  // namespace

std::uint32_t adler32(std::span<const std::uint8_t> bytes, std::uint32_t start) {
#if defined(__x86_64__)
  if (has_avx2()) return adler32_avx2(bytes.data(), bytes.size(), start);
#endif
  // zlib counts its input in 32-bit units.
  uLong sum = start;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = std::min<std::size_t>(bytes.size() - at, std::size_t{1} << 30);
    sum = ::adler32(sum, bytes.data() + at, uInt(n));
    at += n;
  }
  return std::uint32_t(sum);
}

}  // namespace tovira_raw
