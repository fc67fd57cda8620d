// Camera Raw settings of a Lightroom preset turned into a settings patch for the develop
// settings record: the patch format and its writer, the readers of the preset's property map
// (with the per-thread record of the names they were asked for), the global mapping, the whole
// patch with local corrections and spots, and the Portuguese report of what an import applies,
// reads as neutral or leaves out. Everything here is a function of its arguments except the
// read-key record, which belongs to the calling thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovira/metadata/xmp_tree.h"

namespace presets::crs {

using Json = nlohmann::json;
using tovira_metadata::PropertyMap;
using tovira_metadata::XmpNode;
using tovira_metadata::XmpTree;
using ReadKeys = std::set<std::string, std::less<>>;

// ---- Texts and numbers as Camera Raw writes them ----

// A decimal number: an optional sign, digits with an optional point (digits on at least one
// side), an optional exponent, nothing else; the words inf, infinity and nan in any case. The
// value may be infinite or NaN.
std::optional<double> parse_float(std::string_view text);
// parse_float of the text without one leading "+", kept only when finite.
std::optional<double> plus_number(std::string_view text);
// "1", or "true" in any ASCII case.
bool is_true_text(std::string_view text);
// A number cut toward zero, saturating at the 64-bit range.
std::int64_t trunc_int(double v);
// The non-empty words of a text cut at runs of Unicode white space (an ill-formed byte is
// never white space).
std::vector<std::string_view> unicode_words(std::string_view text);

// ---- The settings patch ----

// Writes value at the dotted path, creating the objects on the way; nothing when a step meets a
// value that is not an object.
void set_path(Json& root, std::string_view path, Json value);
// Whether every segment of the dotted path is present.
bool has_path(const Json& root, std::string_view path);
// The trimmed first value of "crs:Look/crs:" + name; none when absent or empty. Not recorded.
std::optional<std::string> look_value(const PropertyMap& map, std::string_view name);
// The patch with "profile" replaced by the preset's look, when it names one.
Json read_look(Json patch, const PropertyMap& map);
// A deep copy; an object loses "crop", "geometry", "masks" and "spots".
Json clean_patch(const Json& patch);

// ---- Property readers and the read-key record ----

// Opens an empty read-key set on this thread (replacing any open one).
void open_read_keys();
// Takes the open set back (an empty set when none was open), closing the record.
ReadKeys take_read_keys();
// Adds the name to the open set; nothing when none is open.
void note_read_key(std::string_view name);

std::optional<std::string_view> crs_text(const PropertyMap& map, std::string_view name);
// The number a setting's text holds, the one reading of the import, the fast engine's reader and
// the preset editor: the text trimmed, one leading "+" dropped, then a decimal number
// (parse_float) or a quotient "a/b" of two; none when it does not read or is not finite. Held
// into the range of the setting `key` (a Camera Raw name without "crs:") when the editor's
// catalogue (presets/catalogue.h) has one, so a value past single precision is the range's end.
std::optional<double> setting_number(std::string_view key, std::string_view text);
// setting_number of the property's text, for the property's name without "crs:".
std::optional<double> crs_number(const PropertyMap& map, std::string_view name);
// A curve as points of 0..1, one for each x (the first written), the empty array when straight
// or when fewer than two x values are left; none when unreadable or shorter than two items.
std::optional<Json> crs_curve(const PropertyMap& map, std::string_view name);
void set_crs_number(const PropertyMap& map, std::string_view name, Json& patch, std::string_view path);
void set_legacy_number(const PropertyMap& map, std::string_view name, bool skip, Json& patch,
                       std::string_view path, double (*convert)(double));

// {"x": x, "y": y}, a coordinate that is not finite written as null.
Json xy_point(double x, double y);
// The text of a struct node's field; none when missing or without text.
std::optional<std::string_view> node_field_text(const XmpNode& node, std::string_view name);

// The light sliders of the older process (a preset with no setting named with 2012): each name,
// the setting it becomes and its value on the current scale, in the order the mapping sets them.
struct OlderLight {
  std::string_view name;
  std::string_view path;
  double (*convert)(double);
};
inline constexpr std::array<OlderLight, 6> kOlderLight = {{
    {"Exposure", "light.exposure", [](double x) { return x; }},
    {"Contrast", "light.contrast", [](double x) { return x - 25.0; }},
    {"HighlightRecovery", "light.highlights", [](double x) { return -x; }},
    {"FillLight", "light.shadows", [](double x) { return x; }},
    {"Shadows", "light.blacks", [](double x) { return (x - 5.0) * -4.0; }},
    {"Brightness", "light.whites", [](double x) { return (x - 50.0) * 0.6; }},
}};

// The global mapping of a preset's properties onto a fresh patch.
Json map_crs_settings(const PropertyMap& map);

// ---- Profile look ----

struct ProfileResolution {
  enum class Kind : std::uint8_t { Mapped, Lightroom, OtherMaker };
  Kind kind = Kind::OtherMaker;
  std::string id;  // Mapped: the engine's profile id
  friend bool operator==(const ProfileResolution&, const ProfileResolution&) = default;
};

// Words split at Unicode white space, joined with single spaces, full Unicode lower case.
std::string normalize_profile_name(std::string_view text);
// Rewrites the patch's profile from its look; none when the patch has no look.
std::optional<ProfileResolution> map_profile_look(Json& patch);

// ---- The whole patch ----

// The property names that are never reported or left over.
extern const std::array<std::string_view, 38> kMetadataNames;
bool is_metadata_name(std::string_view name);

struct PatchBuild {
  std::vector<std::string> leftovers;
  Json patch = Json::object();
  ReadKeys read_keys;
};

// The global mapping, local corrections, spots and the properties nothing took.
PatchBuild build_settings_patch(const PropertyMap& map, const XmpTree& tree);
// The names, without "crs:", of the properties that nothing read, in map order.
std::vector<std::string> leftover_crs_keys(const PropertyMap& map, const ReadKeys& read_keys);

// ---- The import report ----

struct ReportItem {
  std::string campo;
  std::string valor;
  std::string nota;
  std::string_view grupo;
  friend bool operator==(const ReportItem&, const ReportItem&) = default;
};

struct ImportReport {
  std::vector<ReportItem> aplicados;
  std::vector<ReportItem> neutros;
  std::vector<ReportItem> ignorados;
  std::vector<std::string> avisos;

  std::string to_text() const;
  friend bool operator==(const ImportReport&, const ImportReport&) = default;
};

// What the import's own pass over the local corrections kept and left out.
struct AppliedCorrection {
  std::string group;
  std::string name;
  friend bool operator==(const AppliedCorrection&, const AppliedCorrection&) = default;
};
struct DiscardedCorrection {
  std::string name;
  std::string group;
  std::string reason;
  friend bool operator==(const DiscardedCorrection&, const DiscardedCorrection&) = default;
};
struct CorrectionsOutcome {
  std::vector<Json> mask_values;
  std::vector<AppliedCorrection> applied;
  std::vector<DiscardedCorrection> discarded;
  std::vector<std::string> unmapped_local;
};

std::string_view group_of_key(std::string_view name);
std::string value_text(const PropertyMap& map, std::string_view key);
std::string_view note_for_unread_key(std::string_view name);
bool flag_is_on(const PropertyMap& map, std::string_view name);

ImportReport build_import_report(const PropertyMap& map, const XmpTree& tree, const Json& patch,
                                 const CorrectionsOutcome& corrections,
                                 const std::vector<std::string>& leftovers, const ReadKeys& read_keys,
                                 const std::optional<ProfileResolution>& profile);

}  // namespace presets::crs
