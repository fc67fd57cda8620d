// tovira/raw/arw_lens_tags.cpp -- Sony lens-correction tag lookups (see arw_lens_tags.h).

#include "tovira/raw/arw_lens_tags.h"

#include "tovira/raw/shared_read.h"

#include <algorithm>

namespace tovira_raw::arw_lens {

namespace {

// The position counts from the start of the view, not of the file. The flag reports a repetition
// of any tag met during the scan, not just the one looked for.
struct Scan {
  std::optional<std::size_t> entry;  // byte position of the first entry of the tag
  bool duplicate = false;
};

// The first entry of `tag`; a tag seen a second time stops the scan and sets the flag.
Scan scan(const StoredView& v, std::uint16_t tag) {
  Scan out;
  // Classic TIFF has a 2-byte entry count and 12-byte entries; BigTIFF has 8 and 20.
  const std::size_t head = v.big_tiff ? 8 : 2, size = v.big_tiff ? 20 : 12;
  if (v.bytes.size() < head) return out;
  // A tag has 16 bits, so at most 65536 entries can differ. The cap loses nothing and keeps the
  // position arithmetic from overflowing on a huge count.
  const std::uint64_t count = v.big_tiff ? std::min<std::uint64_t>(read_uint(v.bytes, 0, 8, v.big_endian), 65536)
                                         : read_uint(v.bytes, 0, 2, v.big_endian);
  std::vector<std::uint16_t> seen;
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::size_t at = static_cast<std::size_t>(head + size * k);
    // A truncated directory ends the scan, but an entry already found stays valid. Any position
    // returned therefore has its whole entry inside the view, which type_of and count_of rely on.
    if (at + size > v.bytes.size()) break;
    const auto t = static_cast<std::uint16_t>(read_uint(v.bytes, at, 2, v.big_endian));
    // Repetition of an unrelated tag also stops here, so a sought tag stored after that point is
    // not found.
    if (std::find(seen.begin(), seen.end(), t) != seen.end()) {
      out.duplicate = true;
      break;
    }
    seen.push_back(t);
    if (t == tag && !out.entry) out.entry = at;
  }
  return out;
}

std::uint16_t type_of(const StoredView& v, std::size_t at) {
  return static_cast<std::uint16_t>(read_uint(v.bytes, at + 2, 2, v.big_endian));
}
std::uint64_t count_of(const StoredView& v, std::size_t at) {
  return read_uint(v.bytes, at + 4, v.big_tiff ? 8 : 4, v.big_endian);
}

// The view position of a stored value of `size` bytes, when it lies inside the view.
std::optional<std::size_t> value_pos(const StoredView& v, std::size_t at, std::uint64_t size) {
  // The value field follows the tag (2 bytes), the type (2) and the count (4, or 8 in BigTIFF).
  const std::size_t field = at + (v.big_tiff ? 12 : 8);
  if (size <= (v.big_tiff ? 8u : 4u)) {
    if (field + size > v.bytes.size()) return std::nullopt;
    return field;
  }
  const std::uint64_t offset = read_uint(v.bytes, field, v.big_tiff ? 8 : 4, v.big_endian);
  // Offsets are absolute and the view starts at base: with base 1000, offset 1200 is position 200
  // and offset 900 lies outside.
  if (offset < v.base) return std::nullopt;
  const std::uint64_t pos = offset - v.base;
  // Comparing size with what remains after pos avoids a sum that could overflow.
  if (pos > v.bytes.size() || size > v.bytes.size() - pos) return std::nullopt;
  return static_cast<std::size_t>(pos);
}

// The meaning of detail depends on status: the type, count or leading value that was refused, the
// setting class when a switch is found, or the value's position for a stored-only entry.
struct Judged {
  std::uint16_t status = kAbsent;
  std::int64_t detail = 0;
  std::int64_t raw = 0;
  std::array<std::int16_t, 16> knots{};
};

// The checks run from type to count to presence to leader, and the first failure decides the
// status. A good table is 17 signed shorts: the number 16, then 16 knots.
Judged judge_knots(std::uint16_t type, std::uint64_t count, const std::int16_t* values) {
  if (type != 8) return {kWrongType, type};
  if (count != 17) return {kWrongCount, static_cast<std::int64_t>(count)};
  if (!values) return {kOutside};
  if (values[0] != 16) return {kBadLeader, values[0]};
  Judged j{kFound};
  std::copy(values + 1, values + 17, j.knots.begin());
  return j;
}

// A setting is one unsigned (3) or signed (8) short. On success detail holds its class and raw the
// number as stored, so callers can compare either.
Judged judge_switch(std::uint16_t type, std::uint64_t count, std::optional<std::int32_t> value, Correction c) {
  if (type != 3 && type != 8) return {kWrongType, type};
  if (count != 1) return {kWrongCount, static_cast<std::int64_t>(count), static_cast<std::int64_t>(count)};
  if (!value) return {kOutside};
  if (type == 8 && *value < 0) return {kNegative, *value, *value};
  return {kFound, switch_class(c, static_cast<std::uint16_t>(*value)), *value};
}

// Source A: the parsed directory decides when it holds the tag; a stored-only entry is checked.
template <class FromParsed>
Judged source_a(const Sources& s, std::uint16_t tag, bool& duplicate, FromParsed&& from_parsed) {
  // The stored bytes are scanned even when the parsed directory has the tag, because the duplicate
  // flag comes from the scan alone.
  Scan sc;
  if (s.raw_stored) sc = scan(*s.raw_stored, tag);
  duplicate = sc.duplicate;
  if (s.raw)
    if (const tovira_tiff::TiffEntry* e = s.raw->entry(tag)) return from_parsed(*e);
  if (sc.entry) {
    // check_entry never returns kFound, so an entry that exists only in the stored bytes is
    // reported but its values are not used.
    const auto c = check_entry(*s.raw_stored, *sc.entry, s.raw_stored->bytes.size() - *sc.entry);
    return {c.status, static_cast<std::int64_t>(c.detail)};
  }
  return {kAbsent};
}

// The SR2 data has no parsed directory here, so values are decoded from the stored entry by the
// caller's function.
template <class FromStored>
Judged source_b(const Sources& s, std::uint16_t tag, bool& duplicate, FromStored&& from_stored) {
  if (!s.sr2) return {kAbsent};
  const Scan sc = scan(*s.sr2, tag);
  duplicate = sc.duplicate;
  if (!sc.entry) return {kAbsent};
  return from_stored(*s.sr2, *sc.entry);
}

// The main directory has priority even when it is damaged: SR2 is used only if the main tag is
// absent. A main status of kWrongCount with a good SR2 entry therefore gives 2, no source.
std::uint8_t choose(std::uint16_t a, std::uint16_t b) {
  if (a == kFound) return 0;
  if (a == kAbsent && b == kFound) return 1;
  return 2;
}

}  // namespace

// Reduces stored numbers to small classes. Vignetting has its own codes; the other two corrections
// share a table except for 17, which is class 2 for distortion and unknown (4) for chromatic
// aberration.
std::uint16_t switch_class(Correction correction, std::uint16_t value) {
  if (correction == Correction::Vignetting) {
    if (value == 0x100) return 0;
    if (value == 0x101 || value == 0x110) return 1;
    if (value == 0x1FF) return 3;
    return 4;
  }
  const bool ca = correction == Correction::ChromaticAberration;
  switch (value) {
    case 0: return 0;
    case 1: return 1;
    case 17: return ca ? 4 : 2;
    case 255: return 3;
    default: return 4;
  }
}

// Checks that a stored entry has a known type and a value inside the view, without reading the
// value. On success detail is the absolute position: an inline value in a classic entry at 2 with
// base 1000 is at 1010.
EntryCheck check_entry(const StoredView& view, std::size_t entry, std::size_t remaining) {
  const std::uint16_t type = type_of(view, entry);
  const auto type_size = tovira_tiff::field_type_size(type);
  if (!type_size) return {kWrongType, type};
  const std::uint64_t count = count_of(view, entry);
  std::uint64_t size = 0;
  // A BigTIFF count has 64 bits, so count times type size can wrap to a small number that would
  // pass the range test.
  if (__builtin_mul_overflow(count, std::uint64_t{*type_size}, &size)) return {kOutside, 0};
  const std::uint64_t inline_limit = view.big_tiff ? 8 : 4;
  if (size <= inline_limit) {
    if ((view.big_tiff ? 12 : 8) + size > remaining) return {kOutside, 0};
    return {kStoredOnly, view.base + entry + (view.big_tiff ? 12 : 8)};
  }
  const auto pos = value_pos(view, entry, size);
  if (!pos) return {kOutside, 0};
  return {kStoredOnly, view.base + *pos};
}

// Follows the same order of precedence as lookup_knots, with a table of 33 shorts: the number 32,
// then 32 knots.
ChromaticLookup lookup_chromatic(const Sources& s, std::uint16_t tag_a, std::uint16_t tag_b) {
  ChromaticLookup out;
  const auto judge = [](std::uint16_t type, std::uint64_t count, const std::int16_t* values) {
    ChromaticLookup::Source j;
    if (type != 8) return j.status = kWrongType, j;
    if (count != 33) return j.status = kWrongCount, j;
    if (!values) return j.status = kOutside, j;
    if (values[0] != 32) return j.status = kBadLeader, j;
    j.status = kFound;
    std::copy(values + 1, values + 33, j.knots.begin());
    return j;
  };
  Scan main_scan;
  if (s.raw_stored) main_scan = scan(*s.raw_stored, tag_a);
  out.duplicate_a = main_scan.duplicate;
  const tovira_tiff::TiffEntry* parsed = s.raw ? s.raw->entry(tag_a) : nullptr;
  if (parsed) {
    const auto* v = parsed->value.get<tovira_tiff::TiffValue::SShort>();
    // The pointer is passed only when all 33 shorts are present, since judge copies up to values +
    // 33.
    out.a = judge(parsed->value.field_type(), parsed->value.len(), v && v->values.size() == 33 ? v->values.data() : nullptr);
  } else if (main_scan.entry) {
    const auto c = check_entry(*s.raw_stored, *main_scan.entry, s.raw_stored->bytes.size() - *main_scan.entry);
    out.a.status = c.status;
    out.a.type = type_of(*s.raw_stored, *main_scan.entry);
    out.a.count = count_of(*s.raw_stored, *main_scan.entry);
  }
  if (s.sr2) {
    const Scan sc = scan(*s.sr2, tag_b);
    out.duplicate_b = sc.duplicate;
    if (sc.entry) {
      const StoredView& v = *s.sr2;
      const std::uint16_t type = type_of(v, *sc.entry);
      const std::uint64_t count = count_of(v, *sc.entry);
      std::optional<std::array<std::int16_t, 33>> values;
      // Type and count are tested before the position is looked up, so 66 bytes are read only for
      // a table of the right shape. Other shapes still reach judge, which names the reason.
      if (type == 8 && count == 33)
        if (const auto pos = value_pos(v, *sc.entry, 66)) {
          values.emplace();
          for (std::size_t i = 0; i < 33; ++i)
            (*values)[i] = static_cast<std::int16_t>(read_uint(v.bytes, *pos + 2 * i, 2, v.big_endian));
        }
      out.b = judge(type, count, values ? values->data() : nullptr);
      out.b.type = type, out.b.count = count;
    }
  }
  out.source = choose(out.a.status, out.b.status);
  return out;
}

// Judges both sources independently and then picks one, so the states, details and duplicate flags
// of both remain available to the caller.
KnotLookup lookup_knots(const Sources& s, std::uint16_t tag_a, std::uint16_t tag_b) {
  KnotLookup out;
  const Judged a = source_a(s, tag_a, out.duplicate_a, [](const tovira_tiff::TiffEntry& e) {
    const auto* v = e.value.get<tovira_tiff::TiffValue::SShort>();
    const std::uint16_t type = e.value.field_type();
    return judge_knots(type, e.value.len(), v && v->values.size() == 17 ? v->values.data() : nullptr);
  });
  const Judged b = source_b(s, tag_b, out.duplicate_b, [](const StoredView& v, std::size_t at) {
    const std::uint16_t type = type_of(v, at);
    const std::uint64_t count = count_of(v, at);
    if (type != 8 || count != 17) return judge_knots(type, count, nullptr);
    if (v.big_tiff && at + 20 > v.bytes.size()) return Judged{kOutside};
    // 17 shorts take 34 bytes, too many for the value field, so they are always reached through
    // the offset.
    const auto pos = value_pos(v, at, 34);
    if (!pos) return Judged{kOutside};
    std::array<std::int16_t, 17> values{};
    for (std::size_t i = 0; i < 17; ++i)
      values[i] = static_cast<std::int16_t>(read_uint(v.bytes, *pos + 2 * i, 2, v.big_endian));
    return judge_knots(type, count, values.data());
  });
  out.status_a = a.status, out.detail_a = a.detail;
  out.status_b = b.status, out.detail_b = b.detail;
  out.source = choose(a.status, b.status);
  out.chosen = out.source != 2;
  if (out.source == 0) out.knots = a.knots;
  if (out.source == 1) out.knots = b.knots;
  // Agreement is decided only when both tables are good; otherwise the field keeps its initial
  // value.
  if (a.status == kFound && b.status == kFound) out.agreement = a.knots == b.knots ? 1 : 0;
  return out;
}

// Works like lookup_knots for a single short, with the correction passed along because the same
// number can belong to different classes.
CorrectionLookup lookup_correction(const Sources& s, std::uint16_t tag_a, std::uint16_t tag_b, Correction c) {
  CorrectionLookup out;
  const Judged a = source_a(s, tag_a, out.duplicate_a, [c](const tovira_tiff::TiffEntry& e) {
    std::optional<std::int32_t> value;
    if (const auto* v = e.value.get<tovira_tiff::TiffValue::Short>(); v && v->values.size() == 1) value = v->values[0];
    if (const auto* v = e.value.get<tovira_tiff::TiffValue::SShort>(); v && v->values.size() == 1) value = v->values[0];
    return judge_switch(e.value.field_type(), e.value.len(), value, c);
  });
  const Judged b = source_b(s, tag_b, out.duplicate_b, [c](const StoredView& v, std::size_t at) {
    const std::uint16_t type = type_of(v, at);
    const std::uint64_t count = count_of(v, at);
    std::optional<std::int32_t> value;
    if (const auto pos = value_pos(v, at, 2)) {
      const auto w = static_cast<std::uint16_t>(read_uint(v.bytes, *pos, 2, v.big_endian));
      // Signed shorts are sign-extended: the word 0xFFFF is -1 as type 8 and is refused as
      // negative, but 65535 as type 3.
      value = type == 8 ? std::int32_t{static_cast<std::int16_t>(w)} : std::int32_t{w};
    }
    return judge_switch(type, count, value, c);
  });
  out.status_a = a.status, out.detail_a = a.detail, out.raw_a = a.raw;
  out.status_b = b.status, out.detail_b = b.detail, out.raw_b = b.raw;
  out.source = choose(a.status, b.status);
  const Judged* chosen = out.source == 0 ? &a : out.source == 1 ? &b : nullptr;
  if (chosen) {
    out.chosen_class = static_cast<std::uint16_t>(chosen->detail);
    out.chosen_value = {static_cast<std::uint16_t>(chosen->raw), static_cast<std::uint16_t>(chosen->raw)};
  }
  // Raw numbers are compared, not classes: vignetting values 0x101 and 0x110 are both class 1, yet
  // they do not agree.
  if (a.status == kFound && b.status == kFound) out.agreement = a.raw == b.raw ? 1 : 0;
  return out;
}

}  // namespace tovira_raw::arw_lens
