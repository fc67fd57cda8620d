// The bounded TIFF reader. Every read is checked against the buffer; the walk is bounded by the
// limits in force, directory cycles are cut through the ancestor path (children) and the visited
// set (chain), and a cache lets a directory that many pointers share be parsed once while its
// costs are still charged on every reuse, so sharing cannot multiply work.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "tovira/tiff/internal.h"
#include "tovira/tiff/tiff.h"
#include "base/saturate.h"

namespace tovira_tiff {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

using base::sat_add;
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Tests before adding, because an unsigned sum would wrap without notice: kU64Max plus 1 fails.
// out is written only on success.
bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  if (a > kU64Max - b) return false;
  out = a + b;
  return true;
}

// Builds the number byte by byte, so neither the host's byte order nor the alignment of p matters.
// Bytes 01 02 give 0x0102 when be is set and 0x0201 otherwise. The caller must have checked that
// sizeof(U) bytes are readable.
template <class U>
U load(const std::uint8_t* p, bool be) {
  U v = 0;
  for (std::size_t k = 0; k < sizeof(U); ++k) {
    const std::size_t shift = be ? 8 * (sizeof(U) - 1 - k) : 8 * k;
    v |= static_cast<U>(static_cast<U>(p[k]) << shift);
  }
  return v;
}

// Reads an unsigned number of type U at pos when it lies wholly inside data.
template <class U>
std::optional<U> read_at(Bytes data, std::uint64_t pos, bool be) {
  if (!internal::fits(pos, sizeof(U), data.size())) return std::nullopt;
  return load<U>(data.data() + pos, be);
}

// Decodes whole elements; bytes left over after the division are ignored. Each is loaded as an
// unsigned integer of the same width and its bits are then copied, so 0x3F800000 becomes 1.0f,
// where a cast would give 1065353216.0f.
template <class E>
std::vector<E> convert(Bytes b, bool be) {
  const std::size_t n = b.size() / sizeof(E);
  std::vector<E> out(n);
  using U = std::conditional_t<sizeof(E) == 1, std::uint8_t,
            std::conditional_t<sizeof(E) == 2, std::uint16_t,
            std::conditional_t<sizeof(E) == 4, std::uint32_t, std::uint64_t>>>;
  for (std::size_t i = 0; i < n; ++i) {
    const U u = load<U>(b.data() + i * sizeof(E), be);
    std::memcpy(&out[i], &u, sizeof(E));
  }
  return out;
}

// Takes 8 bytes per ratio, numerator first. E sets the signedness of both halves: 0xFFFFFFFF reads
// as -1 for std::int32_t.
template <class R, class E>
std::vector<R> convert_ratios(Bytes b, bool be) {
  const std::size_t n = b.size() / 8;
  std::vector<R> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t num = load<std::uint32_t>(b.data() + i * 8, be);
    const std::uint32_t den = load<std::uint32_t>(b.data() + i * 8 + 4, be);
    out[i] = R{std::bit_cast<E>(num), std::bit_cast<E>(den)};
  }
  return out;
}

// base and depth belong to the key because the same bytes can parse differently: base moves value
// and child positions, and depth decides how many further levels the limit allows.
struct CacheKey {
  std::uint64_t pos, base, depth;
  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

struct CacheKeyHash {
  std::size_t operator()(const CacheKey& k) const {
    std::uint64_t h = k.pos * 0x9E3779B97F4A7C15ull;
    h ^= (k.base + 0x632BE59BD9B4E019ull) + (h << 6) + (h >> 2);
    h ^= (k.depth + 0x85EBCA77C2B2AE63ull) + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h);
  }
};

// A parsed child directory with what its whole subtree cost, descendants included. An Exif
// directory with one Interop child has an ifd_cost of 2.
struct CachedIfd {
  Ifd ifd;
  std::uint64_t next = 0;
  std::uint64_t ifd_cost = 0;
  std::uint64_t entry_cost = 0;
  std::uint64_t value_cost = 0;
};

constexpr std::uint16_t kTagSubIfds = 330;
constexpr std::uint16_t kTagExif = 34665;
constexpr std::uint16_t kTagGps = 34853;
constexpr std::uint16_t kTagInterop = 40965;

// The state of one parse.
struct IfdReader {
  // Positions of the directories open on the current recursion path, not of all those seen: two
  // siblings may share a child, but a child may not point back up.
  std::vector<std::uint64_t> ancestors;
  Bytes data;
  const TiffLimits& limits;
  std::unordered_map<CacheKey, CachedIfd, CacheKeyHash> cache;
  std::uint64_t ifd_count = 0;
  // Runs down towards 0, while ifd_count and entry_total run up to their limits.
  std::uint64_t value_bytes_left = 0;
  std::uint64_t entry_total = 0;
  bool big_endian = false;
  bool bigtiff = false;
  // Only ever cleared, so one skipped entry or child marks the whole parse, however much is read
  // after it.
  bool complete = true;

  IfdReader(Bytes d, const TiffLimits& l, bool be, bool big)
      : data(d), limits(l), big_endian(be), bigtiff(big) {
    // Without a set limit, the budget is eight times the buffer plus 0x100000: 1000 bytes give
    // 8000 + 1048576 = 1056576. The division test keeps the product from wrapping.
    value_bytes_left = limits.max_value_bytes.value_or(
        sat_add(d.size() > kU64Max / 8 ? kU64Max : std::uint64_t{d.size()} * 8, 0x100000));
  }

  std::expected<ParsedIfd, TiffError> read_ifd(std::uint64_t pos, std::uint64_t base,
                                               std::uint64_t depth);
  std::expected<ParsedIfd, TiffError> read_ifd_body(std::uint64_t pos, std::uint64_t base,
                                                    std::uint64_t depth);
  void read_children(Ifd& ifd, std::uint64_t base, std::uint64_t depth);
  Boxed<Ifd> read_child(const Ifd& ifd, std::uint16_t tag, std::uint64_t base,
                        std::uint64_t depth);
};

std::expected<ParsedIfd, TiffError> IfdReader::read_ifd(std::uint64_t pos, std::uint64_t base,
                                                        std::uint64_t depth) {
  // Bounds the recursion from read_ifd through read_ifd_body and read_children back to here. With
  // max_depth 2, depths 0 to 2 are read and 3 is refused.
  if (depth > limits.max_depth) return std::unexpected(TiffError::limit("IFD nesting depth"));
  if (std::find(ancestors.begin(), ancestors.end(), pos) != ancestors.end()) {
    return std::unexpected(TiffError::invalid("IFD loop at " + std::to_string(pos)));
  }
  const CacheKey key{pos, base, depth};
  if (const auto it = cache.find(key); it != cache.end()) {
    const CachedIfd& c = it->second;
    // All three budgets are tested before any is charged, so a refused reuse leaves them
    // unchanged. The test is > here because ifd_cost already counts this directory; the uncached
    // path below uses >= as it has yet to add it.
    if (sat_add(ifd_count, c.ifd_cost) > limits.max_ifds) {
      return std::unexpected(TiffError::limit("IFD count"));
    }
    if (sat_add(entry_total, c.entry_cost) > limits.max_entries) {
      return std::unexpected(TiffError::limit("entry count"));
    }
    if (c.value_cost > value_bytes_left) return std::unexpected(TiffError::limit("value bytes"));
    ifd_count = sat_add(ifd_count, c.ifd_cost);
    entry_total = sat_add(entry_total, c.entry_cost);
    value_bytes_left -= c.value_cost;
    return ParsedIfd{c.ifd, c.next};
  }
  if (ifd_count >= limits.max_ifds) return std::unexpected(TiffError::limit("IFD count"));
  const std::uint64_t ifds_before = ifd_count;
  const std::uint64_t entries_before = entry_total;
  const std::uint64_t values_before = value_bytes_left;
  ++ifd_count;
  // Must be matched by the pop below on failure too; a position left behind would make a later
  // pointer to it look like a loop.
  ancestors.push_back(pos);
  auto result = read_ifd_body(pos, base, depth);
  ancestors.pop_back();
  if (!result) return result;
  // Chain directories (depth 0) are never looked up again: the chain's visited set stops a
  // revisit first and children are always deeper, so only children are kept.
  if (depth > 0) {
    // The costs are counter differences across the body, so they include children. The value
    // budget runs down, hence its operands are the other way round.
    cache.emplace(key, CachedIfd{result->ifd, result->next, sat_sub(ifd_count, ifds_before),
                                 sat_sub(entry_total, entries_before),
                                 sat_sub(values_before, value_bytes_left)});
  }
  return result;
}

std::expected<ParsedIfd, TiffError> IfdReader::read_ifd_body(std::uint64_t pos, std::uint64_t base,
                                                             std::uint64_t depth) {
  const std::uint64_t len = data.size();
  std::uint64_t stored = 0;
  if (bigtiff) {
    const auto c = read_at<std::uint64_t>(data, pos, big_endian);
    if (!c) return std::unexpected(TiffError::truncated(pos));
    stored = *c;
  } else {
    const auto c = read_at<std::uint16_t>(data, pos, big_endian);
    if (!c) return std::unexpected(TiffError::truncated(pos));
    stored = *c;
  }
  if (stored == 0) return std::unexpected(TiffError::invalid("empty IFD at " + std::to_string(pos)));

  const std::uint64_t entry_size = bigtiff ? 20 : 12;
  const std::uint64_t first = pos + (bigtiff ? 8 : 2);  // pos + count width lies inside data
  // Whole entries that fit after the count. Classic with pos 8 has first 10; in a 40-byte buffer
  // 30 / 12 gives 2, so a stored count of 5 reads 2 entries and clears complete.
  const std::uint64_t fit = first > len ? 0 : (len - first) / entry_size;
  const std::uint64_t read = std::min({stored, fit, limits.max_entries_per_ifd});
  if (read == 0) return std::unexpected(TiffError::truncated(pos));
  if (read < stored) complete = false;

  // Charged by entries visited, not entries kept, so a directory full of unusable ones still uses
  // up the budget.
  entry_total = sat_add(entry_total, read);
  if (entry_total > limits.max_entries) return std::unexpected(TiffError::limit("entry count"));

  Ifd ifd;
  ifd.offset = pos;
  ifd.entries.reserve(static_cast<std::size_t>(read));
  for (std::uint64_t j = 0; j < read; ++j) {
    const auto raw = read_entry(data, first + j * entry_size, big_endian, bigtiff, base);
    if (!raw) {
      complete = false;
      continue;
    }
    // An over-budget value costs only its own entry; a smaller one later may still fit.
    if (raw->value_size > value_bytes_left) {
      complete = false;
      continue;
    }
    value_bytes_left -= raw->value_size;
    ifd.entries.push_back(TiffEntry{
        read_values(data.subspan(static_cast<std::size_t>(raw->value_pos),
                                 static_cast<std::size_t>(raw->value_size)),
                    raw->field_type, big_endian),
        raw->value_pos, raw->tag});
  }

  // The sort must be stable: std::unique keeps the first of each run, which is then the first in
  // file order. Tags 271, 256, 271 become 256 and the first 271. A dropped duplicate has already
  // been charged for its value.
  std::stable_sort(ifd.entries.begin(), ifd.entries.end(),
                   [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });
  const auto dup = std::unique(ifd.entries.begin(), ifd.entries.end(),
                               [](const TiffEntry& a, const TiffEntry& b) { return a.tag == b.tag; });
  if (dup != ifd.entries.end()) {
    complete = false;
    ifd.entries.erase(dup, ifd.entries.end());
  }

  std::uint64_t next = 0;
  // The next pointer follows the last stored entry. With entries left unread, the position
  // computed here would not be its place, so next stays 0 and the chain ends.
  if (read == stored) {
    const std::uint64_t at = first + read * entry_size;
    std::optional<std::uint64_t> v;
    if (bigtiff) {
      v = read_at<std::uint64_t>(data, at, big_endian);
    } else if (const auto v32 = read_at<std::uint32_t>(data, at, big_endian)) {
      v = *v32;
    }
    // A stored 0 ends the chain and is tested before base is added; otherwise a nonzero base would
    // turn it into a position.
    if (!v) {
      complete = false;
    } else if (*v != 0 && !checked_add(*v, base, next)) {
      next = 0;
      complete = false;
    }
  }

  if (limits.follow_children) {
    read_children(ifd, base, depth);
  } else if (ifd.contains(kTagSubIfds) || ifd.contains(kTagExif) || ifd.contains(kTagGps) ||
             ifd.contains(kTagInterop)) {
    complete = false;
  }
  return ParsedIfd{std::move(ifd), next};
}

// A child that cannot be read never fails its parent; it is left out and complete is cleared. Runs
// after duplicates are removed, and a child's own next pointer is not followed.
void IfdReader::read_children(Ifd& ifd, std::uint64_t base, std::uint64_t depth) {
  if (const auto* e = ifd.entry(kTagSubIfds)) {
    const auto positions = e->to_u64_vec();
    if (positions.size() < e->count()) complete = false;
    for (const std::uint64_t v : positions) {
      std::uint64_t at = 0;
      if (!checked_add(v, base, at)) {
        complete = false;
        continue;
      }
      auto sub = read_ifd(at, base, depth + 1);
      if (!sub) {
        complete = false;
        continue;
      }
      ifd.sub_ifds.push_back(std::move(sub->ifd));
    }
  }
  ifd.exif = read_child(ifd, kTagExif, base, depth);
  ifd.gps = read_child(ifd, kTagGps, base, depth);
  ifd.interop = read_child(ifd, kTagInterop, base, depth);
}

// An absent tag gives an empty box and leaves complete alone; a pointer that cannot be used or
// followed gives an empty box and clears it.
Boxed<Ifd> IfdReader::read_child(const Ifd& ifd, std::uint16_t tag, std::uint64_t base,
                                 std::uint64_t depth) {
  const auto* e = ifd.entry(tag);
  if (!e) return {};
  // A count other than 1 is noted, but the first element is still tried.
  if (e->count() != 1) complete = false;
  const auto v = e->get_u64(0);
  std::uint64_t at = 0;
  if (!v || !checked_add(*v, base, at)) {
    complete = false;
    return {};
  }
  auto child = read_ifd(at, base, depth + 1);
  if (!child) {
    complete = false;
    return {};
  }
  return Boxed<Ifd>(std::move(child->ifd));
}

}  // namespace

// These widths must agree with the element types in read_values, because read_entry sizes each
// value from them. A type without a width gets its entry rejected.
std::optional<std::size_t> field_type_size(std::uint16_t t) {
  switch (t) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: case 16: case 17: case 18: return 8;
    default: return std::nullopt;
  }
}

std::expected<TiffHeader, TiffError> parse_header(Bytes data, bool allow_maker_magic) {
  const std::size_t n = data.size();
  if (n < 2) return std::unexpected(TiffError::not_tiff());
  bool be = false;
  if (data[0] == 'I' && data[1] == 'I') {
    be = false;
  } else if (data[0] == 'M' && data[1] == 'M') {
    be = true;
  } else {
    return std::unexpected(TiffError::not_tiff());
  }
  if (n < 4) return std::unexpected(TiffError::not_tiff());
  std::uint16_t magic = load<std::uint16_t>(data.data() + 2, be);
  // When allowed, these magics are handled exactly like 42, so the classic 8-byte header applies.
  if (magic == 85 || magic == 20306 || magic == 21330) {
    if (!allow_maker_magic) return std::unexpected(TiffError::not_tiff());
    magic = 42;
  }
  if (magic == 42) {
    if (n < 8) return std::unexpected(TiffError::truncated(4));
    return TiffHeader{be, false, load<std::uint32_t>(data.data() + 4, be)};
  }
  if (magic == 43) {
    if (n < 6) return std::unexpected(TiffError::truncated(4));
    if (n < 8) return std::unexpected(TiffError::truncated(6));
    // BigTIFF states its offset size, 8, then a zero word. Both are tested before the 16-byte
    // length, so a short buffer with wrong words is not_tiff rather than truncated.
    if (load<std::uint16_t>(data.data() + 4, be) != 8 || load<std::uint16_t>(data.data() + 6, be) != 0) {
      return std::unexpected(TiffError::not_tiff());
    }
    if (n < 16) return std::unexpected(TiffError::truncated(8));
    return TiffHeader{be, true, load<std::uint64_t>(data.data() + 8, be)};
  }
  return std::unexpected(TiffError::not_tiff());
}

// Passes true, so it can accept a buffer that parse_tiff refuses when limits.allow_maker_magic is
// off.
std::optional<TiffForm> sniff_header(Bytes data) {
  const auto h = parse_header(data, true);
  if (!h) return std::nullopt;
  return TiffForm{h->big_endian, h->bigtiff};
}

// Locates a value without decoding it. A classic entry is tag, type, 4-byte count and a 4-byte
// field at +8; BigTIFF has an 8-byte count and an 8-byte field at +12.
std::optional<RawEntry> read_entry(Bytes data, std::uint64_t pos, bool be, bool bigtiff,
                                   std::uint64_t base) {
  const std::uint64_t len = data.size();
  const auto tag = read_at<std::uint16_t>(data, pos, be);
  if (!tag) return std::nullopt;
  const auto type = read_at<std::uint16_t>(data, pos + 2, be);  // pos + 2 <= len here
  if (!type) return std::nullopt;
  const auto elem = field_type_size(*type);
  if (!elem) return std::nullopt;
  std::uint64_t count = 0;
  std::uint64_t field = 0;
  std::uint64_t width = 0;
  if (bigtiff) {
    const auto c = read_at<std::uint64_t>(data, pos + 4, be);
    if (!c) return std::nullopt;
    count = *c;
    field = pos + 12;
    width = 8;
  } else {
    const auto c = read_at<std::uint32_t>(data, pos + 4, be);
    if (!c) return std::nullopt;
    count = *c;
    field = pos + 8;
    width = 4;
  }
  // Without this, 2^61 elements of 8 bytes would wrap to size 0 and pass as an inline value.
  if (count > kU64Max / *elem) return std::nullopt;
  const std::uint64_t size = count * *elem;
  std::uint64_t value_pos = field;
  // A value that fits the field is stored in it; otherwise the field holds an offset. Classic
  // keeps two SHORTs (4 bytes) inline, while three (6 bytes) go elsewhere. base applies only to
  // offsets, since field is already a position in data.
  if (size > width) {
    std::optional<std::uint64_t> stored;
    if (bigtiff) {
      stored = read_at<std::uint64_t>(data, field, be);
    } else if (const auto s32 = read_at<std::uint32_t>(data, field, be)) {
      stored = *s32;
    }
    if (!stored || !checked_add(*stored, base, value_pos)) return std::nullopt;
  }
  if (!internal::fits(value_pos, size, len)) return std::nullopt;
  return RawEntry{*tag, *type, count, value_pos, size};
}

TiffValue read_values(Bytes b, std::uint16_t type, bool be) {
  switch (type) {
    case 1: return TiffValue::Byte{std::vector<std::uint8_t>(b.begin(), b.end())};
    case 2: {
      std::size_t n = b.size();
      while (n > 0 && b[n - 1] == 0) --n;
      return TiffValue::Ascii{internal::utf8_lossy(b.first(n))};
    }
    case 3: return TiffValue::Short{convert<std::uint16_t>(b, be)};
    case 4: return TiffValue::Long{convert<std::uint32_t>(b, be)};
    case 5: return TiffValue::Rational{convert_ratios<Ratio, std::uint32_t>(b, be)};
    case 6: return TiffValue::SByte{convert<std::int8_t>(b, be)};
    case 7: return TiffValue::Undefined{std::vector<std::uint8_t>(b.begin(), b.end())};
    case 8: return TiffValue::SShort{convert<std::int16_t>(b, be)};
    case 9: return TiffValue::SLong{convert<std::int32_t>(b, be)};
    case 10: return TiffValue::SRational{convert_ratios<SRatio, std::int32_t>(b, be)};
    case 11: return TiffValue::Float{convert<float>(b, be)};
    case 12: return TiffValue::Double{convert<double>(b, be)};
    case 13: return TiffValue::Ifd{convert<std::uint32_t>(b, be)};
    case 16: return TiffValue::Long8{convert<std::uint64_t>(b, be)};
    case 17: return TiffValue::SLong8{convert<std::int64_t>(b, be)};
    case 18: return TiffValue::Ifd8{convert<std::uint64_t>(b, be)};
    default: return TiffValue::Undefined{};
  }
}

// Once one directory is read, a later failure or a loop ends the chain but keeps what was read,
// with complete cleared; an error is returned only before that.
std::expected<Tiff, TiffError> parse_tiff(Bytes data, const TiffLimits& limits) {
  const auto header = parse_header(data, limits.allow_maker_magic);
  if (!header) return std::unexpected(header.error());
  IfdReader reader(data, limits, header->big_endian, header->bigtiff);
  Tiff tiff;
  tiff.big_endian = header->big_endian;
  tiff.bigtiff = header->bigtiff;
  std::unordered_set<std::uint64_t> visited;
  std::uint64_t next = header->first_ifd;
  while (next != 0) {
    if (!visited.insert(next).second) {
      reader.complete = false;
      break;
    }
    auto parsed = reader.read_ifd(next, 0, 0);
    if (!parsed) {
      if (tiff.ifds.empty()) return std::unexpected(std::move(parsed.error()));
      reader.complete = false;
      break;
    }
    next = parsed->next;
    tiff.ifds.push_back(std::move(parsed->ifd));
  }
  // Only a first_ifd of 0 leads here with no directories.
  if (tiff.ifds.empty()) return std::unexpected(TiffError::invalid("no IFDs"));
  tiff.complete = reader.complete;
  return tiff;
}

// For a directory without a header of its own: the caller gives byte order and form. pos is
// already absolute; base is added only to the offsets stored inside, and next is handed back
// unfollowed.
std::expected<ParsedIfd, TiffError> parse_ifd_at(Bytes data, std::uint64_t pos, bool big_endian,
                                                 std::uint64_t base, bool bigtiff,
                                                 const TiffLimits& limits) {
  IfdReader reader(data, limits, big_endian, bigtiff);
  return reader.read_ifd(pos, base, 0);
}

}  // namespace tovira_tiff
