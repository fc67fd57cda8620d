// The smart selection ("Seleção Inteligente") behind the page's cull_* commands. One import folder
// reading at a time has a selection state, held in one process-wide record under one lock: the
// burst grouping made when the screen opens, the phase of the analysis, its progress counter and
// cancel flag, the finished analysis the review works on, and what the last confirmed selection
// taught the learned taste. Preparing groups the photos once per reading; starting hands a run to a
// worker thread that opens the object detector when the full mode wants it and runs the engine's
// analysis; reviewing is arithmetic over the stored analysis; confirming returns the approved
// photos and teaches the taste; the loupe decodes one photo at a time, newest request first. Long
// work never runs under the lock: readings, groupings and analyses are shared by reference count.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/pasta.h"
#include "app/records.h"
#include "app/main/state.h"
#include "app/taste.h"

namespace engine::cull::analyze {
struct CullAnalysis;
struct CullFacts;
}  // namespace engine::cull::analyze
namespace engine::cull::bursts {
struct CullPreparation;
}  // namespace engine::cull::bursts
namespace engine::cull::decide {
struct CullReview;
}  // namespace engine::cull::decide

namespace app::cull_cmd {

using records::CullMode;
using Grouping = engine::cull::bursts::CullPreparation;
using Analysis = engine::cull::analyze::CullAnalysis;

inline constexpr std::string_view kNotAnalyzed =
    "A seleção desta pasta ainda não foi analisada. Volte e comece a análise de novo.";
inline constexpr std::string_view kPhotoGone = "Essa foto não existe mais na pasta.";
inline constexpr std::string_view kNoPhotos = "Não encontrei fotos na pasta de importação.";
inline constexpr std::string_view kPrepareFailed = "Não consegui ler as fotos para a seleção.";
inline constexpr std::string_view kBadFps = "Limite de FPS inválido.";
inline constexpr std::string_view kNoneApproved =
    "Nenhuma foto ficou aprovada. Aprove pelo menos uma, ou pule a seleção para tratar todas.";
inline constexpr std::string_view kAnalysisPanic = "A análise parou por um erro interno.";
inline constexpr std::string_view kSuperseded = "pedido substituído por outro mais novo";
inline constexpr std::string_view kPhotoFailed = "Não consegui abrir esta foto.";

enum class CullPhase { Prepared, Loading, Analyzing, Ready };

// What a confirmed selection of this state's analysis added to the taste file.
struct Learned {
  CullMode mode = CullMode::None;
  taste::Stats stats;
};

struct CullState {
  std::vector<std::uint32_t> liked;
  std::optional<records::CullEngines> engines;
  std::optional<std::string> error;
  std::optional<std::chrono::steady_clock::time_point> started;
  std::optional<Learned> learned;
  pasta::Reading folder;
  std::shared_ptr<const Grouping> bursts;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> done = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t run = 0;
  std::shared_ptr<const Analysis> result;
  float took_s = 0;
  CullMode mode = CullMode::None;
  CullPhase phase = CullPhase::Prepared;

  std::uint64_t total() const { return folder ? folder->photos.size() : 0; }
  bool belongs_to(std::string_view source, std::uint64_t gen) const {
    return folder && folder->source == source && folder->gen == gen;
  }
};

// The one selection state of the process and its lock. Lock order: the taste lock and the loupe
// lock are taken before this one, never after.
struct CullStateSlot {
  std::mutex lock;
  std::optional<CullState> state;
};
CullStateSlot& cull_state();

// Serialises every read-modify-write and every removal of the taste file.
std::mutex& taste_lock();

// The next run number (process-wide, shared by preparations and starts).
std::uint64_t next_run();

// The guard every folder-bound selection command runs first: the folder was handed to the page,
// no batch is exporting, and `gen` is still the folder's current reading.
std::expected<pasta::Reading, std::string> check_folder(const main::AppState& app,
                                                        std::string_view source, std::uint64_t gen);

// A finished analysis with what it was made from.
struct ReadyAnalysis {
  std::shared_ptr<const Analysis> analysis;
  pasta::Reading folder;
  std::shared_ptr<const Grouping> bursts;
  CullMode mode = CullMode::None;
};

// The finished analysis of that folder reading, or kNotAnalyzed.
std::expected<ReadyAnalysis, std::string> ready_analysis(std::string_view source, std::uint64_t gen);

// The status of a state (the caller holds the lock).
records::CullStatus status_json(const CullState& state,
                                std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The preparation summary of a state without `learned` (the caller holds the lock).
records::CullPrepareInfo prepare_info(const CullState& state);

// The photos of a calibration burst shown to the user: all of at most 12, else 12 spread evenly
// with the first and the last.
std::vector<std::uint64_t> calib_picks(std::span<const std::uint32_t> burst);

// `cull_status` and `cull_cancel`: none when no state exists for that folder path. Cancelling
// raises the flag only while an analysis is loading or running.
std::optional<records::CullStatus> status_for(std::string_view source);
std::optional<records::CullStatus> cancel_for(std::string_view source);

// A batch is starting: a selection analysis still loading or running is asked to stop.
void cancel_running();

// The data folder's taste; an empty one when the file is missing or unreadable.
taste::Taste load_taste(const std::filesystem::path& data_dir);

// The blocking half of `cull_prepare`: groups the reading once and installs a state for it, or
// answers from the state that already belongs to it. `learned` is left 0.
std::expected<records::CullPrepareInfo, std::string> prepare_blocking(const pasta::Reading& folder);

// `cull_start` after its arguments: prepares the state for a run, starts the worker and answers
// the run's status (the empty status when a newer preparation or start replaced it meanwhile).
std::expected<records::CullStatus, std::string> start(const main::AppState& app,
                                                      const std::filesystem::path& data_dir,
                                                      std::string_view source, std::uint64_t gen,
                                                      CullMode mode,
                                                      std::span<const std::uint64_t> liked,
                                                      std::span<const std::uint64_t> shown);

// What the worker thread owns for one run.
struct StartPackage {
  taste::Stats taste;
  std::vector<std::uint32_t> liked;
  std::vector<std::uint32_t> shown;
  pasta::Reading folder;
  std::shared_ptr<const Grouping> bursts;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<std::uint64_t>> done;
  std::uint64_t run = 0;
  CullMode mode = CullMode::Fast;
};

// One analysis run to its end; its outcome goes into the state only while the state still
// carries its run number.
void run_cull_worker(StartPackage package);

using ManualMarks = std::span<const std::pair<std::uint64_t, bool>>;

// The decisions of the stored analysis under a frames-per-second limit and the user's marks.
std::expected<engine::cull::decide::CullReview, std::string> decisions(std::string_view source,
                                                                       std::uint64_t gen,
                                                                       std::uint64_t fps,
                                                                       ManualMarks manual);

std::expected<records::CullLayout, std::string> layout(std::string_view source, std::uint64_t gen);

// The approved photos' paths, in listing order; teaches the taste when at least one is approved.
std::expected<std::vector<std::string>, std::string> selection(std::string_view source,
                                                               std::uint64_t gen, std::uint64_t fps,
                                                               ManualMarks manual,
                                                               const std::filesystem::path& data_dir);

// Adds what this analysis's approved photos say about the user's taste to the taste file,
// replacing what the same analysis added before. Never fails its caller; the outcome is logged.
void learn_from_selection(std::string_view source, std::uint64_t gen, ManualMarks manual,
                          const std::filesystem::path& data_dir);

// Forgets the learned taste.
std::expected<void, std::string> forget_taste(const std::filesystem::path& data_dir);

// Where the loupe's 100 % view is centred, in fractions of the photo (none: no analysis yet).
std::pair<float, float> zoom_centre(const engine::cull::analyze::CullFacts* facts);

// The loupe's lock (one loupe job at a time) and the number of loupe requests so far.
std::mutex& loupe_lock();
std::uint64_t loupe_requests();

// The loupe image of one photo; only the newest waiting request is carried out.
std::expected<records::CullPhoto, std::string> photo_blocking(std::string_view source,
                                                              std::uint64_t gen, std::uint64_t idx,
                                                              bool zoom, std::uint32_t w,
                                                              std::uint32_t h);

}  // namespace app::cull_cmd
