// The slider table and the settings operations that go through it.
#include "sandrel/develop/registry.h"

#include <algorithm>
#include <cmath>

#include "sandrel/develop/settings.h"

namespace sandrel_develop {

namespace {

// Describes a slider track by style. The colour number matters to the mixer and black-and-white
// rows, which pass 0 for red up to 7 for magenta; the other rows leave it at 0.
constexpr SliderTrack track(TrackStyle style, std::uint8_t colour = 0) { return {style, colour, {}, {}}; }
// Keeps views, not copies, of the two colour strings, so they need to be literals or otherwise
// outlive the table.
constexpr SliderTrack gradient(std::string_view from, std::string_view to) {
  return {TrackStyle::Gradient, 0, from, to};
}

using FieldOf = double& (*)(DevelopSettings&);

// Ties the description of a slider to the place its value is stored. Because both sit in one row,
// reading, writing, clamping and resetting need no code per slider.
struct Row {
  ParamSpec spec;
  FieldOf field;
};

// Builds an accessor for a member path. The lambda captures nothing, so it converts to the plain
// function pointer FieldOf and the table can be constexpr. The path must name a double, since a
// reference to it is returned for both reading and writing.
#define SETTINGS_FIELD(path) [](DevelopSettings& s) -> double& { return s.path; }

// One row per main slider: key, label, minimum, maximum and default first, then the section as the
// seventh value. A key need not match its path: "bw.red" is stored in bw_mix.red and "crop.angle"
// in crop.geometry.angle. The number of rows must equal kParamCount: a surplus row does not
// compile, but a missing one would leave a row whose field is null, and reset_section would call
// it.
constexpr std::array<Row, kParamCount> kRows{{
    {{"profile.amount", "Amount", 0, 200, 100, 1, 12, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(profile.amount)},
    {{"wb.temp", "Temp", 2000, 50000, 6500, 50, 2, 0, track(TrackStyle::Temperature)}, SETTINGS_FIELD(wb.temp)},
    {{"wb.tint", "Tint", -150, 150, 0, 1, 2, 0, track(TrackStyle::Tint)}, SETTINGS_FIELD(wb.tint)},
    {{"light.exposure", "Exposure", -5, 5, 0, 0.01, 0, 2, track(TrackStyle::Centred)}, SETTINGS_FIELD(light.exposure)},
    {{"light.contrast", "Contrast", -100, 100, 0, 1, 0, 0, track(TrackStyle::Centred)}, SETTINGS_FIELD(light.contrast)},
    {{"light.highlights", "Highlights", -100, 100, 0, 1, 0, 0, track(TrackStyle::Centred)}, SETTINGS_FIELD(light.highlights)},
    {{"light.shadows", "Shadows", -100, 100, 0, 1, 0, 0, track(TrackStyle::Centred)}, SETTINGS_FIELD(light.shadows)},
    {{"light.whites", "Whites", -100, 100, 0, 1, 0, 0, track(TrackStyle::Centred)}, SETTINGS_FIELD(light.whites)},
    {{"light.blacks", "Blacks", -100, 100, 0, 1, 0, 0, track(TrackStyle::Centred)}, SETTINGS_FIELD(light.blacks)},
    {{"hdr.maxEv", "HDR Headroom", 0, 5, 3, 0.1, 0, 1, track(TrackStyle::Plain)}, SETTINGS_FIELD(hdr.max_ev)},
    {{"hdr.sdrBrightness", "SDR Brightness", -100, 100, 0, 1, 0, 0, track(TrackStyle::Centred)}, SETTINGS_FIELD(hdr.sdr_brightness)},
    {{"hdr.sdrContrast", "SDR Contrast", -100, 100, 0, 1, 0, 0, track(TrackStyle::Centred)}, SETTINGS_FIELD(hdr.sdr_contrast)},
    {{"hdr.sdrHighlights", "SDR Highlights", -100, 100, 0, 1, 0, 0, track(TrackStyle::Centred)}, SETTINGS_FIELD(hdr.sdr_highlights)},
    {{"hdr.sdrShadows", "SDR Shadows", -100, 100, 0, 1, 0, 0, track(TrackStyle::Centred)}, SETTINGS_FIELD(hdr.sdr_shadows)},
    {{"hdr.sdrWhites", "SDR Whites", -100, 100, 0, 1, 0, 0, track(TrackStyle::Centred)}, SETTINGS_FIELD(hdr.sdr_whites)},
    {{"hdr.sdrClarity", "SDR Clarity", -100, 100, 0, 1, 0, 0, track(TrackStyle::Centred)}, SETTINGS_FIELD(hdr.sdr_clarity)},
    {{"curve.highlights", "Highlights", -100, 100, 0, 1, 1, 0, track(TrackStyle::Centred)}, SETTINGS_FIELD(curve.highlights)},
    {{"curve.lights", "Lights", -100, 100, 0, 1, 1, 0, track(TrackStyle::Centred)}, SETTINGS_FIELD(curve.lights)},
    {{"curve.darks", "Darks", -100, 100, 0, 1, 1, 0, track(TrackStyle::Centred)}, SETTINGS_FIELD(curve.darks)},
    {{"curve.shadows", "Shadows", -100, 100, 0, 1, 1, 0, track(TrackStyle::Centred)}, SETTINGS_FIELD(curve.shadows)},
    {{"curve.splitShadows", "Shadows split", 10, 70, 25, 1, 1, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(curve.split_shadows)},
    {{"curve.splitMid", "Midtones split", 20, 80, 50, 1, 1, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(curve.split_mid)},
    {{"curve.splitHighlights", "Highlights split", 30, 90, 75, 1, 1, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(curve.split_highlights)},
    {{"curve.refineSaturation", "Refine Saturation", 0, 100, 100, 1, 1, 0, gradient("#7a7a7a", "#d85a3a")}, SETTINGS_FIELD(curve.refine_saturation)},
    {{"color.vibrance", "Vibrance", -100, 100, 0, 1, 2, 0, gradient("#7a7a7a", "#d8406a")}, SETTINGS_FIELD(color.vibrance)},
    {{"color.saturation", "Saturation", -100, 100, 0, 1, 2, 0, gradient("#7a7a7a", "#e04a3a")}, SETTINGS_FIELD(color.saturation)},
    {{"mixer.red.hue", "Red Hue", -100, 100, 0, 1, 3, 0, track(TrackStyle::MixerHue, 0)}, SETTINGS_FIELD(mixer.red.hue)},
    {{"mixer.red.sat", "Red Saturation", -100, 100, 0, 1, 3, 0, track(TrackStyle::MixerSaturation, 0)}, SETTINGS_FIELD(mixer.red.sat)},
    {{"mixer.red.lum", "Red Luminance", -100, 100, 0, 1, 3, 0, track(TrackStyle::MixerLuminance, 0)}, SETTINGS_FIELD(mixer.red.lum)},
    {{"mixer.orange.hue", "Orange Hue", -100, 100, 0, 1, 3, 0, track(TrackStyle::MixerHue, 1)}, SETTINGS_FIELD(mixer.orange.hue)},
    {{"mixer.orange.sat", "Orange Saturation", -100, 100, 0, 1, 3, 0, track(TrackStyle::MixerSaturation, 1)}, SETTINGS_FIELD(mixer.orange.sat)},
    {{"mixer.orange.lum", "Orange Luminance", -100, 100, 0, 1, 3, 0, track(TrackStyle::MixerLuminance, 1)}, SETTINGS_FIELD(mixer.orange.lum)},
    {{"mixer.yellow.hue", "Yellow Hue", -100, 100, 0, 1, 3, 0, track(TrackStyle::MixerHue, 2)}, SETTINGS_FIELD(mixer.yellow.hue)},
    {{"mixer.yellow.sat", "Yellow Saturation", -100, 100, 0, 1, 3, 0, track(TrackStyle::MixerSaturation, 2)}, SETTINGS_FIELD(mixer.yellow.sat)},
    {{"mixer.yellow.lum", "Yellow Luminance", -100, 100, 0, 1, 3, 0, track(TrackStyle::MixerLuminance, 2)}, SETTINGS_FIELD(mixer.yellow.lum)},
    {{"mixer.green.hue", "Green Hue", -100, 100, 0, 1, 3, 0, track(TrackStyle::MixerHue, 3)}, SETTINGS_FIELD(mixer.green.hue)},
    {{"mixer.green.sat", "Green Saturation", -100, 100, 0, 1, 3, 0, track(TrackStyle::MixerSaturation, 3)}, SETTINGS_FIELD(mixer.green.sat)},
    {{"mixer.green.lum", "Green Luminance", -100, 100, 0, 1, 3, 0, track(TrackStyle::MixerLuminance, 3)}, SETTINGS_FIELD(mixer.green.lum)},
    {{"mixer.aqua.hue", "Aqua Hue", -100, 100, 0, 1, 3, 0, track(TrackStyle::MixerHue, 4)}, SETTINGS_FIELD(mixer.aqua.hue)},
    {{"mixer.aqua.sat", "Aqua Saturation", -100, 100, 0, 1, 3, 0, track(TrackStyle::MixerSaturation, 4)}, SETTINGS_FIELD(mixer.aqua.sat)},
    {{"mixer.aqua.lum", "Aqua Luminance", -100, 100, 0, 1, 3, 0, track(TrackStyle::MixerLuminance, 4)}, SETTINGS_FIELD(mixer.aqua.lum)},
    {{"mixer.blue.hue", "Blue Hue", -100, 100, 0, 1, 3, 0, track(TrackStyle::MixerHue, 5)}, SETTINGS_FIELD(mixer.blue.hue)},
    {{"mixer.blue.sat", "Blue Saturation", -100, 100, 0, 1, 3, 0, track(TrackStyle::MixerSaturation, 5)}, SETTINGS_FIELD(mixer.blue.sat)},
    {{"mixer.blue.lum", "Blue Luminance", -100, 100, 0, 1, 3, 0, track(TrackStyle::MixerLuminance, 5)}, SETTINGS_FIELD(mixer.blue.lum)},
    {{"mixer.purple.hue", "Purple Hue", -100, 100, 0, 1, 3, 0, track(TrackStyle::MixerHue, 6)}, SETTINGS_FIELD(mixer.purple.hue)},
    {{"mixer.purple.sat", "Purple Saturation", -100, 100, 0, 1, 3, 0, track(TrackStyle::MixerSaturation, 6)}, SETTINGS_FIELD(mixer.purple.sat)},
    {{"mixer.purple.lum", "Purple Luminance", -100, 100, 0, 1, 3, 0, track(TrackStyle::MixerLuminance, 6)}, SETTINGS_FIELD(mixer.purple.lum)},
    {{"mixer.magenta.hue", "Magenta Hue", -100, 100, 0, 1, 3, 0, track(TrackStyle::MixerHue, 7)}, SETTINGS_FIELD(mixer.magenta.hue)},
    {{"mixer.magenta.sat", "Magenta Saturation", -100, 100, 0, 1, 3, 0, track(TrackStyle::MixerSaturation, 7)}, SETTINGS_FIELD(mixer.magenta.sat)},
    {{"mixer.magenta.lum", "Magenta Luminance", -100, 100, 0, 1, 3, 0, track(TrackStyle::MixerLuminance, 7)}, SETTINGS_FIELD(mixer.magenta.lum)},
    {{"bw.red", "Red", -100, 100, 0, 1, 4, 0, track(TrackStyle::MixerLuminance, 0)}, SETTINGS_FIELD(bw_mix.red)},
    {{"bw.orange", "Orange", -100, 100, 0, 1, 4, 0, track(TrackStyle::MixerLuminance, 1)}, SETTINGS_FIELD(bw_mix.orange)},
    {{"bw.yellow", "Yellow", -100, 100, 0, 1, 4, 0, track(TrackStyle::MixerLuminance, 2)}, SETTINGS_FIELD(bw_mix.yellow)},
    {{"bw.green", "Green", -100, 100, 0, 1, 4, 0, track(TrackStyle::MixerLuminance, 3)}, SETTINGS_FIELD(bw_mix.green)},
    {{"bw.aqua", "Aqua", -100, 100, 0, 1, 4, 0, track(TrackStyle::MixerLuminance, 4)}, SETTINGS_FIELD(bw_mix.aqua)},
    {{"bw.blue", "Blue", -100, 100, 0, 1, 4, 0, track(TrackStyle::MixerLuminance, 5)}, SETTINGS_FIELD(bw_mix.blue)},
    {{"bw.purple", "Purple", -100, 100, 0, 1, 4, 0, track(TrackStyle::MixerLuminance, 6)}, SETTINGS_FIELD(bw_mix.purple)},
    {{"bw.magenta", "Magenta", -100, 100, 0, 1, 4, 0, track(TrackStyle::MixerLuminance, 7)}, SETTINGS_FIELD(bw_mix.magenta)},
    {{"grading.shadows.hue", "Shadows Hue", 0, 360, 0, 1, 5, 0, track(TrackStyle::HueWheel)}, SETTINGS_FIELD(grading.shadows.hue)},
    {{"grading.shadows.sat", "Shadows Saturation", 0, 100, 0, 1, 5, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(grading.shadows.sat)},
    {{"grading.shadows.lum", "Shadows Luminance", -100, 100, 0, 1, 5, 0, track(TrackStyle::Centred)}, SETTINGS_FIELD(grading.shadows.lum)},
    {{"grading.midtones.hue", "Midtones Hue", 0, 360, 0, 1, 5, 0, track(TrackStyle::HueWheel)}, SETTINGS_FIELD(grading.midtones.hue)},
    {{"grading.midtones.sat", "Midtones Saturation", 0, 100, 0, 1, 5, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(grading.midtones.sat)},
    {{"grading.midtones.lum", "Midtones Luminance", -100, 100, 0, 1, 5, 0, track(TrackStyle::Centred)}, SETTINGS_FIELD(grading.midtones.lum)},
    {{"grading.highlights.hue", "Highlights Hue", 0, 360, 0, 1, 5, 0, track(TrackStyle::HueWheel)}, SETTINGS_FIELD(grading.highlights.hue)},
    {{"grading.highlights.sat", "Highlights Saturation", 0, 100, 0, 1, 5, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(grading.highlights.sat)},
    {{"grading.highlights.lum", "Highlights Luminance", -100, 100, 0, 1, 5, 0, track(TrackStyle::Centred)}, SETTINGS_FIELD(grading.highlights.lum)},
    {{"grading.global.hue", "Global Hue", 0, 360, 0, 1, 5, 0, track(TrackStyle::HueWheel)}, SETTINGS_FIELD(grading.global.hue)},
    {{"grading.global.sat", "Global Saturation", 0, 100, 0, 1, 5, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(grading.global.sat)},
    {{"grading.global.lum", "Global Luminance", -100, 100, 0, 1, 5, 0, track(TrackStyle::Centred)}, SETTINGS_FIELD(grading.global.lum)},
    {{"grading.blending", "Blending", 0, 100, 50, 1, 5, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(grading.blending)},
    {{"grading.balance", "Balance", -100, 100, 0, 1, 5, 0, track(TrackStyle::Centred)}, SETTINGS_FIELD(grading.balance)},
    {{"effects.texture", "Texture", -100, 100, 0, 1, 6, 0, track(TrackStyle::Centred)}, SETTINGS_FIELD(effects.texture)},
    {{"effects.clarity", "Clarity", -100, 100, 0, 1, 6, 0, track(TrackStyle::Centred)}, SETTINGS_FIELD(effects.clarity)},
    {{"effects.dehaze", "Dehaze", -100, 100, 0, 1, 6, 0, track(TrackStyle::Centred)}, SETTINGS_FIELD(effects.dehaze)},
    {{"vignette.amount", "Vignette", -100, 100, 0, 1, 7, 0, gradient("#101010", "#f0f0f0")}, SETTINGS_FIELD(vignette.amount)},
    {{"vignette.midpoint", "Midpoint", 0, 100, 50, 1, 7, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(vignette.midpoint)},
    {{"vignette.roundness", "Roundness", -100, 100, 0, 1, 7, 0, track(TrackStyle::Centred)}, SETTINGS_FIELD(vignette.roundness)},
    {{"vignette.feather", "Feather", 0, 100, 50, 1, 7, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(vignette.feather)},
    {{"vignette.highlights", "Highlights", 0, 100, 0, 1, 7, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(vignette.highlights)},
    {{"grain.amount", "Grain", 0, 100, 0, 1, 8, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(grain.amount)},
    {{"grain.size", "Size", 0, 100, 25, 1, 8, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(grain.size)},
    {{"grain.roughness", "Roughness", 0, 100, 50, 1, 8, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(grain.roughness)},
    {{"enhance.denoise", "Amount", 0, 100, 0, 1, 9, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(enhance.denoise)},
    {{"detail.sharpenAmount", "Sharpening", 0, 150, 0, 1, 9, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(detail.sharpen_amount)},
    {{"detail.sharpenRadius", "Radius", 0.5, 3, 1, 0.1, 9, 1, track(TrackStyle::Plain)}, SETTINGS_FIELD(detail.sharpen_radius)},
    {{"detail.sharpenDetail", "Detail", 0, 100, 25, 1, 9, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(detail.sharpen_detail)},
    {{"detail.sharpenMasking", "Masking", 0, 100, 0, 1, 9, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(detail.sharpen_masking)},
    {{"detail.nrLuminance", "Noise Reduction", 0, 100, 0, 1, 9, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(detail.nr_luminance)},
    {{"detail.nrDetail", "Detail", 0, 100, 50, 1, 9, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(detail.nr_detail)},
    {{"detail.nrContrast", "Contrast", 0, 100, 0, 1, 9, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(detail.nr_contrast)},
    {{"detail.nrColor", "Color Noise Reduction", 0, 100, 0, 1, 9, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(detail.nr_color)},
    {{"detail.nrColorDetail", "Detail", 0, 100, 50, 1, 9, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(detail.nr_color_detail)},
    {{"detail.nrColorSmoothness", "Smoothness", 0, 100, 50, 1, 9, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(detail.nr_color_smoothness)},
    {{"optics.distortion", "Distortion", -100, 100, 0, 1, 10, 0, track(TrackStyle::Centred)}, SETTINGS_FIELD(optics.distortion)},
    {{"optics.vignetting", "Vignetting", -100, 100, 0, 1, 10, 0, track(TrackStyle::Centred)}, SETTINGS_FIELD(optics.vignetting)},
    {{"optics.vignettingMidpoint", "Midpoint", 0, 100, 50, 1, 10, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(optics.vignetting_midpoint)},
    {{"optics.profileDistortion", "Profile Distortion", 0, 200, 100, 1, 10, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(optics.profile_distortion)},
    {{"optics.profileVignetting", "Profile Vignetting", 0, 200, 100, 1, 10, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(optics.profile_vignetting)},
    {{"optics.aiDefringe", "Amount", 0, 100, 0, 1, 10, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(optics.ai_defringe)},
    {{"optics.defringePurple", "Purple Amount", 0, 20, 0, 1, 10, 0, gradient("#7a7a7a", "#a040d0")}, SETTINGS_FIELD(optics.defringe_purple_amount)},
    {{"optics.defringePurpleHueLo", "Purple Hue Low", 0, 90, 30, 1, 10, 0, gradient("#6040e0", "#d040b0")}, SETTINGS_FIELD(optics.defringe_purple_hue_lo)},
    {{"optics.defringePurpleHueHi", "Purple Hue High", 10, 100, 70, 1, 10, 0, gradient("#6040e0", "#d040b0")}, SETTINGS_FIELD(optics.defringe_purple_hue_hi)},
    {{"optics.defringeGreen", "Green Amount", 0, 20, 0, 1, 10, 0, gradient("#7a7a7a", "#40c040")}, SETTINGS_FIELD(optics.defringe_green_amount)},
    {{"optics.defringeGreenHueLo", "Green Hue Low", 0, 90, 40, 1, 10, 0, gradient("#c0d030", "#30c0b0")}, SETTINGS_FIELD(optics.defringe_green_hue_lo)},
    {{"optics.defringeGreenHueHi", "Green Hue High", 10, 100, 60, 1, 10, 0, gradient("#c0d030", "#30c0b0")}, SETTINGS_FIELD(optics.defringe_green_hue_hi)},
    {{"optics.caRed", "Red/Cyan Fringe", -100, 100, 0, 1, 10, 0, gradient("#30c0c0", "#e04040")}, SETTINGS_FIELD(optics.ca_red)},
    {{"optics.caBlue", "Blue/Yellow Fringe", -100, 100, 0, 1, 10, 0, gradient("#d0c030", "#4060e0")}, SETTINGS_FIELD(optics.ca_blue)},
    {{"geometry.vertical", "Vertical", -100, 100, 0, 1, 11, 0, track(TrackStyle::Centred)}, SETTINGS_FIELD(geometry.vertical)},
    {{"geometry.horizontal", "Horizontal", -100, 100, 0, 1, 11, 0, track(TrackStyle::Centred)}, SETTINGS_FIELD(geometry.horizontal)},
    {{"geometry.rotate", "Rotate", -10, 10, 0, 0.1, 11, 1, track(TrackStyle::Centred)}, SETTINGS_FIELD(geometry.rotate)},
    {{"geometry.aspect", "Aspect", -100, 100, 0, 1, 11, 0, track(TrackStyle::Centred)}, SETTINGS_FIELD(geometry.aspect)},
    {{"geometry.scale", "Scale", 50, 150, 100, 1, 11, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(geometry.scale)},
    {{"geometry.offsetX", "Offset X", -100, 100, 0, 0.1, 11, 1, track(TrackStyle::Centred)}, SETTINGS_FIELD(geometry.offset_x)},
    {{"geometry.offsetY", "Offset Y", -100, 100, 0, 0.1, 11, 1, track(TrackStyle::Centred)}, SETTINGS_FIELD(geometry.offset_y)},
    {{"lensBlur.amount", "Blur Amount", 0, 100, 0, 1, 16, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(lens_blur.amount)},
    {{"lensBlur.boost", "Boost", 0, 100, 0, 1, 16, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(lens_blur.boost)},
    {{"lensBlur.transition", "Transition", 0, 100, 50, 1, 16, 0, track(TrackStyle::Plain)}, SETTINGS_FIELD(lens_blur.transition)},
    {{"calibration.shadowsTint", "Shadows Tint", -100, 100, 0, 1, 13, 0, track(TrackStyle::Tint)}, SETTINGS_FIELD(calibration.shadows_tint)},
    {{"calibration.redHue", "Red Hue", -100, 100, 0, 1, 13, 0, gradient("#e0306a", "#e08a30")}, SETTINGS_FIELD(calibration.red_hue)},
    {{"calibration.redSat", "Red Saturation", -100, 100, 0, 1, 13, 0, gradient("#7a7a7a", "#e03a3a")}, SETTINGS_FIELD(calibration.red_sat)},
    {{"calibration.greenHue", "Green Hue", -100, 100, 0, 1, 13, 0, gradient("#b0c030", "#30c08a")}, SETTINGS_FIELD(calibration.green_hue)},
    {{"calibration.greenSat", "Green Saturation", -100, 100, 0, 1, 13, 0, gradient("#7a7a7a", "#40b050")}, SETTINGS_FIELD(calibration.green_sat)},
    {{"calibration.blueHue", "Blue Hue", -100, 100, 0, 1, 13, 0, gradient("#30a0d0", "#8040d0")}, SETTINGS_FIELD(calibration.blue_hue)},
    {{"calibration.blueSat", "Blue Saturation", -100, 100, 0, 1, 13, 0, gradient("#7a7a7a", "#3a60e0")}, SETTINGS_FIELD(calibration.blue_sat)},
    {{"crop.angle", "Straighten", -45, 45, 0, 0.01, 11, 2, track(TrackStyle::Centred)}, SETTINGS_FIELD(crop.geometry.angle)},
}};

#undef SETTINGS_FIELD

// Copies the descriptions out at unchanged positions. ParamSpec::find depends on that when it
// turns a row number into an index of kParamSpecs.
constexpr std::array<ParamSpec, kParamCount> specs_of_rows() {
  std::array<ParamSpec, kParamCount> specs{};
  for (std::size_t i = 0; i < kParamCount; ++i) specs[i] = kRows[i].spec;
  return specs;
}

// Main keys grouped by length: the rows of keys of length n are kByLength[kLengthStart[n]] up
// to kByLength[kLengthStart[n + 1]], so a lookup compares the bytes of a few keys only.
constexpr std::size_t kMaxKeyLength = 32;

// by_length holds row numbers sorted by key length, and start says where each length begins.
// Entries are bytes, so the table cannot grow past 255 rows without a wider type. start has two
// more places than kMaxKeyLength: one because length 0 is counted, one for the end of the last
// group.
struct LengthIndex {
  std::array<std::uint8_t, kParamCount> by_length{};
  std::array<std::uint8_t, kMaxKeyLength + 2> start{};
};

// Fills the index with one pass over the rows for each length. The shortest key is "bw.red" with 6
// characters, so start[6] is 0 and start[7] is 1. Four keys have 7 characters, which makes
// start[8] equal to 5.
constexpr LengthIndex length_index() {
  LengthIndex index;
  std::size_t next = 0;
  for (std::size_t n = 0; n <= kMaxKeyLength; ++n) {
    // Set before the rows of this length are added, so a length no key has gets an empty range:
    // its start equals the next one.
    index.start[n] = static_cast<std::uint8_t>(next);
    for (std::size_t i = 0; i < kParamCount; ++i) {
      // Rows are visited in table order, so that order is kept within a group.
      if (kRows[i].spec.key.size() == n) index.by_length[next++] = static_cast<std::uint8_t>(i);
    }
  }
  // Closes the group of the longest allowed length, so that main_row can read start[n + 1] for n =
  // 32 as well.
  index.start[kMaxKeyLength + 1] = static_cast<std::uint8_t>(next);
  return index;
}

// Computed at compile time, so there is no set-up step and lookups work during static
// initialisation too.
constexpr LengthIndex kLengthIndex = length_index();
// A key longer than 32 characters would match no n in length_index and be left out, so the final
// count would fall short of kParamCount. The build stops here instead of the key being silently
// unknown at run time.
static_assert(kLengthIndex.start[kMaxKeyLength + 1] == kParamCount, "a main key is too long");

// The row of a main key, by exact comparison of the bytes.
const Row* main_row(std::string_view key) {
  // Has to come before the index is used: a 33-character key would read start[34], one past the
  // end.
  if (key.size() > kMaxKeyLength) return nullptr;
  const std::size_t end = kLengthIndex.start[key.size() + 1];
  // For "wb.tint", length 7, the range is 1 up to 5, holding wb.temp, wb.tint, bw.aqua and
  // bw.blue, and the second comparison matches. An empty key finds an empty range and gives null.
  for (std::size_t i = kLengthIndex.start[key.size()]; i < end; ++i) {
    const Row& row = kRows[kLengthIndex.by_length[i]];
    if (row.spec.key == key) return &row;
  }
  return nullptr;
}

// Maps the part of a key after the index, such as hueShift in "pointColor.0.hueShift", to the
// member. The names must agree with those in kListParamSpecs, because set_param needs both the
// description and the field. The pointer goes into p and is valid only while that element stays in
// place.
double* point_color_field(PointColor& p, std::string_view field) {
  if (field == "hueShift") return &p.hue_shift;
  if (field == "satShift") return &p.sat_shift;
  if (field == "lumShift") return &p.lum_shift;
  if (field == "variance") return &p.variance;
  if (field == "range") return &p.range;
  if (field == "hueRange") return &p.hue_range;
  if (field == "satRange") return &p.sat_range;
  if (field == "lumRange") return &p.lum_range;
  return nullptr;
}

// Counterpart for the redEye keys, with the same rule about matching names.
double* red_eye_field(RedEye& r, std::string_view field) {
  if (field == "darken") return &r.darken;
  if (field == "pupilSize") return &r.pupil_size;
  return nullptr;
}

// The one place where limits are applied to a slider value before it is written. For wb.temp,
// 60000 becomes 50000 and 100 becomes 2000.
double stored_value(const ParamSpec& spec, double value) {
  // Infinities go to the default as well, not to the nearer limit: an infinite wb.temp becomes
  // 6500. NaN must be caught here because std::max and std::min, called in this order, would hand
  // it through.
  if (!std::isfinite(value)) return spec.default_value;
  return std::min(std::max(value, spec.min), spec.max);
}

}  // namespace

// Descriptions without the accessors, for users outside this source. Index i here is row i of
// kRows.
const std::array<ParamSpec, kParamCount> kParamSpecs = specs_of_rows();

// Descriptions of values that exist once per list element. The keys have no index, so
// "pointColor.0.hueShift" and "pointColor.5.hueShift" share one entry. There is no accessor here;
// indexed_param finds the element. reset_section and clamp_params do not go through this table.
const std::array<ParamSpec, kListParamCount> kListParamSpecs{{
    {"pointColor.hueShift", "Hue", -100, 100, 0, 1, 14, 0, track(TrackStyle::HueWheel)},
    {"pointColor.satShift", "Saturation", -100, 100, 0, 1, 14, 0, gradient("#7a7a7a", "#e04a3a")},
    {"pointColor.lumShift", "Luminance", -100, 100, 0, 1, 14, 0, gradient("#202020", "#f0f0f0")},
    {"pointColor.variance", "Variance", -100, 100, 0, 1, 14, 0, track(TrackStyle::Centred)},
    {"pointColor.range", "Range", 0, 100, 50, 1, 14, 0, track(TrackStyle::Plain)},
    {"pointColor.hueRange", "Hue Range", 0, 100, 50, 1, 14, 0, track(TrackStyle::HueWheel)},
    {"pointColor.satRange", "Saturation Range", 0, 100, 50, 1, 14, 0, gradient("#7a7a7a", "#e04a3a")},
    {"pointColor.lumRange", "Luminance Range", 0, 100, 50, 1, 14, 0, gradient("#202020", "#f0f0f0")},
    {"redEye.pupilSize", "Pupil Size", 0, 100, 50, 1, 15, 0, track(TrackStyle::Plain)},
    {"redEye.darken", "Darken", 0, 100, 50, 1, 15, 0, gradient("#d0d0d0", "#101010")},
}};

// Splits "redEye.2.darken" into "redEye", 2 and "darken". The two strings are views into the key,
// so the key must outlive the result. Neither the name nor the field is checked here: the field is
// whatever follows the second dot, even if empty or with more dots in it.
std::optional<IndexedKey> split_indexed_key(std::string_view key) {
  const std::size_t first = key.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = key.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view digits = key.substr(first + 1, second - first - 1);
  // Two dots in a row, as in "redEye..darken", would otherwise be read as index 0.
  if (digits.empty()) return std::nullopt;
  std::uint64_t index = 0;
  for (char c : digits) {
    // Signs and spaces are refused, leading zeros are not: "007" is 7. This also turns away
    // main-style keys with two dots, such as "mixer.red.hue", whose middle part is a word.
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap to a small index that might
    // exist. 18446744073709551615 still passes; with 6 as its last digit the limit is one lower
    // and the key is refused.
    if (index > (UINT64_MAX - d) / 10) return std::nullopt;
    index = index * 10 + d;
  }
  return IndexedKey{key.substr(0, first), index, key.substr(second + 1)};
}

// Main keys are tried first, then list keys. A list key is recognised by name and field alone, so
// a description is returned even for an index the settings do not have. The result points into a
// table that lives as long as the program, or is null.
const ParamSpec* ParamSpec::find(std::string_view key) {
  // The distance from the first row is the row number, which is also the index in kParamSpecs.
  if (const Row* row = main_row(key)) return &kParamSpecs[static_cast<std::size_t>(row - kRows.data())];
  const auto split = split_indexed_key(key);
  if (!split) return nullptr;
  for (const ParamSpec& spec : kListParamSpecs) {
    const std::string_view k = spec.key;
    // Compares "name.field" in pieces, without joining them into a new string. For
    // "redEye.3.darken" the expected length is 6 + 1 + 6 = 13, that of "redEye.darken". With the
    // length fixed, the prefix, the dot and the suffix together cover each character.
    if (k.size() == split->name.size() + 1 + split->field.size() && k.starts_with(split->name) &&
        k[split->name.size()] == '.' && k.ends_with(split->field)) {
      return &spec;
    }
  }
  return nullptr;
}

// Finds the stored value for a list key. Null stands for three cases alike: the key has no index,
// the element does not exist, or the name or field is unknown. The pointer must not be kept across
// a change to the list's size.
double* DevelopSettings::indexed_param(DevelopSettings& s, std::string_view key) {
  const auto split = split_indexed_key(key);
  if (!split) return nullptr;
  if (split->name == "redEye") {
    // An index equal to the size is already outside; on an empty list each index fails.
    if (split->index >= s.red_eye.size()) return nullptr;
    return red_eye_field(s.red_eye[split->index], split->field);
  }
  if (split->name == "pointColor") {
    if (split->index >= s.point_colors.size()) return nullptr;
    return point_color_field(s.point_colors[split->index], split->field);
  }
  return nullptr;
}

// Returns the stored value as it is, without limiting it. An unknown key and a list index out of
// range both give none.
std::optional<double> DevelopSettings::get_param(const DevelopSettings& s, std::string_view key) {
  // The accessors only read here.
  auto& mutable_settings = const_cast<DevelopSettings&>(s);
  // The accessor returns a reference, but the value is copied into the result, so the caller
  // cannot write through it.
  if (const Row* row = main_row(key)) return row->field(mutable_settings);
  if (const double* field = indexed_param(mutable_settings, key)) return *field;
  return std::nullopt;
}

// True means that a value was stored, not that it was this one: setting light.exposure to 7 stores
// 5 and returns true. On false nothing has been changed.
bool DevelopSettings::set_param(DevelopSettings& s, std::string_view key, double value) {
  if (const Row* row = main_row(key)) {
    row->field(s) = stored_value(row->spec, value);
    return true;
  }
  // The limits for a list key come from kListParamSpecs and the storage from indexed_param, so
  // both lookups have to succeed before the write.
  const ParamSpec* spec = ParamSpec::find(key);
  if (spec == nullptr) return false;
  double* field = indexed_param(s, key);
  // Reached when the key is well known but its element is not there, such as "redEye.3.darken"
  // with two red-eye entries. No element is created.
  if (field == nullptr) return false;
  *field = stored_value(*spec, value);
  return true;
}

// Brings the main sliders into range by writing each value back through set_param, where
// stored_value limits it and replaces a non-finite one by the default. Values inside point colours
// and red-eye entries are not visited.
void DevelopSettings::clamp_params(DevelopSettings& s) {
  for (const ParamSpec& spec : kParamSpecs) {
    if (const auto value = get_param(s, spec.key)) set_param(s, spec.key, *value);
  }
}

// Works in two parts: sliders go back to their defaults through the table, then the switch resets
// state of the section that has no slider. A section number with no row and no case, such as 14 or
// 15, changes nothing.
void DevelopSettings::reset_section(DevelopSettings& s, std::uint8_t section) {
  // A row's section number decides, not its key: crop.angle is in section 11 and goes back to 0
  // together with the geometry sliders.
  for (const Row& row : kRows) {
    if (row.spec.section == section) row.field(s) = row.spec.default_value;
  }
  switch (section) {
    case 1:
      // The four drawn curves are not doubles, so no row can reach them.
      s.curve.master = {};
      s.curve.red = {};
      s.curve.green = {};
      s.curve.blue = {};
      break;
    case 2:
      // Goes with temp and tint, which the loop has just set to 6500 and 0.
      s.wb.mode = WbMode::AsShot;
      break;
    case 9:
      // Leaves the optional empty, which is a different state from false.
      s.enhance.denoise_on.reset();
      s.detail.nr_outliers = false;
      break;
    case 10:
      // Emptied like denoise_on above, not set to false.
      s.optics.ai_defringe_on.reset();
      break;
    case 12:
      // Replaces the whole record, including the amount that the loop wrote, so here the initial
      // values of Profile decide and not the default in the table.
      s.profile = Profile{};
      break;
    default:
      break;
  }
}

// A section counts as enabled unless its exact name is in the list, so an unknown or misspelt name
// is reported as enabled.
bool DevelopSettings::section_enabled(const DevelopSettings& s, std::string_view name) {
  return std::ranges::find(s.disabled_sections, name) == s.disabled_sections.end();
}

// Gives the settings as they act with the switched-off sections neutral. s itself is untouched, so
// its values are still there when a section is switched on again. Three names are handled here;
// other entries in the list have no effect in this function.
DerivedSettings DevelopSettings::without_disabled_sections(const DevelopSettings& s) {
  const bool light = !section_enabled(s, "light");
  const bool color = !section_enabled(s, "color");
  const bool detail = !section_enabled(s, "detail");
  // The common case returns before the full copy below is made.
  if (!light && !color && !detail) return DerivedSettings(s);
  DevelopSettings copy = s;
  if (light) {
    // Section 0 also holds the hdr sliders, so switching off light puts those back as well, for
    // example hdr.maxEv to 3.
    reset_section(copy, 0);
    reset_section(copy, 1);
  }
  if (color) {
    // One name covers several slider sections: white balance and colour, mixer, black and white,
    // grading and point colours.
    for (std::uint8_t section : {2, 3, 4, 5, 14}) reset_section(copy, section);
    // Needed in addition to section 14 in the loop: no row of kRows has that number, so
    // reset_section leaves the list alone.
    copy.point_colors = {};
  }
  // Section 9 also holds enhance.denoise, so this switches off denoising along with sharpening and
  // noise reduction.
  if (detail) reset_section(copy, 9);
  return DerivedSettings(std::move(copy));
}

// Adds the SDR sliders onto the ordinary ones they correspond to and switches hdr off in the
// result. Blacks has no SDR slider and stays as it is.
DerivedSettings DevelopSettings::fold_sdr_sliders(const DevelopSettings& s) {
  if (!s.hdr.enabled) return DerivedSettings(s);
  DevelopSettings copy = s;
  // Also keeps the sums from being applied twice: passing the result in again returns at the test
  // above, although the SDR values are still in the copy.
  copy.hdr.enabled = false;
  const Hdr& h = s.hdr;
  Light& l = copy.light;
  // Brightness runs from -100 to 100 and exposure from -5 to 5, hence the division: a brightness
  // of 50 adds 0.5. From an exposure of 4.8 that would be 5.3, which is held at 5, the limit of
  // the slider.
  l.exposure = std::clamp(l.exposure + h.sdr_brightness / 100, -5.0, 5.0);
  // This and the following sliders share one scale with their SDR partners and are added directly:
  // 80 + 40 is held at 100. The bounds repeat those in kRows and need changing with them.
  l.contrast = std::clamp(l.contrast + h.sdr_contrast, -100.0, 100.0);
  l.highlights = std::clamp(l.highlights + h.sdr_highlights, -100.0, 100.0);
  l.shadows = std::clamp(l.shadows + h.sdr_shadows, -100.0, 100.0);
  l.whites = std::clamp(l.whites + h.sdr_whites, -100.0, 100.0);
  // Clarity is stored under effects and not under light, so it is reached through the copy.
  copy.effects.clarity = std::clamp(copy.effects.clarity + h.sdr_clarity, -100.0, 100.0);
  return DerivedSettings(std::move(copy));
}

}  // namespace sandrel_develop
