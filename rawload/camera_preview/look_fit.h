// The per-photo camera look fit: pixel pairs where the raw proxy and the camera JPEG proxy are
// both trustworthy, a colour matrix and a hue/saturation table fitted to them (unless the
// caller hands a colour model), and for each candidate colour model a tone curve with its toe
// and chroma curve, checked and scored on held-out pairs; the best candidate is returned only
// when it renders the held-out pixels clearly better than the fall-back rendering. Also the
// luminance-only fit for black-and-white JPEGs and near-black scenes, and the tone records of
// the toe refit that both take from the proxies.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "rawload/camera_preview/camera_look.h"
#include "rawload/camera_preview/filters.h"
#include "rawload/camera_preview/tone_fit.h"

namespace rawload::camera_preview {

struct CollectedPairs {
  std::vector<SamplePair> fit;
  std::vector<SamplePair> all;
};

// The fit pairs (the JPEG well inside its range) and all usable pairs, both in pixel order;
// none when the proxies differ in size, with fewer than 256 fit pairs, or when fewer than one
// fit pair in 20 has a JPEG channel spread above chroma_threshold.
std::optional<CollectedPairs> collect_pairs(const Rgb32f& raw, const Rgb32f& jpeg,
                                            float chroma_threshold, bool away_from_edges,
                                            float edge_ratio, bool near_black);

// Ridge least squares on chromaticities of the training pairs; none when they are degenerate
// or ill-conditioned or an entry reaches 8 in magnitude.
std::optional<Mat3> fit_matrix(std::span<const SamplePair> pairs);

using HueSatBuckets = std::array<std::vector<HueSatSample>, 72>;

// Cell `index` of a 72 x 5 x 5 table (saturation fastest, then hue, then value).
std::array<float, 3> fit_hue_sat_cell(std::size_t index, double hue_width, int neighbours,
                                      const HueSatBuckets& buckets);

// The toe refit's records: every pixel that passes the edge rule (when asked), with raw
// channels in (1e-4, 1.5) and a JPEG luminance in [3e-4, 0.85), mapped by matrix and look;
// every third pixel of each kind (standard, extra) is held out.
std::vector<ToneRecord> tone_records(const Rgb32f& raw, const Rgb32f& jpeg, const Mat3& matrix,
                                     const LookTransform* look, bool away_from_edges,
                                     float edge_ratio);

std::optional<CameraLook> fit_camera_tone(const Rgb32f& raw, const Rgb32f& jpeg,
                                          const std::optional<ColourModel>& model,
                                          bool away_from_edges, bool conditional_median,
                                          bool near_black, const ToneCheck& check);

// A tone curve alone for the model (the identity without one), fitted on luminance.
std::optional<CameraLook> fit_luminance_look(const Rgb32f& raw, const Rgb32f& jpeg,
                                             const std::optional<ColourModel>& model,
                                             bool away_from_edges, float edge_ratio,
                                             std::span<const SamplePair> fit_pairs,
                                             bool near_black, const ToneCheck& check);

// No table, a colour matrix damped halfway to the identity and a tone fitted on luminance;
// `check` holds the bright pairs and the DRO flag.
std::optional<CameraLook> fit_partial_look(const Rgb32f& proxy, const Rgb32f& jpeg,
                                           const ToneCheck& check);

}  // namespace rawload::camera_preview
