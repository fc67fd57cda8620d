#include "tovira/raw/ljpeg.h"

#include <gtest/gtest.h>

#include <random>

#include "tovira/raw/diffdecode.h"
#include "tovira/raw/huffman.h"

namespace {

using tovira_raw::RawError;
using Bytes = std::vector<std::uint8_t>;
using U16s = std::vector<std::uint16_t>;

// A DC table with every category 0 to 16: three 2-bit codes, then one code per length 3..16,
// so categories 13 to 16 take the long-code path.
const std::array<std::uint8_t, 16> kCounts = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
const Bytes kSymbols = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct Code {
  std::uint32_t code, length;
};

std::vector<Code> canonical_codes(const std::array<std::uint8_t, 16>& counts, const Bytes& symbols) {
  std::vector<Code> codes(256);
  std::uint32_t code = 0, k = 0;
  for (std::uint32_t length = 1; length <= 16; ++length) {
    for (std::uint32_t i = 0; i < counts[length - 1]; ++i) codes[symbols[k++]] = {code++, length};
    code <<= 1;
  }
  return codes;
}

// MSB-first bit writer with JPEG byte stuffing.
struct BitWriter {
  Bytes out;
  std::uint64_t acc = 0;
  unsigned held = 0;
  bool stuff = true;
  void put(std::uint32_t value, unsigned n) {
    for (unsigned i = n; i-- > 0;) {
      acc = acc << 1 | ((value >> i) & 1);
      if (++held == 8) emit();
    }
  }
  void emit() {
    out.push_back(std::uint8_t(acc));
    if (stuff && out.back() == 0xFF) out.push_back(0);
    acc = 0;
    held = 0;
  }
  void flush_ones() {
    while (held) put(1, 1);
  }
};

// (category, extra bits) of a difference in T.81's coding; -32768 is category 16.
std::pair<unsigned, std::uint32_t> category_of(std::int32_t diff) {
  if (diff == 0) return {0, 0};
  if (diff == -32768) return {16, 0};
  const unsigned mag = unsigned(diff < 0 ? -diff : diff);
  unsigned ssss = 0;
  while ((1u << ssss) <= mag) ++ssss;
  const std::uint32_t bits = diff > 0 ? std::uint32_t(diff) : std::uint32_t(diff + (1 << ssss) - 1);
  return {ssss, bits};
}

std::int32_t wrap_diff(std::int32_t sample, std::int32_t pred) {
  std::int32_t d = (sample - pred) & 0xFFFF;
  return d >= 32768 ? d - 65536 : d;
}

struct Stream {
  std::uint32_t width = 0, height = 0, components = 1, precision = 16;
  std::uint8_t predictor = 1, point_transform = 0;
  std::uint32_t restart = 0;
  std::uint8_t restart_number = 0xD0;  // RSTn written at every restart; cycled when 0xD0
  bool cycle_restarts = true;
};

void put_u16(Bytes& b, std::uint32_t v) { b.insert(b.end(), {std::uint8_t(v >> 8), std::uint8_t(v)}); }

Bytes headers(const Stream& s, bool with_dht = true) {
  Bytes b = {0xFF, 0xD8};
  if (s.restart) {
    b.insert(b.end(), {0xFF, 0xDD, 0, 4});
    put_u16(b, s.restart);
  }
  if (with_dht) {
    b.insert(b.end(), {0xFF, 0xC4});
    put_u16(b, 2 + 17 + std::uint32_t(kSymbols.size()));
    b.push_back(0x00);
    b.insert(b.end(), kCounts.begin(), kCounts.end());
    b.insert(b.end(), kSymbols.begin(), kSymbols.end());
  }
  b.insert(b.end(), {0xFF, 0xC3});
  put_u16(b, 8 + 3 * s.components);
  b.push_back(std::uint8_t(s.precision));
  put_u16(b, s.height);
  put_u16(b, s.width);
  b.push_back(std::uint8_t(s.components));
  for (std::uint32_t c = 0; c < s.components; ++c) b.insert(b.end(), {std::uint8_t(c + 1), 0x11, 0});
  b.insert(b.end(), {0xFF, 0xDA});
  put_u16(b, 6 + 2 * s.components);
  b.push_back(std::uint8_t(s.components));
  for (std::uint32_t c = 0; c < s.components; ++c) b.insert(b.end(), {std::uint8_t(c + 1), 0x00});
  b.insert(b.end(), {s.predictor, 0, s.point_transform});
  return b;
}

// A lossless JPEG encoder for predictors 0 to 7 with restarts, mirroring the decoder's rules
// for the pixels after a restart.
Bytes encode(const Stream& s, const U16s& samples) {
  const auto codes = canonical_codes(kCounts, kSymbols);
  Bytes b = headers(s);
  BitWriter bw;
  const std::uint32_t w = s.width, cc = s.components;
  U16s v(samples.size());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::uint16_t(samples[i] >> s.point_transform);
  const std::int32_t initial = 1 << (s.precision - s.point_transform - 1);
  bool reset = true, first_line = true;
  std::uint32_t countdown = s.restart, rst = 0;
  for (std::uint32_t r = 0; r < s.height; ++r) {
    for (std::uint32_t x = 0; x < w; ++x) {
      if (s.restart && countdown == 0) {
        bw.flush_ones();
        bw.out.push_back(0xFF);
        bw.out.push_back(std::uint8_t(s.cycle_restarts ? 0xD0 + (rst++ & 7) : s.restart_number));
        reset = first_line = true;
        countdown = s.restart;
      }
      for (std::uint32_t c = 0; c < cc; ++c) {
        const std::size_t i = (std::size_t(r) * w + x) * cc + c;
        std::int32_t pred;
        const std::int32_t ra = x ? v[i - cc] : 0, rb = r ? v[i - w * cc] : 0,
                           rc = (x && r) ? v[i - w * cc - cc] : 0;
        if (reset) pred = initial;
        else if (first_line) pred = x ? ra : (r ? rb : initial);
        else if (s.predictor == 0) pred = 0;
        else if (x == 0) pred = rb;
        else {
          switch (s.predictor) {
            case 1: pred = ra; break;
            case 2: pred = rb; break;
            case 3: pred = rc; break;
            case 4: pred = ra + rb - rc; break;
            case 5: pred = ra + ((rb - rc) >> 1); break;
            case 6: pred = rb + ((ra - rc) >> 1); break;
            default: pred = (ra + rb) >> 1; break;
          }
        }
        auto [cat, bits] = category_of(wrap_diff(v[i], pred));
        bw.put(codes[cat].code, codes[cat].length);
        if (cat && cat < 16) bw.put(bits, cat);
      }
      reset = false;
      if (s.restart) --countdown;
    }
    first_line = false;
  }
  bw.flush_ones();
  b.insert(b.end(), bw.out.begin(), bw.out.end());
  b.insert(b.end(), {0xFF, 0xD9});
  return b;
}

U16s random_samples(std::size_t n, unsigned precision, unsigned point_transform, unsigned seed) {
  std::mt19937 rng(seed);
  U16s out(n);
  // Smooth rows with occasional jumps, so small and large categories both occur.
  std::uint32_t value = 1u << (precision - 1);
  for (auto& s : out) {
    value = (rng() % 8 == 0) ? rng() : value + (rng() % 64) - 32;
    s = std::uint16_t((value & ((1u << precision) - 1)) >> point_transform << point_transform);
  }
  return out;
}

TEST(Ljpeg, RoundTripsEveryPredictorWithRestarts) {
  for (std::uint8_t predictor = 0; predictor <= 7; ++predictor) {
    for (std::uint32_t components : {1u, 3u}) {
      for (std::uint32_t restart : {0u, 5u, 14u}) {
        for (std::uint32_t precision : {12u, 16u}) {
          Stream s{.width = 7, .height = 6, .components = components, .precision = precision,
                   .predictor = predictor, .restart = restart};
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
  Stream s{.width = 9, .height = 4, .precision = 14, .predictor = 4, .point_transform = 2,
           .restart = 4, .restart_number = 0xD5, .cycle_restarts = false};
  const U16s samples = random_samples(36, 14, 2, 3);
  auto image = tovira_raw::decode_ljpeg_frame(encode(s, samples), 1 << 20);
  ASSERT_TRUE(image.has_value()) << image.error().fmt();
  EXPECT_EQ(image->samples, samples);
  EXPECT_EQ(image->point_transform, 2);
  for (auto v : image->samples) EXPECT_EQ(v % 4, 0);
}

TEST(Ljpeg, FillBytesAndStrayMarkersBeforeTheScan) {
  Stream s{.width = 3, .height = 2, .precision = 12};
  const U16s samples = {1, 2, 3, 4000, 5, 6};
  Bytes b = encode(s, samples);
  // Garbage, fill bytes and a stray RST right after SOI; an APP segment too.
  b.insert(b.begin() + 2, {0x12, 0xFF, 0xFF, 0xD3, 0xFF, 0xE1, 0x00, 0x04, 0xAA, 0xBB});
  auto image = tovira_raw::decode_ljpeg_frame(b, 1 << 20);
  ASSERT_TRUE(image.has_value()) << image.error().fmt();
  EXPECT_EQ(image->samples, samples);
}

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
  const std::size_t sos = sof + 2 + 2 + 6 + 3;
  auto patched = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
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
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().fmt();
  }
  // A second DHT of the same number replaces the first; an AC table is skipped.
  Bytes b = {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 2 + 18 + 18};
  for (std::uint8_t cls : {std::uint8_t{0x10}, std::uint8_t{0x00}}) {
    b.push_back(cls);
    for (int i = 0; i < 16; ++i) b.push_back(i == 0 ? 1 : 0);
    b.push_back(cls ? 7 : 5);
  }
  b.insert(b.end(), {0xFF, 0xC4, 0x00, 2 + 18, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
  b.insert(b.end(), good.begin() + sof, good.end());
  auto frame = tovira_raw::parse_ljpeg_headers(b);
  ASSERT_TRUE(frame.has_value()) << frame.error().fmt();
  ASSERT_TRUE(frame->tables[0].has_value());
  EXPECT_EQ(frame->tables[0]->symbols, Bytes{9});
  EXPECT_FALSE(frame->tables[1].has_value());
  EXPECT_EQ(frame->entropy_start, b.size());
}

TEST(Ljpeg, ScanComponentOrder) {
  Stream s{.width = 2, .height = 2, .components = 2, .precision = 12};
  Bytes b = headers(s);
  const std::size_t sos = b.size() - 8;  // Ns byte
  std::swap(b[sos + 1], b[sos + 3]);
  auto r = tovira_raw::parse_ljpeg_headers(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), tovira_raw::ljpeg::corrupt("scan component order"));
}

TEST(Ljpeg, FrameChecks) {
  Stream s{.width = 4, .height = 3, .precision = 12};
  Bytes sub = headers(s);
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
  Bytes cut(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2));
  Stream restarts = s;
  restarts.restart = 40;
  Bytes no_rst = encode(restarts, samples);
  // Remove every restart marker: the decoder then cannot find the second interval.
  for (std::size_t i = headers(restarts).size(); i + 1 < no_rst.size();)
    if (no_rst[i] == 0xFF && no_rst[i + 1] >= 0xD0 && no_rst[i + 1] <= 0xD7)
      no_rst.erase(no_rst.begin() + std::ptrdiff_t(i), no_rst.begin() + std::ptrdiff_t(i) + 2);
    else
      ++i;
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
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
}

// Selection value 8: little-endian 32-bit words read from their top bit, two running values.
Bytes encode_selection8(std::uint32_t width, std::uint32_t height, const U16s& samples) {
  const auto codes = canonical_codes(kCounts, kSymbols);
  Bytes b = headers(Stream{.width = width, .height = height, .precision = 16, .predictor = 8});
  BitWriter bw;
  bw.stuff = false;
  for (std::uint32_t r = 0; r < height; ++r) {
    std::int32_t running[2] = {32768, 32768};
    for (std::uint32_t x = 0; x < width; x += 2) {
      std::pair<unsigned, std::uint32_t> cat[2];
      for (int k = 0; k < 2; ++k) {
        const std::int32_t s = samples[r * width + x + k];
        cat[k] = category_of(wrap_diff(s, running[k] & 0xFFFF));
        running[k] = s;
        bw.put(codes[cat[k].first].code, codes[cat[k].first].length);
      }
      for (int k = 0; k < 2; ++k) {
        if (cat[k].first == 16) bw.put(0, 16);
        else if (cat[k].first) bw.put(cat[k].second, cat[k].first);
      }
    }
  }
  bw.flush_ones();
  while (bw.out.size() % 4) bw.out.push_back(0);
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

  auto empty = tovira_raw::decode_ljpeg_frame(encode_selection8(8, 0, {}), 1 << 20);
  ASSERT_TRUE(empty.has_value()) << empty.error().fmt();
  EXPECT_TRUE(empty->samples.empty());

  Bytes cut = encode_selection8(8, 5, samples);
  cut.resize(cut.size() - 16);
  auto r = tovira_raw::decode_ljpeg_frame(cut, 1 << 20);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), tovira_raw::ljpeg::corrupt("entropy data exhausted"));
}

TEST(Ljpeg, ReadBeU16) {
  const Bytes b = {0x12, 0x34, 0x56};
  EXPECT_EQ(tovira_raw::ljpeg::read_be_u16(b, 1).value(), 0x3456);
  EXPECT_EQ(tovira_raw::ljpeg::read_be_u16(b, 2).error().fmt(),
            "corrupt raw data: lossless JPEG: truncated header");
  EXPECT_FALSE(tovira_raw::ljpeg::read_be_u16(b, 9).has_value());
}

}  // namespace
