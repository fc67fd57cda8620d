/*
 * Recovers the multipliers (red, 1, blue) of a raw by setting its mosaic samples against the
 * picture embedded in the same file. estimate_as_shot_wb builds one view of the raw crop, obtains
 * RGB preview bytes, and hands both to preview_wb. That function sums the samples behind each
 * preview pixel and takes the median green/red and green/blue ratios of the neutral ones. When
 * that yields nothing, grey_world_wb averages the whole crop instead. Both routes finish in
 * wb_from_ratios, which has the last word on whether a result is plausible.
 */
#include "sandrel/raw/wb_estimate.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tovira/image-codecs/decode.h"
#include "tovira/raw/preview.h"
#include "tovira/tiff/image.h"

namespace sandrel_raw {

namespace {

constexpr std::uint64_t kMaxPreviewPixels = 16'777'216;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// Pattern values above 2 are clamped to 2, so the result can index the three-element sums and
// counts directly.
std::uint8_t colour_of(const CfaPattern& cfa, std::uint64_t x, std::uint64_t y) {
  return std::min<std::uint8_t>(cfa.color_at(x, y), 2);
}

// What the raw samples behind one preview pixel add up to, by colour. A single sample near white
// sets the flag and bars the whole pixel.
struct Accumulator {
  double sum[3] = {0, 0, 0};
  std::uint32_t count[3] = {0, 0, 0};
  bool saturated = false;
};

// The columns of the crop that lie inside the stored width.
std::uint64_t crop_right(const RawWbView& v) { return std::min(saturating_add(v.x0, v.crop_width), v.width); }

struct Preview {
  std::vector<std::uint8_t> rgb;
  std::uint32_t width = 0, height = 0;
};

std::optional<Preview> mef_strip_preview(std::span<const std::uint8_t> file) {
  auto tiff = tovira_tiff::Tiff::parse(file);
  if (!tiff) return std::nullopt;
  std::optional<StripImage> best;
  for (const tovira_tiff::Ifd* ifd : tiff->all_ifds()) {
    const std::optional<StripImage> s = rgb8_strip_image(file, *ifd);
    // With >=, a later directory wins over an earlier one of equal area.
    if (s && (!best || std::uint64_t{s->width} * s->height >= std::uint64_t{best->width} * best->height)) best = s;
  }
  if (!best) return std::nullopt;
  // rgb8_strip_image has already checked that the strip holds this many bytes, so the copy stays
  // inside the span.
  const std::uint64_t n = std::uint64_t{best->width} * best->height * 3;
  return Preview{{best->bytes.begin(), best->bytes.begin() + static_cast<std::ptrdiff_t>(n)}, best->width,
                 best->height};
}

std::optional<Preview> jpeg_preview(std::span<const std::uint8_t> file) {
  const auto embedded = tovira_raw::extract_raw_preview(file, tovira_raw::PreviewMode::Largest, 0, false);
  if (!embedded) return std::nullopt;
  const tovira_image_codecs::DecodeLimits limits{kMaxPreviewPixels, 50'331'648, 65'536, 65'536, true};
  auto image = tovira_image_codecs::decode_by_format(tovira_image_codecs::CodecFormat::Jpeg, embedded->bytes, limits);
  if (!image) return std::nullopt;
  if (image->width == 0 || image->height == 0 ||
      std::uint64_t{image->width} * image->height > kMaxPreviewPixels ||
      image->sample_type != tovira_image_codecs::SampleType::U8)
    return std::nullopt;
  // A grey preview is widened to three equal channels, so the neutrality test in preview_wb passes
  // for each of its pixels and only brightness and the raw data can exclude them.
  if (image->layout == tovira_image_codecs::ColorLayout::Gray)
    return Preview{gray_to_rgb8(image->pixels), image->width, image->height};
  if (image->layout == tovira_image_codecs::ColorLayout::Rgb)
    return Preview{std::move(image->pixels), image->width, image->height};
  return std::nullopt;
}

}  // namespace

// NaN and infinity are refused along with ratios outside the range. For example (2.0, 1.5) becomes
// (2.0, 1.0, 1.5), while (12.0, 1.5) gives none.
std::optional<AsShotWb> wb_from_ratios(double a, double b) {
  const auto usable = [](double r) { return std::isfinite(r) && r >= 0.1 && r <= 10.0; };
  if (!usable(a) || !usable(b)) return std::nullopt;
  return AsShotWb{static_cast<float>(a), 1.0f, static_cast<float>(b)};
}

// Takes its list by value because nth_element reorders it. For {4, 1, 3, 2} the index is 2 and the
// result is 3; the two middle values are not averaged.
std::optional<double> median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

std::vector<std::uint8_t> gray_to_rgb8(std::span<const std::uint8_t> gray) {
  std::vector<std::uint8_t> out;
  out.reserve(gray.size() * 3);
  for (std::uint8_t g : gray) out.insert(out.end(), {g, g, g});
  return out;
}

std::optional<StripImage> rgb8_strip_image(std::span<const std::uint8_t> file, const tovira_tiff::Ifd& ifd) {
  const auto layout = tovira_tiff::image::ImageLayout::from_ifd(ifd);
  // In TIFF terms, photometric 2 is RGB and compression 1 is uncompressed, so the bytes can be
  // used as pixels without decoding.
  if (!layout || layout->photometric != 2 || layout->compression != 1 || layout->samples_per_pixel != 3)
    return std::nullopt;
  for (std::uint16_t bits : layout->bits_per_sample)
    if (bits != 8) return std::nullopt;
  if (layout->organisation.is_tiles() || layout->offsets.size() != 1) return std::nullopt;
  const std::vector<tovira_tiff::image::ImageChunk> chunks = layout->chunks(file.size());
  if (chunks.size() != 1 || chunks[0].offset >= file.size()) return std::nullopt;
  // The strip's declared length is cut to what the file really holds. The offset test above keeps
  // this subtraction from wrapping.
  const std::uint64_t usable = std::min<std::uint64_t>(chunks[0].byte_count, file.size() - chunks[0].offset);
  if (usable < std::uint64_t{layout->width} * layout->height * 3) return std::nullopt;
  return StripImage{file.subspan(chunks[0].offset), usable, layout->width, layout->height};
}

std::optional<AsShotWb> preview_wb(std::span<const std::uint8_t> rgb, std::uint32_t pw, std::uint32_t ph,
                                   const RawWbView& v) {
  const std::uint64_t pixels = std::uint64_t{pw} * ph;
  // Dividing the buffer size by 3, rather than multiplying the pixel count, compares the two
  // without any overflow.
  if (pw == 0 || ph == 0 || pixels > kMaxPreviewPixels || rgb.size() / 3 < pixels) return std::nullopt;
  const double crop_aspect =
      static_cast<double>(v.crop_width) / static_cast<double>(std::max<std::uint64_t>(v.crop_height, 1));
  const double preview_aspect = static_cast<double>(pw) / static_cast<double>(ph);
  // A preview of another shape would not line up with the crop. A 3:2 crop against a 4:3 preview
  // gives 1.5 / 1.333 = 1.125, which is 12.5 % off and refused.
  if (std::fabs(crop_aspect / preview_aspect - 1.0) > 0.03) return std::nullopt;
  // A preview no larger than the crop has at least one raw row and column behind each of its
  // pixels. As pw and ph are nonzero here, this also keeps the crop sizes used as divisors below
  // from being zero, and the width test does the same for the row count.
  if (pw > v.crop_width || ph > v.crop_height || v.width == 0) return std::nullopt;

  std::vector<Accumulator> acc(pixels);
  const double saturation = 0.98 * static_cast<double>(v.white);
  const std::uint64_t x_end = crop_right(v);
  const std::uint64_t y_end = saturating_add(v.y0, v.crop_height);
  const std::uint64_t rows = v.samples.size() / v.width;
  for (std::uint64_t y = v.y0; y < y_end; ++y) {
    // A crop reaching past the stored rows refuses the preview route altogether, whereas
    // grey_world_wb merely skips such samples.
    if (y >= rows) return std::nullopt;
    const std::uint16_t* row = v.samples.data() + y * v.width;
    // Integer scaling maps a block of raw rows to one preview row: with 3000 crop rows and 600
    // preview rows, crop row 7 gives 7 * 600 / 3000 = 1.
    const std::uint64_t py = (y - v.y0) * ph / v.crop_height;
    for (std::uint64_t x = v.x0; x < x_end; ++x) {
      const std::uint64_t px = (x - v.x0) * pw / v.crop_width;
      const std::uint64_t i = py * pw + px;
      if (i >= pixels) return std::nullopt;
      const double s = row[x];
      const std::uint8_t c = colour_of(v.cfa, x, y);
      Accumulator& a = acc[i];
      if (s >= saturation) a.saturated = true;
      // Differences below black stay negative here, so noise around black averages out instead of
      // raising the mean.
      a.sum[c] += s - static_cast<double>(v.black.level_at(x, y, 0, 1));
      ++a.count[c];
    }
  }

  std::vector<double> red_ratios, blue_ratios;
  for (std::uint64_t i = 0; i < pixels; ++i) {
    const std::uint8_t r = rgb[i * 3], g = rgb[i * 3 + 1], b = rgb[i * 3 + 2];
    const std::uint8_t hi = std::max({r, g, b}), lo = std::min({r, g, b});
    const Accumulator& a = acc[i];
    // Keeps near-grey pixels of middling brightness: (120, 125, 131) spreads by 11 and passes,
    // (120, 125, 132) does not.
    if (hi - lo > 11 || hi > 240 || lo < 30 || a.saturated) continue;
    double mean[3];
    // A colour with no samples gets mean 0 and so fails the next test, which also keeps tiny
    // divisors out of the ratios.
    for (int c = 0; c < 3; ++c) mean[c] = a.count[c] ? a.sum[c] / a.count[c] : 0.0;
    if (!(mean[0] > 1.0 && mean[1] > 1.0 && mean[2] > 1.0)) continue;
    red_ratios.push_back(mean[1] / mean[0]);
    blue_ratios.push_back(mean[1] / mean[2]);
  }
  // Both lists grow together, so this one size check covers the two medians dereferenced below.
  if (red_ratios.size() < 64) return std::nullopt;
  return wb_from_ratios(*median(std::move(red_ratios)), *median(std::move(blue_ratios)));
}

std::optional<AsShotWb> grey_world_wb(const RawWbView& v) {
  double sum[3] = {0, 0, 0};
  std::uint64_t count[3] = {0, 0, 0};
  const double saturation = 0.98 * static_cast<double>(v.white);
  const std::uint64_t x_end = crop_right(v);
  const std::uint64_t y_end = saturating_add(v.y0, v.crop_height);
  for (std::uint64_t y = v.y0; y < y_end; ++y) {
    for (std::uint64_t x = v.x0; x < x_end; ++x) {
      std::uint64_t i = 0;
      // The position is computed with overflow checks because the crop's offsets may be huge;
      // samples outside the buffer are left out of sums and counts alike.
      if (__builtin_mul_overflow(y, v.width, &i) || __builtin_add_overflow(i, x, &i) || i >= v.samples.size())
        continue;
      const double s = v.samples[i];
      if (s >= saturation) continue;
      const std::uint8_t c = colour_of(v.cfa, x, y);
      sum[c] += std::max(s - static_cast<double>(v.black.level_at(x, y, 0, 1)), 0.0);
      ++count[c];
    }
  }
  if (count[0] == 0 || count[1] == 0 || count[2] == 0) return std::nullopt;
  double mean[3];
  for (int c = 0; c < 3; ++c) mean[c] = sum[c] / static_cast<double>(count[c]);
  // Means can still be zero when a colour never rises above black, and the ratios below divide by
  // red and blue.
  if (!(mean[0] > 0 && mean[1] > 0 && mean[2] > 0)) return std::nullopt;
  return wb_from_ratios(mean[1] / mean[0], mean[1] / mean[2]);
}

std::optional<AsShotWb> estimate_as_shot_wb(std::span<const std::uint8_t> file, const OpenedRaw& raw) {
  const tovira_raw::Samples::U16* samples = raw.samples.u16();
  if (!samples || !raw.cfa || raw.cfa->width == 0 || raw.cfa->height == 0) return std::nullopt;
  std::uint64_t x0 = 0, y0 = 0;
  if (__builtin_add_overflow(raw.active_area.x, raw.crop.x, &x0) ||
      __builtin_add_overflow(raw.active_area.y, raw.crop.y, &y0))
    return std::nullopt;
  // The view refers to the pattern and black levels inside raw rather than owning them, so it must
  // not outlive raw.
  const RawWbView view{*samples, *raw.cfa,        raw.black,        raw.width,
                       x0,       y0,              raw.crop.width,   raw.crop.height,
                       raw.white.empty() ? 65535.0f : raw.white.front()};

  std::optional<Preview> preview;
  if (raw.format == RawFormat::Mef) preview = mef_strip_preview(file);
  // The JPEG is tried only when no strip image was found. A strip image that preview_wb then
  // refuses leads straight to grey world.
  if (!preview) preview = jpeg_preview(file);
  if (preview)
    if (auto wb = preview_wb(preview->rgb, preview->width, preview->height, view)) return wb;
  return grey_world_wb(view);
}

}  // namespace sandrel_raw
