// The device: error scopes and loss, staging memory, submission, completion and callbacks.
#include <fmt/format.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "base/large_blocks.h"
#include "platform/gpu/internal.h"

namespace platform_gpu {
namespace detail {

namespace {

// Both the size of a shared staging chunk and the limit for sharing: staging_locked packs writes
// of up to 4 MiB into common chunks and sends larger ones to large_staging_locked. Through
// kLargeMemory the same number decides when allocate treats a resource as large, so a change here
// moves both limits.
constexpr std::uint64_t kStagingChunk = 4ull << 20;
// A soft limit: staging_locked trims the spare list only while it finds a chunk that nothing else
// holds, so chunks still read by submissions can push the list past eight.
constexpr std::size_t kSpareChunks = 8;
constexpr std::size_t kSparePools = 8;
// This limit and kSpareMemoryBlocks hold together. A single block above 256 MiB is therefore not
// kept: release_memory appends it, then evicts from the front until the total fits, which frees
// every older block and at last the new one.
constexpr std::uint64_t kSpareMemoryBytes = 256ull << 20;
constexpr std::size_t kSpareMemoryBlocks = 16;
// A resource at least this large may take the spare memory of any larger one.
constexpr std::uint64_t kLargeMemory = kStagingChunk;

// Works for any non-zero step, not just powers of two, because it divides instead of masking.
// align_up(10, 4) is 13 / 4 * 4 = 12, and a value that is a multiple already stays as it is.
std::uint64_t align_up(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

}  // namespace

// Counts the processors in the process's affinity mask, so a process pinned to two of many cores
// gets 2. The call fails if the kernel's mask is larger than cpu_set_t; then the hardware's count
// serves, which may be 0 when unknown, hence the floor of 1.
std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<std::size_t>(std::max(CPU_COUNT(&set), 1));
  }
  return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
}

namespace {

// Fresh memory costs a page fault (and the clearing of the page) at its first touch. On a device
// whose memory is the host's, that touch falls on the driver's one queue thread, in the clear or
// upload that starts a new resource, while the device waits; so the pages of a large fresh
// allocation are mapped here instead, 2 MiB at a time on as many threads as the process may run
// on (MADV_POPULATE_WRITE: the pages read as before). Only a hint: where the system cannot, the
// first touch maps them as before.
void map_pages(void* data, std::uint64_t bytes) {
  constexpr std::uint64_t kPage = 4096;
  constexpr std::uint64_t kStep = std::uint64_t{2} << 20;
  // The start is rounded up and the end down, so that only pages lying wholly inside the range are
  // touched. For data at 0x1800 and 0x3000 bytes the range becomes 0x2000 to 0x4000, two pages. A
  // range without one whole page gives end <= start and nothing is done.
  const std::uint64_t start = align_up(reinterpret_cast<std::uintptr_t>(data), kPage);
  const std::uint64_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) / kPage * kPage;
  if (end <= start) return;
  // Rounded up, so a remainder gets a step of its own: 5 MiB make three steps, and the min in the
  // madvise call cuts the last to 1 MiB.
  const std::uint64_t steps = (end - start + kStep - 1) / kStep;
  // The threads share the work through this counter alone: fetch_add hands every step number out
  // once, and a thread stops at the first number past the end. Relaxed order is enough, since no
  // other data is passed between them and the joins order the rest.
  std::atomic<std::uint64_t> next{0};
  const auto work = [&] {
    for (;;) {
      const std::uint64_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= steps) return;
      const std::uint64_t at = start + i * kStep;
      (void)madvise(reinterpret_cast<void*>(at), std::min(kStep, end - at), MADV_POPULATE_WRITE);
    }
  };
  // The calling thread is one of these, which is why the loop below starts at 1. A range of a
  // single step starts no helper at all.
  const std::uint64_t threads = std::min<std::uint64_t>(steps, usable_processors());
  // Declared after next and work, which the helpers use by reference: locals are destroyed in
  // reverse order, and a jthread joins in its destructor, so the helpers have ended before the
  // counter goes out of scope.
  std::vector<std::jthread> helpers;
  try {
    for (std::uint64_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // No more threads to be had: those started and this one map the rest.
  }
  work();
}

// Where the pages of [data, data + bytes) stop being mapped: a large block handed out again holds
// the pages of the buffers it was (a grown or joined one, fresh ones past them).
std::uint64_t mapped_prefix(void* data, std::uint64_t bytes) {
  constexpr std::uint64_t kPage = 4096;
  // Whole pages only, as mincore fills one byte per page. The start has to be page-aligned for
  // mincore, which a large block on its 2 MiB boundary is.
  const std::uint64_t pages = bytes / kPage;
  std::vector<unsigned char> resident(pages);
  // Zero is the cautious answer to a failed query: the caller then maps the whole range, and
  // populating a page that is already there leaves its contents alone.
  if (pages == 0 || mincore(data, pages * kPage, resident.data()) != 0) return 0;
  // Stops at the first page not resident, even if later ones are. Flags 1, 1, 0, 1 give 2 pages,
  // so 8192 bytes; the fourth page is then simply populated again by map_pages.
  std::uint64_t i = 0;
  while (i < pages && (resident[i] & 1) != 0) ++i;
  return i * kPage;
}

}  // namespace

// The set of seen addresses is shared with buffer() and texture(). An object passed here first is
// kept alive, but a later buffer() or texture() call for it does nothing, so it would miss the
// last_use stamp that submit gives; buffers and textures should come in through their own methods.
void Usage::add(std::shared_ptr<const void> p) {
  if (p && seen.insert(p.get()).second) keep.push_back(std::move(p));
}

// The raw pointer in buffers is backed by the reference in keep. submit stamps last_use through
// these pointers before it moves keep into the in-flight list, and that order must stay.
void Usage::buffer(const std::shared_ptr<BufferImpl>& b) {
  if (b && seen.insert(b.get()).second) {
    keep.push_back(b);
    buffers.push_back(b.get());
  }
}

// Only a buffer's first use in a submission is recorded, because that one decides which bytes need
// zeros; later uses find what it left. The set is separate from seen, so it makes no difference
// whether the buffer was already registered for its lifetime.
void Usage::first_use(FirstBufferUse use) {
  if (use.buffer && met.insert(use.buffer.get()).second) first_uses.push_back(std::move(use));
}

void Usage::texture(const std::shared_ptr<TextureImpl>& t) {
  if (t && seen.insert(t.get()).second) {
    keep.push_back(t);
    textures.push_back(t.get());
  }
}

// Copes with a half-built chunk: make_chunk and import_host just return on failure and leave the
// cleanup to this destructor, so each handle is tested by itself. The device has to outlive the
// chunk, as core is a raw pointer. Members go after this body, so the owner in keep lets go of
// lent memory only once the import over it is freed.
StagingChunk::~StagingChunk() {
  if (core == nullptr || core->device == VK_NULL_HANDLE) return;
  if (buffer != VK_NULL_HANDLE) vkDestroyBuffer(core->device, buffer, nullptr);
  if (memory != VK_NULL_HANDLE) vkFreeMemory(core->device, memory, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Errors and loss

bool DeviceCore::take_fault(testing::Fault f) {
  // Takes one injected fault if there is one. The loop never lowers the counter below zero, where
  // a plain fetch_sub on 0 would wrap to a huge count; a failed exchange reloads v and tries
  // again. After inject with a count of 2, two calls return true and the third false.
  auto& counter = faults[static_cast<std::size_t>(f)];
  std::uint32_t v = counter.load();
  while (v > 0) {
    if (counter.compare_exchange_weak(v, v - 1)) return true;
  }
  return false;
}

// While this points at a list for a given core, report and check on this thread collect into it
// instead of delivering, and play_back delivers later. That lets code run under a lock which an
// error callback might need. Other threads are not affected.
thread_local HeldReports* held_reports = nullptr;

// An error goes to the first taker in this order: the thread's held list, nobody at all once the
// device is lost, the innermost matching error scope of this thread, the uncaptured-error
// callback, and stderr. Must not be called with error_mutex held, nor with a lock that the
// callback might take.
void DeviceCore::report(ErrorKind kind, std::string message) {
  if (held_reports != nullptr && held_reports->core == this) {
    held_reports->reports.push_back(HeldReport{false, kind, std::move(message)});
    return;
  }
  if (lost.load()) return;
  UncapturedErrorCallback handler;
  {
    std::lock_guard lock(error_mutex);
    auto it = scopes.find(std::this_thread::get_id());
    if (it != scopes.end()) {
      // Walks from the innermost scope outwards and passes over those with another filter. With a
      // validation scope outside and an out-of-memory scope inside, a validation error lands in
      // the outer one. A scope keeps its first error; later ones of its kind are swallowed there
      // and go no further out.
      for (auto s = it->second.rbegin(); s != it->second.rend(); ++s) {
        if (s->filter != kind) continue;
        if (!s->caught) s->caught = Error{kind, std::move(message)};
        return;
      }
    }
    // Copied under the lock but called after it is released, so the handler may itself push scopes
    // or replace the callback, both of which take error_mutex.
    handler = uncaptured;
  }
  const Error e{kind, std::move(message)};
  if (handler) {
    handler(e);
  } else {
    // Indexed by the value of ErrorKind, so the order of these names has to follow the order of
    // its enumerators.
    static constexpr const char* kKinds[] = {"validation", "out-of-memory", "internal"};
    std::fprintf(stderr, "platform_gpu: uncaptured %s error on device \"%s\": %s\n",
                 kKinds[static_cast<int>(kind)], label.c_str(), e.message.c_str());
  }
}

// Turns a driver result into a report and returns true only for VK_SUCCESS. A lost device goes
// through lose_in_driver, which takes track_mutex, error_mutex and the mutexes of buffers with
// pending maps, and the other results may run the error callback; so call it with no lock held, as
// submit does by carrying its result out of the queue lock.
bool DeviceCore::check(VkResult r, std::string_view what) {
  if (r == VK_SUCCESS) return true;
  if (r == VK_ERROR_DEVICE_LOST) {
    std::string message = fmt::format("the driver reported VK_ERROR_DEVICE_LOST in {}", what);
    if (held_reports != nullptr && held_reports->core == this) {
      held_reports->reports.push_back(HeldReport{true, ErrorKind::Internal, std::move(message)});
    } else {
      lose_in_driver(std::move(message));
    }
  } else if (r == VK_ERROR_OUT_OF_DEVICE_MEMORY || r == VK_ERROR_OUT_OF_HOST_MEMORY) {
    report(ErrorKind::OutOfMemory, fmt::format("{}: {}", what, vk_result_name(r)));
  } else {
    report(ErrorKind::Internal, fmt::format("{} failed ({})", what, vk_result_name(r)));
  }
  return false;
}

void DeviceCore::lose_in_driver(std::string message) {
  {
    // Has to be set before lose runs: lose reads it to skip the wait on a timeline that a dead
    // device may not advance, and completed_index reads it to count all work as finished.
    std::lock_guard lock(track_mutex);
    hardware_lost = true;
  }
  lose(DeviceLostReason::Unknown, std::move(message));
}

// Delivers the entries in the order they were collected. held_reports must no longer point at a
// list for this core on this thread, or report would merely collect the entries again.
void DeviceCore::play_back(std::vector<HeldReport> reports) {
  for (HeldReport& r : reports) {
    if (r.lost) {
      lose_in_driver(std::move(r.message));
    } else {
      report(r.kind, std::move(r.message));
    }
  }
}

void DeviceCore::lose(DeviceLostReason reason, std::string message) {
  DeviceLostCallback callback;
  {
    std::lock_guard lock(error_mutex);
    // Only the first loss counts. The test, the reason and the flag lie under one lock because
    // set_device_lost_callback tests the flag under it too: either its callback is stored in time
    // to be taken here, or it sees the loss and calls with the stored reason. Moving the callback
    // out makes it run at most once.
    if (lost.load()) return;
    lost_reason = reason;
    lost_message = message;
    lost.store(true);
    callback = std::move(lost_callback);
    lost_callback = nullptr;
  }
  // Work submitted already may still read memory lent to the GPU, or write memory of the
  // caller's: the loss is whole once the driver has stopped. No submission follows (submit looks
  // at the loss under the queue mutex).
  bool driver_lost = false;
  {
    std::lock_guard lock(track_mutex);
    driver_lost = hardware_lost;
  }
  if (!driver_lost) {
    // Held across the whole wait. lost is already set, so a submission that got the lock earlier
    // is counted in last, and one that comes later sees the loss and submits nothing. The caller
    // must therefore not hold queue_mutex.
    std::lock_guard queue_lock(queue_mutex);
    const SubmissionIndex last = last_submitted.load();
    auto info = detail::vk_struct<VkSemaphoreWaitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO);
    info.semaphoreCount = 1;
    info.pSemaphores = &timeline;
    info.pValues = &last;
    // An index of 0 means nothing was submitted, so there is nothing to wait for. If the wait
    // fails, the device counts as gone, and completed_index then lets retire release everything.
    if (last > 0 &&
        vkWaitSemaphores(device, &info, std::numeric_limits<std::uint64_t>::max()) != VK_SUCCESS) {
      std::lock_guard lock(track_mutex);
      hardware_lost = true;
    }
  }
  // This only marks the maps as ended; their callbacks run from a later retire and run_due. The
  // loss callback comes last, with no lock held, so it may call back into the device.
  abort_maps(reason == DeviceLostReason::Destroyed ? "the device was destroyed"
                                                   : "the device was lost");
  if (callback) callback(reason, message);
}

// ---------------------------------------------------------------------------------------------
// Memory and staging

std::optional<std::uint32_t> DeviceCore::memory_type(std::uint32_t type_bits,
                                                     VkMemoryPropertyFlags want,
                                                     VkMemoryPropertyFlags avoid) const {
  // Returns the lowest index that fits, as Vulkan lists the types so that the preferred ones come
  // first. type_bits of 0b0110 allows types 1 and 2 only; of these, one must have all the flags in
  // want and none of those in avoid.
  for (std::uint32_t i = 0; i < memory_properties.memoryTypeCount; ++i) {
    const VkMemoryPropertyFlags f = memory_properties.memoryTypes[i].propertyFlags;
    if ((type_bits & (1u << i)) != 0 && (f & want) == want && (f & avoid) == 0) return i;
  }
  return std::nullopt;
}

bool DeviceCore::importable_size(std::uint64_t bytes) const {
  // Only says that an import is worth trying. import_block may still refuse, and allocate then
  // goes on with ordinary driver memory.
  return bytes >= kLargeMemory && block_imports.load(std::memory_order_relaxed);
}

bool DeviceCore::import_block(const VkMemoryRequirements& req, std::uint32_t type,
                              VkDeviceMemory* memory, Allocation* held) {
  constexpr auto kHost = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
  // Blocks lie on 2 MiB boundaries in whole 2 MiB steps, so every import alignment up to that
  // fits them.
  const std::uint64_t size = align_up(req.size, host_alignment);
  void* block = base::allocate_large_block(size);
  if (block == nullptr) return false;
  auto props = detail::vk_struct<VkMemoryHostPointerPropertiesEXT>(
      VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT);
  auto import = detail::vk_struct<VkImportMemoryHostPointerInfoEXT>(
      VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT);
  import.handleType = kHost;
  import.pHostPointer = block;
  auto info = detail::vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
  info.pNext = &import;
  info.allocationSize = size;
  info.memoryTypeIndex = type;
  // The type was picked from what the resource accepts, and the driver names separately what it
  // accepts for this pointer, so both must agree. On any failure the block goes back and *memory
  // is null, which leaves allocate free to take another way.
  if (host_pointer_properties(device, kHost, block, &props) != VK_SUCCESS ||
      (props.memoryTypeBits & (1u << type)) == 0 ||
      vkAllocateMemory(device, &info, nullptr, memory) != VK_SUCCESS) {
    *memory = VK_NULL_HANDLE;
    base::release_large_block(block);
    return false;
  }
  // Only the fresh pages past those the block brought are mapped here.
  const std::uint64_t mapped = mapped_prefix(block, size);
  // Maps up to what the resource needs, not to the rounded end. If a block of 8 MiB brings 3 MiB
  // of mapped pages, the remaining 5 MiB are populated here.
  if (mapped < req.size) map_pages(static_cast<std::byte*>(block) + mapped, req.size - mapped);
  *held = Allocation{size, type, block};
  block_imports_made.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void DeviceCore::free_memory(VkDeviceMemory memory, const Allocation& held) {
  // The driver's memory goes first: it is an import over the block's pages, and releasing the
  // block before it could hand those pages to a new user while the import still exists.
  vkFreeMemory(device, memory, nullptr);
  if (held.block != nullptr) base::release_large_block(held.block);
}

// Tries a spare block, then an import over a large block, then fresh driver memory. Errors are
// returned and not reported, because staging_locked gets here with the queue lock held. A null
// spare means memory that will not come back through release_memory; it skips the first two ways.
// Otherwise *spare receives the size, type and block that release_memory needs later.
VkResult DeviceCore::allocate(const VkMemoryRequirements& req, VkMemoryPropertyFlags want,
                              VkMemoryPropertyFlags fallback, VkDeviceMemory* memory,
                              VkMemoryPropertyFlags* flags, Allocation* spare, bool importable) {
  if (take_fault(testing::Fault::OutOfMemory)) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  // The fallback is asked for only when no type has all the wanted flags. The caller learns
  // through *flags what it really got, for example host-visible memory without coherence, which
  // has to be flushed by hand.
  std::optional<std::uint32_t> type = memory_type(req.memoryTypeBits, want);
  if (!type) type = memory_type(req.memoryTypeBits, fallback);
  if (!type) return VK_ERROR_FEATURE_NOT_PRESENT;
  if (flags != nullptr) *flags = memory_properties.memoryTypes[*type].propertyFlags;
  if (spare != nullptr) {
    std::lock_guard lock(spare_mutex);
    // The smallest that holds it: at most twice what is asked for, or any size for a large one,
    // which thus keeps the memory of a larger photo's resources instead of taking fresh pages
    // beside it (whose first touch falls on the device's own threads, inside a submission).
    auto best = spare_memory.end();
    for (auto it = spare_memory.begin(); it != spare_memory.end(); ++it) {
      if (it->held.type != *type || it->held.size < req.size) continue;
      // Imported memory binds only to a resource made for imports.
      if (it->held.block != nullptr && !importable) continue;
      // The limit of twice the size holds for small requests only. A request of 1 MiB may take a
      // spare block of 2 MiB but not one of 3 MiB, while a request of 5 MiB takes even one of 200
      // MiB if that is the smallest that fits.
      if (req.size < kLargeMemory && it->held.size / 2 > req.size) continue;
      if (best == spare_memory.end() || it->held.size < best->held.size) best = it;
    }
    if (best != spare_memory.end()) {
      *memory = best->memory;
      *spare = best->held;
      // The accounting uses the block's full size, not the requested one. *spare carries that size
      // on, so release_memory later adds back just what is subtracted here.
      spare_bytes -= best->held.size;
      spare_memory.erase(best);
      memory_reuses.fetch_add(1, std::memory_order_relaxed);
      return VK_SUCCESS;
    }
    // A large one that finds none gives them all back before taking fresh memory; a small one
    // leaves them to the large ones that come after it (a photo's resources of a new size are
    // made one after another, its small ones among them).
    // The blocks imported memory gave back can then serve this one.
    if (req.size >= kLargeMemory) {
      for (const SpareMemory& m : spare_memory) free_memory(m.memory, m.held);
      spare_memory.clear();
      spare_bytes = 0;
    }
  }
  // Large host-visible memory (a device whose memory is the host's) over a large block of the
  // program's: where large buffers were freed, their pages, already mapped, instead of fresh
  // ones that every first touch maps and clears.
  if (spare != nullptr && importable && importable_size(req.size) &&
      (memory_properties.memoryTypes[*type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) !=
          0 &&
      import_block(req, *type, memory, spare)) {
    return VK_SUCCESS;
  }
  auto info = detail::vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
  info.allocationSize = req.size;
  info.memoryTypeIndex = *type;
  const VkResult r = vkAllocateMemory(device, &info, nullptr, memory);
  if (r != VK_SUCCESS) {
    *memory = VK_NULL_HANDLE;
    return r;
  }
  // Maps the memory for a moment only to populate its pages, and gives the mapping up again
  // because Vulkan allows one mapping of a memory object at a time and the caller may want its
  // own. If mapping fails, nothing is lost but the head start.
  if (req.size >= kLargeMemory && (memory_properties.memoryTypes[*type].propertyFlags &
                                   VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0) {
    void* p = nullptr;
    if (vkMapMemory(device, *memory, 0, VK_WHOLE_SIZE, 0, &p) == VK_SUCCESS) {
      map_pages(p, req.size);
      vkUnmapMemory(device, *memory);
    }
  }
  if (spare != nullptr) *spare = Allocation{req.size, *type};
  return VK_SUCCESS;
}

// Offers the memory for reuse without a look at the GPU's progress, so the caller must be sure
// that no submitted work still uses it. Once the device is lost the memory is freed at once
// instead of being kept.
void DeviceCore::release_memory(VkDeviceMemory memory, const Allocation& held) {
  if (lost.load()) {
    free_memory(memory, held);
    return;
  }
  std::lock_guard lock(spare_mutex);
  spare_memory.push_back({memory, held});
  spare_bytes += held.size;
  // The list is in order of release, so the front is the block that has been spare the longest. A
  // seventeenth block pushes out the first, and so does a block that lifts the total over the byte
  // limit, as often as needed.
  while (spare_bytes > kSpareMemoryBytes || spare_memory.size() > kSpareMemoryBlocks) {
    free_memory(spare_memory.front().memory, spare_memory.front().held);
    spare_bytes -= spare_memory.front().held.size;
    spare_memory.erase(spare_memory.begin());
  }
}

namespace {

// Builds a chunk that stays mapped for its whole life; freeing its memory ends the mapping. Each
// early return drops the only reference, and the chunk's destructor frees whatever was made so
// far. Failure is a null result without a report, since callers hold the queue lock.
std::shared_ptr<StagingChunk> make_chunk(DeviceCore& core, std::uint64_t size) {
  auto chunk = std::make_shared<StagingChunk>();
  chunk->core = &core;
  chunk->size = size;
  auto info = detail::vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
  info.size = size;
  info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (vkCreateBuffer(core.device, &info, nullptr, &chunk->buffer) != VK_SUCCESS) {
    // A failed create leaves the handle undefined, and the destructor decides by it what to
    // destroy, so it is set back to null.
    chunk->buffer = VK_NULL_HANDLE;
    return nullptr;
  }
  VkMemoryRequirements req{};
  vkGetBufferMemoryRequirements(core.device, chunk->buffer, &req);
  VkMemoryPropertyFlags flags = 0;
  // Coherent memory is preferred; when only plain host-visible memory is to be had, the chunk
  // notes it and writers flush before they queue a copy. No spare argument is passed, as chunks
  // are reused through the staging lists and not through the spare memory.
  if (core.allocate(req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, &chunk->memory, &flags) != VK_SUCCESS) {
    return nullptr;
  }
  chunk->coherent = (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
  if (vkBindBufferMemory(core.device, chunk->buffer, chunk->memory, 0) != VK_SUCCESS) {
    return nullptr;
  }
  void* p = nullptr;
  if (vkMapMemory(core.device, chunk->memory, 0, VK_WHOLE_SIZE, 0, &p) != VK_SUCCESS) {
    return nullptr;
  }
  chunk->mapped = static_cast<std::byte*>(p);
  return chunk;
}

}  // namespace

// A large write gets a chunk of its own. A free chunk serves a later large write of half to all
// of its size (the smallest such): a batch uploads photos of one size again and again, and fresh
// memory costs a page fault per page on its first touch. Every other free chunk goes, so that the
// staging memory held is that of the writes in flight and the one being made.
std::shared_ptr<StagingChunk> DeviceCore::large_staging_locked(std::uint64_t size) {
  std::shared_ptr<StagingChunk> best;
  for (const auto& c : staging_large) {
    // A count of 1 means that only this list holds the chunk: views, queued writes and submissions
    // in flight each hold a reference of their own. The loop variable has to stay a reference,
    // since a copy would raise the count. For a write of 20 MiB a free chunk of 40 MiB will do,
    // but one of 48 MiB will not.
    if (c.use_count() == 1 && c->size >= size && c->size / 2 <= size &&
        (!best || c->size < best->size)) {
      best = c;
    }
  }
  // Runs before a new chunk is made, so the memory of the old ones is given back first. The chosen
  // one is spared by the comparison; busy ones stay until a later call finds them free.
  std::erase_if(staging_large, [&](const auto& c) { return c != best && c.use_count() == 1; });
  if (best) return best;
  auto chunk = make_chunk(*this, size);
  if (!chunk) return nullptr;
  staging_large.push_back(chunk);
  return chunk;
}

std::shared_ptr<StagingChunk> DeviceCore::import_host(const std::byte* data, std::uint64_t size,
                                                      VkBufferUsageFlags usage,
                                                      std::uint64_t* offset) {
  // Wraps the caller's own memory in a transfer buffer, so that the GPU reads it without a copy.
  // Null is no error here but a sign to copy instead, and *offset is set only on success. The
  // memory must stay alive and unchanged until the GPU is done; the caller ties its owner to the
  // chunk for that.
  if (!host_imports.load() || size == 0 || lost.load()) return nullptr;
  const std::uintptr_t unit = host_alignment;
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  // An import must start and end on the alignment, so the range grows outwards. With a unit of
  // 4096, 5000 bytes at address 10000 give first 8192 and end 16384: a chunk of 8192 bytes whose
  // data begins at offset 1808.
  const std::uintptr_t first = at / unit * unit;
  const std::uintptr_t end = (at + size + unit - 1) / unit * unit;
  void* base = reinterpret_cast<void*>(first);
  constexpr auto kHost = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
  auto props = detail::vk_struct<VkMemoryHostPointerPropertiesEXT>(
      VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT);
  if (host_pointer_properties(device, kHost, base, &props) != VK_SUCCESS) return nullptr;
  auto chunk = std::make_shared<StagingChunk>();
  chunk->core = this;
  chunk->size = end - first;
  auto external = detail::vk_struct<VkExternalMemoryBufferCreateInfo>(
      VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO);
  external.handleTypes = kHost;
  auto info = detail::vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
  info.pNext = &external;
  info.size = chunk->size;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (vkCreateBuffer(device, &info, nullptr, &chunk->buffer) != VK_SUCCESS) {
    chunk->buffer = VK_NULL_HANDLE;
    return nullptr;
  }
  VkMemoryRequirements req{};
  vkGetBufferMemoryRequirements(device, chunk->buffer, &req);
  // The type must suit both the buffer and the pointer. Coherence is required, not just preferred,
  // because write_texture_lent queues its copy without a flush.
  const auto type =
      memory_type(req.memoryTypeBits & props.memoryTypeBits,
                  VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  // The import covers the caller's rounded range and cannot grow, so a buffer that needs more than
  // that cannot be bound to it.
  if (req.size > chunk->size || !type) return nullptr;
  auto import = detail::vk_struct<VkImportMemoryHostPointerInfoEXT>(
      VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT);
  import.handleType = kHost;
  import.pHostPointer = base;
  auto alloc = detail::vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
  alloc.pNext = &import;
  alloc.allocationSize = chunk->size;
  alloc.memoryTypeIndex = *type;
  if (vkAllocateMemory(device, &alloc, nullptr, &chunk->memory) != VK_SUCCESS) {
    chunk->memory = VK_NULL_HANDLE;
    return nullptr;
  }
  if (vkBindBufferMemory(device, chunk->buffer, chunk->memory, 0) != VK_SUCCESS) return nullptr;
  // Points into the caller's memory directly, so no vkMapMemory takes part. The offset leads from
  // the rounded start to the caller's first byte.
  chunk->mapped = reinterpret_cast<std::byte*>(first);
  *offset = at - first;
  host_imports_made.fetch_add(1, std::memory_order_relaxed);
  return chunk;
}

std::shared_ptr<StagingChunk> DeviceCore::staging_locked(std::uint64_t size,
                                                         std::uint64_t* offset) {
  // Call with queue_mutex held. Sizes go up to a multiple of 16, so the next write in the chunk
  // starts on one as well, which suits the offsets that image copies want: 100 bytes take 112. A
  // size of 0 still takes 16.
  size = align_up(std::max<std::uint64_t>(size, 1), 16);
  *offset = 0;
  if (size > kStagingChunk) return large_staging_locked(size);
  if (staging_current && staging_current->used + size <= staging_current->size) {
    *offset = staging_current->used;
    staging_current->used += size;
    return staging_current;
  }
  // The move leaves staging_current null, and the steps below rely on that: either a free spare
  // chunk takes its place, or the null leads to a new one.
  if (staging_current) staging_spare.push_back(std::move(staging_current));
  // A spare chunk is free again once nothing but this list holds it.
  for (auto it = staging_spare.begin(); it != staging_spare.end(); ++it) {
    if (it->use_count() == 1) {
      staging_current = std::move(*it);
      staging_spare.erase(it);
      break;
    }
  }
  // Drops free chunks until the list is within its limit. When all that remain are in use the loop
  // gives up, and a later call trims them.
  while (staging_spare.size() > kSpareChunks) {
    auto it = std::find_if(staging_spare.begin(), staging_spare.end(),
                           [](const auto& c) { return c.use_count() == 1; });
    if (it == staging_spare.end()) break;
    staging_spare.erase(it);
  }
  if (!staging_current) staging_current = make_chunk(*this, kStagingChunk);
  if (!staging_current) return nullptr;
  // Set, not added: whether new or taken from the spares, the chunk has no other holder here, so
  // it is filled again from its start.
  staging_current->used = size;
  return staging_current;
}

std::unique_ptr<WriteViewImpl> DeviceCore::acquire_write(const std::shared_ptr<BufferImpl>& dst,
                                                         std::uint64_t dst_offset,
                                                         std::uint64_t size) {
  // Null means that no staging memory could be had; nothing is reported, which leaves the wording
  // to the caller. A size of 0 yields a view without a chunk, whose release queues nothing. A null
  // dst is allowed and marks rows staged for a texture.
  if (take_fault(testing::Fault::RefuseStaging)) return nullptr;
  auto view = std::make_unique<WriteViewImpl>();
  view->core = shared_from_this();
  view->dst = dst;
  view->dst_offset = dst_offset;
  view->size = size;
  if (size == 0) return view;
  // The lock covers only the reservation. The caller fills its bytes after it is released, as no
  // other write is given the same part of the chunk.
  std::lock_guard lock(queue_mutex);
  view->chunk = staging_locked(size, &view->chunk_offset);
  if (!view->chunk) return nullptr;
  return view;
}

void DeviceCore::enqueue(PendingOp op) {
  // The operation waits in the list until the next submit records it ahead of that submission's
  // commands. The order in which threads get this lock is the order of the writes.
  std::lock_guard lock(queue_mutex);
  pending.push_back(std::move(op));
}

std::span<std::byte> WriteViewImpl::data() const {
  // Empty once released, because from then on the bytes belong to the queued copy.
  if (!chunk || released) return {};
  return {chunk->mapped + chunk_offset, static_cast<std::size_t>(size)};
}

void WriteViewImpl::release() {
  // Runs its effect once, however often it is called; the destructor calls it too. A view without
  // a destination, or one released after shut_down, queues nothing and merely gives up its chunk
  // with itself.
  if (released) return;
  released = true;
  if (!chunk || !dst || core->closed.load()) return;
  // The flush must come before enqueue: as soon as the write is queued, a submit on another thread
  // may send it to the GPU. Flushing the whole memory avoids rounding the range to the device's
  // atom size.
  if (!chunk->coherent) {
    auto range = detail::vk_struct<VkMappedMemoryRange>(VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE);
    range.memory = chunk->memory;
    range.offset = 0;
    range.size = VK_WHOLE_SIZE;
    vkFlushMappedMemoryRanges(core->device, 1, &range);
  }
  core->enqueue(PendingBufferWrite{chunk, chunk_offset, dst, dst_offset, size});
}

// Dropping a view commits it: a buffer write that was never released by hand is queued here with
// the bytes it holds.
WriteViewImpl::~WriteViewImpl() { release(); }

// ---------------------------------------------------------------------------------------------
// Command pools

std::optional<CommandPool> DeviceCore::take_pool() {
  {
    std::lock_guard lock(pool_mutex);
    // Pools in this list were reset by give_pool and keep their command buffers, so a reused one
    // usually costs no allocation.
    if (!free_pools.empty()) {
      CommandPool p = std::move(free_pools.back());
      free_pools.pop_back();
      return p;
    }
  }
  CommandPool p;
  auto info =
      detail::vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
  // Set without the flag for resetting single command buffers, so they are reset together with
  // their pool. Every submission has a pool to itself, which also keeps two threads from recording
  // out of one pool.
  info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  info.queueFamilyIndex = queue_family;
  if (!check(vkCreateCommandPool(device, &info, nullptr, &p.pool), "vkCreateCommandPool")) {
    return std::nullopt;
  }
  return p;
}

void DeviceCore::give_pool(CommandPool pool) {
  if (pool.pool == VK_NULL_HANDLE) return;
  // The GPU must be done with the pool's command buffers: retire calls this after completion, and
  // submit for a pool that was never submitted. The reset needs no lock, as the caller alone holds
  // the pool at this point.
  vkResetCommandPool(device, pool.pool, 0);
  {
    std::lock_guard lock(pool_mutex);
    if (free_pools.size() < kSparePools) {
      free_pools.push_back(std::move(pool));
      return;
    }
  }
  vkDestroyCommandPool(device, pool.pool, nullptr);
}

namespace {

// Begins the i-th command buffer of a pool (allocated on first need) for one submission. Reports
// nothing: the caller may hold the queue lock.
VkResult begin_buffer(DeviceCore& core, CommandPool& pool, std::size_t i, VkCommandBuffer* out) {
  *out = VK_NULL_HANDLE;
  // Fills the pool up to the wanted index, so asking a new pool for buffer 1 also allocates buffer
  // 0. submit does just that: 1 for the user's commands and 0 for queue work. If an allocation
  // fails, the buffers gained so far stay with the pool.
  while (pool.buffers.size() <= i) {
    auto info = detail::vk_struct<VkCommandBufferAllocateInfo>(
        VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    info.commandPool = pool.pool;
    info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    info.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    const VkResult r = vkAllocateCommandBuffers(core.device, &info, &cb);
    if (r != VK_SUCCESS) return r;
    pool.buffers.push_back(cb);
  }
  auto begin =
      detail::vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  const VkResult r = vkBeginCommandBuffer(pool.buffers[i], &begin);
  if (r == VK_SUCCESS) *out = pool.buffers[i];
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Submission

SubmissionIndex DeviceCore::submit(const std::vector<std::shared_ptr<CommandBufferImpl>>& buffers) {
  // Returns the index of the new submission, or the last successful one if nothing was submitted.
  // The user's commands are recorded first and without the queue lock, because only their
  // recording shows which buffers they use first; the queued writes and zeros are then recorded
  // under the lock and run ahead of them.
  if (lost.load()) return last_submitted.load();
  std::optional<CommandPool> pool = take_pool();
  if (!pool) return last_submitted.load();
  // For use outside the queue lock and before the pool has been moved away: check may run
  // callbacks or declare the device lost.
  const auto fail = [&](VkResult r, std::string_view what) {
    check(r, what);
    give_pool(std::move(*pool));
    return last_submitted.load();
  };

  Usage usage;
  VkCommandBuffer user = VK_NULL_HANDLE;
  bool any_commands = false;
  for (const auto& b : buffers) any_commands = any_commands || !b->commands.empty();
  if (any_commands) {
    if (VkResult r = begin_buffer(*this, *pool, 1, &user); r != VK_SUCCESS) {
      return fail(r, "vkBeginCommandBuffer");
    }
    for (const auto& b : buffers) {
      // Keeps the command buffer, and with it what it holds, alive until retire finds the
      // submission complete.
      usage.add(b);
      record_commands(user, b->commands, usage);
    }
    // Makes what these commands wrote visible to the host, for buffers that are mapped for reading
    // afterwards.
    host_barrier(user);
    if (VkResult r = vkEndCommandBuffer(user); r != VK_SUCCESS)
      return fail(r, "vkEndCommandBuffer");
  }
  // Begun ahead in case queue work is pending; an unused one is reset with its pool.
  VkCommandBuffer queue_work = VK_NULL_HANDLE;
  // A failure is kept in begun and counts only if queue work turns up below; without any, the
  // submission goes ahead with the user's commands alone.
  const VkResult begun = begin_buffer(*this, *pool, 0, &queue_work);

  // Queue writes and submissions keep one order across threads: the order of this lock.
  VkResult r = VK_SUCCESS;
  std::string_view what;
  SubmissionIndex index = 0;
  bool stopped = false;
  {
    std::lock_guard queue_lock(queue_mutex);
    // A second look, since the device may have been lost during recording. lose sets the flag and
    // then takes this lock for its wait, so with this test no submission can slip in behind that
    // wait.
    stopped = lost.load();
    std::vector<VkCommandBuffer> cbs;
    std::vector<PendingOp> ops;
    if (!stopped) ops = std::move(pending);
    pending.clear();
    // Zeros can be needed with no write pending, when a command reads a buffer that nothing has
    // written yet. The test comes before record_pending, so it may say yes for a buffer that a
    // queued write then fills.
    if (!stopped && (!ops.empty() || zeros_needed(usage))) {
      if (begun != VK_SUCCESS) {
        r = begun;
        what = "vkBeginCommandBuffer";
      } else {
        // Orders this work after all earlier submissions and makes the host's staging writes
        // visible to the copies. The zeros follow the pending writes because those clear the
        // unwritten mark of the buffers they reach, and zeros recorded first would be wasted.
        full_barrier(queue_work);
        record_pending(queue_work, ops, usage, *this);
        record_first_use_zeros(queue_work, usage, *this);
        host_barrier(queue_work);
        r = vkEndCommandBuffer(queue_work);
        what = "vkEndCommandBuffer";
        cbs.push_back(queue_work);
      }
    }
    // After the queue work, as the command buffers of one submission start in the order of the
    // array: a write queued before submit must come before the commands that read it.
    if (user != VK_NULL_HANDLE) cbs.push_back(user);
    if (r == VK_SUCCESS && !stopped) {
      // Taken under the lock, so the indices rise by one in queue order, as a timeline semaphore
      // demands of its signals. With no command buffers at all the submission still goes out and
      // signals its index.
      index = last_submitted.load() + 1;
      auto timeline_info = detail::vk_struct<VkTimelineSemaphoreSubmitInfo>(
          VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO);
      timeline_info.signalSemaphoreValueCount = 1;
      timeline_info.pSignalSemaphoreValues = &index;
      auto si = detail::vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
      si.pNext = &timeline_info;
      si.commandBufferCount = static_cast<std::uint32_t>(cbs.size());
      si.pCommandBuffers = cbs.data();
      si.signalSemaphoreCount = 1;
      si.pSignalSemaphores = &timeline;
      r = vkQueueSubmit(queue, 1, &si, VK_NULL_HANDLE);
      what = "vkQueueSubmit";
    }
    if (r == VK_SUCCESS && !stopped) {
      // Stored only after the driver accepted the work. A failed attempt leaves no gap: its number
      // is used again, and nobody can wait for an index that will not be signalled.
      last_submitted.store(index);
      for (BufferImpl* b : usage.buffers) b->last_use.store(index);
      for (TextureImpl* t : usage.textures) t->last_use.store(index);
      // Taken inside queue_mutex, the same nesting as in lose; code that takes them the other way
      // round could deadlock. Pushing under the queue lock also keeps in_flight sorted by index,
      // on which retire relies.
      std::lock_guard track(track_mutex);
      in_flight.push_back(Submission{index, std::move(*pool), std::move(usage.keep)});
    }
  }
  if (r != VK_SUCCESS) return fail(r, what);
  if (stopped) {
    give_pool(std::move(*pool));
    return last_submitted.load();
  }
  return index;
}

void DeviceCore::flush_pending() {
  bool any = false;
  {
    // Released again before submit, which takes the same lock. If another thread submits the
    // writes in between, the submission made here is just an empty one.
    std::lock_guard lock(queue_mutex);
    any = !pending.empty();
  }
  if (any) submit({});
}

// ---------------------------------------------------------------------------------------------
// Completion

SubmissionIndex DeviceCore::completed_index(bool* device_lost) {
  {
    // With the hardware gone the counter may stand still, so all work counts as finished and
    // retire can let everything go. *device_lost is written only in case of loss; the caller sets
    // it to false beforehand.
    std::lock_guard lock(track_mutex);
    if (hardware_lost) {
      *device_lost = true;
      return std::numeric_limits<SubmissionIndex>::max();
    }
  }
  std::uint64_t value = 0;
  const VkResult r = vkGetSemaphoreCounterValue(device, timeline, &value);
  if (r != VK_SUCCESS) {
    check(r, "vkGetSemaphoreCounterValue");
    *device_lost = true;
    return std::numeric_limits<SubmissionIndex>::max();
  }
  return value;
}

void DeviceCore::add_map(std::shared_ptr<PendingMap> map) {
  std::lock_guard lock(track_mutex);
  maps.push_back(std::move(map));
}

void DeviceCore::add_due(MapCallback callback, MapAsyncStatus status, std::string message) {
  // A missing callback is dropped here, as it is at the end of retire, so run_due can call each
  // entry without a test.
  if (!callback) return;
  std::lock_guard lock(track_mutex);
  due.push_back(DueCallback{std::move(callback), status, std::move(message)});
}

void DeviceCore::abort_maps(std::string_view why) {
  std::vector<std::shared_ptr<PendingMap>> all;
  {
    // The list is copied so that track_mutex is released before any buffer's mutex is taken; the
    // two are not nested here. The maps stay in the list, and retire removes them and queues their
    // callbacks.
    std::lock_guard lock(track_mutex);
    all = maps;
  }
  for (const auto& m : all) {
    std::lock_guard lock(m->buffer->mutex);
    // Skips a request that is no longer its buffer's current one, because it was mapped or ended
    // in the meantime. The buffer may by now belong to a newer request.
    if (m->buffer->pending != m) continue;
    m->ended = {MapAsyncStatus::Aborted, std::string(why)};
    // Set after the result it announces. retire reads this flag while it holds track_mutex and not
    // the buffer's mutex, and only later reads the result itself under the buffer's mutex.
    m->ended_flag.store(true);
    m->buffer->pending = nullptr;
    m->buffer->state = MapState::Unmapped;
  }
}

void DeviceCore::retire(SubmissionIndex completed) {
  std::vector<Submission> done;
  std::vector<std::shared_ptr<PendingMap>> ready;
  {
    std::lock_guard lock(track_mutex);
    // Stops at the first unfinished submission, which is enough because the list is sorted by
    // index. For completed 5 it takes 4 and 5 and leaves 6.
    while (!in_flight.empty() && in_flight.front().index <= completed) {
      done.push_back(std::move(in_flight.front()));
      in_flight.pop_front();
    }
    // A map is ready when its submission is complete or when it was ended early, whatever index it
    // waits for. The stable partition keeps both parts in the order of the requests, and so the
    // callbacks too.
    auto keep = std::stable_partition(maps.begin(), maps.end(), [&](const auto& m) {
      return !(m->ended_flag.load() || m->required <= completed);
    });
    ready.assign(std::make_move_iterator(keep), std::make_move_iterator(maps.end()));
    maps.erase(keep, maps.end());
  }
  for (Submission& s : done) give_pool(std::move(s.pool));
  // Drops the references to chunks, buffers and textures here, outside track_mutex, as the last
  // one may run a destructor that takes other locks.
  done.clear();

  std::vector<DueCallback> now;
  for (const auto& m : ready) {
    BufferImpl& b = *m->buffer;
    std::unique_lock lock(b.mutex);
    // Read again under the buffer's mutex, since an abort may have come after the partition above.
    // The buffer is left alone in that case: whoever ended the map has already changed its state.
    if (m->ended) {
      now.push_back({std::move(m->callback), m->ended->first, m->ended->second});
      continue;
    }
    b.pending = nullptr;
    if (take_fault(testing::Fault::FailMap)) {
      b.state = MapState::Unmapped;
      now.push_back(
          {std::move(m->callback), MapAsyncStatus::Error, "mapping failed (injected fault)"});
      continue;
    }
    b.state = MapState::Mapped;
    b.map_mode = m->mode;
    b.map_offset = m->offset;
    b.map_size = m->size;
    // Without coherence the host could read stale cached bytes, so the range is invalidated before
    // the callback learns of the mapping. Only reading needs this; written bytes are a matter of
    // flushing.
    if (!b.coherent && m->mode == MapMode::Read) {
      auto range = detail::vk_struct<VkMappedMemoryRange>(VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE);
      range.memory = b.memory;
      range.offset = 0;
      range.size = VK_WHOLE_SIZE;
      vkInvalidateMappedMemoryRanges(device, 1, &range);
    }
    now.push_back({std::move(m->callback), MapAsyncStatus::Success, ""});
  }
  // The callbacks are queued and not called, because this loop held the buffers' mutexes. run_due
  // calls them with no lock held.
  if (!now.empty()) {
    std::lock_guard lock(track_mutex);
    for (auto& d : now) {
      if (d.callback) due.push_back(std::move(d));
    }
  }
}

void DeviceCore::run_due() {
  // The list is swapped out, so a callback may map, submit or poll again without meeting a lock
  // held here. What it adds lands in the fresh list and waits for the next run_due.
  std::vector<DueCallback> calls;
  {
    std::lock_guard lock(track_mutex);
    calls.swap(due);
  }
  for (auto& c : calls) c.callback(c.status, c.message);
}

// Waits if asked to, then collects finished work and runs the callbacks in every case, even after
// a timeout or a bad index, and only then returns its result. Callbacks run on the calling thread.
PollResult DeviceCore::poll_or_wait(bool wait, std::optional<SubmissionIndex> index,
                                    std::optional<std::chrono::nanoseconds> timeout) {
  bool dev_lost = false;
  if (take_fault(testing::Fault::FailPoll)) {
    retire(completed_index(&dev_lost));
    run_due();
    return std::unexpected(
        PollError{PollErrorKind::Failed, "the device poll failed (injected fault)"});
  }
  if (take_fault(testing::Fault::LoseDevice)) {
    lose(DeviceLostReason::Unknown, "the device was lost (injected fault)");
  }
  const SubmissionIndex last = last_submitted.load();
  std::optional<PollError> error;
  // Nothing submitted so far would signal such an index, so waiting for it could last forever.
  // With 7 as the last index, a request for 8 ends here.
  if (index && *index > last) {
    error = PollError{PollErrorKind::IndexNeverSubmitted, "index never submitted"};
  } else if (wait && !lost.load()) {
    // Without an index the wait is for all that was submitted up to now. A target of 0 is reached
    // from the start and skips the driver.
    const SubmissionIndex target = index.value_or(last);
    if (target > 0) {
      std::uint64_t ns = std::numeric_limits<std::uint64_t>::max();
      // A negative timeout counts as zero, since the cast to unsigned would turn it into a very
      // long one. No timeout at all means no limit.
      if (timeout) ns = static_cast<std::uint64_t>(std::max<std::int64_t>(timeout->count(), 0));
      auto info = detail::vk_struct<VkSemaphoreWaitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO);
      info.semaphoreCount = 1;
      info.pSemaphores = &timeline;
      info.pValues = &target;
      const VkResult r = vkWaitSemaphores(device, &info, ns);
      if (r == VK_TIMEOUT) {
        error = PollError{PollErrorKind::Timeout, "timeout"};
      } else if (r != VK_SUCCESS) {
        check(r, "vkWaitSemaphores");
      }
    }
  }
  const SubmissionIndex completed = completed_index(&dev_lost);
  retire(completed);
  run_due();
  // A loss outranks a timeout or a bad index, and it is tested after the callbacks because one of
  // them may have destroyed the device.
  if (lost.load()) {
    std::string message;
    {
      std::lock_guard lock(error_mutex);
      message = lost_message;
    }
    return std::unexpected(PollError{PollErrorKind::DeviceLost, std::move(message)});
  }
  if (error) return std::unexpected(std::move(*error));
  // The last index is read anew, as a callback may have submitted more: with 7 completed and 8
  // sent from a callback, the queue is not reported as empty.
  return PollStatus{completed >= last_submitted.load()};
}

void DeviceCore::shut_down() {
  // Set first, so that write views released from now on queue nothing. The core may outlive its
  // owner, because views hold references to it; this ends its activity, and the destructor frees
  // the Vulkan objects later.
  closed.store(true);
  const SubmissionIndex last = last_submitted.load();
  bool dev_lost = false;
  {
    std::lock_guard lock(track_mutex);
    dev_lost = hardware_lost;
  }
  if (last > 0 && !dev_lost) {
    auto info = detail::vk_struct<VkSemaphoreWaitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO);
    info.semaphoreCount = 1;
    info.pSemaphores = &timeline;
    info.pValues = &last;
    if (vkWaitSemaphores(device, &info, std::numeric_limits<std::uint64_t>::max()) != VK_SUCCESS) {
      std::lock_guard lock(track_mutex);
      hardware_lost = true;
    }
  }
  // All undelivered maps end as aborted, even those whose work is complete. The order matters:
  // retire turns the ended maps into callbacks, and run_due then makes the last calls.
  abort_maps("the device was dropped");
  retire(completed_index(&dev_lost));
  run_due();
  std::vector<PendingOp> ops;
  {
    std::lock_guard lock(queue_mutex);
    // Swapped out so that the references held by unsent writes are dropped outside the lock.
    ops.swap(pending);
  }
  ops.clear();
  {
    std::lock_guard lock(track_mutex);
    in_flight.clear();  // only left behind when the hardware was lost
  }
  std::lock_guard lock(error_mutex);
  // Callbacks may hold objects of the program's; they are let go now instead of with the last
  // reference to the core.
  uncaptured = nullptr;
  lost_callback = nullptr;
  scopes.clear();
}

DeviceCore::~DeviceCore() {
  if (device == VK_NULL_HANDLE) return;
  // Nothing may be in use when the objects go. The chunks are released by hand here because their
  // destructor calls Vulkan through this core's device handle; left to the destruction of the
  // members, they would come after vkDestroyDevice.
  vkDeviceWaitIdle(device);
  staging_current.reset();
  staging_spare.clear();
  staging_large.clear();
  for (const SpareMemory& m : spare_memory) free_memory(m.memory, m.held);
  spare_memory.clear();
  for (CommandPool& p : free_pools) vkDestroyCommandPool(device, p.pool, nullptr);
  free_pools.clear();
  if (pipeline_cache != VK_NULL_HANDLE) {
    // Asked twice, as Vulkan does it: first for the size, then for the data. The second call may
    // write fewer bytes than were announced, so the vector is cut to the size it returns before it
    // is stored for the adapter.
    std::size_t size = 0;
    if (vkGetPipelineCacheData(device, pipeline_cache, &size, nullptr) == VK_SUCCESS && size > 0) {
      std::vector<std::uint8_t> data(size);
      if (vkGetPipelineCacheData(device, pipeline_cache, &size, data.data()) == VK_SUCCESS) {
        data.resize(size);
        pipeline_cache_store(*adapter, std::move(data));
      }
    }
    vkDestroyPipelineCache(device, pipeline_cache, nullptr);
  }
  if (timeline != VK_NULL_HANDLE) vkDestroySemaphore(device, timeline, nullptr);
  vkDestroyDevice(device, nullptr);
}

// Runs when the last handle that shares this owner goes, while views may still hold the core
// itself.
DeviceOwner::~DeviceOwner() {
  if (core) core->shut_down();
}

// ---------------------------------------------------------------------------------------------
// Barriers and pending queue work

void full_barrier(VkCommandBuffer cb) {
  // Makes every earlier write, the host's included, visible to all later device work. It is a
  // memory barrier only and changes no image layout; the copies below expect textures in the
  // general layout, where PendingTextureInit put them.
  auto mb = detail::vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
  mb.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT | VK_ACCESS_SHADER_WRITE_BIT |
                     VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_HOST_WRITE_BIT;
  mb.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT |
                     VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT |
                     VK_ACCESS_UNIFORM_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT |
                     VK_ACCESS_TRANSFER_WRITE_BIT;
  vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_HOST_BIT,
                       VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &mb, 0, nullptr, 0, nullptr);
}

void host_barrier(VkCommandBuffer cb) {
  // Waiting on the semaphore tells the host that the work has ended, but the writes become
  // readable for it only through a barrier to the host stage. Memory that is not coherent needs
  // the invalidation in retire as well.
  auto mb = detail::vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
  mb.srcAccessMask =
      VK_ACCESS_MEMORY_WRITE_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
  mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                       &mb, 0, nullptr, 0, nullptr);
}

namespace {
// Whether a queue write covers every texel of its texture (one level, one layer).
bool covers_whole(const PendingTextureWrite& w) {
  // A write of 640 by 480 at the origin of a single-level texture of that size passes; one of 639
  // columns does not, and the texture is cleared first.
  const TextureDescriptor& d = w.dst->desc;
  return d.mip_level_count == 1 && d.sample_count == 1 && w.mip == 0 && w.origin.x == 0 &&
         w.origin.y == 0 && w.origin.z == 0 && w.size.width == d.size.width &&
         w.size.height == d.size.height &&
         w.size.depth_or_array_layers == d.size.depth_or_array_layers;
}
}  // namespace

void record_pending(VkCommandBuffer cb, const std::vector<PendingOp>& ops, Usage& usage,
                    DeviceCore& core) {
  // A new texture that a write of the same batch covers whole needs no zeros first: the write
  // comes after its clear in the batch and leaves none of them.
  std::unordered_set<const TextureImpl*> written_whole;
  // A pass of its own ahead of the recording, because a texture's init stands before its write in
  // the batch and must already know whether that write will come.
  for (const PendingOp& op : ops) {
    if (const auto* t = std::get_if<PendingTextureWrite>(&op); t != nullptr && covers_whole(*t)) {
      written_whole.insert(t->dst.get());
    }
  }
  // Writes into one resource keep their order; a barrier is only needed when a resource comes
  // back.
  std::unordered_set<const void*> touched;
  // Puts a barrier in only when a resource comes up a second time. For writes to a first buffer, a
  // second and the first again, one barrier goes before the third write. It covers everything
  // recorded before, so the set starts over with the current resource alone, and a following write
  // to the second buffer needs none.
  const auto touch = [&](const void* p) {
    if (!touched.insert(p).second) {
      full_barrier(cb);
      touched.clear();
      touched.insert(p);
    }
  };
  for (const PendingOp& op : ops) {
    if (const auto* w = std::get_if<PendingBufferWrite>(&op)) {
      // Held even if the write is skipped below. A destination destroyed since the write was
      // queued drops the write without an error.
      usage.add(w->chunk);
      if (w->dst->destroyed.load() || w->size == 0) continue;
      BufferImpl& dst = *w->dst;
      usage.buffer(w->dst);
      // A buffer's first write has to leave zeros wherever it does not reach. 256 bytes at offset
      // 0 of a 256-byte buffer need no fill; 16 bytes at offset 64 fill the buffer first, and the
      // second touch then puts a barrier between that fill and the copy.
      if (dst.unwritten) {
        dst.unwritten = false;
        if (w->dst_offset == 0 && w->size >= dst.size) {
          core.buffer_clears_skipped.fetch_add(1, std::memory_order_relaxed);
        } else {
          touch(&dst);
          vkCmdFillBuffer(cb, dst.buffer, 0, VK_WHOLE_SIZE, 0);
        }
      }
      touch(&dst);
      VkBufferCopy region{w->chunk_offset, dst.base + w->dst_offset, w->size};
      vkCmdCopyBuffer(cb, w->chunk->buffer, dst.buffer, 1, &region);
    } else if (const auto* t = std::get_if<PendingTextureWrite>(&op)) {
      usage.add(t->chunk);
      if (t->dst->destroyed.load()) continue;
      touch(t->dst.get());
      usage.texture(t->dst);
      VkBufferImageCopy region{};
      region.bufferOffset = t->chunk_offset;
      // In texels, not bytes; 0 tells Vulkan that the rows are packed without gaps, which is what
      // write_texture stages.
      region.bufferRowLength = t->row_texels;
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, t->mip, 0, 1};
      region.imageOffset = {static_cast<std::int32_t>(t->origin.x),
                            static_cast<std::int32_t>(t->origin.y), 0};
      region.imageExtent = {t->size.width, t->size.height, 1};
      vkCmdCopyBufferToImage(cb, t->chunk->buffer, t->dst->image, VK_IMAGE_LAYOUT_GENERAL, 1,
                             &region);
    } else if (const auto* ti = std::get_if<PendingTextureInit>(&op)) {
      touch(ti->texture.get());
      usage.texture(ti->texture);
      // The move to the general layout is needed even if the clear is skipped, since the copies
      // name that layout. An undefined old layout lets the driver discard the contents, which is
      // right for a texture that has none yet.
      auto ib = detail::vk_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
      ib.srcAccessMask = 0;
      ib.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
      ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
      ib.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      ib.image = ti->texture->image;
      ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, 1};
      vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                           0, nullptr, 0, nullptr, 1, &ib);
      // The clear is left out if a later write of this batch covers the texture, or if its
      // descriptor states that it is written before it is read.
      if (written_whole.contains(ti->texture.get()) || ti->texture->desc.written_before_read) {
        core.clears_skipped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      const VkClearColorValue zero{};
      vkCmdClearColorImage(cb, ti->texture->image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1,
                           &ib.subresourceRange);
    }
  }
}

bool zeros_needed(const Usage& usage) {
  return std::any_of(usage.first_uses.begin(), usage.first_uses.end(),
                     [](const FirstBufferUse& u) { return u.buffer->unwritten; });
}

void record_first_use_zeros(VkCommandBuffer cb, const Usage& usage, DeviceCore& core) {
  using Kind = FirstBufferUse::Kind;
  for (const FirstBufferUse& u : usage.first_uses) {
    BufferImpl& b = *u.buffer;
    // Queue writes ahead of the commands may have written it (and so cleared it) already.
    if (!b.unwritten) continue;
    // Cleared at recording time, so later submissions add no zeros for this buffer.
    b.unwritten = false;
    // The use overwrites the whole buffer, so zeros would be lost at once. A use of kind Other
    // gives no such knowledge and gets the whole buffer filled.
    if (u.kind == Kind::Whole) {
      core.buffer_clears_skipped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (u.kind == Kind::Other) {
      vkCmdFillBuffer(cb, b.buffer, 0, VK_WHOLE_SIZE, 0);
      continue;
    }
    // Only what the rows leave out: before them, between them and after them. Offsets and rows
    // are multiples of 4 (texel sizes), pitches of 256, as fills want them.
    core.buffer_clears_skipped.fetch_add(1, std::memory_order_relaxed);
    // Takes a half-open range and ignores an empty one, because a fill of size 0 is not allowed.
    const auto fill = [&](std::uint64_t from, std::uint64_t to) {
      if (to > from) vkCmdFillBuffer(cb, b.buffer, from, to - from, 0);
    };
    fill(0, u.offset);
    if (u.pitch > u.row) {
      // Visits the gaps between rows only, one fewer than there are rows; what follows the last
      // row is filled below.
      for (std::uint64_t y = 0; y + 1 < u.rows; ++y) {
        fill(u.offset + y * u.pitch + u.row, u.offset + (y + 1) * u.pitch);
      }
    }
    // The end of the last row's data, which relies on there being at least one row. With offset 0,
    // a pitch of 256, rows of 200 bytes and 3 rows, the gaps 200 to 256 and 456 to 512 are filled
    // above, the end is 712, and the rest of the buffer follows from there.
    const std::uint64_t end = u.offset + u.pitch * (u.rows - 1) + u.row;
    if (end < b.size) vkCmdFillBuffer(cb, b.buffer, end, VK_WHOLE_SIZE, 0);
  }
}

}  // namespace detail

using detail::Access;
using detail::BufferImpl;
using detail::DeviceCore;
using detail::TextureImpl;

// ---------------------------------------------------------------------------------------------
// Device

namespace {

// Null for an empty handle; the public methods test for it and return a default or do nothing.
DeviceCore* core_of(const std::shared_ptr<detail::DeviceOwner>& owner) {
  return owner ? owner->core.get() : nullptr;
}

}  // namespace

std::string Device::label() const { return owner_ ? owner_->core->label : std::string(); }
Limits Device::limits() const { return owner_ ? owner_->core->limits : Limits{}; }
AdapterInfo Device::adapter_info() const {
  return owner_ ? owner_->core->adapter->info : AdapterInfo{};
}
Queue Device::queue() const { return Access::make_owned<Queue>(owner_); }

void Device::push_error_scope(ErrorKind filter) const {
  DeviceCore* core = core_of(owner_);
  if (core == nullptr) return;
  std::lock_guard lock(core->error_mutex);
  // Scopes are kept per thread, so a scope catches errors reported on the thread that pushed it
  // and must be popped on that same thread.
  core->scopes[std::this_thread::get_id()].push_back(detail::ErrorScope{filter, std::nullopt});
}

std::optional<Error> Device::pop_error_scope() const {
  DeviceCore* core = core_of(owner_);
  if (core == nullptr) return std::nullopt;
  std::lock_guard lock(core->error_mutex);
  auto it = core->scopes.find(std::this_thread::get_id());
  if (it == core->scopes.end() || it->second.empty()) {
    // Returned to the caller and not reported, so it reaches neither a scope nor the callback.
    return Error{ErrorKind::Validation, "pop_error_scope: this thread has no error scope to pop"};
  }
  std::optional<Error> caught = std::move(it->second.back().caught);
  it->second.pop_back();
  // An empty list is removed, so finished threads leave no entry behind.
  if (it->second.empty()) core->scopes.erase(it);
  return caught;
}

void Device::on_uncaptured_error(UncapturedErrorCallback callback) const {
  DeviceCore* core = core_of(owner_);
  if (core == nullptr) return;
  std::lock_guard lock(core->error_mutex);
  // Replaces the earlier callback. An empty one brings back the message on stderr.
  core->uncaptured = std::move(callback);
}

void Device::set_device_lost_callback(DeviceLostCallback callback) const {
  DeviceCore* core = core_of(owner_);
  if (core == nullptr || !callback) return;
  DeviceLostReason reason;
  std::string message;
  {
    std::lock_guard lock(core->error_mutex);
    // After a loss the callback is not stored but called at once with the recorded reason, outside
    // the lock. An empty callback was turned away above, so it cannot remove a stored one.
    if (!core->lost.load()) {
      core->lost_callback = std::move(callback);
      return;
    }
    reason = core->lost_reason;
    message = core->lost_message;
  }
  callback(reason, message);
}

PollResult Device::poll() const {
  DeviceCore* core = core_of(owner_);
  if (core == nullptr) return std::unexpected(PollError{PollErrorKind::Failed, "no device"});
  return core->poll_or_wait(false, std::nullopt, std::nullopt);
}

PollResult Device::wait(std::optional<SubmissionIndex> index,
                        std::optional<std::chrono::nanoseconds> timeout) const {
  DeviceCore* core = core_of(owner_);
  if (core == nullptr) return std::unexpected(PollError{PollErrorKind::Failed, "no device"});
  return core->poll_or_wait(true, index, timeout);
}

void Device::destroy() const {
  if (DeviceCore* core = core_of(owner_)) {
    // Blocks until the work already submitted has ended, because lose waits for it. Calling it
    // again does nothing.
    core->lose(DeviceLostReason::Destroyed, "the device was destroyed");
  }
}

// ---------------------------------------------------------------------------------------------
// Queue

namespace {

// Checks a queue write into `buffer`; reports the problem and returns null when it is invalid.
std::shared_ptr<BufferImpl> writable(DeviceCore& core, const Buffer& buffer, std::uint64_t offset,
                                     std::uint64_t size) {
  // The null test has to come first, as the later ones read the buffer and name it in their
  // messages. The first problem found is the only one reported.
  const auto& b = Access::impl(buffer);
  if (!b) {
    core.validation("write_buffer: the buffer is null");
    return nullptr;
  }
  if (b->core.get() != &core) {
    core.validation(fmt::format("write_buffer: {} belongs to another device", b->describe()));
    return nullptr;
  }
  if (!b->valid) {
    core.validation(fmt::format("write_buffer: {} is invalid", b->describe()));
    return nullptr;
  }
  if (b->destroyed.load()) {
    core.validation(fmt::format("write_buffer: {} was destroyed", b->describe()));
    return nullptr;
  }
  if (!has(b->usage, BufferUsage::CopyDst)) {
    core.validation(fmt::format("write_buffer: {} lacks the COPY_DST usage", b->describe()));
    return nullptr;
  }
  if (offset % 4 != 0 || size % 4 != 0) {
    core.validation(
        fmt::format("write_buffer: offset {} and size {} must be multiples of 4", offset, size));
    return nullptr;
  }
  // Compares by subtraction because offset + size could wrap around. With a buffer of 20 bytes and
  // an offset of 8, 12 bytes are left, so a size of 16 is refused.
  if (offset > b->size || size > b->size - offset) {
    core.validation(fmt::format("write_buffer: {} bytes at offset {} overrun {} of {} bytes", size,
                                offset, b->describe(), b->size));
    return nullptr;
  }
  return b;
}

}  // namespace

SubmissionIndex Queue::submit(std::span<const CommandBuffer> buffers) const {
  DeviceCore* core = core_of(owner_);
  if (core == nullptr) return 0;
  std::vector<std::shared_ptr<detail::CommandBufferImpl>> list;
  std::optional<std::string> problem;
  // All buffers are checked before any is marked or recorded, and the first problem ends the loop.
  // A problem anywhere means that nothing of the call is submitted.
  for (const CommandBuffer& cb : buffers) {
    const auto& impl = Access::impl(cb);
    if (!impl) {
      problem = "submit: a command buffer is null";
    } else if (impl->core.get() != core) {
      problem = "submit: a command buffer belongs to another device";
    } else if (!impl->valid) {
      problem =
          fmt::format("submit: command buffer \"{}\" is invalid: {}", impl->label, impl->error);
    } else if (impl->submitted.load()) {
      problem = fmt::format("submit: command buffer \"{}\" was already submitted", impl->label);
    } else if (auto p = detail::submit_problem(*impl)) {
      problem = fmt::format("submit: {}", *p);
    }
    if (problem) break;
    list.push_back(impl);
  }
  if (problem) {
    // The buffers that passed before the problem are spent although they never ran. Those after it
    // were not looked at and stay usable.
    for (const auto& impl : list) impl->submitted.store(true);
    core->validation(std::move(*problem));
    return core->last_submitted.load();
  }
  for (const auto& impl : list) {
    // Catches what the load above cannot: one command buffer listed twice in this call, or another
    // thread submitting it at the same moment. The exchange lets exactly one of them win.
    if (impl->submitted.exchange(true)) {
      core->validation(
          fmt::format("submit: command buffer \"{}\" was already submitted", impl->label));
      return core->last_submitted.load();
    }
  }
  return core->submit(list);
}

SubmissionIndex Queue::submit(std::initializer_list<CommandBuffer> buffers) const {
  return submit(std::span<const CommandBuffer>(buffers.begin(), buffers.size()));
}

void Queue::write_buffer(const Buffer& buffer, std::uint64_t offset,
                         std::span<const std::byte> data) const {
  DeviceCore* core = core_of(owner_);
  if (core == nullptr) return;
  auto b = writable(*core, buffer, offset, data.size());
  // Comes after the checks, so an empty write with a bad offset is still reported.
  if (!b || data.empty() || core->lost.load()) return;
  auto view = core->acquire_write(b, offset, data.size());
  if (!view) {
    core->report(ErrorKind::OutOfMemory,
                 fmt::format("write_buffer: no staging memory for {} bytes", data.size()));
    return;
  }
  // The bytes are copied before this returns, so the caller may reuse its memory at once. The
  // release flushes them if needed and queues the copy for the next submission.
  std::memcpy(view->data().data(), data.data(), data.size());
  view->release();
}

std::optional<QueueWriteView> Queue::write_buffer_with(const Buffer& buffer, std::uint64_t offset,
                                                       std::uint64_t size) const {
  DeviceCore* core = core_of(owner_);
  if (core == nullptr) return std::nullopt;
  auto b = writable(*core, buffer, offset, size);
  if (!b || core->lost.load()) return std::nullopt;
  auto view = core->acquire_write(b, offset, size);
  // Missing staging memory shows only as an empty result here; unlike write_buffer, no error is
  // reported.
  if (!view) return std::nullopt;
  QueueWriteView out;
  Access::impl(out) = std::move(view);
  return out;
}

namespace {

// Checks a queue write of `size` texels into `dst` from `data_size` bytes laid out as `layout`;
// reports the problem and returns null when it is invalid.
std::shared_ptr<TextureImpl> texture_writable(DeviceCore& core, const TexelCopyTextureInfo& dst,
                                              std::uint64_t data_size,
                                              const TexelCopyBufferLayout& layout, Extent3D size) {
  // Shared by the copying, the lent and the staged path, so they accept the same writes. The null
  // test comes first because the messages below describe the texture.
  const auto& t = Access::impl(dst.texture);
  if (!t) {
    core.validation("write_texture: the texture is null");
    return nullptr;
  }
  if (t->core.get() != &core || !t->valid || t->destroyed.load()) {
    core.validation(
        fmt::format("write_texture: {} is invalid, destroyed or of another device", t->describe()));
    return nullptr;
  }
  if (!has(t->desc.usage, TextureUsage::CopyDst)) {
    core.validation(fmt::format("write_texture: {} lacks the COPY_DST usage", t->describe()));
    return nullptr;
  }
  if (auto p = detail::texel_copy_problem(*t, dst.mip_level, dst.origin, size, layout, data_size,
                                          false)) {
    core.validation(fmt::format("write_texture: {}", *p));
    return nullptr;
  }
  return t;
}

void flush_chunk(DeviceCore& core, const detail::StagingChunk& chunk) {
  // Call it after the last byte is written and before the write is queued, for from then on
  // another thread's submit may use the chunk.
  if (chunk.coherent) return;
  auto range = detail::vk_struct<VkMappedMemoryRange>(VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE);
  range.memory = chunk.memory;
  range.size = VK_WHOLE_SIZE;
  vkFlushMappedMemoryRanges(core.device, 1, &range);
}

}  // namespace

void Queue::write_texture(const TexelCopyTextureInfo& dst, std::span<const std::byte> data,
                          const TexelCopyBufferLayout& layout, Extent3D size) const {
  DeviceCore* core = core_of(owner_);
  if (core == nullptr) return;
  const auto t = texture_writable(*core, dst, data.size(), layout, size);
  if (!t) return;
  if (size.width == 0 || size.height == 0 || core->lost.load()) return;
  // Staged rows are packed, whatever the pitch of the source. 100 texels of 4 bytes take 400 bytes
  // each in the chunk even if the source has 512 per row, which is why the queued write carries a
  // row length of 0.
  const std::uint64_t row = std::uint64_t{size.width} * texel_size(t->desc.format);
  const std::uint64_t bytes = row * size.height;
  // This path reserves staging memory directly and not through acquire_write, so it takes the
  // injected refusal itself.
  if (core->take_fault(testing::Fault::RefuseStaging)) {
    core->report(ErrorKind::OutOfMemory,
                 fmt::format("write_texture: no staging memory for {} bytes", bytes));
    return;
  }
  std::shared_ptr<detail::StagingChunk> chunk;
  std::uint64_t offset = 0;
  {
    // Held for the reservation only; the rows are copied without it, so a large upload does not
    // block other threads' submissions.
    std::lock_guard lock(core->queue_mutex);
    chunk = core->staging_locked(bytes, &offset);
  }
  if (!chunk) {
    core->report(ErrorKind::OutOfMemory,
                 fmt::format("write_texture: no staging memory for {} bytes", bytes));
    return;
  }
  for (std::uint32_t y = 0; y < size.height; ++y) {
    std::memcpy(chunk->mapped + offset + y * row,
                data.data() + layout.offset + std::uint64_t{y} * layout.bytes_per_row, row);
  }
  flush_chunk(*core, *chunk);
  core->enqueue(detail::PendingTextureWrite{chunk, offset, 0, t, dst.mip_level, dst.origin, size});
}

void Queue::write_texture_lent(const TexelCopyTextureInfo& dst, std::span<const std::byte> data,
                               const TexelCopyBufferLayout& layout, Extent3D size,
                               std::shared_ptr<const void> owner) const {
  DeviceCore* core = core_of(owner_);
  if (core == nullptr) return;
  // The way without a copy is taken only if imports are on and the layout suits the GPU. Any
  // obstacle leads to write_texture at the end, which copies the bytes, so the owner is then no
  // longer needed once the call returns.
  if (core->host_imports.load() && size.width != 0 && size.height != 0) {
    const auto t = texture_writable(*core, dst, data.size(), layout, size);
    if (!t) return;
    if (core->lost.load()) return;
    const std::uint32_t texel = texel_size(t->desc.format);
    const std::uint64_t row = std::uint64_t{size.width} * texel;
    // With a single row the given pitch has no meaning, so the row's own length stands in for it
    // and passes the whole-texel test.
    const std::uint64_t pitch = size.height <= 1 ? row : layout.bytes_per_row;
    std::uint64_t offset = 0;
    std::shared_ptr<detail::StagingChunk> chunk;
    // The copy needs whole texels from row to row.
    if (pitch % texel == 0 && pitch / texel <= std::numeric_limits<std::uint32_t>::max()) {
      // The last row counts without its padding, as the lent data may end right there: 3 rows of
      // 400 bytes at a pitch of 512 make 2 * 512 + 400 = 1424 bytes.
      chunk = core->import_host(data.data() + layout.offset, pitch * (size.height - 1) + row,
                                VK_BUFFER_USAGE_TRANSFER_SRC_BIT, &offset);
    }
    // The copy's offset must fall on a whole texel, and it depends on where the caller's memory
    // lies within the aligned range. If it does not, the chunk is dropped and the copying path
    // takes over.
    if (chunk && offset % texel == 0) {
      // Ties the lent memory to the chunk, which the queued write and then the submission hold.
      // The owner is let go when the chunk is destroyed, after the GPU has read it.
      chunk->keep = std::move(owner);
      core->enqueue(detail::PendingTextureWrite{chunk, offset,
                                                static_cast<std::uint32_t>(pitch / texel), t,
                                                dst.mip_level, dst.origin, size});
      return;
    }
  }
  write_texture(dst, data, layout, size);
}

std::optional<QueueWriteView> Queue::stage_texture_rows(std::uint64_t size) const {
  DeviceCore* core = core_of(owner_);
  if (core == nullptr || core->lost.load()) return std::nullopt;
  // A view without a destination: releasing it only hands its memory back.
  auto view = core->acquire_write(nullptr, 0, size);
  // Unlike in write_buffer_with, the refusal is reported as well as returned.
  if (!view) {
    core->report(ErrorKind::OutOfMemory,
                 fmt::format("stage_texture_rows: no staging memory for {} bytes", size));
    return std::nullopt;
  }
  QueueWriteView out;
  Access::impl(out) = std::move(view);
  return out;
}

void Queue::write_texture(const TexelCopyTextureInfo& dst, QueueWriteView&& staged,
                          Extent3D size) const {
  // Taken out of the handle before any check, so the staged rows are spent even if the write is
  // refused. Without a destination of its own, dropping the view queues nothing.
  std::unique_ptr<detail::WriteViewImpl> view = std::move(Access::impl(staged));
  DeviceCore* core = core_of(owner_);
  if (core == nullptr) return;
  if (!view || view->released || view->dst) {
    core->validation("write_texture: the staged rows were spent or belong to a buffer write");
    return;
  }
  if (view->core.get() != core) {
    core->validation("write_texture: the staged rows belong to another device");
    return;
  }
  const auto& target = Access::impl(dst.texture);
  // The rows are taken as packed, so their pitch is the width times the texel size. A null texture
  // gives 0 here and is reported by the check that follows.
  const std::uint32_t row = target ? size.width * texel_size(target->desc.format) : 0;
  const auto t = texture_writable(*core, dst, view->size, {0, row, size.height}, size);
  if (!t) return;
  if (size.width == 0 || size.height == 0 || core->lost.load() || !view->chunk) return;
  flush_chunk(*core, *view->chunk);
  // Marks the view as used up, so its bytes can no longer be reached through it. The queued write
  // holds its own reference to the chunk, which lives on when the view goes.
  view->released = true;
  core->enqueue(detail::PendingTextureWrite{view->chunk, view->chunk_offset, 0, t, dst.mip_level,
                                            dst.origin, size});
}

// ---------------------------------------------------------------------------------------------
// Queue write views

QueueWriteView::QueueWriteView(QueueWriteView&&) noexcept = default;
QueueWriteView& QueueWriteView::operator=(QueueWriteView&& other) noexcept {
  // The view held so far is released first, which queues its write. Without the test, assigning a
  // view to itself would release it and lose its contents.
  if (this != &other) {
    release();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
QueueWriteView::~QueueWriteView() { release(); }

std::span<std::byte> QueueWriteView::data() const {
  return impl_ ? impl_->data() : std::span<std::byte>{};
}

void QueueWriteView::release() {
  // Queues the write and then lets the implementation go, so data() is empty afterwards and a
  // second release does nothing.
  if (impl_) impl_->release();
  impl_.reset();
}

// ---------------------------------------------------------------------------------------------
// Test hooks

namespace {
// One value for the whole process, shared by all its devices.
std::atomic<std::uint64_t> g_texel_limit{0};
}  // namespace

std::uint64_t detail::texel_buffer_limit_override() { return g_texel_limit.load(); }

namespace testing {

void limit_texel_buffers(std::uint64_t max_elements) { g_texel_limit.store(max_elements); }

bool reads_through_texel_buffers(const Device& device) {
  const DeviceCore* core = core_of(Access::owner(device));
  return core != nullptr && core->texel_reads;
}

std::uint64_t memory_reuses(const Device& device) {
  const DeviceCore* core = core_of(Access::owner(device));
  return core != nullptr ? core->memory_reuses.load() : 0;
}

std::uint64_t large_staging_bytes(const Device& device) {
  DeviceCore* core = core_of(Access::owner(device));
  if (core == nullptr) return 0;
  // The list is changed under this lock by staging_locked. The sum takes in chunks in use as well
  // as free ones.
  const std::lock_guard lock(core->queue_mutex);
  std::uint64_t total = 0;
  for (const auto& c : core->staging_large) total += c->size;
  return total;
}

std::uint64_t clears_skipped(const Device& device) {
  const DeviceCore* core = core_of(Access::owner(device));
  return core != nullptr ? core->clears_skipped.load() : 0;
}

std::uint64_t buffer_clears_skipped(const Device& device) {
  const DeviceCore* core = core_of(Access::owner(device));
  return core != nullptr ? core->buffer_clears_skipped.load() : 0;
}

void inject(const Device& device, Fault fault, std::uint32_t count) {
  if (DeviceCore* core = core_of(Access::owner(device))) {
    // Adds to what is left of earlier calls, so injecting 1 and then 2 makes the next three tests
    // of this fault succeed.
    core->faults[static_cast<std::size_t>(fault)].fetch_add(count);
  }
}

void import_host_memory(const Device& device, bool on) {
  if (DeviceCore* core = core_of(Access::owner(device))) {
    // Cannot turn on what the device does not support. It governs later calls only; imports
    // already made stay valid.
    core->host_imports.store(on && core->host_import_possible);
  }
}

void import_large_blocks(const Device& device, bool on) {
  if (DeviceCore* core = core_of(Access::owner(device))) {
    // Governs imports over the program's large blocks, which allocate makes; the switch above is
    // for memory lent by callers. Blocks imported earlier remain in use and in the spare list.
    core->block_imports.store(on && core->host_import_possible);
  }
}

std::uint64_t block_imports(const Device& device) {
  const DeviceCore* core = core_of(Access::owner(device));
  return core != nullptr ? core->block_imports_made.load() : 0;
}

std::uint64_t host_imports(const Device& device) {
  const DeviceCore* core = core_of(Access::owner(device));
  return core != nullptr ? core->host_imports_made.load() : 0;
}

void force_staged_uploads(const Device& device, bool on) {
  if (DeviceCore* core = core_of(Access::owner(device))) core->force_staged.store(on);
}

}  // namespace testing

}  // namespace platform_gpu
