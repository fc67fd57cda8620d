/*
 * Redraws the finished 8-bit picture as a diagnostic view, chosen by the view's kind. The overlay
 * function unpacks the parameter bytes and hands over to a kernel, and most kernels visit pixels
 * through one shared row helper that also supplies the index into a plane of the same size.
 * Kernels overwrite their own input, so each reads what it needs from a pixel before writing it.
 * Missing or mismatched inputs leave the picture unchanged. Separately, viewed_masks picks the
 * masks whose planes a mask view needs.
 */
#include "sandrel/pipeline/visualize/overlay.h"

#include <algorithm>
#include <cmath>

#include "sandrel/color/color.h"
#include "sandrel/pipeline/masks/cost.h"
#include "sandrel/pipeline/rows.h"
#include "sandrel/raster/blur.h"

namespace sandrel_pipeline::visualize {

namespace {

namespace tc = tovira_develop::color;

// Rounded half away from zero and clamped to a byte; NaN gives 0.
std::uint8_t view_byte(float v) {
  // The clamp comes before the cast because converting an out-of-range float to a byte is
  // undefined; fmax returns its other argument for NaN, hence 0.
  return static_cast<std::uint8_t>(std::fmin(std::fmax(std::round(v), 0.0f), 255.0f));
}

// Weighs the encoded bytes as they are, without linearising, so the result stays on the 0 to 255
// scale.
float y8(const std::uint8_t* p) {
  return 0.2126f * static_cast<float>(p[0]) + 0.7152f * static_cast<float>(p[1]) +
         0.0722f * static_cast<float>(p[2]);
}

// Runs body(pixel bytes, pixel index) over every pixel, a picture row per work item.
template <class Body>
void each_view_pixel(PackedRgba8& picture, Body&& body) {
  const std::size_t row = static_cast<std::size_t>(picture.width) * 4;
  const std::size_t used = row * static_cast<std::size_t>(picture.height);
  // A picture with too few bytes is left alone; bytes beyond the last row are cut off by the span
  // and never visited.
  if (row == 0 || picture.data.size() < used) return;
  run_rows(std::span<std::uint8_t>(picture.data.data(), used), row,
           [&](std::span<std::uint8_t> bytes, std::size_t y) {
             // The index counts pixels across the whole picture, not within the row, so bodies can
             // use it directly on planes.
             const std::size_t first = y * static_cast<std::size_t>(picture.width);
             for (std::size_t x = 0; x * 4 < bytes.size(); ++x) body(bytes.data() + x * 4, first + x);
           });
}

// Kernels index the plane with the picture's pixel index, so equal dimensions and enough elements
// are both required.
bool plane_matches(const Plane32f& plane, const PackedRgba8& picture) {
  return plane.width == picture.width && plane.height == picture.height &&
         plane.data.size() >= plane.width * plane.height;
}

void set_view_rgb(std::uint8_t* p, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  p[0] = r;
  p[1] = g;
  p[2] = b;
  p[3] = 255;
}

// View 2: white where the luminance departs from its blur by more than the threshold.
void edge_mask(PackedRgba8& picture, std::uint8_t strength, std::uint64_t out_long) {
  if (picture.data.size() < picture.width * picture.height * 4) return;
  Plane32f lum;
  lum.width = picture.width;
  lum.height = picture.height;
  lum.data.resize(lum.width * lum.height);
  // The luminance is copied out in full first, since the blur needs neighbouring pixels that the
  // loop below overwrites.
  for (std::size_t i = 0; i < lum.data.size(); ++i) lum.data[i] = y8(&picture.data[i * 4]) / 255.0f;
  // The blur follows the output size: a long side of 2000 gives 12, and the floor of 0.8 takes
  // over below about 134.
  const float sigma = std::fmax(0.8f, 0.006f * static_cast<float>(out_long));
  const Plane32f blurred = sandrel_raster::blur::gaussian(lum, sigma);
  const float p = static_cast<float>(std::min<int>(strength, 100));
  const float q = 1.0f - p / 100.0f;
  // More strength marks fainter edges: 0 gives 0.21, 50 gives 0.06, and 100 or more gives 0.01.
  const float threshold = 0.2f * (q * q) + 0.01f;
  for (std::size_t i = 0; i < lum.data.size(); ++i) {
    const std::uint8_t v = std::fabs(lum.data[i] - blurred.data[i]) > threshold ? 255 : 0;
    set_view_rgb(&picture.data[i * 4], v, v, v);
  }
}

// Indexed by whole stops above 1 in hdr_rows, the last entry covering three stops and up.
constexpr std::array<std::array<float, 3>, 4> kStopColours{{
    {255, 214, 92},
    {255, 150, 40},
    {235, 64, 52},
    {214, 60, 210},
}};

}  // namespace

void clip_warning_rows(PackedRgba8& picture) {
  each_view_pixel(picture, [](std::uint8_t* p, std::size_t) {
    // Tested first, so a pixel with one channel at 255 and another at 0 shows red.
    if (p[0] == 255 || p[1] == 255 || p[2] == 255) {
      set_view_rgb(p, 255, 0, 0);
    } else if (p[0] == 0 || p[1] == 0 || p[2] == 0) {
      set_view_rgb(p, 0, 0, 255);
    } else {
      p[3] = 255;
    }
  });
}

void clip_map_rows(PackedRgba8& picture, bool white_end) {
  each_view_pixel(picture, [white_end](std::uint8_t* p, std::size_t) {
    for (int c = 0; c < 3; ++c) {
      // For channels 255, 128, 0 the white end gives 255, 0, 0 and the black end 255, 255, 0.
      p[c] = white_end ? (p[c] == 255 ? 255 : 0) : (p[c] == 0 ? 0 : 255);
    }
    p[3] = 255;
  });
}

void luminance_rows(PackedRgba8& picture) {
  each_view_pixel(picture, [](std::uint8_t* p, std::size_t) {
    const std::uint8_t g = view_byte(y8(p));
    set_view_rgb(p, g, g, g);
  });
}

void plane_rows(PackedRgba8& picture, const Plane32f& plane, bool signed_detail) {
  if (!plane_matches(plane, picture)) return;
  each_view_pixel(picture, [&](std::uint8_t* p, std::size_t i) {
    const float v = plane.data[i];
    // Zero detail sits at mid grey 128; 0.1 gives 160, and values beyond about 0.4 either way
    // saturate.
    const std::uint8_t m = view_byte(signed_detail ? v * 320.0f + 128.0f : v * 255.0f);
    set_view_rgb(p, m, m, m);
  });
}

void point_colour_rows(PackedRgba8& picture, const tc::PointK& point) {
  // The sRGB decoding curve is tabulated once for the 256 byte values, which spares three pow
  // calls per pixel.
  std::array<float, 256> decode{};
  for (int b = 0; b < 256; ++b) {
    const float v = static_cast<float>(b) / 255.0f;
    decode[b] = v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
  }
  // Takes the decoded sRGB to linear Rec.2020, the form handed to to_oklab below.
  const std::array<float, 9> m =
      sandrel_color::rgb_to_rgb(sandrel_color::RgbSpace::SRGB, sandrel_color::RgbSpace::REC2020)
          .to_f32();
  each_view_pixel(picture, [&](std::uint8_t* p, std::size_t) {
    const float r = decode[p[0]], g = decode[p[1]], b = decode[p[2]];
    const tc::Rgb rgb{m[0] * r + m[1] * g + m[2] * b, m[3] * r + m[4] * g + m[5] * b,
                      m[6] * r + m[7] * g + m[8] * b};
    const tc::Lab lab = tc::to_oklab(rgb);
    const float w = point.weight(lab.l, std::hypot(lab.a, lab.b), std::atan2(lab.b, lab.a));
    // Taken before the loop starts replacing channels. Weight 1 keeps a channel, 0 turns it to
    // this grey, and 0.5 moves 200 over a grey of 100 to 150.
    const float y = y8(p);
    for (int c = 0; c < 3; ++c) p[c] = view_byte(y + (static_cast<float>(p[c]) - y) * w);
  });
}

void mask_overlay_rows(PackedRgba8& picture, const Plane32f& mask, const MaskTint& tint) {
  // Modes past 4 have no case in the switch, so they leave the picture untouched.
  if (!plane_matches(mask, picture) || tint.mode > 4) return;
  each_view_pixel(picture, [&](std::uint8_t* p, std::size_t i) {
    // A NaN in the mask counts as 0, that is, outside it.
    const float v = std::fmin(std::fmax(mask.data[i], 0.0f), 1.0f);
    const float y = y8(p);
    for (int c = 0; c < 3; ++c) {
      const float ch = static_cast<float>(p[c]);
      const float k = static_cast<float>(tint.colour[c]);
      float out = ch;
      switch (tint.mode) {
        // With ch = 100, k = 200, v = 0.5 and opacity 0.5 the result is 125. Modes 2 to 4 ignore
        // the opacity.
        case 0: out = ch + (k - ch) * v * tint.opacity; break;
        case 1: out = y + (k - y) * v * tint.opacity; break;
        case 2: out = ch * v; break;
        case 3: out = ch * v + (1.0f - v) * 255.0f; break;
        case 4: out = v * 255.0f; break;
      }
      p[c] = view_byte(out);
    }
    p[3] = 255;
  });
}

void hdr_rows(PackedRgba8& picture, std::span<const float> linear,
              const std::array<float, 3>& luma) {
  // Three floats are read per pixel, in the picture's pixel order.
  if (linear.size() < picture.width * picture.height * 3) return;
  each_view_pixel(picture, [&](std::uint8_t* p, std::size_t i) {
    const float u = 0.55f * y8(p);
    const float* c = &linear[i * 3];
    const float y = luma[0] * c[0] + luma[1] * c[1] + luma[2] * c[2];
    // NaN fails this test and falls to the grey branch, so log2 sees only values above 1 and the
    // index cannot be negative.
    if (y > 1.0f) {
      // A luminance of 5 has log2 of about 2.32 and takes entry 2; 8 and above, infinity included,
      // take entry 3.
      const auto s = static_cast<std::size_t>(std::fmin(std::floor(std::log2(y)), 3.0f));
      for (int k = 0; k < 3; ++k) p[k] = view_byte(0.75f * kStopColours[s][k] + 0.25f * u);
    } else {
      const std::uint8_t g = view_byte(u);
      p[0] = p[1] = p[2] = g;
    }
  });
}

Plane32f mask_union(std::span<const Plane32f> planes, std::uint64_t width, std::uint64_t height) {
  Plane32f out;
  bool first = true;
  for (const Plane32f& plane : planes) {
    // Planes of another size are skipped rather than resampled, and the first that fits seeds the
    // result.
    if (plane.width != width || plane.height != height) continue;
    if (first) {
      out = plane;
      first = false;
      continue;
    }
    const std::size_t n = std::min(out.data.size(), plane.data.size());
    for (std::size_t i = 0; i < n; ++i) out.data[i] = max_skip_nan(out.data[i], plane.data[i]);
  }
  return out;
}

void overlay(PackedRgba8& picture, const Visualize& view, const OverlayInputs& in) {
  const auto& b = view.params;
  switch (view.kind) {
    case 0:
    case 5: return;
    case 1: {
      // The first parameter byte is an index into the point colours.
      if (b[0] >= in.point_colors.size()) return;
      const sandrel_develop::PointColor& pc = in.point_colors[b[0]];
      // The fields are matched by position, so this order must follow the kernel struct's
      // declaration.
      const tovira_develop::PointColor kernel{pc.lum,       pc.chroma,   pc.hue,       pc.hue_shift,
                                              pc.sat_shift, pc.lum_shift, pc.variance, pc.range,
                                              pc.hue_range, pc.sat_range, pc.lum_range};
      point_colour_rows(picture, tc::PointK::make(kernel));
      return;
    }
    case 2: edge_mask(picture, b[0], in.out_long); return;
    case 3:
    case 4: {
      // Bytes 0 to 2 are the colour, byte 3 the opacity in percent, capped at 100, and byte 4 the
      // mode.
      const MaskTint tint{{b[0], b[1], b[2]},
                          static_cast<float>(std::min<int>(b[3], 100)) / 100.0f,
                          b[4]};
      if (view.kind == 3) {
        if (in.plane != nullptr) mask_overlay_rows(picture, *in.plane, tint);
        return;
      }
      // Merging before tinting means overlapping masks colour a pixel once, by the larger value,
      // instead of building up.
      const Plane32f all = mask_union(in.planes, picture.width, picture.height);
      if (!all.data.empty()) mask_overlay_rows(picture, all, tint);
      return;
    }
    case 6: clip_map_rows(picture, false); return;
    case 7: clip_map_rows(picture, true); return;
    case 8: luminance_rows(picture); return;
    case 11: clip_warning_rows(picture); return;
    default:
      // 9 the signed detail plane; 10 and above a plane in grey.
      if (in.plane != nullptr) plane_rows(picture, *in.plane, view.kind == 9);
      return;
  }
}

std::vector<const sandrel_develop::Mask*> viewed_masks(const Visualize& view,
                                                       std::span<const sandrel_develop::Mask> masks, double aspect) {
  std::vector<const sandrel_develop::Mask*> out;
  if (view.kind == Visualize::kMask) {
    const auto m = std::find_if(masks.begin(), masks.end(), [&](const sandrel_develop::Mask& m) {
      // An entry without components is passed over, so a later one with the same id can still be
      // found.
      return m.id == view.mask_id && !m.components.empty();
    });
    if (m == masks.end()) return out;
    const auto at = static_cast<std::size_t>(m - masks.begin());
    if (m->visible) {
      if (masks::masks_within_bound(masks, aspect)[at]) out.push_back(&*m);
    } else {
      // The bound is worked out for the whole list, so a hidden mask is tested in a copy where it
      // alone is switched on. The pointer returned still refers to the caller's entry, which stays
      // hidden.
      std::vector<sandrel_develop::Mask> shown(masks.begin(), masks.end());
      shown[at].visible = true;
      if (masks::masks_within_bound(shown, aspect)[at]) out.push_back(&*m);
    }
  } else if (view.kind == 4) {
    const std::vector<bool> drawn = masks::masks_within_bound(masks, aspect);
    for (std::size_t i = 0; i < masks.size(); ++i) {
      if (drawn[i]) out.push_back(&masks[i]);
    }
  }
  // The pointers refer into the caller's masks and are valid only while that storage is.
  return out;
}

}  // namespace sandrel_pipeline::visualize
