/*
 * Walks a run of IPTC datasets and collects texts, keywords and the creation date into a
 * PhotoMetadata. parse_iptc steps from header to header by the declared lengths and decodes each
 * text under the character set declared so far. Date and time are joined only after the loop,
 * because they are separate datasets that may come in either order.
 */
#include "tovira/metadata/iptc.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "tovira/metadata/datetime.h"
#include "tovira/metadata/text.h"

namespace tovira_metadata {
namespace iptc {
namespace {

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int two(std::string_view s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// The digit checks must come before two(), which does arithmetic on the characters unchecked.
// Offsets end at exactly 18:00, the 1080 minutes that MetaDateTime allows.
bool valid_time(std::string_view t) {
  if (t.size() != 6 && t.size() != 11) return false;
  if (!all_digits(t.substr(0, 6))) return false;
  if (two(t, 0) > 23 || two(t, 2) > 59 || two(t, 4) > 59) return false;
  if (t.size() == 6) return true;
  if (t[6] != '+' && t[6] != '-') return false;
  if (!all_digits(t.substr(7, 4))) return false;
  const int oh = two(t, 7), om = two(t, 9);
  return oh <= 18 && om <= 59 && (oh != 18 || om == 0);
}

}  // namespace

std::string dataset_text(std::span<const std::uint8_t> data, bool utf8_declared) {
  const std::string_view raw(reinterpret_cast<const char*>(data.data()), data.size());
  std::string s;
  if (text::is_utf8(raw)) {
    s.assign(raw);
  } else if (utf8_declared) {
    s = text::decode_lossy(raw);
  } else {
    // A Latin-1 byte equals its Unicode code point, so 0xE9 becomes U+00E9.
    for (unsigned char c : raw) text::append_utf8(s, c);
  }
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return std::string(text::trim(s));
}

}  // namespace iptc

PhotoMetadata parse_iptc(std::span<const std::uint8_t> b) {
  PhotoMetadata r;
  bool utf8 = false;
  std::optional<std::string> date, time;
  std::set<std::string, std::less<>> seen;
  // A repeated dataset replaces the earlier text, and an empty one clears it.
  const auto set_text = [](std::optional<std::string>& field, std::string t) {
    if (t.empty())
      field.reset();
    else
      field = std::move(t);
  };
  std::size_t i = 0;
  while (b.size() - i >= 5 && b[i] == 0x1C) {
    const unsigned record = b[i + 1], dataset = b[i + 2];
    std::uint64_t len = (static_cast<unsigned>(b[i + 3]) << 8) | b[i + 4];
    std::size_t data = i + 5;
    // The top bit marks an extended length, and the low 15 bits count the length bytes that
    // follow: 0x8004 then 00 01 00 00 means 65536 bytes.
    if (len & 0x8000) {
      const std::size_t n = len & 0x7FFF;
      if (n < 1 || n > 4 || b.size() - data < n) break;
      len = 0;
      for (std::size_t k = 0; k < n; ++k) len = (len << 8) | b[data + k];
      data += n;
    }
    // Compared with the bytes left, not added to data, so a huge length cannot overflow.
    if (len > b.size() - data) break;
    const auto payload = b.subspan(data, static_cast<std::size_t>(len));
    i = data + static_cast<std::size_t>(len);
    // The declaration affects only the datasets after it.
    if (record == 1 && dataset == 90) {
      utf8 = payload.size() == 3 && payload[0] == 0x1B && payload[1] == 0x25 && payload[2] == 0x47;
      continue;
    }
    if (record != 2) continue;
    switch (dataset) {
      case 5: set_text(r.title, iptc::dataset_text(payload, utf8)); break;
      case 80: set_text(r.artist, iptc::dataset_text(payload, utf8)); break;
      case 116: set_text(r.copyright, iptc::dataset_text(payload, utf8)); break;
      case 120: set_text(r.description, iptc::dataset_text(payload, utf8)); break;
      case 25: {
        std::string k = iptc::dataset_text(payload, utf8);
        // Keywords keep their first-seen order; the set only filters repeats.
        if (!k.empty() && seen.insert(k).second) r.keywords.push_back(std::move(k));
        break;
      }
      case 55: date = iptc::dataset_text(payload, utf8); break;
      case 60: time = iptc::dataset_text(payload, utf8); break;
      default: break;
    }
  }
  if (date && date->size() == 8 && iptc::all_digits(*date)) {
    const bool time_given = time && !time->empty();
    if (!time_given || iptc::valid_time(*time)) {
      // "20240315" with "142530+0200" becomes "2024-03-15T14:25:30+02:00"; parse_iso8601 then does
      // the calendar check.
      std::string iso = date->substr(0, 4) + "-" + date->substr(4, 2) + "-" + date->substr(6, 2);
      if (time_given && time->size() == 11) {
        const std::string& t = *time;
        iso += "T" + t.substr(0, 2) + ":" + t.substr(2, 2) + ":" + t.substr(4, 2) + t.substr(6, 3) +
               ":" + t.substr(9, 2);
      }
      r.capture_time = datetime::parse_iso8601(iso);
    }
  }
  return r;
}

}  // namespace tovira_metadata
