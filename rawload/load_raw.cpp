/*
 * Turns the bytes of a raw photo into a linear Rec.2020 image and what the render needs beside it,
 * such as the lens warp, gain table, camera tone, white and clipping level. load_raw_photo runs
 * the stages on one OpenedRaw that they edit in place: hot pixels, look fit, denoising,
 * development, highlight rebuild, colour finish. The look is fitted while the file's bytes are
 * still held, and the mosaic is dropped as soon as the development has used it. The multipliers,
 * the combined matrix and the neutral factors are worked out once and shared by the rebuild, the
 * finish and the clipping level.
 */
#include "rawload/load_raw.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/format.h"
#include "base/memory.h"
#include "base/saturate.h"
#include "rawload/binned.h"
#include "rawload/camera_preview.h"
#include "rawload/finish.h"
#include "rawload/raster.h"
#include "sandrel/color/color.h"
#include "sandrel/denoise/mosaic.h"
#include "sandrel/raw/binned.h"
#include "sandrel/raw/camera_color.h"
#include "sandrel/raw/cameras.h"
#include "sandrel/raw/develop.h"
#include "sandrel/raw/hotpixel.h"
#include "sandrel/raw/hsv.h"
#include "sandrel/raw/open.h"
#include "sandrel/raw/tone_spline.h"
#include "tovira/develop/dng.h"
#include "tovira/develop/sensor/highlight.h"
#include "tovira/raw/detect.h"

namespace rawload::files {
namespace {

using sandrel_pipeline::optics::EmbeddedLens;
using sandrel_pipeline::optics::EmbeddedVignette;
using sandrel_pipeline::optics::EmbeddedWarp;
using sandrel_pipeline::optics::EmbeddedWarpStage;
using sandrel_raw::DngOpcode;
using sandrel_raw::OpenedRaw;
using tovira_raw::RawFormat;
using tovira_raw::RawRect;
namespace op = tovira_raw::opcode;
using Clock = std::chrono::steady_clock;

Duration since(Clock::time_point start) {
  const auto d = std::chrono::duration_cast<Duration>(Clock::now() - start);
  return d.count() < 0 ? Duration{0} : d;
}

// The crop clamped to a width x height area; the whole area when a clamped side is 0.
RawRect clamp_crop(const RawRect& crop, std::uint64_t width, std::uint64_t height) {
  RawRect c;
  // The origin is clamped first so that the unsigned subtractions below cannot wrap: x = 120 in a
  // width of 100 becomes 100, which leaves width 0 and so gives the whole area.
  c.x = std::min(crop.x, width);
  c.y = std::min(crop.y, height);
  c.width = std::min(crop.width, width - c.x);
  c.height = std::min(crop.height, height - c.y);
  if (c.width == 0 || c.height == 0) return {0, 0, width, height};
  return c;
}

// WarpFisheye is not counted: lens_from_opcodes makes nothing of it, so it stays in the opcode
// list.
bool is_lens_opcode(const DngOpcode& o) {
  return o.get<op::WarpRectilinear>() || o.get<op::WarpRectilinear2>() ||
         o.get<op::FixVignetteRadial>();
}

// The list without a WarpRectilinear or WarpFisheye that directly follows an optional
// WarpRectilinear2 (the file's stand-in for readers that skip the newer opcode).
std::vector<const DngOpcode*> select_opcodes(const std::vector<DngOpcode>& list) {
  std::vector<const DngOpcode*> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const DngOpcode& o = list[i];
    if (i > 0 && (o.get<op::WarpRectilinear>() || o.get<op::WarpFisheye>())) {
      // The neighbour is looked up in the full list, not in the selection: of an optional
      // WarpRectilinear2 followed by two WarpRectilinear, the first is dropped and the second
      // stays.
      const auto* before = list[i - 1].get<op::WarpRectilinear2>();
      if (before && before->optional) continue;
    }
    out.push_back(&o);
  }
  return out;
}

// Where the crop lies in the active area, in pixels. It turns an opcode's centre, given as
// fractions of the active area, into units of the crop.
struct Placement {
  double cw = 1, ch = 1, cx0 = 0, cy0 = 0;
  double w = 1, h = 1;  // active area

  // The 0.5 moves from a pixel's index to its middle. With w = 4001, cx0 = 100 and cw = 3800, cx =
  // 0.5 gives (2000.5 - 100) / 3800, about 0.5001.
  sandrel_develop::Point centre(double cx, double cy) const {
    return {(cx * (w - 1) + 0.5 - cx0) / cw, (cy * (h - 1) + 0.5 - cy0) / ch};
  }
  // Distance from the centre to the farthest corner of the active area, over the crop's longer
  // side: a centred 4001 x 3001 area gives 2500 pixels, or 0.625 for a crop 4000 wide. The floor
  // keeps the radius above 0.
  double radius(double cx, double cy) const {
    const double px = cx * (w - 1), py = cy * (h - 1);
    double r = 0;
    for (const double x : {0.0, w - 1})
      for (const double y : {0.0, h - 1}) r = std::max(r, std::hypot(px - x, py - y));
    return std::max(r, 1e-9) / std::max(cw, ch);
  }
};

// Needs n >= 1, since n - 1 wraps at 0; callers skip opcodes without planes first. One plane
// serves all three channels (0, 0, 0), and two give 0, 1, 1.
std::array<std::size_t, 3> plane_indices(std::size_t n) {
  return {0, std::min<std::size_t>(1, n - 1), std::min<std::size_t>(2, n - 1)};
}

EmbeddedWarpStage stage_from_legacy(const op::WarpRectilinear& w, const Placement& at) {
  EmbeddedWarpStage s;
  const auto idx = plane_indices(w.planes.size());
  for (std::size_t c = 0; c < 3; ++c) {
    const auto& p = w.planes[idx[c]];
    auto& q = s.planes[c];
    q.fill(0.0);
    // WarpRectilinear's terms belong to the radius powers 0, 2, 4 and 6, so they take those slots
    // in WarpRectilinear2's power-by-power layout, and the odd powers stay 0.
    q[0] = p.kr0;
    q[2] = p.kr1;
    q[4] = p.kr2;
    q[6] = p.kr3;
    q[15] = p.kt0;
    q[16] = p.kt1;
    // Slots 17 and 18 are the least and greatest radius, as in stage_from_extended. The older
    // opcode has no such limits, so the range is set wide open.
    q[17] = 0.0;
    q[18] = 1'000'000.0;
  }
  s.center = at.centre(w.cx, w.cy);
  s.radius = at.radius(w.cx, w.cy);
  s.reciprocal = false;
  return s;
}

EmbeddedWarpStage stage_from_extended(const op::WarpRectilinear2& w, const Placement& at) {
  EmbeddedWarpStage s;
  const auto idx = plane_indices(w.planes.size());
  for (std::size_t c = 0; c < 3; ++c) {
    const auto& p = w.planes[idx[c]];
    auto& q = s.planes[c];
    for (std::size_t k = 0; k < 15; ++k) q[k] = p.kr[k];
    q[15] = p.kt0;
    q[16] = p.kt1;
    q[17] = p.min_radius;
    q[18] = p.max_radius;
  }
  s.center = at.centre(w.cx, w.cy);
  s.radius = at.radius(w.cx, w.cy);
  s.reciprocal = w.reciprocal;
  return s;
}

// The first WarpRectilinear's radial terms for the look fitting, unless newer warps are present.
std::optional<SimpleLens> simple_lens(const std::vector<DngOpcode>& list) {
  const auto selected = select_opcodes(list);
  for (const DngOpcode* o : selected)
    if (o->get<op::WarpRectilinear2>()) return std::nullopt;
  for (const DngOpcode* o : selected) {
    const auto* w = o->get<op::WarpRectilinear>();
    if (!w || w->planes.empty()) continue;
    // One plane stands for all channels: the second, green in an RGB warp, or the sole plane of a
    // one-plane warp.
    const auto& p = w->planes[w->planes.size() > 1 ? 1 : 0];
    SimpleLens s{{p.kr0, p.kr1, p.kr2, p.kr3}, w->cx, w->cy};
    const bool finite = std::all_of(s.k.begin(), s.k.end(), [](double v) { return std::isfinite(v); }) &&
                        std::isfinite(s.cx) && std::isfinite(s.cy);
    // The first warp with planes decides: bad terms or a centre outside the image end the search
    // instead of moving on to a later warp.
    if (!finite || s.cx < 0 || s.cx > 1 || s.cy < 0 || s.cy > 1) return std::nullopt;
    return s;
  }
  return std::nullopt;
}

// Formats whose white choose_white looks up by camera model. The rest, DNG among them, keep the
// white of the camera fit.
bool matched_format(RawFormat f) {
  switch (f) {
    case RawFormat::Cr2: case RawFormat::Cr3: case RawFormat::Nef: case RawFormat::Nrw:
    case RawFormat::Arw: case RawFormat::Raf: case RawFormat::Orf: case RawFormat::Rw2:
    case RawFormat::Pef: case RawFormat::Srw: case RawFormat::Crw: case RawFormat::Mrw:
    case RawFormat::Erf:
      return true;
    default:
      return false;
  }
}

// With no model_white and white_unknown false, load_raw_photo takes the white of the camera fit.
struct WhiteChoice {
  std::optional<sandrel_raw::WhiteXy> model_white;
  bool white_unknown = false;
};

// A file with its own matrix needs no lookup, and one without a matrix or a model name has an
// unknown white. Otherwise the spectral table is asked before the model quirks; a camera found in
// the table is not tried again through the quirks, even if no white comes of it.
WhiteChoice choose_white(const OpenedRaw& r, bool own_matrix) {
  WhiteChoice w;
  if (!matched_format(r.format)) return w;
  const auto& model = r.metadata.model;
  if (own_matrix || !model) {
    w.white_unknown = !own_matrix;
    return w;
  }
  std::optional<std::string_view> make;
  if (r.metadata.make) make = *r.metadata.make;
  if (const auto* entry = sandrel_raw::spectral::find_camera(make, *model)) {
    w.model_white = sandrel_raw::profile::as_shot_white(*entry, r.color, r.as_shot_wb);
  } else if (sandrel_raw::model_quirks(make, *model)) {
    w.model_white = sandrel_raw::white_xy_from_temp_tint(r.color, r.as_shot_wb);
  }
  w.white_unknown = !w.model_white;
  return w;
}

// The denoiser over the active area of a 16-bit Bayer mosaic, for noisy shots only.
void denoise_stage(OpenedRaw& r, std::optional<std::uint32_t> iso, const LoadOptions& o,
                   RawLoadTimings& report) {
  // A file without an ISO value is treated as noisy. ISO 800 is still skipped, 801 is not.
  if (iso && *iso <= 800) return;
  if (!r.cfa || !r.opcode_list_1.empty() || r.samples_per_pixel != 1) return;
  const tovira_raw::CfaPattern& cfa = *r.cfa;
  if (cfa.width != 2 || cfa.height != 2 || cfa.colors.size() != 4) return;
  int counts[3] = {0, 0, 0};
  for (const std::uint8_t c : cfa.colors) {
    if (c > 2) return;
    ++counts[c];
  }
  if (counts[0] != 1 || counts[1] != 2 || counts[2] != 1) return;
  tovira_raw::Samples::U16* samples = r.samples.u16();
  // Counts whole rows by division, which cannot overflow as width * height could: 4950 samples at
  // width 100 are 49 rows, too few for a height of 50.
  if (!samples || samples->size() / std::max<std::uint64_t>(r.width, 1) < r.height) return;
  const RawRect& a = r.active_area;
  // The origin is compared before it is subtracted, so r.width - a.x and r.height - a.y cannot
  // wrap.
  if (a.width < 64 || a.height < 64 || a.x > r.width || a.y > r.height ||
      a.width > r.width - a.x || a.height > r.height - a.y)
    return;
  // The mosaic handed to the denoiser starts at the active area's corner, so red has to be located
  // from there: an RGGB pattern entered one column in reads GRBG.
  const tovira_raw::CfaPattern walked = cfa.offset_colors(a.x, a.y);
  std::array<std::uint8_t, 4> codes{};
  for (std::size_t i = 0; i < 4; ++i) codes[i] = std::min<std::uint8_t>(walked.colors[i], 2);
  const auto red = sandrel_denoise::bm3d::bayer_red_offset(codes);
  if (!red) return;
  const float white = r.white.empty() ? 65535.0f : r.white.front();
  float black = 0.0f;
  if (!r.black.values.empty()) {
    double sum = 0;
    for (const float v : r.black.values) sum += v;
    black = static_cast<float>(sum / static_cast<double>(r.black.values.size()));
  }
  // The mean black sets just the scale; normalise_crop and restore_crop get the full black levels.
  // Blacks of 510, 512, 512 and 514 with white 16383 give a range of 15871.
  const float range = white - black;
  if (!(range > 0.0f)) return;
  const denoise::CropBox box{r.width, a.x, a.y, a.width, a.height};
  // normalise_crop writes every sample of the crop.
  base::uninit_vector<float> mosaic =
      base::large_uninit_vector<float>(static_cast<std::size_t>(a.width * a.height));
  denoise::normalise_crop(*samples, box, r.black, 1.0f / range, mosaic);
  report.denoise = denoise_cfa(mosaic, a.width, a.height, red->first, red->second,
                               o.denoise_strength, o.denoise_mode == DenoiseMode::TryGpu,
                               o.gpu_filter);
  // Writing back needs the same box, range and blacks as the normalising above. Without a filtered
  // result the samples keep their stored values.
  if (report.denoise && report.denoise->filtered)
    denoise::restore_crop(*samples, box, mosaic, range, r.black);
}

struct Developed {
  sandrel_raster::Rgb32f image;
  // When empty, the highlight rebuild runs without a mask.
  std::optional<std::vector<std::uint8_t>> clip_mask;
};

// Tries up to three roads: decode_binned_raw for even factors, then develop_binned, then the full
// demosaic. A binned road that yields nothing falls through to the next, but an error from
// develop_binned ends the load.
std::expected<Developed, std::string> develop_stage(OpenedRaw& r, std::uint64_t factor,
                                                    const std::array<float, 3>& wb) {
  if (factor > 1 && factor % 2 == 0) {
    if (auto own = binned::decode_binned_raw(r, factor, wb, 0.99f))
      return Developed{std::move(own->image), std::move(own->clip_flags)};
  }
  if (factor > 1) {
    auto b = sandrel_raw::binned::develop_binned(r, factor, 0.99f, false);
    if (!b) return std::unexpected(b.error().fmt());
    if (*b) return Developed{std::move((*b)->image), std::move((*b)->clip_mask)};
  }
  // The sample buffer is handed over here, so this road comes last and r.samples must not be read
  // after it.
  auto full = sandrel_raw::develop_full(r, tovira_develop::sensor::DemosaicMethod::Ahd, wb, 0.99f,
                                        sandrel_raw::SampleBuffer::HandedOver);
  if (!full) return std::unexpected(full.error().fmt());
  return Developed{std::move(full->image), std::move(full->clip_mask)};
}

// Row-major a x b. On a column of RGB values b acts first, so mat_mul(look, camera) applies the
// camera matrix and then the look's.
std::array<double, 9> mat_mul(const std::array<double, 9>& a, const std::array<double, 9>& b) {
  std::array<double, 9> m{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) m[i * 3 + j] += a[i * 3 + k] * b[k * 3 + j];
  return m;
}

}  // namespace

std::string open_failure_text(const tovira_raw::RawError& error, bool cr3) {
  using E = tovira_raw::RawError;
  if (const auto* u = std::get_if<E::Unsupported>(&error.v))
    return base::format("RAW não suportado ({})", u->what);
  // Tested before Corrupt, so a damaged CR3 gets its own prefix and error text instead of the
  // general sentence about an incomplete copy. An unsupported CR3 has already returned above.
  if (cr3) return "CR3 " + error.fmt();
  if (const auto* c = std::get_if<E::Corrupt>(&error.v))
    return "arquivo RAW danificado ou incompleto (cópia interrompida?): " + c->what;
  if (error.is_not_recognised()) return error.fmt();
  return base::format("RAW não suportado ({})", error.fmt());
}

std::optional<EmbeddedLens> lens_from_opcodes(const std::vector<DngOpcode>& list,
                                              std::uint64_t width, std::uint64_t height,
                                              const RawRect& crop) {
  if (width < 2 || height < 2) return std::nullopt;
  const RawRect c = clamp_crop(crop, width, height);
  Placement at;
  at.cx0 = static_cast<double>(c.x);
  at.cy0 = static_cast<double>(c.y);
  at.cw = static_cast<double>(c.width);
  at.ch = static_cast<double>(c.height);
  at.w = static_cast<double>(width);
  at.h = static_cast<double>(height);
  const auto selected = select_opcodes(list);
  const bool any_extended = std::any_of(selected.begin(), selected.end(), [](const DngOpcode* o) {
    return o->get<op::WarpRectilinear2>() != nullptr;
  });
  EmbeddedLens lens;
  std::vector<EmbeddedWarpStage> stages;
  for (const DngOpcode* o : selected) {
    if (const auto* w = o->get<op::WarpRectilinear>()) {
      if (w->planes.empty()) continue;
      // One WarpRectilinear2 in the selection turns each older warp with planes into a stage too,
      // which keeps the list's order, and lens.warp stays empty. Without one, the first warp fills
      // lens.warp and later ones are passed over.
      if (any_extended) {
        stages.push_back(stage_from_legacy(*w, at));
      } else if (!lens.warp) {
        EmbeddedWarp e;
        const auto idx = plane_indices(w->planes.size());
        for (std::size_t ch = 0; ch < 3; ++ch) {
          const auto& p = w->planes[idx[ch]];
          e.planes[ch] = {p.kr0, p.kr1, p.kr2, p.kr3, p.kt0, p.kt1};
        }
        e.center = at.centre(w->cx, w->cy);
        e.radius = at.radius(w->cx, w->cy);
        lens.warp = e;
      }
    } else if (const auto* w2 = o->get<op::WarpRectilinear2>()) {
      if (!w2->planes.empty()) stages.push_back(stage_from_extended(*w2, at));
    } else if (const auto* v = o->get<op::FixVignetteRadial>()) {
      if (lens.vignette) continue;
      EmbeddedVignette e;
      e.k = {v->k0, v->k1, v->k2, v->k3, v->k4};
      e.center = at.centre(v->cx, v->cy);
      e.radius = at.radius(v->cx, v->cy);
      lens.vignette = e;
    }
  }
  // Stages beyond the fixed size of lens.stages are not carried over.
  for (std::size_t i = 0; i < stages.size() && i < lens.stages.size(); ++i) lens.stages[i] = stages[i];
  if (!lens.warp && !lens.vignette && stages.empty()) return std::nullopt;
  return lens;
}

// Picks the largest usable factor whose binned long side keeps nine tenths of the target. For 6000
// pixels and a target of 1000, t is 900: factor 8 gives 750 and fails, factor 6 gives 1000 and is
// taken if the file can be binned so. A huge target saturates in the product and ends at factor 1.
std::uint64_t choose_bin_factor(std::uint64_t long_side, std::uint64_t bin_target,
                                const std::array<bool, 9>& can_bin) {
  const std::uint64_t t = std::max<std::uint64_t>(1, base::sat_mul(std::uint64_t{9}, bin_target) / 10);
  const std::uint64_t t3 = std::max<std::uint64_t>(1, base::sat_mul(std::uint64_t{3}, bin_target) / 4);
  for (const std::uint64_t f : {8u, 6u, 4u})
    if (can_bin[f] && long_side / f >= t) return f;
  // Factor 3 may go down to three quarters of the target, but just where factor 2 is not
  // available. For 6000 pixels and a target of 2400 it gives 2000, below t = 2160 and above t3 =
  // 1800; if factor 2 can bin, that one is used and gives 3000.
  if (can_bin[3] && (long_side / 3 >= t || (long_side / 3 >= t3 && !can_bin[2]))) return 3;
  if (can_bin[2] && long_side / 2 >= t) return 2;
  return 1;
}

// Finds the camera-side factors k that m turns into a neutral grey with the luminance m gives to
// (1, 1, 1). For m = diag(1, 2, 1) that luminance is 1.678 and the inverse gives (1, 0.5, 1), so k
// = (1.678, 0.839, 1.678) and m x k is 1.678 in each channel. Wherever the result is doubtful, the
// factors are 1, 1, 1.
std::array<float, 3> neutral_factors(const std::array<double, 9>& m) {
  const std::array<float, 3> one{1.0f, 1.0f, 1.0f};
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  // Written as a negation so that a NaN determinant is caught along with a tiny one.
  if (!(std::fabs(det) >= 1e-300)) return one;
  std::array<double, 9> inv{
      (m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det,
      (m[1] * m[5] - m[2] * m[4]) / det, (m[5] * m[6] - m[3] * m[8]) / det,
      (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
      (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det,
      (m[0] * m[4] - m[1] * m[3]) / det};
  auto max_row_sum = [](const std::array<double, 9>& a) {
    double best = 0;
    for (int i = 0; i < 3; ++i)
      best = std::max(best, std::fabs(a[i * 3]) + std::fabs(a[i * 3 + 1]) + std::fabs(a[i * 3 + 2]));
    return best;
  };
  // The condition number in the row-sum norm. Above 1000 the inverse would magnify small errors in
  // the matrix too much to be used.
  const double cond = max_row_sum(m) * max_row_sum(inv);
  if (!std::isfinite(cond) || cond > 1000) return one;
  auto apply = [](const std::array<double, 9>& a, const std::array<double, 3>& v) {
    return std::array<double, 3>{a[0] * v[0] + a[1] * v[1] + a[2] * v[2],
                                 a[3] * v[0] + a[4] * v[1] + a[5] * v[2],
                                 a[6] * v[0] + a[7] * v[1] + a[8] * v[2]};
  };
  auto luma = [](const std::array<double, 3>& v) { return 0.2627 * v[0] + 0.678 * v[1] + 0.0593 * v[2]; };
  const double v = luma(apply(m, {1, 1, 1}));
  const std::array<double, 3> u = apply(inv, {1, 1, 1});
  const double y = luma(apply(m, u));
  if (!(v > 0) || !std::isfinite(v) || !(y > 0) || !std::isfinite(y)) return one;
  std::array<float, 3> k{};
  for (int c = 0; c < 3; ++c) {
    const double kc = v * u[c] / y;
    if (!std::isfinite(kc) || kc < 0.25 || kc > 4) return one;
    k[c] = static_cast<float>(kc);
  }
  std::array<float, 3> out{};
  float top = 0.0f;
  for (int i = 0; i < 3; ++i) {
    out[i] = static_cast<float>(m[i * 3]) * k[0] + static_cast<float>(m[i * 3 + 1]) * k[1] +
             static_cast<float>(m[i * 3 + 2]) * k[2];
    if (!std::isfinite(out[i]) || !(out[i] > 0.0f)) return one;
    top = std::max(top, out[i]);
  }
  // The product above is repeated in floats, the precision the finish works in, and its channels
  // must agree within 0.1 % of the largest.
  for (const float c : out)
    if (std::fabs(c - top) > 0.001f * top) return one;
  return k;
}

// Where the sensor clips, in the finished image: the highlight rebuild puts a pixel clipped in
// every channel at the ceiling, 0.99 times the largest multiplier, in the neutral direction k
// of the balanced camera values; that pixel through the same finish gives the luminance.
std::optional<float> clip_white(const std::array<float, 3>& wb, const std::array<float, 3>& k,
                                const FinishInputs& finish) {
  const float ceiling = std::max(std::max(std::max(wb[0], 0.0f), wb[1]), wb[2]) * 0.99f;
  sandrel_raster::Rgb32f pixel;
  pixel.width = 1;
  pixel.height = 1;
  pixel.data.resize(3);
  // Divided by the multipliers because the finish applies them again. With wb = (2, 1, 1.5) and k
  // = 1 the ceiling is 1.98, the pixel is (0.99, 1.98, 1.32), and after balancing each channel is
  // 1.98.
  for (int c = 0; c < 3; ++c) pixel.data[static_cast<std::size_t>(c)] = ceiling * k[c] / wb[c];
  // finish_rows serves with or without a look, since finish_rows_with_look gives the same result.
  finish_rows(pixel, finish);
  const float y = 0.2627f * pixel.data[0] + 0.678f * pixel.data[1] + 0.0593f * pixel.data[2];
  if (!(y > 0.0f) || !std::isfinite(y)) return std::nullopt;
  return y;
}

std::optional<tovira_develop::tone::CameraTone> profile_camera_tone(
    const std::vector<std::pair<float, float>>& curve) {
  const auto spline = sandrel_raw::profile::ToneSpline::from_knots(curve);
  if (!spline) return std::nullopt;
  std::array<tovira_develop::tone::CameraTone::Knot, 32> knots{};
  for (int i = 0; i < 32; ++i) {
    // Knots evenly spaced in stops, from 2^-12 (about 0.00024) at i = 0 to 1 at i = 31, about 0.39
    // stop apart. Outputs are capped at 0.9995.
    const float x = static_cast<float>(std::exp2(12.0 * i / 31.0 - 12.0));
    knots[static_cast<std::size_t>(i)] = {x, std::min(spline->eval(x), 0.9995f)};
  }
  return tovira_develop::tone::CameraTone::from_knots(knots);
}

// bytes must stay valid until options.bytes_read is called, which does not happen when opening
// fails. The times in report are set as stages end, so after an error the later ones keep the
// caller's values.
std::expected<LoadedRaw, std::string> load_raw_photo(std::span<const std::uint8_t> bytes,
                                                     const LoadOptions& options,
                                                     RawLoadTimings& report) {
  // Recognition and opening.
  const std::optional<RawFormat> format = tovira_raw::detect_raw_format(bytes);
  if (!format) return std::unexpected(std::string("não é um arquivo RAW reconhecido"));
  const Clock::time_point open_start = Clock::now();
  auto opened = sandrel_raw::open_raw(bytes, false);
  if (!opened) return std::unexpected(open_failure_text(opened.error(), *format == RawFormat::Cr3));
  OpenedRaw& r = *opened;
  // Done before anything reads the mosaic: the demosaic would spread a hot pixel over its
  // neighbours.
  sandrel_raw::hotpixel::remove(r, 0.002);

  LoadedRaw out;
  out.make = r.metadata.make.value_or("");
  out.model = r.metadata.model.value_or("");
  out.iso = r.metadata.iso;
  out.orientation = r.orientation;
  report.open = since(open_start);

  // Lens geometry, camera colour, white point and camera look.
  const Clock::time_point prepare_start = Clock::now();
  const std::uint64_t aw = r.active_area.width, ah = r.active_area.height;
  const RawRect crop = clamp_crop(r.crop, aw, ah);
  // lens_from_opcodes clamps r.crop in the same way, so its fractions and the size given to Warp
  // describe the same rectangle.
  if (auto lens = lens_from_opcodes(r.opcode_list_3, aw, ah, r.crop)) {
    out.lens_warp = sandrel_pipeline::optics::Warp::make(*lens, r.orientation,
                                                         static_cast<double>(crop.width),
                                                         static_cast<double>(crop.height));
  }
  CameraLookInput look_in;
  look_in.simple_lens = simple_lens(r.opcode_list_3);
  look_in.file = bytes;
  look_in.raw = &r;
  look_in.size_limited = options.size_limited;
  look_in.lens_warp = out.lens_warp;
  const bool has_lens_opcodes = std::any_of(r.opcode_list_3.begin(), r.opcode_list_3.end(), is_lens_opcode);
  if (r.format == RawFormat::Dng && has_lens_opcodes) look_in.lens_opcodes = r.opcode_list_3;
  // The lens corrections are held in out.lens_warp from here on. Left in the list that travels
  // with r, they could be applied a second time. simple_lens and the look input need them, so this
  // must follow both.
  std::erase_if(r.opcode_list_3, is_lens_opcode);

  const bool own_matrix = r.color.color_matrix_1 || r.color.color_matrix_2;
  const WhiteChoice white = choose_white(r, own_matrix);
  out.white_unknown = white.white_unknown;
  out.white_from_model = white.model_white.has_value();

  // look_in.raw points at r, so the fit sees the mosaic after hot-pixel removal and before
  // denoising.
  CameraLookFit fit = fit_camera_look(look_in);
  // The file is read no more.
  look_in.file = {};
  if (options.bytes_read) options.bytes_read();
  out.look_profile = fit.look.has_value();
  out.mattes = fit.mattes;
  report.prepare = since(prepare_start);

  // Denoising.
  if (options.denoise_mode != DenoiseMode::Off) {
    const Clock::time_point denoise_start = Clock::now();
    denoise_stage(r, out.iso, options, report);
    report.denoise_time = since(denoise_start);
  }

  // Development, binned when the output is small.
  const Clock::time_point develop_start = Clock::now();
  const RawRect bin_crop = clamp_crop(r.crop, aw, ah);
  const std::uint64_t long_side = (bin_crop.width < 2 || bin_crop.height < 2)
                                      ? std::max(aw, ah)
                                      : std::max(bin_crop.width, bin_crop.height);
  // Indexed by the factor itself; entries 0 and 1 stay false.
  std::array<bool, 9> bins{};
  for (std::uint64_t f = 2; f <= 8; ++f) bins[f] = sandrel_raw::binned::can_bin(r, f);
  const std::uint64_t factor = choose_bin_factor(long_side, options.bin_target, bins);
  const std::array<float, 3> wb = fit.camera.wb_multipliers;
  auto developed = develop_stage(r, factor, wb);
  // Releases the mosaic before the colour stage, on the error path as well.
  r.samples = tovira_raw::RawSamples{};
  if (!developed) return std::unexpected(std::move(developed).error());
  report.develop = since(develop_start);
  // Set when the image came out smaller than the crop: 6000 pixels binned by 4 give 1500, and
  // full_res_long keeps 6000.
  if (std::max(developed->image.width, developed->image.height) < long_side) out.full_res_long = long_side;

  // Colour.
  const Clock::time_point colour_start = Clock::now();
  std::optional<camera_preview::LookTransform> look_transform;
  if (fit.look && fit.look->hue_sat) look_transform = camera_preview::prophoto_to_rec2020(*fit.look->hue_sat);
  const tovira_develop::dng::CameraColor camera_color = sandrel_raw::profile::camera_color_from_raw(r.color);
  // Places the shot's white between the profile's calibration illuminants; the profile tables are
  // then blended by the same weight.
  const double weight = tovira_develop::dng::illuminant_weight(camera_color, fit.white_xy[0], fit.white_xy[1]);
  const std::optional<sandrel_raw::profile::WorkingMaps> profile_look =
      sandrel_raw::profile::WorkingMaps::for_weight(r.color.profile_maps, weight);
  std::array<double, 9> m = fit.camera.matrix.m;
  if (fit.look) m = mat_mul(fit.look->matrix, m);
  // The baseline exposure is in stops: 0.5 gives a gain of about 1.41.
  const float gain = std::exp2(static_cast<float>(fit.camera.baseline_exposure));
  // Taken from the matrix with the look's already in it, the one the finish multiplies by, so that
  // rebuilt highlights leave that matrix neutral.
  const std::array<float, 3> k = neutral_factors(m);
  sandrel_raster::Rgb32f image = std::move(developed->image);
  // The rebuild compares camera values with the clipping point, so it has to run before the finish
  // overwrites them with Rec.2020.
  if (developed->clip_mask) {
    tovira_develop::sensor::highlight::reconstruct_masked(image, wb, 0.99f, k, *developed->clip_mask);
  } else {
    tovira_develop::sensor::highlight::reconstruct(image, wb, 0.99f, k);
  }
  developed->clip_mask.reset();
  FinishInputs finish;
  finish.wb = wb;
  for (std::size_t i = 0; i < 9; ++i) finish.matrix[i] = static_cast<float>(m[i]);
  finish.exposure_gain = gain;
  // finish borrows these two locals; both must outlive clip_white below, its last user.
  if (profile_look) finish.profile = &*profile_look;
  if (look_transform) finish.look = &*look_transform;
  // With profile tables present the look is still applied, pixel by pixel on the general road.
  const bool with_look = !profile_look && look_transform;
  const auto upright = static_cast<Orientation>(std::min<std::uint8_t>(r.orientation, 7));
  if (upright == Orientation::Normal) {
    if (with_look) {
      finish_rows_with_look(image, finish);
    } else {
      finish_rows(image, finish);
    }
    out.image = std::move(image);
  } else {
    // A photo that is turned upright is finished row by row as its turned copy is written.
    out.image = rawload::orient_then(image, upright, [&](float* row, std::size_t n) {
      finish_row(row, n, finish, with_look);
    });
    // Frees the unturned image now instead of at the end of the function.
    image = sandrel_raster::Rgb32f{};
  }
  out.clip_white = clip_white(wb, k, finish);
  report.colour = since(colour_start);

  // Assembly.
  if (own_matrix && !fit.camera.no_color_matrix && (!fit.look || r.format == RawFormat::Dng)) {
    auto profile = std::make_shared<DngProfile>();
    profile->color = r.color;
    profile->shot_x = fit.white_xy[0];
    profile->shot_y = fit.white_xy[1];
    out.dng_profile = std::move(profile);
  }
  if (const auto& map = r.color.profile_maps.gain_table_map) {
    RawRect gc = clamp_crop(r.crop, aw, ah);
    if (gc.width == 0 || gc.height == 0) gc = {0, 0, aw, ah};
    const double w = aw == 0 ? 1.0 : static_cast<double>(aw);
    const double h = ah == 0 ? 1.0 : static_cast<double>(ah);
    auto table = std::make_shared<sandrel_pipeline::optics::GainTableMap>();
    table->table = *map;
    // The crop as fractions of the active area: x = 100 and width 3800 in 4000 give offset 0.025
    // and scale 0.95.
    table->offset = {static_cast<double>(gc.x) / w, static_cast<double>(gc.y) / h};
    table->scale = {static_cast<double>(gc.width) / w, static_cast<double>(gc.height) / h};
    table->orientation = r.orientation;
    out.gain_table = std::move(table);
  }
  // A fitted look brings its own tone, so the profile's curve is read just when there is no look.
  if (fit.look) {
    out.camera_tone = fit.look->tone;
  } else if (const auto& curve = r.color.profile_maps.tone_curve) {
    out.camera_tone = profile_camera_tone(*curve);
  }
  // An unknown white is reported as 6500 K with no tint; otherwise the model's white goes before
  // the fit's.
  if (out.white_unknown) {
    out.temperature = 6500.0;
    out.tint = 0.0;
  } else {
    const sandrel_raw::WhiteXy w =
        white.model_white ? *white.model_white : sandrel_raw::WhiteXy{fit.white_xy[0], fit.white_xy[1]};
    const sandrel_color::CctTint cct = sandrel_color::xy_to_cct(w.x, w.y);
    out.temperature = std::round(cct.temperature);
    out.tint = std::round(cct.tint);
  }
  return out;
}

}  // namespace rawload::files
