// Pipelines: the one form in which this library expresses a colour conversion. A pipeline is an
// ordered list of stages (curves, inverse curves, matrices, lookup tables and the fixed PCS
// conversions) that turns one pixel of 1 to 16 values into 1 to 16 values. Profiles become
// stage lists, transforms join two lists, and the optimizer removes what cancels out before a
// transform is precomputed. Evaluation uses a fixed 16-value buffer and allocates nothing, so
// one pipeline serves any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tovira/cms/clut.h"
#include "tovira/cms/curve.h"
#include "tovira/cms/error.h"

namespace tovira_cms {

inline constexpr std::uint64_t kMaxPipelineChannels = 16;

// out_j = offset_j + sum_k coefficients[j * cols + k] * in_k.
struct MatrixStage {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::vector<double> coefficients;
  std::vector<double> offsets;
  friend bool operator==(const MatrixStage&, const MatrixStage&) = default;
};

struct Stage {
  enum class Kind : std::uint8_t {
    Curves,
    InverseCurves,
    Matrix,
    Clut,
    LabToXyz,
    XyzToLab,
    LabFromUnit,
    LabToUnit,
    LabFromV2,  // the legacy 16-bit Lab encoding in which 0xFF00 is L 100
    LabToV2,
    XyzFromUnit,  // the 16-bit PCS XYZ encoding, 1 + 32767/32768 at full scale
    XyzToUnit,
    Clamp,
  };

  Kind kind = Kind::Clamp;
  std::vector<Curve> curves;  // Curves, InverseCurves
  MatrixStage matrix;         // Matrix
  Clut clut;                  // Clut

  static Stage make(Kind k) { return Stage{k, {}, {}, {}}; }
  static Stage make_curves(std::vector<Curve> c) { return Stage{Kind::Curves, std::move(c), {}, {}}; }
  static Stage make_inverse_curves(std::vector<Curve> c) {
    return Stage{Kind::InverseCurves, std::move(c), {}, {}};
  }
  static Stage make_matrix(std::uint64_t rows, std::uint64_t cols, std::vector<double> coefficients,
                           std::vector<double> offsets) {
    return Stage{Kind::Matrix, {}, {rows, cols, std::move(coefficients), std::move(offsets)}, {}};
  }
  // A 3x3 matrix (row by row) with zero offsets.
  static Stage matrix3(const std::array<double, 9>& m) {
    return make_matrix(3, 3, {m.begin(), m.end()}, {0.0, 0.0, 0.0});
  }
  static Stage make_clut(Clut c) { return Stage{Kind::Clut, {}, {}, std::move(c)}; }

  // Checks the stage's own limits; the running count is the channel count entering it.
  static CmsResult<void> check(const Stage& stage, std::uint64_t running);
  // The channel count leaving the stage.
  std::uint64_t output_count(std::uint64_t running) const;
  bool is_conversion() const { return kind >= Kind::LabToXyz && kind <= Kind::XyzToUnit; }

  friend bool operator==(const Stage&, const Stage&) = default;
};

// Per curve of a curve-set stage: the flat-run hint of each sampled table of at least two
// entries, none for other curves; empty for stages that are not curve sets.
std::vector<std::optional<InverseHint>> sampled_curve_domains(const Stage& stage);

struct Pipeline {
  std::vector<Stage> stages;
  std::vector<std::vector<std::optional<InverseHint>>> hints;  // per stage; InverseCurves only
  std::uint64_t inputs = 0;
  std::uint64_t outputs = 0;

  static CmsResult<Pipeline> create(std::uint64_t inputs, std::vector<Stage> stages);

  // in holds at least `inputs` values and out at least `outputs`.
  void evaluate(std::span<const float> in, std::span<float> out) const;
  CmsResult<void> try_evaluate(std::span<const float> in, std::span<float> out) const;
  // Drops identities, cancels inverse pairs of conversions and merges 3x3 matrices.
  void optimize();
};

}  // namespace tovira_cms
