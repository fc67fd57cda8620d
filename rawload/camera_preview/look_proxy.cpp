/*
 * Prepares the small images that the look is fitted on: it sizes, crops, undistorts and
 * colour-converts them, and marks clipped pixels. The raw's crop is first limited to its active
 * area, so the JPEG framing and the undistortion work from the same rectangle. undistort_proxy
 * relies on the factor by which its image was binned to map pixels to the sensor and back. The one
 * piece of shared state is a per-thread preview size hint, set for a scope and restored at its
 * end.
 */
#include "rawload/camera_preview/look_proxy.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/parallel.h"

namespace rawload::camera_preview {

namespace {

thread_local std::optional<std::uint64_t> thread_preview_hint;

std::size_t rounded_side(double v) {
  const double r = std::round(v);
  if (!(r >= 1.0)) return 1;
  // The literal rounds to 2^64 as a double, and converting a value that large to the integer type
  // is undefined, so it is capped first.
  if (r >= 18446744073709551615.0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(r);
}

std::uint64_t rounded(double v) {
  const double r = std::round(v);
  if (!(r > 0.0)) return 0;
  if (r >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(r);
}

}  // namespace

std::optional<std::uint64_t> preview_size_hint() { return thread_preview_hint; }

// Scopes may nest, provided they end in reverse order on the thread that opened them; otherwise a
// stale hint is put back.
PreviewHintScope::PreviewHintScope(std::optional<std::uint64_t> hint) : previous_(thread_preview_hint) {
  thread_preview_hint = hint;
}

PreviewHintScope::~PreviewHintScope() { thread_preview_hint = previous_; }

std::pair<std::size_t, std::size_t> fitted_size(std::size_t width, std::size_t height, double n) {
  const double w = static_cast<double>(width), h = static_cast<double>(height);
  // The 1.0 prevents enlargement: with n = 384, 6000 x 4000 scales by 0.064 to 384 x 256, and 300
  // x 200 stays as it is.
  const double s = std::min({n / w, n / h, 1.0});
  return {rounded_side(w * s), rounded_side(h * s)};
}

Rgb32f fit_image(const Rgb32f& image, double n) {
  const auto [w, h] = fitted_size(image.width, image.height, n);
  return image.resize(w, h, sandrel_raster::ResampleFilter::Box);
}

sandrel_raw::RawRect clamped_crop(const sandrel_raw::RawRect& active, const sandrel_raw::RawRect& crop) {
  sandrel_raw::RawRect out;
  out.x = std::min(crop.x, active.width);
  out.y = std::min(crop.y, active.height);
  // x is already limited to the active width, so the subtraction cannot wrap: a crop at 5990 that
  // is 100 wide in a 6000 wide area keeps 10.
  out.width = std::min(crop.width, active.width - out.x);
  out.height = std::min(crop.height, active.height - out.y);
  return out;
}

std::uint64_t proxy_bin_factor(std::uint64_t crop_width, std::uint64_t crop_height) {
  const std::uint64_t longer = std::max(crop_width, crop_height);
  // Rounds up so that the longer side ends at no more than 384; the result is then raised to an
  // even number of at least 2. A side of 6000 gives 16, and 2500 gives 7 and then 8.
  const std::uint64_t n = longer / 384 + (longer % 384 != 0 ? 1 : 0);
  std::uint64_t f = n >= 3 ? n : 2;
  if (f % 2 == 1) ++f;
  return f;
}

std::optional<Rgb32f> frame_camera_image(Rgb32f image, const sandrel_raw::RawRect& active,
                                         const sandrel_raw::RawRect& crop_in) {
  const sandrel_raw::RawRect crop = clamped_crop(active, crop_in);
  const std::size_t jw = image.width, jh = image.height;
  if (crop.width == 0 || crop.height == 0 || jw == 0 || jh == 0) return std::nullopt;
  const double a = static_cast<double>(jw) / static_cast<double>(jh);
  const double crop_aspect = static_cast<double>(crop.width) / static_cast<double>(crop.height);
  if (std::fabs(a / crop_aspect - 1.0) <= 0.02) return image;
  const double area_aspect = static_cast<double>(active.width) / static_cast<double>(active.height);
  if (!(std::fabs(a / area_aspect - 1.0) <= 0.02)) return std::nullopt;
  const double sx = static_cast<double>(jw) / static_cast<double>(active.width);
  const double sy = static_cast<double>(jh) / static_cast<double>(active.height);
  const std::uint64_t rx = rounded(static_cast<double>(crop.x) * sx);
  const std::uint64_t ry = rounded(static_cast<double>(crop.y) * sy);
  const std::uint64_t rw = rounded(static_cast<double>(crop.width) * sx);
  const std::uint64_t rh = rounded(static_cast<double>(crop.height) * sy);
  // The offsets are tested before the subtractions that rely on them, which would otherwise wrap.
  // Rounding position and size separately can push the cut a pixel past the edge, and that is
  // refused too.
  if (rw < 16 || rh < 16 || rx > jw || ry > jh || rw > jw - rx || rh > jh - ry) return std::nullopt;
  // Rows move towards the front, each source row lying at or after its destination.
  for (std::uint64_t row = 0; row < rh; ++row) {
    const float* from = image.data.data() + 3 * ((ry + row) * jw + rx);
    std::copy(from, from + 3 * rw, image.data.data() + 3 * row * rw);
  }
  image.data.resize(3 * rw * rh);
  image.width = rw;
  image.height = rh;
  return image;
}

Rgb32f clip_mask_of(const Rgb32f& proxy) {
  Rgb32f mask{sandrel_raster::FloatBuffer(proxy.data.size(), 0.0f), proxy.width, proxy.height};
  base::parallel::for_each(proxy.height, [&](std::size_t y) {
    for (std::size_t x = 0; x < proxy.width; ++x) {
      const float* p = proxy.data.data() + 3 * (y * proxy.width + x);
      if (p[0] >= 0.99f || p[1] >= 0.99f || p[2] >= 0.99f) {
        float* m = mask.data.data() + 3 * (y * proxy.width + x);
        m[0] = m[1] = m[2] = 1.0f;
      }
    }
  });
  return mask;
}

std::optional<Rgb32f> undistort_proxy(const Rgb32f& image, const sandrel_raw::RawRect& active,
                                      const sandrel_raw::RawRect& crop_in, std::uint64_t f, const SimpleLens& lens) {
  sandrel_raw::RawRect crop = clamped_crop(active, crop_in);
  if (crop.width < f || crop.height < f) crop = {0, 0, active.width, active.height};
  const std::size_t w = image.width, h = image.height;
  if (f == 0 || crop.width / f != w || crop.height / f != h || active.width < 2 || active.height < 2 || w == 0 ||
      h == 0)
    return std::nullopt;
  const double aw = static_cast<double>(active.width - 1), ah = static_cast<double>(active.height - 1);
  const double cx = lens.cx * aw, cy = lens.cy * ah;
  // Distance to the farthest corner, so r2 runs from 0 to at most 1 across the active area,
  // whatever the sensor's size.
  double radius = 0.0;
  for (const auto& [px, py] : {std::pair{0.0, 0.0}, std::pair{aw, 0.0}, std::pair{0.0, ah}, std::pair{aw, ah}})
    radius = std::max(radius, std::hypot(px - cx, py - cy));
  radius = std::max(radius, 1e-9);
  const double fd = static_cast<double>(f), x0 = static_cast<double>(crop.x), y0 = static_cast<double>(crop.y);
  Rgb32f out{sandrel_raster::FloatBuffer(image.data.size(), 0.0f), w, h};
  base::parallel::for_each(h, [&](std::size_t j) {
    for (std::size_t i = 0; i < w; ++i) {
      // Centre of the block in sensor pixels: with f = 16 and no offset, i = 0 maps to 7.5, the
      // middle of pixels 0 to 15. With g = 1 the way back gives (7.5 + 0.5) / 16 = 0.5, the centre
      // of proxy pixel 0.
      const double px = (static_cast<double>(i) + 0.5) * fd + x0 - 0.5;
      const double py = (static_cast<double>(j) + 0.5) * fd + y0 - 0.5;
      const double dx = (px - cx) / radius, dy = (py - cy) / radius;
      const double r2 = dx * dx + dy * dy;
      const double g = lens.k[0] + lens.k[1] * r2 + lens.k[2] * r2 * r2 + lens.k[3] * r2 * r2 * r2;
      const double qx = (cx + g * (px - cx) + 0.5 - x0) / fd;
      const double qy = (cy + g * (py - cy) + 0.5 - y0) / fd;
      float* o = out.data.data() + 3 * (j * w + i);
      if (qx >= 0.5 && qx <= static_cast<double>(w) - 0.5 && qy >= 0.5 && qy <= static_cast<double>(h) - 0.5) {
        const auto v = image.sample_bilinear(static_cast<float>(qx), static_cast<float>(qy));
        o[0] = v[0];
        o[1] = v[1];
        o[2] = v[2];
      } else {
        // NaN marks a pixel with no source, which the range test in look_fit refuses.
        o[0] = o[1] = o[2] = std::numeric_limits<float>::quiet_NaN();
      }
    }
  });
  return out;
}

std::vector<std::uint8_t> clip_mask_on_grid(const Rgb32f& mask, std::size_t width, std::size_t height) {
  const Rgb32f small = mask.resize(width, height, sandrel_raster::ResampleFilter::Box);
  std::vector<std::uint8_t> out(small.width * small.height, 0);
  // The box filter averages, so one clipped pixel among 16 leaves 0.0625 and still marks the cell.
  // One channel is enough, since clip_mask_of writes all three alike.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = small.data[3 * i] > 0.0f ? 1 : 0;
  return out;
}

void camera_to_rec2020(Rgb32f& image, const tovira_develop::dng::CameraToWorking& camera) {
  const float k = std::pow(2.0f, static_cast<float>(camera.baseline_exposure));
  const auto& wb = camera.wb_multipliers;
  const auto& m = camera.matrix.m;
  base::parallel::for_each(image.height, [&](std::size_t y) {
    float* row = image.data.data() + 3 * y * image.width;
    for (std::size_t x = 0; x < image.width; ++x) {
      float* p = row + 3 * x;
      // All three channels are read before the first write, because the conversion is in place and
      // each output mixes all of them.
      const double r = k * wb[0] * p[0], g = k * wb[1] * p[1], b = k * wb[2] * p[2];
      p[0] = static_cast<float>(m[0] * r + m[1] * g + m[2] * b);
      p[1] = static_cast<float>(m[3] * r + m[4] * g + m[5] * b);
      p[2] = static_cast<float>(m[6] * r + m[7] * g + m[8] * b);
    }
  });
}

}  // namespace rawload::camera_preview
