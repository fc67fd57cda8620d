// Local adjustment masks of the develop settings: masks with their components and shapes, the
// local adjustments applied through a mask's coverage, brush strokes and segmentation masks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

  // One stroke: an object or an array of the eight fields, all optional.
  static json_read::Result<BrushStroke> deserialize_value(const json_read::Json& value);
  // The same documents met inside a mask shape, where a null is described as a unit value.
  static json_read::Result<BrushStroke> deserialize_content(const json_read::Json& value);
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

namespace shape {

// A shape from a component's "shape": an object whose "kind" (anywhere in it) names the variant
// and whose other members are the variant's, or an array of the tag and the members in order.
json_read::Result<MaskShape> deserialize(const json_read::Json& value);
// The index of the variant a tag names.
json_read::Result<std::size_t> read_kind(const json_read::Json& value);
// A colour range's "samples": at most 64 colours are read, the rest passed over unread.
json_read::Result<std::vector<OkLab>> read_oklab_samples(const json_read::Json& value);
// An object's or prompt's "detail": at most 4 segmentations are read, the rest passed over.
json_read::Result<std::vector<SegMask>> read_segmentation_list(const json_read::Json& value);

}  // namespace shape

struct MaskComponent {
  std::optional<std::string> name;
  MaskOp op = MaskOp::Add;
  bool invert = false;
  MaskShape shape;  // required in a document

  // The components of one mask: an array of objects or arrays name, op, invert, shape.
  static json_read::Result<std::vector<MaskComponent>> deserialize_list(const json_read::Json& value);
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
  static json_read::Result<LocalAdjustments> deserialize_value(const json_read::Json& value);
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

  // One mask: an object or an array of the eight fields, none required.
  static json_read::Result<Mask> deserialize_value(const json_read::Json& value);
  friend bool operator==(const Mask&, const Mask&) = default;
};

// The operation of its name, or the unknown-variant error.
json_read::Result<MaskOp> deserialize_mask_op(std::string_view name);

// Readers into a field, found by the generic record and list readers.
std::optional<std::string> read_into(const json_read::Json& value, MaskOp& out);
std::optional<std::string> read_into(const json_read::Json& value, MaskComponent& out);
std::optional<std::string> read_into(const json_read::Json& value, std::vector<MaskComponent>& out);
std::optional<std::string> read_into(const json_read::Json& value, LocalAdjustments& out);
std::optional<std::string> read_into(const json_read::Json& value, Mask& out);
std::optional<std::string> read_into(const json_read::Json& value, std::vector<Mask>& out);
std::optional<std::string> read_into(const json_read::Json& value, BrushStroke& out);
std::optional<std::string> read_into(const json_read::Json& value, std::vector<BrushStroke>& out);

}  // namespace sandrel_develop
