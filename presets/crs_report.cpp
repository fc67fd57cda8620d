// The import report: each Camera Raw property of a preset judged by leaving it out of the
// patch building and comparing the develop settings with and without it.
#include <algorithm>

#include "base/text.h"
#include "presets/crs.h"
#include "presets/crs_masks.h"
#include "sandrel/develop/settings.h"

namespace presets::crs {

using sandrel_develop::DevelopSettings;

namespace {

// A row holds views only: the prefix list points to a backing array that lives as long as the row
// it was initialised in. Rows therefore belong in the static table of group_of_key, not in
// temporaries that get copied out.
struct GroupRule {
  std::string_view group;
  std::initializer_list<std::string_view> prefixes;
  // When set, a name must equal one of the listed texts in full; "AutoTone" matches that row,
  // while a longer name that begins with it does not.
  bool exact = false;
};

bool any_prefix(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  return std::ranges::any_of(prefixes, [&](std::string_view p) { return name.starts_with(p); });
}

// "{} item(ns)" with the count of items of a tree property.
std::size_t item_count(const XmpTree& tree, std::string_view key) {
  const auto it = tree.find(key);
  // A key that the tree lacks counts as zero, even if the flat property map has it.
  if (it == tree.end()) return 0;
  // A property that is not an array counts as one item, in line with how items_of treats such a
  // node.
  return it->second.kind == XmpNode::Kind::Array ? it->second.items.size() : 1;
}

std::string items_text(std::size_t n) { return std::to_string(n) + " item(ns)"; }

// The separator goes between parts, so an empty list gives an empty text and a single part comes
// back unchanged.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Merged onto the defaults; none when the merge fails.
std::optional<DevelopSettings> merged(const Json& patch) {
  // The patch is laid over the full defaults, so a value left out and a value equal to its default
  // end up as the same settings.
  auto r = DevelopSettings::merged_with(DevelopSettings::defaults(), patch);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Two failed merges count as equal, and a failed one differs from a good one. In the probe this
// means that a property whose removal makes the merge fail, or lets it succeed, is seen as having
// an effect.
bool same(const std::optional<DevelopSettings>& a, const std::optional<DevelopSettings>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// The text of a member chain of objects; empty when a step is missing or not of its kind.
std::string look_name(const Json& patch) {
  if (!patch.is_object()) return {};
  const auto profile = patch.find("profile");
  if (profile == patch.end() || !profile->is_object()) return {};
  const auto look = profile->find("look");
  if (look == profile->end() || !look->is_object()) return {};
  const auto name = look->find("name");
  if (name == look->end() || !name->is_string()) return {};
  return name->get<std::string>();
}

bool wb_as_shot(const Json& patch) {
  if (!patch.is_object()) return false;
  const auto wb = patch.find("wb");
  if (wb == patch.end() || !wb->is_object()) return false;
  const auto mode = wb->find("mode");
  // The type test has to come before get_ref, which throws when the value is not a string.
  return mode != wb->end() && mode->is_string() && mode->get_ref<const std::string&>() == "asShot";
}

// A point curve property that reads as a straight line (every point on the diagonal, or none).
bool straight_curve(const PropertyMap& map, std::string_view key) {
  const auto curve = crs_curve(map, key);
  if (!curve || !curve->is_array()) return false;
  // An empty array passes this test too. Both members are checked first because reading a missing
  // key from a const object is not allowed. Requiring x to be a number is enough, since y must
  // then equal it: (0,0) and (255,255) pass, (128,140) does not.
  return std::ranges::all_of(*curve, [](const Json& p) {
    return p.is_object() && p.contains("x") && p.contains("y") && p["x"].is_number() && p["x"] == p["y"];
  });
}

ReportItem item_for(const PropertyMap& map, std::string_view name, std::string nota) {
  // Takes the name without "crs:", which is put back for the value lookup; the group is found from
  // the bare name.
  return {std::string(name), value_text(map, "crs:" + std::string(name)), std::move(nota), group_of_key(name)};
}

}  // namespace

// The first matching rule wins, so the order of the table matters where prefixes overlap. The
// returned view points to a string literal and stays valid for the whole run. The labels are also
// compared as text in note_for_unread_key and written out in build_import_report, so renaming one
// here means changing it there as well.
std::string_view group_of_key(std::string_view name) {
  static const std::array<GroupRule, 24> kRules = {{
      {"Luz",
       {"Exposure", "Contrast", "Highlights", "Shadows", "Whites", "Blacks", "FillLight", "HighlightRecovery",
        "Brightness"}},
      {"Presença", {"Texture", "Clarity", "Dehaze"}},
      {"Cor", {"Vibrance", "Saturation"}},
      {"Balanço de branco", {"WhiteBalance", "Temperature", "Tint", "IncrementalT"}},
      {"HSL / mistura de cores", {"HueAdjustment", "SaturationAdjustment", "LuminanceAdjustment"}},
      {"Preto e branco", {"GrayMixer", "ConvertToGrayscale", "AutoGrayscaleMix"}},
      {"Curva de tom", {"ToneCurve", "Parametric", "CurveRefineSaturation"}},
      {"Gradação de cor", {"SplitToning", "ColorGrade"}},
      {"Nitidez", {"Sharp"}},
      {"Redução de ruído", {"LuminanceSmoothing", "LuminanceNoise", "ColorNoise"}},
      {"Vinheta", {"PostCropVignette"}},
      {"Grão", {"Grain"}},
      {"Óptica (correção de lente)",
       {"LensProfile", "AutoLateralCA", "LensManual", "VignetteAmount", "VignetteMidpoint", "Defringe"}},
      {"Calibração", {"ShadowTint", "RedHue", "RedSaturation", "GreenHue", "GreenSaturation", "BlueHue", "BlueSaturation"}},
      {"Geometria", {"Perspective", "Upright"}},
      {"Corte", {"Crop", "HasCrop"}},
      {"HDR", {"HDR"}},
      {"Perfil", {"CameraProfile", "Look"}},
      {"Máscaras locais",
       {"MaskGroupBasedCorrections", "GradientBasedCorrections", "CircularGradientBasedCorrections",
        "PaintBasedCorrections", "Mask"}},
      {"Remoção de manchas", {"RetouchAreas", "RetouchInfo", "Spot"}},
      {"Tom automático", {"AutoTone"}, true},
      {"Desfoque de lente", {"LensBlur"}, true},
      {"Cor pontual", {"PointColors", "ColorVariance"}},
      {"Organização no Lightroom", {"ShowIn"}},
  }};
  for (const GroupRule& rule : kRules) {
    if (rule.exact) {
      if (std::ranges::find(rule.prefixes, name) != rule.prefixes.end()) return rule.group;
      continue;
    }
    // "SaturationAdjustmentRed" begins with "Saturation" and would stop at this earlier rule;
    // skipping it lets the name reach the HSL row.
    if (rule.group == "Cor" && name.starts_with("SaturationAdjustment")) continue;
    if (any_prefix(name, rule.prefixes)) return rule.group;
  }
  // Reached when no rule fits, for instance by a longer name that merely begins with "AutoTone".
  return "Outro";
}

// Gathers the property itself and everything below it into one line. With key "crs:Look", the path
// "crs:Look/crs:Parameters/crs:Version" holding "1" gives "Parameters/Version=1"; the entry for
// the key itself gives its bare texts. A key with no entries gives an empty text.
std::string value_text(const PropertyMap& map, std::string_view key) {
  std::vector<std::string> entries;
  // Starting at lower_bound works because the map is ordered, which keeps the paths that share
  // this beginning next to each other.
  for (auto it = map.lower_bound(key); it != map.end() && it->first.starts_with(key); ++it) {
    std::string_view rest = std::string_view(it->first).substr(key.size());
    // Shares the beginning but is another property: for "crs:Exposure", the path
    // "crs:Exposure2012" leaves "2012". It is skipped without ending the walk, as entries that
    // belong to the key may still follow.
    if (!rest.empty() && rest.front() != '/') continue;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    std::string sub(rest);
    // After an erase the following text moves up to the same position, so the search resumes there
    // and not behind it.
    for (std::size_t at = sub.find("crs:"); at != std::string::npos; at = sub.find("crs:", at)) sub.erase(at, 4);
    std::string texts = join(it->second, "; ");
    entries.push_back(sub.empty() ? std::move(texts) : sub + "=" + texts);
  }
  std::string text = join(entries, ", ");
  // Cut at 160 Unicode scalar values.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. A cut can thus
    // fall only in front of a character's first byte, never inside an accented letter.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Taken when a 161st character starts, so a text of exactly 160 comes back whole and without
    // the ellipsis.
    if (count == 160) return text.substr(0, i) + "…";
    ++count;
  }
  return text;
}

// Chooses by group label, so a key gets its note through the rules of group_of_key. The report
// also passes the plain words "Mask" and "Spot", which match prefixes there. Names of the profile
// group other than "CameraProfile" fall through to the last note.
std::string_view note_for_unread_key(std::string_view name) {
  const std::string_view group = group_of_key(name);
  if (group == "HDR") return "o Norvel não lê o teto do HDR; usa o padrão dele (3,0 EV); a peça faz o mesmo";
  if (group == "Perfil" && name == "CameraProfile") {
    return "o nome do perfil do Lightroom não traz os dados de cor; o Norvel mantém o perfil de partida dele (as "
           "cores podem diferir do Lightroom); a peça faz o mesmo";
  }
  if (group == "Cor pontual") return "o Norvel não importa a cor pontual do Lightroom (Point Color); a peça também não";
  if (group == "Máscaras locais") return "componente de máscara que o Norvel não consegue trazer; descartado";
  if (group == "Desfoque de lente") return "o Norvel não importa o desfoque de lente do Lightroom; a peça também não";
  if (group == "Remoção de manchas") return "mancha que o Norvel não consegue trazer; descartada";
  if (group == "Organização no Lightroom") return "só organiza a lista de presets do Lightroom; não muda a foto";
  return "não existe no Norvel; ignorado";
}

// A missing or empty property counts as off, the opposite of correction_active, where it counts as
// on. Just the first text is looked at, trimmed, and "true" matches in any case.
bool flag_is_on(const PropertyMap& map, std::string_view name) {
  const auto it = map.find("crs:" + std::string(name));
  if (it == map.end() || it->second.empty()) return false;
  const std::string_view t = base::text::trim(it->second.front());
  return t == "1" || base::text::iequals_ascii(t, "true");
}

// Applied and ignored items get a line each with group, value and note, while neutral ones are
// listed by name on a single line. The three counts appear even when they are zero; the warnings
// heading appears only if there are warnings.
std::string ImportReport::to_text() const {
  std::string out;
  auto line = [&out](const ReportItem& item) {
    out += "  - " + item.campo + " (" + std::string(item.grupo) + ") = " + item.valor;
    if (!item.nota.empty()) out += ": " + item.nota;
    out += "\n";
  };
  out += "Aplicados (" + std::to_string(aplicados.size()) + "):\n";
  for (const ReportItem& item : aplicados) line(item);
  out += "Ignorados (" + std::to_string(ignorados.size()) + "):\n";
  for (const ReportItem& item : ignorados) line(item);
  std::vector<std::string> campos;
  for (const ReportItem& item : neutros) campos.push_back(item.campo);
  out += "Lidos com valor neutro, sem efeito (" + std::to_string(neutros.size()) + "): " + join(campos, ", ") + "\n";
  if (!avisos.empty()) {
    out += "Avisos:\n";
    for (const std::string& aviso : avisos) out += "  - " + aviso + "\n";
  }
  return out;
}

// Works in stages: first the properties that were read, then the profile, the leftovers, and last
// the flags that need a remark. A read property is judged against two settings, one from the full
// patch and one from the patch after clean_patch. The patch given must have gone through the same
// steps as the probe below, or differences between the two would be blamed on the property under
// test.
ImportReport build_import_report(const PropertyMap& map, const XmpTree& tree, const Json& patch,
                                 const CorrectionsOutcome& corrections,
                                 const std::vector<std::string>& leftovers, const ReadKeys& read_keys,
                                 const std::optional<ProfileResolution>& profile) {
  ImportReport report;
  // Both references are the same for every property, so they are merged once, before the loop.
  const auto full_ref = merged(patch);
  const auto applied_ref = merged(clean_patch(patch));

  std::vector<std::string_view> names;
  for (const auto& entry : map) {
    const std::string_view path = entry.first;
    // Nested paths are reduced to their top property: "crs:Look/crs:Name" becomes "crs:Look", and
    // a path without a slash stays whole. The views point into the map's keys, so the map must
    // stay unchanged while they are in use.
    names.push_back(path.substr(0, path.find('/')));
  }
  // Sorting must come first, because unique removes only neighbouring duplicates.
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());

  for (std::string_view key : names) {
    // Keys that were not read are not probed; they can still be reported through the leftovers or
    // the flag checks further down.
    if (!key.starts_with("crs:") || is_metadata_name(key) || !read_keys.contains(key)) continue;
    const std::string_view n = key.substr(4);
    const std::size_t p = item_count(tree, key);

    // Spots go to the ignored list whatever the patch holds; the count of spots in it only changes
    // the note. With 5 items in the tree and 3 spots in the patch, the note says 3 of 5.
    if (key == "crs:RetouchAreas" || key == "crs:RetouchInfo") {
      std::size_t s = 0;
      if (patch.is_object() && !patch.empty()) {
        const auto spots = patch.find("spots");
        if (spots != patch.end() && spots->is_array()) s = spots->size();
      }
      std::string nota =
          s >= 1 ? "o Norvel traria " + std::to_string(s) + " de " + std::to_string(p) +
                       " item(ns) de remoção de manchas; a peça descarta: dependem da composição de cada foto"
                 : std::string("o Norvel não aproveita nenhum item; a peça descarta (remoção de manchas não vêm de um "
                               "preset de lote)");
      report.ignorados.push_back({std::string(n), items_text(p), std::move(nota), group_of_key(n)});
      continue;
    }

    // Correction groups are judged from the recorded outcome and not by a probe. One group can
    // give two rows: of 3 corrections with 2 kept and 1 discarded, it shows "2 de 3" as applied
    // and "1 de 3" as ignored. With neither kind recorded it gives no row.
    if (std::ranges::find(crs_masks::kCorrectionGroups, key) != crs_masks::kCorrectionGroups.end()) {
      std::vector<std::string> kept;
      for (const AppliedCorrection& c : corrections.applied) {
        if (c.group == key) kept.push_back(c.name);
      }
      std::vector<std::string> dropped;
      for (const DiscardedCorrection& c : corrections.discarded) {
        if (c.group == key) dropped.push_back("“" + c.name + "” (" + c.reason + ")");
      }
      if (!kept.empty()) {
        report.aplicados.push_back(
            {std::string(n), items_text(p),
             std::to_string(kept.size()) + " de " + std::to_string(p) + " correção(ões) aplicada(s): “" +
                 join(kept, "”, “") +
                 "”. Gradiente linear/radial fica na mesma posição em toda foto; Assunto, Céu e Fundo são estimados "
                 "pelo Norvel em cada foto e podem diferir do Lightroom",
             group_of_key(n)});
      }
      if (!dropped.empty()) {
        report.ignorados.push_back(
            {std::string(n), items_text(p),
             std::to_string(dropped.size()) + " de " + std::to_string(p) +
                 " correção(ões) descartada(s) inteira(s): " + join(dropped, "; ") +
                 ". Máscara de IA, pincel e faixa dependem da composição de cada foto e a peça não tem o segmentador "
                 "do Lightroom; aplicar só a parte de gradiente mudaria o sentido",
             group_of_key(n)});
      }
      continue;
    }

    // A straight curve changes no pixel, whatever leaving it out does to the curves beside it
    // (the channel curves come only as a set of three, and only under a master curve).
    if (n.starts_with("ToneCurve") && straight_curve(map, key)) {
      report.neutros.push_back(item_for(map, n, {}));
      continue;
    }

    // Probe: the patch built again without the property.
    PropertyMap without;
    for (const auto& entry : map) {
      const std::string_view path = entry.first;
      // Comparing the top property removes its nested entries along with it. Entries arrive in map
      // order, so inserting at the end is a correct hint and the copy stays cheap.
      if (path.substr(0, path.find('/')) != key) without.insert(without.end(), entry);
    }
    // The tree is passed uncut, so the probe shows just the effect of what is read from the map.
    // The look is read from the reduced map as well, otherwise a removed look would come back.
    Json probe = read_look(build_settings_patch(without, tree).patch, without);
    map_profile_look(probe);
    // Settings are compared, not patches, so a property that merely repeats a default turns out
    // neutral. No change in either pair means neutral; a change in the full settings alone means
    // the cleaning removed it, hence ignored; a change in the cleaned settings means applied,
    // whatever the full pair says.
    const bool applied_equal = same(merged(clean_patch(probe)), applied_ref);
    const bool full_equal = same(merged(probe), full_ref);
    if (applied_equal && full_equal) {
      report.neutros.push_back(item_for(map, n, {}));
    } else if (applied_equal) {
      report.ignorados.push_back(item_for(
          map, n, "o Norvel aplicaria (corte/geometria); a peça descarta: cada foto do lote tem o seu enquadramento"));
    } else {
      std::string nota;
      if (n == "HDREditMode") {
        nota = "o Dravik segura os claros da foto (aproximação do modo HDR do Lightroom); o branco puro sai um pouco "
               "mais baixo e o resultado pode diferir";
      } else if (n == "Temperature" || n == "Tint") {
        // Asks the complete patch, not the probe, which was built without this very property.
        nota = "o Norvel lê como Kelvin de um RAW; num JPEG o resultado pode diferir do Lightroom";
      } else if (n == "WhiteBalance" && wb_as_shot(patch)) {
        nota = "mantém o branco como fotografado";
      }
      report.aplicados.push_back(item_for(map, n, std::move(nota)));
    }
  }

  if (profile) {
    const std::string name = look_name(patch);
    ReportItem item{"Look", value_text(map, "crs:Look"), {}, "Perfil"};
    // There is no default branch: a kind added to the enumeration would leave the profile out of
    // the report until it gets a case here.
    switch (profile->kind) {
      case ProfileResolution::Kind::Mapped:
        item.nota = "perfil básico do Lightroom “" + name + "”: o Norvel usa o perfil próprio equivalente (" +
                    profile->id + "); a peça faz o mesmo";
        report.aplicados.push_back(std::move(item));
        break;
      case ProfileResolution::Kind::Lightroom:
        item.nota = "perfil “" + name +
                    "” é do próprio Lightroom e não existe no Norvel; a foto fica com o perfil de partida (pode mudar "
                    "bastante o resultado)";
        report.ignorados.push_back(std::move(item));
        break;
      case ProfileResolution::Kind::OtherMaker:
        item.nota = "perfil “" + name +
                    "” de terceiros: o Norvel só o usaria se o usuário importasse o perfil; a peça não tem perfis "
                    "importados";
        report.ignorados.push_back(std::move(item));
        break;
    }
  }

  for (const std::string& text : leftovers) {
    // The look is reported by the profile block above, so it is not listed again here.
    if (text == "Look") continue;
    // Both prefixed forms contain a space, so they must be tested before the general space check,
    // which would turn them into warnings. The prefix is six characters long: "Mask: Brush"
    // becomes "máscara: Brush".
    if (text.size() > 5 && text.starts_with("Mask: ")) {
      report.ignorados.push_back({"máscara: " + text.substr(6), {}, std::string(note_for_unread_key("Mask")),
                                  "Máscaras locais"});
    } else if (text.size() > 5 && text.starts_with("Spot: ")) {
      report.ignorados.push_back({"mancha: " + text.substr(6), {}, std::string(note_for_unread_key("Spot")),
                                  "Remoção de manchas"});
    } else if (text.find(' ') != std::string::npos) {
      // A text with a space is taken as a message and not as a property name.
      report.avisos.push_back("Norvel: " + text);
    } else {
      // What remains is a bare name without "crs:", as item_for expects.
      report.ignorados.push_back(item_for(map, text, std::string(note_for_unread_key(text))));
    }
  }
  // These two flags get a row only when they are on; switched off or missing, they add nothing
  // here.
  if (flag_is_on(map, "AutoTone")) {
    report.ignorados.push_back(item_for(
        map, "AutoTone",
        "no Lightroom este preset liga o Tom automático em cada foto (mexe em exposição, contraste, realces, sombras, "
        "brancos e pretos); a importação do Norvel ignora este campo em silêncio e a peça também: a foto não recebe o "
        "automático"));
  }
  if (flag_is_on(map, "AutoGrayscaleMix")) {
    report.ignorados.push_back(
        item_for(map, "AutoGrayscaleMix", "mistura automática de preto e branco do Lightroom: o Norvel ignora; a peça também"));
  }
  for (const auto& [path, texts] : map) {
    if (!path.starts_with("crs:Enable") || texts.empty()) continue;
    const std::string_view t = base::text::trim(texts.front());
    // Only an explicit "0" or "false" gives a warning, and both are printed as "=False". For
    // "crs:EnableDetail" with "0", dropping the first four characters makes the line start with
    // "EnableDetail=False".
    if (t != "0" && !base::text::iequals_ascii(t, "false")) continue;
    report.avisos.push_back(path.substr(4) +
                            "=False: no Lightroom esse painel está desligado; o Norvel ignora a chave e aplica os "
                            "valores do painel mesmo assim");
  }
  return report;
}

}  // namespace presets::crs
