// The per-render parameters of the finish: everything the finish rows read that depends on the
// settings, the frame and the output choice but not on the pixels. Built once on the render
// thread right before the finish and only read afterwards, from every worker at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sandrel/develop/settings.h"
#include "sandrel/pipeline/finish/encode.h"
#include "sandrel/pipeline/finish/grain.h"
#include "sandrel/pipeline/finish/proof.h"
#include "sandrel/pipeline/geometry/frame.h"
#include "sandrel/pipeline/request.h"
#include "sandrel/pipeline/source.h"
#include "tovira/develop/color.h"
#include "tovira/develop/lut.h"
#include "tovira/develop/tone/tone.h"

namespace sandrel_pipeline {

namespace finish {

// The post-crop vignette; style 255 is no vignette.
struct VignetteParams {
  float amount = 0.0f;
  float start = 0.0f;
  float width = 0.0f;
  float aspect_mix = 0.0f;
  float power = 2.0f;
  float highlights = 0.0f;
  std::uint8_t style = 255;
  friend bool operator==(const VignetteParams&, const VignetteParams&) = default;
};

// Red, green and blue tables of 1024 entries over encoded values 0..1.
struct CurveTables {
  std::array<std::vector<float>, 3> rgb;
};

}  // namespace finish

struct ToneMapInputs {
  std::uint64_t width = 0;   // the image being finished
  std::uint64_t height = 0;
  double out_long = 0.0;     // long side of the whole oriented output, in output pixels
  const sandrel_develop::DevelopSettings& settings;
  const geometry::Frame& frame;
  const SourceMeta& source;
  float air = 1.0f;          // dehaze airlight before exposure
  OutputSpace output_space = OutputSpace::Srgb;
  bool grain_flag = false;   // an interactive render: cached grain tables may stand in
};

struct ToneMap {
  // Display value over scene EV -14..+10 and the camera chroma curve.
  tovira_develop::tone::ToneLut tone_lut;
  tovira_develop::color::ColorOps color_ops;
  std::optional<tovira_develop::tone::LightOps> light_ops;
  std::optional<finish::CurveTables> curves;
  std::optional<std::array<float, 9>> calibration;
  finish::OutputTrc out_trc;
  finish::GrainParams grain = finish::NoGrain{};
  std::optional<finish::ProofMatrices> proof;
  std::shared_ptr<const tovira_develop::lut::Lut3d> look;
  float look_amount = 0.0f;
  std::array<double, 6> grain_affine{};  // (a, b), (c, d), (e, f)
  std::array<double, 2> grain_extent{};  // ow, oh
  std::array<std::uint64_t, 2> size{};
  double out_long = 0.0;
  std::array<float, 4> view{};           // x0, y0, frame width, frame height
  finish::VignetteParams vignette;
  float shadow_tint = 0.0f;
  float refine_sat = 0.0f;
  std::array<float, 9> out_matrix{};
  std::array<float, 3> out_luma{};
  float highlights = 0.0f;
  float shadows = 0.0f;
  float clarity = 0.0f;
  float texture = 0.0f;
  float dehaze = 0.0f;
  float sharpen = 0.0f;
  float sharpen_mask = 0.0f;
  float sharpen_limit = 0.0f;
  float sharpen_gain = 0.0f;
  float air = 1.0f;
  float air_pre = 1.0f;
  float gain = 1.0f;
  float ev = 0.0f;
  float peak = 1.0f;
  bool sharpen_v3 = false;

  // Never fails: settings that are not finite fall back to a neutral value.
  static ToneMap make(const ToneMapInputs& in);

  // The display value of linear luminance y.
  float tone(float y) const { return tone_lut.lookup(y); }
  // The camera chroma factor at tone output o.
  float chroma_scale(float o) const { return tone_lut.chroma_scale(o); }
};

}  // namespace sandrel_pipeline
