#include <gtest/gtest.h>

#include "tovira/tiff/image.h"
#include "tovira/tiff/tests/test_util.h"
#include "tovira/tiff/writer.h"

namespace {

using namespace tovira_tiff;
using namespace tovira_tiff::writer;
using tiff_test::write_one;
using V = TiffValue;

std::string error_of(const std::expected<std::vector<std::uint8_t>, TiffError>& r) {
  return r ? "ok" : r.error().message();
}

TEST(TiffWriter, ExactBytesOfASmallFile) {
  const auto b = write_one(IfdBuilder{}.set(274, V::Short{{1}}));
  const std::vector<std::uint8_t> expected = {'I', 'I', 42, 0, 8, 0, 0, 0,       // header
                                              1, 0,                              // count
                                              0x12, 0x01, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0,
                                              0, 0, 0, 0};                       // next
  EXPECT_EQ(b, expected);

  // BigTIFF header, big-endian: "MM", 43, 8, 0, then the 64-bit offset 16.
  const auto big = write_one(IfdBuilder{}.set(274, V::Short{{1}}), {true, true});
  const std::vector<std::uint8_t> head = {'M', 'M', 0, 43, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16};
  ASSERT_GE(big.size(), 16u);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), big.begin()));
  EXPECT_EQ(big.size(), 16u + 8 + 20 + 8);
}

TEST(TiffWriter, PlacementAndAlignment) {
  // Inline when it fits the value field; out of line otherwise, each at an even offset.
  IfdBuilder b;
  b.set(1, V::Short{{1, 2}})         // 4 bytes: inline
      .set(2, V::Ascii{"abc"})        // 4 with its NUL: inline
      .set(3, V::Byte{{9, 9, 9, 9, 9}})  // 5 bytes: out of line at 8
      .set(4, V::Rational{{{1, 2}}});    // 8 bytes: out of line, after one pad byte
  const auto bytes = write_one(b);
  const auto t = Tiff::parse(bytes);
  ASSERT_TRUE(t);
  const Ifd& d = t->ifds[0];
  EXPECT_EQ(d.entry(3)->offset, 8u);
  EXPECT_EQ(bytes[13], 0);  // padding
  EXPECT_EQ(d.entry(4)->offset, 14u);
  EXPECT_EQ(d.offset, 22u);
  EXPECT_EQ(d.entry(1)->offset, d.offset + 2 + 8);  // value field of the first entry
  EXPECT_EQ(d.entry(2)->offset, d.offset + 2 + 12 + 8);

  // In BigTIFF the rational fits the 8-byte value field.
  const auto big = Tiff::parse(write_one(IfdBuilder{}.set(4, V::Rational{{{1, 2}}}), {false, true}));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->ifds[0].entry(4)->offset, 16u + 8 + 12);

  // Children in ascending tag order, then own values, then the directory.
  IfdBuilder parent;
  parent.children[34853].set(1, V::Short{{2}});
  parent.children[34665].set(1, V::Short{{1}});
  parent.set(5, V::Double{{1.0}});
  const auto pb = write_one(parent);
  const auto pt = Tiff::parse(pb);
  ASSERT_TRUE(pt);
  const Ifd& p = pt->ifds[0];
  ASSERT_TRUE(p.exif && p.gps);
  EXPECT_LT(p.exif->offset, p.gps->offset);
  EXPECT_LT(p.gps->offset, p.entry(5)->offset);
  EXPECT_LT(p.entry(5)->offset, p.offset);
  EXPECT_EQ(p.entry(34665)->value, V(V::Long{{static_cast<std::uint32_t>(p.exif->offset)}}));
  for (const Ifd* x : {&p, p.exif.get(), p.gps.get()}) EXPECT_EQ(x->offset % 2, 0u);
}

TEST(TiffWriter, ChainAndImageData) {
  IfdBuilder first, second;
  first.set(254, V::Long{{0}});
  second.set(254, V::Long{{1}});
  const IfdBuilder chain[] = {first, second};
  const auto bytes = write_tiff({}, chain);
  ASSERT_TRUE(bytes);
  const auto t = Tiff::parse(*bytes);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->ifds.size(), 2u);
  EXPECT_EQ(t->ifds[1].get_u32(254), 1u);

  // Strip data replaces the caller's strip tags; chunks start at even offsets.
  IfdBuilder img;
  img.set(256, V::Short{{3}}).set(257, V::Short{{2}}).set(273, V::Long{{999}})
      .set(278, V::Long{{7}});
  img.image_data = ImageData{ImageData::Strips{1, {{1, 2, 3}, {4, 5, 6}}}};
  const auto ib = write_one(img);
  const auto it = Tiff::parse(ib);
  ASSERT_TRUE(it);
  const auto layout = image::ImageLayout::from_ifd(it->ifds[0]);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->offsets, (std::vector<std::uint64_t>{8, 12}));
  EXPECT_EQ(layout->byte_counts, (std::vector<std::uint64_t>{3, 3}));
  EXPECT_EQ(it->ifds[0].get_u32(278), 1u);
  EXPECT_EQ(ib[11], 0);
  EXPECT_EQ(ib[12], 4);

  IfdBuilder tiles;
  tiles.image_data = ImageData{ImageData::Tiles{16, 8, {{7}}}};
  const auto tt = Tiff::parse(write_one(tiles, {true, true}));
  ASSERT_TRUE(tt);
  EXPECT_EQ(tt->ifds[0].get_u32(322), 16u);
  EXPECT_EQ(tt->ifds[0].get_u32(323), 8u);
  EXPECT_EQ(tt->ifds[0].entry(324)->value.kind(), 13);  // LONG8 in BigTIFF

  // An empty chunk list writes both tags with count 0.
  IfdBuilder none;
  none.image_data = ImageData{ImageData::Strips{4, {}}};
  const auto nt = Tiff::parse(write_one(none));
  ASSERT_TRUE(nt);
  EXPECT_EQ(nt->ifds[0].entry(273)->count(), 0u);
  EXPECT_EQ(nt->ifds[0].entry(279)->count(), 0u);

  // A builder with nothing in it is a directory of count 0 (which the reader refuses).
  const auto empty = write_one(IfdBuilder{});
  EXPECT_EQ(empty.size(), 8u + 2 + 4);
  EXPECT_EQ(empty[8], 0);
  EXPECT_EQ(error_of(write_tiff({}, {})), "invalid TIFF structure: no IFDs to write");
}

TEST(TiffWriter, Limits) {
  // 17 levels (depth 0..16) are written; an eighteenth fails.
  auto nest = [](int levels) {
    IfdBuilder leaf;
    leaf.set(1, V::Short{{1}});
    for (int i = 1; i < levels; ++i) {
      IfdBuilder up;
      up.set(1, V::Short{{1}});
      up.sub_ifds.push_back(std::move(leaf));
      leaf = std::move(up);
    }
    return leaf;
  };
  const auto ok17 = nest(17);
  const auto bad18 = nest(18);
  EXPECT_EQ(error_of(write_tiff({}, std::span(&ok17, 1))), "ok");
  EXPECT_EQ(error_of(write_tiff({}, std::span(&bad18, 1))),
            "resource limit exceeded: IFD nesting depth");

  // Classic offsets must fit 32 bits (tested on the value builder, not with a 4 GiB buffer).
  const std::uint64_t past[] = {8, 4294967296ull};
  const auto classic = offset_value(false, past);
  ASSERT_FALSE(classic);
  EXPECT_EQ(classic.error().message(), "resource limit exceeded: classic TIFF larger than 4 GiB");
  const std::uint64_t edge[] = {4294967295ull};
  EXPECT_EQ(offset_value(false, edge)->kind(), 3);
  EXPECT_EQ(*offset_value(true, past), V(V::Long8{{8, 4294967296ull}}));

  // 65,536 entries in a classic directory fail; the same directory is fine as BigTIFF.
  IfdBuilder many;
  for (std::uint32_t t = 0; t < 65536; ++t) many.set(static_cast<std::uint16_t>(t), V::Byte{{1}});
  EXPECT_EQ(error_of(write_tiff({}, std::span(&many, 1))),
            "resource limit exceeded: more than 65535 entries");
  EXPECT_EQ(error_of(write_tiff({false, true}, std::span(&many, 1))), "ok");
  many.entries.erase(0);
  EXPECT_EQ(error_of(write_tiff({}, std::span(&many, 1))), "ok");

  // set replaces.
  IfdBuilder b;
  b.set(271, V::Ascii{"a"}).set(271, V::Ascii{"b"});
  EXPECT_EQ(b.entries.size(), 1u);
  EXPECT_EQ(b.entries.at(271), V(V::Ascii{"b"}));
}

}  // namespace
