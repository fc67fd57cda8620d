// The finish's row kernels for its plain road: no masks, no dehaze, clarity or texture, no
// sharpening of the older process versions, no calibration or shadow tint, no light operators,
// colour operations, vignette, soft proofing, tone curves, grain or look, and no headroom. On
// that road the finish of a pixel is its gain, local highlights and shadows and sharpening, the
// tone map with the chroma curve and the highlight desaturation at the peak, the output matrix
// with its gamut mapping, and the display encoding. The kernels take a run of
// pixels at a time, each pixel with the same operations in the same order as the per-pixel
// finish, so the results are the same bit for bit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tovira/develop/color.h"

namespace sandrel_pipeline::finish::plain {

// The most pixels tone_run and rgba8_run take at a time.
inline constexpr std::size_t kRunMax = 256;

// The render-wide amounts of the local step.
struct LocalStep {
  float gain = 1.0f;
  float ev = 0.0f;
  float highlights = 0.0f;  // the render's highlights and shadows plus the (absent) masks' zero
  float shadows = 0.0f;
  // The sharpening of process version 3 on: the amount plus the (absent) masks' share, the
  // masking, the detail limit and the radius gain. Applied only where a sharpen plane is given.
  float sharpen = 0.0f;
  float sharpen_mask = 0.0f;
  float sharpen_limit = 1.0f;
  float sharpen_gain = 0.0f;
};

// Pixels [0, n) of a run: `img` holds three floats a pixel, `log_l`, `base` and `sharp` one
// (base is log_l where no base layer was made; `sharp` is the sharpen plane, or null where the
// step sharpens nothing). Writes the gained colour to r, g, b and the change of log luminance
// to `delta` (only when highlights or shadows are set or `sharp` is given with a sharpening
// amount, as delta_in_run tells; else delta is not written).
void local_run(const float* img, const float* log_l, const float* base, const float* sharp,
               std::size_t n, const LocalStep& step, float* r, float* g, float* b, float* delta);

// True when local_run writes delta for this step and sharpen plane.
inline bool delta_in_run(const LocalStep& step, const float* sharp) {
  return step.highlights != 0.0f || step.shadows != 0.0f ||
         (sharp != nullptr && step.sharpen != 0.0f);
}

// 2^x as std::exp2 gives it for float x, in vector lanes; NaN where the caller is to take
// std::exp2 itself (about 0.2 % of the values from -64 to 64, and every x outside them).
void exp2_run(const float* x, std::size_t n, float* out);

// The luminance's exposure against middle grey, yl <= 0 ? 0 : std::log2(yl / 0.18f), each value
// the library's bits (its logs in vector lanes where base::log2_lanes is usable).
void ev_run(const float* yl, std::size_t n, float* ev);

// The colour (r, g, b) scaled by s where delta is not 0 (when `delta` is given), and its
// luminance in `yl`.
void scale_run(float* r, float* g, float* b, const float* delta, const float* s, std::size_t n,
               float* yl);

// The tone table's look-up (ToneLut::lookup) at luminance yl, with ev its log2(yl / 0.18) where
// yl is not at most 0 (any number elsewhere), and the chroma factor (ToneLut::chroma_scale) at
// the output, 1 where the output is not finite: o and k. `values` has 4096 entries, `chroma` 8;
// n at most kRunMax.
void tone_run(const float* yl, const float* ev, std::size_t n, const float* values,
              const float* chroma, float* o, float* k);

// The render-wide values of the output step.
struct OutputStep {
  float peak = 1.0f;  // a number, at most 1
  std::array<float, 9> out_matrix{};
  std::array<float, 3> out_luma{};
};

// From the colour (r, g, b), its luminance `yl`, tone output `o` and chroma factor `k` (1 where
// o is not finite), the display-linear output colour held to 0..1 in w0, w1, w2, ready for the
// display encoding.
void output_run(const float* r, const float* g, const float* b, const float* yl, const float* o,
                const float* k, std::size_t n, const OutputStep& step, float* w0, float* w1,
                float* w2);

// output_run in its two halves, for a road that changes the colours between them: the display
// colour after the tone map, the chroma curve and the desaturation at the peak (display_run, into
// d0, d1, d2), then the output matrix with its gamut mapping (matrix_run, which overwrites d0, d1,
// d2); n at most kRunMax.
void display_run(const float* r, const float* g, const float* b, const float* yl, const float* o,
                 const float* k, std::size_t n, float peak, float* d0, float* d1, float* d2);
void matrix_run(float* d0, float* d1, float* d2, std::size_t n, const OutputStep& step, float* w0,
                float* w1, float* w2);

// The masks' local saturation `sat` of the display colours d0, d1, d2 (overwritten), `step` the
// working space's OkLab matrices (tovira_develop::color::working_oklab()), with the
// render's own colour operations off and no local hue, as tovira_develop::color::ColorOps::apply
// gives it bit for bit: through OkLab, the chroma scaled by max(1 + sat, 0), and back. A pixel
// whose sat is 0 (either sign) is left as it is. n at most kRunMax; only where
// saturation_usable() (the processor has AVX2).
bool saturation_usable();
void saturation_run(float* d0, float* d1, float* d2, const float* sat, std::size_t n, const tovira_develop::color::WorkingOklab& step);

// The masks' tint of the display colours d0, d1, d2 (overwritten) where `on` is above 0, as the
// finish gives it bit for bit: in OkLab, a += (ta 0.08) amount and b += (tb 0.08) amount. Only where
// saturation_usable(); n at most kRunMax.
void tint_run(float* d0, float* d1, float* d2, const float* on, const float* ta, const float* tb,
              const float* amount, std::size_t n, const tovira_develop::color::WorkingOklab& step);

// The display encoding through the sRGB table `srgb` (4097 entries) of w0, w1, w2 (each in 0..1
// or NaN) and their store as RGBA8 words for the sRGB output curve, with the dither offset
// `dither` of each pixel; n at most kRunMax.
void rgba8_run(const float* w0, const float* w1, const float* w2, std::size_t n, const float* srgb,
               const float* dither, std::uint32_t* out);

}  // namespace sandrel_pipeline::finish::plain
