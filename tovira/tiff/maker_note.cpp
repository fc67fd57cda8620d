/*
 * Reads a maker note in two steps: pick_form matches the note's first bytes against known
 * signatures and yields a Form, and read_form uses that Form to parse the directory. Only the
 * signature check is confined to the note's own bytes; the directory is read from the whole
 * buffer, because value offsets may count from the start of the stream. A Sony form that yields no
 * directory is tried once more as a plain one.
 */
#include "tovira/tiff/maker_note.h"

#include <cstring>
#include <limits>
#include <string_view>

namespace tovira_tiff {
namespace {

// What a signature decides: where the directory starts, what its value offsets count from, and its
// byte order.
struct Form {
  MakerNoteKind kind = MakerNoteKind::Plain;
  std::uint64_t dir_offset = 0;  // from the note's start
  std::uint64_t base_offset = 0;
  bool base_is_start = false;  // base = S + base_offset, else 0
  bool big_endian = false;
};

bool starts_with(Bytes note, std::string_view sig) {
  return note.size() >= sig.size() && std::memcmp(note.data(), sig.data(), sig.size()) == 0;
}

// The byte order named by a mark at note[at], or the caller's when the note is too short or the
// pair is not a mark.
bool order_at(Bytes note, std::size_t at, bool caller) {
  if (note.size() < at + 2) return caller;
  if (note[at] == 'I' && note[at + 1] == 'I') return false;
  if (note[at] == 'M' && note[at + 1] == 'M') return true;
  return caller;
}

// The caller must make sure that at + 4 bytes exist. Bytes 08 00 00 00 give 8 when be is false.
std::uint32_t u32_at(Bytes note, std::size_t at, bool be) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const std::size_t shift = be ? 8 * (3 - k) : 8 * k;
    v |= static_cast<std::uint32_t>(note[at + k]) << shift;
  }
  return v;
}

// The header form of a note of usable length note.size(); none for forms that fail before any
// directory is read.
std::optional<Form> pick_form(Bytes note, bool caller) {
  using namespace std::string_view_literals;
  const std::size_t n = note.size();
  const auto plain = Form{MakerNoteKind::Plain, 0, 0, false, caller};
  const auto sony = Form{MakerNoteKind::Sony, 12, 0, false, caller};
  // Notes this short are handled apart, since the code below reads note[6] after comparing only
  // six bytes.
  if (n < 6) {
    if (starts_with(note, "AOC\0"sv)) return Form{MakerNoteKind::PentaxAoc, 6, 0, false, caller};
    if (starts_with(note, "SONY"sv)) return sony;
    return plain;
  }
  if (starts_with(note, "Nikon\0"sv)) {
    if (n == 6) return std::nullopt;
    if (note[6] == 0x01) return Form{MakerNoteKind::NikonType1, 8, 0, false, caller};
    if (n < 12) return std::nullopt;
    const bool ii = note[10] == 'I' && note[11] == 'I';
    const bool mm = note[10] == 'M' && note[11] == 'M';
    if (!ii && !mm) return std::nullopt;
    if (n < 18) return std::nullopt;
    // An embedded TIFF header starts at byte 10 and its directory offset sits at byte 14, which is
    // why 18 bytes are needed. A stored 8 puts the directory at 10 + 8 = 18; widening first keeps
    // the sum from wrapping.
    return Form{MakerNoteKind::NikonTiff, 10 + std::uint64_t{u32_at(note, 14, mm)}, 10, true, mm};
  }
  if (n >= 8 && (starts_with(note, "FUJIFILM"sv) || starts_with(note, "GENERALE"sv))) {
    if (n < 12) return std::nullopt;
    // Both the offset field and the directory are read as little-endian, whatever the caller's
    // order.
    return Form{MakerNoteKind::Fujifilm, u32_at(note, 8, false), 0, true, false};
  }
  if (n >= 8 && starts_with(note, "OLYMPUS\0"sv)) {
    return Form{MakerNoteKind::Olympus, 12, 0, true, order_at(note, 8, caller)};
  }
  if (n >= 10 && starts_with(note, "OM SYSTEM\0"sv)) {
    return Form{MakerNoteKind::Olympus, 16, 0, true, order_at(note, 12, caller)};
  }
  // The sv suffix keeps the final zero byte in the comparison, so "OLYMP\0" does not match a note
  // starting with "OLYMPUS".
  for (const auto sig : {"OLYMP\0"sv, "EPSON\0"sv, "MINOL\0"sv, "CAMER\0"sv, "SANYO\0"sv}) {
    if (starts_with(note, sig)) return Form{MakerNoteKind::Legacy, 8, 0, false, caller};
  }
  if (n >= 10 && starts_with(note, "Panasonic\0"sv)) {
    return Form{MakerNoteKind::Panasonic, 12, 0, false, caller};
  }
  if (starts_with(note, "AOC\0"sv)) {
    return Form{MakerNoteKind::PentaxAoc, 6, 0, false, order_at(note, 4, caller)};
  }
  if (n >= 8 && starts_with(note, "PENTAX \0"sv)) {
    return Form{MakerNoteKind::Pentax, 10, 0, true, order_at(note, 8, caller)};
  }
  if (starts_with(note, "SONY"sv)) return sony;
  if (n >= 10 && starts_with(note, "VHAB     \0"sv)) return sony;
  return plain;
}

std::optional<MakerNote> read_form(Bytes data, std::uint64_t start, const Form& f) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Rejects offsets whose sum with start would wrap round to a low position in the buffer.
  if (f.dir_offset > kMax - start || f.base_offset > kMax - start) return std::nullopt;
  const std::uint64_t base = f.base_is_start ? start + f.base_offset : 0;
  auto parsed = parse_ifd_at(data, start + f.dir_offset, f.big_endian, base, false,
                             TiffLimits::maker_note());
  if (!parsed || parsed->ifd.entries.empty()) return std::nullopt;
  return MakerNote{std::move(parsed->ifd), base, f.big_endian, f.kind};
}

}  // namespace

std::optional<MakerNote> parse_maker_note(Bytes data, std::uint64_t start, std::uint64_t length,
                                          bool big_endian) {
  // With these checks start + length cannot wrap and subspan begins inside the buffer or at its
  // end; a length running past the data is cut, not refused.
  if (length > std::numeric_limits<std::uint64_t>::max() - start || start > data.size()) {
    return std::nullopt;
  }
  const std::uint64_t end = std::min<std::uint64_t>(start + length, data.size());
  const Bytes note = data.subspan(static_cast<std::size_t>(start),
                                  static_cast<std::size_t>(end - start));
  const auto form = pick_form(note, big_endian);
  if (!form) return std::nullopt;
  auto note_ifd = read_form(data, start, *form);
  if (!note_ifd && form->kind == MakerNoteKind::Sony) {
    // Not every note that starts with a Sony signature holds a directory behind it; such a
    // note is read as a plain directory instead.
    return read_form(data, start, Form{MakerNoteKind::Plain, 0, 0, false, big_endian});
  }
  return note_ifd;
}

}  // namespace tovira_tiff
