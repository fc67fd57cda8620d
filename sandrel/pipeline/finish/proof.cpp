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
  // With a grid set, output_colour samples it and uses neither the matrices nor the weights below.
  m.grid = registered_profile(proof.profile);
  m.to_proof = sc::rgb_to_rgb(sc::RgbSpace::REC2020, space).to_f32();
  if (proof.space == OutputSpace::Srgb) {
    m.proof_luma = {0.2126f, 0.7152f, 0.0722f};
  } else {
    // Row 1 of the RGB-to-XYZ matrix is Y, so its entries are the luminance weights.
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
  // Row-major product d * back: a colour goes back to Rec.2020 first, then through the display
  // matrix. Element 5 is d[3] * back[2] + d[4] * back[5] + d[5] * back[8].
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      m->proof_to_out[i * 3 + j] = d[i * 3 + 0] * back[0 * 3 + j] + d[i * 3 + 1] * back[1 * 3 + j] +
                                   d[i * 3 + 2] * back[2 * 3 + j];
    }
  }
  return m;
}

}  // namespace sandrel_pipeline::finish
