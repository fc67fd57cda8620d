/*
 * Turns a job into the PreparedJob that a run works from, or into one sentence of refusal.
 * prepare_job checks the colour models first, then the preset, and only then fills in the light,
 * the flags and the look, so a refused job returns nothing half made. The preset passes through
 * adjust_by_variant after its XMP has been checked, and light_option writes the member that
 * light_options later reads back.
 */
#include "app/exportador/prepare.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "engine/pipeline/files.h"
#include "engine/preset_norvel.h"
#include "engine/xmp/xmp.h"

namespace app::exportador {

namespace {

// adjust_by_variant returns a recipe unchanged for a name it does not know, so this check is what
// keeps a misspelt variant from running as "meu_exato".
bool known_variant(std::string_view v) {
  return v == "meu_vivido" || v == "meu_exato" || v == "meu_auto";
}

}  // namespace

std::optional<engine::luz::LightOptions> light_options(const std::optional<LightJob>& light) {
  if (!light) return std::nullopt;
  engine::luz::LightOptions options;
  options.window_ms = 45'000;
  options.strength = 1.0f;
  if (light->mode == "reference") {
    options.mode = engine::luz::LightMode::Reference;
    options.reference = light->reference.value_or(std::string());
  } else {
    options.mode = engine::luz::LightMode::Scene;
  }
  return options;
}

LightJob light_option(bool reference, const std::optional<std::filesystem::path>& photo) {
  LightJob light;
  light.mode = reference ? "reference" : "scene";
  // The photo is stored in scene mode too, where light_options ignores it.
  if (photo) light.reference = base::utf8::lossy(photo->native());
  return light;
}

std::string subfolder_error(const std::filesystem::path& folder, const std::error_code& error) {
  return fmt::format("Não consegui criar a pasta \"{}\": {}", base::utf8::lossy(folder.native()),
                     engine::pipeline::file_error(error.value()).text);
}

engine::Recipe adjust_by_variant(engine::Recipe recipe, std::string_view variant) {
  using S = engine::Slider;
  auto at = [](S s) { return static_cast<std::size_t>(s); };
  if (variant == "meu_vivido") {
    // Offsets already in the recipe are dropped, not added to.
    recipe.auto_offsets = {};
    recipe.auto_offsets[at(S::Contrast)] = 10;
    recipe.auto_offsets[at(S::Vibrance)] = 30;
    recipe.auto_offsets[at(S::Saturation)] = 16;
  } else if (variant == "meu_auto") {
    bool sets_light = false;
    for (std::size_t i = 0; i < 6; ++i) sets_light = sets_light || recipe.keys_present[i];
    // True only when the preset asks for auto tone and sets none of the first six sliders. It must
    // be worked out before the block below overwrites both inputs.
    const bool own_auto = recipe.auto_tone && !sets_light;
    // A grayscale recipe keeps its own auto tone and slider keys but still receives the offsets
    // below.
    if (!recipe.grayscale) {
      recipe.auto_tone = true;
      for (std::size_t i = 0; i < 6; ++i) recipe.keys_present[i] = false;
    }
    recipe.auto_offsets = {};
    // A preset with its own auto tone gets 0.15, -12 and 20; any other gets 0, -6 and 10.
    recipe.auto_offsets[at(S::Exposure)] = own_auto ? 0.15f : 0.0f;
    recipe.auto_offsets[at(S::Highlights)] = own_auto ? -12.0f : -6.0f;
    recipe.auto_offsets[at(S::Shadows)] = own_auto ? 20.0f : 10.0f;
  }
  return recipe;
}

std::expected<PreparedJob, std::string> prepare_job(const Job& job) {
  using engine::condition::Condition;
  if (engine::condition::weight_blobs(Condition::Nublado).empty()) {
    return std::unexpected(std::string(kNoModels));
  }
  PreparedJob prepared;
  if (job.preset) {
    (void)engine::preset_norvel::faithful_switch().exchange(job.preset->faithful);
    if (!known_variant(job.preset->variant)) {
      return std::unexpected(std::string("Versão do preset inválida."));
    }
    auto recipe = engine::xmp::check_preset(job.preset->xmp, job.preset->name);
    if (!recipe) return std::unexpected(recipe.error());
    prepared.preset = adjust_by_variant(std::move(*recipe), job.preset->variant);
    // The batch's log names what the engine leaves out of the preset, once.
    if (const auto line = engine::preset_norvel::not_applied_line(job.preset->xmp); line && !line->empty())
      engine::preset_norvel::log_once(job.preset->xmp, *line);
  }

  prepared.light = light_options(job.light);
  prepared.job = job;
  prepared.flags.assign(job.files.size(), false);
  const engine::LookSpec* row = engine::looks::find(job.look_id);
  // An unknown look id falls back to "padrao", which the table must hold because the pointer is
  // dereferenced next.
  if (row == nullptr) row = engine::looks::find("padrao");
  prepared.look = *row;
  // Works on the copy, so the shared table row stays as it is for later jobs.
  if (job.night) prepared.look = engine::looks::night(prepared.look);
  prepared.condition = Condition::Nublado;
  return prepared;
}

}  // namespace app::exportador
