/*
 * Checks the DPX and Cineon codecs on synthetic files. The Dpx struct holds header fields with
 * working defaults, and build() serialises them in either byte order and appends the pixel data;
 * cineon() does the same for the simpler big-endian header. Tests change a few fields, decode
 * through decode_by_format and compare samples, warnings, text pairs or exact errors. Row size,
 * scaling and text pair helpers are also called directly.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tovira/image-codecs/codecs/dpx.h"
#include "tovira/image-codecs/decode.h"
#include "tovira/image-codecs/probe.h"

namespace tovira_image_codecs {
namespace {

using Buffer = std::vector<std::uint8_t>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// In order: maximum pixels, maximum allocation in bytes, maximum width and height, and whether to
// keep the stored orientation. With `skip` false the decoder turns the image upright.
DecodeLimits limits(bool skip = true) { return {1u << 28, 1u << 30, 65535, 65535, skip}; }

// The defaults describe one 10-bit grey pixel in a big-endian file, which needs a single data
// word. The pixel data starts at `header`, which must be at least 816 because build() writes
// fields up to that offset.
struct Dpx {
  bool big = true;
  std::uint32_t width = 1, height = 1;
  std::uint8_t descriptor = 6, bits = 10;
  std::uint16_t packing = 1, elements = 1, orientation = 0, encoding = 0;
  std::uint32_t sign = 0, padding = 0, industry = 0, header = 2048;
  std::uint8_t transfer = 255, colorimetric = 255;
  Buffer data;  // 32-bit words already in big-endian order; swapped for little-endian files
  // Clear this when the samples are not 32-bit words, such as bytes or 16-bit units; the data then
  // goes into the file exactly as given.
  bool word_data = true;

  // Writes in the byte order of the file, so the same calls in build() serve both magics.
  void put32(Buffer& b, std::size_t at, std::uint32_t v) const {
    for (int k = 0; k < 4; ++k) b[at + std::size_t(k)] = std::uint8_t(v >> (big ? 24 - 8 * k : 8 * k));
  }
  void put16(Buffer& b, std::size_t at, std::uint16_t v) const {
    b[at] = std::uint8_t(big ? v >> 8 : v);
    b[at + 1] = std::uint8_t(big ? v : v >> 8);
  }
  Buffer build() const {
    Buffer b(header, 0);
    // The magic itself tells the reader the byte order: XPDS is SDPX reversed.
    std::memcpy(b.data(), big ? "SDPX" : "XPDS", 4);
    put32(b, 4, header);
    put32(b, 28, industry);
    put16(b, 768, orientation);
    put16(b, 770, elements);
    put32(b, 772, width);
    put32(b, 776, height);
    put32(b, 780, sign);
    b[800] = descriptor;
    b[801] = transfer;
    b[802] = colorimetric;
    b[803] = bits;
    put16(b, 804, packing);
    put16(b, 806, encoding);
    // All ones marks the element's own data offset as unset, so the reader has to use the one at
    // byte 4.
    put32(b, 808, 0xFFFFFFFF);
    put32(b, 812, padding);
    Buffer d = data;
    // Reverses each complete word in a copy, leaving `data` unchanged so that build() can be
    // called again.
    if (!big && word_data)
      for (std::size_t i = 0; i + 4 <= d.size(); i += 4) std::swap(d[i], d[i + 3]), std::swap(d[i + 1], d[i + 2]);
    b.insert(b.end(), d.begin(), d.end());
    return b;
  }
};

// Big-endian bytes, the order that Dpx::data expects and that Cineon files use.
Buffer words(std::vector<std::uint32_t> w) {
  Buffer b;
  for (std::uint32_t v : w)
    for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
  return b;
}

// Reference scaling in floating point, separate from the codec's own scale_to_16_bits. For
// example, 512 at 10 bits is 512 * 65535 / 1023 = 32800.1, giving 32800.
std::uint16_t scaled(std::uint32_t v, std::uint32_t bits) {
  return std::uint16_t(std::lround(v * 65535.0 / double((1u << bits) - 1)));
}

void expect_error(const CodecResult<CodecImage>& r, ErrorKind kind, const std::string& message) {
  // ASSERT leaves only this helper, not the calling test, so later checks in the test still run.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, kind) << r.error().text();
  EXPECT_EQ(r.error().message, message);
}

TEST(DpxRows, RowSizesFollowThePacking) {
  // Filled 10-bit rows put three samples in a word: 5760 / 3 * 4 = 7680. Packing 0 leaves no gaps,
  // so 57600 bits make 7200 bytes. The last two sizes show rounding up to whole words: three
  // 12-bit samples in 16-bit units take 6 bytes and become 8, and 9 bytes become 12.
  EXPECT_EQ(dpx::dpx_row_bytes(5760, 10, 1), 7680u);
  EXPECT_EQ(dpx::dpx_row_bytes(5760, 10, 2), 7680u);
  EXPECT_EQ(dpx::dpx_row_bytes(5760, 10, 0), 7200u);
  EXPECT_EQ(dpx::dpx_row_bytes(3, 12, 1), 8u);
  EXPECT_EQ(dpx::dpx_row_bytes(9, 8, 0), 12u);
  std::vector<std::uint16_t> v{0, 512, 1023, 1};
  dpx::scale_to_16_bits(v, 10);
  EXPECT_EQ(v, (std::vector<std::uint16_t>{0, 32800, 65535, 64}));
  std::vector<std::uint16_t> w{4095, 2048};
  dpx::scale_to_16_bits(w, 12);
  EXPECT_EQ(w, (std::vector<std::uint16_t>{65535, 32776}));
}

TEST(DpxDecode, PackingsAndByteOrdersGiveTheSameSamples) {
  const std::vector<std::uint32_t> v{0, 512, 1023, 700};  // one grey row of four samples
  const std::vector<std::uint32_t> t{4095, 17, 2048, 1};
  struct Case {
    std::uint8_t bits;
    std::uint16_t packing;
    Buffer data;
    std::vector<std::uint16_t> expected;
  };
  std::vector<std::uint16_t> ten, twelve;
  for (auto x : v) ten.push_back(scaled(x, 10));
  for (auto x : t) twelve.push_back(scaled(x, 12));
  // Packing 1 leaves the two lowest bits of a 10-bit word empty, and packing 2 the two highest.
  // Packing 0 lets a sample cross words: 700 is split into 2 (its top two bits) at the end of the
  // first word and 188 at the start of the second. Filled 12-bit samples each sit in the upper 12
  // bits of a 16-bit half.
  const std::vector<Case> cases = {
      {10, 1, words({v[0] << 22 | v[1] << 12 | v[2] << 2, v[3] << 22}), ten},
      {10, 2, words({v[0] << 20 | v[1] << 10 | v[2], v[3] << 20}), ten},
      {10, 0, words({v[0] << 22 | v[1] << 12 | v[2] << 2 | v[3] >> 8, (v[3] & 0xFF) << 24}), ten},
      {12, 1, words({t[0] << 20 | t[1] << 4, t[2] << 20 | t[3] << 4}), twelve},
      {12, 0, words({t[0] << 20 | t[1] << 8 | t[2] >> 4, (t[2] & 0xF) << 28 | t[3] << 16}), twelve},
      {16, 0, words({0x0001FFFF, 0x8000ABCD}), {1, 0xFFFF, 0x8000, 0xABCD}},
  };
  for (const Case& c : cases) {
    for (bool big : {true, false}) {
      Dpx d;
      d.big = big;
      d.width = 4;
      d.bits = c.bits;
      d.packing = c.packing;
      d.data = c.data;
      if (c.bits == 16 || (c.bits == 12 && c.packing == 1)) {
        // 16-bit units: swap within halves for the little-endian file
        d.word_data = false;
        if (!big)
          for (std::size_t i = 0; i < d.data.size(); i += 2) std::swap(d.data[i], d.data[i + 1]);
      }
      auto image = decode_by_format(CodecFormat::Dpx, d.build(), limits());
      ASSERT_TRUE(image) << image.error().text();
      EXPECT_EQ(image->sample_type, SampleType::U16);
      EXPECT_EQ(image->layout, ColorLayout::Gray);
      EXPECT_EQ(*image->u16_samples(), c.expected)
          << int(c.bits) << " bits, packing " << c.packing << (big ? " SDPX" : " XPDS");
    }
  }
}

// Eight-bit rows go straight to bytes, so an image exactly at max_alloc in bytes decodes.
TEST(DpxDecode, EightBitRowsAreRoundedWhenTheFileHoldsThemElseBackToBack) {
  // A row is 3 pixels x 3 bytes = 9, rounded up to 12. The first file holds the full 24 bytes, so
  // the padding is dropped from each row. The second holds only 18, too few for rounded rows, and
  // is read without gaps.
  Dpx d;
  d.width = 3;
  d.height = 2;
  d.descriptor = 50;
  d.bits = 8;
  d.packing = 0;
  d.word_data = false;
  Buffer rows{1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0, 0, 0};
  DecodeLimits exact = limits();
  exact.max_alloc = 18;
  d.data = rows;
  auto image = decode_by_format(CodecFormat::Dpx, d.build(), exact);
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->sample_type, SampleType::U8);
  EXPECT_EQ(image->layout, ColorLayout::Rgb);
  EXPECT_EQ(image->pixels, (Buffer{1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19}));

  d.data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  image = decode_by_format(CodecFormat::Dpx, d.build(), exact);
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->pixels, d.data);

  // One byte below the 3 x 2 x 3 the image needs.
  exact.max_alloc = 17;
  expect_error(decode_by_format(CodecFormat::Dpx, d.build(), exact), ErrorKind::LimitExceeded,
               "18 bytes exceed max_alloc 17");
}

TEST(DpxDecode, OrientationCodeFourTransposesUnlessTheStoredOrientationIsAsked) {
  Dpx d;
  d.width = 2;
  d.bits = 16;
  d.packing = 0;
  d.orientation = 4;
  d.word_data = false;
  // Two samples side by side, 0x0100 and 0x0200, which end up one above the other once transposed.
  d.data = {0x01, 0x00, 0x02, 0x00};
  auto stored = decode_by_format(CodecFormat::Dpx, d.build(), limits(true));
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->width, 2u);
  auto upright = decode_by_format(CodecFormat::Dpx, d.build(), limits(false));
  ASSERT_TRUE(upright) << upright.error().text();
  // DPX code 4 corresponds to orientation 5, the transposed case, so width and height change
  // places.
  EXPECT_EQ(find_orientation(CodecFormat::Dpx, d.build(), *upright), 5);
  EXPECT_EQ(upright->width, 1u);
  EXPECT_EQ(upright->height, 2u);
  EXPECT_EQ(*upright->u16_samples(), (std::vector<std::uint16_t>{0x0100, 0x0200}));

  const auto probed = probe_image_size(d.build());
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().message, "no header-only size probe");
}

TEST(DpxDecode, WarningsAndTextPairs) {
  Dpx d;
  // build() fills in only the first element; the second stays zero and has to be skipped with a
  // warning.
  d.elements = 2;
  d.transfer = 2;
  d.industry = 384;
  d.data = words({1023u << 22});
  Buffer file = d.build();
  const char creator[] = "  ABC";
  // Copies without the terminator, which the next line sets. The leading spaces are expected to be
  // trimmed.
  std::memcpy(file.data() + 160, creator, 5);
  file[165] = 0;
  file[166] = 'Z';  // after the terminator: ignored
  // The control character and the trailing space must not reach the text pair.
  std::memcpy(file.data() + 136, "2026:12:15\x01 ", 12);
  // Patches the finished file in big-endian order, matching the default `big`.
  const auto put = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) file[at + std::size_t(k)] = std::uint8_t(v >> (24 - 8 * k));
  };
  put(1712, 7);
  put(1724, std::bit_cast<std::uint32_t>(24.0f));
  // Each hex digit is one decimal digit of the time code, giving 01:02:33:44.
  put(1920, 0x01023344);
  auto image = decode_by_format(CodecFormat::Dpx, file, limits());
  ASSERT_TRUE(image) << image.error().text();
  ASSERT_EQ(image->warnings.size(), 2u);
  EXPECT_EQ(std::get<warning::ElementsSkipped>(image->warnings[0]).count, 2u);
  const auto t = std::get<warning::TransferIgnored>(image->warnings[1]);
  EXPECT_EQ(t.transfer, 2);
  EXPECT_EQ(t.colorimetric, 255);
  EXPECT_EQ(image->metadata.text, (Pairs{{"DPX:Creator", "ABC"},
                                         {"DPX:CreationTime", "2026:12:15"},
                                         {"DPX:Transfer", "2"},
                                         {"DPX:FramePosition", "7"},
                                         {"DPX:FrameRate", "24"},
                                         {"DPX:TimeCode", "01:02:33:44"}}));
  // The digit A is not decimal, so the value is reported as raw hex instead of a time.
  put(1920, 0x0A000000);
  put(1724, std::bit_cast<std::uint32_t>(23.976f));
  Pairs pairs = dpx::read_dpx_text_pairs(file, true, 255, 255);
  EXPECT_EQ(pairs.back(), (std::pair<std::string, std::string>{"DPX:TimeCode", "0x0a000000"}));
  EXPECT_EQ(pairs[pairs.size() - 2].second, "23.976");
  // One byte short of the full 2048-byte header: the pairs read from offset 1712 onwards
  // disappear, although the bytes of those fields are still present.
  file.resize(2047);
  EXPECT_EQ(dpx::read_dpx_text_pairs(file, true, 255, 255).size(), 2u);  // creator, time
}

TEST(DpxDecode, MalformedUnsupportedAndOversizedFiles) {
  const auto dpx = [](auto change) {
    Dpx d;
    d.data = words({0});
    change(d);
    return decode_by_format(CodecFormat::Dpx, d.build(), limits());
  };
  // Cuts a file inside its header. Each length used below stops partway through the field that the
  // message names; 771, for instance, leaves one of the two bytes of the element count at 770.
  const auto cut = [](std::size_t n) {
    Dpx d;
    Buffer b = d.build();
    b.resize(n);
    return decode_by_format(CodecFormat::Dpx, b, limits());
  };
  expect_error(decode_by_format(CodecFormat::Dpx, Buffer{'S', 'D', 'P', 'Y', 0, 0}, limits()),
               ErrorKind::Malformed, "missing SDPX/XPDS magic number");
  expect_error(cut(6), ErrorKind::Malformed, "the header ends before the image data offset");
  expect_error(cut(769), ErrorKind::Malformed, "the header ends before the orientation");
  expect_error(cut(771), ErrorKind::Malformed, "the header ends before the element count");
  expect_error(cut(775), ErrorKind::Malformed, "the header ends before the line length");
  expect_error(cut(779), ErrorKind::Malformed, "the header ends before the line count");
  expect_error(cut(815), ErrorKind::Malformed, "the header ends before image element 1");
  expect_error(dpx([](Dpx& d) { d.elements = 9; }), ErrorKind::Malformed,
               "invalid number of image elements 9");
  expect_error(dpx([](Dpx& d) { d.descriptor = 100; }), ErrorKind::Unsupported,
               "descriptor 100 is not supported (only 6 luma, 50 RGB and 51 RGBA)");
  expect_error(dpx([](Dpx& d) { d.sign = 1; }), ErrorKind::Unsupported,
               "data sign 1 (signed samples) is not supported");
  expect_error(dpx([](Dpx& d) { d.encoding = 1; }), ErrorKind::Unsupported,
               "encoding 1 (run-length encoded data) is not supported");
  expect_error(dpx([](Dpx& d) { d.bits = 11; }), ErrorKind::Unsupported,
               "bit size 11 is not supported (only 8, 10, 12 and 16)");
  expect_error(dpx([](Dpx& d) { d.bits = 12; d.packing = 2; }), ErrorKind::Unsupported,
               "packing 2 is not supported at 12 bits");
  // Four 10-bit samples need two words, and two rows need one word each; the file has a single
  // word.
  expect_error(dpx([](Dpx& d) { d.width = 4; }), ErrorKind::Malformed, "truncated image data");
  expect_error(dpx([](Dpx& d) { d.height = 2; }), ErrorKind::Malformed, "truncated image data");
  // Each side is within 65535, so it is the pixel count that exceeds the limit, and this is
  // reported before the missing data.
  expect_error(dpx([](Dpx& d) { d.width = 60000; d.height = 60000; }), ErrorKind::LimitExceeded,
               "3600000000 pixels exceed max 268435456");
  Dpx far;
  Buffer b = far.build();
  b[4] = 0x10;  // header offset 0x10000800, element offset unset
  expect_error(decode_by_format(CodecFormat::Dpx, b, limits()), ErrorKind::Malformed,
               "the image data offset is past the end of the file");
  EXPECT_EQ(decode_by_format(CodecFormat::Dpx, b, limits()).error().format, CodecFormat::Dpx);
}

// Builds a one-line frame. The header is big-endian throughout, and the binary magic takes the
// place of DPX's text one.
Buffer cineon(std::uint8_t channels, std::uint8_t bits, std::uint32_t width, Buffer data) {
  Buffer b(1024, 0);
  const std::uint8_t magic[] = {0x80, 0x2A, 0x5F, 0xD7};
  std::memcpy(b.data(), magic, 4);
  b[6] = 0x04;  // data at 1024
  b[193] = channels;
  b[198] = bits;
  for (int k = 0; k < 4; ++k) b[200 + std::size_t(k)] = std::uint8_t(width >> (24 - 8 * k));
  b[207] = 1;  // one line
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

TEST(CineonDecode, TenBitFilledFramesAndTheirErrors) {
  // One word holds a whole RGB pixel, laid out like DPX packing 1 with the two lowest bits empty.
  auto image = decode_by_format(CodecFormat::Cineon,
                                cineon(3, 10, 1, words({1023u << 22 | 512u << 12 | 0u << 2})),
                                limits());
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->layout, ColorLayout::Rgb);
  EXPECT_EQ(*image->u16_samples(), (std::vector<std::uint16_t>{65535, 32800, 0}));

  // The reversed magic is refused: unlike DPX, a byte-swapped file is not accepted.
  expect_error(decode_by_format(CodecFormat::Cineon, Buffer{0xD7, 0x5F, 0x2A, 0x80}, limits()),
               ErrorKind::Malformed, "missing the Cineon magic number (802A5FD7)");
  expect_error(decode_by_format(CodecFormat::Cineon, cineon(3, 8, 1, words({0})), limits()),
               ErrorKind::Unsupported, "8-bit samples (Cineon frames are 10-bit)");
  expect_error(decode_by_format(CodecFormat::Cineon, cineon(2, 10, 1, words({0})), limits()),
               ErrorKind::Unsupported, "2 channels (Cineon frames have 1 or 3)");
  expect_error(decode_by_format(CodecFormat::Cineon, cineon(3, 10, 2, words({0})), limits()),
               ErrorKind::Malformed, "truncated image data");
  Buffer short_header = cineon(3, 10, 1, {});
  // The width occupies bytes 200 to 203, so the cut removes its last byte.
  short_header.resize(203);
  expect_error(decode_by_format(CodecFormat::Cineon, short_header, limits()),
               ErrorKind::Malformed, "the header ends before the pixels per line");
  expect_error(decode_by_format(CodecFormat::Cineon, cineon(3, 10, 100000, {}), limits()),
               ErrorKind::LimitExceeded, "dimensions 100000x1 exceed max 65535x65535");
}

}  // namespace
}  // namespace tovira_image_codecs
