/*
 * Feeds values into a SipHash state and turns settings and render records into canonical text. A
 * record overload opens a Fields writer and hands it the members; Fields::field calls describe
 * again, so nested records, lists and optionals unfold by overload resolution down to numbers,
 * flags, names and quoted strings. Text is appended to the caller's string, which is not cleared
 * first. A key depends on the order of the writes, so callers must feed the same items in the same
 * order for equal inputs to give equal keys.
 */
#include "sandrel/pipeline/describe.h"

#include <bit>
#include <cstring>
#include <variant>

#include "base/float_text.h"
#include "base/utf8.h"

namespace sandrel_pipeline {

namespace sd = sandrel_develop;

// ---- KeyHasher ----

KeyHasher::KeyHasher() : state_(1, 3, base::siphash::Key{}) {}

void KeyHasher::write(std::span<const std::uint8_t> bytes) { state_.write(bytes); }
void KeyHasher::write(std::string_view bytes) { state_.write(bytes); }

// The end byte keeps neighbouring texts apart: "ab" then "c" and "a" then "bc" would otherwise
// feed the same bytes. 0xFF never occurs in valid UTF-8, so it cannot be mistaken for part of such
// a text.
void KeyHasher::write_text(std::string_view text) {
  state_.write(text);
  const std::uint8_t end = 0xFF;
  state_.write(std::span<const std::uint8_t>(&end, 1));
}

// Bytes are taken by shifting, lowest first, so the key does not depend on the machine's byte
// order: 258 goes in as 2, 1 and six zeros.
void KeyHasher::write_u64(std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  state_.write(std::span<const std::uint8_t>(b, 8));
}

void KeyHasher::write_flag(bool v) {
  const std::uint8_t b = v ? 1 : 0;
  state_.write(std::span<const std::uint8_t>(&b, 1));
}

// Hashing the bits instead of the value makes 0.0 and -0.0 different inputs, although they compare
// equal.
void KeyHasher::write_f32(float v) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
  std::uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  state_.write(std::span<const std::uint8_t>(b, 4));
}

// The leading count marks where a list ends: the lists {1} and {2} feed 1, 1, 1, 2, while the
// single list {1, 2} feeds 2, 1, 2.
void KeyHasher::write_words(std::span<const std::uint64_t> words) {
  write_u64(words.size());
  for (std::uint64_t w : words) write_u64(w);
}

void KeyHasher::write_words(std::span<const double> values) {
  write_u64(values.size());
  for (double v : values) write_u64(std::bit_cast<std::uint64_t>(v));
}

// Has the same width as write_u64, and writes only the tag; a present value has to be written by
// the caller after it.
void KeyHasher::write_option_tag(bool present) { write_u64(present ? 1 : 0); }

std::uint64_t KeyHasher::finish() const { return state_.finish(); }

// ---- Values ----

void describe(bool v, std::string& out) { out += v ? "true" : "false"; }
// The number overloads take exact types. A plain int converts equally well to bool, the unsigned
// types and the floating types, so such a call is ambiguous and the caller has to cast.
void describe(std::uint32_t v, std::string& out) { out += std::to_string(v); }
void describe(std::uint64_t v, std::string& out) { out += std::to_string(v); }

void describe(double v, std::string& out) {
  char buf[base::kFloatTextMax];
  out.append(buf, base::float_text_to(buf, v));
}
// Kept apart from the double overload because the shortest text depends on the type: 0.1f gives
// 0.1 here, but widened to double it would need 0.10000000149011612.
void describe(float v, std::string& out) {
  char buf[base::kFloatTextMax];
  out.append(buf, base::float_text_to(buf, v));
}

namespace {

void append_hex_escape(std::string& out, char kind, std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char hex[8];
  int n = 0;
  // Digits come out lowest first and are written back in reverse below: 0x1f is stored as f, 1 and
  // printed as 1f. The loop runs at least once so that 0 still gives a digit, and eight digits
  // hold a full 32-bit value.
  do {
    hex[n++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  out += '\\';
  out += kind;
  out += '{';
  while (n > 0) out += hex[--n];
  out += '}';
}

// Length of the UTF-8 sequence that starts with this byte, 0 for a byte that cannot start one.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters;
  // bytes above 0xF4 would lead past U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Expects a sequence that has already passed the UTF-8 check, since it tests no continuation bytes
// and treats a size other than 2 or 3 as 4. The bytes E2 80 A8 give 0x2000 | 0 | 0x28 = 0x2028.
char32_t decode_sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (s.size()) {
    case 2: return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
             (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

// The escapes keep different texts different. A backslash in the input is doubled, so a backslash
// followed by the letter n cannot read like an escaped newline, and an inner quote cannot end the
// string early.
void describe(std::string_view text, std::string& out) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            append_hex_escape(out, 'u', c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = sequence_length(c);
    // A sequence cut off by the end of the text, or a byte that cannot start one, yields an empty
    // view, so that the test below handles both like an invalid sequence.
    const std::string_view seq = n != 0 && i + n <= text.size() ? text.substr(i, n) : text.substr(i, 0);
    if (seq.empty() || !base::utf8::valid(seq)) {
      // Only the lead byte is consumed, and reading resumes at the next one. For E2 41 42 this
      // writes \x{e2} and then the letters A and B, where skipping three bytes would lose them.
      append_hex_escape(out, 'x', c);
      ++i;
      continue;
    }
    const char32_t cp = decode_sequence(seq);
    // The C1 controls and the line and paragraph separators do not print.
    if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      append_hex_escape(out, 'u', cp);
    } else {
      out += seq;
    }
    i += n;
  }
  out += '"';
}

// ---- Enumerations ----

namespace {

// Uses the enumerator's value as the index, so a table must list its names in the order of the
// enumerators, starting at 0. An index past the end prints a question mark instead of reading
// beyond the table.
template <std::size_t N, class E>
void variant_name(const char* const (&names)[N], E v, std::string& out) {
  const auto i = static_cast<std::size_t>(v);
  out += i < N ? names[i] : "?";
}

}  // namespace

// Also used for the orientation code of a Frame, which is cast to this type first.
void describe(sd::Orientation v, std::string& out) {
  static const char* const names[] = {"Normal",    "FlipH",    "Rotate180",  "FlipV",
                                      "Transpose", "Rotate90", "Transverse", "Rotate270"};
  variant_name(names, v, out);
}
void describe(sandrel_raster::ResampleFilter v, std::string& out) {
  static const char* const names[] = {"Box", "Bilinear", "Mitchell", "Lanczos3"};
  variant_name(names, v, out);
}
void describe(sd::SpotMode v, std::string& out) {
  static const char* const names[] = {"Remove", "Heal", "Clone", "Fill"};
  variant_name(names, v, out);
}
void describe(sd::FocusShape v, std::string& out) {
  static const char* const names[] = {"Round", "Wide", "Tall", "Auto"};
  variant_name(names, v, out);
}
void describe(sd::MaskOp v, std::string& out) {
  static const char* const names[] = {"Add", "Subtract", "Intersect"};
  variant_name(names, v, out);
}

// ---- Records ----

void describe(const sd::Point& v, std::string& out) {
  // The Fields temporary lives until the end of the full statement, and its destructor then adds
  // the closing brace. With x 0.5 and y 0.25 the result is Point { x: 0.5, y: 0.25 }.
  Fields(out, "Point").field("x", v.x).field("y", v.y);
}

// Fields::field finds this overload because the header declares it above that template. The
// settings types live in another namespace, so argument-dependent lookup would not find an
// overload declared later.
void describe(const sd::Rect& v, std::string& out) {
  Fields(out, "Rect").field("x0", v.x0).field("y0", v.y0).field("x1", v.x1).field("y1", v.y1);
}

void describe(const sd::CropGeometry& v, std::string& out) {
  Fields(out, "CropGeometry").field("rect", v.rect).field("angle", v.angle);
}

// A member added to a record has to be added to its overload too; otherwise two records that
// differ only there give the same text, and a key made from it would not change.
void describe(const sd::Spot& v, std::string& out) {
  Fields(out, "Spot")
      .field("mode", v.mode)
      .field("points", v.points)
      .field("size", v.size)
      .field("feather", v.feather)
      .field("opacity", v.opacity)
      .field("source_offset", v.source_offset);
}

void describe(const sd::Optics& v, std::string& out) {
  Fields(out, "Optics")
      .field("remove_ca", v.remove_ca)
      .field("lens_profile", v.lens_profile)
      .field("profile_distortion", v.profile_distortion)
      .field("profile_vignetting", v.profile_vignetting)
      .field("defringe_purple_amount", v.defringe_purple_amount)
      .field("defringe_purple_hue_lo", v.defringe_purple_hue_lo)
      .field("defringe_purple_hue_hi", v.defringe_purple_hue_hi)
      .field("defringe_green_amount", v.defringe_green_amount)
      .field("defringe_green_hue_lo", v.defringe_green_hue_lo)
      .field("defringe_green_hue_hi", v.defringe_green_hue_hi)
      .field("distortion", v.distortion)
      .field("vignetting", v.vignetting)
      .field("vignetting_midpoint", v.vignetting_midpoint)
      .field("ca_red", v.ca_red)
      .field("ca_blue", v.ca_blue)
      .field("ai_defringe", v.ai_defringe)
      .field("ai_defringe_on", v.ai_defringe_on);
}

void describe(const sd::FocusArea& v, std::string& out) {
  Fields(out, "FocusArea").field("center", v.center).field("rx", v.rx).field("ry", v.ry);
}

// The order of the points is part of the text, so the same points drawn in reverse describe a
// different stroke unless the list reads the same both ways.
void describe(const sd::BrushStroke& v, std::string& out) {
  Fields(out, "BrushStroke")
      .field("points", v.points)
      .field("size", v.size)
      .field("feather", v.feather)
      .field("flow", v.flow)
      .field("density", v.density)
      .field("erase", v.erase)
      .field("auto_mask", v.auto_mask)
      .field("pressure", v.pressure);
}

// The two stroke lists need their field names: moving a stroke from one to the other changes the
// text even though the stroke itself is the same.
void describe(const sd::LensBlur& v, std::string& out) {
  Fields(out, "LensBlur")
      .field("enabled", v.enabled)
      .field("amount", v.amount)
      .field("focal_distance", v.focal_distance)
      .field("focal_range", v.focal_range)
      .field("boost", v.boost)
      .field("focus_mask", v.focus_mask)
      .field("focus_strokes", v.focus_strokes)
      .field("blur_strokes", v.blur_strokes)
      .field("transition", v.transition)
      .field("shape", v.shape)
      .field("area", v.area);
}

// The data goes out in full, not as a digest, so the length of the text and the time to hash it
// grow with the mask.
void describe(const sd::SegMask& v, std::string& out) {
  Fields(out, "SegMask")
      .field("side", v.side)
      .field("data", v.data)
      .field("rect", v.rect)
      .field("grid", v.grid);
}

namespace {

// Needs a call operator for each alternative of the shape variant, because std::visit does not
// compile without one. The operators can be const and still append, as the string is held by
// reference.
struct ShapeWriter {
  std::string& out;
  void operator()(const sd::shape::Brush& s) const {
    Fields(out, "Brush").field("strokes", s.strokes);
  }
  void operator()(const sd::shape::Linear& s) const {
    Fields(out, "Linear").field("start", s.start).field("end", s.end);
  }
  void operator()(const sd::shape::Radial& s) const {
    Fields(out, "Radial")
        .field("center", s.center)
        .field("rx", s.rx)
        .field("ry", s.ry)
        .field("angle", s.angle)
        .field("feather", s.feather)
        .field("invert", s.invert);
  }
  void operator()(const sd::shape::ColorRange& s) const {
    Fields(out, "ColorRange").field("samples", s.samples).field("refine", s.refine);
  }
  void operator()(const sd::shape::LuminanceRange& s) const {
    Fields(out, "LuminanceRange")
        .field("lo", s.lo)
        .field("hi", s.hi)
        .field("lo_feather", s.lo_feather)
        .field("hi_feather", s.hi_feather);
  }
  void operator()(const sd::shape::DepthRange& s) const {
    Fields(out, "DepthRange").field("lo", s.lo).field("hi", s.hi).field("feather", s.feather);
  }
  // With no fields to write, this shape and the next two are just their names, without braces.
  void operator()(const sd::shape::Subject&) const { out += "Subject"; }
  void operator()(const sd::shape::Sky&) const { out += "Sky"; }
  void operator()(const sd::shape::Background&) const { out += "Background"; }
  void operator()(const sd::shape::Object& s) const {
    Fields(out, "Object")
        .field("hint", s.hint)
        .field("exclude", s.exclude)
        .field("seg", s.seg)
        .field("detail", s.detail)
        .field("edge", s.edge);
  }
  void operator()(const sd::shape::Prompt& s) const {
    Fields(out, "Prompt")
        .field("text", s.text)
        .field("seg", s.seg)
        .field("detail", s.detail)
        .field("edge", s.edge);
  }
  void operator()(const sd::shape::People& s) const {
    Fields(out, "People").field("person", s.person).field("parts", s.parts);
  }
  void operator()(const sd::shape::Landscape& s) const {
    // The label differs from the member's name because class is a keyword in C++; only the label
    // reaches the text.
    Fields(out, "Landscape").field("class", s.class_name);
  }
};

}  // namespace

// The variant's index is not written, so the record name alone tells alternatives apart. Each
// operator has to use a name of its own.
void describe(const sd::MaskShape& v, std::string& out) { std::visit(ShapeWriter{out}, v); }

// The name is part of the text, so renaming a component changes a key made from it just as a new
// shape does.
void describe(const sd::MaskComponent& v, std::string& out) {
  Fields(out, "MaskComponent")
      .field("name", v.name)
      .field("op", v.op)
      .field("invert", v.invert)
      .field("shape", v.shape);
}

void describe(const sd::LocalAdjustments& v, std::string& out) {
  Fields(out, "LocalAdjustments")
      .field("temp", v.temp)
      .field("tint", v.tint)
      .field("exposure", v.exposure)
      .field("contrast", v.contrast)
      .field("highlights", v.highlights)
      .field("shadows", v.shadows)
      .field("whites", v.whites)
      .field("blacks", v.blacks)
      .field("texture", v.texture)
      .field("clarity", v.clarity)
      .field("dehaze", v.dehaze)
      .field("hue", v.hue)
      .field("saturation", v.saturation)
      .field("sharpness", v.sharpness)
      .field("noise", v.noise)
      .field("moire", v.moire)
      .field("defringe", v.defringe)
      .field("lens_blur", v.lens_blur)
      .field("lens_blur_off", v.lens_blur_off)
      .field("lens_blur_outside", v.lens_blur_outside)
      .field("lens_blur_boost", v.lens_blur_boost)
      .field("lens_blur_transition", v.lens_blur_transition)
      .field("color_hue", v.color_hue)
      .field("color_sat", v.color_sat)
      .field("amount", v.amount);
}

// Components are written in list order, so swapping two different ones changes the text.
void describe(const sd::Mask& v, std::string& out) {
  Fields(out, "Mask")
      .field("id", v.id)
      .field("name", v.name)
      .field("visible", v.visible)
      .field("invert", v.invert)
      .field("components", v.components)
      .field("adjust", v.adjust)
      .field("refine", v.refine)
      .field("on_photo", v.on_photo);
}

// ---- Records of the render ----

void describe(optics::LensSource v, std::string& out) {
  static const char* const names[] = {"File", "Database"};
  variant_name(names, v, out);
}

// Has a single unnamed value, so it is written in parentheses after the name instead of as a field
// in braces.
void describe(const optics::Homography& v, std::string& out) {
  describe_wrapped("Homography", v.m, out);
}

void describe(const optics::EmbeddedWarp& v, std::string& out) {
  Fields(out, "EmbeddedWarp")
      .field("planes", v.planes)
      .field("center", v.center)
      .field("radius", v.radius);
}

void describe(const optics::EmbeddedVignette& v, std::string& out) {
  Fields(out, "EmbeddedVignette").field("k", v.k).field("center", v.center).field("radius", v.radius);
}

// Shares its first three fields with EmbeddedWarp; the record name and the reciprocal field keep
// the two texts distinct.
void describe(const optics::EmbeddedWarpStage& v, std::string& out) {
  Fields(out, "EmbeddedWarpStage")
      .field("planes", v.planes)
      .field("center", v.center)
      .field("radius", v.radius)
      .field("reciprocal", v.reciprocal);
}

void describe(const optics::EmbeddedLens& v, std::string& out) {
  Fields(out, "EmbeddedLens")
      .field("warp", v.warp)
      .field("vignette", v.vignette)
      .field("source", v.source)
      .field("stages", v.stages);
}

void describe(const optics::Warp& v, std::string& out) {
  Fields(out, "Warp")
      .field("w", v.w)
      .field("h", v.h)
      .field("persp", v.persp)
      .field("persp_inv", v.persp_inv)
      .field("k1", v.k1)
      .field("vig_stops", v.vig_stops)
      .field("vig_power", v.vig_power)
      .field("ca", v.ca)
      .field("lens", v.lens)
      .field("lens_dist", v.lens_dist)
      .field("lens_vig", v.lens_vig);
}

void describe(const geometry::ViewWindow& v, std::string& out) {
  Fields(out, "ViewWindow")
      .field("x", v.x)
      .field("y", v.y)
      .field("full_w", v.full_w)
      .field("full_h", v.full_h);
}

// The orientation is held as a code, and the cast selects the overload that prints names: code 5
// becomes Rotate90. Without it the code would be treated as its own type.
void describe(const geometry::Frame& v, std::string& out) {
  Fields(out, "Frame")
      .field("src_w", v.src_w)
      .field("src_h", v.src_h)
      .field("orient", static_cast<sd::Orientation>(v.orient))
      .field("ow", v.ow)
      .field("oh", v.oh)
      .field("crop", v.crop)
      .field("flip_h", v.flip_h)
      .field("flip_v", v.flip_v)
      .field("warp", v.warp)
      .field("view", v.view)
      .field("masks_on_photo", v.masks_on_photo)
      .field("downscale", v.downscale);
}

// Written as a bare triple without a record name, such as (0.5, 0.25, 0.125), through the tuple
// overload.
void describe(const redeye::Catchlight& v, std::string& out) {
  describe(std::tuple<float, float, float>{v.x, v.y, v.r}, out);
}

void describe(const redeye::EyeK& v, std::string& out) {
  Fields(out, "EyeK")
      .field("cx", v.cx)
      .field("cy", v.cy)
      .field("r", v.r)
      .field("darken", v.darken)
      .field("pet", v.pet)
      .field("catchlight", v.catchlight);
}

}  // namespace sandrel_pipeline
