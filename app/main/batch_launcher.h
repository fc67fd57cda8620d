// The start of an export batch, the body of `start_import`. Everything the page sent is checked
// here, in a fixed order, and the first problem refuses the batch with one sentence: the look,
// the JPEG quality and long edge, the colour models, the two folders (both handed out by the
// program, the export folder neither the import folder nor inside it, also through a link), the
// photos, the smart selection, the burst and light options, and last whether an update or
// another batch is running. A batch that passes gets its job, its crash marker and one summary
// line in the log, and runs on a monitor thread of its own; the body returns at once with the
// number of photos the batch will export.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/exportador/supervisor.h"
#include "app/records.h"
#include "app/main/state.h"

namespace app::main {

inline constexpr std::string_view kExportNotChosen =
    "Essa pasta de exportação não foi escolhida no Dravik. Escolha a pasta de exportação de novo.";
inline constexpr std::string_view kSameFolder =
    "A pasta de exportação não pode ser a mesma da pasta de importação. Escolha outra pasta, ou "
    "crie uma pasta nova para as fotos prontas.";
inline constexpr std::string_view kInsideFolder =
    "A pasta de exportação não pode ficar dentro da pasta de importação: na próxima vez o Dravik "
    "leria as fotos prontas como se fossem originais. Escolha uma pasta fora dela.";
inline constexpr std::string_view kPresetGone =
    "Esse preset não existe mais. Escolha o acabamento de novo.";
inline constexpr std::string_view kUpdating =
    "O Dravik está se atualizando. Aguarde a reinicialização para tratar as fotos.";
inline constexpr std::string_view kBusy = "Já existe uma importação em andamento.";
inline constexpr std::string_view kLaunchFailed = "Erro interno ao preparar a exportação.";

// What a launch reaches of the program around it.
struct Launch {
  AppState* state = nullptr;
  // The supervisor's settings (data folder, worker executable, events, reports).
  exportador::Supervision how;
  // Starts the monitor on a thread of its own; none starts a detached thread. Throws when no
  // thread can be started.
  std::function<void(std::function<void()> body)> start_thread;
};

// The number of photos the started batch exports, or the refusal.
std::expected<std::uint64_t, std::string> start_import_blocking(const Launch& launch,
                                                                const records::StartImport& args);

// The busy guard, last of the checks: refuses during an update or another batch; otherwise the
// exporting flag is up, an unfinished burst analysis is stopped and `dest` is an export folder.
std::expected<void, std::string> refuse_if_busy(AppState& state, const std::filesystem::path& dest);

// The form of a path the folder checks compare: absolute, with "." and ".." worked out by name.
std::filesystem::path absolute_form(const std::filesystem::path& path);

// The same with links followed: the nearest existing folder above (or the path itself) in its
// canonical form, with the rest of the path appended.
std::filesystem::path canonical_form(const std::filesystem::path& path);

// Whether `inner` equals `outer` or lies under it, component by component.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace app::main
