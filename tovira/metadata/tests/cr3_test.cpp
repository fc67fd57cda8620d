/*
 * Builds small CR3 files box by box and checks what the box walk, the codec and sensor parsers and
 * the timed metadata reader take from them. The helpers nest: track wraps a sample entry such as
 * craw in its sample tables, and uuid_box carries the Canon blocks inside moov or the XMP packet
 * at top level. Some cases also pass the same bytes through read and exif::read, so they cover the
 * path from boxes to a camera make.
 */
#include "tovira/metadata/cr3.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "tovira/metadata/container.h"
#include "tovira/metadata/exif.h"

namespace tovira_metadata::container {
namespace {

using meta_test::be32s;
using meta_test::bytes;
using meta_test::ByteVec;
using meta_test::str;

std::string be16s(std::uint16_t v) { return {char(v >> 8), char(v & 0xFF)}; }
std::string be64s(std::uint64_t v) {
  return be32s(std::uint32_t(v >> 32)) + be32s(std::uint32_t(v));
}
std::string le32s(std::uint32_t v) {
  ByteVec t;
  meta_test::le32(t, v);
  return str(t);
}

std::string box(std::string_view type, std::string_view payload) {
  return be32s(static_cast<std::uint32_t>(payload.size() + 8)) + std::string(type) +
         std::string(payload);
}
// The header is 24 bytes: the size, the type and 16 identifier bytes decoded from the 32 hex
// digits.
std::string uuid_box(std::string_view uuid_hex, std::string_view payload) {
  std::string uuid;
  for (std::size_t i = 0; i < 32; i += 2)
    uuid += char(std::stoi(std::string(uuid_hex.substr(i, 2)), nullptr, 16));
  return be32s(static_cast<std::uint32_t>(payload.size() + 24)) + "uuid" + uuid +
         std::string(payload);
}
const char* kCanon = "85c0b687820f11e08111f4ce462b6a48";
const char* kXmp = "be7acfcb97a942e89c71999491e3afac";

// Tests patch the result by position, so the layout matters: width at 8, tile width at 16, bits at
// 24, planes at 25, header at 28, and zeros from 32 up to 52.
std::string cmp1_payload(std::uint32_t w = 6000, std::uint32_t tw = 3000, std::uint8_t bits = 14,
                         std::uint8_t planes = 0x10, std::uint32_t header = 1) {
  std::string p = std::string("\0\0", 2) + be16s(48) + be16s(0x100) + std::string(2, '\0');
  p += be32s(w) + be32s(4000) + be32s(tw) + be32s(2000);
  p += char(bits);
  p += char(planes);
  p += std::string("\x33\x00", 2) + be32s(header);
  p.resize(52, '\0');
  return p;
}

// The child boxes follow 82 fixed bytes, in which width and height are 16-bit values at 24 and 26.
std::string craw(std::string_view subboxes) {
  std::string p(82, '\0');
  p.replace(24, 4, be16s(6000) + be16s(4000));
  return box("CRAW", p + std::string(subboxes));
}

// Describes one sample in one chunk, so offset and size alone place it in the file. The tables
// agree only when first_chunk is 1; with 2, chunk 1 has no entry and the sample is expected to be
// invalid.
std::string track(const std::string& entry, std::uint32_t first_chunk, std::uint64_t offset,
                  std::uint32_t size) {
  const std::string stsd = box("stsd", be32s(0) + be32s(1) + entry);
  const std::string stsz = box("stsz", be32s(0) + be32s(size) + be32s(1));
  const std::string stsc =
      box("stsc", be32s(0) + be32s(1) + be32s(first_chunk) + be32s(1) + be32s(1));
  const std::string co64 = box("co64", be32s(0) + be32s(1) + be64s(offset));
  return box("trak", box("mdia", box("minf", box("stbl", stsd + stsz + stsc + co64))));
}

// Each CMT box holds a complete TIFF stream of its own, so a single tag is enough for a readable
// block.
std::string tiff_block(std::uint16_t tag, std::string text) {
  meta_test::IfdBuilder b;
  b.set(tag, meta_test::ascii(std::move(text)));
  return str(meta_test::write(b));
}

const std::string kFtyp = box("ftyp", "crx " + be32s(1));

TEST(Cr3, WalkFindsBlocksTracksAndXmp) {
  const std::string cmt =
      uuid_box(kCanon, box("CMT1", tiff_block(271, "Canon")) + box("CMT2", tiff_block(33434, "x")) +
                           box("THMB", "thumb"));
  const std::string raw_track = track(craw(box("CMP1", cmp1_payload()) + box("JPEG", "")), 1, 0, 4);
  const std::string jpeg_track = track(craw(box("JPEG", "")), 2, 0, 4);
  const std::string file =
      kFtyp + box("moov", cmt + raw_track + jpeg_track) + uuid_box(kXmp, "<x:xmpmeta/>");
  const auto f = bytes(file);
  const auto boxes = read_cr3(f);
  ASSERT_TRUE(boxes);
  ASSERT_EQ(boxes->tracks.size(), 2u);
  const Cr3Track& t = boxes->tracks[0];
  EXPECT_EQ(t.kind, Cr3TrackKind::RawCmp1);  // CMP1 wins over the JPEG mark
  EXPECT_EQ(t.width, 6000);
  EXPECT_EQ(t.height, 4000);
  EXPECT_TRUE(t.sample_valid);
  ASSERT_TRUE(cr3_cmp1(t, f));
  EXPECT_EQ(cr3_cmp1(t, f)->tile_width, 3000u);
  EXPECT_EQ(boxes->tracks[1].kind, Cr3TrackKind::RawJpeg);
  EXPECT_FALSE(boxes->tracks[1].sample_valid);  // first chunk 2
  ASSERT_TRUE(boxes->thumbnail);
  EXPECT_EQ(file.substr(boxes->thumbnail->offset, boxes->thumbnail->length), "thumb");
  // The index is the digit in the box name minus one, so without a CMT3 box index 2 stays empty.
  ASSERT_TRUE(boxes->cmt[0] && boxes->cmt[1]);
  EXPECT_FALSE(boxes->cmt[2]);

  // The dispatcher rebuilds one EXIF block and takes the XMP box.
  const auto m = read(f);
  EXPECT_EQ(m.xmp, "<x:xmpmeta/>");
  ASSERT_TRUE(m.exif);
  EXPECT_EQ(exif::read(*m.exif).make, "Canon");

  // Without a moov box: no tracks, no blocks, the XMP range kept.
  const auto bare = read_cr3(bytes(kFtyp + uuid_box(kXmp, "<p/>")));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->tracks.empty());
  EXPECT_FALSE(bare->cmt[0]);
  EXPECT_TRUE(bare->xmp_packet);
  EXPECT_FALSE(read_cr3(bytes("....ftypheic....")));
}

TEST(Cr3, LaterCmtReplacesOnlyABrokenOne) {
  const auto first_make = [](const std::string& a, const std::string& b) {
    const auto f = bytes(kFtyp + box("moov", uuid_box(kCanon, box("CMT1", a) + box("CMT1", b))));
    // The EXIF block is dereferenced unchecked, so at least one of a and b must be readable. The
    // case with junk alone therefore calls read itself.
    return exif::read(*read(f).exif).make;
  };
  EXPECT_EQ(first_make(tiff_block(271, "A"), tiff_block(271, "B")), "A");
  EXPECT_EQ(first_make("broken", tiff_block(271, "B")), "B");
  EXPECT_FALSE(read(bytes(kFtyp + box("moov", uuid_box(kCanon, box("CMT1", "junk"))))).exif);
}

TEST(Cr3, TrackAndBoxEdges) {
  // A sample table child running past the file drops the track; a short stsd too.
  const std::string good = track(craw(""), 1, 0, 4);
  std::string cut = kFtyp + box("moov", good);
  // co64 comes last in the file, so losing three bytes makes it and every box around it overrun
  // the end.
  cut.resize(cut.size() - 3);
  EXPECT_TRUE(read_cr3(bytes(cut))->tracks.empty());
  // Four bytes cover only the version and flags, leaving no room for the entry count.
  const std::string short_stsd =
      box("trak", box("mdia", box("minf", box("stbl", box("stsd", "1234")))));
  EXPECT_TRUE(read_cr3(bytes(kFtyp + box("moov", short_stsd)))->tracks.empty());
  EXPECT_EQ(read_cr3(bytes(kFtyp + box("moov", good)))->tracks[0].kind, Cr3TrackKind::RawPlain);

  // Size 0 runs to the end of the listing.
  const auto f = bytes(std::string("\0\0\0\0free", 8) + std::string(20, 'x'));
  // The budget goes down by one for the box found, and at 0 nothing is listed, so passing one
  // variable to several listings bounds their total.
  std::uint32_t budget = 10;
  const auto list = list_boxes(f, 0, f.size(), budget);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].end, f.size());
  EXPECT_EQ(budget, 9u);
  budget = 0;
  EXPECT_TRUE(list_boxes(f, 0, f.size(), budget).empty());
}

TEST(Cr3, CodecAndSensorBoxes) {
  EXPECT_FALSE(parse_cmp1(bytes(cmp1_payload()))->extended_header);
  // Each payload departs from the accepted default in one field: a tile wider than the image, 0 or
  // 17 bits, two refused plane bytes, and header 0.
  for (const auto& bad :
       {cmp1_payload(6000, 7000), cmp1_payload(6000, 3000, 0), cmp1_payload(6000, 3000, 17),
        cmp1_payload(6000, 3000, 14, 0x50), cmp1_payload(6000, 3000, 14, 0x24),
        cmp1_payload(6000, 3000, 14, 0x10, 0)})
    EXPECT_FALSE(parse_cmp1(bytes(bad)));
  std::string ext = cmp1_payload();
  ext[32] = char(0x80);
  EXPECT_FALSE(parse_cmp1(bytes(ext)));  // extended header bit without its 56 bytes
  // Bit 0x80 of byte 32 decides extended_header by itself; ext_bits is taken from byte 84 only
  // while byte 56 has 0x40 set.
  ext.resize(90, '\0');
  ext.replace(52, 4, be32s(33));
  ext[56] = 0x40;
  ext[84] = 12;
  EXPECT_EQ(parse_cmp1(bytes(ext))->ext_bits, 12);
  EXPECT_TRUE(parse_cmp1(bytes(ext))->extended_header);
  ext[56] = 0;  // the flag without the median bit depth
  EXPECT_FALSE(parse_cmp1(bytes(ext))->ext_bits);
  EXPECT_TRUE(parse_cmp1(bytes(ext))->extended_header);

  std::string iad(32, '\0');
  iad.replace(4, 4, be16s(6000) + be16s(4000));
  iad.replace(16, 2, be16s(7));
  iad.replace(10, 2, be16s(1));
  const auto s = parse_sensor_box(bytes(iad));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->area_a[0], 7);
  EXPECT_FALSE(s->area_c);
  // With 2 instead of 1 at byte 10, 32 bytes are no longer enough; at 48 bytes the box is accepted
  // and area_d is filled.
  iad.replace(10, 2, be16s(2));
  EXPECT_FALSE(parse_sensor_box(bytes(iad)));
  iad.resize(48, '\0');
  EXPECT_TRUE(parse_sensor_box(bytes(iad))->area_d);
}

TEST(Cr3, TimedMetadataRecords) {
  const auto entry = [](std::uint32_t tag, std::string_view data) {
    return le32s(static_cast<std::uint32_t>(data.size() + 8)) + le32s(tag) + std::string(data);
  };
  const auto record = [](std::uint16_t type, const std::string& entries) {
    return le32s(static_cast<std::uint32_t>(entries.size() + 12)) + char(type) + '\0' +
           std::string(6, '\0') + entries;
  };
  // The two results come from the type 7 and type 9 records; the tag 1 entry and the type 6 record
  // are passed over. Size 11 is below the 12-byte record header and must end the walk. A reader
  // that accepted it would step over exactly 11 bytes and report the late entry as a third result.
  const std::string sample = record(7, entry(34665, "EXIF") + entry(1, "x")) +
                             record(6, entry(34665, "skip")) + record(9, entry(37500, "MN")) +
                             le32s(11) + std::string(7, '\0') + record(8, entry(34665, "late"));
  // Placing the sample ahead of moov fixes its offset before moov is built: 16 bytes of ftyp plus
  // an 8-byte box header make 24.
  const std::uint64_t offset = kFtyp.size() + 8;  // the sample sits in a free box
  const std::string file = kFtyp + box("free", sample) +
                           box("moov", track(box("CTMD", std::string(8, '\0')), 1, offset,
                                             static_cast<std::uint32_t>(sample.size())));
  const auto f = bytes(file);
  const auto boxes = read_cr3(f);
  ASSERT_TRUE(boxes);
  ASSERT_EQ(boxes->tracks.size(), 1u);
  const auto recs = cr3_ctmd(*boxes, f);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].tag, 34665u);
  EXPECT_EQ(recs[0].record_type, 7);
  EXPECT_EQ(file.substr(recs[0].data_range.offset, recs[0].data_range.length), "EXIF");
  EXPECT_EQ(recs[1].tag, 37500u);
}

}  // namespace
}  // namespace tovira_metadata::container
