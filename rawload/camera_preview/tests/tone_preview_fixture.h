// A DNG whose preview is its own raw rendered through a known tone curve unlike the default one:
// a coloured mosaic with a colour matrix and no profile tone curve, its half-size development
// taken to linear Rec.2020, through the known tone, to sRGB and into a JPEG of full quality.
#pragma once


#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "rawload/camera_preview/look_proxy.h"
#include "rawload/camera_preview/tests/look_fixture.h"
#include "sandrel/color/color.h"
#include "sandrel/color/transfer.h"
#include "sandrel/raw/binned.h"
#include "sandrel/raw/camera_color.h"
#include "sandrel/raw/open.h"
#include "tovira/develop/tone/tone.h"

namespace rawload::camera_preview::look_test {

inline Bytes rgb_jpeg(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h) {
  return preview_fixture::encode_test_jpeg_samples(rgb, w, h, 3);
}

// The known tone: a smooth shoulder, unlike the default filmic curve.
inline std::optional<tovira_develop::tone::CameraTone> known_preview_tone() {
  using CameraTone = tovira_develop::tone::CameraTone;
  std::array<CameraTone::Knot, 32> k{};
  for (std::size_t i = 0; i < 32; ++i) {
    const float x = 0.18f * std::exp2(10.6f * static_cast<float>(i) / 31.0f - 8.0f);
    k[i] = {x, std::min(0.95f * x / (x + 0.12f), 0.97f)};
  }
  return CameraTone::from_knots(k);
}

struct TonePreviewDng {
  Bytes file;     // the preview as rendered
  Bytes shifted;  // the same preview moved right by two proxy pixels (eight preview pixels)
};

inline constexpr std::uint32_t kTonePreviewWidth = 768, kTonePreviewHeight = 512;

// The raw of `file` developed binned by `factor`, taken to linear Rec.2020 with its own colour,
// resized (box filter) to width x height when those are given, through the tone and to 8-bit sRGB.
struct RenderedPreview {
  std::vector<std::uint8_t> rgb;
  std::uint32_t width = 0, height = 0;
};

inline std::optional<RenderedPreview> render_through_tone(const Bytes& file, const tovira_develop::tone::CameraTone& tone,
                                                          std::uint64_t factor, std::uint32_t width = 0,
                                                          std::uint32_t height = 0) {
  auto raw = sandrel_raw::open_raw(file, false);
  if (!raw) return std::nullopt;
  const auto binned = sandrel_raw::binned::develop_binned(*raw, factor, 0.99f, true);
  if (!binned || !*binned) return std::nullopt;
  Rgb32f p = std::move((*binned)->image);
  const auto white = sandrel_raw::profile::neutral_xy(*raw);
  const auto camera = sandrel_raw::profile::camera_to_working(raw->color, white.x, white.y);
  camera_to_rec2020(p, camera);
  if (width != 0 && height != 0) p = p.resize(width, height, sandrel_raster::ResampleFilter::Box);
  const auto table = tovira_develop::tone::camera_tone_lut(tone, 0, 0, 0, 1.0f);
  const auto to_srgb = sandrel_color::rgb_to_rgb(sandrel_color::RgbSpace::REC2020, sandrel_color::RgbSpace::SRGB);
  RenderedPreview out;
  out.width = static_cast<std::uint32_t>(p.width);
  out.height = static_cast<std::uint32_t>(p.height);
  out.rgb.resize(3 * p.width * p.height);
  for (std::size_t i = 0; i < p.width * p.height; ++i) {
    const auto t = tovira_develop::tone::apply_tone({p.data[3 * i], p.data[3 * i + 1], p.data[3 * i + 2]}, table);
    for (int c = 0; c < 3; ++c) {
      const double v = to_srgb.m[3 * c] * t[0] + to_srgb.m[3 * c + 1] * t[1] + to_srgb.m[3 * c + 2] * t[2];
      out.rgb[3 * i + c] = sandrel_color::transfer::linear_to_srgb8(static_cast<float>(v));
    }
  }
  return out;
}

inline std::optional<TonePreviewDng> tone_preview_dng(const tovira_develop::tone::CameraTone& tone) {
  const std::uint32_t w = kTonePreviewWidth, h = kTonePreviewHeight;
  const auto file_with = [&](const Bytes& jpeg) { return dng(w, h, jpeg, w / 2, h / 2, UINT32_MAX, {}, true, true); };
  const auto rendered = render_through_tone(file_with(grey_jpeg(w / 2, h / 2, 100)), tone, 2);
  if (!rendered) return std::nullopt;
  const std::vector<std::uint8_t>& rgb = rendered->rgb;
  const std::uint32_t pw = rendered->width, ph = rendered->height;
  std::vector<std::uint8_t> shifted(rgb.size());
  for (std::size_t y = 0; y < ph; ++y)
    for (std::size_t x = 0; x < pw; ++x)
      for (int c = 0; c < 3; ++c) shifted[3 * (y * pw + x) + c] = rgb[3 * (y * pw + (x >= 8 ? x - 8 : 0)) + c];
  return TonePreviewDng{file_with(rgb_jpeg(rgb, pw, ph)), file_with(rgb_jpeg(shifted, pw, ph))};
}

}  // namespace rawload::camera_preview::look_test
