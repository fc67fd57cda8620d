// The image kernels' own settings record: the same sections, fields and defaults as the develop
// settings record the program stores, read by this library's tone, colour, white-balance,
// profile-look and noise builders. The develop pipelines fill one from the stored record before
// they call the kernels; this library neither reads nor writes JSON. Differences from the stored
// record: the optics section has no AI defringe fields, the default process version is 8, and a
// mask keeps only what the kernels read (visibility, how many components it has and nine of its
// local adjustments).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovira_develop {

// A position or offset in coordinates normalised to the oriented, uncropped photo.
struct Point {
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
  double x0 = 0.0;
  double y0 = 0.0;
  double x1 = 1.0;
  double y1 = 1.0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

enum class Treatment : std::uint8_t { Color = 0, Bw = 1 };

enum class WbMode : std::uint8_t {
  AsShot = 0,
  Auto = 1,
  Daylight = 2,
  Cloudy = 3,
  Shade = 4,
  Tungsten = 5,
  Fluorescent = 6,
  Flash = 7,
  Custom = 8,
};

// Legacy: temperature and tint of a camera raw read relative to its as-shot white; kelvin:
// absolute.
enum class WbModel : std::uint8_t { Legacy = 0, Kelvin = 1 };

enum class Orientation : std::uint8_t {
  Normal = 0,
  FlipH = 1,
  Rotate180 = 2,
  FlipV = 3,
  Transpose = 4,
  Rotate90 = 5,
  Transverse = 6,
  Rotate270 = 7,
};

enum class UprightMode : std::uint8_t { Off = 0, Auto = 1, Guided = 2, Level = 3, Vertical = 4, Full = 5 };
enum class VignetteStyle : std::uint8_t { HighlightPriority = 0, ColorPriority = 1, PaintOverlay = 2 };
enum class SpotMode : std::uint8_t { Remove = 0, Heal = 1, Clone = 2, Fill = 3 };
enum class FocusShape : std::uint8_t { Round = 0, Wide = 1, Tall = 2, Auto = 3 };

struct Profile {
  std::string id = "sd.color";
  double amount = 100.0;
  bool camera_local_tone = false;
  friend bool operator==(const Profile&, const Profile&) = default;
};

struct WhiteBalance {
  WbMode mode = WbMode::AsShot;
  double temp = 6500.0;
  double tint = 0.0;
  WbModel scale = WbModel::Legacy;
  friend bool operator==(const WhiteBalance&, const WhiteBalance&) = default;
};

struct Light {
  double exposure = 0.0;
  double contrast = 0.0;
  double highlights = 0.0;
  double shadows = 0.0;
  double whites = 0.0;
  double blacks = 0.0;
  friend bool operator==(const Light&, const Light&) = default;
};

struct Hdr {
  bool enabled = false;
  double max_ev = 3.0;
  double sdr_brightness = 0.0;
  double sdr_contrast = 0.0;
  double sdr_highlights = 0.0;
  double sdr_shadows = 0.0;
  double sdr_whites = 0.0;
  double sdr_clarity = 0.0;
  friend bool operator==(const Hdr&, const Hdr&) = default;
};

struct ToneCurve {
  double highlights = 0.0;
  double lights = 0.0;
  double darks = 0.0;
  double shadows = 0.0;
  double split_shadows = 25.0;
  double split_mid = 50.0;
  double split_highlights = 75.0;
  std::vector<Point> master;
  std::vector<Point> red;
  std::vector<Point> green;
  std::vector<Point> blue;
  double refine_saturation = 100.0;
  friend bool operator==(const ToneCurve&, const ToneCurve&) = default;
};

struct ColorAdj {
  double vibrance = 0.0;
  double saturation = 0.0;
  friend bool operator==(const ColorAdj&, const ColorAdj&) = default;
};

struct Hsl {
  double hue = 0.0;
  double sat = 0.0;
  double lum = 0.0;
  friend bool operator==(const Hsl&, const Hsl&) = default;
};

// Bands in the order red, orange, yellow, green, aqua, blue, purple, magenta.
struct Mixer {
  Hsl red, orange, yellow, green, aqua, blue, purple, magenta;

  // The eight bands in their order.
  std::array<const Hsl*, 8> bands() const {
    return {&red, &orange, &yellow, &green, &aqua, &blue, &purple, &magenta};
  }
  // True when every number of the block is exactly 0.
  bool is_zero() const;
  friend bool operator==(const Mixer&, const Mixer&) = default;
};

struct PointColor {
  double lum = 0.5;
  double chroma = 0.1;
  double hue = 0.0;
  double hue_shift = 0.0;
  double sat_shift = 0.0;
  double lum_shift = 0.0;
  double variance = 0.0;
  double range = 50.0;
  double hue_range = 50.0;
  double sat_range = 50.0;
  double lum_range = 50.0;
  friend bool operator==(const PointColor&, const PointColor&) = default;
};

struct BwMix {
  double red = 0.0;
  double orange = 0.0;
  double yellow = 0.0;
  double green = 0.0;
  double aqua = 0.0;
  double blue = 0.0;
  double purple = 0.0;
  double magenta = 0.0;

  std::array<double, 8> values() const {
    return {red, orange, yellow, green, aqua, blue, purple, magenta};
  }
  friend bool operator==(const BwMix&, const BwMix&) = default;
};

struct Wheel {
  double hue = 0.0;
  double sat = 0.0;
  double lum = 0.0;
  friend bool operator==(const Wheel&, const Wheel&) = default;
};

struct ColorGrading {
  Wheel shadows, midtones, highlights, global;
  double blending = 50.0;
  double balance = 0.0;
  friend bool operator==(const ColorGrading&, const ColorGrading&) = default;
};

struct Effects {
  double texture = 0.0;
  double clarity = 0.0;
  double dehaze = 0.0;
  friend bool operator==(const Effects&, const Effects&) = default;
};

struct Vignette {
  double amount = 0.0;
  double midpoint = 50.0;
  double roundness = 0.0;
  double feather = 50.0;
  double highlights = 0.0;
  VignetteStyle style = VignetteStyle::HighlightPriority;
  friend bool operator==(const Vignette&, const Vignette&) = default;
};

struct Grain {
  double amount = 0.0;
  double size = 25.0;
  double roughness = 50.0;
  std::uint32_t seed = 0;
  friend bool operator==(const Grain&, const Grain&) = default;
};

struct Detail {
  double sharpen_amount = 0.0;
  double sharpen_radius = 1.0;
  double sharpen_detail = 25.0;
  double sharpen_masking = 0.0;
  double nr_luminance = 0.0;
  double nr_detail = 50.0;
  double nr_contrast = 0.0;
  double nr_color = 0.0;
  double nr_color_detail = 50.0;
  double nr_color_smoothness = 50.0;
  bool nr_outliers = false;
  friend bool operator==(const Detail&, const Detail&) = default;
};

struct Optics {
  bool remove_ca = false;
  bool lens_profile = false;
  double profile_distortion = 100.0;
  double profile_vignetting = 100.0;
  double defringe_purple_amount = 0.0;
  double defringe_purple_hue_lo = 30.0;
  double defringe_purple_hue_hi = 70.0;
  double defringe_green_amount = 0.0;
  double defringe_green_hue_lo = 40.0;
  double defringe_green_hue_hi = 60.0;
  double distortion = 0.0;
  double vignetting = 0.0;
  double vignetting_midpoint = 50.0;
  double ca_red = 0.0;
  double ca_blue = 0.0;
  friend bool operator==(const Optics&, const Optics&) = default;
};

struct Geometry {
  UprightMode upright = UprightMode::Off;
  std::vector<std::pair<Point, Point>> guides;
  std::optional<std::array<double, 9>> upright_transform;
  double vertical = 0.0;
  double horizontal = 0.0;
  double rotate = 0.0;
  double aspect = 0.0;
  double scale = 100.0;
  double offset_x = 0.0;
  double offset_y = 0.0;
  bool constrain_crop = false;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

struct CropGeometry {
  Rect rect;
  double angle = 0.0;
  friend bool operator==(const CropGeometry&, const CropGeometry&) = default;
};

struct Crop {
  CropGeometry geometry;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> aspect;
  bool flip_h = false;
  bool flip_v = false;
  friend bool operator==(const Crop&, const Crop&) = default;
};

// The local adjustments of a mask that the kernels read (the layer plan), percent.
struct MaskAdjust {
  double highlights = 0.0;
  double shadows = 0.0;
  double texture = 0.0;
  double clarity = 0.0;
  double dehaze = 0.0;
  double sharpness = 0.0;
  double noise = 0.0;
  double moire = 0.0;
  double defringe = 0.0;
  friend bool operator==(const MaskAdjust&, const MaskAdjust&) = default;
};

struct Mask {
  bool visible = true;
  std::size_t components = 0;
  MaskAdjust adjust;
  friend bool operator==(const Mask&, const Mask&) = default;
};

struct Spot {
  SpotMode mode = SpotMode::Remove;
  std::vector<Point> points;
  double size = 0.02;
  double feather = 50.0;
  double opacity = 100.0;
  std::optional<Point> source_offset;
  friend bool operator==(const Spot&, const Spot&) = default;
};

struct RedEye {
  Point center;
  double rx = 0.0;
  double ry = 0.0;
  double pupil_size = 0.0;
  double darken = 0.0;
  bool pet = false;
  std::optional<Point> catchlight;
  friend bool operator==(const RedEye&, const RedEye&) = default;
};

struct BrushStroke {
  std::vector<Point> points;
  double size = 0.03;
  double feather = 50.0;
  double flow = 100.0;
  double density = 100.0;
  bool erase = false;
  bool auto_mask = false;
  std::vector<float> pressure;
  friend bool operator==(const BrushStroke&, const BrushStroke&) = default;
};

struct FocusArea {
  Point center;
  double rx = 0.0;
  double ry = 0.0;
  friend bool operator==(const FocusArea&, const FocusArea&) = default;
};

struct LensBlur {
  bool enabled = false;
  double amount = 0.0;
  double focal_distance = 0.0;
  double focal_range = 0.0;
  double boost = 0.0;
  std::optional<std::uint32_t> focus_mask;
  std::vector<BrushStroke> focus_strokes;
  std::vector<BrushStroke> blur_strokes;
  double transition = 50.0;
  FocusShape shape = FocusShape::Auto;
  std::optional<FocusArea> area;
  friend bool operator==(const LensBlur&, const LensBlur&) = default;
};

struct Enhance {
  double denoise = 0.0;
  std::optional<bool> denoise_on;
  bool raw_details = false;
  bool super_resolution = false;
  friend bool operator==(const Enhance&, const Enhance&) = default;
};

// Seven sliders, -100..100.
struct Calibration {
  double shadows_tint = 0.0;
  double red_hue = 0.0;
  double red_sat = 0.0;
  double green_hue = 0.0;
  double green_sat = 0.0;
  double blue_hue = 0.0;
  double blue_sat = 0.0;

  // The calibration matrix of linear working RGB (nine floats in row order), or none when the
  // six hue and saturation sliders are all 0 or the shifted primaries cannot be inverted. The
  // shadows tint is not part of it.
  std::optional<std::array<float, 9>> matrix() const;
  friend bool operator==(const Calibration&, const Calibration&) = default;
};

struct KernelSettings {
  std::uint32_t version = 1;
  std::uint32_t process = 8;
  Profile profile;
  Treatment treatment = Treatment::Color;
  WhiteBalance wb;
  Light light;
  Hdr hdr;
  ToneCurve curve;
  ColorAdj color;
  Mixer mixer;
  std::vector<PointColor> point_colors;
  BwMix bw_mix;
  ColorGrading grading;
  Effects effects;
  Vignette vignette;
  Grain grain;
  Detail detail;
  Optics optics;
  Geometry geometry;
  Crop crop;
  Orientation orientation = Orientation::Normal;
  std::vector<Mask> masks;
  std::vector<Spot> spots;
  std::vector<RedEye> red_eye;
  LensBlur lens_blur;
  Enhance enhance;
  Calibration calibration;
  std::vector<std::string> disabled_sections;

  // Every section at its defaults (the same as a value-initialised record).
  static KernelSettings defaults() { return KernelSettings{}; }
  friend bool operator==(const KernelSettings&, const KernelSettings&) = default;
};

}  // namespace tovira_develop
