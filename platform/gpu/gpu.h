// The GPU compute layer: a WebGPU-shaped C++ API (instance, adapters, device and queue, buffers,
// textures, samplers, shader modules, layouts, compute pipelines, bind groups, command encoders
// with compute passes) that runs WGSL compute shaders on Vulkan. It keeps WebGPU's error model:
// creation calls always hand back an object, problems go to the calling thread's innermost error
// scope or to the device's uncaptured-error handler, and using an invalid object only produces
// further validation errors. Every handle is a shared reference and may be used from any thread
// (an encoder from one thread at a time). Work completes, and callbacks run, inside poll and wait.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform_gpu {

namespace detail {
struct Access;
struct InstanceImpl;
struct AdapterImpl;
struct DeviceCore;
struct DeviceOwner;
struct BufferImpl;
struct TextureImpl;
struct TextureViewImpl;
struct SamplerImpl;
struct ShaderModuleImpl;
struct BindGroupLayoutImpl;
struct PipelineLayoutImpl;
struct ComputePipelineImpl;
struct BindGroupImpl;
struct EncoderImpl;
struct CommandBufferImpl;
struct WriteViewImpl;
struct PipelineBatchImpl;
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Back ends and the layer's own switches

enum class Backend : std::uint8_t { Vulkan, Metal, Dx12, Gl };

// A set of back ends.
class Backends {
 public:
  constexpr Backends() = default;
  constexpr explicit Backends(std::uint8_t bits) : bits_(bits) {}
  static constexpr Backends none() { return Backends{}; }
  static constexpr Backends of(Backend b) { return Backends(bit(b)); }
  // Every back end a list may name.
  static constexpr Backends all() { return Backends(0x0F); }

  constexpr bool contains(Backend b) const { return (bits_ & bit(b)) != 0; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr std::uint8_t bits() const { return bits_; }
  constexpr Backends operator|(Backends o) const { return Backends(bits_ | o.bits_); }
  constexpr Backends operator&(Backends o) const { return Backends(bits_ & o.bits_); }
  constexpr bool operator==(const Backends&) const = default;

 private:
  static constexpr std::uint8_t bit(Backend b) {
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(b));
  }
  std::uint8_t bits_ = 0;
};

// The back ends this build can open: Vulkan. The others parse and find no adapters.
inline constexpr Backends kSupportedBackends = Backends::of(Backend::Vulkan);

// "Vulkan", "Metal", "Direct3D 12", "OpenGL".
std::string_view backend_name(Backend b);

// A comma-separated list of back-end words, trimmed, ASCII case ignored: "vulkan" or "vk",
// "metal" or "mtl", "dx12" or "d3d12", "gl", "gles" or "opengl". Unknown words are skipped, so a
// list of only unknown words (or an empty text) gives the empty set.
Backends parse_backends(std::string_view list);

// The printed form of a set, in the order Vulkan, Metal, Direct3D 12, OpenGL:
// "{Vulkan, Direct3D 12}", "{}" for the empty set.
std::string to_string(Backends set);

// The Direct3D 12 shader compiler choice. Accepted and kept; it changes nothing on Vulkan.
enum class Dx12Compiler : std::uint8_t { Fxc, Dxc };

// "fxc" or "dxc", trimmed, ASCII case ignored; anything else gives an English error text.
std::expected<Dx12Compiler, std::string> parse_dx12_compiler(std::string_view text);

struct BackendOptions {
  Dx12Compiler dx12_shader_compiler = Dx12Compiler::Fxc;
  // Threads of Mesa's software Vulkan device (llvmpipe) for every processor the process may run
  // on, where the environment names no count of its own (LP_NUM_THREADS, which the driver reads
  // when the instance finds its adapters; the instance sets it for the whole process). The
  // driver cuts each dispatch into one run of workgroups a thread, fixed in advance: with one
  // thread a processor, every dispatch waits for its slowest run (a costlier part of the photo,
  // a thread the system lets another one's work interrupt) while the other processors idle;
  // twice as many shorter runs leave the system to fill them. 1 (or 0): asks for no count (one
  // already set for the process stays; else the driver's own).
  std::uint32_t software_threads_per_processor = 1;
};

// The software device's thread count an instance of `options` asks of the driver through the
// environment (within the driver's 32): nothing when it leaves the driver's own count.
std::optional<std::uint32_t> software_threads(const BackendOptions& options);

// Sets that count for the instances made from now on, unless the environment named one before
// the first call (the user's, left alone). Every Instance::create calls it; a program calls it
// itself before it starts its first thread, since writing the environment while other threads
// read it is unsafe, and the instances then find the count already set.
void ask_software_threads(const BackendOptions& options);

struct InstanceFlags {
  // Loads the Vulkan validation layer when installed and prints its findings on standard error.
  bool validation = false;
  // Validation of indirect dispatch calls; this layer records no indirect dispatches.
  bool validate_indirect_calls = false;
};

// The layer's environment variables. Each reader below looks at the environment afresh.
inline constexpr std::string_view kBackendVariable = "DRAVIK_GPU_LAYER_BACKEND";
inline constexpr std::string_view kDx12CompilerVariable = "DRAVIK_GPU_LAYER_DX12_COMPILER";
inline constexpr std::string_view kValidationVariable = "DRAVIK_GPU_LAYER_VALIDATION";
inline constexpr std::string_view kIndirectValidationVariable =
    "DRAVIK_GPU_LAYER_VALIDATE_INDIRECT";

// The set named by kBackendVariable, or `fallback` when it is absent or names no back end.
Backends backends_from_env(Backends fallback);
// `base` with the Direct3D 12 compiler of kDx12CompilerVariable when set and valid.
BackendOptions backend_options_from_env(BackendOptions base = {});
// `base` with `validation` and `validate_indirect_calls` switched on when their variables are
// set to anything but "0".
InstanceFlags instance_flags_from_env(InstanceFlags base = {});

// ---------------------------------------------------------------------------------------------
// Adapters and limits

enum class DeviceType : std::uint8_t { Other, IntegratedGpu, DiscreteGpu, VirtualGpu, Cpu };

// "other", "integrated GPU", "discrete GPU", "virtual GPU", "CPU".
std::string_view device_type_name(DeviceType t);

enum class PowerPreference : std::uint8_t { None, LowPower, HighPerformance };

// WebGPU's limits. "max" limits are better when larger, the two alignments when smaller.
struct Limits {
  std::uint32_t max_texture_dimension_1d = 8192;
  std::uint32_t max_texture_dimension_2d = 8192;
  std::uint32_t max_texture_dimension_3d = 2048;
  std::uint32_t max_texture_array_layers = 256;
  std::uint32_t max_bind_groups = 4;
  std::uint32_t max_bind_groups_plus_vertex_buffers = 24;
  std::uint32_t max_bindings_per_bind_group = 1000;
  std::uint32_t max_dynamic_uniform_buffers_per_pipeline_layout = 8;
  std::uint32_t max_dynamic_storage_buffers_per_pipeline_layout = 4;
  std::uint32_t max_sampled_textures_per_shader_stage = 16;
  std::uint32_t max_samplers_per_shader_stage = 16;
  std::uint32_t max_storage_buffers_per_shader_stage = 8;
  std::uint32_t max_storage_textures_per_shader_stage = 4;
  std::uint32_t max_uniform_buffers_per_shader_stage = 12;
  std::uint64_t max_uniform_buffer_binding_size = 65536;
  std::uint64_t max_storage_buffer_binding_size = 134217728;
  std::uint32_t min_uniform_buffer_offset_alignment = 256;
  std::uint32_t min_storage_buffer_offset_alignment = 256;
  std::uint32_t max_vertex_buffers = 8;
  std::uint64_t max_buffer_size = 268435456;
  std::uint32_t max_vertex_attributes = 16;
  std::uint32_t max_vertex_buffer_array_stride = 2048;
  std::uint32_t max_inter_stage_shader_variables = 16;
  std::uint32_t max_color_attachments = 8;
  std::uint32_t max_color_attachment_bytes_per_sample = 32;
  std::uint32_t max_compute_workgroup_storage_size = 16384;
  std::uint32_t max_compute_invocations_per_workgroup = 256;
  std::uint32_t max_compute_workgroup_size_x = 256;
  std::uint32_t max_compute_workgroup_size_y = 256;
  std::uint32_t max_compute_workgroup_size_z = 64;
  std::uint32_t max_compute_workgroups_per_dimension = 65535;
  std::uint32_t max_non_sampler_bindings = 1000000;
  std::uint32_t max_push_constant_size = 0;
};

struct AdapterInfo {
  std::string name;
  std::uint32_t vendor_id = 0;  // PCI vendor id (or the driver's own vendor id)
  std::uint32_t device_id = 0;
  DeviceType device_type = DeviceType::Other;
  Backend backend = Backend::Vulkan;
  std::string driver;       // driver name, e.g. "llvmpipe"
  std::string driver_info;  // e.g. "Mesa 22.3.6 (LLVM 15.0.6)"
  // "dddd:bb:dd.f" when the driver reports the PCI bus address, else empty.
  std::string pci_bus_id;
};

// ---------------------------------------------------------------------------------------------
// Errors

enum class ErrorKind : std::uint8_t { Validation, OutOfMemory, Internal };

struct Error {
  ErrorKind kind = ErrorKind::Validation;
  std::string message;  // English description, no final full stop
};

// The layer's text of an error: "Out of Memory" for an out-of-memory error, else its message.
std::string_view error_text(const Error& e);

enum class DeviceLostReason : std::uint8_t { Unknown, Destroyed };

// "Unknown", "Destroyed".
std::string_view device_lost_reason_name(DeviceLostReason r);

using UncapturedErrorCallback = std::function<void(const Error&)>;
using DeviceLostCallback = std::function<void(DeviceLostReason, std::string_view message)>;

// ---------------------------------------------------------------------------------------------
// Submission and polling

using SubmissionIndex = std::uint64_t;

struct PollStatus {
  bool queue_empty = false;  // no submitted work is left running
};

enum class PollErrorKind : std::uint8_t { IndexNeverSubmitted, Timeout, DeviceLost, Failed };

struct PollError {
  PollErrorKind kind = PollErrorKind::Failed;
  std::string message;  // "index never submitted", "timeout", or what failed
};

using PollResult = std::expected<PollStatus, PollError>;

// ---------------------------------------------------------------------------------------------
// Resource descriptions

enum class BufferUsage : std::uint32_t {
  None = 0,
  MapRead = 0x0001,
  MapWrite = 0x0002,
  CopySrc = 0x0004,
  CopyDst = 0x0008,
  Index = 0x0010,
  Vertex = 0x0020,
  Uniform = 0x0040,
  Storage = 0x0080,
  Indirect = 0x0100,
  QueryResolve = 0x0200,
};
constexpr BufferUsage operator|(BufferUsage a, BufferUsage b) {
  return static_cast<BufferUsage>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr bool has(BufferUsage set, BufferUsage bit) {
  return (static_cast<std::uint32_t>(set) & static_cast<std::uint32_t>(bit)) != 0;
}

enum class MapMode : std::uint8_t { Read = 1, Write = 2 };
enum class MapState : std::uint8_t { Unmapped, Pending, Mapped };
enum class MapAsyncStatus : std::uint8_t { Success, Error, Aborted };
using MapCallback = std::function<void(MapAsyncStatus, std::string_view message)>;

inline constexpr std::uint64_t kWholeSize = ~std::uint64_t{0};

struct BufferDescriptor {
  std::string label;
  std::uint64_t size = 0;
  BufferUsage usage = BufferUsage::None;
  bool mapped_at_creation = false;
};

// A buffer over memory of the caller's own, which the driver imports, for copies to and from the
// GPU without a buffer of the device's between: what a copy writes into the buffer is in
// `memory` once a wait (or poll) has seen its submission complete, and a copy from it reads what
// `memory` holds when it runs. Its contents are the memory's: nothing clears it. Texture copies
// to and from it need rows of whole texels only (no multiple of 256 bytes), so rows can lie tight.
// The memory stays the caller's and must outlive the buffer and the work that uses it; `owner`,
// when given, is held until the import is given back.
struct HostBufferDescriptor {
  std::string label;
  std::span<std::byte> memory;
  BufferUsage usage = BufferUsage::CopyDst;  // COPY_SRC and COPY_DST only
  std::shared_ptr<const void> owner;
};

struct BufferInitDescriptor {
  std::string label;
  std::span<const std::byte> contents;  // the size is rounded up to a multiple of 4
  BufferUsage usage = BufferUsage::None;
};

enum class TextureFormat : std::uint8_t { Rgba8Unorm, Rgba16Float };

// Bytes per texel: 4 and 8.
std::uint32_t texel_size(TextureFormat f);

enum class TextureUsage : std::uint32_t {
  None = 0,
  CopySrc = 0x01,
  CopyDst = 0x02,
  TextureBinding = 0x04,
  StorageBinding = 0x08,
  RenderAttachment = 0x10,
};
constexpr TextureUsage operator|(TextureUsage a, TextureUsage b) {
  return static_cast<TextureUsage>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr bool has(TextureUsage set, TextureUsage bit) {
  return (static_cast<std::uint32_t>(set) & static_cast<std::uint32_t>(bit)) != 0;
}

struct Extent3D {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint32_t depth_or_array_layers = 1;
};

struct Origin3D {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t z = 0;
};

struct TextureDescriptor {
  std::string label;
  Extent3D size;
  std::uint32_t mip_level_count = 1;
  std::uint32_t sample_count = 1;
  TextureFormat format = TextureFormat::Rgba8Unorm;
  TextureUsage usage = TextureUsage::None;
  // The caller's own promise, beyond WebGPU's: every texel is written before anything reads the
  // texture (a kernel's whole output), so it is not cleared to zeros first, a pass over all of
  // its memory on one thread of a software device. What a texel reads before its first write is
  // then undefined.
  bool written_before_read = false;
};

struct TextureViewDescriptor {
  std::string label;
  std::uint32_t base_mip_level = 0;
  std::uint32_t mip_level_count = 0;  // 0: every level from the base on
};

enum class AddressMode : std::uint8_t { ClampToEdge, Repeat, MirrorRepeat };
enum class FilterMode : std::uint8_t { Nearest, Linear };

struct SamplerDescriptor {
  std::string label;
  AddressMode address_mode_u = AddressMode::ClampToEdge;
  AddressMode address_mode_v = AddressMode::ClampToEdge;
  AddressMode address_mode_w = AddressMode::ClampToEdge;
  FilterMode mag_filter = FilterMode::Nearest;
  FilterMode min_filter = FilterMode::Nearest;
  FilterMode mipmap_filter = FilterMode::Nearest;
  float lod_min_clamp = 0.0f;
  float lod_max_clamp = 32.0f;
  std::uint16_t max_anisotropy = 1;
};

// Layout entries. Only the compute stage exists in this layer.
enum class BufferBindingType : std::uint8_t { Uniform, Storage, ReadOnlyStorage };
enum class SamplerBindingType : std::uint8_t { Filtering, NonFiltering };
enum class TextureSampleType : std::uint8_t { Float, UnfilterableFloat };
enum class StorageTextureAccess : std::uint8_t { WriteOnly };

struct BufferBindingLayout {
  BufferBindingType type = BufferBindingType::Uniform;
  bool has_dynamic_offset = false;  // not supported: a layout asking for it is invalid
  std::uint64_t min_binding_size = 0;
  bool operator==(const BufferBindingLayout&) const = default;
};
struct SamplerBindingLayout {
  SamplerBindingType type = SamplerBindingType::Filtering;
  bool operator==(const SamplerBindingLayout&) const = default;
};
struct TextureBindingLayout {
  TextureSampleType sample_type = TextureSampleType::Float;
  bool operator==(const TextureBindingLayout&) const = default;
};
struct StorageTextureBindingLayout {
  StorageTextureAccess access = StorageTextureAccess::WriteOnly;
  TextureFormat format = TextureFormat::Rgba8Unorm;
  bool operator==(const StorageTextureBindingLayout&) const = default;
};

struct BindGroupLayoutEntry {
  std::uint32_t binding = 0;
  std::variant<BufferBindingLayout, SamplerBindingLayout, TextureBindingLayout,
               StorageTextureBindingLayout>
      type;
  bool operator==(const BindGroupLayoutEntry&) const = default;
};

struct BindGroupLayoutDescriptor {
  std::string label;
  std::vector<BindGroupLayoutEntry> entries;
};

class Buffer;
class Texture;
class TextureView;
class Sampler;
class ShaderModule;
class BindGroupLayout;
class PipelineLayout;
class ComputePipeline;
class BindGroup;
class CommandBuffer;
class CommandEncoder;
class ComputePassEncoder;
class Queue;
class Device;
class Adapter;

// ---------------------------------------------------------------------------------------------
// Handles. A default-constructed handle is null; calls on it do nothing and return defaults.

class Buffer {
 public:
  Buffer() = default;
  explicit operator bool() const { return impl_ != nullptr; }

  std::uint64_t size() const;
  BufferUsage usage() const;
  std::string label() const;
  MapState map_state() const;

  // Asks for [offset, offset + size) to be mapped once the work submitted so far that uses the
  // buffer is done. The callback runs exactly once, inside a later poll or wait of the device
  // (or when the device is dropped): success, an error, or aborted by unmap, destroy or loss.
  // Offset: multiple of 8; size (kWholeSize: the rest of the buffer): multiple of 4.
  void map_async(MapMode mode, std::uint64_t offset, std::uint64_t size, MapCallback callback);
  // A view of a mapped range, inside the range that was mapped.
  std::expected<std::span<std::byte>, std::string> get_mapped_range(
      std::uint64_t offset = 0, std::uint64_t size = kWholeSize) const;
  void unmap();
  // Releases the memory once the GPU no longer uses it; later uses are validation errors.
  void destroy();

 private:
  std::shared_ptr<detail::BufferImpl> impl_;
  friend struct detail::Access;
};

class Texture {
 public:
  Texture() = default;
  explicit operator bool() const { return impl_ != nullptr; }

  Extent3D size() const;
  TextureFormat format() const;
  TextureUsage usage() const;
  std::uint32_t mip_level_count() const;
  TextureView create_view(const TextureViewDescriptor& desc = {}) const;
  void destroy();

 private:
  std::shared_ptr<detail::TextureImpl> impl_;
  friend struct detail::Access;
};

class TextureView {
 public:
  TextureView() = default;
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  std::shared_ptr<detail::TextureViewImpl> impl_;
  friend struct detail::Access;
};

class Sampler {
 public:
  Sampler() = default;
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  std::shared_ptr<detail::SamplerImpl> impl_;
  friend struct detail::Access;
};

class ShaderModule {
 public:
  ShaderModule() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  // Names of the module's compute entry points (empty for an invalid module).
  std::vector<std::string> entry_points() const;

 private:
  std::shared_ptr<const detail::ShaderModuleImpl> impl_;
  friend struct detail::Access;
};

class BindGroupLayout {
 public:
  BindGroupLayout() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  // The entries, sorted by binding (empty for an invalid layout).
  std::vector<BindGroupLayoutEntry> entries() const;

 private:
  std::shared_ptr<const detail::BindGroupLayoutImpl> impl_;
  friend struct detail::Access;
};

class PipelineLayout {
 public:
  PipelineLayout() = default;
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  std::shared_ptr<const detail::PipelineLayoutImpl> impl_;
  friend struct detail::Access;
};

class ComputePipeline {
 public:
  ComputePipeline() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  // The layout of bind group `index`: the explicit one, or the one derived from the shader.
  BindGroupLayout get_bind_group_layout(std::uint32_t index) const;

 private:
  std::shared_ptr<const detail::ComputePipelineImpl> impl_;
  friend struct detail::Access;
};

class BindGroup {
 public:
  BindGroup() = default;
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  std::shared_ptr<const detail::BindGroupImpl> impl_;
  friend struct detail::Access;
};

class CommandBuffer {
 public:
  CommandBuffer() = default;
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  std::shared_ptr<detail::CommandBufferImpl> impl_;
  friend struct detail::Access;
};

struct ShaderModuleDescriptor {
  std::string label;
  std::string code;  // WGSL
};

struct ComputePipelineDescriptor {
  std::string label;
  // A null layout derives one from the entry point: only the bindings it statically uses. On a
  // device whose limits allow it, the pipeline reads read-only arrays of 32-bit scalars (or of
  // four-component vectors of them) that the module only indexes and measures through texel
  // buffers, with the same results. Bind groups of an explicit layout serve every pipeline built
  // on it; those of a derived layout then serve only pipelines that read its bindings the same
  // way.
  PipelineLayout layout;
  ShaderModule module;
  std::string entry_point;  // empty: the module's only entry point
  // Pipeline-overridable constants: the value of each `override` of the module that is to differ
  // from its default, keyed by its @id in decimal or, without one, by its name. Every override
  // the entry point uses without a default needs one; an unknown key, a key given twice or a
  // value its type cannot hold is a validation error. The driver compiles each set of values
  // into a pipeline of its own, code that they switch off left out.
  std::vector<std::pair<std::string, double>> constants;
  bool zero_initialize_workgroup_memory = true;
};

struct PipelineLayoutDescriptor {
  std::string label;
  std::vector<BindGroupLayout> bind_group_layouts;
};

struct BufferBinding {
  Buffer buffer;
  std::uint64_t offset = 0;
  std::uint64_t size = kWholeSize;
};

struct BindGroupEntry {
  std::uint32_t binding = 0;
  std::variant<BufferBinding, Sampler, TextureView> resource;
};

struct BindGroupDescriptor {
  std::string label;
  BindGroupLayout layout;
  std::vector<BindGroupEntry> entries;
};

struct TexelCopyBufferLayout {
  std::uint64_t offset = 0;
  std::uint32_t bytes_per_row = 0;   // encoder copies: a multiple of 256
  std::uint32_t rows_per_image = 0;  // 0: the copy's height
};

struct TexelCopyBufferInfo {
  Buffer buffer;
  TexelCopyBufferLayout layout;
};

struct TexelCopyTextureInfo {
  Texture texture;
  std::uint32_t mip_level = 0;
  Origin3D origin;
};

// Encoder copies of textures need rows of a multiple of this many bytes.
inline constexpr std::uint32_t kCopyBytesPerRowAlignment = 256;

class ComputePassEncoder {
 public:
  ComputePassEncoder() = default;
  ComputePassEncoder(ComputePassEncoder&&) noexcept = default;
  ComputePassEncoder& operator=(ComputePassEncoder&&) noexcept;
  ComputePassEncoder(const ComputePassEncoder&) = delete;
  ComputePassEncoder& operator=(const ComputePassEncoder&) = delete;
  ~ComputePassEncoder();  // ends the pass when end() was not called

  void set_pipeline(const ComputePipeline& pipeline);
  void set_bind_group(std::uint32_t index, const BindGroup& group);
  void dispatch_workgroups(std::uint32_t x, std::uint32_t y = 1, std::uint32_t z = 1);
  void end();

 private:
  std::shared_ptr<detail::EncoderImpl> impl_;
  friend struct detail::Access;
};

// Records commands; problems are collected and reported by finish().
class CommandEncoder {
 public:
  CommandEncoder() = default;
  explicit operator bool() const { return impl_ != nullptr; }

  ComputePassEncoder begin_compute_pass(std::string_view label = {});
  void copy_buffer_to_buffer(const Buffer& src, std::uint64_t src_offset, const Buffer& dst,
                             std::uint64_t dst_offset, std::uint64_t size);
  void clear_buffer(const Buffer& buffer, std::uint64_t offset = 0,
                    std::uint64_t size = kWholeSize);
  void copy_buffer_to_texture(const TexelCopyBufferInfo& src, const TexelCopyTextureInfo& dst,
                              Extent3D size);
  void copy_texture_to_buffer(const TexelCopyTextureInfo& src, const TexelCopyBufferInfo& dst,
                              Extent3D size);
  CommandBuffer finish();

 private:
  std::shared_ptr<detail::EncoderImpl> impl_;
  friend struct detail::Access;
};

// Staging memory of one queue write, handed out by Queue::write_buffer_with. Fill it (from any
// number of threads, in disjoint parts) and release it; the write then takes effect at the next
// submission, ahead of that submission's command buffers.
class QueueWriteView {
 public:
  QueueWriteView() = default;
  QueueWriteView(QueueWriteView&&) noexcept;
  QueueWriteView& operator=(QueueWriteView&&) noexcept;
  QueueWriteView(const QueueWriteView&) = delete;
  QueueWriteView& operator=(const QueueWriteView&) = delete;
  ~QueueWriteView();  // releases

  std::span<std::byte> data() const;
  void release();

 private:
  std::unique_ptr<detail::WriteViewImpl> impl_;
  friend struct detail::Access;
};

class Queue {
 public:
  Queue() = default;
  explicit operator bool() const { return owner_ != nullptr; }

  // Submits in order; returns the index of this submission (the last index when nothing ran).
  SubmissionIndex submit(std::span<const CommandBuffer> buffers) const;
  SubmissionIndex submit(std::initializer_list<CommandBuffer> buffers) const;
  // Offset and size: multiples of 4. Goes through staging memory; a refusal is an
  // out-of-memory error.
  void write_buffer(const Buffer& buffer, std::uint64_t offset,
                    std::span<const std::byte> data) const;
  // Staging memory for a write of `size` bytes, or nothing when the write is invalid (a
  // validation error) or no staging memory is to be had.
  std::optional<QueueWriteView> write_buffer_with(const Buffer& buffer, std::uint64_t offset,
                                                  std::uint64_t size) const;
  // Rows may be tight (bytes_per_row needs no 256 alignment here).
  void write_texture(const TexelCopyTextureInfo& dst, std::span<const std::byte> data,
                     const TexelCopyBufferLayout& layout, Extent3D size) const;
  // A texture write from bytes the caller lends until it has run: where the device imports host
  // memory the GPU reads them in place, no copy into staging memory made; else they are copied at
  // once, as above. Lent bytes stay unchanged and alive until a wait (or poll) has seen the
  // submission that carries the write complete; `owner`, when given, is held until then.
  void write_texture_lent(const TexelCopyTextureInfo& dst, std::span<const std::byte> data,
                          const TexelCopyBufferLayout& layout, Extent3D size,
                          std::shared_ptr<const void> owner = {}) const;
  // Staging memory of `size` bytes for the tight rows of a later texture write, to be filled
  // where the caller holds none of its own locks: no submission sees it until the
  // write_texture below queues it, and releasing it unqueued only frees it. Nothing when the
  // device is lost or no staging memory is to be had (an out-of-memory error).
  std::optional<QueueWriteView> stage_texture_rows(std::uint64_t size) const;
  // Queues rows staged by stage_texture_rows (size.width texels a row) as a write at `dst`, to
  // take effect at the next submission as write_texture's do. The view is spent either way.
  void write_texture(const TexelCopyTextureInfo& dst, QueueWriteView&& staged,
                     Extent3D size) const;

 private:
  std::shared_ptr<detail::DeviceOwner> owner_;
  friend struct detail::Access;
};

// Pipelines that several threads make at once, handed out in the order they were asked for
// (Device::create_compute_pipelines).
class PipelineBatch {
 public:
  PipelineBatch() = default;
  PipelineBatch(PipelineBatch&&) noexcept = default;
  PipelineBatch& operator=(PipelineBatch&&) noexcept;
  // Waits for the pipelines being made; those not taken yet are dropped.
  ~PipelineBatch();

  // How many pipelines the batch holds, taken or not.
  std::size_t size() const;
  // The next pipeline in the order of the descriptors, the same pipeline create_compute_pipeline
  // makes from its descriptor. The errors made in making it reach the calling thread's scopes (or
  // the uncaptured handler) now, in the order create_compute_pipeline gives them; after a loss
  // of the device the pipeline is made again here, as create_compute_pipeline makes it then.
  // `took`, when given, receives how long the making took. Null once every pipeline is taken.
  ComputePipeline next(std::chrono::nanoseconds* took = nullptr);

 private:
  std::shared_ptr<detail::PipelineBatchImpl> impl_;
  friend struct detail::Access;
};

class Device {
 public:
  Device() = default;
  explicit operator bool() const { return owner_ != nullptr; }

  std::string label() const;
  Limits limits() const;
  AdapterInfo adapter_info() const;
  Queue queue() const;

  Buffer create_buffer(const BufferDescriptor& desc) const;
  Buffer create_buffer_init(const BufferInitDescriptor& desc) const;
  // Whether buffers on host memory and lent texture writes use the caller's memory in place.
  bool imports_host_memory() const;
  // Whether large buffers and textures made now take large blocks of the program's
  // (base/large_blocks) as their memory: the pages of large buffers freed before, already
  // mapped, where there are any.
  bool imports_large_blocks() const;
  // A buffer over the caller's memory; a null handle where the device does not import host
  // memory or refuses this memory (the caller then copies through a buffer of the device's own).
  Buffer create_buffer_on_host(const HostBufferDescriptor& desc) const;
  Texture create_texture(const TextureDescriptor& desc) const;
  Sampler create_sampler(const SamplerDescriptor& desc = {}) const;
  ShaderModule create_shader_module(const ShaderModuleDescriptor& desc) const;
  BindGroupLayout create_bind_group_layout(const BindGroupLayoutDescriptor& desc) const;
  PipelineLayout create_pipeline_layout(const PipelineLayoutDescriptor& desc) const;
  ComputePipeline create_compute_pipeline(const ComputePipelineDescriptor& desc) const;
  // Starts making the pipelines of `descs` on as many threads as the process has processors to
  // run on (the one taking them among them, while it waits in PipelineBatch::next): translating
  // and compiling a module's entry points and the driver's pipeline builds take most of a
  // device's start, and one thread would make them one after another.
  PipelineBatch create_compute_pipelines(std::vector<ComputePipelineDescriptor> descs) const;
  BindGroup create_bind_group(const BindGroupDescriptor& desc) const;
  CommandEncoder create_command_encoder(std::string_view label = {}) const;

  // Error scopes belong to the calling thread.
  void push_error_scope(ErrorKind filter) const;
  // The first error the scope caught, if any. Popping with no scope on this thread gives a
  // validation error describing that.
  std::optional<Error> pop_error_scope() const;
  void on_uncaptured_error(UncapturedErrorCallback callback) const;
  // Called once, on loss ("Unknown") or destroy ("Destroyed"); at once when already lost.
  void set_device_lost_callback(DeviceLostCallback callback) const;

  // Completes finished work and runs due callbacks without blocking.
  PollResult poll() const;
  // Waits for the given submission (default: everything submitted so far), up to the timeout.
  PollResult wait(std::optional<SubmissionIndex> index = std::nullopt,
                  std::optional<std::chrono::nanoseconds> timeout = std::nullopt) const;

  // Loses the device on purpose ("Destroyed"); pending maps are aborted.
  void destroy() const;

 private:
  std::shared_ptr<detail::DeviceOwner> owner_;
  friend struct detail::Access;
};

struct DeviceDescriptor {
  std::string label;
  // Each limit is checked against the adapter's; a request beyond it is refused.
  Limits required_limits;
};

class Adapter {
 public:
  Adapter() = default;
  explicit operator bool() const { return impl_ != nullptr; }

  AdapterInfo info() const;
  Limits limits() const;
  // The device and its queue, or the reason the request was refused.
  std::expected<Device, std::string> request_device(const DeviceDescriptor& desc) const;

 private:
  std::shared_ptr<const detail::AdapterImpl> impl_;
  friend struct detail::Access;
};

struct InstanceDescriptor {
  Backends backends = kSupportedBackends;
  InstanceFlags flags;
  BackendOptions options;
};

struct RequestAdapterOptions {
  PowerPreference power_preference = PowerPreference::None;
  // Only a CPU adapter is returned. Without it a CPU adapter is still eligible, ranked last.
  bool force_fallback_adapter = false;
};

class Instance {
 public:
  Instance() = default;
  explicit operator bool() const { return impl_ != nullptr; }

  // Never fails: without a working Vulkan loader the instance simply finds no adapters.
  static Instance create(const InstanceDescriptor& desc = {});

  Backends backends() const;
  // Every adapter of `backends` (intersected with the instance's), in the system's order.
  std::vector<Adapter> enumerate_adapters(Backends backends) const;
  std::expected<Adapter, std::string> request_adapter(const RequestAdapterOptions& options) const;

 private:
  std::shared_ptr<detail::InstanceImpl> impl_;
  friend struct detail::Access;
};

// Sets the shader compiler up now: the first compile of a process builds the compiler's
// built-in declarations for every shader stage (most of that compile's time), later ones share
// them. A thread with nothing else to do calls it while another opens the device, so that the
// first pipeline does not wait for them. Once a process; a later call returns at once.
void prepare_shader_compiler();

}  // namespace platform_gpu
