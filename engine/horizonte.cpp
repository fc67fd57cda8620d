/*
 * Finds a photo's tilt and levels it by rotating and cropping. straighten asks camera_roll first,
 * which tries XMP and then the maker note; a roll found there settles the matter and the pixels
 * are not examined. Otherwise estimate shrinks the image, grows regions of similar edge direction,
 * turns them into segments through segment_of and fit_line, and lets vote choose an angle.
 * straighten only decides; rotate_crop is a separate step that takes the angle. No state is kept
 * between calls, and the byte views the readers return point into the caller's buffer, which must
 * outlive them.
 */
#include "engine/horizonte.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <numbers>

#include "base/parallel.h"
#include "base/utf8.h"
#include "engine/exif.h"
#include "engine/resize.h"
#include "engine/text_util.h"

namespace engine::horizonte {
namespace {

// The explicit length of 29 keeps the closing NUL, which is part of the identifier; building the
// view from the bare literal would stop before it.
constexpr std::string_view kXmpId{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::size_t kEntry = 12;
constexpr double kPi = std::numbers::pi;
constexpr double kDegPerRad = 180.0 / kPi;

std::string_view as_text(Bytes b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

bool starts_with(Bytes b, std::string_view prefix) {
  return as_text(b).starts_with(prefix);
}

// Camera rolls may be recorded anywhere on the circle; a photo is levelled by the nearest
// quarter turn, so only the remainder within (-45, 45] is a tilt.
double fold(double r) {
  // Examples: 92 gives 2 and -100 gives -10. std::round sends halves away from zero, so 45 first
  // becomes -45, and the next line brings it back to 45.
  double a = r - 90.0 * std::round(r / 90.0);
  if (a <= -45.0) a += 90.0;
  return a;
}

std::optional<double> parse_decimal(std::string_view s) {
  // std::from_chars does not accept a leading plus, so one is removed here. "+-5" keeps its plus
  // and is therefore refused rather than read as -5.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double v = 0.0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole string must be consumed, so "1.5deg" is refused. from_chars also reads "inf" and
  // "nan", which the finite test turns away.
  if (ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

bool is_mirrored(std::uint16_t orientation) {
  return orientation == 2 || orientation == 4 || orientation == 5 || orientation == 7;
}

bool entry_inside(const exif::Block& b, std::size_t pos) {
  // Comparing pos with the size first keeps the unsigned subtraction from wrapping around.
  return pos <= b.bytes.size() && b.bytes.size() - pos >= kEntry;
}

// Entries of a directory at pos whose count lies in 1..1000: (first entry, count).
std::optional<std::pair<std::size_t, std::uint16_t>> directory(const exif::Block& b,
                                                               std::size_t pos) {
  const auto count = exif::u16_at(b, pos);
  if (!count || *count < 1 || *count > 1000) return std::nullopt;
  return std::pair<std::size_t, std::uint16_t>{pos + 2, *count};
}

// Bytes per element for the TIFF field types; an unknown type gives nothing, so no length can be
// computed from it.
std::optional<std::size_t> type_size(std::uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: return 4;
    case 5: case 10: case 12: return 8;
    default: return std::nullopt;
  }
}

// The Exif IFD's lens model (0xA434) as Apple writes it: lower case, trimmed.
std::optional<std::string> lens_model(Bytes tiff, const ExifIfd& ifd) {
  const exif::Block b{tiff, ifd.big_endian};
  const auto dir = directory(b, ifd.offset);
  if (!dir) return std::nullopt;
  const auto pos = exif::find_entry(b, dir->first, dir->second, 0xA434);
  // Type 2 is ASCII; a lens entry stored as anything else is not read.
  if (!pos || exif::u16_at(b, *pos + 2) != 2) return std::nullopt;
  const auto count = exif::u32_at(b, *pos + 4);
  if (!count || *count < 1 || *count > 512) return std::nullopt;
  // TIFF keeps values of up to four bytes inside the entry itself, at its byte 8; a longer value
  // has its offset there instead.
  std::size_t at = *pos + 8;
  if (*count > 4) at = *exif::u32_at(b, *pos + 8);
  if (at > tiff.size() || tiff.size() - at < *count) return std::nullopt;
  std::string_view raw = as_text(tiff.subspan(at, *count));
  while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
  std::string lens(text::trim(raw));
  for (char& ch : lens) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
  return lens;
}

// Apple stores the device's acceleration; only the back cameras' photos are taken with the
// phone held so that this vector gives the roll of the frame.
CameraRoll apple_roll(Bytes tiff, const ExifIfd& ifd, Bytes note) {
  // The note carries its own byte order mark at 12 and its entry count at 14, with entries from 16
  // on. It is therefore read with its own endianness, not that of the surrounding Exif data.
  if (note.size() < 16) return {};
  bool big_endian = false;
  if (note[12] == 'M' && note[13] == 'M') {
    big_endian = true;
  } else if (!(note[12] == 'I' && note[13] == 'I')) {
    return {};
  }
  const exif::Block b{note, big_endian};
  const auto count = exif::u16_at(b, 14);
  if (!count || *count < 1 || *count > 1000) return {};
  std::optional<std::size_t> value;
  for (std::size_t i = 0; i < *count; ++i) {
    const std::size_t pos = 16 + i * kEntry;
    if (!entry_inside(b, pos)) break;
    // Only an entry of three signed rationals (type 10) will do: 3 x 8 bytes is the 24-byte block
    // that srational expects.
    if (exif::u16_at(b, pos) != 0x0008 || exif::u16_at(b, pos + 2) != 10 ||
        exif::u32_at(b, pos + 4) != 3u) {
      continue;
    }
    // The offset counts from the start of the note, not of the TIFF data. An entry pointing
    // outside the note is passed over and the search goes on.
    const std::size_t off = *exif::u32_at(b, pos + 8);
    if (off <= note.size() && note.size() - off >= 24) {
      value = off;
      break;
    }
  }
  if (!value) return {};
  const Bytes block = note.subspan(*value, 24);
  const auto x = srational(block, 0, big_endian);
  const auto y = srational(block, 1, big_endian);
  const auto z = srational(block, 2, big_endian);
  if (!x || !y || !z) return {};
  const auto lens = lens_model(tiff, ifd);
  if (!lens || lens->find("back") == std::string::npos) return {};
  // With the phone nearly flat, x and y hold little of the vector and their angle means little, so
  // a short in-plane part gives no roll. The negated comparison also rejects NaN.
  if (!(std::hypot(*x, *y) > 0.3)) return {};
  // Example: x = -1 and y = 0.05 give about 177.1 degrees, which folds to about -2.9. Folding
  // removes the quarter turn in which the phone was held.
  return {kSourceApple, static_cast<float>(fold(std::atan2(*y, *x) * kDegPerRad))};
}

CameraRoll panasonic_roll(const ExifIfd& ifd, Bytes note) {
  if (note.size() < 14) return {};
  exif::Block b{note, ifd.big_endian};
  auto count = exif::u16_at(b, 12);
  // The note is first read in the byte order of the Exif data. A count outside 1..600 is taken as
  // a sign of the other order, which is tried once before giving up.
  if (*count == 0 || *count > 600) {
    b.big_endian = !b.big_endian;
    count = exif::u16_at(b, 12);
    if (*count == 0 || *count > 600) return {};
  }
  for (std::size_t i = 0; i < *count; ++i) {
    const std::size_t pos = 14 + i * kEntry;
    if (!entry_inside(b, pos)) break;
    if (exif::u16_at(b, pos) != 0x0090) continue;
    const auto type = exif::u16_at(b, pos + 2);
    if ((type != 3 && type != 8) || exif::u32_at(b, pos + 4) != 1u) continue;
    // Both the unsigned and the signed short type are read as signed tenths of a degree: a stored
    // 65521 becomes -15, hence -1.5 degrees.
    const auto raw = static_cast<std::int16_t>(*exif::u16_at(b, pos + 8));
    return {kSourcePanasonic, static_cast<float>(fold(raw / 10.0))};
  }
  return {};
}

// Offsets in TIFF data count from its header. A TIFF file is thus returned whole, while the Exif
// segment of a JPEG loses its six-byte prefix so that position 0 is the header again.
std::optional<Bytes> tiff_data(Bytes file, const std::optional<std::vector<AppSegment>>& segs) {
  if (file.size() > 8 && (starts_with(file, std::string_view("II*\0", 4)) ||
                          starts_with(file, std::string_view("MM\0*", 4)))) {
    return file;
  }
  if (!segs) return std::nullopt;
  for (const AppSegment& s : *segs) {
    if (s.marker == 0xE1 && s.payload.size() >= 6 &&
        starts_with(s.payload, std::string_view("Exif\0\0", 6))) {
      return s.payload.subspan(6);
    }
  }
  return std::nullopt;
}

bool is_panorama(std::string_view xmp) {
  const auto projection = xmp_attribute("GPano:ProjectionType", xmp);
  if (projection &&
      (base::text::iequals_ascii(*projection, "cylindrical") ||
       base::text::iequals_ascii(*projection, "equirectangular"))) {
    return true;
  }
  const auto viewer = xmp_attribute("GPano:UsePanoramaViewer", xmp);
  return viewer && base::text::iequals_ascii(*viewer, "true");
}

// Sets rotate as well as returning the text: tilts under 0.3 degrees count as level and those over
// 7 are left alone, so only sizes from 0.3 to 7 ask for a rotation.
const char* angle_text(double a, bool from_metadata, bool& rotate) {
  const double size = std::fabs(a);
  rotate = false;
  if (size < 0.3) return from_metadata ? "metadados: já está reta" : "imagem: já está reta";
  if (size > 7.0) {
    return from_metadata ? "metadados: inclinação grande demais (fica como está)"
                         : "imagem: inclinação grande demais";
  }
  rotate = true;
  return from_metadata ? "metadados" : "imagem";
}

}  // namespace

// --- roll reader ---

std::optional<std::vector<AppSegment>> jpeg_app_segments(Bytes f) {
  if (f.size() < 2 || f[0] != 0xFF || f[1] != 0xD8) return std::nullopt;
  std::vector<AppSegment> out;
  std::size_t pos = 2;
  // A damaged or cut-off file ends the walk without an error, and the segments gathered so far are
  // still returned. An empty list thus differs from nothing, which means the data is not a JPEG.
  while (pos < f.size() && f[pos] == 0xFF) {
    while (pos < f.size() && f[pos] == 0xFF) ++pos;
    if (pos >= f.size()) break;
    const std::uint8_t marker = f[pos++];
    // Scan data (DA) or the end of the image (D9) stops the walk, since what follows a scan header
    // is no longer a plain chain of segments.
    if (marker == 0xDA || marker == 0xD9) break;
    if (f.size() - pos < 2) break;
    // The big-endian length includes its own two bytes: 00 10 means 16, so the payload is 14
    // bytes. A value below 2 is impossible and would make the subtraction below wrap.
    const std::size_t length = static_cast<std::size_t>(f[pos]) << 8 | f[pos + 1];
    if (length < 2 || length > f.size() - pos) break;
    if (marker >= 0xE0 && marker <= 0xEF) out.push_back({marker, f.subspan(pos + 2, length - 2)});
    pos += length;
  }
  return out;
}

std::optional<std::string> xmp_attribute(std::string_view name, std::string_view text) {
  if (name.empty()) return std::nullopt;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (std::size_t at = text.find(name); at != std::string_view::npos;
       at = text.find(name, at + 1)) {
    // A match counts only at the start of a name. This skips closing tags, where a slash comes
    // before the name, and names that merely end in the one sought.
    if (at > 0 && !is_space(text[at - 1]) && text[at - 1] != '<') continue;
    std::size_t p = at + name.size();
    // Element form, with the value running to the next tag. Otherwise the name must be followed by
    // an equals sign and a quoted value; a longer name that begins with this one fails both tests
    // and the search moves on.
    if (p < text.size() && text[p] == '>') {
      const std::size_t end = text.find('<', p + 1);
      if (end == std::string_view::npos) continue;
      return std::string(text::trim(text.substr(p + 1, end - p - 1)));
    }
    while (p < text.size() && is_space(text[p])) ++p;
    if (p >= text.size() || text[p] != '=') continue;
    ++p;
    while (p < text.size() && is_space(text[p])) ++p;
    if (p >= text.size() || (text[p] != '"' && text[p] != '\'')) continue;
    // The closing quote must be the same character as the opening one, so the other kind may
    // appear inside the value.
    const std::size_t end = text.find(text[p], p + 1);
    if (end == std::string_view::npos) continue;
    return std::string(text::trim(text.substr(p + 1, end - p - 1)));
  }
  return std::nullopt;
}

std::optional<ExifIfd> exif_ifd(Bytes tiff) {
  const auto b = exif::open_block(tiff);
  if (!b) return std::nullopt;
  const auto root_at = exif::u32_at(*b, 4);
  if (!root_at) return std::nullopt;
  const auto root = directory(*b, *root_at);
  if (!root) return std::nullopt;
  // Tag 0x8769 in the first directory holds the offset of the Exif directory. That directory's
  // entry count is checked before the offset is handed on.
  const auto ptr = exif::find_entry(*b, root->first, root->second, 0x8769);
  if (!ptr) return std::nullopt;
  const std::size_t at = *exif::u32_at(*b, *ptr + 8);
  if (!directory(*b, at)) return std::nullopt;
  return ExifIfd{b->big_endian, at};
}

std::optional<Bytes> maker_note(Bytes tiff, const ExifIfd& ifd) {
  const exif::Block b{tiff, ifd.big_endian};
  const auto dir = directory(b, ifd.offset);
  if (!dir) return std::nullopt;
  const auto pos = exif::find_entry(b, dir->first, dir->second, 0x927C);
  if (!pos) return std::nullopt;
  const auto size = type_size(*exif::u16_at(b, *pos + 2));
  const std::uint32_t count = *exif::u32_at(b, *pos + 4);
  // With at least five elements the value takes more than four bytes, so the entry is sure to hold
  // an offset and not the value itself.
  if (!size || count < 5) return std::nullopt;
  const std::size_t length = static_cast<std::size_t>(count) * *size;
  const std::size_t at = *exif::u32_at(b, *pos + 8);
  if (at > tiff.size() || tiff.size() - at < length) return std::nullopt;
  return tiff.subspan(at, length);
}

// Rational i takes eight bytes, numerator then denominator, both signed: FF FF FF FF over 2 reads
// as -0.5. A zero denominator gives nothing instead of an infinity.
std::optional<double> srational(Bytes block, std::size_t i, bool big_endian) {
  if (block.size() < 24 || i > 2) return std::nullopt;
  const exif::Block b{block, big_endian};
  const auto num = static_cast<std::int32_t>(*exif::u32_at(b, i * 8));
  const auto den = static_cast<std::int32_t>(*exif::u32_at(b, i * 8 + 4));
  if (den == 0) return std::nullopt;
  return static_cast<double>(num) / static_cast<double>(den);
}

CameraRoll camera_roll(Bytes file, std::uint16_t orientation) {
  const auto segs = jpeg_app_segments(file);
  if (segs) {
    for (const AppSegment& s : *segs) {
      if (s.marker != 0xE1 || !starts_with(s.payload, kXmpId)) continue;
      const std::string xmp = base::utf8::lossy(as_text(s.payload.subspan(kXmpId.size())));
      // A panorama's pose describes the viewer's sphere, not a tilt of the frame.
      if (is_panorama(xmp)) break;
      const auto value = xmp_attribute("GPano:PoseRollDegrees", xmp);
      if (!value) continue;
      const auto roll = parse_decimal(*value);
      if (!roll) continue;
      // A mirrored frame turns the same roll the other way.
      const double r = is_mirrored(orientation) ? -*roll : *roll;
      return {kSourceXmp, static_cast<float>(fold(r))};
    }
  }
  const auto tiff = tiff_data(file, segs);
  if (!tiff) return {};
  const auto ifd = exif_ifd(*tiff);
  if (!ifd) return {};
  const auto note = maker_note(*tiff, *ifd);
  if (!note) return {};
  if (starts_with(*note, "Apple iOS")) return apple_roll(*tiff, *ifd, *note);
  if (starts_with(*note, "Panasonic")) return panasonic_roll(*ifd, *note);
  return {};
}

StraightenResult straighten(Bytes file, Bytes rgba, std::uint32_t width, std::uint32_t height,
                            std::uint16_t orientation) {
  if (orientation < 1 || orientation > 8) orientation = 1;
  StraightenResult out;
  const CameraRoll roll = camera_roll(file, orientation);
  // A recorded roll is final even when angle_text declines to rotate by it, for example at 12
  // degrees; the image is not asked for a second opinion.
  if (roll.source != kSourceNone) {
    out.text = angle_text(roll.angle, true, out.rotate);
    out.angle = roll.angle;
    out.measured = true;
    out.measured_angle = roll.angle;
    out.source = roll.source;
    return out;
  }
  const HorizonEstimate est = estimate(rgba, width, height, orientation);
  if (est.reported && est.confident) {
    out.text = angle_text(est.angle, false, out.rotate);
    out.angle = est.angle;
    out.measured = true;
    out.measured_angle = est.angle;
    out.source = kSourceImage;
    return out;
  }
  // An estimate that is reported but not confident still fills measured and measured_angle, while
  // rotate stays false and source stays none, so callers must test rotate before using angle.
  out.text = "sem referência confiável (" + est.text + ")";
  out.measured = est.reported;
  out.measured_angle = est.angle;
  out.source = kSourceNone;
  return out;
}

// --- rotation ---

double crop_factor(std::uint32_t width, std::uint32_t height, double angle) {
  const double a = angle * 0.017453292519943295;
  const double ratio = static_cast<double>(std::max(width, height)) /
                       static_cast<double>(std::max(std::min(width, height), 1u));
  // Both sides shrink by the same factor, which keeps the aspect ratio. For 4000 x 3000 at 2
  // degrees the ratio is 1.333, the divisor about 1.0459 and the factor about 0.956.
  return 1.0 / (ratio * std::sin(std::fabs(a)) + std::cos(a));
}

std::expected<Rgba8Image, std::string> rotate_crop(Bytes rgba, std::uint32_t width,
                                                   std::uint32_t height, float angle) {
  if (width == 0 || height == 0) return std::unexpected(std::string("image has no pixels"));
  // Dividing the buffer size avoids multiplying width by height by 4, which could overflow.
  if (rgba.size() / 4 / width < height) {
    return std::unexpected(std::string("pixel buffer smaller than width x height x 4"));
  }
  const double f = crop_factor(width, height, angle);
  // Past a quarter turn the crop rule no longer describes an inscribed rectangle.
  if (!std::isfinite(f) || f <= 0.0 || f > 1.0) {
    return std::unexpected(std::string("rotation angle out of range"));
  }
  const auto side = [f](std::uint32_t s) {
    // Two pixels are taken off beyond the factor to stay clear of the source's border: 4000 x
    // 0.95609 floors to 3824 and leaves 3822. A side never drops below one pixel.
    return static_cast<std::uint32_t>(std::max(std::floor(s * f) - 2.0, 1.0));
  };
  Rgba8Image out;
  out.width = side(width);
  out.height = side(height);
  const std::size_t w = out.width, h = out.height;
  out.pixels.assign(w * h * 4, 255);

  const double a = static_cast<double>(angle) * 0.017453292519943295;
  const double sa = std::sin(a), ca = std::cos(a);
  const double half_w = width / 2.0, half_h = height / 2.0;
  const long max_x = static_cast<long>(width) - 1, max_y = static_cast<long>(height) - 1;
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  // Catmull-Rom weights for the four samples around a fraction t; they add up to 1. At t = 0 they
  // are 0, 1, 0, 0, and at t = 0.5 they are -0.0625, 0.5625, 0.5625, -0.0625.
  auto weights = [](double t, double (&k)[4]) {
    const double t2 = t * t, t3 = t2 * t;
    k[0] = -0.5 * t3 + t2 - 0.5 * t;
    k[1] = 1.5 * t3 - 2.5 * t2 + 1.0;
    k[2] = -1.5 * t3 + 2.0 * t2 + 0.5 * t;
    k[3] = 0.5 * t3 - 0.5 * t2;
  };
  std::uint8_t* dst = out.pixels.data();
  // Each iteration writes only its own output row and reads the shared source, so rows can run in
  // parallel without locks.
  base::parallel::for_each(h, [&](std::size_t y) {
    const double v = static_cast<double>(y) + 0.5 - static_cast<double>(h) / 2.0;
    std::uint8_t* row = dst + y * w * 4;
    for (std::size_t x = 0; x < w; ++x) {
      const double u = static_cast<double>(x) + 0.5 - static_cast<double>(w) / 2.0;
      // Works backwards from output to source, so every output pixel gets a value. Coordinates are
      // taken from the image centres; the 0.5 added to x and y and removed here converts between
      // pixel centres and indices. For a positive angle, moving right in the output climbs in the
      // source, which is what flattens a rising line.
      const double sx = half_w + (v * sa + u * ca) - 0.5;
      const double sy = half_h + (v * ca - u * sa) - 0.5;
      const double fx = std::floor(sx), fy = std::floor(sy);
      double kx[4], ky[4];
      weights(sx - fx, kx);
      weights(sy - fy, ky);
      long cols[4];
      for (int i = 0; i < 4; ++i) {
        // The four-sample window can reach past the border, where the edge pixel is repeated
        // instead of reading outside the buffer.
        cols[i] = std::clamp(static_cast<long>(fx) - 1 + i, 0L, max_x);
      }
      double acc[3] = {0.0, 0.0, 0.0};
      for (int j = 0; j < 4; ++j) {
        const long r = std::clamp(static_cast<long>(fy) - 1 + j, 0L, max_y);
        const std::uint8_t* src = rgba.data() + static_cast<std::size_t>(r) * stride;
        double line[3] = {0.0, 0.0, 0.0};
        for (int i = 0; i < 4; ++i) {
          const std::uint8_t* p = src + static_cast<std::size_t>(cols[i]) * 4;
          for (int c = 0; c < 3; ++c) line[c] += kx[i] * p[c];
        }
        for (int c = 0; c < 3; ++c) acc[c] += ky[j] * line[c];
      }
      for (int c = 0; c < 3; ++c) {
        // The negative weights can overshoot next to strong edges, so the sum is clamped before it
        // is narrowed to a byte.
        row[x * 4 + c] = static_cast<std::uint8_t>(std::clamp(std::round(acc[c]), 0.0, 255.0));
      }
      row[x * 4 + 3] = 255;
    }
  });
  return out;
}

// --- estimate from straight lines ---

LineFit fit_line(std::span<const GridCell> cells) {
  if (cells.empty()) return {};
  double sw = 0.0, sx = 0.0, sy = 0.0;
  for (const GridCell& c : cells) {
    sw += c.m;
    sx += c.m * c.column;
    sy += c.m * c.row;
  }
  // With all weights zero this avoids dividing by zero; the fit is then centred at 0, 0 with a
  // horizontal direction.
  const double norm = std::max(sw, 1e-9);
  LineFit fit;
  fit.cx = sx / norm;
  fit.cy = sy / norm;
  double sxx = 0.0, syy = 0.0, sxy = 0.0;
  for (const GridCell& c : cells) {
    const double ex = c.column - fit.cx, ey = c.row - fit.cy;
    sxx += c.m * ex * ex;
    syy += c.m * ey * ey;
    sxy += c.m * ex * ey;
  }
  // Half of this angle is the direction of greatest spread. Equal cells at (0,0), (1,1) and (2,2)
  // give sxx = syy = sxy = 2, so phi is 90 degrees and the axis 45, falling to the right because
  // rows run down. Halving also keeps dx from being negative beyond rounding.
  const double phi = std::atan2(2.0 * sxy, sxx - syy);
  fit.dx = std::cos(phi / 2.0);
  fit.dy = std::sin(phi / 2.0);
  return fit;
}

std::size_t count_objects(std::span<const LineSegment> inliers, bool horizontal) {
  std::vector<float> positions;
  for (const LineSegment& s : inliers) {
    if (s.horizontal == horizontal) positions.push_back(s.position);
  }
  if (positions.empty()) return 0;
  std::sort(positions.begin(), positions.end());
  std::size_t groups = 1;
  double start = positions.front();
  for (float p : positions) {
    // Distance is measured from the group's first position, not from the previous one, so a chain
    // of close lines cannot merge without limit: 0.10, 0.13 and 0.15 make two groups.
    if (p > start + 0.04) {
      ++groups;
      start = p;
    }
  }
  return groups;
}

// Each segment's tilt is a candidate, scored by the lengths of the segments near it; the winner's
// neighbours are averaged and then tested. Tilts 1.0, 1.1, 1.2 and 4.0 of length 0.2 each elect
// 1.1, with agreement 0.75 and a rival ratio of about 0.35.
HorizonEstimate vote(std::span<const LineSegment> segments) {
  if (segments.size() < 3) return {"poucas linhas retas", false, 0.0f, false};
  const std::size_t n = segments.size();
  std::vector<double> q(n), score(n, 0.0);
  double q_all = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // The cap keeps one very long line from outvoting several shorter ones.
    q[i] = std::min(static_cast<double>(segments[i].length), 0.5);
    q_all += q[i];
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double x = segments[i].tilt;
    for (std::size_t j = 0; j < n; ++j) {
      const double z = (segments[j].tilt - x) / 0.3;
      score[i] += q[j] * std::exp(-0.5 * z * z);
    }
  }
  std::size_t best = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (score[i] > score[best] ||
        (score[i] == score[best] &&
         std::fabs(segments[i].tilt) < std::fabs(segments[best].tilt))) {
      best = i;
    }
  }
  const double d = segments[best].tilt;
  double rival = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // Only candidates more than 1.2 degrees away count as rivals; nearer ones draw on largely the
    // same segments and would always score high.
    if (std::fabs(segments[i].tilt - d) > 1.2) rival = std::max(rival, score[i]);
  }
  std::vector<LineSegment> inliers;
  double weight = 0.0, weighted = 0.0, total_length = 0.0;
  std::vector<std::size_t> inlier_index;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::fabs(segments[i].tilt - d) > 0.5) continue;
    inliers.push_back(segments[i]);
    inlier_index.push_back(i);
    weight += q[i];
    weighted += q[i] * segments[i].tilt;
    total_length += segments[i].length;
  }
  const double g = weighted / std::max(weight, 1e-6);
  double spread = 0.0;
  for (std::size_t i : inlier_index) {
    const double e = segments[i].tilt - g;
    spread += q[i] * e * e;
  }
  const double sd = std::sqrt(spread / std::max(weight, 1e-6));
  const double agreement = weight / std::max(q_all, 1e-6);
  const double rival_ratio = rival / std::max(score[best], 1e-6);
  const std::size_t nh = count_objects(inliers, true);
  const std::size_t nv = count_objects(inliers, false);

  HorizonEstimate out{"", true, static_cast<float>(g), false};
  // The tests run in order and the first failure gives the text. From here on the angle is
  // reported whatever the outcome; only the last branch makes it confident.
  if (nh + nv < 3) {
    out.text = "poucos objetos retos concordando";
  } else if (nv <= 3 && (nh == 0 || nv == 0)) {
    out.text = "linhas de uma direção só";
  } else if (sd > 0.35) {
    out.text = "linhas discordam entre si";
  } else if (total_length < 0.25) {
    out.text = "linhas curtas demais";
  } else if (agreement < 0.4) {
    out.text = "muitas linhas em outros ângulos";
  } else if (rival_ratio > 0.6) {
    out.text = "dois ângulos possíveis";
  } else {
    out.text = "confiável";
    out.confident = true;
  }
  return out;
}

namespace {

// The region grower's view of the reduced photo: per-cell gradient of the smoothed luminance.
struct Gradient {
  std::size_t cols = 0;
  std::size_t rows = 0;
  std::vector<float> m;
  std::vector<float> theta;
};

Gradient gradient_of(Bytes px, std::size_t w, std::size_t h) {
  // The two buffers trade roles: luminance in y, the horizontal 1-2-1 blur in tmp, then the
  // vertical blur back into y. Border pixels stand in for their missing neighbours.
  std::vector<float> y(w * h), tmp(w * h);
  for (std::size_t i = 0; i < w * h; ++i) {
    const std::uint8_t* p = px.data() + i * 4;
    y[i] = 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
  }
  for (std::size_t r = 0; r < h; ++r) {
    const float* in = y.data() + r * w;
    float* out = tmp.data() + r * w;
    for (std::size_t c = 0; c < w; ++c) {
      const float left = in[c == 0 ? 0 : c - 1], right = in[c + 1 < w ? c + 1 : w - 1];
      out[c] = (left + 2.0f * in[c] + right) / 4.0f;
    }
  }
  for (std::size_t r = 0; r < h; ++r) {
    const float* up = tmp.data() + (r == 0 ? 0 : r - 1) * w;
    const float* mid = tmp.data() + r * w;
    const float* down = tmp.data() + (r + 1 < h ? r + 1 : h - 1) * w;
    float* out = y.data() + r * w;
    for (std::size_t c = 0; c < w; ++c) out[c] = (up[c] + 2.0f * mid[c] + down[c]) / 4.0f;
  }
  Gradient g;
  // A cell sits between four pixels, so the grid is one smaller than the image in each direction.
  g.cols = w - 1;
  g.rows = h - 1;
  g.m.resize(g.cols * g.rows);
  g.theta.resize(g.cols * g.rows);
  for (std::size_t r = 0; r < g.rows; ++r) {
    for (std::size_t c = 0; c < g.cols; ++c) {
      const float a = y[r * w + c], b = y[r * w + c + 1];
      const float cc = y[(r + 1) * w + c], d = y[(r + 1) * w + c + 1];
      const float gx = (b + d - a - cc) / 2.0f;
      const float gy = (cc + d - a - b) / 2.0f;
      const std::size_t i = r * g.cols + c;
      g.m[i] = std::sqrt(gx * gx + gy * gy);
      // This is the direction along the edge, at right angles to the gradient, in the same
      // row-down convention as LineFit. A horizontal edge gives 0 when brighter above and pi when
      // brighter below, so the two polarities differ by half a turn.
      g.theta[i] = std::atan2(gx, -gy);
    }
  }
  return g;
}

// Cells of one grown region on their way to a segment.
struct Cells {
  std::vector<std::uint32_t> index;

  std::vector<GridCell> grid(const Gradient& g) const {
    std::vector<GridCell> out;
    out.reserve(index.size());
    for (std::uint32_t i : index) {
      out.push_back({static_cast<double>(i % g.cols), static_cast<double>(i / g.cols), g.m[i]});
    }
    return out;
  }
};

LineFit fit(const Gradient& g, const Cells& cells) { return fit_line(cells.grid(g)); }

// Cleans a grown region, keeps its longest unbroken stretch and measures that. Nothing is returned
// when the stretch is too short, thick, sparse or steep to serve as evidence of a tilt.
std::optional<LineSegment> segment_of(const Gradient& g, Cells cells, double max_side,
                                      bool rotated) {
  LineFit line = fit(g, cells);
  // Strays pull the first fit off the line, so cells more than two cells away or 15 degrees off
  // are dropped and the axis fitted again, twice over.
  for (int pass = 0; pass < 2; ++pass) {
    const double direction = std::atan2(line.dy, line.dx);
    Cells kept;
    for (std::uint32_t i : cells.index) {
      const double col = i % g.cols, row = i / g.cols;
      const double dist = std::fabs((row - line.cy) * line.dx - (col - line.cx) * line.dy);
      // The remainder is modulo pi because the fitted axis has no sense of direction, whereas
      // theta depends on which side is brighter.
      const double turn = std::fabs(std::remainder(g.theta[i] - direction, kPi));
      if (dist <= 2.0 && turn <= kPi / 12.0) kept.index.push_back(i);
    }
    if (kept.index.size() < 8) return std::nullopt;
    cells = std::move(kept);
    line = fit(g, cells);
  }
  if (static_cast<double>(cells.index.size()) < 0.032 * max_side) return std::nullopt;

  // The longest gap-free run along the line: separate objects on one line are not one edge.
  std::vector<std::pair<double, std::uint32_t>> along;
  along.reserve(cells.index.size());
  for (std::uint32_t i : cells.index) {
    const double col = i % g.cols, row = i / g.cols;
    along.emplace_back((row - line.cy) * line.dy + (col - line.cx) * line.dx, i);
  }
  std::stable_sort(along.begin(), along.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t best_begin = 0, best_end = 0;
  double best_extent = -1.0;
  for (std::size_t begin = 0; begin < along.size();) {
    std::size_t end = begin + 1;
    while (end < along.size() && along[end].first - along[end - 1].first <= 4.0) ++end;
    const double extent = along[end - 1].first - along[begin].first;
    if (extent > best_extent) {
      best_extent = extent;
      best_begin = begin;
      best_end = end;
    }
    begin = end;
  }
  if (best_end - best_begin < 8) return std::nullopt;
  Cells run;
  for (std::size_t k = best_begin; k < best_end; ++k) run.index.push_back(along[k].second);

  const std::vector<GridCell> grid = run.grid(g);
  line = fit_line(grid);
  double t_min = INFINITY, t_max = -INFINITY, sum_m = 0.0, sum_me2 = 0.0;
  for (const GridCell& c : grid) {
    const double t = (c.row - line.cy) * line.dy + (c.column - line.cx) * line.dx;
    const double e = (c.row - line.cy) * line.dx - (c.column - line.cx) * line.dy;
    t_min = std::min(t_min, t);
    t_max = std::max(t_max, t);
    sum_m += c.m;
    sum_me2 += c.m * e * e;
  }
  const double length = (t_max - t_min) + 1.0;
  // An evenly filled band of width W has variance W squared over 12, so this turns the spread
  // across the line back into a width, with one cell as the least.
  const double width = std::max(std::sqrt(12.0 * sum_me2 / sum_m), 1.0);
  const double count = static_cast<double>(grid.size());
  if (length < 0.04 * max_side || width > 4.500000238418579 ||
      count < 0.6 * length * std::min(width, 3.0)) {
    return std::nullopt;
  }
  // The minus sign turns row-down directions into angles that are positive when rising to the
  // right.
  double j = std::atan2(-line.dy, line.dx) * kDegPerRad;
  j -= 180.0 * std::round(j / 180.0);
  // Verticals and horizontals share one scale: a line at -88 degrees is a vertical with tilt 2,
  // the same correction as a horizontal at 2.
  const double tilt = j - 90.0 * std::round(j / 90.0);
  if (std::fabs(tilt) > 10.0) return std::nullopt;

  const bool near_horizontal = std::fabs(j) < 45.0;
  LineSegment s;
  s.tilt = static_cast<float>(tilt);
  s.length = static_cast<float>(length / max_side);
  s.position = static_cast<float>(near_horizontal ? line.cy / static_cast<double>(g.rows)
                                                  : line.cx / static_cast<double>(g.cols));
  // Orientations 5 to 8 display the buffer with a quarter turn, so lines that run across it appear
  // vertical, and the reverse.
  s.horizontal = near_horizontal != rotated;
  return s;
}

}  // namespace

HorizonEstimate estimate(Bytes rgba, std::uint32_t width, std::uint32_t height,
                         std::uint16_t orientation) {
  const HorizonEstimate too_small{"imagem pequena demais", false, 0.0f, false};
  if (width < 64 || height < 64 || rgba.size() / 4 / width < height) return too_small;
  // The scale never enlarges: 4000 x 3000 becomes 1600 x 1200, and an image of at most 1600 on its
  // longer side is used as it is.
  const double s = std::min(1600.0 / std::max(width, height), 1.0);
  const auto w = static_cast<std::uint32_t>(std::max(std::round(width * s), 1.0));
  const auto h = static_cast<std::uint32_t>(std::max(std::round(height * s), 1.0));
  std::vector<std::uint8_t> reduced;
  Bytes px = rgba;
  if (w != width || h != height) {
    auto r = resize::resize_rgba(rgba, width, height, w, h);
    if (!r) return too_small;
    reduced = std::move(*r);
    // px now views reduced, which therefore has to stay alive and unchanged until the gradient is
    // built.
    px = reduced;
  }

  const Gradient g = gradient_of(px, w, h);
  const std::size_t cells = g.cols * g.rows;
  std::vector<std::uint32_t> seeds;
  for (std::size_t i = 0; i < cells; ++i) {
    if (g.m[i] > 3.0f) seeds.push_back(static_cast<std::uint32_t>(i));
  }
  // Regions start from the strongest edges. Breaking ties by index makes the order, and with it
  // the result, repeatable.
  std::sort(seeds.begin(), seeds.end(), [&g](std::uint32_t a, std::uint32_t b) {
    return g.m[a] > g.m[b] || (g.m[a] == g.m[b] && a < b);
  });

  const double max_side = std::max(w, h);
  const bool rotated = orientation >= 5 && orientation <= 8;
  std::vector<std::uint8_t> used(cells, 0);
  std::vector<LineSegment> segments;
  for (std::uint32_t seed : seeds) {
    if (used[seed]) continue;
    used[seed] = 1;
    Cells region;
    region.index.push_back(seed);
    double sum_sin = std::sin(static_cast<double>(g.theta[seed]));
    double sum_cos = std::cos(static_cast<double>(g.theta[seed]));
    double angle = g.theta[seed];
    // The region's list doubles as the queue: cells appended below are visited in turn. It is
    // walked by index because push_back may move the storage.
    for (std::size_t k = 0; k < region.index.size(); ++k) {
      const std::size_t i = region.index[k];
      const long r = static_cast<long>(i / g.cols), c = static_cast<long>(i % g.cols);
      for (long dr = -1; dr <= 1; ++dr) {
        for (long dc = -1; dc <= 1; ++dc) {
          const long rr = r + dr, cc = c + dc;
          if (rr < 0 || cc < 0 || rr >= static_cast<long>(g.rows) ||
              cc >= static_cast<long>(g.cols)) {
            continue;
          }
          const std::size_t ni = static_cast<std::size_t>(rr) * g.cols + static_cast<std::size_t>(cc);
          if (used[ni] || !(g.m[ni] > 3.0f)) continue;
          const double theta = g.theta[ni];
          // A neighbour joins when it lies within 22.5 degrees of the region's mean so far.
          // Working modulo a full turn keeps apart the two opposite-polarity edges of a thin line.
          if (std::fabs(std::remainder(theta - angle, 2.0 * kPi)) > kPi / 8.0) continue;
          used[ni] = 1;
          region.index.push_back(static_cast<std::uint32_t>(ni));
          sum_sin += std::sin(theta);
          sum_cos += std::cos(theta);
          // Summing sines and cosines gives a mean that survives the wrap: 179 and -179 degrees
          // average to 180, not 0.
          angle = std::atan2(sum_sin, sum_cos);
        }
      }
    }
    // At a longer side of 1600 this asks for at least 52 cells. Cells of a rejected region stay
    // marked as used, so weaker seeds do not grow through them again.
    if (static_cast<double>(region.index.size()) < 0.032 * max_side) continue;
    if (auto seg = segment_of(g, std::move(region), max_side, rotated)) segments.push_back(*seg);
  }
  return vote(segments);
}

}  // namespace engine::horizonte
