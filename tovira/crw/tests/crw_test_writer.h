// Test-side Canon CRW files: CIFF record heaps written from record lists, and the Huffman-coded
// sensor stream (with the low-bits plane of 12-bit files) encoded from target sample values with
// the reader's table sets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tovira/crw/crw.h"

namespace crw_fixture {

using Bytes = std::vector<std::uint8_t>;

inline void put(Bytes& b, std::uint64_t v, int n, bool big_endian) {
  for (int i = 0; i < n; ++i) b.push_back(std::uint8_t(v >> (8 * (big_endian ? n - 1 - i : i))));
}

inline Bytes u16s(const std::vector<std::uint16_t>& values, bool big_endian = false) {
  Bytes b;
  for (const std::uint16_t v : values) put(b, v, 2, big_endian);
  return b;
}

// A data record, or a sub-heap of records.
struct Record {
  std::uint16_t type = 0;
  Bytes data;
  std::vector<Record> heap;
};

// A heap: the records' data one after another, then the table, then the table's offset.
inline Bytes heap_bytes(const std::vector<Record>& records, bool big_endian) {
  Bytes out;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> places;
  for (const Record& r : records) {
    const Bytes data = r.heap.empty() ? r.data : heap_bytes(r.heap, big_endian);
    places.push_back({out.size(), data.size()});
    out.insert(out.end(), data.begin(), data.end());
    if (out.size() % 2) out.push_back(0);
  }
  const std::uint64_t table = out.size();
  put(out, records.size(), 2, big_endian);
  for (std::size_t k = 0; k < records.size(); ++k) {
    put(out, records[k].type, 2, big_endian);
    put(out, places[k].second, 4, big_endian);
    put(out, places[k].first, 4, big_endian);
  }
  put(out, table, 4, big_endian);
  return out;
}

inline Bytes write_crw(const std::vector<Record>& root, bool big_endian = false) {
  Bytes out = {big_endian ? std::uint8_t('M') : std::uint8_t('I'), big_endian ? std::uint8_t('M') : std::uint8_t('I')};
  put(out, 26, 4, big_endian);
  for (const char c : std::string("HEAPCCDR")) out.push_back(std::uint8_t(c));
  out.resize(26, 0);
  const Bytes heap = heap_bytes(root, big_endian);
  out.insert(out.end(), heap.begin(), heap.end());
  return out;
}

struct BitWriter {
  Bytes out;
  std::uint32_t acc = 0;
  int n = 0;
  void bits(std::uint32_t v, int count) {
    for (int i = count - 1; i >= 0; --i) {
      acc = acc << 1 | ((v >> i) & 1);
      if (++n == 8) {
        out.push_back(std::uint8_t(acc));
        if (acc == 0xFF) out.push_back(0);
        acc = 0, n = 0;
      }
    }
  }
  void flush() {
    while (n) bits(0, 1);
  }
};

struct Code {
  std::uint32_t bits = 0;
  int length = 0;
};

// Code of each value of the table (length 0 when the value is absent).
inline std::vector<Code> codes_of(const tovira_crw::crw::TableSpec& t) {
  std::vector<Code> codes(256);
  std::uint32_t code = 0;
  std::size_t k = 0;
  for (int len = 1; len <= 16; ++len) {
    for (int i = 0; i < t.counts[len - 1]; ++i, ++k, ++code) codes[t.values[k]] = {code, len};
    code <<= 1;
  }
  return codes;
}

inline int size_of(std::int32_t d) {
  int s = 0;
  for (std::uint32_t a = std::uint32_t(d < 0 ? -d : d); a; a >>= 1) ++s;
  return s;
}

// The stream whose decode gives `values` (taken as 32-bit numbers, stored as their low 16 bits);
// with stop_at below their count the stream ends there, cut inside a code's difference bits.
inline Bytes encode_entropy(const std::vector<std::int32_t>& values, std::uint32_t width,
                            std::uint32_t table, std::size_t stop_at = SIZE_MAX) {
  const std::vector<Code> first = codes_of(tovira_crw::crw::table_spec(true, table));
  const std::vector<Code> second = codes_of(tovira_crw::crw::table_spec(false, table));
  BitWriter bw;
  std::int32_t pred[2] = {512, 512}, base = 0;
  const std::size_t n = values.size();
  auto put_code = [&](const Code& c, std::int32_t d, int size) {
    bw.bits(c.bits, c.length);
    if (size) bw.bits(std::uint32_t(d < 0 ? d + (1 << size) - 1 : d), size);
  };
  for (std::size_t start = 0; start < n; start += 64) {
    const std::size_t end = std::min(start + 64, n);
    int zeros = 0;
    for (std::size_t i = start; i < end; ++i) {
      if (i % width == 0) pred[0] = pred[1] = 512;
      if (i == stop_at) {
        // A code whose difference bits the stream no longer holds.
        const Code& c = i == start ? first[0x0A] : second[std::size_t(zeros) << 4 | 0x0A];
        bw.bits(c.bits, c.length);
        bw.flush();
        return bw.out;
      }
      const std::int32_t v = values[i];
      if (i == start) {
        const std::int32_t d = v - pred[i & 1] - base;
        base += d;
        put_code(first[std::size_t(size_of(d))], d, size_of(d));
      } else {
        const std::int32_t d = v - pred[i & 1];
        if (d == 0) {
          ++zeros;
        } else {
          for (; zeros >= 16; zeros -= 16) bw.bits(second[0xF0].bits, second[0xF0].length);
          put_code(second[std::size_t(zeros) << 4 | std::size_t(size_of(d))], d, size_of(d));
          zeros = 0;
        }
      }
      pred[i & 1] = v;
    }
    if (zeros) bw.bits(second[0].bits, second[0].length);
  }
  bw.flush();
  return bw.out;
}

struct Spec {
  std::uint32_t width = 48, height = 25;
  std::vector<std::uint16_t> sensor_info;  // empty: (0, width, height, 0, 0, 0, 0, w - 1, h - 1)
  std::uint32_t bits = 10;
  std::uint32_t table = 0;
  std::vector<std::int32_t> values;  // decoded values (the high 10 bits of 12-bit samples)
  std::vector<std::uint8_t> low;     // 12-bit: two low bits per sample
  std::size_t stop_at = SIZE_MAX;
  std::string make = "Canon", model = "Canon EOS D30";
  std::optional<std::int32_t> rotation;
  std::optional<std::uint32_t> capture_time;
  std::vector<std::uint16_t> wb_levels;  // record 0x10A9
  std::optional<std::uint16_t> wb_setting;
  bool big_endian = false;
};

inline Bytes payload_of(const Spec& s) {
  const std::size_t pixels = std::size_t(s.width) * s.height, plane = (pixels + 3) / 4;
  Bytes payload;
  if (s.bits == 12) {
    payload.assign(plane, 0);
    for (std::size_t i = 0; i < pixels && i < s.low.size(); ++i)
      payload[i / 4] |= std::uint8_t((s.low[i] & 3) << (2 * (i % 4)));
  }
  payload.resize(payload.size() + 64, 0);  // the header the DecoderTable record announces
  // A table index the reader refuses still gets a stream.
  const Bytes stream = encode_entropy(s.values, s.width, s.table < 3 ? s.table : 0, s.stop_at);
  payload.insert(payload.end(), stream.begin(), stream.end());
  return payload;
}

inline Bytes write(const Spec& s) {
  const bool be = s.big_endian;
  std::vector<std::uint16_t> info = s.sensor_info;
  if (info.empty())
    info = {0, std::uint16_t(s.width), std::uint16_t(s.height), 0, 0, 0, 0,
            std::uint16_t(s.width - 1), std::uint16_t(s.height - 1)};
  Bytes decoder;
  put(decoder, s.table, 4, be);
  put(decoder, 0, 4, be);
  put(decoder, 64, 4, be);
  put(decoder, 0, 4, be);
  Bytes names(s.make.begin(), s.make.end());
  names.push_back(0);
  names.insert(names.end(), s.model.begin(), s.model.end());
  names.push_back(0);
  std::vector<Record> image_props = {{0x1031, u16s(info, be), {}}, {0x1835, decoder, {}}};
  if (s.rotation) {
    Bytes r(12, 0);
    put(r, std::uint32_t(*s.rotation), 4, be);
    image_props.push_back({0x1810, r, {}});
  }
  if (s.capture_time) {
    Bytes t;
    put(t, *s.capture_time, 4, be);
    put(t, 0, 8, be);
    image_props.push_back({0x180E, t, {}});
  }
  std::vector<Record> exif = {{0x080A, names, {}}};
  if (!s.wb_levels.empty()) exif.push_back({0x10A9, u16s(s.wb_levels, be), {}});
  if (s.wb_setting) {
    Bytes setting(14, 0);
    put(setting, *s.wb_setting, 2, be);
    exif.push_back({0x102A, setting, {}});
  }
  image_props.push_back({0x300B, {}, exif});
  return write_crw({{0x2005, payload_of(s), {}}, {0x300A, {}, image_props}}, be);
}

// Values every difference of which is non-zero, inside [lo, lo + span).
inline std::vector<std::int32_t> varied_values(std::size_t n, std::int32_t lo, std::int32_t span,
                                               std::uint32_t seed = 5) {
  std::vector<std::int32_t> v(n);
  std::uint32_t x = seed;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = lo + std::int32_t((x >> 8) % std::uint32_t(span));
    if (i >= 2 && v[i] == v[i - 2]) v[i] = lo + (v[i] - lo + 1) % span;
    if (v[i] == 512) v[i] = 513;
  }
  return v;
}

}  // namespace crw_fixture
