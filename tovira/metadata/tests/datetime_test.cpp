/*
 * Runs tables of input and expected output through the EXIF, ISO 8601, offset, subsecond and digit
 * parsers. For whole dates, show turns the result into one string, so a refused input, expected as
 * an empty string, and a wrong field are caught by the same comparison.
 */
#include "tovira/metadata/datetime.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovira_metadata::datetime {
namespace {

// "" for no value, else "YYYY-MM-DD HH:MM:SS.mmm p[ +offset]".
std::string show(const std::optional<MetaDateTime>& v) {
  if (!v) return "";
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u %d", v->year, v->month, v->day,
                v->hour, v->minute, v->second, v->millis, static_cast<int>(v->precision));
  std::string s = buf;
  // The offset is printed only if known, which keeps a time in UTC, ending in 0 0, apart from one
  // without a zone, ending in 0.
  if (v->has_offset) s += " " + std::to_string(v->offset_minutes);
  return s;
}

TEST(DateTime, ExifForm) {
  // Absent time parts count as zero, but a part begun and left empty is refused. Second 60 passes
  // while hour 24 does not, and 1900 is no leap year while 2000 is.
  const struct {
    std::string in, out;
  } cases[] = {
      {"2023:07:14 18:05:09", "2023-07-14 18:05:09.000 0"},
      {"2023-07-14T18:05:09", "2023-07-14 18:05:09.000 0"},
      {"2023:07:14", "2023-07-14 00:00:00.000 0"},
      {"2023:07:14 18", "2023-07-14 18:00:00.000 0"},
      {"2023:07:14 18:05:09:01", ""},
      {std::string("2023:07:14 18:05:09\0", 20), "2023-07-14 18:05:09.000 0"},
      {"    :  :     :  :  ", ""},
      {"0000:00:00 00:00:00", ""},
      {"2023:02:29 10:00:00", ""},
      {"2024:02:29 10:00:00", "2024-02-29 10:00:00.000 0"},
      {"1900:02:29 10:00:00", ""},
      {"2000:02:29 10:00:00", "2000-02-29 10:00:00.000 0"},
      {"2023:07:14 23:59:60", "2023-07-14 23:59:60.000 0"},
      {"2023:07:14 24:00:00", ""},
      {"2023:07:14 18:05:09.5", ""},
      {"2023:07:14 18:05:", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(show(parse_exif(c.in)), c.out) << c.in;
}

TEST(DateTime, Iso8601Form) {
  // The number after the milliseconds is the precision: 2 for a year, 1 for a month, 0 for a full
  // date, with unknown month and day set to 1. Fractions are cut, not rounded, and +05:30 becomes
  // 330 minutes.
  const struct {
    std::string in, out;
  } cases[] = {
      {"2023", "2023-01-01 00:00:00.000 2"},
      {"2023-07", "2023-07-01 00:00:00.000 1"},
      {"2023-07T10:00", ""},
      {"2023-07-14T18:05", "2023-07-14 18:05:00.000 0"},
      {"2023-07-14T18:05:09.5", "2023-07-14 18:05:09.500 0"},
      {"2023-07-14T18:05:09.123456", "2023-07-14 18:05:09.123 0"},
      {"2023-07-14T18:05:09.", ""},
      {"2023-07-14T8:05:09", ""},
      {"2023-07-14T18:05:09Z", "2023-07-14 18:05:09.000 0 0"},
      {"2023-07-14T18:05:09+05:30", "2023-07-14 18:05:09.000 0 330"},
      {"2023-07-14T18:05:09-0800", "2023-07-14 18:05:09.000 0 -480"},
      {"2023-07-14T18:05:09+19:00", ""},
      {"2023-07-14 18:05:09", ""},
      {"2023-07-14T", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(show(parse_iso8601(c.in)), c.out) << c.in;
}

TEST(DateTime, OffsetsAndSubseconds) {
  // The largest accepted offset is +18:00, or 1080 minutes. One or two hour digits may stand
  // alone, but three digits such as +530 are refused.
  const struct {
    const char* in;
    std::optional<int> out;
  } offsets[] = {{"+05", 300},  {"+5", 300},    {"+18:00", 1080}, {"+18:01", {}},
                 {"+05:3", {}}, {"+530", {}},   {"+", {}},        {"  -03:00  ", -180},
                 {"Z", 0},      {"+0530", 330}, {"-12:60", {}}};
  for (const auto& c : offsets) {
    const auto v = parse_offset(c.in);
    EXPECT_EQ(v ? std::optional<int>(*v) : std::nullopt, c.out) << c.in;
  }
  const MetaDateTime base = *parse_exif("2023:07:14 18:05:09");
  // The digits are a decimal fraction of a second: 7 means 700 ms, and 0456 gives 45 because the
  // fourth digit is dropped.
  const struct {
    const char* in;
    int ms;
  } subs[] = {{"12", 120}, {"7", 700}, {"0456", 45}, {"a12", 0}, {"", 0}, {" 123x", 123}};
  for (const auto& c : subs) EXPECT_EQ(with_subsec(base, c.in).millis, c.ms) << c.in;
  EXPECT_EQ(parse_digits("4294967295"), 4294967295u);
  // One past the 32-bit maximum gives no value rather than wrapping to 0.
  EXPECT_EQ(parse_digits("4294967296"), std::nullopt);
  EXPECT_EQ(parse_digits("+1"), std::nullopt);
}

}  // namespace
}  // namespace tovira_metadata::datetime
