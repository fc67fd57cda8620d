// The grid develop on the fast engine's GPU: the photo, the grid model's affine colour
// coefficients with their tail values and an optional delta image are uploaded, the delivery-size
// luma and the grid slice are dispatched over horizontal bands whose height adapts to the GPU's
// speed (so no single submission runs long enough to trip a driver's watchdog), and the result is
// read back as packed RGBA8. Textures, buffers and bind groups stay in the engine from one photo
// to the next while the sizes match; the read buffers are the engine's too, each the develop's
// until its rows are packed, which the caller may do after releasing the engine lock. The band
// rule is kept apart from the GPU so that it can be followed with any band durations.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/gpu/gpu.h"

namespace engine::gpu {

inline constexpr std::size_t kGridCoefficients = 24576;
inline constexpr std::size_t kGridTail = 216;
inline constexpr std::size_t kCalibrationValues = 53;
// The tail values the grid kernel also reads as a uniform binding (binding 13), from the tail's
// start: so the grid buffer is a uniform buffer too.
inline constexpr std::size_t kGridTailUniform = 72;

struct DeltaImage {
  std::span<const std::uint8_t> pixels;  // RGBA8, width x 4 bytes a row
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float gain = 0.0f;
};

// Whether the photo will be reduced after the develop, and to which size.
struct DeliveryPlan {
  bool reduced = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct GridInputs {
  std::span<const std::uint8_t> photo;  // RGBA8, sRGB, width x 4 bytes a row
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const float> coefficients;  // kGridCoefficients values
  std::uint32_t guide_radius = 0;
  std::optional<DeltaImage> delta;
  float fine = 0.0f;
  float local = 0.0f;
  // 21 lightness knots then 16 pairs (hue rotation, chroma gain); any other length: no calibration.
  std::span<const float> calibration;
  // The ten look values, then the night strength and the night colour strength.
  std::array<float, 12> look{};
  DeliveryPlan delivery;
};

// The grid buffer: the coefficients regrouped for the shader's four-value reads (the four of one
// output channel at one grid node together, nodes in the model's order), followed by the 216 tail
// values (row offset 0): the 72 single values, then the calibration's tables paired for the
// shader's four-value reads.
std::vector<float> grid_buffer(const GridInputs& in, bool delivery_detail);
// Delivery-size detail is worth its pass only when the photo will be reduced noticeably.
bool delivery_detail_on(const GridInputs& in);

// The grid kernels cut the photo in strips of kGridStrip columns, every strip in one dispatch (a
// strip the workgroups' z): k_grid_columns once a photo, before its first band, for the column
// values of every strip and grid row (bindings: 1 the photo, 7 the grid buffer, 10 the column
// values), then in every band the grid kernel (9 the column values, 13 the grid buffer's single
// tail values, with its own bindings). A dispatch over all strips hands the software device's
// threads whole strips of the band, each with its own column values close together, and the
// threads wait once a band instead of twice a strip.
inline constexpr std::uint32_t kGridStrip = 512;
// `columns`: a buffer for the column values when it holds them all (columns_size), else a new one.
GridStrips make_grid_strips(const GpuEngine& engine, std::uint32_t width,
                            const platform_gpu::TextureView& photo,
                            const platform_gpu::Buffer& grid,
                            const platform_gpu::Buffer& columns = {});
// Bytes of the column values of a photo `width` columns wide.
std::uint64_t columns_size(std::uint32_t width);
// The bytes of each large resource a grid develop of a `width` x `height` photo would make anew,
// where the device's memory for them can be the program's large blocks: none where the engine
// holds those of a photo as large (or a develop runs now), whose memory serves.
std::vector<std::size_t> grid_block_sizes(const GpuEngine& engine, std::uint32_t width,
                                          std::uint32_t height);
// The grid kernel's bind group: `entries` and the strips' own.
platform_gpu::BindGroup strip_slice_group(const GpuEngine& engine,
                                          const platform_gpu::ComputePipeline& slice,
                                          const GridStrips& strips, const std::string& label,
                                          const std::vector<platform_gpu::BindGroupEntry>& entries);
// Records a band (rows first_row .. first_row + rows - 1, the band's first row already in the
// grid buffer), after the photo's column values when it is the first (first_row 0).
void record_strips(platform_gpu::CommandEncoder& enc, const GpuEngine& engine,
                   const GridStrips& strips, const platform_gpu::ComputePipeline& slice,
                   const platform_gpu::BindGroup& group, std::uint32_t first_row,
                   std::uint32_t rows);

// The stages a photo's grid develop runs: the grid kernels' overrides, with which each set gets
// a pipeline of its own (the defaults: every optional stage off, the look neutral).
struct GridStages {
  bool night = false;          // k_grid_night instead of k_grid
  bool calibration = false;    // STAGE_CALIBRATION
  bool detail = false;         // STAGE_DETAIL
  bool delivery_luma = false;  // STAGE_DELIVERY_LUMA
  bool look_neutral = true;    // STAGE_LOOK_NEUTRAL
  bool night_colour = false;   // STAGE_NIGHT_COLOUR
  bool guide = false;          // STAGE_GUIDE: a guide radius above 0
  bool delta = false;          // STAGE_DELTA: a delta image with a gain, or detail
  bool operator==(const GridStages&) const = default;
};
GridStages grid_stages(const GridInputs& in, bool delivery_detail);
// One number per set of stages.
std::uint32_t stages_key(const GridStages& s);
// The pipeline-creation constants of a set: the overrides that differ from their defaults.
std::vector<std::pair<std::string, double>> stage_constants(const GridStages& s);
// The set in words, for the log: "dia, calibração, detalhe" and so on.
std::string stages_text(const GridStages& s);

// ---------------------------------------------------------------------------------------------
// The band rule

struct BandStart {
  std::uint32_t band = 0;     // starting band height, already kept within 32..largest
  std::uint32_t largest = 0;  // at least 32
  // Set when nothing was remembered yet: the height the starting-band log line names.
  std::optional<std::uint32_t> announced;
};

// remembered: the band height learned for this kind (day or night) on this engine, 0 for none.
BandStart start_band(std::uint32_t photo_height, std::uint32_t remembered, int safe_level,
                     bool is_software, bool is_weak, bool night);
// The next band height after a full band that took `ms` whole milliseconds.
std::uint32_t adapt_band(std::uint32_t band, std::uint32_t largest, std::uint64_t ms);

// Runs one band: its first row and row count, whether it is the first and the last; gives the
// whole milliseconds from the end of its recording to the end of its wait, or a failure.
using BandRunner = std::function<std::expected<std::uint64_t, std::string>(
    std::uint32_t first_row, std::uint32_t rows, bool first, bool last)>;
// Covers `photo_height` rows band by band; gives the final band height (to be remembered).
std::expected<std::uint32_t, std::string> run_bands(std::uint32_t photo_height,
                                                    const BandStart& start,
                                                    const BandRunner& run_band);

// ---------------------------------------------------------------------------------------------

// A grid develop's output: mapped in its read buffer, or landed in memory of its own (where the
// device imports host memory). `take` packs the rows into RGBA8 (alpha 255) and hands the read
// buffer back; it needs no engine lock, so a batch packs one photo's rows while the next photo
// develops into another read buffer. Dropped untaken, it hands the buffer back too.
class GridOutput {
 public:
  GridOutput(MappedRead mapped, std::shared_ptr<ReadSlot> slot, std::uint32_t width,
             std::uint32_t height, std::uint32_t row_pitch);
  GridOutput(HostLanding landed, std::uint32_t width, std::uint32_t height,
             std::uint32_t row_pitch);
  GridOutput(GridOutput&& other) noexcept;
  GridOutput& operator=(GridOutput&&) = delete;
  GridOutput(const GridOutput&) = delete;
  GridOutput& operator=(const GridOutput&) = delete;
  ~GridOutput();
  std::vector<std::uint8_t> take() &&;

 private:
  void release();
  MappedRead mapped_;
  std::shared_ptr<ReadSlot> slot_;
  std::optional<HostLanding> landed_;
  std::uint32_t width_ = 0, height_ = 0, row_pitch_ = 0;
};

// Makes the grid pipeline of the photo's stages when the engine has none yet; needs no engine
// lock, so that a photo meeting new stages has its pipeline made while another develops.
void prepare_grid_pipeline(GpuEngine& engine, const GridInputs& in);

// Makes the pipelines of these sets of stages that the engine has none of yet, before any photo
// asks for them (a develop that needs one while it is being made waits for it). Needs no engine
// lock. A set the device refuses is logged and left unmade: its first develop makes it again and
// reports the failure there.
void prepare_stage_pipelines(GpuEngine& engine, std::span<const GridStages> sets);

// For tests: called on every request for a pipeline of stages other than the defaults, with
// false once the set's entry is found and with true just before the pipeline is made. Empty: none.
void on_stage_pipeline_for_tests(std::function<void(bool making)> hook);

// A photo's rows copied into staging memory ahead of its develop, before the engine lock is
// taken; the develop then only queues them. Empty when no staging memory was had (the develop
// copies the photo itself) and where the device imports host memory (the develop lends it the
// photo's own bytes, read in place).
struct StagedPhoto {
  std::optional<platform_gpu::QueueWriteView> rows;
  // A photo handed over (see below).
  std::shared_ptr<std::vector<std::uint8_t>> owned;
  std::uint32_t width = 0, height = 0;
};
// Needs no engine lock (the engine's queue is safe to share); the time counts as upload.
StagedPhoto stage_photo(const GpuEngine& engine, std::span<const std::uint8_t> photo,
                        std::uint32_t width, std::uint32_t height);
// The same for a photo its caller hands over. Where the device imports host memory the photo is
// taken (left empty): the develop lends the GPU its bytes and lands the developed rows in the
// same memory once they are uploaded, so that the photo's memory becomes the output. Elsewhere
// the photo is staged as above and left as it was.
StagedPhoto stage_photo(const GpuEngine& engine, std::vector<std::uint8_t>&& photo,
                        std::uint32_t width, std::uint32_t height);

// The grid develop up to its mapped output; the caller holds the engine lock. `staged`: the
// photo's rows staged by stage_photo (spent here), used when they match the photo's size.
// `uploaded` runs once the first band has finished, when the staging memory of the photo's
// upload is free again.
std::expected<GridOutput, std::string> run_grid_develop(
    GpuEngine& engine, const GridInputs& in, StagedPhoto* staged = nullptr,
    const std::function<void()>& uploaded = {});

// The grid develop with its rows packed; the caller holds the engine lock. Packed RGBA8 (alpha
// 255) or a failure text.
std::expected<std::vector<std::uint8_t>, std::string> run_passes_checked(GpuEngine& engine,
                                                                         const GridInputs& in);

}  // namespace engine::gpu
