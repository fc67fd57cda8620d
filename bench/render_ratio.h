// The faithful render of a photo under a client preset, timed on eight threads, and the benchmark
// body that reports it as a ratio to the same photo under the preset's global settings alone.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "engine/preset_norvel.h"

namespace bench::render_ratio {

// FNV-1a of the delivered bytes: the same figure before and after a change to the mask code
// shows the picture did not move.
inline std::uint64_t picture_hash(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

struct Timed {
  double wall = 0.0, cpu = 0.0;
  std::uint64_t hash = 0;
  bool ok = false;
};

inline Timed render(std::span<const std::uint8_t> px, std::uint32_t w, std::uint32_t h,
                    const engine::Recipe& recipe, std::uint32_t long_side) {
  namespace pn = engine::preset_norvel;
  pn::faithful_switch().store(true);
  tbb::task_arena eight(8);
  Timed t;
  const auto cpu0 = std::clock();
  const auto wall0 = std::chrono::steady_clock::now();
  eight.execute([&] {
    auto out = pn::render_client_preset(px, w, h, 1, recipe, long_side);
    if (const auto* image = std::get_if<pn::ClientImage>(&out)) {
      t.hash = picture_hash(image->rgba);
      t.ok = true;
    }
    benchmark::DoNotOptimize(out);
  });
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  t.cpu = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
  return t;
}

// Times `recipe` against `plain` (the same preset's global settings alone) on the photo, with
// the ratios as counters and the picture's hash in the label.
inline void time_as_ratio(benchmark::State& state, std::span<const std::uint8_t> px, std::uint32_t w,
                          std::uint32_t h, const engine::Recipe& plain, const engine::Recipe& recipe,
                          std::uint32_t long_side, std::string_view name) {
  const Timed floor = render(px, w, h, plain, long_side);
  Timed t;
  for (auto _ : state) {
    t = render(px, w, h, recipe, long_side);
    if (!t.ok || !floor.ok) state.SkipWithError("not rendered");
    state.SetIterationTime(t.wall);
  }
  state.counters["ratio"] = t.wall / floor.wall;
  state.counters["cpu_ratio"] = t.cpu / floor.cpu;
  state.SetLabel(fmt::format("{}, long side {}, picture {:016x}", name,
                             long_side == 0 ? std::string("full") : std::to_string(long_side), t.hash));
}

}  // namespace bench::render_ratio
