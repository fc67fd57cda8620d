/*
 * The marker segments are parsed into an LjpegFrame, then one of two decoders turns the entropy
 * data into 16-bit samples. Predictor values 0 to 7 go through decode_predictive and
 * ljpeg::BitReader, 8 goes through decode_selection8 and WordReader. The header parser leaves the
 * Huffman tables, the table number of each component and entropy_start in the frame. The decoders
 * index these unchecked, so check_decodable and the size and table tests have to come first. The
 * segment readers return an empty optional on success, and the first error ends the work.
 */
#include "tovira/raw/ljpeg.h"

#include <algorithm>
#include <limits>
#include <string>

#include "base/format.h"
#include "base/memory.h"
#include "tovira/raw/diffdecode.h"

namespace tovira_raw {

namespace ljpeg {

RawResult<std::uint16_t> read_be_u16(std::span<const std::uint8_t> bytes, std::size_t offset) {
  // The offset is tested first because the subtraction is unsigned and would wrap for an offset
  // past the end.
  if (offset > bytes.size() || bytes.size() - offset < 2)
    return std::unexpected(corrupt("truncated header"));
  return std::uint16_t(bytes[offset] << 8 | bytes[offset + 1]);
}

}  // namespace ljpeg

namespace {

using ljpeg::corrupt;
using Span = std::span<const std::uint8_t>;

// 0xC3 is absent because it is the process decoded here. 0xC4, 0xC8 and 0xCC do not start a frame;
// the first is read as Huffman tables, the other two are skipped by their length.
bool is_other_sof(std::uint8_t m) {
  switch (m) {
    case 0xC0: case 0xC1: case 0xC2: case 0xC5: case 0xC6: case 0xC7:
    case 0xC9: case 0xCA: case 0xCB: case 0xCD: case 0xCE: case 0xCF:
      return true;
    default:
      return false;
  }
}

std::optional<RawError> read_sof3(Span p, LjpegFrame& frame) {
  if (p.size() < 6) return corrupt("short SOF3");
  const std::uint8_t precision = p[0];
  frame.height = std::size_t(p[1] << 8 | p[2]);
  frame.width = std::size_t(p[3] << 8 | p[4]);
  const std::size_t nf = p[5];
  if (nf < 1 || nf > 4 || p.size() < 3 * nf + 6) return corrupt("bad component count");
  for (std::size_t i = 0; i < nf; ++i) {
    const std::uint8_t id = p[6 + 3 * i], sampling = p[7 + 3 * i];
    const unsigned h = sampling >> 4, v = sampling & 0xF;
    if (h < 1 || h > 4 || v < 1 || v > 4) return corrupt("invalid sampling factors");
    frame.component_ids.push_back(id);
    frame.sampling.push_back(sampling);
  }
  if (precision < 2 || precision > 16) return corrupt("bad precision");
  frame.precision = precision;
  return std::nullopt;
}

// One segment may hold several tables back to back: a class and number byte, 16 counts of codes
// per length, then as many symbols as the counts add up to. A rest of fewer than 17 bytes is
// ignored.
std::optional<RawError> read_dht(Span p, LjpegFrame& frame) {
  std::size_t pos = 0;
  while (p.size() - pos >= 17) {
    const std::uint8_t class_number = p[pos];
    std::array<std::uint8_t, 16> counts;
    std::size_t total = 0;
    for (std::size_t i = 0; i < 16; ++i) total += counts[i] = p[pos + 1 + i];
    if (total > p.size() - pos - 17) return corrupt("truncated DHT");
    // The high nibble is the table class, so 0 to 3 are the DC tables. Others, such as 0x10 for an
    // AC table, are stepped over without being built. A number that comes again replaces the
    // earlier table.
    if (class_number <= 3) {
      auto table = ljpeg::build_huffman_table(counts, p.subspan(pos + 17, total));
      if (!table) return std::move(table).error();
      frame.tables[class_number] = std::move(*table);
    }
    pos += 17 + total;
  }
  return std::nullopt;
}

// The payload must not be empty, since p[0] is read before any size test; parse_ljpeg_headers
// refuses a segment of length 2 for that.
std::optional<RawError> read_sos(Span p, LjpegFrame& frame) {
  const std::size_t ns = p[0];
  const std::size_t nf = frame.component_ids.size();
  if (ns != nf || p.size() < 2 * ns + 4)
    return RawError::unsupported("lossless JPEG with multiple scans");
  frame.scan_tables.clear();
  for (std::size_t j = 0; j < ns; ++j) {
    const std::uint8_t selector = p[1 + 2 * j], table = p[2 + 2 * j];
    const auto it = std::find(frame.component_ids.begin(), frame.component_ids.end(), selector);
    if (it == frame.component_ids.end()) return corrupt("unknown scan component");
    // The decoders use one index for both sample position and table, so scan order must equal
    // frame order. A repeated id fails here too, because find returns its first position.
    if (std::size_t(it - frame.component_ids.begin()) != j) return corrupt("scan component order");
    if (table > 63 || !frame.tables[table >> 4]) return corrupt("missing Huffman table");
    frame.scan_tables.push_back(table >> 4);
  }
  const std::uint8_t ss = p[1 + 2 * ns];
  const std::uint8_t pt = p[3 + 2 * ns] & 0xF;
  if (ss > 8)
    return RawError::unsupported(base::format(
        "lossless JPEG scan with predictor selection value {} (T.81 defines 0 to 7, Hasselblad "
        "uses 8)",
        ss));
  // This keeps the shift precision - point_transform - 1, which gives the initial prediction, at
  // zero or more.
  if (pt >= frame.precision) return corrupt("bad point transform");
  frame.predictor = ss;
  frame.point_transform = pt;
  return std::nullopt;
}

// The checks frame_info and the decoder share.
std::optional<RawError> check_decodable(const LjpegFrame& f) {
  for (auto s : f.sampling)
    if (s != 0x11) return RawError::unsupported("lossless JPEG with subsampled components");
  // decode_selection8 writes one component in pairs of columns and applies neither restarts nor a
  // final shift. With an odd width its last pair would write past the row.
  if (f.predictor == 8 && (f.component_ids.size() != 1 || f.precision != 16 ||
                           f.point_transform != 0 || f.restart_interval != 0 || f.width == 0 ||
                           f.width % 2 != 0))
    return RawError::unsupported(base::format(
        "lossless JPEG with selection value 8 and {} components, {} bits, point transform {}, "
        "restart interval {}, width {}",
        f.component_ids.size(), f.precision, f.point_transform, f.restart_interval, f.width));
  return std::nullopt;
}

// ra is the sample to the left, rb the one above, rc the one above left. Results may leave the
// 16-bit range: formula 4 with 10, 20 and 50 gives -20. The shifts round down, so a difference of
// -3 becomes -2.
template <int P>
inline std::int32_t predict(std::int32_t ra, std::int32_t rb, std::int32_t rc) {
  if constexpr (P == 0) return 0;
  if constexpr (P == 1) return ra;
  if constexpr (P == 2) return rb;
  if constexpr (P == 3) return rc;
  if constexpr (P == 4) return ra + rb - rc;
  if constexpr (P == 5) return ra + ((rb - rc) >> 1);
  if constexpr (P == 6) return rb + ((ra - rc) >> 1);
  if constexpr (P == 7) return (ra + rb) >> 1;
}

struct RunContext {
  ljpeg::BitReader* reader;
  const DhtTable* const* tables;
  std::size_t components;
};

// Columns [begin, end) of a row after the run's first pixel, predicted by formula P.
template <int P>
std::optional<RawError> decode_run(const RunContext& cx, std::uint16_t* row,
                                   const std::uint16_t* up, std::size_t begin, std::size_t end) {
  // begin must be at least 1, since the left neighbour is read c_count samples back, and up must
  // point at the finished row above unless P is 0.
  const std::size_t c_count = cx.components;
  for (std::size_t x = begin; x < end; ++x) {
    for (std::size_t c = 0; c < c_count; ++c) {
      const std::size_t i = x * c_count + c;
      std::int32_t pred;
      if constexpr (P == 0) {
        pred = 0;
      } else {
        pred = predict<P>(row[i - c_count], up[i], up[i - c_count]);
      }
      auto diff = cx.reader->decode_diff(*cx.tables[c], false);
      if (!diff) return std::move(diff).error();
      // The cast wraps the sum modulo 65,536, as T.81 defines it: 65,530 + 10 is stored as 4.
      row[i] = std::uint16_t(pred + *diff);
    }
  }
  return std::nullopt;
}

// The rest of a first line (or of the line after a restart): predicted from the left.
std::optional<RawError> decode_run_left(const RunContext& cx, std::uint16_t* row,
                                        std::size_t begin, std::size_t end) {
  const std::size_t c_count = cx.components;
  for (std::size_t x = begin; x < end; ++x) {
    for (std::size_t c = 0; c < c_count; ++c) {
      const std::size_t i = x * c_count + c;
      auto diff = cx.reader->decode_diff(*cx.tables[c], false);
      if (!diff) return std::move(diff).error();
      row[i] = std::uint16_t(row[i - c_count] + *diff);
    }
  }
  return std::nullopt;
}

// Each row is cut into runs that end with the row or with the restart interval. The first pixel of
// a run is decoded here with its special prediction, the others in a loop compiled for the one
// predictor.
RawResult<LjpegImage> decode_predictive(Span bytes, const LjpegFrame& f, LjpegImage image) {
  const std::size_t w = f.width, h = f.height, cc = f.component_ids.size();
  const std::size_t ri = f.restart_interval;
  // Half of the range left after the point transform: 14 bits give 8,192, or 2,048 with a
  // transform of 2.
  const std::int32_t initial = std::int32_t(1) << (f.precision - f.point_transform - 1);
  std::vector<const DhtTable*> tables(cc);
  for (std::size_t c = 0; c < cc; ++c) tables[c] = &*f.tables[f.scan_tables[c]];
  ljpeg::BitReader reader(bytes.subspan(f.entropy_start));
  const RunContext cx{&reader, tables.data(), cc};
  std::uint16_t* out = image.samples.data();
  bool reset = true, first_line = true;
  std::size_t countdown = ri;

  for (std::size_t r = 0; r < h; ++r) {
    std::uint16_t* row = out + r * w * cc;
    const std::uint16_t* up = r ? row - w * cc : nullptr;
    std::size_t col = 0;
    while (col < w) {
      // The marker is sought when the next run starts, not when the interval ends, so none is
      // needed after the last pixel.
      if (ri != 0 && countdown == 0) {
        if (!reader.skip_to_restart())
          return std::unexpected(corrupt("missing restart marker"));
        reset = first_line = true;
        countdown = ri;
      }
      std::size_t end = w;
      if (ri != 0) {
        // With width 100 and interval 150, row 0 is one run that leaves 50. Row 1 is a run of 50,
        // a restart and another run of 50, which leaves 100.
        end = std::min(w, col + countdown);
        countdown -= end - col;
      }
      for (std::size_t c = 0; c < cc; ++c) {
        const std::size_t i = col * cc + c;
        std::int32_t pred;
        if (reset) {
          pred = initial;
        } else if (first_line) {
          pred = col ? row[i - cc] : (up ? up[i] : initial);
        } else if (f.predictor == 0) {
          pred = 0;
        } else if (col == 0) {
          // The first column has no left neighbour, so it takes the sample above whatever the
          // formula; in row 1, up[i - cc] would lie before the buffer.
          pred = up[i];
        } else {
          const std::int32_t ra = row[i - cc], rb = up[i], rc = up[i - cc];
          switch (f.predictor) {
            case 1: pred = predict<1>(ra, rb, rc); break;
            case 2: pred = predict<2>(ra, rb, rc); break;
            case 3: pred = predict<3>(ra, rb, rc); break;
            case 4: pred = predict<4>(ra, rb, rc); break;
            case 5: pred = predict<5>(ra, rb, rc); break;
            case 6: pred = predict<6>(ra, rb, rc); break;
            default: pred = predict<7>(ra, rb, rc); break;
          }
        }
        auto diff = reader.decode_diff(*tables[c], false);
        if (!diff) return std::unexpected(std::move(diff).error());
        row[i] = std::uint16_t(pred + *diff);
      }
      std::optional<RawError> failed;
      if (first_line) {
        failed = decode_run_left(cx, row, col + 1, end);
      } else {
        switch (f.predictor) {
          case 0: failed = decode_run<0>(cx, row, up, col + 1, end); break;
          case 1: failed = decode_run<1>(cx, row, up, col + 1, end); break;
          case 2: failed = decode_run<2>(cx, row, up, col + 1, end); break;
          case 3: failed = decode_run<3>(cx, row, up, col + 1, end); break;
          case 4: failed = decode_run<4>(cx, row, up, col + 1, end); break;
          case 5: failed = decode_run<5>(cx, row, up, col + 1, end); break;
          case 6: failed = decode_run<6>(cx, row, up, col + 1, end); break;
          default: failed = decode_run<7>(cx, row, up, col + 1, end); break;
        }
      }
      if (failed) return std::unexpected(std::move(*failed));
      reset = false;
      col = end;
    }
    first_line = false;
    // Running out of data is tested once a row, not for each sample. The slack of 512 bits equals
    // the one in the size test of decode_ljpeg_frame.
    if (reader.padding_bits > 512) return std::unexpected(corrupt("entropy data exhausted"));
  }
  // The shift waits until all rows are decoded because prediction works on the unshifted values.
  if (f.point_transform != 0)
    for (auto& s : image.samples) s = std::uint16_t(s << f.point_transform);
  return image;
}

// The reader of selection value 8: consecutive little-endian 32-bit words, each read from its
// most significant bit; no stuffing, no markers.
struct WordReader {
  // Unread bits sit at the top of buffer, held counts them, and the bits below are zero. zero_fill
  // counts the bits made up once fewer than four bytes remain.
  Span data;
  std::size_t position = 0;
  std::uint64_t buffer = 0;
  std::uint32_t held = 0;
  std::uint32_t zero_fill = 0;

  void append_word() {
    std::uint32_t word = 0;
    if (data.size() - position >= 4) {
      word = std::uint32_t(data[position]) | std::uint32_t(data[position + 1]) << 8 |
             std::uint32_t(data[position + 2]) << 16 | std::uint32_t(data[position + 3]) << 24;
      position += 4;
    } else {
      zero_fill = zero_fill > 0xFFFFFFFFu - 32 ? 0xFFFFFFFFu : zero_fill + 32;
    }
    // held must be at most 32 here, or the shift distance would wrap. With 10 bits held the word
    // moves up by 22 and lands right below them.
    buffer |= std::uint64_t(word) << (32 - held);
    held += 32;
  }
  void ensure(std::uint32_t n) {
    // Requests go up to 16 bits, so with 1 to 15 bits held one more word is enough. An empty
    // buffer gets two.
    if (held >= n) return;
    if (held == 0) append_word();
    append_word();
  }
  std::uint32_t get(std::uint32_t n) {
    ensure(n);
    // n must not be 0, as a shift by 64 is undefined; difference answers category 0 before it gets
    // here.
    const auto v = std::uint32_t(buffer >> (64 - n));
    buffer <<= n;
    held -= n;
    return v;
  }

  RawResult<std::uint32_t> decode_category(const DhtTable& table) {
    ensure(12);
    // The top 12 bits pick an entry that holds both code length and symbol. Length 0 means that 12
    // bits do not settle the code, and the search goes on with 16.
    const std::uint32_t entry = table.lookup[buffer >> 52];
    if (const std::uint32_t length = huffman::entry_code_length(entry)) {
      buffer <<= length;
      held -= length;
      return huffman::entry_symbol(entry);
    }
    ensure(16);
    const auto code = ljpeg::match_long_code(table, buffer);
    if (!code) return std::unexpected(code.error());
    buffer <<= code->length;
    held -= code->length;
    return code->symbol;
  }

  RawResult<std::int32_t> difference(std::uint32_t category) {
    if (category == 0) return 0;
    // The value is fixed, but 16 bits still follow in the stream and must be taken out, or the
    // next code would be read from the wrong place.
    if (category == 16) {
      get(16);
      return -32768;
    }
    if (category > 16) return std::unexpected(corrupt("invalid difference category"));
    const std::uint32_t v = get(category);
    // The lower half of the values is negative: in category 3, 4 to 7 stand for themselves and 0
    // to 3 become -7 to -4, so v = 2 gives -5.
    return v < (1u << (category - 1)) ? std::int32_t(v) - std::int32_t((1u << category) - 1)
                                      : std::int32_t(v);
  }
};

RawResult<LjpegImage> decode_selection8(Span bytes, const LjpegFrame& f, LjpegImage image) {
  const DhtTable& table = *f.tables[f.scan_tables[0]];
  WordReader reader{bytes.subspan(f.entropy_start)};
  const std::size_t w = f.width;
  for (std::size_t r = 0; r < f.height; ++r) {
    std::uint16_t* row = image.samples.data() + r * w;
    // Even and odd columns keep separate sums, which start at mid range in each row. 32 bits are
    // enough: 32,767 pairs with steps of up to 32,768 stay near 2^30.
    std::int32_t running[2] = {32768, 32768};
    for (std::size_t x = 0; x < w; x += 2) {
      auto c0 = reader.decode_category(table);
      if (!c0) return std::unexpected(std::move(c0).error());
      // Both codes of a pair come before both sets of difference bits, so the four reads cannot be
      // regrouped by column.
      auto c1 = reader.decode_category(table);
      if (!c1) return std::unexpected(std::move(c1).error());
      auto d0 = reader.difference(*c0);
      if (!d0) return std::unexpected(std::move(d0).error());
      auto d1 = reader.difference(*c1);
      if (!d1) return std::unexpected(std::move(d1).error());
      running[0] += *d0;
      running[1] += *d1;
      row[x] = std::uint16_t(running[0]);
      row[x + 1] = std::uint16_t(running[1]);
    }
    // Made-up bits lie behind the real ones. With 32 added and 40 held none has been used; with 32
    // added and 20 held, 12 have.
    if (reader.zero_fill > reader.held) return std::unexpected(corrupt("entropy data exhausted"));
  }
  return image;
}

}  // namespace

RawResult<LjpegFrame> parse_ljpeg_headers(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8)
    return std::unexpected(corrupt("missing SOI"));
  LjpegFrame frame;
  bool frame_seen = false;
  std::size_t pos = 2;
  for (;;) {
    while (pos < bytes.size() && bytes[pos] != 0xFF) ++pos;
    while (pos < bytes.size() && bytes[pos] == 0xFF) ++pos;
    if (pos >= bytes.size()) return std::unexpected(corrupt("no scan"));
    const std::uint8_t m = bytes[pos++];
    // Restart markers and a repeated SOI carry no length field, so the search goes on right behind
    // them.
    if (m >= 0xD0 && m <= 0xD8) continue;
    if (m == 0xD9) return std::unexpected(corrupt("EOI before scan"));
    auto length = ljpeg::read_be_u16(bytes, pos);
    if (!length) return std::unexpected(std::move(length).error());
    // The length counts its own two bytes; a smaller value would make the payload size below wrap.
    if (*length < 2 || *length > bytes.size() - pos)
      return std::unexpected(corrupt("truncated segment"));
    const Span payload = bytes.subspan(pos + 2, *length - 2u);
    const std::size_t next = pos + *length;
    std::optional<RawError> failed;
    if (is_other_sof(m)) {
      return std::unexpected(RawError::unsupported(
          base::format("JPEG process SOF{} (not lossless Huffman)", m - 0xC0)));
    } else if (m == 0xC3) {
      failed = read_sof3(payload, frame);
      frame_seen = true;
    } else if (m == 0xC4) {
      failed = read_dht(payload, frame);
    } else if (m == 0xDD) {
      auto interval = ljpeg::read_be_u16(payload, 0);
      if (!interval) return std::unexpected(std::move(interval).error());
      frame.restart_interval = *interval;
    } else if (m == 0xDA) {
      if (!frame_seen) return std::unexpected(corrupt("SOS before SOF3"));
      if (*length == 2) return std::unexpected(corrupt("short SOS"));
      failed = read_sos(payload, frame);
      if (failed) return std::unexpected(std::move(*failed));
      // The length test keeps next within bytes, so the decoders can subtract it from the size and
      // take the rest as a subspan.
      frame.entropy_start = next;
      return frame;
    }
    if (failed) return std::unexpected(std::move(*failed));
    pos = next;
  }
}

namespace ljpeg {

RawResult<FrameInfo> frame_info(std::span<const std::uint8_t> bytes) {
  auto frame = parse_ljpeg_headers(bytes);
  if (!frame) return std::unexpected(std::move(frame).error());
  if (auto failed = check_decodable(*frame)) return std::unexpected(std::move(*failed));
  return FrameInfo{frame->width, frame->height, frame->component_ids.size(), frame->precision};
}

}  // namespace ljpeg

RawResult<LjpegImage> decode_ljpeg_frame(std::span<const std::uint8_t> bytes,
                                         std::uint64_t max_samples) {
  auto parsed = parse_ljpeg_headers(bytes);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  const LjpegFrame& f = *parsed;
  if (auto failed = check_decodable(f)) return std::unexpected(std::move(*failed));
  const bool selection8 = f.predictor == 8;
  if (!selection8 && (f.width == 0 || f.height == 0))
    return std::unexpected(corrupt("zero frame size"));
  std::uint64_t count = 0;
  if (__builtin_mul_overflow(std::uint64_t(f.width), std::uint64_t(f.height), &count) ||
      (!selection8 && __builtin_mul_overflow(count, std::uint64_t(f.component_ids.size()), &count)))
    return std::unexpected(corrupt("frame too large"));
  if (count > max_samples)
    return std::unexpected(RawError::limit("lossless JPEG frame larger than expected"));
  const std::uint64_t entropy_bytes = bytes.size() - f.entropy_start;
  // Each sample takes at least one bit, so 1,000 bytes allow 8,000 samples, or 8,512 with the
  // slack. Testing before the allocation keeps a short input from claiming a huge buffer.
  if (entropy_bytes * 8 + 512 < count)
    return std::unexpected(corrupt("entropy data too short for frame"));
  const std::size_t looked_up = selection8 ? 1 : f.scan_tables.size();
  for (std::size_t j = 0; j < looked_up; ++j)
    if (f.scan_tables[j] > 3 || !f.tables[f.scan_tables[j]])
      return std::unexpected(corrupt("scan uses an undefined Huffman table"));

  LjpegImage image;
  image.samples = Samples::zeroed_u16(std::size_t(count));
  image.width = f.width;
  image.height = f.height;
  image.components = selection8 ? 1 : f.component_ids.size();
  image.precision = selection8 ? 16 : f.precision;
  image.predictor = f.predictor;
  image.point_transform = selection8 ? 0 : f.point_transform;
  if (selection8) return decode_selection8(bytes, f, std::move(image));
  return decode_predictive(bytes, f, std::move(image));
}

}  // namespace tovira_raw
