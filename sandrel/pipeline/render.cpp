/*
 * Carries one photo through the develop stages on the CPU. All three public overloads end in
 * render_photo and differ only in who owns the pixels: borrowed, handed over, or shared through a
 * handle that makes caching possible. The plan's keys decide which cached results still fit; what
 * they do not cover is computed in the order sampled image, corrected image, detail planes and
 * masks. The finish then reads these through a context of pointers to locals, so those locals have
 * to stay in place until it returns. The HDR view runs the whole path a second time and merges
 * that result into the picture.
 */
#include "sandrel/pipeline/render.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/memory.h"
#include "base/parallel.h"
#include "base/progress.h"
#include "sandrel/color/color.h"
#include "sandrel/pipeline/finish/deep.h"
#include "sandrel/pipeline/finish/light_v3.h"
#include "sandrel/pipeline/finish/proof.h"
#include "sandrel/pipeline/finish/stage.h"
#include "sandrel/pipeline/finish/tone_map.h"
#include "sandrel/pipeline/kernel_settings.h"
#include "sandrel/pipeline/local/layers.h"
#include "sandrel/pipeline/local/planes.h"
#include "sandrel/pipeline/masks/eval.h"
#include "sandrel/pipeline/plan.h"
#include "sandrel/pipeline/pool_copy.h"
#include "sandrel/pipeline/visualize/detail.h"
#include "sandrel/pipeline/visualize/overlay.h"
#include "sandrel/pipeline/wb_step.h"
#include "sandrel/raster/blur.h"
#include "sandrel/raster/histogram.h"
#include "tovira/develop/local.h"
#include "tovira/develop/nr.h"
#include "tovira/develop/nrc_joint/nrc_joint.h"

namespace sandrel_pipeline {

namespace {

using sandrel_develop::DevelopSettings;

// Stage timing lines; reads no clock while profiling is off. Every stage it times is also a step
// of the develop for whoever watches this thread, so a render that takes minutes is seen to go
// on; for its whole life the render is work on the processor alone.
class StageClock {
 public:
  StageClock() : on_(base::env::profile_requested()) {
    if (on_) start_ = std::chrono::steady_clock::now();
  }
  void stage(std::string_view label) {
    // Progress is reported before the profiling test, so a watcher sees the render advance even
    // when nothing is printed.
    base::progress::step();
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    std::fprintf(stderr, "  %.*s: %.1f ms\n", static_cast<int>(label.size()), label.data(),
                 std::chrono::duration<double, std::milli>(now - start_).count());
    // Each stage is timed from the end of the one before, and the first from the clock's
    // construction.
    start_ = now;
  }
  // Times one part of a stage and hands back its result, so the callable has to return a value.
  // start_ is left alone, which means the enclosing stage's time includes this one.
  template <class F>
  auto inner(std::string_view label, F&& step) {
    const auto t0 = on_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    auto result = step();
    base::progress::step();
    if (on_) {
      std::fprintf(stderr, "    %.*s: %.1f ms\n", static_cast<int>(label.size()), label.data(),
                   std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return result;
  }

 private:
  base::progress::CpuWork cpu_;
  bool on_ = false;
  std::chrono::steady_clock::time_point start_;
};

// Both the choice of the rows' finish and make_planes ask this question, so the two agree on
// whether mask planes are needed.
bool any_mask_prepared(const DevelopSettings& s) {
  return std::any_of(s.masks.begin(), s.masks.end(),
                     [](const sandrel_develop::Mask& m) { return m.visible && !m.components.empty(); });
}

// The light operators tabulated over linear input for the packed finish.
std::optional<light_v3::FusedLightOps> fused_light_tables(const tovira_develop::tone::LightOps& ops) {
  // The tabulation below knows only how mode 0 works. One operator of another mode gives up the
  // whole set, and the caller then leaves the context's fused tables null.
  if (std::any_of(ops.operators.begin(), ops.operators.end(), [](const auto& o) { return o.mode != 0; })) {
    return std::nullopt;
  }
  const auto& srgb = finish::srgb_lut();
  // Applies one operator to a linear value: encode it through the sRGB table, then look the result
  // up in the operator's 1024-entry table, interpolating both times. An encoded value of 0.5 gives
  // t = 511.5, so the result lies halfway between L[511] and L[512]. Above 1 the value passes
  // unchanged, and below 0 it is only shifted by L[0].
  const auto step = [&](const tovira_develop::tone::Operator& op, float y) {
    const auto& L = op.table;
    if (y > 1.0f) return y;
    if (y < 0.0f) return y + L[0];
    const float f = y * 4096.0f;
    // The cap keeps j + 1 inside the table: y = 1 gives f = 4096, j = 4095 and a fraction of 1,
    // which yields the last entry exactly. The cap of 1022 below does the same for t = 1023.
    const std::size_t j = std::min<std::size_t>(static_cast<std::size_t>(f), 4095);
    const float e = srgb[j] + (srgb[j + 1] - srgb[j]) * (f - static_cast<float>(j));
    const float t = std::clamp(e, 0.0f, 1.0f) * 1023.0f;
    const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(t), 1022);
    return L[k] + (L[k + 1] - L[k]) * (t - static_cast<float>(k));
  };
  // Turns a function into straight pieces, each 1/16384 wide and stored as a + b * y with y the
  // full input, not the offset into the piece. For i = 8192, which starts at 0.5, values 0.6 and
  // 0.6001 at its ends give b = 1.6384 and a = 0.6 - 0.5 * 1.6384 = -0.2192. Neighbouring pieces
  // share an end value, so there is no jump between them.
  const auto tabulate = [](auto&& f) {
    light_v3::FusedOperator out;
    out.segments.resize(light_v3::kFusedSegments);
    double f0 = f(0.0f);
    out.at_zero = static_cast<float>(f0);
    for (std::size_t i = 0; i < light_v3::kFusedSegments; ++i) {
      const double f1 = f(static_cast<float>(static_cast<double>(i + 1) / 16384.0));
      const double b = (f1 - f0) * 16384.0;
      const double a = f0 - (static_cast<double>(i) / 16384.0) * b;
      out.segments[i] = {static_cast<float>(a), static_cast<float>(b)};
      f0 = f1;
    }
    out.at_one = static_cast<float>(f0);
    return out;
  };
  light_v3::FusedLightOps fused;
  fused.to_prophoto = ops.to_prophoto;
  fused.from_prophoto = ops.from_prophoto;
  // The chain can become one table only if a negative input reaches the last operator unchanged,
  // which needs L[0] = 0 in every earlier one. With L[0] = 0.1 first, an input of -0.05 would
  // become 0.05 and enter the next table's interior, which a single shift at zero cannot express.
  // The size test also keeps end() - 1 from being formed on an empty list; no operators at all
  // give one identity table.
  const bool composite =
      ops.operators.size() < 2 ||
      std::all_of(ops.operators.begin(), ops.operators.end() - 1, [](const auto& o) { return o.table[0] == 0.0f; });
  if (composite) {
    fused.operators.push_back(tabulate([&](float y) {
      for (const auto& op : ops.operators) y = step(op, y);
      return y;
    }));
  } else {
    for (const auto& op : ops.operators) fused.operators.push_back(tabulate([&](float y) { return step(op, y); }));
  }
  return fused;
}

// The weights are the middle row of the space's RGB to XYZ matrix, the one that yields Y. sRGB
// uses the usual rounded constants instead.
std::array<float, 3> space_luma(OutputSpace space) {
  if (space == OutputSpace::Srgb) return {0.2126f, 0.7152f, 0.0722f};
  const auto m = sandrel_color::rgb_to_xyz(finish::rgb_space(space)).to_f32();
  return {m[3], m[4], m[5]};
}


// `owned`, when given, is `image` itself, which the render may take over.
RenderOutput render_photo(const sandrel_raster::Rgb32f& image, const std::shared_ptr<const sandrel_raster::Rgb32f>* handle,
                          const SourceMeta& source, const DevelopSettings& settings, const RenderRequest& request,
                          RenderCache* cache, sandrel_raster::Rgb32f* owned = nullptr) {
  // Lookup and store both dereference the handle, so without one the cache is not used.
  if (!handle) cache = nullptr;
  const auto s1 = DevelopSettings::without_disabled_sections(settings);
  const auto folded = DevelopSettings::fold_sdr_sliders(*s1);
  // Only the deep output keeps the SDR sliders apart; every other kind renders with them folded
  // in. Both setting objects stay alive for the whole function because `s` refers into one of
  // them, and the HDR view needs the unfolded one at the end.
  const DevelopSettings& s = request.kind == OutputKind::Deep ? *s1 : *folded;
  StageClock clock;

  const RenderPlan plan = build_plan(image, source, s, request);
  const DevelopSettings& ps = plan.settings.get();
  // A hit means that the sampled image fits this photo object and sample key. The later results in
  // the entry have keys of their own and are checked one by one.
  const std::optional<CacheEntry> hit = cache ? cache->lookup(plan.sample_key, handle->get()) : std::nullopt;

  std::optional<NoiseEntry> noise;
  // The key leaves out the colour amount, so a model left out while the joint filter was off is
  // not taken for one it now needs.
  if (hit && hit->noise && hit->noise->luma_nr_key == plan.luma_nr_key &&
      (hit->noise->model || !tovira_develop::nr::luma_params(kernel_settings(ps), plan.scale))) {
    noise = hit->noise;
  }
  const bool wb_cached = hit && hit->wb && hit->prepare_key == plan.prepare_key;
  // The HDR view renders the photo once more.
  const bool hdr_view = request.kind == OutputKind::Rgba8 && request.visualize.kind == 5 && s1->hdr.enabled;
  // The photo may be consumed only when nothing reads it again, and the HDR view renders from
  // `image` once more after the picture is done.
  if (cache || hdr_view) owned = nullptr;
  // A photo taken over that the output turns is turned once, for the noise model and the sample
  // stage both, and released.
  const std::uint64_t image_w = image.width, image_h = image.height;
  std::optional<sandrel_raster::Rgb32f> turned;
  // `image` and *owned are the same object, so after this block `image` is empty. That is why its
  // size was copied out first, and why the sampling branches below have to test `turned` before
  // `owned`, which is still set.
  if (owned && plan.frame.orient != 0 && plan.full_frame.orient == plan.frame.orient) {
    turned = image.orient(plan.frame.orient);
    *owned = sandrel_raster::Rgb32f{};
  }
  // The noise model reads the photo, so it is measured before a photo taken over is sampled.
  if (!wb_cached && !noise) {
    noise = NoiseEntry{plan.luma_nr_key, turned ? nrc_joint::noise_model_turned(*turned, image_w, image_h, source, plan)
                                                : nrc_joint::noise_model(image, source, plan)};
  }

  // Sample.
  // Without a cache nothing keeps the sampled image, so the next stage works on it in place.
  std::shared_ptr<const sandrel_raster::Rgb32f> sampled;
  // The branches below fill exactly one of `sampled` and `own_sample`. The next stage relies on
  // this when it picks between working in place and copying.
  std::optional<sandrel_raster::Rgb32f> own_sample;
  if (hit) {
    sampled = hit->sampled;
  } else if (cache) {
    sampled = std::make_shared<const sandrel_raster::Rgb32f>(plan.frame.sample(image, plan.render_w, plan.render_h));
  } else if (turned) {
    own_sample = plan.frame.sample_turned(std::move(*turned), image_w, image_h, plan.render_w, plan.render_h);
    turned.reset();
  } else if (owned) {
    own_sample = plan.frame.sample(std::move(*owned), plan.render_w, plan.render_h);
  } else {
    own_sample = plan.frame.sample(image, plan.render_w, plan.render_h);
  }
  // This time also covers building the plan, the cache lookup and measuring the noise model, since
  // the clock started before them.
  clock.stage("sample");

  // Wb/spots/nr.
  std::shared_ptr<const sandrel_raster::Rgb32f> wb;
  if (wb_cached) {
    wb = hit->wb;
  } else {
    // A sample that came from the cache or is about to go there is shared and const, so the
    // in-place steps below need their own copy of it.
    sandrel_raster::Rgb32f work = own_sample ? std::move(*own_sample) : pool_copy(*sampled);
    own_sample.reset();
    wb_spots_nr(work, source, plan);
    // `noise` always holds an entry here: this branch runs only without a cached result, and in
    // that case a model entry was either reused or measured above.
    tovira_develop::nrc_joint::denoise(work, kernel_settings(ps), plan.scale, noise->model);
    lens_blur::apply(work, ps, plan.frame, plan.out_long_side, plan.seg_planes.get(), plan.lens_blur.get());
    wb = std::make_shared<const sandrel_raster::Rgb32f>(std::move(work));
  }
  clock.stage("wb/spots/nr");

  // Prepare.
  PlaneCache block{plan.prepare_key, plan.wb_key, nullptr, {}};
  // There are three outcomes: equal prepare keys reuse all planes, an equal wb key in an
  // interactive render reuses the coarse ones, and anything else starts from the empty block.
  if (hit && hit->planes) {
    if (hit->planes->prepare_key == plan.prepare_key) {
      block = *hit->planes;
    } else if (!request.full_quality && hit->planes->wb_key == plan.wb_key) {
      // The coarse layers stay as approximations; the fine ones follow the new pixels.
      block = *hit->planes;
      block.log_l.reset();
      block.layers.texture = {};
      block.layers.sharpen = {};
      // The zero key marks the block as approximate, so a later render with a nonzero prepare key
      // does not take it for exact. The wb key stays, which lets the next interactive render
      // borrow the coarse layers again.
      block.prepare_key = 0;
    }
  }
  finish::PreparedPlanes planes;
  planes.img = wb;
  const auto layer_plan = tovira_develop::local::layer_plan(kernel_settings(ps), plan.out_long_side,
                                                            static_cast<double>(plan.full_res_long_side),
                                                            !request.full_quality);
  // A packed picture that nothing but its finish reads the log luminance and the sharpening
  // layer of (no cache keeps them, no mask or view reads them, no other layer is made from
  // them) has them made by the finish row by row (finish::run_rgba8_rows), never as planes.
  const auto off = [](const tovira_develop::local::LayerSpec& l) { return l.enabled == 0; };
  // The byte order test matches the one branch that calls run_rgba8_rows. Without it, a big-endian
  // build would skip make_planes and reach the finish with no planes. Sharpening may stay on
  // because its blur taps are passed to the rows' finish.
  const bool rows_finish = cache == nullptr && !(hit && hit->planes) && request.kind == OutputKind::Rgba8 &&
                           std::endian::native == std::endian::little && request.visualize.kind == 0 &&
                           !hdr_view && !any_mask_prepared(ps) && off(layer_plan.base) &&
                           off(layer_plan.clarity) && off(layer_plan.texture) && off(layer_plan.dehaze) &&
                           off(layer_plan.moire);
  std::optional<std::vector<float>> sharpen_taps;
  if (rows_finish && !off(layer_plan.sharpen)) sharpen_taps = sandrel_raster::blur::taps(layer_plan.sharpen.radius);
  float air = 1.0f;
  std::vector<masks::MaskTerms> mask_terms;
  std::vector<std::uint32_t> mask_ids;
  // Made with the planes, which a view of masks always has.
  std::optional<masks::EvalInput> mask_input;
  // Runs at most once per render: just below, or from the finish when the rows' finish declines
  // the job. A second run would append every mask again.
  const auto make_planes = [&] {
    if (!block.log_l) {
      block.log_l = clock.inner("log_l", [&] { return std::make_shared<const sandrel_raster::Plane32f>(local::log_lum_plane(*wb)); });
    }
    planes.log_l = block.log_l;
    planes.chroma = local::chroma_layer(layer_plan, *wb, block.layers);
    const local::DetailLayers layers = local::detail_layers(layer_plan, *wb, *planes.log_l, ps, block.layers);
    planes.base = layers.base;
    planes.clar = layers.clarity;
    planes.tex = layers.texture;
    planes.sharp = layers.sharpen;
    planes.dark = layers.dehaze;
    mask_input.emplace(masks::EvalInput{plan.frame, wb->width, wb->height, *wb, *planes.log_l,
                                        static_cast<float>(ps.light.exposure), plan.seg_planes.get()});
    if (any_mask_prepared(ps)) {
      std::vector<masks::PreparedMask> prepared =
          clock.inner("masks", [&] { return masks::prepare_masks(ps.masks, *mask_input); });
      // The terms, the ids and the alpha planes share one index, which the mask views use to find
      // a mask's plane by its id. Any change has to append to all three together.
      for (masks::PreparedMask& m : prepared) {
        mask_terms.push_back(masks::MaskTerms::from_adjust(m.adjust));
        mask_ids.push_back(m.id);
        planes.masks.push_back(std::move(m.alpha));
      }
    }
    if (layers.dehaze) air = layers.airlight;
  };
  if (!rows_finish) make_planes();
  // A quantile from the plan wins over the airlight measured with the dehaze layer; with neither,
  // air stays 1. The tone map takes air before a late make_planes could run, which fits because
  // the rows' finish requires the dehaze layer to be off.
  if (plan.dehaze_quantile) air = *plan.dehaze_quantile;
  clock.stage("prepare");

  // Stored before the finish, so the entry holds nothing that depends on the tone map or the
  // output encoding. With a cache `sampled` is always set, since own_sample is used only without
  // one.
  if (cache) cache->store({noise, block, *handle, sampled, plan.sample_key, plan.prepare_key, wb});

  const std::uint64_t W = planes.img->width, H = planes.img->height;
  ToneMap tone = ToneMap::make({W, H, plan.out_long_side, ps, plan.frame, source, air, request.space,
                                !request.full_quality});
  if (request.proof.active()) tone.proof = finish::proof_matrices(request.proof, request.space);

  finish::FinishContext ctx;
  ctx.tone = &tone;
  ctx.width = W;
  ctx.planes = &planes;
  ctx.mask_terms = mask_terms;

  RenderOutput out;
  if (request.kind == OutputKind::Rgba8) {
    // Only the packed picture honours the display transform. It replaces the output space's
    // matrix, luminance weights and curve, so proof matrices made above for the output space have
    // to be made again for the display.
    if (request.display) {
      tone.out_matrix = request.display->display_matrix;
      tone.out_luma = request.display->display_luma;
      tone.out_trc.kind = finish::OutputTrc::Srgb;
      if (request.proof.active()) tone.proof = finish::display_proof_matrices(request.proof, *request.display);
    }
    std::optional<light_v3::FusedLightOps> fused;
    if (tone.light_ops) fused = fused_light_tables(*tone.light_ops);
    // Null when the tone map has no light operators or when they could not be tabulated. The
    // pointer refers to the local `fused`, which outlives the finish calls.
    ctx.fused_light = fused ? &*fused : nullptr;
    ctx.exact_curve = false;
    // The dither origin is the view offset rounded to whole pixels and held at 0 or above: 12.6
    // becomes 13 and -3.2 becomes 0.
    ctx.dither_origin = {static_cast<std::int32_t>(std::max(0.0f, std::round(tone.view[0]))),
                         static_cast<std::int32_t>(std::max(0.0f, std::round(tone.view[1])))};
    out.picture.width = W;
    out.picture.height = H;
    if constexpr (std::endian::native == std::endian::little) {
      // A stored word's bytes in memory order are the pixel's r, g, b, a already, so the finish
      // writes the picture's bytes as words (the buffer, from operator new, is aligned for them).
      out.picture.data = base::large_vector<std::uint8_t>(4 * W * H);
      const std::span<std::uint32_t> words{reinterpret_cast<std::uint32_t*>(out.picture.data.data()), W * H};
      // The rows' finish stores the picture turned where nothing reads it upright afterwards (a
      // crop, the histogram; the views are none).
      const std::uint8_t turn =
          request.turn <= 7 && !plan.crop_out && !request.histogram ? request.turn : 0;
      if (W != 0 && rows_finish &&
          finish::run_rgba8_rows(words, ctx, sharpen_taps ? &*sharpen_taps : nullptr, turn)) {
        // On every other path `turned` stays 0 and the picture is upright, so the caller has to
        // read this field rather than assume its request was met. A requested code above 7 counts
        // as no turn.
        out.turned = turn;
        // Codes 4 to 7 exchange the sides, so a 300 x 200 picture is then described as 200 x 300.
        if (turn >= 4) std::swap(out.picture.width, out.picture.height);
      } else if (W != 0) {
        // Whatever the rows' finish leaves to the planes is made now.
        if (rows_finish) {
          make_planes();
          // The terms were handed to the context while the list was still empty, so they are
          // handed over again. The planes need no such step because the context holds their
          // address.
          ctx.mask_terms = mask_terms;
        }
        finish::run_rgba8(words, ctx);
      }
    } else {
      // The finish writes every word.
      base::uninit_vector<std::uint32_t> words(W * H);
      if (W != 0) finish::run_rgba8(words, ctx);
      out.picture.data = base::large_vector<std::uint8_t>(4 * words.size());
      // Each row writes only its own 4 * W bytes, so the rows can run in parallel without locking.
      base::parallel::for_each(H, [&](std::size_t y) {
        for (std::size_t i = y * W; i < (y + 1) * W; ++i) finish::put_rgba8(words[i], &out.picture.data[4 * i]);
      });
    }
    clock.stage("finish");

    // Counted before the overlay is drawn, so that view colours do not enter the histogram. The
    // crop here is a temporary copy, as the picture is still needed at full size.
    if (request.histogram) {
      out.histogram = plan.crop_out ? sandrel_raster::Histogram::of_srgb8(out.picture.crop(
                                          plan.crop_out->x, plan.crop_out->y, plan.crop_out->w, plan.crop_out->h))
                                    : sandrel_raster::Histogram::of_srgb8(out.picture);
      clock.stage("histogram");
    }

    // Views.
    const std::uint8_t k = request.visualize.kind;
    // A prepared mask's plane, or the mask evaluated for the view.
    const auto mask_plane = [&](const sandrel_develop::Mask& m) {
      for (std::size_t i = 0; i < mask_ids.size(); ++i) {
        const masks::MaskAlpha& a = planes.masks[i];
        // A prepared plane serves the view only if it is unfolded and covers all rows from the
        // first; otherwise the mask is evaluated anew.
        if (mask_ids[i] == m.id && !a.folded() && a.first_row() == 0 && a.plane().height == H) return a.plane();
      }
      return masks::render_planes(m, *mask_input);
    };
    std::optional<sandrel_raster::Plane32f> view_plane;
    std::vector<sandrel_raster::Plane32f> view_planes;
    if (k == 9 || k == 10) {
      // Which layer stands for the detail depends on the process number: sharpening from 3 on,
      // texture before. The pointer is null when that layer was not made. The log luminance always
      // exists here, because any view rules out the rows' finish.
      const sandrel_raster::Plane32f* detail = ps.process >= 3 ? planes.sharp.get() : planes.tex.get();
      view_plane = visualize::detail_plane(k, ps, *planes.log_l, detail, plan.out_long_side,
                                           static_cast<double>(plan.full_res_long_side));
    } else {
      // The masks the render draws, as the views show them.
      const std::vector<const sandrel_develop::Mask*> shown =
          visualize::viewed_masks(request.visualize, ps.masks, plan.frame.mask_aspect());
      if (k == Visualize::kMask && !shown.empty()) view_plane = mask_plane(*shown.front());
      if (k == 4) {
        for (const sandrel_develop::Mask* m : shown) view_planes.push_back(mask_plane(*m));
      }
    }
    visualize::overlay(out.picture, request.visualize,
                       {ps.point_colors, static_cast<std::uint64_t>(plan.out_long_side),
                        view_plane ? &*view_plane : nullptr, view_planes});
    // Cropping waits until after the overlay because the view planes cover the whole W x H
    // picture.
    if (plan.crop_out) {
      out.picture = out.picture.crop(plan.crop_out->x, plan.crop_out->y, plan.crop_out->w, plan.crop_out->h);
    }
    if (k == 5 && s1->hdr.enabled) {
      RenderRequest nested = hdr_view_request(request);
      // The nested render gets the unfolded settings and neither cache nor ownership. It cannot
      // nest again, since its request has the deep kind and no view.
      const RenderOutput hdr = render_photo(image, nullptr, source, *s1, nested, nullptr);
      // The merge needs float samples and two pictures of equal size, compared after both were
      // cropped. If either condition fails, the picture stays as it was.
      if (hdr.deep && hdr.deep->sample_kind() == DeepImage::SampleKind::F32 && hdr.deep->width == out.picture.width &&
          hdr.deep->height == out.picture.height && out.picture.width != 0) {
        visualize::hdr_rows(out.picture, std::get<std::vector<float>>(hdr.deep->samples), space_luma(request.space));
      }
      clock.stage("visualize hdr");
    }
    return out;
  }

  ctx.exact_curve = true;
  DeepImage deep;
  deep.width = W;
  deep.height = H;
  deep.space = request.space;
  if (request.kind == OutputKind::Rgb16) {
    std::vector<std::array<std::uint16_t, 3>> px(W * H);
    if (W != 0) finish::run_u16(px, ctx);
    std::vector<std::uint16_t> flat;
    flat.reserve(3 * px.size());
    // Pixels are flattened in row order with three samples each, so pixel 5 occupies samples 15 to
    // 17.
    for (const auto& p : px) flat.insert(flat.end(), p.begin(), p.end());
    deep.samples = std::move(flat);
  } else {
    std::vector<finish::Rgb> px(W * H);
    if (W != 0) request.kind == OutputKind::Linear ? finish::run_linear(px, ctx) : finish::run_deep(px, ctx);
    std::vector<float> flat;
    flat.reserve(3 * px.size());
    for (const auto& p : px) flat.insert(flat.end(), p.begin(), p.end());
    deep.samples = std::move(flat);
  }
  if (plan.crop_out) {
    // The crop comes first here, so that the samples, the preview and the histogram all describe
    // the same region.
    deep = finish::crop_region(deep, plan.crop_out->x, plan.crop_out->y, plan.crop_out->w, plan.crop_out->h);
  }
  out.picture = finish::deep_preview(deep);
  if (request.histogram) out.histogram = sandrel_raster::Histogram::of_srgb8(out.picture);
  // Moved out last, because the preview above is made from it.
  out.deep = std::move(deep);
  clock.stage("finish (deep)");
  return out;
}

}  // namespace

RenderOutput render(const sandrel_raster::Rgb32f& image, const SourceMeta& source, const DevelopSettings& settings,
                    const RenderRequest& request) {
  return render_photo(image, nullptr, source, settings, request, nullptr);
}

RenderOutput render(sandrel_raster::Rgb32f&& image, const SourceMeta& source, const DevelopSettings& settings,
                    const RenderRequest& request) {
  // The photo is passed twice, as the image to read and as the object that may be emptied, so the
  // caller should not count on its contents afterwards.
  return render_photo(image, nullptr, source, settings, request, nullptr, &image);
}

RenderOutput render(const std::shared_ptr<const sandrel_raster::Rgb32f>& image, const SourceMeta& source,
                    const DevelopSettings& settings, const RenderRequest& request, RenderCache* cache) {
  // The handle is dereferenced at once and must not be null, whereas a null cache just means that
  // nothing is reused or stored.
  return render_photo(*image, &image, source, settings, request, cache);
}

}  // namespace sandrel_pipeline
