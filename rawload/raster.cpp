/*
 * Turns float RGB, RGBA and single-byte pixel buffers into a new orientation. The Orientation
 * value itself is the code given to the shared turning routines, and codes from 4 up swap width
 * and height. Most functions leave the walk to orient_pixels; orient_then walks the pixels itself
 * so that it can process each row right after filling it.
 */
#include "rawload/raster.h"

#include <algorithm>
#include <cstring>

#include "base/memory.h"
#include "base/parallel.h"


namespace rawload {

Orientation orientation_from_exif(std::uint32_t value) {
  // EXIF counts from 1, so 6 becomes code 5; 0, 1 and anything above 8 give Normal.
  return value >= 2 && value <= 8 ? static_cast<Orientation>(value - 1) : Orientation::Normal;
}

std::vector<float> orient_rgb_rows(std::vector<float> pixels, std::uint64_t width,
                                   std::uint64_t height) {
  std::vector<float> out(pixels.size());
  // The code is fixed at 5, the turn EXIF 6 asks for. Width and height describe the source, and
  // only the pixels come back, so the caller must swap its own sides.
  sandrel_raster::orient_pixels(pixels.data(), out.data(), width, height, 3 * sizeof(float), 5);
  return out;
}

std::vector<std::uint8_t> orient_byte_rows(std::vector<std::uint8_t> plane, std::uint64_t width,
                                           std::uint64_t height) {
  std::vector<std::uint8_t> out(plane.size());
  sandrel_raster::orient_pixels(plane.data(), out.data(), width, height, 1, 5);
  return out;
}

std::vector<std::uint8_t> orient_rgba_rows(const std::vector<std::uint8_t>& pixels,
                                           std::uint64_t width, std::uint64_t height) {
  std::vector<std::uint8_t> out(pixels.size());
  sandrel_raster::orient_pixels(pixels.data(), out.data(), width, height, 4, 5);
  return out;
}

Rgb32f orient(Rgb32f image, Orientation orientation) {
  if (orientation == Orientation::Normal) return image;
  return image.orient(static_cast<std::uint8_t>(orientation));
}

// row_fn gets each finished output row with its length in pixels, not floats. Bands may run in
// parallel, so it must cope with several rows at once. Normal has no shortcut here, because the
// rows still need row_fn.
Rgb32f orient_then(const Rgb32f& image, Orientation orientation,
                   base::FunctionRef<void(float*, std::size_t)> row_fn) {
  const auto code = static_cast<std::uint8_t>(orientation);
  const bool swap = code >= 4;
  const std::size_t width = image.width, height = image.height;
  const std::size_t ow = swap ? height : width, oh = swap ? width : height;
  // The buffer starts uninitialised; the blocks below write every pixel of a row before row_fn
  // sees it.
  Rgb32f out{base::large_uninit_vector<float>(image.data.size()), ow, oh};
  if (ow == 0 || oh == 0) return out;
  const float* src = image.data.data();
  float* dst = out.data.data();
  // Bands of 16 output rows, each written in blocks of 64 columns so that a quarter turn reads
  // the source a few cache lines at a time, then handed row by row to row_fn.
  constexpr std::size_t kBand = 16, kBlock = 64;
  // Rounding up keeps the short last band: 40 rows give 3 bands, the last covering rows 32 to 39.
  // Bands share no output rows, so no locking is needed.
  base::parallel::for_range((oh + kBand - 1) / kBand, [&](std::size_t b0, std::size_t b1) {
    for (std::size_t band = b0; band < b1; ++band) {
      const std::size_t y0 = band * kBand, y1 = std::min(oh, y0 + kBand);
      for (std::size_t bx = 0; bx < ow; bx += kBlock) {
        const std::size_t ex = std::min(ow, bx + kBlock);
        for (std::size_t y = y0; y < y1; ++y) {
          const sandrel_raster::TurnedRow r = sandrel_raster::source_row(code, static_cast<std::int64_t>(width),
                                         static_cast<std::int64_t>(height),
                                         static_cast<std::int64_t>(y));
          float* o = dst + 3 * (y * ow + bx);
          for (std::size_t x = bx; x < ex; ++x, o += 3) {
            // The index counts source pixels and is signed, since a turn or mirror can step
            // backwards through the source.
            const std::int64_t i = r.first + static_cast<std::int64_t>(x) * r.step;
            std::memcpy(o, src + 3 * static_cast<std::size_t>(i), 3 * sizeof(float));
          }
        }
      }
      // This waits for all column blocks: a row 100 wide is complete only after columns 0 to 63
      // and then 64 to 99.
      for (std::size_t y = y0; y < y1; ++y) row_fn(dst + 3 * y * ow, ow);
    }
  });
  return out;
}

Rgba8Image orient(const Rgba8Image& image, Orientation orientation) {
  const auto code = static_cast<std::uint8_t>(orientation);
  const bool turn = code >= 4;
  Rgba8Image out;
  out.pixels = base::large_reserved<std::vector<std::uint8_t>>(image.pixels.size());
  out.pixels.resize(image.pixels.size());
  out.width = turn ? image.height : image.width;
  out.height = turn ? image.width : image.height;
  // The sides passed are the source's, not the possibly swapped ones in out.
  sandrel_raster::orient_pixels(image.pixels.data(), out.pixels.data(), image.width, image.height, 4, code);
  return out;
}

}  // namespace rawload
