#include "rawload/finish.h"

#include <cmath>
#include <cstddef>

#include "base/parallel.h"

namespace rawload::files {
namespace {

using camera_preview::mul3;
using camera_preview::Pixel;

float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

Pixel finish_pixel(const FinishInputs& in, float r, float g, float b) {
  Pixel w = mul3(in.matrix, r * in.wb[0], g * in.wb[1], b * in.wb[2]);
  if (in.profile != nullptr) {
    const auto& maps = *in.profile;
    Pixel p = mul3(maps.to_prophoto, w[0], w[1], w[2]);
    if (maps.hue_sat_map) p = sandrel_raw::hsv_apply(*maps.hue_sat_map, p[0], p[1], p[2]);
    for (float& v : p) v *= in.exposure_gain;
    if (maps.look_table) p = sandrel_raw::hsv_apply(*maps.look_table, p[0], p[1], p[2]);
    w = mul3(maps.from_prophoto, p[0], p[1], p[2]);
  } else {
    for (float& v : w) v *= in.exposure_gain;
  }
  if (in.look != nullptr) w = camera_preview::apply_look(*in.look, w);
  return w;
}

void for_rows(sandrel_raster::Rgb32f& image, auto&& row_fn) {
  const std::size_t width = image.width;
  float* data = image.data.data();
  base::parallel::for_range(image.height, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) row_fn(data + 3 * y * width, width);
  });
}

constexpr std::size_t kLanes = 16;

// Lanes of one block, struct-of-arrays.
struct Block {
  alignas(64) float r[kLanes], g[kLanes], b[kLanes];
};

// out = m x in over n lanes, each output summed left to right as mul3 does.
void mul3_lanes(const std::array<float, 9>& m, const Block& in, Block& out, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    out.r[k] = m[0] * in.r[k] + m[1] * in.g[k] + m[2] * in.b[k];
    out.g[k] = m[3] * in.r[k] + m[4] * in.g[k] + m[5] * in.b[k];
    out.b[k] = m[6] * in.r[k] + m[7] * in.g[k] + m[8] * in.b[k];
  }
}

void finish_row_with_look(const FinishInputs& in, float* row, std::size_t width) {
  const camera_preview::LookTransform& look = *in.look;
  Block cam, work, pro;
  for (std::size_t x0 = 0; x0 < width; x0 += kLanes) {
    const std::size_t n = std::min(kLanes, width - x0);
    float* px = row + 3 * x0;
    for (std::size_t k = 0; k < n; ++k) {
      cam.r[k] = px[3 * k] * in.wb[0];
      cam.g[k] = px[3 * k + 1] * in.wb[1];
      cam.b[k] = px[3 * k + 2] * in.wb[2];
    }
    mul3_lanes(in.matrix, cam, work, n);
    for (std::size_t k = 0; k < n; ++k) {
      work.r[k] *= in.exposure_gain;
      work.g[k] *= in.exposure_gain;
      work.b[k] *= in.exposure_gain;
    }
    mul3_lanes(look.to_prophoto, work, pro, n);
    for (std::size_t k = 0; k < n; ++k) {
      const auto h = sandrel_raw::hsv_apply(*look.table, pro.r[k], pro.g[k], pro.b[k]);
      pro.r[k] = h[0], pro.g[k] = h[1], pro.b[k] = h[2];
    }
    mul3_lanes(look.from_prophoto, pro, cam, n);
    for (std::size_t k = 0; k < n; ++k) {
      const Pixel out =
          camera_preview::blend_look({work.r[k], work.g[k], work.b[k]}, {cam.r[k], cam.g[k], cam.b[k]});
      px[3 * k] = finite_or_zero(out[0]);
      px[3 * k + 1] = finite_or_zero(out[1]);
      px[3 * k + 2] = finite_or_zero(out[2]);
    }
  }
}

}  // namespace

void finish_rows(sandrel_raster::Rgb32f& image, const FinishInputs& in) {
  for_rows(image, [&](float* row, std::size_t width) {
    for (std::size_t x = 0; x < width; ++x) {
      float* px = row + 3 * x;
      const Pixel w = finish_pixel(in, px[0], px[1], px[2]);
      for (int c = 0; c < 3; ++c) px[c] = finite_or_zero(w[c]);
    }
  });
}

void finish_rows_with_look(sandrel_raster::Rgb32f& image, const FinishInputs& in) {
  if (in.look == nullptr || in.profile != nullptr || in.look->table == nullptr) {
    finish_rows(image, in);
    return;
  }
  for_rows(image, [&](float* row, std::size_t width) { finish_row_with_look(in, row, width); });
}

}  // namespace rawload::files
