// Buffers with their mappings, textures and their views, samplers.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/gpu/internal.h"

namespace platform_gpu {
namespace detail {

// Creates Vulkan buffers, textures, texture views and samplers, checks what callers ask of them,
// and frees them when their shared state goes. The create calls fill an Impl object, validate the
// descriptor, build the Vulkan objects and set `valid` last, so a failure after the null-device
// check is reported or skipped and still hands back a handle with `valid` false. Buffers move
// between Unmapped, Pending and Mapped under their mutex: map_async or mapping at creation starts
// a mapping, get_mapped_range exposes its bytes, and unmap or destroy ends it. destroy sets flags
// and ends mappings, while the destructors release the Vulkan objects.
std::string BufferImpl::describe() const { return fmt::format("buffer \"{}\"", label); }
std::string TextureImpl::describe() const { return fmt::format("texture \"{}\"", label); }

// A host buffer's `buffer` handle is borrowed from the import held in `host`, so destroying it
// here would free it twice. For other buffers each handle is tested on its own, because
// create_buffer can stop after any step and leave a half-built object.
BufferImpl::~BufferImpl() {
  // A buffer on host memory: the import gives itself back.
  if (!core || core->device == VK_NULL_HANDLE || host) return;
  // The buffer goes before its memory is given back, so a block that is handed to another resource
  // no longer has this one bound to it.
  if (buffer != VK_NULL_HANDLE) vkDestroyBuffer(core->device, buffer, nullptr);
  if (memory == VK_NULL_HANDLE) return;
  // Vulkan does not allow mapping memory that is already mapped. Released memory can serve a later
  // resource, and create_buffer maps what it gets, so the mapping has to end here.
  if (mapped != nullptr) vkUnmapMemory(core->device, memory);
  // The size, type and block are the ones allocate filled in at creation, which is why
  // create_buffer stores them even before it looks at the result.
  core->release_memory(memory, {memory_size, memory_type, memory_block});
}

TextureImpl::~TextureImpl() {
  if (!core || core->device == VK_NULL_HANDLE) return;
  if (image != VK_NULL_HANDLE) vkDestroyImage(core->device, image, nullptr);
  if (memory != VK_NULL_HANDLE) {
    core->release_memory(memory, {memory_size, memory_type, memory_block});
  }
}

TextureViewImpl::~TextureViewImpl() {
  // The view reaches the device through its texture. The `texture` member is released after this
  // body has run, so the image still exists while its view is destroyed.
  if (view != VK_NULL_HANDLE) vkDestroyImageView(texture->core->device, view, nullptr);
}

SamplerImpl::~SamplerImpl() {
  if (sampler != VK_NULL_HANDLE) vkDestroySampler(core->device, sampler, nullptr);
}

// Each level halves the one before, rounding down, and no side falls below 1: a 100x10 texture at
// mip 4 gives 6x1, since 10 >> 4 is 0. The shift is defined for mip below 32, so the level has to
// be checked before this is called.
Extent3D mip_size(const TextureDescriptor& desc, std::uint32_t mip) {
  return Extent3D{std::max(1u, desc.size.width >> mip), std::max(1u, desc.size.height >> mip), 1};
}

// Returns the first rule the copy breaks as text, or nullopt when it fits. `encoder` switches on
// the two alignment rules, for bytes_per_row and for the buffer offset; the other checks apply
// either way. An empty copy must still pass the region and layout checks.
std::optional<std::string> texel_copy_problem(const TextureImpl& texture, std::uint32_t mip,
                                              const Origin3D& origin, const Extent3D& size,
                                              const TexelCopyBufferLayout& layout,
                                              std::uint64_t buffer_size, bool encoder) {
  const TextureDescriptor& d = texture.desc;
  // This comes first because mip_size shifts by `mip`.
  if (mip >= d.mip_level_count) {
    return fmt::format("mip level {} of {} does not exist ({} levels)", mip, texture.describe(),
                       d.mip_level_count);
  }
  if (origin.z != 0 || size.depth_or_array_layers > 1) {
    return fmt::format("{} has one layer; the copy asks for layers {}..{}", texture.describe(),
                       origin.z, origin.z + size.depth_or_array_layers);
  }
  const Extent3D ms = mip_size(d, mip);
  // The sums are made in 64 bits. In 32 bits an origin of 0xFFFFFFFF plus a width of 2 would wrap
  // to 1 and pass.
  if (std::uint64_t{origin.x} + size.width > ms.width ||
      std::uint64_t{origin.y} + size.height > ms.height) {
    return fmt::format("the region {}x{} at ({}, {}) leaves mip level {} of {} ({}x{})", size.width,
                       size.height, origin.x, origin.y, mip, texture.describe(), ms.width,
                       ms.height);
  }
  const std::uint32_t bpp = texel_size(d.format);
  const std::uint64_t row = std::uint64_t{size.width} * bpp;
  // A copy of one row never steps to a next row, so bytes_per_row may be 0 or shorter than the
  // row. Any other value must still be aligned when `encoder` is set.
  const bool one_row = size.height <= 1;
  if (encoder && layout.bytes_per_row % kCopyBytesPerRowAlignment != 0 &&
      !(one_row && layout.bytes_per_row == 0)) {
    return fmt::format("bytes_per_row {} is not a multiple of {}", layout.bytes_per_row,
                       kCopyBytesPerRowAlignment);
  }
  if (!one_row && layout.bytes_per_row < row) {
    return fmt::format("bytes_per_row {} is shorter than a row of {} bytes", layout.bytes_per_row,
                       row);
  }
  // Zero means the value was not given. With a single layer it has no part in the byte count
  // below, so it is checked but not used.
  if (layout.rows_per_image != 0 && layout.rows_per_image < size.height) {
    return fmt::format("rows_per_image {} is below the copy's {} rows", layout.rows_per_image,
                       size.height);
  }
  if (encoder && layout.offset % bpp != 0) {
    return fmt::format("the buffer offset {} is not a multiple of the texel size {}", layout.offset,
                       bpp);
  }
  // Must stay ahead of the arithmetic below: with a height of 0, `size.height - 1` would wrap to a
  // huge row count.
  if (size.width == 0 || size.height == 0 || size.depth_or_array_layers == 0) return std::nullopt;
  const std::uint64_t pitch = one_row ? row : layout.bytes_per_row;
  // The last row counts its texels alone, not the padding up to the next row. For 100x3 texels of
  // 4 bytes at offset 256 with bytes_per_row 512, this is 256 + 512 * 2 + 400 = 1680 bytes, not
  // 1792.
  const std::uint64_t need = layout.offset + pitch * (size.height - 1) + row;
  if (need > buffer_size) {
    return fmt::format("the copy needs {} bytes of buffer data; there are {}", need, buffer_size);
  }
  return std::nullopt;
}

}  // namespace detail

using detail::Access;
using detail::BufferImpl;
using detail::DeviceCore;
using detail::TextureImpl;

// ---------------------------------------------------------------------------------------------
// Buffers

namespace {

// Returns the first broken rule, or nullopt. A size of 0 passes, as does a size that is not a
// multiple of 4 unless the buffer is mapped at creation.
std::optional<std::string> buffer_problem(const BufferDescriptor& d, const Limits& limits) {
  const auto u = static_cast<std::uint32_t>(d.usage);
  if (u == 0) return std::string("the usage is empty");
  if (u & ~0x03FFu) return fmt::format("the usage 0x{:04X} holds unknown bits", u);
  // The mask holds MAP_READ itself and COPY_DST, so any other bit is refused. That includes
  // MAP_WRITE: a usage of 0x000B leaves 0x0002 after masking. Together with the next check, no
  // buffer is mappable both ways, and create_buffer relies on this when it picks one memory kind.
  if (has(d.usage, BufferUsage::MapRead) && (u & ~0x0009u) != 0) {
    return fmt::format("MAP_READ combines only with COPY_DST (usage 0x{:04X})", u);
  }
  if (has(d.usage, BufferUsage::MapWrite) && (u & ~0x0006u) != 0) {
    return fmt::format("MAP_WRITE combines only with COPY_SRC (usage 0x{:04X})", u);
  }
  if (d.size > limits.max_buffer_size) {
    return fmt::format("the size {} is above the device's max_buffer_size ({})", d.size,
                       limits.max_buffer_size);
  }
  if (d.mapped_at_creation && d.size % 4 != 0) {
    return fmt::format("a buffer mapped at creation needs a size that is a multiple of 4 ({})",
                       d.size);
  }
  return std::nullopt;
}

// Zeros into the whole of a host-visible buffer's memory, which no GPU work uses yet.
void clear_mapped(BufferImpl& b, std::uint64_t bytes) {
  // Cleared together with the memory, so the zeros are not written a second time over contents
  // that came later.
  b.unwritten = false;
  std::memset(b.mapped, 0, bytes);
  // Without coherent memory the GPU may not see CPU writes until they are flushed. Flushing the
  // whole range avoids having to round a smaller one to the device's flush granularity.
  if (!b.coherent) {
    auto range = detail::vk_struct<VkMappedMemoryRange>(VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE);
    range.memory = b.memory;
    range.size = VK_WHOLE_SIZE;
    vkFlushMappedMemoryRanges(b.core->device, 1, &range);
  }
}

VkBufferUsageFlags vk_buffer_usage(BufferUsage u, bool texel_reads) {
  // Transfers are always allowed: zero-filling and staged contents need them.
  VkBufferUsageFlags f = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  if (has(u, BufferUsage::Uniform)) f |= VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
  if (has(u, BufferUsage::Storage)) f |= VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  // Any storage buffer may be bound where a shader reads it through a texel buffer.
  if (has(u, BufferUsage::Storage) && texel_reads) f |= VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT;
  if (has(u, BufferUsage::Index)) f |= VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
  if (has(u, BufferUsage::Vertex)) f |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  // Map and copy usages add no flag of their own: the transfer bits above cover copies, and
  // mapping depends on the memory type chosen in create_buffer.
  if (has(u, BufferUsage::Indirect)) f |= VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;
  return f;
}

constexpr auto kHostAllocation = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;

// Whether the driver imports host memory for a buffer of `usage`.
bool buffer_importable(const DeviceCore& core, VkBufferUsageFlags usage) {
  // Support can differ by usage, so the query gets the exact flags the buffer will be created
  // with.
  auto info = detail::vk_struct<VkPhysicalDeviceExternalBufferInfo>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_BUFFER_INFO);
  info.usage = usage;
  info.handleType = kHostAllocation;
  auto props =
      detail::vk_struct<VkExternalBufferProperties>(VK_STRUCTURE_TYPE_EXTERNAL_BUFFER_PROPERTIES);
  vkGetPhysicalDeviceExternalBufferProperties(core.adapter->physical, &info, &props);
  return (props.externalMemoryProperties.externalMemoryFeatures &
          VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT) != 0;
}

// Whether the driver imports host memory for an image made with `image`.
bool image_importable(const DeviceCore& core, const VkImageCreateInfo& image) {
  // The handle type travels in a struct chained to the format query, and the import features come
  // back in one chained to the result. `image` must already hold its final usage and flags, or the
  // answer would be about a different image.
  auto external = detail::vk_struct<VkPhysicalDeviceExternalImageFormatInfo>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO);
  external.handleType = kHostAllocation;
  auto info = detail::vk_struct<VkPhysicalDeviceImageFormatInfo2>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2);
  info.pNext = &external;
  info.format = image.format;
  info.type = image.imageType;
  info.tiling = image.tiling;
  info.usage = image.usage;
  info.flags = image.flags;
  auto external_props = detail::vk_struct<VkExternalImageFormatProperties>(
      VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES);
  auto props =
      detail::vk_struct<VkImageFormatProperties2>(VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2);
  props.pNext = &external_props;
  // The query itself fails for a combination the driver does not support. That counts as not
  // importable, and the chained result is read only after success.
  return vkGetPhysicalDeviceImageFormatProperties2(core.adapter->physical, &info, &props) ==
             VK_SUCCESS &&
         (external_props.externalMemoryProperties.externalMemoryFeatures &
          VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT) != 0;
}

}  // namespace

// A null handle comes back only from a null device. After that the caller gets a handle, and every
// early return leaves `valid` false with the destructor freeing whatever was made so far.
Buffer Device::create_buffer(const BufferDescriptor& d) const {
  if (!owner_) return {};
  const std::shared_ptr<DeviceCore>& core = owner_->core;
  auto b = std::make_shared<BufferImpl>();
  // The descriptor's values are stored before any check, so that size(), usage() and label()
  // answer for an invalid buffer too.
  b->core = core;
  b->label = d.label;
  b->size = d.size;
  b->usage = d.usage;
  if (auto p = buffer_problem(d, core->limits)) {
    core->validation(fmt::format("create_buffer \"{}\": {}", d.label, *p));
    return Access::make<Buffer>(b);
  }
  // A lost device gives an invalid buffer without a further error report.
  if (core->lost.load()) return Access::make<Buffer>(b);

  auto info = detail::vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
  // Vulkan refuses buffers of size 0, so an empty one gets 4 bytes underneath while `b->size`
  // stays 0. Code that clears the whole buffer has to use this larger size.
  info.size = std::max<std::uint64_t>(d.size, 4);
  info.usage = vk_buffer_usage(d.usage, core->texel_reads);
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  // A large buffer is made so that its memory may be a large block of the program's.
  auto external = detail::vk_struct<VkExternalMemoryBufferCreateInfo>(
      VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO);
  external.handleTypes = kHostAllocation;
  // The buffer must be declared for external memory when it is created, before its memory is
  // chosen. The same flag goes to allocate below, so imported memory is considered only for a
  // buffer that was declared for it.
  const bool importable =
      core->importable_size(info.size) && buffer_importable(*core, info.usage);
  if (importable) info.pNext = &external;
  if (!core->check(vkCreateBuffer(core->device, &info, nullptr, &b->buffer),
                   fmt::format("create_buffer \"{}\": vkCreateBuffer", d.label))) {
    // After a failed create the output handle has no defined value, and the destructor destroys
    // any handle that is not null.
    b->buffer = VK_NULL_HANDLE;
    return Access::make<Buffer>(b);
  }
  VkMemoryRequirements req{};
  vkGetBufferMemoryRequirements(core->device, b->buffer, &req);
  // Buffers the CPU never maps prefer device memory and, with a fallback of 0, accept any type
  // that fits. MAP_READ prefers cached memory, because CPU reads from uncached memory are slow;
  // MAP_WRITE prefers coherent memory, which needs no flush. Both insist on host-visible memory.
  VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  VkMemoryPropertyFlags fallback = 0;
  if (has(d.usage, BufferUsage::MapRead)) {
    want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    fallback = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
  } else if (has(d.usage, BufferUsage::MapWrite)) {
    want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    fallback = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
  }
  VkMemoryPropertyFlags flags = 0;
  DeviceCore::Allocation held;
  const VkResult r = core->allocate(req, want, fallback, &b->memory, &flags, &held, importable);
  b->memory_size = held.size;
  b->memory_type = held.type;
  b->memory_block = held.block;
  if (r != VK_SUCCESS) {
    // This code tells a missing memory type apart from exhausted memory, so the two are reported
    // as different kinds of error.
    if (r == VK_ERROR_FEATURE_NOT_PRESENT) {
      core->report(ErrorKind::Internal,
                   fmt::format("create_buffer \"{}\": no memory type fits", d.label));
    } else {
      core->report(ErrorKind::OutOfMemory,
                   fmt::format("create_buffer \"{}\": not enough memory for {} bytes ({})", d.label,
                               d.size, detail::vk_result_name(r)));
    }
    return Access::make<Buffer>(b);
  }
  if (!core->check(vkBindBufferMemory(core->device, b->buffer, b->memory, 0),
                   "vkBindBufferMemory")) {
    return Access::make<Buffer>(b);
  }
  // This looks at the memory that was received, not at the usage: device memory that is also
  // host-visible gets mapped as well. The pointer stays until the destructor, so unmap changes the
  // state but leaves the memory mapped.
  if ((flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0) {
    void* p = nullptr;
    if (vkMapMemory(core->device, b->memory, 0, VK_WHOLE_SIZE, 0, &p) == VK_SUCCESS) {
      b->mapped = static_cast<std::byte*>(p);
      b->coherent = (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
    }
  }
  const bool mappable = has(d.usage, BufferUsage::MapRead) || has(d.usage, BufferUsage::MapWrite);
  // For a buffer without a map usage a failed mapping is no error, since its contents can go
  // through staging instead.
  if (b->mapped == nullptr && mappable) {
    core->report(ErrorKind::Internal,
                 fmt::format("create_buffer \"{}\": its memory could not be mapped", d.label));
    return Access::make<Buffer>(b);
  }
  // WebGPU buffers start as zeros. Their memory (fresh, or a destroyed resource's) is cleared
  // only where something reads it before writing it whole: at the first use that does not write
  // it whole, or the first mapping.
  b->unwritten = true;
  if (d.mapped_at_creation) {
    // A mappable buffer has passed the check above and so is written in place. Others are written
    // in place when their memory happens to be mapped and `force_staged` is off; otherwise the
    // caller gets a staging area.
    const bool direct = b->mapped != nullptr && (mappable || !core->force_staged.load());
    if (direct) {
      clear_mapped(*b, info.size);
    } else {
      // No destination is given yet. unmap fills it in, and a buffer destroyed before that leaves
      // it unset.
      b->creation_view = core->acquire_write(nullptr, 0, d.size);
      if (!b->creation_view) {
        core->report(ErrorKind::OutOfMemory,
                     fmt::format("create_buffer \"{}\": no staging memory for its {} bytes",
                                 d.label, d.size));
        return Access::make<Buffer>(b);
      }
      // The caller may write just part of the range, and the rest has to read as zeros.
      std::memset(b->creation_view->data().data(), 0, d.size);
    }
    // Set without the buffer's mutex, because no other code holds this object yet.
    b->state = MapState::Mapped;
    b->map_mode = MapMode::Write;
    b->map_offset = 0;
    b->map_size = d.size;
    b->mapped_at_creation = true;
  }
  // Set last, so that a valid buffer has its handle, its bound memory and any creation mapping in
  // place.
  b->valid = true;
  return Access::make<Buffer>(b);
}

bool Device::imports_host_memory() const { return owner_ && owner_->core->host_imports.load(); }
bool Device::imports_large_blocks() const {
  return owner_ && owner_->core->block_imports.load();
}

// Wraps the program's own memory in a buffer without copying it. A bad descriptor is reported and
// gives an invalid buffer, while a refused import gives a null handle with no report from here, so
// callers have to tell the two apart.
Buffer Device::create_buffer_on_host(const HostBufferDescriptor& d) const {
  if (!owner_) return {};
  const std::shared_ptr<DeviceCore>& core = owner_->core;
  const auto u = static_cast<std::uint32_t>(d.usage);
  constexpr auto kCopies = static_cast<std::uint32_t>(BufferUsage::CopySrc | BufferUsage::CopyDst);
  // Only copy usages are accepted, so such a buffer can never be mapped: map_async asks for a map
  // usage.
  if (u == 0 || (u & ~kCopies) != 0 || d.memory.empty() || d.memory.size() % 4 != 0) {
    auto b = std::make_shared<BufferImpl>();
    b->core = core;
    b->label = d.label;
    b->size = d.memory.size();
    b->usage = d.usage;
    core->validation(fmt::format(
        "create_buffer_on_host \"{}\": needs COPY_SRC or COPY_DST alone (usage 0x{:04X}) and a "
        "size that is a multiple of 4 ({})",
        d.label, u, d.memory.size()));
    return Access::make<Buffer>(b);
  }
  VkBufferUsageFlags usage = 0;
  if (has(d.usage, BufferUsage::CopySrc)) usage |= VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  if (has(d.usage, BufferUsage::CopyDst)) usage |= VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  std::uint64_t offset = 0;
  auto chunk = core->import_host(d.memory.data(), d.memory.size(), usage, &offset);
  if (!chunk) return {};
  // The program's owner object is stored with the import, tying the lifetime of the memory to it.
  chunk->keep = d.owner;
  auto b = std::make_shared<BufferImpl>();
  b->core = core;
  b->label = d.label;
  b->size = d.memory.size();
  b->usage = d.usage;
  b->buffer = chunk->buffer;
  // The import's buffer may begin before the program's memory. `base` is the distance to its first
  // byte, and positions in this buffer have to be shifted by it.
  b->base = offset;
  b->host = std::move(chunk);
  b->valid = true;
  return Access::make<Buffer>(b);
}

// Creates the buffer mapped, copies the contents in and unmaps it. If creation fails,
// get_mapped_range returns an error, the copy is skipped, and the invalid buffer goes back to the
// caller.
Buffer Device::create_buffer_init(const BufferInitDescriptor& d) const {
  if (!owner_) return {};
  BufferDescriptor desc;
  desc.label = d.label;
  // A buffer mapped at creation needs a multiple of 4, so the size is rounded up: 10 bytes of
  // contents make a 12-byte buffer, whose last 2 bytes keep the zeros from creation.
  desc.size = (d.contents.size() + 3) / 4 * 4;
  desc.usage = d.usage;
  desc.mapped_at_creation = true;
  Buffer b = create_buffer(desc);
  if (auto range = b.get_mapped_range(); range && !d.contents.empty()) {
    std::memcpy(range->data(), d.contents.data(), d.contents.size());
  }
  // Needed for the contents to arrive: this sends off a staged copy, or flushes memory that is not
  // coherent.
  b.unmap();
  return b;
}

// These accessors accept a null handle and take no lock, as the create calls set the fields before
// handing the buffer out.
std::uint64_t Buffer::size() const { return impl_ ? impl_->size : 0; }
BufferUsage Buffer::usage() const { return impl_ ? impl_->usage : BufferUsage::None; }
std::string Buffer::label() const { return impl_ ? impl_->label : std::string(); }

MapState Buffer::map_state() const {
  if (!impl_) return MapState::Unmapped;
  std::lock_guard lock(impl_->mutex);
  return impl_->state;
}

// Checks the request, claims the buffer by moving it from Unmapped to Pending, then hands the wait
// to the core. The callback runs directly, inside this call, for a null buffer or a dropped
// device; other outcomes go through the core.
void Buffer::map_async(MapMode mode, std::uint64_t offset, std::uint64_t size,
                       MapCallback callback) {
  if (!impl_) {
    if (callback) callback(MapAsyncStatus::Error, "map_async: the buffer is null");
    return;
  }
  DeviceCore& core = *impl_->core;
  if (core.closed.load()) {
    if (callback) callback(MapAsyncStatus::Aborted, "the device was dropped");
    return;
  }
  // Reports a validation error and queues the callback with the same text. It moves from
  // `callback`, so that variable must hold the callback whenever this is called.
  const auto fail = [&](std::string message) {
    message = fmt::format("map_async: {}", message);
    core.validation(message);
    core.add_due(std::move(callback), MapAsyncStatus::Error, std::move(message));
  };
  const BufferImpl& b = *impl_;
  if (!b.valid) return fail(fmt::format("{} is invalid", b.describe()));
  if (b.destroyed.load()) return fail(fmt::format("{} was destroyed", b.describe()));
  const BufferUsage need = mode == MapMode::Read ? BufferUsage::MapRead : BufferUsage::MapWrite;
  if (!has(b.usage, need)) {
    return fail(fmt::format("{} lacks the {} usage", b.describe(),
                            mode == MapMode::Read ? "MAP_READ" : "MAP_WRITE"));
  }
  if (offset > b.size)
    return fail(fmt::format("offset {} is past the buffer's {} bytes", offset, b.size));
  // The offset is known to be within the buffer here, so the subtraction cannot wrap. The result
  // still has to be a multiple of 4: mapping the whole of a 10-byte buffer fails in the next
  // check.
  if (size == kWholeSize) size = b.size - offset;
  if (offset % 8 != 0 || size % 4 != 0) {
    return fail(fmt::format("offset {} must be a multiple of 8 and size {} of 4", offset, size));
  }
  // Written as a subtraction because `offset + size` could overflow for a huge size.
  if (size > b.size - offset) {
    return fail(
        fmt::format("{} bytes at offset {} overrun the buffer's {} bytes", size, offset, b.size));
  }
  auto map = std::make_shared<detail::PendingMap>();
  map->buffer = impl_;
  map->mode = mode;
  map->offset = offset;
  map->size = size;
  map->callback = std::move(callback);
  MapState before = MapState::Unmapped;
  bool device_lost = false;
  {
    // The state is tested and changed under one lock, so of two calls made at once only one can
    // claim the buffer.
    std::lock_guard lock(impl_->mutex);
    before = impl_->state;
    device_lost = core.lost.load();
    if (before == MapState::Unmapped && !device_lost) {
      impl_->state = MapState::Pending;
      impl_->pending = map;
    }
  }
  // Reported outside the buffer's lock: reporting may run user code.
  if (before != MapState::Unmapped) {
    // The callback was moved into `map`, which is dropped here; `fail` takes it from the local
    // variable.
    callback = std::move(map->callback);
    return fail(fmt::format("{} is already {}", b.describe(),
                            before == MapState::Pending ? "being mapped" : "mapped"));
  }
  // A lost device is no mistake of the caller, so the request ends as Aborted, without a
  // validation error.
  if (device_lost) {
    core.add_due(std::move(map->callback), MapAsyncStatus::Aborted, "the device was lost");
    return;
  }
  // The mapping waits for queue writes made so far as well.
  core.flush_pending();
  {
    // Never used by the GPU: its zeros are made here.
    std::lock_guard queue_lock(core.queue_mutex);
    // clear_mapped resets `unwritten`, so a later mapping keeps what was written in between. The
    // minimum of 4 matches the size create_buffer allocated.
    if (impl_->unwritten && impl_->mapped != nullptr) {
      clear_mapped(*impl_, std::max<std::uint64_t>(b.size, 4));
    }
  }
  // Read after the flush above; an earlier value could miss the writes that were still waiting.
  map->required = impl_->last_use.load();
  core.add_map(std::move(map));
}

// Offsets count from the start of the buffer, not of the mapping. With 16..48 mapped, offset 24
// and the default size give 24 bytes. The span must not be used after unmap or destroy, which may
// give up the memory behind it.
std::expected<std::span<std::byte>, std::string> Buffer::get_mapped_range(
    std::uint64_t offset, std::uint64_t size) const {
  if (!impl_) return std::unexpected(std::string("the buffer is null"));
  std::lock_guard lock(impl_->mutex);
  const BufferImpl& b = *impl_;
  if (!b.valid) return std::unexpected(fmt::format("{} is invalid", b.describe()));
  if (b.state != MapState::Mapped) {
    return std::unexpected(fmt::format("{} is not mapped", b.describe()));
  }
  const std::uint64_t end = b.map_offset + b.map_size;
  // An offset equal to `end` is accepted and yields an empty span.
  if (offset < b.map_offset || offset > end) {
    return std::unexpected(
        fmt::format("offset {} is outside the mapped range {}..{}", offset, b.map_offset, end));
  }
  if (size == kWholeSize) size = end - offset;
  if (offset % 8 != 0 || size % 4 != 0) {
    return std::unexpected(
        fmt::format("offset {} must be a multiple of 8 and size {} of 4", offset, size));
  }
  if (size > end - offset) {
    return std::unexpected(fmt::format("{} bytes at offset {} leave the mapped range {}..{}", size,
                                       offset, b.map_offset, end));
  }
  // Both pointers stand for byte 0 of the buffer: a creation view covers it whole, and the memory
  // is bound at offset 0. That is why the buffer offset is added without taking off `map_offset`.
  std::byte* base = b.creation_view ? b.creation_view->data().data() : b.mapped;
  if (base == nullptr) return std::unexpected(std::string("the mapping has no memory"));
  return std::span<std::byte>(base + offset, static_cast<std::size_t>(size));
}

// Ends a mapping in any state, and does nothing harmful when there is none. A request still
// waiting is marked as aborted, and its callback is not called from here, where the lock is held.
void Buffer::unmap() {
  if (!impl_) return;
  std::lock_guard lock(impl_->mutex);
  BufferImpl& b = *impl_;
  if (b.state == MapState::Pending) {
    if (b.pending) {
      // The outcome is written before the flag is raised, so whoever sees the flag finds the
      // status and message complete.
      b.pending->ended = {MapAsyncStatus::Aborted, "the buffer was unmapped before its mapping"};
      b.pending->ended_flag.store(true);
      b.pending = nullptr;
    }
  } else if (b.state == MapState::Mapped) {
    if (b.creation_view) {
      // The destination has to be set before the release, which is what lets the staged bytes
      // reach this buffer.
      b.creation_view->dst = impl_;
      b.creation_view->release();
      b.creation_view.reset();
    } else if (!b.coherent && b.map_mode == MapMode::Write && b.memory != VK_NULL_HANDLE) {
      auto range = detail::vk_struct<VkMappedMemoryRange>(VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE);
      range.memory = b.memory;
      range.size = VK_WHOLE_SIZE;
      vkFlushMappedMemoryRanges(b.core->device, 1, &range);
    }
  }
  b.state = MapState::Unmapped;
  b.mapped_at_creation = false;
}

// Marks the buffer and ends any mapping, but frees no Vulkan object. That happens in the
// destructor once the last reference is gone, so others that still hold the buffer keep valid
// handles.
void Buffer::destroy() {
  if (!impl_) return;
  // Raised before the lock is taken, so a map_async that starts from now on is refused without
  // waiting for the mutex.
  impl_->destroyed.store(true);
  std::lock_guard lock(impl_->mutex);
  BufferImpl& b = *impl_;
  if (b.pending) {
    b.pending->ended = {MapAsyncStatus::Aborted, "the buffer was destroyed before its mapping"};
    b.pending->ended_flag.store(true);
    b.pending = nullptr;
  }
  b.creation_view.reset();  // its contents go nowhere: the buffer is gone
  b.state = MapState::Unmapped;
}

// ---------------------------------------------------------------------------------------------
// Textures

namespace {

// Anything but Rgba16Float becomes RGBA8, so a new format needs a case here. Images and their
// views both use this function, which keeps their formats equal.
VkFormat vk_format(TextureFormat f) {
  return f == TextureFormat::Rgba16Float ? VK_FORMAT_R16G16B16A16_SFLOAT : VK_FORMAT_R8G8B8A8_UNORM;
}

// Returns the first broken rule, or nullopt. The empty-size check comes first, so the mip limit
// below is at least 1.
std::optional<std::string> texture_problem(const TextureDescriptor& d, const Limits& limits,
                                           bool rgba16f_storage) {
  const Extent3D& s = d.size;
  if (s.width == 0 || s.height == 0 || s.depth_or_array_layers == 0) {
    return fmt::format("the size {}x{}x{} is empty", s.width, s.height, s.depth_or_array_layers);
  }
  if (s.width > limits.max_texture_dimension_2d || s.height > limits.max_texture_dimension_2d) {
    return fmt::format("the size {}x{} is above the device's max_texture_dimension_2d ({})",
                       s.width, s.height, limits.max_texture_dimension_2d);
  }
  if (s.depth_or_array_layers != 1) {
    return fmt::format("only single-layer 2-D textures exist here ({} layers asked)",
                       s.depth_or_array_layers);
  }
  // The full chain runs down to 1x1, and its length is the bit width of the longer side: 100 gives
  // 7 levels, with sides 100, 50, 25, 12, 6, 3 and 1.
  const std::uint32_t max_mips = std::bit_width(std::max(s.width, s.height));
  if (d.mip_level_count == 0 || d.mip_level_count > max_mips) {
    return fmt::format("mip_level_count {} is outside 1..{}", d.mip_level_count, max_mips);
  }
  if (d.sample_count != 1) return fmt::format("sample_count {} is not 1", d.sample_count);
  const auto u = static_cast<std::uint32_t>(d.usage);
  if (u == 0) return std::string("the usage is empty");
  if (u & ~0x1Fu) return fmt::format("the usage 0x{:02X} holds unknown bits", u);
  if (has(d.usage, TextureUsage::StorageBinding) && d.format == TextureFormat::Rgba16Float &&
      !rgba16f_storage) {
    return std::string("this adapter cannot write rgba16float storage textures");
  }
  return std::nullopt;
}

// The bytes of a texture's first mip level, which decide whether it is a large one.
std::uint64_t texture_bytes(const TextureDescriptor& d) {
  // Widening the first factor makes the whole product 64-bit; 32768x32768 texels of 4 bytes are
  // 2^32 bytes, which would wrap to 0 in 32 bits.
  return std::uint64_t{d.size.width} * d.size.height * texel_size(d.format);
}

}  // namespace

// Follows the same steps as create_buffer: a null device gives a null handle, and later failures
// give a texture with `valid` false whose destructor frees what exists.
Texture Device::create_texture(const TextureDescriptor& d) const {
  if (!owner_) return {};
  const std::shared_ptr<DeviceCore>& core = owner_->core;
  auto t = std::make_shared<TextureImpl>();
  t->core = core;
  t->label = d.label;
  t->desc = d;
  if (auto p = texture_problem(d, core->limits, core->adapter->rgba16f_storage)) {
    core->validation(fmt::format("create_texture \"{}\": {}", d.label, *p));
    return Access::make<Texture>(t);
  }
  if (core->lost.load()) return Access::make<Texture>(t);
  auto info = detail::vk_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = vk_format(d.format);
  info.extent = {d.size.width, d.size.height, 1};
  info.mipLevels = d.mip_level_count;
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  // Both transfer bits are set whatever the descriptor asks, because the zero fill and copies need
  // them.
  info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  if (has(d.usage, TextureUsage::TextureBinding)) info.usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
  if (has(d.usage, TextureUsage::StorageBinding)) info.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
  if (has(d.usage, TextureUsage::RenderAttachment)) {
    info.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  }
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  // A large texture is made so that its memory may be a large block of the program's.
  auto external = detail::vk_struct<VkExternalMemoryImageCreateInfo>(
      VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO);
  external.handleTypes = kHostAllocation;
  // Has to follow the lines that settle `info.usage`, since the driver is asked about exactly this
  // image.
  const bool importable = core->importable_size(texture_bytes(d)) && image_importable(*core, info);
  if (importable) info.pNext = &external;
  if (!core->check(vkCreateImage(core->device, &info, nullptr, &t->image),
                   fmt::format("create_texture \"{}\": vkCreateImage", d.label))) {
    t->image = VK_NULL_HANDLE;
    return Access::make<Texture>(t);
  }
  VkMemoryRequirements req{};
  vkGetImageMemoryRequirements(core->device, t->image, &req);
  DeviceCore::Allocation held;
  // Textures are never mapped, so the memory's property flags are not asked for. With a fallback
  // of 0, any type that fits will do when device memory cannot be had.
  const VkResult r = core->allocate(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0, &t->memory,
                                    nullptr, &held, importable);
  t->memory_size = held.size;
  t->memory_type = held.type;
  t->memory_block = held.block;
  if (r != VK_SUCCESS) {
    core->report(ErrorKind::OutOfMemory,
                 fmt::format("create_texture \"{}\": not enough memory for {} bytes ({})", d.label,
                             req.size, detail::vk_result_name(r)));
    return Access::make<Texture>(t);
  }
  if (!core->check(vkBindImageMemory(core->device, t->image, t->memory, 0), "vkBindImageMemory")) {
    return Access::make<Texture>(t);
  }
  // Textures start as zeros, in the one layout every use of them here accepts.
  core->enqueue(detail::PendingTextureInit{t});
  // By now the zero fill is queued, ahead of anything the caller can enqueue with this texture.
  t->valid = true;
  return Access::make<Texture>(t);
}

Extent3D Texture::size() const { return impl_ ? impl_->desc.size : Extent3D{}; }
TextureFormat Texture::format() const {
  return impl_ ? impl_->desc.format : TextureFormat::Rgba8Unorm;
}
TextureUsage Texture::usage() const { return impl_ ? impl_->desc.usage : TextureUsage::None; }
std::uint32_t Texture::mip_level_count() const { return impl_ ? impl_->desc.mip_level_count : 0; }

void Texture::destroy() {
  // Only raises the flag. The image lives until the last reference to its TextureImpl is gone, and
  // each view holds one.
  if (impl_) impl_->destroyed.store(true);
}

TextureView Texture::create_view(const TextureViewDescriptor& d) const {
  if (!impl_) return {};
  DeviceCore& core = *impl_->core;
  auto v = std::make_shared<detail::TextureViewImpl>();
  // The view shares ownership of the texture, so the image cannot go away while the view exists.
  v->texture = impl_;
  v->label = d.label;
  const std::uint32_t levels = impl_->desc.mip_level_count;
  v->base_mip = d.base_mip_level;
  // A count of 0 means all levels from the base on: base 2 of 5 levels gives 3. A base past the
  // end gives 0 instead of wrapping, and the check below refuses it.
  v->mip_count = d.mip_level_count == 0
                     ? (d.base_mip_level < levels ? levels - d.base_mip_level : 0)
                     : d.mip_level_count;
  if (!impl_->valid) {
    core.validation(fmt::format("create_view \"{}\": {} is invalid", d.label, impl_->describe()));
    return Access::make<TextureView>(v);
  }
  // Summed in 64 bits, so a huge base level cannot wrap round and look as if it fits.
  if (v->mip_count == 0 || std::uint64_t{v->base_mip} + v->mip_count > levels) {
    core.validation(fmt::format("create_view \"{}\": mip levels {}..{} leave the {} levels of {}",
                                d.label, v->base_mip, v->base_mip + v->mip_count, levels,
                                impl_->describe()));
    return Access::make<TextureView>(v);
  }
  if (core.lost.load()) return Access::make<TextureView>(v);
  auto info = detail::vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
  info.image = impl_->image;
  info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  info.format = vk_format(impl_->desc.format);
  // The range names one layer starting at 0, as textures here have exactly one.
  info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, v->base_mip, v->mip_count, 0, 1};
  if (!core.check(vkCreateImageView(core.device, &info, nullptr, &v->view),
                  fmt::format("create_view \"{}\": vkCreateImageView", d.label))) {
    v->view = VK_NULL_HANDLE;
    return Access::make<TextureView>(v);
  }
  v->valid = true;
  return Access::make<TextureView>(v);
}

// ---------------------------------------------------------------------------------------------
// Samplers

Sampler Device::create_sampler(const SamplerDescriptor& d) const {
  if (!owner_) return {};
  const std::shared_ptr<DeviceCore>& core = owner_->core;
  auto s = std::make_shared<detail::SamplerImpl>();
  s->core = core;
  s->label = d.label;
  // Written as negated comparisons so that NaN is refused too, because any comparison with NaN is
  // false. A range of 0..32 passes, 4..2 does not.
  if (!(d.lod_min_clamp >= 0.0f) || !(d.lod_max_clamp >= d.lod_min_clamp)) {
    core->validation(fmt::format("create_sampler \"{}\": the LOD range {}..{} is not valid",
                                 d.label, d.lod_min_clamp, d.lod_max_clamp));
    return Access::make<Sampler>(s);
  }
  if (core->lost.load()) return Access::make<Sampler>(s);
  const auto address = [](AddressMode m) {
    switch (m) {
      case AddressMode::Repeat:
        return VK_SAMPLER_ADDRESS_MODE_REPEAT;
      case AddressMode::MirrorRepeat:
        return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
      // Every other mode, including a value outside the enum, clamps to the edge.
      default:
        return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    }
  };
  const auto filter = [](FilterMode f) {
    return f == FilterMode::Linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  };
  auto info = detail::vk_struct<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
  info.magFilter = filter(d.mag_filter);
  info.minFilter = filter(d.min_filter);
  info.mipmapMode = d.mipmap_filter == FilterMode::Linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR
                                                          : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  info.addressModeU = address(d.address_mode_u);
  info.addressModeV = address(d.address_mode_v);
  info.addressModeW = address(d.address_mode_w);
  info.minLod = d.lod_min_clamp;
  info.maxLod = d.lod_max_clamp;
  // With anisotropy and comparison off, Vulkan ignores the maximum anisotropy and the compare
  // operation, so neither is set.
  info.anisotropyEnable = VK_FALSE;
  info.compareEnable = VK_FALSE;
  // Has no effect here: a border colour is used by the clamp-to-border modes, and `address`
  // returns none of them.
  info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  if (!core->check(vkCreateSampler(core->device, &info, nullptr, &s->sampler),
                   fmt::format("create_sampler \"{}\": vkCreateSampler", d.label))) {
    // As with buffers, a failed create must leave null behind for the destructor to skip.
    s->sampler = VK_NULL_HANDLE;
    return Access::make<Sampler>(s);
  }
  s->valid = true;
  return Access::make<Sampler>(s);
}

}  // namespace platform_gpu
