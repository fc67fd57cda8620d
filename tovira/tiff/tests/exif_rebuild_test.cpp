/*
 * Builds small TIFF blocks in memory, lets rebuild_exif join them, and parses the result back to
 * see which entries and child directories survive. camera_blocks supplies one full set; the tests
 * damage a copy of it or leave blocks out through Blocks::view. The last test lays out raw bytes
 * instead, because it needs exact control of the NUL padding, and then checks copy_entries on its
 * own.
 */
#include <gtest/gtest.h>

#include "tovira/tiff/exif_rebuild.h"
#include "tovira/tiff/tests/test_util.h"

namespace {

using namespace tovira_tiff;
using namespace tovira_tiff::exif;
using writer::IfdBuilder;
using V = TiffValue;

struct Blocks {
  std::vector<std::uint8_t> cmt1, cmt2, cmt3, cmt4;
  // The returned spans point into this object's vectors, so the Blocks must outlive the result.
  CmtBlocks view(bool with1 = true, bool with2 = true, bool with4 = true) const {
    CmtBlocks b;
    if (with1) b[0] = Bytes(cmt1);
    if (with2) b[1] = Bytes(cmt2);
    b[2] = Bytes(cmt3);
    if (with4) b[3] = Bytes(cmt4);
    return b;
  }
};

Blocks camera_blocks(bool big_endian) {
  IfdBuilder ifd0;
  ifd0.set(271, V::Ascii{"Canon"}).set(273, V::Long{{100}}).set(513, V::Long{{5}})
      .set(306, V::Ascii{"2024:05:06 07:08:09"});
  ifd0.children[34665].set(1, V::Short{{9}});  // CMT1's own Exif pointer is not kept
  IfdBuilder ifd1;
  ifd1.set(259, V::Short{{6}});
  const IfdBuilder chain[] = {ifd0, ifd1};
  Blocks b;
  b.cmt1 = *writer::write_tiff({big_endian, false}, chain);
  IfdBuilder exif;
  exif.set(33434, V::Rational{{{1, 500}}}).set(37500, V::Undefined{{1, 2, 3}});
  // Written in the opposite byte order to CMT1, so the join has to convert values and cannot just
  // copy bytes.
  b.cmt2 = tiff_test::write_one(exif, {!big_endian, false});
  b.cmt3 = tiff_test::write_one(IfdBuilder{}.set(1, V::Short{{1}}));
  IfdBuilder gps;
  gps.set(1, V::Ascii{"N"}).set(2, V::Rational{{{52, 1}, {30, 1}, {0, 1}}});
  b.cmt4 = tiff_test::write_one(gps);
  return b;
}

TEST(ExifRebuild, JoinsTheBlocks) {
  for (const bool be : {false, true}) {
    const auto b = camera_blocks(be);
    const auto out = rebuild_exif(b.view());
    ASSERT_TRUE(out);
    // The output takes CMT1's byte order, although CMT2 uses the other one.
    EXPECT_EQ((*out)[0], be ? 'M' : 'I');
    const auto t = Tiff::parse(*out);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->complete);
    // CMT1 holds two directories; only its first is carried over.
    ASSERT_EQ(t->ifds.size(), 1u);
    const Ifd& d = t->ifds[0];
    EXPECT_EQ(d.get_string(271), "Canon");
    EXPECT_EQ(d.get_string(306), "2024:05:06 07:08:09");
    EXPECT_FALSE(d.contains(273));
    EXPECT_FALSE(d.contains(513));
    ASSERT_TRUE(d.exif);
    EXPECT_EQ(d.exif->get_f64(33434), 1.0 / 500);
    EXPECT_FALSE(d.exif->contains(37500));
    EXPECT_FALSE(d.exif->contains(1));  // CMT1's own Exif directory is not used
    ASSERT_TRUE(d.gps);
    EXPECT_EQ(d.gps->get_f64_vec(2), (std::vector<double>{52, 30, 0}));
    EXPECT_EQ(d.entry(34665)->value.kind(), 3);
    EXPECT_EQ(d.entry(34665)->count(), 1u);
  }
}

TEST(ExifRebuild, MissingAndBrokenBlocks) {
  const auto b = camera_blocks(false);
  // CMT1 only: no pointer entries, even though CMT1 had one.
  const auto only = Tiff::parse(*rebuild_exif(b.view(true, false, false)));
  ASSERT_TRUE(only);
  EXPECT_FALSE(only->ifds[0].contains(34665));
  EXPECT_FALSE(only->ifds[0].contains(34853));

  // A corrupt CMT2 drops only the Exif directory.
  auto broken = b;
  // Five bytes end inside the 8-byte classic header. Index 1 below is this block, index 3 the
  // intact CMT4.
  broken.cmt2.resize(5);
  const auto partial = Tiff::parse(*rebuild_exif(broken.view()));
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->ifds[0].exif);
  EXPECT_TRUE(partial->ifds[0].gps);
  EXPECT_FALSE(cmt_first_ifd(broken.view(), 1));
  EXPECT_TRUE(cmt_first_ifd(broken.view(), 3));

  // No CMT1, or one that is not TIFF: no EXIF block.
  EXPECT_FALSE(rebuild_exif(b.view(false)));
  auto junk = b;
  junk.cmt1 = {'J', 'U', 'N', 'K'};
  EXPECT_FALSE(rebuild_exif(junk.view()));
}

TEST(ExifRebuild, AsciiComesBackWithOneNul) {
  // A Model text stored with three trailing NULs (count 8) comes back with one (count 6).
  tiff_test::RawTiff t(64);
  t.dir(8, {{272, 2, 8, 40}});
  // The explicit length 8 is needed, since a std::string made from the literal alone would stop at
  // the first NUL.
  t.bytes(40, std::string("EOS R\0\0\0", 8));
  CmtBlocks blocks;
  blocks[0] = t.span();
  const auto out = rebuild_exif(blocks);
  ASSERT_TRUE(out);
  const auto r = Tiff::parse(*out);
  ASSERT_TRUE(r);
  // get_string could not show the padding, because read_values strips trailing NULs. So the raw
  // entry is read, 2 bytes past the directory's start to skip the entry count; 6 is five
  // characters plus one NUL.
  const auto raw = read_entry(*out, r->ifds[0].offset + 2, false, false, 0);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->count, 6u);
  EXPECT_EQ(r->ifds[0].get_string(272), "EOS R");

  // copy_entries keeps kinds and elements of everything it does not filter.
  const auto ifd = tiff_test::make_ifd({{282, V::Rational{{{72, 1}}}}, {330, V::Long{{8}}},
                                        {40965, V::Long{{8}}}, {279, V::Long{{1}}}});
  // Only 282 is kept; the pointers 330 and 40965 and the strip tag 279 are filtered out.
  const auto copied = copy_entries(ifd.entries);
  ASSERT_EQ(copied.entries.size(), 1u);
  EXPECT_EQ(copied.entries.at(282), V(V::Rational{{{72, 1}}}));
  EXPECT_TRUE(copied.children.empty());
  EXPECT_TRUE(copied.sub_ifds.empty());
}

}  // namespace
