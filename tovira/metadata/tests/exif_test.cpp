/*
 * Checks how a photo record is put together from a TIFF or EXIF stream: tag fallbacks, the merge
 * with embedded XMP and IPTC, maker-note lens names and Sony focus data. The reader cases build
 * directories with IfdBuilder, serialise them with write() and pass the bytes to exif::read, so
 * they depend on the writer as well. Maker notes hold offsets into the whole stream, which is why
 * with_note writes twice: once to find the position, once with the real note. Most Sony rules skip
 * the stream and hand in-memory directories straight to sony_af_from_note.
 */
#include "tovira/metadata/exif.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures.h"
#include "tovira/metadata/sony_af.h"

namespace tovira_metadata {
namespace {

using namespace meta_test;
using tovira_tiff::Ratio;

// Hangs the Exif directory (34665) and, if given, the GPS directory (34853) under IFD0. The
// builders are taken by value, so a test can go on using its own copies afterwards.
IfdBuilder with_children(IfdBuilder ifd0, IfdBuilder exif, std::optional<IfdBuilder> gps = {}) {
  ifd0.children.emplace(34665, std::move(exif));
  if (gps) ifd0.children.emplace(34853, std::move(*gps));
  return ifd0;
}

// One IPTC dataset 2:25 with a two-byte big-endian length. The high length byte is fixed at 0, so
// a keyword may have at most 255 bytes. "Sun" becomes 1C 02 19 00 03 and three letters, eight
// bytes in all.
std::string iptc_keyword(std::string_view k) {
  std::string s = "\x1C\x02\x19";
  s += char(0);
  s += char(k.size());
  return s + std::string(k);
}

TEST(ExifReader, FillsRecordWithFallbacksAndMerges) {
  IfdBuilder ifd0;
  ifd0.set(271, ascii("  NIKON CORPORATION "));
  // The explicit length of 7 keeps the trailing NULs, which the reader has to strip; a plain
  // literal would end at the first one.
  ifd0.set(272, ascii(std::string("D850\0\0\0", 7)));
  // Orientation runs from 1 to 8, so 9 must leave the field empty.
  ifd0.set(274, shorts({9}));
  ifd0.set(18246, shorts({0xFFFF}));
  ifd0.set(256, longs({8256}));
  ifd0.set(306, ascii("2021:01:01 00:00:00"));
  ifd0.set(50736, rationals({{24, 1}, {70, 1}, {28, 10}, {28, 10}}));
  // IPTC stored as LONG: its words in file order are the datasets.
  std::string iptc = iptc_keyword("Beach") + iptc_keyword("Sun");
  // The two keywords take 10 + 8 = 18 bytes; padding to 20 gives five whole words and keeps the
  // loop below from reading past the end.
  iptc.resize((iptc.size() + 3) / 4 * 4, '\0');
  TiffValue::Long words;
  for (std::size_t i = 0; i < iptc.size(); i += 4) {
    std::uint32_t w = 0;
    // Packs the first byte lowest, matching the little-endian order write() uses by default, so
    // the file holds the bytes in their original sequence. The uint8_t cast prevents sign
    // extension of a negative char.
    for (int k = 0; k < 4; ++k) w |= std::uint32_t(std::uint8_t(iptc[i + k])) << (8 * k);
    words.values.push_back(w);
  }
  ifd0.set(33723, words);
  // The packet competes with EXIF on purpose: its Make must lose, its Rating must win, its image
  // size must be ignored, and its MeteringMode fills a gap.
  ifd0.set(700, undef("<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/"
                      "1999/02/22-rdf-syntax-ns#'><rdf:Description xmlns:tiff='http://ns.adobe."
                      "com/tiff/1.0/' xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmlns:exif='http:"
                      "//ns.adobe.com/exif/1.0/' tiff:ImageWidth='100' tiff:ImageLength='50' "
                      "xmp:Rating='4' exif:MeteringMode='5' tiff:Make='XmpMake'/></rdf:RDF>"
                      "</x:xmpmeta>"));
  IfdBuilder exif;
  // An exposure time of 0/1 is unusable, so the shutter speed value 7 on the next line supplies
  // 2^-7 = 0.0078125 s. Likewise the aperture value 4 yields f-number 2^(4/2) = 4.
  exif.set(33434, rationals({{0, 1}}));
  exif.set(37377, srationals({{7, 1}}));
  exif.set(37378, rationals({{4, 1}}));
  // 65535 is the largest value a SHORT can hold, so the real ISO of 102400 has to come from the
  // LONG in 34866.
  exif.set(34855, shorts({65535}));
  exif.set(34866, longs({102400}));
  // An all-zero original date is passed over for the digitized one in 36868. Its companions must
  // come from the same group: "5" in 37522 means 500 ms and "+02:00" means 120 minutes, while the
  // "9" in 37521 belongs to the original date and must not be used.
  exif.set(36867, ascii("0000:00:00 00:00:00"));
  exif.set(36868, ascii("2023:07:14 18:05:09"));
  exif.set(37522, ascii("5"));
  exif.set(36882, ascii("+02:00"));
  exif.set(37521, ascii("9"));
  exif.set(42034, rationals({{0, 1}, {70, 1}, {28, 10}, {28, 10}}));
  exif.set(37385, shorts({0x19}));
  exif.set(37380, srationals({{-2, 3}}));
  IfdBuilder gps;
  // A lower-case reference still counts as south: 48 + 30/60 becomes -48.5.
  gps.set(1, ascii("s"));
  gps.set(2, rationals({{48, 1}, {30, 1}, {0, 1}}));
  gps.set(3, ascii("E"));
  gps.set(4, rationals({{2, 1}}));
  // 0/0 has no value, so the altitude stays empty while the position itself survives.
  gps.set(6, rationals({{0, 0}}));
  const ByteVec stream = write(with_children(ifd0, exif, gps));

  // The same stream is read bare and behind the six-byte Exif prefix; both must give one and the
  // same record.
  for (const ByteVec& input : {stream, [&] {
                                 ByteVec p = bytes(std::string("Exif\0\0", 6));
                                 append(p, stream);
                                 return p;
                               }()}) {
    const PhotoMetadata r = exif::read(input);
    EXPECT_EQ(r.make, "NIKON CORPORATION");
    EXPECT_EQ(r.model, "D850");
    EXPECT_FALSE(r.orientation);
    EXPECT_EQ(r.rating, 4);  // XMP wins over EXIF's -1
    EXPECT_DOUBLE_EQ(*r.exposure_time, 0.0078125);
    EXPECT_DOUBLE_EQ(*r.f_number, 4.0);
    EXPECT_EQ(r.iso, 102400u);
    EXPECT_FALSE(r.lens_spec);  // 42034 present with a first value of 0 blocks LensInfo
    // 0x19 has its lowest bit set, which means the flash fired.
    EXPECT_EQ(r.flash, (Flash{0x19, true}));
    EXPECT_NEAR(*r.exposure_bias, -2.0 / 3, 1e-12);
    ASSERT_TRUE(r.capture_time);
    EXPECT_EQ(r.capture_time->year, 2023);
    EXPECT_EQ(r.capture_time->millis, 500);
    EXPECT_EQ(r.capture_time->offset_minutes, 120);
    ASSERT_TRUE(r.gps);
    EXPECT_DOUBLE_EQ(r.gps->latitude, -48.5);
    EXPECT_FALSE(r.gps->altitude);
    EXPECT_EQ(r.pixel_width, 8256u);  // XMP never sets the pixel size
    EXPECT_FALSE(r.pixel_height);
    EXPECT_EQ(r.metering_mode, 5);  // filled from XMP where EXIF had nothing
    EXPECT_EQ(r.keywords, (std::vector<std::string>{"Beach", "Sun"}));
  }
  EXPECT_EQ(exif::read(bytes(std::string("Exif\0", 5))), PhotoMetadata{});
  EXPECT_EQ(exif::read_tags(stream), 9);
  EXPECT_FALSE(exif::read_metadata(bytes("II*\0\0\0\0\0"), {}).has_value());
}

TEST(ExifReader, SmallFieldRules) {
  IfdBuilder ifd0;
  ifd0.set(274, shorts({1}));
  ifd0.set(18246, shorts({7}));
  ifd0.set(33434, rationals({{1, 250}}));
  IfdBuilder exif;
  exif.set(37377, srationals({{70, 1}}));
  exif.set(40962, longs({0}));
  IfdBuilder gps;
  gps.set(2, rationals({{48, 1}}));
  gps.set(1, ascii("N"));
  gps.set(4, rationals({{2, 1}}));
  auto r = exif::read(write(with_children(ifd0, exif, gps)));
  // A stored 1 is reported as 0, which is distinct from the empty field an invalid value gives.
  EXPECT_EQ(r.orientation, 0);
  // The stored 7 lies above the scale and is brought down to 5.
  EXPECT_EQ(r.rating, 5);
  EXPECT_DOUBLE_EQ(*r.exposure_time, 0.004);  // IFD0 when the Exif directory has none
  EXPECT_FALSE(r.gps);                        // no longitude reference
  EXPECT_FALSE(r.pixel_width);                // 0 in the Exif directory, no ImageWidth
  IfdBuilder no_tv;
  no_tv.set(37377, srationals({{70, 1}}));
  // With no exposure time in either directory, the shutter value 70 is not turned into a time of
  // 2^-70 s.
  EXPECT_FALSE(exif::read(write(with_children({}, no_tv))).exposure_time);
}

// A Plain (bare directory) maker note at absolute position pos, little-endian, as the reader
// sees it inside the whole stream.
struct NoteEntry {
  std::uint16_t tag, type;
  // Counts elements, not bytes: four shorts have a count of 4 but 8 bytes of data.
  std::uint32_t count;
  std::string data;
};
// Lays out an entry count, 12 bytes per entry, a zero next-directory offset and then the data
// area. Entries are written in the order given, so the caller has to sort them. The total length
// does not depend on pos, and with_note relies on that.
std::string plain_note(std::uint32_t pos, const std::vector<NoteEntry>& entries) {
  ByteVec dir, area;
  const auto le16 = [](ByteVec& b, std::uint32_t v) {
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
  };
  le16(dir, static_cast<std::uint32_t>(entries.size()));
  // Absolute position of the data area. With pos 100 and two entries it is 100 + 2 + 24 + 4 = 130.
  const std::uint32_t data_at = pos + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
  for (const auto& e : entries) {
    le16(dir, e.tag);
    le16(dir, e.type);
    le32(dir, e.count);
    // TIFF stores a value of up to four bytes in the entry itself; a longer one is replaced by its
    // offset.
    if (e.data.size() <= 4) {
      std::string v = e.data;
      v.resize(4, '\0');
      append(dir, v);
    } else {
      le32(dir, data_at + static_cast<std::uint32_t>(area.size()));
      append(area, e.data);
      if (area.size() % 2) area.push_back(0);
    }
  }
  le32(dir, 0);
  append(dir, area);
  return str(dir);
}

// The stream with the maker note placed under Exif 37500; written twice so that the note's
// own offsets point at where the writer put it.
ByteVec with_note(IfdBuilder ifd0, const std::vector<NoteEntry>& entries,
                  const std::string& header = "") {
  // A filler exactly as long as the final note, so both writes lay out the file alike and the
  // position found in the first holds for the second.
  const std::string probe(header.size() + plain_note(0, entries).size(), '\x7E');
  IfdBuilder exif;
  exif.set(37500, undef(probe));
  ByteVec first = write(with_children(ifd0, exif));
  const auto at = std::search(first.begin(), first.end(), probe.begin(), probe.end());
  const auto pos = static_cast<std::uint32_t>(at - first.begin());
  // The directory begins after the header, so its offsets are shifted by the header's length too.
  exif.set(37500,
           undef(header + plain_note(pos + static_cast<std::uint32_t>(header.size()), entries)));
  return write(with_children(ifd0, exif));
}

std::string le_shorts(std::initializer_list<std::uint16_t> v) {
  std::string s;
  for (auto x : v) s += {char(x & 0xFF), char(x >> 8)};
  return s;
}

TEST(ExifReader, MakerNoteLensFallbacks) {
  IfdBuilder canon;
  canon.set(271, ascii(" Canon "));
  EXPECT_EQ(exif::read(with_note(canon, {{0x95, 2, 9, "EF24-70\0\0"}})).lens_model, "EF24-70");

  // Panasonic: the note's own header; an "IIU" raw stream also takes the raw ISO tag.
  IfdBuilder pana;
  // Tag 23 is the raw ISO tag. It is ignored while the stream has the ordinary TIFF mark, so the
  // first read reports 65535.
  pana.set(23, shorts({3200}));
  pana.set(34855, shorts({65535}));
  ByteVec raw = with_note(pana, {{0x51, 2, 4, "LX7"}}, std::string("Panasonic\0\0\0", 12));
  auto r = exif::read(raw);
  EXPECT_EQ(r.lens_model, "LX7");
  EXPECT_EQ(r.iso, 65535u);
  // Changes "II*" to "IIU" and nothing else, so the different ISO can come only from the stream's
  // mark.
  raw[2] = 'U';
  r = exif::read(raw);
  EXPECT_EQ(r.iso, 3200u);

  // Nikon lens data is parsed from the note's bytes on their own.
  IfdBuilder lens;
  lens.set(132, rationals({{24, 1}, {70, 1}, {28, 10}, {28, 10}}));
  // After ten header bytes the note carries a complete TIFF stream whose offsets count from its
  // own start, so no second write is needed here.
  std::string nikon = std::string("Nikon\0\x02\x10\0\0", 10) + str(write(lens));
  IfdBuilder ifd0;
  ifd0.set(271, ascii("NIKON"));
  IfdBuilder exif;
  exif.set(37500, undef(nikon));
  r = exif::read(write(with_children(ifd0, exif)));
  ASSERT_TRUE(r.lens_spec);
  EXPECT_DOUBLE_EQ((*r.lens_spec)[1], 70);
}

// Adds the focus location (frame width, frame height, x, y) and sorts by tag, since a TIFF
// directory keeps its entries in ascending order.
std::vector<NoteEntry> sony_entries(std::uint16_t x, std::uint16_t y,
                                    std::vector<NoteEntry> more = {}) {
  more.push_back({0x2027, 3, 4, le_shorts({6000, 4000, x, y})});
  std::sort(more.begin(), more.end(), [](auto& a, auto& b) { return a.tag < b.tag; });
  return more;
}

TEST(SonyAf, ModelsAndStreamRoad) {
  IfdBuilder ifd0;
  ifd0.set(271, ascii("SONY"));
  ifd0.set(272, ascii("ILCE-7M4 "));
  // Orientation 6 turns the box along with the picture. The point (0.25, 0.25) has an unrotated
  // box of 0.24 to 0.26 across and 0.235 to 0.265 down; mapping (x, y) to (1 - y, x) gives 0.735
  // to 0.765 across and 0.24 to 0.26 down.
  ifd0.set(274, shorts({6}));
  const auto r = exif::read(with_note(ifd0, sony_entries(1500, 1000)));
  ASSERT_TRUE(r.sony_af);
  EXPECT_NEAR(r.sony_af->focus_box[0], 0.735, 1e-12);
  EXPECT_NEAR(r.sony_af->focus_box[1], 0.24, 1e-12);
  EXPECT_NEAR(r.sony_af->focus_box[2], 0.765, 1e-12);
  EXPECT_NEAR(r.sony_af->focus_box[3], 0.26, 1e-12);
  // The trailing space above was tolerated, but the model's letter case has to match.
  ifd0.set(272, ascii("ilce-7m4"));
  EXPECT_FALSE(exif::read(with_note(ifd0, sony_entries(1500, 1000))).sony_af);
}

// Builds a directory in memory and sorts it, so that the cases can name their tags in any order.
tovira_tiff::Ifd note(std::initializer_list<tovira_tiff::TiffEntry> entries) {
  tovira_tiff::Ifd ifd;
  ifd.entries = entries;
  std::sort(ifd.entries.begin(), ifd.entries.end(), [](auto& a, auto& b) { return a.tag < b.tag; });
  return ifd;
}
tovira_tiff::TiffEntry entry(std::uint16_t tag, TiffValue v) { return {std::move(v), 0, tag}; }
tovira_tiff::TiffEntry loc(std::uint16_t x, std::uint16_t y) {
  return entry(0x2027, shorts({6000, 4000, x, y}));
}
tovira_tiff::TiffEntry byte_tag(std::uint16_t tag, std::uint8_t v) {
  return entry(tag, TiffValue::Byte{{v}});
}

// The 0x9402 block with bytes 22 and 23 enciphered (b -> b^3 mod 249).
tovira_tiff::TiffEntry block_9402(std::uint8_t mode, std::uint8_t used) {
  // Reducing after each product keeps the numbers small. An 11 is stored as 86, because 1331 mod
  // 249 is 86.
  const auto enc = [](int b) { return std::uint8_t(b * b % 249 * b % 249); };
  // 24 bytes is the shortest block that still contains byte 23.
  std::string d(24, '\0');
  d[22] = char(enc(mode));
  d[23] = char(used > 248 ? used : enc(used));  // bytes above 248 are stored as they are
  return entry(0x9402, undef(d));
}

TEST(SonyAf, NoteRules) {
  using makernote::sony_af_from_note;
  // A point in the exact centre with area setting 0 is no evidence of a focus point. Adding tag
  // 0x2021 with value 2 makes the very same point count.
  EXPECT_FALSE(sony_af_from_note(note({loc(3000, 2000), byte_tag(0x201C, 0)}), false, 0));
  auto af = sony_af_from_note(note({loc(3000, 2000), byte_tag(0x201C, 0), byte_tag(0x2021, 2)}),
                              false, 0);
  ASSERT_TRUE(af);
  EXPECT_EQ(af->af_area_detail, "Lock On AF");
  EXPECT_EQ(af->af_area_mode, "Wide");

  // Without a frame size the box is a square of 3 percent of the shorter side: 120 pixels of 4000.
  // The left edge is (1500 - 60) / 6000 = 0.24 and the top edge (1000 - 60) / 4000 = 0.235.
  af = sony_af_from_note(note({loc(1500, 1000)}), false, 0);
  ASSERT_TRUE(af);
  EXPECT_NEAR(af->focus_box[0], 0.24, 1e-12);
  EXPECT_NEAR(af->focus_box[1], 0.235, 1e-12);
  EXPECT_NEAR(af->focus_box[3], 0.265, 1e-12);

  // A 6-byte frame size marked invalid falls back to the 3 percent box.
  af = sony_af_from_note(
      note({loc(1500, 1000), entry(0x2037, undef(std::string("\x64\0\x64\0\0\0", 6)))}), false, 0);
  // Had the invalid 100-pixel size been used, the left edge would be 1450 / 6000, about 0.2417.
  EXPECT_NEAR(af->focus_box[0], 0.24, 1e-12);
  // This size is marked valid and is 0x1770 = 6000 pixels wide. Centred on x = 0 it would start at
  // -0.5, so the edge is clamped to 0.
  af = sony_af_from_note(
      note({loc(0, 1000), entry(0x2037, undef(std::string("\x70\x17\x64\0\1\0", 6)))}), false, 0);
  EXPECT_EQ(af->focus_box[0], 0.0);

  // A short 0x9402 gives no used area, yet the data stays.
  af = sony_af_from_note(
      note({loc(1500, 1000), byte_tag(0x201B, 2), entry(0x9402, undef("short"))}), false, 0);
  ASSERT_TRUE(af);
  EXPECT_EQ(af->focus_mode, "AF-S");
  EXPECT_FALSE(af->af_area_detail);

  // Used area equal to the setting name, or "Multi", is not a detail.
  af = sony_af_from_note(
      note({loc(1500, 1000), byte_tag(0x201B, 3), byte_tag(0x201C, 11), block_9402(3, 11)}), false,
      0);
  EXPECT_EQ(af->af_area_mode, "Zone");
  EXPECT_FALSE(af->af_area_detail);
  // The high bit in mode 0x83 does not keep the used area from being read.
  af = sony_af_from_note(note({loc(1500, 1000), byte_tag(0x201B, 3), block_9402(0x83, 15)}), false,
                         0);
  EXPECT_EQ(af->af_area_detail, "Face Tracking");
  // A used area of 255 rejects the whole result, even though the point is off centre.
  EXPECT_FALSE(sony_af_from_note(note({loc(1500, 1000), byte_tag(0x201B, 3), block_9402(3, 255)}),
                                 false, 0));
  EXPECT_FALSE(
      sony_af_from_note(note({loc(3000, 2000), byte_tag(0x201B, 3), block_9402(3, 0)}), false, 0));
  EXPECT_FALSE(sony_af_from_note(note({loc(1500, 1000), byte_tag(0x201B, 0), byte_tag(0x201C, 3)}),
                                 false, 0));
  // x = 7000 lies outside the 6000-pixel frame.
  EXPECT_FALSE(sony_af_from_note(note({loc(7000, 1000)}), false, 0));

  // Bytes above 248 stay as they are; the smallest root wins.
  EXPECT_EQ(makernote::sony_decipher_9402(true, 0, ByteVec(24, 250)),
            std::make_pair(false, std::uint8_t{250}));
  // Ten bytes do not reach byte 22, so the area passed in comes back unchanged.
  EXPECT_EQ(makernote::sony_decipher_9402(true, 5, ByteVec(10, 1)),
            std::make_pair(false, std::uint8_t{5}));

  // The byte table's check values; it is a permutation of the 256 byte values.
  EXPECT_EQ(makernote::sony_decipher_byte(0), 0);
  EXPECT_EQ(makernote::sony_decipher_byte(1), 1);
  // 50 cubed is 125000, which leaves 2 modulo 249, so 2 deciphers to 50.
  EXPECT_EQ(makernote::sony_decipher_byte(2), 50);
  EXPECT_EQ(makernote::sony_decipher_byte(3), 177);
  EXPECT_EQ(makernote::sony_decipher_byte(4), 10);
  EXPECT_EQ(makernote::sony_decipher_byte(249), 249);
  EXPECT_EQ(makernote::sony_decipher_byte(255), 255);
  // 256 inputs can mark all 256 slots only if no two share an output.
  std::array<bool, 256> seen{};
  for (int c = 0; c < 256; ++c) seen[makernote::sony_decipher_byte(static_cast<std::uint8_t>(c))] = true;
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool b) { return b; }));
  // Round trip over the whole enciphered range. 249 is 3 * 83, and 3 shares no factor with 2 or
  // 82, so cubing maps no two values to the same result.
  for (int b = 0; b < 249; ++b)
    EXPECT_EQ(makernote::sony_decipher_byte(static_cast<std::uint8_t>(b * b % 249 * b % 249)), b);
}

}  // namespace
}  // namespace tovira_metadata
