// The burst analysis of the import folder and what hangs on it. The program keeps one analysis,
// the latest, in a process-wide slot: it reads every photo of a folder reading in the background
// (capture time, sharpness), groups the photos into bursts and keeps the result, which the page
// draws its burst grid from, which the user's own choice of main photo per burst amends, and which
// a batch that keeps only the best photos of each burst (or splits them into two folders) is
// checked against. The batch's burst, light and size-cap options are resolved here into the plan
// the launcher builds its job from.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/pasta.h"
#include "app/records.h"
#include "engine/cull/corrida.h"
#include "engine/pipeline/names.h"

namespace app::corrida_cmd {

// Sends one event to the page: its name and its JSON payload text.
using EmitFn = std::function<void(std::string_view event, std::string payload_json)>;

inline constexpr std::string_view kNotChosen =
    "Essa pasta não foi escolhida no Dravik. Escolha a pasta de importação de novo.";
inline constexpr std::string_view kExporting =
    "As fotos estão sendo exportadas. Espere a exportação terminar.";
inline constexpr std::string_view kNotReady = "A análise das rajadas desta pasta não está pronta.";
inline constexpr std::string_view kStillRunning = "A análise das rajadas ainda não terminou.";
inline constexpr std::string_view kNotThisBurst = "Essa foto não é dessa rajada.";
inline constexpr std::string_view kCouldNotStart = "Não consegui começar a análise das rajadas.";
inline constexpr std::string_view kLayoutFailed = "Não consegui montar a grade das rajadas.";
inline constexpr std::string_view kCancelled = "Análise cancelada.";
inline constexpr std::string_view kReadingPanicked =
    "A análise das rajadas parou por um erro interno.";

struct CorridaResult {
  std::vector<engine::cull::corrida::Burst> bursts;
  // One per photo of the reading; none for a photo without a known capture time.
  std::vector<std::optional<std::int64_t>> times;
  std::uint64_t no_time = 0;
};

struct CorridaJob {
  // (burst index, photo index), in the order they were set; at most one per burst.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> overrides;
  std::optional<CorridaResult> result;
  std::optional<std::string> error;
  pasta::Reading reading;
  std::shared_ptr<std::atomic<std::uint64_t>> done;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::uint64_t run = 0;
};

// The process-wide slot: empty until the first analysis starts, then only ever replaced.
struct Slot {
  std::mutex lock;
  std::optional<CorridaJob> job;
};
Slot& corrida();

// None when the folder may be used by a burst command, else the refusal.
std::optional<std::string> check_folder(std::string_view source, bool exporting);

// With the slot's lock held: the job analysing this folder's current reading, or the refusal.
std::expected<CorridaJob*, std::string> check_analysis(Slot& slot, std::string_view source,
                                                       std::optional<std::uint64_t> gen,
                                                       bool raw_on);

// The job's state record as compact JSON text. With the slot's lock held.
std::string state_snapshot(const CorridaJob& job);

// Emits the `corrida` event with the snapshot of the job of `run`, when it is still the slot's.
void emit_state(const EmitFn& emit, std::uint64_t run);

// The reader's worker count for a processor count and the available memory (none: unknown).
std::uint32_t worker_count(std::uint32_t processors, std::optional<std::uint64_t> available);

// Starts (or returns the running or finished) analysis of the folder: the state, or a refusal.
// The reading runs on a thread of its own that outlives the call and emits through `emit`.
std::expected<std::string, std::string> analyze_blocking(EmitFn emit, std::string_view source,
                                                         bool raw_on);

// {"bursts":[...]} for the reading's finished analysis with up to `keep` picks per burst.
std::expected<std::string, std::string> layout_blocking(const pasta::Reading& reading,
                                                        std::optional<std::uint64_t> keep);

// The main-photo overrides, each after check_folder: the state, or a refusal. `clear` answers
// null (no value) when no analysis of that folder is held.
std::expected<std::string, std::string> override_set(std::string_view source, std::uint64_t burst,
                                                     std::uint64_t frame,
                                                     std::optional<std::uint64_t> gen, bool raw_on);
std::expected<std::string, std::string> override_remove(std::string_view source,
                                                         std::uint64_t burst,
                                                         std::optional<std::uint64_t> gen,
                                                         bool raw_on);
std::expected<std::optional<std::string>, std::string> override_clear(
    std::string_view source, std::optional<std::uint64_t> gen, bool raw_on);

// The state of the analysis of exactly this folder, or none.
std::optional<std::string> status(std::string_view source);

// Stops an analysis that has no result yet (a batch is starting).
void cancel_unfinished();

// ---------------------------------------------------------------------------------------------
// The burst, light and size-cap options of a batch.

enum class LightChoice { None, Scene, Reference };

struct CorridaPlan {
  std::vector<std::filesystem::path> photos;
  std::string summary;
  std::optional<engine::pipeline::SplitPlan> split;
  LightChoice light = LightChoice::None;
  std::filesystem::path reference;
  std::uint64_t max_bytes = 0;
};

inline constexpr std::string_view kReferenceMissing =
    "Não encontrei a foto de referência. Escolha de novo.";

std::expected<CorridaPlan, std::string> light_options(
    const std::vector<std::filesystem::path>& photos, std::string_view source,
    const std::optional<records::CorridaReq>& request);

// Remembers a reference photo the file dialog handed to the page.
void remember_reference(const std::filesystem::path& photo);

// Whether the page may name this photo as the reference: one the dialog handed out in this
// process, or a photo inside a folder the program handed out.
bool reference_allowed(const std::filesystem::path& photo);

}  // namespace app::corrida_cmd
