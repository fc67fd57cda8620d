// The benchmarks' photo: a smooth, textured RGB image encoded by libjpeg-turbo at quality 90, so
// that every decoder benchmark measures the same kind of file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

enum class Coding { Baseline, Progressive, Arithmetic };

std::vector<std::uint8_t> test_photo(unsigned width, unsigned height,
                                     Coding coding = Coding::Baseline);

// The develop benchmarks' photo as pixels: RGBA, a smooth gradient with some texture, so that
// every table region and every mask edge meets its own values.
inline std::vector<std::uint8_t> gradient_rgba(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = out.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 255 / width);
      p[1] = static_cast<std::uint8_t>(y * 255 / height);
      p[2] = static_cast<std::uint8_t>((x ^ y) & 0xff);
      p[3] = 255;
    }
  return out;
}

}  // namespace bench
