/*
 * Checks the IPTC parser and the two merges of PhotoMetadata, fill_missing and overlay_xmp. Blocks
 * for parse_iptc are assembled from single datasets with ds() and cat(), or spelled out as raw
 * bytes where the structure has to be malformed. The merge test applies each operation to copies
 * of two fixed records that disagree in most fields, so a wrong precedence shows up as the other
 * record's value.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "tovira/metadata/iptc.h"
#include "tovira/metadata/record.h"

namespace tovira_metadata {
namespace {

using meta_test::ByteVec;

// Uses the short length form, so data must stay below 0x8000 bytes: a set high bit marks the
// extended form.
ByteVec ds(std::uint8_t rec, std::uint8_t set, std::string_view data) {
  ByteVec b{0x1C, rec, set};
  meta_test::be16(b, static_cast<std::uint32_t>(data.size()));
  meta_test::append(b, data);
  return b;
}

ByteVec cat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const auto& p : parts) meta_test::append(out, p);
  return out;
}

TEST(Iptc, TextsKeywordsAndCharsets) {
  EXPECT_EQ(parse_iptc({}), PhotoMetadata{});
  EXPECT_EQ(parse_iptc(meta_test::bytes("\x1B\x02\x05\x00\x01x")), PhotoMetadata{});
  // " Beach " is trimmed before the duplicate check, and the empty keyword is dropped.
  const auto r =
      parse_iptc(cat({ds(2, 25, "Beach"), ds(2, 25, " Beach "), ds(2, 25, ""), ds(2, 25, "Sun"),
                      ds(2, 80, "Ana"), ds(2, 80, ""), ds(2, 5, std::string_view{"Title\0\0", 7}),
                      ds(2, 120, "\xE9"), ds(2, 116, "(c) A")}));
  EXPECT_EQ(r.keywords, (std::vector<std::string>{"Beach", "Sun"}));
  // The later, empty 2:80 takes back the "Ana" before it.
  EXPECT_FALSE(r.artist);
  EXPECT_EQ(r.title, "Title");
  // With no charset declared, the single byte E9 is read as Latin-1 and becomes C3 A9 in UTF-8.
  EXPECT_EQ(r.description, "\xC3\xA9");
  EXPECT_EQ(r.copyright, "(c) A");
  // Dataset 1:90 declares UTF-8, where a lone E9 is invalid, so the replacement character U+FFFD
  // appears instead.
  EXPECT_EQ(parse_iptc(cat({ds(1, 90, "\x1B%G"), ds(2, 120, "\xE9")})).description, "\xEF\xBF\xBD");
  // Valid UTF-8 is taken as such whatever the declaration.
  EXPECT_EQ(parse_iptc(ds(2, 120, "\xC3\xA9")).description, "\xC3\xA9");
}

TEST(Iptc, WalkStopsOnBadStructure) {
  // Extended length form: n = 2 is read, n = 5 ends the walk.
  ByteVec ext{0x1C, 2, 5, 0x80, 0x02, 0x00, 0x03};
  meta_test::append(ext, "Abc");
  EXPECT_EQ(parse_iptc(ext).title, "Abc");
  // "Lost" is well formed, but the walk ends before it; what was read earlier is kept.
  const auto r = parse_iptc(
      cat({ds(2, 5, "Kept"), ByteVec{0x1C, 2, 80, 0x80, 0x05, 0, 0, 0, 0, 3}, ds(2, 80, "Lost")}));
  EXPECT_EQ(r.title, "Kept");
  EXPECT_FALSE(r.artist);
  // A length past the block ends the walk.
  EXPECT_FALSE(parse_iptc(meta_test::bytes("\x1C\x02\x05\x00\x09"
                                           "abc"))
                   .title);
}

TEST(Iptc, DateAndTime) {
  // A missing or empty time, or one without a zone, leaves the date at midnight. A malformed time
  // or an offset beyond the range discards the date too, as the 25th hour and +1830 show.
  const struct {
    const char* date;
    const char* time;  // nullptr: no 2:60
    const char* out;   // "" for none
  } cases[] = {
      {"20240501", "143000+0200", "2024-05-01 14:30:00 +120"},
      {"20240501", "143000", "2024-05-01 00:00:00"},
      {"20240501", "", "2024-05-01 00:00:00"},
      {"20240501", nullptr, "2024-05-01 00:00:00"},
      {"20240501", "250000", ""},
      {"20240501", "1430", ""},
      {"20240501", "120000+1830", ""},
      {"2024051", nullptr, ""},
      {"20230229", nullptr, ""},
  };
  for (const auto& c : cases) {
    ByteVec b = ds(2, 55, c.date);
    if (c.time) meta_test::append(b, ds(2, 60, c.time));
    const auto t = parse_iptc(b).capture_time;
    std::string got;
    if (t) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t->year, t->month, t->day,
                    t->hour, t->minute, t->second);
      got = buf;
      // The table has no negative offsets that parse, so a fixed plus sign is enough.
      if (t->has_offset) got += " +" + std::to_string(t->offset_minutes);
    }
    EXPECT_EQ(got, c.out) << c.date << " " << (c.time ? c.time : "-");
  }
}

TEST(Record, MergesKeepTheirPrecedence) {
  EXPECT_FALSE(PhotoMetadata{}.orientation);

  PhotoMetadata a;
  a.keywords = {"a"};
  // The optional first field is empty here and set in b, so a field-by-field merge would be
  // noticed.
  a.gps = GpsPosition{std::nullopt, 1, 2};
  a.rating = 5;
  a.make = "Cam";
  PhotoMetadata b;
  b.keywords = {"b", "c"};
  b.gps = GpsPosition{100, 3, 4};
  b.rating = 0;
  b.make = "Other";
  b.model = "M";
  b.capture_time = MetaDateTime{};
  b.capture_time->year = 2020;

  PhotoMetadata filled = a;
  filled.fill_missing(b);
  EXPECT_EQ(filled.keywords, std::vector<std::string>{"a"});
  EXPECT_EQ(filled.gps, a.gps);  // taken whole, never completed field by field
  EXPECT_EQ(filled.model, "M");
  PhotoMetadata empty;
  empty.fill_missing(b);
  EXPECT_EQ(empty.keywords, (std::vector<std::string>{"b", "c"}));

  PhotoMetadata over = a;
  over.overlay_xmp(b);
  // Zero is a real rating, not a missing one, and replaces the 5.
  EXPECT_EQ(over.rating, 0);
  EXPECT_EQ(over.gps, b.gps);
  EXPECT_EQ(over.make, "Cam");
  EXPECT_FALSE(over.capture_time);
  EXPECT_EQ(over.keywords, (std::vector<std::string>{"b", "c"}));
  // An overlay with an empty keyword list must not erase the existing keywords.
  PhotoMetadata no_keywords = b;
  no_keywords.keywords.clear();
  over = a;
  over.overlay_xmp(no_keywords);
  EXPECT_EQ(over.keywords, std::vector<std::string>{"a"});
  // The overlay leaves the capture time alone, so filling afterwards can still supply it.
  over.fill_missing(b);
  EXPECT_EQ(over.capture_time->year, 2020);
  EXPECT_EQ(over.make, "Cam");
}

}  // namespace
}  // namespace tovira_metadata
