/*
 * Checks the quick paths that fetch or change a few values without building a whole record:
 * orientation, thumbnail position, colour space and print resolution. The EXIF inputs are real
 * streams from the TIFF writer, written twice or patched where an offset or a false count is
 * needed. The XMP and Photoshop cases work on plain text and bytes. The reset tests also check
 * that nothing but the orientation value changes.
 */
#include "tovira/metadata/quick.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures.h"

namespace tovira_metadata {
namespace {

using namespace meta_test;

ByteVec prefixed(const ByteVec& b) {
  ByteVec p = bytes(std::string("Exif\0\0", 6));
  append(p, b);
  return p;
}

ByteVec one_tag(std::uint16_t tag, TiffValue v, bool be = false) {
  IfdBuilder b;
  b.set(tag, std::move(v));
  return write(b, be);
}

TEST(QuickExif, OrientationAndReset) {
  // A single SHORT or LONG within 1 to 8 is taken. An out-of-range 9, a pair of values and a
  // signed type fall back to 1, the upright default.
  const struct {
    TiffValue v;
    std::uint16_t expected;
  } cases[] = {{shorts({6}), 6},
               {shorts({9}), 1},
               {longs({6, 6}), 1},
               {TiffValue::SShort{{6}}, 1},
               {longs({8}), 8}};
  for (const auto& c : cases) {
    const ByteVec b = one_tag(274, c.v);
    EXPECT_EQ(exif::orientation(b), c.expected);
    EXPECT_EQ(exif::orientation(prefixed(b)), c.expected);
  }
  EXPECT_EQ(exif::orientation(bytes("nothing")), 1);

  const ByteVec six = one_tag(274, shorts({6}));
  const auto reset = exif::reset_orientation(six);
  ASSERT_TRUE(reset);
  ASSERT_EQ(reset->size(), six.size());
  std::size_t diffs = 0;
  // A little-endian 6 is stored as 06 00 and becomes 01 00, so exactly one byte may differ and no
  // offset in the file moves.
  for (std::size_t i = 0; i < six.size(); ++i) diffs += (*reset)[i] != six[i];
  EXPECT_EQ(diffs, 1u);
  EXPECT_EQ(exif::orientation(*reset), 1);
  // An orientation that is already 1 gives no result, which tells the caller there is nothing to
  // rewrite.
  EXPECT_FALSE(exif::reset_orientation(one_tag(274, shorts({1}))));
  // Big-endian LONG behind the prefix: the patch must hit the last of the four value bytes and
  // allow for the six extra bytes.
  const auto pre = exif::reset_orientation(prefixed(one_tag(274, longs({3}), true)));
  ASSERT_TRUE(pre);
  EXPECT_EQ(str(std::span(*pre).first(6)), std::string("Exif\0\0", 6));
  EXPECT_EQ(exif::orientation(*pre), 1);
}

TEST(QuickExif, Ifd0Basics) {
  // IFD1 thumbnail: written once to learn where the JPEG bytes land, then with their position.
  const auto with_thumb = [](std::string jpeg, std::optional<std::uint32_t> len = {}) {
    IfdBuilder ifd0;
    // This reader accepts a BYTE for the orientation.
    ifd0.set(274, TiffValue::Byte{{5}});
    IfdBuilder ifd1;
    // Tag 700 serves only to get the JPEG bytes into the file; 513 and 514 then describe where
    // they are and how long.
    ifd1.set(700, undef(jpeg));
    // A placeholder as large as the real offset, so the second write leaves the JPEG bytes where
    // the first put them.
    ifd1.set(513, longs({0}));
    ifd1.set(514, longs({len.value_or(static_cast<std::uint32_t>(jpeg.size()))}));
    const IfdBuilder chain1[] = {ifd0, ifd1};
    ByteVec f = *tovira_tiff::writer::write_tiff({}, chain1);
    const ByteVec probe = bytes(jpeg);
    const auto at = std::search(f.begin(), f.end(), probe.begin(), probe.end()) - f.begin();
    ifd1.set(513, longs({static_cast<std::uint32_t>(at)}));
    const IfdBuilder chain2[] = {ifd0, ifd1};
    return std::make_pair(*tovira_tiff::writer::write_tiff({}, chain2), at);
  };
  auto [f, at] = with_thumb("\xFF\xD8jpegdata");
  auto basics = exif::read_ifd0_basic(f);
  EXPECT_EQ(basics.orientation, 5);
  ASSERT_TRUE(basics.thumbnail);
  EXPECT_EQ(basics.thumbnail->first, static_cast<std::uint64_t>(at));
  // FF D9 is not the start of a JPEG, so the thumbnail is refused.
  EXPECT_FALSE(exif::read_ifd0_basic(with_thumb("\xFF\xD9jpegdata").first).thumbnail);
  // The start bytes are right, but a declared length of 4 is too short.
  EXPECT_FALSE(exif::read_ifd0_basic(with_thumb("\xFF\xD8jpegdata", 4).first).thumbnail);

  // Adobe RGB needs both signs: colour space 65535 and interoperability index R03. Either one
  // alone is not enough.
  const auto adobe = [](std::uint16_t color_space, const char* index) {
    IfdBuilder interop;
    interop.set(1, ascii(index));
    IfdBuilder exif;
    exif.set(40961, shorts({color_space}));
    exif.children.emplace(40965, interop);
    IfdBuilder ifd0;
    ifd0.children.emplace(34665, exif);
    return exif::read_ifd0_basic(write(ifd0)).adobe_rgb;
  };
  EXPECT_TRUE(adobe(65535, "R03"));
  EXPECT_FALSE(adobe(1, "R03"));
  EXPECT_FALSE(adobe(65535, "R98"));

  // BigTIFF and an IFD0 claiming 5000 entries give the empty result.
  IfdBuilder one;
  one.set(274, shorts({6}));
  const IfdBuilder chain[] = {one};
  const ByteVec big = *tovira_tiff::writer::write_tiff({false, true}, chain);
  EXPECT_FALSE(exif::read_ifd0_basic(big).orientation);
  EXPECT_EQ(exif::orientation(big), 6);  // the quick orientation reader does read BigTIFF
  ByteVec lying = one_tag(274, shorts({6}));
  // 60,100 bytes have room for 5000 entries of 12 bytes, so the refusal comes from the count and
  // not from a short stream.
  lying.resize(5000 * 12 + 100, 0);
  // The entry count sits right after the eight-byte header; 0x1388 is 5000, low byte first.
  lying[8] = 0x88, lying[9] = 0x13;  // 5000
  EXPECT_FALSE(exif::read_ifd0_basic(lying).orientation);
}

TEST(QuickResolution, ExifXmpAndPhotoshop) {
  // A missing unit means inches. Unit 3 is centimetres, so 118 becomes 118 * 2.54 = 299.72, and
  // unit 1 gives no resolution at all.
  const auto exif_res = [](std::optional<std::uint16_t> unit, tovira_tiff::Ratio x) {
    IfdBuilder b;
    b.set(282, rationals({x}));
    b.set(283, rationals({x}));
    if (unit) b.set(296, shorts({*unit}));
    return exif::resolution(write(b));
  };
  EXPECT_EQ(exif_res({}, {300, 1}), (Resolution{300, 300}));
  EXPECT_NEAR(exif_res(3, {118, 1})->first, 299.72, 1e-3);
  EXPECT_FALSE(exif_res(1, {300, 1}));
  EXPECT_FALSE(exif_res({}, {300, 0}));
  EXPECT_FALSE(exif_res({}, {2000000, 1}));

  // 3000000/10000 reduces to 300, and the two attributes may use different quotes.
  EXPECT_EQ(xmp::resolution("<r tiff:XResolution=\"3000000/10000\" tiff:YResolution='300'/>"),
            (Resolution{300, 300}));
  EXPECT_FALSE(
      xmp::resolution("<r tiff:XResolution='300' tiff:YResolution='300' "
                      "tiff:ResolutionUnit='1'/>"));
  EXPECT_FALSE(xmp::resolution("<r tiff:XResolution='300'/>"));
  EXPECT_EQ(xmp::resolution("<r><tiff:XResolution>72</tiff:XResolution> <tiff:YResolution>"
                            "72/1</tiff:YResolution><tiff:ResolutionUnit>3</tiff:ResolutionUnit>"),
            (Resolution{72 * 2.54f, 72 * 2.54f}));

  // The first resource has one byte of data and one of padding; the walk must step over both to
  // reach the resolution resource.
  const auto psir = [](std::string data) {
    return bytes("8BIM\x04\x04" + std::string("\0\0", 2) + be32s(1) + "x" + '\0' + "8BIM\x03\xED" +
                 std::string("\0\0", 2) + be32s(static_cast<std::uint32_t>(data.size())) + data);
  };
  // Each axis is a 16.16 fixed-point number followed by two 16-bit units: 00 48 00 00 is 72.0. All
  // 16 bytes are required, as the 15-byte case below shows.
  const std::string res =
      std::string("\x00\x48\x00\x00\x00\x02\x00\x02\x00\x48\x00\x00\x00\x02\x00\x02", 16);
  EXPECT_EQ(psir::resolution_info(psir(res)), (Resolution{72, 72}));
  EXPECT_FALSE(psir::resolution_info(psir(res.substr(0, 15))));
}

TEST(QuickXmp, ResetOrientationAndTextValues) {
  // The value is replaced whatever its number of digits, so '12' shrinks to '1' and the text may
  // get shorter. A closing tag or an unquoted value is not a match.
  const struct {
    const char* in;
    const char* out;  // nullptr: unchanged
  } cases[] = {
      {"<d tiff:Orientation=\"8\"/>", "<d tiff:Orientation=\"1\"/>"},
      {"<tiff:Orientation>6</tiff:Orientation> x", "<tiff:Orientation>1</tiff:Orientation> x"},
      {"<d tiff:Orientation=\"1\"/>", nullptr},
      {"<d tiff:Orientation='12'/><e tiff:Orientation = '01'/>",
       "<d tiff:Orientation='1'/><e tiff:Orientation = '1'/>"},
      {"</tiff:Orientation> 6 and tiff:Orientation=6", nullptr},
      {"tiff:Orientation", nullptr},
  };
  for (const auto& c : cases) {
    const auto r = xmp::reset_orientation(c.in);
    if (!c.out)
      EXPECT_FALSE(r) << c.in;
    else
      EXPECT_EQ(r.value_or("<unchanged>"), c.out) << c.in;
  }
  // Contains near misses: a name at the very start of the text, a longer name ending in the same
  // letters, and a quote that is never closed. The element value ends at the next tag, even one of
  // another name.
  const std::string t =
      "tiff:Make='start' <a tiff:Make = \"A\" xtiff:Make='no'><tiff:Make>B</x "
      "tiff:Make='open";
  std::vector<std::string> got;
  // The results are offset and length pairs into the searched text, not copies.
  for (const auto& [o, n] : xmp_text_values(t, "tiff:Make")) got.push_back(t.substr(o, n));
  EXPECT_EQ(got, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(parse_rational_text(" 3 / 4 "), 0.75);
  EXPECT_FALSE(parse_rational_text("3/0"));
  EXPECT_FALSE(parse_rational_text("x"));
}

}  // namespace
}  // namespace tovira_metadata
