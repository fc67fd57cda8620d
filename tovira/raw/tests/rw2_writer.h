// Test-side Panasonic RW2 fixtures: encoders of the three packed block kinds (plain bit fields,
// the 14-pixel delta code, the wide-or-narrow delta code), the 16 KiB chunk rotation, the
// Huffman-coded strips of raw format 8, and an RW2 file writer (a TIFF stream with the maker magic
// patched in) that places the raw data and the strips and points IFD0 at them.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tovira/raw/tests/dng_writer.h"

namespace rw2_test {

using raw_test::Bytes;
using U16s = std::vector<std::uint16_t>;
using U128 = unsigned __int128;

inline void store_block(Bytes& out, U128 v) {
  for (int k = 0; k < 16; ++k) out.push_back(std::uint8_t(v >> (8 * k)));
}

// Blocks of 128 / bits samples, sample k at bit k x bits; `top` fills the bits above them.
inline Bytes encode_plain(const U16s& s, unsigned bits, std::uint8_t top = 0) {
  const std::size_t per = 128 / bits;
  Bytes out;
  for (std::size_t b = 0; b < s.size(); b += per) {
    U128 v = per * bits < 128 ? U128(top) << (per * bits) : 0;
    for (std::size_t k = 0; k < per && b + k < s.size(); ++k) v |= U128(s[b + k]) << (k * bits);
    store_block(out, v);
  }
  return out;
}

// Stores every whole 16 KiB chunk so that reading it from byte 8,184 on gives the data in order.
inline Bytes rotate_chunks(const Bytes& logical) {
  Bytes stored = logical;
  for (std::size_t c = 0; c + 16384 <= logical.size(); c += 16384)
    for (std::size_t j = 0; j < 16384; ++j) stored[c + (j + 8184) % 16384] = logical[c + j];
  return stored;
}

// A 128-bit block written from its top bit downwards.
struct TopDown {
  U128 v = 0;
  int e = 128;
  void put(int n, std::uint32_t value) {
    e -= n;
    if (e < 0) throw std::runtime_error("block overflow");
    v |= U128(value & ((1u << n) - 1)) << e;
  }
};

struct Step {
  std::int64_t m;
  bool plain;
};
inline Step step_of(std::uint32_t sel) { return sel == 3 ? Step{16, true} : Step{std::int64_t{1} << sel, false}; }
inline std::int64_t apply(std::int64_t pred, std::int64_t v, Step s, int d) {
  const std::int64_t half = std::int64_t{1} << (d - 1);
  if (v == 0) return pred;
  if (s.plain || pred < s.m * half) return (pred & (s.m - 1)) + s.m * v;
  return pred + s.m * (v - half);
}
// The field value (0 for "unchanged") that turns pred into target, or none.
inline std::optional<std::uint32_t> field_for(std::int64_t pred, std::int64_t target, Step s, int d) {
  if (target == pred) return 0;
  for (std::uint32_t v = 1; v < (1u << d); ++v)
    if (apply(pred, v, s, d) == target) return v;
  return std::nullopt;
}

// Split blocks: two base samples of 12 (or 14, wide) bits, then groups of a selector and three
// 8-bit (10-bit) fields; the first selector that reaches all three targets is used.
inline Bytes encode_split(const U16s& s, bool wide) {
  const int f = wide ? 14 : 12, d = wide ? 10 : 8, groups = wide ? 3 : 4;
  const std::size_t per = wide ? 11 : 14;
  Bytes out;
  for (std::size_t b = 0; b < s.size(); b += per) {
    const auto px = [&](std::size_t i) -> std::int64_t { return b + i < s.size() ? s[b + i] : 0; };
    TopDown t;
    std::int64_t pred[2] = {px(0), px(1)};
    t.put(f, std::uint32_t(pred[0]));
    t.put(f, std::uint32_t(pred[1]));
    for (int g = 0; g < groups; ++g) {
      bool done = false;
      for (std::uint32_t sel = 0; sel < 4 && !done; ++sel) {
        std::int64_t trial[2] = {pred[0], pred[1]};
        std::array<std::uint32_t, 3> fields{};
        bool ok = true;
        for (int k = 0; k < 3 && ok; ++k) {
          const std::size_t i = std::size_t(2 + 3 * g + k);
          const auto v = field_for(trial[i % 2], px(i), step_of(sel), d);
          if (!v) ok = false;
          else {
            fields[std::size_t(k)] = *v;
            trial[i % 2] = apply(trial[i % 2], *v, step_of(sel), d);
          }
        }
        if (!ok) continue;
        t.put(2, sel);
        for (auto v : fields) t.put(d, v);
        pred[0] = trial[0];
        pred[1] = trial[1];
        done = true;
      }
      if (!done) throw std::runtime_error("split block cannot reach its samples");
    }
    store_block(out, t.v);
  }
  return out;
}

// Classic blocks of 14 pixels: the first non-zero sample of each column parity as 8 + 4 bits,
// later ones as 8-bit fields under the selectors before pixels 2, 5, 8 and 11. Samples must be
// 0 or at least 16 where they open their parity.
inline Bytes encode_classic(const U16s& s) {
  Bytes out;
  for (std::size_t b = 0; b < s.size(); b += 14) {
    const auto px = [&](std::size_t i) -> std::int64_t { return b + i < s.size() ? s[b + i] : 0; };
    TopDown t;
    std::int64_t pred[2] = {0, 0};
    bool mark[2] = {false, false};
    Step step{1, false};
    // One pixel under the current step: the fields it writes, or none.
    const auto encode_pixel = [&](std::size_t i, std::int64_t (&p)[2], bool (&mk)[2], Step st,
                                  std::vector<std::pair<int, std::uint32_t>>& fields) {
      const std::size_t j = i % 2;
      const std::int64_t target = px(i);
      if (mk[j]) {
        const auto v = field_for(p[j], target, st, 8);
        if (!v) return false;
        fields.push_back({8, *v});
        p[j] = apply(p[j], *v, st, 8);
        return true;
      }
      if (target == 0 && i <= 11) {
        fields.push_back({8, 0});
        return true;
      }
      const std::uint32_t v = std::uint32_t(target >> 4);
      if (v > 255 || (v == 0 && i <= 11)) return false;
      fields.push_back({8, v});
      fields.push_back({4, std::uint32_t(target & 15)});
      p[j] = target;
      mk[j] = v != 0;
      return true;
    };
    for (std::size_t i = 0; i < 14;) {
      if (i % 3 == 2) {
        bool done = false;
        for (std::uint32_t sel = 0; sel < 4 && !done; ++sel) {
          std::int64_t p[2] = {pred[0], pred[1]};
          bool mk[2] = {mark[0], mark[1]};
          std::vector<std::pair<int, std::uint32_t>> fields;
          bool ok = true;
          for (std::size_t k = i; k < std::min<std::size_t>(i + 3, 14) && ok; ++k)
            ok = encode_pixel(k, p, mk, step_of(sel), fields);
          if (!ok) continue;
          t.put(2, sel);
          for (auto [n, v] : fields) t.put(n, v);
          pred[0] = p[0], pred[1] = p[1], mark[0] = mk[0], mark[1] = mk[1];
          step = step_of(sel);
          done = true;
        }
        if (!done) throw std::runtime_error("classic block cannot reach its samples");
        i += 3;
      } else {
        std::vector<std::pair<int, std::uint32_t>> fields;
        if (!encode_pixel(i, pred, mark, step, fields)) throw std::runtime_error("classic pixel");
        for (auto [n, v] : fields) t.put(n, v);
        ++i;
      }
    }
    store_block(out, t.v);
  }
  return out;
}

// The format-8 code table: (length, code) for categories 0 to 16.
using CodePairs = std::array<std::pair<std::uint16_t, std::uint16_t>, 17>;
inline CodePairs five_bit_codes() {
  CodePairs c{};
  for (std::uint16_t s = 0; s < 17; ++s) c[s] = {5, s};
  return c;
}

struct EncodedStrip {
  Bytes bytes;
  std::uint64_t bits = 0;
};

// A w x h strip of samples in 2 x 2 groups with four predictors (each row pair starting from its
// first group in the row pair above), written most significant bit first, then every byte's bits
// reversed. Positions outside the strip repeat their predictor.
inline EncodedStrip encode_format8(const U16s& s, std::size_t w, std::size_t h, const CodePairs& codes) {
  std::vector<bool> bits;
  const auto put = [&](std::uint32_t v, int n) {
    for (int k = n - 1; k >= 0; --k) bits.push_back(v >> k & 1);
  };
  std::int64_t p[4] = {0, 0, 0, 0}, saved[4] = {0, 0, 0, 0};
  for (std::size_t r = 0; r < (h + 1) / 2; ++r) {
    std::copy_n(saved, 4, p);
    for (std::size_t q = 0; q < (w + 1) / 2; ++q) {
      for (int i = 0; i < 4; ++i) {
        const std::size_t row = 2 * r + std::size_t(i % 2), col = 2 * q + std::size_t(i / 2);
        const std::int64_t target = row < h && col < w ? s[row * w + col] : p[i];
        const std::int64_t d = target - p[i];
        int cat = 0;
        for (std::int64_t a = d < 0 ? -d : d; a; a >>= 1) ++cat;
        put(codes[std::size_t(cat)].second, codes[std::size_t(cat)].first);
        if (cat) put(std::uint32_t(d < 0 ? d + (std::int64_t{1} << cat) - 1 : d), cat);
        p[i] = target;
      }
      if (q == 0) std::copy_n(p, 4, saved);
    }
  }
  EncodedStrip out;
  out.bits = bits.size();
  for (std::size_t i = 0; i < bits.size(); i += 8) {
    std::uint8_t byte = 0;
    for (std::size_t k = 0; k < 8 && i + k < bits.size(); ++k) byte |= std::uint8_t(bits[i + k] << k);
    out.bytes.push_back(byte);
  }
  return out;
}

inline raw_test::TiffValue wide_list(const std::vector<std::uint64_t>& values) {
  std::vector<std::uint16_t> v{std::uint16_t(values.size())};
  for (auto x : values) v.insert(v.end(), {std::uint16_t(x), std::uint16_t(x >> 16)});
  return raw_test::shorts(std::move(v));
}
inline raw_test::TiffValue narrow_list(const std::vector<std::uint16_t>& values) {
  std::vector<std::uint16_t> v{std::uint16_t(values.size())};
  v.insert(v.end(), values.begin(), values.end());
  return raw_test::shorts(std::move(v));
}
inline raw_test::TiffValue code_table_tag(const CodePairs& codes) {
  std::vector<std::uint16_t> v{17};
  for (auto [l, c] : codes) v.insert(v.end(), {l, c});
  return raw_test::shorts(std::move(v));
}

struct Strip8 {
  Bytes bytes;
  std::uint64_t bits = 0;
  std::uint16_t left = 0, top = 0, width = 0, height = 0;
};

// Image samples (width x height) cut into a grid of strips, each encoded with the codes.
inline std::vector<Strip8> format8_strips(const U16s& image, std::uint16_t width, std::uint16_t height,
                                          std::uint16_t columns, std::uint16_t rows,
                                          const CodePairs& codes = five_bit_codes()) {
  std::vector<Strip8> strips;
  for (std::uint16_t ty = 0; ty < rows; ++ty)
    for (std::uint16_t tx = 0; tx < columns; ++tx) {
      Strip8 s;
      s.left = std::uint16_t(width * tx / columns);
      s.top = std::uint16_t(height * ty / rows);
      s.width = std::uint16_t(width * (tx + 1) / columns - s.left);
      s.height = std::uint16_t(height * (ty + 1) / rows - s.top);
      U16s part;
      for (std::size_t y = 0; y < s.height; ++y)
        for (std::size_t x = 0; x < s.width; ++x) part.push_back(image[(s.top + y) * width + s.left + x]);
      auto enc = encode_format8(part, s.width, s.height, codes);
      s.bytes = std::move(enc.bytes);
      s.bits = enc.bits;
      strips.push_back(std::move(s));
    }
  return strips;
}

// An RW2 file: IFD0 with the sensor size, bit depth, raw format or compression, tag 280 pointing
// at `data` (appended after the directories), the format-8 lists of `strips` (their offsets
// patched in once the strips are appended) and any further tags.
struct Rw2File {
  std::uint32_t width = 20, height = 4;
  std::optional<std::uint16_t> bits = 12;
  std::optional<std::uint16_t> raw_format = 2;
  std::optional<std::uint16_t> compression;
  Bytes data;
  bool data_offset = true;
  std::vector<Strip8> strips;
  CodePairs codes = five_bit_codes();
  std::map<std::uint16_t, raw_test::TiffValue> tags;

  Bytes write() const {
    raw_test::IfdBuilder ifd0;
    ifd0.set(2, raw_test::shorts({std::uint16_t(width)})).set(3, raw_test::shorts({std::uint16_t(height)}));
    if (bits) ifd0.set(0x0A, raw_test::shorts({*bits}));
    if (raw_format) ifd0.set(0x2D, raw_test::shorts({*raw_format}));
    if (compression) ifd0.set(0x0B, raw_test::shorts({*compression}));
    ifd0.set(271, raw_test::ascii("Panasonic")).set(272, raw_test::ascii("DC-G9"));
    if (data_offset) ifd0.set(280, raw_test::longs({0}));
    if (!strips.empty()) {
      std::vector<std::uint64_t> counts;
      std::vector<std::uint16_t> origins, widths, heights;
      for (const Strip8& s : strips) {
        counts.push_back(s.bits);
        origins.insert(origins.end(), {s.left, s.top});
        widths.push_back(s.width);
        heights.push_back(s.height);
      }
      ifd0.set(0x40, code_table_tag(codes));
      ifd0.set(0x44, wide_list(std::vector<std::uint64_t>(strips.size(), 0)));
      std::vector<std::uint16_t> o{std::uint16_t(strips.size())};
      o.insert(o.end(), origins.begin(), origins.end());
      ifd0.set(0x45, raw_test::shorts(std::move(o)));
      ifd0.set(0x46, wide_list(counts));
      ifd0.set(0x47, narrow_list(widths));
      ifd0.set(0x48, narrow_list(heights));
    }
    for (const auto& [tag, value] : tags) ifd0.set(tag, value);
    Bytes file = raw_test::write({ifd0});
    auto tiff = tovira_tiff::Tiff::parse(file);
    if (!tiff) return {};
    const tovira_tiff::Ifd& parsed = tiff->ifds.front();
    if (const auto* e = parsed.entry(280); e && data_offset) {
      raw_test::put_u32_le(file, std::size_t(e->offset), std::uint32_t(file.size()));
      file.insert(file.end(), data.begin(), data.end());
    }
    const auto* offsets = parsed.entry(0x44);
    for (std::size_t k = 0; k < strips.size() && offsets; ++k) {
      const std::size_t at = std::size_t(offsets->offset) + 2 + 4 * k;
      const auto where = std::uint32_t(file.size());
      if (at + 4 <= file.size() && tags.count(0x44) == 0) raw_test::put_u32_le(file, at, where);
      file.insert(file.end(), strips[k].bytes.begin(), strips[k].bytes.end());
    }
    file[2] = 'U';
    file[3] = 0;
    return file;
  }
};

}  // namespace rw2_test
