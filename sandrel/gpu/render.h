// The GPU develop render's side of the render context: its kernel set, built when the context
// is created, and its cache object kept in a caller's slot: the device buffers of the last two
// renders (sampled image, wb/nr image, prepare planes, noise model) and the last uploaded source.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sandrel/gpu/ctx.h"
#include "tovira/develop/nrc_joint/nrc_joint.h"

namespace sandrel_gpu::render {

// The render's kernels by name, built from the kernel texts (kernels.h).
std::expected<ctx::KernelTable, std::string> build_kernels(const platform_gpu::Device& device,
                                                           const platform_gpu::Limits& limits);

// Which source image a cached buffer was made from: its address, size and a sampled-pixel hash.
struct SourceKey {
  const void* address = nullptr;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t hash = 0;
  friend bool operator==(const SourceKey&, const SourceKey&) = default;
};

// One prepare plane with the parameters it was made with.
struct PlaneSlot {
  ctx::SharedBuffer plane;
  float radius = 0.0f;
  std::uint8_t process_class = 255;
  std::uint64_t median_radius = 0;
  float airlight = 1.0f;
};

// The prepare planes of one wb/nr result.
struct PlanesRecord {
  std::uint64_t wb_key = 0;
  ctx::SharedBuffer log_l;
  std::optional<PlaneSlot> base, clarity, texture, sharpen, dark, chroma;
};

struct GpuRenderCacheEntry {
  bool noise_present = false;
  std::uint64_t noise_key = 0;
  std::optional<tovira_develop::NoiseModel> noise;
  PlanesRecord planes;
  SourceKey image;
  ctx::SharedBuffer sampled;
  std::uint64_t plan_key = 0;
  std::uint64_t wb_key = 0;
  ctx::SharedBuffer wb;
};

// The render entries (at most two, oldest first) and the cached source upload, each list under
// its own mutex, held only to look up and to store.
class GpuRenderCache {
 public:
  static constexpr std::size_t kEntries = 2;

  void clear();
  std::size_t prepared_count();
  // A copy of the entry of this plan key and source, if any.
  std::optional<GpuRenderCacheEntry> lookup(std::uint64_t plan_key, const SourceKey& image);
  // Drops the entries of the same plan key and source, appends, keeps the newest two.
  void store(GpuRenderCacheEntry entry);
  // The kept upload of this source, if any; then the one to keep.
  ctx::SharedBuffer source(const SourceKey& image);
  void keep_source(const SourceKey& image, ctx::SharedBuffer buffer);

 private:
  std::mutex prepared_mutex_;
  std::vector<GpuRenderCacheEntry> prepared_;
  std::mutex source_mutex_;
  std::optional<SourceKey> source_key_;
  std::vector<ctx::SharedBuffer> source_;
};

}  // namespace sandrel_gpu::render
