/*
 * Builds small PCX files in memory and checks what decode_by_format makes of them. make() turns a
 * Header and hand-written run-length data into a byte buffer, and decode() passes it on under the
 * fixture limits. Good files are compared down to the pixel, bad ones down to the exact error
 * text, so rewording a decoder message breaks this test. Both tables run in a loop that names the
 * current row through SCOPED_TRACE.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures.h"
#include "tovira/image-codecs/decode.h"

namespace tovira_image_codecs {
namespace {

using fixtures::Buffer;

// The defaults describe a 1x1 image: xmax and ymax are inclusive, so the width is xmax - xmin + 1
// and .xmax = 2 means three pixels. Designated initializers must follow the order of the fields
// here, so moving a field breaks the cases that name it.
struct Header {
  std::uint8_t version = 5, encoding = 1, bits = 8, planes = 1;
  std::uint16_t xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  std::uint16_t hdpi = 0, vdpi = 0;
  std::uint16_t line_bytes = 1, palette_info = 1;
};

// Header palette: 0 red, 1 blue, 2 green, 9 (9, 99, 0), 15 white, the rest black.
Buffer header_palette() {
  // 48 bytes are 16 RGB triples, so entry n starts at 3 * n: byte 5 is the blue of entry 1 and
  // byte 7 the green of entry 2.
  Buffer pal(48, 0);
  pal[0] = 255; pal[5] = 255; pal[7] = 255;
  pal[45] = pal[46] = pal[47] = 255;
  pal[3 * 9] = 9; pal[3 * 9 + 1] = 99;
  return pal;
}

// An empty palette256 leaves out both the marker byte and the palette, which is how the case
// without a 256-colour palette is made.
Buffer make(const Header& h, const Buffer& rle, const Buffer& palette256 = {}) {
  Buffer b(128, 0);
  // PCX words are little-endian: 300 (0x012C) is stored as 2C 01.
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    b[at] = std::uint8_t(v);
    b[at + 1] = std::uint8_t(v >> 8);
  };
  b[0] = 10;
  b[1] = h.version;
  b[2] = h.encoding;
  b[3] = h.bits;
  put16(4, h.xmin); put16(6, h.ymin); put16(8, h.xmax); put16(10, h.ymax);
  put16(12, h.hdpi); put16(14, h.vdpi);
  const Buffer pal = header_palette();
  // The 48 palette bytes fill offsets 16 to 63, so they stay clear of the plane count at 65.
  std::copy(pal.begin(), pal.end(), b.begin() + 16);
  b[65] = h.planes;
  put16(66, h.line_bytes);
  put16(68, h.palette_info);
  b.insert(b.end(), rle.begin(), rle.end());
  if (!palette256.empty()) {
    // The marker goes directly before the 768 palette bytes, which puts it 769 bytes from the end
    // of the file.
    b.push_back(12);
    b.insert(b.end(), palette256.begin(), palette256.end());
  }
  return b;
}

CodecResult<CodecImage> decode(const Buffer& b, DecodeLimits l = fixtures::limits()) {
  return decode_by_format(CodecFormat::Pcx, b, l);
}

struct Good {
  const char* name;
  Buffer file;
  std::uint32_t w, h;
  ColorLayout layout;
  Buffer pixels;
};

// Index 200 is 0xC8. As its top two bits are set, the byte would read as a run count, so the test
// data has to write it as a run of one: 0xC1, 0xC8.
Buffer palette256() {
  Buffer p(768, 0);
  p[3 * 7] = 70; p[3 * 7 + 1] = 71; p[3 * 7 + 2] = 72;
  p[3 * 200] = 1; p[3 * 200 + 1] = 2; p[3 * 200 + 2] = 3;
  return p;
}

TEST(Pcx, DecodesEveryLayout) {
  // A byte with both top bits set is a run whose length is its low six bits. In the four-plane
  // case the planes hold 0x80, 0x40, 0x40 and 0xC0: pixel 0 has bits in planes 0 and 3, giving 1 +
  // 8 = 9, and pixel 1 in planes 1 to 3, giving 14, which is black. With 2 bits and 2 planes, 3 +
  // (3 << 2) = 15 is white. In the padded RGB case the 9s are filler and must not show up in the
  // pixels.
  const std::vector<Good> cases = {
      {"1 bit, 1 plane uses the header palette, not black and white",
       make({.bits = 1, .xmax = 2, .line_bytes = 1}, {0x40}), 3, 1,
       ColorLayout::Rgb, {255, 0, 0, 0, 0, 255, 255, 0, 0}},
      {"1 bit, 4 planes: plane 0 is bit 0, plane 3 bit 3",
       make({.bits = 1, .planes = 4, .xmax = 1, .line_bytes = 1},
            {0x80, 0x40, 0x40, 0xC1, 0xC0}),
       2, 1, ColorLayout::Rgb, {9, 99, 0, 0, 0, 0}},
      {"2 bits, 2 planes",
       make({.bits = 2, .planes = 2, .xmax = 0, .line_bytes = 1}, {0xC1, 0xC0, 0xC1, 0xC0}), 1,
       1, ColorLayout::Rgb, {255, 255, 255}},
      {"4 bits",
       make({.bits = 4, .xmax = 1, .line_bytes = 1}, {0x2F}), 2, 1,
       ColorLayout::Rgb, {0, 255, 0, 255, 255, 255}},
      {"8 bits with 256-colour palette, a run and a literal-looking run",
       make({.bits = 8, .xmax = 3, .ymax = 1, .line_bytes = 4},
            {0xC3, 0x07, 0xC1, 0xC8, 0xC4, 0x07}, palette256()),
       4, 2, ColorLayout::Rgb,
       {70, 71, 72, 70, 71, 72, 70, 71, 72, 1, 2, 3, 70, 71, 72, 70, 71, 72, 70, 71, 72, 70, 71, 72}},
      {"8-bit grey by palette info 2",
       make({.bits = 8, .xmax = 1, .line_bytes = 2, .palette_info = 2}, {0x05, 0xC1, 0xF0}), 2, 1,
       ColorLayout::Rgb, {5, 5, 5, 0xF0, 0xF0, 0xF0}},
      {"24-bit RGB planes with padding byte per plane",
       make({.bits = 8, .planes = 3, .xmax = 0, .line_bytes = 2}, {1, 9, 2, 9, 3, 9}), 1, 1,
       ColorLayout::Rgb, {1, 2, 3}},
      {"32-bit RGBA planes",
       make({.bits = 8, .planes = 4, .xmax = 0, .line_bytes = 1}, {1, 2, 3, 0xC1, 4}), 1, 1,
       ColorLayout::Rgba, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = decode(c.file);
    // ASSERT leaves the whole test, so later rows are not run after a failed decode; it has to
    // come before img is dereferenced.
    ASSERT_TRUE(img) << img.error().text();
    EXPECT_EQ(img->width, c.w);
    EXPECT_EQ(img->height, c.h);
    EXPECT_EQ(img->layout, c.layout);
    EXPECT_EQ(img->sample_type, SampleType::U8);
    EXPECT_EQ(img->pixels, c.pixels);
  }
}

TEST(Pcx, ResolutionNeedsBothFields) {
  Header h{.bits = 8, .planes = 3, .hdpi = 300, .vdpi = 300, .line_bytes = 1};
  auto img = decode(make(h, {1, 2, 3}));
  ASSERT_TRUE(img) << img.error().text();
  ASSERT_TRUE(img->metadata.resolution);
  EXPECT_EQ(*img->metadata.resolution, std::make_pair(300.0f, 300.0f));
  // With one of the two values zero, the resolution must be absent, not (300, 0).
  h.vdpi = 0;
  img = decode(make(h, {1, 2, 3}));
  ASSERT_TRUE(img);
  EXPECT_FALSE(img->metadata.resolution);
}

struct Bad {
  const char* name;
  Buffer file;
  ErrorKind kind;
  const char* message;
};

TEST(Pcx, HostileFilesGiveTheirErrors) {
  const char* header = "invalid PCX header or unsupported pixel layout";
  const Buffer rgb{1, 2, 3};
  const Header ok{.bits = 8, .planes = 3, .line_bytes = 1};
  // Starts from a copy of a header that is valid for these three bytes, so the error comes from
  // what the lambda changed and ok stays usable for the next row.
  auto with = [&](auto change) { Header h = ok; change(h); return make(h, rgb); };
  Buffer short_file = make(ok, rgb);
  // 100 bytes end inside the 128-byte header.
  short_file.resize(100);
  // Exactly 897 bytes with the marker at offset 128: a palette and no pixel data.
  Buffer only_palette = make({.bits = 8, .line_bytes = 1}, {}, Buffer(768, 0));
  // A run covers at most 63 bytes, so a 190-byte line takes three runs and one literal, 7 bytes,
  // and the case supplies 6. With three planes of one byte a scanline is 3 bytes: 0xC3 fills it
  // exactly and is accepted, while 0xC4 after a literal crosses its end. In the last row the
  // second line gets 4 and 5 but no third byte.
  const std::vector<Bad> cases = {
      {"short", short_file, ErrorKind::Malformed, header},
      {"version 1", with([](Header& h) { h.version = 1; }), ErrorKind::Malformed, header},
      {"version 6", with([](Header& h) { h.version = 6; }), ErrorKind::Malformed, header},
      {"encoding 0", with([](Header& h) { h.encoding = 0; }), ErrorKind::Malformed, header},
      {"16 bits", with([](Header& h) { h.bits = 16; }), ErrorKind::Malformed, header},
      {"2 planes of 8", with([](Header& h) { h.planes = 2; }), ErrorKind::Malformed, header},
      {"5 planes", with([](Header& h) { h.planes = 5; }), ErrorKind::Malformed, header},
      {"4 bits 2 planes", with([](Header& h) { h.bits = 4; h.planes = 2; }), ErrorKind::Malformed,
       header},
      {"xmax below xmin", with([](Header& h) { h.xmin = 5; h.xmax = 4; }), ErrorKind::Malformed,
       header},
      {"line too short", with([](Header& h) { h.xmax = 1; }), ErrorKind::Malformed, header},
      {"indexed without palette", make({.bits = 8, .line_bytes = 1}, {7}), ErrorKind::Malformed,
       "8-bit indexed PCX has no 256-colour palette"},
      {"palette and no data", only_palette, ErrorKind::Malformed,
       "PCX pixel data is too short for the declared image"},
      {"190-byte lines need 7 bytes each",
       make({.bits = 8, .planes = 1, .xmax = 189, .line_bytes = 190, .palette_info = 2},
            {0xFF, 0, 0xFF, 0, 0xFF, 0}),
       ErrorKind::Malformed, "PCX pixel data is too short for the declared image"},
      {"zero-length run", make(ok, {0xC0, 1, 2, 3}), ErrorKind::Malformed,
       "RLE packet crosses a scanline or has zero length"},
      {"run past the line",
       make({.bits = 8, .planes = 3, .ymax = 1, .line_bytes = 1}, {1, 0xC4, 2, 3, 4, 5}),
       ErrorKind::Malformed, "RLE packet crosses a scanline or has zero length"},
      {"run byte last", make({.bits = 8, .planes = 3, .ymax = 1, .line_bytes = 1}, {1, 2, 3, 4, 0xC2}),
       ErrorKind::Malformed, "truncated RLE packet"},
      {"data ends inside a line",
       make({.bits = 8, .planes = 3, .ymax = 1, .line_bytes = 1}, {0xC3, 1, 4, 5}),
       ErrorKind::Malformed, "truncated pixel RLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = decode(c.file);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().kind, c.kind);
    EXPECT_EQ(img.error().message, c.message);
    EXPECT_EQ(img.error().format, CodecFormat::Pcx);
  }
}

TEST(Pcx, LimitsComeBeforeAnyBuffer) {
  DecodeLimits l = fixtures::limits();
  l.max_alloc = 99;
  // 5 x 5 pixels of 4 bytes are 100 bytes, one over the limit. The file has no pixel data either,
  // so the limit error also shows that the size is checked before the data is.
  auto img = decode(make({.bits = 8, .planes = 4, .xmax = 4, .ymax = 4, .line_bytes = 5}, {}), l);
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().kind, ErrorKind::LimitExceeded);
  EXPECT_EQ(img.error().message, "100 bytes exceed max_alloc 99");
}

}  // namespace
}  // namespace tovira_image_codecs
