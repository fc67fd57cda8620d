/*
 * Turns a photo and its settings into the homography of an automatic upright mode. plan asks
 * analyse, which looks up the photo's key and, on a miss, builds the grey proxy, detects its
 * segments, analyses them and stores the result. What goes into the key has to match what
 * analysis_image depends on, or a stale analysis would be returned. The cache is shared by all
 * threads, and its entries are touched only while its mutex is held.
 */
#include "sandrel/pipeline/upright/analyse.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "sandrel/pipeline/describe.h"
#include "sandrel/pipeline/geometry/frame.h"
#include "sandrel/pipeline/plan.h"
#include "sandrel/pipeline/upright/homography.h"

namespace sandrel_pipeline::upright {

namespace {

using sandrel_develop::DevelopSettings;
using sandrel_raster::Plane32f;
using sandrel_raster::Rgb32f;

struct AnalysisEntry {
  std::uint64_t key = 0;
  UprightAnalysis analysis;
};

struct AnalysisCache {
  std::mutex mutex;
  std::deque<AnalysisEntry> entries;  // oldest first
};

AnalysisCache& analysis_cache() {
  static AnalysisCache cache;
  return cache;
}

// The text standing for "no lens profile" in the key.
constexpr std::string_view kNoLens = "no embedded lens";

}  // namespace

Plane32f analysis_image(const Rgb32f& image, const SourceMeta& source, const DevelopSettings& settings,
                        std::uint64_t long_side) {
  // The photo is copied only when it holds a negative value. NaN compares false here and passes
  // through the clamp too, so it is dealt with at the tone step below.
  const bool negative = std::any_of(image.data.begin(), image.data.end(), [](float v) { return v < 0.0f; });
  Rgb32f clamped;
  if (negative) {
    clamped = image;
    for (float& v : clamped.data) v = std::max(v, 0.0f);
  }
  const Rgb32f& src = negative ? clamped : image;

  DevelopSettings neutral = settings;
  // Resetting geometry and crop makes the proxy independent of them, which is why analysis_key can
  // leave them out.
  neutral.geometry = sandrel_develop::Geometry{};
  neutral.crop = sandrel_develop::Crop{};
  const geometry::Frame frame = geometry::frame_for(src, source.lens, neutral, false);

  // The oriented photo's aspect: for a quarter-turned photo the stored size would stretch it.
  const double W = std::max(frame.ow, 1.0), H = std::max(frame.oh, 1.0);
  const double f = W / H, L = static_cast<double>(long_side);
  const auto side = [](double v) { return std::max<std::uint64_t>(static_cast<std::uint64_t>(std::round(v)), 1); };
  std::uint64_t w = side(L), h = side(L);
  // True when both sides would round to `long_side`, so the proxy stays square. Otherwise the
  // shorter side follows the aspect: f = 1.5 gives 1024 x 683 and f = 0.75 gives 768 x 1024.
  if (!((L + 0.5) >= (L - 0.5) / f && (L - 0.5) <= (L + 0.5) / f)) {
    if (f < 1.0) w = side(f * L);
    else h = side(L / f);
  }
  const Rgb32f rgb = frame.sample(src, w, h);
  Plane32f plane = rgb.luminance();

  std::vector<float> finite;
  finite.reserve(plane.data.size());
  for (const float y : plane.data) {
    if (std::isfinite(y)) finite.push_back(y);
  }
  float l = 1.0f;
  if (!finite.empty()) {
    // The sort is partial and works on a copy, so the plane keeps its order. With 200 finite
    // values k is 198; the floor of 1e-4 prevents a division by zero in a black photo.
    const std::size_t k = finite.size() * 99 / 100;
    std::nth_element(finite.begin(), finite.begin() + static_cast<std::ptrdiff_t>(k), finite.end());
    l = std::max(finite[k], 1e-4f);
  }
  for (float& y : plane.data) {
    // NaN has to be caught first, as it would pass through max and min. An infinite value ends at
    // the cap.
    y = std::isnan(y) ? 0.0f : std::pow(std::min(std::max(y, 0.0f) / l, 1.5f), 0.41666666f);
  }
  return plane;
}

std::uint64_t analysis_key(const Rgb32f& image, const SourceMeta& source, const DevelopSettings& settings) {
  // Only these two sections are copied onto default settings, so an edit such as exposure keeps
  // the key and still hits the cache.
  DevelopSettings lens_part;
  lens_part.optics = settings.optics;
  lens_part.orientation = settings.orientation;
  const std::uint64_t fingerprint = DevelopSettings::fingerprint(lens_part);
  KeyHasher lens;
  lens.write_text(source.lens ? description(*source.lens) : std::string(kNoLens));
  lens.write_flag(DevelopSettings::section_enabled(settings, "optics"));
  // The different rotations keep equal parts from cancelling each other in the XOR.
  return thumb_pixel_hash(image) ^ std::rotl(fingerprint, 17) ^ std::rotl(lens.finish(), 29);
}

std::optional<UprightAnalysis> cached_analysis(std::uint64_t key) {
  AnalysisCache& cache = analysis_cache();
  std::lock_guard lock(cache.mutex);
  for (const AnalysisEntry& e : cache.entries) {
    // The analysis is copied out under the lock, so it stays valid after the entry is dropped.
    if (e.key == key) return e.analysis;
  }
  return std::nullopt;
}

UprightAnalysis analyse(const Rgb32f& image, const SourceMeta& source, const DevelopSettings& settings) {
  const std::uint64_t key = analysis_key(image, source, settings);
  if (std::optional<UprightAnalysis> hit = cached_analysis(key)) return *std::move(hit);
  UprightAnalysis analysis = analyse_segments(detect_segments(analysis_image(image, source, settings)));
  AnalysisCache& cache = analysis_cache();
  std::lock_guard lock(cache.mutex);
  // Two threads that miss together both compute and store. The duplicate costs a slot but does no
  // harm, as a lookup takes the first match.
  cache.entries.push_back({key, analysis});
  if (cache.entries.size() > kAnalysisCacheSize) cache.entries.pop_front();
  return analysis;
}

optics::Homography plan(const Rgb32f& image, const SourceMeta& source, const DevelopSettings& settings,
                        sandrel_develop::UprightMode mode) {
  using sandrel_develop::UprightMode;
  if (mode == UprightMode::Off || mode == UprightMode::Guided) return optics::Homography::identity();
  return mode_homography(mode, analyse(image, source, settings));
}

}  // namespace sandrel_pipeline::upright
