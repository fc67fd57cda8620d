/*
 * Checks the JPEG-LS reader against streams made by a small encoder in the test and against bytes
 * worked out by hand. Encoder codes one component plane into a BitWriter, and encode wraps such
 * scans in marker segments; decode then reads the stream and samples flattens the result for
 * comparison. Encoder has to keep the same adaptive state as the reader, sample by sample, so it
 * predicts from reconstructed values and updates its contexts after coding each error. Hand-built
 * segments cover the refusals, restart intervals and limits that encode does not produce.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "tovira/image-codecs/codecs/jpegls.h"
#include "tovira/image-codecs/decode.h"
#include "tovira/image-codecs/probe.h"

namespace tovira_image_codecs {
namespace {

using fixtures::Buffer;
using Plane = std::vector<std::uint16_t>;

// A small JPEG-LS encoder of one component per scan, following the encoding procedures of the
// standard; independent of the reader apart from the coding parameters, which the reader's
// derivation supplies (and which are checked against the standard's table on their own).
class BitWriter {
 public:
  // Bits fill a byte from the top. After an FF byte, seven bits complete the next one, leaving its
  // top bit 0 so that the pair cannot be taken for a marker.
  void bit(int b) {
    byte_ = std::uint8_t((byte_ << 1) | (b & 1));
    if (++count_ == width_) flush_byte();
  }
  void bits(std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bit(int((v >> i) & 1));
  }
  // Pads the last byte with zero bits. If the data ends in FF, the stuffed byte still has to
  // follow, or that FF would stand directly before the FF of the next marker.
  Buffer finish() {
    while (count_ != 0) bit(0);
    if (!out_.empty() && out_.back() == 0xFF) out_.push_back(0);
    return out_;
  }

 private:
  void flush_byte() {
    out_.push_back(byte_);
    // The width applies to the next byte, so it is chosen from the value just written, before
    // byte_ is cleared.
    width_ = byte_ == 0xFF ? 7 : 8;
    byte_ = 0;
    count_ = 0;
  }
  Buffer out_;
  std::uint8_t byte_ = 0;
  int count_ = 0, width_ = 8;
};

// Indexed by run_index: a full run block covers 1 << kJ[run_index] samples, so indexes 0 to 3
// stand for one sample, 4 to 7 for two and 8 to 11 for four.
constexpr std::array<int, 32> kJ{0, 0, 0, 0, 1, 1, 1,  1,  2,  2,  2,  2,  3,  3,  3,  3,
                                 4, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// State of one scan. Entries 0 to 404 of the arrays are indexed by regular mode and 405 and 406 by
// run interruption. scan() resets only A and N and relies on the initialisers for the rest, so a
// new scan needs a new Encoder. The coding is held by reference and has to outlive it.
struct Encoder {
  explicit Encoder(const jpegls::JpegLsCoding& coding) : c(coding) {}
  const jpegls::JpegLsCoding& c;
  BitWriter w;
  std::array<int, 407> A{}, B{}, C{}, N{};
  std::array<int, 2> Nn{};
  int run_index = 0;

  // Sorts a gradient into nine classes from -4 to 4, with 0 covering differences up to near. With
  // thresholds 3, 7 and 21 and near 0, a difference of -3 gives -2 and 5 gives 2.
  int quantize(int d) const {
    if (d <= -c.t3) return -4;
    if (d <= -c.t2) return -3;
    if (d <= -c.t1) return -2;
    if (d < -c.near) return -1;
    if (d <= c.near) return 0;
    if (d < c.t1) return 1;
    if (d < c.t2) return 2;
    if (d < c.t3) return 3;
    return 4;
  }
  void golomb(int m, int k, int limit) {
    // Both forms stay within limit bits. The escape spends max_zeros zeros, a 1 and qbpp bits,
    // which add up to exactly limit; for limit 32 and qbpp 8 that is 23 + 1 + 8.
    const int max_zeros = limit - c.qbpp - 1;
    if ((m >> k) < max_zeros) {
      for (int i = 0; i < (m >> k); ++i) w.bit(0);
      w.bit(1);
      w.bits(std::uint32_t(m) & ((1u << k) - 1), k);
    } else {
      for (int i = 0; i < max_zeros; ++i) w.bit(0);
      w.bit(1);
      // The escape sends m - 1, so that the largest mapped error, equal to the range, still fits
      // in qbpp bits.
      w.bits(std::uint32_t(m - 1), c.qbpp);
    }
  }
  // Quantised, modulo-reduced error and the reconstructed value.
  std::pair<int, int> quantize_error(int ix, int px, int sign) const {
    // A context and its mirror image share statistics; sign turns the error into the orientation
    // in which they are kept.
    int e = sign * (ix - px);
    const int step = 2 * c.near + 1;
    // Rounds to the nearest multiple of the step. With near 2 the step is 5: an error of 4 becomes
    // (2 + 4) / 5 = 1 and is rebuilt as 5, off by 1, while an error of 2 becomes 0.
    e = e > 0 ? (c.near + e) / step : -(c.near - e) / step;
    // The rebuilt value uses the error before the modulo reduction below, which shifts it by a
    // whole range.
    int rx = std::clamp(px + sign * e * step, 0, c.maxval);
    // Wraps the error into half a range on either side of zero. With range 256, 200 becomes -56,
    // and -200 becomes 56.
    if (e < 0) e += c.range;
    if (e >= (c.range + 1) / 2) e -= c.range;
    return {e, rx};
  }
  int regular(int ix, int ra, int rb, int rc, int rd) {
    int q1 = quantize(rd - rb), q2 = quantize(rb - rc), q3 = quantize(rc - ra);
    int sign = 1;
    // Makes the first non-zero class positive, which halves the number of contexts. All three
    // being zero does not occur here, because scan() sends that case to run mode.
    if (q1 < 0 || (q1 == 0 && (q2 < 0 || (q2 == 0 && q3 < 0)))) {
      q1 = -q1, q2 = -q2, q3 = -q3;
      sign = -1;
    }
    // The normalised classes give distinct indexes from 41 to 404: classes 0, 0, 1 give 41, and 4,
    // 4, 4 give 324 + 36 + 4 + 40 = 404.
    const int q = 81 * q1 + 9 * q2 + q3 + 40;
    // Picks the smaller or larger neighbour at an edge, otherwise a plane. For ra 10 and rb 20, rc
    // 25 predicts 10, rc 5 predicts 20 and rc 12 predicts 18.
    int px = rc >= std::max(ra, rb)   ? std::min(ra, rb)
             : rc <= std::min(ra, rb) ? std::max(ra, rb)
                                      : ra + rb - rc;
    // C holds the learned bias in the normalised orientation, so sign is applied before it is
    // added; the clamp keeps the prediction a valid sample.
    px = std::clamp(px + sign * C[q], 0, c.maxval);
    auto [e, rx] = quantize_error(ix, px, sign);
    // k becomes the smallest shift for which N << k reaches A, so A = 4 and N = 1 give k = 2.
    int k = 0;
    while ((N[q] << k) < A[q]) ++k;
    int m;
    // Errors are interleaved into non-negative codes: normally 0, -1, 1, -2 become 0, 1, 2, 3.
    // When k is 0 and the context leans negative, the order is swapped so that -1 gets the
    // shortest code, 0.
    if (c.near == 0 && k == 0 && 2 * B[q] <= -N[q])
      m = e >= 0 ? 2 * e + 1 : -2 * (e + 1);
    else
      m = e >= 0 ? 2 * e : -2 * e - 1;
    golomb(m, k, c.limit);
    // The statistics change only after the sample is coded, since k and the mapping must come from
    // values the reader already has.
    B[q] += e * (2 * c.near + 1);
    A[q] += std::abs(e);
    // Halving at the reset count makes recent samples weigh more. It precedes the increment, so N
    // does not grow past reset.
    if (N[q] == c.reset) {
      A[q] >>= 1;
      B[q] >>= 1;
      N[q] >>= 1;
    }
    ++N[q];
    // Keeps B above -N and at most 0, moving the correction C by at most one per sample. With N =
    // 2 and B = -5, B becomes -3 and is then raised to -1, while C drops by 1.
    if (B[q] <= -N[q]) {
      B[q] += N[q];
      if (C[q] > -128) --C[q];
      if (B[q] <= -N[q]) B[q] = -N[q] + 1;
    } else if (B[q] > 0) {
      B[q] -= N[q];
      if (C[q] < 127) ++C[q];
      if (B[q] > 0) B[q] = 0;
    }
    return rx;
  }
  int interruption(int ix, int ra, int rb) {
    // Type 1 means the left and upper neighbours agree within near, so the left one predicts;
    // otherwise the upper one does. Each type has its own context, 406 and 405.
    const int ritype = std::abs(ra - rb) <= c.near ? 1 : 0;
    const int q = 405 + ritype;
    const int px = ritype ? ra : rb;
    const int sign = (ritype == 0 && ra > rb) ? -1 : 1;
    auto [e, rx] = quantize_error(ix, px, sign);
    const int temp = ritype ? A[q] + (N[q] >> 1) : A[q];
    int k = 0;
    while ((N[q] << k) < temp) ++k;
    int map = 0;
    // map is 1 for the sign that gets the shorter code of a pair; Nn, the count of negative
    // errors, decides which sign that is when k is 0.
    if (k == 0 && e > 0 && 2 * Nn[ritype] < N[q]) map = 1;
    else if (e < 0 && 2 * Nn[ritype] >= N[q]) map = 1;
    else if (e < 0 && k != 0) map = 1;
    // In type 1 the error cannot be 0, as such a sample would have extended the run. Subtracting
    // ritype therefore closes the gap: with k = 2 an error of 3 gives 2 * 3 - 1 - 0 = 5.
    const int em = 2 * std::abs(e) - ritype - map;
    // The 0 bit and the kJ remainder bits that ended the run count against the limit, hence the
    // smaller one here. run_index must still be the value used for that remainder, so it is
    // lowered only afterwards.
    golomb(em, k, c.limit - kJ[run_index] - 1);
    if (e < 0) ++Nn[ritype];
    A[q] += (em + 1 - ritype) >> 1;
    if (N[q] == c.reset) {
      A[q] >>= 1;
      N[q] >>= 1;
      Nn[ritype] >>= 1;
    }
    ++N[q];
    if (run_index > 0) --run_index;
    return rx;
  }

  Buffer scan(const Plane& img, int X, int Y) {
    // Starts A near the error size expected for the range: with range 256, 288 / 64 gives 4.
    A.fill(std::max(2, (c.range + 32) / 64));
    N.fill(1);
    // Both lines are shifted by one: sample x sits at index x + 1, which leaves a border slot on
    // either side. The zeros serve as the line above the first.
    std::vector<int> prev(X + 2, 0), cur(X + 2, 0);
    for (int y = 0; y < Y; ++y) {
      // The left neighbour of a line's first sample is the sample above it, and the upper-right
      // neighbour of the last sample repeats the one above that last sample.
      cur[0] = prev[1];
      if (y > 0) prev[X + 1] = prev[X];
      int x = 0;
      while (x < X) {
        const int ra = cur[x], rb = prev[x + 1], rc = prev[x], rd = prev[x + 2];
        const auto ix = [&](int at) { return int(img[std::size_t(y) * X + at]); };
        // A single gradient outside near is enough for regular mode; run mode needs all three to
        // be flat.
        if (quantize(rd - rb) != 0 || quantize(rb - rc) != 0 || quantize(rc - ra) != 0) {
          cur[x + 1] = regular(ix(x), ra, rb, rc, rd);
          ++x;
          continue;
        }
        int run = 0;
        while (x + run < X && std::abs(ix(x + run) - ra) <= c.near) ++run;
        // Stores the repeated value, not the source samples, because that is what the reader will
        // have as neighbours in near-lossless coding.
        for (int i = 0; i < run; ++i) cur[x + 1 + i] = ra;
        int left = run;
        // Each full block costs one bit and may lengthen the next. Four equal samples from
        // run_index 0 are four bits and leave run_index at 4, where blocks hold two samples.
        while (left >= (1 << kJ[run_index])) {
          w.bit(1);
          left -= 1 << kJ[run_index];
          if (run_index < 31) ++run_index;
        }
        x += run;
        // At the end of the line a partial block is closed by a single 1, as the reader knows the
        // width; no interrupting sample follows.
        if (x == X) {
          if (left > 0) w.bit(1);
          break;
        }
        w.bit(0);
        w.bits(std::uint32_t(left), kJ[run_index]);
        // x has moved past the run, so the upper neighbour is read afresh, whereas ra is still the
        // run's value.
        cur[x + 1] = interruption(ix(x), ra, prev[x + 1]);
        ++x;
      }
      std::swap(prev, cur);
    }
    return w.finish();
  }
};

void put16(Buffer& b, unsigned v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}
// Appends in place; the length field includes its own two bytes but not the marker.
void segment(Buffer& b, std::uint8_t marker, const Buffer& payload) {
  b.push_back(0xFF);
  b.push_back(marker);
  put16(b, unsigned(payload.size() + 2));
  b.insert(b.end(), payload.begin(), payload.end());
}
Buffer frame_header(unsigned p, unsigned y, unsigned x, unsigned nf) {
  // Height is written before width, and component ids count from 1, which is why encode() adds 1
  // to the plane index in the scan header.
  Buffer f{std::uint8_t(p)};
  put16(f, y);
  put16(f, x);
  f.push_back(std::uint8_t(nf));
  for (unsigned i = 0; i < nf; ++i) f.insert(f.end(), {std::uint8_t(i + 1), 0x11, 0});
  return f;
}
Buffer scan_header(unsigned id, unsigned near, unsigned ilv = 0, unsigned tm = 0,
                   unsigned pt = 0) {
  // The byte order differs from the parameter order: the mapping table byte belongs to the
  // component entry and so comes before NEAR.
  return {1, std::uint8_t(id), std::uint8_t(tm), std::uint8_t(near), std::uint8_t(ilv),
          std::uint8_t(pt)};
}
Buffer lse(const jpegls::JpegLsPreset& p) {
  // The leading 1 is the segment type for preset parameters; five 16-bit values follow, 11 bytes
  // in all, and a value of 0 asks for the default.
  Buffer b{1};
  for (unsigned v : {p.maxval, p.t1, p.t2, p.t3, p.reset}) put16(b, v);
  return b;
}

// Describes a stream for encode(); planes must hold width * height samples each, since scan()
// indexes them without a size check.
struct Stream {
  unsigned precision = 8, width = 8, height = 6;
  std::vector<Plane> planes;           // frame order
  std::vector<unsigned> order;         // scan order (component indexes); empty: frame order
  unsigned near = 0;
  std::optional<jpegls::JpegLsPreset> preset;
  bool eoi = true;
};

Buffer encode(const Stream& s) {
  Buffer b{0xFF, 0xD8};
  if (s.preset) segment(b, 0xF8, lse(*s.preset));
  segment(b, 0xF7, frame_header(s.precision, s.height, s.width, unsigned(s.planes.size())));
  std::vector<unsigned> order = s.order;
  if (order.empty())
    for (unsigned i = 0; i < s.planes.size(); ++i) order.push_back(i);
  const auto coding =
      jpegls::derive_jpeg_ls_coding(s.precision, int(s.near),
                                    s.preset.value_or(jpegls::JpegLsPreset{}));
  // An EXPECT is used because ASSERT needs a function that returns void.
  EXPECT_TRUE(coding.has_value());
  for (unsigned c : order) {
    segment(b, 0xDA, scan_header(c + 1, s.near));
    // A fresh encoder per component restarts contexts, run index and bit padding, as each scan is
    // coded on its own.
    Encoder e(*coding);
    const Buffer data = e.scan(s.planes[c], int(s.width), int(s.height));
    b.insert(b.end(), data.begin(), data.end());
  }
  if (s.eoi) b.insert(b.end(), {0xFF, 0xD9});
  return b;
}

// Flat areas (run mode), edges and noise (regular mode), full-range values (escape codes).
Plane test_plane(unsigned w, unsigned h, unsigned maxval, unsigned seed) {
  // The width has to be at least 2, since the ramp divides by w - 1. The generator uses unsigned
  // arithmetic, where wrapping is defined, so a seed gives a repeatable plane.
  Plane p(std::size_t(w) * h);
  unsigned r = seed * 2654435761u + 1;
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      r = r * 1103515245u + 12345u;
      unsigned v;
      if (y < h / 3) v = (x < w / 2) ? maxval / 3 : maxval / 3 + 1;  // flat with a small step
      else if (y < 2 * h / 3) v = (x * maxval) / (w - 1);              // ramp
      else v = (r >> 8) % (maxval + 1);                                 // noise
      p[std::size_t(y) * w + x] = std::uint16_t(v);
    }
  return p;
}

CodecResult<CodecImage> decode(const Buffer& b) {
  return decode_by_format(CodecFormat::JpegLs, b, fixtures::limits());
}

// Widens both sample types to unsigned so that tests can compare 8-bit and 16-bit images in the
// same way.
std::vector<unsigned> samples(const CodecImage& img) {
  std::vector<unsigned> out;
  if (img.sample_type == SampleType::U16) {
    const auto wide = img.u16_samples();
    for (auto v : *wide) out.push_back(v);
  } else {
    for (auto v : img.pixels) out.push_back(v);
  }
  return out;
}

void expect_error(const Buffer& b, ErrorKind kind, const std::string& message) {
  const auto r = decode(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, kind) << r.error().message;
  EXPECT_EQ(r.error().message, message);
  // A limit error is not required to name the format, so the format is checked for the other kinds
  // alone.
  if (kind != ErrorKind::LimitExceeded) {
    EXPECT_EQ(r.error().format, CodecFormat::JpegLs);
  }
}

TEST(JpegLs, DefaultThresholdsFollowTheStandardTable) {
  struct Row { unsigned p; int near; int t1, t2, t3; };
  // The 16-bit row equals the 12-bit one because the scaling stops at 4095. NEAR 3 then adds 3 *
  // 3, 5 * 3 and 7 * 3: 18 becomes 27, 67 becomes 82 and 276 becomes 297.
  const Row rows[] = {{2, 0, 2, 3, 3},    {5, 0, 2, 3, 4},     {7, 0, 2, 3, 10},
                      {8, 0, 3, 7, 21},   {9, 0, 4, 11, 38},   {12, 0, 18, 67, 276},
                      {16, 0, 18, 67, 276}, {16, 3, 27, 82, 297}};
  for (const Row& r : rows) {
    const auto c = jpegls::derive_jpeg_ls_coding(r.p, r.near, {});
    ASSERT_TRUE(c.has_value()) << r.p;
    EXPECT_EQ((std::array<int, 4>{c->t1, c->t2, c->t3, c->reset}),
              (std::array<int, 4>{r.t1, r.t2, r.t3, 64}))
        << "P " << r.p << " NEAR " << r.near;
  }
  const auto c8 = *jpegls::derive_jpeg_ls_coding(8, 0, {});
  EXPECT_EQ((std::array<int, 4>{c8.range, c8.qbpp, c8.limit, c8.maxval}),
            (std::array<int, 4>{256, 8, 32, 255}));
  const auto n2 = *jpegls::derive_jpeg_ls_coding(8, 2, {});
  // Error steps of 2 * 2 + 1 = 5 leave 52 distinct errors, which need 6 bits.
  EXPECT_EQ(n2.range, (255 + 4) / 5 + 1);
  EXPECT_EQ(n2.qbpp, 6);
  // A preset threshold replaces only its own default.
  const auto t = *jpegls::derive_jpeg_ls_coding(8, 0, {0, 5, 0, 0, 0});
  EXPECT_EQ((std::array<int, 3>{t.t1, t.t2, t.t3}), (std::array<int, 3>{5, 7, 21}));
}

// Streams worked out by hand from the standard: a 1x1 image starts in run mode, its bit 0
// interrupts the run at once, and the sample is coded in run-interruption context 1 with
// A = 4, N = 1, so k = 2.
TEST(JpegLs, HandWorkedStreams) {
  struct Case { Buffer data; unsigned w; std::vector<unsigned> expected; };
  auto stream = [](unsigned w, Buffer data) {
    Buffer b{0xFF, 0xD8};
    segment(b, 0xF7, frame_header(8, 1, w, 1));
    segment(b, 0xDA, scan_header(1, 0));
    b.insert(b.end(), data.begin(), data.end());
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
  };
  const Case cases[] = {
      // 3: EMErrval 5 = one 0, a 1, then 01; after the run bit 0: 0 0 1 01 -> 0010 1000.
      {stream(1, {0x28}), 1, {3}},
      // 100: EMErrval 199, 199 >> 2 = 49 reaches LIMIT - qbpp - 1 = 22, so the escape: 22
      // zeros, a 1 and 198 in 8 bits, after the run bit 0.
      {stream(1, {0x00, 0x00, 0x01, 0xC6}), 1, {100}},
      // 3 then 5: the second sample sees D3 = -3 (Q3 = -2), so regular mode with SIGN -1 in
      // context 42, prediction 3, k = 2 and Errval -2, mapped to 3: bits 1 11 -> 0010 1111.
      {stream(2, {0x2F}), 2, {3, 5}},
      // Four zeros: all in run mode, one bit 1 per sample of a one-sample block.
      {stream(4, {0xF0}), 4, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sniff_image_format(c.data), CodecFormat::JpegLs);
    // The format is recognised but its size is not available from the probe, so the dimensions are
    // checked on the decoded image.
    const auto probe = probe_info(c.data);
    ASSERT_FALSE(probe.has_value());
    EXPECT_EQ(probe.error().message, "no header-only size probe");
    const auto img = decode(c.data);
    ASSERT_TRUE(img.has_value()) << img.error().message;
    EXPECT_EQ(img->layout, ColorLayout::Gray);
    EXPECT_EQ(img->width, c.w);
    EXPECT_EQ(samples(*img), c.expected);
  }
}

TEST(JpegLs, LosslessGreyRoundTrips) {
  for (unsigned p : {8u, 12u, 16u}) {
    Stream s;
    s.precision = p;
    s.width = 40;
    s.height = 12;
    const unsigned maxval = (1u << p) - 1;
    s.planes = {test_plane(s.width, s.height, maxval, p)};
    const auto img = decode(encode(s));
    ASSERT_TRUE(img.has_value()) << img.error().message;
    EXPECT_EQ(img->layout, ColorLayout::Gray);
    std::vector<unsigned> expected;
    // Twelve-bit samples are widened to 16 by repeating their top bits below: 0xABC becomes 0xABC0
    // | 0xA = 0xABCA, so full scale maps to full scale.
    for (unsigned v : s.planes[0])
      expected.push_back(p == 8 ? v : p == 16 ? v : (v << (16 - p)) | (v >> (2 * p - 16)));
    EXPECT_EQ(samples(*img), expected) << "P " << p;
    EXPECT_EQ(img->sample_type, p == 8 ? SampleType::U8 : SampleType::U16);
  }
}

TEST(JpegLs, NearLosslessStaysWithinNear) {
  for (unsigned near : {1u, 3u}) {
    Stream s;
    s.width = 33;
    s.height = 9;
    s.near = near;
    s.planes = {test_plane(s.width, s.height, 255, near)};
    const auto img = decode(encode(s));
    ASSERT_TRUE(img.has_value()) << img.error().message;
    const auto got = samples(*img);
    ASSERT_EQ(got.size(), s.planes[0].size());
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_LE(std::abs(int(got[i]) - int(s.planes[0][i])), int(near)) << "sample " << i;
  }
}

TEST(JpegLs, ThreeScansOutOfOrderGiveRgbInFrameOrder) {
  Stream s;
  s.width = 17;
  s.height = 5;
  s.planes = {test_plane(17, 5, 255, 1), test_plane(17, 5, 255, 2), Plane(85, 200)};
  // The scans arrive as components 3, 1, 2, yet the interleaved pixels must follow the frame
  // header's order.
  s.order = {2, 0, 1};
  s.eoi = false;  // a missing EOI is no error
  const auto img = decode(encode(s));
  ASSERT_TRUE(img.has_value()) << img.error().message;
  EXPECT_EQ(img->layout, ColorLayout::Rgb);
  for (std::size_t i = 0; i < 85; ++i)
    for (std::size_t c = 0; c < 3; ++c)
      ASSERT_EQ(img->pixels[i * 3 + c], s.planes[c][i]) << i << " " << c;
}

TEST(JpegLs, PresetParametersAreHonoured) {
  Stream s;
  s.width = 24;
  s.height = 8;
  s.preset = jpegls::JpegLsPreset{0, 2, 5, 9, 8};  // low RESET: the halving runs often
  s.planes = {test_plane(24, 8, 255, 9)};
  auto img = decode(encode(s));
  ASSERT_TRUE(img.has_value()) << img.error().message;
  EXPECT_EQ(samples(*img), std::vector<unsigned>(s.planes[0].begin(), s.planes[0].end()));

  // MAXVAL 100 at precision 8: scaled by P, not by MAXVAL.
  s.preset = jpegls::JpegLsPreset{100, 0, 0, 0, 0};
  s.planes = {test_plane(24, 8, 100, 4)};
  img = decode(encode(s));
  ASSERT_TRUE(img.has_value()) << img.error().message;
  EXPECT_EQ(samples(*img), std::vector<unsigned>(s.planes[0].begin(), s.planes[0].end()));
}

TEST(JpegLs, LowPrecisionScalesToEightBits) {
  Stream s;
  s.precision = 2;
  s.width = 4;
  s.height = 1;
  s.planes = {Plane{1, 2, 3, 0}};
  auto img = decode(encode(s));
  ASSERT_TRUE(img.has_value()) << img.error().message;
  // Two-bit values are scaled by 255 / 3 = 85.
  EXPECT_EQ(samples(*img), (std::vector<unsigned>{85, 170, 255, 0}));
  s.precision = 5;
  s.planes = {Plane{31, 1, 0, 16}};
  img = decode(encode(s));
  ASSERT_TRUE(img.has_value()) << img.error().message;
  // The scaling truncates: 16 * 255 / 31 is 131.6 and gives 131, where rounding or bit repetition
  // would give 132.
  EXPECT_EQ(samples(*img), (std::vector<unsigned>{255, 8, 0, 131}));
}

TEST(JpegLs, SegmentsAroundTheScansAreSkipped) {
  Stream s;
  s.width = 6;
  s.height = 3;
  s.planes = {test_plane(6, 3, 255, 3)};
  Buffer b = encode(s);
  // An APP8 before the frame and junk bytes plus a COM after the scan.
  Buffer app{'m', 'r', 'f', 'x', 1};
  Buffer front{0xFF, 0xD8};
  segment(front, 0xE8, app);
  // Takes the encoded stream without its SOI and EOI, which are written anew around the added
  // segments.
  front.insert(front.end(), b.begin() + 2, b.end() - 2);
  front.insert(front.end(), {0x12, 0x34});
  segment(front, 0xFE, {'h', 'i'});
  front.insert(front.end(), {0xFF, 0xD9});
  const auto img = decode(front);
  ASSERT_TRUE(img.has_value()) << img.error().message;
  EXPECT_EQ(samples(*img), std::vector<unsigned>(s.planes[0].begin(), s.planes[0].end()));
}

// Builds a one-scan grey stream with the given segments before the frame and scan header.
Buffer grey_stream(const Buffer& before_scan, const Buffer& scan_hdr, const Buffer& frame,
                   const Buffer& data = {0x28}) {
  Buffer b{0xFF, 0xD8};
  segment(b, 0xF7, frame);
  // These segments land between the frame header and the scan header. The default data byte codes
  // a single sample of value 3, enough for a 1x1 frame.
  b.insert(b.end(), before_scan.begin(), before_scan.end());
  segment(b, 0xDA, scan_hdr);
  b.insert(b.end(), data.begin(), data.end());
  b.insert(b.end(), {0xFF, 0xD9});
  return b;
}

TEST(JpegLs, RestartIntervals) {
  const Buffer frame = frame_header(8, 1, 1, 1);
  auto dri = [](Buffer payload) {
    Buffer b;
    segment(b, 0xDD, payload);
    return b;
  };
  // Ri equal to Y: one interval; RST right after the scan is refused, EOI is fine.
  EXPECT_TRUE(decode(grey_stream(dri({0, 1}), scan_header(1, 0), frame)).has_value());
  Buffer with_rst = grey_stream(dri({0, 1}), scan_header(1, 0), frame);
  // Inserts the marker just before the two EOI bytes, directly after the scan data.
  with_rst.insert(with_rst.end() - 2, {0xFF, 0xD0});
  expect_error(with_rst, ErrorKind::Malformed, "a restart marker after the last restart interval");
  // Ri 0: no restart; the RST is stepped over.
  Buffer no_ri = grey_stream(dri({0, 0, 0}), scan_header(1, 0), frame);
  no_ri.insert(no_ri.end() - 2, {0xFF, 0xD0});
  EXPECT_TRUE(decode(no_ri).has_value());
  // With two lines and an interval of one, a real restart would be needed, which is refused as
  // unsupported rather than malformed.
  expect_error(grey_stream(dri({0, 1}), scan_header(1, 0), frame_header(8, 2, 1, 1), {0x28, 0}),
               ErrorKind::Unsupported, "a restart interval");
  expect_error(grey_stream(dri({1}), scan_header(1, 0), frame), ErrorKind::Malformed,
               "bad restart interval segment");
}

TEST(JpegLs, RefusedAndMalformedStreams) {
  const Buffer frame = frame_header(8, 1, 1, 1);
  auto lse_seg = [](Buffer payload) {
    Buffer b;
    segment(b, 0xF8, payload);
    return b;
  };
  struct Case { Buffer data; ErrorKind kind; std::string message; };
  Buffer baseline{0xFF, 0xD8};
  segment(baseline, 0xC0, frame);
  Buffer scan_first{0xFF, 0xD8};
  segment(scan_first, 0xDA, scan_header(1, 0));
  segment(scan_first, 0xF7, frame);
  // The first bit, 1, completes a one-sample run, so this 1x1 image is finished early in the FF
  // byte.
  Buffer ff7f = grey_stream({}, scan_header(1, 0), frame, {0xFF, 0x7F});
  Buffer twice = grey_stream({}, scan_header(1, 0), frame);
  // Drops EOI so that a second scan of the same component can follow.
  twice.resize(twice.size() - 2);
  segment(twice, 0xDA, scan_header(1, 0));
  twice.push_back(0x28);
  Buffer truncated{0xFF, 0xD8};
  segment(truncated, 0xF7, frame);
  truncated.insert(truncated.end(), {0xFF, 0xDA, 0x00});
  Buffer past_end{0xFF, 0xD8};
  segment(past_end, 0xF7, frame);
  // A length of 9 promises seven payload bytes, but one is present.
  past_end.insert(past_end.end(), {0xFF, 0xFE, 0x00, 0x09, 1});
  Stream three;
  three.width = 3;
  three.height = 2;
  three.planes = {Plane(6, 1), Plane(6, 2), Plane(6, 3)};
  Buffer one_of_three = encode(three);
  {
    // Cut after the first scan's data.
    std::size_t second = 0;
    // Finds the second SOS; seen is incremented only on a match because the tests before it
    // short-circuit.
    for (std::size_t i = 2, seen = 0; i + 1 < one_of_three.size(); ++i)
      if (one_of_three[i] == 0xFF && one_of_three[i + 1] == 0xDA && ++seen == 2) second = i;
    one_of_three.resize(second);
  }
  // Several entries sit just past a bound: precision 17, MAXVAL 256 for 8 bits, RESET 2 and 256, a
  // T1 of 2 that does not exceed NEAR 2, and NEAR 128, which is more than half of 255.
  const Case cases[] = {
      {{0x00, 0x01, 0x02}, ErrorKind::Malformed, "not a JPEG-LS file"},
      {baseline, ErrorKind::Malformed, "not a JPEG-LS file"},
      {scan_first, ErrorKind::Malformed, "not a JPEG-LS file"},
      {grey_stream({}, scan_header(1, 0), frame_header(8, 1, 1, 2)), ErrorKind::Malformed,
       "unsupported frame header"},
      {grey_stream({}, scan_header(1, 0), frame_header(8, 0, 1, 1)), ErrorKind::Malformed,
       "unsupported frame header"},
      {grey_stream({}, scan_header(1, 0), frame_header(17, 1, 1, 1)), ErrorKind::Malformed,
       "unsupported frame header"},
      {[&] { Buffer b{0xFF, 0xD8}; segment(b, 0xF7, frame); segment(b, 0xF7, frame); return b; }(),
       ErrorKind::Malformed, "bad or repeated frame header"},
      {grey_stream(lse_seg({2, 0, 0}), scan_header(1, 0), frame), ErrorKind::Unsupported,
       "mapping tables and colour transforms (LSE)"},
      {grey_stream(lse_seg(lse({0, 0, 0, 0, 2})), scan_header(1, 0), frame), ErrorKind::Malformed,
       "invalid threshold or RESET preset"},
      {grey_stream(lse_seg(lse({0, 0, 0, 0, 256})), scan_header(1, 0), frame), ErrorKind::Malformed,
       "invalid threshold or RESET preset"},
      {grey_stream(lse_seg(lse({0, 2, 0, 0, 0})), scan_header(1, 2), frame), ErrorKind::Malformed,
       "invalid threshold or RESET preset"},
      {grey_stream(lse_seg(lse({256, 0, 0, 0, 0})), scan_header(1, 0), frame), ErrorKind::Malformed,
       "invalid MAXVAL or NEAR"},
      {grey_stream({}, scan_header(1, 128), frame), ErrorKind::Malformed, "invalid MAXVAL or NEAR"},
      {grey_stream({}, {3, 1, 0, 2, 0, 3, 0, 0, 2, 0}, frame), ErrorKind::Unsupported,
       "interleaved scans (ILV 1 and 2)"},
      {grey_stream({}, scan_header(1, 0, 0, 1), frame), ErrorKind::Unsupported, "mapping tables"},
      {grey_stream({}, scan_header(1, 0, 0, 0, 1), frame), ErrorKind::Unsupported,
       "a point transform"},
      {grey_stream({}, scan_header(1, 0, 1), frame_header(8, 1, 1, 3)), ErrorKind::Unsupported,
       "interleaved scans (ILV 1 and 2)"},
      {grey_stream({}, scan_header(9, 0), frame), ErrorKind::Malformed,
       "a scan names an unknown component"},
      {grey_stream({}, {}, frame), ErrorKind::Malformed, "empty scan header"},
      {twice, ErrorKind::Malformed, "a component is coded twice"},
      // The run bit 0, then seven zeros of a Golomb code and no more data.
      {grey_stream({}, scan_header(1, 0), frame, {0x00}), ErrorKind::Malformed,
       "the entropy-coded data ends early"},
      {one_of_three, ErrorKind::Malformed, "the file ends before every component is coded"},
      {truncated, ErrorKind::Malformed, "truncated header"},
      {past_end, ErrorKind::Malformed, "truncated marker segment"},
      // The first line's sample 3 takes five bits; the second line has no bits left.
      {grey_stream({}, scan_header(1, 0), frame_header(8, 2, 1, 1), {0x28}), ErrorKind::Malformed,
       "the entropy-coded data ends early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    expect_error(c.data, c.kind, c.message);
  }
  // ILV 1 with one component is decoded as ILV 0; FF 7F is stuffed data, not a marker; an LSE
  // of type 1 too short for its values is ignored; one whose values are all 0 means defaults.
  EXPECT_TRUE(decode(grey_stream({}, scan_header(1, 0, 1), frame)).has_value());
  EXPECT_TRUE(decode(ff7f).has_value());
  const Buffer short_lse = lse_seg({1, 0, 9, 0, 0, 0, 0, 0});
  // The segment has 8 bytes where 11 are needed; the unchanged sample 3 shows that its partial
  // values were not applied.
  EXPECT_EQ(samples(*decode(grey_stream(short_lse, scan_header(1, 0), frame))),
            std::vector<unsigned>{3});
  EXPECT_EQ(samples(*decode(grey_stream(lse_seg(lse({})), scan_header(1, 0), frame))),
            std::vector<unsigned>{3});
}

TEST(JpegLs, BitReaderAndGolombCodes) {
  const Buffer data{0xFF, 0x7F, 0xFF, 0x80};
  jpegls::JpegLsBitReader r{data};
  // FF gives eight bits and 7F seven, because its top bit is stuffing. The second FF gives eight
  // more, and the 80 after it has its top bit set, which makes it a marker.
  for (int i = 0; i < 15; ++i) ASSERT_EQ(*jpegls::read_jpeg_ls_bit(r), 1);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(*jpegls::read_jpeg_ls_bit(r), 1);
  const auto marker = jpegls::read_jpeg_ls_bit(r);
  ASSERT_FALSE(marker.has_value());
  EXPECT_EQ(marker.error().message, "a marker inside entropy-coded data");

  const Buffer zeros(8, 0);
  jpegls::JpegLsBitReader z{zeros};
  // Limit 8 with qbpp 8 leaves 8 - 8 - 1 = -1 zeros for the prefix, so no code can exist; limit 32
  // leaves 23, which the 64 zero bits exceed.
  EXPECT_EQ(jpegls::read_mapped_error_value(z, 0, 8, 8).error().message, "invalid LIMIT");
  EXPECT_EQ(jpegls::read_mapped_error_value(z, 0, 32, 8).error().message,
            "a Golomb code is longer than LIMIT");
  // A huge k lifts the value past 32 bits.
  const Buffer ones{0x40, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F};
  jpegls::JpegLsBitReader o{ones};
  // The first bits, 0 1, give a quotient of 1, and shifting it by k = 32 already exceeds 32 bits.
  EXPECT_EQ(jpegls::read_mapped_error_value(o, 32, 64, 16).error().message,
            "mapped error out of range");
}

TEST(JpegLs, RunsAndLimits) {
  // Two lines of five zeros, all in run mode. Line 1: bits 1 1 1 1 fill four one-sample blocks
  // (RUNindex 0 -> 4, J = 1), then 0 and a one-bit remainder 1 that ends the line exactly, so no
  // interruption sample follows and RUNindex stays 4. Line 2: 1 and 1 fill two two-sample
  // blocks (RUNindex 6), then 0 and remainder 1 end the line. 111101 1101 -> F7 40.
  Buffer b{0xFF, 0xD8};
  segment(b, 0xF7, frame_header(8, 2, 5, 1));
  segment(b, 0xDA, scan_header(1, 0));
  b.insert(b.end(), {0xF7, 0x40, 0xFF, 0xD9});
  // Encoder::scan would close these lines with a 1 bit instead; the reader has to accept this form
  // as well, which is why the bytes are written by hand.
  const auto img = decode(b);
  ASSERT_TRUE(img.has_value()) << img.error().message;
  EXPECT_EQ(samples(*img), std::vector<unsigned>(10, 0));

  // Thirteen zeros: eight bits 1 cover 4 x 1 + 4 x 2 samples (RUNindex 8, J = 2), then 0 and
  // the remainder 3 while one sample is left. FF, then 0 11 in the 7 bits after FF.
  Buffer over{0xFF, 0xD8};
  segment(over, 0xF7, frame_header(8, 1, 13, 1));
  segment(over, 0xDA, scan_header(1, 0));
  over.insert(over.end(), {0xFF, 0x30, 0xFF, 0xD9});
  expect_error(over, ErrorKind::Malformed, "a run passes the end of the line");

  DecodeLimits tight = fixtures::limits();
  // The image needs 20 * 20 = 400 bytes at one byte per sample, four times the allowance.
  tight.max_alloc = 100;
  Stream s;
  s.width = 20;
  s.height = 20;
  s.planes = {Plane(400, 7)};
  const auto r = decode_by_format(CodecFormat::JpegLs, encode(s), tight);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::LimitExceeded);
}

}  // namespace
}  // namespace tovira_image_codecs
