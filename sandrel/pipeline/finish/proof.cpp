#include "sandrel/pipeline/finish/proof.h"

#include <cmath>
#include <utility>

#include "base/fminmax.h"
#include "sandrel/pipeline/finish/profiles.h"

namespace sandrel_pipeline::finish {

namespace sc = sandrel_color;

Rgb warning_colour(GamutWarning w, const Rgb& e) {
  switch (w) {
    case GamutWarning::Destination: return {1.0f, 0.0f, 0.0f};
    case GamutWarning::Display: return {0.0f, 0.25f, 1.0f};
    case GamutWarning::None:
    default: return e;
  }
}

const sc::RgbSpace& rgb_space(OutputSpace space) {
  switch (space) {
    case OutputSpace::DisplayP3: return sc::RgbSpace::DISPLAY_P3;
    case OutputSpace::AdobeRgb: return sc::RgbSpace::ADOBE_RGB;
    case OutputSpace::ProPhoto: return sc::RgbSpace::PROPHOTO;
    case OutputSpace::Rec2020: return sc::RgbSpace::REC2020;
    case OutputSpace::Srgb:
    default: return sc::RgbSpace::SRGB;
  }
}

std::optional<ProofMatrices> proof_matrices(const ProofTarget& proof, OutputSpace output) {
  if (!proof.active()) return std::nullopt;
  const sc::RgbSpace& space = rgb_space(proof.space);
  ProofMatrices m;
  m.grid = registered_profile(proof.profile);
  m.to_proof = sc::rgb_to_rgb(sc::RgbSpace::REC2020, space).to_f32();
  if (proof.space == OutputSpace::Srgb) {
    m.proof_luma = {0.2126f, 0.7152f, 0.0722f};
  } else {
    const sc::Mat3 xyz = sc::rgb_to_xyz(space);
    m.proof_luma = {static_cast<float>(xyz.at(1, 0)), static_cast<float>(xyz.at(1, 1)),
                    static_cast<float>(xyz.at(1, 2))};
  }
  m.proof_to_out = sc::rgb_to_rgb(space, rgb_space(output)).to_f32();
  m.dest_warn = proof.warn_destination;
  m.disp_warn = proof.soft_proof == 1;
  return m;
}

std::optional<ProofMatrices> display_proof_matrices(const ProofTarget& proof,
                                                    const DisplayTransform& display) {
  std::optional<ProofMatrices> m = proof_matrices(proof, OutputSpace::Srgb);
  if (!m) return m;
  const Mat3f back = sc::rgb_to_rgb(rgb_space(proof.space), sc::RgbSpace::REC2020).to_f32();
  const Mat3f& d = display.display_matrix;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      m->proof_to_out[i * 3 + j] = d[i * 3 + 0] * back[0 * 3 + j] + d[i * 3 + 1] * back[1 * 3 + j] +
                                   d[i * 3 + 2] * back[2 * 3 + j];
    }
  }
  return m;
}

namespace {

float luma_within(const Rgb& r, const Rgb& w, float top) {
  const float y = w[0] * r[0] + w[1] * r[1] + w[2] * r[2];
  return base::fmin(base::fmax(y, 0.0f), top);
}

}  // namespace

float gamut_map_to(const Rgb& r, const Rgb& w, float top) {
  const float yy = luma_within(r, w, top);
  float g = 1.0f;
  for (float c : r) {
    // fmin keeps g when the ratio is NaN.
    if (c < 0.0f) g = base::fmin(g, yy / base::fmax(yy - c, 1e-9f));
    if (c > top) g = base::fmin(g, (top - yy) / base::fmax(c - yy, 1e-9f));
  }
  return g;
}

Rgb gamut_scale(const Rgb& r, const Rgb& w, float top, float g) {
  if (!(g < 1.0f)) return r;
  const float yy = luma_within(r, w, top);
  return {yy + (r[0] - yy) * g, yy + (r[1] - yy) * g, yy + (r[2] - yy) * g};
}

bool out_of_gamut(const Rgb& r, float g) {
  const float lo = base::fmin(base::fmin(r[0], r[1]), r[2]);
  const float hi = base::fmax(base::fmax(r[0], r[1]), r[2]);
  const float spread = hi - lo;
  return g < 0.995f && spread > 0.001f && spread > 0.02f * base::fmax(std::fabs(hi), 0.001f) &&
         (lo < -0.001f || (hi > 1.0f && lo < 1.0f));
}

OutputColour output_colour(const Rgb& d, const Mat3f& out_matrix, const Rgb& out_luma, float peak,
                           const ProofMatrices* proof) {
  OutputColour out;
  if (proof == nullptr) {
    out.r = mul(out_matrix, d);
  } else if (proof->grid) {
    const std::array<float, 4> s = proof->grid->sample(d);
    if (s[3] > 0.02f && proof->dest_warn) out.warning = GamutWarning::Destination;
    out.r = mul(out_matrix, {s[0], s[1], s[2]});
  } else {
    const Rgb q0 = mul(proof->to_proof, d);
    const float g0 = gamut_map_to(q0, proof->proof_luma, peak);
    const Rgb q = gamut_scale(q0, proof->proof_luma, peak, g0);
    if (proof->dest_warn && out_of_gamut(q0, g0)) out.warning = GamutWarning::Destination;
    out.r = mul(proof->proof_to_out, q);
  }
  const float g = gamut_map_to(out.r, out_luma, peak);
  if (proof != nullptr && proof->disp_warn && out.warning == GamutWarning::None &&
      out_of_gamut(out.r, g)) {
    out.warning = GamutWarning::Display;
  }
  out.r = gamut_scale(out.r, out_luma, peak, g);
  return out;
}

}  // namespace sandrel_pipeline::finish
