// Inside the GPU compute layer: the objects behind the public handles and the Vulkan state they
// own. Only the layer's own .cpp files include this header; it is the one place where Vulkan's
// header meets the layer's types.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "platform/gpu/gpu.h"
#include "platform/gpu/testing.h"
#include "platform/gpu/wgsl.h"

namespace platform_gpu::detail {

std::string_view vk_result_name(VkResult r);

// A Vulkan structure with its type set and every other member zero.
template <class T>
T vk_struct(VkStructureType type) {
  T v{};
  v.sType = type;
  return v;
}

// Reaches the private parts of the public handles.
struct Access {
  template <class H>
  static auto& impl(H& h) {
    return h.impl_;
  }
  template <class H>
  static const auto& impl(const H& h) {
    return h.impl_;
  }
  template <class H>
  static auto& owner(H& h) {
    return h.owner_;
  }
  template <class H>
  static const auto& owner(const H& h) {
    return h.owner_;
  }
  template <class H, class P>
  static H make(P p) {
    H h;
    h.impl_ = std::move(p);
    return h;
  }
  template <class H>
  static H make_owned(std::shared_ptr<DeviceOwner> o) {
    H h;
    h.owner_ = std::move(o);
    return h;
  }
};

// ---------------------------------------------------------------------------------------------

struct InstanceImpl {
  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  std::uint32_t api_version = VK_API_VERSION_1_2;
  Backends backends;
  InstanceFlags flags;
  BackendOptions options;
  std::string unavailable;  // why Vulkan offers nothing, when it does not
  ~InstanceImpl();
};

struct AdapterImpl {
  std::shared_ptr<InstanceImpl> instance;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  AdapterInfo info;
  Limits limits;
  std::uint32_t api_version = 0;
  std::uint32_t queue_family = 0;
  bool robust_image_access = false;        // feature available
  bool zero_initialize_workgroup = false;  // feature available
  bool image_robustness_ext = false;       // needs VK_EXT_image_robustness (before 1.3)
  bool zero_initialize_ext = false;        // needs VK_KHR_zero_initialize_workgroup_memory
  bool rgba16f_storage = false;
  // Uniform texel buffers of R32_UINT texels (and of R32G32B32A32_UINT ones, for arrays of
  // four-component vectors), and the limits that bound their use.
  bool r32_texel_buffers = false;
  bool rgba32_texel_buffers = false;
  std::uint64_t max_texel_buffer_elements = 0;
  std::uint64_t min_texel_buffer_offset_alignment = 0;
  std::uint32_t max_sampled_images_per_stage = 0;  // texel buffers count among them
  std::array<std::uint8_t, VK_UUID_SIZE> cache_uuid{};
  std::uint32_t driver_version = 0;
  // VK_EXT_external_memory_host, and the alignment of imported pointers and sizes.
  bool host_import = false;
  std::uint64_t host_import_alignment = 0;
};

// One host-visible buffer from which queue writes are copied; or a buffer over imported host
// memory of the caller's (`mapped` its first byte), whose `keep` goes once the memory is freed.
struct StagingChunk {
  DeviceCore* core = nullptr;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::byte* mapped = nullptr;
  std::uint64_t size = 0;
  std::uint64_t used = 0;  // guarded by the queue mutex
  bool coherent = true;
  std::shared_ptr<const void> keep;
  ~StagingChunk();
};

struct PendingMap;

struct BufferImpl {
  std::shared_ptr<DeviceCore> core;
  bool valid = false;
  std::string label;
  std::uint64_t size = 0;
  BufferUsage usage = BufferUsage::None;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize memory_size = 0;     // of `memory`, which may be larger than the buffer
  std::uint32_t memory_type = 0;
  void* memory_block = nullptr;     // the large block `memory` imports, if it imports one
  std::byte* mapped = nullptr;  // persistent host pointer of host-visible memory
  bool coherent = true;
  // A buffer on the caller's memory: `buffer` is the import's, which starts `base` bytes before
  // this buffer's first byte (imports are aligned); every offset into `buffer` adds it.
  std::shared_ptr<StagingChunk> host;
  std::uint64_t base = 0;
  std::atomic<bool> destroyed{false};
  std::atomic<SubmissionIndex> last_use{0};
  // Reads as zeros while its memory is not cleared yet: the first use that does not write it
  // whole clears it first (see FirstBufferUse). Guarded by the device's queue mutex, under which
  // uses are ordered as they run.
  bool unwritten = false;

  std::mutex mutex;  // guards the mapping state below
  MapState state = MapState::Unmapped;
  MapMode map_mode = MapMode::Read;
  std::uint64_t map_offset = 0;
  std::uint64_t map_size = 0;
  bool mapped_at_creation = false;
  std::unique_ptr<WriteViewImpl> creation_view;  // staged contents of a mapping at creation
  std::shared_ptr<PendingMap> pending;

  std::string describe() const;
  ~BufferImpl();
};

struct TextureImpl {
  std::shared_ptr<DeviceCore> core;
  bool valid = false;
  std::string label;
  TextureDescriptor desc;
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize memory_size = 0;  // of `memory`, which may be larger than the image needs
  std::uint32_t memory_type = 0;
  void* memory_block = nullptr;  // the large block `memory` imports, if it imports one
  std::atomic<bool> destroyed{false};
  std::atomic<SubmissionIndex> last_use{0};
  std::string describe() const;
  ~TextureImpl();
};

struct TextureViewImpl {
  std::shared_ptr<TextureImpl> texture;
  bool valid = false;
  std::string label;
  VkImageView view = VK_NULL_HANDLE;
  std::uint32_t base_mip = 0;
  std::uint32_t mip_count = 1;
  ~TextureViewImpl();
};

struct SamplerImpl {
  std::shared_ptr<DeviceCore> core;
  bool valid = false;
  std::string label;
  VkSampler sampler = VK_NULL_HANDLE;
  ~SamplerImpl();
};

// A parsed WGSL source as the process-wide cache keeps it.
struct ParsedSource {
  std::string text;
  std::optional<wgsl::Module> module;
  std::optional<wgsl::Diagnostic> error;
};

struct ShaderModuleImpl {
  std::shared_ptr<DeviceCore> core;
  bool valid = false;
  std::string label;
  std::shared_ptr<const ParsedSource> wgsl;  // WGSL modules
  std::string glsl;                          // test-only GLSL modules
  std::optional<wgsl::EntryPoint> glsl_entry;
  const wgsl::EntryPoint* find(std::string_view entry) const;
  std::vector<std::string> entry_names() const;
};

struct BindGroupLayoutImpl {
  std::shared_ptr<DeviceCore> core;
  bool valid = false;
  std::string label;
  std::vector<BindGroupLayoutEntry> entries;  // sorted by binding
  // Read-only storage bindings backed by uniform texel buffers (see texel_bindings in
  // shader.cpp), sorted. Only layouts derived from a shader have any.
  std::vector<std::uint32_t> texel;
  // Those of `texel` whose elements are four-component vectors (128-bit texels), sorted.
  std::vector<std::uint32_t> wide;
  bool is_texel(std::uint32_t binding) const;
  bool is_wide(std::uint32_t binding) const;
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  const BindGroupLayoutEntry* find(std::uint32_t binding) const;
  ~BindGroupLayoutImpl();
};

struct PipelineLayoutImpl {
  std::shared_ptr<DeviceCore> core;
  bool valid = false;
  std::string label;
  std::vector<std::shared_ptr<const BindGroupLayoutImpl>> groups;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  ~PipelineLayoutImpl();
};

// A buffer binding whose layout leaves the size open while the shader needs a minimum.
struct MinSizeCheck {
  std::uint32_t group = 0;
  std::uint32_t binding = 0;
  std::uint64_t min_size = 0;
};

struct ComputePipelineImpl {
  std::shared_ptr<DeviceCore> core;
  bool valid = false;
  std::string label;
  std::shared_ptr<const PipelineLayoutImpl> layout;
  // With an explicit layout whose read-only scalar arrays the shader reads through texel
  // buffers: the layout the pipeline is built with, its groups the caller's groups with those
  // bindings as texel buffers (null when there are none). Bind groups of the caller's layouts
  // make a matching descriptor set on first use (BindGroupImpl::set_for).
  std::shared_ptr<const PipelineLayoutImpl> texel_layout;
  VkPipelineLayout vk_layout() const;
  VkPipeline pipeline = VK_NULL_HANDLE;
  std::vector<MinSizeCheck> min_sizes;
  ~ComputePipelineImpl();
};

// A descriptor of a bind group as written: the binding, the type its layout gives it and the
// resource.
struct Written {
  std::uint32_t binding = 0;
  VkDescriptorType type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  VkDescriptorBufferInfo buffer{};
  VkDescriptorImageInfo image{};
};

struct BoundBuffer {
  std::uint32_t binding = 0;
  std::shared_ptr<BufferImpl> buffer;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

struct BindGroupImpl {
  std::shared_ptr<DeviceCore> core;
  bool valid = false;
  std::string label;
  std::shared_ptr<const BindGroupLayoutImpl> layout;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
  std::vector<VkBufferView> texel_views;  // one per texel binding
  std::vector<Written> written;
  std::vector<BoundBuffer> buffers;
  std::vector<std::shared_ptr<TextureViewImpl>> views;
  std::vector<std::shared_ptr<SamplerImpl>> samplers;
  // Sets for pipelines that read some of the bindings through texel buffers, made on first use.
  struct TexelSet {
    std::vector<std::uint32_t> texel;
    std::vector<std::uint32_t> wide;
    std::shared_ptr<const BindGroupLayoutImpl> layout;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    std::vector<VkBufferView> views;
  };
  mutable std::mutex texel_mutex;
  mutable std::vector<TexelSet> texel_sets;
  // The set to bind for a pipeline whose group layout is `variant` (this group's layout, or a
  // copy of it with other bindings as texel buffers; null: this group's own). Nothing when it
  // cannot be made (the error is reported).
  std::optional<VkDescriptorSet> set_for(const std::shared_ptr<const BindGroupLayoutImpl>& variant) const;
  ~BindGroupImpl();
};

// ---------------------------------------------------------------------------------------------
// Recorded commands, turned into Vulkan commands at submission.

struct CopyBufferCmd {
  std::shared_ptr<BufferImpl> src;
  std::uint64_t src_offset = 0;
  std::shared_ptr<BufferImpl> dst;
  std::uint64_t dst_offset = 0;
  std::uint64_t size = 0;
};

struct ClearBufferCmd {
  std::shared_ptr<BufferImpl> buffer;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

struct TextureCopyCmd {
  bool to_texture = false;
  std::shared_ptr<BufferImpl> buffer;
  TexelCopyBufferLayout layout;
  std::shared_ptr<TextureImpl> texture;
  std::uint32_t mip = 0;
  Origin3D origin;
  Extent3D size;
};

struct DispatchCmd {
  std::shared_ptr<const ComputePipelineImpl> pipeline;
  std::vector<std::shared_ptr<const BindGroupImpl>> groups;
  std::vector<VkDescriptorSet> sets;  // per group: the set the pipeline reads
  std::uint32_t x = 0, y = 0, z = 0;
};

using Command = std::variant<CopyBufferCmd, ClearBufferCmd, TextureCopyCmd, DispatchCmd>;

struct EncoderImpl {
  std::shared_ptr<DeviceCore> core;
  std::string label;
  std::mutex mutex;
  std::vector<Command> commands;
  std::string error;  // the first problem met while recording
  bool finished = false;
  bool pass_open = false;
  // State of the open compute pass.
  std::string pass_label;  // names the pass in its errors
  std::shared_ptr<const ComputePipelineImpl> pass_pipeline;
  std::vector<std::shared_ptr<const BindGroupImpl>> pass_groups;
  void fail(std::string message);
};

struct CommandBufferImpl {
  std::shared_ptr<DeviceCore> core;
  bool valid = false;
  std::string label;
  std::string error;
  std::vector<Command> commands;
  std::atomic<bool> submitted{false};
};

struct WriteViewImpl {
  std::shared_ptr<DeviceCore> core;
  std::shared_ptr<StagingChunk> chunk;
  std::uint64_t chunk_offset = 0;
  std::uint64_t size = 0;
  std::shared_ptr<BufferImpl> dst;
  std::uint64_t dst_offset = 0;
  bool released = false;
  std::span<std::byte> data() const;
  void release();
  ~WriteViewImpl();
};

// ---------------------------------------------------------------------------------------------
// Queue-side work waiting for the next submission.

struct PendingBufferWrite {
  std::shared_ptr<StagingChunk> chunk;
  std::uint64_t chunk_offset = 0;
  std::shared_ptr<BufferImpl> dst;
  std::uint64_t dst_offset = 0;
  std::uint64_t size = 0;
};

struct PendingTextureWrite {
  std::shared_ptr<StagingChunk> chunk;
  std::uint64_t chunk_offset = 0;
  std::uint32_t row_texels = 0;  // texels from one row's start to the next; 0: tight rows
  std::shared_ptr<TextureImpl> dst;
  std::uint32_t mip = 0;
  Origin3D origin;
  Extent3D size;
};

struct PendingTextureInit {
  std::shared_ptr<TextureImpl> texture;
};

using PendingOp = std::variant<PendingBufferWrite, PendingTextureWrite, PendingTextureInit>;

struct CommandPool {
  VkCommandPool pool = VK_NULL_HANDLE;
  std::vector<VkCommandBuffer> buffers;
};

// How a submission's commands first meet a buffer: written whole, written in rows (a texture's
// copy: `rows` rows of `row` bytes, `pitch` apart, from `offset`; what lies between and around
// them is not written), or anything else (read, or written in part).
struct FirstBufferUse {
  enum class Kind : std::uint8_t { Whole, Rows, Other };
  std::shared_ptr<BufferImpl> buffer;
  Kind kind = Kind::Other;
  std::uint64_t offset = 0, pitch = 0, row = 0, rows = 0;
};

// What one submission uses: kept alive until it completes, and stamped with its index.
struct Usage {
  std::vector<std::shared_ptr<const void>> keep;
  std::vector<BufferImpl*> buffers;
  std::vector<TextureImpl*> textures;
  std::unordered_set<const void*> seen;
  // In the order the commands run, one per buffer.
  std::vector<FirstBufferUse> first_uses;
  std::unordered_set<const BufferImpl*> met;
  void add(std::shared_ptr<const void> p);
  void buffer(const std::shared_ptr<BufferImpl>& b);
  void texture(const std::shared_ptr<TextureImpl>& t);
  // Notes the use unless the buffer was met before.
  void first_use(FirstBufferUse use);
};

struct Submission {
  SubmissionIndex index = 0;
  CommandPool pool;
  std::vector<std::shared_ptr<const void>> keep;
};

struct PendingMap {
  std::shared_ptr<BufferImpl> buffer;
  MapMode mode = MapMode::Read;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  MapCallback callback;
  SubmissionIndex required = 0;
  // Set (under the buffer's mutex) when the request ends before it resolves.
  std::optional<std::pair<MapAsyncStatus, std::string>> ended;
  std::atomic<bool> ended_flag{false};
};

// A callback that is due: run at the next poll or wait, outside every lock.
struct DueCallback {
  MapCallback callback;
  MapAsyncStatus status = MapAsyncStatus::Success;
  std::string message;
};

struct ErrorScope {
  ErrorKind filter = ErrorKind::Validation;
  std::optional<Error> caught;
};

// The processors this process may run on (at least 1).
std::size_t usable_processors();

// What making one pipeline of a batch reported, in order: an error, or the driver's word that
// the device is lost. Played back on the thread that takes the pipeline, so that its errors find
// that thread's scopes and come in the order one thread making the pipelines would give them.
struct HeldReport {
  bool lost = false;  // VK_ERROR_DEVICE_LOST; `message` is the loss's
  ErrorKind kind = ErrorKind::Validation;
  std::string message;
};

// While set on a thread, the reports of `core` made on it are held here instead.
struct HeldReports {
  const DeviceCore* core = nullptr;
  std::vector<HeldReport> reports;
};
extern thread_local HeldReports* held_reports;

// The device itself. Every object made on it holds a reference, so the Vulkan device outlives
// them all; the public Device and Queue handles hold the DeviceOwner instead.
struct DeviceCore : std::enable_shared_from_this<DeviceCore> {
  // The size and memory type of a buffer's or texture's memory, and the program's large block
  // (base/large_blocks) it imports, which goes back only once the memory is freed.
  struct Allocation {
    VkDeviceSize size = 0;
    std::uint32_t type = 0;
    void* block = nullptr;
  };
  std::shared_ptr<const AdapterImpl> adapter;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t queue_family = 0;
  std::string label;
  Limits limits;
  VkPhysicalDeviceMemoryProperties memory_properties{};
  VkSemaphore timeline = VK_NULL_HANDLE;
  VkPipelineCache pipeline_cache = VK_NULL_HANDLE;
  bool zero_initialize_workgroup = false;
  // Read-only storage arrays of 32-bit scalars are read through uniform texel buffers (much
  // faster than storage reads on a software renderer). Decided once per device: on only when
  // every storage binding the device's limits allow also fits a texel buffer view (element
  // count and offset alignment), so no bind group ever needs another path than its layout's.
  bool texel_reads = false;
  // Arrays of four-component 32-bit vectors too, as 128-bit texels (when the format allows).
  bool wide_texel_reads = false;
  std::atomic<bool> closed{false};  // every public handle is gone

  // Queue: submission order, pending queue-side work, staging memory.
  std::mutex queue_mutex;
  std::atomic<SubmissionIndex> last_submitted{0};
  std::vector<PendingOp> pending;
  std::shared_ptr<StagingChunk> staging_current;
  std::vector<std::shared_ptr<StagingChunk>> staging_spare;
  std::vector<std::shared_ptr<StagingChunk>> staging_large;  // one large write each

  // The memory of destroyed buffers and textures, kept for later ones that need at least half of
  // it: a batch makes its photo-sized resources again for every photo size it meets, and fresh
  // memory costs a page fault per page (and its zeroing) on first touch. A large allocation that
  // finds none that fits gives them all back to the driver first, so that kept memory is never
  // held beside freshly taken large memory; a small one leaves them for the large ones after it.
  struct SpareMemory {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    Allocation held;
  };
  std::mutex spare_mutex;
  std::vector<SpareMemory> spare_memory;  // oldest first
  std::uint64_t spare_bytes = 0;
  std::atomic<std::uint64_t> memory_reuses{0};
  std::atomic<std::uint64_t> clears_skipped{0};  // new textures a queue write covered whole
  std::atomic<std::uint64_t> buffer_clears_skipped{0};  // buffers whose first use wrote them whole

  // Work in flight and mappings.
  std::mutex track_mutex;
  std::deque<Submission> in_flight;
  std::vector<std::shared_ptr<PendingMap>> maps;
  std::vector<DueCallback> due;
  bool hardware_lost = false;  // the driver itself reported the loss

  // Recycled command pools.
  std::mutex pool_mutex;
  std::vector<CommandPool> free_pools;

  // Errors and loss.
  std::mutex error_mutex;
  std::unordered_map<std::thread::id, std::vector<ErrorScope>> scopes;
  UncapturedErrorCallback uncaptured;
  DeviceLostCallback lost_callback;
  std::atomic<bool> lost{false};
  DeviceLostReason lost_reason = DeviceLostReason::Unknown;
  std::string lost_message;

  // Imported host memory: the driver's entry point, and whether imports are made (a test hook
  // turns them off).
  PFN_vkGetMemoryHostPointerPropertiesEXT host_pointer_properties = nullptr;
  std::uint64_t host_alignment = 0;
  bool host_import_possible = false;
  std::atomic<bool> host_imports{false};
  std::atomic<std::uint64_t> host_imports_made{0};
  // Large host-visible memory of buffers and textures made as importable (see allocate) is the
  // program's own large blocks, imported; a test hook turns it off.
  std::atomic<bool> block_imports{false};
  std::atomic<std::uint64_t> block_imports_made{0};

  // Test hooks.
  std::array<std::atomic<std::uint32_t>, 5> faults{};
  std::atomic<bool> force_staged{false};

  ~DeviceCore();

  bool take_fault(testing::Fault f);

  // Errors: to the calling thread's innermost matching scope, else the uncaptured handler.
  // Dropped once the device is lost.
  void report(ErrorKind kind, std::string message);
  void validation(std::string message) { report(ErrorKind::Validation, std::move(message)); }
  // Turns a failed Vulkan call into the layer's error or loss. Returns true on success.
  bool check(VkResult r, std::string_view what);
  void lose(DeviceLostReason reason, std::string message);
  // The loss the driver reported (check's VK_ERROR_DEVICE_LOST).
  void lose_in_driver(std::string message);
  // Plays back what a held thread reported.
  void play_back(std::vector<HeldReport> reports);

  // Memory.
  std::optional<std::uint32_t> memory_type(std::uint32_t type_bits, VkMemoryPropertyFlags want,
                                           VkMemoryPropertyFlags avoid = 0) const;
  // A buffer's or texture's memory (`spare`: also the size and type of what it got, and it may
  // get the memory of a destroyed one of about the same size); staging passes null. A resource
  // made `importable` (with the host-allocation handle type, see importable_size) may get a
  // large block of the program's, imported.
  VkResult allocate(const VkMemoryRequirements& req, VkMemoryPropertyFlags want,
                    VkMemoryPropertyFlags fallback, VkDeviceMemory* memory,
                    VkMemoryPropertyFlags* flags, Allocation* spare = nullptr,
                    bool importable = false);
  // Whether a resource of about `bytes` is made importable, so that its memory can be a large
  // block of the program's.
  bool importable_size(std::uint64_t bytes) const;
  // Takes back the (unmapped) memory of a destroyed buffer or texture.
  void release_memory(VkDeviceMemory memory, const Allocation& held);
  // Frees memory for good, and then the block it imports.
  void free_memory(VkDeviceMemory memory, const Allocation& held);
  // Memory over a large block of the program's for `req` (of memory type `type`): the block's
  // pages are those of freed large buffers where there are any, not fresh. False, with nothing
  // held, where the block or its import is refused.
  bool import_block(const VkMemoryRequirements& req, std::uint32_t type, VkDeviceMemory* memory,
                    Allocation* held);

  // Staging: a region of `size` bytes (16-byte aligned). Caller holds queue_mutex.
  std::shared_ptr<StagingChunk> staging_locked(std::uint64_t size, std::uint64_t* offset);
  std::shared_ptr<StagingChunk> large_staging_locked(std::uint64_t size);
  // A buffer of `usage` over imported host memory holding [data, data + size), the import widened
  // to whole alignment units (within the pages that hold those bytes); `*offset` is where `data`
  // lies in it. Null when imports are off or the driver refuses these bytes.
  std::shared_ptr<StagingChunk> import_host(const std::byte* data, std::uint64_t size,
                                            VkBufferUsageFlags usage, std::uint64_t* offset);
  // A view for a write into `dst`, or nothing when no staging memory is to be had.
  std::unique_ptr<WriteViewImpl> acquire_write(const std::shared_ptr<BufferImpl>& dst,
                                               std::uint64_t dst_offset, std::uint64_t size);
  void enqueue(PendingOp op);

  // Submission of checked command buffers.
  SubmissionIndex submit(const std::vector<std::shared_ptr<CommandBufferImpl>>& buffers);
  // Submits the pending queue work on its own when there is any.
  void flush_pending();

  // Completion.
  SubmissionIndex completed_index(bool* device_lost);
  void retire(SubmissionIndex completed);
  void run_due();
  PollResult poll_or_wait(bool wait, std::optional<SubmissionIndex> index,
                          std::optional<std::chrono::nanoseconds> timeout);
  void add_map(std::shared_ptr<PendingMap> map);
  void add_due(MapCallback callback, MapAsyncStatus status, std::string message);
  // Ends every pending mapping (loss, destroy, drop).
  void abort_maps(std::string_view why);

  // Pools.
  std::optional<CommandPool> take_pool();
  void give_pool(CommandPool pool);

  // Called when the last public handle goes: waits for the GPU and settles every callback.
  void shut_down();
};

struct DeviceOwner {
  std::shared_ptr<DeviceCore> core;
  ~DeviceOwner();
};

// Allocates a set of `set_layout` in a pool of its own and writes the group's descriptors into
// it, the bindings in `texel` (sorted) as R32_UINT texel buffer views, those also in `wide` as
// R32G32B32A32_UINT ones (added to `views`). Reports and returns false when Vulkan refuses.
bool write_group_set(DeviceCore& core, const BindGroupImpl& g, VkDescriptorSetLayout set_layout,
                     const std::vector<std::uint32_t>& texel,
                     const std::vector<std::uint32_t>& wide, VkDescriptorPool* pool,
                     VkDescriptorSet* set, std::vector<VkBufferView>* views,
                     std::string_view label);

// Records `commands` into `cb` (already begun), noting what they use.
void record_commands(VkCommandBuffer cb, const std::vector<Command>& commands, Usage& usage);
// Records the queue's pending writes and initialisations; counts the clears left out. The caller
// holds the queue mutex.
void record_pending(VkCommandBuffer cb, const std::vector<PendingOp>& ops, Usage& usage,
                    DeviceCore& core);
// Whether a buffer the commands meet still needs its zeros; then records them, before the commands
// run (the caller holds the queue mutex): whole, or around the rows a texture copy writes.
bool zeros_needed(const Usage& usage);
void record_first_use_zeros(VkCommandBuffer cb, const Usage& usage, DeviceCore& core);
// Makes every earlier write visible to every later access (and to the host after completion).
void full_barrier(VkCommandBuffer cb);
void host_barrier(VkCommandBuffer cb);

// Why a command buffer cannot be submitted now (a destroyed or mapped resource), if it cannot.
std::optional<std::string> submit_problem(const CommandBufferImpl& cb);

// The problem with a texel copy between `texture` and a buffer of `buffer_size` bytes, if any.
// Encoder copies need 256-byte rows; queue writes do not.
std::optional<std::string> texel_copy_problem(const TextureImpl& texture, std::uint32_t mip,
                                              const Origin3D& origin, const Extent3D& size,
                                              const TexelCopyBufferLayout& layout,
                                              std::uint64_t buffer_size, bool encoder);
Extent3D mip_size(const TextureDescriptor& desc, std::uint32_t mip);

// The texel buffer limit set by testing::limit_texel_buffers (0: none).
std::uint64_t texel_buffer_limit_override();

// Limits of an adapter, read from Vulkan.
Limits read_limits(VkPhysicalDevice physical, std::uint32_t api_version);

// Process-wide data kept for Vulkan pipeline caches, by device identity.
std::vector<std::uint8_t> pipeline_cache_seed(const AdapterImpl& adapter);
void pipeline_cache_store(const AdapterImpl& adapter, std::vector<std::uint8_t> data);

}  // namespace platform_gpu::detail
