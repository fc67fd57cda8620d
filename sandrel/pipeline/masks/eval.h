// Local-adjustment masks turned into alpha planes of the render's output size: each component
// shape evaluated over the output pixels (gradients, luminance and colour ranges, brush strokes,
// segmentation and its built-in estimates), the components combined, refined along image edges,
// inverted and scaled by the mask's amount.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sandrel/develop/masks.h"
#include "sandrel/pipeline/geometry/frame.h"
#include "sandrel/pipeline/masks/seg_planes.h"
#include "sandrel/raster/image.h"

namespace sandrel_pipeline::masks {

using sandrel_raster::Plane32f;
using sandrel_raster::Rgb32f;

// What every evaluation reads: the frame, the output size, the working image (linear Rec.2020,
// before the global exposure), its log-luminance plane, the global exposure in EV and the
// photo's segmentation when it has one.
struct EvalInput {
  const geometry::Frame& frame;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  const Rgb32f& image;
  const Plane32f& log_l;
  double ev = 0.0;
  const SegPlanes* seg = nullptr;
};

// One brush stroke in output pixels.
struct PreparedStroke {
  std::vector<geometry::Point> dabs;
  std::vector<float> pressure;  // one per dab, or empty
  double radius = 0.5;
  double hard = 0.0;
  float flow = 0.0f;
  float density = 0.0f;
  bool erase = false;
  bool auto_mask = false;
};

// The dabs a component may lay in total, and one stretch between two points.
inline constexpr std::size_t kComponentDabs = 2'000'000;
inline constexpr std::size_t kSegmentDabs = 1'000'000;

// Adds the dabs that reach `point` from `previous` at a quarter of the radius apart (at least
// half a pixel), the point itself last, while fewer than `budget` were emitted. Returns whether
// the point was kept; a kept point becomes `previous`.
bool push_dabs(std::vector<geometry::Point>& dabs, std::size_t& emitted,
               std::optional<geometry::Point>& previous, geometry::Point point, double radius,
               std::size_t budget);

// The stroke mapped to output pixels, with at most `budget` dabs.
PreparedStroke prepare_stroke(const sandrel_develop::BrushStroke& stroke, const geometry::Frame& frame,
                              std::uint64_t width, std::uint64_t height, std::size_t budget);

// rgb / max(Rec.2020 luminance, 1e-6).
std::array<float, 3> chromaticity(std::array<float, 3> rgb);
// How alike a pixel is to the reference in log luminance and chromaticity, 1 alike .. 0 not.
float auto_similarity(float l, std::array<float, 3> ch, float l_ref, std::array<float, 3> ch_ref);

// The cross guided filter of `input` guided by `guide` at Gaussian radius `radius`; the planes
// must have the same size (std::invalid_argument "zip_map: size mismatch" otherwise).
Plane32f guided_cross(const Plane32f& guide, const Plane32f& input, float radius, float eps);

// The built-in subject estimate: an ellipse a little below the middle of the photo.
void subject_prior(const geometry::Frame& frame, std::uint64_t width, std::uint64_t height,
                   Plane32f& out);

// The plane of an object or prompt raster: logits of the main grid and the detail grids times
// `edge_gain`, refined along the guide's edges when a grid cell covers a pixel or more, then the
// logistic.
void eval_component(const std::optional<sandrel_develop::SegMask>& seg,
                    std::span<const sandrel_develop::SegMask> detail, float edge_gain,
                    const geometry::Frame& frame, std::uint64_t width, std::uint64_t height,
                    const Plane32f& log_l, Plane32f& out);

// One component shape's plane.
Plane32f eval_mask(const sandrel_develop::MaskShape& shape, const EvalInput& in);

// One mask's alpha plane (not clamped: amounts beyond 0..100 go beyond 0..1).
Plane32f render_planes(const sandrel_develop::Mask& mask, const EvalInput& in);

struct PreparedMask {
  Plane32f plane;
  sandrel_develop::LocalAdjustments adjust;
  std::uint32_t id = 0;
};

// The plane of every visible mask with at least one component, in settings order.
std::vector<PreparedMask> prepare_masks(std::span<const sandrel_develop::Mask> masks,
                                        const EvalInput& in);

}  // namespace sandrel_pipeline::masks
