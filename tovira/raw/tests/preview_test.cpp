/*
 * Tests extract_raw_preview on small files of many containers: RAF, TIFF, DNG, CR3, MRW and TIFFs
 * with maker notes. Helpers build each container around JPEGs from make_jpeg, so a test can
 * compare the returned bytes with what it put in. Sizes are chosen so that a wrong pick shows up
 * as a different width or different bytes. The lower-level functions jpeg_at and scan_for_jpeg are
 * also called directly. Where a container stores file offsets, the helpers lay it out first and
 * fill in the offsets afterwards or on a second pass, without changing any size.
 */
#include "tovira/raw/preview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tovira/raw/tests/dng_writer.h"
#include "tovira/raw/tests/preview_test_jpeg.h"
#include "tovira/tiff/image.h"
#include "tovira/tiff/writer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using tovira_raw::PreviewMode;
namespace preview = tovira_raw::preview;
namespace writer = tovira_tiff::writer;
using tovira_tiff::TiffValue;

Bytes make_jpeg(std::uint32_t w, std::uint32_t h, int components, bool lossless_marker = false) {
  Bytes result = preview_fixture::encode_test_jpeg(w, h, components, 90);
  if (lossless_marker) {
    // Relabel the frame header as SOF3.
    for (std::size_t i = 0; i + 1 < result.size(); ++i)
      if (result[i] == 0xFF && result[i + 1] == 0xC0) {
        // Only the first such marker changes, and the compressed data stays as it was. That is
        // enough for tests in which the frame marker alone decides.
        result[i + 1] = 0xC3;
        break;
      }
  }
  return result;
}

void put_raf_be32(Bytes& b, std::size_t at, std::uint32_t v) {
  // RAF header fields are big-endian, so the highest byte goes first. The caller must provide four
  // bytes at this position.
  for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = std::uint8_t(v >> (24 - 8 * i));
}

Bytes raf_with(const Bytes& jpeg, std::size_t trailing) {
  // The header is 120 bytes, so the JPEG starts at 120. The stored length counts the trailing
  // bytes too, which forces the extractor to find the real end of the JPEG itself.
  Bytes file(120, 0);
  std::memcpy(file.data(), "FUJIFILMCCD-RAW", 15);
  put_raf_be32(file, 84, 120);
  put_raf_be32(file, 88, std::uint32_t(jpeg.size() + trailing));
  file.insert(file.end(), jpeg.begin(), jpeg.end());
  file.insert(file.end(), trailing, 0x33);
  return file;
}

TEST(RawPreview, RafEmbeddedJpeg) {
  const Bytes jpeg = make_jpeg(64, 48, 3);
  auto got = tovira_raw::extract_raw_preview(raf_with(jpeg, 40), PreviewMode::Largest, 0, false);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, jpeg);  // cut right after the last EOI
  // A frame header marked SOF3 is lossless JPEG, the form of raw data, so it must not be returned
  // even though the header points to it.
  EXPECT_FALSE(tovira_raw::extract_raw_preview(raf_with(make_jpeg(64, 48, 3, true), 0),
                                               PreviewMode::Largest, 0, false));
}

writer::IfdBuilder jpeg_ifd(const Bytes& jpeg, std::uint32_t w, std::uint32_t h,
                            std::uint16_t compression) {
  writer::IfdBuilder ifd;
  ifd.set(256, TiffValue::Long{{w}}).set(257, TiffValue::Long{{h}});
  ifd.set(259, TiffValue::Short{{compression}}).set(262, TiffValue::Short{{6}});
  // The whole JPEG is one strip, so rows per strip equals the height h.
  ifd.image_data = writer::ImageData{writer::ImageData::Strips{h, {jpeg}}};
  return ifd;
}

Bytes tiff_with_previews(std::uint32_t thumb_w, std::uint32_t thumb_h) {
  // The thumbnail sits in the first directory and the 768 x 512 preview in a sub-directory under
  // another compression value, so both places and both values have to be searched.
  writer::IfdBuilder ifd0 = jpeg_ifd(make_jpeg(thumb_w, thumb_h, 3), thumb_w, thumb_h, 6);
  ifd0.sub_ifds.push_back(jpeg_ifd(make_jpeg(768, 512, 3), 768, 512, 34892));
  return *writer::write_tiff({}, std::vector<writer::IfdBuilder>{ifd0});
}

std::uint32_t width_of(const tovira_raw::EmbeddedPreview& p) {
  // The frame size is dereferenced unchecked, so p must hold a JPEG whose frame header can be
  // read.
  return preview::jpeg_frame_size(p.bytes)->width;
}

TEST(RawPreview, TiffLargestAndSmallestSufficient) {
  // 128 / 85 is about 1.506 against 1.5 for 768 / 512, so the thumbnail counts as the same
  // picture. It serves for a minimum of 100 but not for 200, where the larger one is returned.
  const Bytes matching = tiff_with_previews(128, 85);  // 768 x 512 within 1 percent
  auto largest = tovira_raw::extract_raw_preview(matching, PreviewMode::Largest, 0, false);
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(width_of(*largest), 768u);
  auto small = tovira_raw::extract_raw_preview(matching, PreviewMode::SmallestSufficient, 100, false);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(width_of(*small), 128u);
  auto too_small =
      tovira_raw::extract_raw_preview(matching, PreviewMode::SmallestSufficient, 200, false);
  EXPECT_EQ(width_of(*too_small), 768u);
  // The 128 x 128 thumbnail is long enough for 100, but its shape differs from that of the main
  // preview, so it is passed over.
  const Bytes other_shape = tiff_with_previews(128, 128);
  auto square = tovira_raw::extract_raw_preview(other_shape, PreviewMode::SmallestSufficient, 100, false);
  EXPECT_EQ(width_of(*square), 768u);
}

TEST(RawPreview, CutJpegRangesAndRefusals) {
  const Bytes jpeg = make_jpeg(16, 16, 3);
  Bytes file(8, 0xEE);
  file.insert(file.end(), jpeg.begin(), jpeg.end());
  std::uint64_t budget = 1 << 20;
  // The requested length runs 500 bytes past the end of the file. The range is still accepted and
  // trimmed to the JPEG's own end.
  EXPECT_EQ(preview::jpeg_at(file, 8, jpeg.size() + 500, budget),
            (preview::Range{8, jpeg.size()}));
  // Here an empty APP0 segment is followed directly by the end marker, so there is no scan and no
  // image to return.
  const Bytes no_scan = {0xEE, 0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x02, 0xFF, 0xD9};
  EXPECT_FALSE(preview::jpeg_at(no_scan, 1, 100, budget).has_value());
  // The budget is passed by reference and is used up before the walk reaches the end of the JPEG.
  // The result is a refusal with the budget at 0, not below it.
  std::uint64_t spent = 3;
  EXPECT_FALSE(preview::jpeg_at(file, 8, jpeg.size() + 500, spent).has_value());
  EXPECT_EQ(spent, 0u);

  // Empty input and bytes of no known format both give an empty result.
  EXPECT_FALSE(tovira_raw::extract_raw_preview({}, PreviewMode::Largest, 0, false));
  EXPECT_FALSE(tovira_raw::extract_raw_preview(Bytes(100, 7), PreviewMode::Largest, 0, false));
}

TEST(RawPreview, BruteForceScanTakesTheLongestColourJpeg) {
  // The grey image has by far the most pixels but a single component, so it must lose to the 40 x
  // 40 colour one. Choosing by size alone, or taking the first colour JPEG, would fail here.
  const Bytes grey = make_jpeg(300, 300, 1), small = make_jpeg(8, 8, 3), big = make_jpeg(40, 40, 3);
  Bytes file = {0x01, 0x02};
  for (const Bytes* j : {&grey, &small, &big}) {
    file.insert(file.end(), j->begin(), j->end());
    // The filler between the images makes the length check meaningful: a range that ran on to the
    // next JPEG would be too long.
    file.insert(file.end(), {0x00, 0x11, 0x22});
  }
  const auto r = preview::scan_for_jpeg(file);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->length, big.size());
  EXPECT_EQ(std::memcmp(file.data() + r->start, big.data(), big.size()), 0);
}

}  // namespace

namespace {

writer::IfdBuilder rgb_ifd(std::uint8_t value) {
  writer::IfdBuilder ifd;
  ifd.set(256, TiffValue::Long{{4}}).set(257, TiffValue::Long{{2}});
  ifd.set(258, TiffValue::Short{{8, 8, 8}}).set(277, TiffValue::Short{{3}});
  ifd.set(259, TiffValue::Short{{1}}).set(262, TiffValue::Short{{2}});
  // Each strip is one row of 4 pixels with 3 bytes each, 12 bytes, and two strips make up the
  // height of 2.
  ifd.image_data = writer::ImageData{writer::ImageData::Strips{1, {Bytes(12, value), Bytes(12, value)}}};
  return ifd;
}

TEST(RawPreview, CfaTiffRgbRewrap) {
  writer::IfdBuilder ifd0 = rgb_ifd(10);
  ifd0.set(50728, TiffValue::Rational{{{1, 1}, {1, 1}, {1, 1}}});
  writer::IfdBuilder cfa;
  cfa.set(256, TiffValue::Long{{4}}).set(257, TiffValue::Long{{2}});
  cfa.set(258, TiffValue::Short{{16}}).set(259, TiffValue::Short{{1}});
  cfa.set(262, TiffValue::Short{{32803}}).set(33421, TiffValue::Short{{2, 2}});
  cfa.set(33422, TiffValue::Byte{{0, 1, 1, 2}});
  cfa.image_data = writer::ImageData{writer::ImageData::Strips{2, {Bytes(16, 0)}}};
  // The two RGB directories have equal dimensions and differ only in fill value, 10 against 20, so
  // a single sample shows which one was taken.
  ifd0.sub_ifds = {cfa, rgb_ifd(20)};
  const Bytes file = *writer::write_tiff({true, false}, std::vector<writer::IfdBuilder>{ifd0});
  auto got = tovira_raw::extract_raw_preview(file, PreviewMode::Largest, 0, false);
  ASSERT_TRUE(got.has_value());
  ASSERT_GE(got->bytes.size(), 2u);
  EXPECT_EQ(got->bytes[0], 'I');  // little endian, whatever the file's order
  auto tiff = tovira_tiff::parse_tiff(got->bytes, {});
  ASSERT_TRUE(tiff.has_value());
  auto layout = tovira_tiff::image::ImageLayout::from_ifd(tiff->ifds.front());
  ASSERT_TRUE(layout.has_value());
  const auto chunk = layout->single_chunk(got->bytes.size());
  ASSERT_TRUE(chunk.has_value());
  // The two source strips of 12 bytes come back as one contiguous chunk.
  ASSERT_EQ(chunk->byte_count, 24u);
  EXPECT_EQ(got->bytes[chunk->offset], 20);  // the later of the two equal directories
}

}  // namespace

namespace {

std::string be32_text(std::uint32_t v) {
  // Builds the string byte by byte, so zero bytes are kept as content and do not end it.
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string bmff_box(std::string_view type, std::string_view payload) {
  // A box's size field includes its own 8 bytes of size and type, so an empty payload gives 8.
  return be32_text(std::uint32_t(payload.size() + 8)) + std::string(type) + std::string(payload);
}
std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// ftyp, a moov with one JPEG track whose sample lies in the mdat, a PRVW box, the mdat.
Bytes cr3_with(const Bytes& track_jpeg, const Bytes& prvw_jpeg) {
  // The sample's offset depends on the size of this box, which in turn holds the offset. The
  // offset takes a fixed 8 bytes in co64, so a first call with 0 measures the box and a second
  // call writes the real value at the same size.
  const auto moov_for = [&](std::uint64_t offset) {
    // The JPEG box, which marks the track as a JPEG one, comes after 82 bytes of fixed fields in
    // the sample entry.
    std::string craw(82, '\0');
    craw += bmff_box("JPEG", "");
    const std::string entry = bmff_box("CRAW", craw);
    const std::string stsd = bmff_box("stsd", be32_text(0) + be32_text(1) + entry);
    const std::string stsz =
        bmff_box("stsz", be32_text(0) + be32_text(std::uint32_t(track_jpeg.size())) + be32_text(1));
    // After the version word there is one run: from chunk 1 on, one sample per chunk, using sample
    // description 1.
    const std::string stsc = bmff_box(
        "stsc", be32_text(0) + be32_text(1) + be32_text(1) + be32_text(1) + be32_text(1));
    const std::string co64 = bmff_box("co64", be32_text(0) + be32_text(1) +
                                                  be32_text(std::uint32_t(offset >> 32)) +
                                                  be32_text(std::uint32_t(offset)));
    return bmff_box("moov", bmff_box("trak", bmff_box("mdia", bmff_box("minf", bmff_box("stbl", stsd + stsz + stsc + co64)))));
  };
  const std::string ftyp = bmff_box("ftyp", "crx " + be32_text(1));
  // The PRVW header is 4 bytes of size, 4 of type, 12 of zeros and 4 of JPEG length. That makes
  // the 24 added to the size, and the JPEG follows at once.
  const std::string prvw = be32_text(std::uint32_t(24 + prvw_jpeg.size())) + "PRVW" +
                           std::string(12, '\0') + be32_text(std::uint32_t(prvw_jpeg.size())) +
                           as_text(prvw_jpeg);
  const std::string free = bmff_box("free", prvw);
  const std::size_t before_mdat = ftyp.size() + moov_for(0).size() + free.size();
  // The sample starts 8 bytes into the mdat, behind that box's own header.
  const std::string file = ftyp + moov_for(before_mdat + 8) + free + bmff_box("mdat", as_text(track_jpeg));
  return Bytes(file.begin(), file.end());
}

TEST(RawPreview, Cr3TrackAndPrvw) {
  const Bytes track = make_jpeg(600, 400, 3), prvw = make_jpeg(162, 108, 3);
  const Bytes file = cr3_with(track, prvw);
  auto largest = tovira_raw::extract_raw_preview(file, PreviewMode::Largest, 0, false);
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->bytes, track);
  // The PRVW image is 162 pixels on its long side, too short for 170, so the 600-pixel track is
  // needed. At 100 both suffice and the smaller one wins.
  auto big_enough = tovira_raw::extract_raw_preview(file, PreviewMode::SmallestSufficient, 170, false);
  ASSERT_TRUE(big_enough.has_value());
  EXPECT_EQ(big_enough->bytes, track);
  auto small = tovira_raw::extract_raw_preview(file, PreviewMode::SmallestSufficient, 100, false);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->bytes, prvw);
}

}  // namespace

namespace {

void put_le_at(Bytes& b, std::size_t at, std::uint64_t v, int n) {
  // Does no bounds check; at + n must lie within b.
  for (int i = 0; i < n; ++i) b[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}

// One little-endian directory entry of a single LONG.
void put_long_entry(Bytes& b, std::size_t at, std::uint16_t tag, std::uint32_t value) {
  // An entry is 12 bytes: tag, type 4 (LONG), a count of 1 and the value itself, which fits the
  // 4-byte field and needs no offset.
  put_le_at(b, at, tag, 2);
  put_le_at(b, at + 2, 4, 2);
  put_le_at(b, at + 4, 1, 4);
  put_le_at(b, at + 8, value, 4);
}

// A TIFF of one directory with the given Make and an Exif maker note of `note` bytes, followed
// by a larger JPEG no directory points at: a search that misses the maker-note preview and
// falls back to scanning the bytes finds that one instead. `place` writes the real note once its
// offset in the file is known.
template <class Place>
Bytes tiff_with_maker_note(const char* make, std::size_t note_size, Place&& place) {
  // The filler reserves room for the note and marks its position for the search below. It must be
  // as long as the note that place writes, or the note would overwrite the bytes behind it.
  const Bytes marker(note_size, 0x5A);
  writer::IfdBuilder exif;
  exif.set(37500, TiffValue::Undefined{marker});
  writer::IfdBuilder ifd0;
  ifd0.set(271, TiffValue::Ascii{make});
  ifd0.children[34665] = exif;
  Bytes file = *writer::write_tiff({}, std::vector<writer::IfdBuilder>{ifd0});
  const auto at = std::size_t(std::search(file.begin(), file.end(), marker.begin(), marker.end()) -
                              file.begin());
  // This has to happen before the decoy is appended, so the note is in place at the offset it was
  // given and the decoy lies outside each directory.
  place(file, at);
  // At 96 x 64 the decoy is larger than the 48 x 32 preview in the note, so a fallback scan would
  // return different bytes.
  const Bytes decoy = make_jpeg(96, 64, 3);
  file.insert(file.end(), decoy.begin(), decoy.end());
  return file;
}

TEST(RawPreview, MakerNotePreviewDirectories) {
  const Bytes jpeg = make_jpeg(48, 32, 3);

  // Nikon: a "Nikon" note with its own TIFF header (the base, 10 bytes in); tag 17 gives, from
  // that base, a directory whose JPEGInterchangeFormat pair is also relative to the base.
  const Bytes nikon = tiff_with_maker_note("NIKON CORPORATION", 66 + jpeg.size(), [&](Bytes& f, std::size_t at) {
    Bytes n(66, 0);
    // The length of 14 is spelled out because of the zero bytes inside: 6 of name, 4 of version
    // and the first 4 of the inner TIFF header.
    std::memcpy(n.data(), "Nikon\0\x02\x10\0\0II*\0", 14);
    put_le_at(n, 14, 8, 4);
    put_le_at(n, 18, 1, 2);                       // base + 8: one entry
    put_long_entry(n, 20, 17, 26);
    put_le_at(n, 36, 2, 2);                       // base + 26: the preview directory
    put_long_entry(n, 38, 513, 56);                // base + 56: the JPEG
    put_long_entry(n, 50, 514, std::uint32_t(jpeg.size()));
    n.insert(n.end(), jpeg.begin(), jpeg.end());
    std::copy(n.begin(), n.end(), f.begin() + std::ptrdiff_t(at));
  });

  // Olympus: a plain maker-note directory whose camera-settings sub-directory (0x2020) holds
  // the preview's file offset (257) and length (258).
  const Bytes olympus = tiff_with_maker_note("OLYMPUS", 48 + jpeg.size(), [&](Bytes& f, std::size_t at) {
    Bytes n(48, 0);
    put_le_at(n, 0, 1, 2);
    put_le_at(n, 2, 0x2020, 2);
    put_le_at(n, 4, 7, 2);
    put_le_at(n, 6, 30, 4);
    // Unlike in the Nikon note, offsets here count from the start of the file, so the note's
    // position has to be added to each.
    put_le_at(n, 10, at + 18, 4);
    put_le_at(n, 18, 2, 2);
    // The two directories take 18 + 30 = 48 bytes, and the JPEG follows them.
    put_long_entry(n, 20, 257, std::uint32_t(at + 48));
    put_long_entry(n, 32, 258, std::uint32_t(jpeg.size()));
    n.insert(n.end(), jpeg.begin(), jpeg.end());
    std::copy(n.begin(), n.end(), f.begin() + std::ptrdiff_t(at));
  });

  for (const Bytes* file : {&nikon, &olympus}) {
    auto got = tovira_raw::extract_raw_preview(*file, PreviewMode::Largest, 0, false);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, jpeg);
  }
}

}  // namespace

namespace {

// MRW files carry no directory for their preview: the bytes are scanned, and a JPEG whose first
// byte is not 0xFF is still found and handed back with its SOI repaired.
TEST(RawPreview, MrwScan) {
  const Bytes jpeg = make_jpeg(40, 30, 3);
  // The stored size of 24 leaves out the 8 bytes of tag and size, so the header ends at 8 + 24 =
  // 32, where the JPEG is placed.
  Bytes file = {0x00, 'M', 'R', 'M', 0, 0, 0, 24};
  file.resize(32, 0x11);
  file.insert(file.end(), jpeg.begin(), jpeg.end());
  // Overwrites the first byte of the start marker; the comparison with the intact JPEG then proves
  // that it was restored.
  file[32] = 0x00;
  file.insert(file.end(), 20, 0x22);
  auto got = tovira_raw::extract_raw_preview(file, PreviewMode::Largest, 0, false);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, jpeg);
}

// A LinearRaw DNG whose raw data is lossy-JPEG tiles, with a thumbnail in IFD0 and a preview in
// a second SubIFD: the tiles are never taken for a preview; Largest gives the preview,
// SmallestSufficient the thumbnail while it is long enough.
TEST(RawPreview, LinearRawDngThumbnailAndPreview) {
  const Bytes thumb = make_jpeg(8, 4, 3), big = make_jpeg(32, 16, 3);
  writer::IfdBuilder raw;
  raw.set(254, TiffValue::Long{{0}}).set(256, TiffValue::Long{{32}}).set(257, TiffValue::Long{{16}});
  raw.set(262, TiffValue::Short{{34892}}).set(259, TiffValue::Short{{34892}});
  raw.set(277, TiffValue::Short{{3}}).set(258, TiffValue::Short{{8, 8, 8}});
  // Two 16 x 16 tiles side by side cover the 32 x 16 raw image.
  raw.image_data = writer::ImageData{writer::ImageData::Tiles{
      16, 16, {preview_fixture::encode_test_jpeg(16, 16, 3, 110),
               preview_fixture::encode_test_jpeg(16, 16, 3, 110)}}};
  writer::IfdBuilder ifd0 = jpeg_ifd(thumb, 8, 4, 7);
  ifd0.set(254, TiffValue::Long{{1}}).set(277, TiffValue::Short{{3}});
  ifd0.set(50706, TiffValue::Byte{{1, 4, 0, 0}});
  writer::IfdBuilder preview_ifd = jpeg_ifd(big, 32, 16, 7);
  preview_ifd.set(254, TiffValue::Long{{1}}).set(277, TiffValue::Short{{3}});
  ifd0.sub_ifds = {raw, preview_ifd};
  const Bytes file = *writer::write_tiff({}, std::vector<writer::IfdBuilder>{ifd0});

  // The limit is inclusive: the thumbnail is 8 pixels on its long side and satisfies 8, while 9
  // already calls for the 32-pixel preview.
  const struct {
    PreviewMode mode;
    std::uint32_t min_long_side;
    const Bytes* want;
  } cases[] = {{PreviewMode::Largest, 0, &big},
               {PreviewMode::SmallestSufficient, 8, &thumb},
               {PreviewMode::SmallestSufficient, 9, &big}};
  for (const auto& c : cases) {
    auto got = tovira_raw::extract_raw_preview(file, c.mode, c.min_long_side, false);
    ASSERT_TRUE(got.has_value()) << c.min_long_side;
    EXPECT_EQ(got->bytes, *c.want) << c.min_long_side;
  }
}

}  // namespace

namespace {

// A JPEGInterchangeFormat pair whose length runs past the JPEG: the preview ends at its EOI.
TEST(RawPreview, InterchangeFormatLengthCutAtTheEoi) {
  const Bytes jpeg = make_jpeg(24, 16, 3);
  writer::IfdBuilder ifd0;
  ifd0.set(256, TiffValue::Long{{24}}).set(257, TiffValue::Long{{16}});
  // The zeros only reserve the entries. Patching them later leaves the file's size alone, so the
  // end of the file is a valid position for the JPEG before the offset is written.
  ifd0.set(513, TiffValue::Long{{0}}).set(514, TiffValue::Long{{0}});
  Bytes file = *writer::write_tiff({}, std::vector<writer::IfdBuilder>{ifd0});
  const std::uint32_t at = std::uint32_t(file.size());
  file.insert(file.end(), jpeg.begin(), jpeg.end());
  file.insert(file.end(), 300, 0x44);
  raw_test::patch_long(file, 513, at);
  // The stated length covers the 300 filler bytes as well, so using it as it stands would return
  // too much.
  raw_test::patch_long(file, 514, std::uint32_t(jpeg.size() + 300));
  auto got = tovira_raw::extract_raw_preview(file, PreviewMode::Largest, 0, false);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, jpeg);
}

}  // namespace
