#include "app/exportador/prepare.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "engine/pipeline/files.h"
#include "engine/xmp/xmp.h"

namespace app::exportador {

namespace {

// Until the client-preset renderer is part of the program, a batch with the user's own preset
// cannot be developed faithfully; it is refused before any photo is touched.
constexpr std::string_view kPresetNotYet =
    "Exportar com um preset seu ainda não é possível nesta versão. Escolha um dos tratamentos "
    "do Dravik.";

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
  if (photo) light.reference = base::utf8::lossy(photo->native());
  return light;
}

std::string subfolder_error(const std::filesystem::path& folder, const std::error_code& error) {
  return fmt::format("Não consegui criar a pasta \"{}\": {}", base::utf8::lossy(folder.native()),
                     engine::pipeline::file_error(error.value()).text);
}

std::expected<PreparedJob, std::string> prepare_job(const Job& job) {
  using engine::condition::Condition;
  if (engine::condition::weight_blobs(Condition::Nublado).empty()) {
    return std::unexpected(std::string(kNoModels));
  }
  if (job.preset) {
    if (!known_variant(job.preset->variant)) {
      return std::unexpected(std::string("Versão do preset inválida."));
    }
    auto recipe = engine::xmp::check_preset(job.preset->xmp, job.preset->name);
    if (!recipe) return std::unexpected(recipe.error());
    return std::unexpected(std::string(kPresetNotYet));
  }

  PreparedJob prepared;
  prepared.light = light_options(job.light);
  prepared.job = job;
  prepared.flags.assign(job.files.size(), false);
  const engine::LookSpec* row = engine::looks::find(job.look_id);
  if (row == nullptr) row = engine::looks::find("padrao");
  prepared.look = *row;
  if (job.night) prepared.look = engine::looks::night(prepared.look);
  prepared.condition = Condition::Nublado;
  return prepared;
}

}  // namespace app::exportador
