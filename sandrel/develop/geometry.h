// Geometry and finish sections of the develop settings: positions, the crop, the perspective
// correction, the orientation, effects, vignette, grain, detail, optics and enhance; and the crop,
// matrix and interval arithmetic that the render geometry calls.
//
// Positions are normalised coordinates of the oriented, uncropped photo: x from 0 at the left to
// 1 at the right, y from 0 at the top to 1 at the bottom. Angles are in degrees.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sandrel/develop/json_read.h"

namespace sandrel_develop {

// A position or an offset.
struct Point {
  double x = 0.0;
  double y = 0.0;
  // Both keys required; the array form holds exactly two numbers.
  static json_read::Result<Point> deserialize_value(const json_read::Json& value);
  friend bool operator==(const Point&, const Point&) = default;
};

// An axis-aligned rectangle; well formed when x0 <= x1 and y0 <= y1.
struct Rect {
  double x0 = 0.0;
  double y0 = 0.0;
  double x1 = 1.0;
  double y1 = 1.0;
  // All four keys required; the array form holds exactly four numbers.
  static json_read::Result<Rect> deserialize_value(const json_read::Json& value);
  friend bool operator==(const Rect&, const Rect&) = default;
};

// 2x3 affine map (m0..m5): output (u, v) -> photo (m0*u + m2*v + m4, m1*u + m3*v + m5).
using Affine = std::array<double, 6>;

// The crop rectangle in the straightened frame and the straighten angle.
struct CropGeometry {
  Rect rect;
  double angle = 0.0;

  // The map from output pixels to photo pixels of an already fitted crop; photo and output
  // sizes in pixels. The angle is used as it stands.
  static Affine affine(const CropGeometry& g, double photo_width, double photo_height,
                       double output_width, double output_height);
  // The angle clamped to -45..45 (0 when not finite) and the rectangle kept within the bounding
  // box of the straightened photo, or the full frame when nothing usable remains.
  static CropGeometry fitted(const CropGeometry& g, double photo_width, double photo_height);

  // Both keys required; the array form holds a rectangle and an angle.
  static json_read::Result<CropGeometry> deserialize_value(const json_read::Json& value);

  friend bool operator==(const CropGeometry&, const CropGeometry&) = default;
};

// The eight EXIF orientations 1..8 in order; the last four swap width and height.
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

// A guide: a line segment between two points.
using Guide = std::pair<Point, Point>;

// Perspective correction and the manual transform sliders.
struct Geometry {
  UprightMode upright = UprightMode::Off;
  std::vector<Guide> guides;
  // 3x3, row by row; absent unless an analysis filled it.
  std::optional<std::array<double, 9>> upright_transform;
  double vertical = 0.0;
  double horizontal = 0.0;
  double rotate = 0.0;
  double aspect = 0.0;
  double scale = 100.0;
  double offset_x = 0.0;
  double offset_y = 0.0;
  bool constrain_crop = false;
  static json_read::Result<Geometry> deserialize_value(const json_read::Json& value);
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

struct Crop {
  CropGeometry geometry;
  // Width and height of the aspect ratio.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> aspect;
  bool flip_h = false;
  bool flip_v = false;
  static json_read::Result<Crop> deserialize_value(const json_read::Json& value);
  friend bool operator==(const Crop&, const Crop&) = default;
};

struct Effects {
  double texture = 0.0;
  double clarity = 0.0;
  double dehaze = 0.0;
  static json_read::Result<Effects> deserialize_value(const json_read::Json& value);
  friend bool operator==(const Effects&, const Effects&) = default;
};

// The vignette applied after the crop.
struct Vignette {
  double amount = 0.0;
  double midpoint = 50.0;
  double roundness = 0.0;
  double feather = 50.0;
  double highlights = 0.0;
  VignetteStyle style = VignetteStyle::HighlightPriority;
  static json_read::Result<Vignette> deserialize_value(const json_read::Json& value);
  friend bool operator==(const Vignette&, const Vignette&) = default;
};

struct Grain {
  double amount = 0.0;
  double size = 25.0;
  double roughness = 50.0;
  std::uint32_t seed = 0;
  static json_read::Result<Grain> deserialize_value(const json_read::Json& value);
  friend bool operator==(const Grain&, const Grain&) = default;
};

// Sharpening and noise reduction.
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
  static json_read::Result<Detail> deserialize_value(const json_read::Json& value);
  friend bool operator==(const Detail&, const Detail&) = default;
};

// Lens profile, manual distortion and vignetting, fringe and chromatic aberration removal.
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
  double ai_defringe = 0.0;
  std::optional<bool> ai_defringe_on;
  static json_read::Result<Optics> deserialize_value(const json_read::Json& value);
  friend bool operator==(const Optics&, const Optics&) = default;
};

struct Enhance {
  double denoise = 0.0;
  std::optional<bool> denoise_on;
  bool raw_details = false;
  bool super_resolution = false;
  static json_read::Result<Enhance> deserialize_value(const json_read::Json& value);
  friend bool operator==(const Enhance&, const Enhance&) = default;
};

// Enumeration values from their JSON names, or the unknown-variant error.
json_read::Result<Orientation> deserialize_orientation(std::string_view name);
json_read::Result<UprightMode> deserialize_upright_mode(std::string_view name);
json_read::Result<VignetteStyle> deserialize_vignette_style(std::string_view name);

// Readers into a field, found by the generic record and list readers.
std::optional<std::string> read_into(const json_read::Json& value, Point& out);
std::optional<std::string> read_into(const json_read::Json& value, std::vector<Point>& out);
std::optional<std::string> read_into(const json_read::Json& value, Rect& out);
std::optional<std::string> read_into(const json_read::Json& value, CropGeometry& out);
std::optional<std::string> read_into(const json_read::Json& value, Orientation& out);
std::optional<std::string> read_into(const json_read::Json& value, UprightMode& out);
std::optional<std::string> read_into(const json_read::Json& value, VignetteStyle& out);

// Inverse of a 3x3 matrix given row by row, or none when it is singular, badly scaled or the
// result is not finite.
std::optional<std::array<double, 9>> mat3_inverse(const std::array<double, 9>& m);

// The interval (lo, hi) times or divided by k, rounded outward by one unit in the last place;
// (NaN, NaN) when no finite, ordered interval results.
std::pair<double, double> interval_mul(double lo, double hi, double k);
std::pair<double, double> interval_div(double lo, double hi, double k);

}  // namespace sandrel_develop
