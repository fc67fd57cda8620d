#include "shaders/shaders.h"

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "shaders/shaders_wgsl.h"

namespace shaders {

namespace {

constexpr std::string_view kHeaderNames[4] = {"SIGMA_M", "SIGMA_L", "SIGMA_M_D", "SIGMA_L_D"};

std::string_view text_of(std::string_view name) {
  const std::optional<std::span<const std::byte>> bytes = wgsl::find(name);
  if (!bytes) return {};
  return {reinterpret_cast<const char*>(bytes->data()), bytes->size()};
}

}  // namespace

const std::string& program_text() {
  static const std::string text = [] {
    std::string all(text_of("motor_de_cor.wgsl"));
    const std::string_view grid = text_of("grid.wgsl");
    if (!grid.empty()) {
      if (!all.empty() && all.back() != '\n') all += '\n';
      all += '\n';
      all += grid;
    }
    return all;
  }();
  return text;
}

std::string program_with_blur_widths(float sigma_m, float sigma_l) {
  const std::string& text = program_text();
  const float values[4] = {sigma_m, sigma_l, sigma_m * 0.25f, sigma_l * 0.25f};
  std::string out;
  out.reserve(text.size() + 32);
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    const std::string line = fmt::format("const {}: f32 = {{}};\n", kHeaderNames[i]);
    // The header is ours and fixed; a text that lacks it is handed on as it stands, and the
    // shader compiler names the problem.
    if (text.compare(at, line.size(), line) != 0) return text;
    // {fmt} writes a float in the shortest form that reads back as the same float.
    out += fmt::format("const {}: f32 = {};\n", kHeaderNames[i], values[i]);
    at += line.size();
  }
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace shaders
