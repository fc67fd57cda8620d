// The fit of the colour model's weight sets to the house look. A corpus of real photographs is
// listed in a text file (path, package, version, licence); each photo is reduced, augmented into
// a fixed set of variants (crops, flips, exposure, white balance, darker renderings), and each
// variant rendered on the GPU by the engine's own parametric develop with the house look's first
// recipe: that render is the target. The network is fitted with Adam on the mean squared
// difference between the grid's CPU slice and the target. Everything is seeded, batches are cut
// from a per-epoch permutation, and each sample's gradient is computed into its own buffer and
// summed in sample order, so a run gives the same bits on any number of threads. Whole photos are
// held out for the error report.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/gpu/gpu.h"
#include "engine/model.h"
#include "engine/recipe.h"

namespace tools {

inline constexpr float kLimit = 2.56f;

struct CorpusEntry {
  std::filesystem::path path;
  std::string package;
  std::string version;
  std::string licence;
};
// The corpus list: lines "path<TAB>package<TAB>version<TAB>licence"; '#' lines are comments.
std::expected<std::vector<CorpusEntry>, std::string> read_corpus(const std::filesystem::path& list);

struct Image {
  std::vector<std::uint8_t> rgba;  // packed RGBA8, alpha 255
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Writes `bytes` beside `path` and renames it into place: a run stopped half-way never leaves a
// half-written file under the final name.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::span<const char> bytes);

// A photo reduced so that its long side is at most `side` (unchanged when already smaller).
Image reduce(const Image& in, std::uint32_t side);

// A photo's changes for one variant. Variant 0 of every photo is the photo as it is.
struct Augment {
  float crop_x = 0, crop_y = 0, crop_w = 1, crop_h = 1;  // fractions of the photo
  bool flip = false;
  float ev = 0;      // exposure change in stops, applied in linear light
  float warm = 0;    // log gain of red against blue
  float tint = 0;    // log gain of green against red and blue
  float gamma = 1;   // above 1 darkens the midtones further (event-like light)
  friend bool operator==(const Augment&, const Augment&) = default;
};
Augment augment_for(std::uint64_t seed, std::uint32_t photo, std::uint32_t variant);
// The variant at `long_side` pixels on its long side.
Image apply_augment(const Image& photo, const Augment& a, std::uint32_t long_side);

// A photo through the parametric develop with `recipe`: the preset strength table, the full-size
// blurs and the look factor of the photo's size, sharp.z 0; the orientation slot stays 0.
std::expected<Image, std::string> render_with(const engine::gpu::GpuEngine& engine,
                                              const engine::Recipe& recipe, const Image& photo);

// The target's recipe: the house look's first recipe (shadows 85), automatic tone off.
engine::Recipe target_recipe();
// The target render: render_with the target's recipe.
std::expected<Image, std::string> render_target(const engine::gpu::GpuEngine& engine,
                                                const Image& photo);

struct Sample {
  std::uint32_t photo = 0;  // index in the corpus list, the neutral ramps after the corpus
  std::uint32_t variant = 0;
  bool ramp = false;        // one of the neutral ramps
  Image input;
  Image target;
  std::vector<float> model_input;  // engine::model::prepare_input of the input
};

struct PrepareOptions {
  std::uint32_t variants = 16;   // per photo, variant 0 included
  std::uint32_t long_side = 512;
  std::uint64_t seed = 1;
  std::filesystem::path cache;   // where rendered samples are kept; empty: none
  std::uint32_t ramps = 0;       // neutral ramps added after the photos
};

// The neutral ramps: grey pictures the trainer draws itself, so that the fit sees neutral tones
// at every level and has to leave them neutral. Red, green and blue are equal in every pixel.
// Four kinds in turn (`count` pictures, long side `side`, 3:2): a left-to-right ramp in linear
// light, a top-to-bottom ramp even in stops (2^-9 to 1), a chart of 24 grey patches even in stops
// (0.9 down to 2^-9 of it), and a flat grey with a thin ramp along its foot; each later round of
// the four reverses the ramps, reorders the chart and takes the next flat level (linear 0.02,
// 0.18, 0.05, 0.45, ...). Their variants follow the photos' rules except that the white balance
// shift is left out, so a ramp's variant stays neutral.
std::vector<Image> neutral_ramps(std::uint32_t count, std::uint32_t side);
// A ramp's variant: the photo's variant without its white balance shift.
Augment ramp_augment_for(std::uint64_t seed, std::uint32_t photo, std::uint32_t variant);
// Decodes every photo (a JPEG file), makes its variants and renders their targets, then those of
// options.ramps neutral ramps; a cached sample is read back instead of rendered again. Fails on
// the first photo that does not read.
std::expected<std::vector<Sample>, std::string> prepare_samples(
    const engine::gpu::GpuEngine& engine, const std::vector<CorpusEntry>& corpus,
    const PrepareOptions& options, const std::function<void(const std::string&)>& log);
// The same from photos already in memory (the corpus order is the vector's), ramps after them.
std::expected<std::vector<Sample>, std::string> prepare_from_images(
    const engine::gpu::GpuEngine& engine, const std::vector<Image>& photos,
    const PrepareOptions& options);

// The 44 means and 44 deviations of the image statistics over all samples, with statistics 0
// and 1 pinned to the values every shipped set carries, each value kept within +-kLimit.
std::array<std::vector<float>, 2> corpus_statistics(std::span<const Sample> samples);

// Which photos each role uses. Held-out photos are every fifth of the list (photo 2, 7, 12, ...);
// set "a" also leaves out the training photos of fold 0 and set "b" those of fold 1, so the two
// sets differ by their split as well as their seed.
struct Split {
  std::vector<std::uint32_t> train;  // sample indices
  std::vector<std::uint32_t> held;   // sample indices of held-out photos
};
bool held_out(std::uint32_t photo);
Split split_for(std::span<const Sample> samples, char set);

struct FitOptions {
  char set = 'a';
  std::uint64_t seed = 1;
  std::uint32_t steps = 2000;
  std::uint32_t batch = 8;
  float rate = 1e-3f;        // Adam step size, cosine-decayed to a tenth
  std::uint32_t threads = 3;
  std::filesystem::path checkpoint;  // resumed from when present; empty: none
  std::uint32_t checkpoint_every = 50;
  // A warm start: the fit begins at this set (kValues long, its statistics kept) with fresh
  // optimiser moments, in place of a fresh set. A checkpoint present still wins.
  std::vector<float> init;
};

struct FitState {
  std::vector<float> set;  // the weight set, kValues long
  std::vector<float> m, v;
  std::uint64_t step = 0;
};

// A fresh set: He-scaled weights from the seed (the last layer a tenth of that, so training
// starts near the identity grid), zero biases, the corpus statistics, the pins, the projection.
FitState initial_state(std::uint64_t seed, char set, const std::array<std::vector<float>, 2>& stats);
// A warm start from `set`: its values (statistics included), the pins and the projection, zero
// moments, step 0.
FitState warm_state(std::vector<float> set, char which);
// The 44 means and 44 deviations a set carries.
std::array<std::vector<float>, 2> set_statistics(std::span<const float> set);
// The values "nublado_a" always carries: the first four weights and the first bias of slot 0.
void apply_pins(std::vector<float>& set, char which);
// Every value into -kLimit..kLimit.
void project(std::vector<float>& set);

// The mean loss and gradient over the batch, summed in batch order whatever the thread count.
double batch_gradient(const std::vector<float>& set, std::span<const Sample> samples,
                      std::span<const std::uint32_t> batch, std::uint32_t threads,
                      std::vector<float>& grad);
// One Adam step at the state's step number (then counted), with pins and projection.
void adam_step(FitState& state, const std::vector<float>& grad, const FitOptions& options);
// The sample indices of step `step`: consecutive slices of a per-epoch permutation.
std::vector<std::uint32_t> batch_for(std::uint64_t seed, std::span<const std::uint32_t> train,
                                     std::uint64_t step, std::uint32_t batch);

std::expected<void, std::string> save_state(const FitState& state,
                                            const std::filesystem::path& path);
std::expected<FitState, std::string> load_state(const std::filesystem::path& path);

// Runs the fit up to options.steps from the checkpoint (or a fresh state), saving it every
// checkpoint_every steps and at the end. `log` gets one line per report.
std::expected<FitState, std::string> fit(std::span<const Sample> samples,
                                         const std::array<std::vector<float>, 2>& stats,
                                         const FitOptions& options,
                                         const std::function<void(const std::string&)>& log);

// Mean absolute differences in 8-bit levels over the given samples: the ensemble's CPU slice
// against the target, the identity grid (the input itself) against the target, and the slice
// against the input (how much the model changes the photo).
struct Errors {
  double model = 0;
  double identity = 0;
  double change = 0;
  double loss = 0;  // the fit's loss on those samples, for the ensemble's grid
  // The slice's colour spread: per pixel the largest less the smallest of red, green and blue,
  // in 8-bit levels; on neutral samples (whose targets are neutral) it is the cast.
  double spread = 0;
  std::size_t samples = 0;
};
Errors slice_errors(const engine::model::Ensemble& ensemble, std::span<const Sample> samples,
                    std::span<const std::uint32_t> which);

// The set as little-endian f32 bytes, as models/ embeds it.
std::expected<void, std::string> write_set(const std::vector<float>& set,
                                           const std::filesystem::path& path);
std::expected<std::vector<float>, std::string> read_set(const std::filesystem::path& path);

}  // namespace tools

namespace tools {

// A flat neutral grey (linear light `level`, sRGB-encoded) through a built-in look's whole
// develop, as the export develops a JPEG of that grey at its own size: the mean red, green and
// blue of the result in 8-bit levels.
std::expected<std::array<double, 3>, std::string> grey_through_look(
    engine::gpu::LockedEngine& engine, const engine::model::Ensemble& ensemble,
    std::string_view look, float level, std::uint32_t width = 384, std::uint32_t height = 256);

// The same grey through the grid alone, as the fit sees it: the ensemble's grid at the slice
// stage (guide radius 0, neutral look, no delta, detail or calibration).
std::expected<std::array<double, 3>, std::string> grey_through_grid(
    engine::gpu::LockedEngine& engine, const engine::model::Ensemble& ensemble, float level,
    std::uint32_t width = 384, std::uint32_t height = 256);

// On the GPU, over the given samples, mean absolute differences in 8-bit levels against the
// target: the grid develop of the ensemble's grid at the slice stage (guide radius 0, neutral
// look, no delta, detail or calibration), the same for the identity grid, and the batch's whole
// "padrao" develop (model vector, house-look delta, detail and look block); and the slice
// stage's difference from the input.
struct GpuErrors {
  double slice = 0;
  double identity = 0;
  double change = 0;
  double padrao = 0;
  std::size_t samples = 0;
};
std::expected<GpuErrors, std::string> gpu_errors(engine::gpu::LockedEngine& engine,
                                                 const engine::model::Ensemble& ensemble,
                                                 std::span<const Sample> samples,
                                                 std::span<const std::uint32_t> which);

}  // namespace tools
