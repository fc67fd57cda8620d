/*
 * Checks two readers of embedded directories against hand-made files. The ORF test builds a TIFF
 * with a maker note through olympus_like, parses it, finds the note's directory and then follows
 * one tag into a sub-directory. The CR3 test puts a small TIFF block behind some padding and reads
 * it through a table of byte ranges. Both tests also ask for things that are absent or out of
 * range and expect an empty result, not a failure.
 */
#include "tovira/raw/orf.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tovira/raw/cr3.h"
#include "tovira/tiff/writer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace writer = tovira_tiff::writer;

// Stores the low n bytes of v, least significant first. Nothing checks the bounds, so at + n must
// lie within b, and n must not exceed 8.
void put_le(Bytes& b, std::size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}

// A little-endian TIFF whose Exif maker note is a plain directory with one UNDEFINED entry
// 0x2020 holding a sub-directory with tags 257 = 1000 and 258 = 77.
Bytes olympus_like() {
  // The writer decides where the note lands, yet the note has to hold file offsets. So a 48-byte
  // filler is written first, its position is searched for, and a note of exactly the same size
  // replaces it.
  Bytes note(48, 0x5A);
  auto build = [&](std::uint64_t at) {
    Bytes n(48, 0);
    put_le(n, 0, 1, 2);
    put_le(n, 2, 0x2020, 2);
    put_le(n, 4, 7, 2);
    put_le(n, 6, 30, 4);
    // Offsets count from the start of the file. The sub-directory begins 18 bytes into the note,
    // after a 2-byte count, one 12-byte entry and a 4-byte link; its own length is 2 + 2 * 12 + 4
    // = 30.
    put_le(n, 10, at + 18, 4);
    put_le(n, 14, 0, 4);
    put_le(n, 18, 2, 2);
    put_le(n, 20, 257, 2);
    put_le(n, 22, 4, 2);
    put_le(n, 24, 1, 4);
    put_le(n, 28, 1000, 4);
    put_le(n, 32, 258, 2);
    put_le(n, 34, 4, 2);
    put_le(n, 36, 1, 4);
    put_le(n, 40, 77, 4);
    return n;
  };
  writer::IfdBuilder exif;
  exif.set(37500, tovira_tiff::TiffValue::Undefined{note});
  writer::IfdBuilder ifd0;
  ifd0.set(271, tovira_tiff::TiffValue::Ascii{"OLYMPUS"});
  ifd0.children[34665] = exif;
  Bytes file = *writer::write_tiff({}, std::vector<writer::IfdBuilder>{ifd0});
  const auto at = std::size_t(std::search(file.begin(), file.end(), note.begin(), note.end()) -
                              file.begin());
  const Bytes real = build(at);
  std::copy(real.begin(), real.end(), file.begin() + std::ptrdiff_t(at));
  return file;
}

TEST(OrfMakerNote, CameraSettingsDirectory) {
  const Bytes file = olympus_like();
  auto tiff = tovira_tiff::parse_tiff(file, {});
  ASSERT_TRUE(tiff.has_value());
  auto note = tovira_raw::orf::maker_note_ifd(file, *tiff);
  ASSERT_TRUE(note.has_value());
  auto settings = tovira_raw::orf::image_processing_ifd(file, *note, 0x2020);
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->get_u64(257), 1000u);
  EXPECT_EQ(settings->get_u64(258), 77u);
  EXPECT_FALSE(tovira_raw::orf::image_processing_ifd(file, *note, 0x2040).has_value());

  writer::IfdBuilder plain;
  plain.set(271, tovira_tiff::TiffValue::Ascii{"X"});
  const Bytes no_exif = *writer::write_tiff({}, std::vector<writer::IfdBuilder>{plain});
  EXPECT_FALSE(tovira_raw::orf::maker_note_ifd(no_exif, *tovira_tiff::parse_tiff(no_exif, {})));
}

TEST(Cr3Blocks, FirstDirectoryOfACmtBlock) {
  writer::IfdBuilder ifd;
  ifd.set(180, tovira_tiff::TiffValue::Short{{2}});
  const Bytes block = *writer::write_tiff({}, std::vector<writer::IfdBuilder>{ifd});
  // With 16 bytes in front, the block's offsets resolve only if they are taken from the block's
  // start, not the file's.
  Bytes file(16, 0);
  file.insert(file.end(), block.begin(), block.end());
  std::array<std::optional<tovira_metadata::container::ByteRange>, 4> cmt;
  cmt[2] = tovira_metadata::container::ByteRange{16, block.size()};
  cmt[1] = tovira_metadata::container::ByteRange{16, block.size() + 1};  // past the file
  auto got = tovira_raw::cr3::cmt_block_ifd(file, cmt, 2);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->get_u16(180), 2);
  EXPECT_FALSE(tovira_raw::cr3::cmt_block_ifd(file, cmt, 1).has_value());
  EXPECT_FALSE(tovira_raw::cr3::cmt_block_ifd(file, cmt, 0).has_value());
  // Slot 0 was left empty, and 7 is beyond the four slots of the array; both must give no
  // directory.
  EXPECT_FALSE(tovira_raw::cr3::cmt_block_ifd(file, cmt, 7).has_value());
}

}  // namespace
