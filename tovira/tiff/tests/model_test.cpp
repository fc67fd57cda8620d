#include <gtest/gtest.h>

#include <limits>

#include "tovira/tiff/tests/test_util.h"
#include "tovira/tiff/tiff.h"

namespace {

using namespace tovira_tiff;
using tiff_test::entry_of;
using tiff_test::make_ifd;
using V = TiffValue;

TEST(TiffEntry, CountAndTextCleaning) {
  // Five letters and three NULs as stored: the reader keeps the letters, count adds one NUL.
  const std::uint8_t stored[] = {'C', 'a', 'n', 'o', 'n', 0, 0, 0};
  const auto ascii = entry_of(read_values(stored, 2, false));
  EXPECT_EQ(ascii.value, V(V::Ascii{"Canon"}));
  EXPECT_EQ(ascii.count(), 6u);

  // A maker name in a BYTE value: text after the NUL dropped, trailing spaces removed.
  const auto bytes = entry_of(V::Byte{{'N', 'I', 'K', 'O', 'N', ' ', ' ', 0, 'x', 'y'}});
  EXPECT_EQ(bytes.to_string(), "NIKON");

  // Only spaces: the entry gives an empty text, the directory none.
  const auto ifd = make_ifd({{271, V::Ascii{"    "}}, {272, V::Ascii{"  X\xE3\x80\x80 \t"}}});
  EXPECT_EQ(ifd.entry(271)->to_string(), "");
  EXPECT_EQ(ifd.get_string(271), std::nullopt);
  // Unicode white space (U+3000) is trimmed at the end; leading white space stays.
  EXPECT_EQ(ifd.get_string(272), "  X");
  EXPECT_EQ(entry_of(V::Short{{1}}).to_string(), std::nullopt);
}

TEST(TiffEntry, Utf8IsRepairedByMaximalSubparts) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"abc", "abc"},
      {"a\xC3\xA9", "a\xC3\xA9"},                 // valid two-byte
      {"a\xC3", "a" + r},                          // cut sequence
      {"\xE2\x82z", r + "z"},                      // truncated three-byte is one unit
      {"\xC0\xAF", r + r},                         // overlong lead, then lone continuation
      {"\xED\xA0\x80", r + r + r},                 // surrogate: ED A0 is not a valid prefix
      {"\xF4\x90\x80\x80", r + r + r + r},         // above U+10FFFF
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},  // four-byte kept
      {"\xF0\x9F\x98", r},                         // cut four-byte
      {std::string("a\0b", 3), std::string("a\0b", 3)},  // inner NUL kept
  };
  for (const auto& c : cases) {
    const auto v = read_values(
        Bytes(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size()), 2, false);
    EXPECT_EQ(v.get<V::Ascii>()->text, c.out) << c.in;
  }
}

TEST(TiffEntry, NumericConversions) {
  const auto zero_den = entry_of(V::Rational{{{1, 0}}});
  EXPECT_EQ(zero_den.get_f64(0), std::nullopt);
  EXPECT_EQ(zero_den.to_f64_vec(), std::vector<double>{0.0});
  EXPECT_EQ(entry_of(V::SRational{{{-3, 2}}}).get_f64(0), -1.5);
  EXPECT_EQ(entry_of(V::Float{{0.5f}}).get_f64(0), 0.5);
  EXPECT_EQ(entry_of(V::SShort{{-2}}).get_f64(0), -2.0);
  EXPECT_EQ(entry_of(V::Ascii{"1"}).get_f64(0), std::nullopt);
  EXPECT_EQ(entry_of(V::Short{{1}}).get_f64(1), std::nullopt);

  EXPECT_EQ(entry_of(V::SShort{{5, -1, 7}}).to_u64_vec(), std::vector<std::uint64_t>{5});
  EXPECT_TRUE(entry_of(V::Rational{{{1, 2}}}).to_u64_vec().empty());
  EXPECT_EQ(entry_of(V::Ifd8{{1ull << 40}}).get_u64(0), 1ull << 40);
  EXPECT_EQ(entry_of(V::Double{{2.0}}).get_u64(0), std::nullopt);
  EXPECT_TRUE(entry_of(V::Ascii{"12"}).to_f64_vec().empty());

  EXPECT_EQ(entry_of(V::SByte{{1}}).as_bytes(), std::nullopt);
  const auto ab = entry_of(V::Ascii{std::string("ab\0c", 4)});
  ASSERT_TRUE(ab.as_bytes());
  EXPECT_EQ(std::string(ab.as_bytes()->begin(), ab.as_bytes()->end()), "ab");
}

TEST(Ifd, TypedGetters) {
  const auto ifd = make_ifd({{1, V::Long{{70000}}},
                             {2, V::SShort{{-3}}},
                             {3, V::SLong{{-3}}},
                             {4, V::Long8{{std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1}}},
                             {5, V::Double{{1.0}}},
                             {6, V::Rational{{{3, 4}}}},
                             {7, V::Long8{{5000000000ull}}},
                             {8, V::SLong{{}}}});
  EXPECT_EQ(ifd.get_u16(1), 65535);
  EXPECT_EQ(ifd.get_u16(2), std::nullopt);
  EXPECT_EQ(ifd.get_i64(3), -3);
  EXPECT_EQ(ifd.get_i64(4), std::nullopt);
  EXPECT_EQ(ifd.get_i64(5), std::nullopt);
  EXPECT_EQ(ifd.get_i64(1), 70000);
  EXPECT_EQ(ifd.get_i64(8), std::nullopt);
  EXPECT_EQ(ifd.get_u32(7), 0xFFFFFFFFu);
  EXPECT_EQ(ifd.get_f64(6), 0.75);
  EXPECT_EQ(ifd.get_u64_vec(6), std::vector<std::uint64_t>{});  // present: empty, not none
  EXPECT_EQ(ifd.get_u64_vec(99), std::nullopt);
  EXPECT_EQ(ifd.get_f64_vec(1), std::vector<double>{70000.0});
  EXPECT_FALSE(ifd.contains(99));
  EXPECT_EQ(ifd.get_bytes(1), std::nullopt);
}

TEST(Tiff, WalkOrderAndSearch) {
  // IFD0 {sub A {exif A1}, exif E {interop I}, gps G}, IFD1 {sub B}.
  Tiff t;
  Ifd ifd0 = make_ifd({{271, V::Ascii{"Make0"}}});
  Ifd a = make_ifd({{1, V::Short{{1}}}, {600, V::Short{{42}}}});
  a.exif = make_ifd({{2, V::Short{{2}}}});
  ifd0.sub_ifds.push_back(a);
  Ifd e = make_ifd({{3, V::Short{{3}}}, {271, V::Ascii{"ExifMake"}}});
  e.interop = make_ifd({{4, V::Short{{4}}}});
  ifd0.exif = e;
  ifd0.gps = make_ifd({{5, V::Short{{5}}}});
  Ifd ifd1 = make_ifd({{6, V::Short{{6}}}});
  ifd1.sub_ifds.push_back(make_ifd({{7, V::Short{{7}}}}));
  t.ifds = {ifd0, ifd1};

  std::vector<std::uint64_t> order;
  for (const Ifd* d : t.all_ifds()) order.push_back(d->entries.front().tag);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{271, 1, 2, 3, 4, 5, 6, 7}));

  EXPECT_EQ(t.exif_ifd()->entries.front().tag, 3);
  EXPECT_EQ(t.find_entry(271)->value, V(V::Ascii{"Make0"}));  // IFD0 wins over Exif
  EXPECT_EQ(t.find_entry(600)->get_u64(0), 42u);             // only in a SubIFD
  EXPECT_EQ(t.find_entry(999), nullptr);

  // With no Exif directory on IFD0, a SubIFD's is used.
  t.ifds[0].exif.reset();
  EXPECT_EQ(t.exif_ifd()->entries.front().tag, 2);
}

TEST(TiffValue, ToBytes) {
  EXPECT_EQ(V(V::Short{{1, 2}}).to_bytes(true), (std::vector<std::uint8_t>{0, 1, 0, 2}));
  EXPECT_EQ(V(V::Rational{{{1, 2}}}).to_bytes(false),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(V(V::Ascii{""}).to_bytes(false), std::vector<std::uint8_t>{0});
  EXPECT_EQ(V(V::Long{{}}).to_bytes(false), std::vector<std::uint8_t>{});
  EXPECT_EQ(V(V::Float{{1.0f}}).to_bytes(true), (std::vector<std::uint8_t>{0x3F, 0x80, 0, 0}));
  EXPECT_EQ(V(V::SShort{{-2}}).to_bytes(false), (std::vector<std::uint8_t>{0xFE, 0xFF}));
  // Kinds and field types follow the TIFF numbering.
  EXPECT_EQ(V(V::Ifd{}).kind(), 12);
  EXPECT_EQ(V(V::Ifd{}).field_type(), 13);
  EXPECT_EQ(V(V::Long8{}).kind(), 13);
  EXPECT_EQ(V(V::Ifd8{}).field_type(), 18);
}

TEST(TiffError, DisplayTexts) {
  EXPECT_EQ(TiffError::not_tiff().message(), "not a TIFF stream (bad header)");
  EXPECT_EQ(TiffError::truncated(12).message(), "data truncated at offset 12");
  EXPECT_EQ(TiffError::invalid("no IFDs").message(), "invalid TIFF structure: no IFDs");
  EXPECT_EQ(TiffError::limit("IFD count").message(), "resource limit exceeded: IFD count");
  EXPECT_EQ(TiffError::missing_tag(273).message(), "missing required tag 273");
}

}  // namespace
