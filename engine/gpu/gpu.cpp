/*
 * Opens the GPU engine and supplies the checks, waits and readback that renders use around their
 * work. start runs open_mode on detached threads, moving to the next mode when one fails or is
 * slow, and takes the first engine to arrive over a channel. A render then holds the engine lock,
 * checks the size, opens error scopes, submits, waits, fetches its pixels by mapping or from
 * imported host memory, and closes the scopes. A device loss is noted by a callback in a slot the
 * engine points to, and later checks report it. The adapter list and the mode in use are
 * process-wide, each behind its own mutex.
 */
#include "engine/gpu/gpu.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "base/channel.h"
#include "base/env.h"
#include "base/memory.h"
#include "base/thread.h"
#include "engine/gpu/grid.h"
#include "engine/gpu/times.h"
#include "engine/process.h"
#include "engine/text_util.h"
#include "shaders/shaders.h"

namespace engine::gpu {
namespace pg = platform_gpu;

// The pipelines are kept in the program's own order of entry points.
static_assert(kEntryPoints.size() == shaders::kEntryPoints.size() && [] {
  // One index serves the kernel enum, the names and the pipeline array, so a reordered or renamed
  // entry point has to stop the build rather than run the wrong kernel.
  for (std::size_t i = 0; i < kEntryPoints.size(); ++i) {
    if (kEntryPoints[i] != shaders::kEntryPoints[i]) return false;
  }
  return true;
}());

namespace {

using Clock = std::chrono::steady_clock;

void log(std::string_view line) { process::log_line(line); }

// Truncates to whole milliseconds. A negative span is answered with 0, as the unsigned cast would
// make it enormous.
std::uint64_t whole_ms_since(Clock::time_point t0) {
  const auto d = Clock::now() - t0;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Truncation matters to the limits in start: 29.9 s counts as 29 and does not yet reach a step of
// 30.
std::uint64_t whole_secs_since(Clock::time_point t0) {
  const auto d = Clock::now() - t0;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

double secs_since(Clock::time_point t0) {
  const auto d = Clock::now() - t0;
  if (d.count() < 0) return 0;
  return std::chrono::duration<double>(d).count();
}

// There is no default case, so a compiler that warns about unhandled enumerators points here when
// a device type is added; Other leaves the switch and becomes "unknown".
std::string_view kind_of(pg::DeviceType t) {
  switch (t) {
    case pg::DeviceType::IntegratedGpu:
      return "integrated";
    case pg::DeviceType::DiscreteGpu:
      return "discrete";
    case pg::DeviceType::VirtualGpu:
      return "virtual";
    case pg::DeviceType::Cpu:
      return "software";
    case pg::DeviceType::Other:
      break;
  }
  return "unknown";
}

std::string_view api_of(pg::Backend b) {
  switch (b) {
    case pg::Backend::Vulkan:
      return "vulkan";
    case pg::Backend::Metal:
      return "metal";
    case pg::Backend::Dx12:
      return "dx12";
    case pg::Backend::Gl:
      return "gl";
  }
  return "other";
}

// Attempt threads add records while other threads may be reading them, so both record_adapter and
// adapters_seen hold the lock.
struct AdapterList {
  std::mutex lock;
  std::vector<GpuAdapterInfo> records;
};

// Attempt threads are never joined and may still be running while the process exits, so the
// state they touch is never destroyed.
AdapterList& adapter_list() {
  static AdapterList& list = *new AdapterList;
  return list;
}

// Empty until an attempt of start succeeds. probe_mode opens a mode without setting it.
struct ModeInUse {
  std::mutex lock;
  std::optional<std::string> id;
};

ModeInUse& mode_slot() {
  static ModeInUse& slot = *new ModeInUse;
  return slot;
}

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint32_t kIntelVendor = 0x8086;

// The texture dimensions are taken over from the adapter, two sizes are clamped and the rest are
// fixed numbers, so the kernels meet the same binding and workgroup limits on different cards.
pg::Limits device_limits(const pg::Limits& adapter) {
  pg::Limits l;
  l.max_texture_dimension_1d = adapter.max_texture_dimension_1d;
  l.max_texture_dimension_2d = adapter.max_texture_dimension_2d;
  l.max_texture_dimension_3d = adapter.max_texture_dimension_3d;
  l.max_texture_array_layers = 256;
  l.max_bind_groups = 4;
  l.max_bind_groups_plus_vertex_buffers = 24;
  l.max_bindings_per_bind_group = 1000;
  l.max_dynamic_uniform_buffers_per_pipeline_layout = 8;
  l.max_dynamic_storage_buffers_per_pipeline_layout = 4;
  l.max_sampled_textures_per_shader_stage = 16;
  l.max_samplers_per_shader_stage = 16;
  l.max_storage_buffers_per_shader_stage = 4;
  l.max_storage_textures_per_shader_stage = 4;
  l.max_uniform_buffers_per_shader_stage = 12;
  l.max_uniform_buffer_binding_size = 16384;
  // The clamp works both ways: an adapter reporting 2 GiB is asked for 256 MiB, and one reporting
  // 64 MiB is still asked for 128 MiB.
  l.max_storage_buffer_binding_size =
      std::clamp<std::uint64_t>(adapter.max_storage_buffer_binding_size, 128 * kMiB, 256 * kMiB);
  l.max_vertex_buffers = 8;
  // At most 512 MiB is requested however much the adapter offers. check_size later compares a
  // photo's padded rows with the limit the opened device reports.
  l.max_buffer_size = std::clamp<std::uint64_t>(adapter.max_buffer_size, 256 * kMiB, 512 * kMiB);
  l.max_vertex_attributes = 16;
  l.max_vertex_buffer_array_stride = 2048;
  l.max_inter_stage_shader_variables = 15;
  l.min_uniform_buffer_offset_alignment = 256;
  l.min_storage_buffer_offset_alignment = 256;
  l.max_color_attachments = 4;
  l.max_color_attachment_bytes_per_sample = 32;
  l.max_compute_workgroup_storage_size = 16352;
  l.max_compute_invocations_per_workgroup = 256;
  l.max_compute_workgroup_size_x = 256;
  l.max_compute_workgroup_size_y = 256;
  l.max_compute_workgroup_size_z = 64;
  l.max_compute_workgroups_per_dimension = 65535;
  l.max_non_sampler_bindings = 1000000;
  l.max_push_constant_size = 0;
  return l;
}

// Blocks its thread for good without using the processor; the caller can get past it through its
// own time limits alone.
[[noreturn]] void hang_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(3600));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Modes and adapters

std::vector<GpuMode> gpu_adapter_options() {
  using pg::Backend;
  using pg::Backends;
  using pg::PowerPreference;
  // The order of this table is the order of the attempts, and chosen_mode can move one entry to
  // the front. The ids are compared with the preference, the bad list and the environment
  // variable, so renaming one makes stored values stop matching.
  const Backends all = Backends::all();
  const Backends dx12 = Backends::of(Backend::Dx12);
  return {
      {"padrao", "padrão (a melhor placa)", all, PowerPreference::HighPerformance, false},
      {"dx12", "DirectX 12", dx12, PowerPreference::HighPerformance, false},
      {"vulkan", "Vulkan", Backends::of(Backend::Vulkan), PowerPreference::HighPerformance, false},
      {"integrada", "placa de vídeo integrada", all, PowerPreference::LowPower, false},
      {"integrada-dx12", "placa integrada (DirectX 12)", dx12, PowerPreference::LowPower, false},
      {"software", "software (sem placa de vídeo)", all, PowerPreference::None, true},
  };
}

// The environment variable wins over the preference. The name is trimmed and its ASCII capitals
// lowered, so " Vulkan " finds "vulkan"; with no name or an unknown one the table keeps its order.
std::vector<GpuMode> chosen_mode(const std::optional<std::string>& pref) {
  std::vector<GpuMode> table = gpu_adapter_options();
  std::optional<std::string> name = base::env::get("DRAVIK_GPU");
  if (!name) name = pref;
  if (!name) return table;
  std::string wanted(text::trim(*name));
  for (char& c : wanted) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto it =
      std::find_if(table.begin(), table.end(), [&](const GpuMode& m) { return m.id == wanted; });
  // Rotating just the part up to the match keeps the others in order: choosing "vulkan" gives
  // vulkan, padrao, dx12, and then the rest as before.
  if (it != table.end()) std::rotate(table.begin(), it, it + 1);
  return table;
}

std::vector<GpuMode> offered_modes(const std::optional<std::string>& pref) {
  std::vector<GpuMode> modes = chosen_mode(pref);
  // A mode is dropped when none of its backends is supported by this build. If that was the
  // preferred one, the next in the table moves up to first place.
  std::erase_if(modes,
                [](const GpuMode& m) { return (m.backends & pg::kSupportedBackends).empty(); });
  return modes;
}

// Mirrors the filter at the top of start, so the two must change together. "software" stays even
// when listed as bad, which leaves a last resort where it is offered.
std::vector<std::string> modes_to_probe(const std::optional<std::string>& pref,
                                        const std::vector<std::string>& bad) {
  std::vector<std::string> ids;
  for (const GpuMode& m : offered_modes(pref)) {
    const bool is_bad = std::find(bad.begin(), bad.end(), m.id) != bad.end();
    if (!is_bad || m.id == "software") ids.push_back(m.id);
  }
  return ids;
}

GpuAdapterInfo adapter_info_of(const pg::AdapterInfo& info, bool chosen) {
  GpuAdapterInfo r;
  r.name = info.name;
  r.kind = std::string(kind_of(info.device_type));
  r.api = std::string(api_of(info.backend));
  // Trimmed because an empty driver or driver_info would leave a stray space at one end.
  r.driver = std::string(text::trim(info.driver + " " + info.driver_info));
  r.chosen = chosen;
  return r;
}

// Several modes enumerate the same cards, so a record with equal name, API and driver counts as
// one adapter. The chosen mark can be raised on an existing record but is not lowered by a later
// sighting.
void record_adapter(const GpuAdapterInfo& record) {
  AdapterList& list = adapter_list();
  std::lock_guard hold(list.lock);
  for (GpuAdapterInfo& r : list.records) {
    if (r.name == record.name && r.api == record.api && r.driver == record.driver) {
      if (record.chosen) r.chosen = true;
      return;
    }
  }
  list.records.push_back(record);
}

// Returns a copy made under the lock, as a late attempt may still append to the list.
std::vector<GpuAdapterInfo> adapters_seen() {
  AdapterList& list = adapter_list();
  std::lock_guard hold(list.lock);
  return list.records;
}

// Gives an index into enumerated, so the caller's adapter list must have the same order. With an
// integrated Vulkan adapter obtained and its DirectX 12 twin at position 1, the answer is 1. In
// the "vulkan" mode the enumeration covers that backend alone, no twin turns up and the choice
// stands.
std::optional<std::size_t> intel_swap(const pg::AdapterInfo& obtained, bool force_fallback,
                                      std::span<const pg::AdapterInfo> enumerated) {
  if (force_fallback || obtained.vendor_id != kIntelVendor ||
      obtained.device_type != pg::DeviceType::IntegratedGpu ||
      obtained.backend != pg::Backend::Vulkan) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < enumerated.size(); ++i) {
    const pg::AdapterInfo& a = enumerated[i];
    // Software adapters are ruled out, so the swap cannot trade a real card for the processor. The
    // type need not be integrated otherwise.
    if (a.vendor_id == kIntelVendor && a.backend == pg::Backend::Dx12 &&
        a.device_type != pg::DeviceType::Cpu) {
      return i;
    }
  }
  return std::nullopt;
}

namespace {

// Shared by make_pipeline and the batch in open_mode, so a kernel gets the same settings whichever
// way it is built.
pg::ComputePipelineDescriptor pipeline_descriptor(
    const pg::ShaderModule& module, std::string_view entry_point,
    std::vector<std::pair<std::string, double>> constants) {
  pg::ComputePipelineDescriptor d;
  d.label = std::string(entry_point);
  d.module = module;
  d.entry_point = std::string(entry_point);
  d.constants = std::move(constants);
  d.zero_initialize_workgroup_memory = true;
  return d;
}

// Quiet up to and including 1500 ms, so the log names just the kernels that slowed the opening.
void log_slow_pipeline(std::string_view entry_point, std::uint64_t ms) {
  if (ms > 1500) log(fmt::format("GPU: {} levou {} ms", entry_point, ms));
}

}  // namespace

// Builds a single pipeline, with values for the program's overridable constants, on the calling
// thread. open_mode builds its own set as a batch instead.
pg::ComputePipeline make_pipeline(const pg::Device& device, const pg::ShaderModule& module,
                                  std::string_view entry_point,
                                  std::vector<std::pair<std::string, double>> constants) {
  // Logged before the call, so a driver that never comes back leaves the name of the kernel as its
  // last line.
  log(fmt::format("GPU: compilando {}…", entry_point));
  const auto t0 = Clock::now();
  pg::ComputePipeline p =
      device.create_compute_pipeline(pipeline_descriptor(module, entry_point, std::move(constants)));
  log_slow_pipeline(entry_point, whole_ms_since(t0));
  return p;
}

platform_gpu::BackendOptions backend_options() {
  platform_gpu::BackendOptions options;
  options.software_threads_per_processor = 2;
  return options;
}

// Runs the whole opening on the calling thread with no time limit of its own; start supplies one
// from outside. The blur widths are written into the shader program, so other widths need a new
// engine. A step that fails returns its text, and the handles made so far go with the locals.
std::expected<GpuEngine, std::string> open_mode(const GpuMode& mode, float first_blur,
                                                float second_blur) {
  // The variable has to equal the mode's id exactly. It stalls that one attempt, which lets the
  // step and total limits of start be exercised.
  if (const auto hang = base::env::get("DRAVIK_GPU_TEST_HANG"); hang && *hang == mode.id) {
    log("GPU: travamento simulado (DRAVIK_GPU_TEST_HANG)");
    hang_forever();
  }

  const auto t0 = Clock::now();
  pg::InstanceDescriptor idesc;
  idesc.backends = mode.backends;
  idesc.options = backend_options();
  const pg::Instance instance = pg::Instance::create(idesc);
  log(fmt::format("GPU: instância criada ({} ms)", whole_ms_since(t0)));

  std::vector<pg::AdapterInfo> enumerated;
  std::vector<pg::Adapter> adapters = instance.enumerate_adapters(mode.backends);
  // The infos are pushed in the order of adapters, which is what lets the index from intel_swap
  // select from adapters below. Each card is also recorded as seen, so the list is filled even
  // when the opening fails later.
  for (const pg::Adapter& a : adapters) {
    pg::AdapterInfo info = a.info();
    log(fmt::format("GPU encontrada: {} | tipo {} | API {} | driver {} {}", info.name,
                    pg::device_type_name(info.device_type), pg::backend_name(info.backend),
                    info.driver, info.driver_info));
    record_adapter(adapter_info_of(info, false));
    enumerated.push_back(std::move(info));
  }

  // The instance picks by power preference, and the pick need not be the first adapter enumerated.
  auto requested = instance.request_adapter({mode.power, mode.force_fallback});
  if (!requested)
    return std::unexpected("nenhuma placa de vídeo compatível encontrada por este modo");
  pg::Adapter adapter = *requested;
  if (const auto swap = intel_swap(adapter.info(), mode.force_fallback, enumerated)) {
    adapter = adapters[*swap];
    log("GPU: Intel integrada pelo Vulkan trocada pelo DirectX 12 (o Vulkan da Intel costuma "
        "travar ao abrir o dispositivo)");
  }

  // Read again after the possible swap, so that the log, the limits and the engine's record
  // describe the adapter really opened.
  const pg::AdapterInfo info = adapter.info();
  const pg::Limits alimits = adapter.limits();
  log(
      fmt::format("GPU escolhida: {} | tipo {} | API {} | driver {} {} | maior textura {} | "
                  "maior buffer {} MB",
                  info.name, pg::device_type_name(info.device_type), pg::backend_name(info.backend),
                  info.driver, info.driver_info, alimits.max_texture_dimension_2d,
                  alimits.max_buffer_size / kMiB));
  log("GPU: abrindo o dispositivo…");

  pg::DeviceDescriptor ddesc;
  ddesc.label = "dravik-gpu";
  ddesc.required_limits = device_limits(alimits);
  auto device = adapter.request_device(ddesc);
  if (!device) {
    return std::unexpected(fmt::format("não consegui inicializar a placa de vídeo ({}): {}",
                                       info.name, device.error()));
  }
  log(fmt::format("GPU: dispositivo aberto ({} ms)", whole_ms_since(t0)));

  GpuEngine engine;
  engine.adapter_name = info.name;
  engine.adapter = adapter_info_of(info, true);
  engine.device = *device;
  engine.queue = engine.device.queue();

  // Both callbacks are set before the shader and pipelines are made, so trouble during that work
  // is logged as well.
  engine.device.on_uncaptured_error([](const pg::Error& e) { on_uncaptured_error(e); });
  engine.device.set_device_lost_callback(
      [slot = engine.loss](pg::DeviceLostReason reason, std::string_view message) {
        on_device_lost(*slot, reason, message);
      });

  // Taken from the device, not the adapter: check_size must test against what was granted, which
  // can be less than the card offers.
  const pg::Limits dlimits = engine.device.limits();
  engine.max_texture_2d = dlimits.max_texture_dimension_2d;
  engine.max_buffer_size = dlimits.max_buffer_size;

  log("GPU: preparando os programas da placa (shader)…");
  engine.module = engine.device.create_shader_module(
      {"dravik-shader", shaders::program_with_blur_widths(first_blur, second_blur)});
  const pg::ShaderModule& module = engine.module;
  pg::SamplerDescriptor sdesc;
  // Clamping repeats the border pixel, so a sample just outside the image does not bring in colour
  // from the opposite side.
  sdesc.address_mode_u = sdesc.address_mode_v = sdesc.address_mode_w = pg::AddressMode::ClampToEdge;
  sdesc.mag_filter = pg::FilterMode::Linear;
  sdesc.min_filter = pg::FilterMode::Linear;
  sdesc.mipmap_filter = pg::FilterMode::Nearest;
  sdesc.lod_min_clamp = 0.0f;
  sdesc.lod_max_clamp = 32.0f;
  sdesc.max_anisotropy = 1;
  engine.sampler = engine.device.create_sampler(sdesc);

  // Waits for the set-up that `start` runs beside the opening, or makes it here.
  pg::prepare_shader_compiler();
  // Made on several threads at once; each is logged, and reports its errors, in turn.
  std::vector<pg::ComputePipelineDescriptor> descs;
  descs.reserve(kKernelCount);
  for (std::size_t k = 0; k < kKernelCount; ++k) {
    descs.push_back(pipeline_descriptor(module, kEntryPoints[k], {}));
  }
  pg::PipelineBatch batch = engine.device.create_compute_pipelines(std::move(descs));
  // The results are taken in the order of the descriptors, so the k-th one belongs in slot k. The
  // time logged is that of the kernel itself, not of the wait here.
  for (std::size_t k = 0; k < kKernelCount; ++k) {
    log(fmt::format("GPU: compilando {}…", kEntryPoints[k]));
    std::chrono::nanoseconds took{};
    engine.pipelines[k] = batch.next(&took);
    log_slow_pipeline(kEntryPoints[k],
                      static_cast<std::uint64_t>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }

  // The card was usually recorded during the enumeration already; this second call then just
  // raises its chosen mark.
  record_adapter(engine.adapter);
  log(fmt::format("GPU: tudo pronto ({} ms)", whole_ms_since(t0)));
  engine.is_software = info.device_type == pg::DeviceType::Cpu;
  // Software and integrated adapters count as weak. Discrete, virtual and unknown ones do not.
  engine.is_weak = engine.is_software || info.device_type == pg::DeviceType::IntegratedGpu;
  return engine;
}

// ---------------------------------------------------------------------------------------------
// Start-up

std::uint64_t env_secs(std::string_view variable, std::uint64_t fallback) {
  const std::optional<std::string> value = base::env::get(variable);
  if (!value) return fallback;
  return base::env::whole_number(*value).value_or(fallback);
}

std::optional<std::string> mode_in_use() {
  ModeInUse& slot = mode_slot();
  std::lock_guard hold(slot.lock);
  return slot.id;
}

namespace {

constexpr std::string_view kInternalFailure = "erro interno ao iniciar a placa de vídeo";

// Attempts overlap and can finish out of order, so each result carries the index of its mode.
struct Outcome {
  std::size_t index = 0;
  std::expected<GpuEngine, std::string> result;
};

}  // namespace

// Modes are tried in order, and a slow attempt is left running while the next one starts beside
// it. With the default limits and six modes that all hang, they start at about 0, 30, 60, 90, 120
// and 150 s, and the call gives up at 300 s. A failure with nothing else running starts the next
// mode at once. The calling thread is blocked throughout, and progress is called on it.
std::expected<GpuEngine, std::string> start(float first_blur, float second_blur,
                                            const GpuChoice& choice, const Progress& progress) {
  std::vector<GpuMode> modes;
  for (GpuMode& m : offered_modes(choice.pref)) {
    const bool is_bad = std::find(choice.bad.begin(), choice.bad.end(), m.id) != choice.bad.end();
    if (!is_bad || m.id == "software") modes.push_back(std::move(m));
  }
  // Cut after the bad modes are gone, so the one left is the first usable mode in the preferred
  // order.
  if (choice.only && modes.size() > 1) modes.resize(1);
  const std::size_t n = modes.size();

  std::uint64_t step = 0, total = 0;
  if (choice.only) {
    // A single attempt has no successor to start, so one limit serves as both step and total.
    step = total = env_secs("DRAVIK_GPU_ONLY_SECS", 180);
  } else {
    step = env_secs("DRAVIK_GPU_STEP_SECS", 30);
    total = env_secs("DRAVIK_GPU_TOTAL_SECS", 300);
  }

  // The shader compiler's set-up, the costliest part of the first compile, runs beside the
  // attempts' opening of their devices (mostly the Vulkan loader reading in the drivers): an
  // attempt that opens waits for it before its pipelines, one that fails does not. Without the
  // thread the first pipeline pays for it, as before.
  auto compiler_ready = base::thread::spawn(base::thread::Options{"compilador da GPU", 0},
                                            [] { pg::prepare_shader_compiler(); });
  // Unbounded, so an attempt that finishes late does not block on its send. The sender kept here
  // also holds the channel open while no attempt is running.
  auto [sender, receiver] = base::channel::unbounded<Outcome>();
  const auto t0 = Clock::now();
  auto ta = Clock::now();
  std::size_t s = 0, running = 0;
  std::vector<std::string> errors;

  // Joins the reasons in the order they were noted, with " | " between them.
  auto fail = [&]() -> std::expected<GpuEngine, std::string> {
    std::string d;
    for (std::size_t i = 0; i < errors.size(); ++i) {
      if (i > 0) d += " | ";
      d += errors[i];
    }
    return std::unexpected(
        "Não consegui iniciar a placa de vídeo deste computador (" + d +
        "). Atualize o driver da placa de vídeo pelo site do fabricante (NVIDIA, AMD ou Intel), "
        "feche programas que desenham por cima de outros (Steam, Discord, MSI Afterburner, "
        "gravadores de tela) e tente de novo. Se continuar, abra Sua conta, use \"Registro para "
        "o suporte\" e envie o arquivo para a Orvane.");
  };

  for (;;) {
    // A new attempt starts when none is running or when the latest one has used up its step. ta is
    // the time of the latest launch, so every launch gets a full step before another joins it.
    if (s < n && (running == 0 || whole_secs_since(ta) >= step)) {
      const GpuMode& mode = modes[s];
      if (s > 0 && progress) {
        progress(fmt::format("A placa de vídeo está demorando ou falhou; tentando outro modo ({})…",
                             mode.label));
      }
      log(fmt::format("GPU: tentativa {}/{}: {}", s + 1, n, mode.label));
      base::thread::Options opts;
      opts.name = "dravik-gpu-" + mode.id;
      // The mode is captured by copy, since the detached thread can outlive this call and its
      // modes vector.
      auto thread = base::thread::spawn(
          std::move(opts), [mode, first_blur, second_blur, index = s, out = sender]() mutable {
            Outcome o{index, std::unexpected(std::string(kInternalFailure))};
            // An exception leaving the thread's function would end the process, so it becomes an
            // ordinary failed attempt.
            try {
              o.result = open_mode(mode, first_blur, second_blur);
            } catch (...) {
              o.result = std::unexpected(std::string(kInternalFailure));
            }
            // A start that already returned has dropped its receiver: the engine goes with `o`.
            (void)out.send(std::move(o));
          });
      // ta and running stay as they were, so the launch condition still holds and the next mode is
      // tried straight away.
      if (!thread) {
        errors.push_back(fmt::format("{}: não consegui abrir a tarefa", mode.label));
      } else {
        thread->detach();
        ta = Clock::now();
        ++running;
      }
      ++s;
      continue;
    }
    // Everything has been tried and has failed, so there is no point in waiting for the total.
    if (s == n && running == 0) return fail();
    // Measured from the start of the call, not from the latest attempt. Attempts still running are
    // abandoned, not stopped.
    if (whole_secs_since(t0) >= total) {
      log(fmt::format("GPU: nenhuma tentativa terminou em {} s", total));
      errors.push_back(fmt::format("sem resposta em {} s", total));
      return fail();
    }
    // A short wait, so that the step and total limits are looked at about ten times a second. A
    // timeout just goes round the loop again.
    auto got = receiver.recv_for(std::chrono::milliseconds(100));
    if (!got) continue;
    const GpuMode& mode = modes[got->index];
    if (!got->result) {
      log("GPU: tentativa \"" + mode.label + "\" falhou: " + got->result.error());
      errors.push_back(fmt::format("{}: {}", mode.label, got->result.error()));
      // Lowered for finished attempts alone; a hanging one keeps counting, which is why its
      // successor has to wait out the step.
      --running;
      continue;
    }
    log(fmt::format("GPU: pronta pela tentativa \"{}\" em {:.1f} s", mode.label,
                    static_cast<float>(secs_since(t0))));
    {
      ModeInUse& slot = mode_slot();
      std::lock_guard hold(slot.lock);
      slot.id = mode.id;
    }
    return std::move(*got->result);
  }
}

// ---------------------------------------------------------------------------------------------
// Checks

void on_device_lost(LossSlot& slot, pg::DeviceLostReason reason, std::string_view message) {
  const std::string_view r = pg::device_lost_reason_name(reason);
  log(fmt::format("GPU perdida ({}): {}", r, message));
  std::lock_guard hold(slot.lock);
  slot.text = fmt::format("{}: {}", r, message);
}

// Errors raised outside an error scope end up here. They are logged and do not fail a render.
void on_uncaptured_error(const pg::Error& error) {
  log(fmt::format("GPU erro não capturado: {}", pg::error_text(error)));
}

// Copies the reason under the lock, because the callback may be writing it. Empty means no loss
// has been reported so far.
std::optional<std::string> check_lost(const GpuEngine& engine) {
  if (!engine.loss) return std::nullopt;
  std::lock_guard hold(engine.loss->lock);
  if (!engine.loss->text) return std::nullopt;
  return fmt::format("{}a placa de vídeo foi perdida ({})", kFailurePrefix, *engine.loss->text);
}

// Returns the bytes per row, padded to the multiple of 256 that texture copies into a buffer
// require. The loss is tested first, so a dead device is reported as such and not as a problem of
// the photo.
std::expected<std::uint32_t, std::string> check_size(const GpuEngine& engine, std::uint32_t width,
                                                     std::uint32_t height) {
  if (auto lost = check_lost(engine)) return std::unexpected(std::move(*lost));
  if (width == 0 || height == 0) return std::unexpected("Imagem vazia (dimensão zero).");
  if (width > engine.max_texture_2d || height > engine.max_texture_2d) {
    return std::unexpected(
        fmt::format("Imagem muito grande ({}x{}) para esta placa de vídeo (limite: {} px).", width,
                    height, engine.max_texture_2d));
  }
  // 32-bit arithmetic as the device's row pitch is a 32-bit value; widths above the texture
  // limit never get here, so the product cannot wrap for any real limit.
  const std::uint32_t pitch = (width * 4u + 255u) / 256u * 256u;
  // Widened before the product, as height times pitch can pass 32 bits.
  const std::uint64_t bytes = static_cast<std::uint64_t>(height) * pitch;
  if (bytes > engine.max_buffer_size) {
    return std::unexpected(
        fmt::format("Imagem excede o limite de buffer da placa de vídeo ({:.1f} MB > {:.1f} MB).",
                    static_cast<double>(bytes) / 1048576.0,
                    static_cast<double>(engine.max_buffer_size) / 1048576.0));
  }
  return pitch;
}

platform_gpu::Texture texture_2d(const platform_gpu::Device& device, std::string label, std::uint32_t w,
                                 std::uint32_t h, platform_gpu::TextureFormat format,
                                 platform_gpu::TextureUsage usage, bool written_before_read) {
  platform_gpu::TextureDescriptor d;
  d.label = std::move(label);
  d.size = {w, h, 1};
  d.format = format;
  d.usage = usage;
  d.written_before_read = written_before_read;
  return device.create_texture(d);
}

// Blocks until the submitted work is done or 90 s have passed. A recorded loss is preferred to the
// poll's own message, since it names the cause.
std::expected<void, std::string> wait_idle(const GpuEngine& engine) {
  const pg::PollResult r = engine.device.wait(std::nullopt, std::chrono::seconds(90));
  if (r) return {};
  if (auto lost = check_lost(engine)) return std::unexpected(std::move(*lost));
  return std::unexpected(
      fmt::format("{}a placa de vídeo não respondeu ({})", kFailurePrefix, r.error().message));
}

// The source is marked closed, so the pair of scopes is popped once, by the new owner.
ErrorScopes::ErrorScopes(ErrorScopes&& o) noexcept
    : device(std::move(o.device)), open(std::exchange(o.open, false)) {}

ErrorScopes& ErrorScopes::operator=(ErrorScopes&& o) noexcept {
  if (this != &o) {
    // The scopes already held are popped before the others are taken over, or they would stay on
    // the stack with no owner.
    if (open) {
      (void)device.pop_error_scope();
      (void)device.pop_error_scope();
    }
    device = std::move(o.device);
    open = std::exchange(o.open, false);
  }
  return *this;
}

ErrorScopes::~ErrorScopes() {
  // Scopes are a per-thread stack: one left pushed would catch the next develop's errors.
  if (open) {
    (void)device.pop_error_scope();
    (void)device.pop_error_scope();
  }
}

// Pushes two scopes with validation on top, so it is the first to come off. The matching finish
// has to run on the same thread, after the work it should cover.
ErrorScopes open_error_scopes(const GpuEngine& engine) {
  ErrorScopes s;
  s.device = engine.device;
  s.device.push_error_scope(pg::ErrorKind::OutOfMemory);
  s.device.push_error_scope(pg::ErrorKind::Validation);
  s.open = true;
  return s;
}

std::expected<void, std::string> finish_error_scopes(const GpuEngine& engine, ErrorScopes& scopes) {
  std::optional<pg::Error> validation, oom;
  if (scopes.open) {
    // Popped in the reverse order of the pushes. Both come off before either is examined, so an
    // error in one does not leave the other on the stack.
    validation = scopes.device.pop_error_scope();
    oom = scopes.device.pop_error_scope();
    scopes.open = false;
  }
  // Memory is reported ahead of validation, because a failed allocation leaves an invalid resource
  // whose use then raises validation errors too.
  if (oom) {
    return std::unexpected(
        fmt::format("{}sem memória na placa de vídeo ({})", kFailurePrefix, pg::error_text(*oom)));
  }
  if (validation) {
    return std::unexpected(fmt::format("{}o driver da placa recusou o trabalho ({})",
                                       kFailurePrefix, pg::error_text(*validation)));
  }
  // A lost device need not leave an error in either scope, so it is asked about separately.
  if (auto lost = check_lost(engine)) return std::unexpected(std::move(*lost));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Readback and the engine lock

std::expected<MappedRead, std::string> map_for_reading(const GpuEngine& engine,
                                                       const pg::Buffer& buffer) {
  struct MapOutcome {
    pg::MapAsyncStatus status;
    std::string message;
  };
  auto [sender, receiver] = base::channel::unbounded<MapOutcome>();
  // Another handle to the same buffer, moved into the result so that the mapped bytes do not
  // depend on the caller's handle.
  pg::Buffer mapped = buffer;
  mapped.map_async(
      pg::MapMode::Read, 0, pg::kWholeSize,
      [out = std::move(sender)](pg::MapAsyncStatus status, std::string_view message) mutable {
        (void)out.send(MapOutcome{status, std::string(message)});
        // Dropping the sender after its one message closes the channel, so a receiver does not go
        // on waiting for more.
        out = {};
      });
  if (auto waited = wait_idle(engine); !waited) return std::unexpected(waited.error());
  // The callback runs inside whichever call polls the device; after the wait it is due, but
  // another thread's poll may still be running it.
  auto got = receiver.try_recv();
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  // Goes on just while the channel is empty. A closed channel ends the loop at once, as no status
  // can come any more.
  while (!got && got.error() == base::channel::RecvError::Empty && Clock::now() < deadline) {
    (void)engine.device.poll();
    got = receiver.recv_for(std::chrono::milliseconds(1));
    // recv_for reports a timeout where try_recv reports an empty channel. Without this translation
    // the loop would stop after its first millisecond.
    if (!got && got.error() == base::channel::RecvError::Timeout) {
      got = std::unexpected(base::channel::RecvError::Empty);
    }
  }
  if (!got) {
    if (auto lost = check_lost(engine)) return std::unexpected(std::move(*lost));
    return std::unexpected("GPU interrompida inesperadamente.");
  }
  if (got->status != pg::MapAsyncStatus::Success) {
    return std::unexpected("Falha ao ler buffer da GPU: " + got->message);
  }
  const auto range = mapped.get_mapped_range(0, pg::kWholeSize);
  if (!range) {
    // No MappedRead is returned on this path, so nobody else would unmap the buffer.
    mapped.unmap();
    return std::unexpected("Falha ao mapear resultado da GPU: " + range.error());
  }
  return MappedRead{std::move(mapped), *range};
}

// Drops the padding at the end of each row: at width 100 and pitch 512 it copies 400 bytes and
// skips 112. The mapping is used up, so the MappedRead cannot be read again afterwards.
std::vector<std::uint8_t> pack_rows(MappedRead& mapped, std::uint32_t width, std::uint32_t height,
                                    std::uint32_t row_pitch) {
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  // The rows go straight into reserved room on huge pages, each page written once instead of
  // faulted in 4 KiB at a time, zeroed and then copied over; the pool maps the pages ahead of the
  // copy, so that their clearing is not this thread's alone.
  std::vector<std::uint8_t> out = base::large_reserved<std::vector<std::uint8_t>>(row * height);
  // The pointer is taken while the vector is still empty. It stays valid because the room for all
  // rows is reserved, so the insertions below do not move the storage.
  base::PagesAhead ahead(out.data(), row * height);
  ahead.map_on_pool();
  const auto* src = reinterpret_cast<const std::uint8_t*>(mapped.bytes.data());
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* first = src + static_cast<std::size_t>(row_pitch) * y;
    out.insert(out.end(), first, first + row);
    ahead.written(out.size());
  }
  // The view is cleared before the unmapping, after which it would point at memory no longer
  // mapped.
  mapped.bytes = {};
  mapped.buffer.unmap();
  return out;
}

LentUntilIdle::~LentUntilIdle() {
  if (waited) return;
  // Queued writes go out with a submission, so an empty one pushes a pending upload along before
  // the wait. Without it the lent memory could be read after its owner has freed it.
  engine.queue.submit({});
  (void)engine.device.wait();
}

HostLanding::~HostLanding() {
  // Nothing maps the room's pages once it may be freed.
  ahead.reset();
}

// Offers memory the GPU writes straight into, which saves the mapping and the row copy. The vector
// has reserved room but no elements, and take_landed turns the bytes into elements later. Nothing
// is returned when the device cannot import memory, the size is 0 or the import fails, and the
// caller then uses a mapped buffer.
std::optional<HostLanding> land_on_host(const GpuEngine& engine, std::uint64_t size) {
  if (!engine.device.imports_host_memory() || size == 0) return std::nullopt;
  HostLanding landing;
  landing.bytes = std::make_shared<std::vector<std::uint8_t>>(
      base::large_reserved<std::vector<std::uint8_t>>(size));
  // The buffer is given a share of the vector, so the memory stays alive as long as the device may
  // write to it.
  landing.buffer = engine.device.create_buffer_on_host(
      {"dravik-read",
       std::span<std::byte>(reinterpret_cast<std::byte*>(landing.bytes->data()), size),
       pg::BufferUsage::CopyDst, landing.bytes});
  if (!landing.buffer) return std::nullopt;
  // Started after the import has succeeded, so a refused import leaves no page work to stop.
  landing.ahead = std::make_unique<base::PagesAhead>(landing.bytes->data(), size);
  landing.ahead->map_on_pool();
  return landing;
}

// The same import into memory the caller already has. Here the bytes must exist as elements, as
// size() is tested and not the capacity, and no pages are mapped ahead.
std::optional<HostLanding> land_in(const GpuEngine& engine,
                                   std::shared_ptr<std::vector<std::uint8_t>> memory,
                                   std::uint64_t size) {
  if (!engine.device.imports_host_memory() || !memory || size == 0 || memory->size() < size) {
    return std::nullopt;
  }
  HostLanding landing;
  landing.buffer = engine.device.create_buffer_on_host(
      {"dravik-read", std::span<std::byte>(reinterpret_cast<std::byte*>(memory->data()), size),
       pg::BufferUsage::CopyDst, memory});
  if (!landing.buffer) return std::nullopt;
  landing.bytes = std::move(memory);
  return landing;
}

// To be called once the device has finished writing. It returns tight rows, moving the vector out
// where it can and copying where the memory is still shared.
std::vector<std::uint8_t> take_landed(HostLanding&& landing, std::uint32_t width,
                                      std::uint32_t height, std::uint32_t row_pitch) {
  // The buffer's share goes first, as the count below would otherwise not fall to 1. The page work
  // is stopped next, before the storage changes hands.
  landing.buffer = {};
  landing.ahead.reset();
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  const std::size_t pitch = row_pitch;
  std::vector<std::uint8_t>& room = *landing.bytes;
  std::uint8_t* at = room.data();
  if (landing.bytes.use_count() != 1) {
    // The import is not given back yet (another thread's poll is retiring it): the rows are
    // copied out and the room left to it.
    std::vector<std::uint8_t> out = base::large_reserved<std::vector<std::uint8_t>>(row * height);
    for (std::uint32_t y = 0; y < height; ++y)
      out.insert(out.end(), at + pitch * y, at + pitch * y + row);
    return out;
  }
  // Moving a vector hands over its storage, so at still points to the same rows, now owned by out.
  std::vector<std::uint8_t> out = std::move(room);
  landing.bytes.reset();
  // The case of memory that already holds elements with tight rows: trimming the surplus is enough
  // and no row is moved.
  if (out.size() >= row * height && pitch == row) {
    out.resize(row * height);
    return out;
  }
  if (pitch != row) {
    // Closes the gaps from the top down, so a row is read before anything overwrites it. At width
    // 100 and pitch 512, row 1 goes from byte 512 to 400, overlapping itself, hence memmove. Row 0
    // is already in place.
    for (std::uint32_t y = 1; y < height; ++y) std::memmove(at + row * y, at + pitch * y, row);
  }
  // The rows already lie in the vector's room: they become its elements where they are (an
  // insertion of a range onto itself copies nothing anew).
  out.insert(out.end(), at, at + row * height);
  return out;
}

// Waits for the device inside map_for_reading, so a caller can submit its copy and come straight
// here. row_pitch has to be the pitch used for that copy.
std::expected<std::vector<std::uint8_t>, std::string> readback(const GpuEngine& engine,
                                                               const pg::Buffer& buffer,
                                                               std::uint32_t width,
                                                               std::uint32_t height,
                                                               std::uint32_t row_pitch) {
  auto mapped = map_for_reading(engine, buffer);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  return pack_rows(*mapped, width, height, row_pitch);
}

namespace {

void count_lock_wait(Clock::time_point t0) {
  const auto waited = Clock::now() - t0;
  if (waited.count() > 0) {
    // Relaxed order is enough for a plain running total, as no other data is published through it.
    times().lock_wait_ns.fetch_add(
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count()),
        std::memory_order_relaxed);
  }
}

}  // namespace

// Blocks until the engine is free and adds the time spent to the wait total. The engine pointer is
// set once the lock is held and is meant for use while the guard lives.
EngineGuard lock_engine(LockedEngine& locked) {
  const auto t0 = Clock::now();
  EngineGuard g;
  g.hold = std::unique_lock<std::mutex>(locked.lock);
  count_lock_wait(t0);
  g.engine = &locked.engine;
  return g;
}

// Runs ahead() before the engine lock is taken, so preparation can overlap a render started
// through lock_engine. The turn mutex lets one caller at a time prepare, and it stays in the guard
// until the render ends. ahead() must not come back here for the same engine, as its thread
// already holds the turn. Its own running time is not counted as waiting.
EngineGuard lock_engine_after(LockedEngine& locked, const std::function<void()>& ahead) {
  const auto t0 = Clock::now();
  std::unique_lock turn(locked.ahead);
  count_lock_wait(t0);
  ahead();
  EngineGuard g = lock_engine(locked);
  g.turn = std::move(turn);
  return g;
}

// ---------------------------------------------------------------------------------------------
// The probe

std::expected<std::string, std::string> probe_mode(std::string_view id) {
  const std::vector<GpuMode> table = gpu_adapter_options();
  const auto it =
      std::find_if(table.begin(), table.end(), [&](const GpuMode& m) { return m.id == id; });
  if (it == table.end()) return std::unexpected(fmt::format("modo de placa desconhecido: {}", id));
  auto engine = open_mode(*it, 3.0f, 12.0f);
  if (!engine) return std::unexpected(engine.error());

  constexpr std::uint32_t kSide = 1024;
  // A flat mid-grey photo with all grid coefficients at zero: enough to drive the passes without
  // needing a file.
  const std::vector<std::uint8_t> photo(static_cast<std::size_t>(kSide) * kSide * 4, 128);
  const std::vector<float> coefficients(kGridCoefficients, 0.0f);
  GridInputs in;
  in.photo = photo;
  in.width = kSide;
  in.height = kSide;
  in.coefficients = coefficients;
  in.guide_radius = 0.0f;
  in.look = {1.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  auto result = run_passes_checked(*engine, in);
  if (!result) return std::unexpected(result.error());
  // 1024 x 1024 pixels of 4 bytes are 4194304 bytes. The comparison is of the length, not of the
  // pixel values.
  if (result->size() != 4194304) {
    return std::unexpected(
        fmt::format("a placa devolveu {} bytes em vez de {}", result->size(), 4194304));
  }
  return engine->adapter_name;
}

}  // namespace engine::gpu
