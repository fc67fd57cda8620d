/*
 * Decodes Netpbm images held in memory: bitmaps, graymaps and pixmaps in plain or raw form, PAM,
 * and float maps. `decode` picks a reader by the byte after 'P', and one Cursor carries the read
 * position from header to raster, so every header step must leave it exactly where the next one
 * starts. The readers check the size against the limits before reserving pixel memory, and a
 * failed step returns its error at once. Integer samples of graymaps, pixmaps and PAM files pass
 * through SampleSink, which stretches them to full range; bitmaps and float maps fill their byte
 * buffers directly.
 */
#include "tovira/image-codecs/codecs/pnm.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"

namespace tovira_image_codecs::pnm {
namespace {

constexpr CodecFormat kPnm = CodecFormat::Pnm;

// Returned as an unexpected value, so the same call serves functions with different result types.
std::unexpected<CodecError> bad(std::string m) { return fail(CodecError::malformed(kPnm, std::move(m))); }

// Tab, line feed, form feed, carriage return and space. Vertical tab (11) is not in the set, so it
// becomes part of a token.
bool is_blank(std::uint8_t c) { return c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }

// Read position over the input, which it does not own. It starts at 2, just past the magic; pos
// must never pass data.size(), or remaining() would wrap round to a huge value.
struct Cursor {
  Bytes data;
  std::size_t pos = 2;

  std::size_t remaining() const { return data.size() - pos; }

  // A comment runs up to its line break, which the next turn of the loop then skips as a blank.
  // Never call this before a raw raster, whose first bytes may look like blanks or '#'.
  void skip_blanks() {
    while (pos < data.size()) {
      if (is_blank(data[pos])) {
        ++pos;
      } else if (data[pos] == '#') {
        while (pos < data.size() && data[pos] != 10 && data[pos] != 13) ++pos;
      } else {
        return;
      }
    }
  }

  // A token ends at a blank, a '#' or the end of the data, and that byte is left unread. On
  // success it holds at least one byte and points into the input rather than at a copy.
  CodecResult<std::string_view> next_token() {
    skip_blanks();
    if (pos >= data.size()) return bad("unexpected end of header");
    const std::size_t start = pos;
    while (pos < data.size() && !is_blank(data[pos]) && data[pos] != '#') ++pos;
    return std::string_view(reinterpret_cast<const char*>(data.data()) + start, pos - start);
  }

  CodecResult<std::uint32_t> read_u32() {
    auto token = next_token();
    if (!token) return fail(std::move(token.error()));
    std::string_view t = *token;
    // One leading plus sign is accepted: "+5" gives 5, while "+" alone and "++5" are refused.
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty()) return bad("invalid integer in header");
    std::uint64_t v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return bad("invalid integer in header");
      v = v * 10 + std::uint64_t(c - '0');
      // Testing after each digit keeps v below 2^32 before the next multiplication, so the 64-bit
      // sum cannot overflow however long the token is.
      if (v > 0xFFFFFFFFu) return bad("invalid integer in header");
    }
    return std::uint32_t(v);
  }

  // Consumes exactly one byte. Skipping more could eat raster data, since a sample of value 10 or
  // 32 looks like a blank.
  CodecStatus expect_whitespace() {
    if (pos >= data.size() || !is_blank(data[pos])) return bad("missing whitespace after header");
    ++pos;
    return {};
  }

  // Blanks may follow ENDHDR on its line, but nothing else. The line feed is consumed here, so pos
  // is then at the first raster byte and no further separator is expected.
  CodecStatus finish_pam_header() {
    while (pos < data.size()) {
      const std::uint8_t c = data[pos++];
      if (c == 10) return {};
      if (c != 9 && c != 12 && c != 13 && c != 32) return bad("unexpected data after PAM ENDHDR");
    }
    return bad("unterminated PAM ENDHDR line");
  }
};

CodecResult<SampleType> sample_type_for(std::uint32_t maxval) {
  if (maxval == 0 || maxval > 65535) return bad(fmt::format("invalid maxval {}", maxval));
  return maxval <= 255 ? SampleType::U8 : SampleType::U16;
}

CodecResult<std::uint64_t> sample_count(std::uint32_t w, std::uint32_t h, std::uint32_t ch) {
  // Two 32-bit factors always fit in 64 bits; only the multiplication by the channel count needs
  // the test below.
  const std::uint64_t wh = std::uint64_t(w) * h;
  if (ch != 0 && wh > ~std::uint64_t{0} / ch)
    return fail(CodecError::limit(fmt::format("{}x{}x{} samples do not fit in memory", w, h, ch)));
  return wh * ch;
}

CodecStatus reserve(std::vector<std::uint8_t>& v, std::uint64_t count) {
  // Turns an allocation failure into a limit error instead of letting the exception leave the
  // decoder.
  try {
    v.reserve(std::size_t(count));
  } catch (const std::exception&) {
    return fail(CodecError::limit(fmt::format("cannot allocate {} bytes for the image", count)));
  }
  return {};
}

// Scales every pushed sample from the file's maxval to the full range of U8 or U16.
struct SampleSink {
  std::vector<std::uint8_t> bytes;
  std::uint32_t maxval = 255;
  SampleType type = SampleType::U8;

  // n only sets the memory reserved up front; push may go beyond it. The test covers both the
  // 64-bit product and a size_t that is narrower than that.
  static CodecResult<SampleSink> with_capacity(std::uint32_t maxval, std::uint64_t n) {
    SampleSink s;
    s.maxval = maxval;
    s.type = maxval <= 255 ? SampleType::U8 : SampleType::U16;
    const std::uint64_t size = s.type == SampleType::U8 ? 1 : 2;
    if (n > (~std::uint64_t{0} / size) || n * size > SIZE_MAX)
      return fail(CodecError::limit(fmt::format("{} samples do not fit in memory", n)));
    if (auto ok = reserve(s.bytes, n * size); !ok) return fail(std::move(ok.error()));
    return s;
  }

  // Rounds to nearest by adding half of maxval before dividing. With maxval 100, sample 50 becomes
  // (12750 + 50) / 100 = 128. Values above maxval are an error, which also keeps the result within
  // the target type.
  CodecStatus push(std::uint32_t v) {
    if (v > maxval) return bad("sample exceeds maxval");
    const std::uint64_t m = maxval;
    if (type == SampleType::U8) {
      bytes.push_back(std::uint8_t(m == 255 ? v : (std::uint64_t(v) * 255 + m / 2) / m));
    } else {
      // 16-bit samples are stored in the machine's own byte order, whatever the order in the file.
      const auto s = std::uint16_t(m == 65535 ? v : (std::uint64_t(v) * 65535 + m / 2) / m);
      std::uint8_t b[2];
      std::memcpy(b, &s, 2);
      bytes.insert(bytes.end(), b, b + 2);
    }
    return {};
  }
};

CodecResult<SampleSink> read_raw_samples(Bytes rest, std::uint64_t n, std::uint32_t maxval) {
  const bool wide = maxval >= 256;
  // If n * 2 would overflow, the need becomes the largest 64-bit value, so the length test fails
  // instead of passing on a wrapped number.
  const std::uint64_t need = wide ? (n > ~std::uint64_t{0} / 2 ? ~std::uint64_t{0} : n * 2) : n;
  // Tested before reserving, so the memory asked for is bounded by the input actually present.
  // Bytes after the raster are ignored.
  if (rest.size() < need) return bad("truncated raster");
  auto sink = SampleSink::with_capacity(maxval, n);
  if (!sink) return sink;
  for (std::uint64_t i = 0; i < n; ++i) {
    // Two-byte samples come high byte first: 0x01 0x02 reads as 258.
    const std::uint32_t v = wide ? std::uint32_t(rest[2 * i] << 8 | rest[2 * i + 1]) : rest[i];
    if (auto ok = sink->push(v); !ok) return fail(std::move(ok.error()));
  }
  return sink;
}

CodecResult<CodecImage> decode_pbm(Cursor& c, bool plain, const DecodeLimits& limits) {
  auto w = c.read_u32();
  if (!w) return fail(std::move(w.error()));
  auto h = c.read_u32();
  if (!h) return fail(std::move(h.error()));
  if (auto ok = limits.check_image_size(*w, *h, ColorLayout::Gray, SampleType::U8); !ok)
    return fail(std::move(ok.error()));
  auto count = sample_count(*w, *h, 1);
  if (!count) return fail(std::move(count.error()));
  std::vector<std::uint8_t> out;
  if (plain) {
    // Each plain sample takes at least one byte of text, so the remaining input caps the
    // reservation when a header claims a huge image.
    if (auto ok = reserve(out, std::min<std::uint64_t>(*count, c.remaining())); !ok)
      return fail(std::move(ok.error()));
    for (std::uint64_t i = 0; i < *count; ++i) {
      // Digits need no separators: "0110" is four samples. Blanks and comments may stand between
      // them.
      c.skip_blanks();
      if (c.pos >= c.data.size()) return bad("truncated raster");
      const std::uint8_t d = c.data[c.pos++];
      if (d != '0' && d != '1') return bad("invalid PBM digit");
      // In a bitmap 1 is black and 0 is white, the reverse of the gray output.
      out.push_back(d == '0' ? 255 : 0);
    }
  } else {
    if (auto ok = c.expect_whitespace(); !ok) return fail(std::move(ok.error()));
    // Rows are padded to whole bytes: a width of 10 takes 2 bytes and the last 6 bits are ignored.
    // Row size times height stays within about 2^61, so the product below cannot overflow.
    const std::uint64_t row = (std::uint64_t(*w) + 7) / 8;
    if (c.remaining() < row * *h) return bad("truncated raster");
    if (auto ok = reserve(out, *count); !ok) return fail(std::move(ok.error()));
    for (std::uint32_t y = 0; y < *h; ++y) {
      const std::uint8_t* r = c.data.data() + c.pos + row * y;
      // The leftmost pixel is the highest bit: x = 9 reads bit 6 of byte 1.
      for (std::uint32_t x = 0; x < *w; ++x)
        out.push_back((r[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255);
    }
  }
  return CodecImage::create(*w, *h, ColorLayout::Gray, SampleType::U8, std::move(out));
}

// Reads width, height and maxval in that order, then the raster. Kinds '2' and '3' are plain text,
// '5' and '6' raw; '3' and '6' have three channels.
CodecResult<CodecImage> decode_graymap(Cursor& c, std::uint8_t kind, const DecodeLimits& limits) {
  std::uint32_t v[3];
  for (auto& x : v) {
    auto n = c.read_u32();
    if (!n) return fail(std::move(n.error()));
    x = *n;
  }
  const auto [w, h, maxval] = v;
  auto type = sample_type_for(maxval);
  if (!type) return fail(std::move(type.error()));
  const bool rgb = kind == '3' || kind == '6';
  const ColorLayout layout = rgb ? ColorLayout::Rgb : ColorLayout::Gray;
  if (auto ok = limits.check_image_size(w, h, layout, *type); !ok) return fail(std::move(ok.error()));
  auto count = sample_count(w, h, rgb ? 3 : 1);
  if (!count) return fail(std::move(count.error()));
  CodecResult<SampleSink> sink;
  if (kind == '2' || kind == '3') {
    // A plain sample needs a digit and a separator, except perhaps the last, hence half the
    // remaining bytes plus one.
    sink = SampleSink::with_capacity(maxval, std::min<std::uint64_t>(*count, c.remaining() / 2 + 1));
    if (!sink) return fail(std::move(sink.error()));
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto n = c.read_u32();
      if (!n) return fail(std::move(n.error()));
      if (auto ok = sink->push(*n); !ok) return fail(std::move(ok.error()));
    }
  } else {
    if (auto ok = c.expect_whitespace(); !ok) return fail(std::move(ok.error()));
    sink = read_raw_samples(c.data.subspan(c.pos), *count, maxval);
    if (!sink) return fail(std::move(sink.error()));
  }
  return CodecImage::create(w, h, layout, sink->type, std::move(sink->bytes));
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (ch < 0x20 || ch == 0x7F) out += fmt::format("\\u{{{:x}}}", unsigned(ch));
        else out += char(ch);
    }
  }
  return out + "\"";
}

// Header fields may come in any order until ENDHDR, and names match by exact case. A repeated
// numeric field replaces the earlier value.
CodecResult<CodecImage> decode_pam(Cursor& c, const DecodeLimits& limits) {
  std::optional<std::uint32_t> width, height, depth, maxval;
  std::string tupltype;
  for (;;) {
    auto token = c.next_token();
    if (!token) return fail(std::move(token.error()));
    std::optional<std::uint32_t>* field = nullptr;
    if (*token == "WIDTH") field = &width;
    else if (*token == "HEIGHT") field = &height;
    else if (*token == "DEPTH") field = &depth;
    else if (*token == "MAXVAL") field = &maxval;
    if (field) {
      auto n = c.read_u32();
      if (!n) return fail(std::move(n.error()));
      *field = *n;
    } else if (*token == "TUPLTYPE") {
      auto t = c.next_token();
      if (!t) return fail(std::move(t.error()));
      if (!base::utf8::valid(*t)) return bad("bad TUPLTYPE");
      // Repeated TUPLTYPE lines are joined with one space, and the layout match below sees the
      // joined text.
      if (!tupltype.empty()) tupltype += ' ';
      tupltype += *t;
    } else if (*token == "ENDHDR") {
      if (auto ok = c.finish_pam_header(); !ok) return fail(std::move(ok.error()));
      break;
    } else {
      return bad("unknown PAM header field");
    }
  }
  if (!width || !height || !depth || !maxval) return bad("incomplete PAM header");
  const std::string_view t = tupltype;
  std::optional<ColorLayout> layout;
  // Depth and tuple type must agree. An empty type gets the usual layout for depths 1 to 4, so
  // depth 4 means RGBA unless CMYK is named; depth 5 has no such default.
  switch (*depth) {
    case 1: if (t.empty() || t == "GRAYSCALE" || t == "BLACKANDWHITE") layout = ColorLayout::Gray; break;
    case 2:
      if (t.empty() || t == "GRAYSCALE_ALPHA" || t == "BLACKANDWHITE_ALPHA") layout = ColorLayout::GrayA;
      break;
    case 3: if (t.empty() || t == "RGB") layout = ColorLayout::Rgb; break;
    case 4:
      if (t.empty() || t == "RGB_ALPHA") layout = ColorLayout::Rgba;
      else if (t == "CMYK") layout = ColorLayout::Cmyk;
      break;
    case 5: if (t == "CMYK_ALPHA") layout = ColorLayout::CmykA; break;
    default: break;
  }
  if (!layout)
    return fail(CodecError::unsupported(
        kPnm, fmt::format("PAM tuple type {} with depth {}", quoted(t), *depth)));
  auto type = sample_type_for(*maxval);
  if (!type) return fail(std::move(type.error()));
  if (auto ok = limits.check_image_size(*width, *height, *layout, *type); !ok)
    return fail(std::move(ok.error()));
  auto count = sample_count(*width, *height, channels(*layout));
  if (!count) return fail(std::move(count.error()));
  auto sink = read_raw_samples(c.data.subspan(c.pos), *count, *maxval);
  if (!sink) return fail(std::move(sink.error()));
  return CodecImage::create(*width, *height, *layout, sink->type, std::move(sink->bytes));
}

CodecResult<CodecImage> decode_float_map(Cursor& c, bool colour, const DecodeLimits& limits) {
  auto w = c.read_u32();
  if (!w) return fail(std::move(w.error()));
  auto h = c.read_u32();
  if (!h) return fail(std::move(h.error()));
  auto token = c.next_token();
  if (!token) return fail(std::move(token.error()));
  // strtof needs a terminated string and would also take hex floats, which are not decimal;
  // its "inf" and "nan" spellings are refused by the finiteness test.
  const std::string text(*token);
  float scale = 0;
  bool ok_scale = !text.empty() && text.find_first_of("xX") == std::string::npos;
  if (ok_scale) {
    char* end = nullptr;
    scale = std::strtof(text.c_str(), &end);
    // The whole token must be consumed, so "1.0abc" is refused. Zero is refused because the sign
    // of the scale selects the byte order.
    ok_scale = end == text.c_str() + text.size() && std::isfinite(scale) && scale != 0.0f;
  }
  if (!ok_scale) return bad("invalid PFM scale");
  if (auto ok = c.expect_whitespace(); !ok) return fail(std::move(ok.error()));
  const ColorLayout layout = colour ? ColorLayout::Rgb : ColorLayout::Gray;
  if (auto ok = limits.check_image_size(*w, *h, layout, SampleType::F32); !ok)
    return fail(std::move(ok.error()));
  auto count = sample_count(*w, *h, colour ? 3 : 1);
  if (!count) return fail(std::move(count.error()));
  // The division test comes first so that count * 4 cannot overflow here or in the lines below.
  if (*count > ~std::uint64_t{0} / 4 || c.remaining() < *count * 4) return bad("truncated raster");
  std::vector<std::uint8_t> out;
  try {
    out.assign(std::size_t(*count * 4), 0);
  } catch (const std::exception&) {
    return fail(CodecError::limit(fmt::format("cannot allocate {} bytes for the image", *count * 4)));
  }
  const std::size_t row = std::size_t(*count * 4 / *h);
  // A positive scale means big-endian samples, a negative one little-endian. Only the sign is
  // used; the sample values are not multiplied by the scale.
  const bool big_endian = scale > 0;
  const bool swap = big_endian != (std::endian::native == std::endian::big);
  for (std::uint32_t i = 0; i < *h; ++i) {
    const std::uint8_t* src = c.data.data() + c.pos + row * i;
    // Float maps store the bottom row first, so with a height of 3 the file's row 0 lands in
    // output row 2.
    std::uint8_t* dst = out.data() + row * (*h - 1 - i);
    if (!swap) {
      std::memcpy(dst, src, row);
    } else {
      // Reverses the four bytes of each float; a row is a whole number of floats, so k + 3 stays
      // inside it.
      for (std::size_t k = 0; k < row; k += 4) {
        dst[k] = src[k + 3]; dst[k + 1] = src[k + 2]; dst[k + 2] = src[k + 1]; dst[k + 3] = src[k];
      }
    }
  }
  return CodecImage::create(*w, *h, layout, SampleType::F32, std::move(out));
}

}  // namespace

CodecResult<CodecImage> decode(Bytes bytes, const DecodeLimits& limits) {
  // The length test also guarantees that the Cursor, which starts at 2, begins within the data.
  if (bytes.size() < 2 || bytes[0] != 'P') return bad("not a Netpbm file");
  Cursor c{bytes};
  switch (bytes[1]) {
    case '1': return decode_pbm(c, true, limits);
    case '4': return decode_pbm(c, false, limits);
    case '2': case '3': case '5': case '6': return decode_graymap(c, bytes[1], limits);
    case '7': return decode_pam(c, limits);
    case 'F': return decode_float_map(c, true, limits);
    case 'f': return decode_float_map(c, false, limits);
    default: return bad("unknown Netpbm subtype");
  }
}

}  // namespace tovira_image_codecs::pnm
