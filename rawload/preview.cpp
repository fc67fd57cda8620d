/*
 * Turns a raw file's bytes into a small upright sRGB picture, or into the sizes a caller plans
 * with. The picture takes one of two roads: a fitted JPEG decode that yields 8-bit pixels
 * directly, or a decode to linear floats that is shrunk here and then converted. Both end in
 * finish_picture, which checks the buffer before turning it. The size probe shares nothing with
 * that path and fills its answer from the opened raw's fields.
 */
#include "rawload/preview.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "sandrel/codecs/jpeg.h"
#include "sandrel/codecs/lib.h"
#include "sandrel/develop/embedded_xmp.h"
#include "sandrel/raw/open.h"
#include "tovira/raw/detect.h"
#include "tovira/raw/preview.h"
#include "tovira/raw/preview_color.h"

namespace rawload {
namespace {

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// The turn of a picture from its EXIF orientation value; values 0 and 1 (none given) defer to
// the file's XMP.
Orientation preview_orientation(std::uint32_t exif, std::span<const std::uint8_t> file) {
  if (exif >= 2) return orientation_from_exif(exif);
  // The XMP code already counts from 0, unlike the EXIF value: EXIF 6 becomes 5 in
  // orientation_from_exif, while an XMP 5 is cast as it stands. Codes above 7 mean no turn.
  const std::uint8_t code = sandrel_develop::embedded_xmp::read(file).orientation;
  return code <= 7 ? static_cast<Orientation>(code) : Orientation::Normal;
}

std::optional<Rgba8Image> finish_picture(sandrel_raster::Rgba8Image picture,
                                         Orientation orientation) {
  // orient sizes its output from the pixel buffer but walks it by width and height, so the two
  // must agree at 4 bytes a pixel. The sides are checked against 32 bits because the casts below
  // would cut them silently.
  if (picture.width == 0 || picture.height == 0 || picture.width > kMaxU32 ||
      picture.height > kMaxU32 || picture.data.size() != 4 * picture.width * picture.height)
    return std::nullopt;
  const Rgba8Image image{std::move(picture.data), static_cast<std::uint32_t>(picture.width),
                         static_cast<std::uint32_t>(picture.height)};
  return orient(image, orientation);
}

// A side scaled by s, rounded half away from zero, at least 1.
std::uint64_t scaled_side(std::uint64_t side, double s) {
  // The floor matters for thin strips: 10000 x 20 fitted to 160 gives s = 0.016, and 20 * 0.016 =
  // 0.32 would round to 0.
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::round(double(side) * s)));
}

// Shrinks a decoded image whose longer side exceeds max_side to fit it.
void fit_decoded(sandrel_codecs::DecodedImage& img, std::uint64_t max_side) {
  if (std::max(img.width, img.height) <= max_side || img.width == 0 || img.height == 0) return;
  const double m = static_cast<double>(max_side);
  // The tighter side decides, which keeps the proportions: 6000 x 4000 into 1500 gives 0.25 and
  // 0.375, so 0.25 and a result of 1500 x 1000.
  const double s =
      std::min({m / static_cast<double>(img.width), m / static_cast<double>(img.height), 1.0});
  const std::uint64_t nw = scaled_side(img.width, s), nh = scaled_side(img.height, s);
  using sandrel_raster::ResampleFilter;
  sandrel_raster::Rgb32f rgb{sandrel_raster::FloatBuffer(img.pixels.begin(), img.pixels.end()),
                             img.width, img.height};
  // Swapping with an empty vector gives the memory back before the resize allocates its result;
  // clear() would keep the capacity.
  std::vector<float>().swap(img.pixels);
  const sandrel_raster::Rgb32f fitted = rgb.resize(nw, nh, ResampleFilter::Box);
  img.pixels.assign(fitted.data.begin(), fitted.data.end());
  // Alpha goes to the same nw x nh, since pixels, alpha and sides must change together.
  if (img.alpha) *img.alpha = img.alpha->resize(nw, nh, ResampleFilter::Box);
  img.width = nw;
  img.height = nh;
}

}  // namespace

namespace files {

std::optional<sandrel_codecs::DecodedImage> decode_preview_jpeg(
    std::span<const std::uint8_t> file, std::span<const std::uint8_t> preview,
    const PreviewLimits& limits) {
  const sandrel_codecs::DecodeOptions options{limits.max_pixels, limits.fit};
  const bool jpeg = preview.size() >= 2 && preview[0] == 0xFF && preview[1] == 0xD8;
  // 255 marks data without the JPEG signature. Only codes 0 to 2 index kHint, so a JPEG with
  // another code goes to the general decoder without a hint.
  const std::uint8_t space = jpeg ? tovira_raw::raw_preview_color_space(file) : 255;
  static constexpr std::uint8_t kHint[3] = {0, 2, 3};
  auto decoded = jpeg && space <= 2
                     ? sandrel_codecs::jpeg::decode_guarded(preview, options, kHint[space])
                     : sandrel_codecs::decode(preview, options);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace files

std::optional<Rgba8Image> load_camera_preview(std::span<const std::uint8_t> file,
                                              std::uint64_t max_side) {
  if (max_side == 0) return std::nullopt;
  const auto box = static_cast<std::uint32_t>(std::min(max_side, kMaxU32));
  const std::optional<tovira_raw::EmbeddedPreview> embedded = tovira_raw::extract_raw_preview(
      file, tovira_raw::PreviewMode::SmallestSufficient, box, false);
  // Only a view, of the embedded preview or of the file, so embedded has to stay in scope until
  // the last decode.
  std::span<const std::uint8_t> preview;
  if (embedded) {
    preview = embedded->bytes;
    // decode_fit is not told the colour space, so a preview with code 1 skips it and gets its hint
    // in decode_preview_jpeg. An error and an empty result both fall through to that slower decode
    // as well.
    if (tovira_raw::raw_preview_color_space(file) != 1) {
      auto fit = sandrel_codecs::jpeg::decode_fit(preview, box, box);
      if (fit && *fit) return finish_picture(std::move((*fit)->picture),
                                             preview_orientation((*fit)->orientation, file));
    }
  } else {
    const auto format = tovira_raw::detect_raw_format(file);
    const bool tiff_like = format && (*format == tovira_raw::RawFormat::X3f ||
                                      *format == tovira_raw::RawFormat::OtherTiff);
    // The file stands in for its preview only when both checks agree: a format of X3f or
    // OtherTiff, and a TIFF signature.
    if (!tiff_like || sandrel_codecs::sniff_format(file) != sandrel_codecs::ImageKind::Tiff)
      return std::nullopt;
    preview = file;
  }
  auto decoded = files::decode_preview_jpeg(
      file, preview, files::PreviewLimits{std::uint64_t{1} << 30, std::pair{box, box}});
  if (!decoded) return std::nullopt;
  // Shrinking comes before to_srgb8 so that the box filter averages linear values. An image
  // already within max_side passes unchanged.
  fit_decoded(*decoded, max_side);
  return finish_picture(decoded->to_srgb8(), preview_orientation(decoded->orientation, file));
}

std::optional<RawDims> read_raw_geometry(std::span<const std::uint8_t> file) {
  auto opened = sandrel_raw::open_raw(file, true);
  if (!opened) return std::nullopt;
  const sandrel_raw::OpenedRaw& raw = *opened;
  const sandrel_raw::OutputSize size =
      sandrel_raw::output_size(raw.active_area, raw.crop, raw.pixel_aspect);
  if (raw.width == 0 || raw.height == 0 || size.width == 0 || size.height == 0)
    return std::nullopt;
  RawDims dims;
  dims.raw_width = raw.width;
  dims.raw_height = raw.height;
  dims.width = size.width;
  dims.height = size.height;
  // When one of these conditions fails, binnable stays false and bin_factor stays 0.
  const bool can_try = sandrel_raw::square_pixels(raw.pixel_aspect) && raw.cfa &&
                       raw.samples_per_pixel == 1 && raw.opcode_list_3.empty();
  if (can_try) {
    const tovira_raw::CfaPattern& p = *raw.cfa;
    // Colours are counted, not located: {0, 1, 1, 2} and {1, 0, 2, 1} both pass, while {0, 1, 3,
    // 2} does not.
    const bool bayer = p.width == 2 && p.height == 2 && p.colors.size() == 4 &&
                       std::ranges::count(p.colors, 0) == 1 && std::ranges::count(p.colors, 1) == 2 &&
                       std::ranges::count(p.colors, 2) == 1;
    if (bayer) {
      dims.binnable = true;
      dims.bin_factor = 2;
    } else {
      // The factor is set to 3 even for a pattern that is not 6 x 6, which is harmless because it
      // is read only when binnable.
      dims.bin_factor = 3;
      dims.binnable = p.width == 6 && p.height == 6;
    }
  }
  return dims;
}

}  // namespace rawload
