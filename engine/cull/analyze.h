// The smart selection's per-photo records and the work across them: the job handed to the
// analysis, one record per photo with the block of facts the decision rules read, the analysis
// result kept per folder for the review, the choice of a photo's subject among its detections
// (the same person followed from frame to frame), the default frames-per-second limit, the style
// scores learned from the user's calibration picks or stored taste, and the photo input that
// turns a file into an upright analysis image (a camera's large multi-picture preview first).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/cull/bursts.h"
#include "engine/cull/exif.h"
#include "engine/cull/ia.h"
#include "engine/cull/metrics.h"

namespace engine::cull::analyze {

using metrics::Box;
using metrics::RgbImage;

// One object the detector found; kind 0 person, 1 bicycle, 2 car, 3 motorcycle, 4 bus, 5 truck.
using Detection = ia::Detection;

// The detector as the analysis calls it: the analysis image in, its detections or the
// detector's failure text out. Called from several analysis threads at once.
using DetectFn = std::function<std::expected<std::vector<Detection>, std::string>(const RgbImage&)>;

// How much of the subject (index into the detections) other objects in front of it cover, 0..1.
using ObstructionFn = std::function<float(std::span<const Detection>, std::size_t subject)>;

struct Detector {
  DetectFn detect;
  ObstructionFn obstruction;
  std::string engine;  // "DirectML" or "processador"
};

// The stored taste's statistics: count, and per framing feature its sum and sum of squares.
struct TasteStatsStored {
  double count = 0;
  std::array<double, 5> sums{};
  std::array<double, 5> squares{};
};

struct CullJob {
  std::vector<std::filesystem::path> photos;
  const bursts::CullPreparation* preparation = nullptr;
  std::vector<std::uint32_t> liked;
  std::vector<std::uint32_t> shown;
  const Detector* detector = nullptr;
  std::optional<TasteStatsStored> taste;
  bool detector_switch = false;
};

inline constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();

// Photo flag bits.
inline constexpr std::uint16_t kFailed = 1u << 0;
inline constexpr std::uint16_t kAccidental = 0x0E;  // bits 1..3
inline constexpr std::uint16_t kHasSubject = 1u << 4;
inline constexpr std::uint16_t kEyesMeasured = 1u << 5;
inline constexpr std::uint16_t kSubSecond = 1u << 6;
inline constexpr std::uint16_t kTouchesEdge = 1u << 7;

using Box16 = std::array<std::uint16_t, 4>;

struct CullFacts {
  std::int64_t time_ms = kNoTime;
  Box16 box{};
  Box16 eye_region{};
  std::uint32_t index = 0;
  std::uint32_t burst = 0;
  float sharpness = 0;
  float style = std::numeric_limits<float>::quiet_NaN();
  float eyes_open = std::numeric_limits<float>::quiet_NaN();
  float obstruction = 0;
  float focal_mm = 0;
  std::uint16_t flags = 0;
  std::uint16_t camera = 0;
};

struct CullRecord {
  std::optional<std::size_t> subject;
  std::optional<std::size_t> eyes_subject;
  std::vector<Detection> detections;
  std::vector<metrics::RegionColors> descriptors;
  std::uint64_t index = 0;
  CullFacts facts;
  metrics::RegionColors subject_descriptor{};
  metrics::ColorGrid grid{};
};

struct CullAnalysis {
  std::vector<CullFacts> facts;
  std::vector<bursts::Group> bursts;
  std::vector<float> grid_matrix;  // N x 64
  float sharp_ref = 0;
  float style_threshold = 0;
  bool has_style = false;
  bool detector_used = false;
  std::string detector_engine;
  std::string style_engine;

  // 10 when some burst has 11 or more photos within 999 ms, else 0.
  std::uint32_t default_fps() const;
};

// The record of a photo that does not open or whose analysis failed.
CullRecord failure_record(std::uint64_t index);

// The box quantised to thousandths: each corner clamped to 0..1, times 1000, rounded.
Box16 to_thousandths(Box box);
Box from_thousandths(const Box16& box);

std::optional<std::size_t> pick_subject(std::span<const Detection> detections,
                                        std::optional<Box> previous);

// Row i of the grid matrix, when it exists and is not all zero.
std::optional<std::span<const float, 64>> grid_at(std::span<const float> table, std::size_t index);

struct StyleResult {
  float threshold = 0;
  bool has_style = false;
};

// Writes `style` of every photo; never fails.
StyleResult style_scores(std::span<CullFacts> facts, std::span<const float> grid_matrix,
                         std::span<const std::uint32_t> liked, std::span<const std::uint32_t> shown,
                         const std::optional<TasteStatsStored>& taste);

// ---- the analysis run ----

// What the decode stage hands an analysis thread for one photo; no image when it did not open.
struct DecodedPhoto {
  RgbImage image;
  metrics::EnergyMap energy;
  metrics::ColorGrid grid{};
  std::uint16_t flags = 0;  // the exposure sign
};

struct PhotoMessage {
  std::uint64_t index = 0;
  std::optional<DecodedPhoto> photo;
};

struct Sizing {
  std::size_t decode_threads = 0;
  std::size_t analysis_threads = 0;
  std::size_t batch = 0;
  std::size_t capacity = 0;
};

// The stages' sizes for P processors (0 counts as 4).
Sizing sizing(std::size_t processors, bool detector_switch);

// The decode stage's work on one photo: the analysis image and its cheap measures.
PhotoMessage measure_photo(const std::filesystem::path& path, const exif::PhotoHead* head,
                           bool detector_switch, std::uint64_t index);

// An analysis thread's record of one decoded photo.
CullRecord analyse_photo(const CullJob& job, std::uint64_t index, const DecodedPhoto& photo);

struct RunOptions {
  // The processor count the stages are sized for; 0 asks the system.
  std::size_t processors = 0;
};

// The smart selection's analysis of a prepared folder. Blocks until both stages have ended.
std::expected<CullAnalysis, std::string> run(const CullJob& job, const std::atomic<bool>& cancel,
                                             std::atomic<std::uint64_t>& progress,
                                             const RunOptions& options = {});

// ---- photo input ----

// DRAVIK_CULL_EDGE when it holds an integer 128..4096, else 1280 with the detector and 640
// without; the switch is read on every call.
std::uint64_t analysis_edge(bool detector_switch);
std::uint64_t edge_from(const std::optional<std::string>& value, bool detector_switch);

std::expected<RgbImage, std::string> load_photo(const std::filesystem::path& path,
                                                const exif::PhotoHead* head, std::uint64_t edge);
std::optional<std::vector<std::uint8_t>> read_preview(const std::filesystem::path& path,
                                                      std::uint64_t offset, std::uint64_t size);
RgbImage orient(const RgbImage& image, std::uint16_t orientation);

}  // namespace engine::cull::analyze
