// The look proxy: the raw developed small and neutrally, and the camera's own JPEG embedded in the
// same file, brought into linear Rec.2020 on one common grid of at most 96 x 96 pixels, with the
// grid cells where the raw was clipped marked. These are the pieces of that render.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "rawload/camera_preview/vignetting.h"
#include "sandrel/raster/image.h"
#include "sandrel/raw/record.h"
#include "tovira/develop/dng.h"

namespace rawload::camera_preview {

using sandrel_raster::Rgb32f;

// The proxies on one grid: the raw (exposure, white balance and camera matrix applied; NaN
// outside the camera's framing), the camera JPEG and one byte per pixel, 1 where the raw clipped.
struct LookProxy {
  Rgb32f raw;
  Rgb32f jpeg;
  std::vector<std::uint8_t> clipped;
};

// A DNG WarpRectilinear's four radial coefficients with its centre as fractions of the active
// area.
struct SimpleLens {
  std::array<double, 4> k{};
  double cx = 0.5;
  double cy = 0.5;
};

// The calling thread's preview size hint: the long side the look proxy asks the embedded preview
// to reach (none: the largest preview).
std::optional<std::uint64_t> preview_size_hint();

// Sets the thread's hint for its lifetime and puts the previous one back when it ends, however
// it ends.
class PreviewHintScope {
 public:
  explicit PreviewHintScope(std::optional<std::uint64_t> hint);
  ~PreviewHintScope();
  PreviewHintScope(const PreviewHintScope&) = delete;
  PreviewHintScope& operator=(const PreviewHintScope&) = delete;

 private:
  std::optional<std::uint64_t> previous_;
};

// The size of an image fitted to n: scale min(n / w, n / h, 1), sides rounded half away from
// zero, each at least 1.
std::pair<std::size_t, std::size_t> fitted_size(std::size_t width, std::size_t height, double n);
// The image resized (box filter) to its fitted size.
Rgb32f fit_image(const Rgb32f& image, double n);

// The crop clamped to the active area (its size only counts).
sandrel_raw::RawRect clamped_crop(const sandrel_raw::RawRect& active, const sandrel_raw::RawRect& crop);

// The bin factor that keeps the proxy's long side at most 384: n = ceil(long / 384), 2 below 3,
// an odd factor raised by one.
std::uint64_t proxy_bin_factor(std::uint64_t crop_width, std::uint64_t crop_height);

// The camera image framed like the raw crop: unchanged when it has the crop's aspect (within
// 2 %), cut to the crop when it has the active area's, none otherwise or when the cut leaves the
// image or is smaller than 16 x 16.
std::optional<Rgb32f> frame_camera_image(Rgb32f image, const sandrel_raw::RawRect& active,
                                         const sandrel_raw::RawRect& crop);

// (1, 1, 1) where any channel reaches 0.99, (0, 0, 0) elsewhere (NaN is not clipped).
Rgb32f clip_mask_of(const Rgb32f& proxy);

// The proxy (binned by f from the crop) resampled through the simple lens model; NaN where the
// source falls outside; none when the proxy's grid does not match the crop and factor.
std::optional<Rgb32f> undistort_proxy(const Rgb32f& image, const sandrel_raw::RawRect& active,
                                      const sandrel_raw::RawRect& crop, std::uint64_t f, const SimpleLens& lens);

// The mask resized to the grid; a grid cell is 1 when the resized red channel is above 0.
std::vector<std::uint8_t> clip_mask_on_grid(const Rgb32f& mask, std::size_t width, std::size_t height);

// Each pixel becomes M (k wr r, k wg g, k wb b), k = 2^E: camera RGB into linear Rec.2020 with
// the camera's white balance and exposure offset. Rows on the shared pool.
void camera_to_rec2020(Rgb32f& image, const tovira_develop::dng::CameraToWorking& camera);

// The Pearson correlation of the two images' detail fields (log luminance minus the mean of the
// eight neighbours) over the pixels where both are finite; -1 for images of different or too
// small sizes, fewer than 64 such pixels, or no finite result.
double detail_correlation(const Rgb32f& a, const Rgb32f& b);

// The raw proxy and the camera JPEG on one grid with the raw's clip mask; none whenever the pair
// cannot be made in a trustworthy way. A positive min_preview_fraction demands a stored preview
// of at least max(that fraction of the crop's long side, 384) pixels. The vignetting model is the
// lens warp's, applied at full strength in the sensor's orientation.
std::optional<LookProxy> render_look_proxy(const sandrel_raw::OpenedRaw& raw, std::span<const std::uint8_t> bytes,
                                           const tovira_develop::dng::CameraToWorking& camera,
                                           double min_preview_fraction, const std::optional<SimpleLens>& simple_lens,
                                           const std::optional<VignetteModel>& vignette);

}  // namespace rawload::camera_preview
