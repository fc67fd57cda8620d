// The fast engine's parameter record: the global adjustments of a look or a user preset (light,
// white balance, presence, tone curves, colour mixer, grading, calibration, detail, vignette,
// HDR), the two local corrections it can approximate, the automatic-tone switch and the preset's
// own XMP text for the faithful engine. Records are values made by the XMP reader (engine/xmp/xmp.h);
// copies share the XMP text and the faithful engine's import of it, so a preset is imported at
// most once however many copies a batch makes. Also home of the photo's lightness spread, which
// sets the automatic contrast of the built-in looks.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace presets::lib {
struct ImportedPreset;
}

namespace engine {

// One point of a tone curve on the 8-bit scale 0..255.
struct CurvePoint {
  float x = 0;
  float y = 0;
  friend bool operator==(const CurvePoint&, const CurvePoint&) = default;
};

// The strength of one local correction, already scaled by its amount: exposure in EV, then
// contrast, highlights, shadows, whites, blacks, clarity, dehaze, texture, temperature, tint and
// saturation on the slider scale.
struct LocalLight {
  float exposure = 0;
  float contrast = 0;
  float highlights = 0;
  float shadows = 0;
  float whites = 0;
  float blacks = 0;
  float clarity = 0;
  float dehaze = 0;
  float texture = 0;
  float temperature = 0;
  float tint = 0;
  float saturation = 0;
  friend bool operator==(const LocalLight&, const LocalLight&) = default;
};

// The faithful engine's import of a preset's XMP text, filled once by whichever thread needs it
// first and then shared by every copy of the recipe. The stored type belongs to the importer.
struct ImportCache {
  // The stored import, made by `make` on the first call; later calls return the same value.
  std::shared_ptr<const void> get_or_fill(const std::function<std::shared_ptr<const void>()>& make);
  // The stored import, or null while none was made.
  std::shared_ptr<const void> peek() const;

 private:
  mutable std::mutex mutex_;
  bool filled_ = false;
  std::shared_ptr<const void> value_;
};

// The eight basic sliders in the order used by keys_present and auto_offsets.
enum class Slider : std::uint8_t {
  Exposure, Contrast, Highlights, Shadows, Whites, Blacks, Vibrance, Saturation
};

inline std::vector<CurvePoint> identity_curve() { return {{0, 0}, {255, 255}}; }

struct Recipe {
  std::string name;
  float exposure = 0;
  float contrast = 0;
  float highlights = 0;
  float shadows = 0;
  float whites = 0;
  float blacks = 0;
  float texture = 0;
  float clarity = 0;
  float dehaze = 0;
  float vibrance = 0;
  float saturation = 0;
  std::array<bool, 8> keys_present{};
  std::array<float, 8> auto_offsets{};
  float temperature = 0;
  float tint = 0;
  float parametric_shadows = 0;
  float parametric_darks = 0;
  float parametric_lights = 0;
  float parametric_highlights = 0;
  float split_shadows = 25;
  float split_midtones = 50;
  float split_highlights = 75;
  std::vector<CurvePoint> tone_curve = identity_curve();
  std::vector<CurvePoint> curve_red = identity_curve();
  std::vector<CurvePoint> curve_green = identity_curve();
  std::vector<CurvePoint> curve_blue = identity_curve();
  // Colours Red, Orange, Yellow, Green, Aqua, Blue, Purple, Magenta.
  std::array<float, 8> hsl_hue{};
  std::array<float, 8> hsl_saturation{};
  std::array<float, 8> hsl_luminance{};
  std::array<float, 8> gray_mix{};
  float grade_shadow_hue = 0;
  float grade_shadow_sat = 0;
  float grade_shadow_lum = 0;
  float grade_midtone_hue = 0;
  float grade_midtone_sat = 0;
  float grade_midtone_lum = 0;
  float grade_highlight_hue = 0;
  float grade_highlight_sat = 0;
  float grade_highlight_lum = 0;
  float grade_global_hue = 0;
  float grade_global_sat = 0;
  float grade_global_lum = 0;
  float grade_blending = 50;
  float grade_balance = 0;
  float shadow_tint = 0;
  float red_hue = 0;
  float red_saturation = 0;
  float green_hue = 0;
  float green_saturation = 0;
  float blue_hue = 0;
  float blue_saturation = 0;
  float sharpness = 0;
  float sharpen_radius = 1;
  float sharpen_detail = 25;
  float vignette_amount = 0;
  float vignette_midpoint = 50;
  float vignette_feather = 50;
  bool hdr_edit = false;
  float hdr_max = 0;
  bool grayscale = false;
  bool auto_tone = false;
  LocalLight subject_local;
  bool has_subject_local = false;
  LocalLight background_local;
  bool has_background_local = false;
  // The whole text the reader was given; null only in recipes not made by the reader.
  std::shared_ptr<const std::string> xmp_text;
  std::shared_ptr<ImportCache> import_cache = std::make_shared<ImportCache>();

  // A copy with its own name and curves that shares xmp_text and import_cache.
  Recipe clone() const { return *this; }

  // The house look "Preset Vireo" read from the built-in XMP, made anew at each call.
  static Recipe vireo();
  // Whether this recipe develops as the house look (the faithful engine's test).
  bool matches_vireo() const;
  // The preset of xmp_text imported once for this recipe and its copies, or why not.
  std::expected<std::shared_ptr<const presets::lib::ImportedPreset>, std::string> imported_preset() const;
};

namespace recipe {

// sRGB code value -> linear light (the IEC 61966-2-1 curve), built once.
const std::array<float, 256>& srgb_decode_table();

// The population standard deviation of CIE L* over the top-left pixel of every 16 x 16 block of
// an RGBA8 image (sRGB code values); 0 with fewer than two samples.
float lstar_spread(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// The grid develop's 53-value model vector: the 21 points of the contrast-adaptive tone curve at
// strength a, then the 16 (offset, gain) pairs of the colour calibration scaled by s.
std::array<float, 53> model_vector(float a, float s);

}  // namespace recipe
}  // namespace engine
