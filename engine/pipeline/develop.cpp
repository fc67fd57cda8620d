/*
 * Turns one photo's RGBA pixels into developed pixels, by a recipe or by the grid models of a
 * lighting condition. The public entries work out the output size and strengths, then all meet in
 * develop_taking, which sends a recipe to develop_recipe and prepares everything else for
 * develop_grid. The model prediction, the reduced copy and the local values are worked out on the
 * CPU first, because develop_grid may free the photo. The GPU engine is shared, so it is locked
 * only around the steps that use it. Where a caller gives its photo away, the pointer `spent`
 * carries that ownership down; null means the pixels stay the caller's.
 */
#include "engine/pipeline/develop.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "engine/gpu/develop.h"
#include "engine/gpu/grid.h"
#include "engine/gpu/times.h"
#include "engine/model.h"
#include "engine/pipeline/pipeline.h"
#include "engine/pipeline/times.h"

namespace engine::pipeline {
namespace {

// The range is checked before the cast because converting a double outside the range of uint32 is
// undefined. The first test is written negated so that NaN also ends up at `lo`.
std::uint32_t round_clamped(double v, std::uint32_t lo, std::uint32_t hi) {
  const double r = std::round(v);
  if (!(r >= lo)) return lo;
  if (r >= hi) return hi;
  return static_cast<std::uint32_t>(r);
}

// The engine stays locked from building the parameters to the end of the passes, unlike in
// develop_grid.
std::expected<std::vector<std::uint8_t>, std::string> develop_recipe(
    gpu::LockedEngine& locked, const RecipeSource& source, std::span<const std::uint8_t> rgba,
    std::uint32_t width, std::uint32_t height) {
  auto guard = gpu::lock_engine(locked);
  const gpu::Params params = gpu::build_params(source.recipe, width, height, source.strengths);
  return gpu::run_passes(*guard, rgba, width, height, params, gpu::BlurSet::Full,
                         gpu::look_factor(width, height));
}

// The grid develop under the engine lock; the pipeline of the photo's stages is made (when new)
// and the photo copied to staging memory before the lock is taken, and its rows are packed after
// the lock is released, while the previous and the next photos' develops may run. The next photo
// stages its own once this one's upload is done, so that it can take the same staging memory. A
// photo handed over in `spent` goes as soon as the GPU holds it (staged, else uploaded), before
// the developed rows are packed into memory of the same size; where the GPU can read and write
// the photo's memory in place, the photo goes to the develop, whose output takes that memory.
std::expected<std::vector<std::uint8_t>, std::string> develop_grid(
    gpu::LockedEngine& locked, const gpu::GridInputs& in, std::vector<std::uint8_t>* spent) {
  // Declared outside the lambda because the lambda fills it before the lock is taken and
  // run_grid_develop reads it afterwards.
  gpu::StagedPhoto staged;
  auto guard = gpu::lock_engine_after(locked, [&] {
    gpu::prepare_grid_pipeline(locked.engine, in);
    staged = spent != nullptr
                 ? gpu::stage_photo(locked.engine, std::move(*spent), in.width, in.height)
                 : gpu::stage_photo(locked.engine, in.photo, in.width, in.height);
    // in.photo still views these pixels, so they may go only once staged.rows holds them;
    // otherwise the upload still needs them. Swapping with an empty vector gives the memory back,
    // which clear() would not do.
    if (staged.rows && spent != nullptr) std::vector<std::uint8_t>().swap(*spent);
  });
  // Only `turn` is released in the callback, to let the next photo in early; `hold` stays locked
  // until the develop has returned. The ownership test keeps `turn` from being unlocked twice.
  auto output = gpu::run_grid_develop(*guard, in, &staged, [&] {
    if (guard.turn.owns_lock()) guard.turn.unlock();
  });
  guard.hold.unlock();
  // Comes before the error test, so the photo is released when the develop failed too.
  if (spent != nullptr) std::vector<std::uint8_t>().swap(*spent);
  if (!output) return std::unexpected(std::move(output.error()));
  return std::move(*output).take();
}

// Declared early because develop_look and develop call it above its definition. Both unnamed
// namespaces in one source file are the same one, so this is the function defined below.
std::expected<std::vector<std::uint8_t>, std::string> develop_taking(
    gpu::LockedEngine& locked, const LookSource& source, std::span<const std::uint8_t> rgba,
    std::vector<std::uint8_t>* spent, std::uint32_t width, std::uint32_t height,
    std::optional<Size> output_size, float b, float d, float e,
    const std::array<float, 12>& values);

}  // namespace

// The division drops the remainder: 6000 x 4000 gives 1500 x 1000. A side of 36 gives 9, while 35
// and anything shorter gives 8, so a side under 8 is enlarged.
Size delta_size(std::uint32_t width, std::uint32_t height) {
  const auto side = [](std::uint32_t s) { return s / 4 >= 9 ? s / 4 : 8u; };
  return {side(width), side(height)};
}

// For 6000 x 4000 and a long edge of 2048 the short side is 4000 * 2048 / 6000 = 1365.3, giving
// 2048 x 1365. A long edge above the photo's own is accepted and gives a larger size.
std::optional<Size> size_at_long_edge(std::uint32_t width, std::uint32_t height,
                                      std::uint32_t long_edge) {
  const std::uint32_t longer = std::max(width, height);
  if (long_edge == 0 || width == 0 || height == 0 || long_edge == longer) return std::nullopt;
  const std::uint32_t shorter = std::min(width, height);
  const double scaled = static_cast<double>(shorter) * long_edge / longer;
  // A very narrow photo can round to 0: 10000 x 2 at 1000 gives 0.2, which is raised to 1.
  const std::uint32_t other = std::max<std::uint32_t>(round_clamped(scaled, 0, UINT32_MAX), 1);
  return width >= height ? Size{long_edge, other} : Size{other, long_edge};
}

std::array<float, 12> develop_values(const LookSpec& l) {
  return {l.blend,      l.midtone_lightness, l.contrast,    l.chroma,
          l.fade,       l.shadow_a,          l.shadow_b,    l.highlight_a,
          l.highlight_b, l.temperature,      l.denoise,     l.color_denoise};
}

gpu::GridStages batch_grid_stages(const LookSpec& look, bool reduced_after) {
  // The inputs develop_taking gives the grid develop, with what decides the stages alone:
  // a calibration of full length, the look values and the detail and delta strengths.
  const std::array<float, gpu::kCalibrationValues> calibration{};
  const auto [d, e] = looks::detail_gains(look);
  const float b = look.shadow_delta;
  gpu::GridInputs in;
  in.calibration = calibration;
  in.look = develop_values(look);
  // The same test decides in develop_taking whether a photo gets a delta image. The two must
  // agree, or the stages named here are not the ones the photos use.
  if (b != 0.0f || d != 0.0f || e != 0.0f) {
    in.delta = gpu::DeltaImage{{}, 0, 0, b};
    in.fine = d;
    in.local = e;
  }
  const bool delivery = reduced_after && in.fine != 0.0f && !v2_detail();
  return gpu::grid_stages(in, delivery);
}

std::expected<std::vector<std::uint8_t>, std::string> develop_look(
    gpu::LockedEngine& engine, const LookSource& source, std::span<const std::uint8_t> rgba,
    std::uint32_t width, std::uint32_t height, const LookSpec& look, std::uint32_t long_edge) {
  const auto output = size_at_long_edge(width, height, long_edge);
  const auto [d, e] = looks::detail_gains(look);
  return develop(engine, source, rgba, width, height, output, look.shadow_delta, d, e,
                 develop_values(look));
}

std::expected<std::vector<std::uint8_t>, std::string> develop_look(
    gpu::LockedEngine& engine, const LookSource& source, std::vector<std::uint8_t>&& rgba,
    std::uint32_t width, std::uint32_t height, const LookSpec& look, std::uint32_t long_edge) {
  const auto output = size_at_long_edge(width, height, long_edge);
  const auto [d, e] = looks::detail_gains(look);
  // The move keeps the pixel buffer where it is and leaves the caller's vector empty whatever the
  // result. `photo` then goes down twice, as the view the CPU steps read and as the owner
  // develop_grid may empty.
  std::vector<std::uint8_t> photo = std::move(rgba);
  return develop_taking(engine, source, photo, &photo, width, height, output, look.shadow_delta, d,
                        e, develop_values(look));
}

std::expected<std::vector<std::uint8_t>, std::string> develop(
    gpu::LockedEngine& locked, const LookSource& source, std::span<const std::uint8_t> rgba,
    std::uint32_t width, std::uint32_t height, std::optional<Size> output_size, float b, float d,
    float e, const std::array<float, 12>& values) {
  return develop_taking(locked, source, rgba, nullptr, width, height, output_size, b, d, e, values);
}

namespace {

// A recipe uses only the pixels and their size: output_size, b, d, e, values and `spent` play no
// part there. On the grid road, every CPU read of `rgba` has to come before develop_grid.
std::expected<std::vector<std::uint8_t>, std::string> develop_taking(
    gpu::LockedEngine& locked, const LookSource& source, std::span<const std::uint8_t> rgba,
    std::vector<std::uint8_t>* spent, std::uint32_t width, std::uint32_t height,
    std::optional<Size> output_size, float b, float d, float e,
    const std::array<float, 12>& values) {
  if (const auto* recipe = std::get_if<RecipeSource>(&source)) {
    return develop_recipe(locked, *recipe, rgba, width, height);
  }
  const auto& ensemble = std::get<condition::EnsembleHandle>(source);
  if (!ensemble || ensemble->empty()) {
    return std::unexpected(std::string("sem modelo de cor para esta condição de luz"));
  }
  // The first calibration strength grows with the photo's lightness spread: a spread of 10 gives
  // 0.722 - 0.35 = 0.372. A spread of about 4.8 or less gives 0, and about 27 or more gives 1.6.
  const float a = std::clamp(0.07222f * recipe::lstar_spread(rgba, width, height) - 0.35f, 0.0f, 1.6f);
  const auto calibration = recipe::model_vector(a, 1.0f);

  const auto model_start = std::chrono::steady_clock::now();
  const auto input = model::prepare_input(rgba, width, height);
  const auto grid = model::predict_ensemble(*ensemble, input);
  gpu::times().model_ns.fetch_add(since_ns(model_start), std::memory_order_relaxed);

  gpu::GridInputs in;
  in.photo = rgba;
  in.width = width;
  in.height = height;
  in.coefficients = grid;
  in.guide_radius = 0;
  in.calibration = calibration;
  in.look = values;
  // With all three strengths at zero no delta image is built, and output_size is not used either.
  if (b == 0.0f && d == 0.0f && e == 0.0f) return develop_grid(locked, in, spent);

  const auto [qw, qh] = delta_size(width, height);
  const auto reduced = model::shrink_rgba(rgba, width, height, qw, qh);
  std::vector<std::uint8_t> delta;
  if (b != 0.0f) {
    // This lock ends with the branch, so the local values below are computed without holding the
    // engine and develop_grid can lock it again itself.
    auto guard = gpu::lock_engine(locked);
    const auto& house = house_look();
    auto rendered = gpu::render_delta(*guard, reduced, qw, qh, house.full_shadows.clone(),
                                      house.half_shadows.clone());
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    delta = std::move(*rendered);
  } else {
    // With b at 0 a flat image takes the place of the render, which saves a turn on the GPU; the
    // image is still needed to carry the local values in its fourth byte.
    delta.assign(static_cast<std::size_t>(qw) * qh * 4, 128);
    for (std::size_t i = 3; i < delta.size(); i += 4) delta[i] = 255;
  }
  if (d != 0.0f || e != 0.0f) {
    // Outside v2_detail the radius follows the full photo's longer side: 3504 gives 3, 6000 gives
    // 5.14 and so 5, and the clamp keeps it from 1 to 12.
    const std::uint32_t radius =
        v2_detail() ? 3 : round_clamped(std::max(width, height) * 3.0 / 3504.0, 1, 12);
    const auto local = model::summed_area_table(reduced, qw, qh, radius);
    // Only the fourth byte of each pixel is replaced, so the shadow change in the other three
    // survives.
    for (std::size_t i = 0; i < local.size() && i * 4 + 3 < delta.size(); ++i) {
      delta[i * 4 + 3] = local[i];
    }
  }
  in.delta = gpu::DeltaImage{delta, qw, qh, b};
  in.fine = d;
  in.local = e;
  if (output_size) in.delivery = gpu::DeliveryPlan{true, output_size->first, output_size->second};
  return develop_grid(locked, in, spent);
}

}  // namespace

}  // namespace engine::pipeline
