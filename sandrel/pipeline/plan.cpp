/*
 * Turns develop settings and a render request into a RenderPlan: the resolved settings, the frame
 * and output size, the region that really has to be rendered, and the keys that identify
 * intermediate results. Automatic choices (upright, spot sources) are written into a private copy
 * of the settings first, because the frame and everything after it are derived from them. A
 * requested region is then widened by the reach of each neighbourhood filter, and the plan records
 * where the wanted part lies inside. The keys are chained, so a change in an early stage also
 * changes the keys of later ones. Full-frame thumbnails for the dehaze statistic are shared
 * between calls through a small cache under a mutex.
 */
#include "sandrel/pipeline/plan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <string>

#include "sandrel/pipeline/describe.h"
#include "sandrel/pipeline/kernel_settings.h"
#include "sandrel/pipeline/lens_blur/lens_blur.h"
#include "sandrel/pipeline/local/planes.h"
#include "sandrel/pipeline/prepare_helpers.h"
#include "sandrel/pipeline/redeye/plan.h"
#include "sandrel/pipeline/spots/region.h"
#include "sandrel/pipeline/upright/analyse.h"
#include "sandrel/raster/blur.h"
#include "tovira/develop/local.h"
#include "tovira/develop/nr.h"
#include "tovira/develop/wb.h"

namespace sandrel_pipeline {

namespace {

using sandrel_develop::DevelopSettings;

// Settings copied on first write.
DevelopSettings& writable(PlanSettings& s) {
  // The first write replaces the shared settings by an owned copy; later writes go to that copy.
  // The cast therefore never reaches the caller's settings, but a reference taken from get()
  // earlier still refers to the former object.
  if (!s.is_copy()) s = PlanSettings::own(s.get());
  return const_cast<DevelopSettings&>(s.get());
}

// The hash, frame and size together form the key. The thumbnail is held by shared pointer, so a
// caller can go on using it after its entry is dropped.
struct ThumbEntry {
  std::uint64_t hash = 0;
  geometry::Frame frame;
  std::uint64_t w = 0, h = 0;
  std::shared_ptr<const sandrel_raster::Rgb32f> thumb;
};

struct DehazeThumbCache {
  std::mutex mutex;
  std::deque<ThumbEntry> entries;  // oldest first, at most four
};

DehazeThumbCache& thumb_cache() {
  // One cache for the whole process, constructed on the first call.
  static DehazeThumbCache cache;
  return cache;
}

// Looks the thumbnail up under the lock but samples it outside, so a slow resampling does not hold
// up other renders. Two callers that miss at the same moment each sample and store an equal entry.
std::shared_ptr<const sandrel_raster::Rgb32f> dehaze_thumb(const sandrel_raster::Rgb32f& image,
                                                           const geometry::Frame& frame, std::uint64_t tw,
                                                           std::uint64_t th) {
  const std::uint64_t hash = thumb_pixel_hash(image);
  DehazeThumbCache& cache = thumb_cache();
  {
    std::lock_guard lock(cache.mutex);
    for (const ThumbEntry& e : cache.entries) {
      if (e.hash == hash && e.frame == frame && e.w == tw && e.h == th) return e.thumb;
    }
  }
  auto thumb = std::make_shared<const sandrel_raster::Rgb32f>(frame.sample(image, tw, th));
  std::lock_guard lock(cache.mutex);
  cache.entries.push_back({hash, frame, tw, th, thumb});
  // The oldest entry goes first, whether or not it was used recently, since a hit does not reorder
  // the queue.
  if (cache.entries.size() > 4) cache.entries.pop_front();
  return thumb;
}

bool needs_dehaze(const DevelopSettings& s) {
  // Switching the effects section off also silences the dehaze amounts in the masks, because this
  // returns before they are looked at.
  if (!DevelopSettings::section_enabled(s, "effects")) return false;
  if (s.effects.dehaze != 0.0) return true;
  return std::any_of(s.masks.begin(), s.masks.end(),
                     [](const sandrel_develop::Mask& m) { return m.adjust.dehaze != 0.0; });
}

// Measures the dark plane on a thumbnail of the full frame, not of the region, so every region of
// a picture gets the same value.
float dehaze_statistic(const sandrel_raster::Rgb32f& image, const SourceMeta& source,
                       const DevelopSettings& s, const geometry::Frame& full, std::uint64_t full_w,
                       std::uint64_t full_h) {
  // The longer side is brought down to 384 and never enlarged: 6000 x 4000 gives f = 0.064 and a
  // 384 x 256 thumbnail.
  const double f = std::min(384.0 / static_cast<double>(std::max(full_w, full_h)), 1.0);
  const auto tw = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::round(static_cast<double>(full_w) * f)), 1);
  const auto th = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::round(static_cast<double>(full_h) * f)), 1);
  // The cached thumbnail is shared and const while white balance writes in place, hence the copy.
  // Caching it before white balance lets a changed temperature reuse it.
  sandrel_raster::Rgb32f copy = *dehaze_thumb(image, full, tw, th);
  apply_white_balance(copy, source, s, 1.0f);
  const double crop_w = full.ow * (full.crop.rect.x1 - full.crop.rect.x0);
  // The blur is 2 % of the uncropped longer side, converted to thumbnail pixels. An uncropped
  // landscape frame on a 384 px wide thumbnail gets 384 * 0.02 = 7.68; the floor of 1 serves tiny
  // thumbnails.
  const double sigma = std::max(static_cast<double>(tw) / crop_w * std::max(full.ow, full.oh) * 0.02, 1.0);
  const sandrel_raster::Plane32f dark =
      sandrel_raster::blur::gaussian(local::dark_plane(copy), static_cast<float>(sigma));
  return plan_quantile(dark.data);
}

// The region grown by m on every side, clipped to the W x H output, at least 1 x 1.
void grow_region(CropOut& r, std::uint64_t m, std::uint64_t W, std::uint64_t H) {
  const auto grow = [m](std::uint64_t& lo, std::uint64_t& len, std::uint64_t limit) {
    // Compares with limit - m instead of adding first, so a huge m cannot overflow and simply
    // gives the limit. The end must be computed before lo moves. For lo 100, len 50, m 30 and
    // limit 200 the end is 180, lo becomes 70 and len 110.
    const std::uint64_t end = std::min(limit, lo + len > limit - std::min(m, limit) ? limit : lo + len + m);
    lo = std::min(lo > m ? lo - m : 0, limit - 1);
    len = std::max<std::uint64_t>(end > lo ? end - lo : 0, 1);
  };
  grow(r.x, r.w, W);
  grow(r.y, r.h, H);
}

// Whole pixels for a reach; a reach beyond any output (or not a number) takes the whole of it.
std::uint64_t whole_pixels(float reach) {
  // The negated comparison also catches NaN, which a plain >= would let through to the integer
  // cast.
  if (!(reach < 1e18f)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::max(std::ceil(reach), 0.0f));
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  // The largest value stands for the whole output, so a sum must stop there and not wrap round to
  // a small margin.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// How far the three-box blur of sigma reaches on a W x H output.
std::uint64_t box_reach(float sigma, std::uint64_t W, std::uint64_t H) {
  if (!(sigma > 0.3f)) return 0;
  const auto radii = sandrel_raster::blur::box_radii(sigma, W, H);
  // The boxes run one after another, so their radii add up.
  return radii[0] + radii[1] + radii[2];
}

// The margin the noise reduction needs around a region: the luminance pass (an edge-aware
// filter of two blurs) and, after it, the joint colour filter, whose reach adds to it.
std::uint64_t noise_margin(const DevelopSettings& s, float scale, std::uint64_t W, std::uint64_t H) {
  const tovira_develop::KernelSettings ks = kernel_settings(s);
  std::uint64_t m = 0;
  if (const tovira_develop::nr::NrParams p = tovira_develop::nr::params(ks, scale); p.luminance_on == 1) {
    // The second blur reads results of the first, which doubles the reach.
    m = 2 * box_reach(p.luminance_radius, W, H);
  }
  if (s.process > 5) {
    if (const auto nr = tovira_develop::nr::luma_params(ks, scale)) {
      // Six times the sigma of the last level; with no levels only the fixed 4 pixels below are
      // added.
      const float reach = nr->levels.empty() ? 0.0f : 6.0f * nr->levels.back().sigma;
      m = saturating_sum(m, saturating_sum(whole_pixels(reach), 4));
    }
  }
  return m;
}

// How far the edge-aware smoothing of tovira_develop::local::base_layer reaches: two blurs of the
// plane reduced by floor(radius / 3) (1..16), the reduction and the enlargement a cell each.
std::uint64_t guided_reach(float radius, std::uint64_t W, std::uint64_t H) {
  // A radius of 40 gives floor(13.3) = 13, so the blurs run on a plane reduced 13 times, with
  // radius 40 / 13 = 3.08.
  const float f = std::clamp(std::floor(radius / 3.0f), 1.0f, 16.0f);
  // Below a radius of 6 there is no reduction, and the reach is that of the two full-size blurs.
  if (f < 2.0f) return 2 * box_reach(radius, W, H);
  const auto cells = static_cast<std::uint64_t>(f);
  // The reach is counted in cells of the reduced plane, and the multiplication turns it back into
  // output pixels.
  return cells * (2 * box_reach(radius / f, W / cells + 1, H / cells + 1) + 2);
}

// The margin the detail layers need around a region: the widest neighbourhood among the base
// layer (with its median pre-filter), clarity, texture, sharpening, dehaze and the chroma plane.
std::uint64_t layer_margin(const DevelopSettings& s, double out_long_side, double full_res_long_side, bool cap,
                           std::uint64_t W, std::uint64_t H) {
  const tovira_develop::local::LayerPlan p =
      tovira_develop::local::layer_plan(kernel_settings(s), out_long_side, full_res_long_side, cap);
  std::uint64_t m = 0;
  if (p.base.enabled == 1) {
    // The median runs before the base layer's smoothing, so its reach is added to it instead of
    // competing with it. A median radius of 2 counts as 9 pixels from process 8 on and as 2
    // before.
    const std::uint64_t median = s.process >= 8 ? 3 * p.median_radius + 3 : p.median_radius;
    m = std::max(m, saturating_sum(median, guided_reach(p.base.radius, W, H)));
  }
  // The remaining layers enter by maximum: the widest one decides the margin, and their reaches do
  // not add up.
  if (p.clarity.enabled == 1) m = std::max(m, guided_reach(p.clarity.radius, W, H));
  if (p.texture.enabled == 1) m = std::max(m, box_reach(p.texture.radius, W, H));
  // A kernel centred on its pixel reaches half its number of taps to each side.
  if (p.sharpen.enabled == 1) m = std::max(m, sandrel_raster::blur::taps(p.sharpen.radius).size() / 2);
  if (p.dehaze.enabled == 1) m = std::max(m, box_reach(p.dehaze.radius, W, H));
  if (p.moire.enabled == 1) m = std::max(m, box_reach(p.moire.radius, W, H));
  return m;
}

}  // namespace

// Finds an output size of aspect a (width over height) that does not exceed the requested w x h.
// With keep_size a request that is only slightly off is returned as it stands.
std::pair<std::uint64_t, std::uint64_t> fit_output_size(std::uint64_t w, std::uint64_t h, double a,
                                                        bool keep_size) {
  w = std::max<std::uint64_t>(w, 1);
  h = std::max<std::uint64_t>(h, 1);
  const double W = static_cast<double>(w), H = static_cast<double>(h);
  // Keeps the request when rounding alone explains the mismatch, that is when some size within
  // half a pixel of it has the exact aspect. For a = 1.5, 1000 x 667 passes.
  if ((W - 0.5) / a <= H + 0.5 && (W + 0.5) / a >= H - 0.5) return {w, h};
  std::uint64_t fw = w, fh = h;
  // Only the side that is too long is cut: 1000 x 1000 with a = 1.5 becomes 1000 x 667.
  if (W / H > a) {
    fw = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::round(a * H)), 1);
  } else {
    fh = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::round(W / a)), 1);
  }
  if (keep_size) {
    const auto diff = [](std::uint64_t p, std::uint64_t q) { return p > q ? p - q : q - p; };
    // The slack is a 64th of each side plus one pixel. For 1000 x 675 and a = 1.5 the fitted
    // height is 667, and the difference of 8 is within 675 / 64 + 1 = 11, so the request stands.
    if (!(diff(fw, w) > w / 64 + 1 || diff(fh, h) > h / 64 + 1)) return {w, h};
  }
  return {fw, fh};
}

// Reads at most 512 pixels scattered over the image, so the cost does not grow with its size. The
// width and height are mixed in as well, which tells apart images of different shape.
std::uint64_t thumb_pixel_hash(const sandrel_raster::Rgb32f& image) {
  constexpr std::uint64_t kPrime = 0x100000001b3ull;
  std::uint64_t h = ((static_cast<std::uint64_t>(image.width) << 32) | static_cast<std::uint64_t>(image.height)) ^
                    0xcbf29ce484222325ull;
  const std::uint64_t n = static_cast<std::uint64_t>(image.width) * image.height;
  for (std::uint64_t i = 0; i < 512; ++i) {
    // The max avoids a remainder by zero for an empty image; k is then 0, which is not below n,
    // and the loop ends at once.
    const std::uint64_t k = ((i * 0x9E3779B1ull) ^ i) % std::max<std::uint64_t>(n, 1);
    if (k >= n || 3 * k + 2 >= image.data.size()) break;
    // Hashes the bit pattern of each float, so the slightest change of a sampled value counts.
    const auto bits = [&](std::size_t j) { return static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(image.data[j])); };
    h = ((((h ^ bits(3 * k)) * kPrime) ^ bits(3 * k + 1)) * kPrime ^ bits(3 * k + 2)) * kPrime;
  }
  return h;
}

// The order of the steps matters: all edits of the settings come first, then the frame, the
// scales, the region, and last the keys, which describe what was decided before.
RenderPlan build_plan(const sandrel_raster::Rgb32f& image, const SourceMeta& source,
                      const DevelopSettings& settings, const RenderRequest& request) {
  RenderPlan plan;
  plan.settings = apply_profile_look(settings);

  // Automatic upright.
  {
    const DevelopSettings& s = plan.settings.get();
    const auto mode = static_cast<std::uint8_t>(s.geometry.upright);
    // A transform already present in the settings is kept, so the analysis runs only when there is
    // none and bit 0 or bit 2 of the mode is set.
    if ((mode & 5) != 0 && !s.geometry.upright_transform && DevelopSettings::section_enabled(s, "geometry")) {
      const optics::Homography h = upright::plan(image, source, s, s.geometry.upright);
      writable(plan.settings).geometry.upright_transform = h.m;
    }
  }

  // The point-colour view shows the reach on an unshifted picture.
  if (request.visualize.kind == 1) {
    const std::size_t index = request.visualize.params[0];
    const auto& points = plan.settings.get().point_colors;
    // An index beyond the list leaves the settings alone.
    if (index < points.size()) {
      const auto& p = points[index];
      // Settings whose shifts are already zero are not written, which avoids a needless copy.
      if (p.hue_shift != 0.0 || p.sat_shift != 0.0 || p.lum_shift != 0.0 || p.variance != 0.0) {
        auto& q = writable(plan.settings).point_colors[index];
        q.hue_shift = q.sat_shift = q.lum_shift = q.variance = 0.0;
      }
    }
  }

  // Automatic spot sources, searched once on a proxy of the whole frame: every output size and
  // every region heals from the same places.
  {
    const auto& spots = plan.settings.get().spots;
    // A spot takes part only if it has no source of its own and at least one point.
    const auto wanted = [](const sandrel_develop::Spot& sp) { return !sp.source_offset && !sp.points.empty(); };
    if (std::any_of(spots.begin(), spots.end(), wanted)) {
      spots::auto_sources(image, source.lens, writable(plan.settings));
    }
  }
  // Taken only now, after the last write, because a copy made by writable would leave an earlier
  // reference on the old settings.
  const DevelopSettings& s = plan.settings.get();

  // Frames and output size.
  plan.full_frame = geometry::frame_for(image, source.lens, s, request.apply_crop);
  if (source.own_aspect && std::isfinite(*source.own_aspect) && *source.own_aspect > 0.0) {
    plan.full_frame.own_aspect = *source.own_aspect;
  }
  plan.full_frame.downscale =
      request.hq_downscale ? sandrel_raster::ResampleFilter::Lanczos3 : sandrel_raster::ResampleFilter::Mitchell;
  const geometry::Frame& ff = plan.full_frame;
  const auto& rect = ff.crop.rect;
  const double crop_w = ff.ow * (rect.x1 - rect.x0);
  // Both sides are held to at least one pixel, so a degenerate crop cannot cause a division by
  // zero.
  const double aspect = std::max(crop_w, 1.0) / std::max(ff.oh * (rect.y1 - rect.y0), 1.0);
  std::tie(plan.full_w, plan.full_h) = fit_output_size(request.width, request.height, aspect, request.keep_size);

  // Scales.
  plan.out_long_side = std::max(ff.ow, ff.oh) * static_cast<double>(plan.full_w) / crop_w;
  // The long side above belongs to the uncropped frame at output scale: with ow 6000, a crop 3000
  // wide and an output 1500 wide it is 3000.
  plan.image_long_side = std::max<std::uint64_t>(image.width, image.height);
  // The final 1 keeps the divisor of the scale above zero.
  plan.full_res_long_side =
      std::max<std::uint64_t>({plan.image_long_side, source.full_res_long.value_or(0), 1});
  const double q = plan.out_long_side / static_cast<double>(plan.full_res_long_side);
  // The scale is output size over full resolution, for example 3000 / 6000 = 0.5. Enlargements
  // stay at 1, and a quotient that is not finite also counts as 1.
  plan.scale = std::isfinite(q) ? static_cast<float>(std::clamp(q, 0.0, 1.0)) : 1.0f;

  // Region.
  plan.frame = plan.full_frame;
  plan.render_w = plan.full_w;
  plan.render_h = plan.full_h;
  if (request.region) {
    const Region& r = *request.region;
    CropOut clamped;
    // The corner is moved inside the output first, so the subtractions below leave at least one
    // pixel. On a 1500 px wide output, x = 5000 becomes 1499 with width 1.
    clamped.x = std::min(r.x, plan.full_w - 1);
    clamped.y = std::min(r.y, plan.full_h - 1);
    clamped.w = r.w == 0 ? 1 : std::min(r.w, plan.full_w - clamped.x);
    clamped.h = r.h == 0 ? 1 : std::min(r.h, plan.full_h - clamped.y);
    if (needs_dehaze(s)) {
      // Uses ff, the whole frame, since the pixels of the region alone would give another
      // statistic.
      plan.dehaze_quantile = dehaze_statistic(image, source, s, ff, plan.full_w, plan.full_h);
    }
    CropOut grown = clamped;
    if (request.kind == OutputKind::Rgba8) {
      const Region wanted{clamped.x, clamped.y, clamped.w, clamped.h};
      if (const auto r = spots::plan(s, ff, plan.full_w, plan.full_h, plan.out_long_side, wanted)) {
        // The region from the spot plan takes the place of the wanted one, and the margins below
        // are added to it.
        grown = {r->x, r->y, r->w, r->h};
      }
    }
    const float blur_reach = lens_blur::reach(s, plan.out_long_side, plan.full_frame.mask_aspect());
    if (blur_reach > 0.0f) {
      // A quarter more than the reach, rounded up, plus two pixels: a reach of 10 gives 13 + 2 =
      // 15.
      const float m = std::ceil(blur_reach * 1.25f) + 2.0f;
      grow_region(grown, m < 1e18f ? static_cast<std::uint64_t>(m) : std::numeric_limits<std::uint64_t>::max(),
                  plan.full_w, plan.full_h);
    }
    if (const std::uint64_t m = noise_margin(s, plan.scale, plan.full_w, plan.full_h); m > 0) {
      // Each margin grows the region already grown before it, so the reaches of consecutive stages
      // add up.
      grow_region(grown, m, plan.full_w, plan.full_h);
    }
    // The detail layers are made from the image after the noise reduction.
    if (const std::uint64_t m = layer_margin(s, plan.out_long_side, static_cast<double>(plan.full_res_long_side),
                                             !request.full_quality, plan.full_w, plan.full_h);
        m > 0) {
      grow_region(grown, m, plan.full_w, plan.full_h);
    }
    if (grown != clamped) {
      // The wanted part relative to the rendered region: with x 100 wanted and 70 rendered, it
      // starts at 30. Without any growth the field is not set.
      plan.crop_out = CropOut{clamped.x - grown.x, clamped.y - grown.y, clamped.w, clamped.h};
    }
    // Narrows the frame to the grown region while still stating the full size, so the pixels fall
    // where they would in a full render.
    plan.frame = ff.with_view(static_cast<double>(grown.x), static_cast<double>(grown.y),
                              static_cast<double>(grown.w), static_cast<double>(grown.h),
                              static_cast<double>(plan.full_w), static_cast<double>(plan.full_h));
    plan.render_w = grown.w;
    plan.render_h = grown.h;
  }

  // Sample key.
  {
    std::string text;
    // The described frame already contains the view, so two regions of the same picture get
    // different keys.
    describe(plan.frame, text);
    KeyHasher k;
    k.write_text(text);
    k.write_u64(plan.render_w);
    k.write_u64(plan.render_h);
    plan.sample_key = k.finish();
  }

  const tovira_develop::KernelSettings ks = kernel_settings(s);
  const tovira_cms::TempTint target = tovira_develop::wb::target_white(source.shot_white(), ks);

  // Uses the affine of the region's frame and render size, but the long side of the whole output.
  plan.red_eyes = redeye::plan(image, s.red_eye, s.orientation,
                               plan.frame.affine(static_cast<double>(plan.render_w), static_cast<double>(plan.render_h)),
                               plan.out_long_side);

  // White-balance key.
  {
    std::string spots_text, eyes_text, optics_text;
    describe(s.spots, spots_text);
    describe(plan.red_eyes, eyes_text);
    describe(s.optics, optics_text);
    const bool local_tone = s.profile.camera_local_tone && source.camera_look && source.camera_local_tone;
    std::uint64_t shot_block[2];
    // Copies the raw eight bytes of the shot values, so the key follows their exact bits.
    std::memcpy(&shot_block[0], &source.shot_temp, 8);
    std::memcpy(&shot_block[1], &source.shot_tint, 8);
    const std::uint64_t words[4] = {std::bit_cast<std::uint64_t>(target.temperature),
                                    std::bit_cast<std::uint64_t>(target.tint), shot_block[0], shot_block[1]};
    KeyHasher k;
    // Starting from the sample key makes this key change whenever the sampled pixels would.
    k.write_u64(plan.sample_key);
    k.write_words(std::span<const std::uint64_t>(words));
    k.write_flag(s.process >= 10);
    k.write_text(spots_text);
    // The tag is written even for an empty list, so the process flag that follows only with spots
    // cannot be taken for another field.
    k.write_option_tag(!s.spots.empty());
    if (!s.spots.empty()) k.write_u64(s.process >= 14 ? 1 : 0);
    k.write_text(eyes_text);
    k.write_text(optics_text);
    k.write_flag(local_tone);
    k.write_u64(plan.image_long_side);
    k.write_text(lens_blur::plan_key(s, plan.full_frame.mask_aspect()));
    plan.wb_key = k.finish();
  }

  // Prepare and luminance noise keys.
  {
    const auto& d = s.detail;
    const double nr5[5] = {d.nr_luminance, d.nr_detail, d.nr_color, d.nr_color_detail, d.nr_color_smoothness};
    KeyHasher k;
    // Both keys below build on the white-balance key, so they change with anything that stage
    // depends on.
    k.write_u64(plan.wb_key);
    k.write_words(std::span<const double>(nr5));
    k.write_f32(plan.scale);
    k.write_flag(s.process > 5);
    plan.prepare_key = k.finish();
    // Only the two luminance settings enter here. Moving a colour noise slider changes prepare_key
    // but leaves luma_nr_key as it was.
    const double nr2[2] = {d.nr_luminance, d.nr_detail};
    KeyHasher l;
    l.write_u64(plan.wb_key);
    l.write_words(std::span<const double>(nr2));
    l.write_f32(plan.scale);
    plan.luma_nr_key = l.finish();
  }
  if (auto blur = lens_blur::plan(image, s, source.seg_planes.get())) {
    // Held as shared and const, so copies of the plan refer to one blur plan that none of them
    // alters.
    plan.lens_blur = std::make_shared<const lens_blur::LensBlurPlan>(std::move(*blur));
  }
  plan.seg_planes = source.seg_planes;
  return plan;
}

}  // namespace sandrel_pipeline
