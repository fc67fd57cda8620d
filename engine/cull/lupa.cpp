/*
 * Makes the two JPEGs of the review's loupe. Both entry points load the photo through
 * analyze::load_photo and end in encode_region: open_for_loupe passes the whole image at a limited
 * edge, while loupe_view asks for a far larger edge and passes the window that crop_rect placed.
 * Nothing is kept between calls, so each view loads the photo again. Errors from loading or
 * encoding are handed on as text.
 */
#include "engine/cull/lupa.h"

#include <algorithm>
#include <cstring>

#include "engine/cull/analyze.h"
#include "engine/jpeg/jpeg.h"

namespace engine::cull::lupa {

// Centres the window on a point given in fractions, then slides it inwards at the borders instead
// of shrinking it. On a width of 6000 with a window of 1200, point 0.75 starts at 4500 - 600 =
// 3900, and point 1 would start at 5400 but is held at 4800.
Rect crop_rect(std::uint64_t width, std::uint64_t height, float point_x, float point_y,
               std::uint64_t window_width, std::uint64_t window_height) {
  Rect r;
  r.width = std::min(window_width, width);
  r.height = std::min(window_height, height);
  auto place = [](float point, std::uint64_t size, std::uint64_t w) {
    // Signed, because a point near the left or top edge gives a negative start that unsigned
    // arithmetic would wrap to a huge one. size - w cannot go below zero, as the window was
    // already cut to the image.
    const std::int64_t at = static_cast<std::int64_t>(std::clamp(point, 0.0f, 1.0f) *
                                                      static_cast<float>(size)) -
                            static_cast<std::int64_t>(w / 2);
    return static_cast<std::uint64_t>(std::clamp<std::int64_t>(at, 0, static_cast<std::int64_t>(size - w)));
  };
  r.x = place(point_x, width, r.width);
  r.y = place(point_y, height, r.height);
  return r;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_region(const metrics::RgbImage& image,
                                                                    const Rect& window,
                                                                    std::uint8_t quality) {
  // An empty window, one reaching past the image and a pixel buffer too short for its size all
  // give the same text; the copy below relies on these checks.
  if (window.width == 0 || window.height == 0 || window.x + window.width > image.width ||
      window.y + window.height > image.height || image.pixels.size() < image.width * image.height * 3)
    return std::unexpected(std::string("foto vazia"));
  std::vector<std::uint8_t> rgba(window.width * window.height * 4);
  for (std::uint64_t y = 0; y < window.height; ++y) {
    const std::uint8_t* src = &image.pixels[((window.y + y) * image.width + window.x) * 3];
    std::uint8_t* dst = &rgba[y * window.width * 4];
    for (std::uint64_t x = 0; x < window.width; ++x) {
      std::memcpy(dst + 4 * x, src + 3 * x, 3);
      // The encoder is given four bytes a pixel, so every pixel gets an opaque alpha.
      dst[4 * x + 3] = 255;
    }
  }
  auto jpeg = jpeg::encode(rgba, static_cast<std::uint32_t>(window.width),
                           static_cast<std::uint32_t>(window.height), quality);
  if (!jpeg) return std::unexpected(jpeg.error());
  return std::move(*jpeg);
}

std::expected<LoupeImage, std::string> open_for_loupe(const std::filesystem::path& path,
                                                      const exif::PhotoHead* head,
                                                      std::uint32_t long_side) {
  // A request of 0 becomes 256.
  const std::uint32_t edge = std::clamp<std::uint32_t>(long_side, 256, 4096);
  auto image = analyze::load_photo(path, head, edge);
  if (!image) return std::unexpected(image.error());
  auto jpeg = encode_region(*image, {0, 0, image->width, image->height}, 84);
  if (!jpeg) return std::unexpected(jpeg.error());
  return LoupeImage{std::move(*jpeg), static_cast<std::uint32_t>(image->width),
                    static_cast<std::uint32_t>(image->height)};
}

std::expected<ZoomView, std::string> loupe_view(const std::filesystem::path& path,
                                                const exif::PhotoHead* head, float point_x,
                                                float point_y, std::uint32_t want_width,
                                                std::uint32_t want_height) {
  auto image = analyze::load_photo(path, head, 16384);
  if (!image) return std::unexpected(image.error());
  // These limits apply to the request, not the result: crop_rect still cuts the window to the
  // photo, so a photo 150 wide gives a view 150 wide.
  const std::uint32_t w = std::clamp<std::uint32_t>(want_width, 200, 2400);
  const std::uint32_t h = std::clamp<std::uint32_t>(want_height, 200, 2400);
  const Rect r = crop_rect(image->width, image->height, point_x, point_y, w, h);
  auto jpeg = encode_region(*image, r, 90);
  if (!jpeg) return std::unexpected(jpeg.error());
  // Filled by position: the window's size first, then that of the whole loaded image, in the order
  // ZoomView declares them.
  return ZoomView{std::move(*jpeg), static_cast<std::uint32_t>(r.width),
                  static_cast<std::uint32_t>(r.height), static_cast<std::uint32_t>(image->width),
                  static_cast<std::uint32_t>(image->height)};
}

}  // namespace engine::cull::lupa
