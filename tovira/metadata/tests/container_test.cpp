/*
 * Checks that read finds the EXIF, XMP, ICC and IPTC blocks in RAF, TIFF, PNG, WebP and JPEG XL
 * input, and when it reports the input as truncated. The cases build their files in memory from
 * small length-prefixed pieces, so a wrong length or a cut takes only a changed argument or a
 * trimmed string. Unrecognised or empty bytes must give a default ContainerMetadata.
 */
#include "tovira/metadata/container.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "fixtures.h"
#include "tovira/metadata/cr3.h"
#include "tovira/tiff/tiff.h"

namespace tovira_metadata::container {
namespace {

using meta_test::be32s;
using meta_test::bytes;
using meta_test::ByteVec;
using meta_test::str;

std::string le32s(std::uint32_t v) {
  ByteVec t;
  meta_test::le32(t, v);
  return str(t);
}

// The stored size covers its own four bytes and the type as well, so a payload of 4 bytes gives
// 12.
std::string box(std::string_view type, std::string_view payload) {
  return be32s(static_cast<std::uint32_t>(payload.size() + 8)) + std::string(type) +
         std::string(payload);
}

std::string brotli(std::string_view in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 64, '\0');
  // n goes in as the buffer's capacity and comes back as the number of bytes written, hence the
  // resize.
  std::size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                    reinterpret_cast<const std::uint8_t*>(in.data()), &n,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(n);
  return out;
}

// The explicit length is needed because the text begins with zero bytes, where a plain C string
// would end.
const std::string kJxl{"\0\0\0\x0CJXL \x0D\x0A\x87\x0A", 12};

TEST(Containers, RafEmbedsAJpeg) {
  meta_test::Jpeg jpeg;
  jpeg.seg(0xE1, meta_test::xmp_app1("<x/>"));
  const auto raf = [&](std::uint32_t off, std::uint32_t len) {
    // The offset and length sit at bytes 84 and 88, which puts the JPEG at 92, the only offset
    // used below that points at it.
    std::string f = "FUJIFILMCCD-RAW";
    f.resize(84, ' ');
    f += be32s(off) + be32s(len);
    f += str(jpeg.b);
    return bytes(f);
  };
  EXPECT_EQ(read(raf(92, 9999)).xmp, "<x/>");  // length cut to the file
  EXPECT_EQ(read(raf(0, 10)), ContainerMetadata{});
  EXPECT_EQ(read(raf(100000, 10)), ContainerMetadata{});
}

TEST(Containers, TiffFilesAndUnknownBytes) {
  using namespace meta_test;
  IfdBuilder ifd;
  ifd.set(256, longs({10}));
  ifd.set(700, ascii(std::string("<x/>\0tail", 9)));
  ifd.set(33723, longs({0x1C020500u}));
  ifd.set(34675, undef(std::string("prof\0\0", 6)));
  auto f = write(ifd, true);
  auto m = read(f);
  EXPECT_EQ(m.exif, f);
  EXPECT_EQ(m.xmp, "<x/>");
  EXPECT_EQ(str(*m.icc_profile), std::string("prof\0\0", 6));
  EXPECT_EQ(*m.iptc, (ByteVec{0x1C, 0x02, 0x05, 0x00}));  // file (big-endian) order

  // As undefined bytes the packet keeps its trailing zeros, whereas the ASCII value above ends at
  // its first zero.
  IfdBuilder undefined;
  undefined.set(700, undef(std::string("<y/>\0\0", 6)));
  EXPECT_EQ(read(write(undefined)).xmp, std::string("<y/>\0\0", 6));

  EXPECT_EQ(read(bytes("just some bytes")), ContainerMetadata{});
  EXPECT_EQ(read({}), ContainerMetadata{});
}

// The last four bytes are fixed text, not a computed checksum, so these cases need a reader that
// does not verify it.
std::string png_chunk(std::string_view type, std::string_view data) {
  return be32s(static_cast<std::uint32_t>(data.size())) + std::string(type) + std::string(data) +
         "CRC!";
}

TEST(Containers, PngChunks) {
  const std::string sig = "\x89PNG\x0D\x0A\x1A\x0A";
  const std::string itxt = std::string("XML:com.adobe.xmp\0\0\0", 20) + "en" + '\0' + "t" + '\0';
  const std::string iend = png_chunk("IEND", "");
  std::string f = sig + png_chunk("iTXt", itxt + "<a/>") +
                  png_chunk("eXIf", std::string("Exif\0\0II", 8)) +
                  png_chunk("iTXt", itxt + "<b/>") + iend;
  auto m = read(bytes(f));
  // The later of the two XMP chunks wins, and the six-byte Exif prefix is dropped from the EXIF
  // block.
  EXPECT_EQ(m.xmp, "<b/>");
  EXPECT_EQ(str(*m.exif), "II");
  EXPECT_FALSE(m.truncated);
  EXPECT_TRUE(read(bytes(f + "x")).truncated);
  EXPECT_TRUE(read(bytes(f.substr(0, f.size() - 3))).truncated);

  std::string compressed = itxt;
  // The keyword fills bytes 0 to 16 and its terminator byte 17, so byte 18 is the compression
  // flag.
  compressed[18] = 1;
  EXPECT_FALSE(read(bytes(sig + png_chunk("iTXt", compressed + "zz") + iend)).xmp);
}

TEST(Containers, WebpChunks) {
  const auto webp = [](const std::string& body, int size_delta) {
    return bytes("RIFF" + le32s(static_cast<std::uint32_t>(body.size() + 4 + size_delta)) + "WEBP" +
                 body);
  };
  const auto chunk = [](std::string_view t, std::string_view d) {
    std::string c = std::string(t) + le32s(static_cast<std::uint32_t>(d.size())) + std::string(d);
    // The pad byte keeps the next chunk on an even offset and is not counted in the size field.
    if (d.size() % 2) c += '\0';
    return c;
  };
  const std::string body =
      chunk("ICCP", "icc") + chunk("EXIF", std::string("Exif\0\0MM", 8)) + chunk("XMP ", "<w/>");
  auto m = read(webp(body, 0));
  EXPECT_FALSE(m.truncated);
  EXPECT_EQ(str(*m.icc_profile), "icc");
  EXPECT_EQ(str(*m.exif), "MM");
  EXPECT_EQ(m.xmp, "<w/>");
  m = read(webp(body + "trailing", -8));
  EXPECT_TRUE(m.truncated);
  EXPECT_EQ(m.xmp, "<w/>");
  // Two bytes are cut while the size is raised by 2, so the header still declares the full length
  // and the data ends early.
  EXPECT_TRUE(read(webp(body.substr(0, body.size() - 2), 2)).truncated);
}

TEST(Containers, JpegXlBoxes) {
  // The Exif payload starts with a four-byte count of bytes to skip, here the two dots. A count
  // that uses up the rest, as in the case with 1, gives no EXIF.
  auto m =
      read(bytes(kJxl + box("Exif", be32s(2) + "..II*") + box("xml ", std::string("<j/>\0\0", 6))));
  EXPECT_EQ(str(*m.exif), "II*");
  EXPECT_EQ(m.xmp, "<j/>");
  EXPECT_FALSE(read(bytes(kJxl + box("Exif", be32s(1) + "x"))).exif);

  // A brob payload starts with the type it stands for; the Exif skip count is inside the
  // compressed data.
  m = read(bytes(kJxl + box("brob", "Exif" + brotli(be32s(0) + "MM*")) +
                 box("brob", "xml " + brotli("<b/>"))));
  EXPECT_EQ(str(*m.exif), "MM*");
  EXPECT_EQ(m.xmp, "<b/>");

  // A broken stream is skipped and the next box of the type is used.
  m = read(bytes(kJxl + box("brob", "xml \x01\x02\x03") + box("xml ", "<plain/>")));
  EXPECT_EQ(m.xmp, "<plain/>");
}

TEST(Containers, JpegXlBrotliOutputIsBounded) {
  // 32 MiB exactly is kept; one byte more is discarded.
  const std::string exact = brotli(std::string(BROB_OUTPUT_LIMIT, ' '));
  const std::string bomb = brotli(std::string(BROB_OUTPUT_LIMIT + 1, ' '));
  auto m = read(bytes(kJxl + box("brob", "xml " + exact)));
  ASSERT_TRUE(m.xmp.has_value());
  EXPECT_EQ(m.xmp->size(), BROB_OUTPUT_LIMIT);
  m = read(bytes(kJxl + box("brob", "xml " + bomb)));
  EXPECT_FALSE(m.xmp.has_value());
  // Once a brob box of a type was discarded for its size, later brob boxes of that type are not
  // inflated again; other types and plain boxes still are.
  m = read(bytes(kJxl + box("brob", "xml " + bomb) + box("brob", "xml " + brotli("<late/>")) +
                 box("brob", "Exif" + brotli(be32s(0) + "II")) + box("xml ", "<plain/>")));
  EXPECT_EQ(m.xmp.value_or("<absent>"), "<plain/>");
  ASSERT_TRUE(m.exif.has_value());
  EXPECT_EQ(str(*m.exif), "II");
}

}  // namespace
}  // namespace tovira_metadata::container
