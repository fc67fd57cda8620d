// Soft proofing and gamut mapping of the finish, and the matrices behind them. The working
// colour goes into the output space (through the proof space first when the user soft-proofs)
// and is brought inside 0..peak by desaturating it towards its own luminance rather than by
// clipping channels one by one; colours that needed real desaturation can be flagged.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/fminmax.h"
#include "sandrel/color/color.h"
#include "sandrel/pipeline/finish/encode.h"
#include "sandrel/pipeline/finish/proof_grid.h"
#include "sandrel/pipeline/request.h"

namespace sandrel_pipeline::finish {

using Mat3f = std::array<float, 9>;

// Which gamut a pixel was flagged for; the destination warning wins.
enum class GamutWarning : std::uint8_t { None = 0, Destination = 1, Display = 2 };

// The encoded colour that replaces a flagged pixel: red for the destination gamut, blue for the
// display gamut; `e` for none.
Rgb warning_colour(GamutWarning w, const Rgb& e);

// The soft-proof part of a render's tone map.
struct ProofMatrices {
  std::shared_ptr<const ProofGrid> grid;  // the registered proof profile, if any
  Mat3f to_proof{};                       // linear Rec.2020 -> linear proof space
  Rgb proof_luma{};                       // luminance weights of the proof space
  Mat3f proof_to_out{};                   // linear proof space -> linear output space (or display)
  bool dest_warn = false;
  bool disp_warn = false;
};

// The colour space of an output space code.
const sandrel_color::RgbSpace& rgb_space(OutputSpace space);

// The proof record for a request's proof block and output space, none when the block asks for
// no soft proofing; it holds the profile registered under the block's key, when there is one.
std::optional<ProofMatrices> proof_matrices(const ProofTarget& proof, OutputSpace output);
// The same for a packed picture encoded for a display: proofed out to the display's RGB.
std::optional<ProofMatrices> display_proof_matrices(const ProofTarget& proof,
                                                    const DisplayTransform& display);

struct OutputColour {
  Rgb r{};
  GamutWarning warning = GamutWarning::None;
};

// M * v, each row summed left to right.
inline Rgb mul(const Mat3f& m, const Rgb& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

namespace proof_detail {

inline float luma_within(const Rgb& r, const Rgb& w, float top) {
  const float y = w[0] * r[0] + w[1] * r[1] + w[2] * r[2];
  return base::fmin(base::fmax(y, 0.0f), top);
}

}  // namespace proof_detail

// The scale g in 0..1 that brings r inside 0..top towards its luminance w.r (1: already inside).
inline float gamut_map_to(const Rgb& r, const Rgb& w, float top) {
  const float yy = proof_detail::luma_within(r, w, top);
  float g = 1.0f;
  for (float c : r) {
    // fmin keeps g when the ratio is NaN.
    if (c < 0.0f) g = base::fmin(g, yy / base::fmax(yy - c, 1e-9f));
    if (c > top) g = base::fmin(g, (top - yy) / base::fmax(c - yy, 1e-9f));
  }
  return g;
}

// r moved towards its luminance by g (unchanged when g >= 1).
inline Rgb gamut_scale(const Rgb& r, const Rgb& w, float top, float g) {
  if (!(g < 1.0f)) return r;
  const float yy = proof_detail::luma_within(r, w, top);
  return {yy + (r[0] - yy) * g, yy + (r[1] - yy) * g, yy + (r[2] - yy) * g};
}

// True when the mapping desaturated noticeably and the colour is not a neutral clip.
inline bool out_of_gamut(const Rgb& r, float g) {
  const float lo = base::fmin(base::fmin(r[0], r[1]), r[2]);
  const float hi = base::fmax(base::fmax(r[0], r[1]), r[2]);
  const float spread = hi - lo;
  return g < 0.995f && spread > 0.001f && spread > 0.02f * base::fmax(std::fabs(hi), 0.001f) &&
         (lo < -0.001f || (hi > 1.0f && lo < 1.0f));
}

// The display-linear working colour d in the output space, inside 0..peak, soft-proofed when
// `proof` is given. Inline: the finish calls it for every pixel.
inline OutputColour output_colour(const Rgb& d, const Mat3f& out_matrix, const Rgb& out_luma,
                                  float peak, const ProofMatrices* proof) {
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
