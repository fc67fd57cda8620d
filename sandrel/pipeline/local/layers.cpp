/*
 * Builds the blurred layers of a plan, taking each from its cache slot when the key still matches.
 * The key holds the radius, process class and median radius but nothing of the image, so a cache
 * must serve one image only. detail_layers runs its five steps as parallel arms; each writes its
 * own slot and its own member of the result, which is why they take no lock. Two calls must
 * therefore not share a cache at the same time.
 */
#include "sandrel/pipeline/local/layers.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/env.h"
#include "base/parallel.h"
#include "sandrel/pipeline/local/planes.h"
#include "sandrel/pipeline/rows.h"
#include "sandrel/raster/blur.h"

namespace sandrel_pipeline {

bool profile_enabled() { return base::env::profile_requested(); }

namespace local {

namespace {

// Compares bits, not values: a NaN radius matches itself and is not made again on each call, while
// 0.0 and -0.0 count as different.
bool same_radius(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

std::optional<float> radius_of(const tovira_develop::local::LayerSpec& spec) {
  if (spec.enabled == 0) return std::nullopt;
  return spec.radius;
}

// Runs make() and, under the profiling switch, prints its stage timing line.
template <class F>
auto layer_timed(const char* label, F&& make) {
  return timed_step(label, std::forward<F>(make));
}

// The slot's plane when its radius (and the extra key) match; else make() stored with the key.
template <class F>
PlaneRef layer_cached(const char* label, std::optional<float> radius, std::uint8_t klass,
                      std::uint64_t median, LayerSlot& slot, F&& make) {
  // The slot is left as it is, so a layer switched off and on again finds its old plane.
  if (!radius) return nullptr;
  // The plane is tested first because an empty slot's default key (radius 0, class 255, median 0)
  // could match a real request.
  if (slot.plane && same_radius(slot.radius, *radius) && slot.process_class == klass &&
      slot.median_radius == median) {
    return slot.plane;
  }
  // The slot changes only after make() has returned; if it throws, the old plane and its key still
  // belong together.
  PlaneRef plane = layer_timed(label, [&] { return std::make_shared<const Plane32f>(make()); });
  slot.plane = plane;
  slot.radius = *radius;
  slot.process_class = klass;
  slot.median_radius = median;
  return plane;
}

}  // namespace

std::uint8_t process_class(std::uint32_t process) {
  // The clamp comes before the subtraction so that 0 gives 0 and does not wrap: 7 gives 6, and
  // both 8 and 14 give 7.
  return static_cast<std::uint8_t>(std::clamp<std::uint32_t>(process, 1, 8) - 1);
}

Rgb32f chroma_plane(const Rgb32f& image, float radius) {
  Rgb32f ch{sandrel_raster::FloatBuffer(image.data.size(), 0.0f), image.width, image.height};
  // The width is held to at least 1 so that an empty image does not ask for rows of length 0.
  run_rows(std::span<float>(ch.data), 3 * std::max<std::size_t>(image.width, 1),
           [&](std::span<float> row, std::size_t y) {
             const float* src = image.data.data() + y * 3 * std::max<std::size_t>(image.width, 1);
             for (std::size_t i = 0; i + 2 < row.size(); i += 3) {
               // The floor bounds the division for black and negative luminance. A NaN luminance
               // passes, since std::max returns its first argument when the comparison is false.
               const float l = std::max(luma_2020(src[i], src[i + 1], src[i + 2]), 1e-6f);
               row[i] = src[i] / l;
               row[i + 1] = src[i + 1] / l;
               row[i + 2] = src[i + 2] / l;
             }
           });
  return sandrel_raster::blur::gaussian_rgb(ch, radius);
}

std::shared_ptr<const Rgb32f> chroma_layer(const tovira_develop::local::LayerPlan& plan, const Rgb32f& image,
                                           LayerCache& cache) {
  const std::optional<float> r = radius_of(plan.moire);
  if (!r) return nullptr;
  if (cache.chroma && cache.chroma_key && same_radius(cache.chroma_key->radius, *r)) return cache.chroma;
  cache.chroma = layer_timed("chroma", [&] { return std::make_shared<const Rgb32f>(chroma_plane(image, *r)); });
  // Only the radius of this key is compared; its plane stays null.
  cache.chroma_key = LayerSlot{nullptr, *r};
  return cache.chroma;
}

PlaneRef sharpen_layer(std::optional<float> radius, std::uint8_t klass, const Plane32f& log_l, LayerSlot& slot) {
  return layer_cached("sharpen", radius, klass, 0, slot, [&] {
    return sandrel_raster::blur::gaussian_taps(log_l, sandrel_raster::blur::taps(*radius));
  });
}

float airlight_of(const Plane32f& dark) {
  std::vector<float> samples;
  for (std::size_t i = 0; i < dark.data.size(); i += 7) samples.push_back(dark.data[i]);
  if (samples.empty()) return 0.0f;
  const float m = static_cast<float>(samples.size());
  // For 300 samples the rank is floor(298.5) = 298, so one sample lies above it and a lone
  // highlight does not set the airlight.
  const std::size_t rank = std::min(static_cast<std::size_t>(std::floor(0.995f * m)), samples.size() - 1);
  // Plain < is no strict weak ordering once a NaN is present, and nth_element needs one. Flipping
  // the magnitude bits of negative values makes the integer order follow the float order, with
  // -0.0 just below 0.0 and positive NaNs above infinity.
  const auto total = [](float a, float b) {
    const auto key = [](float v) {
      const auto bits = std::bit_cast<std::int32_t>(v);
      return bits < 0 ? bits ^ INT32_MAX : bits;
    };
    return key(a) < key(b);
  };
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank), samples.end(), total);
  return samples[rank];
}

PlaneRef dehaze_base(std::optional<float> sigma, const Rgb32f& image, LayerSlot& slot) {
  // Holding the old plane keeps its address from being reused, so the comparison below tells a new
  // plane from a cached one.
  const PlaneRef before = slot.plane;
  PlaneRef plane = layer_cached("dehaze", sigma, 255, 0, slot, [&] {
    return sandrel_raster::blur::gaussian(dark_plane(image), *sigma);
  });
  if (plane && plane != before) slot.airlight = airlight_of(*plane);
  return plane;
}

DetailLayers detail_layers(const tovira_develop::local::LayerPlan& plan, const Rgb32f& image,
                           const Plane32f& log_l, const sandrel_develop::DevelopSettings& settings,
                           LayerCache& cache) {
  DetailLayers out;
  const std::uint8_t klass = process_class(settings.process);
  // This switch needs no key of its own: it is on exactly when the process class is 7, which the
  // base slot's key holds.
  const bool reduced = settings.process >= 8;
  const auto base = [&] {
    const std::optional<float> r = radius_of(plan.base);
    out.base = layer_cached("base", r, klass, plan.median_radius, cache.base, [&] {
      return tovira_develop::local::base_layer_guided(log_l, *r, plan.median_radius, reduced);
    });
  };
  const auto clarity = [&] {
    const std::optional<float> r = radius_of(plan.clarity);
    out.clarity = layer_cached("clarity", r, 255, 0, cache.clarity,
                               [&] { return tovira_develop::local::base_layer(log_l, *r, 0.8f); });
  };
  const auto texture = [&] {
    const std::optional<float> r = radius_of(plan.texture);
    out.texture = layer_cached("texture", r, 255, 0, cache.texture,
                               [&] { return sandrel_raster::blur::gaussian(log_l, *r); });
  };
  const auto sharpen = [&] { out.sharpen = sharpen_layer(radius_of(plan.sharpen), klass, log_l, cache.sharpen); };
  const auto dehaze = [&] {
    out.dehaze = dehaze_base(radius_of(plan.dehaze), image, cache.dehaze);
    // Without a plane the airlight stays 0, though the slot may still hold one from an earlier
    // plan.
    if (out.dehaze) out.airlight = cache.dehaze.airlight;
  };
  // base | (clarity | ((texture | sharpen) | dehaze)); the first arm of each fork runs here.
  const auto texture_sharpen = [&] { base::parallel::join(sharpen, texture); };
  const auto inner = [&] { base::parallel::join(dehaze, texture_sharpen); };
  const auto outer = [&] { base::parallel::join(inner, clarity); };
  base::parallel::join(outer, base);
  return out;
}

}  // namespace local
}  // namespace sandrel_pipeline
