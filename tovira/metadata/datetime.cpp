/*
 * Parses EXIF and ISO 8601 date text into MetaDateTime, giving nothing for text that does not fit.
 * Both parsers split the text into pieces, convert them with field_below and finish in validated.
 * The two steps divide the work: field_below only makes sure that a number fits its integer type,
 * and validated applies the calendar and clock ranges. Zone offsets and fractions of a second have
 * their own public functions, which parse_iso8601 also uses.
 */
#include "tovira/metadata/datetime.h"

#include <string_view>
#include <vector>

#include "tovira/metadata/text.h"

namespace tovira_metadata::datetime {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Keeps empty pieces and returns at least one, even for empty text, so parts[0] exists for any
// input. "2024::01" gives "2024", "" and "01", and parse_digits then refuses the empty one.
std::vector<std::string_view> split_any(std::string_view s, std::string_view seps) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || seps.find(s[i]) != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string_view strip_trailing_nuls(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

// The limit guards the narrowing casts in the callers: 256 for an 8-bit field, 65536 for the year.
// Without it, month 257 would turn into 1 and pass as January.
std::optional<std::uint32_t> field_below(std::string_view s, std::uint32_t limit) {
  const auto v = parse_digits(s);
  if (!v || *v >= limit) return std::nullopt;
  return v;
}

bool leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<std::uint32_t> parse_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Tested after every digit, so v stays small enough that the next multiplication cannot
    // overflow 64 bits, however long the text is.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<MetaDateTime> validated(const MetaDateTime& c) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Refuses the all-zero date that cameras write when the clock is not set.
  if (c.year == 0) return std::nullopt;
  if (c.month < 1 || c.month > 12) return std::nullopt;
  unsigned days = kDays[c.month - 1];
  if (c.month == 2 && leap(c.year)) days = 29;
  if (c.day < 1 || c.day > days) return std::nullopt;
  // Second 60 is accepted for leap seconds. The offset limit of 1080 minutes is 18 hours, the same
  // as in parse_offset.
  if (c.hour > 23 || c.minute > 59 || c.second > 60) return std::nullopt;
  if (c.has_offset && (c.offset_minutes < -1080 || c.offset_minutes > 1080)) return std::nullopt;
  return c;
}

std::optional<MetaDateTime> parse_exif(std::string_view text) {
  std::string_view s = strip_trailing_nuls(text::trim(text));
  std::string_view date = s, time;
  // Date and time are separated by the first T or space. Without a time, or with nothing after the
  // separator, the result is midnight.
  if (const auto cut = s.find_first_of("T "); cut != std::string_view::npos) {
    date = s.substr(0, cut);
    time = s.substr(cut + 1);
  }
  const auto parts = split_any(date, ":-");
  if (parts.size() != 3) return std::nullopt;
  const auto y = field_below(parts[0], 65536);
  const auto mo = field_below(parts[1], 256);
  const auto d = field_below(parts[2], 256);
  if (!y || !mo || !d) return std::nullopt;
  MetaDateTime v;
  v.year = static_cast<std::uint16_t>(*y);
  v.month = static_cast<std::uint8_t>(*mo);
  v.day = static_cast<std::uint8_t>(*d);
  if (!time.empty()) {
    const auto pieces = split_any(time, ":");
    if (pieces.size() > 3) return std::nullopt;
    // Missing pieces stay zero, so "07:08" becomes 07:08:00. A fraction such as "09.5" fails,
    // because each piece must be all digits.
    std::uint8_t hms[3] = {0, 0, 0};
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      const auto f = field_below(text::trim(pieces[k]), 256);
      if (!f) return std::nullopt;
      hms[k] = static_cast<std::uint8_t>(*f);
    }
    v.hour = hms[0], v.minute = hms[1], v.second = hms[2];
  }
  return validated(v);
}

std::optional<MetaDateTime> parse_iso8601(std::string_view text) {
  const std::string_view s = text::trim(text);
  std::string_view date = s, time;
  bool has_time = false;
  if (const auto t = s.find('T'); t != std::string_view::npos) {
    if (t + 1 == s.size()) return std::nullopt;
    date = s.substr(0, t);
    time = s.substr(t + 1);
    has_time = true;
  }
  const auto parts = split_any(date, "-");
  if (parts.size() > 3) return std::nullopt;
  MetaDateTime v;
  const auto y = field_below(parts[0], 65536);
  if (!y) return std::nullopt;
  v.year = static_cast<std::uint16_t>(*y);
  // Month and day default to 1 for shortened dates, and precision records what was really given:
  // "2024-05" becomes 1 May 2024 with precision Month.
  v.month = 1, v.day = 1;
  if (parts.size() >= 2) {
    const auto mo = field_below(parts[1], 256);
    if (!mo) return std::nullopt;
    v.month = static_cast<std::uint8_t>(*mo);
  }
  if (parts.size() == 3) {
    const auto d = field_below(parts[2], 256);
    if (!d) return std::nullopt;
    v.day = static_cast<std::uint8_t>(*d);
  }
  v.precision = parts.size() == 1   ? DatePrecision::Year
                : parts.size() == 2 ? DatePrecision::Month
                                    : DatePrecision::Day;
  if (!has_time) return validated(v);
  // A time is accepted only after a full date.
  if (v.precision != DatePrecision::Day) return std::nullopt;

  std::string_view clock = time, zone;
  bool has_zone = false;
  // The clock holds none of these characters, so the first one starts the zone. In
  // "07:08:09.25+02:00" the clock is "07:08:09.25" and the zone "+02:00", giving second 9, 250 ms
  // and 120 minutes.
  if (const auto z = time.find_first_of("Z+-"); z != std::string_view::npos) {
    clock = time.substr(0, z);
    zone = time.substr(z);
    has_zone = true;
  }
  const auto pieces = split_any(clock, ":");
  if (pieces.size() < 2 || pieces.size() > 3) return std::nullopt;
  if (pieces[0].size() != 2 || pieces[1].size() != 2) return std::nullopt;
  const auto h = field_below(pieces[0], 256);
  const auto mi = field_below(pieces[1], 256);
  if (!h || !mi) return std::nullopt;
  v.hour = static_cast<std::uint8_t>(*h);
  v.minute = static_cast<std::uint8_t>(*mi);
  if (pieces.size() == 3) {
    const std::string_view sec = pieces[2];
    if (const auto dot = sec.find('.'); dot != std::string_view::npos) {
      const auto se = field_below(sec.substr(0, dot), 256);
      const std::string_view frac = sec.substr(dot + 1);
      if (!se || frac.empty()) return std::nullopt;
      // The whole fraction is checked here because with_subsec stops quietly at the first
      // character that is not a digit.
      for (char c : frac)
        if (!is_digit(c)) return std::nullopt;
      v.second = static_cast<std::uint8_t>(*se);
      v = with_subsec(v, frac);
    } else {
      const auto se = field_below(sec, 256);
      if (!se) return std::nullopt;
      v.second = static_cast<std::uint8_t>(*se);
    }
  }
  if (has_zone) {
    const auto off = parse_offset(zone);
    if (!off) return std::nullopt;
    v.has_offset = true;
    v.offset_minutes = *off;
  }
  return validated(v);
}

// Accepts Z, hours with a colon and two minute digits, four digits, or hours alone. "-0530" gives
// -(5 * 60 + 30) = -330, and "+2" gives 120. The colon is looked for first, so "+5:30" is not
// taken for the four-digit form.
std::optional<std::int16_t> parse_offset(std::string_view text) {
  const std::string_view s = strip_trailing_nuls(text::trim(text));
  if (s == "Z") return 0;
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return std::nullopt;
  const int sign = s[0] == '+' ? 1 : -1;
  const std::string_view body = s.substr(1);
  std::uint32_t hours = 0, minutes = 0;
  if (const auto colon = body.find(':'); colon != std::string_view::npos) {
    const auto h = parse_digits(body.substr(0, colon));
    const std::string_view m = body.substr(colon + 1);
    if (!h || m.size() != 2 || !is_digit(m[0]) || !is_digit(m[1])) return std::nullopt;
    hours = *h;
    minutes = static_cast<std::uint32_t>((m[0] - '0') * 10 + (m[1] - '0'));
  } else if (body.size() == 4) {
    if (!is_digit(body[0]) || !is_digit(body[1])) return std::nullopt;
    const auto m = parse_digits(body.substr(2));
    if (!m) return std::nullopt;
    hours = static_cast<std::uint32_t>((body[0] - '0') * 10 + (body[1] - '0'));
    minutes = *m;
  } else {
    const auto h = parse_digits(body);
    if (!h) return std::nullopt;
    hours = *h;
  }
  // Must precede the multiplication: parse_digits can return hours up to the 32-bit maximum, and
  // this limit keeps the result within 16 bits.
  if (hours > 18 || minutes >= 60 || (hours == 18 && minutes != 0)) return std::nullopt;
  return static_cast<std::int16_t>(sign * static_cast<int>(hours * 60 + minutes));
}

// Reads at most three leading digits as a decimal fraction and scales short ones: "5" gives 500,
// "25" gives 250, and "1239" is cut to 123. Text with no leading digit sets millis to 0.
MetaDateTime with_subsec(MetaDateTime value, std::string_view text) {
  const std::string_view s = text::trim(text);
  std::size_t n = 0;
  unsigned ms = 0;
  while (n < s.size() && n < 3 && is_digit(s[n]))
    ms = ms * 10 + static_cast<unsigned>(s[n++] - '0');
  if (n == 1) ms *= 100;
  if (n == 2) ms *= 10;
  value.millis = static_cast<std::uint16_t>(ms);
  return value;
}

}  // namespace tovira_metadata::datetime
