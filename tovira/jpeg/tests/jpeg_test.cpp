/*
 * Checks the JPEG decoder against libjpeg-turbo's output, against slow versions of its rules
 * written out here, and against numbers worked out by hand. Whole-file tests take a stream from
 * the fixtures, often cut, patched or spliced, pass it through decode, and look at the samples,
 * the incomplete flag or the error text. Reconstruction tests skip entropy decoding: frame_of
 * builds a frame with zero coefficients, the test writes some in, and reconstruct turns them into
 * samples. Entropy tests step a fast and a plain reader over the same bytes and compare after
 * every read or block. Random data comes from fixed seeds, so runs are repeatable.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "fixtures.h"
#include "tovira/jpeg/entropy.h"
#include "tovira/jpeg/jpeg.h"

namespace tovira_jpeg {
namespace {

using fixtures::Buffer;

// Both limits lie far above what the images here need, so a limit error appears only in the test
// that passes smaller ones itself.
constexpr std::uint64_t kMaxPixels = 1u << 26;
constexpr std::uint64_t kMaxAlloc = 1u << 30;

// By default no Adobe transform is reported to the decoder; the CMYK and YCCK test passes one
// explicitly.
Result<Decoded> decode(const Buffer& b, bool adobe_known = false, std::uint8_t adobe = 0) {
  return decode_jpeg_stream(b, kMaxPixels, kMaxAlloc, adobe_known, adobe);
}

struct Diff {
  int max = 0;
  double mean = 0;
};

Diff compare(const Buffer& a, const Buffer& b) {
  Diff d;
  // Buffers of different size get 1000, more than two bytes can ever differ by, so every threshold
  // fails and the loop below never reads past the end of b.
  if (a.size() != b.size()) return {1000, 1000};
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const int e = std::abs(int(a[i]) - int(b[i]));
    d.max = std::max(d.max, e);
    sum += e;
  }
  // Two empty buffers count as equal instead of dividing zero by zero.
  d.mean = a.empty() ? 0 : sum / double(a.size());
  return d;
}

// Returns the offset of the 0xFF, or b.size() if there is no match, which callers use as the end
// of a loop. It compares bytes and does not follow segment lengths. To find the next match, pass
// the last result plus 2.
std::size_t find_marker(const Buffer& b, std::uint8_t m, std::size_t from = 0) {
  for (std::size_t i = from; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == m) return i;
  return b.size();
}

// The file without its segments of one marker code.
Buffer without(const Buffer& b, std::uint8_t marker) {
  // The two bytes of the start marker have no length, so they are copied as they are and the walk
  // begins after them.
  Buffer out(b.begin(), b.begin() + 2);
  std::size_t p = 2;
  // The walk stops at the start of scan (0xDA), because entropy-coded data follows it that has no
  // length to skip by. Everything from there on is copied unchanged.
  while (p + 4 <= b.size() && b[p] == 0xFF && b[p + 1] != 0xDA) {
    // The length field counts itself but not the marker, so a length of 67 means 69 bytes from p
    // to the next segment.
    const std::size_t end = p + 2 + (std::size_t(b[p + 2]) << 8 | b[p + 3]);
    if (b[p + 1] != marker) out.insert(out.end(), b.begin() + std::ptrdiff_t(p), b.begin() + std::ptrdiff_t(end));
    p = end;
  }
  out.insert(out.end(), b.begin() + std::ptrdiff_t(p), b.end());
  return out;
}

TEST(JpegDecoder, MatchesLibjpegTurboAcrossCodingsSamplingsAndRestarts) {
  struct Case {
    const char* name;
    int components, h0, v0;
    bool progressive, arithmetic;
    unsigned restart;
  } cases[] = {
      {"grey baseline", 1, 1, 1, false, false, 0},
      {"grey progressive", 1, 1, 1, true, false, 0},
      {"grey arithmetic", 1, 1, 1, false, true, 0},
      {"grey arithmetic progressive", 1, 1, 1, true, true, 5},
      {"4:4:4 baseline", 3, 1, 1, false, false, 0},
      {"4:2:0 baseline restarts", 3, 2, 2, false, false, 3},
      {"4:2:2 progressive", 3, 2, 1, true, false, 0},
      {"4:4:0 baseline", 3, 1, 2, false, false, 0},
      {"4:2:0 progressive restarts", 3, 2, 2, true, false, 2},
      {"4:4:4 arithmetic", 3, 1, 1, false, true, 0},
      {"4:2:0 arithmetic restarts", 3, 2, 2, false, true, 4},
      {"4:2:2 arithmetic progressive", 3, 2, 1, true, true, 0},
      {"4:4:0 arithmetic progressive restarts", 3, 1, 2, true, true, 3},
      {"4:2:0 arithmetic progressive", 3, 2, 2, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::Spec s;
    s.components = c.components;
    // RGB input is stored as YCbCr by libjpeg's defaults, so the three-component cases exercise
    // colour conversion as well as the coding.
    s.in = c.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    s.h0 = c.h0;
    s.v0 = c.v0;
    s.progressive = c.progressive;
    s.arithmetic = c.arithmetic;
    s.restart = c.restart;
    const Buffer file = fixtures::encode(s);
    auto r = decode(file);
    // ASSERT stops here because r has no value to read after a failure.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->width, s.width);
    EXPECT_EQ(r->height, s.height);
    EXPECT_EQ(r->components, c.components);
    EXPECT_FALSE(r->incomplete);
    ASSERT_EQ(r->samples.type, Samples::Type::U8);
    const Diff d = compare(r->samples.u8, fixtures::reference(file));
    const bool subsampled = c.h0 * c.v0 > 1;
    // The two decoders round differently, and every stage adds to that: grey passes only the
    // inverse transform, colour adds the conversion, and subsampled chroma adds interpolation.
    EXPECT_LE(d.max, c.components == 1 ? 1 : subsampled ? 3 : 2);
    // The mean catches a steady shift that the maximum would let through: samples that are all one
    // too high have a maximum of 1 but a mean of 1.0.
    EXPECT_LT(d.mean, 0.5);
  }
}

TEST(JpegDecoder, AdobeCmykAndYcckFollowTheTransform) {
  // libjpeg-turbo stores CMYK as given and writes YCCK with the Adobe transform 2.
  fixtures::Spec s;
  s.components = 4;
  s.in = JCS_CMYK;
  s.adobe = true;
  for (bool ycck : {false, true}) {
    SCOPED_TRACE(ycck ? "YCCK" : "CMYK");
    // This file holds plain CMYK. For the YCCK round it is replaced below, since fixtures::encode
    // has no way to choose the stored colour space.
    Buffer file = fixtures::encode(s);
    if (ycck) {
      // Re-encode through libjpeg's YCCK path.
      jpeg_compress_struct c;
      jpeg_error_mgr err;
      c.err = jpeg_std_error(&err);
      jpeg_create_compress(&c);
      unsigned char* out = nullptr;
      unsigned long size = 0;
      jpeg_mem_dest(&c, &out, &size);
      c.image_width = s.width;
      c.image_height = s.height;
      c.input_components = 4;
      c.in_color_space = JCS_CMYK;
      jpeg_set_defaults(&c);
      // The defaults keep CMYK input as CMYK, so the stored colour space has to be changed after
      // them. libjpeg's YCCK setup also samples the first and fourth components 2x2, so this round
      // covers subsampling with four components.
      jpeg_set_colorspace(&c, JCS_YCCK);
      jpeg_set_quality(&c, 90, TRUE);
      // Arithmetic coding makes this round cover that entropy coder with four components too; it
      // has to be chosen before jpeg_start_compress.
      c.arith_code = TRUE;
      jpeg_start_compress(&c, TRUE);
      const Buffer px = fixtures::pattern(s.width, s.height, 4);
      while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(px.data() + std::size_t(c.next_scanline) * s.width * 4);
        jpeg_write_scanlines(&c, &row, 1);
      }
      jpeg_finish_compress(&c);
      jpeg_destroy_compress(&c);
      // The bytes are copied before the library's malloc buffer is freed.
      file.assign(out, out + size);
      std::free(out);
    }
    auto r = decode(file, true, ycck ? 2 : 0);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->components, 4);
    // Our decoder returns four components inverted against the CMYK libjpeg-turbo gives back.
    Buffer inverted = fixtures::reference(file);
    for (auto& v : inverted) v = std::uint8_t(255 - v);
    const Diff d = compare(r->samples.u8, inverted);
    EXPECT_LE(d.max, 2);
    EXPECT_LT(d.mean, 0.5);
  }
}

Frame frame_of(std::uint32_t w, std::uint32_t h, std::vector<std::array<std::uint8_t, 2>> comps,
               std::uint8_t precision = 8) {
  // Lays out a frame header payload: precision, height, width and component count, then three
  // bytes per component. In hv the high nibble is the horizontal factor and the low one the
  // vertical, so 0x21 means 2x1.
  Buffer p{precision, std::uint8_t(h >> 8), std::uint8_t(h), std::uint8_t(w >> 8),
           std::uint8_t(w), std::uint8_t(comps.size())};
  for (auto [id, hv] : comps) {
    p.push_back(id);
    p.push_back(hv);
    // All components select quantization table 0, so the tests need to fill just that slot.
    p.push_back(0);
  }
  auto f = parse_frame_header(0xC0, p, {kMaxPixels, kMaxAlloc});
  // EXPECT is used because the ASSERT macros return without a value and do not compile in a
  // function that returns one.
  EXPECT_TRUE(f) << f.error().message;
  return std::move(*f);
}

// With quantization values of 1, coefficients reach the inverse transform unchanged, and a DC
// value shifts its whole block by an eighth of itself. Tables 1 to 3 stay undefined.
std::array<QuantTable, 4> unit_tables() {
  std::array<QuantTable, 4> t{};
  t[0].values.fill(1);
  t[0].defined = true;
  return t;
}

TEST(JpegReconstruction, FlatBlocksAndOutputRounding) {
  Frame grey = frame_of(16, 16, {{1, 0x11}});
  auto out = reconstruct(grey, unit_tables(), false, 0);
  ASSERT_TRUE(out);
  // Without coefficients every sample sits at the centre of the 8-bit range.
  EXPECT_TRUE(std::all_of(out->u8.begin(), out->u8.end(), [](auto v) { return v == 128; }));
  // DC -4 with q 1 lands exactly half-way: 127.5 rounds up.
  grey.components[0].coefficients[0] = -4;
  out = reconstruct(grey, unit_tables(), false, 0);
  EXPECT_EQ(out->u8[0], 128);

  EXPECT_EQ(output_u8(127.5f), 128);
  EXPECT_EQ(output_u8(127.49f), 127);
  EXPECT_EQ(output_u8(254.6f), 255);
  EXPECT_EQ(output_u8(255.0f), 255);
  EXPECT_EQ(output_u16(4095.0f), 65535);
  // The 12-bit range is stretched by 65535 / 4095 and not shifted by four bits: 2048 gives 32775.5
  // and rounds to 32776, where a shift would give 32768, and 4095 reaches the full 65535.
  EXPECT_EQ(output_u16(2048.0f), 32776);
  EXPECT_EQ(output_u16(0.0f), 0);

  Frame twelve = frame_of(8, 8, {{1, 0x11}}, 12);
  out = reconstruct(twelve, unit_tables(), false, 0);
  ASSERT_EQ(out->type, Samples::Type::U16);
  EXPECT_EQ(out->u16[0], 32776);
  twelve.components[0].coefficients[0] = 16376;  // 2047 above the centre
  out = reconstruct(twelve, unit_tables(), false, 0);
  // 16376 / 8 = 2047, and 2048 + 2047 = 4095, the top of the range. The last sample is read to
  // show that the DC value reaches the whole block.
  EXPECT_EQ(out->u16[63], 65535);
}

TEST(JpegReconstruction, SubsampledChromaIsInterpolatedBetweenSamples) {
  // The arguments are the output size, the component's factor, the largest factor and the
  // component's own size. Column x lies at (x + 0.5) / 2 - 0.5 in the component: column 1 at 0.25
  // and column 2 at 0.75, while column 0 would fall at -0.25 and is held at 0.
  const auto map = sample_map(32, 1, 2, 16);
  EXPECT_EQ(map[0].i0, 0u);
  EXPECT_EQ(map[0].f, 0.0f);  // the first column copies sample 0
  EXPECT_EQ(map[1].i0, 0u);
  EXPECT_EQ(map[1].i1, 1u);
  EXPECT_EQ(map[1].f, 0.25f);
  EXPECT_EQ(map[2].f, 0.75f);
  EXPECT_EQ(map[31].i0, 15u);  // an even width's last column copies the last sample
  EXPECT_EQ(map[31].i1, 15u);
  // A component with the largest factor maps one to one, with no blending.
  const auto full = sample_map(5, 2, 2, 5);
  for (std::uint64_t x = 0; x < 5; ++x) {
    EXPECT_EQ(full[x].i0, x);
    EXPECT_EQ(full[x].f, 0.0f);
  }

  // "R", "G", "B" identifiers: no conversion, so the chroma planes come out as interpolated.
  Frame f = frame_of(32, 16, {{'R', 0x22}, {'G', 0x11}, {'B', 0x11}});
  // At 1x1 against 2x2 this plane is 16x8 samples, two blocks side by side, so its one vertical
  // edge lies between samples 7 and 8.
  auto& g = f.components[1];
  g.block(0, 0)[0] = -224;  // 100
  g.block(1, 0)[0] = 576;   // 200
  auto out = reconstruct(f, unit_tables(), false, 0);
  ASSERT_TRUE(out);
  // Reads the second of three interleaved channels in a 32-pixel row.
  auto at = [&](int x, int y) { return int(out->u8[(std::size_t(y) * 32 + x) * 3 + 1]); };
  EXPECT_EQ(at(0, 0), 100);
  EXPECT_EQ(at(14, 3), 100);
  // Column 15 lies at 7.25, so it takes a quarter of the step from 100 to 200; column 16 lies at
  // 7.75 and takes three quarters. Columns 14 and 17 fall between two equal samples.
  EXPECT_EQ(at(15, 3), 125);
  EXPECT_EQ(at(16, 3), 175);
  EXPECT_EQ(at(17, 3), 200);
  EXPECT_EQ(at(31, 15), 200);
  // The first component has no coefficients and stays at 128, which shows that no colour
  // conversion mixed the planes.
  EXPECT_EQ(out->u8[0], 128);
}

// Covers which of two hints decides. With no known Adobe transform the identifiers do: 1, 2, 3 are
// converted and R, G, B are not. A known transform of 0 turns conversion off for 1, 2, 3, while a
// transform of 1 still leaves R, G, B unconverted.
TEST(JpegReconstruction, ColourConversionChoice) {
  // Flat planes: Y 128 + 40, Cb 128, Cr 128 + 16 (DC values with q 1 are 8x the offset).
  struct Case {
    std::uint8_t id0, id1, id2;
    bool adobe_known;
    std::uint8_t adobe;
    bool converted;
  } cases[] = {{1, 2, 3, false, 0, true},  {'R', 'G', 'B', false, 0, false},
               {1, 2, 3, true, 0, false},  {'R', 'G', 'B', true, 1, false},
               {1, 2, 3, true, 1, true}};
  for (const Case& c : cases) {
    Frame f = frame_of(8, 8, {{c.id0, 0x11}, {c.id1, 0x11}, {c.id2, 0x11}});
    // 320 / 8 = 40 puts the first plane at 168, and 128 / 8 = 16 puts the third at 144. The second
    // stays at 128, so the blue result equals the first plane.
    f.components[0].coefficients[0] = 320;
    f.components[2].coefficients[0] = 128;
    auto out = reconstruct(f, unit_tables(), c.adobe_known, c.adobe);
    ASSERT_TRUE(out);
    if (c.converted) {
      EXPECT_EQ(out->u8[0], 168 + 22);  // 168 + 1.402 x 16 = 190.4
      EXPECT_EQ(out->u8[1], 157);       // 168 - 0.714136 x 16 = 156.57
      EXPECT_EQ(out->u8[2], 168);
    } else {
      EXPECT_EQ(out->u8[0], 168);
      EXPECT_EQ(out->u8[1], 128);
      EXPECT_EQ(out->u8[2], 144);
    }
  }
  for (int transform : {0, 2}) {
    Frame f = frame_of(8, 8, {{1, 0x11}, {2, 0x11}, {3, 0x11}, {4, 0x11}});
    f.components[0].coefficients[0] = 320;
    // 400 / 8 = 50, so the fourth plane is 128 + 50 = 178.
    f.components[3].coefficients[0] = 400;  // K 178
    auto out = reconstruct(f, unit_tables(), true, std::uint8_t(transform));
    ASSERT_TRUE(out);
    // With transform 2 the first three planes go through the colour conversion, where neutral
    // chroma leaves 168, and only the fourth is inverted: 255 - 178 = 77. With transform 0 all
    // four are inverted: 255 - 168 = 87 and 255 - 128 = 127.
    if (transform == 2) {
      EXPECT_EQ(out->u8[0], 168);
      EXPECT_EQ(out->u8[3], 77);
    } else {
      EXPECT_EQ(out->u8[0], 87);
      EXPECT_EQ(out->u8[1], 127);
      EXPECT_EQ(out->u8[3], 77);
    }
  }
}

// Reconstruction written out value by value, as the rules state it: the reference for the
// vector code.
Samples reference_reconstruct(const Frame& f, const QuantTable& q, bool convert) {
  // The results are compared with the vector code for equality, not within a tolerance, so the
  // constants, the order of the float operations and the shortcuts below all matter. A rearranged
  // sum can round differently.
  const bool twelve = f.precision == 12;
  const float max = twelve ? 4095.0f : 255.0f, centre = twelve ? 2048.0f : 128.0f;
  float t[8][8];
  for (int x = 0; x < 8; ++x) {
    // The transform's basis: t[x][u] is half the cosine for frequency u at sample x, and the
    // constant term is the square root of 1/8. Applied along both axes, that term gives the factor
    // 1/8 for DC.
    t[x][0] = 0.35355338f;
    for (int u = 1; u < 8; ++u)
      t[x][u] = 0.5f * std::cos(float((2 * x + 1) * u) * 3.1415927f * 0.0625f);
  }
  const auto clamp = [&](float v) { return std::min(std::max(v, 0.0f), max); };
  std::vector<std::vector<float>> planes;
  for (const Component& c : f.components) {
    // The planes cover whole blocks, so rows are blocks_w x 8 samples long even where the
    // component itself is narrower.
    const std::size_t stride = c.blocks_w * 8;
    std::vector<float> plane(stride * c.blocks_h * 8);
    for (std::uint64_t by = 0; by < c.blocks_h; ++by)
      for (std::uint64_t bx = 0; bx < c.blocks_w; ++bx) {
        const std::int32_t* coef = c.coefficients.data() + (bx + by * c.blocks_w) * 64;
        float* out = plane.data() + by * 8 * stride + bx * 8;
        // A block with only a DC value is computed once and copied. This is a rule of its own,
        // since the product here may round differently from the general sums below.
        if (std::all_of(coef + 1, coef + 64, [](std::int32_t v) { return v == 0; })) {
          const float v = clamp(float(coef[0]) * float(q.values[0]) * 0.35355338f * 0.35355338f +
                                centre);
          for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) out[y * stride + x] = v;
          continue;
        }
        float F[8][8] = {};
        // Coefficients and quantization values are both stored in zigzag order; kZigzag gives the
        // row-major place, which is split into row and column.
        for (int k = 0; k < 64; ++k)
          if (coef[k] != 0) F[kZigzag[k] / 8][kZigzag[k] % 8] = float(q.values[k]) * float(coef[k]);
        float R[8][8] = {};
        // First pass: each row of frequencies becomes a row over x. The second pass below combines
        // these rows over v for each sample.
        for (int v = 0; v < 8; ++v)
          for (int x = 0; x < 8; ++x)
            for (int u = 0; u < 8; ++u)
              if (F[v][u] != 0) R[v][x] += F[v][u] * t[x][u];
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x) {
            float sum = 0;
            for (int v = 0; v < 8; ++v)
              if (std::any_of(F[v], F[v] + 8, [](float e) { return e != 0; }))
                sum += R[v][x] * t[y][v];
            // Samples are clamped here, before interpolation, so a chroma sample beyond the range
            // does not pull its neighbours with it.
            out[y * stride + x] = clamp(sum + centre);
          }
      }
    planes.push_back(std::move(plane));
  }
  const std::size_t nf = f.components.size();
  Samples out;
  out.type = twelve ? Samples::Type::U16 : Samples::Type::U8;
  // One map per component and axis gives, for each output column or row, the two samples to blend
  // and the weight of the second.
  std::vector<std::vector<MapEntry>> cols, rows;
  for (const Component& c : f.components) {
    cols.push_back(sample_map(f.width, c.h, f.hmax, c.width));
    rows.push_back(sample_map(f.height, c.v, f.vmax, c.height));
  }
  for (std::uint64_t y = 0; y < f.height; ++y)
    for (std::uint64_t x = 0; x < f.width; ++x) {
      float v[4];
      for (std::size_t c = 0; c < nf; ++c) {
        const float* p = planes[c].data();
        const std::size_t stride = f.components[c].blocks_w * 8;
        const MapEntry& cx = cols[c][x];
        const MapEntry& ry = rows[c][y];
        const float* r0 = p + ry.i0 * stride;
        const float* r1 = p + ry.i1 * stride;
        // Blends along the row first, on both source rows, and then between the two rows; the
        // other order could round differently.
        const float top = r0[cx.i0] + (r0[cx.i1] - r0[cx.i0]) * cx.f;
        const float bottom = r1[cx.i0] + (r1[cx.i1] - r1[cx.i0]) * cx.f;
        v[c] = top + (bottom - top) * ry.f;
      }
      if (convert) {
        // Only the chroma values are taken relative to the centre; the luma value keeps its
        // offset.
        const float yy = v[0], cb = v[1] - centre, cr = v[2] - centre;
        v[0] = yy + 1.402f * cr;
        v[1] = yy - 0.344136f * cb - 0.714136f * cr;
        v[2] = yy + 1.772f * cb;
        // The first three channels come out of the conversion as they should be returned, so only
        // the fourth is inverted.
        if (nf == 4) v[3] = max - v[3];
      }
      for (std::size_t c = 0; c < nf; ++c) {
        if (twelve)
          out.u16.push_back(output_u16(clamp(v[c])));
        else
          out.u8.push_back(output_u8(clamp(v[c])));
      }
    }
  return out;
}

// The sizes are not multiples of 8 and most are odd, so row ends and partial blocks are covered.
// The factors include doubling along either axis or both, and one case with a 4:1 and a 2:1
// component together.
TEST(JpegReconstruction, VectorCodeMatchesTheValueByValueRules) {
  struct Case {
    std::uint32_t w, h;
    std::vector<std::array<std::uint8_t, 2>> comps;
    std::uint8_t precision;
  } cases[] = {
      {61, 45, {{1, 0x22}, {2, 0x11}, {3, 0x11}}, 8},
      {203, 9, {{1, 0x21}, {2, 0x11}, {3, 0x11}}, 8},
      {37, 19, {{1, 0x21}, {2, 0x11}, {3, 0x11}}, 8},
      {23, 41, {{1, 0x12}, {2, 0x11}, {3, 0x11}}, 8},
      {70, 13, {{1, 0x41}, {2, 0x11}, {3, 0x21}}, 8},
      {17, 17, {{1, 0x11}, {2, 0x11}, {3, 0x11}, {4, 0x11}}, 8},
      {29, 11, {{1, 0x11}}, 8},
      {21, 18, {{1, 0x22}, {2, 0x11}, {3, 0x11}}, 12},
  };
  std::uint32_t seed = 99;
  const auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, so they are dropped.
    return seed >> 8;
  };
  QuantTable q;
  // The values run from 1 to 13 and start over, so a coefficient multiplied by the wrong entry
  // usually changes the result.
  for (std::size_t k = 0; k < 64; ++k) q.values[k] = std::uint16_t(1 + k % 13);
  q.defined = true;
  std::array<QuantTable, 4> tables{q, q, q, q};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " " << c.comps.size());
    Frame f = frame_of(c.w, c.h, c.comps, c.precision);
    // Coefficients are drawn from -range to range - 1.
    const int range = c.precision == 12 ? 4000 : 300;
    for (Component& comp : f.components)
      for (std::size_t i = 0; i < comp.coefficients.size(); ++i) {
        // Flat blocks, sparse ones, dense ones and ones dense up to a zigzag position, with
        // values beyond the sample range.
        const std::size_t block = i / 64, k = i % 64;
        const std::uint32_t kind = block % 11;
        // The last zigzag position filled for each kind of block; 64 leaves no position out. The
        // small limits come in pairs around the edge of a low-frequency corner: positions 0 to 2
        // fit in 2x2 coefficients, 0 to 9 in 4x4 and 0 to 20 in 6x6, while 3, 10 and 21 are the
        // first to leave them. Position 36 is the first past the longest diagonal.
        constexpr std::size_t kUpTo[11] = {0, 64, 64, 2, 3, 9, 10, 20, 21, 35, 36};
        // Kind 0 gets a DC value alone, kind 1 a DC value and about one AC position in eight, and
        // the other kinds every position up to their limit.
        if (k == 0 || (kind == 1 && next() % 8 == 0) || (kind >= 2 && k <= kUpTo[kind]))
          comp.coefficients[i] = std::int32_t(next() % std::uint32_t(2 * range)) - range;
        if (kind != 1 && k > kUpTo[kind]) comp.coefficients[i] = 0;
      }
    const bool convert = c.comps.size() >= 3;
    // The four-component frame is given Adobe transform 2, so it is converted as YCCK. The
    // three-component frames are converted because of their identifiers 1, 2, 3, which matches
    // `convert`.
    auto out = reconstruct(f, tables, c.comps.size() == 4, 2);
    ASSERT_TRUE(out);
    const Samples want = reference_reconstruct(f, q, convert);
    if (c.precision == 12)
      EXPECT_EQ(out->u16, want.u16);
    else
      EXPECT_EQ(out->u8, want.u8);
  }
}

// The file with an empty comment segment inserted at `at`.
Buffer with_comment_at(const Buffer& b, std::size_t at) {
  Buffer out(b.begin(), b.begin() + std::ptrdiff_t(at));
  // The length of 2 covers just the length field itself. The position must be a segment boundary
  // or the end of the data.
  for (std::uint8_t v : {0xFF, 0xFE, 0x00, 0x02}) out.push_back(v);
  out.insert(out.end(), b.begin() + std::ptrdiff_t(at), b.end());
  return out;
}

TEST(JpegDecoder, AFileEndingScanDecodesAsOneFollowedBySegments) {
  // A sequential scan that ends the file is decoded while the image is produced; with a segment
  // after it the whole scan is decoded first. Both give the same samples and flags, also for
  // damaged and cut files.
  struct Case {
    int components, h0, v0;
    bool arithmetic;
    unsigned restart;
  } cases[] = {{3, 2, 2, false, 3}, {3, 2, 1, false, 0}, {1, 1, 1, false, 2},
               {3, 1, 2, true, 0},  {4, 2, 2, false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.components << " " << c.h0 << c.v0 << " " << c.arithmetic);
    fixtures::Spec s;
    s.width = 83;
    s.height = 61;
    s.components = c.components;
    s.in = c.components == 1 ? JCS_GRAYSCALE : c.components == 3 ? JCS_RGB : JCS_CMYK;
    s.h0 = c.h0;
    s.v0 = c.v0;
    s.arithmetic = c.arithmetic;
    s.restart = c.restart;
    const Buffer file = fixtures::encode(s);
    Buffer flipped = file;
    // Changes one byte two thirds into the file. Whatever that does to the data, both ways of
    // decoding have to agree on it.
    flipped[flipped.size() * 2 / 3] ^= 0x5A;
    const Buffer cut(file.begin(), file.begin() + std::ptrdiff_t(file.size() * 3 / 4));
    // The scan header takes 8 bytes plus 2 per component, so these 20 bytes leave 10, 6 or 4 bytes
    // of entropy-coded data for 1, 3 or 4 components.
    const Buffer early_cut(file.begin(), file.begin() + std::ptrdiff_t(find_marker(file, 0xDA) + 20));
    for (const Buffer* f : std::array<const Buffer*, 4>{&file, &flipped, &cut, &early_cut}) {
      const bool ends_with_eoi = f->size() >= 2 && (*f)[f->size() - 2] == 0xFF && f->back() == 0xD9;
      if (c.arithmetic && !ends_with_eoi) continue;  // a marker after cut data changes its meaning
      // The extra segment goes before the end marker when there is one, and after the last byte
      // otherwise, so that it follows the scan data either way.
      const Buffer held = with_comment_at(*f, ends_with_eoi ? f->size() - 2 : f->size());
      auto a = decode(*f), b = decode(held);
      // Cut or damaged input may be refused, but then both must refuse it with the same error.
      ASSERT_EQ(a.has_value(), b.has_value());
      if (!a) {
        EXPECT_EQ(a.error(), b.error());
        continue;
      }
      EXPECT_EQ(a->incomplete, b->incomplete);
      EXPECT_EQ(a->samples.u8, b->samples.u8);
    }
  }
}

TEST(JpegHuffman, WideReaderReadsTheSameBitsAsTheByteReader) {
  // Plain bytes, stuffed 0xFF 0x00 pairs, fill bytes and a marker, read in every width: the
  // values and the point where phantom bits start agree.
  Buffer data;
  std::uint32_t seed = 7;
  for (int i = 0; i < 300; ++i) {
    seed = seed * 1103515245u + 12345u;
    const std::uint8_t b = std::uint8_t(seed >> 16);
    if (i % 37 == 5) {
      data.insert(data.end(), {0xFF, 0x00});
    } else if (i == 120) {
      // The first 0xFF is a fill byte and the remaining pair stands for one 0xFF data byte.
      data.insert(data.end(), {0xFF, 0xFF, 0x00});
    } else {
      // A random 0xFF would read as the start of a marker, so it is lowered to 0xFE; the inserted
      // sequences are the only 0xFF bytes in the stream.
      data.push_back(b == 0xFF ? 0xFE : b);
    }
  }
  for (const Buffer& stream :
       {data, [&] { Buffer m = data; m.insert(m.end() - 20, {0xFF, 0xD9}); return m; }()}) {
    for (std::uint32_t width = 1; width <= 16; ++width) {
      BitReader narrow;
      narrow.data = stream;
      WideBitReader wide;
      wide.data = stream;
      std::uint32_t taken = 0;  // past the data's 2,400 or so bits
      for (int i = 0; taken < 3000; ++i) {
        // The read sizes vary between 1 and width: for width 3 they go 1, 2, 3 and start over.
        const std::uint32_t n = 1 + (std::uint32_t(i) * 7 + width) % width;
        taken += n;
        const std::uint32_t expected = narrow.get_bits(n);
        // No read takes more than 16 bits, so topping up below 32 leaves enough for every take.
        if (wide.count < 32) wide.refill();
        ASSERT_EQ(wide.take(n), expected) << "read " << i << " of width " << width;
        ASSERT_EQ(wide.exhausted, narrow.exhausted) << "read " << i << " of width " << width;
      }
      // Confirms that the reads went past the end of the data, so the comparison did cover the
      // phantom bits.
      EXPECT_TRUE(narrow.exhausted);
    }
  }
}

// A sequential block by the rules written out, on the byte reader.
Status reference_block(BitReader& r, const HuffmanTable& dc, const HuffmanTable& ac,
                       std::int32_t& predictor, std::int32_t* coef) {
  auto t = decode_huffman(dc, r);
  if (!t) return std::unexpected(t.error());
  // The category is also the number of bits to read next, and 15 is the largest one accepted.
  if (*t > 15) return fail(Error::Format, "bad DC difference category");
  const std::int32_t diff = extend(r.get_bits(*t), *t);
  // Damaged data can push the predictor past the signed range; adding as unsigned wraps, where
  // signed overflow would be undefined.
  predictor = std::int32_t(std::uint32_t(predictor) + std::uint32_t(diff));
  coef[0] = predictor;
  for (std::uint32_t k = 1; k <= 63;) {
    auto rs = decode_huffman(ac, r);
    if (!rs) return std::unexpected(rs.error());
    // The high nibble is the number of zeros to skip and the low one the size of the value: 0x32
    // skips three positions and reads a 2-bit value.
    const std::uint32_t run = *rs >> 4, size = *rs & 15;
    if (size > 0) {
      k += run;
      if (k > 63) return fail(Error::Format, "AC coefficient past the end of the block");
      coef[k] = extend(r.get_bits(size), size);
      ++k;
    } else if (*rs == 0xF0) {
      // This may carry k past 63, for example from 60 to 76, which ends the block without an
      // error. Only a run followed by a value is refused there.
      k += 16;
    } else {
      break;
    }
  }
  // Checked after the whole block, because phantom bits may still decode to valid symbols. A bad
  // code met earlier is reported first.
  if (r.exhausted) return fail(Error::Format, "entropy-coded data ends before the scan does");
  return {};
}

TEST(JpegHuffman, SequentialBlocksMatchTheByteReaderRules) {
  // Baseline scans, whole, cut short and damaged, decoded block by block by the scan's decoder
  // and by the rules on the byte reader: the same coefficients, and the same failure at the same
  // block. Noise pixels at full quality bring long codes and large magnitudes.
  struct Case {
    int components, h0, v0;
    unsigned restart;
    bool noise;
  } cases[] = {{1, 1, 1, 0, false}, {3, 2, 2, 0, false}, {3, 2, 1, 2, false},
               {3, 1, 1, 0, true},  {1, 1, 1, 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.components << " " << c.h0 << c.v0 << " " << c.restart
                                    << " " << c.noise);
    fixtures::Spec s;
    s.width = 71;
    s.height = 43;
    s.components = c.components;
    s.in = c.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    s.h0 = c.h0;
    s.v0 = c.v0;
    s.restart = c.restart;
    // Noise at quality 100 is drawn from the generator's top byte and replaces the default
    // pattern.
    if (c.noise) {
      s.quality = 100;
      std::uint32_t seed = 5;
      const std::size_t samples = std::size_t(s.width) * s.height * std::size_t(c.components);
      for (std::size_t i = 0; i < samples; ++i) {
        seed = seed * 1664525u + 1013904223u;
        s.pixels.push_back(std::uint8_t(seed >> 24));
      }
    }
    const Buffer file = fixtures::encode(s);
    HuffmanSlots dc, ac;
    std::vector<std::uint8_t> ids;
    std::vector<std::uint64_t> blocks_per_mcu;
    std::uint64_t hmax = 1, vmax = 1;
    std::size_t p = 2;
    Bytes sos;
    // Walks the segments up to the scan header and collects the Huffman tables and the component
    // layout on the way.
    while (p + 4 <= file.size()) {
      const std::uint8_t m = file[p + 1];
      const std::size_t length = std::size_t(file[p + 2]) << 8 | file[p + 3];
      const Bytes payload = Bytes(file).subspan(p + 4, length - 2);
      if (m == 0xC4) { ASSERT_TRUE(parse_dht(payload, dc, ac)); }
      if (m == 0xC0) {
        // After six fixed bytes the frame header has three per component: the identifier, the two
        // factors and the table number.
        for (std::size_t i = 0; i < payload[5]; ++i) {
          ids.push_back(payload[6 + 3 * i]);
          const std::uint64_t h = payload[7 + 3 * i] >> 4, v = payload[7 + 3 * i] & 15;
          blocks_per_mcu.push_back(h * v);
          hmax = std::max(hmax, h);
          vmax = std::max(vmax, v);
        }
      }
      // p moves on before the scan header is tested for, so after the break it points at the first
      // byte of entropy-coded data.
      p += 2 + length;
      if (m == 0xDA) {
        sos = payload;
        break;
      }
    }
    auto header = parse_scan_header(sos, ids, false);
    ASSERT_TRUE(header);
    auto tables = select_huffman_tables(*header, false, dc, ac);
    ASSERT_TRUE(tables);
    // Rounds up in both directions: with factors of 2, 71 x 43 pixels need (71 + 15) / 16 = 5 by
    // (43 + 15) / 16 = 3 units, 15 in all.
    const std::uint64_t mcus = (s.width + 8 * hmax - 1) / (8 * hmax) *
                               ((s.height + 8 * vmax - 1) / (8 * vmax));
    const Buffer whole(file.begin() + std::ptrdiff_t(p),
                       file.begin() + std::ptrdiff_t(scan_data_end(file, p)));
    Buffer damaged = whole;
    damaged[damaged.size() / 2] ^= 0x24;
    const Buffer cut(whole.begin(), whole.begin() + std::ptrdiff_t(whole.size() * 2 / 3));
    for (const Buffer* data : std::array<const Buffer*, 3>{&whole, &damaged, &cut}) {
      HuffmanScan scan(*data, *tables, *header, false);
      BitReader reader;
      reader.data = *data;
      std::array<std::int32_t, 4> predictors{};
      bool failed = false;
      for (std::uint64_t n = 0; n < mcus && !failed; ++n) {
        // A restart comes before the first unit of every interval except the first. Both decoders
        // and the predictors have to start anew at the same point.
        if (c.restart != 0 && n > 0 && n % c.restart == 0) {
          scan.restart();
          reader.restart();
          predictors = {};
        }
        for (std::size_t i = 0; i < blocks_per_mcu.size() && !failed; ++i)
          for (std::uint64_t b = 0; b < blocks_per_mcu[i] && !failed; ++b) {
            // Zeros are skipped and not written, so both arrays must start out zero for each
            // block.
            std::array<std::int32_t, 64> got{}, want{};
            const Status a = scan.block(i, got.data());
            const Status e = reference_block(reader, *tables->dc[i], *tables->ac[i], predictors[i],
                                             want.data());
            ASSERT_EQ(a.has_value(), e.has_value()) << "MCU " << n;
            if (!a) {
              EXPECT_EQ(a.error(), e.error());
              // After an error there is no agreed position to go on from, so the remaining blocks
              // of this data are left out.
              failed = true;
              continue;
            }
            ASSERT_EQ(got, want) << "MCU " << n;
          }
      }
      // Keeps the comparison from passing on an early failure common to both sides: the whole data
      // must decode to the end and the cut data must not. The damaged data may do either.
      if (data == &whole) { EXPECT_FALSE(failed); }
      if (data == &cut) { EXPECT_TRUE(failed); }
    }
  }
}

TEST(JpegDecoder, TwelveBitFramesFromOurOwnEncoder) {
  const std::uint32_t w = 21, h = 19;
  std::vector<std::uint16_t> px(w * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      px[y * w + x] = std::uint16_t(200 + 3600 * (x + y) / (w + h) + (x % 3) * 40);
  auto r = decode(fixtures::encode12(w, h, px, 1));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->samples.type, Samples::Type::U16);
  ASSERT_EQ(r->samples.u16.size(), px.size());
  EXPECT_FALSE(r->incomplete);
  int worst = 0;
  for (std::size_t i = 0; i < px.size(); ++i)
    worst = std::max(worst, std::abs(int(r->samples.u16[i]) -
                                     int(std::lround(px[i] * 65535.0 / 4095.0))));
  // One 12-bit step is 65535 / 4095, about 16 output units, so the bound amounts to two steps.
  EXPECT_LE(worst, 2 * 16);  // within a step of 12-bit rounding

  // Flat blocks at both ends of the range and at its centre must come back exactly.
  for (auto [value, want] : {std::pair{4095, 65535}, std::pair{2048, 32776}, std::pair{0, 0}}) {
    const std::vector<std::uint16_t> flat(64, std::uint16_t(value));
    auto f = decode(fixtures::encode12(8, 8, flat, 1));
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_TRUE(std::all_of(f->samples.u16.begin(), f->samples.u16.end(),
                            [&](auto v) { return v == want; }))
        << value;
  }
}

TEST(JpegDecoder, DamagedAndTruncatedStreams) {
  fixtures::Spec s;
  s.width = 96;
  s.height = 80;
  s.h0 = s.v0 = 2;
  s.progressive = true;
  const Buffer file = fixtures::encode(s);
  // The scans of a progressive file refine the image step by step, so half of the file is still
  // enough for a picture, which is flagged as incomplete.
  const Buffer half(file.begin(), file.begin() + std::ptrdiff_t(file.size() / 2));
  auto r = decode(half);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->incomplete);
  EXPECT_EQ(r->width, 96u);
  // The output has its full size even though data is missing.
  EXPECT_EQ(r->samples.u8.size(), 96u * 80 * 3);

  for (bool arithmetic : {false, true}) {
    SCOPED_TRACE(arithmetic ? "arithmetic" : "Huffman");
    fixtures::Spec q;
    q.width = 96;
    q.height = 80;
    q.arithmetic = arithmetic;
    const Buffer seq = fixtures::encode(q);
    const std::size_t sos = find_marker(seq, 0xDA);
    // The header's length counts from its own first byte, so this is the offset of the first byte
    // of entropy-coded data.
    const std::size_t data = sos + 2 + (std::size_t(seq[sos + 2]) << 8 | seq[sos + 3]);
    // Cut inside the only scan once some units are decoded: an image, flagged.
    const Buffer cut(seq.begin(), seq.begin() + std::ptrdiff_t(data + (seq.size() - data) / 2));
    auto c = decode(cut);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_TRUE(c->incomplete);
    // Cut before the first unit completes: the entropy decoder's error.
    const Buffer stub(seq.begin(), seq.begin() + std::ptrdiff_t(data + 2));
    auto e = decode(stub);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "entropy-coded data ends before the scan does");
    // A segment running past the end after the scan.
    Buffer tail(seq.begin(), seq.end() - 2);
    // The segment claims 256 bytes but one byte follows its length. The image is already decoded
    // by then, so this sets the flag and is not an error.
    tail.insert(tail.end(), {0xFF, 0xFE, 0x01, 0x00, 'x'});
    auto t = decode(tail);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_TRUE(t->incomplete);
    // Ending right after a marker code is a normal end.
    Buffer bare(seq.begin(), seq.end() - 2);
    bare.insert(bare.end(), {0xFF, 0xFE});
    auto b = decode(bare);
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_FALSE(b->incomplete);
  }
}

TEST(JpegDecoder, TablesAndRestartsBetweenScans) {
  // Sequential, one scan per component, restarts every 2 MCUs.
  const jpeg_scan_info script[3] = {{1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0},
                                    {1, {2}, 0, 63, 0, 0}};
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = 40;
  c.image_height = 24;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  c.restart_interval = 2;
  // The defaults clear the scan script and the restart interval, so both are set after them. The
  // library keeps the pointer, so script must outlive the compression.
  c.scan_info = script;
  c.num_scans = 3;
  jpeg_start_compress(&c, TRUE);
  const Buffer px = fixtures::pattern(40, 24, 3);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(px.data() + std::size_t(c.next_scanline) * 40 * 3);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  const Buffer file(out, out + size);
  std::free(out);
  auto base = decode(file);
  ASSERT_TRUE(base) << base.error().message;
  EXPECT_LE(compare(base->samples.u8, fixtures::reference(file)).max, 2);

  // A DQT after the first scan reaches only the components not scanned yet.
  const std::size_t second = find_marker(file, 0xDA, find_marker(file, 0xDA) + 2);
  auto with_table = [&](std::uint8_t id) {
    // 67 is the two length bytes, the table's id byte and its 64 values.
    Buffer dqt{0xFF, 0xDB, 0x00, 67, id};
    for (int k = 0; k < 64; ++k) dqt.push_back(40);
    Buffer b(file.begin(), file.begin() + std::ptrdiff_t(second));
    b.insert(b.end(), dqt.begin(), dqt.end());
    b.insert(b.end(), file.begin() + std::ptrdiff_t(second), file.end());
    return b;
  };
  auto luma = decode(with_table(0));
  ASSERT_TRUE(luma);
  // Table 0 belongs to the first component, whose scan came before the new table, so nothing may
  // change. Table 1 belongs to the two still to come, so the picture must differ.
  EXPECT_EQ(luma->samples.u8, base->samples.u8);
  auto chroma = decode(with_table(1));
  ASSERT_TRUE(chroma);
  EXPECT_NE(chroma->samples.u8, base->samples.u8);

  // Restart markers are not checked for their sequence number.
  Buffer renumbered = file;
  // Inside entropy-coded data a 0xFF value is followed by 0x00, so a pair with 0xD0 to 0xD7 there
  // is a restart marker.
  for (std::size_t i = find_marker(file, 0xDA); i + 1 < renumbered.size(); ++i)
    if (renumbered[i] == 0xFF && renumbered[i + 1] >= 0xD0 && renumbered[i + 1] <= 0xD7)
      renumbered[i + 1] = 0xD5;
  auto r = decode(renumbered);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->samples.u8, base->samples.u8);
  EXPECT_FALSE(r->incomplete);
}

TEST(JpegDecoder, ArithmeticRestartMarkerMissing) {
  fixtures::Spec s;
  s.width = 64;
  s.height = 16;
  s.components = 1;
  s.in = JCS_GRAYSCALE;
  s.arithmetic = true;
  s.restart = 4;
  // 64 x 16 grey pixels make 8 x 2 = 16 blocks, and an interval of 4 gives four intervals with
  // three markers between them.
  const Buffer file = fixtures::encode(s);
  auto whole = decode(file);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->incomplete);
  // After the loop this is the last restart marker, the one before the fourth interval. The zero
  // start lets the check below notice a file without any.
  std::size_t last = 0;
  for (std::size_t i = find_marker(file, 0xDA); i + 1 < file.size(); ++i)
    if (file[i] == 0xFF && file[i + 1] >= 0xD0 && file[i + 1] <= 0xD7) last = i;
  ASSERT_NE(last, 0u);
  Buffer cut = file;
  cut.erase(cut.begin() + std::ptrdiff_t(last), cut.begin() + std::ptrdiff_t(last + 2));
  auto r = decode(cut);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->incomplete);
  // The intervals before the missing marker are intact.
  EXPECT_EQ(std::vector<std::uint8_t>(r->samples.u8.begin(), r->samples.u8.begin() + 8),
            std::vector<std::uint8_t>(whole->samples.u8.begin(), whole->samples.u8.begin() + 8));
}

TEST(JpegDecoder, GarbageAndFillBytesBetweenSegmentsAreSkipped) {
  fixtures::Spec s;
  s.arithmetic = true;
  const Buffer file = fixtures::encode(s);
  const std::size_t sof = find_marker(file, 0xC9);
  Buffer noisy(file.begin(), file.begin() + std::ptrdiff_t(sof));
  // Two stray bytes, a 0xFF 0x00 pair that is no marker, and three fill bytes that lead directly
  // into the 0xFF of the real frame header.
  noisy.insert(noisy.end(), {0x00, 0x12, 0xFF, 0x00, 0xFF, 0xFF, 0xFF});
  noisy.insert(noisy.end(), file.begin() + std::ptrdiff_t(sof), file.end());
  auto a = decode(file);
  auto b = decode(noisy);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->samples.u8, b->samples.u8);
  EXPECT_FALSE(b->incomplete);
}

TEST(JpegDecoder, EndlessRefinementScansStopAtTheBudget) {
  fixtures::Spec s;
  s.width = 32;
  s.height = 32;
  s.components = 1;
  s.in = JCS_GRAYSCALE;
  s.progressive = true;
  const Buffer file = fixtures::encode(s);
  std::size_t last = 0;
  // find_marker returns the file size when no scan header is left, which ends the loop.
  for (std::size_t p = find_marker(file, 0xDA); p < file.size(); p = find_marker(file, 0xDA, p + 2))
    last = p;
  // The last scan with its header but without the end marker, so copies of it can be strung
  // together.
  const Buffer scan(file.begin() + std::ptrdiff_t(last), file.end() - 2);
  Buffer many(file.begin(), file.end() - 2);
  for (int i = 0; i < 80; ++i) many.insert(many.end(), scan.begin(), scan.end());
  many.insert(many.end(), {0xFF, 0xD9});
  auto r = decode(many);
  // Running into the budget is not an error: the image decoded so far is returned with the flag
  // set. The plain file below shows that its own scans stay within the budget.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->incomplete);
  auto ok = decode(file);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->incomplete);
}

TEST(JpegDecoder, RefusalsAndLimits) {
  fixtures::Spec s;
  s.components = 1;
  s.in = JCS_GRAYSCALE;
  const Buffer file = fixtures::encode(s);
  const std::size_t sof = find_marker(file, 0xC0);
  const std::size_t sos = find_marker(file, 0xDA);
  s.progressive = true;
  const Buffer progressive = fixtures::encode(s);
  const std::size_t psos = find_marker(progressive, 0xDA);
  // Offsets count from the 0xFF of a marker. In the frame header, +1 is the marker code, +4 the
  // precision, +5 the height, +7 the width, +9 the component count and +11 the sampling factors.
  // In the scan header, +4 is the component count, +5 the identifier and +6 the table ids.
  auto patched = [&](std::size_t at, std::uint8_t v) {
    Buffer b = file;
    b[at] = v;
    return b;
  };
  struct Case {
    Buffer data;
    Error::Kind kind;
    std::string message;
  } cases[] = {
      {{0xFF}, Error::Format, "not a JPEG stream"},
      {{0x00, 0xD8, 0xFF, 0xD9}, Error::Format, "not a JPEG stream"},
      {{0xFF, 0xD8, 0xFF, 0xD9}, Error::Format, "no frame header"},
      {{0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x01}, Error::Format, "bad marker segment length"},
      {{0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x09, 1}, Error::Format,
       "marker segment runs past the end of the file"},
      {{0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02}, Error::Format, "scan before the frame header"},
      {Buffer(file.begin(), file.begin() + std::ptrdiff_t(find_marker(file, 0xDA))),
       Error::Format, "the file ends before any image data"},
      {fixtures::encode_lossless(4, 3, Buffer(12, 77)), Error::Unsupported,
       "lossless JPEG is not supported"},
      {patched(sof + 1, 0xC5), Error::Unsupported, "hierarchical JPEG is not supported"},
      {patched(sof + 4, 16), Error::Unsupported, "16-bit DCT JPEG is not supported"},
      {patched(sof + 9, 2), Error::Unsupported, "JPEG with 2 components is not supported"},
      {[&] {
         Buffer b = patched(sof + 5, 0);
         b[sof + 6] = 0;
         return b;
       }(),
       Error::Unsupported, "JPEG with the height in a DNL marker is not supported"},
      {[&] {
         Buffer b = patched(sof + 7, 0);
         b[sof + 8] = 0;
         return b;
       }(),
       Error::Format, "zero-sized image 0x37"},
      {patched(sof + 11, 0x51), Error::Format, "bad component sampling factors or table"},
      {without(file, 0xDB), Error::Format, "scan uses an undefined quantization table"},
      {[&] {
         // Copies the file up to the end of its frame header and then again from the start of that
         // header, so the header occurs twice in a row.
         const std::size_t len = std::size_t(file[sof + 2]) << 8 | file[sof + 3];
         Buffer b(file.begin(), file.begin() + std::ptrdiff_t(sof + 2 + len));
         b.insert(b.end(), file.begin() + std::ptrdiff_t(sof), file.end());
         return b;
       }(),
       Error::Unsupported, "JPEG with more than one frame is not supported"},
      {patched(sos + 4, 0), Error::Format, "bad number of scan components"},
      {patched(sos + 5, 9), Error::Format, "scan names an unknown component"},
      {patched(sos + 6, 0x04), Error::Format, "bad entropy table id"},
      {[&] {
         Buffer b = progressive;
         // The scan header's component count n is at +4 and is followed by n pairs of bytes, so
         // the spectral start is at +5 + 2n and its end at +6 + 2n.
         b[psos + 6 + 2 * b[psos + 4]] = 5;  // Se: a DC scan reaching past coefficient 0
         return b;
       }(),
       Error::Format, "bad progressive scan parameters"},
      {without(file, 0xC4), Error::Format, "scan uses an undefined DC Huffman table"},
  };
  for (const Case& c : cases) {
    auto r = decode(c.data);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, c.kind) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
  // A limit equal to the 45 x 37 = 1665 pixels is accepted; one less is refused.
  EXPECT_TRUE(decode_jpeg_stream(file, 45 * 37, kMaxAlloc, false, 0));
  auto px = decode_jpeg_stream(file, 45 * 37 - 1, kMaxAlloc, false, 0);
  ASSERT_FALSE(px);
  EXPECT_EQ(px.error().kind, Error::Limits);
  EXPECT_EQ(px.error().message, "1665 pixels exceed max 1664");
  auto alloc = decode_jpeg_stream(file, kMaxPixels, 1000, false, 0);
  ASSERT_FALSE(alloc);
  EXPECT_EQ(alloc.error().message, "1665 bytes exceed max_alloc 1000");
  // 2000 bytes would hold the 1665 bytes of output but not the decoder's buffers with it, so this
  // reaches the second allocation check.
  auto work = decode_jpeg_stream(file, kMaxPixels, 2000, false, 0);
  ASSERT_FALSE(work);
  EXPECT_EQ(work.error().message,
            "18993 bytes of decoder buffers and output exceed the limit of 2000");
}

TEST(JpegTables, HuffmanAndArithmeticConditioningSegments) {
  HuffmanSlots dc, ac;
  // Builds one table: the id byte, the number of codes of each length from 1 to 16, and the
  // symbols 0, 1, 2 and so on. `values` is separate from the counts so that a table can be made
  // too short.
  auto table = [](std::uint8_t id, std::vector<std::uint8_t> counts, std::size_t values) {
    Buffer p{id};
    counts.resize(16, 0);
    p.insert(p.end(), counts.begin(), counts.end());
    for (std::size_t i = 0; i < values; ++i) p.push_back(std::uint8_t(i));
    return p;
  };
  // Two tables in one segment: DC table 0 with two 1-bit codes, and AC table 3 with one 2-bit
  // code.
  Buffer both = table(0x00, {2}, 2);
  const Buffer second = table(0x13, {0, 1}, 1);
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_TRUE(parse_dht(both, dc, ac));
  EXPECT_TRUE(dc[0] && ac[3]);
  // Only two codes of length 1 exist, so three cannot be assigned.
  EXPECT_EQ(parse_dht(table(0x00, {3}, 3), dc, ac).error().message,
            "Huffman table has too many codes");
  EXPECT_EQ(parse_dht(table(0x20, {2}, 2), dc, ac).error().message, "bad Huffman table id");
  // The id is as bad as in the line above, but with a symbol missing the length error is the one
  // reported, so the length is checked first.
  EXPECT_EQ(parse_dht(table(0x20, {2}, 1), dc, ac).error().message, "Huffman table too short");

  // A 12-bit code goes through the bit-by-bit path: one code of length 1, then 1 each of
  // lengths 2..11 and two of length 12.
  std::vector<std::uint8_t> counts(16, 0);
  for (int l = 0; l < 11; ++l) counts[std::size_t(l)] = 1;
  counts[11] = 2;
  HuffmanSlots long_dc, long_ac;
  ASSERT_TRUE(parse_dht(table(0x00, counts, 13), long_dc, long_ac));
  const Buffer bits{0xFF, 0x00, 0xF0, 0x00, 0x00, 0x00};  // 1111 1111 1111: the last code, 12
  BitReader reader;
  reader.data = bits;
  auto sym = decode_huffman(*long_dc[0], reader);
  ASSERT_TRUE(sym);
  EXPECT_EQ(*sym, 12);
  EXPECT_EQ(reader.count, 32u - 12);  // four bytes fetched, the stuffed 0xFF 0x00 as one
  // The four data bytes take five bytes of input because of the stuffed zero.
  EXPECT_EQ(reader.position, 5u);
  EXPECT_FALSE(reader.exhausted);

  ArithConditioning cond;
  // Two pairs of id and value. For DC table 1, the value 0x21 has L = 1 in its low nibble and U =
  // 2 in its high one. The id 0x12 is AC table 2, whose value is Kx as a whole.
  ASSERT_TRUE(parse_dac(Buffer{0x01, 0x21, 0x12, 0x07}, cond));
  EXPECT_EQ(cond.dc_l[1], 1);
  EXPECT_EQ(cond.dc_u[1], 2);
  EXPECT_EQ(cond.ac_kx[2], 7);
  // Tables the segment does not name keep their initial value.
  EXPECT_EQ(cond.ac_kx[0], 5);
  EXPECT_EQ(parse_dac(Buffer{0x01, 0x12}, cond).error().message, "DAC conditioning has L > U");
  EXPECT_EQ(parse_dac(Buffer{0x10, 0x00}, cond).error().message, "DAC Kx out of range");
  EXPECT_EQ(parse_dac(Buffer{0x14, 0x05}, cond).error().message, "bad DAC table id");
  EXPECT_EQ(parse_dac(Buffer{0x20, 0x05}, cond).error().message, "bad DAC table class");
  EXPECT_EQ(parse_dac(Buffer{0x10}, cond).error().message, "DAC segment too short");
}

}  // namespace
}  // namespace tovira_jpeg
