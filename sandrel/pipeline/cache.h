// What a render of one photo can hand to the next render of the same photo: the sampled image,
// the colour noise model, the wb/spots/nr result and the prepare stage's planes, each kept with
// the plan key it was made under and reused only when the next plan has the same key. Entries are
// keyed by the sample key and the identity of the photo's shared handle.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sandrel/pipeline/local/layers.h"
#include "sandrel/raster/image.h"
#include "tovira/develop/nrc_joint/nrc_joint.h"

namespace sandrel_pipeline {

struct NoiseEntry {
  std::uint64_t luma_nr_key = 0;
  std::optional<tovira_develop::NoiseModel> model;
};

// The prepare stage's reusable planes.
struct PlaneCache {
  std::uint64_t prepare_key = 0;  // 0 after a partial reuse
  std::uint64_t wb_key = 0;
  std::shared_ptr<const sandrel_raster::Plane32f> log_l;
  // The chroma image and the detail layers, each with the parameters it was made with.
  local::LayerCache layers;
};

struct CacheEntry {
  std::optional<NoiseEntry> noise;
  std::optional<PlaneCache> planes;
  std::shared_ptr<const sandrel_raster::Rgb32f> image;
  std::shared_ptr<const sandrel_raster::Rgb32f> sampled;
  std::uint64_t sample_key = 0;
  std::uint64_t prepare_key = 0;
  std::shared_ptr<const sandrel_raster::Rgb32f> wb;
};

class RenderCache {
 public:
  explicit RenderCache(std::uint64_t capacity) : capacity_(capacity) {}

  // A copy of the first entry (oldest first) with this sample key and this very image handle.
  std::optional<CacheEntry> lookup(std::uint64_t sample_key, const sandrel_raster::Rgb32f* image) const;
  // Replaces the entries of the same key, appends the entry and drops the oldest beyond capacity.
  void store(CacheEntry entry);
  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  std::vector<CacheEntry> entries_;
  std::uint64_t capacity_ = 0;
};

}  // namespace sandrel_pipeline
