// The render context of the Sandrel GPU: one device for the process, its pooled storage buffers,
// uploads and readbacks, command batches with named kernels, and the per-thread GPU state that
// lets every operation fail softly (the thread's first error is kept, later GPU work of that
// thread does nothing, and the render entry reads the error at the end).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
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

#include "platform/gpu/gpu.h"

namespace sandrel_gpu::ctx {

namespace gpu = platform_gpu;

inline constexpr std::string_view kTarget = "sandrel_gpu::ctx";
inline constexpr gpu::BufferUsage kStorageUsage =
    gpu::BufferUsage::Storage | gpu::BufferUsage::CopySrc | gpu::BufferUsage::CopyDst;
inline constexpr std::uint64_t kPoolBudget = 268'435'456;
inline constexpr std::uint64_t kMiB = 1'048'576;

// One device buffer as the pool holds it.
struct TrackedBuffer {
  gpu::Buffer handle;
  std::uint64_t size = 0;
  std::uint32_t usage = static_cast<std::uint32_t>(kStorageUsage);
};

// A storage buffer lent out by the context; dropping it hands the buffer back.
class DeviceBuffer {
 public:
  DeviceBuffer() = default;
  DeviceBuffer(TrackedBuffer buffer, std::uint64_t len) : buffer_(std::move(buffer)), len_(len) {}
  // A moved-from value holds nothing, so it never hands a buffer back twice.
  DeviceBuffer(DeviceBuffer&& o) noexcept : buffer_(std::exchange(o.buffer_, std::nullopt)), len_(o.len_) {}
  DeviceBuffer& operator=(DeviceBuffer&& o) noexcept;
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  ~DeviceBuffer();

  std::uint64_t len() const { return len_; }
  bool alive() const { return buffer_.has_value(); }
  // Bytes of the device buffer (0 once released).
  std::uint64_t size() const { return buffer_ ? buffer_->size : 0; }
  // The layer's buffer; stops the program when this value no longer holds one.
  const gpu::Buffer& live() const;

 private:
  std::optional<TrackedBuffer> buffer_;
  std::uint64_t len_ = 0;
};

using SharedBuffer = std::shared_ptr<DeviceBuffer>;

// Process-wide byte counters.
struct Counters {
  std::atomic<std::uint64_t> live_bytes{0};
  std::atomic<std::uint64_t> peak_bytes{0};
  std::atomic<std::uint64_t> pooled_bytes{0};
  std::atomic<std::uint64_t> deferred_bytes{0};
};
Counters& counters();
// The peak since the last reset; resets it to the current live bytes.
std::uint64_t reset_peak();

// The thread's GPU error codes.
enum ErrorCode : std::uint8_t {
  kOverLimit = 0,
  kNoStaging = 1,
  kResultCheck = 2,
  kFailed = 3,
};

struct GpuError {
  std::string message;
  std::uint8_t code = 0;
  bool operator==(const GpuError&) const = default;
};

// Records an error for the calling thread unless one is already recorded.
void set_last_error(std::uint8_t code, std::string message);
bool holds_error();
std::optional<GpuError> last_error();
// Takes the thread's error out, leaving none.
std::optional<GpuError> take_last_error();
void clear_last_error();
// The thread's render-scope depth and its cap on single buffers.
std::uint32_t render_depth();
void begin_render_scope();
void set_storage_cap(std::optional<std::uint64_t> cap);

struct Kernel {
  gpu::ComputePipeline pipeline;
  gpu::BindGroupLayout layout;
  std::uint64_t bindings = 0;  // buffer bindings after the parameter binding
};
using KernelTable = std::map<std::string, Kernel, std::less<>>;

struct LockedKernelTable {
  std::mutex mutex;
  KernelTable table;
};

struct KernelJob {
  std::string name;
  gpu::PipelineLayout layout;
  gpu::ShaderModule module;
  gpu::BindGroupLayout group_layout;
  std::uint64_t bindings = 0;
};

// Builds jobs from the shared counter until none is left, inside a validation and an internal
// error scope; the first error the scopes caught, if any.
std::optional<std::string> pipeline_worker(const gpu::Device& device,
                                           std::span<const KernelJob> jobs,
                                           std::atomic<std::size_t>& next, std::size_t count,
                                           LockedKernelTable& table);
// Pops the internal, then the validation scope of the calling thread.
std::optional<std::string> pop_error_scopes(const gpu::Device& device);

// The render's kernel set, built once when the context is created.
using KernelBuilder =
    std::function<std::expected<KernelTable, std::string>(const gpu::Device&, const gpu::Limits&)>;

enum class Poll : std::uint8_t { NonBlocking, Wait };

// How long a readback waits for the device, then for the mapping's outcome. The limits catch a
// device that has stopped, not a slow one: a sanitized test build runs the software device several
// times slower (more on a loaded machine), so there they are ten times as long.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kWaitScale = 10;
#else
inline constexpr int kWaitScale = 1;
#endif
inline constexpr std::chrono::seconds kDeviceWaitLimit{60 * kWaitScale};
inline constexpr std::chrono::seconds kMappingWaitLimit{10 * kWaitScale};

struct Ctx;

class Pool {
 public:
  // The tightest pooled buffer of need..need + need / 4 bytes, if any.
  std::optional<TrackedBuffer> take(std::uint64_t need);
  void put(TrackedBuffer buffer);
  // Parks the buffer on this thread or returns it to the context's pool.
  static void give_back(TrackedBuffer buffer);
  void return_deferred(Ctx& ctx, std::vector<TrackedBuffer> list);
  void trim(Ctx& ctx, std::uint64_t budget);
  // Sizes of the entries, front first.
  std::vector<std::uint64_t> sizes();

 private:
  std::mutex mutex_;
  std::vector<TrackedBuffer> entries_;
};

using HostTable = std::vector<std::array<float, 3>>;

// A holder's cached upload of one host table.
struct TableSlot {
  std::mutex mutex;
  std::shared_ptr<const HostTable> table;
  SharedBuffer buffer;
};

struct Ctx {
  gpu::Instance instance;
  gpu::Adapter adapter;
  gpu::AdapterInfo info;
  gpu::Device device;
  gpu::Queue queue;
  gpu::Limits limits;
  std::uint64_t storage_limit = 0;
  KernelTable kernels;
  gpu::Buffer dummy;
  Pool pool;
  // Whether a finished render can be handed to a window as a texture ("sandrel view": RGBA8,
  // copied into and out of, sampled) instead of being read back.
  bool window_handoff = false;

  using Outcome = std::expected<Ctx*, std::string>;
  // The process's render context, created on first call.
  static const Outcome& shared();
  // The outcome once creation has finished; nullptr before.
  static const Outcome* existing();

  // A storage buffer for n 4-byte elements; over the limit a placeholder and error code 0.
  DeviceBuffer alloc(std::uint64_t n);
  // A new buffer holding the n 4-byte values at `values` once the next submission runs.
  DeviceBuffer upload(const void* values, std::uint64_t n);
  void submit_commands(gpu::CommandBuffer commands);
  std::expected<gpu::PollStatus, std::string> poll_wait(
      Poll kind, std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

  SharedBuffer cached_table(TableSlot& slot, const std::shared_ptr<const HostTable>& table);
  SharedBuffer cached_buffer(const std::shared_ptr<const HostTable>& table);

  // The storage limit for the calling thread (lowered by its cap).
  std::uint64_t thread_limit() const;
};

// The message of a buffer over the limit.
std::string over_limit_message(std::uint64_t need, std::uint64_t limit);

gpu::SubmissionIndex queue_submit(const gpu::Queue& queue, gpu::CommandBuffer commands);

// Set by a lost render device and by a failed wait; never cleared.
bool device_lost();
void mark_device_lost();

// Empties the process-wide cached-table slot.
void drop_shared_source();

// Leaves one level of the thread's render scope; at the outermost level the parked buffers go
// back to the pool.
void end_render_scope(Ctx& ctx);

// Handlers of the render device.
void on_uncaptured_error(const gpu::Error& error);
void on_device_lost(gpu::DeviceLostReason reason, std::string_view message);

void read_mapped_par(std::span<std::byte> destination, std::span<const std::byte> source);
void copy_blocks_par(std::span<const std::pair<std::byte*, const std::byte*>> blocks);

struct RgbImage {
  std::vector<std::array<float, 3>> pixels;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// Records "readback failed: {}" (code 3) and returns count zeros.
template <class T>
std::vector<T> zeroed_after_error(std::string_view message, std::uint64_t count) {
  set_last_error(kFailed, std::string("readback failed: ").append(message));
  return std::vector<T>(count);
}

class Batch {
 public:
  explicit Batch(Ctx& ctx) : ctx(&ctx) {}

  std::vector<SharedBuffer> keep;
  Ctx* ctx;
  std::optional<gpu::CommandEncoder> encoder;
  std::uint64_t work = 0;

  void dispatch(std::string_view kernel, std::span<const std::uint32_t> params,
                std::span<const DeviceBuffer* const> bindings, std::uint32_t x,
                std::uint32_t y = 1, std::uint32_t z = 1);
  DeviceBuffer copy(const DeviceBuffer& source, std::uint64_t n);
  DeviceBuffer copy_range(const DeviceBuffer& source, std::uint64_t offset, std::uint64_t n);
  // Copies n elements of the source into the destination at element dst_offset.
  void copy_into(const DeviceBuffer& source, const DeviceBuffer& destination, std::uint64_t dst_offset,
                 std::uint64_t n);
  // Copies n elements of the source from element src_offset into the destination at element
  // dst_offset.
  void copy_between(const DeviceBuffer& source, std::uint64_t src_offset, const DeviceBuffer& destination,
                    std::uint64_t dst_offset, std::uint64_t n);
  void submit();
  void submit_wait();

  // Each readback submits what was recorded with the copy and leaves the batch empty.
  std::vector<float> readback(const DeviceBuffer& source, std::uint64_t n);
  std::vector<std::uint32_t> readback_u32(const DeviceBuffer& source, std::uint64_t n);
  RgbImage readback_rgb(const DeviceBuffer& source, std::uint64_t width, std::uint64_t height);

 private:
  gpu::CommandEncoder& encoder_now();
  // n values read back as elements of `unit` bytes; zeros when the readback fails.
  std::vector<std::byte> read_bytes(const DeviceBuffer& source, std::uint64_t n,
                                    std::size_t unit);
};

}  // namespace sandrel_gpu::ctx
