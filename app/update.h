// The update commands' side of the self-updater: the updater built from the program's settings,
// the page's sentences for its errors and the update offer as the page receives it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/service_settings.h"
#include "platform/net/updater.h"

namespace app::update {

inline constexpr std::string_view kNoUpdater =
    "Esta versão do Dravik não procura atualizações sozinha. Baixe a versão nova pelo site.";
inline constexpr std::string_view kUpToDate = "O Dravik já está na versão mais recente.";
inline constexpr std::string_view kExporting = "Termine ou cancele a exportação em andamento antes de atualizar.";
inline constexpr std::string_view kRunning = "A atualização já está em andamento.";

// The updater of these settings, replacing `executable` (or the settings' own target); none when
// the manifest address or the key is not set.
std::shared_ptr<const platform_net::update::Updater> make_updater(const ServiceSettings& settings,
                                                                  const std::filesystem::path& executable,
                                                                  std::string_view version);

// The sentence for an error text of the self-updater.
std::string error_text(std::string_view error);

// {"version","current","notes","date"} in that order; missing notes and date are "".
std::string update_info_json(const platform_net::update::Offer& offer);

}  // namespace app::update
