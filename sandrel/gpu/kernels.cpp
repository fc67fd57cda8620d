/*
 * Builds the shader source of each kernel module and compiles it into compute pipelines. A
 * module's source is a generated prelude of constants, the declarations of its buffers, the shared
 * helper text and its own embedded text. Shader modules and layouts are created first on the
 * calling thread and checked together; then the entry points become pipeline jobs that several
 * threads work through. The bindings listed for a module drive both the declarations in the text
 * and the bind group layout, so the two agree.
 */
#include "sandrel/gpu/kernels.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/float_text.h"
#include "base/thread.h"
#include "sandrel/color/color.h"
#include "sandrel/gpu/finish_words.h"
#include "sandrel/gpu/render.h"
#include "sandrel/gpu/sandrel_gpu_wgsl.h"
#include "sandrel/gpu/testing.h"
#include "sandrel/pipeline/spots/apply.h"
#include "tovira/develop/color.h"

namespace sandrel_gpu::render {

namespace gpu = platform_gpu;

namespace {

std::string_view embedded(std::string_view name) {
  auto bytes = sandrel_gpu::wgsl::find(name);
  // An empty view marks a text that is not embedded; build_modules turns that into an error for a
  // module.
  if (!bytes) return {};
  return {reinterpret_cast<const char*>(bytes->data()), bytes->size()};
}

// The label is also the name under which the embedded text is looked up.
KernelModule make_module(std::string_view label, std::vector<KernelBinding> bindings,
                    std::vector<std::string_view> entries) {
  return {label, embedded(label), std::move(bindings), std::move(entries)};
}

constexpr KernelBinding ro(std::string_view name, std::string_view type = "f32") { return {name, false, type}; }
constexpr KernelBinding wr(std::string_view name, std::string_view type = "f32") { return {name, true, type}; }

std::string f32_text(float v) { return base::float_text(v); }

// Vector i holds m[3i] to m[3i + 2]. The constant is an array of vectors because a WGSL matrix
// would take the same triples as its columns.
void matrix(std::string& out, std::string_view name, const std::array<float, 9>& m) {
  out += fmt::format("const {} = array<vec3<f32>, 3>(", name);
  for (int i = 0; i < 3; ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("vec3<f32>({}, {}, {})", f32_text(m[3 * i]), f32_text(m[3 * i + 1]), f32_text(m[3 * i + 2]));
  }
  out += ");\n";
}

void f32_const(std::string& out, std::string_view name, float v) {
  out += fmt::format("const {}: f32 = {};\n", name, f32_text(v));
}

// v must fit in 32 bits, since WGSL rejects a larger literal with the u suffix.
void u32_const(std::string& out, std::string_view name, std::uint64_t v) {
  out += fmt::format("const {}: u32 = {}u;\n", name, v);
}

// Table lengths and record sizes come from the same C++ constants that the host packs with, so
// changing one there changes the kernels too. Numbers written out here have no such link.
std::string build_prelude() {
  std::string out;
  const auto& ok = sandrel_color::oklab_matrices();
  matrix(out, "OK_TO_LMS", ok.to_lms);
  matrix(out, "OK_FROM_LMS", ok.from_lms);
  matrix(out, "OK_TO_LAB", ok.to_lab);
  matrix(out, "OK_FROM_LAB", ok.from_lab);
  const auto [pro_from, pro_to] = tovira_develop::color::fixed_matrix_f32();
  matrix(out, "PRO_FROM_2020", pro_from);
  matrix(out, "PRO_TO_2020", pro_to);
  f32_const(out, "TONE_MIN_EV", -14.0f);
  f32_const(out, "TONE_MAX_EV", 10.0f);
  u32_const(out, "TONE_N", kToneN);
  u32_const(out, "CHROMA_N", kChromaN);
  // This is 2 to the power of -14, the gain at TONE_MIN_EV, so the two have to change together.
  f32_const(out, "TONE_MIN_GAIN", 6.1035156e-5f);
  f32_const(out, "BLANK_R", 0.55f);
  f32_const(out, "BLANK_G", 0.55f);
  f32_const(out, "BLANK_B", 0.55f);
  u32_const(out, "SRGB_N", kSrgbN);
  u32_const(out, "CURVE_N", kCurveN);
  u32_const(out, "MASK_TERMS", sandrel_pipeline::masks::MaskTerms::kTerms);
  u32_const(out, "MASK_SUMS", sandrel_pipeline::masks::MaskTerms::kSums);
  u32_const(out, "POINT_WORDS", kPointWords);
  // The three weights add up to 1, so equal channels keep their value.
  out += fmt::format("const PRO_Y = vec3<f32>({}, {}, {});\n", f32_text(0.2880402f), f32_text(0.7118741f),
                     f32_text(8.57e-5f));
  u32_const(out, "LIGHT_N", kLightN);
  u32_const(out, "EYE_WORDS", 9);
  f32_const(out, "AUTO_TOL_EV", 0.5f);
  f32_const(out, "AUTO_TOL_CHROMA", 0.25f);
  f32_const(out, "SHADOW_TINT_K", 0.3f);
  f32_const(out, "GAMUT_WARN", 0.995f);
  // Taken from the CPU code's own list, so that the kernel counts as many candidates as the CPU
  // has directions.
  u32_const(out, "NCAND", sandrel_pipeline::spots::ring_directions(1.0f).size());
  for (const auto& [name, c] : {std::pair{"PROOF_DEST", std::array{1.0f, 0.0f, 0.0f}},
                                std::pair{"PROOF_DISP", std::array{0.0f, 0.25f, 1.0f}}}) {
    out += fmt::format("const {0}_R: f32 = {1};\nconst {0}_G: f32 = {2};\nconst {0}_B: f32 = {3};\n", name,
                       f32_text(c[0]), f32_text(c[1]), f32_text(c[2]));
  }
  constexpr std::array<std::uint32_t, 4> hashes{2376512323u, 3625334849u, 3407524639u, 1540483477u};
  for (std::size_t i = 0; i < hashes.size(); ++i) out += fmt::format("const GRAIN_H{}: u32 = {}u;\n", i, hashes[i]);
  u32_const(out, "CRYSTAL_T0", 1280);
  u32_const(out, "CRYSTAL_T1", 1134);
  f32_const(out, "CRYSTAL_TPL", 12000.0f);
  u32_const(out, "DEEP_WRITTEN", 2147483648u);
  // Adds up widths just as finish_slot does, giving for example F_HL = 11u, so reordering the slot
  // list moves the host's writes and the kernel's reads together.
  std::uint32_t slot = 0;
  for (const FinishSlot& s : kFinishSlots) {
    out += fmt::format("const F_{}: u32 = {}u;\n", s.name, slot);
    slot += s.words;
  }
  return out;
}

// Binding 0 is the parameter block, and the module's binding i gets number i + 1, as in assemble;
// in finish.wgsl, `out` is the ninth and gets number 9. The access mode must match the declaration
// as well, or pipeline creation fails validation.
gpu::BindGroupLayout group_layout(const gpu::Device& device, const KernelModule& m) {
  using BT = gpu::BufferBindingType;
  gpu::BindGroupLayoutDescriptor d;
  d.entries.push_back({0, gpu::BufferBindingLayout{BT::ReadOnlyStorage}});
  for (std::size_t i = 0; i < m.bindings.size(); ++i) {
    d.entries.push_back({static_cast<std::uint32_t>(i + 1),
                         gpu::BufferBindingLayout{m.bindings[i].read_write ? BT::Storage : BT::ReadOnlyStorage}});
  }
  return device.create_bind_group_layout(d);
}

void push_scopes(const gpu::Device& device) {
  device.push_error_scope(gpu::ErrorKind::Validation);
  device.push_error_scope(gpu::ErrorKind::Internal);
}

unsigned machine_processors() {
  if (auto forced = testing::build_processors()) return std::max(*forced, 1u);
  // The standard library may report 0 when the count is unknown, hence the lower bound.
  return std::max(std::thread::hardware_concurrency(), 1u);
}

}  // namespace

const std::vector<KernelModule>& kernel_modules() {
  // The position of a buffer in its list is its binding number, so reordering a list also changes
  // what the code that binds the buffers has to pass. The entry names must exist as compute
  // functions in the module's text.
  static const std::vector<KernelModule> modules{
      make_module("finish.wgsl",
             {ro("img"), ro("log_l"), ro("base_p"), ro("clar"), ro("tex"), ro("dark"), ro("masks"), ro("aux"),
              wr("out", "u32")},
             {"main"}),
      make_module("box.wgsl", {ro("src"), wr("dst")}, {"box_h", "box_v", "minmax", "median_h", "median_v"}),
      make_module("gauss.wgsl", {ro("src"), ro("taps"), wr("dst")}, {"gauss_h", "gauss_v"}),
      make_module("resample.wgsl", {ro("src"), ro("table", "u32"), wr("dst")}, {"resize_h", "resize_v"}),
      make_module("local.wgsl", {ro("a"), ro("b"), ro("c"), wr("dst")},
             {"log_lum_k", "dark_k", "guided_pre", "guided_ab", "guided_apply", "clamp_between_k", "wb_k",
              "nr_lum", "chroma_k", "nr_col", "subsample", "redeye_k", "xguided_pre", "xguided_ab",
              "xguided_apply", "fringe_lab", "fringe_apply"}),
      make_module("nrcj.wgsl", {ro("a"), ro("b"), wr("dst")},
             {"nrcj_yuv", "nrcj_uv", "nrcj_samples", "nrcj_speck", "nrcj_pilot", "nrcj_links1", "nrcj_paths",
              "nrcj_links", "nrcj_dh", "nrcj_dv", "nrcj_recon"}),
      make_module("spots.wgsl", {wr("img"), ro("pts"), wr("al"), wr("sp"), wr("df"), wr("wt")},
             {"spot_prep", "spot_apply", "spot_score"}),
      make_module("histogram.wgsl", {ro("px", "u32"), wr("bins", "atomic<u32>")}, {"histogram"}),
      make_module("masks.wgsl", {ro("img"), ro("log_l"), ro("aux"), wr("c"), wr("alpha")}, {"shape", "combine", "finalize"}),
      make_module("present.wgsl", {ro("px", "u32"), wr("dst", "u32"), wr("count", "atomic<u32>")},
             {"unwritten", "pad_rows"}),
      make_module("geometry.wgsl", {ro("src"), wr("dst"), ro("coverage", "u32")},
             {"orient", "sample_affine", "sample_warp"}),
  };
  return modules;
}

const std::string& kernel_prelude() {
  static const std::string prelude = build_prelude();
  return prelude;
}

// Each module gets its own full copy of the prelude and helpers, since WGSL has no include. Names
// in a kernel text must therefore not clash with any of theirs.
std::string assemble(const KernelModule& m) {
  std::string out = kernel_prelude();
  out += "@group(0) @binding(0) var<storage, read> P: array<u32>;\n";
  for (std::size_t i = 0; i < m.bindings.size(); ++i) {
    const KernelBinding& b = m.bindings[i];
    out += fmt::format("@group(0) @binding({}) var<storage, {}> {}: array<{}>;\n", i + 1,
                       b.read_write ? "read_write" : "read", b.name, b.type);
  }
  out += embedded("helpers.wgsl");
  out += m.text;
  return out;
}

// One processor gives one worker, which is the calling thread alone; 64 give 50.
unsigned build_workers(unsigned processors) { return std::clamp(processors, 1u, 50u); }

std::expected<ctx::KernelTable, std::string> build_modules(const gpu::Device& device,
                                                           std::span<const KernelModule> modules) {
  for (const KernelModule& m : modules) {
    // Checked before the error scopes are pushed, so this return leaves none open.
    if (m.text.empty()) return std::unexpected(fmt::format("the kernel text {} is not built in", m.label));
  }
  struct Compiled {
    gpu::ShaderModule module;
    gpu::BindGroupLayout layout;
    gpu::PipelineLayout pipeline_layout;
  };
  std::vector<Compiled> compiled;
  // Creating an invalid module or layout does not fail at the call; the error lands in these
  // scopes and shows when they are popped. Nothing between push and pop may return early, or the
  // scopes would stay on the device.
  push_scopes(device);
  const auto& suffix = testing::kernel_text_suffix();
  for (std::size_t i = 0; i < modules.size(); ++i) {
    std::string source = assemble(modules[i]);
    // Lets a test append text to one module, chosen by its index.
    if (suffix && suffix->first == i) source += suffix->second;
    Compiled c;
    c.module = device.create_shader_module({"", std::move(source)});
    c.layout = group_layout(device, modules[i]);
    c.pipeline_layout = device.create_pipeline_layout({"", {c.layout}});
    compiled.push_back(std::move(c));
  }
  if (auto error = ctx::pop_error_scopes(device)) return std::unexpected(*error);

  std::vector<ctx::KernelJob> jobs;
  for (std::size_t i = 0; i < modules.size(); ++i) {
    // One job per entry point; jobs of the same module share its shader module and layouts. The
    // binding count passed on leaves out the parameter block.
    for (std::string_view entry : modules[i].entries) {
      jobs.push_back({std::string(entry), compiled[i].pipeline_layout, compiled[i].module, compiled[i].layout,
                      modules[i].bindings.size()});
    }
  }
  const unsigned workers = build_workers(machine_processors());
  std::atomic<std::size_t> next{0};
  ctx::LockedKernelTable table;
  std::vector<std::pair<unsigned, base::thread::Thread>> threads;
  // One place per worker, sized before any thread starts, so each thread writes its own element
  // without a lock and the vector never moves.
  std::vector<std::optional<std::string>> failures(workers);
  // Worker 0 is the calling thread. A thread that cannot be started is simply left out: the
  // workers share the job counter, so the others take on its jobs.
  for (unsigned k = 1; k < workers; ++k) {
    auto spawned = base::thread::spawn({"sd-gpu-kernels", 0}, [&, k] {
      failures[k] = ctx::pipeline_worker(device, jobs, next, jobs.size(), table);
    });
    if (spawned) threads.emplace_back(k, std::move(*spawned));
  }
  failures[0] = ctx::pipeline_worker(device, jobs, next, jobs.size(), table);
  // The threads hold references to the locals of this function, so all of them must be joined
  // before any return below.
  for (auto& [k, thread] : threads) {
    // A non-null join result means that the thread ended by an exception; a message the worker had
    // already stored is kept.
    if (thread.join() != nullptr && !failures[k]) failures[k] = "a kernel build thread panicked";
  }
  // Reports the first failure in worker order, not in time. A single failure discards the whole
  // table, so the caller never gets a partial one.
  for (const auto& f : failures) {
    if (f) return std::unexpected(*f);
  }
  // Needs no lock, as no other thread is running any more.
  return std::move(table.table);
}

// The limits are not consulted; every device gets the same modules.
std::expected<ctx::KernelTable, std::string> build_kernels(const gpu::Device& device, const gpu::Limits&) {
  return build_modules(device, kernel_modules());
}

}  // namespace sandrel_gpu::render
