// tovira/tiff/maker_note.h -- maker-note directories. Camera makers keep private tags in the
// MakerNote field (tag 37500) of the Exif directory, mostly as a TIFF directory behind a
// maker-specific header, sometimes in its own byte order and with offsets counted from inside the
// note. parse_maker_note recognises the header, reads the directory with the bounded reader of
// tovira/tiff/tiff.h under the small maker-note limits, and says which byte order and base the
// note's values use, so callers can read maker blobs at entry offsets themselves.
#pragma once

#include <cstdint>
#include <optional>

#include "tovira/tiff/tiff.h"

namespace tovira_tiff {

enum class MakerNoteKind : std::uint8_t {
  Plain = 0,
  NikonTiff = 1,
  NikonType1 = 2,
  Sony = 3,
  Fujifilm = 4,
  Olympus = 5,
  Legacy = 6,
  Panasonic = 7,
  PentaxAoc = 8,
  Pentax = 9,
};

struct MakerNote {
  Ifd ifd;
  // Position in the buffer from which the note's value offsets were counted.
  std::uint64_t base = 0;
  bool big_endian = false;  // the order the directory was read in
  MakerNoteKind kind = MakerNoteKind::Plain;
};

// data: the whole TIFF stream holding the note; start: the MakerNote entry's offset; length: its
// count; big_endian: the enclosing stream's order. Never fails loudly: none when the note cannot
// be read or holds no usable entry.
std::optional<MakerNote> parse_maker_note(Bytes data, std::uint64_t start, std::uint64_t length,
                                          bool big_endian);

}  // namespace tovira_tiff
