// Soft proofing and gamut mapping of the finish, and the matrices behind them. The working
// colour goes into the output space (through the proof space first when the user soft-proofs)
// and is brought inside 0..peak by desaturating it towards its own luminance rather than by
// clipping channels one by one; colours that needed real desaturation can be flagged.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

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
  Mat3f to_proof{};      // linear Rec.2020 -> linear proof space
  Rgb proof_luma{};      // luminance weights of the proof space
  Mat3f proof_to_out{};  // linear proof space -> linear output space (or display)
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

// The scale g in 0..1 that brings r inside 0..top towards its luminance w.r (1: already inside).
float gamut_map_to(const Rgb& r, const Rgb& w, float top);
// r moved towards its luminance by g (unchanged when g >= 1).
Rgb gamut_scale(const Rgb& r, const Rgb& w, float top, float g);
// True when the mapping desaturated noticeably and the colour is not a neutral clip.
bool out_of_gamut(const Rgb& r, float g);

struct OutputColour {
  Rgb r{};
  GamutWarning warning = GamutWarning::None;
};

// The display-linear working colour d in the output space, inside 0..peak, soft-proofed when
// `proof` is given.
OutputColour output_colour(const Rgb& d, const Mat3f& out_matrix, const Rgb& out_luma, float peak,
                           const ProofMatrices* proof);

// M * v, each row summed left to right.
inline Rgb mul(const Mat3f& m, const Rgb& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

}  // namespace sandrel_pipeline::finish
