// tovira/raw/tests/subsampled_test_encoder.h -- lossless JPEG frames with a 2 x 1 or 2 x 2
// sampled luma and two chroma components for the tests, written from the differences in MCU
// order or from three planes under Canon or plane prediction.
#pragma once

#include <cstdint>
#include <vector>

#include "ljpeg_test_encoder.h"

namespace subsampled_fixture {

using ljpeg_fixture::Bytes;
using ljpeg_fixture::U16s;

// encode_planes works in whole MCUs, so it needs an even width and a height that is a multiple of
// v. A nonzero luma_sampling is written as it stands and may disagree with v.
struct Frame {
  std::uint32_t width = 0, height = 0, v = 1, precision = 15;
  std::uint8_t luma_sampling = 0;  // 0: 0x20 | v
  std::uint8_t chroma_sampling = 0x11;
  std::uint8_t predictor = 1, point_transform = 0;
  std::uint32_t restart = 0;
};

inline Bytes headers(const Frame& f) {
  using ljpeg_fixture::put_u16;
  Bytes b = {0xFF, 0xD8};
  if (f.restart) {
    b.insert(b.end(), {0xFF, 0xDD, 0, 4});
    put_u16(b, f.restart);
  }
  b.insert(b.end(), {0xFF, 0xC4});
  // The length counts its own two bytes, the table id, the 16 code counts and the symbols.
  put_u16(b, 2 + 17 + std::uint32_t(ljpeg_fixture::kSymbols.size()));
  b.push_back(0x00);
  b.insert(b.end(), ljpeg_fixture::kCounts.begin(), ljpeg_fixture::kCounts.end());
  b.insert(b.end(), ljpeg_fixture::kSymbols.begin(), ljpeg_fixture::kSymbols.end());
  b.insert(b.end(), {0xFF, 0xC3});
  put_u16(b, 8 + 9);
  b.push_back(std::uint8_t(f.precision));
  put_u16(b, f.height);
  put_u16(b, f.width);
  b.push_back(3);
  const std::uint8_t luma = f.luma_sampling ? f.luma_sampling : std::uint8_t(0x20 | f.v);
  b.insert(b.end(), {1, luma, 0, 2, f.chroma_sampling, 0, 3, f.chroma_sampling, 0});
  b.insert(b.end(), {0xFF, 0xDA});
  put_u16(b, 6 + 6);
  b.insert(b.end(), {3, 1, 0, 2, 0, 3, 0});
  b.insert(b.end(), {f.predictor, 0, f.point_transform});
  return b;
}

// The frame holding these differences in decode order, then EOI.
inline Bytes encode_diffs(const Frame& f, const std::vector<std::int32_t>& diffs) {
  const auto codes = ljpeg_fixture::canonical_codes(ljpeg_fixture::kCounts, ljpeg_fixture::kSymbols);
  Bytes b = headers(f);
  ljpeg_fixture::BitWriter bw;
  for (std::int32_t d : diffs) {
    auto [cat, bits] = ljpeg_fixture::category_of(d);
    bw.put(codes[cat].code, codes[cat].length);
    // Category 0 is a zero difference and category 16 stands for a single value, so neither is
    // followed by extra bits.
    if (cat && cat < 16) bw.put(bits, cat);
  }
  bw.flush_ones();
  b.insert(b.end(), bw.out.begin(), bw.out.end());
  b.insert(b.end(), {0xFF, 0xD9});
  return b;
}

// Planes: luma width x height, chroma (width / 2) x (height / v) each.
inline Bytes encode_planes(const Frame& f, const U16s& luma, const U16s& cb, const U16s& cr,
                           bool canon_prediction) {
  const std::uint32_t w = f.width, v = f.v, cw = w / 2, ch = f.height / v;
  // Half the range left after the point transform: 1 << 14 = 16384 for precision 15.
  const std::int32_t initial = 1 << (f.precision - f.point_transform - 1);
  const U16s* planes[3] = {&luma, &cb, &cr};
  std::int32_t last[3] = {initial, initial, initial}, row_start[3] = {initial, initial, initial};
  std::vector<std::int32_t> diffs;
  for (std::uint32_t r = 0; r < ch; ++r)
    for (std::uint32_t m = 0; m < cw; ++m)
      for (std::uint32_t k = 0; k < 2 * v + 2; ++k) {
        // An MCU is 2 v luma samples, then Cb, then Cr. With v = 2, k = 0 to 3 is luma, 4 is Cb
        // and 5 is Cr; k = 3 of MCU 1 in the first row lands on x = 3, y = 1.
        const std::uint32_t c = k < 2 * v ? 0 : k - 2 * v + 1;
        const std::uint32_t x = c ? m : 2 * m + k % 2, y = c ? r : v * r + k / 2, pw = c ? cw : w;
        const U16s& p = *planes[c];
        const std::int32_t s = p[std::size_t(y) * pw + x] >> f.point_transform;
        auto at = [&](std::uint32_t yy, std::uint32_t xx) {
          return std::int32_t(p[std::size_t(yy) * pw + xx] >> f.point_transform);
        };
        std::int32_t pred;
        const bool first = m == 0 && (c != 0 || k == 0);
        // With canon_prediction the previous sample of the component in decode order predicts, so
        // for v = 2 the lower left luma follows the upper right one; an MCU row starts from the
        // first sample of the row before. Otherwise the left neighbour predicts, and in column 0 a
        // sample above: v rows up for the top luma row of an MCU, else one.
        if (canon_prediction) pred = first ? row_start[c] : last[c];
        else if (x > 0) pred = at(y, x - 1);
        else if (c == 0 && k < 2 && r > 0) pred = at(y - v, 0);
        else if (y > 0) pred = at(y - 1, 0);
        else pred = initial;
        // Saved after the prediction is made, which still needs the value of the previous MCU row.
        if (first) row_start[c] = s;
        last[c] = s;
        diffs.push_back(ljpeg_fixture::wrap_diff(s, pred));
      }
  return encode_diffs(f, diffs);
}

}  // namespace subsampled_fixture
