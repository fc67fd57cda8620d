// Local adjustment masks of the develop settings: masks with their components and shapes, the
// local adjustments applied through a mask's coverage, brush strokes and segmentation masks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sandrel/develop/geometry.h"
#include "sandrel/develop/segmask.h"

namespace sandrel_develop {

// How a component's coverage v joins the coverage a of the components before it.
enum class MaskOp : std::uint8_t {
  Add = 0,        // max(a, v)
  Subtract = 1,   // a * (1 - v)
  Intersect = 2,  // a * v
};

// One brush stroke; sizes relative to the photo, the rest in percent; pressure 0..1 per point.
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

// An OkLab colour: L, a, b.
using OkLab = std::array<double, 3>;

namespace shape {

struct Brush {
  std::vector<BrushStroke> strokes;
  friend bool operator==(const Brush&, const Brush&) = default;
};
struct Linear {
  Point start;
  Point end;
  friend bool operator==(const Linear&, const Linear&) = default;
};
struct Radial {
  Point center;
  double rx = 0.0;
  double ry = 0.0;
  double angle = 0.0;
  double feather = 0.0;
  bool invert = false;
  friend bool operator==(const Radial&, const Radial&) = default;
};
struct ColorRange {
  std::vector<OkLab> samples;  // at most 64 are kept when read
  double refine = 0.0;
  friend bool operator==(const ColorRange&, const ColorRange&) = default;
};
struct LuminanceRange {
  double lo = 0.0;
  double hi = 0.0;
  double lo_feather = 0.0;
  double hi_feather = 0.0;
  friend bool operator==(const LuminanceRange&, const LuminanceRange&) = default;
};
struct DepthRange {
  double lo = 0.0;
  double hi = 0.0;
  double feather = 0.0;
  friend bool operator==(const DepthRange&, const DepthRange&) = default;
};
struct Subject {
  friend bool operator==(const Subject&, const Subject&) = default;
};
struct Sky {
  friend bool operator==(const Sky&, const Sky&) = default;
};
struct Background {
  friend bool operator==(const Background&, const Background&) = default;
};
struct Object {
  std::vector<Point> hint;
  std::vector<Point> exclude;
  std::optional<SegMask> seg;
  std::vector<SegMask> detail;  // at most 4 are kept when read
  double edge = 0.0;
  friend bool operator==(const Object&, const Object&) = default;
};
struct Prompt {
  std::string text;
  std::optional<SegMask> seg;
  std::vector<SegMask> detail;  // at most 4 are kept when read
  double edge = 0.0;
  friend bool operator==(const Prompt&, const Prompt&) = default;
};
struct People {
  std::uint32_t person = 0;
  std::vector<std::string> parts;
  friend bool operator==(const People&, const People&) = default;
};
struct Landscape {
  std::string class_name;  // JSON key "class"
  friend bool operator==(const Landscape&, const Landscape&) = default;
};

}  // namespace shape

// What one mask component selects; the alternatives in the order of their kind names "brush",
// "linear", "radial", "colorRange", "luminanceRange", "depthRange", "subject", "sky",
// "background", "object", "prompt", "people", "landscape".
using MaskShape = std::variant<shape::Brush, shape::Linear, shape::Radial, shape::ColorRange,
                               shape::LuminanceRange, shape::DepthRange, shape::Subject, shape::Sky,
                               shape::Background, shape::Object, shape::Prompt, shape::People,
                               shape::Landscape>;

struct MaskComponent {
  std::optional<std::string> name;
  MaskOp op = MaskOp::Add;
  bool invert = false;
  MaskShape shape;  // required in a document
  friend bool operator==(const MaskComponent&, const MaskComponent&) = default;
};

// The adjustments a mask applies through its coverage. Exposure is in stops; rows temp to
// defringe and color_sat are percent; amount scales the final coverage, in percent.
struct LocalAdjustments {
  double temp = 0.0;
  double tint = 0.0;
  double exposure = 0.0;
  double contrast = 0.0;
  double highlights = 0.0;
  double shadows = 0.0;
  double whites = 0.0;
  double blacks = 0.0;
  double texture = 0.0;
  double clarity = 0.0;
  double dehaze = 0.0;
  double hue = 0.0;
  double saturation = 0.0;
  double sharpness = 0.0;
  double noise = 0.0;
  double moire = 0.0;
  double defringe = 0.0;
  double lens_blur = 0.0;
  bool lens_blur_off = false;
  bool lens_blur_outside = false;
  double lens_blur_boost = 0.0;
  double lens_blur_transition = 0.0;
  double color_hue = 0.0;
  double color_sat = 0.0;
  double amount = 100.0;
  friend bool operator==(const LocalAdjustments&, const LocalAdjustments&) = default;
};

struct Mask {
  std::uint32_t id = 0;
  std::string name = "Mask 1";
  bool visible = true;
  bool invert = false;
  std::vector<MaskComponent> components;
  LocalAdjustments adjust;
  double refine = 0.0;
  bool on_photo = false;
  friend bool operator==(const Mask&, const Mask&) = default;
};

}  // namespace sandrel_develop
