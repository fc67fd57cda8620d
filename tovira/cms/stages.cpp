/*
 * Builds the stage lists for one direction of a profile and measures a black level through such a
 * list. Both builders look for a lookup table first, copy its stages and add the Lab or XYZ
 * conversion on the PCS side. Failing that, they switch on the colour space and compose curves and
 * a matrix, inverted and in reverse order for PCS to device. The list comes back with a flag for
 * its PCS kind, which pipeline_black_y needs to read the result.
 */
#include "tovira/cms/stages.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace tovira_cms {
namespace {

using Kind = Stage::Kind;

// The pointer refers into the profile's own array, so it is valid only as long as the profile;
// both callers copy the stages out. With tables 0 and 1 present, a saturation request gets table
// 0, not 1.
const Lut* choose(const std::array<std::optional<Lut>, 3>& tables, RenderingIntent intent) {
  const std::size_t i = intent_tag_index(intent);
  if (tables[i]) return &*tables[i];
  if (tables[0]) return &*tables[0];
  return nullptr;
}

// Inverse by cofactors with an absolute determinant test: a colorant matrix is in PCS units,
// so its scale carries meaning.
std::optional<Mat3> invert_colorants(const Mat3& a) {
  const auto& e = a.m;
  const double det = e[0] * (e[4] * e[8] - e[5] * e[7]) - e[1] * (e[3] * e[8] - e[5] * e[6]) +
                     e[2] * (e[3] * e[7] - e[4] * e[6]);
  // Rejects a NaN or infinite determinant as well as a tiny one, before the division below spreads
  // it over all nine elements.
  if (!std::isfinite(det) || std::fabs(det) < 1e-12) return std::nullopt;
  Mat3 r{{e[4] * e[8] - e[5] * e[7], e[2] * e[7] - e[1] * e[8], e[1] * e[5] - e[2] * e[4],
          e[5] * e[6] - e[3] * e[8], e[0] * e[8] - e[2] * e[6], e[2] * e[3] - e[0] * e[5],
          e[3] * e[7] - e[4] * e[6], e[1] * e[6] - e[0] * e[7], e[0] * e[4] - e[1] * e[3]}};
  for (double& v : r.m) v /= det;
  return r;
}

}  // namespace

std::size_t intent_tag_index(RenderingIntent intent) {
  switch (intent) {
    case RenderingIntent::RelativeColorimetric:
    case RenderingIntent::AbsoluteColorimetric:
      return 1;
    case RenderingIntent::Saturation:
      return 2;
    default:
      return 0;
  }
}

CmsError singular_matrix_error() { return CmsError::invalid("singular colorant matrix"); }

CmsResult<ProfileStages> device_to_pcs_stages(const IccProfile& p, RenderingIntent intent) {
  if (const Lut* lut = choose(p.a_to_b, intent)) {
    ProfileStages out{lut->stages, p.pcs_is_lab};
    if (p.pcs_is_lab) {
      // Lut16 tables hold Lab in the older 16-bit encoding, where L = 100 is 65280 rather than
      // 65535, so they need their own decoder; the other table kinds use the plain unit range.
      out.stages.push_back(Stage::make(lut->kind == LutKind::Lut16 ? Kind::LabFromV2
                                                                   : Kind::LabFromUnit));
    } else {
      out.stages.push_back(Stage::make(Kind::XyzFromUnit));
    }
    return out;
  }
  switch (p.color_space.kind) {
    // Device values of an XYZ or Lab profile already are PCS values in unit encoding, so decoding
    // them is the whole conversion.
    case ColorSpace::Kind::Xyz:
      return ProfileStages{{Stage::make(Kind::XyzFromUnit)}, false};
    case ColorSpace::Kind::Lab:
      return ProfileStages{{Stage::make(Kind::LabFromUnit)}, true};
    case ColorSpace::Kind::Rgb: {
      if (!p.colorants || !p.rgb_trc) {
        return std::unexpected(
            CmsError::unsupported("RGB profile without matrix/TRC or AToB tags"));
      }
      const auto& t = *p.rgb_trc;
      return ProfileStages{{Stage::make_curves({t[0], t[1], t[2]}), Stage::matrix3(p.colorants->m)},
                           false};
    }
    case ColorSpace::Kind::Gray: {
      if (!p.gray_trc) return std::unexpected(CmsError::unsupported("gray profile without kTRC"));
      // One gray channel scales the PCS white: a linearised 0.5 becomes Lab (50, 0, 0), or half of
      // the D50 white in XYZ.
      std::vector<double> c = p.pcs_is_lab ? std::vector<double>{100.0, 0.0, 0.0}
                                           : std::vector<double>{0.9642, 1.0, 0.8249};
      return ProfileStages{{Stage::make_curves({*p.gray_trc}),
                            Stage::make_matrix(3, 1, std::move(c), {0.0, 0.0, 0.0})},
                           p.pcs_is_lab};
    }
    default:
      return std::unexpected(CmsError::unsupported(
          fmt::format("{} profile without AToB tags", p.color_space.to_string())));
  }
}

CmsResult<ProfileStages> pcs_to_device_stages(const IccProfile& p, RenderingIntent intent) {
  if (const Lut* lut = choose(p.b_to_a, intent)) {
    ProfileStages out;
    out.pcs_is_lab = p.pcs_is_lab;
    if (p.pcs_is_lab) {
      out.stages.push_back(Stage::make(lut->kind == LutKind::Lut16 ? Kind::LabToV2
                                                                   : Kind::LabToUnit));
    } else {
      out.stages.push_back(Stage::make(Kind::XyzToUnit));
    }
    // The encoder has to come first, since the table's stages expect [0, 1] input and not real PCS
    // units.
    out.stages.insert(out.stages.end(), lut->stages.begin(), lut->stages.end());
    return out;
  }
  switch (p.color_space.kind) {
    case ColorSpace::Kind::Xyz:
      return ProfileStages{{Stage::make(Kind::XyzToUnit)}, false};
    case ColorSpace::Kind::Lab:
      return ProfileStages{{Stage::make(Kind::LabToUnit)}, true};
    case ColorSpace::Kind::Rgb: {
      if (!p.colorants || !p.rgb_trc) {
        return std::unexpected(
            CmsError::unsupported("RGB profile without matrix/TRC or BToA tags"));
      }
      const auto inverse = invert_colorants(*p.colorants);
      if (!inverse) return std::unexpected(singular_matrix_error());
      const auto& t = *p.rgb_trc;
      // Reverse of the forward model: undo the matrix to get linear RGB, then undo the tone
      // curves.
      return ProfileStages{{Stage::matrix3(inverse->m), Stage::make_inverse_curves({t[0], t[1], t[2]})},
                           false};
    }
    case ColorSpace::Kind::Gray: {
      if (!p.gray_trc) return std::unexpected(CmsError::unsupported("gray profile without kTRC"));
      // Picks out the one neutral coordinate, L / 100 or Y, and ignores the others: L = 50 gives
      // 0.5 before the inverse curve.
      std::vector<double> c = p.pcs_is_lab ? std::vector<double>{0.01, 0.0, 0.0}
                                           : std::vector<double>{0.0, 1.0, 0.0};
      return ProfileStages{{Stage::make_matrix(1, 3, std::move(c), {0.0}),
                            Stage::make_inverse_curves({*p.gray_trc})},
                           p.pcs_is_lab};
    }
    default:
      return std::unexpected(CmsError::unsupported(
          fmt::format("{} profile without BToA tags", p.color_space.to_string())));
  }
}

CmsResult<double> pipeline_black_y(const IccProfile& profile, std::vector<Stage> stages,
                                   bool pcs_is_lab, std::span<const float> device) {
  auto pipeline = Pipeline::create(profile.color_space.channels(), std::move(stages));
  if (!pipeline) return std::unexpected(pipeline.error());
  std::array<float, 16> out{};
  if (auto ok = pipeline->try_evaluate(device, out); !ok) return std::unexpected(ok.error());
  double y;
  if (pcs_is_lab) {
    const double l = out[0];
    const double fy = (l + 16.0) / 116.0;
    const double fy3 = fy * fy * fy;
    // CIE inverse of L with its linear part near black. L = 50 gives fy = 0.569 and Y = 0.184; L =
    // 4 gives a cube of 0.0051, below the limit, so Y = 4 / 903.3 = 0.0044.
    y = fy3 > 0.008856451679035631 ? fy3 : l / 903.2962962962963;
  } else {
    y = out[1];
  }
  return std::clamp(y, 0.0, 0.5);
}

}  // namespace tovira_cms
