/*
 * Extracts one Exif block and one XMP text from a HEIF still image without decoding any pixels. A
 * brand check admits the file, then a walk over nested boxes fills a HeifMeta with candidate
 * items, the primary item, references and locations. Candidates and locations are parallel
 * vectors, so one index names the same item in both. Candidates must be complete before the ID
 * lookup is built, and references and locations are read through that lookup. Selection then ranks
 * the candidates, and their bytes are gathered from extents. Damaged parts mostly shrink the
 * result, since only a failed brand check or an absent meta box is an error.
 */
#include "tovira/heif/heif.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tovira_heif {
namespace {

constexpr std::string_view kNotHeif = "not a HEIF file";
constexpr std::string_view kSequence =
    "this file holds an image sequence; only HEIF still images can be opened";

// Big-endian unsigned of `width` bytes (0 to 8) at `at`; the caller has checked the range.
std::uint64_t be(Bytes b, std::uint64_t at, unsigned width) {
  // Width 0 gives 0, which is how location fields of size zero are read. The bytes 01 02 with
  // width 2 give 1 << 8 | 2 = 258.
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v = v << 8 | b[at + i];
  return v;
}
std::uint32_t be32(Bytes b, std::uint64_t at) { return static_cast<std::uint32_t>(be(b, at, 4)); }
std::uint16_t be16(Bytes b, std::uint64_t at) { return static_cast<std::uint16_t>(be(b, at, 2)); }

// False when fewer than four bytes remain at `at`. The text must be exactly four characters,
// because only four bytes are range-checked.
bool four_cc(Bytes b, std::uint64_t at, std::string_view t) {
  return at + 4 <= b.size() &&
         std::equal(t.begin(), t.end(), b.begin() + at,
                    [](char c, std::uint8_t x) { return std::uint8_t(c) == x; });
}

// a + b, or nothing on overflow.
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// The payload of a box, when it lies inside the file.
std::optional<Bytes> payload(Bytes file, const BoxSpan& box) {
  // Both conditions are needed before subspan, whose offset and count must lie within the span.
  if (box.start > box.end || box.end > file.size()) return std::nullopt;
  return file.subspan(box.start, box.end - box.start);
}

// The result points into `boxes`, so that vector must outlive it; null means there is no such box,
// which the readers below accept as an absent box.
const BoxSpan* first_of(const std::vector<BoxSpan>& boxes, const char (&type)[5]) {
  for (const auto& b : boxes)
    if (b.is(type)) return &b;
  return nullptr;
}

// Position of the first NUL in [from, p.size()), or nothing.
std::optional<std::size_t> nul_from(Bytes p, std::size_t from) {
  for (std::size_t i = from; i < p.size(); ++i)
    if (p[i] == 0) return i;
  return std::nullopt;
}

bool ascii_space(std::uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

Bytes trimmed(Bytes s) {
  while (!s.empty() && ascii_space(s.front())) s = s.subspan(1);
  while (!s.empty() && ascii_space(s.back())) s = s.first(s.size() - 1);
  return s;
}

// Only `s` is folded to lower case, so `lower` must already be lower case ASCII.
bool iequals(Bytes s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::uint8_t c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<std::uint8_t>(c - 'A' + 'a');
    if (c != std::uint8_t(lower[i])) return false;
  }
  return true;
}

struct ItemInfo {
  std::vector<ItemCandidate> candidates;
  std::vector<std::uint32_t> declared;  // sorted, unique
};

// Walks the infe entries and keeps two lists: the Exif and XMP candidates in file order, and the
// IDs of all entries that parse. An entry that is cut short or lacks a required terminator is
// skipped and appears in neither, so it can't be accepted as the primary item later.
ItemInfo read_item_info(Bytes file, const BoxSpan* iinf, std::uint32_t& budget) {
  ItemInfo info;
  if (!iinf) return info;
  const auto p = payload(file, *iinf);
  if (!p || p->empty()) return info;
  const std::uint8_t version = (*p)[0];
  if (version > 1) return info;
  // Four bytes of version and flags, then a 16-bit count (4 + 2 = 6) or a 32-bit one (4 + 4 = 8).
  // The count itself isn't used; the child boxes are walked to the end instead.
  const std::uint64_t count_end = version == 0 ? 6 : 8;
  if (p->size() < count_end) return info;

  for (const BoxSpan& child : read_boxes(file, iinf->start + count_end, iinf->end, budget)) {
    if (!child.is("infe")) continue;
    const auto e = payload(file, child);
    if (!e || e->empty()) continue;
    const std::uint8_t v = (*e)[0];
    if (v > 3) continue;
    // Where the item name starts. Version 2 has 4 bytes of version and flags, a 2-byte ID, 2 of
    // protection and 4 of type, so 12; version 3 widens the ID to 4 bytes, so 14; versions 0 and 1
    // have no type, so 8. Requiring more than this many bytes also covers the fixed-offset reads
    // below.
    const std::size_t name_at = v <= 1 ? 8 : v == 2 ? 12 : 14;
    if (e->size() <= name_at) continue;

    const std::uint32_t id = v == 3 ? be32(*e, 4) : be16(*e, 4);
    const std::uint16_t protection = be16(*e, v == 3 ? 8 : 6);
    // Versions 0 and 1 carry no type field and are handled as mime items, identified by their
    // content type.
    std::string_view type = "mime";
    if (v >= 2) type = {reinterpret_cast<const char*>(e->data()) + (v == 2 ? 8 : 10), 4};

    const auto name_end = nul_from(*e, name_at);
    if (!name_end) continue;

    std::optional<ItemKind> kind;
    if (type == "mime") {
      const std::size_t ct_at = *name_end + 1;
      if (ct_at >= e->size()) continue;
      const auto ct_end = nul_from(*e, ct_at);
      if (!ct_end) continue;
      // Stays empty when the entry ends right after the content type, which counts as no encoding.
      // A non-blank encoding makes the item EncodedXmp, a kind read_heif_items never asks for.
      Bytes encoding;
      if (*ct_end + 1 < e->size()) {
        const auto enc_end = nul_from(*e, *ct_end + 1);
        if (!enc_end) continue;
        encoding = e->subspan(*ct_end + 1, *enc_end - (*ct_end + 1));
      }
      if (iequals(trimmed(e->subspan(ct_at, *ct_end - ct_at)), "application/rdf+xml"))
        kind = trimmed(encoding).empty() ? ItemKind::Xmp : ItemKind::EncodedXmp;
    } else if (type == "uri ") {
      const std::size_t uri_at = *name_end + 1;
      if (uri_at >= e->size() || !nul_from(*e, uri_at)) continue;
    } else if (type == "Exif") {
      kind = ItemKind::Exif;
    }

    info.declared.push_back(id);
    // The cap limits candidates only; the ID has already been declared, so a primary item listed
    // after the cap is still recognised.
    if (kind && info.candidates.size() < MAX_CANDIDATES)
      info.candidates.push_back({.item_id = id, .kind = *kind, .is_protected = protection != 0});
  }
  // Sorted because read_heif_items looks up the primary ID with a binary search.
  std::sort(info.declared.begin(), info.declared.end());
  info.declared.erase(std::unique(info.declared.begin(), info.declared.end()), info.declared.end());
  return info;
}

std::optional<std::uint32_t> read_primary(Bytes file, const BoxSpan* pitm) {
  if (!pitm) return std::nullopt;
  const auto p = payload(file, *pitm);
  if (!p || p->empty()) return std::nullopt;
  // Version 0 stores a 16-bit ID after the version and flags; any other version is read as 32-bit.
  if ((*p)[0] == 0) {
    if (p->size() < 6) return std::nullopt;
    return be16(*p, 4);
  }
  if (p->size() < 8) return std::nullopt;
  return be32(*p, 4);
}

// Marks which candidates describe the primary image, directly or through an image it is derived
// from. References are collected first and judged afterwards, since a cdsc box may come before the
// dimg boxes that matter to it.
void read_references(Bytes file, const BoxSpan* iref, HeifMeta& meta,
                     const std::unordered_map<std::uint32_t, std::size_t>& lookup,
                     std::uint32_t& budget) {
  if (!iref) return;
  const auto p = payload(file, *iref);
  if (!p || p->empty() || (*p)[0] > 1) return;
  const unsigned w = (*p)[0] == 0 ? 2 : 4;

  std::vector<std::pair<std::size_t, std::vector<std::uint32_t>>> described;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> derived;
  for (const BoxSpan& child : read_boxes(file, iref->start + 4, iref->end, budget)) {
    const auto c = payload(file, child);
    if (!c || c->size() < w) continue;
    const bool cdsc = child.is("cdsc");
    if (!cdsc && !child.is("dimg")) continue;
    const auto from = static_cast<std::uint32_t>(be(*c, 0, w));
    // The count is an upper bound: a list cut off by the end of the box keeps the IDs that fit.
    const std::uint16_t count = c->size() >= w + 2 ? be16(*c, w) : 0;
    std::vector<std::uint32_t> to;
    for (std::size_t at = w + 2; to.size() < count && at + w <= c->size(); at += w)
      to.push_back(static_cast<std::uint32_t>(be(*c, at, w)));
    if (cdsc) {
      if (const auto it = lookup.find(from); it != lookup.end())
        described.emplace_back(it->second, std::move(to));
    } else {
      auto& inputs = derived[from];
      inputs.insert(inputs.end(), to.begin(), to.end());
    }
  }

  // Everything the primary is built from, itself included. If primary 1 has dimg inputs 2 and 3,
  // the closure is {1, 2, 3}; a cdsc reference from item 10 to 3 then describes the primary, while
  // one to 5 doesn't. Without a primary the set stays empty.
  std::unordered_set<std::uint32_t> closure;
  if (meta.primary_present) {
    std::vector<std::uint32_t> stack{meta.primary_id};
    while (!stack.empty()) {
      const std::uint32_t id = stack.back();
      stack.pop_back();
      // An ID already visited is dropped, so circular dimg references can't loop forever.
      if (!closure.insert(id).second) continue;
      if (const auto it = derived.find(id); it != derived.end())
        for (auto next : it->second)
          if (!closure.contains(next)) stack.push_back(next);
    }
  }
  for (const auto& [index, to] : described) {
    if (to.empty()) continue;
    auto& cand = meta.candidates[index];
    cand.has_description_reference = true;
    if (std::any_of(to.begin(), to.end(), [&](std::uint32_t id) { return closure.contains(id); }))
      cand.describes_primary = true;
  }
}

void read_locations(Bytes file, const BoxSpan* iloc, HeifMeta& meta,
                    const std::unordered_map<std::uint32_t, std::size_t>& lookup) {
  // Done before any early return so that locations always matches candidates in length; an entry
  // left at its default counts as not present.
  meta.locations.assign(meta.candidates.size(), ItemLocation{});
  if (!iloc) return;
  const auto p = payload(file, *iloc);
  if (!p || p->empty()) return;
  const std::uint8_t version = (*p)[0];
  if (version > 2 || p->size() < 6) return;
  // Two sizes share a byte: 0x44 means 4-byte offsets and 4-byte lengths. The low half of the next
  // byte is the index size, ignored in version 0.
  const std::uint8_t os = (*p)[4] >> 4, ls = (*p)[4] & 15, bs = (*p)[5] >> 4;
  const std::uint8_t is = version == 0 ? 0 : (*p)[5] & 15;
  const auto width_ok = [](std::uint8_t w) { return w == 0 || w == 4 || w == 8; };
  if (!width_ok(os) || !width_ok(ls) || !width_ok(bs) || !width_ok(is)) return;
  const std::uint64_t count_end = version == 2 ? 10 : 8;
  if (p->size() < count_end) return;
  const std::uint32_t count = version == 2 ? be32(*p, 6) : be16(*p, 6);

  // Set only once the field sizes are accepted. read_item_bytes needs this payload and these sizes
  // to parse the extents again.
  meta.iloc_payload = *p;
  meta.offset_size = os;
  meta.length_size = ls;
  meta.base_offset_size = bs;
  meta.index_size = is;

  std::size_t to_place = lookup.size();  // distinct candidate item IDs
  const unsigned id_w = version == 2 ? 4 : 2;
  // Fixed bytes of an entry before its extents: ID, construction method from version 1 on, data
  // reference index, base offset and extent count. Version 1 with a 4-byte base gives 2 + 2 + 2 +
  // 4 + 2 = 12.
  const std::uint64_t head = id_w + (version >= 1 ? 2 : 0) + 2 + bs + 2;
  const std::uint64_t per_extent = std::uint64_t{is} + os + ls;
  std::uint64_t at = count_end;
  for (std::uint32_t n = 0; n < count && to_place > 0; ++n) {
    if (at + head > p->size()) break;
    std::uint64_t c = at;
    const auto id = static_cast<std::uint32_t>(be(*p, c, id_w));
    c += id_w;
    std::uint16_t method = 0;
    if (version >= 1) {
      method = be16(*p, c) & 15;
      c += 2;
    }
    const std::uint16_t dri = be16(*p, c);
    c += 2;
    const std::uint64_t base = be(*p, c, bs);
    c += bs;
    const std::uint16_t extents = be16(*p, c);
    c += 2;
    // With 4-byte offsets and lengths and no index, two extents take 2 x 8 = 16 bytes. Checking
    // the whole run here is what lets read_item_bytes read extents without range checks. An entry
    // that runs past the payload ends the walk, and locations already taken stay.
    const std::uint64_t entry_end = c + extents * per_extent;
    if (entry_end > p->size()) break;
    // The first location for an ID wins. Once each distinct candidate ID has one, the loop stops
    // without reading the rest of the table.
    if (const auto it = lookup.find(id);
        it != lookup.end() && !meta.locations[it->second].present) {
      meta.locations[it->second] = {.present = true,
                                    .base_offset = base,
                                    .extents_position = c,
                                    .extent_count = extents,
                                    .construction_method = method,
                                    .data_reference_index = dri};
      --to_place;
    }
    at = entry_end;
  }
}

// The UTF-8 sequence length a lead byte announces and the range its second byte must lie in.
struct Lead {
  unsigned length;
  std::uint8_t lo, hi;
};
// The narrowed second-byte ranges reject overlong forms (E0, F0), surrogates (ED) and values above
// U+10FFFF (F4). Length 0 marks a byte that can't start a sequence, such as a stray continuation
// byte, C0 or F5.
Lead lead(std::uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

// Examines the major brand at 8 and the compatible brands from 16, stepping over the minor version
// at 12. A "crx " or "jxl " brand within the scanned range rejects the file even after a match.
// For a box size of 24 the compatible brands read are those at 16 and 20.
bool is_heif_file(Bytes b) {
  if (b.size() < 8 || !four_cc(b, 4, "ftyp")) return false;
  const std::uint64_t scan = std::min<std::uint64_t>(
      {std::max<std::uint64_t>(be32(b, 0), 12), BRAND_SCAN_LIMIT, b.size()});
  static constexpr std::string_view kBrands[] = {"mif1", "msf1", "heic", "heix", "hevc", "hevx",
                                                 "heim", "heis", "hevm", "hevs", "avif", "avis"};
  bool matched = false;
  const auto examine = [&](std::uint64_t at) {
    if (four_cc(b, at, "crx ") || four_cc(b, at, "jxl ")) return false;
    for (auto brand : kBrands)
      if (four_cc(b, at, brand)) matched = true;
    return true;
  };
  if (b.size() >= 12 && !examine(8)) return false;
  for (std::uint64_t at = 16; at + 4 <= scan && at + 4 <= b.size(); at += 4)
    if (!examine(at)) return false;
  return matched;
}

// Lists sibling boxes in [start, end), with spans that exclude the header. A malformed box ends
// the walk, but the boxes before it are returned.
std::vector<BoxSpan> read_boxes(Bytes file, std::uint64_t start, std::uint64_t end,
                                std::uint32_t& budget) {
  std::vector<BoxSpan> boxes;
  const std::uint64_t limit = std::min<std::uint64_t>(end, file.size());
  std::uint64_t pos = start;
  while (budget > 0) {
    if (pos > limit || limit - pos < 8) break;
    // Charged for each header tried, even one that is then rejected. The caller passes one budget
    // through all its walks, so it bounds their total.
    --budget;
    const std::uint32_t size = be32(file, pos);
    // Size 0 means the box runs to the limit, and size 1 means a 64-bit size follows the type. A
    // uuid box has 16 more header bytes for its extended type.
    std::uint64_t box_size = size, header = 8;
    if (size == 0) {
      box_size = limit - pos;
    } else if (size == 1) {
      if (pos + 16 > file.size()) break;
      box_size = be(file, pos + 8, 8);
      header = 16;
    }
    if (four_cc(file, pos + 4, "uuid")) header += 16;
    const auto box_end = add(pos, box_size);
    // Requiring box_size to be at least the header keeps start <= end and makes each step advance
    // by 8 bytes or more.
    if (!box_end || *box_end > limit || box_size < header) break;
    BoxSpan box{.start = pos + header, .end = *box_end};
    std::copy_n(file.begin() + pos + 4, 4, box.type.begin());
    boxes.push_back(box);
    pos = *box_end;
  }
  return boxes;
}

// Items that describe the primary come first, then those with no description reference, both in
// file order. An item that only describes some other image is left out, unless the file has no
// known primary.
std::vector<std::size_t> select_items(const HeifMeta& meta, ItemKind kind) {
  std::vector<std::size_t> rank0, rank1;
  for (std::size_t i = 0; i < meta.candidates.size(); ++i) {
    const auto& c = meta.candidates[i];
    if (c.kind != kind) continue;
    if (c.describes_primary)
      rank0.push_back(i);
    else if (!meta.primary_present || !c.has_description_reference)
      rank1.push_back(i);
  }
  rank0.insert(rank0.end(), rank1.begin(), rank1.end());
  return rank0;
}

// Works in two passes: each extent is checked and the total measured first, and only then is
// memory reserved and filled. One bad extent rejects the whole item, while an item with zero
// extents gives an empty vector.
std::optional<std::vector<std::uint8_t>> read_item_bytes(const HeifMeta& meta, std::size_t index) {
  if (index >= meta.candidates.size() || index >= meta.locations.size()) return std::nullopt;
  if (meta.candidates[index].is_protected) return std::nullopt;
  const ItemLocation& loc = meta.locations[index];
  if (!loc.present || !meta.iloc_payload || loc.data_reference_index != 0) return std::nullopt;
  Bytes source;
  // Method 0 counts offsets from the start of the file, method 1 from the start of the idat
  // payload.
  if (loc.construction_method == 0)
    source = meta.file;
  else if (loc.construction_method == 1 && meta.item_data)
    source = *meta.item_data;
  else
    return std::nullopt;

  const Bytes p = *meta.iloc_payload;
  struct Extent {
    std::uint64_t start, length;
  };
  std::vector<Extent> extents;
  extents.reserve(loc.extent_count);
  std::uint64_t cursor = loc.extents_position, total = 0;
  for (std::uint16_t n = 0; n < loc.extent_count; ++n) {
    // The whole entry was checked to lie inside the payload when the location was taken.
    cursor += meta.index_size;
    const std::uint64_t offset = be(p, cursor, meta.offset_size);
    cursor += meta.offset_size;
    std::uint64_t length = be(p, cursor, meta.length_size);
    cursor += meta.length_size;
    const auto start = add(loc.base_offset, offset);
    if (!start || *start > source.size()) return std::nullopt;
    // A zero length, also what a zero length size reads as, means the rest of the source: with 100
    // source bytes, base 40 and offset 10, the extent is the 50 bytes from 50.
    if (length == 0) {
      length = source.size() - *start;
    } else {
      const auto end = add(*start, length);
      if (!end || *end > source.size()) return std::nullopt;
    }
    const auto sum = add(total, length);
    // Extents may overlap or repeat, so the sum can exceed the source size; this cap is what
    // bounds the output.
    if (!sum || *sum > MAX_ITEM_BYTES) return std::nullopt;
    total = *sum;
    extents.push_back({*start, length});
  }
  std::vector<std::uint8_t> out;
  out.reserve(total);
  for (const auto& e : extents)
    out.insert(out.end(), source.begin() + e.start, source.begin() + e.start + e.length);
  return out;
}

std::optional<Bytes> find_tiff_header(Bytes item) {
  if (item.size() < 4) return std::nullopt;
  // Tried in order: the start given by the 32-bit offset in the first four bytes, then just past
  // that field, then the item's own beginning, the last two skipping an "Exif" marker and its two
  // padding bytes. An offset of 6 before such a marker gives 4 + 6 = 10.
  const std::uint64_t starts[] = {
      std::uint64_t{4} + be32(item, 0),
      item.size() > 9 && four_cc(item, 4, "Exif") && item[8] == 0 ? 10u : 4u,
      item.size() > 5 && four_cc(item, 0, "Exif") && item[4] == 0 ? 6u : 0u,
  };
  for (const std::uint64_t s : starts) {
    if (s > item.size() || item.size() - s < 4) continue;
    const auto h = item.subspan(s);
    if ((h[0] == 0x49 && h[1] == 0x49 && h[2] == 0x2A && h[3] == 0) ||
        (h[0] == 0x4D && h[1] == 0x4D && h[2] == 0 && h[3] == 0x2A))
      return h;
  }
  return std::nullopt;
}

// Converts to valid UTF-8, putting U+FFFD in place of each malformed piece, and strips trailing
// NULs.
std::string xmp_text(Bytes b) {
  std::string out;
  out.reserve(b.size());
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < b.size()) {
    const Lead l = lead(b[i]);
    if (l.length == 1) {
      out.push_back(static_cast<char>(b[i++]));
      continue;
    }
    if (l.length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take the longest well-formed prefix; a cut-short one is one maximal invalid subpart.
    std::size_t n = 1;
    // For E2 82 41, n stops at 2 because 41 isn't a continuation byte: the first two bytes become
    // one U+FFFD and 41 is then read as "A".
    while (n < l.length && i + n < b.size()) {
      const std::uint8_t c = b[i + n];
      const bool ok = n == 1 ? (c >= l.lo && c <= l.hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++n;
    }
    if (n == l.length)
      out.append(reinterpret_cast<const char*>(b.data()) + i, n);
    else
      out += kReplacement;
    i += n;
  }
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

std::expected<HeifItems, HeifError> read_heif_items(Bytes file) {
  if (!is_heif_file(file))
    return std::unexpected(HeifError{HeifError::Kind::NotHeif, std::string(kNotHeif)});
  std::uint32_t budget = BOX_BUDGET;
  const auto top = read_boxes(file, 0, file.size(), budget);
  const BoxSpan* meta_box = first_of(top, "meta");
  if (!meta_box)
    return std::unexpected(HeifError{HeifError::Kind::ImageSequence, std::string(kSequence)});

  // The meta box's version and flags are not checked: later versions are read like version 0.
  const auto children = read_boxes(file, meta_box->start + 4, meta_box->end, budget);

  HeifMeta meta;
  meta.file = file;
  ItemInfo info = read_item_info(file, first_of(children, "iinf"), budget);
  meta.candidates = std::move(info.candidates);
  // A primary ID that no parsed entry declares is ignored, so selection then works as if the file
  // named none.
  if (const auto primary = read_primary(file, first_of(children, "pitm"));
      primary && std::binary_search(info.declared.begin(), info.declared.end(), *primary)) {
    meta.primary_present = true;
    meta.primary_id = *primary;
  }
  // Maps each ID to its first candidate, since emplace keeps the existing entry. A later candidate
  // with the same ID gets no location and so yields no bytes.
  std::unordered_map<std::uint32_t, std::size_t> lookup;
  for (std::size_t i = 0; i < meta.candidates.size(); ++i)
    lookup.emplace(meta.candidates[i].item_id, i);
  read_references(file, first_of(children, "iref"), meta, lookup, budget);
  if (const BoxSpan* idat = first_of(children, "idat")) meta.item_data = payload(file, *idat);
  read_locations(file, first_of(children, "iloc"), meta, lookup);

  HeifItems items;
  // Goes on to the next candidate when one can't be read or holds no TIFF header. The XMP loop
  // below settles for the first item it can read.
  for (const std::size_t i : select_items(meta, ItemKind::Exif)) {
    const auto bytes = read_item_bytes(meta, i);
    if (!bytes) continue;
    if (const auto tiff = find_tiff_header(*bytes)) {
      // Copied because `tiff` is a view into `bytes`, which is gone after this iteration.
      items.exif.emplace(tiff->begin(), tiff->end());
      break;
    }
  }
  for (const std::size_t i : select_items(meta, ItemKind::Xmp)) {
    if (const auto bytes = read_item_bytes(meta, i)) {
      items.xmp = xmp_text(*bytes);
      break;
    }
  }
  return items;
}

}  // namespace tovira_heif
