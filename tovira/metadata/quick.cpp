/*
 * Reads a few metadata facts by walking raw bytes of TIFF, XMP text and Photoshop resources,
 * without building a model. Two directory walks serve the EXIF side: read_classic_ifd copies
 * entries into a list and leaves value checks to small_value, while locate_ifd0 proves the whole
 * entry table lies inside the buffer, so its users read entries directly. The resolution readers
 * for the three sources end in checked_resolution, which applies one range rule. The two
 * orientation rewriters return a copy only when a stored value has to change. Nothing is shared
 * between calls; a byte-order view is rebuilt from the input each time.
 */
#include "tovira/metadata/quick.h"

#include <cmath>

#include "tovira/metadata/text.h"

namespace tovira_metadata {
namespace {

// A view of the bytes plus their byte order. The u16, u32 and u64 readers do no bounds check, so a
// caller must first have proved the range with has or through locate_ifd0.
struct Order {
  Bytes s;
  bool be = false;

  bool has(std::uint64_t pos, std::uint64_t n) const {
    // Subtracting after the first test keeps the sum pos + n from wrapping, so even a huge 64-bit
    // offset taken from the data is rejected correctly.
    return pos <= s.size() && n <= s.size() - pos;
  }
  std::uint16_t u16(std::uint64_t p) const {
    return be ? static_cast<std::uint16_t>((s[p] << 8) | s[p + 1])
              : static_cast<std::uint16_t>((s[p + 1] << 8) | s[p]);
  }
  std::uint32_t u32(std::uint64_t p) const {
    return be ? (std::uint32_t{s[p]} << 24) | (std::uint32_t{s[p + 1]} << 16) |
                    (std::uint32_t{s[p + 2]} << 8) | s[p + 3]
              : (std::uint32_t{s[p + 3]} << 24) | (std::uint32_t{s[p + 2]} << 16) |
                    (std::uint32_t{s[p + 1]} << 8) | s[p];
  }
  std::uint64_t u64(std::uint64_t p) const {
    const std::uint64_t a = u32(p), b = u32(p + 4);
    return be ? (a << 32) | b : (b << 32) | a;
  }
};

// The result is a view into the same buffer, so positions found in it are 6 lower than in the
// block whenever a prefix was dropped. TIFF offsets count from the byte after the prefix.
Bytes drop_exif_prefix(Bytes b) {
  static constexpr std::uint8_t kPrefix[6] = {'E', 'x', 'i', 'f', 0, 0};
  if (b.size() >= 6 && std::equal(kPrefix, kPrefix + 6, b.begin())) return b.subspan(6);
  return b;
}

// Reads the first element from the value field itself and ignores the entry's count. The width
// follows the type: a SHORT occupies the first two bytes of the field in either byte order, so
// reading four bytes would give a wrong number in big-endian data.
std::optional<std::uint32_t> small_value(const Order& o, const exif::ClassicEntry& e) {
  switch (e.field_type) {
    case 1:
    case 7:
      if (!o.has(e.value_pos, 1)) return std::nullopt;
      return o.s[e.value_pos];
    case 3:
      if (!o.has(e.value_pos, 2)) return std::nullopt;
      return o.u16(e.value_pos);
    case 4:
    case 13:
      if (!o.has(e.value_pos, 4)) return std::nullopt;
      return o.u32(e.value_pos);
    default: return std::nullopt;
  }
}

// Both axes must be finite, above zero and at most 1e6, or neither is returned. The test runs on
// doubles, before narrowing to float.
std::optional<Resolution> checked_resolution(double x, double y) {
  const auto ok = [](double v) { return std::isfinite(v) && v > 0 && v <= 1e6; };
  if (!ok(x) || !ok(y)) return std::nullopt;
  return Resolution{static_cast<float>(x), static_cast<float>(y)};
}

bool is_xml_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> xmp_text_values(std::string_view t,
                                                                 std::string_view name) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (name.empty()) return out;
  // Starting at 1 guarantees that a character precedes each match, which the read of t[at - 1]
  // relies on.
  std::size_t from = 1;
  while (from < t.size()) {
    const std::size_t at = t.find(name, from);
    if (at == std::string_view::npos) break;
    from = at + name.size();
    const char before = t[at - 1];
    // Only whitespace or '<' may stand before the name. This rejects longer names that merely end
    // in it, and closing tags, where '/' comes first.
    if (!is_xml_space(before) && before != '<') continue;
    std::size_t i = at + name.size();
    while (i < t.size() && is_xml_space(t[i])) ++i;
    if (i >= t.size()) break;
    // Attribute form: for a="72" the range covers 72 without its quotes, and the closing quote
    // must be the same character as the opening one. A name followed by anything but '=' or '>'
    // yields nothing, which also drops longer names that begin with this one.
    if (t[i] == '=') {
      ++i;
      while (i < t.size() && is_xml_space(t[i])) ++i;
      if (i >= t.size() || (t[i] != '"' && t[i] != '\'')) continue;
      const std::size_t close = t.find(t[i], i + 1);
      if (close == std::string_view::npos) continue;
      out.emplace_back(i + 1, close - i - 1);
      from = close + 1;
    } else if (t[i] == '>') {
      const std::size_t close = t.find('<', i + 1);
      if (close == std::string_view::npos) continue;
      out.emplace_back(i + 1, close - i - 1);
      // Resumes on the '<' itself, not after it, so that an element opening right there still has
      // its '<' in front of the name.
      from = close;
    }
  }
  return out;
}

// Text without a slash is parsed as one decimal. With a slash both sides must parse and the
// divisor must not be zero, so "720000/10000" gives 72 and "72/0" gives none.
std::optional<double> parse_rational_text(std::string_view text) {
  const std::string_view s = text::trim(text);
  const std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) return text::parse_decimal_f64(s);
  const auto n = text::parse_decimal_f64(text::trim(s.substr(0, slash)));
  const auto d = text::parse_decimal_f64(text::trim(s.substr(slash + 1)));
  if (!n || !d || *d == 0) return std::nullopt;
  return *n / *d;
}

namespace exif {

std::optional<ClassicIfd> read_classic_ifd(Bytes stream, bool big_endian, std::uint64_t offset) {
  const Order o{stream, big_endian};
  if (!o.has(offset, 2)) return std::nullopt;
  const std::uint16_t count = o.u16(offset);
  if (count > 4096) return std::nullopt;
  ClassicIfd ifd;
  ifd.entries.reserve(count);
  for (std::uint64_t j = 0; j < count; ++j) {
    const std::uint64_t e = offset + 2 + 12 * j;
    // Only tag, type and count must fit here. The value field may run past the end of the stream,
    // which is why small_value checks it again.
    if (!o.has(e, 8)) return std::nullopt;
    ifd.entries.push_back({e + 8, o.u32(e + 4), o.u16(e), o.u16(e + 2)});
  }
  const std::uint64_t next = offset + 2 + 12 * std::uint64_t{count};
  // A stream that ends right after the entries is accepted and treated as having no further
  // directory.
  ifd.next = o.has(next, 4) ? o.u32(next) : 0;
  return ifd;
}

ExifBasics read_ifd0_basic(Bytes s) {
  ExifBasics out;
  if (s.size() < 8) return out;
  const bool be = s[0] == 'M' && s[1] == 'M';
  if (!be && !(s[0] == 'I' && s[1] == 'I')) return out;
  const Order o{s, be};
  if (o.u16(2) != 42) return out;
  const std::uint32_t ifd0_pos = o.u32(4);
  const auto ifd0 = read_classic_ifd(s, be, ifd0_pos);
  if (!ifd0) return out;
  std::optional<std::uint32_t> exif_pos;
  for (const auto& e : ifd0->entries) {
    if (e.tag == 274) {
      std::optional<std::uint16_t> v;
      if (const auto raw = small_value(o, e)) {
        // A LONG is cut to its low 16 bits before the range test, so 0x00010006 counts as 6. A
        // repeated tag overwrites the earlier result, even with none.
        const std::uint32_t low =
            (e.field_type == 4 || e.field_type == 13) ? (*raw & 0xFFFF) : *raw;
        if (low >= 1 && low <= 8) v = static_cast<std::uint16_t>(low);
      }
      out.orientation = v;
    } else if (e.tag == 34665) {
      exif_pos = small_value(o, e);
    }
  }
  // A next pointer back to IFD0 is ignored, so the main directory is not searched for a thumbnail.
  if (ifd0->next != 0 && ifd0->next != ifd0_pos) {
    if (const auto ifd1 = read_classic_ifd(s, be, ifd0->next)) {
      const ClassicEntry* off = nullptr;
      const ClassicEntry* len = nullptr;
      for (const auto& e : ifd1->entries) {
        if (e.tag == 513 && !off) off = &e;
        if (e.tag == 514 && !len) len = &e;
      }
      const auto ov = off ? small_value(o, *off) : std::nullopt;
      const auto lv = len ? small_value(o, *len) : std::nullopt;
      // The range must lie inside the stream and begin with the JPEG marker FF D8. The minimum
      // length of 5 also covers the two bytes read here.
      if (ov && lv && *lv >= 5 && o.has(*ov, *lv) && s[*ov] == 0xFF && s[*ov + 1] == 0xD8)
        out.thumbnail = std::pair<std::uint64_t, std::uint64_t>{*ov, *lv};
    }
  }
  if (!exif_pos) return out;
  const auto exif_ifd = read_classic_ifd(s, be, *exif_pos);
  if (!exif_ifd) return out;
  const ClassicEntry* cs = nullptr;
  const ClassicEntry* interop = nullptr;
  for (const auto& e : exif_ifd->entries) {
    if (e.tag == 40961 && !cs) cs = &e;
    if (e.tag == 40965 && !interop) interop = &e;
  }
  if (!cs || small_value(o, *cs) != 65535u || !interop) return out;
  const auto interop_pos = small_value(o, *interop);
  if (!interop_pos) return out;
  const auto iop = read_classic_ifd(s, be, *interop_pos);
  if (!iop) return out;
  // Bytes per element, indexed by TIFF field type 1 to 13. Data of up to 4 bytes sits in the value
  // field, larger data at the offset stored there: "R03" with its NUL is 4 bytes and is read in
  // place.
  static constexpr std::uint64_t kSize[14] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
  for (const auto& e : iop->entries) {
    if (e.tag != 1 || e.field_type < 1 || e.field_type > 13) continue;
    const std::uint64_t size = kSize[e.field_type] * e.count;
    if (size <= 2) continue;
    std::uint64_t at = e.value_pos;
    if (size > 4) {
      if (!o.has(e.value_pos, 4)) continue;
      at = o.u32(e.value_pos);
    }
    if (!o.has(at, size)) continue;
    if (s[at] == 'R' && s[at + 1] == '0' && s[at + 2] == '3') {
      out.adobe_rgb = true;
      break;
    }
  }
  return out;
}

// Success promises that all entries and the next-directory pointer after them lie inside the
// stream. Callers index entries without further checks and depend on this.
std::optional<Ifd0Location> locate_ifd0(Bytes s) {
  if (s.size() < 8) return std::nullopt;
  const bool be = s[0] == 'M' && s[1] == 'M';
  if (!be && !(s[0] == 'I' && s[1] == 'I')) return std::nullopt;
  const Order o{s, be};
  const std::uint16_t magic = o.u16(2);
  Ifd0Location loc;
  loc.big_endian = be;
  if (magic == 42) {
    const std::uint64_t pos = o.u32(4);
    if (pos < 8 || !o.has(pos, 2)) return std::nullopt;
    loc.count = o.u16(pos);
    loc.first_entry = pos + 2;
    loc.entry_size = 12;
    if (!o.has(loc.first_entry, loc.count * 12 + 4)) return std::nullopt;
    return loc;
  }
  if (magic == 43) {
    // BigTIFF states its offset size, which must be 8, followed by a zero word. The first
    // directory offset comes after them, so the header takes 16 bytes.
    if (s.size() < 16 || o.u16(4) != 8 || o.u16(6) != 0) return std::nullopt;
    const std::uint64_t pos = o.u64(8);
    if (pos < 16 || !o.has(pos, 8)) return std::nullopt;
    loc.count = o.u64(pos);
    loc.first_entry = pos + 8;
    loc.entry_size = 20;
    loc.bigtiff = true;
    // Bounding the count by the stream size first keeps count * 20 + 8 from wrapping in 64 bits,
    // which would defeat the range check.
    if (loc.count > (s.size() / 20) || !o.has(loc.first_entry, loc.count * 20 + 8))
      return std::nullopt;
    return loc;
  }
  return std::nullopt;
}

namespace {

struct OrientationField {
  std::uint64_t pos = 0;
  bool is_long = false;
};

// Collects positions of single SHORT or LONG orientation values. With first_only an unusable first
// entry is reported as position 0, which no real value can have, so that a later duplicate is not
// used in its place.
std::vector<OrientationField> orientation_fields(const Order& o, const Ifd0Location& loc,
                                                 bool first_only) {
  std::vector<OrientationField> out;
  for (std::uint64_t j = 0; j < loc.count; ++j) {
    const std::uint64_t e = loc.first_entry + j * loc.entry_size;
    if (o.u16(e) != 274) continue;
    const std::uint16_t type = o.u16(e + 2);
    const std::uint64_t count = loc.bigtiff ? o.u64(e + 4) : o.u32(e + 4);
    if (count == 1 && (type == 3 || type == 4))
      out.push_back({e + (loc.bigtiff ? 12 : 8), type == 4});
    else if (first_only)
      out.push_back({0, false});
    if (first_only) break;
  }
  return out;
}

}  // namespace

std::uint16_t orientation(Bytes block) {
  const Bytes s = drop_exif_prefix(block);
  const auto loc = locate_ifd0(s);
  if (!loc) return 1;
  const Order o{s, loc->big_endian};
  const auto f = orientation_fields(o, *loc, true);
  if (f.empty() || f[0].pos == 0) return 1;
  const std::uint32_t v = f[0].is_long ? o.u32(f[0].pos) : o.u16(f[0].pos);
  return v >= 1 && v <= 8 ? static_cast<std::uint16_t>(v) : 1;
}

// Every usable orientation entry in IFD0 is set, duplicates included. Values are overwritten at
// their own width, so the block keeps its length and all TIFF offsets stay valid.
std::optional<std::vector<std::uint8_t>> reset_orientation(Bytes block) {
  const Bytes s = drop_exif_prefix(block);
  const auto loc = locate_ifd0(s);
  if (!loc) return std::nullopt;
  const Order o{s, loc->big_endian};
  const auto fields = orientation_fields(o, *loc, false);
  bool all_one = true;
  for (const auto& f : fields) all_one = all_one && (f.is_long ? o.u32(f.pos) : o.u16(f.pos)) == 1;
  if (fields.empty() || all_one) return std::nullopt;
  std::vector<std::uint8_t> out(block.begin(), block.end());
  // Field positions count from the TIFF header but the copy includes any prefix, so they are moved
  // by 6 or 0 bytes.
  const std::size_t shift = block.size() - s.size();
  for (const auto& f : fields) {
    const std::size_t width = f.is_long ? 4 : 2;
    if (!o.has(f.pos, width)) continue;
    std::uint8_t* p = out.data() + shift + f.pos;
    for (std::size_t k = 0; k < width; ++k) p[k] = 0;
    // The 1 goes into the least significant byte: a SHORT 00 06 becomes 00 01 in big-endian data,
    // and 06 00 becomes 01 00 in little-endian.
    p[loc->big_endian ? width - 1 : 0] = 1;
  }
  return out;
}

std::optional<Resolution> resolution(Bytes block) {
  const Bytes s = drop_exif_prefix(block);
  const auto loc = locate_ifd0(s);
  if (!loc) return std::nullopt;
  const Order o{s, loc->big_endian};
  struct Found {
    bool present = false;
    std::uint16_t type = 0;
    std::uint64_t count = 0;
    std::optional<std::uint64_t> data;  // where the data lies, when inside the block
  };
  Found unit, xres, yres;
  for (std::uint64_t j = 0; j < loc->count; ++j) {
    const std::uint64_t e = loc->first_entry + j * loc->entry_size;
    const std::uint16_t tag = o.u16(e);
    Found* f = tag == 296 ? &unit : tag == 282 ? &xres : tag == 283 ? &yres : nullptr;
    // The first entry of each tag decides. If it is malformed the result is none, even when a good
    // duplicate follows.
    if (!f || f->present) continue;
    f->present = true;
    f->type = o.u16(e + 2);
    f->count = loc->bigtiff ? o.u64(e + 4) : o.u32(e + 4);
    const std::uint64_t field = e + (loc->bigtiff ? 12 : 8);
    const std::uint64_t elem = f->type == 3 ? 2 : f->type == 5 ? 8 : 0;
    // Types other than SHORT and RATIONAL get no data position. The cap on the count keeps the
    // product below from wrapping.
    if (elem == 0 || f->count > (std::uint64_t{1} << 60) / elem) continue;
    const std::uint64_t size = f->count * elem;
    const std::uint64_t inline_cap = loc->bigtiff ? 8 : 4;
    // A RATIONAL takes 8 bytes, so it sits in the field itself in BigTIFF but behind an offset in
    // classic TIFF.
    const std::uint64_t at =
        size <= inline_cap ? field : (loc->bigtiff ? o.u64(field) : o.u32(field));
    if (o.has(at, size)) f->data = at;
  }
  // Without a unit entry the values count as per inch. Unit 3 is per centimetre, so 100 becomes
  // 254. A present but unusable unit rejects the resolution instead of falling back to inches.
  double factor = 1;
  if (unit.present) {
    if (unit.type != 3 || unit.count != 1 || !unit.data) return std::nullopt;
    const std::uint16_t v = o.u16(*unit.data);
    if (v == 2)
      factor = 1;
    else if (v == 3)
      factor = 2.54;
    else
      return std::nullopt;
  }
  const auto rational = [&](const Found& f) -> std::optional<double> {
    if (!f.present || f.type != 5 || f.count != 1 || !f.data) return std::nullopt;
    const std::uint32_t num = o.u32(*f.data), den = o.u32(*f.data + 4);
    if (den == 0) return std::nullopt;
    return static_cast<double>(num) / den;
  };
  const auto x = rational(xres), y = rational(yres);
  if (!x || !y) return std::nullopt;
  return checked_resolution(*x * factor, *y * factor);
}

}  // namespace exif

namespace xmp {

// Works on plain text, so attribute and element forms are handled alike: the digits right after a
// quote or '>' become a single 1, and everything else is copied unchanged. For example,
// tiff:Orientation="6" turns into tiff:Orientation="1".
std::optional<std::string> reset_orientation(std::string_view text) {
  static constexpr std::string_view kName = "tiff:Orientation";
  if (text.size() < 16 || text.find(kName) == std::string_view::npos) return std::nullopt;
  const auto in_run = [](char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '"' || c == '\'' ||
           c == '=' || c == '>';
  };
  std::string out;
  std::size_t copied = 0;
  bool changed = false;
  std::size_t at = text.find(kName);
  while (at != std::string_view::npos) {
    std::size_t i = at + kName.size();
    const std::size_t run = i;
    while (i < text.size() && in_run(text[i])) ++i;
    const std::size_t next_search = at + kName.size();
    if (i > run && (text[i - 1] == '"' || text[i - 1] == '\'' || text[i - 1] == '>')) {
      const std::size_t d0 = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      const std::string_view digits = text.substr(d0, i - d0);
      if (!digits.empty() && digits != "1") {
        out.append(text.substr(copied, d0 - copied));
        out.push_back('1');
        // Marks how far the input has been consumed, so the old digits are left out and the next
        // append continues right behind them.
        copied = i;
        changed = true;
      }
    }
    at = text.find(kName, next_search);
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

std::optional<Resolution> resolution(std::string_view text) {
  // Only the first occurrence of a property counts. The view points into the caller's text.
  const auto first = [&](std::string_view name) -> std::optional<std::string_view> {
    const auto v = xmp_text_values(text, name);
    if (v.empty()) return std::nullopt;
    return text.substr(v.front().first, v.front().second);
  };
  double factor = 1;
  if (const auto unit = first("tiff:ResolutionUnit")) {
    const auto u = parse_rational_text(*unit);
    if (!u) return std::nullopt;
    if (*u == 2)
      factor = 1;
    else if (*u == 3)
      factor = 2.54;
    else
      return std::nullopt;
  }
  const auto xt = first("tiff:XResolution");
  const auto yt = first("tiff:YResolution");
  if (!xt || !yt) return std::nullopt;
  const auto x = parse_rational_text(*xt), y = parse_rational_text(*yt);
  if (!x || !y) return std::nullopt;
  return checked_resolution(*x * factor, *y * factor);
}

}  // namespace xmp

namespace psir {

std::optional<Resolution> resolution_info(Bytes b) {
  const Order o{b, true};
  std::uint64_t i = 0;
  while (true) {
    if (!o.has(i, 7)) return std::nullopt;
    // The name is a length byte plus that many characters, padded to an even total: length 0 takes
    // 2 bytes, 3 takes 4 and 4 takes 6.
    const std::uint64_t name_total = (std::uint64_t{b[i + 6]} + 2) & ~std::uint64_t{1};
    const std::uint64_t size_at = i + 6 + name_total;
    if (!o.has(size_at, 4)) return std::nullopt;
    const std::uint64_t size = o.u32(size_at);
    const std::uint64_t data = size_at + 4;
    const bool is8bim = b[i] == '8' && b[i + 1] == 'B' && b[i + 2] == 'I' && b[i + 3] == 'M';
    if (is8bim && o.u16(i + 4) == 0x03ED) {
      if (size < 16 || !o.has(data, size)) return std::nullopt;
      // Both values are 16.16 fixed point, so 0x012C0000 reads as 300. The vertical one starts 8
      // bytes after the horizontal one.
      const double h = o.u32(data) / 65536.0, v = o.u32(data + 8) / 65536.0;
      return checked_resolution(h, v);
    }
    // Resource data is padded to an even length that the size field does not count. Each round
    // advances by at least 12 bytes, so the loop ends at the latest when the buffer runs out.
    i = data + size + (size & 1);
  }
}

}  // namespace psir
}  // namespace tovira_metadata
