// The fast engine's own GPU device. A GPU mode names one way of opening it (which back ends, which
// power preference, whether the software adapter is forced); `start` tries the modes in turn on
// detached threads under time limits, because some drivers hang or take minutes inside device
// creation, and hands back the first engine that opens. The engine carries the colour program's
// fourteen compute pipelines and the state the grid develop keeps between photos. This module
// also holds what every GPU develop shares: the checks it runs before and after its work (lost
// device, sizes the device can hold, error scopes, bounded waits), the readback of the output
// into packed RGBA8, and the one lock under which develops take turns on an engine.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/memory.h"
#include "platform/gpu/gpu.h"

namespace engine::gpu {

// Every failure text of a GPU develop that means the GPU itself is unusable starts with this.
inline constexpr std::string_view kFailurePrefix = "Placa de vídeo indisponível: ";

// One row of the GPU mode table.
struct GpuMode {
  std::string id;
  std::string label;
  platform_gpu::Backends backends;
  platform_gpu::PowerPreference power = platform_gpu::PowerPreference::None;
  bool force_fallback = false;
};

// One adapter as the engine saw it. JSON form: name, kind, api, driver, chosen, in that order.
struct GpuAdapterInfo {
  std::string name;
  std::string kind;    // "unknown", "integrated", "discrete", "virtual", "software"
  std::string api;     // "vulkan", "metal", "dx12", "gl", "other"
  std::string driver;  // driver name and driver information, trimmed
  bool chosen = false;
  bool operator==(const GpuAdapterInfo&) const = default;
};

// The colour program's entry points, in the order of GpuEngine::pipelines.
enum Kernel : std::size_t {
  kPrep,
  kDown,
  kBlurHM,
  kBlurVM,
  kBlurHL,
  kBlurVL,
  kBlurHMD,
  kBlurVMD,
  kBlurHLD,
  kBlurVLD,
  kFinal,
  kGrid,
  kGridNight,
  kYdown,
  kGridColumns,
  kKernelCount
};
inline constexpr std::array<std::string_view, kKernelCount> kEntryPoints = {
    "k_prep",     "k_down",      "k_blur_h_m",   "k_blur_v_m",  "k_blur_h_l",
    "k_blur_v_l", "k_blur_h_md", "k_blur_v_md",  "k_blur_h_ld", "k_blur_v_ld",
    "k_final",    "k_grid",      "k_grid_night", "k_ydown",     "k_grid_columns"};

// Shared between an engine and its device-loss handler; once it holds a text the engine is dead.
struct LossSlot {
  std::mutex lock;
  std::optional<std::string> text;  // "reason: message"
};

// The grid kernels' strips (grid.h): a photo's columns in strips of kGridStrip, the column values
// of every strip and the bind group of k_grid_columns.
struct GridStrips {
  std::uint32_t width = 0;
  std::uint32_t count = 0;  // strips
  platform_gpu::Buffer grid, columns;
  platform_gpu::BindGroup column_group;
};

// What the grid develop keeps from one photo to the next while the sizes match.
struct GridResources {
  std::uint32_t width = 0, height = 0;
  std::uint32_t delta_width = 0, delta_height = 0;
  std::size_t grid_length = 0;
  std::uint32_t luma_width = 0, luma_height = 0;
  std::uint32_t row_pitch = 0;
  platform_gpu::Texture photo, output, delta, luma;
  platform_gpu::TextureView photo_view, output_view, delta_view, luma_view;
  platform_gpu::Buffer grid;  // "dravik-grid"
  GridStrips strips;
  platform_gpu::BindGroup ydown_group;
  platform_gpu::BindGroup grid_group, night_group;
};

// A read buffer of the grid develop ("dravik-read"): a develop copies its output into a free one
// and keeps it busy until the rows are packed, which may end after the engine lock is released.
struct ReadSlot {
  platform_gpu::Buffer buffer;
  std::uint64_t size = 0;
  std::atomic<bool> busy{false};
};

// A grid pipeline made for one set of stage switches, once (by whichever develop needs it
// first, with or without the engine lock).
struct StagePipeline {
  std::once_flag made;
  platform_gpu::ComputePipeline pipeline;
};

struct GridPassState {
  std::mutex lock;  // guards `kept`, `columns`, `reads` and the engine's two band heights
  std::optional<GridResources> kept;
  // The column values of the widest photo's strips so far, which every narrower photo's strips
  // use too: made again only for a wider one, so that a batch of photos of several sizes neither
  // clears a fresh buffer nor faults its pages in at each change of size.
  platform_gpu::Buffer columns;
  // Usually two: the one the current develop copies into, and the previous photo's while its
  // rows are still being packed.
  std::vector<std::shared_ptr<ReadSlot>> reads;
  // The grid kernels' pipelines made for other stage switches than the defaults, by the key of
  // their switches (grid.h), each made once for the engine's life. The map is guarded by its
  // own lock, held only to find or add an entry, so that a pipeline is made without the engine
  // lock while another photo develops.
  std::mutex pipelines_lock;
  std::map<std::uint32_t, std::unique_ptr<StagePipeline>> pipelines;
};

// An open GPU engine. Owned by one holder, moved between threads, used by one develop at a time.
struct GpuEngine {
  std::string adapter_name;
  GpuAdapterInfo adapter;
  platform_gpu::Device device;
  platform_gpu::Queue queue;
  platform_gpu::Sampler sampler;
  platform_gpu::ShaderModule module;  // the colour program
  // Every entry point with its overrides' defaults.
  std::array<platform_gpu::ComputePipeline, kKernelCount> pipelines;
  std::shared_ptr<LossSlot> loss = std::make_shared<LossSlot>();
  std::unique_ptr<GridPassState> pass = std::make_unique<GridPassState>();
  std::uint64_t max_buffer_size = 0;
  std::uint32_t max_texture_2d = 0;
  std::uint32_t band_day = 0;    // 0: none learned yet
  std::uint32_t band_night = 0;  // 0: none learned yet
  bool is_software = false;
  bool is_weak = false;
};

// ---------------------------------------------------------------------------------------------
// Modes and adapters

// The six modes in table order, built fresh on every call.
std::vector<GpuMode> gpu_adapter_options();
// The six modes in trial order: DRAVIK_GPU (when set, even empty) or `pref` moved to the front.
std::vector<GpuMode> chosen_mode(const std::optional<std::string>& pref);
// The modes this build can open, in the trial order of chosen_mode: those with a back end of
// platform_gpu::kSupportedBackends. The others would find no adapter, at the cost of an attempt
// and of a mark as a bad mode. A preference for one of them leaves the next mode of its trial
// order in front. "software" is always among them.
std::vector<GpuMode> offered_modes(const std::optional<std::string>& pref);
// The ids of offered_modes to probe, in trial order, without those in `bad` ("software" is
// always kept).
std::vector<std::string> modes_to_probe(const std::optional<std::string>& pref,
                                        const std::vector<std::string>& bad);
// The layer options of every instance open_mode makes. On the software device a band's
// dispatch waits for its slowest thread: twice as many threads as processors leave less of the
// machine idle at each band's end. A program passes them to platform_gpu::ask_software_threads
// before its first thread.
platform_gpu::BackendOptions backend_options();
// Opens one mode; blocks until done (or for ever when the driver hangs).
std::expected<GpuEngine, std::string> open_mode(const GpuMode& mode, float first_blur,
                                                float second_blur);
// `constants`: the values of the entry point's overrides that differ from their defaults.
platform_gpu::ComputePipeline make_pipeline(
    const platform_gpu::Device& device, const platform_gpu::ShaderModule& module,
    std::string_view entry_point, std::vector<std::pair<std::string, double>> constants = {});
// The Intel swap: an Intel integrated GPU reached over Vulkan gives way to the first enumerated
// Intel Direct3D 12 adapter that is not a CPU (its index), since Intel's Vulkan driver tends to
// hang while opening the device.
std::optional<std::size_t> intel_swap(const platform_gpu::AdapterInfo& obtained,
                                      bool force_fallback,
                                      std::span<const platform_gpu::AdapterInfo> enumerated);
GpuAdapterInfo adapter_info_of(const platform_gpu::AdapterInfo& info, bool chosen);
void record_adapter(const GpuAdapterInfo& record);
std::vector<GpuAdapterInfo> adapters_seen();

// ---------------------------------------------------------------------------------------------
// Start-up

struct GpuChoice {
  std::vector<std::string> bad;
  std::optional<std::string> pref;
  bool only = false;
};

using Progress = std::function<void(std::string_view)>;

// Tries the modes in turn under DRAVIK_GPU_STEP_SECS / _TOTAL_SECS / _ONLY_SECS.
std::expected<GpuEngine, std::string> start(float first_blur, float second_blur,
                                            const GpuChoice& choice, const Progress& progress);
// Whole seconds in the variable ("+7" is 7; anything but optional "+" and digits: the default).
std::uint64_t env_secs(std::string_view variable, std::uint64_t fallback);
// The id of the mode the latest successful start opened.
std::optional<std::string> mode_in_use();

// The probe child's body: opens mode `id` and runs one test develop; the adapter name or an error.
std::expected<std::string, std::string> probe_mode(std::string_view id);

// ---------------------------------------------------------------------------------------------
// Checks shared by every develop

void on_device_lost(LossSlot& slot, platform_gpu::DeviceLostReason reason,
                    std::string_view message);
void on_uncaptured_error(const platform_gpu::Error& error);

std::optional<std::string> check_lost(const GpuEngine& engine);
// The readback row pitch (width x 4 raised to a multiple of 256), or why the size is refused.
std::expected<std::uint32_t, std::string> check_size(const GpuEngine& engine, std::uint32_t width,
                                                     std::uint32_t height);
// Waits for all submitted work, at most 90 seconds.
std::expected<void, std::string> wait_idle(const GpuEngine& engine);

// A 2-D texture of one level and one sample; `written_before_read`: not cleared first (see
// TextureDescriptor).
platform_gpu::Texture texture_2d(const platform_gpu::Device& device, std::string label, std::uint32_t w,
                                 std::uint32_t h, platform_gpu::TextureFormat format,
                                 platform_gpu::TextureUsage usage, bool written_before_read = false);

// The error-scope bracket of one develop: out-of-memory pushed first, validation second, on the
// calling thread. A bracket left open (a develop that failed early) is popped when destroyed.
struct ErrorScopes {
  platform_gpu::Device device;
  bool open = false;
  ErrorScopes() = default;
  ErrorScopes(ErrorScopes&&) noexcept;
  ErrorScopes& operator=(ErrorScopes&&) noexcept;
  ErrorScopes(const ErrorScopes&) = delete;
  ErrorScopes& operator=(const ErrorScopes&) = delete;
  ~ErrorScopes();
};
ErrorScopes open_error_scopes(const GpuEngine& engine);
std::expected<void, std::string> finish_error_scopes(const GpuEngine& engine, ErrorScopes& scopes);

// Maps `buffer` (the output copied into it with `row_pitch` bytes a row by the last submission)
// and packs its rows into width x 4 bytes each.
std::expected<std::vector<std::uint8_t>, std::string> readback(const GpuEngine& engine,
                                                               const platform_gpu::Buffer& buffer,
                                                               std::uint32_t width,
                                                               std::uint32_t height,
                                                               std::uint32_t row_pitch);

// The two halves of `readback`: the mapping, which waits on the device, and the packing of the
// mapped rows, which needs neither the device nor the engine lock.
struct MappedRead {
  platform_gpu::Buffer buffer;
  std::span<const std::byte> bytes;
};
std::expected<MappedRead, std::string> map_for_reading(const GpuEngine& engine,
                                                       const platform_gpu::Buffer& buffer);
// Packs the rows and unmaps the buffer.
std::vector<std::uint8_t> pack_rows(MappedRead& mapped, std::uint32_t width, std::uint32_t height,
                                    std::uint32_t row_pitch);

// A read-back into memory that becomes the develop's output: where the device imports host
// memory, the GPU copies the rows straight into the room of a vector (no read buffer of the
// device's, no second image-sized copy). The vector is the import's owner, so that a develop that
// fails while the GPU still holds it leaves it to the GPU layer. The pool maps the room's pages
// while the GPU works.
struct HostLanding {
  std::shared_ptr<std::vector<std::uint8_t>> bytes;  // empty, with room for the copy
  platform_gpu::Buffer buffer;                       // over that room
  std::unique_ptr<base::PagesAhead> ahead;
  HostLanding() = default;
  HostLanding(HostLanding&&) noexcept = default;
  HostLanding& operator=(HostLanding&&) noexcept = default;
  ~HostLanding();
};
// Bytes lent to the GPU must outlive its use of them: a develop that fails after lending queues
// what it left unsubmitted and waits for the GPU before its caller may free them (a lost device
// has stopped already). Disarmed once the develop has waited for its work itself.
struct LentUntilIdle {
  const GpuEngine& engine;
  bool waited = false;
  ~LentUntilIdle();
};

// Room for `size` bytes of rows; nothing where the device imports no host memory.
std::optional<HostLanding> land_on_host(const GpuEngine& engine, std::uint64_t size);
// The same in memory of the caller's, whose first `size` bytes the rows overwrite; nothing where
// the device does not import it.
std::optional<HostLanding> land_in(const GpuEngine& engine,
                                   std::shared_ptr<std::vector<std::uint8_t>> memory,
                                   std::uint64_t size);
// Once the copy into it has completed (a wait): the rows packed to width x 4 bytes each in place
// and handed over as the vector's elements (copied out instead if the GPU layer still holds the
// vector). Rows copied tight into a vector of their size need no packing.
std::vector<std::uint8_t> take_landed(HostLanding&& landing, std::uint32_t width,
                                      std::uint32_t height, std::uint32_t row_pitch);

// ---------------------------------------------------------------------------------------------
// The engine lock

// An engine with the one lock every develop of the process takes.
struct LockedEngine {
  std::mutex lock;
  // Held by the one develop that prepares its inputs ahead of the engine lock (lock_engine_after)
  // until it holds that lock, so that no more than one photo's staged copy waits at a time.
  std::mutex ahead;
  GpuEngine engine;
};

// Holds the lock of a LockedEngine; the time spent waiting for it goes to the lock-wait total.
struct EngineGuard {
  std::unique_lock<std::mutex> hold;
  // From lock_engine_after: the turn to prepare ahead, held until the caller hands it on.
  std::unique_lock<std::mutex> turn;
  GpuEngine* engine = nullptr;
  GpuEngine& operator*() const { return *engine; }
  GpuEngine* operator->() const { return engine; }
};
EngineGuard lock_engine(LockedEngine& locked);
// Runs `ahead` (work that needs no engine lock: a photo's staging) while no other develop runs
// its own, then takes the engine lock as lock_engine does; the guard keeps the turn until the
// caller releases it (once what it prepared is used up) or the guard goes. The wait for the
// turn counts as lock wait too.
EngineGuard lock_engine_after(LockedEngine& locked, const std::function<void()>& ahead);

}  // namespace engine::gpu
