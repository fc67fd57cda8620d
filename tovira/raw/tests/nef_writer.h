// Test-side Nikon fixtures: an encoder of Nikon's compressed sample data (the four Huffman trees
// and the fixed-rate words after a split row), linearisation tables, bit packers for the packed
// strip layouts, and a NEF/NRW writer that puts a raw directory, an Exif directory and a Nikon
// maker note into one little-endian TIFF stream.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tovira/raw/nefc.h"
#include "tovira/raw/tests/dng_writer.h"
#include "tovira/raw/tests/maker_note_writer.h"

namespace raw_test::nef {

// The trees as counts per code length and symbols in code order.
struct TreeData {
  std::vector<std::uint8_t> counts, symbols;
};
inline TreeData tree_data(bool lossy, std::uint32_t bits) {
  if (!lossy && bits == 12) return {{0, 1, 4, 2, 3, 1, 2}, {5, 4, 6, 3, 7, 2, 8, 1, 9, 0, 10, 11, 12}};
  if (!lossy) return {{0, 1, 4, 2, 2, 3, 1, 2}, {7, 6, 8, 5, 9, 4, 10, 3, 11, 12, 2, 0, 1, 13, 14}};
  if (bits == 12) return {{0, 1, 5, 1, 1, 1, 1, 1, 1}, {5, 4, 3, 6, 2, 7, 1, 0, 8, 9, 255, 10}};
  return {{0, 1, 4, 3, 1, 1, 1, 1, 1}, {5, 6, 4, 7, 8, 3, 9, 2, 1, 0, 10, 11, 12}};
}

struct Code {
  std::uint32_t bits = 0, length = 0;
};
// Canonical codes by symbol (0 to 255); length 0 where no code.
inline std::array<Code, 256> canonical_codes(const TreeData& t) {
  std::array<Code, 256> out{};
  std::uint32_t code = 0;
  std::size_t k = 0;
  for (std::uint32_t length = 1; length <= t.counts.size(); ++length) {
    for (std::uint32_t i = 0; i < t.counts[length - 1]; ++i) out[t.symbols[k++]] = {code++, length};
    code <<= 1;
  }
  return out;
}

class BitWriter {
 public:
  void put(std::uint32_t v, std::uint32_t n) {
    for (std::uint32_t i = n; i-- > 0;) {
      acc_ = std::uint8_t(acc_ << 1 | ((v >> i) & 1));
      if (++held_ == 8) {
        bytes.push_back(acc_);
        held_ = 0;
        acc_ = 0;
      }
    }
    bit_count += n;
  }
  void flush() {
    if (held_) put(0, 8 - held_);
  }
  Bytes bytes;
  std::uint64_t bit_count = 0;

 private:
  std::uint8_t acc_ = 0;
  std::uint32_t held_ = 0;
};

struct Stream {
  Bytes data;
  std::vector<std::uint16_t> indices;   // the decoder's clamped predictions, row by row
  std::vector<std::uint64_t> row_bits;  // bit position where each row starts
};

// Codes `target` (values 0 to max_index) with the tree of (lossy, bits); rows from `split` on
// (when not 0) take the fixed-rate word nearest to each wanted difference.
inline Stream encode_stream(const std::vector<std::uint16_t>& target, std::uint32_t width,
                            std::uint32_t height, std::uint32_t bits, bool lossy,
                            std::int32_t max_index, std::array<std::int32_t, 4> vpred = {},
                            std::uint64_t split = 0) {
  const auto codes = canonical_codes(tree_data(lossy, bits));
  const auto words = tovira_raw::nefc::fixed_rate_table(bits);
  const std::uint32_t word_bits = bits - 4;
  Stream s;
  BitWriter out;
  std::int32_t v[2][2] = {{vpred[0], vpred[1]}, {vpred[2], vpred[3]}};
  for (std::uint32_t r = 0; r < height; ++r) {
    s.row_bits.push_back(out.bit_count);
    std::int32_t h[2] = {0, 0};
    for (std::uint32_t c = 0; c < width; ++c) {
      std::int32_t& pred = c < 2 ? v[r & 1][c] : h[c & 1];
      const std::int32_t want = target[std::size_t(r) * width + c];
      if (split != 0 && r >= split) {
        std::size_t best = 0;
        for (std::size_t i = 0; i < words.size(); ++i)
          if (words[i].valid && (!words[best].valid ||
                                 std::abs(pred + words[i].value - want) < std::abs(pred + words[best].value - want)))
            best = i;
        out.put(std::uint32_t(best), word_bits);
        pred += words[best].value;
      } else {
        const std::int32_t diff = want - pred;
        std::uint32_t len = 0;
        for (std::uint32_t a = std::uint32_t(std::abs(diff)); a; a >>= 1) ++len;
        out.put(codes[len].bits, codes[len].length);
        if (len) out.put(std::uint32_t(diff < 0 ? diff + (1 << len) - 1 : diff), len);
        pred = want;
      }
      if (c < 2) h[c] = pred;
      s.indices.push_back(std::uint16_t(std::clamp(h[c & 1], 0, max_index)));
    }
  }
  out.flush();
  s.data = std::move(out.bytes);
  return s;
}

// A linearisation table: version, predictors, points and, when `split` is set, the split row at
// byte 562 of a 564-byte table.
inline Bytes linearization_table(std::uint8_t major, std::uint8_t minor,
                                 std::array<std::uint16_t, 4> vpred,
                                 const std::vector<std::uint16_t>& points,
                                 std::optional<std::uint16_t> split = std::nullopt) {
  Bytes t{major, minor};
  auto u16 = [&](std::uint16_t x) {
    t.push_back(std::uint8_t(x));
    t.push_back(std::uint8_t(x >> 8));
  };
  for (auto p : vpred) u16(p);
  if (major == 0x44) {
    u16(std::uint16_t(points.size()));
    for (auto p : points) u16(p);
  }
  if (split) {
    if (t.size() < 564) t.resize(564, 0);
    t[562] = std::uint8_t(*split);
    t[563] = std::uint8_t(*split >> 8);
  }
  return t;
}

// Samples as a little-endian bit stream (each next byte above the bits held), `stride` bytes a row.
inline Bytes pack_lsb(const std::vector<std::uint16_t>& samples, std::uint32_t width, std::uint32_t bits,
                      std::size_t stride) {
  Bytes out;
  for (std::size_t r = 0; r * width < samples.size(); ++r) {
    Bytes row;
    std::uint64_t acc = 0;
    std::uint32_t held = 0;
    for (std::uint32_t c = 0; c < width; ++c) {
      acc |= std::uint64_t(samples[r * width + c]) << held;
      held += bits;
      while (held >= 8) {
        row.push_back(std::uint8_t(acc));
        acc >>= 8;
        held -= 8;
      }
    }
    if (held) row.push_back(std::uint8_t(acc));
    row.resize(stride, 0);
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

// Samples as one most-significant-bit-first stream, rows `stride` bytes apart (0: no padding).
inline Bytes pack_msb(const std::vector<std::uint16_t>& samples, std::uint32_t width, std::uint32_t bits,
                      std::size_t stride = 0) {
  Bytes out;
  for (std::size_t r = 0; r * width < samples.size(); ++r) {
    BitWriter w;
    for (std::uint32_t c = 0; c < width; ++c) w.put(samples[r * width + c], bits);
    w.flush();
    if (stride) w.bytes.resize(stride, 0);
    out.insert(out.end(), w.bytes.begin(), w.bytes.end());
  }
  return out;
}

// A Nikon maker note ("Nikon" header, embedded little-endian TIFF) holding the tags.
inline Bytes maker_note(const std::map<std::uint16_t, TiffValue>& tags) {
  Bytes note{'N', 'i', 'k', 'o', 'n', 0, 0x02, 0x10, 0, 0};
  const Bytes dir = note_directory(std::string_view("II*\0\x08\0\0\0", 8), tags);
  note.insert(note.end(), dir.begin(), dir.end());
  return note;
}

struct File {
  std::uint32_t width = 16, height = 16;
  std::uint16_t bits = 12;
  std::uint16_t compression = 34713;
  std::uint16_t samples_per_pixel = 1;
  std::vector<Bytes> strips;  // one strip of all rows when there is one
  std::string model = "NIKON D4";
  std::map<std::uint16_t, TiffValue> note;      // no maker note when empty
  std::map<std::uint16_t, TiffValue> raw_tags;  // more tags of the raw directory
  std::map<std::uint16_t, TiffValue> ifd0_tags;
  bool single_directory = false;  // the NRW form: the raw image in IFD0, nothing else
};

inline Bytes write_file(const File& f) {
  IfdBuilder raw;
  raw.set(256, longs({f.width})).set(257, longs({f.height}));
  raw.set(258, shorts(std::vector<std::uint16_t>(f.samples_per_pixel, f.bits)));
  raw.set(259, shorts({f.compression})).set(262, shorts({32803}));
  raw.set(277, shorts({f.samples_per_pixel}));
  const std::uint32_t rows = f.strips.size() <= 1 ? f.height : (f.height + std::uint32_t(f.strips.size()) - 1) /
                                                                   std::uint32_t(f.strips.size());
  raw.image_data = tovira_tiff::writer::ImageData{tovira_tiff::writer::ImageData::Strips{rows, f.strips}};
  for (const auto& [tag, value] : f.raw_tags) raw.set(tag, value);
  if (f.single_directory) {
    raw.set(271, ascii("NIKON CORPORATION")).set(272, ascii(f.model));
    for (const auto& [tag, value] : f.ifd0_tags) raw.set(tag, value);
    return write({raw});
  }
  IfdBuilder ifd0;
  ifd0.set(271, ascii("NIKON CORPORATION")).set(272, ascii(f.model));
  for (const auto& [tag, value] : f.ifd0_tags) ifd0.set(tag, value);
  ifd0.sub_ifds.push_back(std::move(raw));
  IfdBuilder exif;
  exif.set(36864, undefined({'0', '2', '3', '0'}));
  if (!f.note.empty()) exif.set(37500, undefined(maker_note(f.note)));
  ifd0.children[34665] = std::move(exif);
  return write({ifd0});
}

}  // namespace raw_test::nef
