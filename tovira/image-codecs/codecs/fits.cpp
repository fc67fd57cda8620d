/*
 * Turns a FITS file held in memory into one CodecImage. decode_fits parses the primary header and,
 * when that holds no picture, walks from unit to unit, using fits_data_size and the 2880-byte
 * rounding to find where the next header starts. The chosen header then fills a FitsSampling, and
 * read_fits_sample and fits_output_index carry a value from its place in the file to its place in
 * the output. The end of the wanted data is compared with the file length before the first sample
 * is read, because the sample readers do no bounds checks of their own.
 */
#include "tovira/image-codecs/codecs/fits.h"

#include "base/text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <system_error>

#include <fmt/format.h>

namespace tovira_image_codecs::fits {
namespace {

constexpr CodecFormat kFits = CodecFormat::Fits;
constexpr std::uint64_t kCard = 80;
constexpr std::uint64_t kBlock = 2880;
// Bounds the walk in decode_fits: after this many extensions the search ends as if the file had
// run out.
constexpr std::uint32_t kMaxExtensions = 1000;

std::unexpected<CodecError> bad(std::string m) {
  return fail(CodecError::malformed(kFits, std::move(m)));
}

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}
std::string_view trim(std::string_view s) { return base::text::trim_ascii(s, " "); }

// An empty string is not a number here, so "NAXIS" followed by nothing does not pass as a numbered
// axis keyword.
bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
// 2880 stays 2880 and 2881 becomes 5760; absent when the rounded value would not fit in 64 bits.
std::optional<std::uint64_t> round_to_block(std::uint64_t v) {
  const std::uint64_t rest = v % kBlock;
  return rest == 0 ? std::optional(v) : add(v, kBlock - rest);
}

std::uint64_t bytes_per_value(std::int64_t bitpix) {
  // Negating in unsigned arithmetic keeps even the smallest int64 value defined. The unchecked
  // BITPIX of a skipped unit reaches this point, so it can be any number; -32 gives 4 bytes.
  const std::uint64_t magnitude =
      bitpix < 0 ? std::uint64_t(0) - std::uint64_t(bitpix) : std::uint64_t(bitpix);
  return magnitude / 8;
}

// Big-endian read of `width` bytes: 0x01 0x02 gives 258. The caller must have checked that at +
// width lies inside the file, and width must not exceed 8 or the first bytes are shifted out.
std::uint64_t be(Bytes file, std::uint64_t at, unsigned width) {
  std::uint64_t v = 0;
  for (unsigned k = 0; k < width; ++k) v = v << 8 | file[at + k];
  return v;
}

// A decimal floating-point literal; the whole text must be used.
std::optional<double> parse_float(std::string text) {
  // Fortran-style exponents such as 1.5D3 are legal in FITS, but from_chars knows only E.
  for (char& c : text)
    if (c == 'D' || c == 'd') c = 'E';
  std::string_view s = text;
  // from_chars rejects a leading plus, so it is removed here; the check two lines on then stops
  // "+-5" from being read as -5.
  const bool plus = s.starts_with('+');
  if (plus) s.remove_prefix(1);
  if (plus && s.starts_with('-')) return std::nullopt;
  const std::string_view body = s.starts_with('-') ? s.substr(1) : s;
  if (body.empty() || !(body.front() == '.' || (body.front() >= '0' && body.front() <= '9')))
    return std::nullopt;  // no infinities, NaNs or hexadecimal
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v,
                                         std::chars_format::general);
  if (ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Structural and scaling keywords that describe the stored data and not the picture, left out of
// the text pairs. The last line adds the numbered axes, such as NAXIS1.
bool skipped_keyword(std::string_view k) {
  static constexpr std::string_view kSkipped[] = {
      "END",    "SIMPLE", "BITPIX",   "EXTEND", "NAXIS",   "BZERO",   "BSCALE",  "BLANK",  "PCOUNT",
      "GCOUNT", "XTENSION", "ROWORDER", "ZIMAGE", "DATASUM", "DATAMIN", "DATAMAX", "CHECKSUM"};
  for (std::string_view s : kSkipped)
    if (k == s) return true;
  return k.starts_with("NAXIS") && is_digits(k.substr(5));
}

void append_text_pairs(const FitsHeader& header,
                       std::vector<std::pair<std::string, std::string>>& out) {
  for (const FitsCard& card : header.cards) {
    // HIERARCH cards skip the keyword filter, since their long names are a separate namespace and
    // may happen to equal a standard keyword.
    if (card.hierarch) {
      out.emplace_back(card.keyword, card.value.text);
      continue;
    }
    if (skipped_keyword(card.keyword)) continue;
    if (card.value.kind != FitsValue::Kind::None) {
      out.emplace_back(card.keyword, card.value.text);
    } else if (!card.keyword.empty()) {
      // COMMENT and HISTORY style cards keep their own keyword. A card with a blank keyword is
      // filed under COMMENT below, unless its text is blank too.
      out.emplace_back(card.keyword, std::string(trim(card.commentary)));
    } else if (const std::string_view t = trim(card.commentary); !t.empty()) {
      out.emplace_back("COMMENT", std::string(t));
    }
  }
}

// Fewer than two axes, or an axis of length zero, means there are no pixels to show, which sends
// decode_fits on to the extensions. It also guarantees the nonzero width and height that
// fits_output_index divides by.
bool holds_image(const std::vector<std::uint64_t>& axes) {
  if (axes.size() < 2) return false;
  for (std::uint64_t a : axes)
    if (a == 0) return false;
  return true;
}

CodecResult<std::vector<std::uint8_t>> reserve_zeroed(std::uint64_t size) {
  // A vector asked for more than its maximum size throws length_error, which the handler below
  // does not catch, so such sizes are turned away first.
  if (size > std::uint64_t(PTRDIFF_MAX)) return fail(CodecError::limit("image does not fit in memory"));
  try {
    // The zero fill matters: the 8-bit and 16-bit loops skip blank values and rely on their pixels
    // already being 0.
    return std::vector<std::uint8_t>(std::size_t(size), 0);
  } catch (const std::bad_alloc&) {
    return fail(CodecError::limit("image does not fit in memory"));
  }
}

template <class T>
void store(std::vector<std::uint8_t>& out, std::uint64_t index, T v) {
  // index counts samples, not bytes. memcpy is used because the byte buffer holds no T objects to
  // assign through; the result is in the machine's own byte order.
  std::memcpy(out.data() + index * sizeof(T), &v, sizeof(T));
}

}  // namespace

// Takes what follows the "= " of a card. Without an opening quote, everything up to the first
// slash is a token, so "  42 / gain" gives Token "42", and a blank field gives an empty Token, not
// None.
FitsValue parse_fits_value(std::string_view field) {
  while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
  if (field.empty() || field.front() != '\'') {
    const std::size_t slash = field.find('/');
    return {FitsValue::Kind::Token, std::string(trim(field.substr(0, slash)))};
  }
  std::string text;
  for (std::size_t i = 1; i < field.size(); ++i) {
    // A doubled quote stands for one quote and a single quote ends the string, so 'O''Neil  ' / x
    // gives O'Neil. A slash inside quotes is ordinary text. Without a closing quote the rest of
    // the field is taken.
    if (field[i] != '\'') {
      text += field[i];
    } else if (i + 1 < field.size() && field[i + 1] == '\'') {
      text += '\'';
      ++i;
    } else {
      break;
    }
  }
  return {FitsValue::Kind::Text, std::string(trim_right(text))};
}

FitsCard parse_fits_card(Bytes card) {
  // Bytes outside printable ASCII, and any missing from a short card, stay as '?', so the fixed
  // column offsets below hold for every input.
  std::string text(kCard, '?');
  for (std::size_t i = 0; i < kCard && i < card.size(); ++i)
    if (card[i] >= 0x20 && card[i] <= 0x7E) text[i] = char(card[i]);
  const std::string_view t = text;
  FitsCard out;
  out.keyword = std::string(trim_right(t.substr(0, 8)));
  if (out.keyword == "HIERARCH") {
    // "HIERARCH ESO DET = 5" gives keyword "ESO DET" and value 5. The search starts past column 8,
    // so a card with "=" in that column is left to the ordinary value rule below, as is one with
    // no "=" to the commentary rule.
    if (const std::size_t p = t.find('=', 9); p != std::string_view::npos) {
      out.keyword = std::string(trim(t.substr(9, p - 9)));
      out.value = parse_fits_value(t.substr(p + 1));
      out.hierarch = true;
      return out;
    }
  }
  if (t.substr(8, 2) == "= ") {
    out.value = parse_fits_value(t.substr(10));
  } else {
    out.commentary = std::string(trim_right(t.substr(8)));
  }
  return out;
}

CodecResult<FitsHeader> parse_fits_header(Bytes file, std::uint64_t start) {
  FitsHeader header;
  std::uint64_t at = start;
  for (;;) {
    // Testing at against the size first keeps the subtraction from wrapping.
    if (at > file.size() || file.size() - at < kCard) return bad("header ends before END");
    const Bytes raw = file.subspan(std::size_t(at), kCard);
    at += kCard;
    // END counts only when the other 77 bytes are blanks, so a keyword that merely begins with END
    // does not close the header.
    if (raw[0] == 'E' && raw[1] == 'N' && raw[2] == 'D') {
      bool blank = true;
      for (std::size_t i = 3; i < kCard; ++i) blank = blank && raw[i] == ' ';
      if (blank) break;
    }
    FitsCard card = parse_fits_card(raw);
    // A CONTINUE card has no "= ", so parse_fits_card puts its quoted string in the commentary
    // with the two leading blanks kept. It extends the previous card only if that card's text ends
    // in '&': 'abc&' then 'def' becomes abcdef. The joined text may end in '&' again, so chains of
    // any length work. A CONTINUE that fails these tests is kept as an ordinary card.
    if (!header.cards.empty() && card.keyword == "CONTINUE" &&
        card.value.kind == FitsValue::Kind::None && card.commentary.starts_with("  ")) {
      FitsCard& previous = header.cards.back();
      if (previous.value.kind == FitsValue::Kind::Text && previous.value.text.ends_with('&')) {
        FitsValue more = parse_fits_value(card.commentary);
        if (more.kind == FitsValue::Kind::Text) {
          previous.value.text.pop_back();
          previous.value.text += more.text;
          continue;
        }
      }
    }
    header.cards.push_back(std::move(card));
  }
  // Built after all cards are in, so joined CONTINUE cards never take a slot. try_emplace keeps
  // the first card of a repeated keyword; later ones remain in cards but cannot be looked up.
  for (std::size_t i = 0; i < header.cards.size(); ++i)
    if (!header.cards[i].hierarch) header.index.try_emplace(header.cards[i].keyword, i);
  // The END card lies inside the file, so the rounding cannot overflow.
  header.data_offset = *round_to_block(at);
  return header;
}

const FitsCard* FitsHeader::get(std::string_view keyword) const {
  const auto it = index.find(std::string(keyword));
  if (it == index.end()) return nullptr;
  const FitsCard& card = cards[it->second];
  // A commentary card is treated as absent, so callers may read value without testing for None.
  // The pointer refers into cards and is good only while the header stays unchanged.
  return card.value.kind == FitsValue::Kind::None ? nullptr : &card;
}

std::optional<double> FitsHeader::get_float(std::string_view keyword) const {
  const FitsCard* card = get(keyword);
  if (!card || card->value.kind != FitsValue::Kind::Token) return std::nullopt;
  return parse_float(card->value.text);
}

// Plain digits are parsed exactly over the whole int64 range. Other spellings go through
// get_float, so "1.0E3" gives 1000 and "1.5" is absent.
std::optional<std::int64_t> FitsHeader::get_int(std::string_view keyword) const {
  const FitsCard* card = get(keyword);
  if (!card || card->value.kind != FitsValue::Kind::Token) return std::nullopt;
  std::string_view s = card->value.text;
  const bool plus = s.starts_with('+');
  if (plus) s.remove_prefix(1);
  const std::string_view digits = !plus && s.starts_with('-') ? s.substr(1) : s;
  if (is_digits(digits)) {
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc{} && end == s.data() + s.size()) return v;
  }
  const std::optional<double> f = get_float(keyword);
  // Below 9e15, which is under 2^53, a double still holds every integer exactly, so the conversion
  // loses nothing.
  if (f && std::trunc(*f) == *f && std::fabs(*f) < 9e15) return std::int64_t(*f);
  return std::nullopt;
}

std::optional<std::string> FitsHeader::row_order() const {
  const FitsCard* card = get("ROWORDER");
  if (!card || card->value.kind != FitsValue::Kind::Text) return std::nullopt;
  return std::string(trim(card->value.text));
}

CodecResult<std::vector<std::uint64_t>> read_fits_axes(const FitsHeader& header) {
  const std::optional<std::int64_t> naxis = header.get_int("NAXIS");
  if (!naxis) return bad("missing NAXIS");
  // The upper bound also caps the reservation and the loop below. Zero-length axes are accepted
  // here; holds_image judges them.
  if (*naxis < 0 || *naxis > 999) return bad(fmt::format("invalid NAXIS {}", *naxis));
  std::vector<std::uint64_t> axes;
  axes.reserve(std::size_t(*naxis));
  for (std::int64_t n = 1; n <= *naxis; ++n) {
    const std::optional<std::int64_t> length = header.get_int(fmt::format("NAXIS{}", n));
    if (!length || *length < 0) return bad(fmt::format("missing or negative NAXIS{}", n));
    axes.push_back(std::uint64_t(*length));
  }
  return axes;
}

// Unpadded byte length of a unit: (product of axes + PCOUNT) x GCOUNT x bytes per value. An 8-bit
// table of 24 x 10 with PCOUNT 100 takes (240 + 100) x 1 x 1 = 340 bytes, which the caller rounds
// up to 2880. With no axes the size is 0, whatever PCOUNT says.
CodecResult<std::uint64_t> fits_data_size(const FitsHeader& header, std::int64_t bitpix) {
  auto axes = read_fits_axes(header);
  if (!axes) return fail(std::move(axes.error()));
  if (axes->empty()) return 0;
  const std::int64_t pcount = header.get_int("PCOUNT").value_or(0);
  if (pcount < 0) return bad("negative PCOUNT");
  const std::int64_t gcount = header.get_int("GCOUNT").value_or(1);
  if (gcount < 0) return bad("negative GCOUNT");
  std::optional<std::uint64_t> product = 1;
  for (std::uint64_t a : *axes)
    if (product) product = mul(*product, a);
  std::optional<std::uint64_t> size;
  if (product) size = add(*product, std::uint64_t(pcount));
  if (size) size = mul(*size, std::uint64_t(gcount));
  if (size) size = mul(*size, bytes_per_value(bitpix));
  if (!size) return bad("data size overflows");
  return *size;
}

std::optional<double> read_fits_sample(Bytes file, const FitsSampling& s, std::uint64_t i) {
  const unsigned width = unsigned(bytes_per_value(s.bitpix));
  const std::uint64_t at = s.data_offset + i * width;
  const std::uint64_t bits = be(file, at, width);
  if (s.bitpix == -32 || s.bitpix == -64) {
    const double raw = s.bitpix == -32 ? double(std::bit_cast<float>(std::uint32_t(bits)))
                                       : std::bit_cast<double>(bits);
    const double v = raw * s.bscale + s.bzero;
    if (!std::isfinite(v)) return std::nullopt;
    return v;
  }
  std::int64_t raw;
  switch (s.bitpix) {
    case 8: raw = std::int64_t(bits); break;
    // The narrowing cast restores the sign: 0xFFFE reads as 65534 and becomes -2. With BZERO
    // 32768, the usual way of storing unsigned 16-bit data, that is 32766.
    case 16: raw = std::int16_t(std::uint16_t(bits)); break;
    case 32: raw = std::int32_t(std::uint32_t(bits)); break;
    default: raw = std::int64_t(bits); break;
  }
  // BLANK is defined on the stored integer, so it is compared before scaling.
  if (s.blank && raw == *s.blank) return std::nullopt;
  return double(raw) * s.bscale + s.bzero;
}

std::uint64_t fits_output_index(std::uint64_t i, std::uint32_t width, std::uint32_t height,
                                std::uint32_t channels, bool top_down) {
  const std::uint64_t plane_size = std::uint64_t(width) * height;
  // The file stores whole planes one after another, the output interleaves them. With width 4,
  // height 3 and 3 channels, value 14 is plane 1, row 0, column 2; bottom-up that is output row 2,
  // so the index is (2 * 4 + 2) * 3 + 1 = 31.
  const std::uint64_t plane = i / plane_size, r = i % plane_size;
  const std::uint64_t row = r / width, column = r % width;
  const std::uint64_t out_row = top_down ? row : height - 1 - row;
  return (out_row * width + column) * channels + plane;
}

CodecResult<CodecImage> decode_fits(Bytes file, const DecodeLimits& limits) {
  auto primary = parse_fits_header(file, 0);
  if (!primary) return fail(std::move(primary.error()));
  if (!primary->get("SIMPLE")) return bad("missing SIMPLE");
  auto primary_axes = read_fits_axes(*primary);
  if (!primary_axes) return fail(std::move(primary_axes.error()));

  std::optional<FitsHeader> extension;
  if (!holds_image(*primary_axes)) {
    bool tile_compressed = false;
    const FitsHeader* current = &*primary;
    FitsHeader walked;
    // Each step needs the size of the unit just passed to find the next header, so units of no
    // interest must have a valid size too.
    for (std::uint32_t count = 0; count < kMaxExtensions; ++count) {
      auto size = fits_data_size(*current, current->get_int("BITPIX").value_or(8));
      if (!size) return fail(std::move(size.error()));
      std::optional<std::uint64_t> next = round_to_block(*size);
      if (next) next = add(current->data_offset, *next);
      if (!next) return bad("data size overflows");
      // Reaching the end of the file is the normal way out; any bytes left over must parse as
      // another header.
      if (*next >= file.size()) break;
      auto header = parse_fits_header(file, *next);
      if (!header) return fail(std::move(header.error()));
      std::string type;
      if (const FitsCard* x = header->get("XTENSION"); x && x->value.kind == FitsValue::Kind::Text)
        type = std::string(trim(x->value.text));
      if (type == "IMAGE") {
        auto axes = read_fits_axes(*header);
        if (!axes) return fail(std::move(axes.error()));
        if (holds_image(*axes)) {
          extension = std::move(*header);
          break;
        }
      } else if (type == "BINTABLE") {
        // Only noted, not failed at once, because a plain IMAGE extension may still follow.
        const FitsCard* z = header->get("ZIMAGE");
        if (z && z->value.kind == FitsValue::Kind::Token && z->value.text == "T")
          tile_compressed = true;
      }
      // The local header dies with this pass, so it is moved to walked, which outlives it. The old
      // contents of walked are no longer needed once next is known.
      walked = std::move(*header);
      current = &walked;
    }
    if (!extension) {
      if (tile_compressed)
        return fail(CodecError::unsupported(
            kFits, "tile-compressed FITS (fpack) is not supported; decompress it with funpack first"));
      return bad("the file holds no image");
    }
  }
  const FitsHeader& hdu = extension ? *extension : *primary;

  const std::optional<std::int64_t> bitpix = hdu.get_int("BITPIX");
  if (!bitpix) return bad("missing BITPIX");
  if (*bitpix != 8 && *bitpix != 16 && *bitpix != 32 && *bitpix != 64 && *bitpix != -32 &&
      *bitpix != -64)
    return bad(fmt::format("invalid BITPIX {}", *bitpix));
  auto axes = read_fits_axes(hdu);
  if (!axes) return fail(std::move(axes.error()));
  if (axes->size() < 2) return bad("the image has fewer than two axes");
  if ((*axes)[0] >> 32) return fail(CodecError::limit(fmt::format("width {}", (*axes)[0])));
  if ((*axes)[1] >> 32) return fail(CodecError::limit(fmt::format("height {}", (*axes)[1])));
  const auto width = std::uint32_t((*axes)[0]), height = std::uint32_t((*axes)[1]);
  std::optional<std::uint64_t> planes = 1;
  for (std::size_t k = 2; k < axes->size() && planes; ++k) planes = mul(*planes, (*axes)[k]);
  if (!planes) return bad("too many planes");
  // Colour needs exactly three planes on the third axis: 100 x 100 x 3 is RGB, while 100 x 100 x 3
  // x 2 has six planes and yields only its first, in grey.
  const bool rgb = axes->size() >= 3 && (*axes)[2] == 3 && *planes == 3;
  const ColorLayout layout = rgb ? ColorLayout::Rgb : ColorLayout::Gray;
  const std::uint32_t channels = rgb ? 3 : 1;

  FitsSampling sampling;
  sampling.data_offset = hdu.data_offset;
  sampling.bitpix = *bitpix;
  sampling.bscale = hdu.get_float("BSCALE").value_or(1.0);
  sampling.bzero = hdu.get_float("BZERO").value_or(0.0);
  if (*bitpix > 0) sampling.blank = hdu.get_int("BLANK");

  const bool unit_scale = sampling.bscale == 1.0;
  const bool integral_zero = std::trunc(sampling.bzero) == sampling.bzero;
  // Integer output is chosen only when no scaling could produce fractions. 16-bit data with BZERO
  // 32768 maps -32768..32767 onto 0..65535 and fits U16 exactly. Here U16 is an attempt: a value
  // outside the range turns it into F32 further down.
  SampleType target = SampleType::F32;
  if (unit_scale && *bitpix == 8 && sampling.bzero == 0.0)
    target = SampleType::U8;
  else if (unit_scale && (*bitpix == 8 || *bitpix == 16) && integral_zero)
    target = SampleType::U16;
  if (auto ok = limits.check_image_size(width, height, layout, target); !ok)
    return fail(std::move(ok.error()));

  // Counts only the planes that will be output, so a file cut off in a later, skipped plane still
  // decodes.
  std::optional<std::uint64_t> values = mul(std::uint64_t(width) * height, channels);
  if (!values) return fail(CodecError::limit("image does not fit in memory"));
  std::optional<std::uint64_t> end = mul(*values, bytes_per_value(*bitpix));
  if (end) end = add(hdu.data_offset, *end);
  if (!end) return bad("data size overflows");
  if (*end > file.size()) return bad("truncated data");
  const std::optional<std::string> order = hdu.row_order();
  // Matches "top-down" without regard to case. Any other value, or no ROWORDER, means the first
  // stored row is the bottom one.
  bool top_down = order && order->size() == 8;
  for (std::size_t k = 0; top_down && k < 8; ++k) {
    const char c = (*order)[k];
    top_down = (c >= 'A' && c <= 'Z' ? char(c + 32) : c) == "top-down"[k];
  }

  const std::uint64_t n = *values;
  const auto place = [&](std::uint64_t i) {
    return fits_output_index(i, width, height, channels, top_down);
  };
  std::vector<std::uint8_t> pixels;
  if (target == SampleType::U8) {
    auto buffer = reserve_zeroed(n);
    if (!buffer) return fail(std::move(buffer.error()));
    pixels = std::move(*buffer);
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::optional<double> v = read_fits_sample(file, sampling, i);
      if (v) pixels[place(i)] = std::uint8_t(std::clamp(*v, 0.0, 255.0));
    }
  } else if (target == SampleType::U16) {
    auto buffer = reserve_zeroed(n * 2);
    if (!buffer) return fail(std::move(buffer.error()));
    pixels = std::move(*buffer);
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::optional<double> v = read_fits_sample(file, sampling, i);
      if (!v) continue;
      // One value out of range, such as -5 in signed data with no BZERO, abandons the attempt. The
      // loop stops and the whole image is read again as floats.
      if (*v < 0.0 || *v > 65535.0) {
        target = SampleType::F32;
        break;
      }
      store(pixels, place(i), std::uint16_t(*v));
    }
    if (target == SampleType::F32) {
      // The 16-bit attempt passed the limits at two bytes a sample; the float image needs
      // twice that, so it is checked again before anything is reserved for it.
      std::vector<std::uint8_t>().swap(pixels);
      if (auto ok = limits.check_image_size(width, height, layout, target); !ok)
        return fail(std::move(ok.error()));
    }
  }
  // Not an else branch: a failed 16-bit attempt also arrives here.
  if (target == SampleType::F32) {
    double top = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::optional<double> v = read_fits_sample(file, sampling, i);
      if (v && *v > top) top = *v;
    }
    // The scale needs the largest value, hence the separate pass. A peak of 2 or less is left
    // alone, a peak of 1200 is divided by 65535 (about 0.018), and a peak of 200000 is divided by
    // itself and becomes 1. Negative values do not affect top and are scaled without clamping.
    const double scale = top <= 2.0 ? 1.0 : top <= 65535.0 ? 65535.0 : top;
    auto buffer = reserve_zeroed(n * 4);
    if (!buffer) return fail(std::move(buffer.error()));
    pixels = std::move(*buffer);
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::optional<double> v = read_fits_sample(file, sampling, i);
      store(pixels, place(i), v ? float(*v / scale) : 0.0f);
    }
  }

  auto image = CodecImage::create(width, height, layout, target, std::move(pixels));
  if (!image) return image;
  if (*planes > channels)
    image->warnings.push_back(
        warning::PagesSkipped{*planes >> 32 ? 0u : 1u, std::uint32_t(*planes)});
  std::vector<std::pair<std::string, std::string>> text;
  // The primary header's cards come before those of the extension that supplied the image.
  if (extension) append_text_pairs(*primary, text);
  append_text_pairs(hdu, text);
  image->metadata.text = std::move(text);
  return image;
}

}  // namespace tovira_image_codecs::fits
