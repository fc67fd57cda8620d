// A job made ready for the batch run: the look resolved from its id and the night option, the
// light-matching choice, and the fixed lighting condition whose colour models develop it. The
// worker and the in-program run both prepare a job this way before touching any photo, and the
// program's supervisor does too, so a job that cannot run is refused once, with one sentence.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/exportador/job.h"
#include "engine/condition.h"
#include "engine/looks/looks.h"
#include "engine/luz.h"
#include "engine/pipeline/run.h"
#include "engine/recipe.h"

namespace app::exportador {

struct PreparedJob {
  Job job;
  // Per photo of job.files, in order; all false here, the supervisor keeps them.
  std::vector<bool> flags;
  // The look after the night rule.
  engine::LookSpec look;
  // None when the job does not match the light of its photos.
  std::optional<engine::luz::LightOptions> light;
  engine::condition::Condition condition = engine::condition::Condition::Nublado;
  // The user's preset adjusted by its variant; none when the job develops with a look.
  std::optional<engine::Recipe> preset;
};

// The refusal when the program holds no colour models for the condition a batch develops with.
inline constexpr std::string_view kNoModels = "Perfil de tratamento não encontrado no aplicativo.";

// Also stores a user preset's faithful choice in the engine's switch before anything else of it
// is checked.
std::expected<PreparedJob, std::string> prepare_job(const Job& job);

// The preset's recipe adjusted by its variant ("meu_exato" unchanged, "meu_vivido", "meu_auto").
engine::Recipe adjust_by_variant(engine::Recipe recipe, std::string_view variant);

// The light options of a job's `light` member: none without one; "reference" with its photo
// (an absent photo becomes an empty path, whose reading then fails); any other mode is a scene.
std::optional<engine::luz::LightOptions> light_options(const std::optional<LightJob>& light);

// The job's `light` member for the page's choice.
LightJob light_option(bool reference, const std::optional<std::filesystem::path>& photo);

// 'Não consegui criar a pasta "{folder}": {error}'.
std::string subfolder_error(const std::filesystem::path& folder, const std::error_code& error);

// The batch's failed-photo record.
using engine::pipeline::record_failure;

}  // namespace app::exportador
