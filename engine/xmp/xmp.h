// Camera Raw settings XMP read into a Recipe, by plain text search rather than an XML parser:
// each setting is found as the crs: prefix and its key, in attribute or element form, and a
// value that is missing or does not read leaves the field at its default, so reading never
// fails. Also the gate every user preset passes before it is stored or used, the table of keys
// the fast engine reads, and the local corrections (AI masks) of a preset: which side of the
// photo they act on, how they fold into the recipe and the report lines that tell the user what
// was applied.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/recipe.h"

namespace engine::xmp {

// The value of crs:<key>: attribute in double quotes, then in single quotes (untrimmed), then
// element content (trimmed); the first occurrence of each form.
std::optional<std::string_view> attr_value(std::string_view text, std::string_view key);

// A decimal number in single precision, surrounding white space allowed; none when it does not
// read or is not finite.
std::optional<float> parse_number(std::string_view value);

// The value of crs:<key> as the importer reads it (presets::crs::setting_number: held into its
// setting's range when the editor's catalogue has one), in single precision; none when it does
// not read, or when no range held it and single precision cannot.
std::optional<float> number(std::string_view text, std::string_view key);

// The finite number of key a, else of key b, else 0.
float pair_number(std::string_view text, std::string_view a, std::string_view b);

// The eight colour values (Red .. Magenta) of the keys prefix + colour; 0 where absent.
std::array<float, 8> hsl_group(std::string_view text, std::string_view prefix);

// The points of the rdf:li items of element crs:<key>, sorted by x, the first written of each x
// kept; identity when fewer than two are left.
std::vector<CurvePoint> curve_points(std::string_view text, std::string_view key);

// "Medium Contrast" and "Strong Contrast"; none for every other name.
std::optional<std::vector<CurvePoint>> named_curve(std::string_view name);

// The text without crs:Look, crs:MaskGroupBasedCorrections and crs:LensBlur blocks.
std::string strip_blocks(std::string_view text);

// The recipe of a Camera Raw settings XMP text. Never fails.
Recipe parse_recipe(std::string_view text);

// The eight basic sliders (exposure, contrast, highlights, shadows, whites, blacks, vibrance,
// saturation) predicted from a model input of engine/model.h, within their clamps.
std::array<float, 8> auto_settings(std::span<const float> model_input);

// The longest preset text the gate takes, in bytes.
inline constexpr std::size_t kPresetSizeLimit = 1'000'000;

// The gate for user presets: the recipe with a clean display name, or the refusal sentence.
std::expected<Recipe, std::string> check_preset(std::string_view text,
                                                std::string_view fallback_name);

// Whether the fast engine reads this key (written without the crs: prefix).
bool known_crs_key(std::string_view key);

// --- local corrections ---

inline constexpr std::size_t kMaxCorrections = 32;

struct CorrectionList {
  std::vector<std::string_view> corrections;  // slices of the text, document order
  std::size_t overflow = 0;                   // active corrections beyond the limit
};

enum class MaskSide : std::uint8_t { Background = 0, Subject = 1, NotApplicable = 2 };

struct LocalKey {
  std::string_view key;
  std::string_view label;
  float scale;
};

// The report's key tables.
std::span<const LocalKey> light_keys();
std::span<const LocalKey> colour_keys();

CorrectionList parse_mask_group_corrections(std::string_view text);
MaskSide correction_side(std::string_view correction);
MaskSide mask_side(std::string_view correction);
std::vector<std::string> local_labels(std::string_view correction, std::span<const LocalKey> table);
std::vector<std::string> local_corrections_report(std::string_view text);

// Folds the corrections of the text into the recipe's four local fields.
void fold_local_corrections(std::string_view text, Recipe& recipe);

}  // namespace engine::xmp
