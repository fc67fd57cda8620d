// Client presets: what the fast and faithful renders of a user's own preset share: the faithful
// preset switch, the engine switches, the log-once warnings, the finishing passes (the HDR
// table, the sharpening, the blend of a local light region) and the Portuguese label of one mask
// component of a local correction, shown in the preset report.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/luz_lr.h"
#include "engine/recipe.h"

namespace presets::lib {
struct ImportedPreset;
struct MaskApplication;
}

namespace engine::preset_norvel {

// The label of one mask component: the text of a correction after one "<rdf:li". Never fails.
std::string mask_kind_label(std::string_view component);

// The faithful preset switch (on at start: user presets render on the faithful engine) and the
// preview generation, which the page's changes of the switch increment.
std::atomic<bool>& faithful_switch();
std::atomic<std::uint64_t>& preview_generation();

// The engine switches, read from the environment once per process.
struct Switches {
  bool norvel = true;     // DRAVIK_PRESET_NORVEL not "0" and DRAVIK_PRESET_V3 not "1"
  bool gpu = true;        // DRAVIK_PRESET_GPU
  bool luz = true;        // DRAVIK_LUZ_LR
  bool luz_local = true;  // DRAVIK_LUZ_LOCAL
  bool wb = true;         // DRAVIK_WB_LR
  bool clar = true;       // DRAVIK_CLAR_LR
  bool vig = true;        // DRAVIK_VIG_LR
  bool v2_detail = false; // DRAVIK_V2_DETAIL "1"
  std::optional<double> sharpen;  // DRAVIK_PRESET_SHARPEN, a number in 0..3
};
const Switches& switches();

// The rule of the sharpening switch: a number in 0..3 after trimming, else none.
std::optional<double> sharpen_setting(std::optional<std::string_view> text);

// The low 24 bits of a SipHash-1-3 of the preset's optional XMP text (presence word first).
std::uint32_t preset_tag(std::optional<std::string_view> xmp);

// Writes the message, " [preset " and the six-digit tag, "]" to the program log the first time
// this preset and message meet in the process.
void log_once(std::optional<std::string_view> xmp, std::string_view message);

// The byte table of an HDR-edit preset's output (117 and below unchanged, 255 to 226).
const std::array<std::uint8_t, 256>& hdr_table();
// Red, green and blue of every whole pixel through the HDR table.
void apply_hdr(std::span<std::uint8_t> rgba);

// The final sharpening, in place, at the strength the switches give (3 x DRAVIK_PRESET_SHARPEN,
// else 0.3; skipped under DRAVIK_V2_DETAIL).
void sharpen(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);
// The same at strength k.
void sharpen_at(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height, double k);

// Adds one local light region to the pixels: each channel gains (copy - base) x its weight in the
// plane (clamped to 0..1; not a number and 0 skip the pixel). Nothing happens unless the plane
// has one weight per pixel and the three buffers have one length.
void blend_region(std::span<std::uint8_t> pixels, std::span<const std::uint8_t> copy,
                  std::span<const std::uint8_t> base, std::span<const float> plane, std::uint32_t width);

// The same for one pixel at a weight already held to 0..1 and not 0.
inline void blend_pixel(std::uint8_t* pixel, const std::uint8_t* copy, const std::uint8_t* base, float m) {
  for (std::size_t ch = 0; ch < 3; ++ch) {
    const float v = static_cast<float>(pixel[ch]) + (static_cast<float>(copy[ch]) - static_cast<float>(base[ch])) * m + 0.5f;
    // Held to 0..255 without a branch (v is never a NaN).
    pixel[ch] = static_cast<std::uint8_t>(std::min(std::max(v, 0.0f), 255.0f));
  }
}

// Whether the recipe is the house look "Preset Vireo" as far as its develop goes.
bool matches_vireo(const Recipe& recipe);

// The recipe's preset imported once (clones share the import), or why not.
std::expected<std::shared_ptr<const presets::lib::ImportedPreset>, std::string> imported_preset(
    const Recipe& recipe);

// The faithful render of a user preset, when the faithful path takes the photo.
struct NotTaken {};
struct Failed {
  std::string text;
};
struct ClientImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
using ClientResult = std::variant<NotTaken, Failed, ClientImage>;

// The photo (RGBA8 as stored, with its EXIF orientation) developed with the recipe's preset by the
// faithful path; output long side 0 keeps the full size. `own_aspect` is the upright photo's own
// width / height when the pixels are a rounded reduction of it (a preview, a raw developed small):
// the local corrections are shaped and chosen for that shape, as on the photo itself; the
// upright pixels' own shape when absent.
ClientResult render_client_preset(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                  std::uint32_t height, std::uint16_t orientation, const Recipe& recipe,
                                  std::uint32_t long_side, std::optional<double> own_aspect = std::nullopt);

// Whether the light pass takes a preset's global light value `v` of slider `k` (exposure,
// contrast, highlights, shadows, whites, blacks: the order of the light values), or a local
// correction's; a value it does not take stays in the develop.
// A local correction's light values as the light pass takes them over the global ones.
inline constexpr std::array<float, 6> kLocalLightScale = {1.0f, 0.65f, 1.0f, 1.0f, 1.5f, 1.8f};
bool takes_global_light(std::size_t k, float v);
bool takes_local_light(std::size_t k, float v);

// The faithful road's light pass over the upright photo `pixels` (width x height RGBA8, as it
// stands before the light): the global light when `light_due`, and the local light regions
// blended over it in order, each region's light worked from the photo before the light, the
// whites and blacks measured on the whole photo. False when a region's plane could not be drawn:
// the pixels then hold the photo under the global light alone and the masks stay for the develop.
bool apply_light_regions(std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height,
                         const presets::lib::MaskApplication& regions, const luz_lr::LightSliders& light,
                         bool light_due);

// Whether the faithful engine would take the recipe; logs nothing.
bool uses_engine(const Recipe& recipe);

// The masks of the recipe's imported preset at intensity 1; 0 when the import fails.
std::size_t mask_count(const Recipe& recipe);

}  // namespace engine::preset_norvel

namespace engine::preset_norvel {

// One field of a preset as the page lists it.
struct FieldItem {
  std::string campo;
  std::string valor;
  std::string grupo;
  std::string nota;
  friend bool operator==(const FieldItem&, const FieldItem&) = default;
};

// What the engine that renders a preset does with each of its fields.
struct PresetFieldReport {
  std::vector<FieldItem> aplicados;
  std::vector<FieldItem> neutros;
  std::vector<FieldItem> ignorados;
  std::vector<std::string> avisos;
  std::string texto;
};

// The report for the engine the switches and the house-look test choose, or the import's refusal.
std::expected<PresetFieldReport, std::string> report(std::string_view xmp_text);

// The report for the faithful engine (the import's own) or, with `faithful` false, re-sorted for
// the fast engine; or the import's refusal.
std::expected<PresetFieldReport, std::string> field_report(std::string_view xmp_text, bool faithful);

// The log line that names the fields of a preset the engine that renders it leaves out ("" for
// none), from the report of that engine; none when the import refuses the preset.
std::optional<std::string> not_applied_line(std::string_view xmp_text);

// What a recipe recognised as the house look leaves out of the preset; none otherwise.
std::optional<std::string> house_look_note(const Recipe& recipe);

// Adds "label value" when enabled and the value differs from the house value by 0.001 or more.
void push_differing_value(std::vector<std::string>& list, std::string_view label, float value, float house,
                          bool enabled);

// Whether a field has no effect because the field that switches it on is zero.
bool field_is_gated_off(std::string_view xmp_text, std::string_view key);

}  // namespace engine::preset_norvel
