/*
 * Turns the JSON arguments sent by the page into checked C++ values, and turns the program's
 * results back into JSON text for the page. Arguments are parsed once into an `Args`, and readers
 * then pull single keys from it, returning the value or an `ArgError` that pairs the key with a
 * sentence. Required readers go through `find` and optional ones through `present`, so an optional
 * reader treats null like an absent key but still refuses a wrong type. Composite readers such as
 * `start_import` chain the simple ones and stop at the first refusal. In the other direction text
 * is assembled by hand, with strings quoted and escaped by the JSON library and numbers written by
 * fmt. One function also reads the machine's cores and memory to recommend a selection mode.
 */
#include "app/records.h"

#include <cmath>
#include <set>
#include <type_traits>

#include <fmt/format.h>
#include <sodium.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "base/utf8.h"

namespace app::records {

// The parsed object holds one value per key, so repeated keys can only be noticed while parsing.
// The callback records those inside an object that sits directly under a top-level key:
// {"corrida":{"mode":"a","mode":"b"}} leaves the pair ("corrida", "mode"). `corrida_req` reads
// these pairs later.
Args parse_args(std::string_view text) {
  Args out;
  std::string top;
  std::set<std::string> seen;
  // Depth counts the containers already open: a key of the outer object arrives at depth 1, and a
  // key of an object directly inside it at depth 2. Objects inside arrays lie deeper and are not
  // tracked.
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) {
      top = parsed.get<std::string>();
    } else if (event == json::parse_event_t::object_start && depth == 1) {
      // Each nested object starts with an empty set, so the same key in two sibling objects is no
      // duplicate.
      seen.clear();
    } else if (event == json::parse_event_t::key && depth == 2) {
      const std::string& key = parsed.get_ref<const std::string&>();
      if (!seen.insert(key).second) out.nested_duplicates.emplace_back(top, key);
    }
    // Returning true keeps the element; false would drop it from the parsed value.
    return true;
  };
  // The last argument turns exceptions off: malformed text gives a discarded value, which is not
  // an object and takes the else branch below.
  json value = json::parse(text.begin(), text.end(), watch, false);
  if (value.is_object()) {
    out.value = std::move(value);
  } else {
    // Pairs may have been recorded before the parse failed, and they would describe a value that
    // is not kept.
    out.nested_duplicates.clear();
  }
  return out;
}

namespace {

std::string unexpected_text(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

// Gives the four full-width limits a short type name; another limit is spelled out, so 100 becomes
// "an integer from 0 to 100".
std::string unsigned_name(std::uint64_t max) {
  if (max == UINT8_MAX) return "u8";
  if (max == UINT16_MAX) return "u16";
  if (max == UINT32_MAX) return "u32";
  if (max == UINT64_MAX) return "u64";
  return fmt::format("an integer from 0 to {}", max);
}

ArgError wrong_type(std::string_view key, const json& v, std::string_view expected) {
  return {std::string(key), fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected)};
}

ArgError missing(std::string_view key) {
  return {std::string(key), fmt::format("missing required key {}", key)};
}

// The pointer refers into `a.value` and is valid only while that `Args` lives unchanged. A value
// that is not an object has no keys, so the result is then null.
const json* find(const Args& a, std::string_view key) {
  const auto it = a.value.find(key);
  return it == a.value.end() ? nullptr : &*it;
}

// A present, non-null value, or none.
const json* present(const Args& a, std::string_view key) {
  const json* v = find(a, key);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

// Accepts integers from 0 to `max` inclusive and returns a bare sentence on failure; the caller
// adds the key. With a limit of 255, 300 gives "invalid value: integer `300`, expected u8", while
// 2.0 is refused as a floating point type even though it is whole.
std::expected<std::uint64_t, std::string> as_unsigned(const json& v, std::uint64_t max) {
  const std::string expected = unsigned_name(max);
  if (v.is_number_unsigned()) {
    const std::uint64_t n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
    return n;
  }
  // The parser stores integers without a sign as unsigned, so what reaches this test from parsed
  // text was written with a minus sign.
  if (v.is_number_integer()) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v.dump(), expected));
  }
  return std::unexpected(fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected));
}

}  // namespace

// A key that is present but null is refused as a wrong type, not reported as missing; use
// `opt_text` where null may stand for "not given".
Arg<std::string> text(const Args& a, std::string_view key) {
  const json* v = find(a, key);
  if (v == nullptr) return std::unexpected(missing(key));
  if (!v->is_string()) return std::unexpected(wrong_type(key, *v, "a string"));
  return v->get<std::string>();
}

// None means the key is absent or null. An empty string is a value of its own and comes back as
// such.
Arg<std::optional<std::string>> opt_text(const Args& a, std::string_view key) {
  const json* v = present(a, key);
  if (v == nullptr) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(wrong_type(key, *v, "a string"));
  return v->get<std::string>();
}

namespace {

constexpr std::string_view kPathForm = "a path without NUL characters";

// Requires a string value: `get_ref` throws on another type, so callers check the type first.
bool holds_nul(const json& v) {
  return v.get_ref<const std::string&>().find('\0') != std::string::npos;
}

std::string not_a_path_detail(const json& v) {
  return fmt::format("invalid value: {}, expected {}", unexpected_text(v), kPathForm);
}

ArgError not_a_path(std::string_view key, const json& v) { return {std::string(key), not_a_path_detail(v)}; }

}  // namespace

Arg<std::string> path_text(const Args& a, std::string_view key) {
  auto t = text(a, key);
  // The second `find` cannot return null, because `text` has just succeeded on the same key.
  if (t && t->find('\0') != std::string::npos) return std::unexpected(not_a_path(key, *find(a, key)));
  return t;
}

Arg<std::optional<std::string>> opt_path_text(const Args& a, std::string_view key) {
  auto t = opt_text(a, key);
  // Two levels are checked before the text is touched: `t` tells whether reading succeeded, `*t`
  // whether a value was given.
  if (t && *t && (*t)->find('\0') != std::string::npos) {
    return std::unexpected(not_a_path(key, *find(a, key)));
  }
  return t;
}

Arg<bool> boolean(const Args& a, std::string_view key) {
  const json* v = find(a, key);
  if (v == nullptr) return std::unexpected(missing(key));
  if (!v->is_boolean()) return std::unexpected(wrong_type(key, *v, "a boolean"));
  return v->get<bool>();
}

Arg<std::optional<bool>> opt_bool(const Args& a, std::string_view key) {
  const json* v = present(a, key);
  if (v == nullptr) return std::optional<bool>{};
  if (!v->is_boolean()) return std::unexpected(wrong_type(key, *v, "a boolean"));
  return v->get<bool>();
}

// `max` is the largest accepted value, so callers that narrow the result afterwards pass the limit
// of the narrower type.
Arg<std::uint64_t> unsigned_int(const Args& a, std::string_view key, std::uint64_t max) {
  const json* v = find(a, key);
  if (v == nullptr) return std::unexpected(missing(key));
  auto n = as_unsigned(*v, max);
  if (!n) return std::unexpected(ArgError{std::string(key), n.error()});
  return *n;
}

Arg<std::optional<std::uint64_t>> opt_unsigned(const Args& a, std::string_view key,
                                               std::uint64_t max) {
  const json* v = present(a, key);
  if (v == nullptr) return std::optional<std::uint64_t>{};
  auto n = as_unsigned(*v, max);
  if (!n) return std::unexpected(ArgError{std::string(key), n.error()});
  return std::optional<std::uint64_t>(*n);
}

namespace {

// Stops at the first bad item and names the list's key, not the item's position. Null items are
// refused, order and repeats are kept, and an empty array gives an empty list.
Arg<std::vector<std::uint64_t>> unsigned_list(std::string_view key, const json& v) {
  if (!v.is_array()) return std::unexpected(wrong_type(key, v, "a sequence"));
  std::vector<std::uint64_t> out;
  out.reserve(v.size());
  for (const json& item : v) {
    auto n = as_unsigned(item, UINT64_MAX);
    if (!n) return std::unexpected(ArgError{std::string(key), n.error()});
    out.push_back(*n);
  }
  return out;
}

}  // namespace

Arg<std::vector<std::uint64_t>> unsigned_array(const Args& a, std::string_view key) {
  const json* v = find(a, key);
  if (v == nullptr) return std::unexpected(missing(key));
  return unsigned_list(key, *v);
}

// Absent or null gives none, whereas [] gives a present but empty list; callers can tell the two
// apart.
Arg<std::optional<std::vector<std::uint64_t>>> opt_unsigned_array(const Args& a,
                                                                  std::string_view key) {
  const json* v = present(a, key);
  if (v == nullptr) return std::optional<std::vector<std::uint64_t>>{};
  auto list = unsigned_list(key, *v);
  if (!list) return std::unexpected(list.error());
  return std::optional<std::vector<std::uint64_t>>(std::move(*list));
}

// One bad item refuses the whole list. The type test must come before `holds_nul`, which needs a
// string.
Arg<std::optional<std::vector<std::string>>> opt_path_array(const Args& a, std::string_view key) {
  const json* v = present(a, key);
  if (v == nullptr) return std::optional<std::vector<std::string>>{};
  if (!v->is_array()) return std::unexpected(wrong_type(key, *v, "a sequence"));
  std::vector<std::string> out;
  for (const json& item : *v) {
    if (!item.is_string()) return std::unexpected(wrong_type(key, item, "a string"));
    if (holds_nul(item)) return std::unexpected(not_a_path(key, item));
    out.push_back(item.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// Checks only that the value is a map; its contents are left to the caller. The result is a copy
// and does not depend on `a` staying alive.
Arg<json> object(const Args& a, std::string_view key) {
  const json* v = find(a, key);
  if (v == nullptr) return std::unexpected(missing(key));
  if (!v->is_object()) return std::unexpected(wrong_type(key, *v, "a map"));
  return *v;
}

Arg<std::optional<json>> opt_object(const Args& a, std::string_view key) {
  const json* v = present(a, key);
  if (v == nullptr) return std::optional<json>{};
  if (!v->is_object()) return std::unexpected(wrong_type(key, *v, "a map"));
  return std::optional<json>(*v);
}

// Reads a list of two-item arrays: [[4,true],[7,false]] becomes the pairs (4, true) and (7,
// false). Order is kept and a repeated index is not merged, so a caller that needs unique indexes
// must handle that.
Arg<std::optional<std::vector<std::pair<std::uint64_t, bool>>>> opt_index_flags(
    const Args& a, std::string_view key) {
  const json* v = present(a, key);
  using List = std::vector<std::pair<std::uint64_t, bool>>;
  if (v == nullptr) return std::optional<List>{};
  if (!v->is_array()) return std::unexpected(wrong_type(key, *v, "a sequence"));
  List out;
  for (const json& item : *v) {
    if (!item.is_array()) return std::unexpected(wrong_type(key, item, "a tuple of size 2"));
    // The length is checked before `item[0]` and `item[1]` are read, since indexing a constant
    // array past its end is undefined.
    if (item.size() != 2) {
      return std::unexpected(ArgError{std::string(key),
          fmt::format("invalid length {}, expected a tuple of size 2", item.size())});
    }
    auto n = as_unsigned(item[0], UINT64_MAX);
    if (!n) return std::unexpected(ArgError{std::string(key), n.error()});
    if (!item[1].is_boolean()) return std::unexpected(wrong_type(key, item[1], "a boolean"));
    out.emplace_back(*n, item[1].get<bool>());
  }
  return std::optional<List>(std::move(out));
}

namespace {

// Reads one field of a `CorridaReq`, where null means "not given". Errors carry no key, because
// `corrida_req` reports them under the key of the whole request.
std::expected<std::optional<std::string>, std::string> field_text(const json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) {
    return std::unexpected(fmt::format("invalid type: {}, expected a string", unexpected_text(v)));
  }
  return v.get<std::string>();
}

std::expected<std::optional<std::uint64_t>, std::string> field_unsigned(const json& v,
                                                                        std::uint64_t max) {
  if (v.is_null()) return std::optional<std::uint64_t>{};
  auto n = as_unsigned(v, max);
  if (!n) return std::unexpected(n.error());
  return std::optional<std::uint64_t>(*n);
}

// Fills field `index` (0 mode .. 4 max_mb) from `v`.
std::expected<void, std::string> fill(CorridaReq& r, int index, const json& v) {
  switch (index) {
    // The three text fields share one reader; only `reference`, index 3, must also be free of NUL
    // characters. The index then picks which member receives the text, and null leaves that member
    // empty.
    case 0: case 2: case 3: {
      auto t = field_text(v);
      if (!t) return std::unexpected(t.error());
      if (index == 3 && *t && (*t)->find('\0') != std::string::npos) {
        return std::unexpected(not_a_path_detail(v));
      }
      (index == 0 ? r.mode : index == 2 ? r.light : r.reference) = std::move(*t);
      return {};
    }
    case 1: {
      auto n = field_unsigned(v, UINT8_MAX);
      if (!n) return std::unexpected(n.error());
      // The cast loses nothing because `field_unsigned` has already limited the number to 255.
      // Null clears the field.
      if (*n) r.keep = static_cast<std::uint8_t>(**n); else r.keep.reset();
      return {};
    }
    // Index 4, `max_mb`, is handled as the default, so a sixth field would land here too unless it
    // gets a case of its own.
    default: {
      auto n = field_unsigned(v, UINT32_MAX);
      if (!n) return std::unexpected(n.error());
      if (*n) r.max_mb = static_cast<std::uint32_t>(**n); else r.max_mb.reset();
      return {};
    }
  }
}

// The order is a contract: a name's position is the index that `fill` switches on and also its
// place in the array form of the request. The loops and the length check in `corrida_req` use a
// literal 5 that must match this list.
constexpr std::string_view kCorridaFields[] = {"mode", "keep", "light", "reference", "max_mb"};

}  // namespace

// Accepts two forms: an object, where absent fields keep their defaults and unknown ones are
// ignored, or an array holding all five values in the order of `kCorridaFields`. For example,
// ["fast",null,null,null,100] sets only `mode` and `max_mb`.
Arg<std::optional<CorridaReq>> corrida_req(const Args& a, std::string_view key) {
  const json* v = present(a, key);
  if (v == nullptr) return std::optional<CorridaReq>{};
  auto refuse = [&](std::string detail) {
    return std::unexpected(ArgError{std::string(key), std::move(detail)});
  };
  CorridaReq r;
  if (v->is_object()) {
    // A repeated known field is refused, because the parsed object no longer shows that there were
    // two values. Pairs under other top-level keys are skipped, and repeats of unknown fields are
    // tolerated, like the unknown fields themselves.
    for (const auto& [top, repeated] : a.nested_duplicates) {
      if (top != key) continue;
      for (std::string_view f : kCorridaFields) {
        if (f == repeated) return refuse(fmt::format("duplicate field `{}`", repeated));
      }
    }
    for (int i = 0; i < 5; ++i) {
      const auto it = v->find(kCorridaFields[i]);
      if (it == v->end()) continue;
      if (auto done = fill(r, i, *it); !done) return refuse(done.error());
    }
    return std::optional<CorridaReq>(std::move(r));
  }
  if (v->is_array()) {
    // The array form has no names to match, so a shorter or longer array cannot be assigned to
    // fields and is refused whole; null fills a place that is not given.
    if (v->size() != 5) {
      return refuse(fmt::format("invalid length {}, expected {}", v->size(), kCorridaReqForm));
    }
    for (int i = 0; i < 5; ++i) {
      if (auto done = fill(r, i, (*v)[static_cast<std::size_t>(i)]); !done) return refuse(done.error());
    }
    return std::optional<CorridaReq>(std::move(r));
  }
  return refuse(fmt::format("invalid type: {}, expected {}", unexpected_text(*v), kCorridaReqForm));
}

// Only `source` and `dest` are required. Keys are read in a fixed order and the first refusal is
// returned, so with several bad arguments the page hears about the earliest one here. Types,
// integer ranges and NULs in paths are checked; whether the paths exist or the look is known is
// not.
Arg<StartImport> start_import(const Args& a) {
  StartImport s;
  auto source = path_text(a, "source");
  if (!source) return std::unexpected(source.error());
  s.source = std::move(*source);
  auto dest = path_text(a, "dest");
  if (!dest) return std::unexpected(dest.error());
  s.dest = std::move(*dest);
  auto look = opt_text(a, "look");
  if (!look) return std::unexpected(look.error());
  s.look = std::move(*look);
  auto quality = opt_unsigned(a, "quality", UINT8_MAX);
  if (!quality) return std::unexpected(quality.error());
  // Assigned only when given, so otherwise the member keeps its initial value. The reader's limit
  // of 255 makes the cast lossless; `long_edge` below follows the same pattern with 32 bits.
  if (*quality) s.quality = static_cast<std::uint8_t>(**quality);
  auto night = opt_bool(a, "night");
  if (!night) return std::unexpected(night.error());
  s.night = *night;
  auto long_edge = opt_unsigned(a, "longEdge", UINT32_MAX);
  if (!long_edge) return std::unexpected(long_edge.error());
  if (*long_edge) s.long_edge = static_cast<std::uint32_t>(**long_edge);
  auto corrida = corrida_req(a);
  if (!corrida) return std::unexpected(corrida.error());
  s.corrida = std::move(*corrida);
  auto nome = opt_text(a, "nome");
  if (!nome) return std::unexpected(nome.error());
  s.nome = std::move(*nome);
  auto horizonte = opt_bool(a, "horizonte");
  if (!horizonte) return std::unexpected(horizonte.error());
  s.horizonte = *horizonte;
  auto fiel = opt_bool(a, "fiel");
  if (!fiel) return std::unexpected(fiel.error());
  s.fiel = *fiel;
  auto selecao = opt_path_array(a, "selecao");
  if (!selecao) return std::unexpected(selecao.error());
  s.selecao = std::move(*selecao);
  return s;
}

// The strings are dumped with the library's default error handling, which throws on invalid UTF-8,
// so `reason` and the entries of `bad` must be valid UTF-8.
std::string safe_state_json(const exportador::SafeState& state,
                            const std::vector<std::string>& bad) {
  std::string text = "{\"level\":" + std::to_string(state.level);
  text += ",\"reason\":" + json(state.reason).dump();
  text += ",\"bad\":" + json(bad).dump() + "}";
  return text;
}

// Doubled braces are fmt's escape for literal ones. Values go in without quoting, so a text field
// added here would need to be dumped as JSON first.
std::string folder_info_json(const FolderInfo& i) {
  return fmt::format(
      "{{\"gen\":{},\"total\":{},\"raw\":{},\"jpeg\":{},\"pares\":{},\"raw_on\":{},\"raw_fora\":{},"
      "\"existe\":{}}}",
      i.gen, i.total, i.raw, i.jpeg, i.pares, i.raw_on, i.raw_fora, i.existe);
}

// Takes the measurements as parameters, so the choice depends on nothing else. With 8 cores and
// 16,700,000,000 bytes, memory is about 15.55 GiB: `ram_gb` becomes 15.6, the result is "padrao"
// and the sentence says 16 GB. With 8 cores and 12 GiB, neither of the first two branches applies
// and the last one gives "fast".
Hardware recommend_mode_for(std::uint64_t cores, std::optional<std::uint64_t> memory_bytes) {
  Hardware h;
  // Zero stands for an unknown core count and is replaced by 4, which is below the 8 needed for
  // "padrao".
  h.cores = cores == 0 ? 4 : cores;
  h.accel = std::string(kAccel);
  h.apple_silicon = false;
  float gib = 8.0f;
  // When memory is absent or zero, 8 GiB is shown but `known` stays false. That rules out both
  // "padrao" and the low-memory sentence, so the last branch is taken.
  const bool known = memory_bytes && *memory_bytes != 0;
  if (known) gib = static_cast<float>(static_cast<double>(*memory_bytes) * std::ldexp(1.0, -30));
  // Rounded to one decimal for display only; the thresholds below compare the unrounded `gib`.
  h.ram_gb = static_cast<float>(std::round(static_cast<double>(gib) * 10.0) / 10.0);
  if (known && h.cores >= 8 && gib >= 15.5f) {
    h.recommended = "padrao";
    h.why = fmt::format("{} núcleos e {} GB de memória: dá conta da análise completa.", h.cores,
                        static_cast<long long>(std::nearbyint(static_cast<double>(gib))));
  } else if (known && gib < 7.5f) {
    h.recommended = "fast";
    h.why = "Pouca memória para a análise completa: a Rápida não trava o computador.";
  } else {
    h.recommended = "fast";
    h.why = "Computador mais simples: a Rápida entrega em menos tempo.";
  }
  return h;
}

// A failed query is passed on as unknown: a non-positive core count becomes 0 and a failed
// `sysinfo` leaves the memory empty, which `recommend_mode_for` handles.
Hardware recommend_mode() {
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  std::optional<std::uint64_t> bytes;
  struct sysinfo info {};
  // `totalram` counts units of `mem_unit` bytes, so it must be multiplied; it is widened first so
  // that the product is computed in 64 bits.
  if (sysinfo(&info) == 0) bytes = static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
  return recommend_mode_for(cpus > 0 ? static_cast<std::uint64_t>(cpus) : 0, bytes);
}

std::string hardware_json(const Hardware& h) {
  std::string out = fmt::format("{{\"cores\":{},\"ram_gb\":", h.cores);
  // JSON has no infinity or NaN, so such a value is written as null.
  out += std::isfinite(h.ram_gb) ? fmt::format("{}", h.ram_gb) : "null";
  out += fmt::format(",\"apple_silicon\":{},\"accel\":{},\"recommended\":{},\"why\":{}}}",
                     h.apple_silicon, json(h.accel).dump(), json(h.recommended).dump(),
                     json(h.why).dump());
  return out;
}

// ---------------------------------------------------------------------------------------------
// User presets

namespace {

// Names are taken as they come, without checking that a control of that name exists. A value that
// is not a number refuses the whole map, and the error names the outer key, not the control.
Arg<engine::ajuste::Edits> preset_edits_of(std::string_view key, const json& v) {
  if (!v.is_object()) return std::unexpected(wrong_type(key, v, "a map"));
  engine::ajuste::Edits edits;
  for (const auto& [name, value] : v.items()) {
    if (!value.is_number()) return std::unexpected(wrong_type(key, value, "f32"));
    edits[name] = value.get<float>();
  }
  return edits;
}

// A single-precision number as the page reads it back: the shortest text that gives the same
// value, null when it is not finite.
std::string preset_f32_json(float v) { return std::isfinite(v) ? fmt::format("{}", v) : "null"; }

}  // namespace

// A null is refused here as "expected a map"; `opt_adjust` reads it as no edits given. An empty
// map is accepted by both.
Arg<engine::ajuste::Edits> adjust(const Args& a, std::string_view key) {
  const json* v = find(a, key);
  if (v == nullptr) return std::unexpected(missing(key));
  return preset_edits_of(key, *v);
}

Arg<std::optional<engine::ajuste::Edits>> opt_adjust(const Args& a, std::string_view key) {
  const json* v = present(a, key);
  if (v == nullptr) return std::optional<engine::ajuste::Edits>{};
  auto edits = preset_edits_of(key, *v);
  if (!edits) return std::unexpected(edits.error());
  return std::optional<engine::ajuste::Edits>(std::move(*edits));
}

std::string preset_entries_json(const std::vector<presets::PresetEntry>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    const presets::PresetEntry& e = list[i];
    if (i > 0) out += ',';
    out += fmt::format(
        "{{\"id\":{},\"name\":{},\"hdr\":{},\"mascara\":{},\"preset_vireo\":{},\"fiel_ok\":{}}}",
        json(e.id).dump(), json(e.name).dump(), e.hdr, e.mascara, e.preset_vireo, e.fiel_ok);
  }
  return out + "]";
}

// Writes the controls, then the curves, each curve with its points as [x,y] pairs such as
// [[0,0],[255,255]]. The placeholders are positional, so a new field must be added at the same
// place in the format text and in the argument list.
std::string preset_edit_json(const presets::PresetEdit& edit) {
  std::string out = fmt::format("{{\"id\":{},\"name\":{},\"hdr\":{},\"controls\":[", json(edit.id).dump(),
                                json(edit.name).dump(), edit.hdr);
  for (std::size_t i = 0; i < edit.controls.size(); ++i) {
    const engine::ajuste::EditorControl& c = edit.controls[i];
    if (i > 0) out += ',';
    out += fmt::format(
        "{{\"key\":{},\"label\":{},\"group\":{},\"color\":{},\"min\":{},\"max\":{},\"step\":{},"
        "\"value\":{},\"default\":{},\"active\":{},\"fiel_only\":{}}}",
        json(c.key).dump(), json(c.label).dump(), json(c.group).dump(), c.color, preset_f32_json(c.min),
        preset_f32_json(c.max), preset_f32_json(c.step), preset_f32_json(c.value), preset_f32_json(c.default_value), c.active,
        c.fiel_only);
  }
  out += "],\"curves\":[";
  for (std::size_t i = 0; i < edit.curves.size(); ++i) {
    const engine::ajuste::EditorCurve& c = edit.curves[i];
    if (i > 0) out += ',';
    out += fmt::format("{{\"channel\":{},\"label\":{},\"points\":[", json(c.channel).dump(),
                       json(c.label).dump());
    for (std::size_t k = 0; k < c.points.size(); ++k) {
      if (k > 0) out += ',';
      out += fmt::format("[{},{}]", preset_f32_json(c.points[k].first), preset_f32_json(c.points[k].second));
    }
    out += "]}";
  }
  out += fmt::format("],\"preset_vireo\":{}}}", edit.preset_vireo);
  return out;
}

}  // namespace app::records

// ---------------------------------------------------------------------------------------------
// Smart selection

#include "engine/cull/decide.h"

namespace app::records {

namespace {

// A 32-bit real as its shortest text; null when it is not finite.
std::string cull_real(float v) { return std::isfinite(v) ? fmt::format("{}", v) : "null"; }

template <class T>
std::string cull_list(const std::vector<T>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(values[i]);
  }
  return out + "]";
}

// Replaces invalid UTF-8 with the U+FFFD character; the library's default would throw instead. The
// result already includes its quotes.
std::string cull_text(std::string_view s) {
  return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// Returns finished JSON, quotes included, so callers insert it without passing it through
// `cull_text`. `None` and a value outside the enumeration both give null.
std::string cull_mode_json(CullMode mode) {
  switch (mode) {
    case CullMode::Fast: return "\"fast\"";
    case CullMode::Padrao: return "\"padrao\"";
    case CullMode::None: break;
  }
  return "null";
}

std::string_view cull_mode_name(CullMode mode) {
  switch (mode) {
    case CullMode::Fast: return "Seleção Rápida";
    case CullMode::Padrao: return "Seleção Padrão";
    case CullMode::None: break;
  }
  return "";
}

// The three measurements may be non-finite and then reach the page as null. The same holds for
// `error` and `engines` when they are not set, so the keys are present in each status.
std::string cull_status_json(const CullStatus& s) {
  std::string out = "{\"source\":" + cull_text(s.source);
  out += ",\"phase\":" + cull_text(s.phase);
  out += ",\"mode\":" + cull_mode_json(s.mode);
  out += fmt::format(",\"done\":{},\"total\":{}", s.done, s.total);
  out += ",\"rate\":" + cull_real(s.rate);
  out += ",\"eta_s\":" + cull_real(s.eta_s);
  out += ",\"took_s\":" + cull_real(s.took_s);
  out += ",\"error\":" + (s.error ? cull_text(*s.error) : std::string("null"));
  out += ",\"engines\":";
  if (s.engines) {
    out += "{\"detector\":" + cull_text(s.engines->detector);
    out += fmt::format(",\"faces\":{}", s.engines->faces);
    out += ",\"appearance\":" + cull_text(s.engines->appearance) + "}";
  } else {
    out += "null";
  }
  return out + "}";
}

std::string cull_prepare_json(const CullPrepareInfo& i) {
  std::string out = "{\"source\":" + cull_text(i.source);
  out += fmt::format(",\"total\":{},\"bursts\":{},\"multi\":{},\"peak_fps\":{},\"with_subsec\":{}",
                     i.total, i.bursts, i.multi, i.peak_fps, i.with_subsec);
  // `calib` is a list of lists, written like [[0,1],[5]]; an empty inner list stays as [] so that
  // positions do not shift.
  out += ",\"calib\":[";
  for (std::size_t b = 0; b < i.calib.size(); ++b) {
    if (b) out += ',';
    out += cull_list(i.calib[b]);
  }
  out += "],\"hardware\":" + hardware_json(i.hardware);
  out += fmt::format(",\"ready\":{},\"mode\":{},\"learned\":{}}}", i.ready, cull_mode_json(i.mode),
                     i.learned);
  return out;
}

std::string cull_layout_json(const CullLayout& l) {
  return fmt::format("{{\"burst\":{},\"bursts\":{},\"default_fps\":{},\"has_style\":{},\"mode\":{}}}",
                     cull_list(l.burst), l.bursts, l.default_fps, l.has_style, cull_mode_json(l.mode));
}

std::string cull_review_json(const engine::cull::decide::CullReview& r) {
  // Copied into `unsigned` elements so that `cull_list` prints decimal numbers. Order is kept, so
  // a position in "state" or "score" is the position in the review's own lists.
  std::vector<unsigned> codes(r.codes.begin(), r.codes.end());
  std::vector<unsigned> scores(r.scores.begin(), r.scores.end());
  const engine::cull::decide::Counts& c = r.counts;
  return fmt::format(
      "{{\"state\":{},\"score\":{},\"critical\":{},\"counts\":{{\"total\":{},\"approved\":{},"
      "\"fps\":{},\"blur\":{},\"occluded\":{},\"eyes\":{},\"style\":{},\"accident\":{},"
      "\"critical\":{},\"critical_bursts\":{},\"manual\":{}}}}}",
      cull_list(codes), cull_list(scores), cull_list(r.critical), c.total, c.approved, c.fps, c.blur,
      c.occluded, c.eyes, c.style, c.accident, c.critical, c.critical_bursts, c.manual);
}

std::string cull_selection_json(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ',';
    // A Linux path is a string of bytes that need not be UTF-8, so it is converted before being
    // written as JSON. A converted name may differ from the one on disk and should not be relied
    // on to open the file.
    out += cull_text(base::utf8::lossy(paths[i]));
  }
  return out + "]";
}

std::string cull_photo_json(const CullPhoto& p) {
  return fmt::format("{{\"idx\":{},\"image\":{},\"w\":{},\"h\":{},\"zoom\":{}}}", p.idx,
                     cull_text(p.image), p.w, p.h, p.zoom);
}

// ---------------------------------------------------------------------------------------------
// Thumbnails and the look preview

namespace {

std::string page_text(std::string_view s) {
  return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Two overloads keep a float from being widened: 0.1f prints as 0.1, but as a double it would
// print as 0.10000000149011612.
std::string page_real(double v) { return std::isfinite(v) ? fmt::format("{}", v) : "null"; }
std::string page_real(float v) { return std::isfinite(v) ? fmt::format("{}", v) : "null"; }

// The type decides at compile time how the value is written: strings are quoted and escaped, reals
// become null when not finite, and others are printed by fmt as they are. An engaged but empty
// string gives "", not null.
template <class T>
std::string page_or_null(const std::optional<T>& v) {
  if (!v) return "null";
  if constexpr (std::is_same_v<T, std::string>) {
    return page_text(*v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return page_real(*v);
  } else {
    return fmt::format("{}", *v);
  }
}

}  // namespace

// Encodes straight into the result string, with no second buffer. Three JPEG bytes need 4
// characters plus a NUL, so `room` is 5 and the 23-character prefix grows to 28, then is cut to
// 27. Empty input gives the prefix alone.
std::string jpeg_data_url(std::span<const std::uint8_t> jpeg) {
  std::string out = "data:image/jpeg;base64,";
  const std::size_t prefix = out.size();
  const std::size_t room = sodium_base64_ENCODED_LEN(jpeg.size(), sodium_base64_VARIANT_ORIGINAL);
  // The string must reach its full size before `data()` is taken, because growing it can move the
  // buffer.
  out.resize(prefix + room);
  sodium_bin2base64(out.data() + prefix, room, jpeg.data(), jpeg.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(prefix + room - 1);  // the encoder's room counts its closing NUL
  return out;
}

// Dividing by 100,000 gives tenths of a megapixel, which are rounded and then divided by 10: 4032
// x 3024 is 12,192,768 pixels, 121.9 tenths, so 12.2. Widening to double before multiplying avoids
// 32-bit overflow.
double megapixels(std::uint32_t width, std::uint32_t height) {
  return std::round(static_cast<double>(width) * static_cast<double>(height) / 100'000.0) / 10.0;
}

std::string thumbs_json(const std::vector<ThumbInfo>& entries) {
  std::string out = "[";
  for (const ThumbInfo& t : entries) {
    // The text starts as "[", so a size above 1 means an entry has already been written and a
    // comma is due.
    if (out.size() > 1) out += ',';
    out += fmt::format(
        "{{\"idx\":{},\"name\":{},\"image\":{},\"w\":{},\"h\":{},\"raw\":{},\"iso\":{},"
        "\"mp\":{},\"time\":{},\"date\":{}}}",
        t.idx, page_text(t.name), page_or_null(t.image), t.w, t.h, t.raw, page_or_null(t.iso),
        page_or_null(t.mp), page_or_null(t.time), page_or_null(t.date));
  }
  return out + "]";
}

// The looks are built first and inserted as finished JSON, so `looks` must not go through
// `page_text`. Cards carry a thumbnail or null, while "shown" repeats its look's id, name and
// description next to the full image and its size.
std::string photo_preview_json(const PhotoPreview& p) {
  std::string looks = "[";
  for (const LookEntry& l : p.looks) {
    if (looks.size() > 1) looks += ',';
    looks += fmt::format("{{\"id\":{},\"name\":{},\"desc\":{},\"thumb\":{}}}", page_text(l.id),
                         page_text(l.name), page_text(l.desc), page_or_null(l.thumb));
  }
  looks += ']';
  return fmt::format(
      "{{\"req\":{},\"gen\":{},\"file\":{},\"index\":{},\"total\":{},\"focus\":[{},{}],"
      "\"src_long\":{},\"raw\":{},\"iso\":{},\"mp\":{},"
      "\"original\":{{\"image\":{},\"w\":{},\"h\":{}}},"
      "\"shown\":{{\"id\":{},\"name\":{},\"desc\":{},\"image\":{},\"w\":{},\"h\":{}}},"
      "\"looks\":{}}}",
      p.req, p.gen, page_text(p.file), p.index, p.total, page_real(p.focus[0]),
      page_real(p.focus[1]), p.src_long, p.raw, page_or_null(p.iso), page_real(p.mp),
      page_text(p.original_image), p.original_w, p.original_h, page_text(p.shown.id),
      page_text(p.shown.name), page_text(p.shown.desc),
      page_text(p.shown_image), p.shown_w, p.shown_h, looks);
}

// The body of a progress event; `req` lets the page match it to the request it belongs to. `pct`
// is written as given, without scaling or clamping.
std::string calib_json(std::uint64_t req, float pct, std::string_view text) {
  return fmt::format("{{\"req\":{},\"pct\":{},\"text\":{}}}", req, page_real(pct),
                     page_text(text));
}

}  // namespace app::records
