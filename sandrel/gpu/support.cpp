/*
 * Supports a GPU render around its main kernels: it times stages, records compute passes, packs
 * kernel parameters and brings device planes back to the host. The device helpers add work to the
 * caller's batch in call order, so a second pass can read what the first one wrote, and results
 * come back through a readback on that same batch. The view helpers share host copies through
 * ViewEnv, filled on first use. The packing, counting and orientation code is plain host
 * arithmetic.
 */
#include "sandrel/gpu/support.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "base/saturate.h"
#include "sandrel/gpu/backend.h"
#include "sandrel/pipeline/masks/cost.h"
#include "sandrel/pipeline/visualize/detail.h"

namespace sandrel_gpu::ctx {

// Leaves start empty when profiling is off; profile_stage takes that empty value as its sign not
// to wait or print.
StageClock StageClock::for_render() {
  StageClock c;
  if (backend::profile_enabled()) c.start = std::chrono::steady_clock::now();
  return c;
}

// The shift by 20 divides by 1048576 and rounds down, so 3000000 bytes print as 2 MB.
std::string stage_line(std::string_view stage, double ms, std::uint64_t peak, std::uint64_t now) {
  return fmt::format("  gpu {}: {:.1f} ms (device buffers: peak {} MB, now {} MB)\n", stage, ms, peak >> 20,
                     now >> 20);
}

// Without a running clock the batch is submitted and the host goes on at once. Profiling instead
// waits for the device, so the measured time includes its work, and stages that could overlap are
// forced to run one after another.
void profile_stage(StageClock& clock, Batch& batch, std::string_view stage) {
  if (!clock.start) {
    batch.submit();
    return;
  }
  batch.submit_wait();
  const std::uint64_t now = counters().live_bytes.load();
  // Swapping in the current live bytes restarts the peak, so the next stage reports its own high
  // point and not one left from this stage.
  const std::uint64_t peak = counters().peak_bytes.exchange(now);
  const auto elapsed = std::chrono::steady_clock::now() - *clock.start;
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  const std::string line = stage_line(stage, ms, peak, now);
  std::fwrite(line.data(), 1, line.size(), stderr);
  // Restarted after the line is written, so the cost of printing is not charged to the next stage.
  clock.start = std::chrono::steady_clock::now();
}

// Opens the batch's encoder if none is active, since a clear may be the first thing recorded. The
// clear then takes its place in the recorded order, ahead of dispatches added later.
void clear(Batch& batch, const DeviceBuffer& buffer) {
  if (!batch.encoder) batch.encoder = batch.ctx->device.create_command_encoder();
  batch.encoder->clear_buffer(buffer.live(), 0, buffer.size());
}

}  // namespace sandrel_gpu::ctx

namespace sandrel_gpu::render {

namespace {

// Clamps instead of wrapping, so an oversized count becomes 4294967295 and not a misleading small
// number.
std::uint32_t u32(std::uint64_t v) { return base::saturate_cast<std::uint32_t>(v); }

// Rounds up in 64 bits before narrowing; b must not be 0. For example, 33 over 16 gives (33 + 15)
// / 16 = 3.
std::uint32_t ceil_div(std::uint64_t a, std::uint64_t b) { return u32((a + b - 1) / b); }

void dispatch(ctx::Batch& batch, std::string_view kernel, std::span<const std::uint32_t> words,
              std::initializer_list<const ctx::DeviceBuffer*> bindings, std::array<std::uint32_t, 3> grid) {
  batch.dispatch(kernel, words, std::span(bindings.begin(), bindings.size()), grid[0], grid[1], grid[2]);
}

}  // namespace

// The floor of 1 keeps an empty extent at one group: 33 by 0 gives {3, 1, 1}.
std::array<std::uint32_t, 3> tiles16(std::uint64_t x, std::uint64_t y) {
  return {std::max<std::uint32_t>(1, ceil_div(x, 16)), std::max<std::uint32_t>(1, ceil_div(y, 16)), 1};
}

// Folds a long run of groups into rows. For n = 10000000, g is 39063, x is 32768 and y rounds up
// to 2, so the grid holds 65536 groups. The grid may therefore exceed the need, and a kernel must
// ignore indices from n on.
std::array<std::uint32_t, 3> groups256(std::uint64_t n) {
  const std::uint64_t g = std::max<std::uint64_t>(1, (n + 255) / 256);
  const std::uint64_t x = std::min<std::uint64_t>(g, 32768);
  return {u32(x), u32((g + x - 1) / x), 1};
}

sandrel_raster::Histogram gpu_histogram(ctx::Batch& batch, const ctx::DeviceBuffer& packed,
                                        std::uint64_t image_width, std::uint64_t x0, std::uint64_t y0,
                                        std::uint64_t w, std::uint64_t h) {
  // Samples on a grid whose step grows with the area, to keep the count near a million or below. A
  // 6000 x 4000 region gives sqrt(24) = 4.9, so step 5 and 1200 x 800 samples.
  const double step_f = std::ceil(std::sqrt(static_cast<double>(w) * static_cast<double>(h) / 1'000'000.0));
  // An empty region yields a step of 0, which would break the divisions below, so the step is at
  // least 1.
  const std::uint64_t step = std::max<std::uint64_t>(1, base::saturate_cast<std::uint64_t>(step_f));
  const std::uint64_t nx = (w + step - 1) / step;
  const std::uint64_t ny = (h + step - 1) / step;
  // Four lists of 256 bins, for red, green, blue and luma, followed by the total at index 1024.
  // They are cleared first so that counting starts from zero.
  ctx::DeviceBuffer bins = batch.ctx->alloc(1025);
  ctx::clear(batch, bins);
  const std::array<std::uint32_t, 6> words{u32(image_width), static_cast<std::uint32_t>(x0),
                                           static_cast<std::uint32_t>(y0), u32(nx), u32(ny), u32(step)};
  dispatch(batch, "histogram", words, {&packed, &bins}, tiles16(nx, ny));
  const std::vector<std::uint32_t> v = batch.readback_u32(bins, 1025);
  sandrel_raster::Histogram out;
  auto fill = [&](std::array<std::uint32_t, 256>& list, std::size_t from) {
    // A short readback leaves this list as it was instead of reading past the end.
    if (v.size() >= from + 256) std::copy_n(v.begin() + static_cast<std::ptrdiff_t>(from), 256, list.begin());
  };
  fill(out.r, 0);
  fill(out.g, 256);
  fill(out.b, 512);
  fill(out.luma, 768);
  out.total = v.size() > 1024 ? v[1024] : 0;
  return out;
}

// Works as two one-dimensional passes, since the minimum of row minima is the minimum of the
// square, and likewise for the maximum. The fourth word picks the direction, 0 for rows into t and
// 1 for columns into u. The buffers are sized by n, so n must match w x h.
ctx::DeviceBuffer min_max(ctx::Batch& batch, const ctx::DeviceBuffer& src, std::uint64_t n, std::uint32_t w,
                          std::uint32_t h, std::uint32_t r, std::uint32_t is_max) {
  ctx::DeviceBuffer t = batch.ctx->alloc(n);
  const std::array<std::uint32_t, 5> rows{w, h, r, 0, is_max};
  dispatch(batch, "minmax", rows, {&src, &t}, tiles16(w, h));
  ctx::DeviceBuffer u = batch.ctx->alloc(n);
  const std::array<std::uint32_t, 5> columns{w, h, r, 1, is_max};
  dispatch(batch, "minmax", columns, {&t, &u}, tiles16(w, h));
  return u;
}

// Takes row medians and then the column medians of those. Unlike in min_max, the order of passes
// can change the result, because a median of medians is not the median of the square.
ctx::DeviceBuffer median_hv(ctx::Batch& batch, const ctx::DeviceBuffer& src, std::uint32_t w, std::uint32_t h,
                            std::uint32_t r) {
  const std::uint64_t n = std::uint64_t{w} * h;
  if (n == 0) return batch.copy(src, src.len());
  const std::array<std::uint32_t, 4> words{w, h, 1, std::min<std::uint32_t>(r, 24)};
  ctx::DeviceBuffer t = batch.ctx->alloc(n);
  // The group counts follow the direction of the pass: 64 x 16 pixels a group along rows here, 16
  // x 64 along columns below. They must match the workgroup sizes of the kernels.
  dispatch(batch, "median_h", words, {&src, &t},
           {std::max<std::uint32_t>(1, ceil_div(w, 64)), std::max<std::uint32_t>(1, ceil_div(h, 16)), 1});
  ctx::DeviceBuffer u = batch.ctx->alloc(n);
  dispatch(batch, "median_v", words, {&t, &u},
           {std::max<std::uint32_t>(1, ceil_div(w, 16)), std::max<std::uint32_t>(1, ceil_div(h, 64)), 1});
  return u;
}

// Words 0 to 3 are integers and words 4 to 9 float bits, the same order as the first ten words of
// pack_sample_warp.
std::array<std::uint32_t, 10> sample_affine_words(std::uint32_t bw, std::uint32_t bh, std::uint32_t w,
                                                  std::uint32_t h, const std::array<double, 6>& affine) {
  std::array<std::uint32_t, 10> words{bw, bh, w, h};
  for (std::size_t k = 0; k < 6; ++k) words[4 + k] = std::bit_cast<std::uint32_t>(static_cast<float>(affine[k]));
  return words;
}

ctx::SharedBuffer pack_sample_affine(ctx::Batch& batch, const ctx::SharedBuffer& src, std::uint32_t bw,
                                     std::uint32_t bh, std::uint32_t w, std::uint32_t h,
                                     const std::array<double, 6>& affine) {
  // Three floats a pixel; the saturating product keeps a huge size from wrapping into a small
  // allocation.
  ctx::DeviceBuffer dst = batch.ctx->alloc(base::sat_mul(std::uint64_t{w} * h, 3));
  const auto words = sample_affine_words(bw, bh, w, h, affine);
  dispatch(batch, "sample_affine", words, {src.get(), &dst, nullptr}, tiles16(w, h));
  // Gives the batch its own share of the source, so the buffer stays alive even if the caller
  // drops its reference before the work is done.
  batch.keep.push_back(src);
  return std::make_shared<ctx::DeviceBuffer>(std::move(dst));
}

std::vector<float> pack_stroke_points(std::span<const sandrel_pipeline::masks::PreparedStroke> strokes,
                                      bool keep_erase) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<float> out;
  out.reserve(12 * strokes.size());
  // Offsets count floats from the start of the buffer, past all the headers. Two strokes with 3
  // and 5 dabs get offsets 24 and 24 + 6 = 30, and the buffer ends at 40.
  std::uint64_t offset = 12 * strokes.size();
  for (const auto& s : strokes) {
    // Starts as an inverted box, so the first real dab sets all four sides. A stroke without dabs
    // keeps it inverted, and such a box contains no point.
    double x0 = kInf, y0 = kInf, x1 = -kInf, y1 = -kInf;
    for (const auto& p : s.dabs) {
      // Comparisons written so that a NaN coordinate changes nothing.
      if (p.x < x0) x0 = p.x;
      if (p.y < y0) y0 = p.y;
      if (p.x > x1) x1 = p.x;
      if (p.y > y1) y1 = p.y;
    }
    const double r = s.radius;
    // The field order is a contract with the reader of the buffer. The box is widened by the
    // radius to cover whole dabs and not just their centres, and the erase word is forced to 0
    // when keep_erase is off.
    const float record[12] = {static_cast<float>(offset),
                              static_cast<float>(s.dabs.size()),
                              static_cast<float>(r),
                              static_cast<float>(s.hard),
                              s.flow,
                              s.density,
                              keep_erase && s.erase ? 1.0f : 0.0f,
                              static_cast<float>(x0 - r),
                              static_cast<float>(y0 - r),
                              static_cast<float>(x1 + r),
                              static_cast<float>(y1 + r),
                              s.auto_mask ? 1.0f : 0.0f};
    out.insert(out.end(), std::begin(record), std::end(record));
    offset += 2 * s.dabs.size();
  }
  // Must visit strokes and dabs in the same order as the header loop, or the recorded offsets
  // point at the wrong dabs.
  for (const auto& s : strokes) {
    for (const auto& p : s.dabs) {
      out.push_back(static_cast<float>(p.x));
      out.push_back(static_cast<float>(p.y));
    }
  }
  return out;
}

std::uint64_t count_unwritten(std::span<const std::uint8_t> packed, std::uint64_t n) {
  // Ignores pixels beyond the bytes actually given, so a short readback is never overrun; those
  // pixels are not counted.
  n = std::min<std::uint64_t>(n, packed.size() / 4);
  std::uint64_t count = 0;
  for (std::uint64_t start = 0; start < n; start += 4096) {
    const std::uint64_t end = std::min<std::uint64_t>(start + 4096, n);
    std::uint8_t all = 255;
    // ANDs the alpha bytes of a block of 4096 pixels. The result stays 255 just when all of them
    // are 255, so a finished block is skipped and the exact count runs on the others.
    for (std::uint64_t i = start; i < end; ++i) all &= packed[4 * i + 3];
    if (all == 255) continue;
    for (std::uint64_t i = start; i < end; ++i) count += packed[4 * i + 3] != 255 ? 1 : 0;
  }
  return count;
}

// The pointers refer into settings.masks, so the settings must outlive the result and their mask
// list must not change meanwhile.
std::vector<const sandrel_develop::Mask*> enabled_masks(const sandrel_develop::DevelopSettings& settings,
                                                        double aspect) {
  std::vector<const sandrel_develop::Mask*> out;
  const std::vector<bool> drawn = sandrel_pipeline::masks::masks_within_bound(settings.masks, aspect);
  for (std::size_t i = 0; i < settings.masks.size(); ++i) {
    if (drawn[i]) out.push_back(&settings.masks[i]);
  }
  return out;
}

std::vector<Plane32f> read_planes(const sandrel_develop::DevelopSettings& settings, double aspect, ctx::Batch& batch,
                                  const ctx::DeviceBuffer& masks, std::uint64_t plane_len, std::uint64_t w,
                                  std::uint64_t h) {
  // Recomputes the selection to learn the plane count. The settings and aspect must be those used
  // to fill the buffer, or planes and masks no longer line up.
  const std::uint64_t n = enabled_masks(settings, aspect).size();
  if (n == 0) return {};
  const std::vector<float> values = batch.readback(masks, base::sat_mul(n, plane_len));
  std::vector<Plane32f> out;
  for (std::uint64_t k = 0; k < n; ++k) {
    Plane32f p;
    p.width = w;
    p.height = h;
    // Both ends are clamped to the values that arrived. With plane_len 100 and 150 values, plane 1
    // gets 50 of them and the resize below fills the rest with zeros.
    const std::uint64_t from = std::min<std::uint64_t>(k * plane_len, values.size());
    const std::uint64_t to = std::min<std::uint64_t>(from + plane_len, values.size());
    p.data.assign(values.begin() + static_cast<std::ptrdiff_t>(from), values.begin() + static_cast<std::ptrdiff_t>(to));
    p.data.resize(plane_len, 0.0f);
    out.push_back(std::move(p));
  }
  return out;
}

namespace {

// The first call reads the plane back and stores it in env.copies; later calls return that copy,
// even if the device buffer has changed since. A null buffer gives a plane of zeros, which is
// stored too. The reference is valid as long as env.copies keeps the plane.
const Plane32f& host_log_l(ViewEnv& env) {
  if (!env.copies.log_l) {
    Plane32f p;
    p.width = env.width;
    p.height = env.height;
    const std::uint64_t n = env.width * env.height;
    if (env.log_l != nullptr) p.data = env.batch.readback(*env.log_l, n);
    p.data.resize(n, 0.0f);
    env.copies.log_l = std::make_shared<const Plane32f>(std::move(p));
  }
  return *env.copies.log_l;
}

// Caches in the same way as host_log_l, after flattening the pixels into interleaved floats, three
// a pixel.
const sandrel_raster::Rgb32f& host_image(ViewEnv& env) {
  if (!env.copies.image) {
    sandrel_raster::Rgb32f img;
    img.width = env.width;
    img.height = env.height;
    const std::uint64_t n = env.width * env.height;
    if (env.image != nullptr) {
      const ctx::RgbImage back = env.batch.readback_rgb(*env.image, env.width, env.height);
      img.data.reserve(3 * n);
      for (const auto& px : back.pixels) img.data.insert(img.data.end(), px.begin(), px.end());
    }
    img.data.resize(3 * n, 0.0f);
    env.copies.image = std::make_shared<const sandrel_raster::Rgb32f>(std::move(img));
  }
  return *env.copies.image;
}

}  // namespace

// A device plane is read back and its buffer released. A mask is evaluated on the CPU instead,
// from the shared host copies. Without a mask or frame the plane has its size set but holds no
// samples.
Plane32f overlay_masks(OverlaySource source, ViewEnv& env) {
  if (auto* plane = std::get_if<ctx::DeviceBuffer>(&source)) {
    Plane32f p;
    p.width = env.width;
    p.height = env.height;
    p.data = env.batch.readback(*plane, env.width * env.height);
    p.data.resize(env.width * env.height, 0.0f);
    *plane = ctx::DeviceBuffer{};
    return p;
  }
  const sandrel_develop::Mask* mask = std::get<const sandrel_develop::Mask*>(source);
  const auto& image = host_image(env);
  const auto& log_l = host_log_l(env);
  if (mask == nullptr || env.frame == nullptr) return Plane32f{{}, env.width, env.height};
  // The exposure passes through float, so the evaluator sees it in single precision.
  const sandrel_pipeline::masks::EvalInput in{*env.frame, env.width, env.height, image, log_l,
                                              static_cast<double>(static_cast<float>(env.settings.light.exposure)),
                                              env.seg};
  return sandrel_pipeline::masks::render_planes(*mask, in);
}

// A plane already supplied wins over the view mode. Otherwise the base buffer is picked by process
// version and read back; if there is none, detail_plane receives a null base.
std::optional<Plane32f> detail_view_on_cpu(std::optional<Plane32f> mask_plane, ViewEnv& env,
                                           const DetailEnv& detail) {
  if (mask_plane) return mask_plane;
  if (detail.view_mode != 9 && detail.view_mode != 10) return std::nullopt;
  const Plane32f& log_l = host_log_l(env);
  const ctx::DeviceBuffer* base = env.settings.process < 3 ? detail.base_old : detail.base_new;
  std::optional<Plane32f> base_plane;
  if (base != nullptr) {
    Plane32f p;
    p.width = env.width;
    p.height = env.height;
    p.data = env.batch.readback(*base, env.width * env.height);
    p.data.resize(env.width * env.height, 0.0f);
    base_plane = std::move(p);
  }
  return sandrel_pipeline::visualize::detail_plane(detail.view_mode, env.settings, log_l,
                                                   base_plane ? &*base_plane : nullptr, detail.scale,
                                                   static_cast<double>(detail.source_long));
}

// For w = 4 this maps x to 3 - x, so output 0 takes input 3.
OrientMap mirror_map(std::int64_t w, std::int64_t) {
  return {-1, 0, static_cast<std::int32_t>(w - 1), 0, 1, 0};
}

// Reverses both axes: in a 4 x 3 image, output (0, 0) takes input (3, 2).
OrientMap half_turn_map(std::int64_t w, std::int64_t h) {
  return {-1, 0, static_cast<std::int32_t>(w - 1), 0, -1, static_cast<std::int32_t>(h - 1)};
}

// Output (x, y) takes input (y, h - 1 - x). With h = 3, output (0, 0) takes (0, 2), so the bottom
// left corner moves to the top left.
OrientMap quarter_turn_map(std::int64_t, std::int64_t h) {
  return {0, 1, 0, -1, 0, static_cast<std::int32_t>(h - 1)};
}

// Builds the map by composing up to three basic steps; codes outside 1 to 7 leave the identity.
// For code 6 on 4 x 3, mirror gives {-1, 0, 3, 0, 1, 0}, and the quarter turn makes it {0, -1, 3,
// -1, 0, 2}, so output (0, 0) takes input (3, 2).
OrientMap orientation_map(std::uint8_t code, std::int64_t w, std::int64_t h) {
  enum Step : std::uint8_t { Mirror, Half, Quarter };
  std::vector<Step> steps;
  switch (code) {
    case 1: steps = {Mirror}; break;
    case 2: steps = {Half}; break;
    case 3: steps = {Mirror, Half}; break;
    case 4: steps = {Mirror, Half, Quarter}; break;
    case 5: steps = {Quarter}; break;
    case 6: steps = {Mirror, Quarter}; break;
    case 7: steps = {Half, Quarter}; break;
    default: break;
  }
  // acc maps the final output to the source; each later step is multiplied on the right.
  std::array<std::int64_t, 6> acc{1, 0, 0, 0, 1, 0};
  std::int64_t cw = w, ch = h;
  for (Step s : steps) {
    const OrientMap p = s == Mirror ? mirror_map(cw, ch) : s == Half ? half_turn_map(cw, ch) : quarter_turn_map(cw, ch);
    // Copied first because the new entries need the old ones, which would otherwise be overwritten
    // midway.
    const std::array<std::int64_t, 6> a = acc;
    acc = {a[0] * p[0] + a[1] * p[3], a[0] * p[1] + a[1] * p[4], a[0] * p[2] + a[1] * p[5] + a[2],
           a[3] * p[0] + a[4] * p[3], a[3] * p[1] + a[4] * p[4], a[3] * p[2] + a[4] * p[5] + a[5]};
    // A quarter turn swaps the sides, so a step after it must be built from the turned size.
    if (s == Quarter) std::swap(cw, ch);
  }
  OrientMap out{};
  for (std::size_t i = 0; i < 6; ++i) out[i] = static_cast<std::int32_t>(acc[i]);
  return out;
}

}  // namespace sandrel_gpu::render
