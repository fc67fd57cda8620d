/*
 * Implements the accessors over the parsed TIFF model, plus the error text and reader limit sets
 * that go with it. A tag lookup runs from Tiff or Ifd to a binary search for the entry, and from
 * there to TiffEntry, which visits the typed variant and converts one element or the whole vector.
 * A conversion that does not fit the stored type gives none or an empty result, not an error.
 * Directory walks share one recursive pre-order helper, so all_ifds(), exif_ifd() and find_entry()
 * agree on order. Returned pointers and byte views refer into the model and last only as long as
 * it stays alive and unchanged.
 */
#include "tovira/tiff/tiff.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "tovira/tiff/internal.h"

#include "base/utf8.h"

namespace tovira_tiff {
namespace internal {

std::string utf8_lossy(Bytes b) {
  return base::utf8::lossy({reinterpret_cast<const char*>(b.data()), b.size()});
}

namespace {

// Covers the Unicode White_Space set, not just ASCII; zero-width characters such as U+200B do not
// count.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

// Works backwards one whole character at a time, so a multi-byte character is removed completely
// or kept completely. Text made only of white space ends up empty.
void trim_trailing_white_space(std::string& s) {
  while (!s.empty()) {
    // Step back over continuation bytes (10xxxxxx) to the lead byte. For a trailing no-break
    // space, C2 A0, this stops at C2 with len 2, and the decode below gives (0x02 << 6) | 0x20 =
    // 0xA0.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data()) + start;
    const std::size_t len = s.size() - start;
    char32_t cp = 0;
    if (len == 1) {
      cp = p[0];
    } else if (len == 2) {
      cp = (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    } else if (len == 3) {
      cp = (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    } else {
      return;  // four-byte characters are never white space
    }
    if (!is_white_space(cp)) return;
    s.resize(start);
  }
}

}  // namespace internal

namespace {

// Takes integers only, as make_unsigned_t has no floating-point form; to_bytes bit-casts floats
// first. Shifting the value instead of copying its memory makes the result independent of host
// byte order: 0x1234 gives 12 34 big-endian and 34 12 little-endian.
template <class T>
void put(std::vector<std::uint8_t>& out, T v, bool big_endian) {
  using U = std::make_unsigned_t<T>;
  U u;
  std::memcpy(&u, &v, sizeof u);
  for (std::size_t k = 0; k < sizeof(U); ++k) {
    const std::size_t shift = big_endian ? 8 * (sizeof(U) - 1 - k) : 8 * k;
    out.push_back(static_cast<std::uint8_t>(u >> shift));
  }
}

template <class T>
std::optional<std::uint64_t> unsigned_at(const std::vector<T>& v, std::size_t i) {
  if (i >= v.size()) return std::nullopt;
  if constexpr (std::is_signed_v<T>) {
    // A negative element has no unsigned reading, so it gives none rather than wrapping to a huge
    // number.
    if (v[i] < 0) return std::nullopt;
  }
  return static_cast<std::uint64_t>(v[i]);
}

template <class T>
std::optional<double> float_at(const std::vector<T>& v, std::size_t i) {
  if (i >= v.size()) return std::nullopt;
  if constexpr (std::is_same_v<T, Ratio> || std::is_same_v<T, SRatio>) {
    // A zero denominator gives none, which keeps infinity and NaN from a rational out of the
    // callers' arithmetic.
    if (v[i].den == 0) return std::nullopt;
    return static_cast<double>(v[i].num) / static_cast<double>(v[i].den);
  } else {
    return static_cast<double>(v[i]);
  }
}

// Without a NUL, find gives npos and substr returns the whole text.
std::string_view until_nul(std::string_view s) { return s.substr(0, s.find('\0')); }

}  // namespace

// Field types 14 and 15 are not used, hence the jump: index 12 (Ifd) gives 13, while index 13
// (Long8) gives 16. Reordering the variant's alternatives would change the types written to files.
std::uint16_t TiffValue::field_type() const {
  const auto k = kind();
  return k <= 12 ? static_cast<std::uint16_t>(k + 1) : static_cast<std::uint16_t>(k + 3);
}

std::size_t TiffValue::len() const {
  return std::visit(
      [](const auto& x) -> std::size_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, Ascii>) {
          return x.text.size();
        } else {
          return x.values.size();
        }
      },
      data);
}

std::vector<std::uint8_t> TiffValue::to_bytes(bool be) const {
  std::vector<std::uint8_t> out;
  std::visit(
      [&](const auto& x) {
        using K = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<K, Ascii>) {
          out.assign(x.text.begin(), x.text.end());
          // Written even for empty text, so the byte length equals TiffEntry::count().
          out.push_back(0);
        } else if constexpr (std::is_same_v<K, Rational> || std::is_same_v<K, SRational>) {
          out.reserve(x.values.size() * 8);
          for (const auto& r : x.values) {
            put(out, r.num, be);
            put(out, r.den, be);
          }
        } else {
          using E = typename decltype(x.values)::value_type;
          out.reserve(x.values.size() * sizeof(E));
          for (const E e : x.values) {
            if constexpr (std::is_same_v<E, float>) {
              put(out, std::bit_cast<std::uint32_t>(e), be);
            } else if constexpr (std::is_same_v<E, double>) {
              put(out, std::bit_cast<std::uint64_t>(e), be);
            } else {
              put(out, e, be);
            }
          }
        }
      },
      data);
  return out;
}

std::uint64_t TiffEntry::count() const {
  if (const auto* a = value.get<TiffValue::Ascii>()) return a->text.size() + 1;
  return value.len();
}

// Integer kinds only, signed ones included while the element is not negative. Floats and rationals
// are refused even when they hold a whole number.
std::optional<std::uint64_t> TiffEntry::get_u64(std::size_t i) const {
  return std::visit(
      [i](const auto& x) -> std::optional<std::uint64_t> {
        using K = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<K, TiffValue::Ascii> || std::is_same_v<K, TiffValue::Rational> ||
                      std::is_same_v<K, TiffValue::SRational> || std::is_same_v<K, TiffValue::Float> ||
                      std::is_same_v<K, TiffValue::Double>) {
          return std::nullopt;
        } else {
          return unsigned_at(x.values, i);
        }
      },
      value.data);
}

// Every kind but Ascii converts. 64-bit integers above 2^53 may be rounded, so use get_u64 where
// the exact value matters.
std::optional<double> TiffEntry::get_f64(std::size_t i) const {
  return std::visit(
      [i](const auto& x) -> std::optional<double> {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, TiffValue::Ascii>) {
          return std::nullopt;
        } else {
          return float_at(x.values, i);
        }
      },
      value.data);
}

std::vector<double> TiffEntry::to_f64_vec() const {
  std::vector<double> out;
  if (value.get<TiffValue::Ascii>()) return out;
  const std::size_t n = value.len();
  out.reserve(n);
  // An unusable element becomes 0.0 instead of being dropped, so indexes still match the stored
  // ones: the rationals 1/2, 5/0, 3/1 give 0.5, 0, 3.
  for (std::size_t i = 0; i < n; ++i) out.push_back(get_f64(i).value_or(0.0));
  return out;
}

// Stops at the first element get_u64 refuses, unlike to_f64_vec: SShort values 3, -1, 5 give just
// 3. The result can therefore be shorter than len().
std::vector<std::uint64_t> TiffEntry::to_u64_vec() const {
  std::vector<std::uint64_t> out;
  const std::size_t n = value.len();
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = get_u64(i);
    if (!v) break;
    // Reserving waits for a first success, so a long text or float value allocates nothing here.
    if (out.empty()) out.reserve(n);
    out.push_back(*v);
  }
  return out;
}

// The span points into this entry's own storage and dangles once the entry is destroyed or its
// value replaced.
std::optional<Bytes> TiffEntry::as_bytes() const {
  if (const auto* b = value.get<TiffValue::Byte>()) return Bytes(b->values);
  if (const auto* u = value.get<TiffValue::Undefined>()) return Bytes(u->values);
  if (const auto* a = value.get<TiffValue::Ascii>()) {
    const auto t = until_nul(a->text);
    return Bytes(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
  }
  return std::nullopt;
}

std::optional<std::string> TiffEntry::to_string() const {
  std::string out;
  const std::vector<std::uint8_t>* bytes = nullptr;
  if (const auto* b = value.get<TiffValue::Byte>()) bytes = &b->values;
  if (const auto* u = value.get<TiffValue::Undefined>()) bytes = &u->values;
  if (bytes) {
    const auto nul = std::find(bytes->begin(), bytes->end(), std::uint8_t{0});
    // Raw bytes carry no encoding promise, so they go through the lossy conversion; Ascii text had
    // that done when it was loaded.
    out = internal::utf8_lossy(Bytes(bytes->data(), static_cast<std::size_t>(nul - bytes->begin())));
  } else if (const auto* a = value.get<TiffValue::Ascii>()) {
    out = std::string(until_nul(a->text));
  } else {
    return std::nullopt;
  }
  internal::trim_trailing_white_space(out);
  return out;
}

// Binary search, correct only while entries are sorted by ascending tag. The returned pointer is
// invalidated by changes to that vector.
const TiffEntry* Ifd::entry(std::uint16_t tag) const {
  const auto it = std::lower_bound(entries.begin(), entries.end(), tag,
                                   [](const TiffEntry& e, std::uint16_t t) { return e.tag < t; });
  if (it == entries.end() || it->tag != tag) return nullptr;
  return &*it;
}

bool Ifd::contains(std::uint16_t tag) const { return entry(tag) != nullptr; }

std::optional<std::uint64_t> Ifd::get_u64(std::uint16_t tag) const {
  const auto* e = entry(tag);
  return e ? e->get_u64(0) : std::nullopt;
}

std::optional<std::uint32_t> Ifd::get_u32(std::uint16_t tag) const {
  const auto v = get_u64(tag);
  if (!v) return std::nullopt;
  // Clamp before narrowing: 0x100000005 becomes 0xFFFFFFFF, where a plain cast would give 5.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*v, 0xFFFFFFFFu));
}

std::optional<std::uint16_t> Ifd::get_u16(std::uint16_t tag) const {
  const auto v = get_u64(tag);
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(*v, 0xFFFFu));
}

// Signed kinds are read directly because get_u64 refuses negatives; everything else takes the
// unsigned path.
std::optional<std::int64_t> Ifd::get_i64(std::uint16_t tag) const {
  const auto* e = entry(tag);
  if (!e) return std::nullopt;
  const auto first_signed = [](const auto& values) -> std::optional<std::int64_t> {
    if (values.empty()) return std::nullopt;
    return static_cast<std::int64_t>(values[0]);
  };
  if (const auto* x = e->value.get<TiffValue::SByte>()) return first_signed(x->values);
  if (const auto* x = e->value.get<TiffValue::SShort>()) return first_signed(x->values);
  if (const auto* x = e->value.get<TiffValue::SLong>()) return first_signed(x->values);
  if (const auto* x = e->value.get<TiffValue::SLong8>()) return first_signed(x->values);
  const auto u = e->get_u64(0);
  // Above the int64 maximum the cast would turn negative, so the value is reported as none.
  if (!u || *u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*u);
}

std::optional<double> Ifd::get_f64(std::uint16_t tag) const {
  const auto* e = entry(tag);
  return e ? e->get_f64(0) : std::nullopt;
}

// None means the tag is absent. A tag whose type does not convert gives an empty vector instead,
// so callers may need to test both.
std::optional<std::vector<std::uint64_t>> Ifd::get_u64_vec(std::uint16_t tag) const {
  const auto* e = entry(tag);
  if (!e) return std::nullopt;
  return e->to_u64_vec();
}

std::optional<std::vector<double>> Ifd::get_f64_vec(std::uint16_t tag) const {
  const auto* e = entry(tag);
  if (!e) return std::nullopt;
  return e->to_f64_vec();
}

std::optional<Bytes> Ifd::get_bytes(std::uint16_t tag) const {
  const auto* e = entry(tag);
  return e ? e->as_bytes() : std::nullopt;
}

std::optional<std::string> Ifd::get_string(std::uint16_t tag) const {
  const auto* e = entry(tag);
  if (!e) return std::nullopt;
  auto s = e->to_string();
  if (!s || s->empty()) return std::nullopt;
  return s;
}

namespace {

// The push before the recursion makes the order pre-order. Depth follows the nesting of the tree,
// which the reader bounds through TiffLimits::max_depth.
void collect(const Ifd& ifd, std::vector<const Ifd*>& out) {
  out.push_back(&ifd);
  for (const auto& s : ifd.sub_ifds) collect(s, out);
  if (ifd.exif) collect(*ifd.exif, out);
  if (ifd.gps) collect(*ifd.gps, out);
  if (ifd.interop) collect(*ifd.interop, out);
}

}  // namespace

std::vector<const Ifd*> Ifd::collect_all() const {
  std::vector<const Ifd*> out;
  collect(*this, out);
  return out;
}

// The visitor needs one overload per alternative; adding an error kind without one fails to
// compile.
std::string TiffError::message() const {
  struct Visitor {
    std::string operator()(const NotTiff&) const { return "not a TIFF stream (bad header)"; }
    std::string operator()(const Truncated& t) const {
      return "data truncated at offset " + std::to_string(t.offset);
    }
    std::string operator()(const Invalid& i) const { return "invalid TIFF structure: " + i.text; }
    std::string operator()(const Limit& l) const {
      return "resource limit exceeded: " + std::string(l.what);
    }
    std::string operator()(const MissingTag& m) const {
      return "missing required tag " + std::to_string(m.tag);
    }
  };
  return std::visit(Visitor{}, v);
}

// Only the first three values differ from the defaults. The value budget is fixed here, whereas
// the default one grows with the buffer length.
TiffLimits TiffLimits::maker_note() {
  TiffLimits l;
  l.max_value_bytes = 0x100000;
  l.max_ifds = 64;
  l.max_depth = 3;
  l.max_entries_per_ifd = 8192;
  l.max_entries = 65536;
  l.follow_children = true;
  l.allow_maker_magic = true;
  return l;
}

std::expected<Tiff, TiffError> Tiff::parse(Bytes data) {
  return parse_tiff(data, TiffLimits::standard());
}

std::vector<const Ifd*> Tiff::all_ifds() const {
  std::vector<const Ifd*> out;
  for (const auto& ifd : ifds) collect(ifd, out);
  return out;
}

const Ifd* Tiff::exif_ifd() const {
  for (const Ifd* d : all_ifds()) {
    // The pointer outlives the temporary list, since it refers to the directory tree and not to
    // the vector.
    if (d->exif) return d->exif.get();
  }
  return nullptr;
}

const TiffEntry* Tiff::find_entry(std::uint16_t tag) const {
  if (!ifds.empty()) {
    if (const auto* e = ifds.front().entry(tag)) return e;
  }
  // Exif comes before the full walk because in all_ifds order the SubIFDs precede it; without this
  // step a SubIFD's entry would win over the Exif one.
  if (const Ifd* ex = exif_ifd()) {
    if (const auto* e = ex->entry(tag)) return e;
  }
  for (const Ifd* d : all_ifds()) {
    if (const auto* e = d->entry(tag)) return e;
  }
  return nullptr;
}

}  // namespace tovira_tiff
