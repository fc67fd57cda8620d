// tovira/raw/arw_lens_tags.h -- lookups of the Sony lens-correction tags in the raw directory
// (parsed and as stored) and in the SR2 private data: each source's status with its detail, and
// the value the reader may use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "tovira/tiff/tiff.h"

namespace tovira_raw::arw_lens {

// A stored directory: the bytes from the directory's start (entry count first), the file offset
// of byte 0 (value offsets are file offsets) and the reading rules.
struct StoredView {
  std::span<const std::uint8_t> bytes;
  std::uint64_t base = 0;
  bool big_endian = false;
  bool big_tiff = false;
};

// Source statuses.
enum : std::uint16_t {
  kWrongType = 0,
  kWrongCount = 1,
  kBadLeader = 2,
  kOutside = 3,
  kStoredOnly = 4,
  kNegative = 5,
  kAbsent = 6,
  kFound = 7,
};

enum class Correction { Vignetting, ChromaticAberration, Distortion };

struct Sources {
  const tovira_tiff::Ifd* raw = nullptr;  // the parsed raw directory
  std::optional<StoredView> raw_stored;   // A's stored form
  std::optional<StoredView> sr2;          // B
};

struct EntryCheck {
  std::uint16_t status = kAbsent;
  std::uint64_t detail = 0;
};

struct KnotLookup {
  std::uint16_t status_a = kAbsent;
  std::int64_t detail_a = 0;
  std::uint16_t status_b = kAbsent;
  std::int64_t detail_b = 0;
  bool chosen = false;
  std::array<std::int16_t, 16> knots{};
  bool duplicate_a = false, duplicate_b = false;
  std::uint8_t source = 2;     // 0 A, 1 B, 2 none
  std::uint8_t agreement = 2;  // 1 equal, 0 different, 2 not both found
};

struct CorrectionLookup {
  std::uint16_t status_a = kAbsent;
  std::int64_t detail_a = 0;  // class when found, else the status's detail
  std::int64_t raw_a = 0;     // the value, or the count for a wrong count
  std::uint16_t status_b = kAbsent;
  std::int64_t detail_b = 0;
  std::int64_t raw_b = 0;
  std::uint16_t chosen_class = 0xFFFF;
  std::array<std::uint16_t, 2> chosen_value{};
  bool duplicate_a = false, duplicate_b = false;
  std::uint8_t source = 2;
  std::uint8_t agreement = 2;
};

// The 33-value chromatic-aberration list (32, then 32 knots) of both sources.
struct ChromaticLookup {
  struct Source {
    std::uint16_t status = kAbsent;
    std::uint16_t type = 0;   // the stored entry's field type and count
    std::uint64_t count = 0;
    std::array<std::int16_t, 32> knots{};
  };
  Source a, b;
  bool duplicate_a = false, duplicate_b = false;
  std::uint8_t source = 2;  // 0 A, 1 B, 2 none
};

// The class of a switch value for a correction.
std::uint16_t switch_class(Correction correction, std::uint16_t value);

// Judges a stored-only entry of `view` starting at `entry` with `remaining` bytes left.
EntryCheck check_entry(const StoredView& view, std::size_t entry, std::size_t remaining);

KnotLookup lookup_knots(const Sources& sources, std::uint16_t tag_a, std::uint16_t tag_b);
ChromaticLookup lookup_chromatic(const Sources& sources, std::uint16_t tag_a, std::uint16_t tag_b);
CorrectionLookup lookup_correction(const Sources& sources, std::uint16_t tag_a, std::uint16_t tag_b,
                                   Correction correction);

}  // namespace tovira_raw::arw_lens
