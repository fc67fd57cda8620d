/*
 * Reads capture time, body serial, orientation and ISO from the Exif blocks of a photo. The three
 * photo-level readers walk the blocks from jpeg::exif_blocks and pass over those that do not open
 * or lack the directory they need. open_block settles the byte order, which the Block then carries
 * into every u16_at and u32_at. Directory and text offsets count from the start of the block and
 * come from the file, so a read past the end yields no value instead of being assumed valid.
 */
#include "engine/exif.h"

#include "base/utf8.h"
#include "engine/jpeg/jpeg.h"
#include "engine/text_util.h"

namespace engine::exif {
namespace {

constexpr std::uint16_t kExifPointer = 34665;
constexpr std::uint16_t kOrientation = 274;
constexpr std::uint16_t kDateTimeOriginal = 36867;
constexpr std::uint16_t kDateTimeDigitized = 36868;
constexpr std::uint16_t kSubSecTimeOriginal = 37521;
constexpr std::uint16_t kBodySerial = 42033;
constexpr std::uint16_t kSensitivity = 34855;
constexpr std::uint16_t kRecommendedIndex = 34866;
constexpr std::uint16_t kIsoSpeed = 34867;

// A directory entry is a 2-byte tag, a 2-byte type, a 4-byte count and a 4-byte field holding the
// value or its offset; hence the +2, +4 and +8 used below.
constexpr std::size_t kEntry = 12;

// Days from 1970-01-01 to a proleptic Gregorian date; a day past the month's end runs on.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // The year is made to start in March so that the leap day falls at its end. 1970-01-01 becomes
  // year 1969 with era 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Subtracting 399 first makes the division round down for negative years.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string_view strip_nuls_and_trim(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return text::trim(s);
}

// SHORT or LONG value of an entry.
std::optional<std::uint32_t> number_entry(const Block& b, std::size_t pos) {
  const auto type = u16_at(b, pos + 2);
  if (!type) return std::nullopt;
  // A SHORT fills the first two bytes of the value field in either byte order. Reading all four in
  // a big-endian block would turn 400 into 26214400.
  if (*type == 3) {
    if (auto v = u16_at(b, pos + 8)) return *v;
    return std::nullopt;
  }
  if (*type == 4) return u32_at(b, pos + 8);
  return std::nullopt;
}

}  // namespace

std::optional<Block> open_block(Bytes bytes) {
  if (bytes.size() < 8) return std::nullopt;
  if (bytes[0] == 'I' && bytes[1] == 'I') return Block{bytes, false};
  if (bytes[0] == 'M' && bytes[1] == 'M') return Block{bytes, true};
  return std::nullopt;
}

std::optional<std::uint16_t> u16_at(const Block& b, std::size_t pos) {
  // Testing pos first keeps the unsigned subtraction from wrapping when pos lies past the end.
  if (pos > b.bytes.size() || b.bytes.size() - pos < 2) return std::nullopt;
  const std::uint16_t x = b.bytes[pos], y = b.bytes[pos + 1];
  return static_cast<std::uint16_t>(b.big_endian ? (x << 8) | y : (y << 8) | x);
}

std::optional<std::uint32_t> u32_at(const Block& b, std::size_t pos) {
  if (pos > b.bytes.size() || b.bytes.size() - pos < 4) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t byte = b.bytes[pos + static_cast<std::size_t>(b.big_endian ? i : 3 - i)];
    v = (v << 8) | byte;
  }
  return v;
}

// Bytes 4 to 7 hold the offset of the first directory, which opens with a 2-byte entry count. The
// returned position is that of the first entry; the count is not checked against the block, so
// loops over it must check each entry.
std::optional<std::pair<std::size_t, std::uint16_t>> ifd0(const Block& b) {
  const auto off = u32_at(b, 4);
  if (!off) return std::nullopt;
  const auto count = u16_at(b, *off);
  if (!count) return std::nullopt;
  return std::pair<std::size_t, std::uint16_t>{static_cast<std::size_t>(*off) + 2, *count};
}

std::optional<std::size_t> find_entry(const Block& b, std::size_t first, std::uint16_t count,
                                      std::uint16_t tag) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t pos = first + i * kEntry;
    // A directory cut short still gives up the entries before the cut.
    if (pos > b.bytes.size() || b.bytes.size() - pos < kEntry) return std::nullopt;
    if (u16_at(b, pos) == tag) return pos;
  }
  return std::nullopt;
}

std::optional<std::pair<std::size_t, std::uint16_t>> exif_ifd(const Block& b) {
  const auto root = ifd0(b);
  if (!root || root->second == 0) return std::nullopt;
  const auto ptr = find_entry(b, root->first, root->second, kExifPointer);
  if (!ptr) return std::nullopt;
  const auto off = u32_at(b, *ptr + 8);
  if (!off) return std::nullopt;
  const auto count = u16_at(b, *off);
  if (!count) return std::nullopt;
  return std::pair<std::size_t, std::uint16_t>{static_cast<std::size_t>(*off) + 2, *count};
}

std::optional<std::string> ascii_entry(Bytes block, std::size_t pos, bool big_endian) {
  const Block b{block, big_endian};
  if (pos > block.size() || block.size() - pos < kEntry) return std::nullopt;
  if (u16_at(b, pos + 2) != 2) return std::nullopt;
  // The 12-byte check above covers this read and the one at pos + 8, so both can be dereferenced
  // directly.
  const std::uint32_t count = *u32_at(b, pos + 4);
  if (count < 1 || count > 256) return std::nullopt;
  // Text of up to four bytes, its NUL included, sits in the entry itself; a 20-byte date is stored
  // elsewhere and the field holds its offset.
  std::size_t at = pos + 8;
  if (count > 4) at = *u32_at(b, pos + 8);
  if (at > block.size() || block.size() - at < count) return std::nullopt;
  const std::string_view raw(reinterpret_cast<const char*>(block.data() + at), count);
  const std::string decoded = text::utf8_lossy(raw);
  return std::string(strip_nuls_and_trim(decoded));
}

std::optional<std::int64_t> ascii_field(std::string_view s, std::size_t start, std::size_t end) {
  if (start > end || end > s.size()) return std::nullopt;
  const std::string_view f = s.substr(start, end - start);
  if (!base::utf8::valid(f)) return std::nullopt;
  std::size_t i = 0;
  bool negative = false;
  // A sign is accepted, so "-1" parses as a number and callers must check the range themselves.
  if (i < f.size() && (f[i] == '+' || f[i] == '-')) negative = f[i++] == '-';
  if (i == f.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < f.size(); ++i) {
    if (f[i] < '0' || f[i] > '9') return std::nullopt;
    // This bound leaves room for the multiplication and any digit up to 9.
    if (v > (INT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (f[i] - '0');
  }
  return negative ? -v : v;
}

std::optional<std::int64_t> parse_datetime(std::string_view date,
                                           std::optional<std::string_view> sub_second) {
  const std::string_view s = strip_nuls_and_trim(date);
  // 19 is the length of "YYYY:MM:DD hh:mm:ss"; text after it is ignored.
  if (s.size() < 19 || s[4] != ':' || s[7] != ':' || s[13] != ':' || s[16] != ':' ||
      (s[10] != 'T' && s[10] != ' ')) {
    return std::nullopt;
  }
  const auto year = ascii_field(s, 0, 4), month = ascii_field(s, 5, 7), day = ascii_field(s, 8, 10);
  const auto hour = ascii_field(s, 11, 13), minute = ascii_field(s, 14, 16),
             second = ascii_field(s, 17, 19);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The year floor also turns away an all-zero date. Second 60 is let through for leap seconds and
  // runs into the next minute.
  if (*year < 1990 || *month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour < 0 ||
      *hour > 23 || *minute < 0 || *minute > 59 || *second < 0 || *second > 60) {
    return std::nullopt;
  }
  const std::int64_t days = days_from_civil(*year, *month, *day);
  // The result is milliseconds since 1970 of the clock reading as written, with no time zone
  // applied.
  std::int64_t t = (days * 1440 + *hour * 60 + *minute) * 60000 + *second * 1000;
  if (sub_second) {
    const std::string_view sub = text::trim(*sub_second);
    std::string digits;
    for (std::size_t i = 0; i < sub.size() && digits.size() < 3 && sub[i] >= '0' && sub[i] <= '9';
         ++i) {
      digits += sub[i];
    }
    if (!digits.empty()) {
      // The digits are a decimal fraction, so they are padded on the right: "5" means 500 ms, and
      // "1234" was already cut to 123.
      digits.resize(3, '0');
      t += std::stoi(digits);
    }
  }
  return t;
}

CaptureStamp capture_time(Bytes photo) {
  for (const Bytes bytes : jpeg::exif_blocks(photo)) {
    const auto b = open_block(bytes);
    if (!b) continue;
    const auto dir = exif_ifd(*b);
    if (!dir) continue;
    std::optional<std::string> original, digitized, sub, serial;
    bool original_seen = false;
    // One pass collects all the fields in whatever order they occur; when a tag is repeated, its
    // last entry counts.
    for (std::size_t i = 0; i < dir->second; ++i) {
      const std::size_t pos = dir->first + i * kEntry;
      const auto tag = u16_at(*b, pos);
      if (!tag) break;
      switch (*tag) {
        case kDateTimeOriginal:
          original = ascii_entry(b->bytes, pos, b->big_endian);
          original_seen = original.has_value();
          break;
        case kDateTimeDigitized:
          digitized = ascii_entry(b->bytes, pos, b->big_endian);
          break;
        case kSubSecTimeOriginal:
          sub = ascii_entry(b->bytes, pos, b->big_endian);
          break;
        case kBodySerial: {
          auto v = ascii_entry(b->bytes, pos, b->big_endian);
          serial = (v && !v->empty()) ? std::move(v) : std::nullopt;
          break;
        }
        default:
          break;
      }
    }
    CaptureStamp stamp;
    stamp.serial = std::move(serial);
    // The digitized date stands in only when the original entry is absent or unreadable. An
    // original that reads as text but does not parse leaves the time empty.
    const std::optional<std::string>& date = original_seen ? original : digitized;
    if (date) {
      stamp.time = parse_datetime(*date, sub ? std::optional<std::string_view>(*sub) : std::nullopt);
    }
    // The first block with an Exif directory decides, even when it holds no date.
    return stamp;
  }
  return {};
}

std::uint16_t orientation(Bytes photo) {
  for (const Bytes bytes : jpeg::exif_blocks(photo)) {
    const auto b = open_block(bytes);
    if (!b) continue;
    const auto root = ifd0(*b);
    if (!root || root->second == 0) continue;
    for (std::size_t i = 0; i < root->second; ++i) {
      const std::size_t pos = root->first + i * kEntry;
      const auto tag = u16_at(*b, pos);
      if (!tag) break;
      // Ten bytes reach the end of the SHORT value, so the dereference below cannot fail.
      if (*tag != kOrientation || pos + 10 > bytes.size()) continue;
      const std::uint16_t v = *u16_at(*b, pos + 8);
      // A value outside 1 to 8 counts as upright and ends the search; a block without the tag lets
      // the next one be tried.
      return (v >= 1 && v <= 8) ? v : 1;
    }
  }
  return 1;
}

std::optional<std::uint32_t> iso(Bytes photo) {
  for (const Bytes bytes : jpeg::exif_blocks(photo)) {
    const auto b = open_block(bytes);
    if (!b) continue;
    const auto dir = exif_ifd(*b);
    if (!dir) continue;
    std::optional<std::uint32_t> sensitivity;
    if (auto pos = find_entry(*b, dir->first, dir->second, kSensitivity)) {
      sensitivity = number_entry(*b, *pos);
    }
    std::optional<std::uint32_t> extended;
    // Takes the first of the two wider tags that yields a number; one of another type does not
    // hide a later one.
    for (std::size_t i = 0; i < dir->second && !extended; ++i) {
      const std::size_t pos = dir->first + i * kEntry;
      if (pos + kEntry > bytes.size()) break;
      const auto tag = u16_at(*b, pos);
      if (tag == kRecommendedIndex || tag == kIsoSpeed) extended = number_entry(*b, pos);
    }
    if (sensitivity && *sensitivity != 0) {
      // 65535 is the most a SHORT can hold, so there it may stand for a higher value: with 102400
      // in a wider tag the answer is 102400, while a sensitivity of 400 is returned as it is.
      if (*sensitivity == 65535 && extended && *extended > 65535) return extended;
      return sensitivity;
    }
    // Reached when the sensitivity is missing or zero; if this is no better, the answer is none
    // and later blocks are not consulted.
    if (extended && *extended != 0) return extended;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace engine::exif
