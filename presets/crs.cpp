// The settings patch, the property readers and the global mapping of a preset's Camera Raw
// settings, and the whole patch with its local corrections, spots and leftover properties.
#include "presets/crs.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/text.h"
#include "presets/catalogue.h"
#include "presets/crs_masks.h"

namespace presets::crs {

namespace {

// Lower-case ASCII comparison of a whole word.
bool iequals_word(std::string_view a, std::string_view b) { return base::text::iequals_ascii(a, b); }

}  // namespace

// Reads a whole text as a number, without trimming it, and gives none when anything is left over.
// Infinity and NaN words are accepted in either letter case, so a caller that needs an ordinary
// number must still test std::isfinite, as plus_number and setting_number do.
std::optional<double> parse_float(std::string_view text) {
  bool negative = false;
  // The sign is taken off by hand because std::from_chars accepts a leading minus but no leading
  // plus. It is put back on the way out.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A second sign is refused here, so "--5" cannot slip through as from_chars reading "-5". A lone
  // sign or an empty text also ends here.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  if (iequals_word(text, "inf") || iequals_word(text, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (iequals_word(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Only digits, one point, an exponent letter and its sign may follow; the word forms were
  // taken above, so anything else (hexadecimal, "nan(...)") is refused here.
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    if (!ok) return std::nullopt;
  }
  double v = 0.0;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto r = std::from_chars(first, last, v, std::chars_format::general);
  // from_chars stops at the first character it cannot use and still reports success, so a partly
  // read text has to be caught by position: "1.5e" stops at the "e" and "1.2.3" at the second
  // point, and both give none.
  if (r.ptr != last) return std::nullopt;
  // A well-formed number outside the range of double leaves v unset by from_chars. strtod settles
  // it instead: "1e400" becomes infinity and "1e-400" becomes zero. It needs a terminated string,
  // hence the copy.
  if (r.ec == std::errc::result_out_of_range) {
    const std::string copy(text);
    v = std::strtod(copy.c_str(), nullptr);
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// Finite numbers only. One plus is removed here and parse_float still takes a sign of its own, so
// "+-5" reads as -5.
std::optional<double> plus_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto v = parse_float(text);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// Every text other than "1" and "true" in some letter case counts as false, and spaces are not
// trimmed here; crs_bool hands over text that is already trimmed.
bool is_true_text(std::string_view text) { return text == "1" || base::text::iequals_ascii(text, "true"); }

// Truncates toward zero and saturates, so 2.9 gives 2 and -2.9 gives -2. Casting NaN or a double
// outside the 64-bit range to an integer is undefined behaviour, which is why both are answered
// before the cast.
std::int64_t trunc_int(double v) {
  if (std::isnan(v)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<std::int64_t>::min());
  // The largest 64-bit integer has no exact double and rounds up to 2^63, one past the range. The
  // test below must therefore be >= and not >, or 2^63 itself would reach the cast.
  constexpr double hi = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  if (v <= lo) return std::numeric_limits<std::int64_t>::min();
  if (v >= hi) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v);
}

// ---- The settings patch ----

void set_path(Json& root, std::string_view path, Json value) {
  // Walks a dotted path such as "wb.mode" from the root, creating missing objects on the way, and
  // replaces whatever stands at the last name. The root has to be an object already.
  Json* current = &root;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    const std::string name(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    // A path blocked by a value that is not an object leaves the patch untouched. No half-built
    // branch can remain, because everything below a newly created object is an object too.
    if (!current->is_object()) return;
    if (dot == std::string_view::npos) {
      (*current)[name] = std::move(value);
      return;
    }
    auto it = current->find(name);
    if (it == current->end()) it = current->emplace(name, Json::object()).first;
    current = &*it;
    start = dot + 1;
  }
}

// The reading twin of set_path. A member holding null still counts as present, since only
// existence is tested.
bool has_path(const Json& root, std::string_view path) {
  const Json* current = &root;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    const std::string_view name =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!current->is_object()) return false;
    const auto it = current->find(name);
    if (it == current->end()) return false;
    if (dot == std::string_view::npos) return true;
    current = &*it;
    start = dot + 1;
  }
}

// Looks up a field nested in the Look structure, for instance "crs:Look/crs:Name", and takes its
// first text. A blank text counts as missing. Unlike crs_text, this lookup does not record the
// name as read.
std::optional<std::string> look_value(const PropertyMap& map, std::string_view name) {
  const auto it = map.find("crs:Look/crs:" + std::string(name));
  if (it == map.end() || it->second.empty()) return std::nullopt;
  const std::string_view t = base::text::trim(it->second.front());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The name decides whether there is a look at all: without one the patch comes back as it was.
// Otherwise "profile" is replaced as a whole by an object holding only "look", in the shape
// map_profile_look later expects, so a former id or amount in it is gone.
Json read_look(Json patch, const PropertyMap& map) {
  const auto name = look_value(map, "Name");
  if (!name) return patch;
  Json look = Json::object();
  look["name"] = *name;
  double amount = 100.0;
  if (const auto it = map.find("crs:Look/crs:Amount"); it != map.end() && !it->second.empty()) {
    const auto v = parse_float(base::text::trim(it->second.front()));
    // The preset stores the amount as a fraction and the patch as a percentage: 0.5 becomes 50,
    // and 3 becomes 300 and is held at 200. A missing or unreadable amount keeps the default of
    // 100.
    if (v && std::isfinite(*v)) amount = std::clamp(*v * 100.0, 0.0, 200.0);
  }
  look["amount"] = amount;
  if (const auto group = look_value(map, "Group")) look["group"] = *group;
  if (const auto uuid = look_value(map, "UUID")) look["uuid"] = base::text::ascii_lower(*uuid);
  if (patch.is_object()) patch["profile"] = Json{{"look", std::move(look)}};
  return patch;
}

// Works on a copy, so the caller's patch keeps its members. Only these four top-level sections are
// removed; a patch that is not an object is returned as it is.
Json clean_patch(const Json& patch) {
  Json copy = patch;
  if (copy.is_object()) {
    for (const char* key : {"crop", "geometry", "masks", "spots"}) copy.erase(key);
  }
  return copy;
}

// ---- Property readers ----

namespace {
// Holds a set only between open_read_keys and take_read_keys; outside that span recording does
// nothing. Being per thread, presets read at the same time on different threads do not mix their
// keys, but opening, reading and taking must happen on the same thread.
thread_local std::optional<ReadKeys> t_read_keys;
}  // namespace

// Starts with an empty set and discards one still open on this thread, so two recordings cannot be
// nested.
void open_read_keys() { t_read_keys.emplace(); }

// Hands the set over and closes the recording. Without a matching open_read_keys the result is an
// empty set.
ReadKeys take_read_keys() {
  ReadKeys keys = t_read_keys ? std::move(*t_read_keys) : ReadKeys{};
  t_read_keys.reset();
  return keys;
}

// Called by the property readers with the full name, "crs:" prefix included, which is the form
// leftover_crs_keys compares against.
void note_read_key(std::string_view name) {
  if (t_read_keys) t_read_keys->emplace(name);
}

// The name is recorded before the lookup, so a property whose text is blank or later fails to
// parse still counts as read and is not listed among the leftovers. Only the first text is used.
// The result is a view of the map's own string and must not outlive the map.
std::optional<std::string_view> crs_text(const PropertyMap& map, std::string_view name) {
  note_read_key(name);
  const auto it = map.find(name);
  if (it == map.end() || it->second.empty()) return std::nullopt;
  const std::string_view t = base::text::trim(it->second.front());
  if (t.empty()) return std::nullopt;
  return t;
}

// Turns a property's text into a finite number held within its catalogue range. Exposure2012 with
// "+7.5" gives 5, the top of its range. A key the catalogue does not know passes through
// unclamped, so its caller has to bound it where that matters.
std::optional<double> setting_number(std::string_view key, std::string_view text) {
  std::string_view t = base::text::trim(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::optional<double> v;
  // A fraction is accepted too: "5/2" gives 2.5. Both sides must parse, and a zero divisor gives
  // none.
  if (const std::size_t slash = t.find('/'); slash != std::string_view::npos) {
    const auto a = parse_float(base::text::trim(t.substr(0, slash)));
    const auto b = parse_float(base::text::trim(t.substr(slash + 1)));
    if (!a || !b || *b == 0.0) return std::nullopt;
    v = *a / *b;
  } else {
    v = parse_float(t);
  }
  if (!v || !std::isfinite(*v)) return std::nullopt;
  const auto range = catalogue::range_of(key);
  if (!range) return v;
  return std::clamp(*v, static_cast<double>(range->min), static_cast<double>(range->max));
}

std::optional<double> crs_number(const PropertyMap& map, std::string_view name) {
  const auto text = crs_text(map, name);
  if (!text) return std::nullopt;
  constexpr std::string_view kPrefix = "crs:";
  // The catalogue lists its keys without the "crs:" prefix, while the map and the read keys carry
  // it.
  return setting_number(name.starts_with(kPrefix) ? name.substr(kPrefix.size()) : std::string_view(), *text);
}

namespace {

// One "x, y" item of a curve.
std::optional<std::pair<double, double>> curve_item(std::string_view item, bool& equal_sides) {
  // Splits at the first comma. Text after a second comma stays in the y part and makes parse_float
  // refuse the item.
  const std::size_t comma = item.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view xs = base::text::trim(item.substr(0, comma));
  const std::string_view ys = base::text::trim(item.substr(comma + 1));
  const auto x = parse_float(xs);
  const auto y = parse_float(ys);
  if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) return std::nullopt;
  // Compares the written texts, not the numbers: "0, 0" has equal sides and "0, 0.0" does not. It
  // is set only for an item that was read.
  equal_sides = xs == ys;
  return std::pair{*x, *y};
}

}  // namespace

// Has three outcomes that callers must tell apart: none when the property is missing, has fewer
// than two items or has one unreadable item; an empty array for the straight curve; otherwise the
// points, scaled from 0..255 to 0..1. The two items "0, 0" and "255, 255" give the empty array.
std::optional<Json> crs_curve(const PropertyMap& map, std::string_view name) {
  note_read_key(name);
  const auto it = map.find(name);
  if (it == map.end() || it->second.size() < 2) return std::nullopt;
  Json points = Json::array();
  std::set<double> xs;
  bool all_equal = true;
  for (const std::string& item : it->second) {
    bool equal_sides = false;
    const auto p = curve_item(item, equal_sides);
    if (!p) return std::nullopt;
    // One point for each x, the first one written, as the fast engine's reader keeps it; the
    // settings' curve would merge them the same way when it is evaluated.
    const double x = std::clamp(p->first / 255.0, 0.0, 1.0);
    // Duplicates are judged after clamping, so x values of 255 and 300 both become 1 and the
    // second is dropped. A dropped point does not affect all_equal either.
    if (!xs.insert(x).second) continue;
    all_equal = all_equal && equal_sides;
    points.push_back(xy_point(x, std::clamp(p->second / 255.0, 0.0, 1.0)));
  }
  // Fewer than two x values left is no curve: it reads as the straight one.
  if (points.size() < 2 || (points.size() == 2 && all_equal)) return Json::array();
  // Points stay in the order the preset lists them; nothing here sorts them by x.
  return points;
}

// Takes the name without its prefix. A missing or unreadable value leaves the path absent rather
// than writing a default, so the patch tells what the preset sets from what it leaves alone.
void set_crs_number(const PropertyMap& map, std::string_view name, Json& patch, std::string_view path) {
  if (const auto v = crs_number(map, "crs:" + std::string(name))) set_path(patch, path, *v);
}

// Writes an older setting only when the preset does not use the current light model and nothing is
// at the path yet, so the current settings must be copied first. The converted value is held to
// -100..100 whatever the conversion returns.
void set_legacy_number(const PropertyMap& map, std::string_view name, bool skip, Json& patch,
                       std::string_view path, double (*convert)(double)) {
  // Read before the skip test on purpose of the record: the older name then counts as read even
  // when its value is not used, and does not turn up as a leftover.
  const auto v = crs_number(map, "crs:" + std::string(name));
  if (skip || has_path(patch, path) || !v) return;
  set_path(patch, path, std::clamp(convert(*v), -100.0, 100.0));
}

// JSON has no infinity or NaN, so such a coordinate is stored as null. The points from crs_curve
// are finite by the time they get here.
Json xy_point(double x, double y) {
  Json p = Json::object();
  p["x"] = std::isfinite(x) ? Json(x) : Json(nullptr);
  p["y"] = std::isfinite(y) ? Json(y) : Json(nullptr);
  return p;
}

// A field that does not exist gives none, which keeps it distinct from a field that is there
// without useful text.
std::optional<std::string_view> node_field_text(const XmpNode& node, std::string_view name) {
  const XmpNode* field = node.field(name);
  if (field == nullptr) return std::nullopt;
  return field->text();
}

// ---- The global mapping ----

namespace {

// One row of a copy table: the property name without "crs:" and the dotted path in the patch it is
// written to.
struct Copy {
  std::string_view name;
  std::string_view path;
};

void copy_all(const PropertyMap& map, Json& patch, std::initializer_list<Copy> rows) {
  for (const Copy& row : rows) set_crs_number(map, row.name, patch, row.path);
}

// Keeps three states apart: none for a missing or blank property, otherwise true or false. Callers
// can thus write an explicit false, which is different from writing nothing.
std::optional<bool> crs_bool(const PropertyMap& map, std::string_view name) {
  const auto t = crs_text(map, name);
  if (!t) return std::nullopt;
  return is_true_text(*t);
}

// Settles the mode name, the absolute pair and the incremental pair in order of precedence: a
// named mode wins over all numbers, absolute temperature wins over incremental values, and a bare
// custom mode comes last. With none of them the patch gets no "wb" section.
void map_white_balance(const PropertyMap& map, Json& patch) {
  std::optional<std::string> mode;
  if (const auto t = crs_text(map, "crs:WhiteBalance")) {
    std::string key;
    for (char c : *t) {
      // Spaces go and ASCII capitals are lowered, so "As Shot" and "AsShot" both become "asshot".
      if (c == ' ') continue;
      key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    static constexpr std::array<std::string_view, 7> kNamed = {"auto",     "daylight",    "cloudy", "shade",
                                                               "tungsten", "fluorescent", "flash"};
    if (std::ranges::find(kNamed, key) != kNamed.end()) {
      mode = key;
    } else if (key == "asshot") {
      mode = "asShot";
    } else {
      // A name that is not recognised is treated as custom, which lets the temperature and tint
      // below still take effect.
      mode = "custom";
    }
  }
  const auto abs_temp = crs_number(map, "crs:Temperature");
  std::optional<double> abs_tint;
  // An absolute tint is read only beside an absolute temperature. Alone it is not used and not
  // recorded as read, so it can appear among the leftovers.
  if (abs_temp) abs_tint = crs_number(map, "crs:Tint");
  const auto inc_temp = crs_number(map, "crs:IncrementalTemperature");
  const auto inc_tint = crs_number(map, "crs:IncrementalTint");

  std::optional<double> temp;
  std::optional<double> tint;
  bool absolute = false;
  if (abs_temp) {
    temp = abs_temp;
    tint = abs_tint;
    absolute = true;
  } else if (inc_temp || inc_tint) {
    const double t = std::clamp(inc_temp.value_or(0.0), -100.0, 100.0);
    // The slider shifts the reciprocal temperature, in units of one million over kelvin, by 0.8 a
    // step from 6500 K. At +100, 153.8 - 80 = 73.8 gives about 13542 K; at -100, 233.8 gives about
    // 4276 K. With t held to -100..100 the divisor stays positive. A tint alone leaves t at 0 and
    // gives 6500 K.
    temp = 1000000.0 / (1000000.0 / 6500.0 - 0.8 * t);
    tint = inc_tint;
  }

  if (mode && *mode != "custom") {
    set_path(patch, "wb.mode", *mode);
    return;
  }
  if (temp) {
    set_path(patch, "wb.mode", "custom");
    set_path(patch, "wb.temp", *temp);
    if (tint) set_path(patch, "wb.tint", *tint);
    // Marks values that were absolute in the preset; those derived from the incremental sliders go
    // without the mark.
    if (absolute) set_path(patch, "wb.scale", "kelvin");
    return;
  }
  if (mode) set_path(patch, "wb.mode", "custom");
}

void map_curves(const PropertyMap& map, Json& patch) {
  const auto old_curve = crs_curve(map, "crs:ToneCurve");
  // The older curve serves only when the newer property is absent altogether. A straight older
  // curve is not written, whereas a straight newer one is written below as an empty array.
  if (old_curve && !old_curve->empty() && !map.contains("crs:ToneCurvePV2012")) {
    set_path(patch, "curve.master", *old_curve);
  }
  const auto master = crs_curve(map, "crs:ToneCurvePV2012");
  // The colour curves depend on the master curve: without it they are neither applied nor recorded
  // as read, so they can be listed as leftovers.
  if (!master) return;
  set_path(patch, "curve.master", *master);
  auto red = crs_curve(map, "crs:ToneCurvePV2012Red");
  auto green = crs_curve(map, "crs:ToneCurvePV2012Green");
  auto blue = crs_curve(map, "crs:ToneCurvePV2012Blue");
  // The three channels are written together or not at all; a single missing or unreadable one
  // leaves all three out.
  if (red && green && blue) {
    set_path(patch, "curve.red", std::move(*red));
    set_path(patch, "curve.green", std::move(*green));
    set_path(patch, "curve.blue", std::move(*blue));
  }
}

// Without HasCrop the patch says nothing about cropping. An explicit false writes the full frame
// at angle 0, which differs from leaving the crop alone.
void map_crop(const PropertyMap& map, Json& patch) {
  const auto has = crs_bool(map, "crs:HasCrop");
  if (!has) return;
  auto geometry = [](double x0, double y0, double x1, double y1, double angle) {
    return Json{{"rect", Json{{"x0", x0}, {"y0", y0}, {"x1", x1}, {"y1", y1}}}, {"angle", angle}};
  };
  if (!*has) {
    set_path(patch, "crop.geometry", geometry(0.0, 0.0, 1.0, 1.0, 0.0));
    return;
  }
  const double left = std::clamp(crs_number(map, "crs:CropLeft").value_or(0.0), 0.0, 1.0);
  const double top = std::clamp(crs_number(map, "crs:CropTop").value_or(0.0), 0.0, 1.0);
  const double right = std::clamp(crs_number(map, "crs:CropRight").value_or(1.0), 0.0, 1.0);
  const double bottom = std::clamp(crs_number(map, "crs:CropBottom").value_or(1.0), 0.0, 1.0);
  // Checked after clamping, so edges that meet or cross, such as left 0.6 with right 0.4, or a
  // crop wholly outside the frame, write no crop at all.
  if (!(right > left && bottom > top)) return;
  const double angle = std::clamp(crs_number(map, "crs:CropAngle").value_or(0.0), -45.0, 45.0);
  set_path(patch, "crop.geometry", geometry(left, top, right, bottom, angle));
}

}  // namespace

// Builds the patch from scratch, and the order of steps matters: the current light settings go in
// before the older ones, because set_legacy_number gives way to a path already filled. Each
// property reader also records its name when build_settings_patch has opened a recording.
Json map_crs_settings(const PropertyMap& map) {
  Json patch = Json::object();
  // 1. Light of the current process.
  copy_all(map, patch,
           {{"Exposure2012", "light.exposure"},
            {"Contrast2012", "light.contrast"},
            {"Highlights2012", "light.highlights"},
            {"Shadows2012", "light.shadows"},
            {"Whites2012", "light.whites"},
            {"Blacks2012", "light.blacks"}});
  // 2. HDR.
  if (const auto hdr = crs_bool(map, "crs:HDREditMode")) set_path(patch, "hdr.enabled", *hdr);
  // 3. Any name ending in "2012" marks the current light model.
  const bool current = std::ranges::any_of(map, [](const auto& entry) {
    // This covers all entries of the map and not just the light settings: a preset with only
    // ToneCurvePV2012 already counts as current, and its older light values are then ignored.
    const std::string& k = entry.first;
    return k.size() >= 4 && k.ends_with("2012");
  });
  // 4. Light of the older process.
  for (const OlderLight& o : kOlderLight) set_legacy_number(map, o.name, current, patch, o.path, o.convert);
  // 5. Presence and colour.
  copy_all(map, patch, {{"Texture", "effects.texture"}, {"Clarity2012", "effects.clarity"}});
  // Follows the copy of Clarity2012, so the older name can only fill a path left empty. The value
  // needs no conversion.
  set_legacy_number(map, "Clarity", current, patch, "effects.clarity", [](double x) { return x; });
  copy_all(map, patch,
           {{"Dehaze", "effects.dehaze"}, {"Vibrance", "color.vibrance"}, {"Saturation", "color.saturation"}});
  // 6. White balance.
  map_white_balance(map, patch);
  // 7. Treatment.
  if (const auto bw = crs_bool(map, "crs:ConvertToGrayscale")) set_path(patch, "treatment", *bw ? "bw" : "color");
  // 8. Colour mixer and black-and-white mix.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kColours = {{
      {"Red", "red"},
      {"Orange", "orange"},
      {"Yellow", "yellow"},
      {"Green", "green"},
      {"Aqua", "aqua"},
      {"Blue", "blue"},
      {"Purple", "purple"},
      {"Magenta", "magenta"},
  }};
  // Key and path are assembled from the colour: Red gives "HueAdjustmentRed" and "mixer.red.hue".
  // The first three kinds are clamped to -100..100 through the catalogue.
  for (const auto& [crs_name, word] : kColours) {
    const std::string c(crs_name);
    const std::string w(word);
    set_crs_number(map, "HueAdjustment" + c, patch, "mixer." + w + ".hue");
    set_crs_number(map, "SaturationAdjustment" + c, patch, "mixer." + w + ".sat");
    set_crs_number(map, "LuminanceAdjustment" + c, patch, "mixer." + w + ".lum");
    // GrayMixer names are not in the catalogue, so these values reach the patch finite but
    // unclamped.
    set_crs_number(map, "GrayMixer" + c, patch, "bw_mix." + w);
  }
  // 9. Parametric curve.
  copy_all(map, patch,
           {{"ParametricShadows", "curve.shadows"},
            {"ParametricDarks", "curve.darks"},
            {"ParametricLights", "curve.lights"},
            {"ParametricHighlights", "curve.highlights"},
            {"ParametricShadowSplit", "curve.split_shadows"},
            {"ParametricMidtoneSplit", "curve.split_mid"},
            {"ParametricHighlightSplit", "curve.split_highlights"},
            {"CurveRefineSaturation", "curve.refine_saturation"}});
  // 10. Point curves.
  map_curves(map, patch);
  // 11. Colour grading.
  copy_all(map, patch,
           {{"SplitToningShadowHue", "grading.shadows.hue"},
            {"SplitToningShadowSaturation", "grading.shadows.sat"},
            {"ColorGradeShadowLum", "grading.shadows.lum"},
            {"SplitToningHighlightHue", "grading.highlights.hue"},
            {"SplitToningHighlightSaturation", "grading.highlights.sat"},
            {"ColorGradeHighlightLum", "grading.highlights.lum"},
            {"ColorGradeMidtoneHue", "grading.midtones.hue"},
            {"ColorGradeMidtoneSat", "grading.midtones.sat"},
            {"ColorGradeMidtoneLum", "grading.midtones.lum"},
            {"ColorGradeGlobalHue", "grading.global.hue"},
            {"ColorGradeGlobalSat", "grading.global.sat"},
            {"ColorGradeGlobalLum", "grading.global.lum"},
            {"ColorGradeBlending", "grading.blending"},
            {"SplitToningBalance", "grading.balance"}});
  // 12. Detail.
  copy_all(map, patch,
           {{"Sharpness", "detail.sharpen_amount"},
            {"SharpenRadius", "detail.sharpen_radius"},
            {"SharpenDetail", "detail.sharpen_detail"},
            {"SharpenEdgeMasking", "detail.sharpen_masking"},
            {"LuminanceSmoothing", "detail.nr_luminance"},
            {"LuminanceNoiseReductionDetail", "detail.nr_detail"},
            {"LuminanceNoiseReductionContrast", "detail.nr_contrast"},
            {"ColorNoiseReduction", "detail.nr_color"},
            {"ColorNoiseReductionDetail", "detail.nr_color_detail"},
            {"ColorNoiseReductionSmoothness", "detail.nr_color_smoothness"}});
  // 13. Post-crop vignette.
  copy_all(map, patch,
           {{"PostCropVignetteAmount", "vignette.amount"},
            {"PostCropVignetteMidpoint", "vignette.midpoint"},
            {"PostCropVignetteRoundness", "vignette.roundness"},
            {"PostCropVignetteFeather", "vignette.feather"},
            {"PostCropVignetteHighlightContrast", "vignette.highlights"}});
  if (const auto style = crs_number(map, "crs:PostCropVignetteStyle")) {
    // A fraction is cut off, so 2.9 selects style 2. Numbers other than 2 and 3, zero and
    // negatives included, fall back to highlight priority.
    const std::int64_t s = trunc_int(*style);
    set_path(patch, "vignette.style", s == 2 ? "colorPriority" : s == 3 ? "paintOverlay" : "highlightPriority");
  }
  // 14. Grain.
  copy_all(map, patch, {{"GrainAmount", "grain.amount"}, {"GrainSize", "grain.size"}, {"GrainFrequency", "grain.roughness"}});
  // 15. Lens corrections.
  if (crs_bool(map, "crs:LensProfileEnable").value_or(false)) set_path(patch, "optics.lens_profile", true);
  // An explicit false is written as well, unlike the lens profile above, which is only ever
  // switched on.
  if (const auto ca = crs_bool(map, "crs:AutoLateralCA")) set_path(patch, "optics.remove_ca", *ca);
  copy_all(map, patch,
           {{"LensManualDistortionAmount", "optics.distortion"},
            {"VignetteAmount", "optics.vignetting"},
            {"VignetteMidpoint", "optics.vignetting_midpoint"},
            {"DefringePurpleAmount", "optics.defringe_purple_amount"},
            {"DefringePurpleHueLo", "optics.defringe_purple_hue_lo"},
            {"DefringePurpleHueHi", "optics.defringe_purple_hue_hi"},
            {"DefringeGreenAmount", "optics.defringe_green_amount"},
            {"DefringeGreenHueLo", "optics.defringe_green_hue_lo"},
            {"DefringeGreenHueHi", "optics.defringe_green_hue_hi"}});
  // 16. Calibration.
  copy_all(map, patch,
           {{"ShadowTint", "calibration.shadows_tint"},
            {"RedHue", "calibration.red_hue"},
            {"RedSaturation", "calibration.red_sat"},
            {"GreenHue", "calibration.green_hue"},
            {"GreenSaturation", "calibration.green_sat"},
            {"BlueHue", "calibration.blue_hue"},
            {"BlueSaturation", "calibration.blue_sat"}});
  // 17. Transform.
  copy_all(map, patch,
           {{"PerspectiveVertical", "geometry.vertical"},
            {"PerspectiveHorizontal", "geometry.horizontal"},
            {"PerspectiveRotate", "geometry.rotate"},
            {"PerspectiveScale", "geometry.scale"},
            {"PerspectiveAspect", "geometry.aspect"},
            {"PerspectiveX", "geometry.offset_x"},
            {"PerspectiveY", "geometry.offset_y"}});
  if (const auto upright = crs_number(map, "crs:PerspectiveUpright")) {
    static constexpr std::array<std::string_view, 6> kModes = {"off", "auto", "level", "vertical", "full", "guided"};
    const std::int64_t u = trunc_int(*upright);
    // The bounds test protects the array index: 1 to 5 pick their entry, while 0 and numbers
    // outside the table all mean "off".
    set_path(patch, "geometry.upright", std::string(u >= 1 && u <= 5 ? kModes[u] : "off"));
  }
  // 18. Crop.
  map_crop(map, patch);
  return patch;
}

// ---- Profile look ----

std::vector<std::string_view> unicode_words(std::string_view text) {
  // Splits on Unicode white space. The words are views into the given text, so that text must
  // outlive them. Runs of spaces and spaces at either end yield no empty words.
  std::vector<std::string_view> words;
  std::size_t word_start = 0;
  std::size_t i = 0;
  auto flush = [&](std::size_t end) {
    if (end > word_start) words.push_back(text.substr(word_start, end - word_start));
  };
  while (i < text.size()) {
    // One code point; an ill-formed byte stands alone.
    const auto b = static_cast<unsigned char>(text[i]);
    // The high bits of the first byte give the length of the sequence: 110 starts two bytes, 1110
    // three and 11110 four. Other bytes are taken singly.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text is stepped through byte by byte, which keeps the
    // loop below from reading past the end.
    if (i + len > text.size()) len = 1;
    char32_t cp = b;
    if (len > 1) {
      // Keeps only the payload bits of the first byte: 5 for a length of two, 4 for three and 3
      // for four. The following bytes add 6 bits each.
      cp = b & (0x3F >> (len - 1));
      for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80) {
          // Only the first byte of a broken sequence is consumed, so the byte that broke it is
          // examined afresh and a space there still ends the word. The replacement character
          // stands in because it is not white space.
          len = 1;
          cp = 0xFFFD;
          break;
        }
        cp = (cp << 6) | (c & 0x3F);
      }
    }
    if (base::text::is_white_space(cp)) {
      flush(i);
      // The next word begins after the whole space character, which can be several bytes long.
      word_start = i + len;
    }
    i += len;
  }
  flush(text.size());
  return words;
}

// Brings names to one comparable form: "  Vintage   07 " becomes "vintage 07". Callers can rely on
// single spaces between words and none at the ends.
std::string normalize_profile_name(std::string_view text) {
  std::string joined;
  for (std::string_view word : unicode_words(text)) {
    if (!joined.empty()) joined.push_back(' ');
    joined += word;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(joined.data(), static_cast<std::int32_t>(joined.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

namespace {

bool digits_only(std::string_view s) {
  // An empty text is not a number; without this test all_of would accept it.
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// The lengths cover prefix and digits together, and so limit the digits. "artistic " has 9
// characters, so lengths of 10 to 11 allow one or two digits: "artistic 8" and "artistic 08"
// match, "artistic 123" does not.
bool numbered_family(std::string_view name, std::string_view prefix, std::size_t min_len, std::size_t max_len) {
  return name.starts_with(prefix) && name.size() >= min_len && name.size() <= max_len &&
         digits_only(name.substr(prefix.size()));
}

}  // namespace

// Resolves the look stored by read_look and edits the patch in place. None means there was no
// profile object or no look in it, and the patch is unchanged. A look without a usable name is
// treated as an empty name, which matches no table and ends as OtherMaker.
std::optional<ProfileResolution> map_profile_look(Json& patch) {
  if (!patch.is_object()) return std::nullopt;
  const auto profile_it = patch.find("profile");
  if (profile_it == patch.end() || !profile_it->is_object()) return std::nullopt;
  Json& profile = *profile_it;
  const auto look_it = profile.find("look");
  if (look_it == profile.end()) return std::nullopt;
  const Json& look = *look_it;
  std::string name;
  if (look.is_object()) {
    const auto n = look.find("name");
    if (n != look.end() && n->is_string()) name = n->get<std::string>();
  }
  const std::string normalized = normalize_profile_name(name);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kProfiles = {{
      {"adobe color", "sd.color"},
      {"adobe neutral", "sd.neutral"},
      {"adobe vivid", "sd.vivid"},
      {"adobe landscape", "sd.landscape"},
      {"adobe portrait", "sd.portrait"},
      {"adobe monochrome", "sd.mono"},
  }};
  for (const auto& [profile_name, id] : kProfiles) {
    if (normalized != profile_name) continue;
    Json amount = 100.0;
    if (look.is_object()) {
      const auto a = look.find("amount");
      // Copied as it stands, without a check of type or range; read_look has already limited the
      // amounts it writes.
      if (a != look.end()) amount = *a;
    }
    profile["id"] = std::string(id);
    profile["amount"] = std::move(amount);
    return ProfileResolution{ProfileResolution::Kind::Mapped, std::string(id)};
  }
  // A look with no counterpart must not keep the id and amount of an earlier profile. The look
  // itself stays in the patch.
  profile.erase("id");
  profile.erase("amount");
  const std::string_view n = normalized;
  // The normalised name has no space at its end, so a match on a prefix ending in a space implies
  // that a further word follows.
  const bool lightroom = (n.starts_with("adobe ") && n.size() >= 6) || (n.starts_with("camera ") && n.size() >= 7) ||
                         numbered_family(n, "artistic ", 10, 11) || numbered_family(n, "b&w ", 5, 6) ||
                         numbered_family(n, "modern ", 8, 9) || numbered_family(n, "vintage ", 9, 10);
  return ProfileResolution{lightroom ? ProfileResolution::Kind::Lightroom : ProfileResolution::Kind::OtherMaker, {}};
}

// ---- The whole patch ----

const std::array<std::string_view, 38> kMetadataNames = {
    "crs:Version",
    "crs:ProcessVersion",
    "crs:Name",
    "crs:ShortName",
    "crs:Group",
    "crs:UUID",
    "crs:PresetType",
    "crs:SupportsAmount",
    "crs:SupportsColor",
    "crs:SupportsMonochrome",
    "crs:SupportsHighDynamicRange",
    "crs:SupportsNormalDynamicRange",
    "crs:SupportsSceneReferred",
    "crs:SupportsOutputReferred",
    "crs:CameraModelRestriction",
    "crs:Copyright",
    "crs:ContactInfo",
    "crs:HasSettings",
    "crs:AlreadyApplied",
    "crs:RawFileName",
    "crs:HasCrop",
    "crs:Cluster",
    "crs:SupportsAmount2",
    "crs:RequiresRGBTables",
    "crs:SortName",
    "crs:Description",
    "crs:CropConstrainToWarp",
    "crs:OverrideLookVignette",
    "crs:AsShotTemperature",
    "crs:AsShotTint",
    "crs:CompatibleVersion",
    "crs:CameraProfileDigest",
    "crs:LensProfileDigest",
    "crs:LensProfileName",
    "crs:LensProfileFilename",
    "crs:LensProfileIsEmbedded",
    "crs:LensProfileSetup",
    "crs:CropConstrainToUnitSquare",
};

// Compares the full name with its "crs:" prefix. Names in the table are passed over by
// leftover_crs_keys even if no reader asked for them.
bool is_metadata_name(std::string_view name) {
  return std::ranges::find(kMetadataNames, name) != kMetadataNames.end();
}

namespace {

// Every piece, trimmed, empty or a number equal to -1.
bool point_colors_neutral(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    std::string_view rest = text;
    while (true) {
      const std::size_t comma = rest.find(',');
      // Without a further comma the position is npos, and substr then takes all the rest as the
      // last piece.
      const std::string_view piece = base::text::trim(rest.substr(0, comma));
      if (!piece.empty()) {
        const auto v = parse_float(piece);
        if (!v || *v != -1.0) return false;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return true;
}

}  // namespace

// Lists the properties that hold settings nobody read, without their prefix. A nested path is
// judged and named by its top property, so "crs:A/crs:B" counts as "A". Several nested paths can
// therefore repeat one name; the caller removes neighbouring repeats.
std::vector<std::string> leftover_crs_keys(const PropertyMap& map, const ReadKeys& read_keys) {
  std::vector<std::string> names;
  for (const auto& [path, texts] : map) {
    if (!path.starts_with("crs:")) continue;
    const std::string_view top = std::string_view(path).substr(0, path.find('/'));
    if (is_metadata_name(top) || read_keys.contains(top)) continue;
    std::string_view name = top;
    while (name.starts_with("crs:")) name.remove_prefix(4);
    if (name.starts_with("Enable") || name.starts_with("ToneCurveName") || name == "AutoTone" ||
        name == "AutoGrayscaleMix") {
      continue;
    }
    if (name == "PointColors") {
      // Looks at the top-level value even when the current entry is a nested path. With no value
      // there, or only neutral ones, nothing is reported.
      const auto it = map.find("crs:PointColors");
      if (it == map.end() || point_colors_neutral(it->second)) continue;
    }
    if (name == "LensProfileDistortionScale" || name == "LensProfileVignettingScale") {
      // The comparison is on text, so "100" is passed over as the neutral scale while "100.0"
      // would be listed.
      if (std::ranges::all_of(texts, [](const std::string& t) { return base::text::trim(t) == "100"; })) continue;
    }
    names.emplace_back(name);
  }
  return names;
}

// Runs in a fixed order: global settings, local corrections, spots, and the leftovers last, since
// they are whatever the steps before did not claim as read. The tree supplies the structured parts
// and the map the flat properties.
PatchBuild build_settings_patch(const PropertyMap& map, const XmpTree& tree) {
  PatchBuild build;
  open_read_keys();
  build.patch = map_crs_settings(map);
  // The recording closes here, so reads made later are not recorded. That is why the names of the
  // correction groups and retouch properties are added by hand below.
  build.read_keys = take_read_keys();

  std::vector<std::string> notes;
  if (!tree.empty()) {
    crs_masks::LocalCorrections local = crs_masks::read_local_corrections(tree);
    // Empty lists are not written, so the presence of "masks" or "spots" means there is at least
    // one.
    if (!local.masks.empty()) set_path(build.patch, "masks", Json(std::move(local.masks)));
    const bool has_group = std::ranges::any_of(crs_masks::kCorrectionGroups,
                                               [&](std::string_view g) { return tree.contains(g); });
    if (has_group) {
      // One group in the tree is enough to mark all group names as read. What could not be carried
      // over is reported by the notes instead of by the property name.
      for (std::string_view g : crs_masks::kCorrectionGroups) build.read_keys.emplace(g);
      for (const std::string& piece : local.dropped) notes.push_back("Mask: " + piece);
    }
  }

  crs_masks::RetouchSpots spots = crs_masks::parse_retouch_spots(tree);
  if (!spots.spots.empty()) set_path(build.patch, "spots", Json(std::move(spots.spots)));
  if (tree.contains("crs:RetouchAreas") || tree.contains("crs:RetouchInfo")) {
    build.read_keys.emplace("crs:RetouchAreas");
    build.read_keys.emplace("crs:RetouchInfo");
    for (const std::string& reason : spots.dropped) notes.push_back("Spot: " + reason);
  }

  for (std::string& name : leftover_crs_keys(map, build.read_keys)) {
    // Only a repeat next to its twin is dropped, which is enough for the nested paths of one
    // property when they follow each other in the map. The notes must stay out of the list until
    // this loop ends, since the last entry is compared as a property name.
    if (!build.leftovers.empty() && build.leftovers.back() == name) continue;
    build.leftovers.push_back(std::move(name));
  }
  // Notes on dropped masks and spots follow after the property names, masks before spots.
  for (std::string& note : notes) build.leftovers.push_back(std::move(note));
  return build;
}

}  // namespace presets::crs
