// Tone curves fitted from the camera JPEG: quantile matching of the scene and display
// luminance distributions, conditional medians made monotone, the repair of segments that rise
// too steeply, the rank correlation that tells whether raw and JPEG show one picture, and the
// toe refit that extends a curve into the shadows where the dark held-out pixels support it.
// Every fit returns none rather than a doubtful curve.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "rawload/camera_preview/camera_look.h"

namespace rawload::camera_preview {

using Knots = std::array<CameraTone::Knot, 32>;

// One pixel of the toe refit: its mapped scene luminance, the JPEG luminance, and whether it
// is kept apart for scoring.
struct ToneRecord {
  double scene = 0.0;
  double display = 0.0;
  bool held_out = false;
};

// Knot k is the middle of the k-th of 32 equal-count slices of each sorted distribution.
// None for fewer than 128 pairs, a scene value that is not positive and finite, a non-finite
// display value, a scene range under a factor 1.2, or a failed repair.
std::optional<CameraTone> fit_tone(std::vector<TonePair> pairs);

// Knot k is the median display value of the k-th slice of pairs in scene order, pooled to be
// non-decreasing; without conditional_median, fit_tone.
std::optional<CameraTone> fit_tone_curve(bool conditional_median, std::span<const TonePair> pairs);

// Segments whose log-log elasticity exceeds 4 replaced, pass by pass; none when a repair
// stalls or 64 passes do not end it.
std::optional<Knots> limit_elasticity(const Knots& knots, std::span<const TonePair> pairs);

// Spearman's correlation of the raw and JPEG luminances (tie-averaged ranks); 0 when either
// side has no spread.
double luminance_rank_correlation(std::span<const SamplePair> pairs);

// The tone to keep: a curve refitted (by the same fit as the current one) to the records not
// held out replaces the current one when the dark held-out records say it is better.
std::optional<CameraTone> refit_toe(std::optional<CameraTone> current,
                                    std::span<const ToneRecord> records, bool conditional_median);

}  // namespace rawload::camera_preview
