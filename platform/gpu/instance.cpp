// Instance, adapters and device creation on Vulkan.
#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <unistd.h>

#include "platform/gpu/internal.h"

namespace platform_gpu {
namespace detail {

// Sets up Vulkan in three steps: an Instance opens the loader, enumerating it yields adapters fit
// for compute work, and an Adapter turns a set of requested limits into a Device. Instance
// creation hands back an object even on failure and records the reason, which surfaces as text
// when an adapter is requested. make_adapter probes a physical device once and stores its features
// and limits; device creation then relies on that record instead of querying them again. Two
// pieces of state span the process: a mutex-guarded table of pipeline cache blobs, and the
// environment variable that sets the software driver's thread count.
std::string_view vk_result_name(VkResult r) {
  switch (r) {
    case VK_SUCCESS:
      return "VK_SUCCESS";
    case VK_NOT_READY:
      return "VK_NOT_READY";
    case VK_TIMEOUT:
      return "VK_TIMEOUT";
    case VK_INCOMPLETE:
      return "VK_INCOMPLETE";
    case VK_ERROR_OUT_OF_HOST_MEMORY:
      return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
      return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED:
      return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST:
      return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_MEMORY_MAP_FAILED:
      return "VK_ERROR_MEMORY_MAP_FAILED";
    case VK_ERROR_LAYER_NOT_PRESENT:
      return "VK_ERROR_LAYER_NOT_PRESENT";
    case VK_ERROR_EXTENSION_NOT_PRESENT:
      return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case VK_ERROR_FEATURE_NOT_PRESENT:
      return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_INCOMPATIBLE_DRIVER:
      return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case VK_ERROR_TOO_MANY_OBJECTS:
      return "VK_ERROR_TOO_MANY_OBJECTS";
    case VK_ERROR_FORMAT_NOT_SUPPORTED:
      return "VK_ERROR_FORMAT_NOT_SUPPORTED";
    case VK_ERROR_FRAGMENTED_POOL:
      return "VK_ERROR_FRAGMENTED_POOL";
    case VK_ERROR_OUT_OF_POOL_MEMORY:
      return "VK_ERROR_OUT_OF_POOL_MEMORY";
    default:
      return "VK_ERROR_UNKNOWN";
  }
}

// Tears down in reverse order of creation. The messenger is a child of the instance, and its
// destroy function is looked up through the instance, so both steps must come before
// vkDestroyInstance. Null handles mark what was not created, which is why the creation code resets
// a handle after a failed call.
InstanceImpl::~InstanceImpl() {
  if (messenger != VK_NULL_HANDLE) {
    auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
    if (destroy != nullptr) destroy(instance, messenger, nullptr);
  }
  if (instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
}

namespace {

// Called by the validation layer, on whichever thread made the Vulkan call that triggered the
// message. Severity bits grow with seriousness (info 0x10, warning 0x100, error 0x1000), so a
// plain >= keeps warnings and errors and drops the rest.
VKAPI_ATTR VkBool32 VKAPI_CALL print_validation(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                VkDebugUtilsMessageTypeFlagsEXT,
                                                const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                void*) {
  if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT && data != nullptr &&
      data->pMessage != nullptr) {
    std::fprintf(stderr, "platform_gpu: vulkan validation: %s\n", data->pMessage);
  }
  // VK_FALSE lets the Vulkan call that triggered the message carry on; VK_TRUE would ask the layer
  // to abort it.
  return VK_FALSE;
}

// Uses Vulkan's two-call pattern: the first call gets the count, the second fills the array. Any
// result but VK_SUCCESS counts as "not there", including VK_INCOMPLETE when the list grew between
// the calls, so the caller goes on without the layer.
bool has_layer(const char* name) {
  std::uint32_t n = 0;
  if (vkEnumerateInstanceLayerProperties(&n, nullptr) != VK_SUCCESS) return false;
  std::vector<VkLayerProperties> layers(n);
  if (vkEnumerateInstanceLayerProperties(&n, layers.data()) != VK_SUCCESS) return false;
  // The second call may lower n, so the search ends at n and not at the vector's end; entries past
  // it were not written.
  return std::any_of(layers.begin(), layers.begin() + n, [&](const VkLayerProperties& l) {
    return std::strcmp(l.layerName, name) == 0;
  });
}

// Same pattern and same failure rule as has_layer. The null layer name asks for extensions offered
// by the implementation itself or by implicitly enabled layers.
bool has_instance_extension(const char* name) {
  std::uint32_t n = 0;
  if (vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr) != VK_SUCCESS) return false;
  std::vector<VkExtensionProperties> ext(n);
  if (vkEnumerateInstanceExtensionProperties(nullptr, &n, ext.data()) != VK_SUCCESS) return false;
  return std::any_of(ext.begin(), ext.begin() + n, [&](const VkExtensionProperties& e) {
    return std::strcmp(e.extensionName, name) == 0;
  });
}

// An empty list stands both for "no extensions" and for a failed query. make_adapter then treats
// the optional abilities as absent and does not reject the device for it.
std::vector<VkExtensionProperties> device_extensions(VkPhysicalDevice p) {
  std::uint32_t n = 0;
  if (vkEnumerateDeviceExtensionProperties(p, nullptr, &n, nullptr) != VK_SUCCESS) return {};
  std::vector<VkExtensionProperties> ext(n);
  if (vkEnumerateDeviceExtensionProperties(p, nullptr, &n, ext.data()) != VK_SUCCESS) return {};
  ext.resize(n);
  return ext;
}

bool contains(const std::vector<VkExtensionProperties>& ext, const char* name) {
  return std::any_of(ext.begin(), ext.end(), [&](const VkExtensionProperties& e) {
    return std::strcmp(e.extensionName, name) == 0;
  });
}

// Types this switch does not know, such as ones added by a later Vulkan, become Other, which
// type_rank places behind the real GPU kinds but ahead of a CPU.
DeviceType device_type(VkPhysicalDeviceType t) {
  switch (t) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return DeviceType::IntegratedGpu;
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return DeviceType::DiscreteGpu;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      return DeviceType::VirtualGpu;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      return DeviceType::Cpu;
    default:
      return DeviceType::Other;
  }
}

// The adapter behind a physical device, or nothing when it cannot run this layer (no Vulkan 1.2,
// no timeline semaphores, no compute queue, no robust buffer access).
std::shared_ptr<AdapterImpl> make_adapter(const std::shared_ptr<InstanceImpl>& instance,
                                          VkPhysicalDevice physical) {
  // The plain 1.0 query comes first because the version has to be known before the 1.2 structures
  // further down may be chained.
  VkPhysicalDeviceProperties props{};
  vkGetPhysicalDeviceProperties(physical, &props);
  // The usable version is the lower of what the device offers and what the instance was created
  // for. A 1.3 device under a 1.2 instance counts as 1.2, and a 1.4 device under a 1.3 instance as
  // 1.3. Every later version test must use this value and not props.apiVersion.
  const std::uint32_t api = std::min(props.apiVersion, instance->api_version);
  if (api < VK_API_VERSION_1_2) return nullptr;

  const auto ext = device_extensions(physical);
  const bool pci_ext = contains(ext, VK_EXT_PCI_BUS_INFO_EXTENSION_NAME);

  auto driver = detail::vk_struct<VkPhysicalDeviceDriverProperties>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES);
  auto pci = detail::vk_struct<VkPhysicalDevicePCIBusInfoPropertiesEXT>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PCI_BUS_INFO_PROPERTIES_EXT);
  auto props2 = detail::vk_struct<VkPhysicalDeviceProperties2>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
  auto host = detail::vk_struct<VkPhysicalDeviceExternalMemoryHostPropertiesEXT>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT);
  const bool host_ext = contains(ext, VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
  props2.pNext = &driver;
  // props_tail points at the pNext field of the last structure in the chain, so each optional
  // structure can be appended without knowing which ones came before it. Here the order is driver,
  // then PCI, then host memory, with absent ones skipped.
  void** props_tail = &driver.pNext;
  // An extension's structure may be chained only if the device offers that extension; the flags
  // are kept because the results below may be read only under the same condition.
  if (pci_ext) {
    *props_tail = &pci;
    props_tail = &pci.pNext;
  }
  if (host_ext) *props_tail = &host;
  vkGetPhysicalDeviceProperties2(physical, &props2);

  auto f13 = detail::vk_struct<VkPhysicalDeviceVulkan13Features>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
  auto f12 = detail::vk_struct<VkPhysicalDeviceVulkan12Features>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
  auto fimg = detail::vk_struct<VkPhysicalDeviceImageRobustnessFeaturesEXT>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_ROBUSTNESS_FEATURES_EXT);
  auto fzero = detail::vk_struct<VkPhysicalDeviceZeroInitializeWorkgroupMemoryFeaturesKHR>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ZERO_INITIALIZE_WORKGROUP_MEMORY_FEATURES_KHR);
  auto features =
      detail::vk_struct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
  features.pNext = &f12;
  const bool img_ext = contains(ext, VK_EXT_IMAGE_ROBUSTNESS_EXTENSION_NAME);
  const bool zero_ext = contains(ext, VK_KHR_ZERO_INITIALIZE_WORKGROUP_MEMORY_EXTENSION_NAME);
  void** tail = &f12.pNext;
  // The 1.3 structure already holds both optional features, and Vulkan does not allow it in one
  // device creation chain together with the separate structures for them. Hence one branch or the
  // other, and request_device repeats the same split.
  if (api >= VK_API_VERSION_1_3) {
    *tail = &f13;
    tail = &f13.pNext;
  } else {
    if (img_ext) {
      *tail = &fimg;
      tail = &fimg.pNext;
    }
    if (zero_ext) {
      *tail = &fzero;
      tail = &fzero.pNext;
    }
  }
  // Fills the whole chain with what the device supports. Nothing is switched on here; that happens
  // in request_device.
  vkGetPhysicalDeviceFeatures2(physical, &features);
  // Both features are demanded without condition in request_device, so a device lacking either
  // must be dropped here, or vkCreateDevice would fail later.
  if (!f12.timelineSemaphore || !features.features.robustBufferAccess) return nullptr;

  std::uint32_t families = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, nullptr);
  std::vector<VkQueueFamilyProperties> fam(families);
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, fam.data());
  // The universal family first (its queue is the one drivers serve best), else any compute one.
  std::optional<std::uint32_t> family;
  // Two passes over the families. With family 0 transfer only, 1 compute only and 2 graphics plus
  // compute, the first pass picks 2; if no family had both bits, the second would pick 1. The
  // !family test in the inner loop keeps the first hit and turns the second pass into a no-op
  // after a success in the first.
  for (VkQueueFlags need : {VkQueueFlags{VK_QUEUE_COMPUTE_BIT | VK_QUEUE_GRAPHICS_BIT},
                            VkQueueFlags{VK_QUEUE_COMPUTE_BIT}}) {
    for (std::uint32_t i = 0; i < families && !family; ++i) {
      // Comparing with need, and not with zero, makes sure that all the wanted bits are present; a
      // graphics-only family would otherwise pass the first round.
      if ((fam[i].queueFlags & need) == need && fam[i].queueCount > 0) family = i;
    }
  }
  if (!family) return nullptr;

  // From here on the device is accepted. The adapter holds a shared reference to the instance,
  // since a VkPhysicalDevice is valid only as long as its VkInstance lives.
  auto a = std::make_shared<AdapterImpl>();
  a->instance = instance;
  a->physical = physical;
  a->api_version = api;
  a->queue_family = *family;
  a->info.name = props.deviceName;
  a->info.vendor_id = props.vendorID;
  a->info.device_id = props.deviceID;
  a->info.device_type = device_type(props.deviceType);
  a->info.backend = Backend::Vulkan;
  a->info.driver = driver.driverName;
  a->info.driver_info = driver.driverInfo;
  // Domain 0, bus 1, device 0, function 0 gives "0000:01:00.0", the usual PCI notation. Without
  // the extension the field is left as it was constructed, because pci was never filled.
  if (pci_ext) {
    a->info.pci_bus_id = fmt::format("{:04x}:{:02x}:{:02x}.{:x}", pci.pciDomain, pci.pciBus,
                                     pci.pciDevice, pci.pciFunction);
  }
  // The two *_ext flags are set only below 1.3. They tell request_device that the feature has to
  // be enabled through its extension; on 1.3 it is core and no extension name is needed.
  if (api >= VK_API_VERSION_1_3) {
    a->robust_image_access = f13.robustImageAccess;
    a->zero_initialize_workgroup = f13.shaderZeroInitializeWorkgroupMemory;
  } else {
    a->robust_image_access = img_ext && fimg.robustImageAccess;
    a->image_robustness_ext = a->robust_image_access;
    a->zero_initialize_workgroup = zero_ext && fzero.shaderZeroInitializeWorkgroupMemory;
    a->zero_initialize_ext = a->zero_initialize_workgroup;
  }
  // Format support differs between images and buffers: the storage image test reads
  // optimalTilingFeatures, while the two texel buffer tests below read bufferFeatures.
  VkFormatProperties fp{};
  vkGetPhysicalDeviceFormatProperties(physical, VK_FORMAT_R16G16B16A16_SFLOAT, &fp);
  a->rgba16f_storage = (fp.optimalTilingFeatures & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) != 0;
  VkFormatProperties r32{};
  vkGetPhysicalDeviceFormatProperties(physical, VK_FORMAT_R32_UINT, &r32);
  a->r32_texel_buffers = (r32.bufferFeatures & VK_FORMAT_FEATURE_UNIFORM_TEXEL_BUFFER_BIT) != 0;
  VkFormatProperties rgba32{};
  vkGetPhysicalDeviceFormatProperties(physical, VK_FORMAT_R32G32B32A32_UINT, &rgba32);
  a->rgba32_texel_buffers =
      (rgba32.bufferFeatures & VK_FORMAT_FEATURE_UNIFORM_TEXEL_BUFFER_BIT) != 0;
  a->max_texel_buffer_elements = props.limits.maxTexelBufferElements;
  // Kept at 1 or more because request_device uses it as a divisor.
  a->min_texel_buffer_offset_alignment =
      std::max<VkDeviceSize>(props.limits.minTexelBufferOffsetAlignment, 1);
  // A shader stage is bound by the per-stage and by the per-set limit, so the smaller one is the
  // number that can really be used.
  a->max_sampled_images_per_stage = std::min(props.limits.maxPerStageDescriptorSampledImages,
                                             props.limits.maxDescriptorSetSampledImages);
  // The UUID and the driver version feed cache_key, so that cache data is reused only for a
  // matching device and driver.
  std::memcpy(a->cache_uuid.data(), props.pipelineCacheUUID, VK_UUID_SIZE);
  a->driver_version = props.driverVersion;
  // True only if the extension is there and it reported an alignment. The test for zero also
  // protects the modulo by this alignment in request_device.
  a->host_import = host_ext && host.minImportedHostPointerAlignment > 0;
  a->host_import_alignment = host.minImportedHostPointerAlignment;
  a->limits = read_limits(physical, api);
  return a;
}

// Lower is better. A CPU gets 9 under every preference, so a software renderer wins only when
// nothing else is left. With None all other types tie at 0, and request_adapter then takes the
// first one enumerated.
int type_rank(DeviceType t, PowerPreference p) {
  if (t == DeviceType::Cpu) return 9;
  switch (p) {
    case PowerPreference::HighPerformance:
      switch (t) {
        case DeviceType::DiscreteGpu:
          return 0;
        case DeviceType::IntegratedGpu:
          return 1;
        case DeviceType::VirtualGpu:
          return 2;
        default:
          return 3;
      }
    case PowerPreference::LowPower:
      switch (t) {
        case DeviceType::IntegratedGpu:
          return 0;
        case DeviceType::DiscreteGpu:
          return 1;
        case DeviceType::VirtualGpu:
          return 2;
        default:
          return 3;
      }
    case PowerPreference::None:
      return 0;
  }
  // Reached only by a value outside the enumerators; it ranks like an unknown type and still ahead
  // of a CPU.
  return 3;
}

// Pipeline cache blobs by cache_key, shared by all devices of the process. data may be touched
// only while mutex is held, since devices can be made on several threads.
struct CacheStore {
  std::mutex mutex;
  std::map<std::string, std::vector<std::uint8_t>> data;
};

// The first call creates the store, and C++ guarantees that this happens once even with concurrent
// callers. Leaving it undestroyed means that code running during process exit can still use it.
CacheStore& cache_store() {
  static CacheStore* store = new CacheStore;  // process-wide, never torn down
  return *store;
}

// The key is the cache UUID as 32 hex digits, then vendor, device and driver version in hex,
// joined by colons. A driver update changes the key, so older data is no longer found.
std::string cache_key(const AdapterImpl& a) {
  std::string key;
  for (std::uint8_t b : a.cache_uuid) key += fmt::format("{:02x}", b);
  return fmt::format("{}:{:x}:{:x}:{:x}", key, a.info.vendor_id, a.info.device_id,
                     a.driver_version);
}

}  // namespace

// Returns a copy, taken under the lock, so the caller can use the bytes while another thread
// replaces the entry. No entry gives an empty vector, which request_device turns into an unseeded
// cache.
std::vector<std::uint8_t> pipeline_cache_seed(const AdapterImpl& adapter) {
  auto& store = cache_store();
  std::lock_guard lock(store.mutex);
  auto it = store.data.find(cache_key(adapter));
  return it == store.data.end() ? std::vector<std::uint8_t>{} : it->second;
}

// Replaces the whole entry: with two devices on the same adapter, the later call wins and nothing
// is merged. Empty data is ignored, so it cannot wipe out a useful earlier blob.
void pipeline_cache_store(const AdapterImpl& adapter, std::vector<std::uint8_t> data) {
  if (data.empty()) return;
  auto& store = cache_store();
  std::lock_guard lock(store.mutex);
  store.data[cache_key(adapter)] = std::move(data);
}

// Translates Vulkan's limits into the layer's own. api_version must be the clamped version from
// make_adapter, because it decides whether the 1.3 maintenance structure may be chained and read.
Limits read_limits(VkPhysicalDevice physical, std::uint32_t api_version) {
  auto m3 = detail::vk_struct<VkPhysicalDeviceMaintenance3Properties>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES);
  auto m4 = detail::vk_struct<VkPhysicalDeviceMaintenance4Properties>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_PROPERTIES);
  auto p2 = detail::vk_struct<VkPhysicalDeviceProperties2>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
  p2.pNext = &m3;
  // m4 joins the chain only on 1.3. On 1.2 it is left unfilled, which is why maxBufferSize is
  // consulted below under the same condition.
  if (api_version >= VK_API_VERSION_1_3) m3.pNext = &m4;
  vkGetPhysicalDeviceProperties2(physical, &p2);
  const VkPhysicalDeviceLimits& v = p2.properties.limits;

  Limits l;
  l.max_texture_dimension_1d = v.maxImageDimension1D;
  l.max_texture_dimension_2d = v.maxImageDimension2D;
  l.max_texture_dimension_3d = v.maxImageDimension3D;
  l.max_texture_array_layers = v.maxImageArrayLayers;
  // Capped at 8 even if the driver allows more: 32 descriptor sets give 8 bind groups, while 4
  // stay 4.
  l.max_bind_groups = std::min<std::uint32_t>(v.maxBoundDescriptorSets, 8);
  l.max_vertex_buffers = std::min<std::uint32_t>(v.maxVertexInputBindings, 16);
  // Uses the capped values, so it is at most 8 + 16 = 24 at this point; the step further down that
  // raises it to the default relies on this having been set.
  l.max_bind_groups_plus_vertex_buffers = l.max_bind_groups + l.max_vertex_buffers;
  l.max_bindings_per_bind_group = 1000;
  l.max_dynamic_uniform_buffers_per_pipeline_layout = v.maxDescriptorSetUniformBuffersDynamic;
  l.max_dynamic_storage_buffers_per_pipeline_layout = v.maxDescriptorSetStorageBuffersDynamic;
  l.max_sampled_textures_per_shader_stage = v.maxPerStageDescriptorSampledImages;
  l.max_samplers_per_shader_stage = v.maxPerStageDescriptorSamplers;
  l.max_storage_buffers_per_shader_stage = v.maxPerStageDescriptorStorageBuffers;
  l.max_storage_textures_per_shader_stage = v.maxPerStageDescriptorStorageImages;
  l.max_uniform_buffers_per_shader_stage = v.maxPerStageDescriptorUniformBuffers;
  l.max_uniform_buffer_binding_size = v.maxUniformBufferRange;
  l.max_storage_buffer_binding_size = v.maxStorageBufferRange;
  // Alignments below 4 are raised to 4 and larger ones kept: 1 becomes 4, 64 stays 64.
  // limits_refusal depends on this floor, because a requested alignment of 0 is then always too
  // small.
  l.min_uniform_buffer_offset_alignment =
      static_cast<std::uint32_t>(std::max<VkDeviceSize>(v.minUniformBufferOffsetAlignment, 4));
  l.min_storage_buffer_offset_alignment =
      static_cast<std::uint32_t>(std::max<VkDeviceSize>(v.minStorageBufferOffsetAlignment, 4));
  // Vulkan 1.2 has no direct limit on buffer size, so the largest single memory allocation stands
  // in for it. On 1.3 the smaller of the two applies.
  std::uint64_t max_buffer = m3.maxMemoryAllocationSize;
  if (api_version >= VK_API_VERSION_1_3)
    max_buffer = std::min<std::uint64_t>(max_buffer, m4.maxBufferSize);
  l.max_buffer_size = max_buffer;
  // A binding cannot be larger than the buffer behind it. With a range limit of 4 GiB - 1 and a
  // buffer limit of 2 GiB, the result is 2 GiB.
  l.max_storage_buffer_binding_size =
      std::min<std::uint64_t>(l.max_storage_buffer_binding_size, max_buffer);
  // Vertex and attachment limits mean nothing to a compute-only layer; they never go below
  // WebGPU's defaults, so that a request naming them is not refused by a compute-only driver.
  const Limits d;
  // Must come after the cap at 16 above: first the driver's value is limited, then it is lifted to
  // the default if it fell below.
  l.max_vertex_buffers = std::max(l.max_vertex_buffers, d.max_vertex_buffers);
  l.max_bind_groups_plus_vertex_buffers =
      std::max(l.max_bind_groups_plus_vertex_buffers, d.max_bind_groups_plus_vertex_buffers);
  l.max_vertex_attributes = std::max(v.maxVertexInputAttributes, d.max_vertex_attributes);
  l.max_vertex_buffer_array_stride =
      std::max(v.maxVertexInputBindingStride, d.max_vertex_buffer_array_stride);
  // Vulkan counts scalar components, this limit counts vectors of four: 128 components make 32
  // variables.
  l.max_inter_stage_shader_variables =
      std::max(v.maxVertexOutputComponents / 4, d.max_inter_stage_shader_variables);
  l.max_color_attachments =
      std::max(std::min<std::uint32_t>(v.maxColorAttachments, 8), d.max_color_attachments);
  l.max_color_attachment_bytes_per_sample = d.max_color_attachment_bytes_per_sample;
  l.max_compute_workgroup_storage_size = v.maxComputeSharedMemorySize;
  l.max_compute_invocations_per_workgroup = v.maxComputeWorkGroupInvocations;
  l.max_compute_workgroup_size_x = v.maxComputeWorkGroupSize[0];
  l.max_compute_workgroup_size_y = v.maxComputeWorkGroupSize[1];
  l.max_compute_workgroup_size_z = v.maxComputeWorkGroupSize[2];
  // The layer has one figure for all three axes, so it has to be the smallest; a larger one would
  // allow a dispatch that some axis rejects.
  l.max_compute_workgroups_per_dimension =
      std::min({v.maxComputeWorkGroupCount[0], v.maxComputeWorkGroupCount[1],
                v.maxComputeWorkGroupCount[2]});
  l.max_non_sampler_bindings = 1000000;
  // With 0 here, limits_refusal turns down any request for push constants.
  l.max_push_constant_size = 0;
  return l;
}

}  // namespace detail

using detail::Access;
using detail::AdapterImpl;
using detail::InstanceImpl;

// ---------------------------------------------------------------------------------------------

std::optional<std::uint32_t> software_threads(const BackendOptions& options) {
  // 0 and 1 both mean that no particular count is wanted, and the driver is left to its own
  // choice.
  if (options.software_threads_per_processor <= 1) return std::nullopt;
  // llvmpipe keeps at most 32 threads.
  constexpr std::uint64_t kDriverMost = 32;
  // Multiplied in 64 bits so that a large setting cannot wrap before the cap is applied. 2 threads
  // on 8 processors give 16; 2 on 24 give 48, cut to 32.
  const std::uint64_t n =
      std::uint64_t{options.software_threads_per_processor} * detail::usable_processors();
  return static_cast<std::uint32_t>(std::min(n, kDriverMost));
}

namespace {

constexpr const char* kSoftwareThreadsVariable = "LP_NUM_THREADS";

}  // namespace

// The process's environment is no place for concurrent writes: the calls take turns here, and
// the count only changes when an instance asks for another one. An instance that asks for none
// (another library's, beside the engine's) leaves the count as it stands: it is the process's,
// and taking it back would write the environment again while the program's threads run.
void ask_software_threads(const BackendOptions& options) {
  // The statics below are the memory between calls: whether the variable came from outside,
  // whether that has been checked, and the value last written here. All are guarded by this lock.
  static std::mutex lock;
  static bool users = false;
  static bool looked = false;
  static std::string ours;
  const std::lock_guard guard(lock);
  // The variable is looked up once, before this function's first write. A later look would find
  // the value written here and mistake it for the user's.
  if (!looked) {
    looked = true;
    users = std::getenv(kSoftwareThreadsVariable) != nullptr;
  }
  // A value set from outside takes precedence for the rest of the process, whatever later
  // instances ask for.
  if (users) return;
  const auto threads = software_threads(options);
  if (!threads) return;
  const std::string value = std::to_string(*threads);
  // An unchanged count skips the write, so repeated instances with the same options leave the
  // environment untouched.
  if (value == ours) return;
  setenv(kSoftwareThreadsVariable, value.c_str(), 1);
  ours = value;
}

// Does not report failure directly. The result is in one of three states: a live VkInstance, no
// VkInstance with a reason in unavailable, or no VkInstance and no reason because Vulkan was not
// among the requested back ends. request_adapter tells them apart.
Instance Instance::create(const InstanceDescriptor& desc) {
  auto impl = std::make_shared<InstanceImpl>();
  impl->backends = desc.backends;
  impl->flags = desc.flags;
  impl->options = desc.options;
  if (!desc.backends.contains(Backend::Vulkan)) return Access::make<Instance>(impl);

  std::uint32_t loader = VK_API_VERSION_1_0;
  if (vkEnumerateInstanceVersion(&loader) != VK_SUCCESS) loader = VK_API_VERSION_1_0;
  // make_adapter needs 1.2, so an older loader could not yield a single adapter; stopping here
  // gives a clearer message than an empty list.
  if (loader < VK_API_VERSION_1_2) {
    impl->unavailable = "the Vulkan loader is older than Vulkan 1.2";
    return Access::make<Instance>(impl);
  }
  // Newer loaders are held at 1.3, the highest version this code distinguishes: 1.4 becomes 1.3,
  // and 1.2 stays 1.2.
  impl->api_version = loader >= VK_API_VERSION_1_3 ? VK_API_VERSION_1_3 : VK_API_VERSION_1_2;

  // Read by the software driver when the instance first finds its adapters.
  ask_software_threads(desc.options);

  auto app = detail::vk_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
  app.pApplicationName = "dravik";
  app.pEngineName = "platform_gpu";
  app.apiVersion = impl->api_version;

  std::vector<const char*> layers;
  std::vector<const char*> extensions;
  // Validation is a wish, not a demand. If the layer is not installed, the instance is made
  // without it, since naming a missing layer would make vkCreateInstance fail.
  const bool validation = desc.flags.validation && detail::has_layer("VK_LAYER_KHRONOS_validation");
  if (validation) {
    layers.push_back("VK_LAYER_KHRONOS_validation");
    if (detail::has_instance_extension(VK_EXT_DEBUG_UTILS_EXTENSION_NAME)) {
      extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    }
  }
  // info only points at app and the two vectors, so they must stay alive and unchanged until
  // vkCreateInstance returns.
  auto info = detail::vk_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
  info.pApplicationInfo = &app;
  info.enabledLayerCount = static_cast<std::uint32_t>(layers.size());
  info.ppEnabledLayerNames = layers.data();
  info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  const VkResult r = vkCreateInstance(&info, nullptr, &impl->instance);
#if defined(__SANITIZE_ADDRESS__)
  // Sanitizer builds: the loader unloads the drivers with the last instance, and LeakSanitizer
  // then cannot tell which library made an allocation a driver keeps to the end (Mesa's software
  // driver keeps one), so no suppression can name it. Keeping that driver mapped for the life of
  // the process lets the tests' suppression files name it. Loads nothing that is not loaded.
  if (r == VK_SUCCESS) dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
#endif
  if (r != VK_SUCCESS) {
    // The handle's content is not to be relied on after a failure, and the destructor destroys
    // whatever is not null.
    impl->instance = VK_NULL_HANDLE;
    impl->unavailable =
        fmt::format("Vulkan is not available (vkCreateInstance: {})", detail::vk_result_name(r));
    return Access::make<Instance>(impl);
  }
  // The debug utils extension is the only one ever added, so a non-empty list means that it is
  // enabled. Its functions have to be fetched by name, as the loader does not export extension
  // functions of this kind for linking.
  if (!extensions.empty()) {
    auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(impl->instance, "vkCreateDebugUtilsMessengerEXT"));
    if (create != nullptr) {
      auto m = detail::vk_struct<VkDebugUtilsMessengerCreateInfoEXT>(
          VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
      m.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                          VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
      m.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                      VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                      VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
      m.pfnUserCallback = detail::print_validation;
      // A messenger that cannot be made costs only the printed messages. The instance stays
      // usable, and the null handle tells the destructor to skip this step.
      if (create(impl->instance, &m, nullptr, &impl->messenger) != VK_SUCCESS) {
        impl->messenger = VK_NULL_HANDLE;
      }
    }
  }
  return Access::make<Instance>(impl);
}

Backends Instance::backends() const { return impl_ ? impl_->backends : Backends{}; }

// Probes the devices afresh on each call, so two calls return separate AdapterImpl objects for the
// same GPU. No instance, no Vulkan among the wanted back ends or a failed query all give an empty
// list, not an error.
std::vector<Adapter> Instance::enumerate_adapters(Backends backends) const {
  std::vector<Adapter> out;
  if (!impl_ || impl_->instance == VK_NULL_HANDLE) return out;
  // Only back ends that were both asked for here and enabled at creation count.
  if (!(backends & impl_->backends).contains(Backend::Vulkan)) return out;
  std::uint32_t n = 0;
  if (vkEnumeratePhysicalDevices(impl_->instance, &n, nullptr) != VK_SUCCESS) return out;
  std::vector<VkPhysicalDevice> devices(n);
  const VkResult r = vkEnumeratePhysicalDevices(impl_->instance, &n, devices.data());
  // VK_INCOMPLETE means that more devices exist than the first call counted. Those that did fit
  // are valid, so they are used; resizing to the returned n drops unfilled slots if the number
  // shrank.
  if (r != VK_SUCCESS && r != VK_INCOMPLETE) return out;
  devices.resize(n);
  for (VkPhysicalDevice p : devices) {
    // make_adapter returns null for a device that cannot run this layer, and such devices are left
    // out without notice.
    if (auto a = detail::make_adapter(impl_, p)) out.push_back(Access::make<Adapter>(std::move(a)));
  }
  return out;
}

// The checks run from the general to the specific so that the caller gets the real cause: no
// instance, no usable back end, Vulkan unavailable, and last no matching adapter.
std::expected<Adapter, std::string> Instance::request_adapter(
    const RequestAdapterOptions& options) const {
  if (!impl_) return std::unexpected(std::string("no instance"));
  // Has to precede the test of unavailable: an instance made without Vulkan carries no reason text
  // and would otherwise end in the misleading "no Vulkan adapter found".
  if (!(impl_->backends & kSupportedBackends).contains(Backend::Vulkan)) {
    return std::unexpected(
        fmt::format("none of the back ends {} exists in this build", to_string(impl_->backends)));
  }
  if (!impl_->unavailable.empty()) return std::unexpected(impl_->unavailable);
  const std::vector<Adapter> all = enumerate_adapters(impl_->backends);
  const Adapter* best = nullptr;
  int best_rank = 0;
  for (const Adapter& a : all) {
    const DeviceType t = Access::impl(a)->info.device_type;
    // A forced fallback takes CPU adapters only. Without it they still take part, but with the
    // worst rank.
    if (options.force_fallback_adapter && t != DeviceType::Cpu) continue;
    const int rank = detail::type_rank(t, options.power_preference);
    // Strictly less, so that among equals the driver's enumeration order decides: of two discrete
    // GPUs the first is kept.
    if (best == nullptr || rank < best_rank) {
      best = &a;
      best_rank = rank;
    }
  }
  if (best == nullptr) {
    if (options.force_fallback_adapter) {
      return std::unexpected(std::string("no software (CPU) adapter found"));
    }
    return std::unexpected(std::string("no Vulkan adapter found"));
  }
  // best points into the local list, so the adapter is copied out before the list goes away.
  return *best;
}

// An empty Adapter answers with default values here and in limits(), so callers need no check
// before asking.
AdapterInfo Adapter::info() const { return impl_ ? impl_->info : AdapterInfo{}; }
Limits Adapter::limits() const { return impl_ ? impl_->limits : Limits{}; }

namespace {

// The first requested limit the adapter cannot give, described.
std::optional<std::string> limits_refusal(const Limits& want, const Limits& have) {
// For limits where more is better: a request equal to the adapter's value passes. The macro
// returns from the enclosing function, and #field puts the field's name into the message.
#define PGPU_MAX(field)                                                                   \
  if (want.field > have.field) {                                                          \
    return fmt::format("the requested {} ({}) is above the adapter's limit ({})", #field, \
                       want.field, have.field);                                           \
  }
// For alignments smaller means stricter, so the comparison is reversed, and the value must be a
// power of two. With an adapter limit of 64, 32 is too small, 96 fails the bit test (96 & 95 = 64)
// and 128 passes.
#define PGPU_ALIGN(field)                                                   \
  if (want.field < have.field || (want.field & (want.field - 1)) != 0) {    \
    return fmt::format(                                                     \
        "the requested {} ({}) is below the adapter's limit ({}) or not a " \
        "power of two",                                                     \
        #field, want.field, have.field);                                    \
  }
  // The order of the checks decides which limit is named when several are too high. A new field in
  // Limits needs a line here, or a request beyond the adapter's ability would go through
  // unnoticed.
  PGPU_MAX(max_texture_dimension_1d)
  PGPU_MAX(max_texture_dimension_2d)
  PGPU_MAX(max_texture_dimension_3d)
  PGPU_MAX(max_texture_array_layers)
  PGPU_MAX(max_bind_groups)
  PGPU_MAX(max_bind_groups_plus_vertex_buffers)
  PGPU_MAX(max_bindings_per_bind_group)
  PGPU_MAX(max_dynamic_uniform_buffers_per_pipeline_layout)
  PGPU_MAX(max_dynamic_storage_buffers_per_pipeline_layout)
  PGPU_MAX(max_sampled_textures_per_shader_stage)
  PGPU_MAX(max_samplers_per_shader_stage)
  PGPU_MAX(max_storage_buffers_per_shader_stage)
  PGPU_MAX(max_storage_textures_per_shader_stage)
  PGPU_MAX(max_uniform_buffers_per_shader_stage)
  PGPU_MAX(max_uniform_buffer_binding_size)
  PGPU_MAX(max_storage_buffer_binding_size)
  PGPU_ALIGN(min_uniform_buffer_offset_alignment)
  PGPU_ALIGN(min_storage_buffer_offset_alignment)
  PGPU_MAX(max_vertex_buffers)
  PGPU_MAX(max_buffer_size)
  PGPU_MAX(max_vertex_attributes)
  PGPU_MAX(max_vertex_buffer_array_stride)
  PGPU_MAX(max_inter_stage_shader_variables)
  PGPU_MAX(max_color_attachments)
  PGPU_MAX(max_color_attachment_bytes_per_sample)
  PGPU_MAX(max_compute_workgroup_storage_size)
  PGPU_MAX(max_compute_invocations_per_workgroup)
  PGPU_MAX(max_compute_workgroup_size_x)
  PGPU_MAX(max_compute_workgroup_size_y)
  PGPU_MAX(max_compute_workgroup_size_z)
  PGPU_MAX(max_compute_workgroups_per_dimension)
  PGPU_MAX(max_non_sampler_bindings)
  PGPU_MAX(max_push_constant_size)
#undef PGPU_MAX
#undef PGPU_ALIGN
  return std::nullopt;
}

}  // namespace

// Refuses excessive limits before any Vulkan object exists, then enables just those features that
// make_adapter found, creates the VkDevice and gathers queue, timeline and pipeline cache in a
// DeviceCore. Failure to make the device or the timeline is an error; failure to make the cache is
// not.
std::expected<Device, std::string> Adapter::request_device(const DeviceDescriptor& desc) const {
  if (!impl_) return std::unexpected(std::string("no adapter"));
  if (auto refusal = limits_refusal(desc.required_limits, impl_->limits)) {
    return std::unexpected(*refusal);
  }

  // Vulkan reads the priority through a pointer, so it needs a named variable that lives until
  // vkCreateDevice has returned.
  const float priority = 1.0f;
  auto q = detail::vk_struct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
  q.queueFamilyIndex = impl_->queue_family;
  q.queueCount = 1;
  q.pQueuePriorities = &priority;

  auto f13 = detail::vk_struct<VkPhysicalDeviceVulkan13Features>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
  auto f12 = detail::vk_struct<VkPhysicalDeviceVulkan12Features>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
  auto fimg = detail::vk_struct<VkPhysicalDeviceImageRobustnessFeaturesEXT>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_ROBUSTNESS_FEATURES_EXT);
  auto fzero = detail::vk_struct<VkPhysicalDeviceZeroInitializeWorkgroupMemoryFeaturesKHR>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ZERO_INITIALIZE_WORKGROUP_MEMORY_FEATURES_KHR);
  auto features =
      detail::vk_struct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
  // Out-of-bounds accesses must stay inside the binding: on a software renderer the shader runs
  // in this very process and a stray store would land in our own heap.
  features.features.robustBufferAccess = VK_TRUE;
  features.pNext = &f12;
  // Can be set without a test, as can robustBufferAccess, because make_adapter rejects devices
  // that lack either.
  f12.timelineSemaphore = VK_TRUE;
  std::vector<const char*> extensions;
  void** tail = &f12.pNext;
  if (impl_->api_version >= VK_API_VERSION_1_3) {
    // Copies what the adapter reported. Asking for an unsupported feature would make
    // vkCreateDevice fail, so absent ones stay off.
    f13.robustImageAccess = impl_->robust_image_access;
    f13.shaderZeroInitializeWorkgroupMemory = impl_->zero_initialize_workgroup;
    *tail = &f13;
  } else {
    // On 1.2 the extension name and the feature structure go together: the extension makes the
    // feature available, the structure turns it on.
    if (impl_->image_robustness_ext) {
      fimg.robustImageAccess = VK_TRUE;
      extensions.push_back(VK_EXT_IMAGE_ROBUSTNESS_EXTENSION_NAME);
      *tail = &fimg;
      tail = &fimg.pNext;
    }
    if (impl_->zero_initialize_ext) {
      fzero.shaderZeroInitializeWorkgroupMemory = VK_TRUE;
      extensions.push_back(VK_KHR_ZERO_INITIALIZE_WORKGROUP_MEMORY_EXTENSION_NAME);
      *tail = &fzero;
    }
  }

  // Needed on 1.3 as well, since host memory import is not part of core Vulkan; therefore it
  // stands outside the version split.
  if (impl_->host_import) extensions.push_back(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);

  auto info = detail::vk_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
  // The features travel in the pNext chain as VkPhysicalDeviceFeatures2; pEnabledFeatures must
  // then stay null, as Vulkan forbids using both.
  info.pNext = &features;
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &q;
  info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();

  auto core = std::make_shared<detail::DeviceCore>();
  core->adapter = impl_;
  core->label = desc.label;
  // The device keeps the limits that were requested, not the adapter's higher ones, so the texel
  // decision below is made for what this device may bind.
  core->limits = desc.required_limits;
  core->queue_family = impl_->queue_family;
  core->zero_initialize_workgroup = impl_->zero_initialize_workgroup;
  {
    // 0 means no override. Otherwise the override can only lower the adapter's element limit,
    // never raise it.
    const std::uint64_t limit = detail::texel_buffer_limit_override();
    const std::uint64_t elements =
        limit == 0 ? impl_->max_texel_buffer_elements
                   : std::min(limit, impl_->max_texel_buffer_elements);
    const Limits& l = core->limits;
    // Texel reads are used only if every permitted storage binding can also be seen as a buffer of
    // 32-bit texels. A 128 MiB binding needs 33554432 elements, and each permitted offset must
    // suit texel buffers: storage alignment 256 with texel alignment 64 works, 16 with 64 does
    // not.
    core->texel_reads = impl_->r32_texel_buffers &&
                        l.max_storage_buffer_binding_size / 4 <= elements &&
                        l.min_storage_buffer_offset_alignment %
                                impl_->min_texel_buffer_offset_alignment ==
                            0;
    // A binding's 128-bit texels are a quarter as many as its 32-bit ones, so the same limits hold.
    core->wide_texel_reads = core->texel_reads && impl_->rgba32_texel_buffers;
  }
  VkResult r = vkCreateDevice(impl_->physical, &info, nullptr, &core->device);
  if (r != VK_SUCCESS) {
    // Nulled because vkCreateDevice failed, so that core does not hold an undefined handle when it
    // is released on return.
    core->device = VK_NULL_HANDLE;
    return std::unexpected(fmt::format("vkCreateDevice failed ({})", detail::vk_result_name(r)));
  }
  // Index 0 is the only valid one, as exactly one queue was requested from this family.
  vkGetDeviceQueue(core->device, core->queue_family, 0, &core->queue);
  vkGetPhysicalDeviceMemoryProperties(impl_->physical, &core->memory_properties);
  if (impl_->host_import) {
    // An import is widened to whole alignment units; they must lie within the pages that hold
    // the caller's bytes, so the alignment has to divide the page size.
    const long page = sysconf(_SC_PAGESIZE);
    // An extension function, so it is looked up on the device. If the lookup gives null, imports
    // are simply off and the device still works.
    core->host_pointer_properties = reinterpret_cast<PFN_vkGetMemoryHostPointerPropertiesEXT>(
        vkGetDeviceProcAddr(core->device, "vkGetMemoryHostPointerPropertiesEXT"));
    core->host_alignment = impl_->host_import_alignment;
    // With 4096-byte pages an alignment of 4096 passes, while 65536 fails because 4096 % 65536 is
    // 4096. sysconf returns -1 on failure, which page > 0 catches before the cast to unsigned.
    core->host_import_possible = core->host_pointer_properties != nullptr && page > 0 &&
                                 static_cast<std::uint64_t>(page) % core->host_alignment == 0;
    core->host_imports.store(core->host_import_possible);
    // Images and buffers made for imports may lose a GPU's own layouts, so only a device whose
    // memory is the host's anyway takes the program's blocks.
    core->block_imports.store(core->host_import_possible &&
                              impl_->info.device_type == DeviceType::Cpu);
  }

  auto type =
      detail::vk_struct<VkSemaphoreTypeCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO);
  // Without this chained structure the result would be a binary semaphore. A timeline semaphore
  // carries a counter that only grows, starting here at 0.
  type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  type.initialValue = 0;
  auto sem = detail::vk_struct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
  sem.pNext = &type;
  r = vkCreateSemaphore(core->device, &sem, nullptr, &core->timeline);
  if (r != VK_SUCCESS) {
    core->timeline = VK_NULL_HANDLE;
    return std::unexpected(
        fmt::format("the device's timeline could not be made ({})", detail::vk_result_name(r)));
  }

  // Starts the driver's cache with data kept from an earlier device on the same adapter and
  // driver, which can save compiling the same pipelines again. seed must outlive the create call,
  // as pc only points at it.
  const std::vector<std::uint8_t> seed = detail::pipeline_cache_seed(*impl_);
  auto pc =
      detail::vk_struct<VkPipelineCacheCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO);
  pc.initialDataSize = seed.size();
  pc.pInitialData = seed.empty() ? nullptr : seed.data();
  // The cache only saves time. Vulkan accepts a null cache when pipelines are made, so a failure
  // here does not fail the device.
  if (vkCreatePipelineCache(core->device, &pc, nullptr, &core->pipeline_cache) != VK_SUCCESS) {
    core->pipeline_cache = VK_NULL_HANDLE;
  }

  // The finished core moves into an owner object, and the Device is built from that owner; core is
  // empty afterwards and must not be used below this point.
  auto owner = std::make_shared<detail::DeviceOwner>();
  owner->core = std::move(core);
  return Access::make_owned<Device>(std::move(owner));
}

}  // namespace platform_gpu
