// The look preview of the "Tratar" screen: one photo of the import folder (the one the page names,
// or the folder's typical photo) decoded once at 2,560 pixels, developed with the four built-in
// looks on the program's GPU, and sent back before and after with a card per look. Previews run
// one at a time under one process-wide lock, which the preset editor's preview and the engine
// switch take too, so an engine change never lands in the middle of a render. The last photo
// and its renders stay in memory for the next request: moving between looks of the same photo
// costs nothing, and only a new photo, a new folder reading or another night setting decodes or
// renders again. Progress goes to the page as `calib` events carrying the page's request number.
// The first preview of a folder is the program's first GPU work on it, so it runs under the
// crash marker: a driver that takes the process down is named at the next start.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/main/gpu_probe.h"
#include "app/pasta.h"
#include "app/records.h"
#include "engine/condition.h"
#include "engine/recipe.h"

namespace app::previa {

inline constexpr std::string_view kPresetGone =
    "Esse preset não existe mais. Escolha o acabamento de novo.";
inline constexpr std::string_view kLookUnknown =
    "Esse acabamento não existe. Escolha o acabamento de novo.";
inline constexpr std::string_view kNoPhotosRaw = "Não encontrei fotos na pasta de importação.";
inline constexpr std::string_view kNoPhotosJpeg =
    "Não encontrei fotos JPEG na pasta de importação.";
inline constexpr std::string_view kNotFound = "Foto não encontrada.";
inline constexpr std::string_view kProfileMissing =
    "Perfil de tratamento não encontrado no aplicativo.";
inline constexpr std::string_view kExporting =
    "As fotos estão sendo exportadas. A prévia volta quando a exportação terminar.";
// The card texts of a user preset, by its HDR flag.
inline constexpr std::string_view kUserPresetDesc = "O seu preset do Lightroom.";
inline constexpr std::string_view kUserPresetHdrDesc =
    "O seu preset (com HDR ligado: o brilho dos realces é compensado).";
// What the page hears when the preview task dies of an internal failure.
inline constexpr std::string_view kInternalFailure =
    "Não consegui preparar as versões das suas fotos neste computador (placa de vídeo ou memória). "
    "Atualize o driver da placa de vídeo e tente de novo. Se continuar, abra Sua conta e use "
    "\"Registro para o suporte\", e envie o arquivo para a Orvane.";

// The prefix of a user preset's look id.
inline constexpr std::string_view kUserPrefix = "meu:";

inline constexpr std::uint32_t kPreviewLongSide = 2560;

struct PreviewRequest {
  std::optional<std::uint64_t> index;  // none: the folder's typical photo
  std::string look;
  std::uint64_t req = 0;
  bool night = false;
};

// One of the user's stored presets, as the preview shows and renders it.
struct UserPreset {
  std::string id;
  std::string name;
  bool hdr = false;
  engine::Recipe recipe;
};

using ProgressSink = std::function<void(float fraction, std::string_view text)>;
using GpuOpener =
    std::function<std::expected<main::SharedEngine, std::string>(const main::ProgressSink&)>;

// What the preview task reaches of the program around it, so that it needs no application handle.
struct Callbacks {
  std::function<bool()> exporting;
  GpuOpener open_gpu;
  ProgressSink progress;
  std::function<void(std::string_view stage)> mark_stage;
  std::function<void(std::string_view closing_line)> clear_stage;
  // The stored presets in the store's order, or a refusal sentence.
  std::function<std::expected<std::vector<UserPreset>, std::string>()> load_presets;
  // The preview generation: renders of user presets made under another value are made again.
  std::function<std::uint64_t()> generation;
};

// The lock that serialises the look preview, the preset editor's preview and the engine switch.
std::mutex& preview_lock();

// Forgets the kept photo and its renders (taking the preview lock); the batch launcher calls it
// when a batch starts.
void clear_cache();

struct PreparedGpu {
  main::SharedEngine engine;
  engine::condition::EnsembleHandle models;
};

// The program's GPU with the colour models of the "nublado" condition, or a refusal sentence.
std::expected<PreparedGpu, std::string> prepare_gpu(const GpuOpener& open_gpu,
                                                    const ProgressSink& progress);

// The preview itself; the caller holds the preview lock.
std::expected<records::PhotoPreview, std::string> preview_job(const PreviewRequest& request,
                                                              const pasta::FolderReading& reading,
                                                              const Callbacks& callbacks);

// The blocking task of `preview_photo`: the lock, the exporting check, the crash marker of a
// first preview, the job and its log line. An internal failure leaves it as an exception.
std::expected<records::PhotoPreview, std::string> preview_task(const PreviewRequest& request,
                                                               const pasta::FolderReading& reading,
                                                               const Callbacks& callbacks);

inline constexpr std::string_view kPresetUnreadable =
    "Não consegui abrir um dos seus presets. Remova-o e suba de novo.";
inline constexpr std::string_view kPresetPreviewEmpty = "Não consegui gerar a prévia.";
inline constexpr std::string_view kPresetPreviewFailed = "Erro interno ao gerar a prévia.";
inline constexpr std::uint32_t kPresetPreviewLongSide = 1400;

// The preset editor's preview: under the preview lock, the sample photo of `source` (the import
// folder's reading, else this screen's own) at `index` or the folder's typical photo, decoded at
// 1,400 pixels and developed with the edited recipe; the page's JSON ("file", "original",
// "image", "w", "h", "preset_vireo") or a refusal sentence.
std::expected<std::string, std::string> preset_preview_task(const engine::Recipe& recipe,
                                                            std::string_view source,
                                                            std::optional<std::uint64_t> index, bool vireo,
                                                            bool raw_on, const std::function<bool()>& exporting,
                                                            const GpuOpener& open_gpu);

}  // namespace app::previa
