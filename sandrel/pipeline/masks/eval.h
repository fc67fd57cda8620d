// Local-adjustment masks turned into alpha planes of the render's output size: each component
// shape evaluated over the output pixels (gradients, luminance and colour ranges, brush strokes,
// segmentation and its built-in estimates), the components combined, refined along image edges,
// inverted and scaled by the mask's amount.
#pragma once

#include <cstdint>
#include <memory>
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

struct GradientRows;

// Pixels begin .. end - 1 of a row, which all hold `value`.
struct UniformRun {
  std::uint32_t begin = 0, end = 0;
  float value = 0.0f;
};

// One mask's alpha as the finish reads it, row by row: a plane kept only over the rows where
// some value is above 0 (the others add nothing), or, for a mask made of linear and radial
// gradients alone, those gradients folded again for each row asked for, so that no plane is held.
class MaskAlpha {
 public:
  MaskAlpha() = default;
  // The whole plane, its first row at row 0.
  MaskAlpha(Plane32f plane);  // NOLINT(google-explicit-constructor): a plane is a mask's alpha
  MaskAlpha(Plane32f rows, std::uint64_t first_row);
  explicit MaskAlpha(std::shared_ptr<const GradientRows> rows);

  // What a thread needs to fold gradient rows; one per thread.
  struct Scratch {
    std::vector<geometry::Point> pos;
    std::vector<float> values, row;
    std::vector<UniformRun> uniform;
    // The row whose photo positions `pos` holds over [from, to), and the plain affine map they
    // came through: the masks of one render read each row's positions once.
    struct Placed {
      bool valid = false;
      std::uint64_t y = 0;
      std::size_t from = 0, to = 0, width = 0;
      geometry::Affine to_unit{};
      double ow = 0.0, oh = 0.0, longer = 0.0;
    } placed;
  };
  // The `width` values of row y: the plane's row, or the row folded into `scratch`; null when
  // every value of the row is at or below 0.
  const float* row(std::uint64_t y, std::uint64_t width, Scratch& scratch) const;
  // The same row with the stretches that hold one value each given as `scratch.uniform` (in
  // order, apart), whose pixels the returned values leave unwritten: the finish then takes such
  // a stretch once. A plane's row has none.
  const float* row_runs(std::uint64_t y, std::uint64_t width, Scratch& scratch) const;
  // The value at index i of a width-wide frame; a plane too short for it throws
  // std::out_of_range, as a plane's `at` does.
  float at(std::size_t i, std::uint64_t width) const;
  // Whether every row of a width x height frame can be read without a bounds check.
  bool covers(std::uint64_t width, std::uint64_t height) const;
  bool folded() const { return rows_ != nullptr; }
  const Plane32f& plane() const { return plane_; }
  std::uint64_t first_row() const { return first_row_; }

 private:
  Plane32f plane_;
  std::uint64_t first_row_ = 0;
  std::shared_ptr<const GradientRows> rows_;
};

struct PreparedMask {
  MaskAlpha alpha;
  sandrel_develop::LocalAdjustments adjust;
  std::uint32_t id = 0;
};

// Every visible mask with at least one component, in settings order, while the masks drawn so
// far stay within the work bound of masks/cost.h (the others are left out, in order): the
// gradient masks as folded rows, the others as their planes cut to the rows above 0.
std::vector<PreparedMask> prepare_masks(std::span<const sandrel_develop::Mask> masks,
                                        const EvalInput& in);

}  // namespace sandrel_pipeline::masks
