/*
 * Checks the lossless JPEG decoder from two sides: streams built by the fixture encoder must come
 * back sample for sample, and patched headers or damaged entropy data must be refused with an
 * exact RawError. Round trips go from random_samples through encode, or through encode_selection8
 * for selection value 8, into decode_ljpeg_frame. Header cases go to parse_ljpeg_headers or
 * frame_info without any entropy data. The refusal tests patch bytes at offsets counted from the
 * layout that headers() writes, so a change to that layout moves the offsets used here.
 */
#include "tovira/raw/ljpeg.h"

#include <gtest/gtest.h>

#include <random>

#include "tovira/raw/diffdecode.h"
#include "tovira/raw/huffman.h"
#include "tovira/raw/tests/ljpeg_test_encoder.h"

namespace {

using tovira_raw::RawError;
using namespace ljpeg_fixture;

U16s random_samples(std::size_t n, unsigned precision, unsigned point_transform, unsigned seed) {
  std::mt19937 rng(seed);
  U16s out(n);
  // Smooth rows with occasional jumps, so small and large categories both occur.
  std::uint32_t value = 1u << (precision - 1);
  for (auto& s : out) {
    // The walk may wrap below zero or climb past the precision; the mask on the next line folds it
    // back into range.
    value = (rng() % 8 == 0) ? rng() : value + (rng() % 64) - 32;
    // The shift down and up clears the low point_transform bits, which the encoder drops and no
    // decoder could restore. With precision 14 and point transform 2, a value of 4099 becomes
    // 4096.
    s = std::uint16_t((value & ((1u << precision) - 1)) >> point_transform << point_transform);
  }
  return out;
}

TEST(Ljpeg, RoundTripsEveryPredictorWithRestarts) {
  // With a width of 7, interval 5 restarts in the middle of rows, 14 restarts exactly at every
  // second row, and 0 writes no markers at all.
  for (std::uint8_t predictor = 0; predictor <= 7; ++predictor) {
    for (std::uint32_t components : {1u, 3u}) {
      for (std::uint32_t restart : {0u, 5u, 14u}) {
        for (std::uint32_t precision : {12u, 16u}) {
          Stream s{.width = 7, .height = 6, .components = components, .precision = precision,
                   .predictor = predictor, .restart = restart};
          // The seed differs for each predictor, component count and interval, so a failing
          // combination can be repeated alone. Both precisions share a seed.
          const U16s samples = random_samples(7 * 6 * components, precision, 0,
                                              predictor * 100 + components * 10 + restart);
          auto image = tovira_raw::decode_ljpeg_frame(encode(s, samples), 1 << 20);
          ASSERT_TRUE(image.has_value()) << image.error().fmt();
          EXPECT_EQ(image->samples, samples) << "predictor " << int(predictor) << " components "
                                             << components << " restart " << restart << " bits "
                                             << precision;
          EXPECT_EQ(image->width, 7u);
          EXPECT_EQ(image->components, components);
        }
      }
    }
  }
}

TEST(Ljpeg, PointTransformAndWrongRestartNumbers) {
  // An interval of 4 in rows of 9 puts eight markers among the 36 pixels, and all of them are
  // written as 0xD5. The decoder therefore has to accept a restart marker whatever its number.
  Stream s{.width = 9, .height = 4, .precision = 14, .predictor = 4, .point_transform = 2,
           .restart = 4, .restart_number = 0xD5, .cycle_restarts = false};
  const U16s samples = random_samples(36, 14, 2, 3);
  auto image = tovira_raw::decode_ljpeg_frame(encode(s, samples), 1 << 20);
  ASSERT_TRUE(image.has_value()) << image.error().fmt();
  EXPECT_EQ(image->samples, samples);
  EXPECT_EQ(image->point_transform, 2);
  // The decoder must shift the samples back up by the point transform of 2, so every output is a
  // multiple of 4.
  for (auto v : image->samples) EXPECT_EQ(v % 4, 0);
}

TEST(Ljpeg, FillBytesAndStrayMarkersBeforeTheScan) {
  Stream s{.width = 3, .height = 2, .precision = 12};
  const U16s samples = {1, 2, 3, 4000, 5, 6};
  // The bytes inserted below go in at offset 2, directly behind SOI. The APP1 length of 4 counts
  // its own two bytes, so 0xAA and 0xBB are the whole payload to skip.
  Bytes b = encode(s, samples);
  // Garbage, fill bytes and a stray RST right after SOI; an APP segment too.
  b.insert(b.begin() + 2, {0x12, 0xFF, 0xFF, 0xD3, 0xFF, 0xE1, 0x00, 0x04, 0xAA, 0xBB});
  auto image = tovira_raw::decode_ljpeg_frame(b, 1 << 20);
  ASSERT_TRUE(image.has_value()) << image.error().fmt();
  EXPECT_EQ(image->samples, samples);
}

// Takes head by value, so the shared soi prefix stays unchanged between cases.
Bytes with_tail(Bytes head, std::initializer_list<std::uint8_t> tail) {
  head.insert(head.end(), tail);
  return head;
}

TEST(Ljpeg, HeaderRefusals) {
  const Bytes soi = {0xFF, 0xD8};
  Stream s{.width = 2, .height = 2, .precision = 12};
  const Bytes good = headers(s);
  // Offsets into `good`: SOF3 starts after SOI + DHT (2 + 4 + 17 + 17).
  const std::size_t sof = 2 + 4 + 17 + 17;
  // The SOF3 segment spans 13 bytes with one component: marker 2, length 2, six fixed bytes and
  // three for the component. From sos, the count is at +4, the component id at +5, its table byte
  // at +6, the predictor at +7 and the point transform at +9.
  const std::size_t sos = sof + 2 + 2 + 6 + 3;
  // Each call starts from a fresh copy of good, so a case differs from a valid header in exactly
  // one byte.
  auto patched = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  // Each case must fail for its named reason and not for a later one. For "DHT symbols cut",
  // offset 9 holds the number of 3-bit codes; raising it from 1 to 9 makes the table announce 25
  // symbols while the segment holds 17. "point transform 12" equals the precision of 12, which
  // would leave no sample bits.
  const struct {
    const char* name;
    Bytes bytes;
    RawError error;
  } cases[] = {
      {"only SOI", soi, tovira_raw::ljpeg::corrupt("missing SOI")},
      {"no SOI", {0xFF, 0xD9, 0xFF, 0xD9}, tovira_raw::ljpeg::corrupt("missing SOI")},
      {"EOI first", {0xFF, 0xD8, 0xFF, 0xD9}, tovira_raw::ljpeg::corrupt("EOI before scan")},
      {"no marker", {0xFF, 0xD8, 1, 2, 3}, tovira_raw::ljpeg::corrupt("no scan")},
      {"ends on fill", {0xFF, 0xD8, 1, 0xFF}, tovira_raw::ljpeg::corrupt("no scan")},
      {"cut length", {0xFF, 0xD8, 0xFF, 0xE0, 0x00}, tovira_raw::ljpeg::corrupt("truncated header")},
      {"length 1", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01},
       tovira_raw::ljpeg::corrupt("truncated segment")},
      {"length past end", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x09, 1},
       tovira_raw::ljpeg::corrupt("truncated segment")},
      {"baseline", {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x02},
       RawError::unsupported("JPEG process SOF0 (not lossless Huffman)")},
      {"arithmetic", {0xFF, 0xD8, 0xFF, 0xCB, 0x00, 0x02},
       RawError::unsupported("JPEG process SOF11 (not lossless Huffman)")},
      {"short SOF3", {0xFF, 0xD8, 0xFF, 0xC3, 0x00, 0x07, 12, 0, 1, 0, 1},
       tovira_raw::ljpeg::corrupt("short SOF3")},
      {"five components", patched(sof + 9, 5), tovira_raw::ljpeg::corrupt("bad component count")},
      {"sampling 0x15", patched(sof + 11, 0x15),
       tovira_raw::ljpeg::corrupt("invalid sampling factors")},
      {"precision 1", patched(sof + 4, 1), tovira_raw::ljpeg::corrupt("bad precision")},
      {"precision 17", patched(sof + 4, 17), tovira_raw::ljpeg::corrupt("bad precision")},
      {"DHT symbols cut", patched(2 + 4 + 2 + 1, 0x09),
       tovira_raw::ljpeg::corrupt("truncated DHT")},
      {"SOS first", with_tail(soi, {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0, 1, 0, 0}),
       tovira_raw::ljpeg::corrupt("SOS before SOF3")},
      {"scan count", patched(sos + 4, 2), RawError::unsupported("lossless JPEG with multiple scans")},
      {"unknown component", patched(sos + 5, 9), tovira_raw::ljpeg::corrupt("unknown scan component")},
      {"table 1 undefined", patched(sos + 6, 0x10), tovira_raw::ljpeg::corrupt("missing Huffman table")},
      {"table byte 0x40", patched(sos + 6, 0x40), tovira_raw::ljpeg::corrupt("missing Huffman table")},
      {"predictor 9", patched(sos + 7, 9),
       RawError::unsupported("lossless JPEG scan with predictor selection value 9 (T.81 defines 0 "
                             "to 7, Hasselblad uses 8)")},
      {"point transform 12", patched(sos + 9, 0x0C), tovira_raw::ljpeg::corrupt("bad point transform")},
      {"DRI cut", with_tail(soi, {0xFF, 0xDD, 0x00, 0x03, 0x01}),
       tovira_raw::ljpeg::corrupt("truncated header")},
  };
  for (const auto& c : cases) {
    auto r = tovira_raw::parse_ljpeg_headers(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    // Compares the whole error, so changing a message in the parser also means changing it in the
    // table above.
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().fmt();
  }
  // A second DHT of the same number replaces the first; an AC table is skipped.
  Bytes b = {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 2 + 18 + 18};
  // Both tables share one segment, 18 bytes each: class and number, 16 counts, one symbol. 0x10 is
  // AC table 0 with symbol 7, and 0x00 is DC table 0 with symbol 5.
  for (std::uint8_t cls : {std::uint8_t{0x10}, std::uint8_t{0x00}}) {
    b.push_back(cls);
    for (int i = 0; i < 16; ++i) b.push_back(i == 0 ? 1 : 0);
    b.push_back(cls ? 7 : 5);
  }
  b.insert(b.end(), {0xFF, 0xC4, 0x00, 2 + 18, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
  // Starting at sof leaves out the DHT of good, which would otherwise replace table 0 once more.
  b.insert(b.end(), good.begin() + sof, good.end());
  auto frame = tovira_raw::parse_ljpeg_headers(b);
  ASSERT_TRUE(frame.has_value()) << frame.error().fmt();
  ASSERT_TRUE(frame->tables[0].has_value());
  EXPECT_EQ(frame->tables[0]->symbols, Bytes{9});
  // Fails if the class nibble of 0x10 were taken for the table number.
  EXPECT_FALSE(frame->tables[1].has_value());
  // Nothing follows the SOS segment here, so the entropy data starts at the end of the buffer.
  EXPECT_EQ(frame->entropy_start, b.size());
}

TEST(Ljpeg, ScanComponentOrder) {
  Stream s{.width = 2, .height = 2, .components = 2, .precision = 12};
  Bytes b = headers(s);
  // With two components the SOS payload ends in 8 bytes: the count, two pairs of id and table, and
  // three parameters.
  const std::size_t sos = b.size() - 8;  // Ns byte
  // Exchanges the ids 1 and 2. Both are still known components, so only their order can be the
  // reason for the refusal.
  std::swap(b[sos + 1], b[sos + 3]);
  auto r = tovira_raw::parse_ljpeg_headers(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), tovira_raw::ljpeg::corrupt("scan component order"));
}

TEST(Ljpeg, FrameChecks) {
  Stream s{.width = 4, .height = 3, .precision = 12};
  Bytes sub = headers(s);
  // Sampling 0x21 is a legal pair of factors, unlike 0x15 in HeaderRefusals, so it is refused as
  // unsupported and not as corrupt. One component is enough to trigger it.
  sub[2 + 4 + 17 + 17 + 11] = 0x21;
  Stream p8{.width = 5, .height = 2, .predictor = 8};
  Stream p8_bits{.width = 4, .height = 2, .precision = 12, .predictor = 8};
  const struct {
    const char* name;
    Bytes bytes;
    RawError error;
  } cases[] = {
      {"subsampled", sub, RawError::unsupported("lossless JPEG with subsampled components")},
      {"odd width", headers(p8),
       RawError::unsupported("lossless JPEG with selection value 8 and 1 components, 16 bits, "
                             "point transform 0, restart interval 0, width 5")},
      {"12 bits", headers(p8_bits),
       RawError::unsupported("lossless JPEG with selection value 8 and 1 components, 12 bits, "
                             "point transform 0, restart interval 0, width 4")},
  };
  // Both entry points must give the same error. The streams hold headers only, so the decoder has
  // to refuse the frame before it looks for entropy data.
  for (const auto& c : cases) {
    auto info = tovira_raw::ljpeg::frame_info(c.bytes);
    ASSERT_FALSE(info.has_value()) << c.name;
    EXPECT_EQ(info.error(), c.error) << c.name;
    auto decoded = tovira_raw::decode_ljpeg_frame(c.bytes, 1 << 20);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error(), c.error) << c.name;
  }
  auto info = tovira_raw::ljpeg::frame_info(headers(Stream{.width = 4, .height = 3, .components = 3,
                                                           .precision = 14}));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->width, 4u);
  EXPECT_EQ(info->height, 3u);
  EXPECT_EQ(info->components, 3u);
  EXPECT_EQ(info->precision, 14);
}

TEST(Ljpeg, DecodeRefusals) {
  const Stream s{.width = 40, .height = 40, .precision = 16};
  const U16s samples = random_samples(1600, 16, 0, 5);
  const Bytes good = encode(s, samples);
  // Half of the data is enough to get past the "too short" check that the bare headers hit, so the
  // failure comes up during decoding.
  Bytes cut(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2));
  Stream restarts = s;
  restarts.restart = 40;
  // The search below starts behind the headers and cannot hit coded data: the encoder follows each
  // 0xFF of entropy data with a zero, so 0xFF and 0xD0 to 0xD7 together can only be a marker.
  // After an erase the index stays put, because new bytes have moved into its place.
  Bytes no_rst = encode(restarts, samples);
  // Remove every restart marker: the decoder then cannot find the second interval.
  for (std::size_t i = headers(restarts).size(); i + 1 < no_rst.size();)
    if (no_rst[i] == 0xFF && no_rst[i + 1] >= 0xD0 && no_rst[i + 1] <= 0xD7)
      no_rst.erase(no_rst.begin() + std::ptrdiff_t(i), no_rst.begin() + std::ptrdiff_t(i) + 2);
    else
      ++i;
  // The budget of 1599 is one below the 40 x 40 samples of the frame, which pins the limit to the
  // exact count.
  const struct {
    const char* name;
    Bytes bytes;
    std::uint64_t max_samples;
    RawError error;
  } cases[] = {
      {"zero height", headers(Stream{.width = 4, .height = 0, .precision = 12}), 100,
       tovira_raw::ljpeg::corrupt("zero frame size")},
      {"over budget", good, 1599, RawError::limit("lossless JPEG frame larger than expected")},
      {"too short", headers(s), 1 << 20, tovira_raw::ljpeg::corrupt("entropy data too short for frame")},
      {"cut stream", cut, 1 << 20, tovira_raw::ljpeg::corrupt("entropy data exhausted")},
      {"missing restart", no_rst, 1 << 20, tovira_raw::ljpeg::corrupt("missing restart marker")},
  };
  for (const auto& c : cases) {
    auto r = tovira_raw::decode_ljpeg_frame(c.bytes, c.max_samples);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().fmt();
  }
  // Without its EOI and last bytes the stream still decodes: the few zeros are accepted.
  Bytes short_tail(good.begin(), good.end() - 3);
  auto r = tovira_raw::decode_ljpeg_frame(short_tail, 1 << 20);
  // Only success is checked, not the samples, since the removed bits may belong to the last ones.
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
}

// Selection value 8: little-endian 32-bit words read from their top bit, two running values.
Bytes encode_selection8(std::uint32_t width, std::uint32_t height, const U16s& samples) {
  const auto codes = canonical_codes(kCounts, kSymbols);
  Bytes b = headers(Stream{.width = width, .height = height, .precision = 16, .predictor = 8});
  BitWriter bw;
  // This format has no byte stuffing; an extra zero after 0xFF would shift all the following
  // words.
  bw.stuff = false;
  for (std::uint32_t r = 0; r < height; ++r) {
    // Both running values restart at 32768 on every row, one for the even columns and one for the
    // odd.
    std::int32_t running[2] = {32768, 32768};
    // Pixels are taken in pairs, so width must be even; an odd width would read past the row.
    for (std::uint32_t x = 0; x < width; x += 2) {
      std::pair<unsigned, std::uint32_t> cat[2];
      // Both Huffman codes of a pair come first and then both sets of extra bits, which is why the
      // categories are kept for a second loop.
      for (int k = 0; k < 2; ++k) {
        const std::int32_t s = samples[r * width + x + k];
        cat[k] = category_of(wrap_diff(s, running[k] & 0xFFFF));
        running[k] = s;
        bw.put(codes[cat[k].first].code, codes[cat[k].first].length);
      }
      for (int k = 0; k < 2; ++k) {
        // Category 16 takes 16 extra bits here, while encode() writes none for it.
        if (cat[k].first == 16) bw.put(0, 16);
        else if (cat[k].first) bw.put(cat[k].second, cat[k].first);
      }
    }
  }
  bw.flush_ones();
  while (bw.out.size() % 4) bw.out.push_back(0);
  // Reverses the bytes of each 32-bit word, so 11 22 33 44 is stored as 44 33 22 11. The zero
  // padding above guarantees that the last word is complete.
  for (std::size_t i = 0; i < bw.out.size(); i += 4) {
    std::swap(bw.out[i], bw.out[i + 3]);
    std::swap(bw.out[i + 1], bw.out[i + 2]);
  }
  b.insert(b.end(), bw.out.begin(), bw.out.end());
  return b;
}

TEST(Ljpeg, SelectionValue8) {
  U16s samples = random_samples(8 * 5, 16, 0, 11);
  samples[0] = 0;  // a difference of -32768 from the running start
  auto image = tovira_raw::decode_ljpeg_frame(encode_selection8(8, 5, samples), 1 << 20);
  ASSERT_TRUE(image.has_value()) << image.error().fmt();
  EXPECT_EQ(image->samples, samples);
  EXPECT_EQ(image->predictor, 8);
  EXPECT_EQ(image->components, 1u);

  // A height of zero gives an empty image with selection value 8, whereas DecodeRefusals expects
  // an error for it with predictor 1.
  auto empty = tovira_raw::decode_ljpeg_frame(encode_selection8(8, 0, {}), 1 << 20);
  ASSERT_TRUE(empty.has_value()) << empty.error().fmt();
  EXPECT_TRUE(empty->samples.empty());

  Bytes cut = encode_selection8(8, 5, samples);
  // Dropping 16 bytes removes four whole words, so the rest stays aligned to words and the data
  // simply ends too early.
  cut.resize(cut.size() - 16);
  auto r = tovira_raw::decode_ljpeg_frame(cut, 1 << 20);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), tovira_raw::ljpeg::corrupt("entropy data exhausted"));
}

TEST(Ljpeg, ReadBeU16) {
  const Bytes b = {0x12, 0x34, 0x56};
  EXPECT_EQ(tovira_raw::ljpeg::read_be_u16(b, 1).value(), 0x3456);
  // Offset 2 leaves one byte where two are needed; offset 9 below lies wholly past the end.
  EXPECT_EQ(tovira_raw::ljpeg::read_be_u16(b, 2).error().fmt(),
            "corrupt raw data: lossless JPEG: truncated header");
  EXPECT_FALSE(tovira_raw::ljpeg::read_be_u16(b, 9).has_value());
}

}  // namespace
