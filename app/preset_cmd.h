// The work behind the page's "Meus presets" list and the screen "Ajuste seu preset": listing,
// opening a preset file into the editor, editing, saving under a name, removing, choosing the
// engine that renders user presets, and sending a stored preset to the companion preset service
// Belvane. Each operation answers the page's JSON text or one refusal sentence; the command
// layer only reads the arguments and runs the blocking ones on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/main/state.h"
#include "engine/ajuste.h"

namespace app::preset_cmd {

namespace fs = std::filesystem;

inline constexpr std::string_view kNoName = "Dê um nome para o preset.";
inline constexpr std::string_view kFullForSave =
    "Você já tem 20 presets guardados. Remova um para guardar outro.";
inline constexpr std::string_view kFullForOpen =
    "Você já tem 20 presets guardados. Remova um para subir outro.";
inline constexpr std::string_view kUnreadable =
    "Não consegui ler esse arquivo. Escolha um .xmp exportado do Lightroom.";
inline constexpr std::string_view kOpenTitle = "Escolha o preset exportado do Lightroom (.xmp)";
inline constexpr std::string_view kOpenFilter = "Preset do Lightroom (XMP)";
inline constexpr std::string_view kMotorFailed = "Erro interno ao trocar o motor do preset.";
inline constexpr std::string_view kSendFailed = "Erro interno ao enviar o preset.";

inline constexpr std::string_view kSendUnreachable =
    "Não consegui falar com o servidor. Verifique a internet e tente de novo.";
inline constexpr std::string_view kSendBadAnswer = "Resposta inválida do servidor.";
inline constexpr std::string_view kSendRename = " Troque o nome em Ajustar, salve e envie de novo.";
inline constexpr std::string_view kSendNotOffered =
    "O envio para o Belvane ainda não está disponível. Tente de novo mais tarde.";
inline constexpr std::string_view kSendNoService = "Esta versão do Dravik não envia presets para o Belvane.";
inline constexpr std::string_view kSendTooLarge = "O preset é grande demais para enviar.";
inline constexpr std::string_view kBelvanePath = "/dravik/presets";

// The name as stored: white-space runs (Unicode white space) become one space, none at the
// ends, at most 40 characters. Empty when nothing is left.
std::string normalise_name(std::string_view name);

// The page's preset list as JSON.
std::string list(const fs::path& data_dir);

// The editor's view of a stored preset.
std::expected<std::string, std::string> edit(const fs::path& data_dir, std::string_view id);

// The chosen file read and checked into the open-preset slot; the editor's view of it.
std::expected<std::string, std::string> open_file(const fs::path& file);

// What the preset does, as the page's report: the fields as the engine that will render the
// edited preset takes them, and whether it is the house look.
std::expected<std::string, std::string> report(const fs::path& data_dir,
                                               const std::optional<std::string>& id,
                                               const std::optional<engine::ajuste::Edits>& edits);

// Saves the edited preset (the stored one of `id`, else the open one as a new preset) and
// answers the list after it.
std::expected<std::string, std::string> save(main::AppState& state, const fs::path& data_dir,
                                             const std::optional<std::string>& id,
                                             std::string_view name,
                                             const engine::ajuste::Edits& edits);

// Empties the open-preset slot.
void cancel();

// Removes a stored preset (an invalid id changes nothing) and answers the list after it.
std::string remove(main::AppState& state, const fs::path& data_dir, std::string_view id);

// Sets the faithful-engine switch under the preview lock, unless a batch exports; a real change
// raises the preview generation.
void preset_motor_blocking(main::AppState& state, bool fiel);

// Sends one preset to Belvane: whether the service replaced a preset it had, or the sentence.
std::expected<bool, std::string> send_preset_blocking(std::string_view service_base,
                                                      std::string_view name, std::string_view xmp);

}  // namespace app::preset_cmd
