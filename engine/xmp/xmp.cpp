/*
 * Reads a preset's text into a Recipe by searching for literal crs names, with no XML tree built.
 * check_preset refuses a text by size or missing markers, then hands it to parse_recipe and
 * settles the name. parse_recipe cuts out nested blocks first and reads settings from that copy,
 * while the local corrections and the kept source text use the full input. A numeric setting
 * travels from attr_value through number, which applies the range for its key; curve coordinates
 * go through parse_number instead. The older-process pass must follow the main light table,
 * because it overwrites what that table stored.
 */
#include "engine/xmp/xmp.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/utf8.h"
#include "engine/text_util.h"
#include "presets/catalogue.h"
#include "presets/crs.h"

namespace engine::xmp {
namespace {

// The order fixes the index in each mixer array, so Aqua is 4 and Magenta is 7. Reordering would
// move values to other colours.
constexpr std::array<std::string_view, 8> kColours = {"Red",  "Orange", "Yellow", "Green",
                                                      "Aqua", "Blue",   "Purple", "Magenta"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether s is sign? (digits [. digits?] | . digits) ([eE] sign? digits)?
bool decimal_form(std::string_view s) {
  // One index walks the text and each part moves it on. Success means reaching the end, so 16px
  // stops at p and 0x10 stops at x, and both fail.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// Meant for text that decimal_form has passed, where an e can stand only before the exponent. For
// 1e-60 it answers true, which tells parse_number that an out-of-range result was too small.
bool ends_exponent_negative(std::string_view s) {
  const std::size_t e = s.find_first_of("eE");
  return e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
}

bool flag_true(std::optional<std::string_view> v) {
  return v && base::text::iequals_ascii(*v, "true");
}

std::optional<float> text_number(std::string_view text, std::string_view key) {
  return number(text, key);
}

float number_or(std::string_view text, std::string_view key, float fallback) {
  return number(text, key).value_or(fallback);
}

// curve_points returns the identity for a missing or unusable element too, so true here does not
// prove that the text wrote one.
bool is_identity(const std::vector<CurvePoint>& c) { return c == identity_curve(); }

// The limit counts code points that are kept, not bytes, so accented letters are not cut in half
// and removed characters use up none of the 60.
std::string clean_name(std::string_view name) {
  constexpr std::size_t kNameLimit = 60;
  std::string out;
  std::size_t kept = 0;
  std::size_t i = 0;
  while (i < name.size() && kept < kNameLimit) {
    const std::uint32_t cp = text::next_code_point(name, i);
    if (cp < 32 || (cp >= 127 && cp <= 159)) continue;
    base::utf8::append(out, static_cast<char32_t>(cp));
    ++kept;
  }
  return out;
}

}  // namespace

// Tries a double-quoted attribute, then a single-quoted one, then an element, taking the first
// occurrence of a form. The equals sign must follow the name at once, so a space before it
// prevents a match. Attribute text is returned as written, element text trimmed. The result is a
// view into text, which must outlive it.
std::optional<std::string_view> attr_value(std::string_view text, std::string_view key) {
  for (const char quote : {'"', '\''}) {
    std::string pattern = "crs:";
    pattern += key;
    pattern += '=';
    pattern += quote;
    const std::size_t at = text.find(pattern);
    if (at == std::string_view::npos) continue;
    const std::size_t from = at + pattern.size();
    const std::size_t end = text.find(quote, from);
    if (end == std::string_view::npos) continue;
    return text.substr(from, end - from);
  }
  // The bracket in the pattern keeps ToneCurve from matching ToneCurvePV2012, and it also means an
  // element with attributes is not found here.
  const std::string open = "<crs:" + std::string(key) + ">";
  const std::string close = "</crs:" + std::string(key) + ">";
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t from = start + open.size();
  const std::size_t end = text.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  return text::trim(text.substr(from, end - from));
}

std::optional<float> parse_number(std::string_view value) {
  std::string_view s = text::trim(value);
  if (!decimal_form(s)) return std::nullopt;  // the words inf and nan would be non-finite anyway
  const bool negative = !s.empty() && s[0] == '-';
  // std::from_chars takes a minus but refuses a plus, so +16 must lose its sign here.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  float v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports the same error for too large and too small and leaves v unchanged, so the
  // two have to be told apart by other means.
  if (ec == std::errc::result_out_of_range) {
    // Too small for a float rounds to zero; too large is infinite and so absent.
    if (ends_exponent_negative(s)) return negative ? -0.0f : 0.0f;
    // A tiny value may be written with no exponent, such as a point, fifty zeros and a 1. A double
    // can hold that, and a magnitude below 1 proves it was too small; 1e50 fits too but is above
    // 1.
    double d = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    if (r.ec == std::errc() && std::fabs(d) < 1.0) return negative ? -0.0f : 0.0f;
    return std::nullopt;
  }
  if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<float> number(std::string_view text, std::string_view key) {
  const auto v = attr_value(text, key);
  if (!v) return std::nullopt;
  // The key goes along because the range depends on it: 140 becomes 100 under IncrementalTint and
  // stays 140 under Tint.
  const auto d = presets::crs::setting_number(key, *v);
  // Single precision holds every value a range held; another beyond it is absent.
  if (!d || !(std::fabs(*d) <= std::numeric_limits<float>::max())) return std::nullopt;
  // The check above must come first, since converting a double beyond float's range is undefined.
  // Written as a negated comparison, it turns away NaN as well.
  return static_cast<float>(*d);
}

float pair_number(std::string_view text, std::string_view a, std::string_view b) {
  if (auto v = number(text, a)) return *v;
  if (auto v = number(text, b)) return *v;
  return 0;
}

std::array<float, 8> hsl_group(std::string_view text, std::string_view prefix) {
  std::array<float, 8> out{};
  for (std::size_t i = 0; i < kColours.size(); ++i) {
    out[i] = number_or(text, std::string(prefix) + std::string(kColours[i]), 0);
  }
  return out;
}

// A missing element, an unclosed one or too few points all give the identity, so the caller cannot
// tell these cases from a written identity and must look at the text when it matters.
std::vector<CurvePoint> curve_points(std::string_view text, std::string_view key) {
  const std::string open = "<crs:" + std::string(key) + ">";
  const std::string close = "</crs:" + std::string(key) + ">";
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return identity_curve();
  const std::size_t end = text.find(close, start + open.size());
  if (end == std::string_view::npos) return identity_curve();
  const std::string_view body = text.substr(start + open.size(), end - start - open.size());
  constexpr std::string_view kItem = "<rdf:li>";
  constexpr std::string_view kItemEnd = "</rdf:li>";
  std::vector<CurvePoint> points;
  std::size_t pos = 0;
  while (true) {
    const std::size_t a = body.find(kItem, pos);
    if (a == std::string_view::npos) break;
    const std::size_t b = body.find(kItemEnd, a + kItem.size());
    if (b == std::string_view::npos) break;
    const std::string_view item = body.substr(a + kItem.size(), b - a - kItem.size());
    // Moves past the item before the checks below can skip it; otherwise a bad item would be read
    // again without end.
    pos = b + kItemEnd.size();
    const std::size_t comma = item.find(',');
    if (comma == std::string_view::npos) continue;
    const auto x = parse_number(item.substr(0, comma));
    const auto y = parse_number(item.substr(comma + 1));
    if (!x || !y) continue;
    // Clamping comes before duplicates are dropped, so points at 300 and 400 both land on 255 and
    // count as one x.
    points.push_back({std::clamp(*x, 0.0f, 255.0f), std::clamp(*y, 0.0f, 255.0f)});
  }
  // std::unique below removes only neighbours, so equal x values must first be brought together.
  // The sort has to be stable for the first written point to lead its group: 128, 2 followed by
  // 128, 1 leaves 128, 2.
  std::stable_sort(points.begin(), points.end(),
                   [](const CurvePoint& p, const CurvePoint& q) { return p.x < q.x; });
  // One point for each x, the first one written: the faithful engine's curve keeps the same one,
  // and a curve that is not a function of its input has no picture to give.
  const auto same_x = [](const CurvePoint& p, const CurvePoint& q) { return p.x == q.x; };
  points.erase(std::unique(points.begin(), points.end(), same_x), points.end());
  if (points.size() < 2) return identity_curve();
  return points;
}

std::optional<std::vector<CurvePoint>> named_curve(std::string_view name) {
  const std::string_view n = text::trim(name);
  if (n == "Medium Contrast") {
    return std::vector<CurvePoint>{{0, 0}, {32, 22}, {64, 56}, {128, 128}, {192, 196}, {255, 255}};
  }
  if (n == "Strong Contrast") {
    return std::vector<CurvePoint>{{0, 0}, {32, 16}, {64, 50}, {128, 128}, {192, 202}, {255, 255}};
  }
  return std::nullopt;
}

// Settings inside these blocks can use the same names as the preset's own, and a plain text search
// would mistake one for the other. Each pass works on the result of the one before.
std::string strip_blocks(std::string_view input) {
  std::string current(input);
  for (const std::string_view name :
       {std::string_view("crs:Look"), std::string_view("crs:MaskGroupBasedCorrections"),
        std::string_view("crs:LensBlur")}) {
    const std::string open = "<" + std::string(name);
    const std::string close = "</" + std::string(name) + ">";
    const std::string_view text = current;
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
      const std::size_t start = text.find(open, pos);
      if (start == std::string_view::npos) break;
      // A closing tag is looked for first; failing that, the block is taken as self-closed. In a
      // self-closed LensBlur followed by b, the cut ends right after the slash and bracket and b
      // stays.
      std::size_t end = text.find(close, start);
      if (end != std::string_view::npos) {
        end += close.size();
      } else {
        end = text.find("/>", start);
        if (end == std::string_view::npos) break;
        end += 2;
      }
      out.append(text.substr(pos, start - pos));
      pos = end;
    }
    out.append(text.substr(pos));
    // text is a view of current, so current may be replaced only after the last append from it.
    current = std::move(out);
  }
  return current;
}

namespace {

// Whether some crs name of the text ends in 2012 (a current-process preset).
bool has_2012_name(std::string_view t) {
  // The run of letters and digits after crs: is the name. Exposure2012 qualifies;
  // ToneCurvePV2012Red does not, because its name goes on after 2012.
  for (std::size_t at = t.find("crs:"); at != std::string_view::npos; at = t.find("crs:", at + 4)) {
    std::size_t end = at + 4;
    while (end < t.size() && std::isalnum(static_cast<unsigned char>(t[end])) != 0) ++end;
    if (std::string_view(t.substr(at + 4, end - at - 4)).ends_with("2012")) return true;
  }
  return false;
}

}  // namespace

Recipe parse_recipe(std::string_view input) {
  const std::string stripped = strip_blocks(input);
  const std::string_view t = stripped;
  Recipe r;

  struct Pair {
    float Recipe::*field;
    std::string_view a;
    std::string_view b;
    int slider;  // index into keys_present, -1 for none
  };
  const Pair pairs[] = {
      {&Recipe::exposure, "Exposure2012", "Exposure", 0},
      {&Recipe::contrast, "Contrast2012", "Contrast", 1},
      {&Recipe::highlights, "Highlights2012", "Highlights", 2},
      {&Recipe::shadows, "Shadows2012", "Shadows", 3},
      {&Recipe::whites, "Whites2012", "Whites", 4},
      {&Recipe::blacks, "Blacks2012", "Blacks", 5},
      {&Recipe::clarity, "Clarity2012", "Clarity", -1},
      {&Recipe::grade_balance, "ColorGradeBalance", "SplitToningBalance", -1},
  };
  for (const Pair& p : pairs) {
    const auto a = number(t, p.a);
    const auto b = a ? a : number(t, p.b);
    r.*p.field = b.value_or(0);
    if (p.slider >= 0) r.keys_present[static_cast<std::size_t>(p.slider)] = b.has_value();
  }
  // An older-process preset (no setting named with 2012) has the older light sliders: they are
  // read on the current scale the way the preset import maps them (exposure reads as it stands).
  if (!has_2012_name(t)) {
    struct Slider {
      std::string_view path;
      float Recipe::*field;
      std::size_t slider;
    };
    constexpr Slider kSliders[] = {{"light.contrast", &Recipe::contrast, 1},
                                   {"light.highlights", &Recipe::highlights, 2},
                                   {"light.shadows", &Recipe::shadows, 3},
                                   {"light.whites", &Recipe::whites, 4},
                                   {"light.blacks", &Recipe::blacks, 5}};
    for (const Slider& sl : kSliders) {
      // The result is used without a check, so each path above has to exist in kOlderLight.
      const auto o = std::ranges::find(presets::crs::kOlderLight, sl.path, &presets::crs::OlderLight::path);
      const auto v = number(t, o->name);
      // Replaces what the first table stored, even with 0 when the older name is missing. Shadows
      // of 30 was first copied to shadows as an alias; here that slider takes the value converted
      // from its own older name.
      r.*sl.field = v ? static_cast<float>(std::clamp(o->convert(*v), -100.0, 100.0)) : 0.0f;
      r.keys_present[sl.slider] = v.has_value();
    }
  }
  {
    const auto v = number(t, "Vibrance");
    r.vibrance = v.value_or(0);
    r.keys_present[6] = v.has_value();
    const auto s = number(t, "Saturation");
    r.saturation = s.value_or(0);
    r.keys_present[7] = s.has_value();
  }

  struct Plain {
    float Recipe::*field;
    std::string_view key;
    float fallback;
  };
  const Plain plains[] = {
      {&Recipe::texture, "Texture", 0},
      {&Recipe::dehaze, "Dehaze", 0},
      {&Recipe::parametric_shadows, "ParametricShadows", 0},
      {&Recipe::parametric_darks, "ParametricDarks", 0},
      {&Recipe::parametric_lights, "ParametricLights", 0},
      {&Recipe::parametric_highlights, "ParametricHighlights", 0},
      {&Recipe::split_shadows, "ParametricShadowSplit", 25},
      {&Recipe::split_midtones, "ParametricMidtoneSplit", 50},
      {&Recipe::split_highlights, "ParametricHighlightSplit", 75},
      {&Recipe::grade_shadow_lum, "ColorGradeShadowLum", 0},
      {&Recipe::grade_midtone_hue, "ColorGradeMidtoneHue", 0},
      {&Recipe::grade_midtone_sat, "ColorGradeMidtoneSat", 0},
      {&Recipe::grade_midtone_lum, "ColorGradeMidtoneLum", 0},
      {&Recipe::grade_highlight_lum, "ColorGradeHighlightLum", 0},
      {&Recipe::grade_global_hue, "ColorGradeGlobalHue", 0},
      {&Recipe::grade_global_sat, "ColorGradeGlobalSat", 0},
      {&Recipe::grade_global_lum, "ColorGradeGlobalLum", 0},
      {&Recipe::grade_blending, "ColorGradeBlending", 50},
      {&Recipe::shadow_tint, "ShadowTint", 0},
      {&Recipe::red_hue, "RedHue", 0},
      {&Recipe::red_saturation, "RedSaturation", 0},
      {&Recipe::green_hue, "GreenHue", 0},
      {&Recipe::green_saturation, "GreenSaturation", 0},
      {&Recipe::blue_hue, "BlueHue", 0},
      {&Recipe::blue_saturation, "BlueSaturation", 0},
      {&Recipe::sharpness, "Sharpness", 0},
      {&Recipe::sharpen_radius, "SharpenRadius", 1},
      {&Recipe::sharpen_detail, "SharpenDetail", 25},
      {&Recipe::vignette_amount, "PostCropVignetteAmount", 0},
      {&Recipe::vignette_midpoint, "PostCropVignetteMidpoint", 50},
      {&Recipe::vignette_feather, "PostCropVignetteFeather", 50},
      {&Recipe::hdr_max, "HDRMaxValue", 0},
  };
  for (const Plain& p : plains) r.*p.field = number_or(t, p.key, p.fallback);

  r.hsl_hue = hsl_group(t, "HueAdjustment");
  r.hsl_saturation = hsl_group(t, "SaturationAdjustment");
  r.hsl_luminance = hsl_group(t, "LuminanceAdjustment");
  r.gray_mix = hsl_group(t, "GrayMixer");
  r.curve_red = curve_points(t, "ToneCurvePV2012Red");
  r.curve_green = curve_points(t, "ToneCurvePV2012Green");
  r.curve_blue = curve_points(t, "ToneCurvePV2012Blue");

  {
    const auto hdr = attr_value(t, "HDREditMode");
    r.hdr_edit = hdr && (text::trim(*hdr) == "1" || base::text::iequals_ascii(*hdr, "true"));
    r.grayscale = flag_true(attr_value(t, "ConvertToGrayscale"));
    r.auto_tone = flag_true(attr_value(t, "AutoTone"));
  }

  // White balance: an as-shot preset keeps the photo's own balance unless it says how to move it.
  {
    const auto wb = attr_value(t, "WhiteBalance");
    const bool as_shot = wb && base::text::iequals_ascii(*wb, "As Shot");
    float temperature = 0;
    // A relative shift is honoured even for As Shot, while an absolute Temperature is then
    // ignored.
    if (auto inc = text_number(t, "IncrementalTemperature")) {
      temperature = *inc;
    } else if (!as_shot) {
      if (auto k = text_number(t, "Temperature")) {
        // Above 1000 the number is read as kelvin, with 5500 as the neutral point and 45 kelvin
        // per step: 6400 gives 20 and 12000 gives 144.4, held at 100. A smaller number, such as
        // 50, is taken as a slider position.
        temperature = *k > 1000.0f ? std::clamp((*k - 5500.0f) / 45.0f, -100.0f, 100.0f) : *k;
      }
    }
    r.temperature = std::clamp(temperature, -100.0f, 100.0f);
    float tint = 0;
    if (auto inc = text_number(t, "IncrementalTint")) {
      tint = *inc;
    } else if (!as_shot) {
      tint = number_or(t, "Tint", 0);
    }
    r.tint = std::clamp(tint, -150.0f, 150.0f);
  }

  // Colour grading replaces split toning only where it carries saturation.
  auto grade = [&](std::string_view sat_key, std::string_view hue_key, std::string_view split_hue,
                   std::string_view split_sat, float& hue, float& sat) {
    // A grading saturation above 0 takes its hue from grading too, 0 if none is written, so the
    // two systems do not mix.
    const auto s = text_number(t, sat_key);
    if (s && *s > 0) {
      sat = *s;
      hue = number_or(t, hue_key, 0);
      return;
    }
    // Without grading saturation the split hue leads and the grading hue only fills in when it is
    // missing; saturation can then come from split toning alone.
    if (auto h = text_number(t, split_hue)) {
      hue = *h;
    } else {
      hue = number_or(t, hue_key, 0);
    }
    sat = number_or(t, split_sat, 0);
  };
  grade("ColorGradeShadowSat", "ColorGradeShadowHue", "SplitToningShadowHue",
        "SplitToningShadowSaturation", r.grade_shadow_hue, r.grade_shadow_sat);
  grade("ColorGradeHighlightSat", "ColorGradeHighlightHue", "SplitToningHighlightHue",
        "SplitToningHighlightSaturation", r.grade_highlight_hue, r.grade_highlight_sat);

  // The master curve falls back to the older key and then to a named curve, unless the newer
  // element is written out (even as the identity).
  r.tone_curve = curve_points(t, "ToneCurvePV2012");
  // Both tests are needed: the identity alone may mean that the element is missing, and a written
  // identity must stay.
  if (is_identity(r.tone_curve) && t.find("<crs:ToneCurvePV2012>") == std::string_view::npos) {
    auto old = curve_points(t, "ToneCurve");
    if (!is_identity(old)) {
      r.tone_curve = std::move(old);
    } else {
      auto name = attr_value(t, "ToneCurveName2012");
      // The older name is asked only when the newer is absent. A newer name that is present but
      // unknown, such as strong contrast in small letters, leaves the identity.
      if (!name) name = attr_value(t, "ToneCurveName");
      if (name) {
        if (auto named = named_curve(*name)) r.tone_curve = std::move(*named);
      }
    }
  }

  {
    const std::size_t a = t.find("<crs:Name>");
    const std::size_t b = a == std::string_view::npos ? a : t.find("</crs:Name>", a);
    if (b != std::string_view::npos) {
      const std::string_view span = t.substr(a, b - a);
      // The pattern leaves the tag open because the item may carry a language attribute; the text
      // starts after the next closing bracket.
      const std::size_t li = span.find("<rdf:li");
      const std::size_t gt = li == std::string_view::npos ? li : span.find('>', li);
      const std::size_t end = gt == std::string_view::npos ? gt : span.find("</rdf:li>", gt);
      if (end != std::string_view::npos) {
        r.name = std::string(text::trim(span.substr(gt + 1, end - gt - 1)));
      }
    }
  }

  // Gets the full input, since the stripped copy has lost MaskGroupBasedCorrections.
  fold_local_corrections(input, r);
  r.xmp_text = std::make_shared<const std::string>(input);
  return r;
}

std::expected<Recipe, std::string> check_preset(std::string_view text,
                                                std::string_view fallback_name) {
  if (text.size() > kPresetSizeLimit) {
    return std::unexpected(std::string("Esse arquivo é grande demais para ser um preset do Lightroom."));
  }
  if (text.find("adobe:ns:meta") == std::string_view::npos ||
      text.find("camera-raw-settings") == std::string_view::npos) {
    return std::unexpected(std::string(
        "Esse arquivo não parece um preset exportado do Lightroom (.xmp). Exporte o preset em XMP "
        "e tente de novo."));
  }
  Recipe r = parse_recipe(text);
  // The fallback is chosen before cleaning so that it is cleaned as well. If it holds nothing but
  // control characters, the name ends up empty.
  if (text::trim(r.name).empty()) r.name = std::string(fallback_name);
  r.name = clean_name(r.name);
  return r;
}

// Takes the bare name without crs:, in exact letter case. A setting newly read above needs an
// entry here or it will be reported as unknown; Name is read yet left out.
bool known_crs_key(std::string_view key) {
  static constexpr std::string_view kKeys[] = {
      "AutoTone", "Blacks", "Blacks2012", "BlueHue", "BlueSaturation", "Brightness", "Clarity", "Clarity2012",
      "ColorGradeBalance", "ColorGradeBlending", "ColorGradeGlobalHue", "ColorGradeGlobalLum",
      "ColorGradeGlobalSat", "ColorGradeHighlightHue", "ColorGradeHighlightLum",
      "ColorGradeHighlightSat", "ColorGradeMidtoneHue", "ColorGradeMidtoneLum",
      "ColorGradeMidtoneSat", "ColorGradeShadowHue", "ColorGradeShadowLum", "ColorGradeShadowSat",
      "Contrast", "Contrast2012", "ConvertToGrayscale", "Dehaze", "Exposure", "Exposure2012",
      "FillLight", "GreenHue", "GreenSaturation", "HDREditMode", "HDRMaxValue", "HighlightRecovery",
      "Highlights", "Highlights2012",
      "IncrementalTemperature", "IncrementalTint", "ParametricDarks", "ParametricHighlightSplit",
      "ParametricHighlights", "ParametricLights", "ParametricMidtoneSplit",
      "ParametricShadowSplit", "ParametricShadows", "PostCropVignetteAmount",
      "PostCropVignetteFeather", "PostCropVignetteMidpoint", "RedHue", "RedSaturation",
      "Saturation", "ShadowTint", "Shadows", "Shadows2012", "SharpenDetail", "SharpenRadius",
      "Sharpness", "SplitToningBalance", "SplitToningHighlightHue",
      "SplitToningHighlightSaturation", "SplitToningShadowHue", "SplitToningShadowSaturation",
      "Temperature", "Texture", "Tint", "ToneCurve", "ToneCurveName", "ToneCurveName2012",
      "ToneCurvePV2012", "ToneCurvePV2012Blue", "ToneCurvePV2012Green", "ToneCurvePV2012Red",
      "Vibrance", "WhiteBalance", "Whites", "Whites2012"};
  // Two entries run together by a missed comma would still compile as one string; the count
  // catches that, and must be changed with the list.
  static_assert(std::size(kKeys) == 76);
  for (const std::string_view k : kKeys) {
    if (k == key) return true;
  }
  for (const std::string_view prefix :
       {std::string_view("HueAdjustment"), std::string_view("SaturationAdjustment"),
        std::string_view("LuminanceAdjustment"), std::string_view("GrayMixer")}) {
    if (!key.starts_with(prefix)) continue;
    // The rest must be a whole colour, so GrayMixer alone and GrayMixerRedder both fail.
    const std::string_view rest = key.substr(prefix.size());
    for (const std::string_view colour : kColours) {
      if (rest == colour) return true;
    }
  }
  return false;
}

}  // namespace engine::xmp
