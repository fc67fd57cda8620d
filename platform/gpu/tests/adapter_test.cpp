// Instances restricted to back-end sets, adapter enumeration and requests, device limits.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/gpu/gpu.h"

namespace {

namespace gpu = platform_gpu;
using gpu::Backend;
using gpu::Backends;

// Asking for all back ends leaves the instance's own set as the only restriction on what is
// listed.
std::vector<gpu::Adapter> vulkan_adapters(const gpu::Instance& instance) {
  return instance.enumerate_adapters(Backends::all());
}

// The result points into the caller's vector, so that vector must stay alive and unchanged while
// the pointer is used. Null means no adapter reports this driver, and the tests then skip.
const gpu::Adapter* find_llvmpipe(const std::vector<gpu::Adapter>& adapters) {
  auto it = std::find_if(adapters.begin(), adapters.end(),
                         [](const gpu::Adapter& a) { return a.info().driver == "llvmpipe"; });
  return it == adapters.end() ? nullptr : &*it;
}

TEST(Adapters, EnumerationReportsWhatTheDriverSays) {
  const auto instance = gpu::Instance::create();
  const auto adapters = vulkan_adapters(instance);
  if (adapters.empty()) GTEST_SKIP() << "no Vulkan adapter";
  for (const auto& a : adapters) {
    const auto info = a.info();
    EXPECT_FALSE(info.name.empty());
    EXPECT_EQ(info.backend, Backend::Vulkan);
    // The id may be empty for an adapter that is not on a PCI bus. Otherwise nine digits and three
    // separators make the 12 characters.
    if (!info.pci_bus_id.empty()) {
      EXPECT_EQ(info.pci_bus_id.size(), 12u) << info.pci_bus_id;  // "dddd:bb:dd.f"
    }
  }
  const gpu::Adapter* lvp = find_llvmpipe(adapters);
  if (lvp == nullptr) GTEST_SKIP() << "llvmpipe is not installed";
  const auto info = lvp->info();
  EXPECT_NE(info.name.find("llvmpipe"), std::string::npos);
  EXPECT_EQ(info.device_type, gpu::DeviceType::Cpu);
  EXPECT_EQ(info.vendor_id, 0x10005u);  // Mesa's own vendor id: not on a PCI bus
  EXPECT_TRUE(info.pci_bus_id.empty());
  EXPECT_NE(info.driver_info.find("Mesa"), std::string::npos) << info.driver_info;
}

TEST(Adapters, LlvmpipeLimits) {
  const auto instance = gpu::Instance::create();
  const auto adapters = vulkan_adapters(instance);
  const gpu::Adapter* lvp = find_llvmpipe(adapters);
  if (lvp == nullptr) GTEST_SKIP() << "llvmpipe is not installed";
  const auto l = lvp->limits();
  // Limits compared for equality are exact values expected of this driver, here 134217728 bytes
  // (128 MiB). Those compared with GE below are only lower bounds.
  EXPECT_EQ(l.max_storage_buffer_binding_size, 128u << 20);
  EXPECT_EQ(l.max_texture_dimension_2d, 16384u);
  EXPECT_EQ(l.max_compute_workgroup_storage_size, 32768u);
  EXPECT_GE(l.max_buffer_size, 512u << 20);
  EXPECT_GE(l.max_storage_buffers_per_shader_stage, 10u);
  EXPECT_GE(l.max_compute_invocations_per_workgroup, 256u);
}

// The threads of the process (its tasks).
std::size_t process_threads() {
  // Linux keeps one entry in this directory for each thread of the process. The calling thread is
  // counted too, so the test works with differences between two counts.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The software device's threads for each processor: the count the instance names to the driver,
// what the driver then starts, and the count left standing by an instance that asks none (another
// library's, made beside the engine's).
TEST(Adapters, SoftwareThreadsPerProcessorReachTheDriver) {
  // The affinity mask holds the processors this process may run on, which can be fewer than the
  // machine has. The expected thread counts below are derived from it.
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const auto processors = static_cast<std::uint32_t>(std::max(CPU_COUNT(&set), 1));
  gpu::BackendOptions options;
  // No count set and a count of 0 both mean that no number of threads is named.
  EXPECT_EQ(gpu::software_threads(options), std::nullopt);
  options.software_threads_per_processor = 0;
  EXPECT_EQ(gpu::software_threads(options), std::nullopt);
  options.software_threads_per_processor = 40;
  EXPECT_EQ(gpu::software_threads(options), 32u);  // the driver's most
  options.software_threads_per_processor = 2;
  const auto doubled = gpu::software_threads(options);
  ASSERT_TRUE(doubled.has_value());
  // With 4 processors this expects 8 threads; with 20 the product of 40 is cut to 32.
  EXPECT_EQ(*doubled, std::min(2 * processors, 32u));

  // The checks below expect the variable to be absent until an instance names a count, so a value
  // from outside would defeat them.
  if (std::getenv("LP_NUM_THREADS") != nullptr) GTEST_SKIP() << "the user's LP_NUM_THREADS";
  // The threads the driver has started once a device of the software adapter is open.
  const auto started = [](const gpu::BackendOptions& o) -> std::optional<std::size_t> {
    // Taken before the instance exists, so that threads started for the instance or for the device
    // both fall into the difference.
    const std::size_t before = process_threads();
    const auto instance = gpu::Instance::create({gpu::kSupportedBackends, {}, o});
    const auto adapters = vulkan_adapters(instance);
    const gpu::Adapter* lvp = find_llvmpipe(adapters);
    if (lvp == nullptr) return std::nullopt;
    auto device = lvp->request_device({"software-threads", lvp->limits()});
    if (!device) return std::nullopt;
    // The count is read while the device and the instance are still alive, as locals are destroyed
    // only after the return value is computed.
    return process_threads() - before;
  };
  // This run has to come before the one with options: the variable set there stays in the process
  // environment, and the driver's own count could no longer be measured.
  const auto own = started({});
  if (!own) GTEST_SKIP() << "llvmpipe is not installed";
  EXPECT_EQ(std::getenv("LP_NUM_THREADS"), nullptr);
  const auto more = started(options);
  ASSERT_TRUE(more.has_value());
  ASSERT_NE(std::getenv("LP_NUM_THREADS"), nullptr);
  EXPECT_EQ(std::string(std::getenv("LP_NUM_THREADS")), std::to_string(*doubled));
  // The driver's own count is one thread a processor.
  if (*doubled > processors) {
    EXPECT_GT(*more, *own);
  }
  (void)started({});
  // The run just made named no count, and the value set by the earlier instance must survive it.
  ASSERT_NE(std::getenv("LP_NUM_THREADS"), nullptr);
  EXPECT_EQ(std::string(std::getenv("LP_NUM_THREADS")), std::to_string(*doubled));
}

TEST(Adapters, RequestsRankCpuAdaptersLastAndForcedFallbackOnlyTakesThem) {
  const auto instance = gpu::Instance::create();
  const auto adapters = vulkan_adapters(instance);
  if (adapters.empty()) GTEST_SKIP() << "no Vulkan adapter";
  const bool any_cpu = std::any_of(adapters.begin(), adapters.end(), [](const auto& a) {
    return a.info().device_type == gpu::DeviceType::Cpu;
  });
  // Anything that is not a CPU counts as a card here, including integrated, virtual and other
  // devices.
  const bool any_card = std::any_of(adapters.begin(), adapters.end(), [](const auto& a) {
    return a.info().device_type != gpu::DeviceType::Cpu;
  });
  for (auto power : {gpu::PowerPreference::None, gpu::PowerPreference::LowPower,
                     gpu::PowerPreference::HighPerformance}) {
    // Without the forced fallback a machine without a card still gets its CPU adapter.
    const auto a = instance.request_adapter({power, false});
    ASSERT_TRUE(a.has_value()) << a.error();
    // A CPU adapter is expected exactly when nothing else exists, whatever the power preference.
    EXPECT_EQ(a->info().device_type == gpu::DeviceType::Cpu, !any_card);
    const auto f = instance.request_adapter({power, true});
    // With the forced fallback a card is no substitute: the request succeeds only if a CPU adapter
    // was listed.
    ASSERT_EQ(f.has_value(), any_cpu);
    if (f) {
      EXPECT_EQ(f->info().device_type, gpu::DeviceType::Cpu);
    } else {
      EXPECT_EQ(f.error(), "no software (CPU) adapter found");
    }
  }
}

TEST(Adapters, OtherBackEndsParseButFindNothing) {
  for (const char* list : {"dx12", "gl", "metal", "dx12,gl,metal"}) {
    const Backends set = gpu::parse_backends(list);
    ASSERT_FALSE(set.empty());
    const auto instance = gpu::Instance::create({set, {}, {}});
    // The instance keeps the set it was asked for even though it can open none of it, and the
    // error message below names that set.
    EXPECT_EQ(instance.backends(), set);
    EXPECT_TRUE(instance.enumerate_adapters(Backends::all()).empty()) << list;
    const auto a = instance.request_adapter({gpu::PowerPreference::HighPerformance, false});
    ASSERT_FALSE(a.has_value());
    // The set is printed in to_string's order, not the list's: "dx12,gl,metal" appears as "{Metal,
    // Direct3D 12, OpenGL}".
    EXPECT_EQ(a.error(), "none of the back ends " + gpu::to_string(set) + " exists in this build");
  }
  // A Vulkan instance asked for other back ends lists nothing either.
  const auto vk = gpu::Instance::create();
  EXPECT_TRUE(vk.enumerate_adapters(Backends::of(Backend::Dx12)).empty());
}

TEST(Adapters, TheValidationFlagOpensTheSameAdapters) {
  const auto plain = gpu::Instance::create();
  gpu::InstanceDescriptor desc;
  desc.flags.validation = true;  // loads the Khronos layer where it is installed
  desc.flags.validate_indirect_calls = true;
  desc.options.dx12_shader_compiler = gpu::Dx12Compiler::Dxc;
  const auto checked = gpu::Instance::create(desc);
  const auto a = vulkan_adapters(plain), b = vulkan_adapters(checked);
  ASSERT_EQ(a.size(), b.size());
  // Comparing by index also requires both instances to list their adapters in the same order.
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].info().name, b[i].info().name);
  if (b.empty()) GTEST_SKIP() << "no Vulkan adapter";
  EXPECT_TRUE(b.front().request_device({"checked", b.front().limits()}).has_value());
}

// The limits the fast engine asks for (fixed values, a few following the adapter).
gpu::Limits fast_engine_limits(const gpu::Limits& a) {
  // Starts from the defaults of Limits, so a field not assigned below keeps its default.
  gpu::Limits l;
  l.max_texture_dimension_1d = a.max_texture_dimension_1d;
  l.max_texture_dimension_2d = a.max_texture_dimension_2d;
  l.max_texture_dimension_3d = a.max_texture_dimension_3d;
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
  // An adapter offering 1 GiB is asked for 256 MiB, one offering 128 MiB for just that. The lower
  // bound is a demand: an adapter with less would be asked for more than it has.
  l.max_storage_buffer_binding_size =
      std::clamp<std::uint64_t>(a.max_storage_buffer_binding_size, 128u << 20, 256u << 20);
  l.max_vertex_buffers = 8;
  l.max_buffer_size = std::clamp<std::uint64_t>(a.max_buffer_size, 256u << 20, 512u << 20);
  l.max_vertex_attributes = 16;
  l.max_vertex_buffer_array_stride = 2048;
  l.max_inter_stage_shader_variables = 15;
  // For the two offset alignments a smaller number is the stronger demand, unlike the max_ limits.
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
  return l;
}

TEST(Adapters, DevicesTakeExplicitLimitsAndRefuseMoreThanTheAdapterHas) {
  const auto instance = gpu::Instance::create();
  auto a = instance.request_adapter({gpu::PowerPreference::HighPerformance, false});
  if (!a) GTEST_SKIP() << a.error();
  const gpu::Limits have = a->limits();

  const gpu::Limits want = fast_engine_limits(have);
  auto d = a->request_device({"dravik-gpu", want});
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->label(), "dravik-gpu");
  // The device reports the limits it was requested with, not the larger ones its adapter may
  // offer.
  EXPECT_EQ(d->limits().max_storage_buffers_per_shader_stage, 4u);
  EXPECT_EQ(d->limits().max_buffer_size, want.max_buffer_size);
  EXPECT_EQ(d->adapter_info().name, a->info().name);
  EXPECT_TRUE(a->request_device({"plain", gpu::Limits{}}).has_value());  // WebGPU's defaults

  // Starting from the adapter's own limits leaves a single field out of range, by one byte, so the
  // refusal must name that field.
  gpu::Limits too_much = have;
  too_much.max_storage_buffer_binding_size += 1;
  auto refused = a->request_device({"x", too_much});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("max_storage_buffer_binding_size"), std::string::npos)
      << refused.error();

  gpu::Limits tight = have;
  // Halving an alignment asks for finer offsets than the adapter allows, for example 128 where it
  // needs 256, so this too must be refused.
  tight.min_storage_buffer_offset_alignment = have.min_storage_buffer_offset_alignment / 2;
  // An alignment of 1 halves to 0, which is no meaningful request, so the check is left out then.
  if (tight.min_storage_buffer_offset_alignment > 0) {
    auto r = a->request_device({"x", tight});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("min_storage_buffer_offset_alignment"), std::string::npos);
  }
}

}  // namespace
