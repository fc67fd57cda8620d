// The fit of the automatic tone. For each corpus sample, the eight basic sliders (exposure,
// contrast, highlights, shadows, whites, blacks, vibrance, saturation) of a neutral client preset
// are searched on the GPU's parametric develop with the preset strength table until its render
// reaches the stated tone: median L*, 1 % and 99 % L* percentiles and mean chroma, with a pull
// towards untouched sliders so that the search picks the gentlest settings. Those sliders are the
// target. The free weights of the learned starting point are then fitted to them by ridge
// regression in closed form, and the 600 weights of the tone correction to what the starting
// point leaves. Every step runs in a fixed order, so the result does not depend on threads.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/auto_expo.h"
#include "engine/gpu/gpu.h"
#include "engine/model.h"
#include "tools/trainer.h"

namespace tools::tone {

inline constexpr std::size_t kSliders = 8;
inline constexpr std::size_t kInputs = engine::model::kFeatureCount + engine::auto_expo::kStatCount;
using Sliders = std::array<float, kSliders>;

// What a render's tone is measured by, on its 8-bit pixels.
struct Measure {
  double median = 0;  // L* at 50 %
  double low = 0;     // L* at 1 %
  double high = 0;    // L* at 99 %
  double chroma = 0;  // mean C*ab (D65)
};
Measure measure(const Image& render);

// The tone the target renders reach, and how far each measure may be off (one unit of the
// search's cost).
struct Goal {
  Measure want{50.0, 5.0, 92.0, 25.0};
  Measure tolerance{1.0, 5.0, 5.0, 15.0};
};

// The slider values of the starting point and the correction, as the engine fixes them.
struct Fixed {
  std::array<float, kSliders> auto_bias;  // xmp::auto_settings biases
  std::array<float, kSliders> lo, hi;     // final ranges
  std::array<float, kSliders> correction_bias;
  std::array<float, kSliders> correction_limit;
};
const Fixed& fixed();
// The quoted leading weights of the starting point's first two rows (6 and 4 values).
std::span<const float> quoted_row(std::size_t row);

// The render (render_with) of a neutral client preset with the eight sliders.
std::expected<Image, std::string> render(const engine::gpu::GpuEngine& engine, const Image& photo,
                                         const Sliders& sliders);

struct SearchResult {
  Sliders sliders{};
  Measure neutral;  // the render with every slider 0
  Measure reached;
  std::uint32_t renders = 0;
};
// The target sliders of one photo: damped Gauss-Newton steps inside the final ranges, each
// accepted step followed by a fresh finite-difference Jacobian. Starts from every slider at 0.
std::expected<SearchResult, std::string> search(const engine::gpu::GpuEngine& engine,
                                                const Image& photo, const Goal& goal,
                                                std::uint32_t steps = 8);

// One sample of the tone fit.
struct Row {
  std::uint32_t photo = 0;
  std::uint32_t variant = 0;
  std::array<float, engine::model::kFeatureCount> features{};
  engine::auto_expo::ExposureStats stats;
  SearchResult target;
};

struct Weights {
  std::array<std::array<float, engine::model::kFeatureCount>, kSliders> start{};
  std::array<std::array<float, kInputs>, kSliders> correction{};
  std::array<double, 2> lambda{};  // the ridge strengths chosen
};

// The starting point's eight values for the given weights, as xmp::auto_settings computes them.
Sliders start_values(const Weights& w, std::span<const float> features);
// The corrected values, as auto_expo::corrected_settings computes them; `stats` null: none.
Sliders corrected_values(const Weights& w, std::span<const float> features,
                         const engine::auto_expo::ExposureStats* stats);

// The two stages on the given rows. The ridge strength of each stage is picked from a fixed list
// by five-fold cross-validation over whole photos.
Weights fit(std::span<const Row> rows, std::span<const std::uint32_t> train);

// The weights as the engine's two generated tables (engine/xmp/auto_weights.inc,
// engine/auto_expo_weights.inc).
std::expected<void, std::string> write_tables(const Weights& w, const std::filesystem::path& dir);

struct RunOptions {
  std::uint32_t variants = 8;
  std::uint32_t side = 512;     // of the corpus samples (shared with the colour fit's cache)
  std::uint32_t render = 256;   // long side of the search renders
  std::uint32_t steps = 8;
  std::filesystem::path work;
  std::filesystem::path tables;  // where the generated tables go; empty: the work folder only
};
// The whole fit from the corpus list, with the report as lines to `log`.
std::expected<Weights, std::string> run(const engine::gpu::GpuEngine& engine,
                                        const std::vector<CorpusEntry>& corpus,
                                        const RunOptions& options,
                                        const std::function<void(const std::string&)>& log);

}  // namespace tools::tone
