// The look proxy render: the camera image, the raw proxy, its clip mask and the common grid.
#include <algorithm>
#include <cmath>

#include "base/parallel.h"
#include "rawload/camera_preview/filters.h"
#include "rawload/camera_preview/framing.h"
#include "rawload/camera_preview/look_proxy.h"
#include "rawload/camera_preview/vignetting.h"
#include "rawload/preview.h"
#include "sandrel/codecs/lib.h"
#include "sandrel/raw/binned.h"
#include "sandrel/raw/proxy.h"
#include "tovira/raw/detect.h"
#include "tovira/raw/preview.h"

namespace rawload::camera_preview {

namespace {

// The embedded preview as the calling thread's preview size hint picks it, or none when the
// whole file, a plain TIFF taken for a raw, stands in for it.
struct CameraSource {
  std::optional<tovira_raw::EmbeddedPreview> preview;
};

// An engaged result with an empty preview tells camera_image to decode the file's own bytes, so
// callers must not read the empty field as a failure; only std::nullopt is one.
std::optional<CameraSource> camera_source(std::span<const std::uint8_t> bytes) {
  const auto hint = preview_size_hint();
  CameraSource out;
  // The hint is capped before the cast because a plain narrowing would wrap, turning 4294967296
  // into a request for 0 pixels.
  out.preview =
      hint ? tovira_raw::extract_raw_preview(bytes, tovira_raw::PreviewMode::SmallestSufficient,
                                             static_cast<std::uint32_t>(std::min<std::uint64_t>(*hint, UINT32_MAX)), false)
           : tovira_raw::extract_raw_preview(bytes, tovira_raw::PreviewMode::Largest, 0, false);
  if (out.preview) return out;
  const auto format = tovira_raw::detect_raw_format(bytes);
  if (format != tovira_raw::RawFormat::X3f && format != tovira_raw::RawFormat::OtherTiff) return std::nullopt;
  if (sandrel_codecs::sniff_format(bytes) != sandrel_codecs::ImageKind::Tiff) return std::nullopt;
  return out;
}

// The camera image decoded reduced to fit 384 x 384, with its stored long side.
struct CameraImage {
  Rgb32f image;
  // Taken from the decoder's source size, before the reduction to 384, so that render_look_proxy
  // can test the size of the stored preview rather than that of the small decode.
  std::uint64_t stored_long_side = 0;
};

std::optional<CameraImage> camera_image(std::span<const std::uint8_t> bytes, const CameraSource& source) {
  files::PreviewLimits limits;
  limits.max_pixels = 128'000'000;
  limits.fit = std::pair<std::uint32_t, std::uint32_t>{384, 384};
  const std::span<const std::uint8_t> preview_bytes =
      source.preview ? std::span<const std::uint8_t>(source.preview->bytes) : bytes;
  const auto decoded = files::decode_preview_jpeg(bytes, preview_bytes, limits);
  if (!decoded) return std::nullopt;
  return CameraImage{decoded->to_rec2020(),
                     std::max<std::uint64_t>(decoded->source_size.first, decoded->source_size.second)};
}

// The raw in the camera's own RGB, binned by f (or demosaiced and fitted to 384 where binning is
// impossible and the full road is allowed).
std::optional<Rgb32f> raw_proxy(const sandrel_raw::OpenedRaw& raw, std::uint64_t f) {
  // Two layers of result: an empty outer one is a failure and ends here, while an empty inner one
  // means there is no binned image and the full demosaic below may be tried.
  auto binned = sandrel_raw::binned::develop_binned(raw, f, 0.99f, true);
  if (!binned) return std::nullopt;
  if (*binned) return std::move((*binned)->image);
  const bool linear = raw.samples_per_pixel == 3 && !raw.cfa;
  const bool late_opcodes = raw.format == sandrel_raw::RawFormat::Dng && !raw.opcode_list_3.empty();
  if (!linear && !late_opcodes) return std::nullopt;
  auto full = sandrel_raw::demosaic_for_proxy(raw, tovira_develop::sensor::DemosaicMethod::Bilinear);
  if (!full) return std::nullopt;
  // This grid comes from the 384 fit and not from f, so undistort_proxy can refuse it;
  // render_look_proxy then goes on with the uncorrected proxy.
  return fit_image(*full, 384.0);
}

}  // namespace

// A gain common to all channels only adds a constant to the log luminance, which cancels when the
// neighbours' mean is subtracted. Images of different brightness can therefore still correlate
// well.
double detail_correlation(const Rgb32f& a, const Rgb32f& b) {
  if (a.width != b.width || a.height != b.height || a.width < 3 || a.height < 3) return -1.0;
  const std::size_t n = a.width * a.height;
  const auto detail = [&](const Rgb32f& img) {
    std::vector<double> field(n);
    for (std::size_t i = 0; i < n; ++i) {
      const float* p = img.data.data() + 3 * i;
      const float y = 0.2627f * p[0] + 0.678f * p[1] + 0.0593f * p[2];
      // The argument order matters: std::max returns its first argument when the comparison is
      // false, so a NaN luminance stays NaN and is skipped below. Swapped, it would become 0.0001
      // and count as black.
      field[i] = std::log(static_cast<double>(std::max(y, 0.0001f)));
    }
    return detail_map(img.width, img.height, field, 0, n);
  };
  const std::vector<double> da = detail(a), db = detail(b);
  double sa = 0, sb = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(da[i]) || !std::isfinite(db[i])) continue;
    sa += da[i];
    sb += db[i];
    ++count;
  }
  if (count < 64) return -1.0;
  const double ma = sa / static_cast<double>(count), mb = sb / static_cast<double>(count);
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Must skip exactly the pixels the first pass skipped, or the means would belong to another
    // set.
    if (!std::isfinite(da[i]) || !std::isfinite(db[i])) continue;
    sab += (da[i] - ma) * (db[i] - mb);
    saa += (da[i] - ma) * (da[i] - ma);
    sbb += (db[i] - mb) * (db[i] - mb);
  }
  // The floor on the divisor makes a completely flat field score 0 rather than NaN, so it still
  // ranks above the -1 of an impossible comparison.
  const double r = sab / std::max(std::sqrt(saa * sbb), 1e-12);
  return std::isfinite(r) ? r : -1.0;
}

std::optional<LookProxy> render_look_proxy(const sandrel_raw::OpenedRaw& raw, std::span<const std::uint8_t> bytes,
                                           const tovira_develop::dng::CameraToWorking& camera,
                                           double min_preview_fraction, const std::optional<SimpleLens>& simple_lens,
                                           const std::optional<VignetteModel>& vignette) {
  const auto source = camera_source(bytes);
  if (!source) return std::nullopt;
  const sandrel_raw::RawRect crop = clamped_crop(raw.active_area, raw.crop);
  const std::uint64_t f = proxy_bin_factor(crop.width, crop.height);
  // The preview's decode and the raw's binned development do not depend on each other: the
  // development runs on the pool while this thread decodes.
  std::optional<CameraImage> camera_img;
  std::optional<Rgb32f> developed;
  // Each task writes only its own optional, and both are read only after the join.
  base::parallel::join([&] { developed = raw_proxy(raw, f); }, [&] { camera_img = camera_image(bytes, *source); });
  if (!camera_img) return std::nullopt;
  if (min_preview_fraction > 0.0) {
    const double longer = static_cast<double>(std::max(crop.width, crop.height));
    // With a fraction of 0.25 and a crop 6000 long, the stored preview needs 1500 pixels; with a
    // crop 1000 long the product is 250 and the floor of 384 decides.
    if (std::max(min_preview_fraction * longer, 384.0) > static_cast<double>(camera_img->stored_long_side))
      return std::nullopt;
  }
  auto framed = frame_camera_image(std::move(camera_img->image), raw.active_area, raw.crop);
  if (!framed) return std::nullopt;
  Rgb32f j = std::move(*framed);

  if (!developed) return std::nullopt;
  Rgb32f p = std::move(*developed);
  // The mask is taken before vignetting, white balance and exposure change the values, since the
  // 0.99 threshold refers to the levels of the developed raw.
  Rgb32f c = clip_mask_of(p);
  apply_lens_vignetting(p, vignette, raw.orientation);

  const bool cr3 = raw.format == sandrel_raw::RawFormat::Cr3;
  std::optional<Rgb32f> p_alt, c_alt;
  if (simple_lens && !cr3) {
    p_alt = undistort_proxy(p, raw.active_area, raw.crop, f, *simple_lens);
    // The mask takes the same warp as the proxy so that its marks stay on the same pixels. If
    // either warp fails both are dropped, which is what lets the later code dereference c_alt
    // after testing p_alt alone.
    if (p_alt) c_alt = undistort_proxy(c, raw.active_area, raw.crop, f, *simple_lens);
    if (!c_alt) p_alt.reset();
  }
  // CR3 proxies are turned upright and converted to Rec.2020 here, before find_framing compares
  // them with the JPEG. The framing found on the proxy is then applied to the mask too, keeping
  // the two aligned.
  if (cr3) {
    p = p.orient(raw.orientation);
    c = c.orient(raw.orientation);
    j = j.orient(raw.orientation);
    camera_to_rec2020(p, camera);
    if (const auto framing = find_framing(p, j)) {
      p = apply_framing(*framing, p);
      c = apply_framing(*framing, c);
    }
  }

  Rgb32f g = fit_image(p, 96.0);
  // The JPEG is forced onto the raw's grid instead of being fitted by itself, because small aspect
  // differences round differently: beside a 384 x 256 raw, a 384 x 252 JPEG would fit to 96 x 63,
  // not 96 x 64.
  Rgb32f jg = j.resize(g.width, g.height, sandrel_raster::ResampleFilter::Box);
  if (p_alt) {
    Rgb32f g_alt = fit_image(*p_alt, 96.0);
    Rgb32f jg_alt = j.resize(g_alt.width, g_alt.height, sandrel_raster::ResampleFilter::Box);
    // The comparison is strict, so a tie, including -1 on both sides, keeps the uncorrected proxy.
    // The mask has to change together with the grid it belongs to.
    if (detail_correlation(g_alt, jg_alt) > detail_correlation(g, jg)) {
      g = std::move(g_alt);
      jg = std::move(jg_alt);
      c = std::move(*c_alt);
    }
  }
  // The mask is still at proxy resolution here. Going from 384 to 96, one clipped pixel in a 4 x 4
  // block averages to 0.0625, which is above 0 and marks the whole cell.
  std::vector<std::uint8_t> clipped = clip_mask_on_grid(c, g.width, g.height);
  // CR3 was converted above and must not be converted twice. For the others the conversion is
  // linear, so doing it after the box averaging gives the same colours, rounding aside, on far
  // fewer pixels.
  if (!cr3) camera_to_rec2020(g, camera);
  return LookProxy{std::move(g), std::move(jg), std::move(clipped)};
}

}  // namespace rawload::camera_preview
