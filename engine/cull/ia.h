// The smart selection's object detector: a YOLOX-Nano-shaped network at 416 x 416 run through
// ONNX Runtime, which finds people and the vehicles of a sport in each analysis image. This module
// opens detector sessions over the network built into the executable, proves the chosen engine
// with a probe run, prepares the network input (a top-left letterbox, planes blue, green, red,
// values 0..255), runs it on a pool of sessions shared by the analysis threads, turns the output
// rows into boxes with per-kind suppression, and measures how much other objects cover the chosen
// subject. Builds without a detector network refuse to open sessions with a sentence of their
// own, and the selection then runs without detections.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/onnx/onnx.h"

namespace engine::cull::ia {

// The network's side, in pixels, and its output layout: one row per anchor of the 52 x 52,
// 26 x 26 and 13 x 13 grids; box offsets, log sizes, objectness, then 80 COCO class scores.
inline constexpr std::uint32_t kSide = 416;
inline constexpr std::size_t kAnchors = 3549;
inline constexpr std::size_t kRowValues = 85;
inline constexpr float kThreshold = 0.3f;
inline constexpr float kOverlap = 0.45f;

inline constexpr std::string_view kEngineDirectMl = "DirectML";
inline constexpr std::string_view kEngineCpu = "processador";

// What a build without a detector network answers for every session.
inline constexpr std::string_view kNoModelText =
    "Nenhum modelo de detector de objetos está embutido neste programa.";
// The probe's answer when no engine produced a text of its own.
inline constexpr std::string_view kProbeFailedText =
    "O detector da Seleção IA não abriu neste computador.";

enum Kind : std::uint8_t {
  kPerson = 0,
  kBicycle = 1,
  kCar = 2,
  kMotorcycle = 3,
  kBus = 4,
  kTruck = 5,
};

// A found object; the corners are fractions 0..1 of the analysis image's width and height.
struct Detection {
  float score = 0;
  float x0 = 0;
  float y0 = 0;
  float x1 = 0;
  float y1 = 0;
  std::uint8_t kind = kPerson;
  friend bool operator==(const Detection&, const Detection&) = default;
};

// 8-bit RGB pixels, rows top to bottom without padding: at least width x height x 3 bytes.
struct RgbView {
  std::span<const std::uint8_t> pixels;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// The network input: three 416 x 416 planes (blue, green, red), and the factor m by which the
// image was scaled to fit.
struct Letterboxed {
  std::vector<float> planes;
  float scale = 1;
};

// An opened detector: its engine label, shown to the user, and the sessions not in use. A
// session taken from the pool belongs to one run until it is put back.
struct Detector {
  std::string engine;
  std::mutex mutex;
  std::condition_variable returned;
  std::vector<platform_onnx::Session> sessions;
};

// One session over the built-in network, on DirectML or the processor, with that many threads
// per operator; a failure gives the environment's kept failure text, the runtime's text, or
// kNoModelText when the build holds no network.
std::expected<platform_onnx::Session, std::string> new_session(bool use_directml,
                                                               std::uint32_t intra_threads);
// The same over the given network bytes (generated networks in tests and benchmarks).
std::expected<platform_onnx::Session, std::string> new_session_from(
    std::span<const std::byte> model, bool use_directml, std::uint32_t intra_threads);

// DRAVIK_CULL_CPU, read at every probe: only the processor is tried when its value, white space
// trimmed, is exactly "1".
bool cpu_only();

// Opens a detector with `wanted` sessions (1 to 8), trying DirectML and then the processor
// (only the processor when DRAVIK_CULL_CPU is "1"), each proven by a run on a grey image.
std::expected<std::shared_ptr<Detector>, std::string> probe_detector(std::size_t wanted);
std::expected<std::shared_ptr<Detector>, std::string> probe_detector_from(
    std::span<const std::byte> model, std::size_t wanted);

// The objects of one analysis image, or the runtime's text of a failed run. Several threads may
// call it at once; each waits for a free session. The detector must hold at least one session.
std::expected<std::vector<Detection>, std::string> detect(Detector& detector, RgbView image);

// The network input of an image. A buffer shorter than the image gives the grey fill alone.
Letterboxed letterbox(RgbView image);

// Output rows to detections: anchors above `threshold` of a kept class, boxes in fractions of
// the image, then suppression.
std::vector<Detection> decode(std::span<const float> rows, float scale, std::uint64_t width,
                              std::uint64_t height, float threshold);

// Highest score first; a detection is dropped when an already kept one of the same kind
// overlaps it with intersection over union above kOverlap.
std::vector<Detection> nms(std::vector<Detection> detections);

// How much of detection `subject` the other detections cover, 0..1 (0 for an index outside the
// list); a person counts only when standing in front of the subject.
float obstruction(std::span<const Detection> detections, std::size_t subject);

}  // namespace engine::cull::ia
