/*
 * Checks, runs and shortens lists of colour conversion stages. Pipeline::create carries a running
 * channel count through Stage::check, so a stage outside the limits is refused before a Pipeline
 * exists, and stores one hints entry per stage beside the list. evaluate then walks stages and
 * hints in step over a single buffer on the stack, with the output of one stage overwriting the
 * input of the next. optimize rewrites the list and has to rebuild the hints afterwards, because
 * they are matched to stages by index alone.
 */
#include "tovira/cms/pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tovira_cms {
namespace {

using Kind = Stage::Kind;

// Undoes lab_h. The branch is chosen on the cube, so the switch falls at t of about 0.2069, and
// the linear part reaches 0 at t = 16/116, which is what L = 0 gives.
float lab_g(float t) {
  const float t3 = t * t * t;
  return t3 > 0.008856452f ? t3 : (116.0f * t - 16.0f) / 903.2963f;
}

float lab_h(float t) {
  return t > 0.008856452f ? std::cbrt(t) : (903.2963f * t + 16.0f) / 116.0f;
}

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

bool is_identity_curve(const Curve& c) {
  switch (c.kind) {
    case Curve::Kind::Identity:
      return true;
    case Curve::Kind::Gamma:
      return std::fabs(c.params[0] - 1.0) < 1e-9;
    case Curve::Kind::Parametric:
      return c.function_type == 0 && std::fabs(c.params[0] - 1.0) < 1e-9;
    case Curve::Kind::Table: {
      const std::size_t n = c.table.size();
      if (n < 2) return true;
      for (std::size_t i = 0; i < n; ++i) {
        const double ideal = static_cast<double>(i) / static_cast<double>(n - 1);
        // The tolerance is 1/65535, one step of a 16-bit table. The negated comparison makes a NaN
        // entry count as a difference.
        if (!(std::fabs(static_cast<double>(c.table[i]) - ideal) < 1.5259021896696422e-05)) {
          return false;
        }
      }
      return true;
    }
  }
  return false;
}

// The vector sizes are tested as well as the shape, which lets merge_matrices and
// is_identity_matrix index nine coefficients and three offsets without further checks.
bool is_matrix33(const Stage& s) {
  return s.kind == Kind::Matrix && s.matrix.rows == 3 && s.matrix.cols == 3 &&
         s.matrix.coefficients.size() == 9 && s.matrix.offsets.size() == 3;
}

bool is_identity_matrix(const Stage& s) {
  if (!is_matrix33(s)) return false;
  for (std::size_t i = 0; i < 9; ++i) {
    const double ideal = (i % 4 == 0) ? 1.0 : 0.0;
    if (!(std::fabs(s.matrix.coefficients[i] - ideal) < 1e-12)) return false;
  }
  return std::all_of(s.matrix.offsets.begin(), s.matrix.offsets.end(),
                     [](double o) { return std::fabs(o) < 1e-12; });
}

// The default returns the kind itself, so callers must ask about conversions alone; optimize tests
// is_conversion first, or two Clamp or Clut stages in a row would look like a pair that cancels.
Kind inverse_partner(Kind k) {
  switch (k) {
    case Kind::LabToXyz: return Kind::XyzToLab;
    case Kind::XyzToLab: return Kind::LabToXyz;
    case Kind::LabFromUnit: return Kind::LabToUnit;
    case Kind::LabToUnit: return Kind::LabFromUnit;
    case Kind::LabFromV2: return Kind::LabToV2;
    case Kind::LabToV2: return Kind::LabFromV2;
    case Kind::XyzFromUnit: return Kind::XyzToUnit;
    case Kind::XyzToUnit: return Kind::XyzFromUnit;
    default: return k;
  }
}

// second after first: coefficients M2 * M1, offsets M2 * o1 + o2.
Stage merge_matrices(const Stage& first, const Stage& second) {
  const auto& m1 = first.matrix.coefficients;
  const auto& o1 = first.matrix.offsets;
  const auto& m2 = second.matrix.coefficients;
  const auto& o2 = second.matrix.offsets;
  std::vector<double> c(9);
  std::vector<double> o(3);
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < 3; ++k) s += m2[i * 3 + k] * m1[k * 3 + j];
      c[i * 3 + j] = s;
    }
    // Starting from o2 adds the second offset once. In one dimension, 2x + 1 followed by 3x + 4
    // gives 3 * 1 + 4 = 7, so the merged stage is 6x + 7.
    double s = o2[i];
    for (std::size_t k = 0; k < 3; ++k) s += m2[i * 3 + k] * o1[k];
    o[i] = s;
  }
  return Stage::make_matrix(3, 3, std::move(c), std::move(o));
}

std::vector<std::vector<std::optional<InverseHint>>> compute_hints(const std::vector<Stage>& stages) {
  std::vector<std::vector<std::optional<InverseHint>>> hints(stages.size());
  for (std::size_t i = 0; i < stages.size(); ++i) {
    if (stages[i].kind == Kind::InverseCurves) hints[i] = sampled_curve_domains(stages[i]);
  }
  return hints;
}

}  // namespace

std::vector<std::optional<InverseHint>> sampled_curve_domains(const Stage& stage) {
  std::vector<std::optional<InverseHint>> out;
  if (stage.kind != Kind::Curves && stage.kind != Kind::InverseCurves) return out;
  out.reserve(stage.curves.size());
  for (const Curve& c : stage.curves) {
    out.push_back(c.kind == Curve::Kind::Table ? sampled_curve_hint(c.table) : std::nullopt);
  }
  return out;
}

std::uint64_t Stage::output_count(std::uint64_t running) const {
  switch (kind) {
    case Kind::Matrix: return matrix.rows;
    case Kind::Clut: return clut.outputs;
    default: return running;
  }
}

CmsResult<void> Stage::check(const Stage& stage, std::uint64_t running) {
  if (stage.kind == Kind::Matrix) {
    const MatrixStage& m = stage.matrix;
    // The bounds on rows and cols come first, so their product is at most 256 when it is compared.
    // evaluate relies on these sizes, since it indexes coefficients and offsets unchecked.
    const bool ok = m.rows >= 1 && m.rows <= kMaxPipelineChannels && m.cols >= 1 &&
                    m.cols <= kMaxPipelineChannels && m.coefficients.size() == m.rows * m.cols &&
                    m.offsets.size() == m.rows;
    if (!ok) {
      return std::unexpected(CmsError::model(fmt::format(
          "{}×{} matrix stage with {} coefficients and {} offsets (1 to {} rows and columns)",
          m.rows, m.cols, m.coefficients.size(), m.offsets.size(), kMaxPipelineChannels)));
    }
  }
  const std::uint64_t out = stage.output_count(running);
  if (out < 1 || out > kMaxPipelineChannels) {
    return std::unexpected(CmsError::model(
        fmt::format("pipeline stage with {} outputs (1 to {})", out, kMaxPipelineChannels)));
  }
  return {};
}

CmsResult<Pipeline> Pipeline::create(std::uint64_t inputs, std::vector<Stage> stages) {
  if (inputs < 1 || inputs > kMaxPipelineChannels) {
    return std::unexpected(CmsError::model(
        fmt::format("pipeline with {} inputs (1 to {})", inputs, kMaxPipelineChannels)));
  }
  std::uint64_t running = inputs;
  for (const Stage& s : stages) {
    if (auto ok = Stage::check(s, running); !ok) return std::unexpected(ok.error());
    running = s.output_count(running);
  }
  Pipeline p;
  // The hints must be taken before the stages are moved into the pipeline.
  p.hints = compute_hints(stages);
  p.stages = std::move(stages);
  p.inputs = inputs;
  p.outputs = running;
  return p;
}

void Pipeline::evaluate(std::span<const float> in, std::span<float> out) const {
  std::array<float, 16> buf{};
  std::copy_n(in.begin(), inputs, buf.begin());
  std::uint64_t running = inputs;
  // A stage without a hints entry is not run, so code that edits stages has to refresh hints too.
  const std::size_t steps = std::min(stages.size(), hints.size());
  for (std::size_t si = 0; si < steps; ++si) {
    const Stage& s = stages[si];
    switch (s.kind) {
      case Kind::Curves: {
        const std::size_t n = std::min<std::size_t>(s.curves.size(), 16);
        for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<float>(s.curves[i].eval(buf[i]));
        break;
      }
      case Kind::InverseCurves: {
        const std::size_t n = std::min<std::size_t>(s.curves.size(), 16);
        const auto& h = hints[si];
        for (std::size_t i = 0; i < n; ++i) {
          const Curve& c = s.curves[i];
          if (c.kind == Curve::Kind::Identity) continue;
          if (c.kind == Curve::Kind::Table) {
            buf[i] = (i < h.size() && h[i]) ? invert_sampled_curve(c.table, *h[i], buf[i])
                                            : invert_sampled_curve(c.table, buf[i]);
          } else {
            buf[i] = static_cast<float>(c.eval_inverse(buf[i]));
          }
        }
        break;
      }
      case Kind::Matrix: {
        const MatrixStage& m = s.matrix;
        // Rows are collected in a separate array because they all read the same input; writing
        // into buf directly would feed the result of row 0 to row 1.
        std::array<float, 16> tmp{};
        for (std::uint64_t j = 0; j < m.rows; ++j) {
          double acc = m.offsets[j];
          for (std::uint64_t k = 0; k < m.cols; ++k) {
            acc += m.coefficients[j * m.cols + k] * static_cast<double>(buf[k]);
          }
          tmp[j] = static_cast<float>(acc);
        }
        std::copy_n(tmp.begin(), m.rows, buf.begin());
        running = m.rows;
        break;
      }
      case Kind::Clut: {
        std::array<float, 16> tmp{};
        s.clut.eval(std::span<const float>(buf.data(), s.clut.inputs), tmp);
        std::copy_n(tmp.begin(), s.clut.outputs, buf.begin());
        running = s.clut.outputs;
        break;
      }
      case Kind::LabToXyz: {
        // L = 100 with a = b = 0 makes the three f values 1 and yields the D50 white 0.9642, 1,
        // 0.8249.
        const float fy = (buf[0] + 16.0f) / 116.0f;
        const float fx = fy + buf[1] / 500.0f;
        const float fz = fy - buf[2] / 200.0f;
        buf[0] = 0.9642f * lab_g(fx);
        buf[1] = lab_g(fy);
        buf[2] = 0.8249f * lab_g(fz);
        running = 3;
        break;
      }
      case Kind::XyzToLab: {
        // Negative values and NaN both become 0, since NaN > 0 is false.
        auto pos = [](float v) { return v > 0.0f ? v : 0.0f; };
        const float hx = lab_h(pos(buf[0]) / 0.9642f);
        const float hy = lab_h(pos(buf[1]));
        const float hz = lab_h(pos(buf[2]) / 0.8249f);
        buf[0] = 116.0f * hy - 16.0f;
        buf[1] = 500.0f * (hx - hy);
        buf[2] = 200.0f * (hy - hz);
        running = 3;
        break;
      }
      case Kind::LabFromUnit:
        buf[0] = 100.0f * buf[0];
        buf[1] = 255.0f * buf[1] - 128.0f;
        buf[2] = 255.0f * buf[2] - 128.0f;
        running = 3;
        break;
      case Kind::LabToUnit:
        buf[0] = clamp01(buf[0] / 100.0f);
        buf[1] = clamp01((buf[1] + 128.0f) / 255.0f);
        buf[2] = clamp01((buf[2] + 128.0f) / 255.0f);
        running = 3;
        break;
      case Kind::LabFromV2:
        // 100.390625 is 100 * 65535/65280 and 255.99609375 is 65535/256. The code 0xFF00 arrives
        // as 65280/65535 and gives L = 100; 0x8000 arrives as 32768/65535 and gives 128 - 128 = 0.
        buf[0] = 100.390625f * buf[0];
        buf[1] = 255.99609375f * buf[1] - 128.0f;
        buf[2] = 255.99609375f * buf[2] - 128.0f;
        running = 3;
        break;
      case Kind::LabToV2:
        buf[0] = clamp01(buf[0] / 100.390625f);
        buf[1] = clamp01((buf[1] + 128.0f) / 255.99609375f);
        buf[2] = clamp01((buf[2] + 128.0f) / 255.99609375f);
        running = 3;
        break;
      case Kind::XyzFromUnit:
        for (int i = 0; i < 3; ++i) buf[i] = buf[i] * 1.999969482421875f;
        running = 3;
        break;
      case Kind::XyzToUnit:
        for (int i = 0; i < 3; ++i) buf[i] = clamp01(buf[i] / 1.999969482421875f);
        running = 3;
        break;
      case Kind::Clamp:
        for (std::uint64_t i = 0; i < std::min<std::uint64_t>(running, 16); ++i) {
          buf[i] = clamp01(buf[i]);
        }
        break;
    }
  }
  std::copy_n(buf.begin(), outputs, out.begin());
}

// evaluate does not test its spans, so the sizes are compared first and nothing is written to out
// on failure.
CmsResult<void> Pipeline::try_evaluate(std::span<const float> in, std::span<float> out) const {
  if (in.size() < inputs) {
    return std::unexpected(CmsError::model(
        fmt::format("{} has {} values, {} needed", "pipeline input", in.size(), inputs)));
  }
  if (out.size() < outputs) {
    return std::unexpected(CmsError::model(
        fmt::format("{} has {} values, {} needed", "pipeline output", out.size(), outputs)));
  }
  evaluate(in, out);
  return {};
}

// Works in one pass with kept as a stack: a stage is compared with the last one kept, so nested
// pairs vanish too. XyzToLab, LabToUnit, LabFromUnit, LabToXyz loses the middle two, then the
// outer two, and ends empty.
void Pipeline::optimize() {
  std::vector<Stage> kept;
  kept.reserve(stages.size());
  for (Stage& s : stages) {
    if (s.kind == Kind::Curves || s.kind == Kind::InverseCurves) {
      if (std::all_of(s.curves.begin(), s.curves.end(), is_identity_curve)) continue;
    }
    if (is_identity_matrix(s)) continue;
    if (!kept.empty() && s.is_conversion() && kept.back().kind == inverse_partner(s.kind)) {
      // When the first half of the pair is a ToUnit or ToV2 stage, its clamp goes as well, so
      // out-of-range values then pass on unchanged.
      kept.pop_back();
      continue;
    }
    if (!kept.empty() && is_matrix33(s) && is_matrix33(kept.back())) {
      // The kept matrix runs first, so it must be the first argument; swapping them would multiply
      // in the wrong order.
      kept.back() = merge_matrices(kept.back(), s);
      continue;
    }
    kept.push_back(std::move(s));
  }
  stages = std::move(kept);
  // Dropped stages shift the indexes, so the old hints would belong to the wrong curves.
  hints = compute_hints(stages);
}

}  // namespace tovira_cms
