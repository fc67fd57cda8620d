// tovira/raw/sr2.h -- the SR2 private data of Sony raw files: an enciphered TIFF directory,
// reached through the raw directory's DNGPrivateData tag, that holds black levels, white-balance
// presets, crop and lens tags. Located and deciphered at most once per decode and kept in a
// cell for every reader of that decode; nothing here fails, missing data is just absent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tovira/tiff/tiff.h"

namespace tovira_raw::arw {

// The deciphered copy of the SR2 block. Value offsets inside it are file offsets: the value at
// file offset o lies at bytes[o - base].
struct Sr2Private {
  std::vector<std::uint8_t> bytes;
  std::uint64_t base = 0;
  bool big_endian = false;
  friend bool operator==(const Sr2Private&, const Sr2Private&) = default;
};

// One decode's SR2 data: not yet read (outer none), absent, or present.
struct Sr2Cell {
  std::optional<std::optional<Sr2Private>> state;
};

// One directory entry as stored in the file: the absolute position of its value bytes (the
// entry's value field when the value fits in four bytes).
struct StoredEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint64_t count = 0;
  std::uint64_t value_pos = 0;
};

// The SR2 key stream: one 32-bit word per data word.
std::vector<std::uint32_t> sr2_key_stream(std::uint32_t key, std::size_t words);

// Deciphers (or enciphers: the operation is its own inverse) the stored bytes.
Sr2Private sr2_decipher(std::span<const std::uint8_t> stored, std::uint64_t base, bool big_endian,
                        std::uint32_t key);

// Locates the SR2 block through tag 50740 of `ifd` and deciphers it; none when anything is
// missing, damaged or oversized.
std::optional<Sr2Private> read_sr2_private(std::span<const std::uint8_t> file, const tovira_tiff::Ifd& ifd,
                                           bool big_endian);

// The cell's SR2 data, reading it on the first call only.
const Sr2Private* sr2_private_ifd(Sr2Cell& cell, std::span<const std::uint8_t> file,
                                  const tovira_tiff::Ifd& ifd, bool big_endian);

// The SHORT or SSHORT values of an SR2 tag as numbers.
std::optional<std::vector<double>> sr2_tag_values(const Sr2Private& sr2, std::uint16_t tag);

// One black level, the mean of the four SHORT values of SR2 tag 0x7310 (or 0x7300 when that
// tag is missing or unreadable), when they are plausible.
std::optional<float> sr2_black_levels(Sr2Cell& cell, std::span<const std::uint8_t> file,
                                      const tovira_tiff::Ifd& ifd, bool big_endian);

// The first value of an integer entry read from the file; none for negative signed values,
// other types or a value outside the file.
std::optional<std::uint64_t> entry_first_value(std::span<const std::uint8_t> file, const StoredEntry& entry,
                                               bool big_endian);

// The levels each multiplied by `factor`.
std::vector<float> scale_cell_levels(std::span<const float> levels, float factor);

}  // namespace tovira_raw::arw
