/*
 * Maps the flat property map and, for regions, the nested property tree onto one photo record. Two
 * number readers stand side by side: parse_number gives a double for measurements and codes, while
 * parse_exact_u32 gives an integer only when the text is exactly one, relying on the normal form
 * made by parse_decimal. Small lookup helpers join them to the map, and collect_properties calls
 * these field by field. No error is reported: a value that cannot be read is left out and the
 * other fields are still filled.
 */
#include "tovira/metadata/xmp_properties.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>

#include "tovira/metadata/datetime.h"
#include "tovira/metadata/text.h"

namespace tovira_metadata::xmp {
namespace {

using Kind = XmpNode::Kind;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A signed 64-bit integer with an optional sign; none on overflow or any other character.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const std::uint64_t limit = neg ? 9223372036854775808ull : 9223372036854775807ull;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d > limit without computing the product. With v = 922337203685477580 and d =
    // 8 the positive limit yields 922337203685477579 and the number is refused; the negative limit
    // is one larger, yields 922337203685477580 and lets it pass.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // The lowest value has no positive counterpart in 64 bits, so it is returned directly instead of
  // being negated.
  if (neg)
    return v == 9223372036854775808ull ? std::numeric_limits<std::int64_t>::min()
                                       : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

bool add_checked(std::int64_t a, std::int64_t b, std::int64_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}

// The digit string read as the fraction 0.d1d2..., from its first 17 digits.
double leading_fraction(const std::string& digits) {
  // Expects nonzero digits without leading zeros, as parse_decimal leaves them, so the result lies
  // from 0.1 to 1 and can serve as a divisor. 17 digits are as many as a double can tell apart;
  // "24" gives 0.24.
  std::string t = "0." + digits.substr(0, 17);
  double v = 0;
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

// digits x factor, exactly, as a decimal digit string without leading zeros.
std::string multiply(const std::string& digits, std::uint64_t factor) {
  if (factor == 0) return "0";
  // A 64-bit factor has at most 20 decimal digits, so the product fits. Nine times the factor must
  // also fit in 64 bits; the one caller passes at most 4294967295.
  std::vector<std::uint64_t> acc(digits.size() + 20, 0);
  // Little-endian digit accumulation: each input digit times the factor, carried.
  std::size_t k = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it, ++k) {
    std::uint64_t carry = static_cast<std::uint64_t>(*it - '0') * factor;
    std::size_t j = k;
    // Adds the partial product at place k and carries upward. For "12" times 30 the 2 leaves 60;
    // the 1 then adds 30 one place up, where 30 + 6 = 36 writes 6 and carries 3, giving 360.
    while (carry != 0) {
      carry += acc[j];
      acc[j] = carry % 10;
      carry /= 10;
      ++j;
    }
  }
  std::string out;
  std::size_t top = acc.size();
  while (top > 1 && acc[top - 1] == 0) --top;
  for (std::size_t j = top; j-- > 0;) out.push_back(static_cast<char>('0' + acc[j]));
  return out;
}

// Looks at the first value alone: if it is blank the property counts as absent, even when more
// values follow.
std::optional<std::string_view> first_value(const PropertyMap& map, std::string_view name) {
  const auto it = map.find(name);
  if (it == map.end() || it->second.empty()) return std::nullopt;
  const std::string_view v = text::trim(it->second.front());
  if (v.empty()) return std::nullopt;
  return v;
}

const std::vector<std::string>* values_of(const PropertyMap& map, std::string_view name) {
  const auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

std::optional<std::string> text_of(const PropertyMap& map, std::string_view name) {
  if (const auto v = first_value(map, name)) return std::string(*v);
  return std::nullopt;
}

std::optional<std::string> text_of(const PropertyMap& map, std::string_view a, std::string_view b) {
  if (auto v = text_of(map, a)) return v;
  return text_of(map, b);
}

std::optional<double> number_of(const PropertyMap& map, std::string_view name) {
  if (const auto v = first_value(map, name)) return parse_number(*v);
  return std::nullopt;
}

std::optional<double> positive_of(const PropertyMap& map, std::string_view name) {
  const auto v = number_of(map, name);
  if (v && *v > 0) return v;
  return std::nullopt;
}

std::optional<std::uint16_t> code_of(const PropertyMap& map, std::string_view name) {
  const auto v = number_of(map, name);
  if (!v) return std::nullopt;
  // Clamped before the cast, since casting a double outside the 16-bit range is undefined;
  // parse_number has already refused NaN. Fractions are cut: 2.9 gives 2, -3 gives 0, 70000 gives
  // 65535.
  return static_cast<std::uint16_t>(std::clamp(*v, 0.0, 65535.0));
}

std::optional<std::uint32_t> exact_of(const PropertyMap& map, std::string_view name) {
  if (const auto v = first_value(map, name)) return parse_exact_u32(*v);
  return std::nullopt;
}

// Missing, blank and everything but "true" in any letter case read as false, "1" included.
bool flag_text(const PropertyMap& map, std::string_view name) {
  const auto v = first_value(map, name);
  return v && text::iequals_ascii(*v, "true");
}

std::optional<double> node_number(const XmpNode* n) {
  if (!n) return std::nullopt;
  const auto t = n->text();
  if (!t) return std::nullopt;
  return parse_number(*t);
}

std::optional<std::string> node_text(const XmpNode* n) {
  if (!n) return std::nullopt;
  const auto t = n->text();
  if (!t || t->empty()) return std::nullopt;
  return std::string(*t);
}

// Turns a centre and a size into edges given as fractions of the image. Pixels are scaled first,
// because the 1 - x and 1 - y of the rotation step assume fractions, and clipping comes last.
std::optional<PhotoRegion> region_of(const XmpNode& item,
                                     const std::optional<std::pair<double, double>>& dims) {
  if (item.kind != Kind::Struct) return std::nullopt;
  const XmpNode* area = item.field("mwg-rs:Area");
  if (!area || area->kind != Kind::Struct) return std::nullopt;
  const auto x0 = node_number(area->field("stArea:x"));
  const auto y0 = node_number(area->field("stArea:y"));
  const auto w0 = node_number(area->field("stArea:w"));
  const auto h0 = node_number(area->field("stArea:h"));
  if (!x0 || !y0 || !w0 || !h0) return std::nullopt;
  double x = *x0, y = *y0, w = *w0, h = *h0;
  for (double v : {x, y, w, h})
    if (std::fabs(v) > 1e6) return std::nullopt;
  if (!(w > 0) || !(h > 0)) return std::nullopt;
  if (const XmpNode* unit = area->field("stArea:unit")) {
    const auto u = unit->text();
    if (u && u->size() == 5 && text::iequals_ascii(*u, "pixel")) {
      // Pixels cannot be scaled without the image size, so such a region is dropped. With 4000 x
      // 3000, x 2000 and w 400 become 0.5 and 0.1. Other units are taken as fractions already.
      if (!dims) return std::nullopt;
      x /= dims->first, w /= dims->first;
      y /= dims->second, h /= dims->second;
    }
  }
  double cx = x, cy = y, ex = w, ey = h;
  if (const auto r = node_number(item.field("mwg-rs:Rotation"))) {
    constexpr double kHalfPi = std::numbers::pi / 2;
    // Within 0.05 radian of a quarter or half turn the box is turned; other angles leave it as is.
    // Here the top-left corner of the image moves to the top right and the sides swap: centre
    // (0.2, 0.3) with size 0.1 x 0.2 becomes centre (0.7, 0.2) with size 0.2 x 0.1.
    if (std::fabs(*r + kHalfPi) < 0.05) {
      cx = 1 - y, cy = x, ex = h, ey = w;
    } else if (std::fabs(*r - kHalfPi) < 0.05) {
      cx = y, cy = 1 - x, ex = h, ey = w;
    } else if (std::fabs(std::fabs(*r) - std::numbers::pi) < 0.05) {
      cx = 1 - x, cy = 1 - y;
    }
  }
  PhotoRegion region;
  region.left = std::max(cx - ex / 2, 0.0);
  region.top = std::max(cy - ey / 2, 0.0);
  region.right = std::min(cx + ex / 2, 1.0);
  region.bottom = std::min(cy + ey / 2, 1.0);
  // Clipping inverts a box that lies wholly outside the image: centre 1.2 and width 0.2 give left
  // 1.1 and right 1.0.
  if (!(region.right > region.left) || !(region.bottom > region.top)) return std::nullopt;
  region.name = node_text(item.field("mwg-rs:Name"));
  region.description = node_text(item.field("mwg-rs:Description"));
  const std::string type = node_text(item.field("mwg-rs:Type")).value_or("");
  using T = RegionKind::Type;
  if (text::iequals_ascii(type, "face"))
    region.kind.type = T::Face;
  else if (text::iequals_ascii(type, "pet"))
    region.kind.type = T::Pet;
  else if (text::iequals_ascii(type, "focus"))
    region.kind.type = T::Focus;
  else if (text::iequals_ascii(type, "barcode"))
    region.kind.type = T::BarCode;
  else
    region.kind = {T::Other, type};
  return region;
}

}  // namespace

// Gives a normal form, digits x 10^exponent with no zeros at either end of a nonzero number's
// digits, so equal magnitudes have equal digits and exponent; parse_exact_u32 compares by this.
// "0.0250e3" collects 00250 with 4 decimals, so the exponent is 3 - 4 = -1; dropping the zeros
// leaves 25 and raises it to 0.
std::optional<Decimal> parse_decimal(std::string_view text) {
  std::string_view s = text::trim(text);
  Decimal d;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    d.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::size_t e = s.find('e');
  if (e == std::string_view::npos) e = s.find('E');
  std::string_view mant = s;
  std::int64_t exp = 0;
  if (e != std::string_view::npos) {
    const auto v = parse_i64(s.substr(e + 1));
    if (!v) return std::nullopt;
    exp = *v;
    mant = s.substr(0, e);
  }
  std::string digits;
  std::int64_t frac = 0;
  bool dot = false;
  for (char c : mant) {
    if (c == '.') {
      if (dot) return std::nullopt;
      dot = true;
    } else if (is_digit(c)) {
      digits.push_back(c);
      if (dot) ++frac;
    } else {
      return std::nullopt;
    }
  }
  if (digits.empty()) return std::nullopt;
  if (!add_checked(exp, -frac, exp)) return std::nullopt;
  const std::size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) {
    d.digits = "0";
    d.exponent = 0;
    return d;
  }
  digits.erase(0, lead);
  const std::size_t last = digits.find_last_not_of('0');
  const auto trailing = static_cast<std::int64_t>(digits.size() - 1 - last);
  digits.erase(last + 1);
  if (!add_checked(exp, trailing, exp)) return std::nullopt;
  d.digits = std::move(digits);
  d.exponent = exp;
  return d;
}

// A double only proposes the answer; digit arithmetic decides. For "6000/1" the numerator is 6
// with exponent 3, p is 3 and the estimate is 1000 * 0.6 / 0.1 = 6000; 1 times 6000 in normal form
// is again 6 with exponent 3, so it is accepted. "7/2" estimates 3.5, tries 4, gets 8 instead of 7
// and gives none.
std::optional<std::uint32_t> parse_exact_u32(std::string_view text) {
  const std::string_view s = text::trim(text);
  const std::size_t slash = s.find('/');
  const auto num = parse_decimal(slash == std::string_view::npos ? s : s.substr(0, slash));
  const auto den = parse_decimal(slash == std::string_view::npos ? "1" : s.substr(slash + 1));
  if (!num || !den) return std::nullopt;
  if (den->digits == "0") return std::nullopt;
  // Compared before the zero test, so "-5/-1" gives 5 while "-0" gives none.
  if (num->negative != den->negative) return std::nullopt;
  if (num->digits == "0") return 0;
  std::int64_t f = 0;
  if (__builtin_sub_overflow(num->exponent, den->exponent, &f)) return std::nullopt;
  if (f < -128 || f > 128) return std::nullopt;
  const std::int64_t p = static_cast<std::int64_t>(num->digits.size()) + f -
                         static_cast<std::int64_t>(den->digits.size());
  // The quotient of the two leading fractions is above 0.1, so p above 10 means a value beyond
  // 10^10, past 32 bits.
  if (p > 10) return std::nullopt;
  const double estimate = std::pow(10.0, static_cast<double>(p)) * leading_fraction(num->digits) /
                          leading_fraction(den->digits);
  if (!std::isfinite(estimate)) return std::nullopt;
  // Above the range the candidate becomes 4294967295 and then fails the exact comparison below.
  const double rounded = std::clamp(std::round(estimate), 0.0, 4294967295.0);
  const auto candidate = static_cast<std::uint64_t>(rounded);
  std::string product = multiply(den->digits, candidate);
  std::int64_t pexp = den->exponent;
  if (product != "0") {
    const std::size_t last = product.find_last_not_of('0');
    if (!add_checked(pexp, static_cast<std::int64_t>(product.size() - 1 - last), pexp))
      return std::nullopt;
    product.erase(last + 1);
  }
  if (product == num->digits && pexp == num->exponent) return static_cast<std::uint32_t>(candidate);
  return std::nullopt;
}

std::optional<double> parse_number(std::string_view text) {
  const std::string_view s = text::trim(text);
  std::optional<double> v;
  if (const auto slash = s.find('/'); slash != std::string_view::npos) {
    const auto n = text::parse_decimal_f64(text::trim(s.substr(0, slash)));
    const auto d = text::parse_decimal_f64(text::trim(s.substr(slash + 1)));
    if (!n || !d || *d == 0) return std::nullopt;
    v = *n / *d;
  } else {
    v = text::parse_decimal_f64(s);
  }
  // A quotient can overflow although both parts are finite, as in 1e300/1e-300, so the result is
  // checked too.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// Reads degrees, optional minutes and seconds, then a hemisphere letter: "33,51,30S" is 33 + 51/60
// + 30/3600 = 33.8583, returned as -33.8583. positive and negative have to be upper case, since
// the letter is raised before comparing. The 90 and 180 degree bounds are left to the caller.
std::optional<double> parse_gps_coordinate(std::string_view text, char positive, char negative) {
  const std::string_view s = text::trim(text);
  if (s.empty()) return std::nullopt;
  char dir = s.back();
  if (dir >= 'a' && dir <= 'z') dir = static_cast<char>(dir - 'a' + 'A');
  const std::string_view body = s.substr(0, s.size() - 1);
  std::vector<double> pieces;
  std::size_t start = 0;
  // i runs up to body.size() so that the last piece is taken without a comma after it. An empty
  // body still yields one piece, which fails to parse, so pieces[0] exists below.
  for (std::size_t i = 0; i <= body.size(); ++i) {
    if (i < body.size() && body[i] != ',') continue;
    const auto v = text::parse_decimal_f64(text::trim(body.substr(start, i - start)));
    // The sign comes from the letter alone; signbit also refuses "-0".
    if (!v || std::signbit(*v)) return std::nullopt;
    pieces.push_back(*v);
    if (pieces.size() > 3) return std::nullopt;
    start = i + 1;
  }
  double deg = pieces[0];
  if (pieces.size() >= 2) {
    if (!(pieces[1] < 60)) return std::nullopt;
    deg += pieces[1] / 60;
  }
  if (pieces.size() == 3) {
    if (!(pieces[2] < 60)) return std::nullopt;
    deg += pieces[2] / 3600;
  }
  if (dir == negative)
    deg = -deg;
  else if (dir != positive)
    return std::nullopt;
  if (!std::isfinite(deg)) return std::nullopt;
  return deg;
}

std::vector<PhotoRegion> read_regions(const XmpTree& tree) {
  std::vector<PhotoRegion> out;
  const auto it = tree.find("mwg-rs:Regions");
  if (it == tree.end() || it->second.kind != Kind::Struct) return out;
  const XmpNode& regions = it->second;
  std::optional<std::pair<double, double>> dims;
  if (const XmpNode* applied = regions.field("mwg-rs:AppliedToDimensions");
      applied && applied->kind == Kind::Struct) {
    const auto w = node_number(applied->field("stDim:w"));
    const auto h = node_number(applied->field("stDim:h"));
    // Set only when both sides are positive, so region_of can divide by them; without it, regions
    // given in fractions are still read.
    if (w && h && *w > 0 && *h > 0) dims = std::pair{*w, *h};
  }
  const XmpNode* list = regions.field("mwg-rs:RegionList");
  if (!list) return out;
  if (list->kind == Kind::Array) {
    for (const auto& item : list->items)
      if (auto r = region_of(item, dims)) out.push_back(std::move(*r));
  } else if (auto r = region_of(*list, dims)) {
    out.push_back(std::move(*r));
  }
  return out;
}

PhotoMetadata collect_properties(const PropertyMap& m, const XmpTree& tree) {
  PhotoMetadata r;
  r.make = text_of(m, "tiff:Make");
  r.model = text_of(m, "tiff:Model");
  r.body_serial = text_of(m, "exifEX:BodySerialNumber", "aux:SerialNumber");
  r.software = text_of(m, "xmp:CreatorTool");
  r.lens_make = text_of(m, "exifEX:LensMake");
  r.lens_model = text_of(m, "exifEX:LensModel", "aux:Lens");
  r.lens_serial = text_of(m, "exifEX:LensSerialNumber", "aux:LensSerialNumber");
  // Zero is no usable exposure time, aperture or focal length, so positive_of drops it; the
  // exposure bias may be zero or negative and goes through number_of.
  r.exposure_time = positive_of(m, "exif:ExposureTime");
  r.f_number = positive_of(m, "exif:FNumber");
  r.focal_length = positive_of(m, "exif:FocalLength");
  r.focal_length_35mm = positive_of(m, "exif:FocalLengthIn35mmFilm");
  r.exposure_bias = number_of(m, "exif:ExposureBiasValue");
  r.exposure_program = code_of(m, "exif:ExposureProgram");
  r.metering_mode = code_of(m, "exif:MeteringMode");
  r.white_balance = code_of(m, "exif:WhiteBalance");
  // Stored from 0: the text 6 becomes 5. Fractions and values outside 1 to 8 leave the field unset
  // instead of being clamped.
  if (const auto o = number_of(m, "tiff:Orientation");
      o && *o == std::trunc(*o) && *o >= 1 && *o <= 8)
    r.orientation = static_cast<std::uint8_t>(*o - 1);
  r.pixel_width = exact_of(m, "tiff:ImageWidth");
  if (!r.pixel_width) r.pixel_width = exact_of(m, "exif:PixelXDimension");
  r.pixel_height = exact_of(m, "tiff:ImageLength");
  if (!r.pixel_height) r.pixel_height = exact_of(m, "exif:PixelYDimension");
  r.title = text_of(m, "dc:title");
  r.description = text_of(m, "dc:description");
  r.alt_text = text_of(m, "Iptc4xmpCore:AltTextAccessibility");
  r.extended_description = text_of(m, "Iptc4xmpCore:ExtDescrAccessibility");
  r.location = text_of(m, "Iptc4xmpCore:Location");
  r.city = text_of(m, "photoshop:City");
  r.state = text_of(m, "photoshop:State");
  r.country = text_of(m, "photoshop:Country");
  r.copyright = text_of(m, "dc:rights");
  // Text other than true or false leaves the flag unset, which stays distinct from false.
  if (const auto v = first_value(m, "xmpRights:Marked")) {
    const std::string lower = text::ascii_lower(*v);
    if (lower == "true") r.copyright_marked = true;
    if (lower == "false") r.copyright_marked = false;
  }
  r.usage_terms = text_of(m, "xmpRights:UsageTerms");
  r.web_statement = text_of(m, "xmpRights:WebStatement");
  // Rounded, then held to -1..5: 4.5 gives 5 and -7 gives -1.
  if (const auto v = number_of(m, "xmp:Rating"))
    r.rating = static_cast<std::int8_t>(std::clamp(std::round(*v), -1.0, 5.0));
  r.label = text_of(m, "xmp:Label");
  // Zero counts as not given, so the second property still gets its turn.
  for (const char* name : {"exif:ISOSpeedRatings", "exifEX:PhotographicSensitivity"}) {
    if (const auto v = exact_of(m, name); v && *v != 0) {
      r.iso = v;
      break;
    }
  }
  // Four numbers or nothing: an unreadable part such as "0/0" shifts the later ones down a slot,
  // so the array is used only when all four were read. The size test keeps read inside the array.
  if (const auto* spec = values_of(m, "exifEX:LensSpecification"); spec && spec->size() == 4) {
    std::array<double, 4> lens{};
    std::size_t read = 0;
    for (const auto& v : *spec)
      if (const auto n = parse_number(v)) lens[read++] = *n;
    if (read == 4) r.lens_spec = lens;
  }
  if (const auto* creators = values_of(m, "dc:creator"); creators && !creators->empty()) {
    std::string joined;
    for (std::size_t i = 0; i < creators->size(); ++i) {
      if (i) joined += "; ";
      joined += (*creators)[i];
    }
    if (!joined.empty()) r.artist = std::move(joined);
  }
  const auto non_empty = [&](std::string_view name) {
    std::vector<std::string> out;
    if (const auto* list = values_of(m, name))
      for (const auto& v : *list)
        if (!v.empty()) out.push_back(v);
    return out;
  };
  r.keywords = non_empty("dc:subject");
  r.hierarchical_keywords = non_empty("lr:hierarchicalSubject");
  // The first text that parses wins, so an unreadable original date does not block the later
  // properties.
  for (const char* name : {"exif:DateTimeOriginal", "photoshop:DateCreated", "xmp:CreateDate"}) {
    if (const auto v = first_value(m, name)) {
      if (const auto t = datetime::parse_iso8601(*v)) {
        r.capture_time = t;
        break;
      }
    }
  }
  // Packs the flash fields into the bit layout of the EXIF Flash tag, and only when Fired is
  // present. Fired true, Return 2 and Mode 1 give 1 + 4 + 8 = 13; the masks keep each code within
  // its two bits.
  if (first_value(m, "exif:Flash/exif:Fired")) {
    unsigned bits = flag_text(m, "exif:Flash/exif:Fired") ? 1u : 0u;
    bits |= (code_of(m, "exif:Flash/exif:Return").value_or(0) & 3u) << 1;
    bits |= (code_of(m, "exif:Flash/exif:Mode").value_or(0) & 3u) << 3;
    if (flag_text(m, "exif:Flash/exif:Function")) bits |= 1u << 5;
    if (flag_text(m, "exif:Flash/exif:RedEyeMode")) bits |= 1u << 6;
    r.flash = Flash{static_cast<std::uint16_t>(bits), (bits & 1u) != 0};
  }
  const auto lat_text = first_value(m, "exif:GPSLatitude");
  const auto lon_text = first_value(m, "exif:GPSLongitude");
  if (lat_text && lon_text) {
    const auto lat = parse_gps_coordinate(*lat_text, 'N', 'S');
    const auto lon = parse_gps_coordinate(*lon_text, 'E', 'W');
    if (lat && lon && std::fabs(*lat) <= 90 && std::fabs(*lon) <= 180) {
      GpsPosition gps;
      gps.latitude = *lat;
      gps.longitude = *lon;
      gps.altitude = number_of(m, "exif:GPSAltitude");
      // A reference of "1" marks a height below sea level, hence the change of sign.
      if (gps.altitude && first_value(m, "exif:GPSAltitudeRef") == "1")
        gps.altitude = -*gps.altitude;
      r.gps = gps;
    }
  }
  // Taken from the tree, not the flat map, because the fields of each region have to stay
  // together.
  r.regions = read_regions(tree);
  return r;
}

}  // namespace tovira_metadata::xmp
