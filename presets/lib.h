// The imported preset: a Lightroom preset read into a settings patch for the develop engine,
// with its local corrections as masks and the report of the import; its full settings at an
// intensity; the small readers and copies the client-preset dispatch takes sliders out with;
// its local light regions; and the develop of an 8-bit photo with it on the Sandrel engine.
// An imported preset is built once and then only read; every change makes a copy.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "presets/crs.h"
#include "sandrel/develop/preset.h"
#include "sandrel/develop/settings.h"
#include "sandrel/pipeline/masks/cost.h"
#include "sandrel/pipeline/masks/seg_planes.h"
#include "sandrel/raster/image.h"

namespace presets::lib {

using sandrel_develop::DevelopSettings;
using sandrel_develop::SettingsPreset;
using Json = nlohmann::json;

// Local corrections a preset may carry, applied and discarded counted together.
inline constexpr std::size_t MAX_LOCAL_CORRECTIONS = 32;

// One single-channel 8-bit image; valid when both sides are at least 1 and it holds w x h bytes.
struct Plane {
  std::vector<std::uint8_t> bytes;
  std::uint64_t width = 0;
  std::uint64_t height = 0;

  bool valid() const { return width >= 1 && height >= 1 && bytes.size() == width * height; }
  Plane copy() const { return *this; }
  friend bool operator==(const Plane&, const Plane&) = default;
};

// The person-part segmentation of a photo: skin first, teeth second.
struct PersonParts {
  std::optional<Plane> skin;
  std::optional<Plane> teeth;
};

// A local light region made from one of the preset's masks: the correction's own values (its
// plane, one weight per photo pixel, is drawn on request by `MaskApplication::rows`).
struct MaskRegion {
  float exposure = 0.0f;
  float contrast = 0.0f;
  float highlights = 0.0f;
  float shadows = 0.0f;
  float whites = 0.0f;
  float blacks = 0.0f;
  float temperature = 0.0f;
  float tint = 0.0f;
};

// The box of a region's plane outside which no weight is above 0: `weights` holds `columns`
// values for each row from `first_row` on, starting at column `first_column`; no weights when
// nothing weighs.
struct MaskRows {
  std::vector<float> weights;
  std::size_t first_row = 0;
  std::size_t first_column = 0;
  std::size_t columns = 0;
  bool drawn = true;
};

struct ImportedPreset;

// The regions and the preset without their values.
struct MaskApplication;

// The eight tone keys (exposure, contrast, highlights, shadows, whites, blacks, vibrance,
// saturation) and their limits.
inline constexpr std::array<std::string_view, 8> kToneKeys = {
    "light.exposure", "light.contrast", "light.highlights", "light.shadows",
    "light.whites",   "light.blacks",   "color.vibrance",   "color.saturation",
};
inline constexpr std::array<double, 8> kToneLimits = {5.0, 100.0, 100.0, 100.0, 100.0, 100.0, 100.0, 100.0};

// A correction the render leaves out on some photo: its name in the import report and why.
struct LeftOutCorrection {
  std::string name;
  std::string reason;
  friend bool operator==(const LeftOutCorrection&, const LeftOutCorrection&) = default;
};

struct ImportedPreset {
  // Whether the CPU light pass takes a mask's light value (slider 0..5 in the order exposure,
  // contrast, highlights, shadows, whites, blacks; 6 and 7, temperature and tint, for the masks'
  // bound; the value finite and not 0).
  using LightTaken = sandrel_pipeline::masks::LightTaken;

  std::string name;
  SettingsPreset preset;
  crs::ImportReport report;
  bool incremental_white_balance = false;
  // What the light pass of the road that draws the preset takes, as the import was told; the
  // masks' work bound counts the pass's work for those values alone. None counts every value as
  // taken.
  LightTaken takes_light;
  // What the masks' bound counts as taken: takes_light, or every value without it.
  LightTaken counted_light() const;

  // A deep copy (the record owns all it holds).
  ImportedPreset clone() const { return *this; }

  // The default settings with the patch blended in at the intensity (clamped to 0..2).
  DevelopSettings settings(float intensity) const;
  // The same with radial gradients reshaped for a photo of width / height `aspect` (the
  // oriented photo), and without the components of the masks the render leaves out on such a
  // photo (past the masks' work bound, masks_within_bound): what the light pass and the render
  // draw. Every road that draws the preset on a photo takes its settings from here.
  DevelopSettings settings_for_aspect(float intensity, double aspect) const;
  // The corrections the import kept that the render leaves out on a photo of that aspect (the
  // import counts the bound on a 3:2 photo), as the import report names them, with why.
  std::vector<LeftOutCorrection> left_out_at(double aspect) const;
  float clarity() const;
  // The radial gradients reshaped, every mask kept.
  DevelopSettings reshaped_for_aspect(float intensity, double aspect) const;

  // Exposure, contrast, highlights, shadows, whites, blacks, vibrance, saturation at intensity 1.
  std::array<float, 8> light_values() const;
  // The incremental white balance as (temperature slider, tint slider); none when not
  // incremental, not a plain custom white or both sliders 0.
  std::optional<std::pair<float, float>> white_balance_sliders() const;
  // The amount of a plain highlight-priority vignette; none otherwise.
  std::optional<float> vignette_amount() const;
  // Whether some mask has a component of kind "people".
  bool people_mask() const;

  ImportedPreset with_light(const std::array<std::optional<float>, 8>& values) const;
  ImportedPreset with_clarity(float clarity) const;
  ImportedPreset without_vignette() const;
  ImportedPreset without_white_balance() const;

  // The masks the CPU light pass can take as regions, and the copy without the values it takes;
  // none when the engine must render the masks itself. Only masks the render draws within its
  // work bound are taken. A light value `takes` refuses stays in
  // the mask for the engine and is not part of the region; without `takes` every one goes.
  // `own_aspect` is the photo's own shape as PresetRenderOptions takes it.
  std::optional<MaskApplication> apply_masks(std::uint64_t width, std::uint64_t height,
                                             const std::optional<Plane>& cutout,
                                             const std::optional<PersonParts>& parts, bool wb,
                                             const LightTaken& takes = {},
                                             std::optional<double> own_aspect = std::nullopt) const;
};

struct MaskApplication {
  std::vector<MaskRegion> regions;
  ImportedPreset preset;

  // The box of region `i`'s plane that weighs something, drawn anew on each call so that the
  // regions' planes need not be held together: the rows and columns from the first weight above 0
  // to the last (outside it nothing weighs). Not `drawn` when the plane could not be drawn at the
  // photo's size: the regions then cannot be used (the preset goes to the engine unchanged).
  MaskRows rows(std::size_t i) const;
  // The same row by row, without laying out the box: `visit(y, first_column, weights)` for each
  // row y with a weight above 0, `weights` from its first weight above 0 to its last, each row
  // once, on the shared pool in no set order. False, visiting nothing, when the plane could not
  // be drawn at the photo's size.
  using RowVisit = std::function<void(std::size_t row, std::size_t first_column, std::span<const float> weights)>;
  bool each_row(std::size_t i, const RowVisit& visit) const;
  // Regions first..last-1 together, so that a row of the photo is visited once for all of them:
  // `visit(y, weights)` for each row y where one of them weighs, `weights[k]` region first + k's
  // row as `each_row` gives it (no weights where that region's row weighs nothing). False,
  // visiting nothing, when one of the planes could not be drawn at the photo's size. Each region's
  // plane is held while the rows are visited: only a mask of linear and radial gradients alone,
  // folded again for each row, holds none (`folded`).
  struct RowWeights {
    std::size_t first_column = 0;
    std::span<const float> weights;
  };
  using RowsVisit = std::function<void(std::size_t row, std::span<const RowWeights> weights)>;
  bool each_row_of(std::size_t first, std::size_t last, const RowsVisit& visit) const;
  bool folded(std::size_t i) const;
  // The same as a whole plane, width x height weights, row-major; empty when `i` is past the
  // regions or the plane could not be drawn.
  std::vector<float> plane(std::size_t i) const;

  struct Drawing;
  std::shared_ptr<const Drawing> drawing;
};

// The preset file's text imported, or the Portuguese text of why it cannot be; `takes_light`, what
// the light pass of the road that draws it takes (kept in the import, see ImportedPreset).
std::expected<ImportedPreset, std::string> parse_crs_preset(std::string_view text,
                                                            ImportedPreset::LightTaken takes_light = {});

// The Portuguese label of a mask kind the import does not apply.
std::string mask_kind_label(std::string_view kind);

// The preset record blended onto base at t, the base's white balance made ready for a
// temperature or tint first.
DevelopSettings blend_with_white_balance(const SettingsPreset& record, const DevelopSettings& base, double t);

// The planes mask shapes of kind subject, background and people select from; null when none.
std::shared_ptr<const sandrel_pipeline::masks::SegPlanes> segmentation_planes(
    const std::optional<Plane>& cutout, const std::optional<PersonParts>& parts, bool people);

struct PresetRenderOptions {
  std::optional<Plane> cutout;
  std::optional<PersonParts> parts;
  std::optional<std::uint32_t> long_side;
  float intensity = 1.0f;
  bool gpu = false;
  // Width / height of the photo itself, upright, when the pixels are a rounded or straightened
  // copy of it: the radial gradients are shaped and the masks chosen for that shape, so that a
  // preview draws what the export draws. The pixels' own shape when absent, or when it is not a
  // shape they can be a copy of (drawn_aspect).
  std::optional<double> own_aspect;
};

// The shape a preset is drawn for on width x height pixels: `own_aspect` when it is a positive
// finite number the pixels can be a rounded or straightened copy of (each side within 3.5
// pixels of that shape), else width / height.
double drawn_aspect(std::uint64_t width, std::uint64_t height, std::optional<double> own_aspect);

struct PresetRender {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Why the GPU was asked for and not used.
  std::optional<std::string> gpu_reason;
  std::chrono::nanoseconds convert{0};
  std::chrono::nanoseconds build_settings{0};
  std::chrono::nanoseconds render{0};
  std::chrono::nanoseconds total{0};
  bool on_gpu = false;
};

// The output size of a w x h photo for an output long side: reduced only when smaller.
std::pair<std::uint32_t, std::uint32_t> output_size(std::uint32_t w, std::uint32_t h,
                                                    std::optional<std::uint32_t> long_side);

// Packed RGBA8 sRGB pixels (w x h, the length checked by the caller) as linear Rec.2020 floats,
// rows converted on the shared pool; alpha is dropped.
std::shared_ptr<sandrel_raster::Rgb32f> rgba8_to_working(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                         std::uint32_t height);

// Develops packed RGBA8 sRGB pixels with the preset; the error texts are Portuguese.
std::expected<PresetRender, std::string> apply_preset_to_rgba(std::span<const std::uint8_t> pixels,
                                                              std::uint32_t width, std::uint32_t height,
                                                              const ImportedPreset& preset,
                                                              const PresetRenderOptions& options);

}  // namespace presets::lib
