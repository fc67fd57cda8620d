/*
 * Creates the process's one device context on first use and runs compute work on it through
 * batches that record dispatches, submit them and read results back. Storage buffers are recycled
 * through a pool; one released inside a render scope first waits in a per-thread deferred list,
 * until that thread submits or its outermost scope ends. Errors go into a per-thread slot that
 * keeps the first one. While it is set, dispatches aren't recorded, commands aren't submitted and
 * readbacks yield zeros.
 */
#include "sandrel/gpu/ctx.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/log.h"
#include "base/parallel.h"
#include "base/saturate.h"
#include "sandrel/gpu/backend.h"
#include "sandrel/gpu/lib.h"
#include "sandrel/gpu/render.h"
#include "sandrel/gpu/testing.h"

namespace sandrel_gpu::ctx {

namespace {

// A failed exchange reloads seen, so the loop ends once this thread has stored live or another has
// stored something at least as high.
void raise_peak(std::uint64_t live) {
  auto& peak = counters().peak_bytes;
  std::uint64_t seen = peak.load();
  while (seen < live && !peak.compare_exchange_weak(seen, live)) {
  }
}

void count_new(std::uint64_t size) {
  std::uint64_t live = counters().live_bytes.fetch_add(size) + size;
  raise_peak(live);
}

void destroy(TrackedBuffer& b) {
  b.handle.destroy();
  b.handle = {};
  counters().live_bytes.fetch_sub(b.size);
}

std::uint64_t total(const std::vector<TrackedBuffer>& list) {
  std::uint64_t sum = 0;
  for (const auto& b : list) sum += b.size;
  return sum;
}

// What one thread has pending: its first unreported error, how deep its render scopes nest,
// buffers that can't be reused yet, and an optional lower storage limit.
struct ThreadState {
  std::optional<GpuError> last_error;
  std::uint32_t render_depth = 0;
  std::vector<TrackedBuffer> deferred;
  std::optional<std::uint64_t> storage_cap;
  ~ThreadState();
};

// A plain bool has no destructor, so it can still be read while the thread's other locals are torn
// down; thread_state then returns null instead of a destroyed object.
thread_local bool tls_gone = false;

ThreadState::~ThreadState() {
  tls_gone = true;
  counters().deferred_bytes.fetch_sub(total(deferred));
  for (auto& b : deferred) destroy(b);
  deferred.clear();
}

ThreadState* thread_state() {
  if (tls_gone) return nullptr;
  thread_local ThreadState state;
  return &state;
}

std::atomic<bool> g_device_lost{false};

[[noreturn]] void no_live_buffer() {
  std::fputs("live buffer\n", stderr);
  std::abort();
}

TrackedBuffer create_tracked(Ctx& ctx, std::uint64_t size, std::string_view label) {
  TrackedBuffer b;
  b.handle = ctx.device.create_buffer({std::string(label), size, kStorageUsage, false});
  b.size = size;
  count_new(size);
  return b;
}

// Reports the length asked for but owns just 16 bytes, so callers can carry on after an error
// without checking each allocation. Dispatch and submission stop while the error is held, which
// keeps it from being used at full length.
DeviceBuffer placeholder(Ctx& ctx, std::uint64_t len) {
  return DeviceBuffer(create_tracked(ctx, 16, "placeholder"), len);
}

// The weak pointer lets the host table be freed while its upload is cached; once the table is
// gone, the lookup misses.
struct SharedSlot {
  std::mutex mutex;
  std::weak_ptr<const HostTable> table;
  SharedBuffer buffer;
};

SharedSlot& shared_slot() {
  static SharedSlot* s = new SharedSlot;
  return *s;
}

std::once_flag g_ctx_once;
// Null until the first call to Ctx::shared has stored its result; the outcome behind it is never
// freed, so readers need no lock.
std::atomic<const Ctx::Outcome*> g_ctx_outcome{nullptr};

// Whether the device makes textures of the window hand-off's kind: one is created, and the
// device's error scopes say whether that went through.
bool handoff_available(const gpu::Device& device) {
  device.push_error_scope(gpu::ErrorKind::OutOfMemory);
  device.push_error_scope(gpu::ErrorKind::Validation);
  device.push_error_scope(gpu::ErrorKind::Internal);
  gpu::TextureDescriptor td;
  td.label = "sandrel view";
  td.size = {1, 1, 1};
  td.usage = gpu::TextureUsage::CopySrc | gpu::TextureUsage::CopyDst | gpu::TextureUsage::TextureBinding;
  const gpu::Texture probe = device.create_texture(td);
  // Scopes pop in reverse order of their pushes. All three are popped before the result is formed,
  // because short-circuiting in the return would leave scopes on the device's stack.
  const bool internal = device.pop_error_scope().has_value();
  const bool validation = device.pop_error_scope().has_value();
  const bool oom = device.pop_error_scope().has_value();
  return probe && !internal && !validation && !oom;
}

Ctx::Outcome create_context() {
  namespace be = backend;
  auto backends = be::instance_backends();
  if (!backends) return std::unexpected(std::string("disabled by SANDREL_GPU_BACKEND=off"));
  auto ctx = std::make_unique<Ctx>();
  ctx->instance =
      gpu::Instance::create({*backends, be::instance_flags(), be::backend_options()});
  auto adapter = be::pick_adapter(ctx->instance, *backends, be::adapter_wish());
  if (!adapter) return std::unexpected(adapter.error());
  ctx->adapter = *adapter;
  ctx->info = ctx->adapter.info();
  const std::string& name = ctx->info.name;
  if (ctx->info.device_type == gpu::DeviceType::Cpu) {
    if (!be::allow_software()) {
      base::log::info(kTarget, "gpu: only a software adapter ({}), using the CPU pipeline", name);
      return std::unexpected(
          fmt::format("software adapter ({}) skipped: the CPU pipeline is faster", name));
    }
    base::log::info(kTarget, "gpu: SANDREL_GPU_ALLOW_SOFTWARE: using the software adapter {}",
                    name);
  }
  gpu::Limits limits = ctx->adapter.limits();
  if (limits.max_storage_buffers_per_shader_stage < 10) {
    base::log::info(kTarget, "gpu: {} has too few storage buffers per stage", name);
    return std::unexpected(fmt::format("{} has too few storage buffers per shader stage ({} < 10)",
                                       name, limits.max_storage_buffers_per_shader_stage));
  }
  if (auto caps = be::limits_request()) {
    limits.max_storage_buffer_binding_size =
        std::min(limits.max_storage_buffer_binding_size, caps->binding_cap);
    limits.max_buffer_size = std::min(limits.max_buffer_size, caps->buffer_cap);
    base::log::info(kTarget, "gpu: SANDREL_GPU_LIMITS: storage bindings \u2264 {} MiB, buffers \u2264 {} MiB",
                    caps->binding_cap / kMiB, caps->buffer_cap / kMiB);
  }
  auto device = ctx->adapter.request_device({"sandrel", limits});
  if (!device) return std::unexpected(fmt::format("{}: device creation failed ({})", name, device.error()));
  ctx->device = *device;
  ctx->queue = ctx->device.queue();
  ctx->limits = limits;
  auto start = std::chrono::steady_clock::now();
  auto kernels = testing::kernel_builder_override()
                     ? testing::kernel_builder_override()(ctx->device, limits)
                     : render::build_kernels(ctx->device, limits);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start)
                .count();
  if (!kernels) {
    base::log::error(kTarget, "gpu: kernels failed to build on {}: {}", name, kernels.error());
    return std::unexpected(fmt::format("{}: kernels failed to build ({})", name, kernels.error()));
  }
  ctx->kernels = std::move(*kernels);
  ctx->device.on_uncaptured_error(on_uncaptured_error);
  ctx->device.set_device_lost_callback(on_device_lost);
  ctx->dummy = ctx->device.create_buffer({"dummy", 16, gpu::BufferUsage::Storage, false});
  ctx->window_handoff = handoff_available(ctx->device);
  // A storage buffer has to meet both limits, as it is created whole and bound whole.
  ctx->storage_limit = std::min(limits.max_storage_buffer_binding_size, limits.max_buffer_size);
  base::log::info(kTarget, "gpu: {} ({}), {} kernels in {} ms, buffers \u2264 {} MiB", name,
                  gpu::backend_name(ctx->info.backend), ctx->kernels.size(), ms,
                  ctx->storage_limit / kMiB);
  // Earlier returns free the half-built context through the unique_ptr; from here on the outcome's
  // raw pointer is what keeps hold of it.
  return ctx.release();
}

}  // namespace

Counters& counters() {
  static Counters c;
  return c;
}

// Returns the old peak and restarts from the bytes live now, not from zero, since those buffers
// still exist.
std::uint64_t reset_peak() {
  return counters().peak_bytes.exchange(counters().live_bytes.load());
}

void set_last_error(std::uint8_t code, std::string message) {
  ThreadState* s = thread_state();
  if (s == nullptr) return;
  // Later errors are dropped until this one is taken or cleared, so the report names the first
  // failure rather than its consequences.
  if (!s->last_error) s->last_error = GpuError{std::move(message), code};
}

bool holds_error() {
  ThreadState* s = thread_state();
  return s != nullptr && s->last_error.has_value();
}

std::optional<GpuError> last_error() {
  ThreadState* s = thread_state();
  return s == nullptr ? std::nullopt : s->last_error;
}

std::optional<GpuError> take_last_error() {
  ThreadState* s = thread_state();
  if (s == nullptr) return std::nullopt;
  auto e = std::move(s->last_error);
  // Moving from an optional leaves it engaged, so without the reset holds_error would stay true.
  s->last_error.reset();
  return e;
}

void clear_last_error() {
  if (ThreadState* s = thread_state()) s->last_error.reset();
}

std::uint32_t render_depth() {
  ThreadState* s = thread_state();
  return s == nullptr ? 0 : s->render_depth;
}

void begin_render_scope() {
  if (ThreadState* s = thread_state()) ++s->render_depth;
}

// Can only tighten the device's limit, as thread_limit takes the smaller of the two; nullopt lifts
// the cap. It affects the calling thread alone.
void set_storage_cap(std::optional<std::uint64_t> cap) {
  if (ThreadState* s = thread_state()) s->storage_cap = cap;
}

DeviceBuffer& DeviceBuffer::operator=(DeviceBuffer&& o) noexcept {
  if (this != &o) {
    if (buffer_) Pool::give_back(std::move(*buffer_));
    buffer_ = std::move(o.buffer_);
    // The moved-from optional still counts as full, so it is emptied here; otherwise o's
    // destructor would give the same buffer back a second time.
    o.buffer_.reset();
    len_ = o.len_;
  }
  return *this;
}

DeviceBuffer::~DeviceBuffer() {
  if (buffer_) {
    TrackedBuffer b = std::move(*buffer_);
    buffer_.reset();
    Pool::give_back(std::move(b));
  }
}

const gpu::Buffer& DeviceBuffer::live() const {
  if (!buffer_) no_live_buffer();
  return buffer_->handle;
}

// Rounds the need up and the limit down, so the two don't read as equal: 4 bytes over a 128 MiB
// limit gives 129 MiB against 128 MiB.
std::string over_limit_message(std::uint64_t need, std::uint64_t limit) {
  std::uint64_t need_mib = need / kMiB + (need % kMiB != 0 ? 1 : 0);
  return fmt::format("a {} MiB buffer exceeds the device's {} MiB storage-buffer limit", need_mib,
                     limit / kMiB);
}

// Best fit with at most a quarter of waste: a need of 400 bytes accepts sizes 400 to 500 and takes
// the smallest. The saturating sum keeps top from wrapping below need.
std::optional<TrackedBuffer> Pool::take(std::uint64_t need) {
  std::lock_guard lock(mutex_);
  std::uint64_t top = base::sat_add(need, need / 4);
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::uint64_t s = entries_[i].size;
    if (s < need || s > top) continue;
    if (!best || s < entries_[*best].size) best = i;
  }
  if (!best) return std::nullopt;
  TrackedBuffer out = std::move(entries_[*best]);
  if (*best + 1 != entries_.size()) entries_[*best] = std::move(entries_.back());
  entries_.pop_back();
  counters().pooled_bytes.fetch_sub(out.size);
  return out;
}

void Pool::put(TrackedBuffer buffer) {
  std::lock_guard lock(mutex_);
  counters().pooled_bytes.fetch_add(buffer.size);
  entries_.push_back(std::move(buffer));
}

std::vector<std::uint64_t> Pool::sizes() {
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> out;
  for (const auto& e : entries_) out.push_back(e.size);
  return out;
}

// Commands recorded in an open render scope may still refer to the buffer, so it waits in the
// thread's deferred list rather than being handed to someone else. Without a usable context there
// is no pool to put it in, so it waits there as well.
void Pool::give_back(TrackedBuffer buffer) {
  ThreadState* s = thread_state();
  if (s == nullptr) {
    // The thread is ending: nothing can hold the buffer any more.
    destroy(buffer);
    return;
  }
  const Ctx::Outcome* outcome = Ctx::existing();
  if (s->render_depth > 0 || outcome == nullptr || !outcome->has_value()) {
    counters().deferred_bytes.fetch_add(buffer.size);
    s->deferred.push_back(std::move(buffer));
    return;
  }
  Ctx& ctx = ***outcome;
  ctx.pool.put(std::move(buffer));
  ctx.pool.trim(ctx, kPoolBudget);
}

// Adds the whole list under one lock and trims once; trim locks the mutex itself, so it must run
// after the inner block has ended.
void Pool::return_deferred(Ctx& ctx, std::vector<TrackedBuffer> list) {
  if (list.empty()) return;
  {
    std::lock_guard lock(mutex_);
    for (auto& b : list) {
      counters().pooled_bytes.fetch_add(b.size);
      entries_.push_back(std::move(b));
    }
  }
  trim(ctx, kPoolBudget);
}

// Cuts from the front until the rest fits: sizes 5, 3 and 4 with a budget of 8 lose just the 5,
// leaving 7. The cut buffers are destroyed after the lock is released, so other threads can use
// the pool meanwhile.
void Pool::trim(Ctx& ctx, std::uint64_t budget) {
  std::vector<TrackedBuffer> aside;
  {
    std::lock_guard lock(mutex_);
    std::uint64_t sum = total(entries_);
    std::size_t cut = 0;
    while (sum > budget && cut < entries_.size()) {
      sum -= entries_[cut].size;
      counters().pooled_bytes.fetch_sub(entries_[cut].size);
      ++cut;
    }
    aside.assign(std::make_move_iterator(entries_.begin()),
                 std::make_move_iterator(entries_.begin() + static_cast<std::ptrdiff_t>(cut)));
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(cut));
  }
  if (aside.empty()) return;
  for (auto& b : aside) destroy(b);
  (void)ctx.poll_wait(Poll::NonBlocking);
}

// Concurrent first callers wait for a single create_context. A refusal is kept like a success, so
// it is logged once and not tried again.
const Ctx::Outcome& Ctx::shared() {
  std::call_once(g_ctx_once, [] {
    auto* outcome = new Outcome(create_context());
    if (!outcome->has_value()) {
      base::log::warning("sandrel_gpu", "gpu: rendering on the CPU: {}", outcome->error());
    }
    g_ctx_outcome.store(outcome);
  });
  return *g_ctx_outcome.load();
}

const Ctx::Outcome* Ctx::existing() { return g_ctx_outcome.load(); }

std::uint64_t Ctx::thread_limit() const {
  std::uint64_t limit = storage_limit;
  ThreadState* s = thread_state();
  if (s != nullptr && s->storage_cap && *s->storage_cap < limit) limit = *s->storage_cap;
  return limit;
}

// Counts are in 4-byte values, and a request for zero still gets 4 bytes so that there is
// something to bind. A pooled buffer can be larger than asked and isn't cleared, so its old values
// must be overwritten before they are read.
DeviceBuffer Ctx::alloc(std::uint64_t n) {
  // Saturating, so that a count whose byte size cannot be written is refused by the limit.
  std::uint64_t need = base::sat_mul(4, std::max<std::uint64_t>(n, 1));
  std::uint64_t limit = thread_limit();
  if (need > limit) {
    set_last_error(kOverLimit, over_limit_message(need, limit));
    return placeholder(*this, n);
  }
  if (auto b = pool.take(need)) return DeviceBuffer(std::move(*b), n);
  return DeviceBuffer(create_tracked(*this, need, ""), n);
}

// Makes a fresh buffer for the data rather than taking one from the pool, and on failure still
// returns a buffer, with the thread's error set. An empty upload gives a one-value buffer with
// unspecified contents, so its len is 1, not 0.
DeviceBuffer Ctx::upload(const void* values, std::uint64_t n) {
  if (holds_error()) return placeholder(*this, n);
  if (n == 0) return alloc(1);
  std::uint64_t bytes = base::sat_mul(4, n);
  std::uint64_t limit = thread_limit();
  if (bytes > limit) {
    set_last_error(kOverLimit, over_limit_message(bytes, limit));
    return placeholder(*this, n);
  }
  TrackedBuffer b;
  b.handle = device.create_buffer({"", bytes, kStorageUsage, false});
  b.size = bytes;
  auto view = queue.write_buffer_with(b.handle, 0, bytes);
  if (!view) {
    set_last_error(kNoStaging,
                   "out of device memory: the upload's staging buffer couldn't be allocated");
  } else {
    std::span<std::byte> dst = view->data();
    const auto* src = static_cast<const std::byte*>(values);
    // Whole MiB blocks are copied in parallel and the rest afterwards: 2.5 MiB makes two blocks
    // and a tail of 524,288 bytes.
    std::uint64_t blocks = bytes / kMiB;
    std::vector<std::pair<std::byte*, const std::byte*>> pairs;
    pairs.reserve(blocks);
    for (std::uint64_t i = 0; i < blocks; ++i) pairs.emplace_back(dst.data() + i * kMiB, src + i * kMiB);
    if (!pairs.empty()) copy_blocks_par(pairs);
    std::uint64_t tail = bytes % kMiB;
    if (tail != 0) std::memcpy(dst.data() + blocks * kMiB, src + blocks * kMiB, tail);
    view->release();
  }
  // Counted even when staging failed, since the buffer exists and destroy will subtract its size.
  count_new(bytes);
  return DeviceBuffer(std::move(b), n);
}

gpu::SubmissionIndex queue_submit(const gpu::Queue& queue, gpu::CommandBuffer commands) {
  return queue.submit({std::move(commands)});
}

// With an error held the commands are dropped, but the deferred buffers go back to the pool either
// way. Submitted commands come before work queued later, so a reused buffer isn't overwritten
// under them.
void Ctx::submit_commands(gpu::CommandBuffer commands) {
  if (!holds_error()) (void)queue_submit(queue, std::move(commands));
  ThreadState* s = thread_state();
  if (s == nullptr) return;
  std::vector<TrackedBuffer> list = std::move(s->deferred);
  s->deferred.clear();
  counters().deferred_bytes.fetch_sub(total(list));
  pool.return_deferred(*this, std::move(list));
}

bool device_lost() { return g_device_lost.load(); }
void mark_device_lost() { g_device_lost.store(true); }

// Turns a lost device, a failed poll or an exception from the wait into one process-wide flag,
// after which each call returns at once without touching the device. Other poll errors are passed
// back as text and leave the flag alone.
std::expected<gpu::PollStatus, std::string> Ctx::poll_wait(
    Poll kind, std::optional<std::chrono::nanoseconds> timeout) {
  if (device_lost()) return std::unexpected(std::string("the device is lost"));
  gpu::PollResult r;
  bool broke = false;
  try {
    r = kind == Poll::NonBlocking ? device.poll() : device.wait(std::nullopt, timeout);
    if (!r && (r.error().kind == gpu::PollErrorKind::DeviceLost ||
               r.error().kind == gpu::PollErrorKind::Failed)) {
      broke = true;
    }
  } catch (...) {
    broke = true;
  }
  if (broke) {
    mark_device_lost();
    record_failure("device lost: Device::poll failed");
    return std::unexpected(std::string("the device is lost (Device::poll failed)"));
  }
  if (r) return *r;
  return std::unexpected(r.error().message);
}

// A hit needs the same table object, not equal contents. The slot keeps the table along with the
// buffer, and the lock is held over the upload, so two threads asking for one table don't both
// upload it.
SharedBuffer Ctx::cached_table(TableSlot& slot, const std::shared_ptr<const HostTable>& table) {
  std::lock_guard lock(slot.mutex);
  if (slot.table && slot.table == table && slot.buffer) return slot.buffer;
  slot.table.reset();
  slot.buffer.reset();
  auto buf = std::make_shared<DeviceBuffer>(upload(table->data(), 3 * table->size()));
  slot.table = table;
  slot.buffer = buf;
  return buf;
}

SharedBuffer Ctx::cached_buffer(const std::shared_ptr<const HostTable>& table) {
  SharedSlot& slot = shared_slot();
  std::lock_guard lock(slot.mutex);
  if (auto held = slot.table.lock(); held && held == table && slot.buffer) return slot.buffer;
  slot.table.reset();
  slot.buffer.reset();
  auto buf = std::make_shared<DeviceBuffer>(upload(table->data(), 3 * table->size()));
  // After an error the buffer may be a placeholder, which mustn't be served to later callers; this
  // caller still gets it.
  if (!holds_error()) {
    slot.table = table;
    slot.buffer = buf;
  }
  return buf;
}

void drop_shared_source() {
  SharedSlot& slot = shared_slot();
  // Declared outside the locked block so that the reference is dropped after the slot is unlocked;
  // that release can trim the pool and poll the device. Anyone else holding the pointer keeps the
  // buffer alive.
  SharedBuffer old;
  {
    std::lock_guard lock(slot.mutex);
    slot.table.reset();
    old = std::move(slot.buffer);
  }
}

// Only the outermost scope returns the deferred buffers. Commands that use them must be submitted
// before this, because the pool may hand the buffers out or destroy them at once.
void end_render_scope(Ctx& ctx) {
  ThreadState* s = thread_state();
  std::vector<TrackedBuffer> list;
  if (s != nullptr) {
    // An unmatched end leaves the depth at zero instead of wrapping to a huge value that would
    // keep deferring buffers.
    s->render_depth = s->render_depth == 0 ? 0 : s->render_depth - 1;
    if (s->render_depth > 0) return;
    list = std::move(s->deferred);
    s->deferred.clear();
    counters().deferred_bytes.fetch_sub(total(list));
  }
  ctx.pool.return_deferred(ctx, std::move(list));
}

void on_uncaptured_error(const gpu::Error& error) {
  std::string_view text = gpu::error_text(error);
  base::log::error(kTarget, "gpu: {}", text);
  record_failure(fmt::format("device error: {}", text));
}

void on_device_lost(gpu::DeviceLostReason reason, std::string_view message) {
  mark_device_lost();
  std::string_view why = gpu::device_lost_reason_name(reason);
  base::log::error(kTarget, "gpu: device lost ({}): {}", why, message);
  record_failure(fmt::format("device lost ({}): {}", why, message));
}

// Splits the copy into 1 MiB pieces, the last possibly shorter: 2.5 MiB gives three. A piece the
// source can't fill completely is left untouched in the destination.
void read_mapped_par(std::span<std::byte> destination, std::span<const std::byte> source) {
  std::size_t chunks = (destination.size() + kMiB - 1) / kMiB;
  base::parallel::for_each(chunks, [&](std::size_t i) {
    std::size_t begin = i * kMiB;
    std::size_t len = std::min<std::size_t>(kMiB, destination.size() - begin);
    if (source.size() >= begin + len) std::memcpy(destination.data() + begin, source.data() + begin, len);
  });
}

// Each pair must have a full MiB to read and to write; tails are the caller's job. Blocks run in
// parallel, so destinations mustn't overlap.
void copy_blocks_par(std::span<const std::pair<std::byte*, const std::byte*>> blocks) {
  base::parallel::for_each(blocks.size(), [&](std::size_t i) {
    std::memcpy(blocks[i].first, blocks[i].second, kMiB);
  });
}

// Expects the Internal scope on top of the Validation scope, as pipeline_worker pushes them. Both
// are popped before either is looked at, and an internal error wins.
std::optional<std::string> pop_error_scopes(const gpu::Device& device) {
  auto internal = device.pop_error_scope();
  auto validation = device.pop_error_scope();
  if (internal) return std::string(gpu::error_text(*internal));
  if (validation) return std::string(gpu::error_text(*validation));
  return std::nullopt;
}

// Workers share next: each fetch_add claims one index, so no two build the same job, and the
// counter may run past the end. Pipelines are created outside the table lock, which covers just
// the insertion.
std::optional<std::string> pipeline_worker(const gpu::Device& device,
                                           std::span<const KernelJob> jobs,
                                           std::atomic<std::size_t>& next, std::size_t count,
                                           LockedKernelTable& table) {
  device.push_error_scope(gpu::ErrorKind::Validation);
  device.push_error_scope(gpu::ErrorKind::Internal);
  for (;;) {
    std::size_t i = next.fetch_add(1);
    if (i >= count || i >= jobs.size()) break;
    const KernelJob& job = jobs[i];
    gpu::ComputePipelineDescriptor d;
    d.label = job.name;
    d.layout = job.layout;
    d.module = job.module;
    d.entry_point = job.name;
    // Skips the zero fill of workgroup memory, so a kernel must write its workgroup variables
    // before reading them.
    d.zero_initialize_workgroup_memory = false;
    gpu::ComputePipeline pipeline = device.create_compute_pipeline(d);
    Kernel entry{pipeline, job.group_layout, job.bindings};
    // Takes over a displaced entry so that its handles are released after the lock, not under it.
    // For a repeated name the last insertion stays.
    Kernel replaced;
    {
      std::lock_guard lock(table.mutex);
      auto [it, inserted] = table.table.try_emplace(job.name, entry);
      if (!inserted) {
        replaced = std::move(it->second);
        it->second = std::move(entry);
      }
    }
  }
  return pop_error_scopes(device);
}

gpu::CommandEncoder& Batch::encoder_now() {
  if (!encoder) encoder = ctx->device.create_command_encoder();
  return *encoder;
}

// Binding 0 is the parameter buffer, so bindings[i] lands at i + 1 and k.bindings doesn't count
// it. The observer is called and the work is added even when an error skips the recording.
void Batch::dispatch(std::string_view kernel, std::span<const std::uint32_t> params,
                     std::span<const DeviceBuffer* const> bindings, std::uint32_t x,
                     std::uint32_t y, std::uint32_t z) {
  if (const auto& observe = testing::dispatch_observer()) observe(kernel, params, {x, y, z});
  gpu::CommandEncoder& enc = encoder_now();
  [&] {
    if (holds_error()) return;
    auto it = ctx->kernels.find(kernel);
    if (it == ctx->kernels.end()) {
      set_last_error(kFailed, fmt::format("unknown kernel {}", kernel));
      return;
    }
    const Kernel& k = it->second;
    if (bindings.size() != k.bindings) {
      set_last_error(kFailed, fmt::format("{}: binding count {} != {}", kernel, bindings.size(),
                                          k.bindings));
      return;
    }
    std::uint64_t words = std::max<std::uint64_t>(params.size(), 1);
    // Each dispatch needs its own buffer: queue writes take effect ahead of commands submitted
    // later, so with a shared one all dispatches of the batch would see the last parameters.
    gpu::Buffer pbuf = ctx->device.create_buffer(
        {"", 4 * words, gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst, false});
    if (params.empty()) {
      const std::uint32_t zero = 0;
      ctx->queue.write_buffer(pbuf, 0, std::as_bytes(std::span(&zero, 1)));
    } else {
      ctx->queue.write_buffer(pbuf, 0, std::as_bytes(params));
    }
    gpu::BindGroupDescriptor bd;
    bd.layout = k.layout;
    bd.entries.push_back({0, gpu::BufferBinding{pbuf, 0, gpu::kWholeSize}});
    for (std::size_t i = 0; i < bindings.size(); ++i) {
      const gpu::Buffer& b = bindings[i] != nullptr ? bindings[i]->live() : ctx->dummy;
      bd.entries.push_back(
          {static_cast<std::uint32_t>(i + 1), gpu::BufferBinding{b, 0, gpu::kWholeSize}});
    }
    gpu::BindGroup group = ctx->device.create_bind_group(bd);
    auto pass = enc.begin_compute_pass(kernel);
    pass.set_pipeline(k.pipeline);
    pass.set_bind_group(0, group);
    pass.dispatch_workgroups(x, y, z);
    pass.end();
  }();
  // The cast comes first so the product is formed in 64 bits. A 256 x 256 x 1 dispatch counts 2^24
  // and submits the batch at once; smaller ones add up until they get there.
  work += std::uint64_t{x} * y * z * 256;
  if (work >= (std::uint64_t{1} << 24)) submit();
}

DeviceBuffer Batch::copy(const DeviceBuffer& source, std::uint64_t n) {
  return copy_range(source, 0, n);
}

// Offset and count are in 4-byte values; saturating products keep a huge one from wrapping round
// to a small range that looks valid.
DeviceBuffer Batch::copy_range(const DeviceBuffer& source, std::uint64_t offset,
                               std::uint64_t n) {
  DeviceBuffer out = ctx->alloc(n);
  gpu::CommandEncoder& enc = encoder_now();
  enc.copy_buffer_to_buffer(source.live(), base::sat_mul(4, offset), out.live(), 0,
                            base::sat_mul(4, n));
  return out;
}

void Batch::copy_into(const DeviceBuffer& source, const DeviceBuffer& destination, std::uint64_t dst_offset,
                      std::uint64_t n) {
  // With an error held, either buffer may be a 16-byte placeholder, too short for the copy.
  if (n == 0 || holds_error()) return;
  gpu::CommandEncoder& enc = encoder_now();
  enc.copy_buffer_to_buffer(source.live(), 0, destination.live(), base::sat_mul(4, dst_offset),
                            base::sat_mul(4, n));
}

void Batch::copy_between(const DeviceBuffer& source, std::uint64_t src_offset, const DeviceBuffer& destination,
                         std::uint64_t dst_offset, std::uint64_t n) {
  if (n == 0 || holds_error()) return;
  gpu::CommandEncoder& enc = encoder_now();
  enc.copy_buffer_to_buffer(source.live(), base::sat_mul(4, src_offset), destination.live(),
                            base::sat_mul(4, dst_offset), base::sat_mul(4, n));
}

// Resetting the encoder makes the next recording start a new one; keep is emptied only after the
// commands have been handed over.
void Batch::submit() {
  work = 0;
  if (encoder) {
    gpu::CommandBuffer commands = encoder->finish();
    encoder.reset();
    ctx->submit_commands(std::move(commands));
  }
  keep.clear();
}

void Batch::submit_wait() {
  submit();
  (void)ctx->poll_wait(Poll::Wait);
}

// Ends the batch: a copy to a mappable buffer is appended to what is recorded, everything is
// submitted, and the thread waits. n counts 4-byte values and unit the bytes per element: a 2 x 2
// RGB image has n = 12 and unit = 12, so 4 elements. On failure the result is zeros of that same
// size.
std::vector<std::byte> Batch::read_bytes(const DeviceBuffer& source, std::uint64_t n,
                                         std::size_t unit) {
  std::uint64_t count = n * 4 / unit;
  auto zeros = [&] { return std::vector<std::byte>(count * unit); };
  auto failed = [&](std::string_view message) {
    (void)zeroed_after_error<std::byte>(message, 0);
    return zeros();
  };
  work = 0;
  gpu::CommandEncoder enc = std::move(encoder_now());
  encoder.reset();
  std::vector<std::byte> result;
  [&] {
    if (holds_error()) {
      result = zeros();
      return;
    }
    if (n == 0) {
      ctx->submit_commands(enc.finish());
      return;
    }
    if (source.len() < n) {
      set_last_error(kFailed,
                     fmt::format("readback of {} values from a buffer of {}", n, source.len()));
      result = zeros();
      return;
    }
    std::uint64_t bytes = 4 * n;
    gpu::Buffer rb = ctx->device.create_buffer(
        {"readback", bytes, gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst, false});
    enc.copy_buffer_to_buffer(source.live(), 0, rb, 0, bytes);
    ctx->submit_commands(enc.finish());
    auto [tx, rx] = base::channel::bounded<std::optional<std::string>>(1);
    rb.map_async(gpu::MapMode::Read, 0, bytes,
                 [tx = tx](gpu::MapAsyncStatus status, std::string_view message) mutable {
                   std::optional<std::string> outcome;
                   if (status != gpu::MapAsyncStatus::Success) outcome.emplace(message);
                   (void)tx.try_send(std::move(outcome));
                 });
    // Drops this side's sender. If the callback is destroyed without being run, the receiver then
    // sees the channel close instead of waiting for its time limit.
    tx = {};
    // The map callback is driven by polling the device, so this wait has to come before the
    // receive.
    auto waited = ctx->poll_wait(Poll::Wait, kDeviceWaitLimit);
    if (!waited) {
      result = failed(waited.error());
      return;
    }
    auto got = rx.recv_for(kMappingWaitLimit);
    if (!got) {
      result = failed(fmt::format("map callback: {}",
                                  got.error() == base::channel::RecvError::Timeout
                                      ? "receiving timed out"
                                      : "the sending side is gone"));
      return;
    }
    if (got->has_value()) {
      result = failed(**got);
      return;
    }
    auto view = rb.get_mapped_range();
    if (!view) {
      result = failed(view.error());
      return;
    }
    std::vector<std::byte> out(view->size() / unit * unit);
    read_mapped_par(out, *view);
    // Unmapping ends the view, so the bytes have to be copied out first.
    rb.unmap();
    result = std::move(out);
  }();
  keep.clear();
  return result;
}

std::vector<float> Batch::readback(const DeviceBuffer& source, std::uint64_t n) {
  auto bytes = read_bytes(source, n, 4);
  std::vector<float> out(bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

std::vector<std::uint32_t> Batch::readback_u32(const DeviceBuffer& source, std::uint64_t n) {
  auto bytes = read_bytes(source, n, 4);
  std::vector<std::uint32_t> out(bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// A pixel is three 4-byte values, 12 bytes, and the pixel type must match that for the copy. After
// a failed read the image keeps its size with all pixels zero.
RgbImage Batch::readback_rgb(const DeviceBuffer& source, std::uint64_t width,
                             std::uint64_t height) {
  RgbImage img;
  img.width = width;
  img.height = height;
  auto bytes = read_bytes(source, base::sat_mul(3, base::sat_mul(width, height)), 12);
  img.pixels.resize(bytes.size() / 12);
  if (!img.pixels.empty()) std::memcpy(img.pixels.data(), bytes.data(), img.pixels.size() * 12);
  return img;
}

}  // namespace sandrel_gpu::ctx
