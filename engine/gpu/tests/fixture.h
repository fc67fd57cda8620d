// Shared set-up of the GPU engine's tests on the machine's software Vulkan device (llvmpipe):
// the program log caught in memory, the engine opened in mode "software", photos and grids made
// by hand, and a CPU prediction of the grid slice for the affine grids the tests use.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/grid.h"

namespace engine::gpu::test {

// Every line of the program log of this process, from installation on.
struct LogCapture {
  std::mutex lock;
  std::vector<std::string> lines;
  std::vector<std::chrono::steady_clock::time_point> times;  // when each line came

  LogCapture() {
    base::log::set_sink([this](const base::log::Record& r) {
      std::lock_guard hold(lock);
      lines.emplace_back(r.message);
      times.push_back(std::chrono::steady_clock::now());
    });
  }
  ~LogCapture() { base::log::set_sink({}); }

  std::vector<std::string> snapshot() {
    std::lock_guard hold(lock);
    return lines;
  }
  // When `line` was logged first, if it was.
  std::optional<std::chrono::steady_clock::time_point> time_of(const std::string& line) {
    std::lock_guard hold(lock);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == line) return times[i];
    }
    return std::nullopt;
  }
  bool has(const std::string& line) {
    const auto s = snapshot();
    return std::find(s.begin(), s.end(), line) != s.end();
  }
  bool has_containing(const std::string& part) {
    const auto s = snapshot();
    return std::any_of(s.begin(), s.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  std::size_t count_prefix(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& l : snapshot()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
};

inline const GpuMode& software_mode() {
  static const GpuMode mode = gpu_adapter_options().back();
  return mode;
}

// A grid whose every cell and bin holds the same 3 x 4 matrix (rows: red, green, blue).
inline std::vector<float> uniform_grid(const std::array<float, 12>& m) {
  std::vector<float> g(kGridCoefficients);
  for (std::size_t k = 0; k < 12; ++k) {
    std::fill(g.begin() + static_cast<std::ptrdiff_t>(k * 2048),
              g.begin() + static_cast<std::ptrdiff_t>((k + 1) * 2048), m[k]);
  }
  return g;
}

inline constexpr std::array<float, 12> kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
// The neutral look block of the probe: blend 1, d_l 0, contrast 1, chroma 1, the rest 0.
inline constexpr std::array<float, 12> kNeutralLook = {1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};

inline std::vector<std::uint8_t> random_photo(std::uint32_t w, std::uint32_t h,
                                              std::uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < p.size(); ++i) {
    p[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(rng() & 0xFF);
  }
  return p;
}

inline GridInputs inputs(const std::vector<std::uint8_t>& photo, std::uint32_t w, std::uint32_t h,
                         const std::vector<float>& grid) {
  GridInputs in;
  in.photo = photo;
  in.width = w;
  in.height = h;
  in.coefficients = grid;
  in.look = kNeutralLook;
  return in;
}

// The largest difference between two RGBA8 buffers, over every byte; -1 when sizes differ.
inline int max_diff(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size()) return -1;
  int d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(int(a[i]) - int(b[i])));
  return d;
}

// The photo through a uniform affine grid with the neutral tail, as the CPU sees it.
inline std::vector<std::uint8_t> expected_affine(const std::vector<std::uint8_t>& photo,
                                                 const std::array<float, 12>& m) {
  std::vector<std::uint8_t> out(photo.size());
  for (std::size_t i = 0; i < photo.size(); i += 4) {
    const double c[3] = {photo[i] / 255.0, photo[i + 1] / 255.0, photo[i + 2] / 255.0};
    for (int ch = 0; ch < 3; ++ch) {
      const double v =
          m[ch * 4] * c[0] + m[ch * 4 + 1] * c[1] + m[ch * 4 + 2] * c[2] + m[ch * 4 + 3];
      out[i + ch] = static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
    }
    out[i + 3] = 255;
  }
  return out;
}

class GpuEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = open_mode(software_mode(), 3.0f, 12.0f);
    if (!e) GTEST_SKIP() << "no software Vulkan device: " << e.error();
    engine = std::move(*e);
  }

  std::expected<std::vector<std::uint8_t>, std::string> develop(const GridInputs& in) {
    return run_passes_checked(engine, in);
  }

  LogCapture log;
  GpuEngine engine;
};

}  // namespace engine::gpu::test
