/*
 * Checks the unpacker that turns raw chunk bytes into 16-bit or float samples, by comparing its
 * output with hand-worked tables or with slow, plain reference loops. Most cases build bytes, pass
 * them with a layout (byte order, packing, width, rows, samples per pixel, bits, float flag,
 * predictor) to unpack_chunk, and read the result back through u16_of or f32_of. pack_msb, be32
 * and float_predict_row are the encoding side, so predictor tests can be round trips. The
 * destination test uses unpack_chunk itself as its reference, so it relies on the earlier tests
 * for the values. The last group calls the stream readers, the row size function and the table
 * converters directly. The tests share no state, and the random ones use fixed seeds.
 */
#include "tovira/raw/unpack.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace {

namespace unpack = tovira_raw::unpack;
using tovira_raw::RawError;
using unpack::Packing;
using Bytes = std::vector<std::uint8_t>;
using U16s = std::vector<std::uint16_t>;

// Packs samples into a most-significant-bit-first stream, padded to whole bytes.
Bytes pack_msb(const U16s& samples, unsigned bits) {
  // Bits queue in acc with the newest lowest, and held counts those not yet written. Bits already
  // written stay above them, which does no harm because the cast to a byte drops them. With 0xABC
  // then 0xDEF at 12 bits, the first sample emits 0xAB and leaves 4 bits held; the second makes
  // acc 0xABCDEF with 16 held, which emits 0xCD and 0xEF.
  Bytes out;
  std::uint64_t acc = 0;
  unsigned held = 0;
  for (auto s : samples) {
    acc = acc << bits | (s & ((1u << bits) - 1));
    held += bits;
    while (held >= 8) {
      out.push_back(std::uint8_t(acc >> (held - 8)));
      held -= 8;
    }
  }
  // The leftover bits move to the top of a last byte whose low bits are zero: three 12-bit samples
  // are 36 bits, so the fifth byte carries 4 bits and 4 zeros.
  if (held) out.push_back(std::uint8_t(acc << (8 - held)));
  return out;
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning void.
// A failed result, or one holding floats, gives an empty vector, so a caller comparing with a
// non-empty expectation fails too instead of dereferencing nothing.
U16s u16_of(const tovira_raw::RawResult<tovira_raw::Samples>& r) {
  EXPECT_TRUE(r.has_value());
  if (!r || !r->u16()) return {};
  return U16s(r->u16()->begin(), r->u16()->end());
}

// The float counterpart of u16_of, with the same empty vector on failure. Callers that index into
// the result must check its size first.
std::vector<float> f32_of(const tovira_raw::RawResult<tovira_raw::Samples>& r) {
  EXPECT_TRUE(r.has_value());
  if (!r || !r->f32()) return {};
  return *r->f32();
}

// Word32 samples run from the top bit down and may straddle two words. In the 14-bit case,
// 0xFFFC000A gives 0x3FFF, then 0, and leaves the 4 bits 0xA; the top 10 bits of 0xAF123400,
// 0x2BC, complete 0xA << 10 | 0x2BC = 0x2ABC. LsbFirst fills from the low end: 0xAB and the low
// half of 0xCD make 0xDAB, then the 0xC left over and 0xEF make 0xEFC.
TEST(UnpackChunk, IntegerLayouts) {
  const struct {
    const char* name;
    Bytes bytes;
    bool big_endian;
    Packing packing;
    std::uint32_t width, rows, bits;
    // Short input is treated differently by depth. A bit-packed sample keeps the bits that are
    // there, so 0xAB 0xCD yields 0xABC and then 0xD00, while a 16-bit sample with just one of its
    // bytes reads as 0, not 0x5600.
    U16s expected;
  } cases[] = {
      {"12-bit msb", {0xAB, 0xCD, 0xEF}, true, Packing::MsbFirst, 2, 1, 12, {0xABC, 0xDEF}},
      {"12-bit lsb", {0xAB, 0xCD, 0xEF}, true, Packing::LsbFirst, 2, 1, 12, {0xDAB, 0xEFC}},
      // Each row starts on a fresh byte: 3 x 12 bits take 5 bytes.
      {"rows realign",
       {0xAB, 0xCD, 0xEF, 0x12, 0x30, 0x45, 0x67, 0x89, 0xAB, 0xC0},
       true, Packing::MsbFirst, 3, 2, 12, {0xABC, 0xDEF, 0x123, 0x456, 0x789, 0xABC}},
      {"8-bit ignores packing", {1, 200, 255}, true, Packing::Word32, 3, 1, 8, {1, 200, 255}},
      {"16-bit big endian", {0x12, 0x34, 0xFF, 0x01}, true, Packing::LsbFirst, 2, 1, 16,
       {0x1234, 0xFF01}},
      {"16-bit little endian", {0x12, 0x34, 0xFF, 0x01}, false, Packing::MsbFirst, 2, 1, 16,
       {0x3412, 0x01FF}},
      // Words are taken whole, not masked to the bit depth.
      {"word16 unmasked", {0xF2, 0x34, 0x00, 0x05}, true, Packing::Word16, 2, 1, 12,
       {0xF234, 0x0005}},
      {"word32 big endian 14-bit",
       {0xFF, 0xFC, 0x00, 0x0A, 0xAF, 0x12, 0x34, 0x00}, true, Packing::Word32, 4, 1, 14,
       {0x3FFF, 0x0000, 0x2ABC, 0x1234}},
      {"word32 little endian 14-bit",
       {0x0A, 0x00, 0xFC, 0xFF, 0x00, 0x34, 0x12, 0xAF}, false, Packing::Word32, 4, 1, 14,
       {0x3FFF, 0x0000, 0x2ABC, 0x1234}},
      // A cut last word is zero-padded in file order before its bytes are reversed.
      {"word32 little endian cut", {0x0A, 0x00, 0xFC, 0xFF, 0x00, 0x34}, false, Packing::Word32,
       4, 1, 14, {0x3FFF, 0x0000, 0x2800, 0x0034}},
      // Missing bytes read as zero; whole missing rows stay zero.
      {"short msb chunk", {0xAB, 0xCD}, true, Packing::MsbFirst, 2, 2, 12,
       {0xABC, 0xD00, 0, 0}},
      {"short 16-bit chunk", {0x12, 0x34, 0x56}, true, Packing::MsbFirst, 2, 2, 16,
       {0x1234, 0, 0, 0}},
      {"short 8-bit chunk", {7}, true, Packing::MsbFirst, 2, 1, 8, {7, 0}},
      {"1-bit msb", {0b10110000}, true, Packing::MsbFirst, 4, 1, 1, {1, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One sample per pixel, integer data and predictor 1, which applies no differencing, so the
    // output shows the bit layout alone.
    auto r = unpack::unpack_chunk(c.bytes, c.big_endian, c.packing, c.width, c.rows, 1, c.bits,
                                  false, 1);
    EXPECT_EQ(u16_of(r), c.expected);
  }
}

// A sample is its delta plus the restored sample a fixed distance to the left, cut to the bit
// depth: 4000 + 100 = 4100 becomes 4 at 12 bits. The distance is 1, 2 or 4 pixels for predictors
// 2, 34892 and 34893, times the samples per pixel. So 34892 turns 1 2 3 4 5 into 1, 2, 1+3, 2+4,
// 4+5.
TEST(UnpackChunk, HorizontalDifferencingWrapsAtTheBitDepth) {
  const struct {
    const char* name;
    U16s deltas;
    std::uint32_t bits, spp;
    std::uint16_t predictor;
    U16s expected;
  } cases[] = {
      {"12-bit wraps mod 4096", {4000, 100, 1}, 12, 1, 2, {4000, 4, 5}},
      {"16-bit wraps mod 65536", {65000, 600, 1}, 16, 1, 2, {65000, 64, 65}},
      {"8-bit wraps mod 256", {250, 10, 1}, 8, 1, 2, {250, 4, 5}},
      {"two pixels", {1, 2, 3, 4, 5}, 16, 1, 34892, {1, 2, 4, 6, 9}},
      // Four pixels of three samples: the first twelve stay as read.
      {"four pixels of three samples",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 100, 100, 100},
       16, 3, 34893, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 101, 102, 103}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes;
    // The bytes must match the call below, which asks for big-endian data and MsbFirst: 8-bit
    // values are one byte each, 16-bit ones go high byte first, and other depths go through
    // pack_msb.
    if (c.bits == 8) {
      for (auto v : c.deltas) bytes.push_back(std::uint8_t(v));
    } else if (c.bits == 16) {
      for (auto v : c.deltas) bytes.insert(bytes.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
    } else {
      bytes = pack_msb(c.deltas, c.bits);
    }
    // Width counts pixels, not samples. The fifteen deltas at three samples per pixel make a row
    // of five pixels, and the four pixels in that case's name are the predictor's distance.
    const auto width = std::uint32_t(c.deltas.size() / c.spp);
    auto r = unpack::unpack_chunk(bytes, true, Packing::MsbFirst, width, 1, c.spp, c.bits, false,
                                  c.predictor);
    EXPECT_EQ(u16_of(r), c.expected);
  }
}

// The blocked differencing must equal the serial definition for every distance and row length.
TEST(UnpackChunk, DifferencingMatchesSerialDefinition) {
  std::mt19937 rng(7);
  for (std::uint32_t spp = 1; spp <= 9; ++spp) {
    for (std::uint16_t predictor : {std::uint16_t{2}, std::uint16_t{34892}, std::uint16_t{34893}}) {
      // The short widths matter as much as the long ones. With 9 samples per pixel and predictor
      // 34893 the distance is 36 samples, so a row of width 1 has just 9 and must come out exactly
      // as read.
      for (std::uint32_t width : {1u, 5u, 16u, 33u, 70u}) {
        for (std::uint32_t bits : {10u, 16u}) {
          const std::uint32_t n = width * spp;
          const std::uint32_t rows = 2;
          U16s deltas(n * rows);
          // Deltas are masked to the depth because packing drops higher bits; without the mask the
          // reference below would start from values the chunk doesn't hold.
          for (auto& v : deltas) v = std::uint16_t(rng() & ((1u << bits) - 1));
          Bytes bytes;
          // These 16-bit words go low byte first, since the call passes false for big endian. The
          // 10-bit rows are packed one at a time so that each begins on a byte boundary, as
          // unpack_chunk expects.
          if (bits == 16) {
            for (auto v : deltas) bytes.insert(bytes.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
          } else {
            for (std::uint32_t r = 0; r < rows; ++r) {
              auto row = pack_msb(U16s(deltas.begin() + r * n, deltas.begin() + (r + 1) * n), bits);
              bytes.insert(bytes.end(), row.begin(), row.end());
            }
          }
          // The distance in samples, so that a sample is added to the same channel of an earlier
          // pixel: 3 samples per pixel with predictor 34892 gives 6.
          const std::uint32_t d = (predictor == 2 ? 1 : predictor == 34892 ? 2 : 4) * spp;
          // The loop below works in place from left to right, so the value at i - d is already
          // restored when it is added. It starts again at d in each row, because sums don't carry
          // from one row to the next.
          U16s expected = deltas;
          for (std::uint32_t r = 0; r < rows; ++r)
            for (std::uint32_t i = d; i < n; ++i)
              expected[r * n + i] = std::uint16_t((expected[r * n + i] + expected[r * n + i - d]) &
                                                  ((1u << bits) - 1));
          auto got = unpack::unpack_chunk(bytes, false, Packing::MsbFirst, width, rows, spp, bits,
                                          false, predictor);
          ASSERT_EQ(u16_of(got), expected) << "spp " << spp << " predictor " << predictor
                                           << " width " << width << " bits " << bits;
        }
      }
    }
  }
}

// Outputs of many huge pages, whose pages the pool maps ahead of the rows being written: 8-bit
// widening, big-endian words and differenced rows still give the plain definitions, a short
// chunk's missing samples zero.
TEST(UnpackChunk, LargeOutputsMatchThePlainDefinitions) {
  // Six million samples, or 12 MB of 16-bit output.
  const std::uint32_t width = 3000, rows = 2000;
  const std::size_t n = std::size_t(width) * rows;
  Bytes bytes(2 * n);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(i * 2654435761u >> 13);
  // Stops 1001 bytes before one byte per sample, so the last 1001 samples of the 8-bit output must
  // be zero. The zero-filled widened vector already holds that tail.
  const Bytes shorter(bytes.begin(), bytes.begin() + std::ptrdiff_t(n - 1001));
  U16s widened(n, 0), words(n), differenced(n);
  for (std::size_t i = 0; i < shorter.size(); ++i) widened[i] = shorter[i];
  for (std::size_t i = 0; i < n; ++i) words[i] = std::uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // Sums restart at each multiple of the width. They run modulo 65536 here and are masked to 8
  // bits only later, which gives the same result as wrapping at each step because 65536 is a
  // multiple of 256.
  for (std::size_t i = 0; i < n; ++i)
    differenced[i] = i % width == 0 ? bytes[i] : std::uint16_t(differenced[i - 1] + bytes[i]);
  EXPECT_EQ(u16_of(unpack::unpack_chunk(shorter, true, Packing::MsbFirst, width, rows, 1, 8, false, 1)),
            widened);
  EXPECT_EQ(u16_of(unpack::unpack_chunk(bytes, true, Packing::MsbFirst, width, rows, 1, 16, false, 1)),
            words);
  for (auto& v : differenced) v &= 0xFF;
  // The chunk holds two bytes per sample but 8-bit data needs one, so this call also shows that
  // surplus input is ignored.
  EXPECT_EQ(u16_of(unpack::unpack_chunk(bytes, true, Packing::MsbFirst, width, rows, 1, 8, false, 2)),
            differenced);
}

// Writes each float's bit pattern high byte first, whatever the host's byte order: 1.5f becomes 3F
// C0 00 00.
Bytes be32(const std::vector<float>& values) {
  Bytes out;
  for (float f : values) {
    const auto v = std::bit_cast<std::uint32_t>(f);
    out.insert(out.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
                           std::uint8_t(v)});
  }
  return out;
}

// The 24-bit format has a sign, 7 exponent bits with bias 63 and 16 mantissa bits. So 3F8000 has
// exponent 63 and half the mantissa range, 1.5, while 000001 is the smallest subnormal, 2^-62 *
// 2^-16 = 2^-78. In the short chunk the missing bytes count as zero, so 3F C0 still reads as 1.5,
// unlike a cut 16-bit integer.
TEST(UnpackChunk, FloatWidths) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    Bytes bytes;
    bool big_endian;
    std::uint32_t bits;
    std::vector<float> expected;
  } cases[] = {
      {"24-bit big endian", {0x3F, 0x80, 0x00, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x01}, true, 24,
       {1.5f, inf, std::ldexp(1.0f, -78)}},
      {"24-bit little endian", {0x00, 0x80, 0xBF, 0x00, 0x00, 0x80}, false, 24, {-1.5f, -0.0f}},
      {"half big endian", {0x00, 0x01, 0x7C, 0x00, 0xFC, 0x00, 0x3C, 0x00}, true, 16,
       {std::ldexp(1.0f, -24), inf, -inf, 1.0f}},
      {"half little endian", {0x00, 0xC0}, false, 16, {-2.0f}},
      {"32-bit little endian", {0x00, 0x00, 0xC0, 0x3F}, false, 32, {1.5f}},
      {"short chunk", {0x3F, 0xC0}, true, 32, {1.5f, 0.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = unpack::unpack_chunk(c.bytes, c.big_endian, Packing::MsbFirst,
                                  std::uint32_t(c.expected.size()), 1, 1, c.bits, true, 1);
    auto got = f32_of(r);
    // The size must be asserted first, since f32_of returns an empty vector on failure. The values
    // are then compared as bits because -0.0f == 0.0f would hide a lost sign.
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(c.expected[i]))
          << i;
  }
  // The 24-bit NaN keeps its mantissa at the top of the 32-bit mantissa.
  auto nan = unpack::unpack_chunk(Bytes{0xFF, 0x12, 0x34}, true, Packing::MsbFirst, 1, 1, 1, 24,
                                  true, 1);
  // The 16 mantissa bits 0x1234 move up by 23 - 16 = 7 places under the sign and the full
  // exponent. Comparing bits is required, as a NaN never equals itself, and at() throws instead of
  // reading past an empty vector.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(f32_of(nan).at(0)), 0xFF800000u | 0x1234u << 7);
}

// Encodes one row the way the floating-point predictor expects: big-endian byte planes,
// then byte differencing at distance d.
Bytes float_predict_row(const std::vector<float>& row, std::size_t d) {
  const std::size_t n = row.size();
  Bytes be = be32(row), planes(4 * n);
  // Plane k gathers byte k of all samples, with the sign and exponent bytes first. The row 1.0f,
  // 2.0f has bytes 3F 80 00 00 40 00 00 00 and planes 3F 40 80 00 00 00 00 00.
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t k = 0; k < 4; ++k) planes[k * n + j] = be[j * 4 + k];
  // Goes from the end so that planes[i - d] is still the original byte when it is subtracted;
  // going forwards would subtract differences. The test compares before it decrements, so the last
  // index handled is d, the first d bytes stay as they are, and a row no longer than d is
  // unchanged.
  for (std::size_t i = planes.size(); i-- > d;) planes[i] = std::uint8_t(planes[i] - planes[i - d]);
  return planes;
}

TEST(UnpackChunk, FloatingPointPredictorUndoesPlanesAndDifferences) {
  const std::vector<float> row0 = {1.0f, -2.5f, 3.25f, 1e-20f, 65504.0f, -0.0f},
                           row1 = {7.0f, 8.0f, 9.0f, 10.0f, 11.0f, 12.0f};
  for (auto [predictor, pixels] : {std::pair{std::uint16_t{3}, 1u}, std::pair{std::uint16_t{34894}, 2u},
                                   std::pair{std::uint16_t{34895}, 4u}}) {
    SCOPED_TRACE(predictor);
    const std::size_t d = pixels * 2;  // two samples per pixel
    // The rows are encoded separately because the differencing restarts at each row. Encoding all
    // twelve floats at once would mix the planes of both rows.
    Bytes bytes = float_predict_row(row0, d), second = float_predict_row(row1, d);
    bytes.insert(bytes.end(), second.begin(), second.end());
    // The byte order flag does not matter once the planes are undone.
    auto r = unpack::unpack_chunk(bytes, false, Packing::MsbFirst, 3, 2, 2, 32, true, predictor);
    std::vector<float> expected = row0;
    expected.insert(expected.end(), row1.begin(), row1.end());
    EXPECT_EQ(f32_of(r), expected);
  }
}

TEST(UnpackChunk, Refusals) {
  const struct {
    std::uint16_t predictor;
    bool floating;
    std::uint32_t bits;
    RawError error;
  } cases[] = {
      {7, false, 12, RawError::unsupported("predictor 7")},
      {3, false, 16, RawError::unsupported("floating-point predictor on integer data")},
      {34895, false, 16, RawError::unsupported("floating-point predictor on integer data")},
      {2, true, 32, RawError::unsupported("integer predictor on float data")},
      {34893, true, 32, RawError::unsupported("integer predictor on float data")},
      {1, false, 32, RawError::unsupported("32-bit integer samples")},
      {1, false, 0, RawError::unsupported("0-bit integer samples")},
      {1, true, 8, RawError::unsupported("8-bit floating-point samples")},
  };
  // 64 bytes are more than a 2 x 2 chunk needs at any depth in the table, so a refusal can't come
  // from short input.
  const Bytes bytes(64);
  for (const auto& c : cases) {
    auto r = unpack::unpack_chunk(bytes, true, Packing::MsbFirst, 2, 2, 1, c.bits, c.floating,
                                  c.predictor);
    // Must be fatal, because error() is only meaningful on a result that holds no value.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error) << r.error().fmt();
  }
  // The sample count, about 2^80, doesn't fit in 64 bits. The call must report a limit error
  // instead of wrapping to a small size and allocating that.
  auto huge = unpack::unpack_chunk(bytes, true, Packing::MsbFirst, 0xFFFFFFFF, 0xFFFFFFFF,
                                   0xFFFF, 16, false, 1);
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(huge.error().is_limit());
}

// Long rows at every byte distance the floating-point predictors give (1 to 5 samples of one
// to four pixels), so the vector sums meet every register boundary.
TEST(UnpackChunk, FloatingPointPredictorOnLongRows) {
  std::mt19937 rng(11);
  for (std::uint32_t spp = 1; spp <= 5; ++spp) {
    for (auto [predictor, pixels] : {std::pair{std::uint16_t{3}, 1u},
                                     std::pair{std::uint16_t{34894}, 2u},
                                     std::pair{std::uint16_t{34895}, 4u}}) {
      const std::uint32_t width = 37;
      std::vector<float> row(width * spp);
      // Clears the top exponent bit, so no value is an infinity or a NaN, while the sign and the
      // other bits stay random.
      for (auto& v : row) v = std::bit_cast<float>(std::uint32_t(rng()) & 0xBFFFFFFFu);
      auto r = unpack::unpack_chunk(float_predict_row(row, pixels * spp), true, Packing::MsbFirst,
                                    width, 1, spp, 32, true, predictor);
      const auto got = f32_of(r);
      ASSERT_EQ(got.size(), row.size());
      // Exact bits are compared, so a wrong low mantissa byte or a lost sign of zero shows up.
      for (std::size_t i = 0; i < row.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(row[i]))
            << "spp " << spp << " predictor " << predictor << " sample " << i;
    }
  }
}

// Writing into a destination gives, for every sample it takes, what unpack_chunk gives, and
// touches nothing else: whole rows, the left part of rows, fewer rows, every second sample.
TEST(UnpackChunk, IntoADestinationMatchesTheChunk) {
  std::mt19937 rng(5);
  const struct {
    std::uint32_t bits;
    Packing packing;
    bool big_endian, floating;
    std::uint32_t spp;
    std::uint16_t predictor;
  } layouts[] = {
      {8, Packing::MsbFirst, true, false, 1, 2},    {16, Packing::MsbFirst, true, false, 1, 2},
      {16, Packing::MsbFirst, false, false, 2, 34892}, {12, Packing::MsbFirst, true, false, 3, 2},
      {14, Packing::Word32, false, false, 1, 34893}, {10, Packing::LsbFirst, false, false, 1, 1},
      {12, Packing::Word16, true, false, 1, 2},     {32, Packing::MsbFirst, false, true, 2, 3},
      {24, Packing::MsbFirst, true, true, 1, 1},    {16, Packing::MsbFirst, false, true, 1, 34894},
  };
  const std::uint32_t width = 29, rows = 5;
  for (const auto& l : layouts) {
    SCOPED_TRACE(::testing::Message() << l.bits << "-bit, predictor " << l.predictor);
    // Three bytes short of five full rows, so the last row ends early and the zero fill for
    // missing samples must agree between the two calls as well.
    Bytes bytes(unpack::row_bytes(width * l.spp, l.bits, l.packing, l.floating) * rows - 3);
    for (auto& b : bytes) b = std::uint8_t(rng());
    const auto whole = unpack::unpack_chunk(bytes, l.big_endian, l.packing, width, rows, l.spp,
                                            l.bits, l.floating, l.predictor);
    ASSERT_TRUE(whole.has_value());
    const std::size_t n = std::size_t(width) * l.spp;
    const struct {
      std::size_t rows, samples, step;
    } shapes[] = {{rows, n, 1}, {rows, n - 7, 1}, {3, n, 1}, {rows, n - 1, 2}, {0, n, 1}};
    for (const auto& shape : shapes) {
      // Wide enough for the step of 2 and still leaves a gap after each row. With n = 29 the
      // stride is 63 and the last stepped sample lands at 54, so writes past the end of a row are
      // caught.
      const std::size_t stride = n * 2 + 5;
      // Both buffers are filled with a marker value, so a position that should be left alone is
      // checked by finding the marker there. The layout's float flag decides which buffer is
      // compared.
      std::vector<std::uint16_t> u16(stride * rows, 0xABCD);
      std::vector<float> f32(stride * rows, -7.0f);
      unpack::RowDestination to{.u16 = u16.data(), .f32 = f32.data(), .rows = shape.rows,
                                .samples = shape.samples, .row_stride = stride,
                                .sample_step = shape.step};
      ASSERT_TRUE(unpack::unpack_chunk_into(bytes, l.big_endian, l.packing, width, rows, l.spp,
                                            l.bits, l.floating, l.predictor, to)
                      .has_value());
      for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t k = 0; k < stride; ++k) {
          const std::size_t at = r * stride + k;
          // A position is written if its row is taken, it lies on the step and its sample number
          // is within the count. With step 2, k = 6 is sample 3 and k = 7 must keep the marker.
          const bool taken = r < shape.rows && k % shape.step == 0 &&
                             k / shape.step < shape.samples;
          const std::size_t from = r * n + k / shape.step;
          if (l.floating) {
            const float want = taken ? (*whole->f32())[from] : -7.0f;
            // The random bytes can decode to NaN, which would fail a plain equality test even when
            // both calls agree, so the bits are compared.
            ASSERT_EQ(std::bit_cast<std::uint32_t>(f32[at]), std::bit_cast<std::uint32_t>(want))
                << "row " << r << " at " << k;
          } else {
            ASSERT_EQ(u16[at], taken ? (*whole->u16())[from] : 0xABCD) << "row " << r << " at " << k;
          }
        }
      }
    }
  }
  // The same refusals as unpack_chunk, before anything is written.
  std::vector<std::uint16_t> out(4, 9);
  auto refused = unpack::unpack_chunk_into(Bytes(8), true, Packing::MsbFirst, 2, 2, 1, 12, false, 7,
                                           {.u16 = out.data(), .rows = 2, .samples = 2,
                                            .row_stride = 2});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), RawError::unsupported("predictor 7"));
  EXPECT_EQ(out, (U16s{9, 9, 9, 9}));
}

TEST(Unpack, RowBytes) {
  // row_bytes returns this maximum when the size can't be computed in 64 bits. Half of it at 16
  // bits still fits, as kMax - 1, and one sample more doesn't. At 12 bits, kMax / 4 samples would
  // fit as a byte count, but the count of bits overflows, and that gives the maximum too.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t samples;
    std::uint32_t bits;
    // Packing changes the size only for depths that need it: 3 samples of 14 bits are 42 bits, so
    // two 32-bit words or 8 bytes, while 8-bit and float rows ignore it.
    Packing packing;
    bool floating;
    std::uint64_t expected;
  } cases[] = {
      {100, 12, Packing::MsbFirst, false, 150},
      {3, 12, Packing::LsbFirst, false, 5},
      {3, 14, Packing::Word32, false, 8},
      {5, 12, Packing::Word16, false, 10},
      {5, 8, Packing::Word32, false, 5},
      {5, 16, Packing::MsbFirst, false, 10},
      {5, 24, Packing::MsbFirst, true, 15},
      {5, 16, Packing::Word32, true, 10},
      {kMax / 2, 16, Packing::MsbFirst, false, kMax - 1},
      {kMax / 2 + 1, 16, Packing::MsbFirst, false, kMax},
      {kMax / 4, 12, Packing::MsbFirst, false, kMax},
      {kMax / 3, 32, Packing::MsbFirst, true, kMax},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unpack::row_bytes(c.samples, c.bits, c.packing, c.floating), c.expected)
        << c.samples << " x " << c.bits;
}

TEST(Unpack, MsbStreamIgnoresRows) {
  U16s values = {0xABC, 0xDEF, 0x123, 0xFFF, 0x001};
  Bytes bytes = pack_msb(values, 12);
  // One more output than there are samples, filled with ones, so the zero expected past the end
  // must really be written. The five values take 60 bits, and the 4 padding bits left can't make a
  // sixth.
  U16s out(6, 0xFFFF);
  unpack::unpack_msb_stream(bytes, 12, out);
  values.push_back(0);  // past the end reads as zero
  EXPECT_EQ(out, values);
  // Sixteen bits hold two 7-bit samples and 2 zero bits of a third. The second sample joins the
  // last bit of the first byte to the top six of the next.
  U16s seven(3);
  unpack::unpack_msb_stream(Bytes{0b1010101'1, 0b111111'00}, 7, seven);
  EXPECT_EQ(seven, (U16s{0b1010101, 0b1111111, 0}));
  // The other names of the same unpacker.
  for (auto* alias : {&tovira_raw::unpack_bits_msb, &tovira_raw::unpack_msb_first,
                      &tovira_raw::srw::unpack_row_msb_first}) {
    // Refilled for each name, so one function's output can't pass for the next one's.
    U16s again(6, 0xFFFF);
    alias(bytes, 12, again);
    EXPECT_EQ(again, values);
  }
}

TEST(Unpack, LsbStreamTakesLowBitsFirst) {
  // 0xDAB, 0xEFC, then 0x321 from a half byte: the stream ends mid-sample and the rest reads 0.
  U16s out(4, 0xFFFF);
  unpack::unpack_lsb_stream(Bytes{0xAB, 0xCD, 0xEF, 0x21, 0x03}, 12, out);
  EXPECT_EQ(out, (U16s{0xDAB, 0xEFC, 0x321, 0}));
  U16s seven(3);
  unpack::unpack_lsb_stream(Bytes{0b1'1010101, 0b00'111111}, 7, seven);
  EXPECT_EQ(seven, (U16s{0b1010101, 0b1111111, 0}));
  // A depth above 16 doesn't fit the output type. The sample is set to 0, replacing the 7, rather
  // than to its low 16 bits.
  U16s wide(1, 7);
  unpack::unpack_lsb_stream(Bytes{0xFF, 0xFF, 0xFF}, 17, wide);
  EXPECT_EQ(wide, U16s{0});

  // Long streams, cut at every length: each sample is its own bits taken one by one, whether it
  // lies well inside the stream or near its end.
  Bytes stream(40);
  for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = std::uint8_t(i * 151 + 7);
  for (const std::uint32_t bits : {5u, 12u, 14u, 16u})
    for (std::size_t len = 0; len <= stream.size(); ++len) {
      // Two outputs more than the full 40 bytes can fill, so reads past the end are covered at
      // every cut, including an empty stream.
      U16s got(40 * 8 / bits + 2, 0xFFFF), want(got.size(), 0);
      unpack::unpack_lsb_stream(Bytes(stream.begin(), stream.begin() + std::ptrdiff_t(len)), bits, got);
      for (std::size_t k = 0; k < want.size(); ++k)
        for (std::uint32_t b = 0; b < bits; ++b) {
          // Bit b of sample k is stream bit k * bits + b, counted from the low end of each byte.
          // At 12 bits, sample 1 starts at bit 12, which is bit 4 of byte 1. Bits past the cut
          // stay zero, so a sample that is cut keeps the bits it has.
          const std::size_t bit = k * bits + b;
          if (bit / 8 < len && (stream[bit / 8] >> (bit % 8) & 1)) want[k] |= std::uint16_t(1u << b);
        }
      EXPECT_EQ(got, want) << bits << " bits, " << len << " bytes";
    }
}

TEST(Unpack, TableConverters) {
  // Values that are NaN or too large for a float become 0, not infinity, while the largest finite
  // float passes through unchanged.
  EXPECT_EQ(unpack::f64_to_f32({1e300, std::nan(""), -2.5, -1e300, 0x1.fffffep127}),
            (std::vector<float>{0.0f, 0.0f, -2.5f, 0.0f, std::numeric_limits<float>::max()}));
  // Words 0 to 65535 map linearly onto the given range, so 0 gives 1.0f and 0xFFFF gives 3.0f. The
  // odd fifth byte is dropped and adds no sample.
  EXPECT_EQ(unpack::u16_to_range_f32(Bytes{0x00, 0x00, 0xFF, 0xFF, 0x7F}, true, 1.0f, 3.0f),
            (std::vector<float>{1.0f, 3.0f}));
  EXPECT_EQ(unpack::u16_to_range_f32(Bytes{0x00, 0x80}, false, 0.0f, 65535.0f),
            (std::vector<float>{32768.0f}));
  // The expected value is written as scaling and then offset because the floats are compared
  // exactly, and another order of operations could round differently.
  EXPECT_EQ(unpack::u8_to_range_f32(Bytes{0, 255, 51}, -1.0f, 1.0f),
            (std::vector<float>{-1.0f, 1.0f, (51.0f / 255.0f) * 2.0f - 1.0f}));
  EXPECT_EQ(unpack::half_to_f32(Bytes{0x01, 0x00, 0x00, 0x3C, 0x99}, false),
            (std::vector<float>{std::ldexp(1.0f, -24), 1.0f}));
  const auto words = unpack::u32_words(Bytes{0x7F, 0xC0, 0x00, 0x01, 0x3F, 0x80, 0x00, 0x00, 1, 2},
                                       true);
  // Ten bytes make two words; the last two are dropped. The size is asserted before the elements
  // are read.
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(words[0]), 0x7FC00001u);  // NaN pattern kept
  EXPECT_EQ(words[1], 1.0f);
}

}  // namespace
