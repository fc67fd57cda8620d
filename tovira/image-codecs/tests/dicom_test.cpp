/*
 * Checks the DICOM codec on files assembled element by element in memory. An Image describes the
 * header values and raw pixel bytes; make() turns it into a file by joining the preamble and meta
 * group from file_start() with a data set written by a Writer in the encoding that the transfer
 * syntax calls for. Broken files are made by cutting or patching such a file, or by appending
 * hand-written elements to file_start(). Decoding goes through decode_by_format, and the last test
 * calls the text and element header readers directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "tovira/image-codecs/codecs/dicom.h"
#include "tovira/image-codecs/decode.h"
#include "tovira/image-codecs/probe.h"

namespace tovira_image_codecs {
namespace {

using fixtures::Buffer;

// These transfer syntax UIDs select the encoding of the data set: writer_for() maps them to
// implicit or explicit VR and to the byte order.
constexpr const char* kImplicit = "1.2.840.10008.1.2";
constexpr const char* kExplicitLE = "1.2.840.10008.1.2.1";
constexpr const char* kExplicitBE = "1.2.840.10008.1.2.2";

// Writes DICOM elements byte by byte in one encoding.
struct Writer {
  // The defaults give explicit VR little endian, the encoding the meta group needs whatever the
  // data set uses.
  bool be = false, explicit_vr = true;
  Buffer b;

  void u16(unsigned v) {
    if (be) {
      b.push_back(std::uint8_t(v >> 8));
      b.push_back(std::uint8_t(v));
    } else {
      b.push_back(std::uint8_t(v));
      b.push_back(std::uint8_t(v >> 8));
    }
  }
  void u32(std::uint32_t v) {
    // The order of the halves has to follow the byte order too; swapping only inside u16 would
    // give a mixed-endian value.
    if (be) {
      u16(v >> 16);
      u16(v & 0xFFFF);
    } else {
      u16(v & 0xFFFF);
      u16(v >> 16);
    }
  }
  // One element; `length` overrides the value's own (0xFFFFFFFF for undefined).
  void element(unsigned group, unsigned elem, const char* vr, const Buffer& value,
               std::optional<std::uint32_t> length = std::nullopt) {
    u16(group);
    u16(elem);
    // An override changes only the length field; the bytes of `value` are still written as given.
    // This is how the tests declare 40 bytes and supply 2.
    const std::uint32_t len = length.value_or(std::uint32_t(value.size()));
    // Items and delimiters (group FFFE) carry no VR even in explicit syntaxes, so `vr` is not read
    // for them and callers pass an empty string.
    if (group == 0xFFFE || !explicit_vr) {
      u32(len);
    } else {
      b.push_back(std::uint8_t(vr[0]));
      b.push_back(std::uint8_t(vr[1]));
      const std::string v(vr);
      // These VRs have two reserved bytes and a 32-bit length. The others have a 16-bit length, so
      // a longer value would have its length cut to the low 16 bits.
      if (v == "OB" || v == "OW" || v == "SQ" || v == "UN" || v == "UT") {
        u16(0);
        u32(len);
      } else {
        u16(len);
      }
    }
    b.insert(b.end(), value.begin(), value.end());
  }
  void us(unsigned elem, unsigned v) {
    Buffer val;
    if (be) val = {std::uint8_t(v >> 8), std::uint8_t(v)};
    else val = {std::uint8_t(v), std::uint8_t(v >> 8)};
    // The group is fixed at 0028, which holds the numeric image description that make() writes.
    element(0x0028, elem, "US", val);
  }
  void text(unsigned group, unsigned elem, const char* vr, std::string s) {
    // DICOM values have even length, and text is padded with a space.
    if (s.size() % 2) s.push_back(' ');
    element(group, elem, vr, Buffer(s.begin(), s.end()));
  }
};

Buffer file_start(std::optional<std::string> syntax) {
  // Stays explicit little endian even for a big-endian or implicit data set. With no syntax the
  // (0002,0010) element is left out entirely, which lets a test append its own meta element
  // afterwards.
  Writer meta;
  meta.text(0x0002, 0x0001, "OB", "\x00\x01");
  if (syntax) {
    std::string s = *syntax;
    Buffer v(s.begin(), s.end());
    if (v.size() % 2) v.push_back(0);  // UIDs pad with a zero byte
    meta.element(0x0002, 0x0010, "UI", v);
  }
  Buffer b(128, 0);
  b.insert(b.end(), {'D', 'I', 'C', 'M'});
  b.insert(b.end(), meta.b.begin(), meta.b.end());
  return b;
}

// The defaults describe a 2 x 3 image of 8-bit grey, so `pixels` should hold 6 bytes. Nothing
// checks its size against the dimensions, which lets tests build short frames. An unset optional
// means that its element is not written.
struct Image {
  std::optional<std::string> syntax = kExplicitLE;
  unsigned rows = 2, columns = 3, spp = 1, allocated = 8;
  std::optional<unsigned> stored, high_bit, pixel_rep, planar;
  std::string photometric = "MONOCHROME2";
  Buffer pixels;  // raw bytes of the pixel data
};

Writer writer_for(const std::optional<std::string>& syntax) {
  Writer w;
  // No syntax means implicit VR little endian; a UID not listed above gets explicit little endian.
  w.explicit_vr = syntax && *syntax != kImplicit;
  w.be = syntax && *syntax == kExplicitBE;
  return w;
}

Buffer make(const Image& im, void (*extra)(Writer&) = nullptr) {
  Buffer b = file_start(im.syntax);
  Writer w = writer_for(im.syntax);
  // Runs before the standard elements, so a tag written here comes first in the file and takes
  // precedence over the one from `im`.
  if (extra) extra(w);
  w.us(0x0002, im.spp);
  w.text(0x0028, 0x0004, "CS", im.photometric);
  if (im.planar) w.us(0x0006, *im.planar);
  w.us(0x0010, im.rows);
  w.us(0x0011, im.columns);
  w.us(0x0100, im.allocated);
  if (im.stored) w.us(0x0101, *im.stored);
  if (im.high_bit) w.us(0x0102, *im.high_bit);
  if (im.pixel_rep) w.us(0x0103, *im.pixel_rep);
  // The bytes go in unswapped, so big-endian 16-bit images need words(..., true).
  w.element(0x7FE0, 0x0010, im.allocated == 16 ? "OW" : "OB", im.pixels);
  b.insert(b.end(), w.b.begin(), w.b.end());
  return b;
}

Buffer words(std::initializer_list<unsigned> values, bool be = false) {
  Buffer b;
  for (unsigned v : values) {
    if (be) b.insert(b.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
    else b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
  }
  return b;
}

CodecResult<CodecImage> decode(const Buffer& b) {
  return decode_by_format(CodecFormat::Dicom, b, fixtures::limits());
}

// Widens both sample types to unsigned so that one expected list type serves 8-bit and 16-bit
// images.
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

TEST(Dicom, GreyImagesInEachUncompressedSyntax) {
  for (const char* syntax : {kImplicit, kExplicitLE, kExplicitBE}) {
    Image im;
    im.syntax = syntax;
    im.allocated = 16;
    im.stored = 12;
    im.high_bit = 11;
    // The 12 stored bits are scaled to 16: 2048 * 65535 / 4095 = 32775.5 gives 32776, and 100
    // gives 1600. The fifth value has its top four bits set and must still read as 4095.
    im.pixels = words({0, 4095, 2048, 1, 0xF000 | 4095, 100}, std::string(syntax) == kExplicitBE);
    const Buffer file = make(im);
    EXPECT_EQ(sniff_image_format(file), CodecFormat::Dicom);
    const auto probe = probe_info(file);
    ASSERT_FALSE(probe.has_value());
    EXPECT_EQ(probe.error().message, "no header-only size probe");
    const auto img = decode(file);
    ASSERT_TRUE(img.has_value()) << syntax << ": " << img.error().message;
    EXPECT_EQ(img->width, 3u);
    EXPECT_EQ(img->height, 2u);
    EXPECT_EQ(img->layout, ColorLayout::Gray);
    EXPECT_EQ(img->sample_type, SampleType::U16);
    // Bits above the stored ones are masked off.
    EXPECT_EQ(samples(*img), (std::vector<unsigned>{0, 65535, 32776, 16, 65535, 1600})) << syntax;
  }
  // No transfer syntax element: implicit VR little endian.
  Image im;
  im.syntax = std::nullopt;
  im.pixels = {0, 1, 2, 3, 4, 255};
  const auto img = decode(make(im));
  ASSERT_TRUE(img.has_value()) << img.error().message;
  EXPECT_EQ(samples(*img), (std::vector<unsigned>{0, 1, 2, 3, 4, 255}));
}

TEST(Dicom, SampleNormalisation) {
  struct Case {
    std::string name;
    Image im;
    std::vector<unsigned> expected;
  };
  std::vector<Case> cases;
  {
    Image im;
    im.rows = 1;
    im.photometric = "MONOCHROME1";
    // MONOCHROME1 stores white as 0, so samples are inverted: 255 - 128 = 127.
    im.pixels = {0, 255, 128};
    cases.push_back({"monochrome1", im, {255, 0, 127}});
  }
  {
    Image im;
    im.rows = 1;
    im.allocated = 16;
    im.pixel_rep = 1;
    // Signed samples are shifted up by 32768: 0x8000 is -32768 and becomes 0, while 0x7FFF becomes
    // 65535.
    im.pixels = words({0x8000, 0, 0x7FFF});
    cases.push_back({"signed", im, {0, 32768, 65535}});
  }
  {
    Image im;
    im.rows = 1;
    im.allocated = 16;
    im.stored = 12;
    im.high_bit = 15;
    // With high bit 15 and 12 stored bits, the sample sits in bits 4 to 15. 0x0010 is therefore 1,
    // which scales to 16, and 0x000F lies wholly below the sample and reads as 0.
    im.pixels = words({0xFFF0, 0x0010, 0x000F});
    cases.push_back({"high bit 15", im, {65535, 16, 0}});
  }
  {
    Image im;
    im.rows = 1;
    im.columns = 2;
    im.spp = 3;
    im.planar = 1;
    im.photometric = "RGB";
    // Planar order is both reds, both greens, both blues; the output is interleaved by pixel.
    im.pixels = {10, 11, 20, 21, 30, 31};
    cases.push_back({"planar rgb", im, {10, 20, 30, 11, 21, 31}});
  }
  {
    Image im;
    im.rows = 1;
    im.columns = 2;
    im.spp = 3;
    im.photometric = "YBR_FULL";
    im.pixels = {128, 128, 128, 0, 128, 255};
    // Cr 127: R = 1.402 * 127 = 178.05, G = -0.714136 * 127 < 0.
    cases.push_back({"ybr full", im, {128, 128, 128, 178, 0, 0}});
  }
  for (const Case& c : cases) {
    const auto img = decode(make(c.im));
    ASSERT_TRUE(img.has_value()) << c.name << ": " << img.error().message;
    EXPECT_EQ(samples(*img), c.expected) << c.name;
  }
}

TEST(Dicom, SequencesAreSkippedAndTheFirstTagWins) {
  Image im;
  im.rows = 1;
  im.columns = 3;  // written after the first Columns (2), so not used
  im.pixels = {7, 9};
  for (const char* syntax : {kImplicit, kExplicitLE}) {
    im.syntax = syntax;
    const auto b = make(im, [](Writer& w) {
      // An undefined-length sequence holding an undefined-length item with a Rows element and
      // a nested undefined-length sequence, then a defined-length item.
      w.element(0x0008, 0x1140, "SQ", {}, 0xFFFFFFFF);
      w.element(0xFFFE, 0xE000, "", {}, 0xFFFFFFFF);
      // Rows inside an item belongs to the sequence. If the skip let it through, it would be the
      // first Rows seen and the height would be 999.
      w.us(0x0010, 999);
      w.element(0x0008, 0x1150, "SQ", {}, 0xFFFFFFFF);
      w.element(0xFFFE, 0xE000, "", {}, 0xFFFFFFFF);
      w.element(0xFFFE, 0xE00D, "", {});
      w.element(0xFFFE, 0xE0DD, "", {});
      w.element(0xFFFE, 0xE00D, "", {});
      // This item's four bytes do not form an element, so it has to be skipped by its length and
      // not parsed.
      w.element(0xFFFE, 0xE000, "", {1, 2, 3, 4});
      w.element(0xFFFE, 0xE0DD, "", {});
      // Two columns match the two pixel bytes; using the later value of 3 would leave the frame
      // truncated.
      w.us(0x0011, 2);
    });
    const auto img = decode(b);
    ASSERT_TRUE(img.has_value()) << syntax << ": " << img.error().message;
    EXPECT_EQ(img->height, 1u);
    EXPECT_EQ(samples(*img), (std::vector<unsigned>{7, 9}));
  }
}

TEST(Dicom, RefusedAndMalformedFiles) {
  struct Case { Buffer data; ErrorKind kind; std::string message; };
  // Applies one change to an otherwise valid image, so the error can come only from that change.
  auto with = [](auto change) {
    Image im;
    im.pixels = Buffer(6, 1);
    change(im);
    return make(im);
  };
  Image plain;
  plain.pixels = Buffer(6, 0);
  Buffer no_magic = make(plain);
  no_magic[128] = 'X';
  Buffer truncated = make(plain);
  truncated.resize(truncated.size() - 1);
  // The pixel data element's own length still fits, but the frame does not.
  Image small;
  small.pixels = Buffer(4, 0);
  // Columns is absent here as well, so the expected error also shows that compressed pixel data is
  // refused before the header values are checked.
  Buffer encapsulated = file_start(kExplicitLE);
  {
    Writer w;
    w.us(0x0010, 1);
    w.element(0x7FE0, 0x0010, "OB", {}, 0xFFFFFFFF);
    encapsulated.insert(encapsulated.end(), w.b.begin(), w.b.end());
  }
  Buffer runs_past = file_start(kExplicitLE);
  {
    Writer w;
    w.element(0x0010, 0x0010, "PN", {'A', 'B'}, 40);
    runs_past.insert(runs_past.end(), w.b.begin(), w.b.end());
  }
  // Without a syntax element the file ends inside the meta group, so the element appended below is
  // read as part of it.
  Buffer meta_past = file_start(std::nullopt);
  {
    Writer w;
    w.element(0x0002, 0x0010, "UI", {'1', 0}, 200);
    meta_past.insert(meta_past.end(), w.b.begin(), w.b.end());
  }
  Buffer meta_undefined = file_start(std::nullopt);
  {
    Writer w;
    w.element(0x0002, 0x0003, "OB", {}, 0xFFFFFFFF);
    w.b.resize(w.b.size() + 8);
    meta_undefined.insert(meta_undefined.end(), w.b.begin(), w.b.end());
  }
  Buffer torn_tag = make(plain);
  // Three bytes after the pixel data: the reader goes on past that element and notices the torn
  // tag.
  torn_tag.insert(torn_tag.end(), {0x08, 0x00, 0x10});
  Buffer torn_seq = file_start(kExplicitLE);
  {
    Writer w;
    w.element(0x0008, 0x1140, "SQ", {}, 0xFFFFFFFF);
    w.element(0xFFFE, 0xE000, "", {1, 2}, 50);
    torn_seq.insert(torn_seq.end(), w.b.begin(), w.b.end());
  }
  const Case cases[] = {
      {Buffer(100, 0), ErrorKind::Malformed, "not a DICOM file (no DICM magic)"},
      {no_magic, ErrorKind::Malformed, "not a DICOM file (no DICM magic)"},
      {with([](Image& im) { im.syntax = "1.2.840.10008.1.2.4.80"; }), ErrorKind::Unsupported,
       "transfer syntax 1.2.840.10008.1.2.4.80 (only uncompressed is read)"},
      {encapsulated, ErrorKind::Unsupported, "encapsulated (compressed) pixel data"},
      {runs_past, ErrorKind::Malformed, "an element value runs past the end of the file"},
      {meta_past, ErrorKind::Malformed, "a meta element runs past the end of the file"},
      {meta_undefined, ErrorKind::Unsupported, "undefined-length meta element"},
      {torn_tag, ErrorKind::Malformed, "truncated element tag"},
      {torn_seq, ErrorKind::Malformed, "a value runs past the end of the file"},
      {truncated, ErrorKind::Malformed, "an element value runs past the end of the file"},
      {make(small), ErrorKind::Malformed, "pixel data is truncated"},
      {with([](Image& im) { im.high_bit = 8; }), ErrorKind::Malformed,
       "HighBit is outside the allocated bits"},
      {with([](Image& im) { im.allocated = 12; im.high_bit = 11; }), ErrorKind::Unsupported,
       "12-bit allocated / 12-bit stored samples"},
      {with([](Image& im) { im.photometric = "PALETTE COLOR"; }), ErrorKind::Unsupported,
       "photometric interpretation PALETTE COLOR"},
      {with([](Image& im) { im.photometric = "RGB"; }), ErrorKind::Unsupported,
       "1 samples per pixel with RGB"},
      {with([](Image& im) {
         // 2 x 3 pixels x 3 samples x 2 bytes = 36, so the data is complete and only the bit depth
         // is refused.
         im.photometric = "YBR_FULL", im.spp = 3, im.allocated = 16, im.pixels = Buffer(36, 0);
       }),
       ErrorKind::Unsupported, "16-bit YBR_FULL (8-bit only)"},
      {[] {
         Buffer b = file_start(kExplicitLE);
         Writer w;
         w.us(0x0010, 1);
         w.us(0x0011, 1);
         w.us(0x0100, 8);
         w.text(0x0028, 0x0004, "CS", "MONOCHROME2");
         b.insert(b.end(), w.b.begin(), w.b.end());
         return b;
       }(),
       ErrorKind::Unsupported, "no pixel data (7FE0,0010)"},
      {[] {
         Buffer b = file_start(kExplicitLE);
         Writer w;
         w.us(0x0011, 1);
         b.insert(b.end(), w.b.begin(), w.b.end());
         return b;
       }(),
       ErrorKind::Malformed, "missing Rows (0028,0010)"},
  };
  // The message is compared without the format and kind prefix that text() adds; those two are
  // checked as separate fields.
  for (const Case& c : cases) {
    const auto r = decode(c.data);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind, c.kind) << c.message;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().format, CodecFormat::Dicom) << c.message;
  }

  // Oversized: the caller's limits refuse the declared image before any buffer exists.
  Image big;
  big.rows = 60000;
  big.columns = 60000;
  // Six bytes are far too few for this image, so a limit error rather than a truncation error
  // shows which check comes first.
  big.pixels = Buffer(6, 0);
  DecodeLimits tight = fixtures::limits();
  tight.max_alloc = 1 << 20;
  const auto r = decode_by_format(CodecFormat::Dicom, make(big), tight);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::LimitExceeded);
}

TEST(Dicom, TextAndHeaderHelpers) {
  const Buffer padded{'R', 'G', 'B', ' ', 0, 0};
  EXPECT_EQ(dicom::read_dicom_text(padded), "RGB");
  const Buffer bad{'A', 0xFF, 'B'};
  // The invalid byte becomes U+FFFD in UTF-8. The literal is split because "\xBDB" would be read
  // as a single hex escape.
  EXPECT_EQ(dicom::read_dicom_text(bad), "A\xEF\xBF\xBD" "B");

  struct Case { Buffer data; bool explicit_vr; std::string message; };
  const Case cases[] = {
      {{0x08, 0x00, 0x10}, true, "truncated element tag"},
      {{0xFE, 0xFF, 0x00, 0xE0, 0, 0}, false, "truncated item length"},
      {{0x08, 0x00, 0x10, 0x00, 'O'}, true, "truncated VR"},
      {{0x08, 0x00, 0x10, 0x00, 'O', 'B', 0}, true, "truncated VR"},
      {{0x08, 0x00, 0x10, 0x00, 'O', 'B', 0, 0, 1}, true, "truncated length"},
      {{0x08, 0x00, 0x10, 0x00, 'P', 'N', 1}, true, "truncated length"},
      {{0x08, 0x00, 0x10, 0x00, 1, 2, 3}, false, "truncated length"},
  };
  for (const Case& c : cases) {
    // The reader advances `pos`, so each case starts again from zero.
    std::size_t pos = 0;
    const auto h = dicom::read_dicom_element_header(c.data, pos, false, c.explicit_vr);
    ASSERT_FALSE(h.has_value()) << c.message;
    EXPECT_EQ(h.error().message, c.message);
  }
  // No value bytes follow, yet the header reads successfully: checking that the value fits is left
  // to the caller. The 12 bytes are tag 4, VR 2, reserved 2 and length 4.
  const Buffer ow{0xE0, 0x7F, 0x10, 0x00, 'O', 'W', 0, 0, 4, 0, 0, 0};
  std::size_t pos = 0;
  const auto h = dicom::read_dicom_element_header(ow, pos, false, true);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->group, 0x7FE0);
  EXPECT_EQ(h->length, 4u);
  EXPECT_EQ(pos, 12u);
}

}  // namespace
}  // namespace tovira_image_codecs
