/*
 * Feeds hand-made directories to ImageLayout::from_ifd and checks the layout it derives, then the
 * chunks that layout lists. The argument of chunks and single_chunk is the length of the data,
 * which caps the number of chunks and closes the last inferred byte count. No image bytes are
 * needed, so offsets and lengths are plain numbers picked to make a rule visible. The last test
 * covers fallback values and the messages for rejected directories.
 */
#include <gtest/gtest.h>

#include "tovira/tiff/image.h"
#include "tovira/tiff/tests/test_util.h"

namespace {

using namespace tovira_tiff;
using namespace tovira_tiff::image;
using tiff_test::make_ifd;
using V = TiffValue;

std::vector<std::uint32_t> ys(const std::vector<ImageChunk>& c) {
  std::vector<std::uint32_t> v;
  for (const auto& x : c) v.push_back(x.y);
  return v;
}

TEST(ImageLayout, Strips) {
  const auto l = ImageLayout::from_ifd(make_ifd({{256, V::Short{{50}}},
                                                 {257, V::Short{{100}}},
                                                 {278, V::Long{{30}}},
                                                 {273, V::Long{{10, 20, 30, 40}}},
                                                 {279, V::Long{{5, 5, 5, 5}}}}));
  ASSERT_TRUE(l);
  const auto c = l->chunks(1000);
  ASSERT_EQ(c.size(), 4u);
  // 100 rows in strips of 30 need four strips; the last keeps the 10 rows that are left.
  EXPECT_EQ(ys(c), (std::vector<std::uint32_t>{0, 30, 60, 90}));
  EXPECT_EQ(c[2].height, 30u);
  EXPECT_EQ(c[3].height, 10u);
  EXPECT_EQ(c[3].width, 50u);
  // Tags 258, 259 and 262 are not given, so these three are defaults.
  EXPECT_EQ(l->bits_per_sample, std::vector<std::uint16_t>{1});
  EXPECT_EQ(l->compression, 1);
  EXPECT_EQ(l->photometric, 1);

  // RowsPerStrip 0, larger than the height, or absent.
  for (const auto& rows : {std::optional<std::uint32_t>(0), std::optional<std::uint32_t>(500),
                           std::optional<std::uint32_t>()}) {
    auto ifd = make_ifd({{256, V::Short{{5}}}, {257, V::Short{{100}}}, {273, V::Long{{8}}}});
    if (rows) ifd = make_ifd({{256, V::Short{{5}}}, {257, V::Short{{100}}}, {273, V::Long{{8}}},
                              {278, V::Long{{*rows}}}});
    const auto s = ImageLayout::from_ifd(ifd);
    ASSERT_TRUE(s);
    // 0 becomes 1, 500 is cut to the height of 100, and an absent tag gives one strip of the whole
    // image. The empty optional compares unequal to 0u, so it takes the 100 branch.
    EXPECT_EQ(std::get<Organisation::Strips>(s->organisation.data).rows_per_strip,
              rows == 0u ? 1u : 100u);
  }
}

TEST(ImageLayout, TilesAndPlanes) {
  const auto t = ImageLayout::from_ifd(make_ifd({{256, V::Long{{1000}}},
                                                 {257, V::Long{{700}}},
                                                 {322, V::Short{{256}}},
                                                 {323, V::Short{{256}}},
                                                 {324, V::Long{std::vector<std::uint32_t>(12, 0)}},
                                                 {325, V::Long{std::vector<std::uint32_t>(12, 9)}}}));
  ASSERT_TRUE(t);
  // 1000 / 256 rounds up to 4 tiles across and 700 / 256 to 3 down, so 12 in all.
  EXPECT_EQ(t->expected_chunk_count(), 12u);
  const auto c = t->chunks(100);
  ASSERT_EQ(c.size(), 12u);
  // Tiles run row by row: index 3 ends the first row at x = 3 * 256, and its width stays 256
  // though only 232 columns remain.
  EXPECT_EQ(c[3].x, 768u);
  EXPECT_EQ(c[3].width, 256u);
  EXPECT_EQ(c[11].y, 512u);
  EXPECT_EQ(c[11].height, 256u);  // tiles keep their full size past the edge

  // Planar configuration 2: plane by plane, each starting again at y 0.
  auto planar = [](std::uint16_t config) {
    return *ImageLayout::from_ifd(make_ifd({{256, V::Short{{4}}},
                                            {257, V::Short{{4}}},
                                            {277, V::Short{{3}}},
                                            {278, V::Short{{2}}},
                                            {284, V::Short{{config}}},
                                            {273, V::Long{{1, 2, 3, 4, 5, 6}}},
                                            {279, V::Long{{1, 1, 1, 1, 1, 1}}}}));
  };
  // Two strips of 2 rows per plane and three planes make six chunks; index 2 opens plane 1 and
  // index 5 is the second strip of plane 2.
  const auto p = planar(2).chunks(100);
  ASSERT_EQ(p.size(), 6u);
  EXPECT_EQ(p[2].plane, 1);
  EXPECT_EQ(p[2].y, 0u);
  EXPECT_EQ(p[5].plane, 2);
  EXPECT_EQ(p[5].y, 2u);
  // With configuration 1 the samples share the strips, so only two of the six stored offsets are
  // used.
  const auto q = planar(1).chunks(100);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[1].plane, 0);

  // TileOffsets absent: StripOffsets stand in.
  const auto s = ImageLayout::from_ifd(make_ifd({{256, V::Short{{8}}}, {257, V::Short{{8}}},
                                                 {322, V::Short{{8}}}, {323, V::Short{{8}}},
                                                 {273, V::Long{{77}}}, {279, V::Long{{3}}}}));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->organisation.is_tiles());
  EXPECT_EQ(s->offsets, std::vector<std::uint64_t>{77});
}

TEST(ImageLayout, ByteCountInferenceAndChunkBounds) {
  // With one row per strip, height is also the expected number of strips. Empty counts leave tag
  // 279 out altogether instead of storing an empty list.
  auto strips = [](std::vector<std::uint32_t> offsets, std::vector<std::uint32_t> counts,
                   std::uint16_t height) {
    auto ifd = make_ifd({{256, V::Short{{4}}}, {257, V::Short{{height}}}, {278, V::Short{{1}}},
                         {273, V::Long{std::move(offsets)}}});
    if (!counts.empty()) {
      ifd.entries.push_back({V::Long{std::move(counts)}, 0, 279});
    }
    return *ImageLayout::from_ifd(ifd);
  };
  auto counts_of = [](const std::vector<ImageChunk>& c) {
    std::vector<std::uint64_t> v;
    for (const auto& x : c) v.push_back(x.byte_count);
    return v;
  };
  // An absent count runs to the next larger offset, whatever the order in the list: 100 to 300
  // gives 200, 50 to 100 gives 50, and 300 to the end at 1000 gives 700.
  EXPECT_EQ(counts_of(strips({100, 50, 300}, {}, 3).chunks(1000)),
            (std::vector<std::uint64_t>{200, 50, 700}));
  // A zero count is inferred; a count past the buffer is kept; an offset beyond it gets 0.
  EXPECT_EQ(counts_of(strips({100, 50, 2000}, {0, 5000, 7}, 3).chunks(1000)),
            (std::vector<std::uint64_t>{1900, 5000, 7}));
  // The first strip runs to the next offset, 2000 - 100 = 1900, and is not cut at the buffer
  // length of 1000; the second starts past the buffer and gets 0.
  EXPECT_EQ(counts_of(strips({100, 2000}, {}, 2).chunks(1000)),
            (std::vector<std::uint64_t>{1900, 0}));
  // Chunk counts: the smallest of offsets, expected and data length.
  EXPECT_EQ(strips({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {}, 4).chunks(1000).size(), 4u);
  EXPECT_EQ(strips({1, 2}, {}, 4).chunks(1000).size(), 2u);
  // The data length of 20 is the smallest of the three here, so 30 of the 50 strips are left out.
  EXPECT_EQ(strips(std::vector<std::uint32_t>(50, 1), {}, 50).chunks(20).size(), 20u);

  // A single strip whose count is absent runs to the end of the buffer.
  const auto one = strips({10}, {}, 1);
  ASSERT_TRUE(one.single_chunk(64));
  EXPECT_EQ(one.single_chunk(64)->byte_count, 54u);
  EXPECT_FALSE(one.single_chunk(0));
  EXPECT_FALSE(strips({10, 20}, {}, 2).single_chunk(64));
  EXPECT_TRUE(strips({10}, {}, 4).single_chunk(64));  // declares 4 strips, stores one offset
}

TEST(ImageLayout, DefaultsAndErrors) {
  // Unsuitable types read as absent tags.
  const auto l = ImageLayout::from_ifd(make_ifd({{256, V::Long8{{4294967296ull}}},
                                                 {257, V::Short{{2}}},
                                                 {258, V::Ascii{"8"}},
                                                 {277, V::Short{{0}}},
                                                 {273, V::Long{{8}}},
                                                 {322, V::Rational{{{16, 1}}}}}));
  ASSERT_TRUE(l);
  // 4294967296 is 2^32, one more than 32 bits hold. It is clamped; wrapping would give 0, which is
  // rejected as a zero dimension.
  EXPECT_EQ(l->width, 0xFFFFFFFFu);
  EXPECT_EQ(l->bits_per_sample, std::vector<std::uint16_t>{1});
  EXPECT_EQ(l->samples_per_pixel, 1);
  // The RATIONAL in tag 322 does not count as a tile width, so strips are used.
  EXPECT_FALSE(l->organisation.is_tiles());
  const auto eight = ImageLayout::from_ifd(make_ifd({{256, V::Short{{2}}}, {257, V::Short{{2}}},
                                                     {258, V::Short{{8}}}, {277, V::Short{{3}}},
                                                     {273, V::Long{{8}}}}));
  // One stored value is not repeated for the three samples.
  EXPECT_EQ(eight->bits_per_sample, std::vector<std::uint16_t>{8});

  struct Case {
    tovira_tiff::Ifd ifd;
    std::string error;
  };
  // The tile rows add one tag at a time, so each reaches the next check: 323 missing, 323 zero,
  // 324 missing, then 325 missing.
  const Case cases[] = {
      {make_ifd({{257, V::Short{{2}}}, {273, V::Long{{8}}}}), "missing required tag 256"},
      {make_ifd({{256, V::Ascii{"2"}}, {257, V::Short{{2}}}}), "missing required tag 256"},
      {make_ifd({{256, V::Short{{2}}}, {273, V::Long{{8}}}}), "missing required tag 257"},
      {make_ifd({{256, V::Short{{0}}}, {257, V::Short{{2}}}}), "invalid TIFF structure: zero image dimension"},
      {make_ifd({{256, V::Short{{2}}}, {257, V::Short{{2}}}, {322, V::Short{{16}}}}), "missing required tag 323"},
      {make_ifd({{256, V::Short{{2}}}, {257, V::Short{{2}}}, {322, V::Short{{16}}}, {323, V::Short{{0}}}}),
       "invalid TIFF structure: zero tile size"},
      {make_ifd({{256, V::Short{{2}}}, {257, V::Short{{2}}}, {322, V::Short{{16}}}, {323, V::Short{{16}}}}),
       "missing required tag 324"},
      {make_ifd({{256, V::Short{{2}}}, {257, V::Short{{2}}}, {322, V::Short{{16}}}, {323, V::Short{{16}}},
                 {324, V::Long{{8}}}}),
       "missing required tag 325"},
      {make_ifd({{256, V::Short{{2}}}, {257, V::Short{{2}}}}), "missing required tag 273"},
  };
  for (const auto& c : cases) {
    const auto r = ImageLayout::from_ifd(c.ifd);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
