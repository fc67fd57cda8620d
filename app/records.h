// The records the command layer exchanges with the page: reading a command's arguments (each key
// converted to its type, the first missing or mistyped one naming itself in the shell's argument
// error), the burst options of a batch (`CorridaReq`) and the other arguments of `start_import`,
// and the JSON written back (compact, keys in a fixed order, null for an absent value).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/exportador/safe.h"
#include "app/presets.h"
#include "engine/ajuste.h"

namespace app::records {

using nlohmann::json;

// A command's arguments as the page sent them. `nested_duplicates` lists (argument key, repeated
// key) for an object argument that named one of its keys twice: the object argument that carries
// it is refused, since which of the two the page meant cannot be told.
struct Args {
  json value = json::object();
  std::vector<std::pair<std::string, std::string>> nested_duplicates;
};

// Anything that is not a JSON object (text that does not parse, null, an array) reads as no
// arguments at all.
Args parse_args(std::string_view text);

// Why one argument was refused: its key and the conversion's own words.
struct ArgError {
  std::string key;
  std::string detail;
  friend bool operator==(const ArgError&, const ArgError&) = default;
};

template <class T>
using Arg = std::expected<T, ArgError>;

Arg<std::string> text(const Args& a, std::string_view key);
Arg<std::optional<std::string>> opt_text(const Args& a, std::string_view key);
// A text that names a file or folder. The system reads a path only up to its first NUL, so a
// text holding one would name another place than it spells: it is refused as an invalid value.
Arg<std::string> path_text(const Args& a, std::string_view key);
Arg<std::optional<std::string>> opt_path_text(const Args& a, std::string_view key);
// A list of such texts.
Arg<std::optional<std::vector<std::string>>> opt_path_array(const Args& a, std::string_view key);
Arg<bool> boolean(const Args& a, std::string_view key);
Arg<std::optional<bool>> opt_bool(const Args& a, std::string_view key);
// Unsigned integers no larger than `max` (u8, u32, u64 ...).
Arg<std::uint64_t> unsigned_int(const Args& a, std::string_view key,
                                std::uint64_t max = UINT64_MAX);
Arg<std::optional<std::uint64_t>> opt_unsigned(const Args& a, std::string_view key,
                                               std::uint64_t max = UINT64_MAX);
Arg<std::vector<std::uint64_t>> unsigned_array(const Args& a, std::string_view key);
Arg<std::optional<std::vector<std::uint64_t>>> opt_unsigned_array(const Args& a,
                                                                  std::string_view key);
Arg<json> object(const Args& a, std::string_view key);
Arg<std::optional<json>> opt_object(const Args& a, std::string_view key);
// [[photo index, boolean], ...]
Arg<std::optional<std::vector<std::pair<std::uint64_t, bool>>>> opt_index_flags(
    const Args& a, std::string_view key);

// The burst, light and size-cap options of a batch; each field absent when not given.
struct CorridaReq {
  std::optional<std::string> mode;
  std::optional<std::uint8_t> keep;
  std::optional<std::string> light;
  std::optional<std::string> reference;
  std::optional<std::uint32_t> max_mb;
  friend bool operator==(const CorridaReq&, const CorridaReq&) = default;
};

inline constexpr std::string_view kCorridaReqForm = "struct CorridaReq with 5 elements";

// The `corrida` argument: none when absent or null.
Arg<std::optional<CorridaReq>> corrida_req(const Args& a, std::string_view key = "corrida");

// The eleven arguments of `start_import`, absent ones absent.
struct StartImport {
  std::string source;
  std::string dest;
  std::optional<std::string> look;
  std::optional<std::uint8_t> quality;
  std::optional<bool> night;
  std::optional<std::uint32_t> long_edge;
  std::optional<CorridaReq> corrida;
  std::optional<std::string> nome;
  std::optional<bool> horizonte;
  std::optional<bool> fiel;
  std::optional<std::vector<std::string>> selecao;
};

Arg<StartImport> start_import(const Args& a);

// {"level","reason","bad"}.
std::string safe_state_json(const exportador::SafeState& state, const std::vector<std::string>& bad);

// {"gen","total","raw","jpeg","pares","raw_on","raw_fora"}.
struct FolderInfo {
  std::uint64_t gen = 0;
  std::uint64_t total = 0;
  std::uint64_t raw = 0;
  std::uint64_t jpeg = 0;
  std::uint64_t pares = 0;
  bool raw_on = false;
  std::uint64_t raw_fora = 0;
  bool existe = true;  // the folder is there (a missing one also reads as no photos)
};
std::string folder_info_json(const FolderInfo& info);

// The machine as the smart selection sees it. On Linux the detector runs on the CPU provider.
struct Hardware {
  std::uint64_t cores = 0;
  float ram_gb = 0;
  bool apple_silicon = false;
  std::string accel;
  std::string recommended;  // "padrao" or "fast"
  std::string why;
};

inline constexpr std::string_view kAccel = "CPU";

// From a processor count (0 reads as 4) and the installed memory in bytes (none or 0: unknown).
Hardware recommend_mode_for(std::uint64_t cores, std::optional<std::uint64_t> memory_bytes);
// Reads the machine.
Hardware recommend_mode();
// {cores, ram_gb, apple_silicon, accel, recommended, why}.
std::string hardware_json(const Hardware& h);

// ---------------------------------------------------------------------------------------------
// User presets

// The editor's changes: an object whose every value is a number, read as single precision.
Arg<engine::ajuste::Edits> adjust(const Args& a, std::string_view key);
// The same, absent when the key is missing or null.
Arg<std::optional<engine::ajuste::Edits>> opt_adjust(const Args& a, std::string_view key);

// [{id, name, hdr, mascara, preset_vireo, fiel_ok}, ...].
std::string preset_entries_json(const std::vector<presets::PresetEntry>& list);
// {id, name, hdr, controls, curves, preset_vireo}; each control {key, label, group, color, min,
// max, step, value, default, active, fiel_only}, each curve {channel, label, points: [[x, y]]}.
std::string preset_edit_json(const presets::PresetEdit& edit);

}  // namespace app::records

// ---------------------------------------------------------------------------------------------
// Smart selection

namespace engine::cull::decide {
struct CullReview;
}  // namespace engine::cull::decide

namespace app::records {

enum class CullMode { None, Fast, Padrao };

// "fast", "padrao" or null.
std::string cull_mode_json(CullMode mode);
// "Seleção Rápida" or "Seleção Padrão" (empty for none).
std::string_view cull_mode_name(CullMode mode);

// What the finished analysis ran on.
struct CullEngines {
  std::string detector;
  bool faces = false;
  std::string appearance;
  friend bool operator==(const CullEngines&, const CullEngines&) = default;
};

// The progress record the page polls; a default record is the empty status (every text empty,
// every number 0, no mode, error or engines).
struct CullStatus {
  std::string source;
  std::string phase;  // "prepared", "loading", "analyzing", "ready" or "error"
  CullMode mode = CullMode::None;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  float rate = 0;
  float eta_s = 0;
  float took_s = 0;
  std::optional<std::string> error;
  std::optional<CullEngines> engines;
};

// {"source","phase","mode","done","total","rate","eta_s","took_s","error","engines"}.
std::string cull_status_json(const CullStatus& s);

// What the selection screen shows before a run.
struct CullPrepareInfo {
  std::string source;
  std::uint64_t total = 0;
  std::uint64_t bursts = 0;
  std::uint64_t multi = 0;
  std::uint32_t peak_fps = 0;
  std::uint32_t with_subsec = 0;
  std::vector<std::vector<std::uint64_t>> calib;
  Hardware hardware;
  bool ready = false;
  CullMode mode = CullMode::None;
  std::uint64_t learned = 0;
};

// {"source","total","bursts","multi","peak_fps","with_subsec","calib","hardware","ready","mode",
// "learned"}.
std::string cull_prepare_json(const CullPrepareInfo& info);

struct CullLayout {
  std::vector<std::uint32_t> burst;
  std::uint64_t bursts = 0;
  std::uint32_t default_fps = 0;
  bool has_style = false;
  CullMode mode = CullMode::None;
};

// {"burst","bursts","default_fps","has_style","mode"}.
std::string cull_layout_json(const CullLayout& layout);

// {"state","score","critical","counts":{total, approved, fps, blur, occluded, eyes, style,
// accident, critical, critical_bursts, manual}}.
std::string cull_review_json(const engine::cull::decide::CullReview& review);

// The approved paths as a JSON array of texts, anything that is not UTF-8 replaced by U+FFFD.
std::string cull_selection_json(const std::vector<std::string>& paths);

struct CullPhoto {
  std::uint64_t idx = 0;
  std::string image;  // data URL
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool zoom = false;
};

// {"idx","image","w","h","zoom"}.
std::string cull_photo_json(const CullPhoto& photo);

// ---------------------------------------------------------------------------------------------
// Thumbnails and the look preview

// "data:image/jpeg;base64," followed by the standard Base64 of the JPEG bytes.
std::string jpeg_data_url(std::span<const std::uint8_t> jpeg);

// One element of the `photo_thumbs` answer: {"idx","name","image","w","h","raw","iso","mp",
// "time","date"}; `image` is a data URL, none when the photo could not be read.
struct ThumbInfo {
  std::uint64_t idx = 0;
  std::string name;
  std::optional<std::string> image;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool raw = false;
  std::optional<std::uint32_t> iso;
  std::optional<double> mp;
  std::optional<std::string> time;
  std::optional<std::string> date;  // capture day, "YYYY-MM-DD"
};
// The array of entries, in the order given.
std::string thumbs_json(const std::vector<ThumbInfo>& entries);

// Full-size megapixels with one decimal: round(w x h / 100,000) / 10.
double megapixels(std::uint32_t width, std::uint32_t height);

// A look card: {"id","name","desc","thumb"}, `thumb` null while the look has no picture.
struct LookEntry {
  std::string id;
  std::string name;
  std::string desc;
  std::optional<std::string> thumb;
};

// The answer of `preview_photo`, keys in this order: "req","gen","file","index","total","focus",
// "src_long","raw","iso","mp","original" {"image","w","h"}, "shown" {"id","name","desc","image",
// "w","h"}, "looks".
struct PhotoPreview {
  std::uint64_t req = 0;
  std::uint64_t gen = 0;
  std::string file;
  std::uint64_t index = 0;
  std::uint64_t total = 0;
  std::array<float, 2> focus{};
  std::uint32_t src_long = 0;
  bool raw = false;
  std::optional<std::uint32_t> iso;
  double mp = 0;
  std::string original_image;
  std::uint32_t original_w = 0;
  std::uint32_t original_h = 0;
  LookEntry shown;  // its `thumb` is not written
  std::string shown_image;
  std::uint32_t shown_w = 0;
  std::uint32_t shown_h = 0;
  std::vector<LookEntry> looks;
};
std::string photo_preview_json(const PhotoPreview& p);

// The payload of a `calib` event: {"req","pct","text"}, `pct` null when not a finite number.
std::string calib_json(std::uint64_t req, float pct, std::string_view text);

}  // namespace app::records
