/*
 * Parses Huffman tables and decodes Huffman-coded scans, sequential and progressive, into
 * coefficients. parse_dht() turns each table into canonical code ranges plus 9-bit lookups,
 * select_huffman_tables() binds them to the components, and HuffmanScan then decodes one block per
 * call of block(), in stream order because predictors and end-of-band runs carry over. Past a
 * marker or the end the bit readers supply zero bits and count them as phantom; consuming one sets
 * exhausted, which block() reports as an error. restart() drops the held bits and carried state
 * and moves past the next RST marker.
 */
#include <algorithm>
#include <cstring>

#include "tovira/jpeg/entropy.h"

namespace tovira_jpeg {

// One payload may hold several tables. A table replaces its slot only after it has been checked
// completely, but tables before a bad one stay stored.
Status parse_dht(Bytes payload, HuffmanSlots& dc, HuffmanSlots& ac) {
  const std::size_t n = payload.size();
  std::size_t p = 0;
  while (p < n) {
    // One byte of class and id, then sixteen counts, one for each code length.
    if (n - p < 17) return fail(Error::Format, "Huffman table too short");
    std::size_t total = 0;
    for (std::size_t i = 0; i < 16; ++i) total += payload[p + 1 + i];
    if (n - p < 17 + total) return fail(Error::Format, "Huffman table too short");

    HuffmanTable t;
    t.values.assign(payload.begin() + std::ptrdiff_t(p + 17),
                    payload.begin() + std::ptrdiff_t(p + 17 + total));
    // Codes are assigned in canonical order: they count up within a length and double when moving
    // to the next. Two codes of length 2 and one of length 3 become 00, 01 and 100; for length 3,
    // mincode is 4 and valptr is 2, so code 4 finds value 4 + 2 - 4 = 2.
    std::int64_t code = 0;
    std::int32_t index = 0;
    for (int len = 1; len <= 16; ++len) {
      const std::int32_t count = payload[p + std::size_t(len)];
      if (count > 0) {
        t.mincode[len] = std::int32_t(code);
        t.valptr[len] = index;
        t.maxcode[len] = std::int32_t(code + count - 1);
        if (code + count > (std::int64_t{1} << len))
          return fail(Error::Format, "Huffman table has too many codes");
        index += count;
        code = (code + count) * 2;
      } else {
        // No prefix is at or below -1, so lengths without codes never match.
        t.maxcode[len] = -1;
        code *= 2;
      }
    }
    // Every 9-bit pattern that begins with a short code gets that code's entry: 100 fills indices
    // 256 to 319. An entry in use is never 0, even for symbol 0, because its length is at least 1.
    for (std::uint32_t i = 0; i < 512; ++i) {
      for (int len = 1; len <= 9; ++len) {
        const std::int32_t prefix = std::int32_t(i >> (9 - len));
        if (prefix <= t.maxcode[len]) {
          const std::int64_t at = std::int64_t(prefix) + t.valptr[len] - t.mincode[len];
          if (at >= 0 && at < std::int64_t(t.values.size()))
            t.lookup[i] = std::uint16_t((len << 8) | t.values[std::size_t(at)]);
          break;
        }
      }
    }
    for (std::uint32_t i = 0; i < 512; ++i) {
      const std::uint32_t len = t.lookup[i] >> 8, rs = t.lookup[i] & 0xFF;
      const std::uint32_t size = rs & 15;
      // Symbols without magnitude bits stay 0 here and take the ordinary symbol path, which
      // handles end of block and runs of sixteen zeros.
      if (len == 0 || size == 0 || len + size > 9) continue;
      // For a 4-bit code with symbol 0x12, the two magnitude bits are (i >> 3) & 3; if they are
      // 01, the value is -2, with run 1 and 6 bits in total.
      const std::uint32_t bits = (i >> (9 - len - size)) & ((1u << size) - 1);
      const std::int32_t value = extend(bits, size);
      t.coefficient[i] =
          (std::uint32_t(value) << 16) | ((rs >> 4) << 8) | (len << 4) | (len + size);
    }
    const std::uint8_t tc = payload[p] >> 4, th = payload[p] & 15;
    if (tc > 1 || th > 3) return fail(Error::Format, "bad Huffman table id");
    (tc == 0 ? dc : ac)[th] = std::move(t);
    p += 17 + total;
  }
  return {};
}

namespace {

// The next byte of entropy-coded data at `position`: a plain byte, or 0xFF from a stuffed 0xFF 00
// (fill bytes before it skipped). At a marker, or at the end right after fill bytes, the data
// stops there for good: `byte` stays 0, `position` stays on the marker and the answer is false.
bool next_entropy_byte(Bytes data, std::uint64_t& position, std::uint32_t& byte) {
  const std::uint64_t n = data.size();
  byte = 0;
  if (position >= n) return false;
  const std::uint8_t b = data[position];
  if (b != 0xFF) {
    byte = b;
    ++position;
    return true;
  }
  std::uint64_t q = position;
  while (q + 1 < n && data[q + 1] == 0xFF) ++q;
  if (q + 1 < n && data[q + 1] == 0x00) {
    byte = 0xFF;
    position = q + 2;
    return true;
  }
  position = q;
  return false;
}

}  // namespace

// Needs count to be at most 24, or the shift would be negative. Once the data has stopped it never
// resumes, so real bits cannot land below phantom ones.
void BitReader::fetch_byte() {
  std::uint32_t byte = 0;
  const bool real = next_entropy_byte(data, position, byte);
  buffer |= byte << (24 - count);
  count += 8;
  if (!real) phantom += 8;
}

std::uint32_t BitReader::get_bits(std::uint32_t n) {
  // Apart from saving work, this avoids a shift by 32, which is undefined.
  if (n == 0) return 0;
  if (count < n)
    while (count <= 24) fetch_byte();
  // Fetching ahead past the end is harmless; only using a phantom bit counts as running out.
  if (n > count - phantom) exhausted = true;
  const std::uint32_t value = buffer >> (32 - n);
  buffer <<= n;
  count -= n;
  phantom = std::min(phantom, count);
  return value;
}

// Held bytes can be dropped because reading never passes a marker. If no RST is found, the
// position rests where no more data can be read, so the next bits consumed set exhausted.
void BitReader::restart() {
  skip_to_restart(data, position);
  buffer = 0;
  count = 0;
  phantom = 0;
  exhausted = false;
}

void WideBitReader::refill() {
  const std::uint64_t n = data.size();
  while (count <= 56) {
    if (position + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, data.data() + position, 8);
      // No byte of the eight is 0xFF: they are all plain data.
      const std::uint64_t inverted = ~word;
      // The usual test for a zero byte in a word, applied to the inverted word, where 0xFF has
      // become 0. At a marker it fails, so real bytes are never added after phantom bits.
      const bool plain =
          ((inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull) == 0;
      if (plain) {
        // Takes only the whole bytes that fit. With 13 bits held, that is 6 bytes; the 3 spare low
        // bits belong to a seventh byte and are cleared, because they will be loaded again with
        // it, and count becomes 61.
        const std::uint64_t bytes = (64 - count) / 8;
        const std::uint64_t fresh = __builtin_bswap64(word) >> count;
        const std::uint32_t spare = 64 - count - std::uint32_t(bytes) * 8;
        buffer |= (fresh >> spare) << spare;
        count += std::uint32_t(bytes) * 8;
        position += bytes;
        return;
      }
    }
    std::uint32_t byte = 0;
    const bool real = next_entropy_byte(data, position, byte);
    buffer |= std::uint64_t(byte) << (56 - count);
    count += 8;
    if (!real) phantom += 8;
  }
}

// Starts again from the first bit of the code. The caller must hold 16 bits already, since take()
// does not refill. A result of -1 means that no code matched or that its index lies outside the
// values.
int WideBitReader::decode_long(const HuffmanTable& table) {
  std::int32_t code = 0;
  for (int len = 1; len <= 16; ++len) {
    code = code * 2 + std::int32_t(take(1));
    if (code <= table.maxcode[len]) {
      const std::int64_t at = std::int64_t(code) + table.valptr[len] - table.mincode[len];
      if (at < 0 || at >= std::int64_t(table.values.size())) return -1;
      return table.values[std::size_t(at)];
    }
  }
  return -1;
}

void WideBitReader::restart() {
  skip_to_restart(data, position);
  buffer = 0;
  count = 0;
  phantom = 0;
  exhausted = false;
}

Result<std::uint8_t> decode_huffman(const HuffmanTable& table, BitReader& r) {
  // The lookup needs 9 bits. Three bytes on top of 1 to 8 bits still fit the 32-bit buffer; an
  // empty one takes four.
  if (r.count <= 8) {
    const int bytes = r.count == 0 ? 4 : 3;
    for (int i = 0; i < bytes; ++i) r.fetch_byte();
  }
  const std::uint16_t entry = table.lookup[r.buffer >> 23];
  if (entry != 0) {
    r.get_bits(entry >> 8);
    return std::uint8_t(entry & 0xFF);
  }
  std::int32_t code = 0;
  for (int len = 1; len <= 16; ++len) {
    code = code * 2 + std::int32_t(r.get_bits(1));
    if (code <= table.maxcode[len]) {
      const std::int64_t at = std::int64_t(code) + table.valptr[len] - table.mincode[len];
      if (at < 0 || at >= std::int64_t(table.values.size())) break;
      return table.values[std::size_t(at)];
    }
  }
  return fail(Error::Format, "bad Huffman code");
}

// A leading 0 bit marks a negative value. For s = 3, bits 101 give 5 and bits 010 give 2 - 8 + 1 =
// -5.
std::int32_t extend(std::uint32_t bits, std::uint32_t s) {
  if (s == 0) return 0;
  if (bits >= (1u << (s - 1))) return std::int32_t(bits);
  return std::int32_t(bits) - (std::int32_t(1) << s) + 1;
}

// Sequential scans need both tables of each component, progressive scans only the DC or the AC
// one. The result points into the slots, so they must outlive the scan and must not be redefined
// while it is being decoded.
Result<ScanTables> select_huffman_tables(const ScanHeader& scan, bool progressive,
                                         const HuffmanSlots& dc, const HuffmanSlots& ac) {
  ScanTables t;
  const bool ac_only = progressive && scan.ss > 0;
  for (std::size_t i = 0; i < scan.components.size(); ++i) {
    const ScanComponent& c = scan.components[i];
    if (ac_only) {
      if (!ac[c.ac_table]) return fail(Error::Format, "scan uses an undefined AC Huffman table");
      t.ac[i] = &*ac[c.ac_table];
      continue;
    }
    if (!dc[c.dc_table]) return fail(Error::Format, "scan uses an undefined DC Huffman table");
    t.dc[i] = &*dc[c.dc_table];
    if (!progressive) {
      if (!ac[c.ac_table]) return fail(Error::Format, "scan uses an undefined AC Huffman table");
      t.ac[i] = &*ac[c.ac_table];
    }
  }
  return t;
}

HuffmanScan::HuffmanScan(Bytes data, const ScanTables& t, const ScanHeader& scan,
                         bool progressive)
    : tables(t), ss(scan.ss), se(scan.se), al(scan.al) {
  reader.data = data;
  if (progressive) mode = scan.ss == 0 ? (scan.ah == 0 ? 1 : 2) : (scan.ah == 0 ? 3 : 4);
}

void HuffmanScan::restart() {
  reader.restart();
  predictors = {};
  eobrun = 0;
}

namespace {
constexpr const char* kDataEnded = "entropy-coded data ends before the scan does";

std::int32_t shifted(std::int32_t v, std::uint8_t al) {
  return std::int32_t(std::uint32_t(v) << al);
}
}  // namespace

// Decodes the DC difference, then AC runs and values until an end of block or index 63. Zero
// coefficients are not written, so the block must arrive zeroed. Every way out goes through
// store(), or the reader would lose the bits consumed here.
Status HuffmanScan::sequential(std::size_t position, std::int32_t* coef) {
  // The reader's state lives in locals for the block, so that it stays in registers; it goes back
  // to the reader around the out-of-line slow paths and at the end. The steps are the reader's own.
  WideBitReader& r = reader;
  const std::uint8_t* const data = r.data.data();
  const std::uint64_t size = r.data.size();
  std::uint64_t at = r.position, buffer = r.buffer;
  std::uint32_t count = r.count, phantom = r.phantom;
  bool exhausted = r.exhausted;
  const auto store = [&] {
    r.position = at;
    r.buffer = buffer;
    r.count = count;
    r.phantom = phantom;
    r.exhausted = exhausted;
  };
  const auto load = [&] {
    at = r.position;
    buffer = r.buffer;
    count = r.count;
    phantom = r.phantom;
    exhausted = r.exhausted;
  };
  // WideBitReader::refill when fewer than 32 bits are held, its eight-plain-bytes step inline.
  const auto top_up = [&] {
    if (count >= 32) return;
    if (at + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, data + at, 8);
      const std::uint64_t inverted = ~word;
      if (((inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull) == 0) {
        const std::uint64_t bytes = (64 - count) / 8;
        const std::uint64_t fresh = __builtin_bswap64(word) >> count;
        const std::uint32_t spare = 64 - count - std::uint32_t(bytes) * 8;
        buffer |= (fresh >> spare) << spare;
        count += std::uint32_t(bytes) * 8;
        at += bytes;
        return;
      }
    }
    store();
    r.refill();
    load();
  };
  const auto consume = [&](std::uint32_t n) {
    if (n > count - phantom) exhausted = true;
    buffer <<= n;
    count -= n;
    phantom = std::min(phantom, count);
  };
  // n from 1 to 16, with at least n bits held.
  const auto take = [&](std::uint32_t n) {
    const auto value = std::uint32_t(buffer >> (64 - n));
    consume(n);
    return value;
  };
  const auto symbol = [&](const HuffmanTable& table) {
    const std::uint16_t entry = table.lookup[buffer >> 55];
    if (entry == 0) {
      // decode_long() works on the reader itself, so the locals go out before it and come back
      // after it; otherwise its bits would be read twice.
      store();
      const int s = r.decode_long(table);
      load();
      return s;
    }
    consume(entry >> 8);
    return int(entry & 0xFF);
  };
  // extend() without a branch, s from 1 to 15.
  const auto signed_value = [](std::uint32_t bits, std::uint32_t s) {
    // The shift gives an all-ones mask when the leading bit is 0, which adds 1 - 2^s. For s = 3
    // and bits 010, 2 - 4 is negative, so the result is 2 - 7 = -5.
    const std::int32_t v = std::int32_t(bits);
    return v + (((v - (std::int32_t(1) << (s - 1))) >> 31) & (1 - (std::int32_t(1) << s)));
  };

  top_up();
  const int t = symbol(*tables.dc[position]);
  if (t < 0) {
    store();
    return fail(Error::Format, "bad Huffman code");
  }
  if (t > 15) {
    store();
    return fail(Error::Format, "bad DC difference category");
  }
  // A symbol takes at most 16 of the 32 or more bits a top-up leaves, its magnitude at most 15.
  top_up();
  const std::int32_t diff = t == 0 ? 0 : signed_value(take(std::uint32_t(t)), std::uint32_t(t));
  predictors[position] = std::int32_t(std::uint32_t(predictors[position]) + std::uint32_t(diff));
  coef[0] = predictors[position];
  const HuffmanTable& ac = *tables.ac[position];
  std::uint32_t k = 1;
  while (k <= 63) {
    top_up();
    // A short code with its magnitude bits: one lookup gives the run and the value.
    if (const std::uint32_t fast = ac.coefficient[buffer >> 55]; fast != 0) {
      k += (fast >> 8) & 15;
      if (k > 63) {
        // Only the code is consumed, not its magnitude bits, which leaves the reader where the
        // slower path below would leave it.
        consume((fast >> 4) & 15);
        store();
        return fail(Error::Format, "AC coefficient past the end of the block");
      }
      consume(fast & 15);
      // The value sits in the upper half, and the signed shift brings its sign along.
      coef[k] = std::int32_t(fast) >> 16;
      ++k;
      continue;
    }
    const int rs = symbol(ac);
    if (rs < 0) {
      store();
      return fail(Error::Format, "bad Huffman code");
    }
    const std::uint32_t run = std::uint32_t(rs) >> 4, size_bits = std::uint32_t(rs) & 15;
    if (size_bits > 0) {
      k += run;
      if (k > 63) {
        store();
        return fail(Error::Format, "AC coefficient past the end of the block");
      }
      coef[k] = signed_value(take(size_bits), size_bits);
      ++k;
    } else if (rs == 0xF0) {
      // Sixteen zeros without a value. Going past 63 this way simply ends the loop.
      k += 16;
    } else {
      break;
    }
  }
  store();
  // One check per block is enough: each pass of the loop raises k or leaves, so it ends even on
  // phantom zero bits.
  if (exhausted) return fail(Error::Format, kDataEnded);
  return {};
}

Result<std::uint8_t> HuffmanScan::decode(const HuffmanTable& table) {
  const int symbol = reader.decode(table);
  if (symbol < 0) return fail(Error::Format, "bad Huffman code");
  return std::uint8_t(symbol);
}

// Adds one bit plane to a band. Coefficients that are already nonzero get a correction bit as they
// are passed, and zero ones may become plus or minus 1 << al. It uses AC table 0, that of the
// scan's first component.
Status HuffmanScan::ac_refine(std::int32_t* coef) {
  const std::int32_t p1 = std::int32_t(1) << al, m1 = -p1;
  // A correction bit grows a coefficient with history once per bit plane.
  auto refine = [&](std::int32_t& c) {
    if (reader.get(1)) {
      const std::int64_t magnitude = c < 0 ? -std::int64_t(c) : std::int64_t(c);
      if ((magnitude & p1) == 0) c += c >= 0 ? p1 : m1;
    }
  };
  std::uint64_t k = ss;
  if (eobrun == 0) {
    while (k <= se) {
      auto rs = decode(*tables.ac[0]);
      if (!rs) return std::unexpected(rs.error());
      std::uint32_t r = *rs >> 4;
      const std::uint32_t s = *rs & 15;
      std::int32_t value = 0;
      bool pending = false;
      if (s == 1) {
        // The sign bit comes before the correction bits of the coefficients passed on the way, so
        // the new value has to wait until its place is found.
        value = reader.get(1) ? p1 : m1;
        pending = true;
      } else if (s == 0) {
        if (r < 15) {
          // This count includes the current block, whose remaining coefficients are refined below
          // before the count drops by one. With r = 2 and extra bits 3, the run covers 7 blocks.
          eobrun = (std::uint64_t{1} << r) + reader.get(r);
          break;
        }
      } else {
        return fail(Error::Format, "bad AC refinement category");
      }
      bool reached = false;
      // Only zero coefficients use up the run. With r = 2 and values 0, 5, 0, 0, the walk skips
      // two zeros, refines the 5 in between and puts the new value on the last zero.
      while (k <= se) {
        std::int32_t& c = coef[k];
        if (c != 0) {
          refine(c);
        } else {
          if (r == 0) {
            if (pending) c = value;
            ++k;
            reached = true;
            break;
          }
          --r;
        }
        ++k;
      }
      // A run of sixteen zeros may reach the end of the band without error, but a new value that
      // found no place may not.
      if (!reached) {
        if (pending) return fail(Error::Format, "AC refinement past the band");
        break;
      }
    }
  }
  if (eobrun > 0) {
    // In an end-of-band run no new coefficients appear, yet the nonzero ones still have a
    // correction bit each.
    for (; k <= se; ++k)
      if (coef[k] != 0) refine(coef[k]);
    --eobrun;
  }
  return {};
}

Status HuffmanScan::block(std::size_t position, std::int32_t* coef) {
  switch (mode) {
    case 0:
      return sequential(position, coef);
    case 1: {
      auto t = decode(*tables.dc[position]);
      if (!t) return std::unexpected(t.error());
      if (*t > 15) return fail(Error::Format, "bad DC difference category");
      const std::int32_t diff = extend(reader.get(*t), *t);
      predictors[position] =
          std::int32_t(std::uint32_t(predictors[position]) + std::uint32_t(diff));
      coef[0] = shifted(predictors[position], al);
      break;
    }
    case 2:
      // The bit was left clear by the shift in the first pass, so OR also works for negative
      // values: -6 becomes -5 with al = 0.
      if (reader.get(1)) coef[0] |= std::int32_t(1) << al;
      break;
    case 3:
      // Blocks covered by an end-of-band run take no bits at all.
      if (eobrun > 0) {
        --eobrun;
        break;
      }
      for (std::uint64_t k = ss; k <= se;) {
        auto rs = decode(*tables.ac[0]);
        if (!rs) return std::unexpected(rs.error());
        const std::uint32_t r = *rs >> 4, s = *rs & 15;
        if (s > 0) {
          k += r;
          if (k > se) return fail(Error::Format, "AC coefficient past the end of the band");
          coef[k] = shifted(extend(reader.get(s), s), al);
          ++k;
        } else if (r < 15) {
          // One less than in ac_refine(), because the current block is already finished: r = 2 and
          // extra bits 3 leave 6 further blocks.
          eobrun = (std::uint64_t{1} << r) - 1 + reader.get(r);
          break;
        } else {
          k += 16;
        }
      }
      break;
    default:
      if (auto ok = ac_refine(coef); !ok) return ok;
      break;
  }
  // Sequential blocks have returned above with their own check.
  if (reader.exhausted) return fail(Error::Format, kDataEnded);
  return {};
}

bool skip_to_restart(Bytes data, std::uint64_t& position) {
  const std::uint64_t n = data.size();
  std::uint64_t p = position;
  while (p < n) {
    if (data[p] != 0xFF) {
      ++p;
      continue;
    }
    if (p + 1 >= n) break;
    const std::uint8_t m = data[p + 1];
    if (m == 0x00) {
      p += 2;
    } else if (m == 0xFF) {
      // Moves by one only, since the second 0xFF may itself begin the marker, as in FF FF D3.
      p += 1;
    } else if (m >= 0xD0 && m <= 0xD7) {
      // Accepts whichever of the eight RST markers comes next, without comparing its number with
      // an expected one.
      position = p + 2;
      return true;
    } else {
      break;
    }
  }
  position = p;
  return false;
}

}  // namespace tovira_jpeg
