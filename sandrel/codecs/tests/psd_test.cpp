// Photoshop documents through the decode entry: files written byte by byte in every colour mode
// and depth the merged-image road reads, raw and PackBits-packed, with the refusals, the
// resource fallback and the resources carried to the decoded image.
#include <gtest/gtest.h>

#include "sandrel/codecs/lib.h"
#include "tovira/cms/synth.h"
#include "tovira/psd/tests/psd_builder.h"

namespace sandrel_codecs {
inline void PrintTo(const DecodeError& e, std::ostream* os) { *os << '"' << e.text() << '"'; }
}  // namespace sandrel_codecs

namespace {

using namespace sandrel_codecs;
using psd_test::Buf;
using psd_test::Doc;
using P = std::array<std::uint8_t, 4>;

P at(const sandrel_raster::Rgba8Image& img, std::uint64_t x, std::uint64_t y) {
  const std::uint8_t* p = img.data.data() + (y * img.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

Buf be16(std::initializer_list<std::uint16_t> v) {
  Buf b;
  for (auto x : v) psd_test::put(b, x, 2);
  return b;
}

// Layer information with a negative layer count: the first extra channel is transparency.
Buf alpha_mark() {
  Buf s;
  psd_test::put(s, 2, 4);
  psd_test::put(s, 0xFFFF, 2);
  return s;
}

DecodeError error_of(const Doc& d, std::uint64_t max_pixels = 1u << 20) {
  DecodeOptions o;
  o.max_pixels = max_pixels;
  const Buf b = d.bytes();
  auto r = decode(b, o);
  EXPECT_FALSE(r);
  return r ? DecodeError::unknown() : r.error();
}

TEST(PsdKind, ColourModesDepthsAndCompressions) {
  struct Case {
    const char* name;
    Doc doc;
    bool alpha, gray, cmyk;
    P first, last;  // sRGB of pixel (0,0) and (1,0)
  };
  std::vector<Case> cases;
  {
    Doc d;  // RGB 8-bit raw, 2 x 1
    d.width = 2, d.height = 1;
    d.planes = {{255, 0}, {0, 0}, {0, 255}};
    cases.push_back({"rgb8 raw", d, false, false, false, {255, 0, 0, 255}, {0, 0, 255, 255}});
    d.compression = 1;
    d.version = 2;
    cases.push_back({"rgb8 rle psb", d, false, false, false, {255, 0, 0, 255}, {0, 0, 255, 255}});
  }
  {
    Doc d;  // RGB 16-bit, 4 channels, RLE, with and without the transparency mark
    d.width = 2, d.height = 1, d.depth = 16, d.channels = 4, d.compression = 1;
    d.planes = {be16({65535, 0}), be16({65535, 0}), be16({65535, 65535}), be16({65535, 0})};
    cases.push_back({"rgb16 no mark", d, false, false, false, {255, 255, 255, 255}, {0, 0, 255, 255}});
    d.layer_mask = alpha_mark();
    cases.push_back({"rgb16 alpha", d, true, false, false, {255, 255, 255, 255}, {0, 0, 255, 0}});
  }
  {
    Doc d;  // Indexed with four channels and the mark: never alpha
    d.width = 2, d.height = 1, d.channels = 4, d.mode = 2;
    d.color_data.assign(768, 0);
    d.color_data[1] = 200;        // red of index 1
    d.color_data[512 + 2] = 100;  // blue of index 2
    d.planes = {{1, 2}, {0, 0}, {0, 0}, {0, 0}};
    d.layer_mask = alpha_mark();
    cases.push_back({"indexed", d, false, false, false, {200, 0, 0, 255}, {0, 0, 100, 255}});
  }
  for (std::uint16_t mode : {1, 7, 8}) {
    Doc d;  // one grey channel taken from the first plane
    d.width = 2, d.height = 1, d.channels = 2, d.mode = mode;
    d.planes = {{0, 255}, {9, 9}};
    cases.push_back({"gray", d, false, true, false, {0, 0, 0, 255}, {255, 255, 255, 255}});
  }
  {
    Doc d;  // 32-bit float grey
    d.width = 2, d.height = 1, d.channels = 1, d.mode = 1, d.depth = 32;
    d.planes = {{0x3F, 0x80, 0, 0, 0, 0, 0, 0}};  // 1.0, 0.0
    cases.push_back({"gray32", d, false, true, false, {255, 255, 255, 255}, {0, 0, 0, 255}});
  }
  {
    Doc d;  // CMYK stored inverted: all 255 is no ink
    d.width = 2, d.height = 1, d.channels = 4, d.mode = 4;
    d.planes = {{255, 255}, {255, 255}, {255, 255}, {255, 255}};
    cases.push_back({"cmyk", d, false, false, true, {255, 255, 255, 255}, {255, 255, 255, 255}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Buf b = c.doc.bytes();
    ASSERT_EQ(sniff_format(b), ImageKind::Psd);
    auto r = decode(b, DecodeOptions{});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->format, ImageKind::Psd);
    EXPECT_EQ(r->width, c.doc.width);
    EXPECT_EQ(r->height, c.doc.height);
    EXPECT_EQ(r->has_alpha, c.alpha);
    EXPECT_EQ(r->gray, c.gray);
    EXPECT_EQ(r->cmyk, c.cmyk);
    EXPECT_EQ(r->bits, c.doc.depth);
    const auto srgb = r->to_srgb8();
    if (c.cmyk) {
      // No ink converts to paper white, within the CMYK profile's rounding.
      for (int k = 0; k < 3; ++k) EXPECT_GE(at(srgb, 0, 0)[k], 250);
      continue;
    }
    EXPECT_EQ(at(srgb, 0, 0), c.first);
    EXPECT_EQ(at(srgb, 1, 0), c.last);
  }
}

TEST(PsdKind, Refusals) {
  const auto doc = [](auto change) {
    Doc d;
    d.width = 2, d.height = 1;
    d.planes = {{1, 2}, {3, 4}, {5, 6}};
    change(d);
    return d;
  };
  const auto inv = [](const char* m) { return DecodeError::invalid(m, ImageKind::Psd); };
  const auto uns = [](const char* m) { return DecodeError::unsupported(m, ImageKind::Psd); };
  struct Case {
    Doc d;
    DecodeError e;
  };
  const std::vector<Case> cases = {
      {doc([](Doc& d) { d.mode = 9; }), uns("Lab PSD")},
      {doc([](Doc& d) { d.mode = 0, d.depth = 1, d.channels = 1; }), uns("1-bit bitmap PSD")},
      {doc([](Doc& d) { d.mode = 0; }), inv("unknown colour mode")},
      {doc([](Doc& d) { d.mode = 5; }), inv("unknown colour mode")},
      {doc([](Doc& d) { d.depth = 12; }), inv("unsupported bit depth 12")},
      {doc([](Doc& d) { d.channels = 2, d.planes.pop_back(); }), inv("too few channels")},
      {doc([](Doc& d) { d.mode = 2, d.channels = 1, d.color_data.assign(700, 0); }), inv("bad indexed palette")},
      {doc([](Doc& d) { d.mode = 2, d.channels = 1, d.depth = 16, d.color_data.assign(768, 0); }),
       inv("bad indexed palette")},
      {doc([](Doc& d) { d.compression = 2; }), uns("ZIP-compressed merged image data")},
      {doc([](Doc& d) { d.compression = 3; }), uns("ZIP-compressed merged image data")},
      {doc([](Doc& d) { d.compression = 9; }), inv("merged compression")},
      {doc([](Doc& d) { d.planes.pop_back(); }), inv("truncated")},
      {doc([](Doc& d) { d.width = d.height = 40000; }), DecodeError::too_large(40000, 40000, ImageKind::Psd)},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.d, 1ull << 30), c.e);

  // The pixel limit is applied from the header before anything else is read.
  Doc big = doc([](Doc& d) { d.width = d.height = 40000; });
  const Buf header = big.header();
  DecodeOptions o;
  EXPECT_EQ(decode(header, o).error(), DecodeError::too_large(40000, 40000, ImageKind::Psd));
  Buf short_file(header.begin(), header.begin() + 12);
  EXPECT_EQ(decode(short_file, o).error(), inv("truncated"));
}

TEST(PsdKind, DamagedResourcesFallBackToTheMergedImage) {
  Doc d;
  d.width = 1, d.height = 1, d.channels = 1, d.mode = 1;
  d.planes = {{255}};
  d.resources = psd_test::resource(1039, {1, 2, 3});
  d.resources[0] = 'X';  // not a resource signature
  auto r = decode(d.bytes(), DecodeOptions{});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(at(r->to_srgb8(), 0, 0), (P{255, 255, 255, 255}));
  EXPECT_FALSE(r->icc);

  // Damaged resources and a composite cut short: the first reading's error stands.
  Buf cut = d.bytes();
  cut.resize(cut.size() - 3);  // no compression word, no pixel
  EXPECT_EQ(decode(cut, DecodeOptions{}).error(),
            DecodeError::invalid("invalid signature [88, 66, 73, 77], expected 8BIM resource", ImageKind::Psd));
  // Damaged resources over a composite that opens but cannot be read: the reading's own error.
  d.planes = {{}};
  EXPECT_EQ(error_of(d), DecodeError::invalid("truncated", ImageKind::Psd));
}

TEST(PsdKind, ResourcesReachTheImage) {
  const auto p3 = tovira_cms::synthetic_profile(tovira_cms::SyntheticProfileId::DisplayP3);
  const auto srgb = tovira_cms::synthetic_profile(tovira_cms::SyntheticProfileId::Srgb);
  ASSERT_TRUE(p3.bytes && srgb.bytes);
  Doc d;
  d.width = 1, d.height = 1;
  d.planes = {{10}, {20}, {30}};
  psd_test::put(d.resources, psd_test::resource(1039, *srgb.bytes));
  psd_test::put(d.resources, psd_test::resource(1039, *p3.bytes));  // the last block wins
  Buf exif;
  psd_test::put(exif, std::string_view("Exif\0\0MM\0*", 10));
  psd_test::put(d.resources, psd_test::resource(1058, exif));
  psd_test::put(d.resources, psd_test::resource(1060, Buf{'<', 'x', 0xFF, '>', 0, 0}));
  auto r = decode(d.bytes(), DecodeOptions{});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->icc, *p3.bytes);
  EXPECT_EQ(r->exif, (Buf{'M', 'M', 0, '*'}));
  EXPECT_EQ(r->xmp, std::string("<x\xEF\xBF\xBD>"));
}

}  // namespace
