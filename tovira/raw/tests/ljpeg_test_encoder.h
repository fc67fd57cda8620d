// tovira/raw/tests/ljpeg_test_encoder.h -- a small lossless JPEG encoder for the tests: one DC
// table holding every category 0 to 16 (categories 13 to 16 with codes longer than 12 bits),
// predictors 0 to 7, several components, point transform and restart intervals.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace ljpeg_fixture {

using Bytes = std::vector<std::uint8_t>;
using U16s = std::vector<std::uint16_t>;

// A DC table with every category 0 to 16: three 2-bit codes, then one code per length 3..16,
// so categories 13 to 16 take the long-code path.
inline const std::array<std::uint8_t, 16> kCounts = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
// The symbols are in category order, so categories 0 to 2 get 2-bit codes and each category c from
// 3 up gets a code of c bits. There are 17 symbols, the sum of kCounts, and both must change
// together.
inline const Bytes kSymbols = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The code sits in the low `length` bits. A length of 0 means that the symbol has no code.
struct Code {
  std::uint32_t code, length;
};

// Assigns codes in increasing order within a length and appends a zero bit when moving to the
// next. With kCounts the 2-bit codes are 00, 01 and 10; the counter then stands at 3 and is
// doubled to 110 for category 3. The result is indexed by symbol, not by position.
inline std::vector<Code> canonical_codes(const std::array<std::uint8_t, 16>& counts, const Bytes& symbols) {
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
  // Writes the low n bits, highest first; bits above n are ignored and n = 0 writes nothing.
  void put(std::uint32_t value, unsigned n) {
    for (unsigned i = n; i-- > 0;) {
      acc = acc << 1 | ((value >> i) & 1);
      if (++held == 8) emit();
    }
  }
  void emit() {
    out.push_back(std::uint8_t(acc));
    // A zero after 0xFF tells coded data from a marker. Markers are pushed straight into out so
    // that they do not get one.
    if (stuff && out.back() == 0xFF) out.push_back(0);
    acc = 0;
    held = 0;
  }
  // Fills a started byte with one bits and adds nothing when the writer is already at a byte
  // boundary.
  void flush_ones() {
    while (held) put(1, 1);
  }
};

// (category, extra bits) of a difference in T.81's coding; -32768 is category 16.
inline std::pair<unsigned, std::uint32_t> category_of(std::int32_t diff) {
  if (diff == 0) return {0, 0};
  if (diff == -32768) return {16, 0};
  const unsigned mag = unsigned(diff < 0 ? -diff : diff);
  unsigned ssss = 0;
  while ((1u << ssss) <= mag) ++ssss;
  const std::uint32_t bits = diff > 0 ? std::uint32_t(diff) : std::uint32_t(diff + (1 << ssss) - 1);
  return {ssss, bits};
}

// Reduces the difference modulo 65536 to -32768..32767, so a sample of 65535 predicted as 0 is
// coded as -1. Predictions outside the 16-bit range are covered by this too.
inline std::int32_t wrap_diff(std::int32_t sample, std::int32_t pred) {
  std::int32_t d = (sample - pred) & 0xFFFF;
  return d >= 32768 ? d - 65536 : d;
}

struct Stream {
  std::uint32_t width = 0, height = 0, components = 1, precision = 16;
  std::uint8_t predictor = 1, point_transform = 0;
  // Counted in pixels, each with all its components; 0 turns restarts off.
  std::uint32_t restart = 0;
  std::uint8_t restart_number = 0xD0;  // RSTn written at every restart; cycled when 0xD0
  // While this is true the markers run from 0xD0 to 0xD7 and round again, and restart_number is
  // not read.
  bool cycle_restarts = true;
};

inline void put_u16(Bytes& b, std::uint32_t v) { b.insert(b.end(), {std::uint8_t(v >> 8), std::uint8_t(v)}); }

// Writes SOI, DRI if there are restarts, DHT, SOF3 and SOS, and stops where entropy data would
// begin. Tests patch this by offset: without DRI, SOF3 starts at byte 40.
inline Bytes headers(const Stream& s, bool with_dht = true) {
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
inline Bytes encode(const Stream& s, const U16s& samples) {
  const auto codes = canonical_codes(kCounts, kSymbols);
  Bytes b = headers(s);
  BitWriter bw;
  const std::uint32_t w = s.width, cc = s.components;
  U16s v(samples.size());
  // Prediction and coding work on the shifted values, so the starting prediction below loses the
  // same bits: precision 14 with point transform 2 starts at 2048.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::uint16_t(samples[i] >> s.point_transform);
  const std::int32_t initial = 1 << (s.precision - s.point_transform - 1);
  bool reset = true, first_line = true;
  std::uint32_t countdown = s.restart, rst = 0;
  for (std::uint32_t r = 0; r < s.height; ++r) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Testing before a pixel is coded avoids a marker after the last one: 42 pixels at interval
      // 14 get markers before pixels 14 and 28 only.
      if (s.restart && countdown == 0) {
        // The marker has to start on a byte boundary.
        bw.flush_ones();
        bw.out.push_back(0xFF);
        bw.out.push_back(std::uint8_t(s.cycle_restarts ? 0xD0 + (rst++ & 7) : s.restart_number));
        reset = first_line = true;
        countdown = s.restart;
      }
      for (std::uint32_t c = 0; c < cc; ++c) {
        const std::size_t i = (std::size_t(r) * w + x) * cc + c;
        std::int32_t pred;
        // Neighbours outside the image read as 0, which keeps the indices in bounds; the branches
        // below do not use such a value as a real neighbour.
        const std::int32_t ra = x ? v[i - cc] : 0, rb = r ? v[i - w * cc] : 0,
                           rc = (x && r) ? v[i - w * cc - cc] : 0;
        // Holds for every component of the first pixel, because reset is cleared only after the
        // component loop. The rest of that row then predicts from the left, whatever the
        // predictor.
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
        // Categories 0 and 16 each stand for a single difference and carry no extra bits.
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

}  // namespace ljpeg_fixture
