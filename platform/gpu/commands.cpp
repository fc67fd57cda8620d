// Bind groups, command encoders and compute passes, and their translation into Vulkan commands.
#include <fmt/format.h>

#include <algorithm>

#include "platform/gpu/internal.h"

namespace platform_gpu {
namespace detail {

// Destroying a descriptor pool also frees the sets allocated from it, so no set is freed by
// itself. Pools go before the buffer views that their sets refer to. The group's own pool is null
// when its layout has no entries or when creation stopped early, and each texel variant made by
// set_for carries its own pool and views.
BindGroupImpl::~BindGroupImpl() {
  if (pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(core->device, pool, nullptr);
  for (VkBufferView v : texel_views) vkDestroyBufferView(core->device, v, nullptr);
  for (TexelSet& t : texel_sets) {
    if (t.pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(core->device, t.pool, nullptr);
    for (VkBufferView v : t.views) vkDestroyBufferView(core->device, v, nullptr);
  }
}

// Creates a pool for exactly one set, allocates the set and fills it from g.written, with the
// bindings listed in texel turned into texel buffers. Both lists are searched by bisection, so
// they must be sorted. After a failure the pool and the views made so far stay in the output
// arguments and the caller must dispose of them: create_bind_group leaves them to the group's
// destructor, set_for destroys them itself.
bool write_group_set(DeviceCore& core, const BindGroupImpl& g, VkDescriptorSetLayout set_layout,
                     const std::vector<std::uint32_t>& texel,
                     const std::vector<std::uint32_t>& wide, VkDescriptorPool* pool,
                     VkDescriptorSet* set, std::vector<VkBufferView>* views,
                     std::string_view label) {
  const auto is_texel = [&](std::uint32_t b) {
    return std::binary_search(texel.begin(), texel.end(), b);
  };
  // Descriptors are counted by the type they will be written as, not by the type in g.written.
  // Three storage buffers of which one is read through texels give two storage descriptors and one
  // uniform texel buffer; counting the original types would leave the pool without room for the
  // texel one.
  std::vector<VkDescriptorPoolSize> sizes;
  for (const Written& w : g.written) {
    const VkDescriptorType type = is_texel(w.binding) ? VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER
                                                      : w.type;
    auto it = std::find_if(sizes.begin(), sizes.end(),
                           [&](const VkDescriptorPoolSize& s) { return s.type == type; });
    if (it == sizes.end()) {
      sizes.push_back({type, 1});
    } else {
      ++it->descriptorCount;
    }
  }
  auto pi =
      detail::vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
  pi.maxSets = 1;
  pi.poolSizeCount = static_cast<std::uint32_t>(sizes.size());
  pi.pPoolSizes = sizes.data();
  if (!core.check(vkCreateDescriptorPool(core.device, &pi, nullptr, pool),
                  fmt::format("bind group \"{}\": vkCreateDescriptorPool", label))) {
    *pool = VK_NULL_HANDLE;
    return false;
  }
  auto ai = detail::vk_struct<VkDescriptorSetAllocateInfo>(
      VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
  ai.descriptorPool = *pool;
  ai.descriptorSetCount = 1;
  ai.pSetLayouts = &set_layout;
  // The pool is kept when the allocation fails; it already belongs to the caller through the
  // output argument.
  if (!core.check(vkAllocateDescriptorSets(core.device, &ai, set),
                  fmt::format("bind group \"{}\": vkAllocateDescriptorSets", label))) {
    *set = VK_NULL_HANDLE;
    return false;
  }
  std::vector<VkWriteDescriptorSet> writes;
  // An entry adds at most one view, so this capacity lasts for the whole loop and push_back cannot
  // move the elements whose addresses the writes hold.
  views->reserve(views->size() + g.written.size());  // writes point into it
  for (const Written& wr : g.written) {
    auto w = detail::vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    w.dstSet = *set;
    w.dstBinding = wr.binding;
    w.descriptorCount = 1;
    w.descriptorType = wr.type;
    if (is_texel(wr.binding)) {
      // A view of the bound range as 32-bit texels, or as 128-bit ones for an array of
      // four-component vectors. The device's limits guarantee that every storage binding it
      // accepts fits one (count and offset alignment). A wide view ends at the last whole
      // element, where the array ends for the shader too.
      const bool is_wide = std::binary_search(wide.begin(), wide.end(), wr.binding);
      auto vi =
          detail::vk_struct<VkBufferViewCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO);
      vi.buffer = wr.buffer.buffer;
      vi.format = is_wide ? VK_FORMAT_R32G32B32A32_UINT : VK_FORMAT_R32_UINT;
      vi.offset = wr.buffer.offset;
      // Integer division drops a partial vector at the end: a range of 40 bytes becomes 40 / 16 *
      // 16 = 32, two whole elements, and the last 8 bytes lie outside the view.
      vi.range = is_wide ? wr.buffer.range / 16 * 16 : wr.buffer.range;
      VkBufferView view = VK_NULL_HANDLE;
      if (!core.check(vkCreateBufferView(core.device, &vi, nullptr, &view),
                      fmt::format("bind group \"{}\": vkCreateBufferView", label))) {
        return false;
      }
      // Stored before anything else can fail, so that a later error in this loop still leaves the
      // view where the caller can destroy it.
      views->push_back(view);
      w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
      w.pTexelBufferView = &views->back();
    } else if (wr.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER ||
               wr.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER) {
      // The write points into g.written, as the image case below does, so that vector must stay
      // unchanged until vkUpdateDescriptorSets has run.
      w.pBufferInfo = &wr.buffer;
    } else {
      w.pImageInfo = &wr.image;
    }
    writes.push_back(w);
  }
  vkUpdateDescriptorSets(core.device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0,
                         nullptr);
  return true;
}

// Picks the descriptor set to bind for a pipeline that may read some bindings through texel
// buffers. No variant, or one with the same texel and wide lists as the group's own layout, gives
// the set made at creation; another is built on first request and reused. A null handle is a valid
// answer and means that there is nothing to bind, while nullopt means that Vulkan refused the set.
std::optional<VkDescriptorSet> BindGroupImpl::set_for(
    const std::shared_ptr<const BindGroupLayoutImpl>& variant) const {
  if (variant == nullptr || (variant->texel == layout->texel && variant->wide == layout->wide)) {
    return set;
  }
  // Held over both the search and the insertion, so that two threads asking for the same variant
  // cannot both build it or change the list at the same time.
  std::lock_guard lock(texel_mutex);
  for (const TexelSet& t : texel_sets) {
    if (t.texel == variant->texel && t.wide == variant->wide) return t.set;
  }
  // The entry is added first and filled in place, so the pool, set and views land directly where
  // the destructor looks for them. A group with nothing written keeps its entry with a null set,
  // and the next request finds it in the search above.
  TexelSet& t = texel_sets.emplace_back();
  t.texel = variant->texel;
  t.wide = variant->wide;
  t.layout = variant;
  if (written.empty()) return VK_NULL_HANDLE;
  if (!write_group_set(*core, *this, variant->layout, t.texel, t.wide, &t.pool, &t.set, &t.views,
                       label)) {
    // The entry is about to leave the list, after which the destructor could no longer reach these
    // handles, so they are destroyed here. Removing it also lets a later request try again.
    if (t.pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(core->device, t.pool, nullptr);
    for (VkBufferView v : t.views) vkDestroyBufferView(core->device, v, nullptr);
    texel_sets.pop_back();
    return std::nullopt;
  }
  return t.set;
}

// Keeps the first problem only. Later messages are dropped, since they may merely follow from the
// first, and finish reports the one that is kept.
void EncoderImpl::fail(std::string message) {
  if (error.empty()) error = std::move(message);
}

namespace {

// Describes why a buffer cannot be used by a submission, or gives nothing. The destroyed flag is
// atomic and read without the lock; the mapping state is read under the buffer's mutex. A mapping
// that is still pending counts as a problem just as a completed one does.
std::optional<std::string> buffer_state_problem(BufferImpl& b) {
  if (b.destroyed.load()) return fmt::format("{} was destroyed", b.describe());
  std::lock_guard lock(b.mutex);
  if (b.state == MapState::Mapped) return fmt::format("{} is mapped", b.describe());
  if (b.state == MapState::Pending) return fmt::format("{} has a mapping pending", b.describe());
  return std::nullopt;
}

// Finds the first bound buffer or texture that can no longer be used. Textures have no mapping
// state here, so only their destruction is tested, and samplers are not looked at.
std::optional<std::string> group_problem(const BindGroupImpl& g) {
  for (const BoundBuffer& b : g.buffers) {
    if (auto p = buffer_state_problem(*b.buffer)) return p;
  }
  for (const auto& v : g.views) {
    if (v->texture->destroyed.load())
      return fmt::format("{} was destroyed", v->texture->describe());
  }
  return std::nullopt;
}

}  // namespace

// Repeats at submission the checks whose answer can change after encoding: destruction and
// mapping. Usage flags, ranges and device ownership were settled when the command was encoded. The
// first problem in command order is returned, and commands of size zero are checked like the
// others.
std::optional<std::string> submit_problem(const CommandBufferImpl& cb) {
  for (const Command& c : cb.commands) {
    std::optional<std::string> p;
    if (const auto* copy = std::get_if<CopyBufferCmd>(&c)) {
      p = buffer_state_problem(*copy->src);
      if (!p) p = buffer_state_problem(*copy->dst);
    } else if (const auto* clear = std::get_if<ClearBufferCmd>(&c)) {
      p = buffer_state_problem(*clear->buffer);
    } else if (const auto* t = std::get_if<TextureCopyCmd>(&c)) {
      p = buffer_state_problem(*t->buffer);
      if (!p && t->texture->destroyed.load()) {
        p = fmt::format("{} was destroyed", t->texture->describe());
      }
    } else if (const auto* d = std::get_if<DispatchCmd>(&c)) {
      for (const auto& g : d->groups) {
        // The assignment inside the condition is intended: it stores the problem for the test
        // after the loop and stops at the first one. A slot is null where the pipeline's layout
        // has no entries.
        if (g && (p = group_problem(*g))) break;
      }
    }
    if (p) return p;
  }
  return std::nullopt;
}

// Writes the commands into a Vulkan command buffer in order and notes in usage the objects they
// name and how each buffer is first touched. Nothing is validated here: ranges, alignment and
// usage flags must have passed the encoder's checks. Objects are noted before the early exits, so
// a command that does no work still appears in usage.
void record_commands(VkCommandBuffer cb, const std::vector<Command>& commands, Usage& usage) {
  // These two remember what is already bound in this command buffer, so that consecutive
  // dispatches do not bind the same pipeline or sets again.
  VkPipeline bound_pipeline = VK_NULL_HANDLE;
  std::vector<VkDescriptorSet> bound_sets;
  for (const Command& c : commands) {
    // Each command is its own usage scope, as WebGPU has it: everything recorded before it, in
    // this command buffer, an earlier one of the same submission or an earlier submission, is
    // visible to it.
    full_barrier(cb);
    using Kind = FirstBufferUse::Kind;
    if (const auto* copy = std::get_if<CopyBufferCmd>(&c)) {
      usage.buffer(copy->src);
      usage.buffer(copy->dst);
      usage.first_use({copy->src});
      // Tells whether the copy overwrites the entire destination. For a buffer of 256 bytes, 256
      // bytes at offset 0 count as Whole, while 128 bytes at offset 0 or 252 bytes at offset 4
      // count as Other.
      const bool whole = copy->dst_offset == 0 && copy->size >= copy->dst->size;
      usage.first_use({copy->dst, whole ? Kind::Whole : Kind::Other});
      // Vulkan does not accept a copy region of zero bytes, whereas the encoder accepts such a
      // copy as doing nothing. The same holds for the fill below.
      if (copy->size == 0) continue;
      // Offsets in commands count from the start of the Buffer object; base moves them to its
      // place inside the VkBuffer. The fill and the texture copies add it as well.
      VkBufferCopy region{copy->src->base + copy->src_offset, copy->dst->base + copy->dst_offset,
                          copy->size};
      vkCmdCopyBuffer(cb, copy->src->buffer, copy->dst->buffer, 1, &region);
    } else if (const auto* clear = std::get_if<ClearBufferCmd>(&c)) {
      usage.buffer(clear->buffer);
      const bool whole = clear->offset == 0 && clear->size >= clear->buffer->size;
      usage.first_use({clear->buffer, whole ? Kind::Whole : Kind::Other});
      if (clear->size == 0) continue;
      vkCmdFillBuffer(cb, clear->buffer->buffer, clear->buffer->base + clear->offset, clear->size,
                      0);
    } else if (const auto* t = std::get_if<TextureCopyCmd>(&c)) {
      usage.buffer(t->buffer);
      usage.texture(t->texture);
      const bool empty =
          t->size.width == 0 || t->size.height == 0 || t->size.depth_or_array_layers == 0;
      const std::uint32_t bpp = texel_size(t->texture->desc.format);
      // A buffer that is read from, or a copy without any texels, needs no description of written
      // rows.
      if (t->to_texture || empty) {
        usage.first_use({t->buffer});
      } else {
        // Describes which bytes the texture copy writes. With 100 texels of 4 bytes per row and a
        // pitch of 512, each row writes 400 bytes and leaves 112 untouched before the next, so the
        // buffer's older content remains in the gaps.
        FirstBufferUse rows{t->buffer, Kind::Rows, t->layout.offset};
        rows.row = std::uint64_t{t->size.width} * bpp;
        // A single row has no following row, so bytes_per_row says nothing about it, and it is
        // treated as tightly packed.
        rows.pitch = t->size.height <= 1 ? rows.row : t->layout.bytes_per_row;
        rows.rows = t->size.height;
        // Rows without gaps that start at 0 and reach the end replace the whole buffer: 16 rows of
        // 256 bytes fill one of 4096 bytes, but in a buffer of 8192 bytes they remain Rows.
        if (rows.offset == 0 && rows.pitch == rows.row && rows.row * rows.rows >= t->buffer->size) {
          rows.kind = Kind::Whole;
        }
        usage.first_use(std::move(rows));
      }
      if (empty) continue;
      VkBufferImageCopy region{};
      region.bufferOffset = t->buffer->base + t->layout.offset;
      // Vulkan counts the row length in texels, not bytes: 512 bytes at 4 bytes per texel become
      // 128. Zero is passed on and means tightly packed rows. The division is exact only if the
      // pitch is a whole number of texels, which the encoder requires explicitly for host memory.
      region.bufferRowLength = t->layout.bytes_per_row == 0 ? 0 : t->layout.bytes_per_row / bpp;
      region.bufferImageHeight = t->layout.rows_per_image;
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, t->mip, 0, 1};
      region.imageOffset = {static_cast<std::int32_t>(t->origin.x),
                            static_cast<std::int32_t>(t->origin.y), 0};
      region.imageExtent = {t->size.width, t->size.height, 1};
      if (t->to_texture) {
        // Both copy directions name the GENERAL layout, the same one that create_bind_group writes
        // into its image descriptors, so images pass between copies and dispatches without a
        // layout change being recorded here.
        vkCmdCopyBufferToImage(cb, t->buffer->buffer, t->texture->image, VK_IMAGE_LAYOUT_GENERAL, 1,
                               &region);
      } else {
        vkCmdCopyImageToBuffer(cb, t->texture->image, VK_IMAGE_LAYOUT_GENERAL, t->buffer->buffer, 1,
                               &region);
      }
    } else if (const auto* d = std::get_if<DispatchCmd>(&c)) {
      usage.add(d->pipeline);
      for (const auto& g : d->groups) {
        if (!g) continue;
        usage.add(g);
        for (const BoundBuffer& b : g->buffers) {
          usage.buffer(b.buffer);
          usage.first_use({b.buffer});
        }
        for (const auto& v : g->views) usage.texture(v->texture);
      }
      // A dispatch with a zero count runs no workgroups. Leaving before any binding keeps the
      // remembered state equal to what has really been recorded.
      if (d->x == 0 || d->y == 0 || d->z == 0) continue;
      if (d->pipeline->pipeline != bound_pipeline) {
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, d->pipeline->pipeline);
        bound_pipeline = d->pipeline->pipeline;
        // The new pipeline may have an incompatible layout, which would disturb sets bound
        // earlier. Forgetting them makes the loop below bind every set again through the new
        // layout.
        bound_sets.clear();
      }
      for (std::uint32_t i = 0; i < d->sets.size(); ++i) {
        const VkDescriptorSet set = d->sets[i];
        // Null stands for a group without entries; there is no set to bind at this index.
        if (set == VK_NULL_HANDLE) continue;
        if (i < bound_sets.size() && bound_sets[i] == set) continue;
        // Sets are bound one at a time at their own index, because skipped and unchanged ones can
        // leave gaps between them.
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, d->pipeline->vk_layout(), i, 1,
                                &set, 0, nullptr);
        // Grows the memory up to this index and fills the gap with null. If index 2 is the first
        // one bound, slots 0 and 1 become null and cannot be mistaken for bound sets.
        if (bound_sets.size() <= i) bound_sets.resize(i + 1, VK_NULL_HANDLE);
        bound_sets[i] = set;
      }
      vkCmdDispatch(cb, d->x, d->y, d->z);
    }
  }
}

}  // namespace detail

using detail::Access;
using detail::BufferImpl;
using detail::DeviceCore;
using detail::EncoderImpl;

// ---------------------------------------------------------------------------------------------
// Bind groups

BindGroup Device::create_bind_group(const BindGroupDescriptor& desc) const {
  // A Device without an owner gives an empty BindGroup and reports nothing, as there is no core to
  // report to.
  if (!owner_) return {};
  const std::shared_ptr<DeviceCore>& core = owner_->core;
  auto g = std::make_shared<detail::BindGroupImpl>();
  g->core = core;
  g->label = desc.label;
  g->layout = Access::impl(desc.layout);
  // A group object is returned on failure too. It is marked valid only as the last step, and
  // set_bind_group refuses it until then, so a caller need not test the result at once.
  const auto result = [&] {
    return Access::make<BindGroup>(std::shared_ptr<const detail::BindGroupImpl>(g));
  };
  const auto fail = [&](std::string message) {
    core->validation(fmt::format("create_bind_group \"{}\": {}", desc.label, message));
    return result();
  };
  const auto& layout = g->layout;
  if (!layout) return fail("the layout is null");
  if (layout->core != core) return fail("the layout belongs to another device");
  if (!layout->valid)
    return fail(fmt::format("bind group layout \"{}\" is invalid", layout->label));
  // Equal counts, together with the two tests at the top of the loop, mean that every layout
  // binding is given exactly once. For a layout of bindings 0 and 1, the entries 0 and 0 pass the
  // count but are refused as a duplicate, and 0 and 5 are refused because 5 is not in the layout.
  if (desc.entries.size() != layout->entries.size()) {
    return fail(fmt::format("{} entries given for a layout of {}", desc.entries.size(),
                            layout->entries.size()));
  }
  const Limits& lim = core->limits;
  std::vector<std::uint32_t> seen;
  for (const BindGroupEntry& entry : desc.entries) {
    const BindGroupLayoutEntry* le = layout->find(entry.binding);
    if (le == nullptr) return fail(fmt::format("binding {} is not in the layout", entry.binding));
    if (std::find(seen.begin(), seen.end(), entry.binding) != seen.end()) {
      return fail(fmt::format("binding {} is given twice", entry.binding));
    }
    seen.push_back(entry.binding);
    if (const auto* bl = std::get_if<BufferBindingLayout>(&le->type)) {
      const auto* bb = std::get_if<BufferBinding>(&entry.resource);
      if (bb == nullptr) return fail(fmt::format("binding {} needs a buffer", entry.binding));
      const auto& b = Access::impl(bb->buffer);
      if (!b) return fail(fmt::format("binding {}: the buffer is null", entry.binding));
      if (b->core != core)
        return fail(fmt::format("binding {}: the buffer belongs to another device", entry.binding));
      if (!b->valid)
        return fail(fmt::format("binding {}: {} is invalid", entry.binding, b->describe()));
      // This holds for the moment of creation. The buffer can still be destroyed later, which
      // submit_problem finds through the group's list of buffers.
      if (b->destroyed.load()) {
        return fail(fmt::format("binding {}: {} was destroyed", entry.binding, b->describe()));
      }
      const bool uniform = bl->type == BufferBindingType::Uniform;
      if (!has(b->usage, uniform ? BufferUsage::Uniform : BufferUsage::Storage)) {
        return fail(fmt::format("binding {}: {} lacks the {} usage", entry.binding, b->describe(),
                                uniform ? "UNIFORM" : "STORAGE"));
      }
      const std::uint32_t align = uniform ? lim.min_uniform_buffer_offset_alignment
                                          : lim.min_storage_buffer_offset_alignment;
      if (bb->offset % align != 0) {
        return fail(fmt::format("binding {}: offset {} is not a multiple of {}", entry.binding,
                                bb->offset, align));
      }
      // Must come before the subtractions below: the sizes are unsigned, and an offset beyond the
      // end would wrap to a huge remainder.
      if (bb->offset > b->size) {
        return fail(fmt::format("binding {}: offset {} is past the end of {} ({} bytes)",
                                entry.binding, bb->offset, b->describe(), b->size));
      }
      // kWholeSize stands for the rest of the buffer. With 1024 bytes and offset 256 it gives 768;
      // with offset 1024 it gives 0, which the next line refuses as empty. The checks that follow
      // see the resolved size, never the marker.
      const std::uint64_t size = bb->size == kWholeSize ? b->size - bb->offset : bb->size;
      if (size == 0) return fail(fmt::format("binding {}: the binding is empty", entry.binding));
      if (size > b->size - bb->offset) {
        return fail(fmt::format("binding {}: {} bytes at offset {} overrun {} ({} bytes)",
                                entry.binding, size, bb->offset, b->describe(), b->size));
      }
      const std::uint64_t max =
          uniform ? lim.max_uniform_buffer_binding_size : lim.max_storage_buffer_binding_size;
      if (size > max) {
        return fail(
            fmt::format("binding {}: {} bytes exceed the device's max_{}_buffer_binding_size "
                        "({})",
                        entry.binding, size, uniform ? "uniform" : "storage", max));
      }
      if (!uniform && size % 4 != 0) {
        return fail(fmt::format("binding {}: a storage binding of {} bytes is not a multiple of 4",
                                entry.binding, size));
      }
      // A minimum of 0 in the layout can never fail here, since empty bindings are already
      // refused. What the shader itself needs is compared in dispatch_workgroups.
      if (size < bl->min_binding_size) {
        return fail(fmt::format("binding {}: {} bytes are below the layout's min_binding_size {}",
                                entry.binding, size, bl->min_binding_size));
      }
      // The binding is recorded twice for different purposes: buffers serves the size check at
      // dispatch, the check at submission and the usage notes, while written keeps the raw
      // descriptor from which set_for can write further sets later.
      g->buffers.push_back(detail::BoundBuffer{entry.binding, b, bb->offset, size});
      g->written.push_back(detail::Written{
          entry.binding,
          uniform ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
          VkDescriptorBufferInfo{b->buffer, bb->offset, size}, {}});
    } else if (std::holds_alternative<SamplerBindingLayout>(le->type)) {
      const auto* s = std::get_if<Sampler>(&entry.resource);
      if (s == nullptr) return fail(fmt::format("binding {} needs a sampler", entry.binding));
      const auto& si = Access::impl(*s);
      // The order matters: the null test must come first, because the other two read through the
      // pointer.
      if (!si || si->core != core || !si->valid) {
        return fail(fmt::format("binding {}: the sampler is null, invalid or of another device",
                                entry.binding));
      }
      g->samplers.push_back(si);
      g->written.push_back(detail::Written{
          entry.binding, VK_DESCRIPTOR_TYPE_SAMPLER, {},
          VkDescriptorImageInfo{si->sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED}});
    } else {
      // Buffers and samplers are handled above, so the layout entry is a storage texture or a
      // sampled one, and this flag selects the usage, the extra checks and the descriptor type.
      const bool storage = std::holds_alternative<StorageTextureBindingLayout>(le->type);
      const auto* tv = std::get_if<TextureView>(&entry.resource);
      if (tv == nullptr) return fail(fmt::format("binding {} needs a texture view", entry.binding));
      const auto& v = Access::impl(*tv);
      if (!v || v->texture->core != core || !v->valid) {
        return fail(fmt::format(
            "binding {}: the texture view is null, invalid or of another device", entry.binding));
      }
      const detail::TextureImpl& t = *v->texture;
      if (t.destroyed.load()) {
        return fail(fmt::format("binding {}: {} was destroyed", entry.binding, t.describe()));
      }
      if (!has(t.desc.usage,
               storage ? TextureUsage::StorageBinding : TextureUsage::TextureBinding)) {
        return fail(fmt::format("binding {}: {} lacks the {} usage", entry.binding, t.describe(),
                                storage ? "STORAGE_BINDING" : "TEXTURE_BINDING"));
      }
      // A storage descriptor addresses a single mip level, and its format is fixed by the layout,
      // so the texture must match exactly. Sampled textures skip both tests.
      if (storage) {
        const auto& sl = std::get<StorageTextureBindingLayout>(le->type);
        if (sl.format != t.desc.format) {
          return fail(fmt::format("binding {}: {} has another format than the layout's",
                                  entry.binding, t.describe()));
        }
        if (v->mip_count != 1) {
          return fail(fmt::format("binding {}: a storage texture view needs exactly one mip level",
                                  entry.binding));
        }
      }
      g->views.push_back(v);
      g->written.push_back(detail::Written{
          entry.binding,
          storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, {},
          VkDescriptorImageInfo{VK_NULL_HANDLE, v->view, VK_IMAGE_LAYOUT_GENERAL}});
    }
  }
  // On a lost device no Vulkan objects are created and no validation message is added; the group
  // simply stays invalid.
  if (core->lost.load()) return result();

  // One small pool per group keeps groups independent of each other and of threads.
  if (!layout->entries.empty() &&
      !detail::write_group_set(*core, *g, layout->layout, layout->texel, layout->wide, &g->pool,
                               &g->set, &g->texel_views, desc.label)) {
    // Whatever was created before the failure is already stored in the group and is destroyed with
    // it. A layout without entries never gets here: it needs no pool, and its group becomes valid
    // with no set.
    return result();
  }
  g->valid = true;
  return result();
}

// ---------------------------------------------------------------------------------------------
// Encoders

namespace {

// Checks a buffer given to an encoder command; describes the problem when there is one.
std::optional<std::string> encoder_buffer(const DeviceCore& core, const Buffer& buffer,
                                          BufferUsage need, const char* need_name) {
  // Mapping is deliberately absent from these checks, because a buffer may be mapped while
  // commands are encoded as long as it is unmapped before they are submitted; submit_problem tests
  // that.
  const auto& b = Access::impl(buffer);
  if (!b) return std::string("a buffer is null");
  if (b->core.get() != &core) return fmt::format("{} belongs to another device", b->describe());
  if (!b->valid) return fmt::format("{} is invalid", b->describe());
  if (b->destroyed.load()) return fmt::format("{} was destroyed", b->describe());
  if (!has(b->usage, need)) return fmt::format("{} lacks the {} usage", b->describe(), need_name);
  return std::nullopt;
}

// Makes the same checks in the same order for a texture. The text names only the object, and the
// caller puts the command's name in front.
std::optional<std::string> encoder_texture(const DeviceCore& core, const Texture& texture,
                                           TextureUsage need, const char* need_name) {
  const auto& t = Access::impl(texture);
  if (!t) return std::string("a texture is null");
  if (t->core.get() != &core) return fmt::format("{} belongs to another device", t->describe());
  if (!t->valid) return fmt::format("{} is invalid", t->describe());
  if (t->destroyed.load()) return fmt::format("{} was destroyed", t->describe());
  if (!has(t->desc.usage, need))
    return fmt::format("{} lacks the {} usage", t->describe(), need_name);
  return std::nullopt;
}

// The encoder accepts commands (not finished, no pass open); records the problem otherwise.
bool recording(EncoderImpl& e, std::string_view what) {
  // The caller must hold the encoder's mutex, since both flags and the stored error are shared
  // with an open pass.
  if (e.finished) {
    e.fail(fmt::format("{}: the encoder was already finished", what));
    return false;
  }
  if (e.pass_open) {
    e.fail(fmt::format("{}: a compute pass is open", what));
    return false;
  }
  return true;
}

}  // namespace

// Makes only an empty command list. No Vulkan command buffer exists at this stage; record_commands
// fills one from the finished list.
CommandEncoder Device::create_command_encoder(std::string_view label) const {
  if (!owner_) return {};
  auto e = std::make_shared<EncoderImpl>();
  e->core = owner_->core;
  e->label = std::string(label);
  return Access::make<CommandEncoder>(e);
}

void CommandEncoder::copy_buffer_to_buffer(const Buffer& src, std::uint64_t src_offset,
                                           const Buffer& dst, std::uint64_t dst_offset,
                                           std::uint64_t size) {
  if (!impl_) return;
  // The lock covers the checks and the append together, so commands from several threads enter the
  // list whole. A refused command is not added; its message is stored in the encoder and reported
  // by finish, not here.
  std::lock_guard lock(impl_->mutex);
  constexpr std::string_view what = "copy_buffer_to_buffer";
  if (!recording(*impl_, what)) return;
  const DeviceCore& core = *impl_->core;
  if (auto p = encoder_buffer(core, src, BufferUsage::CopySrc, "COPY_SRC")) {
    return impl_->fail(fmt::format("{}: {}", what, *p));
  }
  if (auto p = encoder_buffer(core, dst, BufferUsage::CopyDst, "COPY_DST")) {
    return impl_->fail(fmt::format("{}: {}", what, *p));
  }
  const auto& s = Access::impl(src);
  const auto& d = Access::impl(dst);
  if (s == d) return impl_->fail(fmt::format("{}: source and destination are one buffer", what));
  if (src_offset % 4 != 0 || dst_offset % 4 != 0 || size % 4 != 0) {
    return impl_->fail(fmt::format("{}: offsets {}, {} and size {} must be multiples of 4", what,
                                   src_offset, dst_offset, size));
  }
  // Comparing the size with what is left after the offset avoids the sum of both, which could
  // wrap. In a buffer of 1024 bytes, 100 bytes at offset 1000 exceed the remaining 24 and are
  // refused.
  if (src_offset > s->size || size > s->size - src_offset) {
    return impl_->fail(fmt::format("{}: {} bytes at {} overrun {} ({} bytes)", what, size,
                                   src_offset, s->describe(), s->size));
  }
  if (dst_offset > d->size || size > d->size - dst_offset) {
    return impl_->fail(fmt::format("{}: {} bytes at {} overrun {} ({} bytes)", what, size,
                                   dst_offset, d->describe(), d->size));
  }
  impl_->commands.push_back(detail::CopyBufferCmd{s, src_offset, d, dst_offset, size});
}

void CommandEncoder::clear_buffer(const Buffer& buffer, std::uint64_t offset, std::uint64_t size) {
  if (!impl_) return;
  std::lock_guard lock(impl_->mutex);
  constexpr std::string_view what = "clear_buffer";
  if (!recording(*impl_, what)) return;
  if (auto p = encoder_buffer(*impl_->core, buffer, BufferUsage::CopyDst, "COPY_DST")) {
    return impl_->fail(fmt::format("{}: {}", what, *p));
  }
  const auto& b = Access::impl(buffer);
  if (offset > b->size) {
    return impl_->fail(
        fmt::format("{}: offset {} is past the end of {}", what, offset, b->describe()));
  }
  // Resolved before the alignment and range tests so that they judge the real number of bytes, and
  // after the offset test so that the subtraction cannot wrap.
  if (size == kWholeSize) size = b->size - offset;
  if (offset % 4 != 0 || size % 4 != 0) {
    return impl_->fail(
        fmt::format("{}: offset {} and size {} must be multiples of 4", what, offset, size));
  }
  if (size > b->size - offset) {
    return impl_->fail(fmt::format("{}: {} bytes at {} overrun {} ({} bytes)", what, size, offset,
                                   b->describe(), b->size));
  }
  // A size of zero is accepted and recorded; record_commands notes the buffer and then skips the
  // fill.
  impl_->commands.push_back(detail::ClearBufferCmd{b, offset, size});
}

void CommandEncoder::copy_buffer_to_texture(const TexelCopyBufferInfo& src,
                                            const TexelCopyTextureInfo& dst, Extent3D size) {
  if (!impl_) return;
  std::lock_guard lock(impl_->mutex);
  constexpr std::string_view what = "copy_buffer_to_texture";
  if (!recording(*impl_, what)) return;
  const DeviceCore& core = *impl_->core;
  if (auto p = encoder_buffer(core, src.buffer, BufferUsage::CopySrc, "COPY_SRC")) {
    return impl_->fail(fmt::format("{}: {}", what, *p));
  }
  if (auto p = encoder_texture(core, dst.texture, TextureUsage::CopyDst, "COPY_DST")) {
    return impl_->fail(fmt::format("{}: {}", what, *p));
  }
  const auto& b = Access::impl(src.buffer);
  const auto& t = Access::impl(dst.texture);
  // Rows into or out of the caller's own memory need only be whole texels apart.
  const bool host = b->host != nullptr;
  if (auto p = detail::texel_copy_problem(*t, dst.mip_level, dst.origin, size, src.layout, b->size,
                                          !host)) {
    return impl_->fail(fmt::format("{}: {}", what, *p));
  }
  // The offset is tested with base added because Vulkan sees the position inside the VkBuffer.
  // With 4-byte texels a pitch of 1000 passes as 250 texels and 1002 is refused, since
  // record_commands would round it down to 250 and shift every following row.
  if (const std::uint32_t texel = texel_size(t->desc.format);
      host &&
      (src.layout.bytes_per_row % texel != 0 || (b->base + src.layout.offset) % texel != 0)) {
    return impl_->fail(fmt::format(
        "{}: {} is on host memory: its rows and offset must be whole texels", what, b->describe()));
  }
  impl_->commands.push_back(
      detail::TextureCopyCmd{true, b, src.layout, t, dst.mip_level, dst.origin, size});
}

void CommandEncoder::copy_texture_to_buffer(const TexelCopyTextureInfo& src,
                                            const TexelCopyBufferInfo& dst, Extent3D size) {
  if (!impl_) return;
  std::lock_guard lock(impl_->mutex);
  constexpr std::string_view what = "copy_texture_to_buffer";
  if (!recording(*impl_, what)) return;
  const DeviceCore& core = *impl_->core;
  if (auto p = encoder_texture(core, src.texture, TextureUsage::CopySrc, "COPY_SRC")) {
    return impl_->fail(fmt::format("{}: {}", what, *p));
  }
  if (auto p = encoder_buffer(core, dst.buffer, BufferUsage::CopyDst, "COPY_DST")) {
    return impl_->fail(fmt::format("{}: {}", what, *p));
  }
  const auto& b = Access::impl(dst.buffer);
  const auto& t = Access::impl(src.texture);
  // Rows into or out of the caller's own memory need only be whole texels apart.
  const bool host = b->host != nullptr;
  // The mirror of the copy above: the layout is checked against the destination buffer, which is
  // now the side that is written.
  if (auto p = detail::texel_copy_problem(*t, src.mip_level, src.origin, size, dst.layout, b->size,
                                          !host)) {
    return impl_->fail(fmt::format("{}: {}", what, *p));
  }
  if (const std::uint32_t texel = texel_size(t->desc.format);
      host &&
      (dst.layout.bytes_per_row % texel != 0 || (b->base + dst.layout.offset) % texel != 0)) {
    return impl_->fail(fmt::format(
        "{}: {} is on host memory: its rows and offset must be whole texels", what, b->describe()));
  }
  // False selects the direction from texture to buffer, for which record_commands also works out
  // which bytes of the buffer are overwritten.
  impl_->commands.push_back(
      detail::TextureCopyCmd{false, b, dst.layout, t, src.mip_level, src.origin, size});
}

// Opens a pass that shares the encoder's state. If the encoder cannot take one, the problem is
// stored and the returned pass has no encoder, so calls on it do nothing and the error surfaces in
// finish.
ComputePassEncoder CommandEncoder::begin_compute_pass(std::string_view label) {
  ComputePassEncoder pass;
  if (!impl_) return pass;
  std::lock_guard lock(impl_->mutex);
  if (recording(*impl_, "begin_compute_pass")) {
    // While this is set, recording refuses copies, clears and further passes on the encoder.
    // Pipeline and groups are cleared so that nothing set in an earlier pass carries over.
    impl_->pass_open = true;
    impl_->pass_label = std::string(label);
    impl_->pass_pipeline.reset();
    impl_->pass_groups.clear();
    Access::impl(pass) = impl_;
  }
  return pass;
}

// Closes the encoder and hands its commands to a command buffer. A buffer is returned even when
// something went wrong, marked invalid and carrying the first error. An encoder can be finished
// once: a second call yields an invalid buffer and reports an error again.
CommandBuffer CommandEncoder::finish() {
  if (!impl_) return {};
  auto cb = std::make_shared<detail::CommandBufferImpl>();
  cb->core = impl_->core;
  cb->label = impl_->label;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->finished) {
      impl_->fail("finish: the encoder was already finished");
    } else if (impl_->pass_open) {
      impl_->fail("finish: a compute pass is still open");
    }
    impl_->finished = true;
    // The error is copied, not moved, so that it is still there if finish is called again.
    cb->error = impl_->error;
    cb->commands = std::move(impl_->commands);
    // A moved-from vector has no specified content, so it is emptied explicitly.
    impl_->commands.clear();
  }
  cb->valid = cb->error.empty();
  if (!cb->valid) {
    impl_->core->validation(fmt::format("finish \"{}\": {}", impl_->label, cb->error));
  }
  return Access::make<CommandBuffer>(cb);
}

// ---------------------------------------------------------------------------------------------
// Compute passes

ComputePassEncoder& ComputePassEncoder::operator=(ComputePassEncoder&& other) noexcept {
  // The pass held so far is ended first; otherwise its encoder would keep pass_open set and refuse
  // to finish. The test for self-assignment prevents a pass from ending itself.
  if (this != &other) {
    end();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

// Ends a pass that was not ended by hand, so the encoder can take commands again once the pass
// goes out of scope.
ComputePassEncoder::~ComputePassEncoder() { end(); }

namespace {

std::string in_pass(const EncoderImpl& e, std::string message) {
  return fmt::format("compute pass \"{}\": {}", e.pass_label, message);
}

}  // namespace

// Makes the pipeline current for the dispatches that follow. A refused pipeline leaves the earlier
// one in place, but the stored error already makes the finished command buffer invalid.
void ComputePassEncoder::set_pipeline(const ComputePipeline& pipeline) {
  if (!impl_) return;
  std::lock_guard lock(impl_->mutex);
  const auto& p = Access::impl(pipeline);
  if (!p) return impl_->fail(in_pass(*impl_, "set_pipeline: the pipeline is null"));
  if (p->core != impl_->core)
    return impl_->fail(in_pass(*impl_, "set_pipeline: the pipeline belongs to another device"));
  if (!p->valid)
    return impl_->fail(
        in_pass(*impl_, fmt::format("set_pipeline: pipeline \"{}\" is invalid", p->label)));
  impl_->pass_pipeline = p;
}

// Stores a group for later dispatches without comparing it with the pipeline, since the two may be
// set in either order; dispatch_workgroups makes that comparison. The index limit also bounds the
// resize below.
void ComputePassEncoder::set_bind_group(std::uint32_t index, const BindGroup& group) {
  if (!impl_) return;
  std::lock_guard lock(impl_->mutex);
  if (index >= impl_->core->limits.max_bind_groups) {
    return impl_->fail(
        in_pass(*impl_, fmt::format("set_bind_group: index {} is not below max_bind_groups ({})",
                                    index, impl_->core->limits.max_bind_groups)));
  }
  const auto& g = Access::impl(group);
  if (!g)
    return impl_->fail(
        in_pass(*impl_, fmt::format("set_bind_group({}): the bind group is null", index)));
  if (g->core != impl_->core) {
    return impl_->fail(in_pass(
        *impl_,
        fmt::format("set_bind_group({}): the bind group belongs to another device", index)));
  }
  if (!g->valid) {
    return impl_->fail(in_pass(
        *impl_, fmt::format("set_bind_group({}): bind group \"{}\" is invalid", index, g->label)));
  }
  // Slots that are skipped become null: setting index 2 first makes three slots, of which 0 and 1
  // are empty and count as not set.
  if (impl_->pass_groups.size() <= index) impl_->pass_groups.resize(index + 1);
  impl_->pass_groups[index] = g;
}

// Turns the current pipeline and groups into one self-contained command, so later changes in the
// pass do not affect it. The groups stay set for the next dispatch. Counts of zero are accepted
// here and skipped when recording.
void ComputePassEncoder::dispatch_workgroups(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  if (!impl_) return;
  std::lock_guard lock(impl_->mutex);
  EncoderImpl& e = *impl_;
  const auto& p = e.pass_pipeline;
  if (!p) return e.fail(in_pass(e, "dispatch_workgroups: no pipeline is set"));
  const std::uint32_t max = e.core->limits.max_compute_workgroups_per_dimension;
  if (x > max || y > max || z > max) {
    return e.fail(in_pass(
        e, fmt::format("dispatch_workgroups: ({}, {}, {}) workgroups exceed the device's {} "
                       "per dimension",
                       x, y, z, max)));
  }
  const auto& groups = p->layout->groups;
  // One slot for each group in the pipeline's layout. Groups set at higher indexes are ignored,
  // and slots whose layout has no entries stay null.
  std::vector<std::shared_ptr<const detail::BindGroupImpl>> bound(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (groups[i]->entries.empty()) continue;
    const auto* g = i < e.pass_groups.size() ? e.pass_groups[i].get() : nullptr;
    if (g == nullptr) {
      return e.fail(in_pass(
          e, fmt::format("dispatch_workgroups: pipeline \"{}\" needs bind group {}, which is "
                         "not set",
                         p->label, i)));
    }
    // The same layout object matches at once. Otherwise the contents decide, so two layouts
    // created separately with equal entries and equal texel and wide lists are interchangeable.
    if (g->layout != groups[i] && (g->layout->entries != groups[i]->entries ||
                                   g->layout->texel != groups[i]->texel ||
                                   g->layout->wide != groups[i]->wide)) {
      return e.fail(
          in_pass(e, fmt::format("dispatch_workgroups: bind group {} (\"{}\") does not match the "
                                 "layout of pipeline \"{}\"",
                                 i, g->label, p->label)));
    }
    bound[i] = e.pass_groups[i];
  }
  // Compares the range bound, not the size of the buffer: if the shader needs 64 bytes, a binding
  // of 48 is refused even when its buffer is larger. This runs after the loop above, which has
  // ensured that every group with entries is present.
  for (const detail::MinSizeCheck& m : p->min_sizes) {
    const auto& g = bound[m.group];
    for (const detail::BoundBuffer& b : g->buffers) {
      if (b.binding == m.binding && b.size < m.min_size) {
        return e.fail(
            in_pass(e, fmt::format("dispatch_workgroups: binding {} of group {} holds {} bytes; "
                                   "the shader needs at least {}",
                                   m.binding, m.group, b.size, m.min_size)));
      }
    }
  }
  std::vector<VkDescriptorSet> sets(bound.size(), VK_NULL_HANDLE);
  for (std::size_t i = 0; i < bound.size(); ++i) {
    if (!bound[i]) continue;
    // Without a texel layout the group's own set is used. Otherwise this may create Vulkan objects
    // during encoding, so the command already holds finished sets when it is recorded.
    const auto set =
        bound[i]->set_for(p->texel_layout ? p->texel_layout->groups[i] : nullptr);
    if (!set) {
      return e.fail(in_pass(e, fmt::format("dispatch_workgroups: bind group {} (\"{}\") could "
                                           "not be prepared for pipeline \"{}\"",
                                           i, bound[i]->label, p->label)));
    }
    sets[i] = *set;
  }
  // The command keeps the groups as well as their sets: the sets live in pools that the groups
  // own, and submit_problem needs the groups for its checks.
  e.commands.push_back(detail::DispatchCmd{p, std::move(bound), std::move(sets), x, y, z});
}

// Reopens the encoder for other commands and lets go of it. Calling it again does nothing, which
// allows the destructor to follow an explicit call.
void ComputePassEncoder::end() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->pass_open = false;
    impl_->pass_pipeline.reset();
    impl_->pass_groups.clear();
  }
  // Done after the lock is released, because this may drop the last reference to the encoder and
  // destroy the mutex with it.
  impl_.reset();
}

}  // namespace platform_gpu
