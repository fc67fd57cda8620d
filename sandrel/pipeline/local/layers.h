// The prepare stage's base and detail layers: the blurred chroma image and the texture, sharpen,
// clarity, dehaze and base planes the finish reads for its local terms, each kept in a cache
// slot with the key it was made with so that a later render of the same image reuses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

#include "sandrel/develop/settings.h"
#include "sandrel/raster/image.h"
#include "tovira/develop/local.h"

namespace sandrel_pipeline {

using sandrel_raster::Plane32f;
using sandrel_raster::Rgb32f;

// Whether the stage timing lines are printed (SANDREL_PROFILE present, read once).
bool profile_enabled();

// Runs step() and, under the profiling switch, writes its timing line "    label: N.N ms" to
// standard error.
template <class F>
auto timed_step(const char* label, F&& step) {
  if (!profile_enabled()) return step();
  const auto start = std::chrono::steady_clock::now();
  auto out = step();
  const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - start;
  std::fprintf(stderr, "    %s: %.1f ms\n", label, ms.count());
  return out;
}

namespace local {

using PlaneRef = std::shared_ptr<const Plane32f>;

// One cache slot: the last plane and the key it was made with. A class of 255 marks a slot
// whose key carries no process class yet.
struct LayerSlot {
  PlaneRef plane;
  float radius = 0.0f;
  std::uint8_t process_class = 255;
  std::uint64_t median_radius = 0;
  float airlight = 0.0f;
};

struct LayerCache {
  std::optional<LayerSlot> chroma_key;  // radius only; the image lives beside it
  std::shared_ptr<const Rgb32f> chroma;
  LayerSlot texture, sharpen, clarity, dehaze, base;
};

struct DetailLayers {
  PlaneRef base, clarity, texture, sharpen, dehaze;
  float airlight = 0.0f;
};

// The settings' process version clamped to 1..8, minus 1.
std::uint8_t process_class(std::uint32_t process);

// Per pixel rgb / max(Rec.2020 luminance, 1e-6), blurred at sigma = radius.
Rgb32f chroma_plane(const Rgb32f& image, float radius);

// The chroma image of the plan, from the cache when its radius matches; none without a radius.
std::shared_ptr<const Rgb32f> chroma_layer(const tovira_develop::local::LayerPlan& plan,
                                           const Rgb32f& image, LayerCache& cache);

// The exact Gaussian of log_l at the radius, reused from the slot when its key matches.
PlaneRef sharpen_layer(std::optional<float> radius, std::uint8_t klass, const Plane32f& log_l,
                       LayerSlot& slot);

// The brightest of every seventh value of the dark plane at rank floor(0.995 m); 0 when empty.
float airlight_of(const Plane32f& dark);

// The blurred dark channel at sigma, its airlight left in the slot.
PlaneRef dehaze_base(std::optional<float> sigma, const Rgb32f& image, LayerSlot& slot);

// The five layers of the plan; the steps run as a fork-join tree on the shared pool.
DetailLayers detail_layers(const tovira_develop::local::LayerPlan& plan, const Rgb32f& image,
                           const Plane32f& log_l, const sandrel_develop::DevelopSettings& settings,
                           LayerCache& cache);

}  // namespace local
}  // namespace sandrel_pipeline
