/*
 * Renders one photo on the device, from the plan to the finished pixels. Control runs through
 * develop: sample, white balance with spots and noise reduction, local planes, masks, finish, then
 * a readback or a window texture. All stages record into one batch, and each readback submits what
 * was recorded before it, so recording order is execution order. Failures travel in the thread's
 * error and not in return values, which is why develop asks holds_error after its stages and
 * before it stores anything in the cache. Steps without a device version read the picture back,
 * work on the CPU and upload the result.
 */
#include "sandrel/gpu/driver.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/format.h"
#include "base/saturate.h"
#include "sandrel/gpu/finish_words.h"
#include "sandrel/gpu/local_planes.h"
#include "sandrel/gpu/noise_step.h"
#include "sandrel/gpu/planes.h"
#include "sandrel/gpu/present.h"
#include "sandrel/gpu/render_checks.h"
#include "sandrel/pipeline/masks/cost.h"
#include "sandrel/gpu/sample_warp.h"
#include "sandrel/gpu/support.h"
#include "sandrel/gpu/testing.h"
#include "sandrel/gpu/wb_steps.h"
#include "sandrel/pipeline/finish/deep.h"
#include "sandrel/pipeline/finish/proof.h"
#include "sandrel/pipeline/finish/tone_map.h"
#include "sandrel/pipeline/geometry/sample.h"
#include "sandrel/pipeline/kernel_settings.h"
#include "sandrel/pipeline/lens_blur/lens_blur.h"
#include "sandrel/pipeline/local/layers.h"
#include "sandrel/pipeline/masks/eval.h"
#include "sandrel/pipeline/optics/defringe.h"
#include "sandrel/pipeline/plan.h"
#include "sandrel/pipeline/spots/apply.h"
#include "sandrel/pipeline/spots/prepare.h"
#include "sandrel/pipeline/visualize/detail.h"
#include "sandrel/pipeline/visualize/overlay.h"
#include "sandrel/pipeline/wb_step.h"
#include "sandrel/raster/histogram.h"
#include "tovira/develop/crystal.h"
#include "tovira/develop/local.h"
#include "tovira/develop/nr.h"
#include "tovira/develop/wb.h"

namespace sandrel_gpu::render {

namespace develop_detail {

using sandrel_develop::DevelopSettings;
using sandrel_pipeline::RenderOutput;
using sandrel_pipeline::RenderPlan;
using sandrel_raster::Plane32f;
using sandrel_raster::Rgb32f;
namespace geometry = sandrel_pipeline::geometry;
namespace masks = sandrel_pipeline::masks;

// Kernel parameters travel as 32-bit words, so a float is passed by its bit pattern and not by its
// value: 1.0f becomes 0x3F800000, where a plain cast would give 1.
std::uint32_t dbits(float v) { return std::bit_cast<std::uint32_t>(v); }
// The double is narrowed to float before its bits are taken, so the kernel sees float precision.
std::uint32_t dbits(double v) { return std::bit_cast<std::uint32_t>(static_cast<float>(v)); }
// Clamps where a plain cast would wrap: 4294967301 becomes 4294967295 and not 5, so an oversized
// count cannot turn into a small, plausible one.
std::uint32_t dsat(std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX)); }

// Moves the buffer into shared ownership. The cache, the planes record and the running render can
// then hold the same buffer, and it is handed back when the last of them lets go.
ctx::SharedBuffer dshare(ctx::DeviceBuffer b) { return std::make_shared<ctx::DeviceBuffer>(std::move(b)); }

// The count passed is in floats, three to a pixel, which matches the 4-byte elements that upload
// counts.
ctx::DeviceBuffer upload_rgb(ctx::Ctx& c, const Rgb32f& img) { return c.upload(img.data.data(), img.data.size()); }

// Expects three floats a pixel. A failed readback yields zeros of the full size, so the image has
// the right shape but no content; callers check holds_error before they work on it.
Rgb32f read_rgb(ctx::Batch& batch, const ctx::DeviceBuffer& buf, std::uint64_t w, std::uint64_t h) {
  const std::vector<float> back = batch.readback(buf, 3 * w * h);
  return Rgb32f{sandrel_raster::FloatBuffer(back.begin(), back.end()), w, h};
}

// Counts the render in the process-wide number of renders in progress while it lives.
struct InFlight {
  // The increment here is paired with the destructor's decrement, so each early return of develop
  // lowers the count too. Copying is deleted because a copy would decrement without having
  // incremented.
  InFlight() { renders_in_flight().fetch_add(1); }
  ~InFlight() { renders_in_flight().fetch_sub(1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

// The address alone is not enough: a new image may be allocated where an old one was freed. Size
// and pixel hash tell such images apart, so a kept upload is not taken for another photo.
SourceKey source_key(const Rgb32f& image) {
  return {&image, image.width, image.height, sandrel_pipeline::thumb_pixel_hash(image)};
}

// True when the global amount or the amount of one drawn mask is non-zero. The isfinite tests
// matter because NaN compares unequal to 0.0 and would otherwise count as wanted. The section
// switch governs just the global amount; a mask's amount counts without it, provided the mask is
// visible and has components.
bool lens_blur_wanted(const DevelopSettings& s) {
  const bool global = s.lens_blur.enabled && std::isfinite(s.lens_blur.amount) && s.lens_blur.amount != 0.0 &&
                      DevelopSettings::section_enabled(s, "lensBlur");
  if (global) return true;
  return std::any_of(s.masks.begin(), s.masks.end(), [](const sandrel_develop::Mask& m) {
    return m.visible && !m.components.empty() && std::isfinite(m.adjust.lens_blur) && m.adjust.lens_blur != 0.0;
  });
}

// The camera's own colour data takes part when the camera look is on, the source has no fixed
// white and the data exists; otherwise the matrix comes from the shot's white and the settings
// alone. The provider is a local, alive just for the call that gets its address.
std::optional<std::array<float, 9>> wb_matrix(const sandrel_pipeline::SourceMeta& source, const DevelopSettings& s) {
  const tovira_develop::KernelSettings ks = sandrel_pipeline::kernel_settings(s);
  const tovira_develop::wb::ShotWhite shot = source.shot_white();
  if (source.camera_look && !source.fixed_white && source.camera_colour) {
    const tovira_develop::wb::CameraColorProvider provider(*source.camera_colour);
    return tovira_develop::wb::adaptation_matrix(shot, ks, &provider);
  }
  return tovira_develop::wb::adaptation_matrix(shot, ks);
}

// ---- Sample ----

ctx::SharedBuffer sample_stage(ctx::Batch& batch, const Rgb32f& image, const RenderPlan& plan, GpuRenderCache* cache,
                               std::optional<Rgb32f>& cpu_sampled) {
  // cpu_sampled is filled on the CPU path alone. It lets develop's local tone branch start from
  // the host picture without reading the uploaded one back.
  ctx::Ctx& c = *batch.ctx;
  const geometry::Frame& frame = plan.frame;
  const std::uint64_t w = plan.render_w, h = plan.render_h;
  const bool lens_stage = frame.warp && frame.warp->lens &&
                          std::any_of(frame.warp->lens->stages.begin(), frame.warp->lens->stages.end(),
                                      [](const auto& s) { return s.has_value(); }) &&
                          frame.warp->lens_dist != 0.0;
  // Twelve bytes are three floats a pixel. The multiplication saturates, so huge sizes cannot wrap
  // to a small product and pass. A 12000 x 8000 photo needs 1,152,000,000 bytes and goes to the
  // CPU sampler under a limit of 1 GiB (1,073,741,824).
  const bool too_big = base::sat_mul(base::sat_mul(image.width, image.height), 12) > c.thread_limit();
  if (lens_stage || too_big || image.width == 0 || image.height == 0) {
    cpu_sampled = frame.sample(image, w, h);
    return dshare(upload_rgb(c, *cpu_sampled));
  }
  ctx::SharedBuffer src;
  if (cache != nullptr) {
    // The uncropped, unscaled upload is kept by source, so a render with another crop or size of
    // the same photo can skip the transfer.
    const SourceKey key = source_key(image);
    src = cache->source(key);
    if (!src) {
      src = dshare(upload_rgb(c, image));
      // After an error the buffer may be a mere placeholder. Keeping it would feed later renders
      // of this photo from it, so it is used for this render and not stored.
      if (!ctx::holds_error()) cache->keep_source(key, src);
    }
  } else {
    src = dshare(upload_rgb(c, image));
  }
  const geometry::SampleGeometry g = geometry::geom_warp_params(frame, image.width, image.height, w, h);
  // Orientation.
  ctx::SharedBuffer oriented = src;
  if (frame.orient != 0) {
    const std::uint64_t ow = g.base_w, oh = g.base_h;
    const OrientMap m = orientation_map(frame.orient, static_cast<std::int64_t>(image.width),
                                        static_cast<std::int64_t>(image.height));
    // Ten words: the source size, the oriented size, then the six entries of the orientation map,
    // carried over bit for bit.
    std::array<std::uint32_t, 10> words{dsat(image.width), dsat(image.height), dsat(ow), dsat(oh)};
    for (int k = 0; k < 6; ++k) words[4 + k] = std::bit_cast<std::uint32_t>(m[k]);
    ctx::DeviceBuffer out = c.alloc(3 * ow * oh);
    const std::array<const ctx::DeviceBuffer*, 3> bind{src.get(), &out, nullptr};
    const auto t = tiles16(ow, oh);
    batch.dispatch("orient", words, bind, t[0], t[1]);
    oriented = dshare(std::move(out));
  }
  // Prescale.
  ctx::SharedBuffer based = oriented;
  // Reduces the picture before the actual sampling. The affine and warp kernels therefore get
  // pre_w and pre_h as their input size, not the size of the photo.
  if (g.pre_reduce) {
    based = dshare(resize(batch, *oriented, g.base_w, g.base_h, g.pre_w, g.pre_h, 3, frame.downscale));
  }
  switch (g.kind) {
    case geometry::SampleKind::Copy:
      // With no orientation and no prescale this is the uploaded source itself, the very buffer
      // the cache keeps. A later step that wrote into the sampled picture in place would change
      // the kept source as well.
      return based;
    case geometry::SampleKind::Affine:
      return pack_sample_affine(batch, based, dsat(g.pre_w), dsat(g.pre_h), dsat(w), dsat(h), g.affine);
    case geometry::SampleKind::Warp: {
      const auto& warp = *frame.warp;
      const auto words = pack_sample_warp(warp, dsat(g.pre_w), dsat(g.pre_h), dsat(w), dsat(h), g.affine, g.sx, g.sy);
      const std::uint64_t rw = coverage_row_words(w);
      // Coverage is worked out on the CPU, rw words for each of the h output rows, and handed to
      // the kernel as its third binding. The vector starts out zeroed.
      std::vector<std::uint32_t> mask(rw * h);
      coverage_mask(mask, w, rw, g.affine, warp);
      ctx::DeviceBuffer cov = c.upload(mask.data(), mask.size());
      ctx::DeviceBuffer out = c.alloc(3 * w * h);
      const std::array<const ctx::DeviceBuffer*, 3> bind{based.get(), &out, &cov};
      const auto t = tiles16(w, h);
      batch.dispatch("sample_warp", words, bind, t[0], t[1]);
      return dshare(std::move(out));
    }
  }
  return based;
}

// ---- Spots ----

// One spot of the older healing generation on the device; the source searched on the device when
// the spot has none.
void gpu_spot(ctx::Batch& batch, const ctx::DeviceBuffer& img, std::uint64_t W, std::uint64_t H,
              const sandrel_pipeline::spots::SpotK& k) {
  // Heals or clones within the spot's box and leaves the result in img itself; nothing is
  // returned. The caller must therefore pass a buffer of its own, not one the cache shares.
  ctx::Ctx& c = *batch.ctx;
  std::array<float, 2> off = k.off;
  // Without a stored offset, the candidates are scored on the device and ranked on the CPU. The
  // points buffer holds the candidate offsets first and then 24 unit directions 15 degrees apart,
  // which close the full circle (24 x 15 = 360).
  if (!k.has_offset) {
    const auto cand = sandrel_pipeline::spots::ring_directions(k.r);
    std::vector<float> pts;
    pts.reserve(144);
    for (const auto& o : cand) pts.insert(pts.end(), o.begin(), o.end());
    for (int i = 0; i < 24; ++i) {
      const double a = static_cast<double>(i) * 15.0 * std::numbers::pi / 180.0;
      pts.push_back(static_cast<float>(std::cos(a)));
      pts.push_back(static_cast<float>(std::sin(a)));
    }
    ctx::DeviceBuffer pb = c.upload(pts.data(), pts.size());
    ctx::DeviceBuffer scores = c.alloc(cand.size());
    const float r = k.r;
    // Two triples of radii, each with its midpoint, scale with the spot: for r = 20 they are 21,
    // 26.5 and 32 outside the spot and 4, 11 and 18 inside it.
    const float a0 = 1.05f * r, a2 = 1.6f * r, i0 = 0.2f * r, i2 = 0.9f * r;
    std::vector<std::uint32_t> words{dsat(W), dsat(H)};
    for (float v : {k.points[0][0], k.points[0][1], a0, (a0 + a2) / 2.0f, a2, i0, (i0 + i2) / 2.0f, i2}) {
      words.push_back(dbits(v));
    }
    const std::array<const ctx::DeviceBuffer*, 6> bind{&img, &pb, &scores, nullptr, nullptr, nullptr};
    // One workgroup for every 64 candidates, rounded up: 65 candidates need (65 + 63) / 64 = 2
    // groups.
    batch.dispatch("spot_score", words, bind, static_cast<std::uint32_t>((cand.size() + 63) / 64));
    const std::vector<float> got = batch.readback(scores, cand.size());
    const auto ranked = sandrel_pipeline::spots::rank_sources(cand, got);
    // When no candidate is ranked, the source lies 2.5 radii to the right: for r = 20 the offset
    // is (50, 0).
    off = ranked.empty() ? std::array<float, 2>{2.5f * k.r, 0.0f} : ranked.front();
  }
  const std::uint64_t n = k.bw * k.bh;
  // One parameter block serves both spot_prep and spot_apply: seven integers, five floats, then
  // the heal flag. The order is a contract with the two kernels, so a new word has to be added on
  // both sides.
  std::vector<std::uint32_t> words{dsat(W), dsat(H), dsat(k.bx), dsat(k.by), dsat(k.bw), dsat(k.bh), dsat(k.points.size())};
  for (float v : {k.r, k.inner, k.opacity, off[0], off[1]}) words.push_back(dbits(v));
  words.push_back(k.heal ? 1u : 0u);
  std::vector<float> pts;
  pts.reserve(2 * k.points.size());
  for (const auto& p : k.points) pts.insert(pts.end(), p.begin(), p.end());
  ctx::DeviceBuffer pb = c.upload(pts.data(), pts.size());
  // Scratch covers the spot's box, not the photo: one value a pixel for al and wt, three for sp
  // and df.
  ctx::DeviceBuffer al = c.alloc(n), sp = c.alloc(3 * n), df = c.alloc(3 * n), wt = c.alloc(n);
  const auto t = tiles16(k.bw, k.bh);
  {
    const std::array<const ctx::DeviceBuffer*, 6> bind{&img, &pb, &al, &sp, &df, &wt};
    batch.dispatch("spot_prep", words, bind, t[0], t[1]);
  }
  if (k.heal) {
    // The blur grows with the spot but never falls below one pixel: r = 20 gives 12, r = 1 gives 1
    // instead of 0.6. Both buffers get the same sigma, and the blurred pair takes the place of the
    // raw one in the bindings.
    const float sigma = std::max(0.6f * k.r, 1.0f);
    ctx::DeviceBuffer dfb = blur_passes(batch, df, k.bw, k.bh, 3, sigma);
    ctx::DeviceBuffer wtb = blur_passes(batch, wt, k.bw, k.bh, 1, sigma);
    const std::array<const ctx::DeviceBuffer*, 6> bind{&img, &pb, &al, &sp, &dfb, &wtb};
    batch.dispatch("spot_apply", words, bind, t[0], t[1]);
  } else {
    const std::array<const ctx::DeviceBuffer*, 6> bind{&img, &pb, &al, &sp, &df, &wt};
    batch.dispatch("spot_apply", words, bind, t[0], t[1]);
  }
}

// The settings' spots in order: from process version 14 on all on the CPU; before, each on the
// device unless its stroke has more points than one kernel invocation may loop over, which runs on
// the CPU in its turn.
ctx::DeviceBuffer spots_step(ctx::Batch& batch, ctx::DeviceBuffer img, std::uint64_t w, std::uint64_t h,
                             const DevelopSettings& s, const RenderPlan& plan) {
  ctx::Ctx& c = *batch.ctx;
  const auto to_working = plan.frame.affine(static_cast<double>(w), static_cast<double>(h));
  // All spots go to the CPU in one call here, so the picture makes one round trip however many
  // spots there are.
  if (s.process >= 14) {
    Rgb32f host = read_rgb(batch, img, w, h);
    // The host picture would be zeros after a failed readback, so the device picture is returned
    // as it was and the thread's error ends the render in develop.
    if (ctx::holds_error()) return img;
    sandrel_pipeline::spots::apply(host, s.spots, to_working, plan.out_long_side, true);
    return upload_rgb(c, host);
  }
  for (std::size_t i = 0; i < s.spots.size(); ++i) {
    const auto k = sandrel_pipeline::spots::prepare_spot(s.spots[i], to_working, w, h, plan.out_long_side);
    if (!k || k->points.empty()) continue;
    if (k->points.size() > kSpotPointBudget) {
      // The readback submits the spots dispatched so far, so the host copy already holds them.
      // That keeps the settings' order, which matters because a later spot may take its source
      // from pixels an earlier one changed.
      Rgb32f host = read_rgb(batch, img, w, h);
      if (ctx::holds_error()) return img;
      // The span covers this one spot. Passing the whole list would apply the others twice.
      sandrel_pipeline::spots::apply(host, std::span(&s.spots[i], 1), to_working, plan.out_long_side, false);
      img = upload_rgb(c, host);
      continue;
    }
    gpu_spot(batch, img, w, h, *k);
  }
  return img;
}

// ---- Planes ----

bool same_radius(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// No radius means the layer is switched off; layer then makes no plane, and the finish sees an
// empty slot.
std::optional<float> radius_of(const tovira_develop::local::LayerSpec& spec) {
  if (spec.enabled == 0) return std::nullopt;
  return spec.radius;
}

// Returns the kept plane when everything it was made from is unchanged, otherwise builds a new one
// through make. The kept slot shares its buffer with the cache, so a plane must not be written to
// after it is made. A kept slot without a buffer counts as missing.
template <class F>
std::optional<PlaneSlot> layer(std::optional<float> radius, std::uint8_t klass, std::uint64_t median,
                               const std::optional<PlaneSlot>& kept, F&& make) {
  if (!radius) return std::nullopt;
  // Radii are compared by their bits, so the plane is reused for exactly the same radius and not
  // for a nearly equal one.
  if (kept && kept->plane && same_radius(kept->radius, *radius) && kept->process_class == klass &&
      kept->median_radius == median) {
    return kept;
  }
  // The slot's keys are set before make runs, because the callbacks read the radius from the slot.
  PlaneSlot slot;
  slot.radius = *radius;
  slot.process_class = klass;
  slot.median_radius = median;
  make(slot);
  return slot;
}

// Works out the planes the settings ask for, in two levels of reuse. The record as a whole counts
// just while the white-balanced picture is the same; within it, layer compares each plane's own
// radius, process class and median. Moving one slider thus rebuilds the plane it affects and
// leaves the rest.
PlanesRecord planes_stage(ctx::Batch& batch, const ctx::DeviceBuffer& wb, std::uint64_t w, std::uint64_t h,
                          const DevelopSettings& ps, const RenderPlan& plan, bool full_quality,
                          const PlanesRecord* kept) {
  PlanesRecord rec;
  rec.wb_key = plan.prepare_key;
  const PlanesRecord empty;
  // Planes made from another white-balanced picture are all stale, whatever their radius, so a key
  // mismatch falls back to the empty record. That record is a named local because the reference
  // must outlive this line.
  const PlanesRecord& old = kept != nullptr && kept->wb_key == plan.prepare_key ? *kept : empty;
  rec.log_l = old.log_l ? old.log_l : dshare(log_lum_plane(batch, wb, w, h));
  const auto lp = tovira_develop::local::layer_plan(sandrel_pipeline::kernel_settings(ps), plan.out_long_side,
                                                    static_cast<double>(plan.full_res_long_side), !full_quality);
  const std::uint8_t klass = sandrel_pipeline::local::process_class(ps.process);
  const ctx::DeviceBuffer& ll = *rec.log_l;
  rec.base = layer(radius_of(lp.base), klass, lp.median_radius, old.base, [&](PlaneSlot& s) {
    s.plane = dshare(base_plane(batch, ll, w, h, s.radius, static_cast<std::uint32_t>(lp.median_radius), ps.process));
  });
  // The 255 and the 0 are constants in place of the process class and the median radius, so a
  // change of process version or median does not rebuild this plane. The same holds for the other
  // calls that pass 255.
  rec.clarity = layer(radius_of(lp.clarity), 255, 0, old.clarity,
                      [&](PlaneSlot& s) { s.plane = dshare(clarity_plane(batch, ll, w, h, s.radius)); });
  rec.texture = layer(radius_of(lp.texture), 255, 0, old.texture,
                      [&](PlaneSlot& s) { s.plane = dshare(texture_plane(batch, ll, w, h, s.radius)); });
  rec.sharpen = layer(radius_of(lp.sharpen), klass, 0, old.sharpen,
                      [&](PlaneSlot& s) { s.plane = dshare(sharpen_plane(batch, ll, w, h, s.radius)); });
  // The airlight is found along with the plane and stored in the same slot, so a cache hit brings
  // back both; develop reads it for the tone map.
  rec.dark = layer(radius_of(lp.dehaze), 255, 0, old.dark, [&](PlaneSlot& s) {
    DarkPlane d = dark_plane(batch, wb, w, h, s.radius);
    s.plane = dshare(std::move(d.plane));
    s.airlight = d.airlight;
  });
  rec.chroma = layer(radius_of(lp.moire), 255, 0, old.chroma,
                     [&](PlaneSlot& s) { s.plane = dshare(chroma_plane(batch, wb, w, h, s.radius)); });
  return rec;
}

// ---- Finish ----

// The crystal grain's two summed-area tables on the device, uploaded once per table set.
ctx::SharedBuffer grain_tables(ctx::Ctx& c, const std::shared_ptr<const tovira_develop::crystal::GrainTables>& tables) {
  // One slot for the whole process. The tables are held weakly, so the slot does not keep the host
  // copy alive, while the device buffer stays until another set replaces it.
  struct Slot {
    std::mutex mutex;
    std::weak_ptr<const tovira_develop::crystal::GrainTables> tables;
    ctx::SharedBuffer buffer;
  };
  static Slot slot;
  // Held across the upload as well: a second render that wants the tables waits for this one
  // instead of uploading them again.
  const std::lock_guard lock(slot.mutex);
  // Comparing through lock and not by raw address matters: once the old set is freed, lock gives
  // null, so a new set at the same address is not mistaken for it.
  if (slot.buffer && slot.tables.lock() == tables) return slot.buffer;
  std::vector<float> both(tables->sat[0]);
  both.insert(both.end(), tables->sat[1].begin(), tables->sat[1].end());
  ctx::SharedBuffer up = dshare(c.upload(both.data(), both.size()));
  // After an error the buffer is handed back for this render but not remembered; the next caller
  // tries again.
  if (ctx::holds_error()) return up;
  slot.tables = tables;
  slot.buffer = up;
  return up;
}

// A readback starts at element 0, so a plane further inside a buffer is first copied out into a
// buffer of its own.
std::vector<float> host_plane(ctx::Batch& batch, const ctx::DeviceBuffer& b, std::uint64_t offset, std::uint64_t n) {
  if (offset == 0) return batch.readback(b, n);
  ctx::DeviceBuffer cut = batch.copy_range(b, offset, n);
  return batch.readback(cut, n);
}

}  // namespace develop_detail
using namespace develop_detail;

// ---- Masks ----

namespace develop_detail {

// Host copies of the picture and its log luminance, read back for the first mask component that
// needs the CPU and shared by the ones after it.
struct HostInputs {
  std::optional<Rgb32f> image;
  std::optional<Plane32f> log_l;
};

// Binds the two buffers a per-pixel kernel works with, the drawn component at index 3 and the
// target at index 4. The first three bindings stay empty because neither the picture nor any
// auxiliary data is read.
void per_pixel(ctx::Batch& batch, std::string_view kernel, std::span<const std::uint32_t> words,
               const ctx::DeviceBuffer& c, const ctx::DeviceBuffer& alpha, std::uint64_t n) {
  const std::array<const ctx::DeviceBuffer*, 5> bind{nullptr, nullptr, nullptr, &c, &alpha};
  const auto g = groups256(n);
  batch.dispatch(kernel, words, bind, g[0], g[1], g[2]);
}

// Ten words open every shape block: width, rows, kind, inversion and six affine values. The kinds
// used here are 0 linear, 1 radial, 2 luminance range, 3 colour range and 4 brush; shape-specific
// words follow from index 10.
std::vector<std::uint32_t> shape_head(std::uint64_t w, std::uint64_t h, std::uint32_t kind, bool invert,
                                      const std::array<double, 6>& affine) {
  std::vector<std::uint32_t> words{dsat(w), dsat(h), kind, invert ? 1u : 0u};
  for (double v : affine) words.push_back(dbits(v));
  return words;
}

// Clamps to 0..1 and sends NaN to 0, because the comparison fails for it: 1.7 gives 1, -0.2 gives
// 0.
double unit(double v) { return v > 0.0 ? std::min(v, 1.0) : 0.0; }

// Where a mask's shapes sit for an output of w x h pixels: output pixels to the long-edge units
// the shape words use, and whether the plain affine holds (no warp moves the pixels).
struct ShapeSpace {
  std::array<double, 6> affine{};
  double sx = 1.0, sy = 1.0;
  bool usable = true;
  sandrel_develop::Point long_edge(sandrel_develop::Point p) const { return {p.x * sx, p.y * sy}; }
};

ShapeSpace shape_space(const geometry::Frame& in_frame, const sandrel_develop::Mask& mask, std::uint64_t w,
                       std::uint64_t h) {
  // Works on a copy, since the mask decides for itself whether it sits on the photo and the
  // render's frame must stay as it is for the next mask.
  geometry::Frame frame = in_frame;
  frame.masks_on_photo = mask.on_photo;
  const geometry::MaskSpace space = frame.to_mask_space(static_cast<double>(w), static_cast<double>(h));
  // Both axes are divided by the longer side, so a distance means the same across and down. With
  // frame.ow at 6000 and frame.oh at 4000, sx is 1 and sy about 0.667.
  const double longer = std::max(frame.ow, frame.oh);
  ShapeSpace out;
  out.sx = frame.ow / longer;
  out.sy = frame.oh / longer;
  const auto& u = space.to_unit;
  // Even entries contribute to x and odd ones to y, so each takes its own axis factor; the
  // kernel's pixel positions then arrive in the same units as the points from long_edge.
  out.affine = {u[0] * out.sx, u[1] * out.sy, u[2] * out.sx, u[3] * out.sy, u[4] * out.sx, u[5] * out.sy};
  out.usable = !space.warp;
  return out;
}

// The "shape" words of a linear or radial gradient over `rows` rows of w pixels from output row
// y0 (the row the kernel adds to its own); none for any other shape.
std::optional<std::vector<std::uint32_t>> gradient_words(const sandrel_develop::MaskComponent& comp,
                                                         const ShapeSpace& sp, std::uint64_t w, std::uint64_t rows,
                                                         std::uint64_t y0) {
  using namespace sandrel_develop;
  if (const auto* s = std::get_if<shape::Linear>(&comp.shape)) {
    auto words = shape_head(w, rows, 0, comp.invert, sp.affine);
    const Point a = sp.long_edge(s->start), e = sp.long_edge(s->end);
    const Point d{e.x - a.x, e.y - a.y};
    // Start, direction and squared length of the gradient. From (0.2, 0.5) to (0.8, 0.5) with sx =
    // 1 the direction is (0.6, 0) and the squared length 0.36. The floor keeps the length above
    // zero when start and end coincide.
    for (double v : {a.x, a.y, d.x, d.y, std::max(d.x * d.x + d.y * d.y, 1e-12)}) words.push_back(dbits(v));
    words.push_back(dsat(y0));
    return words;
  }
  if (const auto* s = std::get_if<shape::Radial>(&comp.shape)) {
    auto words = shape_head(w, rows, 1, comp.invert, sp.affine);
    const Point ctr = sp.long_edge(s->center);
    // Degrees become radians with the sign turned: an angle of 30 gives a cosine of about 0.866
    // and a sine of -0.5. The radii are floored at 1e-6 so that a collapsed ellipse does not reach
    // the kernel as zero.
    const double theta = -s->angle * std::numbers::pi / 180.0;
    for (double v : {ctr.x, ctr.y, std::cos(theta), std::sin(theta), std::max(s->rx, 1e-6), std::max(s->ry, 1e-6),
                     unit(s->feather / 100.0)}) {
      words.push_back(dbits(v));
    }
    // The shape's own inversion is separate from the component's, which is already in the head.
    // Both are passed on, and neither stands in for the other.
    words.push_back(s->invert ? 1u : 0u);
    words.push_back(dsat(y0));
    return words;
  }
  return std::nullopt;
}

// Whether a mask is drawn band by band: linear and radial gradients alone, without the
// refinement's filter (which reads around each pixel) and without a warp.
bool drawn_in_bands(const sandrel_develop::Mask& mask, const geometry::Frame& frame, std::uint64_t w,
                    std::uint64_t h) {
  using namespace sandrel_develop;
  // whole_planes_refusal, mask_planes and the band drawing all rest on this one answer. A shape
  // admitted here must also be known to gradient_words, whose result mask_band dereferences
  // unchecked.
  if (mask.refine > 0.0 && w * h != 0) return false;
  if (!shape_space(frame, mask, w, h).usable) return false;
  return std::all_of(mask.components.begin(), mask.components.end(), [](const MaskComponent& c) {
    return std::holds_alternative<shape::Linear>(c.shape) || std::holds_alternative<shape::Radial>(c.shape);
  });
}

// Why the masks are left to the CPU render, before any work on the device; none when they are
// not. The CPU render holds a mask's plane only over the rows where it may weigh, and the masks'
// bound counts those rows; here each plane of a mask not drawn band by band is whole. More whole
// planes than the bound lets the masks hold go to the CPU render, which draws the same masks.
std::optional<std::string> whole_planes_refusal(const DevelopSettings& settings, const geometry::Frame& frame,
                                                std::uint64_t w, std::uint64_t h) {
  std::size_t held = 0;
  for (const sandrel_develop::Mask* m : enabled_masks(settings, frame.mask_aspect())) {
    if (!drawn_in_bands(*m, frame, w, h)) ++held;
  }
  // The bound is cut to a whole number of planes: 6.5 would admit six whole masks and refuse
  // seven.
  const auto whole = static_cast<std::size_t>(sandrel_pipeline::masks::kMaskCostBound.held);
  if (held <= whole) return std::nullopt;
  return base::format("{} masks would each hold a whole plane of the photo, past the {} the render keeps", held,
                      whole);
}

}  // namespace develop_detail
using namespace develop_detail;

// Draws the masks that need a whole plane into one buffer, back to back, with the three chroma
// values a pixel behind them. Masks drawn in bands get no plane here, just their entries in the
// lists. masks, held, terms and ids run in step, one entry for each enabled mask. After an error
// the lists may be incomplete and alpha empty.
MaskPlanes mask_planes(ctx::Batch& batch, const DevelopSettings& settings, const MaskInputs& in,
                       const ctx::DeviceBuffer& image, const ctx::DeviceBuffer& log_l,
                       const ctx::DeviceBuffer* chroma) {
  using namespace sandrel_develop;
  ctx::Ctx& c = *batch.ctx;
  MaskPlanes out;
  const std::vector<const Mask*> enabled = enabled_masks(settings, in.frame.mask_aspect());
  const std::uint64_t w = in.width, h = in.height, n = w * h;
  if (enabled.empty() && chroma == nullptr) return out;
  out.masks = enabled;
  out.chroma = chroma != nullptr;
  std::size_t held = 0;
  for (const Mask* m : enabled) {
    // The slot number of a whole mask, or none for a banded one. For whole, gradient, whole the
    // entries are 0, none, 1; the buffer then has two mask planes and chroma starts at 2n.
    out.held.push_back(drawn_in_bands(*m, in.frame, w, h) ? std::nullopt : std::optional<std::size_t>(held));
    if (out.held.back()) ++held;
  }
  const std::uint64_t total = held * n + (chroma != nullptr ? 3 * n : 0);
  if (total == 0) {
    for (const Mask* m : enabled) {
      out.terms.push_back(masks::MaskTerms::from_adjust(m->adjust));
      out.ids.push_back(m->id);
    }
    return out;
  }
  ctx::DeviceBuffer alpha = c.alloc(total);
  // Must come before the chroma copy, which it would wipe. A lent buffer may still hold values
  // from earlier work.
  ctx::clear(batch, alpha);
  if (chroma != nullptr) batch.copy_into(*chroma, alpha, held * n, 3 * n);
  HostInputs host;
  // Reads back once, at the first call, and reports whether the thread is still without an error,
  // so later components reuse the copies.
  const auto host_copies = [&]() -> bool {
    if (!host.image) {
      host.image = read_rgb(batch, image, w, h);
      host.log_l = Plane32f{batch.readback(log_l, n), w, h};
    }
    return !ctx::holds_error();
  };
  const auto shape_dispatch = [&](const std::vector<std::uint32_t>& words, const ctx::DeviceBuffer* aux,
                                  const ctx::DeviceBuffer& plane) {
    const std::array<const ctx::DeviceBuffer*, 5> bind{&image, &log_l, aux, &plane, &alpha};
    const auto t = tiles16(w, h);
    batch.dispatch("shape", words, bind, t[0], t[1]);
  };
  const auto tiles_shape = [&](const std::vector<std::uint32_t>& words, const ctx::DeviceBuffer* aux,
                               const ctx::DeviceBuffer& plane, const ctx::DeviceBuffer& target) {
    const std::array<const ctx::DeviceBuffer*, 5> bind{&image, &log_l, aux, &plane, &target};
    const auto t = tiles16(w, h);
    batch.dispatch("shape", words, bind, t[0], t[1]);
  };

  std::optional<ctx::DeviceBuffer> scratch;
  for (std::size_t at = 0; at < enabled.size(); ++at) {
    const Mask& mask = *enabled[at];
    if (!out.held[at]) {
      out.terms.push_back(masks::MaskTerms::from_adjust(mask.adjust));
      out.ids.push_back(mask.id);
      continue;
    }
    const std::size_t k = *out.held[at];
    geometry::Frame frame = in.frame;
    // The same per-mask setting that shape_space applies to its own copy; brush strokes and the
    // CPU evaluation need it in the frame they get.
    frame.masks_on_photo = mask.on_photo;
    const ShapeSpace sp = shape_space(in.frame, mask, w, h);
    const std::array<double, 6>& affine = sp.affine;
    const bool usable = sp.usable;
    bool first = true;
    for (const MaskComponent& comp : mask.components) {
      // Every component is drawn into the same plane in turn: a buffer dropped within the render
      // is only freed once it ends, so one a component would hold them all.
      if (!scratch) scratch = c.alloc(n);
      const ctx::DeviceBuffer& plane = *scratch;
      std::optional<ctx::DeviceBuffer> uploaded;
      // Stays false when a branch returns early or a shape has no branch at all. The component is
      // then drawn on the CPU below.
      bool on_device = false;
      std::visit(
          [&](const auto& s) {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, shape::Linear> || std::is_same_v<T, shape::Radial>) {
              if (!usable) return;
              shape_dispatch(*gradient_words(comp, sp, w, h, 0), nullptr, plane);
              on_device = true;
            } else if constexpr (std::is_same_v<T, shape::LuminanceRange>) {
              auto words = shape_head(w, h, 2, comp.invert, affine);
              for (float v : {static_cast<float>(s.lo), static_cast<float>(s.hi),
                              std::max(static_cast<float>(s.lo_feather), 0.001f),
                              std::max(static_cast<float>(s.hi_feather), 0.001f), static_cast<float>(in.ev)}) {
                words.push_back(dbits(v));
              }
              shape_dispatch(words, nullptr, plane);
              on_device = true;
            } else if constexpr (std::is_same_v<T, shape::ColorRange>) {
              auto words = shape_head(w, h, 3, comp.invert, affine);
              const std::size_t count = std::min<std::size_t>(s.samples.size(), 64);
              // Maps refine 0..100 to a tolerance of 0.015..0.075: 50 gives 0.5 x 0.06 + 0.015 =
              // 0.045.
              words.push_back(dbits(unit(s.refine / 100.0) * 0.06 + 0.015));
              words.push_back(dbits(std::exp2(in.ev)));
              words.push_back(static_cast<std::uint32_t>(count));
              std::vector<float> samples;
              for (std::size_t i = 0; i < count; ++i) {
                for (int j = 0; j < 3; ++j) samples.push_back(static_cast<float>(s.samples[i][j]));
              }
              // A filler that keeps the upload from being empty. The count word written above
              // stays 0, so the filler is not counted as a sample.
              if (samples.empty()) samples.push_back(0.0f);
              ctx::DeviceBuffer aux = c.upload(samples.data(), samples.size());
              shape_dispatch(words, &aux, plane);
              on_device = true;
            } else if constexpr (std::is_same_v<T, shape::Brush>) {
              // The budget is shared by all strokes of the component, and reaching it sends the
              // component to the CPU, so at most 4096 dabs run on the device. After a stroke of
              // 3000 dabs, a second one with 1097 or more reaches the limit.
              constexpr std::size_t kBudget = 4'097;
              std::vector<masks::PreparedStroke> strokes;
              std::size_t remaining = kBudget, dabs = 0;
              bool pressure = false, auto_mask = false;
              for (const BrushStroke& st : s.strokes) {
                if (remaining == 0) {
                  // Strokes are left but the budget is gone, so the total is set to the limit to
                  // force the CPU path.
                  dabs = kBudget;
                  break;
                }
                masks::PreparedStroke p = masks::prepare_stroke(st, frame, w, h, remaining);
                remaining -= std::min(remaining, p.dabs.size());
                dabs += p.dabs.size();
                pressure = pressure || !p.pressure.empty();
                auto_mask = auto_mask || p.auto_mask;
                strokes.push_back(std::move(p));
              }
              if (dabs >= kBudget || pressure) return;
              on_device = true;
              // Without auto masking, all strokes fit into one dispatch, which also handles
              // erasing and inversion.
              if (!auto_mask) {
                auto words = shape_head(w, h, 4, comp.invert, affine);
                words.push_back(static_cast<std::uint32_t>(strokes.size()));
                std::vector<float> packed = pack_stroke_points(strokes, true);
                if (packed.empty()) packed.push_back(0.0f);
                ctx::DeviceBuffer aux = c.upload(packed.data(), packed.size());
                shape_dispatch(words, &aux, plane);
                return;
              }
              // With auto masking each stroke is drawn alone, because the edge-aware filter has to
              // see one stroke without its neighbours. The results are then combined into the
              // shared plane, which must start empty.
              ctx::clear(batch, plane);
              for (const masks::PreparedStroke& st : strokes) {
                masks::PreparedStroke alone = st;
                // The stroke is drawn as if it added. Erasing happens in the combine step instead,
                // through op 2, after the filter has shaped the stroke.
                alone.erase = false;
                auto words = shape_head(w, h, 4, false, affine);
                words.push_back(1);
                std::vector<float> packed = pack_stroke_points(std::span(&alone, 1), false);
                ctx::DeviceBuffer aux = c.upload(packed.data(), packed.size());
                ctx::DeviceBuffer own = c.alloc(n);
                tiles_shape(words, &aux, own, alpha);
                if (st.auto_mask) {
                  // The filter reaches a quarter of the brush radius, at least one pixel: 40 gives
                  // 10, 2 gives 1.
                  own = guided_cross(batch, log_l, own, w, h, static_cast<float>(std::max(0.25 * st.radius, 1.0)), 0, 0.0f);
                }
                const std::array<std::uint32_t, 4> cw{dsat(n), 0, 0, st.erase ? 2u : 1u};
                per_pixel(batch, "combine", cw, own, plane, n);
              }
              // Inversion waits until all strokes are combined; the heads above pass false because
              // inverting single strokes would give another result. The amount of 1.0 leaves the
              // strength to the mask's own finalize.
              if (comp.invert) {
                const std::array<std::uint32_t, 5> fw{dsat(n), 0, 0, 1, dbits(1.0f)};
                const std::array<const ctx::DeviceBuffer*, 5> fb{nullptr, nullptr, nullptr, nullptr, &plane};
                const auto g = groups256(n);
                batch.dispatch("finalize", fw, fb, g[0], g[1], g[2]);
              }
            }
          },
          comp.shape);
      if (!on_device) {
        // Leaves with alpha unset and the later masks missing from the lists; the thread's error
        // tells develop not to use them.
        if (!host_copies()) return out;
        const masks::EvalInput ein{frame, w, h, *host.image, *host.log_l, in.ev, in.seg};
        Plane32f v = masks::eval_mask(comp.shape, ein);
        // The combine words have no inversion flag. Device shapes invert in their own kernel, so
        // the CPU result has to be inverted before the upload.
        if (comp.invert) {
          for (float& x : v.data) x = 1.0f - x;
        }
        // The upload reads n values, so a shorter plane is padded with zeros first.
        v.data.resize(n, 0.0f);
        uploaded = c.upload(v.data.data(), n);
        ++out.cpu_components;
      }
      // The first component starts the mask, whatever its own operation says, and goes in as 0;
      // later ones pass their operation's value plus one.
      const std::uint32_t op = first ? 0u : static_cast<std::uint32_t>(comp.op) + 1u;
      first = false;
      const std::array<std::uint32_t, 4> cw{dsat(n), 0, static_cast<std::uint32_t>(k), op};
      per_pixel(batch, "combine", cw, uploaded ? *uploaded : plane, alpha, n);
    }
    if (mask.refine > 0.0 && n != 0) {
      // Refinement works on the combined mask, before inversion and amount. At refine 50 and a
      // longer side of 6000 the radius is 6000 x 0.04 x 0.5 = 120. In a zoomed view the full view
      // size is used, so the filter covers the same share of the photo at each zoom.
      const double t = std::min(mask.refine / 100.0, 1.0);
      const double lf = in.frame.view ? std::max(in.frame.view->full_w, in.frame.view->full_h)
                                      : static_cast<double>(std::max(w, h));
      const double r = std::max(lf * 0.04 * t, 1.0);
      // The filter takes a plane that starts at element 0, so the mask is cut out of the shared
      // buffer, filtered and copied back to its slot.
      ctx::DeviceBuffer cut = batch.copy_range(alpha, k * n, n);
      ctx::DeviceBuffer q = guided_cross(batch, log_l, cut, w, h, static_cast<float>(r), 1,
                                         static_cast<float>(std::sqrt(t)));
      batch.copy_into(q, alpha, k * n, n);
    }
    // The mask's inversion and strength come last, after the components and the refinement; amount
    // 100 becomes 1.0.
    const std::array<std::uint32_t, 5> fw{dsat(n), 0, static_cast<std::uint32_t>(k), mask.invert ? 1u : 0u,
                                          dbits(static_cast<float>(mask.adjust.amount / 100.0))};
    const std::array<const ctx::DeviceBuffer*, 5> fb{nullptr, nullptr, nullptr, nullptr, &alpha};
    const auto g = groups256(n);
    batch.dispatch("finalize", fw, fb, g[0], g[1], g[2]);
    out.terms.push_back(masks::MaskTerms::from_adjust(mask.adjust));
    out.ids.push_back(mask.id);
  }
  out.alpha = std::move(alpha);
  return out;
}

// True as soon as one mask has no plane of its own. develop then finishes the whole photo in mask
// bands, the whole masks included.
bool MaskPlanes::banded() const {
  return std::any_of(held.begin(), held.end(), [](const std::optional<std::size_t>& k) { return !k; });
}

// Picks how many rows of all masks are held at once. For 4000 rows, one frame to spend, three
// masks and chroma, there are 6 slots: 4000 / 6 = 666, cut to 656. The result is a multiple of 16
// like the tiles, at least 16, and at most the height rounded up (100 rows give 112).
std::uint64_t mask_band_rows(const MaskPlanes& planes, std::uint64_t w, std::uint64_t h, std::uint64_t storage_limit) {
  // The masks' rows take what the CPU render's bound lets the masks hold, less the planes held
  // whole, and at least one plane of the photo; a band is also one buffer binding.
  const auto held = static_cast<double>(
      std::count_if(planes.held.begin(), planes.held.end(), [](const std::optional<std::size_t>& k) { return k.has_value(); }));
  const double frames = std::max(1.0, sandrel_pipeline::masks::kMaskCostBound.held - held);
  // Counts every mask, the whole ones too, because mask_band copies their rows into the band
  // buffer alongside the drawn ones.
  const std::uint64_t slots = std::max<std::uint64_t>(planes.held.size() + (planes.chroma ? 3 : 0), 1);
  std::uint64_t rows = static_cast<std::uint64_t>(frames) * h / slots;
  if (storage_limit != 0) rows = std::min(rows, storage_limit / 4 / slots / std::max<std::uint64_t>(w, 1));
  rows = std::max<std::uint64_t>(rows / 16 * 16, 16);
  return std::min(rows, (h + 15) / 16 * 16);
}

void mask_band(ctx::Batch& batch, const MaskPlanes& planes, const MaskInputs& in, std::uint64_t y0,
               std::uint64_t rows, const ctx::DeviceBuffer& band, const ctx::DeviceBuffer& plane) {
  using namespace sandrel_develop;
  const std::uint64_t w = in.width, h = in.height, n = w * h, bn = w * rows;
  const std::uint64_t nm = planes.held.size();
  std::size_t held = 0;
  for (const auto& k : planes.held) held += k ? 1 : 0;
  for (std::size_t k = 0; k < nm; ++k) {
    if (const auto& slot = planes.held[k]) {
      // The last band may reach past the photo, so the copy stops at the last row. With 4000 rows
      // and bands of 656, the band at 3936 copies 64 rows. The destination still steps by the full
      // bn for each mask.
      if (planes.alpha) batch.copy_between(*planes.alpha, *slot * n + y0 * w, band, k * bn, std::min(rows, h - y0) * w);
      continue;
    }
    const Mask& mask = *planes.masks[k];
    const ShapeSpace sp = shape_space(in.frame, mask, w, h);
    bool first = true;
    for (const MaskComponent& comp : mask.components) {
      const std::array<const ctx::DeviceBuffer*, 5> bind{nullptr, nullptr, nullptr, &plane, &band};
      const auto t = tiles16(w, rows);
      // y0 shifts the gradient to the band's place in the photo. The kernel draws the full band
      // even when it reaches below the last row; the finish does not read those rows.
      batch.dispatch("shape", *gradient_words(comp, sp, w, rows, y0), bind, t[0], t[1]);
      const std::uint32_t op = first ? 0u : static_cast<std::uint32_t>(comp.op) + 1u;
      first = false;
      // Slots in the band buffer follow the mask's position in the list, unlike the alpha buffer,
      // where just whole masks have one.
      const std::array<std::uint32_t, 4> cw{dsat(bn), 0, static_cast<std::uint32_t>(k), op};
      per_pixel(batch, "combine", cw, plane, band, bn);
    }
    const std::array<std::uint32_t, 5> fw{dsat(bn), 0, static_cast<std::uint32_t>(k), mask.invert ? 1u : 0u,
                                          dbits(static_cast<float>(mask.adjust.amount / 100.0))};
    const std::array<const ctx::DeviceBuffer*, 5> fb{nullptr, nullptr, nullptr, nullptr, &band};
    const auto g = groups256(bn);
    batch.dispatch("finalize", fw, fb, g[0], g[1], g[2]);
  }
  // Chroma sits behind all masks in both buffers, but at different places: after the held planes
  // in alpha, after all nm masks in the band. Its three values a pixel lie together, so a band is
  // one contiguous run.
  if (planes.chroma && planes.alpha) {
    batch.copy_between(*planes.alpha, held * n + 3 * y0 * w, band, nm * bn, 3 * std::min(rows, h - y0) * w);
  }
}

// ---- The render ----

namespace develop_detail {

// Whether a packed render of w x h goes to the window texture: permitted by the caller, possible
// on this context, the whole photo view, within the device's texture side.
bool handoff_wanted(const ctx::Ctx& c, const sandrel_pipeline::RenderRequest& request, std::uint64_t w,
                    std::uint64_t h, bool permitted) {
  // Views and regions are ruled out because the overlay and the crop work on host pixels, and a
  // window texture is never read back here.
  const std::uint64_t side = c.limits.max_texture_dimension_2d;
  return permitted && c.window_handoff && request.visualize.kind == 0 && !request.region && w <= side && h <= side;
}

}  // namespace develop_detail

// Returns a window image or a RenderOutput. On failure the value is empty and tells nothing by
// itself; the thread's error has the reason. Each stage depends on the buffers of the one before,
// and the cache is filled between the planes and the masks, so changes to masks or finish can
// reuse everything up to there.
Output develop(ctx::Ctx& c, const Rgb32f& image, const sandrel_pipeline::SourceMeta& source,
               const DevelopSettings& settings, const sandrel_pipeline::RenderRequest& request,
               GpuRenderCache* cache, bool handoff) {
  using sandrel_pipeline::OutputKind;
  const InFlight in_flight;
  ctx::StageClock clock = ctx::StageClock::for_render();
  ctx::Batch batch(c);

  // Plan.
  const RenderPlan plan = sandrel_pipeline::build_plan(image, source, settings, request);
  const DevelopSettings& ps = plan.settings.get();
  const std::uint64_t w = plan.render_w, h = plan.render_h, n = w * h;
  // Both refusals come before the first upload, so a render the device cannot hold costs no device
  // work.
  if (auto refusal = output_size_refusal(w, h, c.thread_limit())) {
    ctx::set_last_error(ctx::kOverLimit, std::move(*refusal));
    return {};
  }
  if (auto refusal = whole_planes_refusal(ps, plan.frame, w, h)) {
    ctx::set_last_error(ctx::kOverLimit, std::move(*refusal));
    return {};
  }
  const SourceKey key = source_key(image);
  const std::optional<GpuRenderCacheEntry> hit =
      cache != nullptr ? cache->lookup(plan.sample_key, key) : std::nullopt;
  ctx::profile_stage(clock, batch, "plan");

  // Sample.
  std::optional<Rgb32f> cpu_sampled;
  const ctx::SharedBuffer sampled = hit ? hit->sampled : sample_stage(batch, image, plan, cache, cpu_sampled);
  ctx::profile_stage(clock, batch, "sample");
  if (ctx::holds_error()) return {};

  // wb/nr.
  std::optional<tovira_develop::NoiseModel> noise;
  bool noise_present = false;
  // A kept entry without a noise model is good enough just while luminance noise reduction is off.
  // Once the settings ask for it, the model has to be computed even though the key still matches.
  if (hit && hit->noise_present && hit->noise_key == plan.luma_nr_key &&
      (hit->noise || !tovira_develop::nr::luma_params(sandrel_pipeline::kernel_settings(ps), plan.scale))) {
    noise = hit->noise;
    noise_present = true;
  }
  ctx::SharedBuffer wb;
  if (hit && hit->wb && hit->wb_key == plan.prepare_key) {
    wb = hit->wb;
  } else {
    ctx::DeviceBuffer img;
    // The gain map's local tone has no device version here, so the whole white balance, spots and
    // noise step runs on the CPU. The host picture from sampling is used if there is one.
    const bool local_tone = source.gain_map && source.camera_look && ps.profile.camera_local_tone;
    if (local_tone) {
      Rgb32f work = cpu_sampled ? *cpu_sampled : read_rgb(batch, *sampled, w, h);
      if (ctx::holds_error()) return {};
      sandrel_pipeline::wb_spots_nr(work, source, plan);
      img = upload_rgb(c, work);
    } else {
      img = white_balance(batch, *sampled, w, h, wb_matrix(source, ps));
      // The scale relates the output to a long side of 4000: 6000 pixels give 1.5, 2000 give 0.5.
      // Fringes go before the spots, so healing copies pixels that are already corrected.
      if (const auto params = sandrel_pipeline::optics::defringe_params(ps, plan.out_long_side / 4000.0)) {
        img = defringe(batch, img, w, h, *params);
      }
      if (!ps.spots.empty()) img = spots_step(batch, std::move(img), w, h, ps, plan);
      if (auto eyes = red_eye(batch, img, w, h, plan.red_eyes)) img = std::move(*eyes);
    }
    if (!noise_present) {
      // Measured on the source image and not on the sampled picture, and skipped when the
      // white-balanced picture came from the cache, since nothing below would use the model.
      noise = sandrel_pipeline::nrc_joint::noise_model(image, source, plan);
      noise_present = true;
    }
    img = local_planes(batch, std::move(img), w, h, ps, plan.scale, noise);
    // Runs before the picture is shared as wb, so the planes and masks are measured on the blurred
    // picture and the cache keeps it that way.
    if (lens_blur_wanted(ps)) {
      Rgb32f work = read_rgb(batch, img, w, h);
      if (ctx::holds_error()) return {};
      sandrel_pipeline::lens_blur::apply(work, ps, plan.frame, plan.out_long_side, plan.seg_planes.get(),
                                         plan.lens_blur.get());
      img = upload_rgb(c, work);
    }
    wb = dshare(std::move(img));
  }
  ctx::profile_stage(clock, batch, "wb/nr");
  if (ctx::holds_error()) return {};

  // Planes.
  PlanesRecord planes =
      planes_stage(batch, *wb, w, h, ps, plan, request.full_quality, hit ? &hit->planes : nullptr);
  // Stored before masks and finish, and not after an error, which could leave placeholder buffers
  // in the entry. The values are given by position, so their order must follow the entry's fields.
  if (cache != nullptr && !ctx::holds_error()) {
    cache->store({noise_present, plan.luma_nr_key, noise, planes, key, sampled, plan.sample_key, plan.prepare_key, wb});
  }
  // Without a dark plane the airlight is 1.0; a quantile from the plan overrides either value.
  float air = planes.dark ? planes.dark->airlight : 1.0f;
  if (plan.dehaze_quantile) air = *plan.dehaze_quantile;
  ctx::profile_stage(clock, batch, "planes");
  if (ctx::holds_error()) return {};

  // Masks.
  const MaskInputs mask_in{plan.frame, w, h, ps.light.exposure, plan.seg_planes.get()};
  MaskPlanes mp = mask_planes(batch, ps, mask_in, *wb, *planes.log_l,
                              planes.chroma ? planes.chroma->plane.get() : nullptr);
  ctx::profile_stage(clock, batch, "masks");
  if (ctx::holds_error()) return {};

  // Finish.
  const bool deep = request.kind == OutputKind::Deep;
  sandrel_pipeline::ToneMap tone = sandrel_pipeline::ToneMap::make(
      {w, h, plan.out_long_side, ps, plan.frame, source, air, request.space, !request.full_quality});
  if (request.proof.active()) tone.proof = sandrel_pipeline::finish::proof_matrices(request.proof, request.space);
  // A display replaces the output matrix and curve, and proofing is recomputed for that display
  // over the one set above. Deep output keeps the requested space.
  if (!deep && request.display) {
    tone.out_matrix = request.display->display_matrix;
    tone.out_luma = request.display->display_luma;
    tone.out_trc.kind = sandrel_pipeline::finish::OutputTrc::Srgb;
    if (request.proof.active()) {
      tone.proof = sandrel_pipeline::finish::display_proof_matrices(request.proof, *request.display);
    }
  }
  const testing::RenderFaults faults = testing::render_faults();
  if (faults.short_curve_table) {
    if (!tone.curves) tone.curves.emplace();
    for (auto& t : tone.curves->rgb) t.assign(kCurveN - 1, 0.5f);
  }
  const FinishPlanes fp{planes.clarity.has_value(), planes.texture.has_value(), planes.sharpen.has_value(),
                        planes.dark.has_value(), planes.chroma.has_value()};
  auto block = finish_words({tone, w, h, mp.terms, fp, deep});
  if (!block) {
    ctx::set_last_error(ctx::kFailed, block.error());
    return {};
  }
  ctx::DeviceBuffer aux;
  if (const auto* grain = std::get_if<tovira_develop::crystal::CrystalGrain>(&tone.grain); grain && grain->tables) {
    // The summed-area tables follow the host part on the device, from the kept upload.
    const ctx::SharedBuffer sat = grain_tables(c, grain->tables);
    const std::uint64_t host = block->aux.size();
    const std::uint64_t tables = grain->tables->sat[0].size() + grain->tables->sat[1].size();
    ctx::DeviceBuffer head = c.upload(block->aux.data(), std::max<std::uint64_t>(host, 1));
    // The finish reads its host tables and the grain tables from one binding: with 100 host values
    // and two tables of 500, they lie at 0, 100 and 600 of 1100.
    aux = c.alloc(host + tables);
    batch.copy_into(head, aux, 0, host);
    batch.copy_into(*sat, aux, host, tables);
  } else {
    aux = c.upload(block->aux.data(), block->aux.size());
  }
  // Texture and sharpening share one binding. With both on, they are packed as n values each,
  // texture first; with one on, its plane is bound directly. The flags in fp tell the finish which
  // of them exist.
  std::optional<ctx::DeviceBuffer> tex;
  if (planes.texture && planes.sharpen) {
    tex = c.alloc(2 * n);
    batch.copy_into(*planes.texture->plane, *tex, 0, n);
    batch.copy_into(*planes.sharpen->plane, *tex, n, n);
  }
  const ctx::DeviceBuffer* tex_bind = tex                ? &*tex
                                      : planes.texture   ? planes.texture->plane.get()
                                      : planes.sharpen   ? planes.sharpen->plane.get()
                                                         : nullptr;
  const std::uint64_t words = deep ? 3 * n : n;
  ctx::DeviceBuffer outb = c.alloc(words);
  // The checks for unwritten pixels depend on this: a recycled buffer could still hold another
  // render's finished pixels, which would pass for written ones.
  ctx::clear(batch, outb);
  // The order is the kernel's binding order. Without a base layer, the log luminance stands in for
  // it; other missing planes stay null.
  const std::array<const ctx::DeviceBuffer*, 9> bind{
      wb.get(),
      planes.log_l.get(),
      planes.base ? planes.base->plane.get() : planes.log_l.get(),
      planes.clarity ? planes.clarity->plane.get() : nullptr,
      tex_bind,
      planes.dark ? planes.dark->plane.get() : nullptr,
      mp.alpha ? &*mp.alpha : nullptr,
      &aux,
      &outb};
  const std::uint32_t y0_slot = finish_slot("Y0");
  const std::string_view kernel = faults.unknown_kernel ? "finish" : "main";
  if (!mp.banded()) {
    // The photo is finished in strips, each with its first row in the parameters. If a strip had
    // 1024 rows, 4000 rows would take four dispatches, the last with 928.
    const std::uint64_t band = finish_band_rows(w);
    for (std::uint64_t y0 = 0; y0 < h; y0 += band) {
      block->words[y0_slot] = dsat(y0);
      const auto t = tiles16(w, std::min(band, h - y0));
      batch.dispatch(kernel, block->words, bind, t[0], t[1]);
    }
  } else {
    // The masks' values one band of rows at a time, each band drawn and then finished, so that
    // no mask of gradients alone holds a plane of the photo.
    const std::uint64_t band = mask_band_rows(mp, w, h, c.storage_limit);
    const std::uint64_t bn = band * w;
    const std::uint64_t finish_rows = finish_band_rows(w);
    ctx::DeviceBuffer rows = c.alloc(std::max<std::uint64_t>((mp.held.size() + (mp.chroma ? 3 : 0)) * bn, 1));
    ctx::clear(batch, rows);
    // One component's rows at a time, the buffer drawn into again by each.
    const ctx::DeviceBuffer plane = c.alloc(std::max<std::uint64_t>(bn, 1));
    std::array<const ctx::DeviceBuffer*, 9> banded = bind;
    banded[6] = &rows;
    // The masks now lie bn values apart instead of a whole photo apart, and MASK_I0 below names
    // the first pixel the band holds. At 6000 pixels a row, the band from row 656 starts at pixel
    // 3,936,000.
    block->words[finish_slot("MASK_N")] = dsat(bn);
    for (std::uint64_t y0 = 0; y0 < h; y0 += band) {
      mask_band(batch, mp, mask_in, y0, band, rows, plane);
      block->words[finish_slot("MASK_I0")] = dsat(y0 * w);
      const std::uint64_t end = std::min(y0 + band, h);
      // A mask band can be taller than one finish strip, so it is finished in several. The end is
      // cut at the photo's height, which leaves out the band's surplus rows.
      for (std::uint64_t y = y0; y < end; y += finish_rows) {
        block->words[y0_slot] = dsat(y);
        const auto t = tiles16(w, std::min(finish_rows, end - y));
        batch.dispatch(kernel, block->words, banded, t[0], t[1]);
      }
    }
  }
  if (faults.unwritten_pixel) {
    // The first pixel as the cleared buffer left it.
    if (!batch.encoder) batch.encoder = c.device.create_command_encoder();
    batch.encoder->clear_buffer(outb.live(), 0, 4);
  }

  RenderOutput out;
  if (deep) {
    std::vector<std::uint32_t> got = batch.readback_u32(outb, words);
    if (ctx::holds_error()) return {};
    // The marks must come out of the words before they are read as floats.
    const std::uint64_t unwritten = take_written_marks(got);
    if (unwritten != 0) {
      ctx::set_last_error(ctx::kFailed, unwritten_message(unwritten, n));
      return {};
    }
    sandrel_pipeline::DeepImage d;
    std::vector<float> px(got.size());
    for (std::size_t i = 0; i < got.size(); ++i) px[i] = std::bit_cast<float>(got[i]);
    d.samples = std::move(px);
    d.width = w;
    d.height = h;
    d.space = request.space;
    if (plan.crop_out) {
      d = sandrel_pipeline::finish::crop_region(d, plan.crop_out->x, plan.crop_out->y, plan.crop_out->w,
                                                plan.crop_out->h);
    }
    // Preview and histogram are made after the crop, so they describe the picture that is
    // returned.
    out.picture = sandrel_pipeline::finish::deep_preview(d);
    out.histogram = sandrel_raster::Histogram::of_srgb8(out.picture);
    out.deep = std::move(d);
    ctx::profile_stage(clock, batch, "finish + readback (deep)");
    if (entirely_black(out.histogram, n)) {
      ctx::set_last_error(ctx::kResultCheck, "the GPU result is entirely black; rendering it on the CPU to be sure");
      return {};
    }
    return out;
  }

  if (handoff_wanted(c, request, w, h, handoff)) {
    // Checked on the device and copied into the window texture; nothing is read back but the
    // histogram and the unwritten count.
    std::optional<PresentedImage> shown = present(batch, outb, w, h);
    ctx::profile_stage(clock, batch, "finish + readback");
    if (!shown || ctx::holds_error()) return {};
    return std::move(*shown);
  }

  std::vector<std::uint32_t> got = batch.readback_u32(outb, words);
  ctx::profile_stage(clock, batch, "finish + readback");
  if (ctx::holds_error()) return {};
  out.picture.width = w;
  out.picture.height = h;
  out.picture.data.resize(4 * n);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::uint32_t v = got[i];
    // The lowest byte is the first channel: 0xFF102030 unpacks to 48, 32, 16, 255.
    for (int k = 0; k < 4; ++k) out.picture.data[4 * i + k] = static_cast<std::uint8_t>((v >> (8 * k)) & 255u);
  }
  // Counted on the pixels as the kernel left them, before the overlay draws over them.
  const std::uint64_t unwritten = count_unwritten(out.picture.data, n);
  if (unwritten != 0) {
    ctx::set_last_error(ctx::kFailed, unwritten_message(unwritten, n));
    return {};
  }
  {
    const auto& r = plan.crop_out;
    // Taken from the device buffer, so the overlay's colours do not enter it, and limited to the
    // crop region when there is one.
    out.histogram = gpu_histogram(batch, outb, w, r ? r->x : 0, r ? r->y : 0, r ? r->w : w, r ? r->h : h);
  }
  ctx::profile_stage(clock, batch, "histogram");
  if (ctx::holds_error()) return {};
  if (entirely_black(out.histogram, n)) {
    ctx::set_last_error(ctx::kResultCheck, "the GPU result is entirely black; rendering it on the CPU to be sure");
    return {};
  }

  // Views, on the CPU.
  const std::uint8_t view = request.visualize.kind;
  std::optional<Plane32f> view_plane;
  std::vector<Plane32f> view_planes;
  // Uses the plane on the device if the mask has one. Masks drawn in bands left none behind, so
  // they are drawn again on the CPU from the white-balanced picture.
  const auto mask_plane = [&](const sandrel_develop::Mask& m) -> Plane32f {
    for (std::size_t i = 0; i < mp.ids.size(); ++i) {
      if (mp.ids[i] == m.id && mp.alpha && mp.held[i]) {
        return Plane32f{host_plane(batch, *mp.alpha, *mp.held[i] * n, n), w, h};
      }
    }
    const Rgb32f host_img = read_rgb(batch, *wb, w, h);
    const Plane32f host_l{batch.readback(*planes.log_l, n), w, h};
    const masks::EvalInput ein{plan.frame, w, h, host_img, host_l, ps.light.exposure, plan.seg_planes.get()};
    return masks::render_planes(m, ein);
  };
  if (view == 9 || view == 10) {
    const Plane32f host_l{batch.readback(*planes.log_l, n), w, h};
    // From process version 3 on the view shows the sharpening plane, before that the texture
    // plane. Either may be missing, and null is then passed on.
    const std::optional<PlaneSlot>& d = ps.process >= 3 ? planes.sharpen : planes.texture;
    std::optional<Plane32f> detail;
    if (d) detail = Plane32f{batch.readback(*d->plane, n), w, h};
    view_plane = sandrel_pipeline::visualize::detail_plane(view, ps, host_l, detail ? &*detail : nullptr,
                                                           plan.out_long_side,
                                                           static_cast<double>(plan.full_res_long_side));
  } else {
    // The masks the render draws, as the views show them.
    const std::vector<const sandrel_develop::Mask*> shown =
        sandrel_pipeline::visualize::viewed_masks(request.visualize, ps.masks, plan.frame.mask_aspect());
    if (view == sandrel_pipeline::Visualize::kMask && !shown.empty()) view_plane = mask_plane(*shown.front());
    if (view == 4) {
      for (const sandrel_develop::Mask* m : shown) view_planes.push_back(mask_plane(*m));
    }
  }
  // The view planes were read back too, and a failed readback would draw them as zeros.
  if (ctx::holds_error()) return {};
  sandrel_pipeline::visualize::overlay(out.picture, request.visualize,
                                       {ps.point_colors, static_cast<std::uint64_t>(plan.out_long_side),
                                        view_plane ? &*view_plane : nullptr, view_planes});
  // The crop comes last because the view planes cover the whole w x h and must line up with the
  // picture when they are drawn.
  if (plan.crop_out) {
    out.picture = out.picture.crop(plan.crop_out->x, plan.crop_out->y, plan.crop_out->w, plan.crop_out->h);
  }
  return out;
}

}  // namespace sandrel_gpu::render
