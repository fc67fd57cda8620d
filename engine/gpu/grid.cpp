#include "engine/gpu/grid.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

#include <fmt/core.h>

#include "base/env.h"
#include "base/memory.h"
#include "engine/gpu/times.h"
#include "engine/pipeline/pipeline.h"
#include "engine/process.h"

namespace engine::gpu {
namespace pg = platform_gpu;
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMinBand = 32;
constexpr std::uint32_t kSafeBandCap = 256;
constexpr std::size_t kRowOffsetIndex = kGridCoefficients + 70;

std::uint64_t ns_since(Clock::time_point t0) {
  const auto d = Clock::now() - t0;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

std::uint64_t ms_since(Clock::time_point t0) { return ns_since(t0) / 1'000'000; }

std::atomic<std::uint64_t> g_fault_count{0};

// The export tests' simulated GPU failure: with a fatal-after value n, the first n develops at
// qualifying safe levels succeed and every later one fails.
std::optional<std::string> injected_fault() {
  const auto fatal = base::env::get("DRAVIK_TEST_GPU_FATAL_AFTER");
  if (!fatal) return std::nullopt;
  const auto after = base::env::whole_number(*fatal);
  if (!after) return std::nullopt;
  std::uint64_t levels = 1;
  if (const auto v = base::env::get("DRAVIK_TEST_FAULT_LEVELS")) {
    if (const auto n = base::env::whole_number(*v); n && *n <= 255) levels = *n;
  }
  if (static_cast<std::uint64_t>(process::safe_level()) >= levels) return std::nullopt;
  const std::uint64_t count = g_fault_count.fetch_add(1);
  if (count < *after) return std::nullopt;
  return fmt::format("{}falha simulada (DRAVIK_TEST_GPU_FATAL_AFTER)", kFailurePrefix);
}

std::uint32_t groups(std::uint32_t n) { return (n + 15) / 16; }

GridResources make_resources(const GpuEngine& engine, std::uint32_t width, std::uint32_t height,
                             std::uint32_t delta_w, std::uint32_t delta_h, std::size_t grid_len,
                             std::uint32_t luma_w, std::uint32_t luma_h, std::uint32_t pitch) {
  using TU = pg::TextureUsage;
  const pg::Device& dev = engine.device;
  GridResources r;
  r.width = width;
  r.height = height;
  r.delta_width = delta_w;
  r.delta_height = delta_h;
  r.grid_length = grid_len;
  r.luma_width = luma_w;
  r.luma_height = luma_h;
  r.row_pitch = pitch;
  r.photo = texture_2d(dev, "dravik-photo", width, height, pg::TextureFormat::Rgba8Unorm,
                         TU::CopyDst | TU::TextureBinding);
  // Every band's slice writes its rows whole before the last band's copy reads them.
  r.output = texture_2d(dev, "dravik-out", width, height, pg::TextureFormat::Rgba8Unorm,
                        TU::CopySrc | TU::StorageBinding, true);
  r.delta = texture_2d(dev, "dravik-delta", delta_w, delta_h, pg::TextureFormat::Rgba8Unorm,
                         TU::CopyDst | TU::TextureBinding);
  // A delivery-size luma (at least 2 x 2) is written whole by k_ydown in every photo's first band
  // before any grid band reads it; the 1 x 1 stand-in without delivery detail is never written.
  r.luma = texture_2d(dev, "dravik-luma", luma_w, luma_h, pg::TextureFormat::Rgba16Float,
                        TU::TextureBinding | TU::StorageBinding, luma_w >= 2 && luma_h >= 2);
  r.photo_view = r.photo.create_view();
  r.output_view = r.output.create_view();
  r.delta_view = r.delta.create_view();
  r.luma_view = r.luma.create_view();
  r.grid = dev.create_buffer({"dravik-grid", static_cast<std::uint64_t>(grid_len) * 4,
                              pg::BufferUsage::Storage | pg::BufferUsage::Uniform |
                                  pg::BufferUsage::CopyDst,
                              false});

  const pg::ComputePipeline& ydown = engine.pipelines[kYdown];
  r.ydown_group =
      dev.create_bind_group({"dravik-ydown",
                             ydown.get_bind_group_layout(0),
                             {{1, r.photo_view}, {2, r.luma_view}, {4, engine.sampler}}});
  r.strips = make_grid_strips(engine, width, r.photo_view, r.grid, engine.pass->columns);
  engine.pass->columns = r.strips.columns;
  const std::vector<pg::BindGroupEntry> entries = {
      {1, r.photo_view}, {3, r.output_view}, {4, engine.sampler},
      {5, r.delta_view}, {6, r.luma_view},   {7, pg::BufferBinding{r.grid, 0, pg::kWholeSize}}};
  r.grid_group =
      strip_slice_group(engine, engine.pipelines[kGrid], r.strips, "dravik-grid-day", entries);
  r.night_group = strip_slice_group(engine, engine.pipelines[kGridNight], r.strips,
                                    "dravik-grid-night", entries);
  return r;
}

std::span<const std::byte> as_bytes_of(std::span<const std::uint8_t> s) { return std::as_bytes(s); }

// A free read buffer of at least `size` bytes, marked busy; the caller holds the pass lock. The
// smallest free one that holds the output serves, however much larger (a batch's photos of
// several sizes then keep the pages of its largest instead of taking fresh ones); every other
// free one goes (before a new one is made, so that their memory can serve it): what stays is the
// one chosen and those whose rows are still being packed.
std::shared_ptr<ReadSlot> read_slot(GpuEngine& engine, std::uint64_t size) {
  std::vector<std::shared_ptr<ReadSlot>>& reads = engine.pass->reads;
  std::shared_ptr<ReadSlot> chosen;
  for (const auto& slot : reads) {
    if (slot->size >= size && (!chosen || slot->size < chosen->size) &&
        !slot->busy.load(std::memory_order_acquire)) {
      chosen = slot;
    }
  }
  std::erase_if(reads, [&](const std::shared_ptr<ReadSlot>& slot) {
    if (slot == chosen || slot->busy.load(std::memory_order_acquire)) return false;
    slot->buffer.destroy();
    return true;
  });
  if (!chosen) {
    chosen = std::make_shared<ReadSlot>();
    chosen->buffer = engine.device.create_buffer(
        {"dravik-read", size, pg::BufferUsage::MapRead | pg::BufferUsage::CopyDst, false});
    chosen->size = size;
    reads.push_back(chosen);
  }
  chosen->busy.store(true, std::memory_order_relaxed);
  return chosen;
}

std::mutex g_stage_hook_lock;
std::function<void(bool)> g_stage_hook;

void stage_hook(bool making) {
  std::function<void(bool)> hook;
  {
    const std::lock_guard lock(g_stage_hook_lock);
    hook = g_stage_hook;
  }
  if (hook) hook(making);
}

// A pipeline made ahead that the device refused: not kept, so that the develop makes it again.
struct RefusedAhead {};

// The grid pipeline of a photo's stages: the engine's own for the defaults, else the one made
// when the engine first met them (made here if none was yet; a second caller waits for the
// first's). Needs no engine lock. `ahead`: made before any develop asked for it, inside error
// scopes of its own; a refusal is logged and leaves the set unmade (throws RefusedAhead).
const pg::ComputePipeline& stage_pipeline(GpuEngine& engine, const GridStages& stages,
                                          bool ahead = false) {
  const Kernel kernel = stages.night ? kGridNight : kGrid;
  if (stage_constants(stages).empty()) return engine.pipelines[kernel];
  StagePipeline* entry = nullptr;
  {
    const std::lock_guard lock(engine.pass->pipelines_lock);
    auto& slot = engine.pass->pipelines[stages_key(stages)];
    if (!slot) slot = std::make_unique<StagePipeline>();
    entry = slot.get();
  }
  stage_hook(false);
  std::call_once(entry->made, [&] {
    stage_hook(true);
    process::log_line(fmt::format("GPU: programa da faixa para {}", stages_text(stages)));
    const auto t0 = Clock::now();
    if (ahead) {
      engine.device.push_error_scope(pg::ErrorKind::Internal);
      engine.device.push_error_scope(pg::ErrorKind::OutOfMemory);
      engine.device.push_error_scope(pg::ErrorKind::Validation);
    }
    pg::ComputePipeline made =
        make_pipeline(engine.device, engine.module, kEntryPoints[kernel], stage_constants(stages));
    if (ahead) {
      std::optional<pg::Error> refused;
      for (int i = 0; i < 3; ++i) {
        auto error = engine.device.pop_error_scope();
        if (error && !refused) refused = std::move(error);
      }
      if (refused) {
        process::log_line(fmt::format("GPU: programa da faixa para {} recusado antes do lote: {}",
                                      stages_text(stages), pg::error_text(*refused)));
        throw RefusedAhead{};
      }
    }
    entry->pipeline = std::move(made);
    times().pipeline_ns.fetch_add(ns_since(t0), std::memory_order_relaxed);
    times().pipelines_made.fetch_add(1, std::memory_order_relaxed);
  });
  return entry->pipeline;
}

}  // namespace

GridStages grid_stages(const GridInputs& in, bool delivery_detail) {
  const auto& l = in.look;
  GridStages s;
  s.night = l[10] > 0.0f || l[11] > 0.0f;
  s.calibration = in.calibration.size() == kCalibrationValues;
  s.detail = in.fine != 0.0f || in.local != 0.0f;
  s.delivery_luma = s.detail && delivery_detail;
  // The same comparisons the kernel made of the look values (blend aside, which always counts).
  s.look_neutral = l[1] == 0.0f && l[4] == 0.0f && l[5] == 0.0f && l[6] == 0.0f &&
                   l[7] == 0.0f && l[8] == 0.0f && l[9] == 0.0f && l[2] == 1.0f && l[3] == 1.0f;
  s.night_colour = s.night && l[11] > 0.0f;
  s.guide = in.guide_radius > 0;
  s.delta = (in.delta && in.delta->gain != 0.0f) || s.detail;
  return s;
}

std::uint32_t stages_key(const GridStages& s) {
  return static_cast<std::uint32_t>(s.night) | static_cast<std::uint32_t>(s.calibration) << 1 |
         static_cast<std::uint32_t>(s.detail) << 2 |
         static_cast<std::uint32_t>(s.delivery_luma) << 3 |
         static_cast<std::uint32_t>(s.look_neutral) << 4 |
         static_cast<std::uint32_t>(s.night_colour) << 5 |
         static_cast<std::uint32_t>(s.guide) << 6 | static_cast<std::uint32_t>(s.delta) << 7;
}

std::vector<std::pair<std::string, double>> stage_constants(const GridStages& s) {
  const GridStages d;
  std::vector<std::pair<std::string, double>> out;
  const auto put = [&](const char* name, bool value, bool fallback) {
    if (value != fallback) out.emplace_back(name, value ? 1.0 : 0.0);
  };
  put("STAGE_CALIBRATION", s.calibration, d.calibration);
  put("STAGE_DETAIL", s.detail, d.detail);
  put("STAGE_DELIVERY_LUMA", s.delivery_luma, d.delivery_luma);
  put("STAGE_LOOK_NEUTRAL", s.look_neutral, d.look_neutral);
  put("STAGE_GUIDE", s.guide, d.guide);
  put("STAGE_DELTA", s.delta, d.delta);
  // k_grid does not use the night colour switch.
  if (s.night) put("STAGE_NIGHT_COLOUR", s.night_colour, d.night_colour);
  return out;
}

std::string stages_text(const GridStages& s) {
  std::string t = s.night ? "noite" : "dia";
  if (s.guide) t += ", guia";
  if (s.delta && !s.detail) t += ", delta";
  if (s.calibration) t += ", calibração";
  if (s.detail) t += s.delivery_luma ? ", detalhe no tamanho de entrega" : ", detalhe";
  if (!s.look_neutral) t += ", visual";
  if (s.night_colour) t += ", ruído de cor";
  return t;
}

// ---------------------------------------------------------------------------------------------

namespace {

// The strips of a photo `width` columns wide (at least one).
std::uint32_t strip_count(std::uint32_t width) {
  return std::max<std::uint32_t>((width + kGridStrip - 1) / kGridStrip, 1);
}

}  // namespace

std::uint64_t columns_size(std::uint32_t width) {
  // 16 grid rows of 24 sets of four coefficients a column, strip after strip.
  return std::uint64_t{strip_count(width)} * kGridStrip * 16 * 24 * 16;
}

std::vector<std::size_t> grid_block_sizes(const GpuEngine& engine, std::uint32_t width,
                                          std::uint32_t height) {
  if (!engine.device.imports_large_blocks()) return {};
  const std::unique_lock lock(engine.pass->lock, std::try_to_lock);
  if (!lock.owns_lock()) return {};
  const std::uint64_t photo = std::uint64_t{width} * height * 4;
  const std::optional<GridResources>& kept = engine.pass->kept;
  std::vector<std::size_t> sizes;
  if (!kept || std::uint64_t{kept->width} * kept->height * 4 < photo) {
    sizes = {photo, photo};  // the photo's texture and the output's
  }
  const std::uint64_t columns = columns_size(width);
  if (!engine.pass->columns || engine.pass->columns.size() < columns) sizes.push_back(columns);
  return sizes;
}

GridStrips make_grid_strips(const GpuEngine& engine, std::uint32_t width,
                            const pg::TextureView& photo, const pg::Buffer& grid,
                            const pg::Buffer& columns) {
  const pg::Device& dev = engine.device;
  GridStrips s;
  s.width = width;
  s.grid = grid;
  s.count = strip_count(width);
  const std::uint64_t bytes = columns_size(width);
  s.columns = columns && columns.size() >= bytes
                  ? columns
                  : dev.create_buffer({"dravik-grid-columns", bytes, pg::BufferUsage::Storage,
                                       false});
  s.column_group = dev.create_bind_group({"dravik-grid-columns",
                                          engine.pipelines[kGridColumns].get_bind_group_layout(0),
                                          {{1, photo},
                                           {7, pg::BufferBinding{grid, 0, pg::kWholeSize}},
                                           {10, pg::BufferBinding{s.columns, 0, pg::kWholeSize}}}});
  return s;
}

pg::BindGroup strip_slice_group(const GpuEngine& engine, const pg::ComputePipeline& slice,
                                const GridStrips& strips, const std::string& label,
                                const std::vector<pg::BindGroupEntry>& entries) {
  std::vector<pg::BindGroupEntry> e = entries;
  e.push_back({9, pg::BufferBinding{strips.columns, 0, pg::kWholeSize}});
  e.push_back({13, pg::BufferBinding{strips.grid, kGridCoefficients * 4, kGridTailUniform * 4}});
  return engine.device.create_bind_group({label, slice.get_bind_group_layout(0), e});
}

void record_strips(pg::CommandEncoder& enc, const GpuEngine& engine, const GridStrips& strips,
                   const pg::ComputePipeline& slice, const pg::BindGroup& group,
                   std::uint32_t first_row, std::uint32_t rows) {
  // A narrower photo than a strip needs no more columns than its own.
  const std::uint32_t columns = groups(std::min(kGridStrip, strips.width));
  if (first_row == 0) {
    pg::ComputePassEncoder pass = enc.begin_compute_pass("k_grid_columns");
    pass.set_pipeline(engine.pipelines[kGridColumns]);
    pass.set_bind_group(0, strips.column_group);
    pass.dispatch_workgroups(columns, groups(16 * 24), strips.count);
    pass.end();
  }
  pg::ComputePassEncoder pass = enc.begin_compute_pass("k_grid");
  pass.set_pipeline(slice);
  pass.set_bind_group(0, group);
  pass.dispatch_workgroups(columns, groups(rows), strips.count);
  pass.end();
}

bool delivery_detail_on(const GridInputs& in) {
  const DeliveryPlan& d = in.delivery;
  if (!d.reduced || in.fine == 0.0f || pipeline::v2_detail()) return false;
  if (d.width < 2 || d.height < 2) return false;
  const double longer_delivery = std::max(d.width, d.height);
  const double longer_photo = std::max(in.width, in.height);
  return 1.25 * longer_delivery <= longer_photo;
}

std::vector<float> grid_buffer(const GridInputs& in, bool delivery_detail) {
  // The shader reads the buffer four values at a time: the four coefficients of one output
  // channel (k = 4r .. 4r + 3) of a grid node sit together, node by node in the model's order.
  // (A grid of any other length, which the develop refuses, is kept as it is.)
  std::vector<float> g(in.coefficients.begin(), in.coefficients.end());
  if (in.coefficients.size() == kGridCoefficients) {
    constexpr std::size_t kNodes = kGridCoefficients / 12;  // 8 bins x 16 x 16 cells
    for (std::size_t k = 0; k < 12; ++k) {
      for (std::size_t node = 0; node < kNodes; ++node) {
        g[((k / 4) * kNodes + node) * 4 + k % 4] = in.coefficients[k * kNodes + node];
      }
    }
  }
  g.reserve(g.size() + kGridTail);
  const bool calibrated = in.calibration.size() == kCalibrationValues;
  g.push_back(static_cast<float>(in.guide_radius));
  g.push_back(in.delta ? in.delta->gain : 0.0f);
  g.push_back(in.fine);
  g.push_back(in.local);
  g.push_back(calibrated ? 1.0f : 0.0f);
  for (std::size_t i = 0; i < kCalibrationValues; ++i) {
    g.push_back(calibrated ? in.calibration[i] : 0.0f);
  }
  g.insert(g.end(), in.look.begin(), in.look.end());
  g.push_back(0.0f);  // first row of the band
  g.push_back(delivery_detail ? 1.0f : 0.0f);
  // The calibration's tables once more, each value beside the one a pixel mixes it with (the
  // shader then reads one vector a table): knot i with knot i + 1, and hue sector j's rotation
  // and gain with the next sector's (sector 0 after the last).
  constexpr std::size_t kKnots = 21, kSectors = 16;
  const auto cal = [&](std::size_t i) { return calibrated ? in.calibration[i] : 0.0f; };
  for (std::size_t i = 0; i + 1 < kKnots; ++i) {
    g.insert(g.end(), {cal(i), cal(i + 1), 0.0f, 0.0f});
  }
  for (std::size_t j = 0; j < kSectors; ++j) {
    const std::size_t next = (j + 1) % kSectors;
    g.insert(g.end(), {cal(kKnots + 2 * j), cal(kKnots + 2 * j + 1), cal(kKnots + 2 * next),
                       cal(kKnots + 2 * next + 1)});
  }
  return g;
}

BandStart start_band(std::uint32_t photo_height, std::uint32_t remembered, int safe_level,
                     bool is_software, bool is_weak, bool night) {
  BandStart s;
  std::uint32_t largest =
      safe_level == 0 ? photo_height : std::clamp(photo_height, kMinBand, kSafeBandCap);
  s.largest = std::max(largest, kMinBand);
  std::uint32_t band = remembered;
  if (band == 0) {
    if (safe_level > 0 || is_software) {
      band = 128;
    } else if (is_weak) {
      band = 256;
    } else {
      band = night ? 512 : 1024;
    }
    s.announced = std::min(band, photo_height);
  }
  s.band = std::clamp(band, kMinBand, s.largest);
  return s;
}

std::uint32_t adapt_band(std::uint32_t band, std::uint32_t largest, std::uint64_t ms) {
  if (ms >= 351 && band > kMinBand) return std::max(band / 2, kMinBand);
  if (ms <= 116) return std::min(band * 2, std::max(largest, kMinBand));
  return band;
}

std::expected<std::uint32_t, std::string> run_bands(std::uint32_t photo_height,
                                                    const BandStart& start,
                                                    const BandRunner& run_band) {
  std::uint32_t band = start.band;
  std::uint32_t row = 0;
  bool first = true;
  while (row < photo_height) {
    const std::uint32_t left = photo_height - row;
    const std::uint32_t rows = std::min(left, band);
    const bool last = rows == left;
    auto ms = run_band(row, rows, first, last);
    if (!ms) return std::unexpected(std::move(ms.error()));
    if (left >= band) band = adapt_band(band, start.largest, *ms);
    row += rows;
    first = false;
  }
  return band;
}

// ---------------------------------------------------------------------------------------------

GridOutput::GridOutput(MappedRead mapped, std::shared_ptr<ReadSlot> slot, std::uint32_t width,
                       std::uint32_t height, std::uint32_t row_pitch)
    : mapped_(std::move(mapped)),
      slot_(std::move(slot)),
      width_(width),
      height_(height),
      row_pitch_(row_pitch) {}

GridOutput::GridOutput(HostLanding landed, std::uint32_t width, std::uint32_t height,
                       std::uint32_t row_pitch)
    : landed_(std::move(landed)), width_(width), height_(height), row_pitch_(row_pitch) {}

GridOutput::GridOutput(GridOutput&& other) noexcept
    : mapped_(std::move(other.mapped_)),
      slot_(std::move(other.slot_)),
      landed_(std::move(other.landed_)),
      width_(other.width_),
      height_(other.height_),
      row_pitch_(other.row_pitch_) {
  other.slot_.reset();
  other.landed_.reset();
}

GridOutput::~GridOutput() { release(); }

void GridOutput::release() {
  landed_.reset();
  if (!slot_) return;
  if (!mapped_.bytes.empty()) mapped_.buffer.unmap();
  mapped_ = {};
  // The buffer is unmapped before it counts as free.
  slot_->busy.store(false, std::memory_order_release);
  slot_.reset();
}

std::vector<std::uint8_t> GridOutput::take() && {
  const auto t0 = Clock::now();
  std::vector<std::uint8_t> out =
      landed_ ? take_landed(std::move(*landed_), width_, height_, row_pitch_)
              : pack_rows(mapped_, width_, height_, row_pitch_);
  release();
  times().readback_ns.fetch_add(ns_since(t0), std::memory_order_relaxed);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> run_passes_checked(GpuEngine& engine,
                                                                         const GridInputs& in) {
  auto output = run_grid_develop(engine, in);
  if (!output) return std::unexpected(std::move(output.error()));
  return std::move(*output).take();
}

void prepare_grid_pipeline(GpuEngine& engine, const GridInputs& in) {
  (void)stage_pipeline(engine, grid_stages(in, delivery_detail_on(in)));
}

void prepare_stage_pipelines(GpuEngine& engine, std::span<const GridStages> sets) {
  for (const GridStages& stages : sets) {
    try {
      (void)stage_pipeline(engine, stages, true);
    } catch (const RefusedAhead&) {
    }
  }
}

void on_stage_pipeline_for_tests(std::function<void(bool making)> hook) {
  const std::lock_guard lock(g_stage_hook_lock);
  g_stage_hook = std::move(hook);
}

StagedPhoto stage_photo(const GpuEngine& engine, std::vector<std::uint8_t>&& photo,
                        std::uint32_t width, std::uint32_t height) {
  if (!engine.device.imports_host_memory())
    return stage_photo(engine, std::span(photo), width, height);
  StagedPhoto out;
  if (width == 0 || height == 0 || photo.size() != std::uint64_t{width} * height * 4) return out;
  out.owned = std::make_shared<std::vector<std::uint8_t>>(std::move(photo));
  out.width = width;
  out.height = height;
  return out;
}

StagedPhoto stage_photo(const GpuEngine& engine, std::span<const std::uint8_t> photo,
                        std::uint32_t width, std::uint32_t height) {
  StagedPhoto out;
  const std::uint64_t bytes = std::uint64_t{width} * height * 4;
  if (width == 0 || height == 0 || photo.size() != bytes) return out;
  // The develop lends the photo's own bytes to the GPU instead.
  if (engine.device.imports_host_memory()) return out;
  const auto t0 = Clock::now();
  // A refusal is no error of the develop's: it copies the photo under the lock instead (and
  // reports there what goes wrong then).
  engine.device.push_error_scope(pg::ErrorKind::OutOfMemory);
  auto rows = engine.queue.stage_texture_rows(bytes);
  (void)engine.device.pop_error_scope();
  if (!rows || rows->data().size() != bytes) return out;
  // The staging memory is fresh on a first photo: the pool maps its pages ahead of the copy, so
  // that their clearing is not this thread's alone.
  std::byte* to = rows->data().data();
  base::PagesAhead ahead(to, bytes);
  ahead.map_on_pool();
  constexpr std::size_t kSlice = std::size_t{1} << 20;
  for (std::size_t at = 0; at < bytes; at += kSlice) {
    const std::size_t n = std::min<std::size_t>(kSlice, bytes - at);
    std::memcpy(to + at, photo.data() + at, n);
    ahead.written(at + n);
  }
  out.rows = std::move(rows);
  out.width = width;
  out.height = height;
  times().upload_ns.fetch_add(ns_since(t0), std::memory_order_relaxed);
  return out;
}

std::expected<GridOutput, std::string> run_grid_develop(GpuEngine& engine, const GridInputs& in,
                                                        StagedPhoto* staged,
                                                        const std::function<void()>& uploaded) {
  if (auto fault = injected_fault()) return std::unexpected(std::move(*fault));

  auto pitch = check_size(engine, in.width, in.height);
  if (!pitch) return std::unexpected(std::move(pitch.error()));
  // Every caller hands over the model's whole grid; a shorter one would send the shader's reads
  // of the tail values past the end of the buffer.
  if (in.coefficients.size() != kGridCoefficients) {
    return std::unexpected(fmt::format("grade de cores inválida ({} valores em vez de {})",
                                       in.coefficients.size(), kGridCoefficients));
  }
  ErrorScopes scopes = open_error_scopes(engine);

  const bool detail = delivery_detail_on(in);
  const std::vector<float> grid = grid_buffer(in, detail);
  const GridStages stages = grid_stages(in, detail);
  const bool night = stages.night;

  static constexpr std::uint8_t kNeutralDelta[4] = {128, 128, 128, 255};
  std::span<const std::uint8_t> delta_pixels(kNeutralDelta, 4);
  std::uint32_t delta_w = 1, delta_h = 1;
  if (in.delta) {
    delta_pixels = in.delta->pixels;
    delta_w = in.delta->width;
    delta_h = in.delta->height;
  }
  const std::uint32_t luma_w = detail ? in.delivery.width : 1;
  const std::uint32_t luma_h = detail ? in.delivery.height : 1;

  std::unique_lock pass_lock(engine.pass->lock);
  std::optional<GridResources>& kept = engine.pass->kept;
  if (!kept || kept->width != in.width || kept->height != in.height ||
      kept->delta_width != delta_w || kept->delta_height != delta_h ||
      kept->grid_length != grid.size() || kept->luma_width != luma_w ||
      kept->luma_height != luma_h) {
    // The earlier photo's resources go first (its work has finished): the GPU layer can hand
    // their memory to the new ones, and the two sets are never held at once.
    kept.reset();
    kept = make_resources(engine, in.width, in.height, delta_w, delta_h, grid.size(), luma_w,
                          luma_h, *pitch);
  }
  const GridResources& r = *kept;
  // The rows land, tight, in memory that becomes the output where the device can import it: the
  // photo's own when it was handed over (they are copied out after its upload), else new memory;
  // else in a read buffer of the engine's, handed back on every early return and handed on to
  // the output at the end.
  const bool handed = staged != nullptr && staged->owned && staged->width == in.width &&
                      staged->height == in.height;
  const std::uint32_t row = in.width * 4;
  std::optional<HostLanding> landing;
  if (handed) {
    engine.queue.write_texture_lent({r.photo, 0, {}}, as_bytes_of(*staged->owned),
                                    {0, row, in.height}, {in.width, in.height, 1}, staged->owned);
    landing = land_in(engine, staged->owned, std::uint64_t{row} * in.height);
    if (landing) staged->owned.reset();
  }
  if (!landing) landing = land_on_host(engine, std::uint64_t{row} * in.height);
  const std::uint32_t read_pitch = landing ? row : *pitch;
  const std::uint64_t read_bytes = std::uint64_t{*pitch} * in.height;
  struct HeldSlot {
    std::shared_ptr<ReadSlot> slot;
    ~HeldSlot() {
      if (slot) slot->busy.store(false, std::memory_order_release);
    }
  } read{landing ? nullptr : read_slot(engine, read_bytes)};
  const pg::Buffer& read_into = landing ? landing->buffer : read.slot->buffer;

  LentUntilIdle lent{engine};
  const auto t_upload = Clock::now();
  engine.queue.write_texture({r.delta, 0, {}}, as_bytes_of(delta_pixels), {0, delta_w * 4, delta_h},
                             {delta_w, delta_h, 1});
  if (handed) {
    // Lent above.
  } else if (staged != nullptr && staged->rows && staged->width == in.width &&
             staged->height == in.height) {
    engine.queue.write_texture({r.photo, 0, {}}, std::move(*staged->rows),
                               {in.width, in.height, 1});
    staged->rows.reset();
  } else {
    // Lent for the first band, which this call waits for.
    engine.queue.write_texture_lent({r.photo, 0, {}}, as_bytes_of(in.photo),
                                    {0, in.width * 4, in.height}, {in.width, in.height, 1});
  }
  engine.queue.write_buffer(r.grid, 0, std::as_bytes(std::span<const float>(grid)));
  times().upload_ns.fetch_add(ns_since(t_upload), std::memory_order_relaxed);

  std::uint32_t& remembered = night ? engine.band_night : engine.band_day;
  const int level = process::safe_level();
  const BandStart start =
      start_band(in.height, remembered, level, engine.is_software, engine.is_weak, night);
  if (start.announced) {
    process::log_line(fmt::format("GPU: faixas de {} linhas para começar ({}, modo seguro {})",
                                  *start.announced, night ? "noite" : "dia", level));
  }

  const pg::ComputePipeline& slice = stage_pipeline(engine, stages);
  const pg::BindGroup& slice_group = night ? r.night_group : r.grid_group;
  auto run_band = [&](std::uint32_t first_row, std::uint32_t rows, bool first,
                      bool last) -> std::expected<std::uint64_t, std::string> {
    if (!first) {
      const float row0 = static_cast<float>(first_row);
      engine.queue.write_buffer(r.grid, kRowOffsetIndex * 4,
                                std::as_bytes(std::span<const float>(&row0, 1)));
    }
    pg::CommandEncoder enc = engine.device.create_command_encoder("dravik-grid");
    if (first && detail) {
      pg::ComputePassEncoder pass = enc.begin_compute_pass("k_ydown");
      pass.set_pipeline(engine.pipelines[kYdown]);
      pass.set_bind_group(0, r.ydown_group);
      pass.dispatch_workgroups(groups(luma_w), groups(luma_h));
      pass.end();
    }
    record_strips(enc, engine, r.strips, slice, slice_group, first_row, rows);
    if (last) {
      enc.copy_texture_to_buffer({r.output, 0, {}}, {read_into, {0, read_pitch, in.height}},
                                 {in.width, in.height, 1});
    }
    const pg::CommandBuffer cb = enc.finish();
    const auto t0 = Clock::now();
    engine.queue.submit({cb});
    if (auto waited = wait_idle(engine); !waited) return std::unexpected(waited.error());
    if (first && uploaded) uploaded();
    return ms_since(t0);
  };

  const auto t_bands = Clock::now();
  auto final_band = run_bands(in.height, start, run_band);
  if (!final_band) return std::unexpected(std::move(final_band.error()));
  remembered = *final_band;
  times().compute_ns.fetch_add(ns_since(t_bands), std::memory_order_relaxed);

  lent.waited = true;  // the last band's wait
  const auto t_read = Clock::now();
  std::optional<GridOutput> output;
  if (landing) {
    // The last band's wait saw the copy complete.
    output.emplace(std::move(*landing), in.width, in.height, read_pitch);
  } else {
    auto mapped = map_for_reading(engine, read.slot->buffer);
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    output.emplace(std::move(*mapped), std::move(read.slot), in.width, in.height, r.row_pitch);
  }
  times().readback_ns.fetch_add(ns_since(t_read), std::memory_order_relaxed);
  times().grid_develops.fetch_add(1, std::memory_order_relaxed);
  if (auto closed = finish_error_scopes(engine, scopes); !closed) {
    return std::unexpected(std::move(closed.error()));
  }
  return std::move(*output);
}

}  // namespace engine::gpu
