/*
 * Turns preset XMP text into the controls and curves an editor shows, and writes edited values
 * back into that text. Reading and writing use the same catalogue rows, so the range a control
 * shows is also the range checked on the way back. The writing side edits the text directly
 * instead of rebuilding the document, which leaves the rest of the preset as it was. It checks
 * each edit as it goes on a private copy and gives up with a Portuguese sentence at the first bad
 * one, so a caller gets either the full result or none.
 */
#include "engine/ajuste.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "engine/text_util.h"
#include "engine/xmp/xmp.h"

namespace engine::ajuste {
namespace {

constexpr std::span<const AdjustmentSpec> kCatalogue = presets::catalogue::kSettings;

// A mixer key is a prefix from here joined to a colour suffix from kColours, which gives 3 x 8 =
// 24 keys.
struct Kind {
  std::string_view prefix;
  std::string_view label;
};
constexpr Kind kKinds[] = {
    {presets::catalogue::kMixerKinds[0], "Matiz"}, {presets::catalogue::kMixerKinds[1], "Saturação"},
    {presets::catalogue::kMixerKinds[2], "Luminância"}};
// The first text is the key suffix and the second the label. A colour's position becomes
// EditorControl::color, and editor_controls counts to 8, so the order and the length both matter.
constexpr std::pair<std::string_view, std::string_view> kColours[] = {
    {"Red", "Vermelho"}, {"Orange", "Laranja"}, {"Yellow", "Amarelo"},
    {"Green", "Verde"},  {"Aqua", "Água-marinha"}, {"Blue", "Azul"},
    {"Purple", "Roxo"},  {"Magenta", "Magenta"}};

struct Channel {
  std::string_view id;
  std::string_view label;
  std::string_view element;
};
// editor_curves pairs these entries by position with the four curves of the recipe, so the order
// here must match its pointer list.
constexpr Channel kChannels[] = {{"rgb", "RGB", "ToneCurvePV2012"},
                                 {"red", "Vermelho", "ToneCurvePV2012Red"},
                                 {"green", "Verde", "ToneCurvePV2012Green"},
                                 {"blue", "Azul", "ToneCurvePV2012Blue"}};

constexpr const char* kNoBlock = "Esse arquivo .xmp não tem o bloco de ajustes esperado.";

std::string unknown(std::string_view key) { return fmt::format("Ajuste desconhecido: {}.", key); }

// Compares main keys alone, not aliases. The null result is meaningful: parse then tries the key
// as a mixer key before refusing it.
const AdjustmentSpec* catalogue_row(std::string_view key) {
  for (const AdjustmentSpec& row : kCatalogue) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

bool is_mixer_key(std::string_view key) {
  for (const Kind& k : kKinds) {
    if (!key.starts_with(k.prefix)) continue;
    for (const auto& [suffix, label] : kColours) {
      if (key.substr(k.prefix.size()) == suffix) return true;
    }
  }
  return false;
}

// "Curva.<channel>.n" or "Curva.<channel>.<index>.x|y" with index 0..15, an optional '+'.
bool is_curve_key(std::string_view key) {
  for (const Channel& ch : kChannels) {
    const std::string prefix = fmt::format("Curva.{}.", ch.id);
    if (!key.starts_with(prefix)) continue;
    std::string_view rest = key.substr(prefix.size());
    if (rest == "n") return true;
    // The shortest point key ends in three characters, such as "0.x"; this also keeps the look at
    // the second-last character inside the text.
    if (rest.size() < 3) return false;
    const char axis = rest.back();
    if ((axis != 'x' && axis != 'y') || rest[rest.size() - 2] != '.') return false;
    std::string_view index = rest.substr(0, rest.size() - 2);
    if (!index.empty() && index[0] == '+') index.remove_prefix(1);
    if (index.empty()) return false;
    unsigned value = 0;
    for (const char c : index) {
      if (c < '0' || c > '9') return false;
      // The cap stops a long run of digits from wrapping round to a small number. "99999999999"
      // stays at 1000 and is refused by the test against 15.
      value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 1000u);
    }
    return value <= 15;
  }
  return false;
}

// Text form of a checked value. An Exposure key with 0.5 gives "+0.50" and SharpenRadius with 1
// gives "+1.0". The rest become whole numbers: a row whose minimum is 0 or more has no sign, as in
// "25", while other rows and the mixer keys, which have no row, are signed, as in "+25" or "+0".
std::string value_text(std::string_view key, float v, const AdjustmentSpec* row) {
  if (key.starts_with("Exposure")) return fmt::format("{:+.2f}", v);
  if (key == "SharpenRadius") return fmt::format("{:+.1f}", v);
  const long long rounded = text::round_i32(v);
  if (row && row->min >= 0) return fmt::format("{}", std::max(0LL, rounded));
  return fmt::format("{:+d}", rounded);
}

// The value both engines read for the key, so a control shows what the export does with it.
std::optional<float> value_in(std::string_view xmp, std::string_view key) { return xmp::number(xmp, key); }

}  // namespace

std::span<const AdjustmentSpec> catalogue() { return kCatalogue; }

std::vector<std::pair<std::string, std::pair<float, float>>> known_keys() {
  std::vector<std::pair<std::string, std::pair<float, float>>> out;
  for (const AdjustmentSpec& row : kCatalogue) {
    out.push_back({std::string(row.key), {row.min, row.max}});
  }
  for (const Kind& k : kKinds) {
    for (const auto& [suffix, label] : kColours) {
      out.push_back({std::string(k.prefix) + std::string(suffix), {presets::catalogue::kMixerMin, presets::catalogue::kMixerMax}});
    }
  }
  return out;
}

// Builds the controls in catalogue order, with the mixer block slipped in between. A key absent
// from the preset shows its default and so counts as inactive.
std::vector<EditorControl> editor_controls(std::string_view xmp) {
  std::vector<EditorControl> out;
  bool mixer_done = false;
  for (const AdjustmentSpec& row : kCatalogue) {
    // The 24 mixer controls go in once, just before the first row of this group. They hang on that
    // row: a catalogue without the group would yield no mixer controls.
    if (!mixer_done && row.group == "gradacao") {
      mixer_done = true;
      for (const Kind& k : kKinds) {
        for (int c = 0; c < 8; ++c) {
          const auto& [suffix, label] = kColours[c];
          EditorControl ctl;
          ctl.key = std::string(k.prefix) + std::string(suffix);
          ctl.label = fmt::format("{} · {}", k.label, label);
          ctl.group = "hsl";
          ctl.color = c;
          ctl.min = presets::catalogue::kMixerMin;
          ctl.max = presets::catalogue::kMixerMax;
          ctl.step = 1;
          ctl.default_value = 0;
          ctl.value = value_in(xmp, ctl.key).value_or(0.0f);
          ctl.active = std::fabs(ctl.value - ctl.default_value) > 0.000001f;
          ctl.fiel_only = !xmp::known_crs_key(ctl.key);
          out.push_back(std::move(ctl));
        }
      }
    }
    EditorControl ctl;
    ctl.key = std::string(row.key);
    ctl.label = std::string(row.label);
    ctl.group = std::string(row.group);
    ctl.min = row.min;
    ctl.max = row.max;
    ctl.step = row.step;
    ctl.default_value = row.default_value;
    std::optional<float> v = value_in(xmp, row.key);
    // Aliases are tried in their listed order, and just while no number has been found, so a value
    // under the main key wins over one under an older name.
    for (std::size_t i = 0; !v && i < row.aliases.size(); ++i) v = value_in(xmp, row.aliases[i]);
    // A stored value outside the row's range is pulled to its nearest end, so 150 on a row that
    // ends at 100 shows as 100.
    ctl.value = std::clamp(v.value_or(row.default_value), row.min, row.max);
    ctl.active = std::fabs(ctl.value - ctl.default_value) > 0.000001f;
    // The three named keys are flagged even when known_crs_key accepts them.
    ctl.fiel_only = !xmp::known_crs_key(row.key) || row.key == "ColorGradeBlending" ||
                    row.key == "SharpenRadius" || row.key == "SharpenDetail";
    out.push_back(std::move(ctl));
  }
  return out;
}

std::array<EditorCurve, 4> editor_curves(std::string_view xmp) {
  const Recipe r = xmp::parse_recipe(xmp);
  // Same order as kChannels, since the loop below uses one index for both. The pointers refer to
  // the local recipe, and the points are copied out before it goes away.
  const std::vector<CurvePoint>* curves[] = {&r.tone_curve, &r.curve_red, &r.curve_green,
                                             &r.curve_blue};
  std::array<EditorCurve, 4> out;
  for (std::size_t i = 0; i < 4; ++i) {
    out[i].channel = std::string(kChannels[i].id);
    out[i].label = std::string(kChannels[i].label);
    for (const CurvePoint& p : *curves[i]) out[i].points.push_back({p.x, p.y});
  }
  return out;
}

// Tries the attribute in double quotes, then in single quotes, then the element form, and replaces
// the first complete match. The surrounding quotes or tags are kept, so just the characters
// between them change.
std::optional<std::string> set_value(std::string_view xmp, std::string_view key,
                                     std::string_view value) {
  for (const char quote : {'"', '\''}) {
    // The equals sign and quote right after the name make it an exact match: "Contrast" does not
    // hit an attribute named "Contrast2012".
    const std::string pattern = fmt::format("crs:{}={}", key, quote);
    const std::size_t at = xmp.find(pattern);
    if (at == std::string_view::npos) continue;
    const std::size_t from = at + pattern.size();
    const std::size_t end = xmp.find(quote, from);
    if (end == std::string_view::npos) continue;
    std::string out(xmp.substr(0, from));
    out += value;
    out += xmp.substr(end);
    return out;
  }
  const std::string open = fmt::format("<crs:{}>", key);
  const std::string close = fmt::format("</crs:{}>", key);
  const std::size_t a = xmp.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t from = a + open.size();
  const std::size_t b = xmp.find(close, from);
  if (b == std::string_view::npos) return std::nullopt;
  std::string out(xmp.substr(0, from));
  out += value;
  out += xmp.substr(b);
  return out;
}

// A missing entry and a NaN or infinite one give the same refusal, so callers can use the number
// without further finite checks.
std::expected<float, std::string> curve_number(const Edits& edits, std::string_view key) {
  const auto it = edits.find(key);
  if (it == edits.end() || !std::isfinite(it->second)) {
    return std::unexpected(std::string("A curva está incompleta."));
  }
  return it->second;
}

// Handles the curves channel by channel, then the single values. With no edits the text comes back
// unchanged.
std::expected<std::string, std::string> parse(std::string_view xmp, const Edits& edits) {
  std::string text(xmp);

  for (const Channel& ch : kChannels) {
    const std::string prefix = fmt::format("Curva.{}.", ch.id);
    // The map is sorted by bytes, so keys sharing a prefix sit together and the first one not
    // below the prefix shows whether the channel was edited. One such key is enough to demand a
    // count and all the points it announces.
    const auto first = edits.lower_bound(prefix);
    if (first == edits.end() || !std::string_view(first->first).starts_with(prefix)) continue;
    const auto n = curve_number(edits, prefix + "n");
    if (!n) return std::unexpected(n.error());
    // Must come before the cast to int below, which would cut 2.5 to 2 without notice.
    if (*n != std::floor(*n) || *n < 2 || *n > 16) {
      return std::unexpected(std::string("A curva precisa de 2 a 16 pontos."));
    }
    std::string element = fmt::format("<crs:{}>\n    <rdf:Seq>", ch.element);
    // Starting below 0 lets the first point sit at x = 0.
    long long previous_x = -1;
    for (int i = 0; i < static_cast<int>(*n); ++i) {
      const auto x = curve_number(edits, fmt::format("{}{}.x", prefix, i));
      if (!x) return std::unexpected(x.error());
      const auto y = curve_number(edits, fmt::format("{}{}.y", prefix, i));
      if (!y) return std::unexpected(y.error());
      // Range and order are judged on the rounded numbers that get written. Points at x 100.2 and
      // 100.4 both become 100, so the second is refused.
      const long long rx = text::round_i32(*x), ry = text::round_i32(*y);
      if (rx < 0 || rx > 255 || ry < 0 || ry > 255) {
        return std::unexpected(std::string("Um ponto da curva está fora da faixa (0 a 255)."));
      }
      if (rx <= previous_x) {
        return std::unexpected(std::string(
            "Os pontos da curva precisam estar em ordem, da esquerda para a direita."));
      }
      previous_x = rx;
      element += fmt::format("\n     <rdf:li>{}, {}</rdf:li>", rx, ry);
    }
    element += fmt::format("\n    </rdf:Seq>\n   </crs:{}>", ch.element);

    const std::string open = fmt::format("<crs:{}>", ch.element);
    const std::string close = fmt::format("</crs:{}>", ch.element);
    const std::size_t a = text.find(open);
    // When the opening tag is missing, b takes over npos, so the single test below covers both
    // lookups.
    const std::size_t b = a == std::string::npos ? a : text.find(close, a + open.size());
    if (b != std::string::npos) {
      text.replace(a, b + close.size() - a, element);
    } else {
      // The last closing tag is used so that the new element lands inside the block as its final
      // child.
      const std::size_t at = text.rfind("</rdf:Description>");
      if (at == std::string::npos) return std::unexpected(std::string(kNoBlock));
      text.insert(at, element + "\n   ");
    }
    if (ch.id == "rgb") {
      // Marks the curve as custom when the preset already carries a curve name. Without one,
      // set_value returns nothing and the text stays as it is.
      if (auto named = set_value(text, "ToneCurveName2012", "Custom")) text = std::move(*named);
    }
  }

  for (const auto& [key, value] : edits) {
    // Valid curve keys were dealt with above. Checking the spelling here turns a mistyped one into
    // an error instead of a silently lost edit.
    if (std::string_view(key).starts_with("Curva.")) {
      if (is_curve_key(key)) continue;
      return std::unexpected(unknown(key));
    }
    const AdjustmentSpec* row = catalogue_row(key);
    if (!row && !is_mixer_key(key)) return std::unexpected(unknown(key));
    const float lo = row ? row->min : -100.0f;
    const float hi = row ? row->max : 100.0f;
    // The slack of 0.001 absorbs float error at the ends: 100.0005 passes on a row ending at 100
    // and is written as 100. NaN needs its own test because comparisons with it are false.
    if (!std::isfinite(value) || value < lo - 0.001f || value > hi + 0.001f) {
      return std::unexpected(fmt::format("O valor de {} está fora da faixa.", key));
    }
    const std::string v = value_text(key, value, row);
    if (auto replaced = set_value(text, key, v)) {
      text = std::move(*replaced);
      continue;
    }
    bool any = false;
    if (row) {
      // There is no early exit: each alias found in the text is rewritten, so two older names
      // cannot end up with different values.
      for (const std::string_view alias : row->aliases) {
        if (auto replaced = set_value(text, alias, v)) {
          text = std::move(*replaced);
          any = true;
        }
      }
    }
    if (any) continue;
    const std::size_t at = text.find("<rdf:Description");
    if (at == std::string::npos) return std::unexpected(std::string(kNoBlock));
    // The setting is new to this preset, so it becomes the first attribute of the first
    // description tag. The leading space separates it from the tag name.
    text.insert(at + std::string_view("<rdf:Description").size(),
                fmt::format(" crs:{}=\"{}\"", key, v));
  }
  return text;
}

}  // namespace engine::ajuste
