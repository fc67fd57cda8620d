// Which proxy pixels and pairs become samples of the look fits, and what each sample carries:
// the blanking of clipped raw pixels, the dark-inclusive pixel-pair filter with its optional
// edge limit, and the per-pair mappings that feed the tone, chroma and hue/saturation fits,
// plus the detail map by which two proxies are compared for structure. The mappings read the
// fitting pairs only (positions not divisible by 3).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rawload/camera_preview/camera_look.h"
#include "rawload/camera_preview.h"
#include "sandrel/raster/image.h"

namespace rawload::camera_preview {

using sandrel_raster::Rgb32f;

// Largest over smallest luminance of the 3 x 3 block around pixel i (cells clipped at the
// borders, a cell past the pixel list reading 0, NaN ignored, the smallest raised to 1e-4);
// infinite when the largest is not finite or the image has no width.
float local_ratio(const Rgb32f& image, std::size_t i);

// A copy of the proxy with the pixels whose mask byte is 1 set to NaN; none when no pixel is
// clipped or the mask's length is not the pixel count.
std::optional<Rgb32f> mask_clipped_pixels(const Rgb32f& proxy, std::span<const std::uint8_t> mask);

// The pairs, in pixel order, of unclipped pixels whose raw channels lie in (1e-4, 1.5) and
// whose JPEG luminance lies in [3e-4, 0.85); with an edge ratio, only where both proxies' local
// ratio is at most it.
std::vector<SamplePair> fit_pixel_pairs(const Rgb32f& raw, const Rgb32f& jpeg,
                                        std::span<const std::uint8_t> mask,
                                        std::optional<float> edge_ratio);

// (model luminance with channels floored at 0, JPEG luminance) of each fitting pair.
std::vector<TonePair> modelled_luminance_pairs(std::span<const SamplePair> pairs,
                                               const Mat3& matrix, const LookTransform* look);

struct ChromaSample {
  double luminance = 0.0;
  double chroma = 0.0;
  double log_ratio = 0.0;
};

// Each fitting pair through the look and tone table whose prediction has luminance > 0 and
// chroma > 0.05 and whose JPEG luminance is > 0: the predicted luminance and chroma and the
// clamped log of the JPEG's chroma over the prediction's.
std::vector<ChromaSample> chroma_samples(std::span<const SamplePair> pairs, const Mat3& matrix,
                                         const LookTransform* look, const ToneLut& tone);

struct HueSatSample {
  double hue = 0.0;
  double saturation = 0.0;
  double value = 0.0;  // sRGB-encoded
  double hue_shift = 0.0;
  double log_saturation = 0.0;
};

// Each coloured fitting pair in ProPhoto RGB (to_prophoto x matrix x raw against to_prophoto x
// JPEG): the model's hue, saturation (capped at 1) and encoded value, the JPEG's hue shift
// (clamped to +-30 degrees) and the clamped log of the saturation ratio.
std::vector<HueSatSample> hue_sat_samples(std::span<const SamplePair> pairs, const Mat3& matrix,
                                          const Mat3& to_prophoto);

// For each cell index in [begin, end) of a width x height grid: the value minus the mean of its
// eight neighbours, NaN on the border.
std::vector<double> detail_map(std::size_t width, std::size_t height, std::span<const double> values,
                               std::size_t begin, std::size_t end);

}  // namespace rawload::camera_preview
