/*
 * Turns the page's preset actions into JSON answers or refusal sentences, on top of the store in
 * app::presets. The preset being edited comes either from the stored list, by id, or from the
 * single open slot that open_file fills and save or cancel empties; report and save choose through
 * edited_preset, where a missing or empty id means the slot. save checks the name, the text and
 * the index before it writes the preset. A save, a removal and a real change of engine each raise
 * state.preview_generation.
 */
#include "app/preset_cmd.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/main/log.h"
#include "app/presets.h"
#include "app/previa.h"
#include "app/records.h"
#include "app/suporte/api.h"
#include "base/file.h"
#include "base/utf8.h"
#include "engine/preset_norvel.h"
#include "engine/text_util.h"
#include "engine/xmp/xmp.h"

namespace app::preset_cmd {

static_assert(presets::kMaxPresets == 20, "the limit sentences name the limit");

namespace {

using nlohmann::json;

// Unicode's White_Space property.
bool preset_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Shared by report and save, so for the same source and edits the report describes the very text a
// save would write.
std::expected<std::string, std::string> preset_edited_text(const presets::Stored& source,
                                                           const engine::ajuste::Edits& edits) {
  return engine::ajuste::parse(source.xmp, edits);
}

}  // namespace

// Counts code points, not bytes, so 40 two-byte letters fit. "  Luz \t suave " gives "Luz suave":
// the leading run is dropped because nothing is kept yet, the middle one becomes a single space
// once the s arrives, and the last is never written because no character follows it.
std::string normalise_name(std::string_view name) {
  std::vector<std::uint32_t> kept;
  bool pending_space = false;
  // Stops just past 40, so a very long name is not decoded to its end. One pass can add a space
  // and a character, so kept may reach 42 before the cut.
  for (std::size_t i = 0; i < name.size() && kept.size() <= 40;) {
    const std::uint32_t c = engine::text::next_code_point(name, i);
    if (preset_white_space(c)) {
      pending_space = !kept.empty();
      continue;
    }
    if (pending_space) kept.push_back(' ');
    pending_space = false;
    kept.push_back(c);
  }
  if (kept.size() > 40) kept.resize(40);
  std::string out;
  for (const std::uint32_t c : kept) base::utf8::append(out, static_cast<char32_t>(c));
  return out;
}

std::string list(const fs::path& data_dir) {
  return records::preset_entries_json(presets::list_entries(data_dir));
}

std::expected<std::string, std::string> edit(const fs::path& data_dir, std::string_view id) {
  auto stored = presets::lookup(data_dir, id);
  if (!stored) return std::unexpected(std::string(presets::kGone));
  auto payload = presets::editor_payload(id, stored->name, stored->xmp);
  if (!payload) return std::unexpected(payload.error());
  return records::preset_edit_json(*payload);
}

std::expected<std::string, std::string> open_file(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::unexpected(std::string(kUnreadable));
  // A text past the preset check's size limit is refused by the check unread: one byte more
  // than the limit is all it needs to see, whatever the file's size.
  auto head = base::file::read_head<std::uint8_t>(file, engine::xmp::kPresetSizeLimit + 1);
  if (!head) return std::unexpected(std::string(kUnreadable));
  std::string text(head->begin(), head->end());
  // The encoding is judged only when the whole text was read: a head cut at the limit may end
  // inside a character, and the person would then be told the file is unreadable instead of too
  // large.
  if (text.size() <= engine::xmp::kPresetSizeLimit && !base::utf8::valid(text)) {
    return std::unexpected(std::string(kUnreadable));
  }
  const std::string fallback = base::utf8::lossy(file.stem().native());
  auto recipe = engine::xmp::check_preset(text, fallback);
  if (!recipe) return std::unexpected(recipe.error());
  const std::string name =
      engine::text::trim(recipe->name).empty() ? fallback : recipe->name;
  // The empty id marks a preset that is not stored yet; sent back to save, it leads to the open
  // slot and a new entry.
  auto payload = presets::editor_payload("", name, text);
  if (!payload) return std::unexpected(payload.error());
  std::size_t active = 0;
  for (const auto& c : payload->controls) active += c.active ? 1 : 0;
  main::log_line(fmt::format("meus presets: aberto para ajuste (hdr {}, {} controle(s) ativos)",
                             payload->hdr, active));
  // Filled only after every check has passed, so a refused file leaves the slot as it was. text is
  // moved away here and must not be used below.
  presets::open_fill({std::move(text), name});
  return records::preset_edit_json(*payload);
}

std::expected<std::string, std::string> report(const fs::path& data_dir,
                                               const std::optional<std::string>& id,
                                               const std::optional<engine::ajuste::Edits>& edits) {
  auto source = main::edited_preset(data_dir, id);
  if (!source) return std::unexpected(source.error());
  std::string text = source->xmp;
  if (edits) {
    auto edited = preset_edited_text(*source, *edits);
    if (!edited) return std::unexpected(edited.error());
    text = std::move(*edited);
  }
  const bool vireo = engine::xmp::parse_recipe(text).matches_vireo();
  auto fields = engine::preset_norvel::report(text);
  if (!fields) return std::unexpected(std::move(fields.error()));
  using ordered = nlohmann::ordered_json;
  // The ordered JSON type keeps keys in the order they are set here, where the plain one would
  // sort them by name.
  auto items = [](const std::vector<engine::preset_norvel::FieldItem>& list) {
    ordered out = ordered::array();
    for (const auto& i : list) {
      ordered item;
      item["campo"] = i.campo;
      item["valor"] = i.valor;
      item["grupo"] = i.grupo;
      item["nota"] = i.nota;
      out.push_back(std::move(item));
    }
    return out;
  };
  ordered answer;
  answer["aplicados"] = items(fields->aplicados);
  answer["neutros"] = items(fields->neutros);
  answer["ignorados"] = items(fields->ignorados);
  answer["avisos"] = fields->avisos;
  answer["texto"] = fields->texto;
  answer["preset_vireo"] = vireo;
  // With the replace handler, bytes that are not UTF-8 become the replacement character; the
  // default handler would throw.
  return answer.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

std::expected<std::string, std::string> save(main::AppState& state, const fs::path& data_dir,
                                             const std::optional<std::string>& id,
                                             std::string_view name,
                                             const engine::ajuste::Edits& edits) {
  const std::string clean = normalise_name(name);
  if (clean.empty()) return std::unexpected(std::string(kNoName));
  auto source = main::edited_preset(data_dir, id);
  if (!source) return std::unexpected(source.error());
  auto text = preset_edited_text(*source, edits);
  if (!text) return std::unexpected(text.error());
  // The edited text must still pass the preset check, under its final name, before anything stored
  // is overwritten.
  if (auto checked = engine::xmp::check_preset(*text, clean); !checked) {
    return std::unexpected(checked.error());
  }
  // Refuses while the index cannot be read. load_index would serve a list rebuilt from the preset
  // files, and writing that back would lose the names held in the real index.
  auto loaded = presets::load_index_to_rewrite(data_dir);
  if (!loaded) return std::unexpected(loaded.error());
  std::vector<presets::SavedPreset> index = std::move(*loaded);
  std::string preset_id;
  if (id && !id->empty()) {
    bool listed = false;
    // The index has been loaded again since edited_preset found the id, and the preset may have
    // been removed in between.
    for (const auto& e : index) listed = listed || e.id == *id;
    if (!listed) return std::unexpected(std::string(presets::kGone));
    preset_id = *id;
  } else {
    // The limit holds for new entries only: with 20 stored, saving over one of them still works,
    // while a save from the open slot is refused.
    if (index.size() >= presets::kMaxPresets) return std::unexpected(std::string(kFullForSave));
    preset_id = presets::new_id(std::chrono::system_clock::now(), index);
  }
  // The preset goes to disk before the index names it. If the second write fails, a new preset is
  // a file without an entry; in the other order it would be an entry without a file, which each
  // load leaves out.
  if (auto written = presets::write_atomic(presets::preset_path(data_dir, preset_id), *text); !written) {
    return std::unexpected(written.error());
  }
  bool renamed = false;
  for (auto& e : index) {
    if (e.id == preset_id) {
      e.name = clean;
      renamed = true;
    }
  }
  if (!renamed) index.push_back({preset_id, clean});
  if (auto written = presets::save_index(data_dir, index); !written) return std::unexpected(written.error());
  // Reached only when both writes succeeded, so after a failed save the open preset is still there
  // for another try.
  presets::open_empty();
  state.preview_generation.fetch_add(1);
  main::log_line(fmt::format("meus presets: guardado ({} no total)", index.size()));
  return list(data_dir);
}

void cancel() { presets::open_empty(); }

std::string remove(main::AppState& state, const fs::path& data_dir, std::string_view id) {
  // The id becomes part of a path that is deleted. valid_id lets through only 1 to 24 ASCII
  // letters and digits, so no separator or dot can lead out of the presets folder.
  if (presets::valid_id(id)) {
    std::error_code ec;
    fs::remove(presets::preset_path(data_dir, id), ec);
    // An index that cannot be read now is left to the next write; the entry is hidden meanwhile.
    if (auto index = presets::load_index_to_rewrite(data_dir)) {
      std::erase_if(*index, [&](const presets::SavedPreset& e) { return e.id == id; });
      (void)presets::save_index(data_dir, *index);
    }
    state.preview_generation.fetch_add(1);
    main::log_line("meus presets: removido um");
  }
  return list(data_dir);
}

void preset_motor_blocking(main::AppState& state, bool fiel) {
  // Held from the look at the batch flag to the raised generation, so this switch cannot happen
  // while another thread holds the preview lock.
  std::lock_guard hold(previa::preview_lock());
  if (state.exporting->load()) return;
  // Choosing the engine already in use ends here and leaves the generation alone.
  if (engine::preset_norvel::faithful_switch().load() == fiel) return;
  engine::preset_norvel::faithful_switch().store(fiel);
  state.preview_generation.fetch_add(1);
}

std::expected<bool, std::string> send_preset_blocking(std::string_view service_base,
                                                      std::string_view name, std::string_view xmp) {
  json body = json::object();
  body["name"] = std::string(name);
  body["xmp"] = std::string(xmp);
  const suporte::ApiReply reply = suporte::api_request(service_base, kBelvanePath, std::nullopt, body);
  using Kind = suporte::ApiReply::Kind;
  if (reply.kind == Kind::Unreachable) return std::unexpected(std::string(kSendUnreachable));
  if (reply.kind == Kind::Ok) {
    const json& b = reply.body;
    if (!b.is_object()) return std::unexpected(std::string(kSendBadAnswer));
    const auto ok = b.find("ok");
    // An Ok reply counts only with a boolean true under "ok"; a missing key, false or the text
    // "true" is a bad answer.
    if (ok == b.end() || !ok->is_boolean() || !ok->get<bool>()) {
      return std::unexpected(std::string(kSendBadAnswer));
    }
    const auto replaced = b.find("replaced");
    // "replaced" is optional: {"ok":true} answers false, and {"ok":true,"replaced":true} answers
    // true. Either way the preset was accepted.
    return replaced != b.end() && replaced->is_boolean() && replaced->get<bool>();
  }
  // Recognised by the words "um nome" in the service's message, so the advice to rename is added
  // only when the refusal speaks of the name; other invalid presets fall through to the plain
  // message.
  if (reply.status == 400 && reply.error == "invalid_preset" &&
      reply.message.find("um nome") != std::string::npos) {
    return std::unexpected(reply.message + std::string(kSendRename));
  }
  if (reply.status == 404) return std::unexpected(std::string(kSendNotOffered));
  // A 413 marked "too_large" keeps the message that came with the reply; any other 413 gets the
  // fixed sentence.
  if (reply.status == 413 && reply.error != "too_large") return std::unexpected(std::string(kSendTooLarge));
  return std::unexpected(reply.message);
}

}  // namespace app::preset_cmd
