// The finish stage: the last per-pixel stage of a render. Each pixel of the working image goes
// through the masks' local terms, dehaze and local tone, calibration, the tone map, the light
// operators, the colour operations, the mask tint, the post-crop vignette, the output colour
// with soft proofing, display encoding, the tone curves, grain and the look table, and is then
// stored in one of the four output encodings. Pixels are independent; rows run in parallel.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sandrel/pipeline/finish/light_v3.h"
#include "sandrel/pipeline/finish/local_terms.h"
#include "sandrel/pipeline/finish/proof.h"
#include "sandrel/pipeline/finish/tone_map.h"
#include "sandrel/pipeline/masks/eval.h"
#include "sandrel/pipeline/masks/records.h"
#include "sandrel/raster/image.h"

namespace sandrel_pipeline::finish {

// The planes the prepare stage hands to the finish, each of the output's size. `img` is the
// working image before the exposure gain and `log_l` its log luminance; `base` is absent when
// no base layer was made (log_l stands in).
struct PreparedPlanes {
  std::shared_ptr<const sandrel_raster::Rgb32f> img;
  std::shared_ptr<const sandrel_raster::Plane32f> log_l;
  std::shared_ptr<const sandrel_raster::Plane32f> base;
  std::shared_ptr<const sandrel_raster::Plane32f> clar;
  std::shared_ptr<const sandrel_raster::Plane32f> tex;
  std::shared_ptr<const sandrel_raster::Plane32f> sharp;
  std::shared_ptr<const sandrel_raster::Plane32f> dark;
  std::shared_ptr<const sandrel_raster::Rgb32f> chroma;
  std::vector<masks::MaskAlpha> masks;
};

// Everything one render's finish reads; shared read-only by all rows.
struct FinishContext {
  const ToneMap* tone = nullptr;
  std::uint64_t width = 0;
  const PreparedPlanes* planes = nullptr;
  std::span<const masks::MaskTerms> mask_terms;
  const light_v3::FusedLightOps* fused_light = nullptr;
  bool exact_curve = false;     // kinds 1..3: the exact sRGB formula instead of the table
  std::array<std::int32_t, 2> dither_origin{0, 0};

  // The amounts and plane views the local terms read, derived from the tone map and planes.
  LocalPlanes local_planes() const;
  LocalParams local_params() const;
};

struct FinishedPixel {
  Rgb e{};
  GamutWarning warning = GamutWarning::None;
};

// The shared per-pixel pipeline for output pixel (x, y); `grain_value` is the crystal grain
// value of the pixel when its row was averaged with running sums, else null.
FinishedPixel finish_pixel(const FinishContext& ctx, std::uint64_t y, std::uint64_t x,
                           const float* grain_value);

// The tone curve table at encoded value e (see the finish's curve rules); `hdr` lets values
// above 1 through with slope 1.
float curve_at(std::span<const float> table, float e, bool hdr);

// The output variants: each writes every element of `out` (width x rows, row-major) once.
void run_rgba8(std::span<std::uint32_t> out, const FinishContext& ctx);
// run_rgba8 with the sRGB curve for a context whose planes hold the image alone: the log
// luminance of each row and, with `sharpen` (the sharpening layer's taps, up to
// blur::kBandedTaps), its exact Gaussian are made row by row as the rows are finished and never
// stored, the same values as the planes'. `turn` (an orientation code, as Rgb32f::orient) stores
// the picture turned, each finished row's words where the turn puts them. False, with nothing
// written, unless every pixel takes the plain road (see plain_rows.h) with those planes alone.
bool run_rgba8_rows(std::span<std::uint32_t> out, const FinishContext& ctx,
                    const std::vector<float>* sharpen, std::uint8_t turn = 0);
void run_u16(std::span<std::array<std::uint16_t, 3>> out, const FinishContext& ctx);
void run_linear(std::span<Rgb> out, const FinishContext& ctx);
void run_deep(std::span<Rgb> out, const FinishContext& ctx);

}  // namespace sandrel_pipeline::finish
