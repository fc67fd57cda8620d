// The store of the user's own Camera Raw presets (".xmp" files exported from Lightroom): the
// folder `presets` of the data folder holds `index.json` (the ids and names, in saving order) and
// one `<id>.xmp` per preset with its whole XMP text. Every file is written under a ".part" name
// and renamed into place, so readers on other threads see either the old or the new file. Index
// entries whose file is gone are hidden; an index that is there but damaged is made again from
// the preset files, and the damaged one kept beside it; the single preset of the earlier layout
// (`meu-preset.xmp` and `meu-preset.nome` in the data folder) is moved in once as "p0". Nothing is
// kept in memory between calls except the open-preset slot: the preset the editor works on after
// it was read from a file and before it is saved. Ids that come from outside are checked before
// any path is made from them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ajuste.h"
#include "engine/recipe.h"

namespace app::presets {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxPresets = 20;
inline constexpr std::string_view kFolder = "presets";
inline constexpr std::string_view kIndexFile = "index.json";
inline constexpr std::string_view kOldXmpFile = "meu-preset.xmp";
inline constexpr std::string_view kOldNameFile = "meu-preset.nome";
inline constexpr std::string_view kMigratedId = "p0";
inline constexpr std::string_view kMigratedName = "Meu preset";

inline constexpr std::string_view kDamagedIndexFile = "index-danificado.json";

inline constexpr std::string_view kGone = "Esse preset não existe mais.";
inline constexpr std::string_view kOpenAgain = "Escolha o arquivo do preset de novo.";
inline constexpr std::string_view kRebuiltNotice =
    "A lista dos seus presets estava danificada e foi refeita com os presets guardados. Confira os "
    "nomes em Meus presets.";

// One entry of index.json.
struct SavedPreset {
  std::string id;
  std::string name;
  friend bool operator==(const SavedPreset&, const SavedPreset&) = default;
};

// A preset's XMP text with its name.
struct Stored {
  std::string xmp;
  std::string name;
  friend bool operator==(const Stored&, const Stored&) = default;
};

// One element of the page's preset list.
struct PresetEntry {
  std::string id;
  std::string name;
  bool hdr = false;
  bool mascara = false;
  bool preset_vireo = false;
  bool fiel_ok = false;
};

// What the editor receives for one preset ("" as id: the preset of the open-preset slot).
struct PresetEdit {
  std::string id;
  std::string name;
  bool hdr = false;
  std::vector<engine::ajuste::EditorControl> controls;
  std::array<engine::ajuste::EditorCurve, 4> curves;
  bool preset_vireo = false;
};

// 1 to 24 ASCII letters or digits.
bool valid_id(std::string_view id);

// presets/<id>.xmp in the data folder; the id is not checked here.
fs::path preset_path(const fs::path& data_dir, std::string_view id);

// The index as written: compact JSON, "id" then "name".
std::string index_json(const std::vector<SavedPreset>& list);

// The index as read: a JSON array of objects with the string members "id" and "name" (others
// ignored), white space around it allowed; none for anything else, also for an element that
// lacks one of the two or names one twice.
std::optional<std::vector<SavedPreset>> parse_index(std::string_view text);

// The index after migration of the earlier layout and with the entries whose file is missing
// (or whose id is invalid) left out. Never fails. An index that is there but does not read is
// made again from the preset files (each named as the preset names itself, else "Meu preset", in
// saving order), moved aside to index-danificado.json (or -2, -3, ...) and replaced by the new
// one; the page's notice about it is then waiting in `take_notice`. An index that could not be
// read (a failing disk, no descriptor or memory left) is not damaged: the list then comes from the
// preset files for this call alone, nothing is written or moved, and the log says it once.
std::vector<SavedPreset> load_index(const fs::path& data_dir);

// The same list for a change that writes the index back: the page's sentence "Não consegui
// guardar o preset: {}" instead when the index could not be read, since the list served then
// would replace the names it holds.
std::expected<std::vector<SavedPreset>, std::string> load_index_to_rewrite(const fs::path& data_dir);

std::expected<void, std::string> save_index(const fs::path& data_dir,
                                            const std::vector<SavedPreset>& list);

// Writes `bytes` to the target with its extension replaced by "part", then renames it over the
// target; creates the missing folders first. The errors are the page's sentences.
std::expected<void, std::string> write_atomic(const fs::path& target, std::string_view bytes);

// A valid id whose preset file exists.
bool exists(const fs::path& data_dir, std::string_view id);

// The stored text (valid UTF-8) and the index's name of a preset, or none.
std::optional<Stored> lookup(const fs::path& data_dir, std::string_view id);

// The stored preset read through the preset check, or none.
std::optional<engine::Recipe> read_preset_xmp(const fs::path& data_dir, std::string_view id);

// The page's preset list, in index order; presets that cannot be read are listed with every
// flag false.
std::vector<PresetEntry> list_entries(const fs::path& data_dir);

// The editor's view of a preset, or the preset check's refusal.
std::expected<PresetEdit, std::string> editor_payload(std::string_view id, std::string_view name,
                                                      std::string_view text);

// The text names one of the local-correction groups (plain text search: a mention inside a
// comment counts too).
bool uses_masks(std::string_view text);

// The id of a new preset saved at `now`: "p" and the milliseconds since 1970 (p1 before 1970);
// when that id is taken (two saves in one millisecond, a clock set back) the next free number.
std::string new_id(std::chrono::system_clock::time_point now, const std::vector<SavedPreset>& taken);

// The sentence for the page after the index was made again, once; none otherwise.
std::optional<std::string> take_notice();

// The open-preset slot; each call holds the slot's mutex only to copy the pair in or out.
void open_fill(Stored preset);
void open_empty();
std::optional<Stored> open_copy();

namespace testing {

// The next `count` reads of index.json fail with the system's error `code` before the file is
// opened, as on a failing disk (EIO), with every descriptor of the process taken (EMFILE) or
// without memory for the bytes (ENOMEM).
void fail_index_reads(int code, std::uint32_t count);

}  // namespace testing

}  // namespace app::presets

namespace app::main {

// The preset an edit works on: the stored preset of a non-empty id ("Esse preset não existe
// mais." when there is none), else a copy of the open-preset slot ("Escolha o arquivo do preset
// de novo." when it is empty).
std::expected<presets::Stored, std::string> edited_preset(const std::filesystem::path& data_dir,
                                                          const std::optional<std::string>& id);

}  // namespace app::main
