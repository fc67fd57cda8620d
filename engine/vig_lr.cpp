/*
 * Darkens or brightens an RGBA8 image by a gain that depends on radius and brightness. apply_with
 * checks its input, has grid_for reduce the table to one grid for the amount, and then calls
 * gain_at for each pixel. The gain multiplies linear light, so pixels are decoded first and
 * encoded again afterwards.
 */
#include "engine/vig_lr.h"

#include <algorithm>
#include <cmath>

#include "base/parallel.h"
#include "engine/lr_common.h"

namespace engine::vig_lr {
namespace {

#include "engine/data/vig_lr_tables.inc"

using Grid = std::array<float, 17 * 9>;

}  // namespace

std::span<const VignetteGrid> built_in() { return kVignette; }

Grid grid_for(std::span<const VignetteGrid> table, float x) {
  const auto b = lr::bracket(table, x, [](const VignetteGrid& g) { return g.value; });
  Grid out{};
  if (b.lower && b.upper) {
    // Equal values mean x sits on a record; this return also avoids dividing by zero below.
    if (b.lower->value == b.upper->value) return b.lower->gains;
    const float h = (x - b.lower->value) / (b.upper->value - b.lower->value);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = (1 - h) * b.lower->gains[i] + h * b.upper->gains[i];
  } else if (b.lower || b.upper) {
    const VignetteGrid& g = b.lower ? *b.lower : *b.upper;
    // With a record on one side only, the gain is taken as proportional to the amount: a record at
    // 50 gives 0.4 of its gains for x = 20.
    const float f = x / g.value;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = f * g.gains[i];
  }
  return out;
}

float gain_at(const Grid& grid, float rho, float beta) {
  rho = std::clamp(rho, 0.0f, 16.0f);
  beta = std::clamp(beta, 0.0f, 8.0f);
  // Capping the cell at 15 and 7 keeps row r + 1 and column c + 1 inside the grid: rho = 16 gives
  // r = 15 and fr = 1, which reads row 16 exactly.
  const int r = std::min(static_cast<int>(rho), 15);
  const int c = std::min(static_cast<int>(beta), 7);
  const float fr = rho - static_cast<float>(r);
  const float fc = beta - static_cast<float>(c);
  auto at = [&](int row, int col) { return grid[static_cast<std::size_t>(row * 9 + col)]; };
  const float top = at(r, c) + fc * (at(r, c + 1) - at(r, c));
  const float bottom = at(r + 1, c) + fc * (at(r + 1, c + 1) - at(r + 1, c));
  return top + fr * (bottom - top);
}

void apply(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, float amount) {
  apply_with(kVignette, pixels, width, height, amount);
}

void apply_with(std::span<const VignetteGrid> table, std::span<std::uint8_t> pixels, std::uint32_t width,
                std::uint32_t height, float amount) {
  if (!std::isfinite(amount)) return;
  amount = std::clamp(amount, -100.0f, 100.0f);
  if (amount == 0.0f || width == 0 || height == 0) return;
  // The cast makes the product size_t, so large dimensions do not wrap in 32 bits.
  if (pixels.size() != static_cast<std::size_t>(width) * height * 4) return;
  const Grid grid = grid_for(table, amount);
  const auto decode = lr::decode_table();
  const auto encode = lr::encode_table(1.0f);
  std::uint8_t* data = pixels.data();
  base::parallel::for_range(height, [&](std::size_t first, std::size_t last) {
    for (std::size_t y = first; y < last; ++y) {
      const float dy = (static_cast<float>(y) + 0.5f) / static_cast<float>(height) * 2.0f - 1.0f;
      std::uint8_t* row = data + y * width * 4;
      for (std::uint32_t x = 0; x < width; ++x) {
        std::uint8_t* px = row + x * 4;
        const float dx = (static_cast<float>(x) + 0.5f) / static_cast<float>(width) * 2.0f - 1.0f;
        // The factor is 1 / sqrt(2), which brings the corner distance to 1. dx and dy are each
        // scaled to -1..1, so lines of equal gain are ellipses in a non-square frame.
        const float rho = std::min(1.0f, std::sqrt(dx * dx + dy * dy) * 0.70710677f) * 16.0f;
        const float lin[3] = {decode[px[0]], decode[px[1]], decode[px[2]]};
        const float lum = lr::kLumR * lin[0] + lr::kLumG * lin[1] + lr::kLumB * lin[2];
        const float beta = std::clamp(lr::lookup(encode, std::sqrt(std::min(lum, 1.0f)) * 4095.0f), 0.0f, 1.0f) * 8.0f;
        const float v = gain_at(grid, rho, beta);
        if (v == 0.0f) continue;
        // The gain is in stops: v = -1 halves the linear light of all three channels alike.
        const float factor = std::exp2(v);
        for (int ch = 0; ch < 3; ++ch)
          px[ch] = lr::to_byte(255.0f * lr::lookup(encode, std::sqrt(std::min(lin[ch] * factor, 1.0f)) * 4095.0f));
      }
    }
  });
}

}  // namespace engine::vig_lr
