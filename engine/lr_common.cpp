#include "engine/lr_common.h"

#include <algorithm>


namespace engine::lr {

std::array<float, 256> decode_table() {
  std::array<float, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = static_cast<float>(srgb_to_linear(b / 255.0));
  return t;
}

std::array<float, 4096> encode_table(float scale) {
  std::array<float, 4096> t{};
  for (int i = 0; i < 4096; ++i) {
    const double s = i / 4095.0;
    t[i] = static_cast<float>(scale * srgb_from_linear(std::min(1.0, s * s)));
  }
  return t;
}

}  // namespace engine::lr
