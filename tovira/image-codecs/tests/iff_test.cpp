/*
 * Builds small IFF files in memory and checks what the ILBM and PBM decoder makes of them, down to
 * pixel values and exact error texts. Chunks come from chunk and bmhd, form wraps them, and decode
 * sends the result through the format dispatcher; ByteRun1 unpacking is also tested directly, one
 * row at a time. Several malformed files lack a BODY as well, so the message they expect also pins
 * the order of the decoder's checks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tovira/image-codecs/codecs/iff.h"
#include "tovira/image-codecs/decode.h"
#include "tovira/image-codecs/probe.h"

namespace tovira_image_codecs {
namespace {

using Buffer = std::vector<std::uint8_t>;

// The first value is the pixel cap: 1u << 28 is the 268435456 named by the 60000 x 60000 case
// below.
DecodeLimits limits() { return {1u << 28, 1u << 30, 65535, 65535, true}; }

void put32(Buffer& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}

// The length counts the data without the pad byte that follows data of odd size: one byte of data
// gives length 1 but a 10-byte chunk.
Buffer chunk(const std::string& id, const Buffer& data) {
  Buffer b(id.begin(), id.end());
  put32(b, std::uint32_t(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  if (data.size() & 1) b.push_back(0);
  return b;
}

// Fields are big-endian at fixed offsets in a 20-byte body, and bytes not set here stay zero. The
// finished chunk is 28 bytes long, which the hidden BODY case relies on for its insertion point.
Buffer bmhd(std::uint16_t w, std::uint16_t h, std::uint8_t planes, std::uint8_t masking = 0,
            std::uint8_t compression = 0, std::uint16_t transparent = 0) {
  Buffer b(20, 0);
  b[0] = std::uint8_t(w >> 8); b[1] = std::uint8_t(w);
  b[2] = std::uint8_t(h >> 8); b[3] = std::uint8_t(h);
  b[8] = planes; b[9] = masking; b[10] = compression;
  b[12] = std::uint8_t(transparent >> 8); b[13] = std::uint8_t(transparent);
  return chunk("BMHD", b);
}

Buffer form(const std::string& type, const std::vector<Buffer>& chunks) {
  Buffer body(type.begin(), type.end());
  for (const Buffer& c : chunks) body.insert(body.end(), c.begin(), c.end());
  Buffer f{'F', 'O', 'R', 'M'};
  // The FORM length covers the type and the chunks, not the eight bytes of id and length in front
  // of them.
  put32(f, std::uint32_t(body.size()));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

CodecResult<CodecImage> decode(const Buffer& b, DecodeLimits l = limits()) {
  return decode_by_format(CodecFormat::Iff, b, l);
}

void expect_error(const CodecResult<CodecImage>& r, ErrorKind kind, const std::string& message) {
  // Leaves the helper on an unexpected success, because a result that holds an image has no error
  // to read.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, kind) << r.error().text();
  EXPECT_EQ(r.error().message, message);
}

TEST(IffByteRun1, LiteralsRepeatsNoOpsAndRowBounds) {
  Buffer row(5);
  // 0x80 does nothing, 0x01 copies two literals (7, 8), 0xFF repeats 9 twice (257 - 255) and 0x00
  // copies one literal (1). That fills the five bytes after eight bytes of input, so 0x42 stays
  // unread.
  const Buffer body{0x80, 0x01, 7, 8, 0xFF, 9, 0x00, 1, 0x42};
  auto used = iff::byterun1_unpack_row(body, row);
  ASSERT_TRUE(used) << used.error().text();
  EXPECT_EQ(*used, 8u);  // the last byte belongs to the next row
  EXPECT_EQ(row, (Buffer{7, 8, 9, 9, 1}));
  Buffer big(128);
  // 0x81 is the longest repeat: 257 - 129 = 128 copies.
  ASSERT_TRUE(iff::byterun1_unpack_row(Buffer{0x81, 3}, big));
  EXPECT_EQ(big, Buffer(128, 3));
  // The target row holds two bytes. 0xFD asks for four copies and 0x03 for four literals, both too
  // many; 0x01 finds one literal of two; 0xFF has no value to repeat; and 0x00, 1 is a complete
  // run that leaves the row half full.
  const struct {
    Buffer body;
    const char* message;
  } bad[] = {{{0xFD, 1}, "ByteRun1 repeat crosses the plane row"},
             {{0x03, 1, 2, 3, 4}, "ByteRun1 run crosses the plane row"},
             {{0x01, 1}, "truncated ByteRun1 run"},
             {{0xFF}, "truncated ByteRun1 repeat"},
             {{0x00, 1}, "truncated ByteRun1 data"}};
  for (const auto& c : bad) {
    Buffer two(2);
    const auto r = iff::byterun1_unpack_row(c.body, two);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(IffDecode, PalettesGreyRampsMasksAndTrueColour) {
  // Width 17, 4 planes, no CMAP: row bytes 4; pixel 0 index 15, pixel 16 index 1.
  Buffer planes;
  for (int p = 0; p < 4; ++p) planes.insert(planes.end(), {0x80, 0, std::uint8_t(p == 0 ? 0x80 : 0), 0});
  auto image = decode(form("ILBM", {bmhd(17, 1, 4), chunk("CAMG", {0, 0, 0x80, 0}),
                                    chunk("BODY", planes)}));
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->layout, ColorLayout::Rgb);
  ASSERT_EQ(image->pixels.size(), 17u * 3);
  EXPECT_EQ(image->pixels[0], 255);
  EXPECT_EQ(image->pixels[3], 0);
  // Without a CMAP the 16 indices spread evenly over 0 to 255, so index 1 becomes 255 / 15 = 17.
  EXPECT_EQ(image->pixels[16 * 3], 17);

  // A two-entry CMAP: index 1 is looked up, index 3 is black; masking 2 makes index 1 clear.
  const Buffer cmap{10, 20, 30, 40, 50, 60};
  image = decode(form("ILBM", {bmhd(2, 1, 2, 2, 1, 1), chunk("CMAP", cmap),
                               chunk("BODY", {0x01, 0xC0, 0x00, 0x01, 0x80, 0x00})}));
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->layout, ColorLayout::Rgba);
  // The runs unpack to plane rows C0 00 and 80 00. Pixel 0 has both bits set (index 3, past the
  // palette, opaque black); pixel 1 has just the low bit (index 1, the transparent colour), which
  // keeps its RGB and gets alpha 0.
  EXPECT_EQ(image->pixels, (Buffer{0, 0, 0, 255, 40, 50, 60, 0}));

  // Mask plane after 1 bitplane: the second plane row decides alpha.
  image = decode(form("ILBM", {bmhd(2, 1, 1, 1), chunk("BODY", {0x80, 0, 0x40, 0})}));
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->pixels, (Buffer{255, 255, 255, 0, 0, 0, 0, 255}));

  // 24 planes: planes 0-7 red, 8-15 green, 16-23 blue.
  Buffer rows;
  // Lower planes hold lower bits: plane 0 is red bit 0 (1), plane 9 is green bit 1 (2) and plane
  // 23 is blue bit 7 (128).
  for (int p = 0; p < 24; ++p) rows.insert(rows.end(), {std::uint8_t(p == 0 || p == 9 || p == 23 ? 0x80 : 0), 0});
  image = decode(form("ILBM", {bmhd(1, 1, 24), chunk("BODY", rows)}));
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->pixels, (Buffer{1, 2, 128}));

  const auto probed = probe_image_size(form("ILBM", {bmhd(1, 1, 24), chunk("BODY", rows)}));
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().message, "no header-only size probe");

  // PBM of width 3 stores 4 bytes a row; the fourth is ignored.
  image = decode(form("PBM ", {bmhd(3, 2, 8), chunk("CMAP", cmap),
                               chunk("BODY", {0, 1, 0, 9, 1, 1, 1, 9})}));
  ASSERT_TRUE(image) << image.error().text();
  // 3 x 2 pixels x 3 channels; a leaked padding column would make it 24.
  EXPECT_EQ(image->pixels.size(), 18u);
  EXPECT_EQ((Buffer(image->pixels.begin(), image->pixels.begin() + 6)),
            (Buffer{10, 20, 30, 40, 50, 60}));
}

TEST(IffDecode, MalformedUnsupportedAndOversizedFiles) {
  const Buffer one_row = chunk("BODY", {0, 0});
  expect_error(decode(Buffer{'F', 'O', 'R', 'M', 0, 0, 0, 4, 'A', 'C', 'B', 'M'}),
               ErrorKind::Malformed, "not an IFF/ILBM file (no FORM ... ILBM)");
  expect_error(decode(form("ILBM", {one_row})), ErrorKind::Malformed, "no BMHD chunk");
  expect_error(decode(form("ILBM", {chunk("BMHD", Buffer(18, 0))})), ErrorKind::Malformed,
               "BMHD chunk is too short");
  // There is no BODY here either, so the size check has to come before the search for one.
  expect_error(decode(form("ILBM", {bmhd(0, 1, 1)})), ErrorKind::Malformed, "zero-sized bitmap");
  expect_error(decode(form("ILBM", {bmhd(1, 1, 12)})), ErrorKind::Unsupported,
               "12 bitplanes (1\u20138 with a palette, or 24)");
  expect_error(decode(form("ILBM", {bmhd(1, 1, 1, 3)})), ErrorKind::Unsupported, "masking 3");
  expect_error(decode(form("ILBM", {bmhd(1, 1, 24, 2)})), ErrorKind::Unsupported,
               "a transparent color in a 24-bitplane ILBM");
  expect_error(decode(form("ILBM", {bmhd(1, 1, 1, 0, 2)})), ErrorKind::Unsupported,
               "compression 2 (only stored and ByteRun1)");
  expect_error(decode(form("PBM ", {bmhd(1, 1, 4)})), ErrorKind::Unsupported,
               "PBM requires 8-bit indices without a mask plane");
  // This viewport mode is 0x0800. The grey ramp test passes 0x8000, which the decoder accepts, so
  // a CAMG chunk alone is no reason to refuse.
  expect_error(decode(form("ILBM", {bmhd(1, 1, 1), chunk("CAMG", {0, 0, 8, 0}), one_row})),
               ErrorKind::Unsupported, "EHB and HAM viewport modes");
  expect_error(decode(form("ILBM", {bmhd(1, 1, 1), chunk("CAMG", {0, 0}), one_row})),
               ErrorKind::Malformed, "short CAMG chunk");
  expect_error(decode(form("ILBM", {bmhd(1, 1, 1)})), ErrorKind::Malformed, "no BODY chunk");
  // A chunk running past the end of the file hides the BODY after it.
  Buffer hidden = form("ILBM", {bmhd(1, 1, 1), one_row});
  // Offset 40 is just past the 12-byte FORM header and the 28-byte BMHD. JUNK claims 256 bytes
  // while the 10-byte BODY chunk is all that follows it.
  hidden.insert(hidden.begin() + 12 + 28, {'J', 'U', 'N', 'K', 0, 0, 1, 0});
  expect_error(decode(hidden), ErrorKind::Malformed, "no BODY chunk");
  // Two rows of one 16-pixel plane need four bytes, and one_row has two.
  expect_error(decode(form("ILBM", {bmhd(16, 2, 1), one_row})), ErrorKind::Malformed,
               "truncated BODY data");
  // The literal run fills the first two-byte row; the second row gets a no-op and then the input
  // ends.
  expect_error(decode(form("ILBM", {bmhd(16, 2, 1, 0, 1), chunk("BODY", {0x01, 5, 5, 0x80})})),
               ErrorKind::Malformed, "truncated ByteRun1 data");

  // Both sides are below 65535, so it is the product that breaks the limit.
  expect_error(decode(form("ILBM", {bmhd(60000, 60000, 8, 0, 1), chunk("BODY", {0x80})})),
               ErrorKind::LimitExceeded, "3600000000 pixels exceed max 268435456");
  DecodeLimits l = limits();
  l.max_alloc = 48;  // 4 x 4 x 3 output bytes pass; 24 planes x 2 x 4 planar bytes do not
  expect_error(decode(form("ILBM", {bmhd(4, 4, 24), one_row}), l), ErrorKind::LimitExceeded,
               "bitmap storage exceeds max_alloc");
  // 8 planes x 1000 bytes x 8000 rows is 64000000. The 2 in the message is the size of the BODY
  // data, not of the whole file.
  expect_error(decode(form("ILBM", {bmhd(8000, 8000, 8), one_row})), ErrorKind::LimitExceeded,
               "a 2 byte file cannot hold 64000000 bytes of image data");
}

}  // namespace
}  // namespace tovira_image_codecs
