/*
 * Reads the directory structure of classic TIFF and BigTIFF data and picks the one page to decode.
 * parse_header settles byte order and variant, walk_directories follows the directory chain and
 * nested sub-directories into short summaries, and open_page parses the directory that
 * choose_directory picked a second time to keep its fields. Field values stay in the file: a
 * TiffField holds a position, and the typed readers check bounds on each access. looks_like_raw
 * stands apart with its own small parser, and open_page calls it first to turn camera raw files
 * away.
 */
#include "tovira/image-codecs/codecs/tiff/directory.h"

#include <array>
#include <cctype>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

namespace tovira_image_codecs::tiff {
namespace {

constexpr CodecFormat kTiff = CodecFormat::Tiff;

// The subtraction happens only once pos <= len holds, so nothing wraps for offsets near 2^64 read
// from the file, as pos + width could.
bool inside(std::uint64_t pos, std::uint64_t width, std::uint64_t len) {
  return pos <= len && width <= len - pos;
}

bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return __builtin_mul_overflow(a, b, &out);
}

// Neither this nor raw32 checks bounds; the caller must already have shown that the bytes exist.
std::uint16_t raw16(Bytes d, std::uint64_t at, bool le) {
  return le ? std::uint16_t(d[at] | (d[at + 1] << 8)) : std::uint16_t((d[at] << 8) | d[at + 1]);
}
// The byte of weight 8 * i sits at at + i in little-endian data and at + 3 - i in big-endian, so
// big-endian 00 00 01 00 gives 256.
std::uint32_t raw32(Bytes d, std::uint64_t at, bool le) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(d[at + (le ? i : 3 - i)]) << (8 * i);
  return v;
}

}  // namespace

// Zero marks a type not handled here. read_directory drops such entries (tag 330 excepted), so a
// new type must be added here before the readers can see it.
std::uint32_t type_size(std::uint16_t t) {
  switch (t) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: case 16: case 17: case 18: return 8;
    default: return 0;
  }
}

std::optional<std::uint16_t> TiffSource::u16(std::uint64_t at) const {
  if (!inside(at, 2, len())) return std::nullopt;
  return raw16(data, at, little_endian);
}
std::optional<std::uint32_t> TiffSource::u32(std::uint64_t at) const {
  if (!inside(at, 4, len())) return std::nullopt;
  return raw32(data, at, little_endian);
}
std::optional<std::uint64_t> TiffSource::u64(std::uint64_t at) const {
  if (!inside(at, 8, len())) return std::nullopt;
  const std::uint64_t a = raw32(data, at, little_endian), b = raw32(data, at + 4, little_endian);
  return little_endian ? (b << 32) | a : (a << 32) | b;
}

// Yields nothing when i is past the count, the type is not in the switch or the bytes lie outside
// the file. Element 2 of a type 3 field at value_pos 100 is read at 100 + 2 * 2 = 104. Count and
// position come from the file, hence the overflow checks.
std::optional<std::uint64_t> TiffSource::unsigned_at(const TiffField& f, std::uint64_t i) const {
  if (i >= f.count) return std::nullopt;
  const std::uint32_t size = type_size(f.field_type);
  std::uint64_t off = 0;
  if (mul_overflows(i, size, off) || __builtin_add_overflow(off, f.value_pos, &off))
    return std::nullopt;
  switch (f.field_type) {
    case 1: if (!inside(off, 1, len())) return std::nullopt; return data[off];
    case 3: return u16(off);
    case 4: case 13: return u32(off);
    case 16: case 18: return u64(off);
    default: return std::nullopt;
  }
}

// Handles fractions and floating types itself and hands the rest to unsigned_at, so signed
// integers and signed fractions (6, 8, 9, 10) yield nothing.
std::optional<double> TiffSource::real_at(const TiffField& f, std::uint64_t i) const {
  if (f.field_type == 5 || f.field_type == 11 || f.field_type == 12) {
    if (i >= f.count) return std::nullopt;
    std::uint64_t off = 0;
    if (mul_overflows(i, type_size(f.field_type), off) ||
        __builtin_add_overflow(off, f.value_pos, &off))
      return std::nullopt;
    if (f.field_type == 5) {
      auto n = u32(off), d = u32(off + 4);
      // A zero denominator counts as unreadable, so no infinity or NaN arises from the division.
      // Types 11 and 12 are copied bit for bit and can still carry either.
      if (!n || !d || *d == 0) return std::nullopt;
      return double(*n) / double(*d);
    }
    if (f.field_type == 11) {
      auto bits = u32(off);
      if (!bits) return std::nullopt;
      float v;
      std::memcpy(&v, &*bits, 4);
      return double(v);
    }
    auto bits = u64(off);
    if (!bits) return std::nullopt;
    double v;
    std::memcpy(&v, &*bits, 8);
    return v;
  }
  auto v = unsigned_at(f, i);
  if (!v) return std::nullopt;
  return double(*v);
}

// The first match wins when a tag is repeated. The pointer refers into the vector and dies when
// that is changed or moved.
const TiffField* find(const Fields& fields, std::uint16_t tag) {
  for (const TiffField& f : fields)
    if (f.tag == tag) return &f;
  return nullptr;
}

// A missing tag or one unreadable element gives nothing, while a field with count 0 gives an empty
// list. Counts above maximum are cut silently, which also bounds the allocation.
std::optional<std::vector<std::uint64_t>> TiffSource::unsigned_list(const Fields& fields,
                                                                    std::uint16_t tag,
                                                                    std::uint64_t maximum) const {
  const TiffField* f = find(fields, tag);
  if (f == nullptr) return std::nullopt;
  std::vector<std::uint64_t> out;
  const std::uint64_t n = std::min(f->count, maximum);
  for (std::uint64_t i = 0; i < n; ++i) {
    auto v = unsigned_at(*f, i);
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

std::optional<std::vector<double>> TiffSource::real_list(const Fields& fields, std::uint16_t tag,
                                                         std::uint64_t n) const {
  const TiffField* f = find(fields, tag);
  // The count must equal n exactly, since there is no truncation or padding; this also keeps a
  // huge count in the file from driving the loop.
  if (f == nullptr || f->count != n) return std::nullopt;
  std::vector<double> out;
  for (std::uint64_t i = 0; i < n; ++i) {
    auto v = real_at(*f, i);
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

// Accepts only one-byte types, so count is the length in bytes. The result is a subspan of the
// source data rather than a copy.
std::optional<Bytes> TiffSource::blob(const TiffField& f) const {
  if (f.field_type != 1 && f.field_type != 2 && f.field_type != 6 && f.field_type != 7)
    return std::nullopt;
  if (!inside(f.value_pos, f.count, len())) return std::nullopt;
  return data.subspan(std::size_t(f.value_pos), std::size_t(f.count));
}

// Returns the field only if all of it is valid UTF-8. Trailing NULs are trimmed, NULs in the
// middle stay, and text that is empty after trimming counts as absent.
std::optional<std::string> TiffSource::text(const Fields& fields, std::uint16_t tag) const {
  const TiffField* f = find(fields, tag);
  if (f == nullptr) return std::nullopt;
  auto b = blob(*f);
  if (!b) return std::nullopt;
  std::string s(reinterpret_cast<const char*>(b->data()), b->size());
  // Validate UTF-8 before trimming: the trailing NULs are valid, so order does not matter.
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = std::uint8_t(s[i]);
    // The high bits of the lead byte give the sequence length; 0 means a stray continuation byte
    // or an impossible lead.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return std::nullopt;
    // Keeps the payload bits of the lead byte; each continuation byte then adds six. C3 A9 starts
    // as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    std::uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; k < n; ++k) {
      const auto cc = std::uint8_t(s[i + k]);
      if ((cc & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range. C0 80, for instance,
    // decodes to 0, which is below 0x80 for two bytes.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return std::nullopt;
    i += n;
  }
  while (!s.empty() && s.back() == '\0') s.pop_back();
  if (s.empty()) return std::nullopt;
  return s;
}

// Looks at element 0 only, and reports absent and unreadable alike as a malformed file.
CodecResult<std::uint64_t> required_u64(const TiffSource& source, const Fields& fields,
                                        std::uint16_t tag, std::string_view tag_name) {
  const TiffField* f = find(fields, tag);
  if (f != nullptr)
    if (auto v = source.unsigned_at(*f, 0)) return *v;
  return fail(CodecError::malformed(kTiff, fmt::format("missing or unreadable {}", tag_name)));
}

// Each size test must precede the reads it covers, because the optionals are dereferenced without
// a check.
CodecResult<TiffSource> parse_header(Bytes file) {
  const auto bad = [] { return fail(CodecError::malformed(kTiff, "not a TIFF or BigTIFF header")); };
  if (file.size() < 2 || (file[0] != 'I' && file[0] != 'M') || file[1] != file[0]) return bad();
  if (file.size() < 4) return bad();
  TiffSource s;
  s.data = file;
  s.little_endian = file[0] == 'I';
  const std::uint16_t magic = *s.u16(2);
  if (magic == 43) {
    // BigTIFF states its offset size, which must be 8, followed by a zero word; the first
    // directory offset then fills bytes 8 to 15.
    if (file.size() < 16 || *s.u16(4) != 8 || *s.u16(6) != 0) return bad();
    s.big_tiff = true;
    s.first_ifd = *s.u64(8);
  } else if (magic == 42) {
    if (file.size() < 8) return bad();
    s.first_ifd = *s.u32(4);
  } else {
    return bad();
  }
  return s;
}

// Parses one directory, all or nothing: a cut-off entry or next pointer discards it. Positions of
// out-of-line values are stored unchecked and tested only when a reader uses them.
std::optional<Directory> read_directory(const TiffSource& s, std::uint64_t offset) {
  Directory dir;
  dir.offset = offset;
  std::uint64_t count = 0, entries = 0, entry_size = 0;
  if (s.big_tiff) {
    if (offset < 16) return std::nullopt;
    auto c = s.u64(offset);
    // The 64-bit count is held to what classic TIFF can express, which bounds the reserve below
    // and keeps the offset arithmetic from wrapping.
    if (!c || *c > 65535) return std::nullopt;
    count = *c;
    entries = offset + 8;
    entry_size = 20;
  } else {
    if (offset < 8) return std::nullopt;
    auto c = s.u16(offset);
    if (!c) return std::nullopt;
    count = *c;
    entries = offset + 2;
    entry_size = 12;
  }
  const std::uint64_t cell = s.big_tiff ? 8 : 4;
  dir.fields.reserve(std::size_t(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t at = entries + i * entry_size;
    auto tag = s.u16(at), type = s.u16(at + 2);
    std::optional<std::uint64_t> n =
        s.big_tiff ? s.u64(at + 4) : s.u32(at + 4).transform([](auto v) { return std::uint64_t(v); });
    const std::uint64_t cell_pos = at + (s.big_tiff ? 12 : 8);
    if (!tag || !type || !n || !inside(cell_pos, cell, s.len())) return std::nullopt;
    // Starts by assuming the value sits inside the entry, so value_pos points at the cell itself.
    TiffField f{*n, cell_pos, *tag, *type};
    const std::uint32_t size = type_size(*type);
    if (size == 0) {
      // A sub-directory field of unknown type is kept so that walk_chain can see it and mark the
      // walk incomplete.
      if (*tag != 330) continue;
    } else {
      std::uint64_t total = 0;
      // Values larger than the cell live elsewhere and the cell holds their offset. In classic
      // TIFF two 16-bit values take 4 bytes and stay inline, while three take 6 and do not. An
      // overflowing size also counts as too large.
      if (mul_overflows(*n, size, total) || total > cell)
        f.value_pos = s.big_tiff ? *s.u64(cell_pos) : *s.u32(cell_pos);
    }
    dir.fields.push_back(f);
  }
  dir.next_ifd_pos = entries + count * entry_size;
  auto next = s.big_tiff ? s.u64(dir.next_ifd_pos)
                         : s.u32(dir.next_ifd_pos).transform([](auto v) { return std::uint64_t(v); });
  if (!next) return std::nullopt;
  dir.next_ifd = *next;
  return dir;
}

namespace {

// State shared by all recursion levels of one walk, so the limits apply to the file as a whole and
// not to each chain.
struct WalkState {
  const TiffSource& s;
  Walk walk;
  std::unordered_set<std::uint64_t> visited;
  // Directory entries that may still be read, over the whole walk.
  std::uint64_t budget;
  bool stop = false;
};

// Follows next pointers in a loop and recurses only for sub-directories, so a long chain does not
// deepen the call stack. Summaries come out parent first, then its sub-directories, then the next
// sibling. Any early end clears complete but keeps what was gathered.
void walk_chain(WalkState& st, std::uint64_t offset, unsigned depth, bool sub) {
  while (offset != 0 && !st.stop) {
    if (st.walk.summaries.size() >= 10000) {
      st.walk.complete = false;
      st.stop = true;
      return;
    }
    // An offset seen before, in this or another chain, ends the current chain, which breaks
    // cycles. Callers further up carry on.
    if (!st.visited.insert(offset).second) {
      st.walk.complete = false;
      return;
    }
    const std::uint64_t minimum = st.s.big_tiff ? 16 : 8;
    std::optional<std::uint64_t> count;
    if (offset >= minimum)
      count = st.s.big_tiff ? st.s.u64(offset)
                            : st.s.u16(offset).transform([](auto v) { return std::uint64_t(v); });
    if (!count || *count > st.budget) {
      st.walk.complete = false;
      return;
    }
    // Charged before parsing, so directories that overlap in the file cannot multiply the work.
    st.budget -= *count;
    auto dir = read_directory(st.s, offset);
    if (!dir) {
      st.walk.complete = false;
      return;
    }
    DirectorySummary sum;
    sum.is_sub_ifd = sub;
    sum.ifd_offset = offset;
    auto dim = [&](std::uint16_t tag) -> std::uint32_t {
      const TiffField* f = find(dir->fields, tag);
      if (f == nullptr) return 0;
      auto v = st.s.unsigned_at(*f, 0);
      // Absent, unreadable and over-32-bit sizes all become 0, which choose_directory passes over.
      return v && *v < (std::uint64_t{1} << 32) ? std::uint32_t(*v) : 0;
    };
    sum.width = dim(256);
    sum.height = dim(257);
    std::uint64_t nst = 0;
    if (const TiffField* f = find(dir->fields, 254)) nst = st.s.unsigned_at(*f, 0).value_or(0);
    std::optional<std::uint64_t> old;
    if (const TiffField* f = find(dir->fields, 255)) old = st.s.unsigned_at(*f, 0);
    // The mask bit outranks the reduced bit, so a value of 5 is a Mask. The older tag 255 matters
    // only when neither bit is set.
    sum.kind = (nst & 4) ? SubfileKind::Mask
               : ((nst & 1) || old == 2u) ? SubfileKind::Reduced
                                          : SubfileKind::Full;
    st.walk.summaries.push_back(sum);

    std::vector<std::uint64_t> pointers;
    int subifds = 0;
    for (const TiffField& f : dir->fields) {
      if (f.tag != 330) continue;
      // Only the first tag 330 field is followed, and at most 256 of its pointers.
      if (++subifds > 1) {
        st.walk.complete = false;
        continue;
      }
      if (f.count == 0) continue;
      if (f.field_type != 4 && f.field_type != 13 && f.field_type != 16 && f.field_type != 18) {
        st.walk.complete = false;
        continue;
      }
      if (f.count > 256) st.walk.complete = false;
      for (std::uint64_t i = 0; i < std::min<std::uint64_t>(f.count, 256); ++i) {
        auto v = st.s.unsigned_at(f, i);
        if (!v) {
          st.walk.complete = false;
          break;
        }
        if (*v != 0) pointers.push_back(*v);
      }
    }
    if (!pointers.empty()) {
      // Directories at depth 4 are still recorded, but their own sub-directories are not entered.
      if (depth >= 4) {
        st.walk.complete = false;
      } else {
        for (std::uint64_t p : pointers) walk_chain(st, p, depth + 1, true);
      }
    }
    offset = dir->next_ifd;
  }
}

}  // namespace

// Fails only when not even one directory could be read, so a successful walk has at least one
// summary. The budget is one entry per 12 bytes plus 64: a 1200-byte file allows 164.
CodecResult<Walk> walk_directories(const TiffSource& s) {
  WalkState st{s, {}, {}, s.len() / 12 + 64};
  walk_chain(st, s.first_ifd, 0, false);
  if (st.walk.summaries.empty())
    return fail(CodecError::malformed(kTiff, "the first image directory is missing or cut off"));
  return std::move(st.walk);
}

std::size_t choose_directory(const Walk& walk) {
  for (std::size_t i = 0; i < walk.summaries.size(); ++i) {
    const DirectorySummary& d = walk.summaries[i];
    if (!d.is_sub_ifd && d.kind == SubfileKind::Full && d.width != 0 && d.height != 0) return i;
  }
  // With no usable full-size page the first directory is taken, whatever its kind or size. The
  // index is valid only for a walk that is not empty.
  return 0;
}

CodecResult<TiffPage> open_page(Bytes file) {
  if (looks_like_raw(file, false))
    return fail(CodecError::unsupported(
        kTiff,
        "camera raw files (such as CR2, NEF, ARW or DNG) are not flat images; decode them with "
        "tovira-raw"));
  auto source = parse_header(file);
  if (!source) return fail(std::move(source.error()));
  auto walk = walk_directories(*source);
  if (!walk) return fail(std::move(walk.error()));
  // A reference into walk, which must therefore outlive it.
  const DirectorySummary& chosen = walk->summaries[choose_directory(*walk)];
  auto dir = read_directory(*source, chosen.ifd_offset);
  if (!dir) return fail(CodecError::malformed(kTiff, "image directory cut off"));
  TiffPage page;
  page.fields = std::move(dir->fields);
  page.ifd_offset = chosen.ifd_offset;
  page.next_ifd_pos = dir->next_ifd_pos;
  page.source = *source;
  std::uint64_t full = 0;
  for (const DirectorySummary& d : walk->summaries)
    if (!d.is_sub_ifd && d.kind == SubfileKind::Full) ++full;
  // Counts main-chain full pages, including any with a zero dimension. The first value is 1 if the
  // walk was complete and 0 if the count may be short.
  if (full >= 2)
    page.pages = warning::PagesSkipped{walk->complete ? 1u : 0u,
                                       std::uint32_t(std::min<std::uint64_t>(full, 0xFFFFFFFF))};
  return page;
}

// Uses the same page choice as open_page, so the orientation belongs to the page that gets
// decoded. Every failure, and any value outside 1 to 8, falls back to 1.
std::uint16_t file_orientation(Bytes file) {
  auto source = parse_header(file);
  if (!source) return 1;
  auto walk = walk_directories(*source);
  if (!walk) return 1;
  auto dir = read_directory(*source, walk->summaries[choose_directory(*walk)].ifd_offset);
  if (!dir) return 1;
  const TiffField* f = find(dir->fields, 274);
  if (f == nullptr || f->count != 1 || (f->field_type != 3 && f->field_type != 4)) return 1;
  auto v = source->unsigned_at(*f, 0);
  if (!v || *v < 1 || *v > 8) return 1;
  return std::uint16_t(*v);
}

// Accepts only the classic header, so BigTIFF gives false past the thorough test just below.
// Thorough mode adds the sony and compression tests and stricter directory checks, but does not
// follow next pointers.
bool looks_like_raw(Bytes d, bool thorough) {
  const std::uint64_t n = d.size();
  if (thorough && n >= 10 && d[8] == 'C' && d[9] == 'R') return true;
  if (n < 4) return false;
  bool le = false;
  if (d[0] == 'I' && d[1] == 'I' && d[2] == 42 && d[3] == 0) le = true;
  else if (!(d[0] == 'M' && d[1] == 'M' && d[2] == 0 && d[3] == 42)) return false;
  if (n >= 11 && d[8] == 'C' && d[9] == 'R' && d[10] == 2) return true;
  if (n < 8) return false;
  const std::uint64_t first = raw32(d, 4, le);
  auto r16 = [&](std::uint64_t at) -> std::optional<std::uint16_t> {
    if (!inside(at, 2, n)) return std::nullopt;
    return raw16(d, at, le);
  };
  auto r32 = [&](std::uint64_t at) -> std::optional<std::uint32_t> {
    if (!inside(at, 4, n)) return std::nullopt;
    return raw32(d, at, le);
  };

  bool sony = false;
  if (thorough) {
    auto count = r16(first);
    if (count && *count >= 1 && *count <= 4096) {
      for (std::uint64_t i = 0; i < *count; ++i) {
        const std::uint64_t at = first + 2 + 12 * i;
        if (!inside(at, 12, n)) break;
        const std::uint16_t tag = raw16(d, at, le), type = raw16(d, at + 2, le);
        const std::uint32_t cnt = raw32(d, at + 4, le);
        // Type is limited to 1 through 13 here, so type_size is never zero in the product below.
        if (tag != 271 || type < 1 || type > 13) continue;
        const std::uint64_t size = std::uint64_t(type_size(type)) * cnt;
        if (size < 4) continue;
        const std::uint64_t pos = size <= 4 ? at + 8 : raw32(d, at + 8, le);
        if (!inside(pos, 4, n)) continue;
        char m[4];
        for (int k = 0; k < 4; ++k) m[k] = char(std::tolower(d[pos + k]));
        if (std::memcmp(m, "sony", 4) == 0) {
          sony = true;
          break;
        }
      }
    }
  }

  std::vector<std::uint64_t> stack{first};
  int examined = 0;
  while (!stack.empty()) {
    // There is no record of visited offsets, so this cap is what ends a cycle. Unreadable
    // directories count towards it too.
    if (examined == 16) return false;
    ++examined;
    const std::uint64_t off = stack.back();
    stack.pop_back();
    auto count = r16(off);
    if (!count) continue;
    if (thorough) {
      if (*count > 4096) continue;
      // Tests the first 8 bytes of the last entry, so a directory running off the end is skipped
      // as a whole instead of being read in part.
      if (*count > 0 && !inside(off + 2 + 12 * (std::uint64_t(*count) - 1), 8, n)) continue;
    }
    std::optional<std::uint64_t> photometric, compression, spp;
    bool cfa = false;
    std::uint64_t i = 0;
    for (; i < *count; ++i) {
      const std::uint64_t at = off + 2 + 12 * i;
      if (!inside(at, 8, n)) break;
      const std::uint16_t tag = raw16(d, at, le), type = raw16(d, at + 2, le);
      const std::uint32_t cnt = raw32(d, at + 4, le);
      // Checked before the type filter, so the mere presence of this tag decides.
      if (tag == 50706) return true;
      if (tag == 33422) cfa = true;
      std::optional<std::uint64_t> value;
      if (type == 3) value = r16(at + 8);
      else if (type == 4 || type == 13) value = r32(at + 8);
      else if (thorough && (type == 1 || type == 7) && inside(at + 8, 1, n)) value = d[at + 8];
      else continue;
      if (!value) continue;
      if (tag == 259) {
        // The first value is kept for the combined test after the loop, yet repeated tags are
        // still checked against the list.
        if (!compression) compression = value;
        if (thorough) {
          const std::uint64_t c = *value;
          if (c == 32767 || c == 32769 || c == 32770 || c == 34316 || c == 34713 || c == 65000 ||
              c == 65535)
            return true;
        }
      } else if (tag == 262) {
        if (!photometric) photometric = value;
        if (*value == 32803 || *value == 34892) return true;
      } else if (tag == 277) {
        if (!spp) spp = value;
      } else if (tag == 330) {
        // A single pointer sits in the entry itself; with more, the entry holds the offset of an
        // array, of which at most 8 are taken.
        if (cnt == 1) {
          stack.push_back(*value);
        } else if (cnt > 1) {
          auto base = r32(at + 8);
          if (!base) continue;
          for (std::uint64_t k = 0; k < std::min<std::uint64_t>(cnt, 8); ++k)
            if (auto p = r32(*base + 4 * k)) stack.push_back(*p);
        }
      }
    }
    // All of these must hold within one directory, while sony was found in the first directory.
    if (thorough && sony && photometric == 6u && compression == 7u && spp == 3u && cfa)
      return true;
    if (!thorough) {
      if (auto next = r32(off + 2 + 12 * std::uint64_t(*count)); next && *next != 0)
        stack.push_back(*next);
    }
  }
  return false;
}

}  // namespace tovira_image_codecs::tiff
