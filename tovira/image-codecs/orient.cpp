// Orientation transforms of CodecImage (declared in image.h).
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "base/parallel.h"
#include "tovira/image-codecs/image.h"
#include "tovira/metadata/quick.h"

namespace tovira_image_codecs {
namespace {

template <std::size_t N>
struct Unit {
  // The array holds one pixel of N bytes with no padding, since std::uint8_t has an alignment of
  // one.
  std::uint8_t b[N];
};

// One kernel per pixel size: whole pixels move as fixed-size units.
template <std::size_t N>
void orient_band(const std::uint8_t* src, std::uint8_t* dst, std::uint16_t o, std::int64_t w,
                 std::int64_t h, std::int64_t out_w, std::int64_t y0, std::int64_t y1) {
  // This counts pixels, not bytes, because s0, d and s below are pixel indices; N enters only when
  // an address is formed.
  const std::int64_t total = w * h;
  for (std::int64_t y = y0; y < y1; ++y) {
    std::int64_t s0 = 0, d = 0;
    // Each output row is a straight walk through the source: s0 is the pixel that lands in column
    // 0 and d the step per column. With w = 3, h = 2 and orientation 6, row 0 starts at (2 - 1) *
    // 3 + 0 = 3 with d = -3, so it takes pixels 3 and 0; row 1 takes 4 and 1, row 2 takes 5 and 2.
    switch (o) {
      case 2: s0 = (y + 1) * w - 1; d = -1; break;
      case 3: s0 = (h - y) * w - 1; d = -1; break;
      case 4: s0 = (h - 1 - y) * w; d = 1; break;
      case 5: s0 = y; d = w; break;
      case 6: s0 = (h - 1) * w + y; d = -w; break;
      case 7: s0 = h * w - 1 - y; d = -w; break;
      // Orientation 8 lands here, and so would 0 or 1, so callers must filter those out first, as
      // apply_orientation does.
      default: s0 = w - 1 - y; d = w; break;
    }
    std::uint8_t* row = dst + std::size_t(y * out_w) * N;
    for (std::int64_t x0 = 0; x0 < out_w; x0 += 64) {
      const std::int64_t x1 = std::min(out_w, x0 + 64);
      for (std::int64_t x = x0; x < x1; ++x) {
        const std::int64_t s = s0 + x * d;
        // An output pixel whose source index falls outside the w * h picture is skipped and keeps
        // the zeros that orient_pixels put there.
        if (s < 0 || s >= total) continue;
        std::memcpy(row + std::size_t(x) * N, src + std::size_t(s) * N, N);
      }
    }
  }
}

using Kernel = void (*)(const std::uint8_t*, std::uint8_t*, std::uint16_t, std::int64_t,
                        std::int64_t, std::int64_t, std::int64_t, std::int64_t);

// The sizes are the products of one to five channels with samples of 1, 2 or 4 bytes. A new
// combination needs its own case here, because apply_orientation refuses an image whose size
// yields nullptr.
Kernel kernel_for(std::uint32_t size) {
  switch (size) {
    case 1: return orient_band<1>;
    case 2: return orient_band<2>;
    case 3: return orient_band<3>;
    case 4: return orient_band<4>;
    case 5: return orient_band<5>;
    case 6: return orient_band<6>;
    case 8: return orient_band<8>;
    case 10: return orient_band<10>;
    case 12: return orient_band<12>;
    case 16: return orient_band<16>;
    case 20: return orient_band<20>;
    default: return nullptr;
  }
}

}  // namespace

CodecResult<std::vector<std::uint8_t>> orient_pixels(std::span<const std::uint8_t> source,
                                                     std::uint32_t pixel_size,
                                                     std::uint16_t orientation,
                                                     std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t out_width) {
  std::vector<std::uint8_t> out;
  try {
    // resize zero-fills, so output pixels that a kernel skips have a defined value.
    out.resize(source.size());
  } catch (const std::bad_alloc&) {
    return fail(CodecError::limit(
        fmt::format("cannot allocate {} bytes to orient the image", source.size())));
  }
  const Kernel kernel = kernel_for(pixel_size);
  // A zero out_width must leave before the division below. In either case the caller gets the
  // zero-filled buffer and no error, which is why apply_orientation checks its sizes up front.
  if (kernel == nullptr || out_width == 0) return out;
  const std::uint64_t out_h = source.size() / pixel_size / out_width;
  // Rounds up so that a short last band is kept: 100 rows give (100 + 63) / 64 = 2 bands, rows 0
  // to 63 and 64 to 99.
  const std::size_t bands = std::size_t((out_h + 63) / 64);
  // Bands write disjoint rows of out and only read source, so they need no locking and may run in
  // any order.
  base::parallel::for_each(bands, [&](std::size_t band) {
    const std::int64_t y0 = std::int64_t(band) * 64;
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t(out_h), y0 + 64);
    kernel(source.data(), out.data(), orientation, width, height, out_width, y0, y1);
  });
  return out;
}

CodecResult<CodecImage> CodecImage::apply_orientation(CodecImage image,
                                                      std::uint16_t orientation) {
  // Orientation 1 and values outside the range hand the image back untouched, metadata included.
  if (orientation < 2 || orientation > 8) return image;
  const std::uint32_t w = image.width, h = image.height;
  // Orientations 5 to 8 exchange rows and columns, so a 4000 x 3000 image comes out as 3000 x
  // 4000.
  const bool swap = orientation >= 5;
  const std::uint32_t out_w = swap ? h : w, out_h = swap ? w : h;
  const std::uint32_t sample = bytes(image.sample_type);
  const std::uint32_t pixel_size = channels(image.layout) * sample;
  if (w == 0 || h == 0 || kernel_for(pixel_size) == nullptr)
    return fail(CodecError::invalid(fmt::format("cannot orient {} {} {}x{}", name(image.layout),
                                                name(image.sample_type), w, h)));
  auto pixels = orient_pixels(image.pixels, pixel_size, orientation, w, h, out_w);
  if (!pixels) return fail(std::move(pixels.error()));
  image.pixels = {};

  ImageMetadata meta = std::move(image.metadata);
  // Widening w first keeps the product in 64 bits; 70000 x 70000 already exceeds 32.
  const std::uint64_t plane_len = std::uint64_t(w) * h * sample;
  for (ExtraPlane& plane : meta.extra_planes) {
    // Planes are turned as one sample per pixel, in the main image's sample size. One of another
    // length does not fit the w * h index range and is carried over as it is.
    if (plane.data.size() != plane_len) continue;
    auto turned = orient_pixels(plane.data, sample, orientation, w, h, out_w);
    if (!turned) return fail(std::move(turned.error()));
    plane.data = std::move(*turned);
  }
  // The pixels are now upright, so a leftover orientation tag would make a reader turn them again.
  // If the reset yields nothing, the block stays as it was.
  if (meta.exif) {
    if (auto reset = tovira_metadata::exif::reset_orientation(*meta.exif)) meta.exif = *reset;
  }
  if (meta.xmp) {
    const std::string_view text(reinterpret_cast<const char*>(meta.xmp->data()),
                                meta.xmp->size());
    if (auto reset = tovira_metadata::xmp::reset_orientation(text))
      meta.xmp = std::vector<std::uint8_t>(reset->begin(), reset->end());
  }
  // The two densities follow their axes: 300 x 100 becomes 100 x 300 after a quarter turn.
  if (swap && meta.resolution) meta.resolution = {meta.resolution->second, meta.resolution->first};

  // create receives only size, layout, sample type and pixels. Everything else is carried across
  // by hand below, so a field added to CodecImage has to be added here too or it is lost when an
  // image is turned.
  auto out = CodecImage::create(out_w, out_h, image.layout, image.sample_type, std::move(*pixels));
  if (!out) return out;
  out->metadata = std::move(meta);
  out->warnings = std::move(image.warnings);
  out->icc_profile = std::move(image.icc_profile);
  out->cicp = image.cicp;
  return out;
}

}  // namespace tovira_image_codecs
