/*
 * Turns an RGB image into boxes of people and vehicles, using ONNX Runtime sessions that threads
 * borrow from a shared pool. A probe first fills one detector with sessions for a single engine
 * and sends a grey square through detect, the path real images take. In detect, letterbox builds
 * the planes, a Lease holds a session just for the run, and decode undoes the scale that letterbox
 * reported before nms drops duplicates. The mutex and condition variable in Detector guard its
 * list of free sessions. Failures travel back as text in std::expected.
 */
#include "engine/cull/ia.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <fmt/core.h>

#include "base/env.h"
#include "engine/pipeline/pipeline.h"
#include "engine/text_util.h"
#include "models/detector.h"

namespace engine::cull::ia {
namespace {

constexpr std::uint32_t kMaxSessions = 8;
constexpr std::uint32_t kDirectMlThreads = 1;
constexpr std::uint32_t kCpuThreads = 2;
constexpr std::uint64_t kProbeSide = 64;
constexpr std::uint8_t kProbeGrey = 114;
// Same grey as kProbeGrey, on the 0..255 scale of the planes, since pixel values are not
// normalised before the run.
constexpr float kFill = 114.0f;
constexpr std::array<std::int64_t, 4> kInputShape = {1, 3, kSide, kSide};

// COCO classes 0, 1, 2, 3, 5 and 7 are the kinds 0 to 5; every other class is no kind (-1).
constexpr int kind_of_class(int cls) {
  // The six kinds are not the class numbers: class 5 becomes kind 4 and class 7 kind 5, while 4
  // and 6 fall through to -1.
  switch (cls) {
    case 0: return kPerson;
    case 1: return kBicycle;
    case 2: return kCar;
    case 3: return kMotorcycle;
    case 5: return kBus;
    case 7: return kTruck;
    default: return -1;
  }
}

// NaN goes to 0 rather than passing through as a coordinate.
float clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

// An inverted box counts as having no area.
float area(const Detection& d) {
  return std::max(d.x1 - d.x0, 0.0f) * std::max(d.y1 - d.y0, 0.0f);
}

// Each axis is cut at zero before multiplying; two boxes apart on both axes would otherwise give
// two negatives and a positive overlap.
float intersection(const Detection& a, const Detection& b) {
  const float w = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
  const float h = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
  return std::max(w, 0.0f) * std::max(h, 0.0f);
}

// width x height x 3 when it fits in 64 bits.
bool rgb_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t& bytes) {
  // Dividing the limit first keeps the test itself from overflowing. A zero width skips the
  // division and needs 0 bytes.
  if (width != 0 && height > UINT64_MAX / 3 / width) return false;
  bytes = width * height * 3;
  return true;
}

bool covers(RgbView image, std::uint64_t width, std::uint64_t height) {
  std::uint64_t need = 0;
  return rgb_bytes(width, height, need) && image.pixels.size() >= need;
}

// Holds a session taken from the pool and puts it back, waking one waiter, however the run ends.
class Lease {
 public:
  explicit Lease(Detector& detector) : detector_(detector) {
    std::unique_lock lock(detector_.mutex);
    // The predicate is checked again after every wake-up, so a spurious one, or a session taken by
    // another thread first, just resumes the wait. With a pool that never held a session this
    // would wait forever.
    detector_.returned.wait(lock, [this] { return !detector_.sessions.empty(); });
    session_ = std::move(detector_.sessions.back());
    detector_.sessions.pop_back();
  }
  ~Lease() {
    {
      // The inner scope releases the mutex before notify_one, so the woken thread does not run
      // straight into a held lock.
      std::lock_guard lock(detector_.mutex);
      detector_.sessions.push_back(std::move(session_));
    }
    detector_.returned.notify_one();
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  platform_onnx::Session& session() { return session_; }

 private:
  Detector& detector_;
  platform_onnx::Session session_;
};

}  // namespace

bool cpu_only() {
  const auto value = base::env::get("DRAVIK_CULL_CPU");
  if (!value) return false;
  return text::trim(*value) == "1";
}

std::expected<platform_onnx::Session, std::string> new_session(bool use_directml,
                                                               std::uint32_t intra_threads) {
  return new_session_from(models::detector_model(), use_directml, intra_threads);
}

std::expected<platform_onnx::Session, std::string> new_session_from(
    std::span<const std::byte> model, bool use_directml, std::uint32_t intra_threads) {
  auto env = pipeline::onnx_env();
  if (!env) return std::unexpected(std::move(env).error());
  auto options = platform_onnx::create_session_options();
  if (!options) return std::unexpected(std::move(options).error());
  if (auto set = platform_onnx::set_intra_op_threads(*options, intra_threads); !set) {
    return std::unexpected(std::move(set).error());
  }
  // A provider that cannot be added fails the session: a session that would run on the
  // processor must never carry the DirectML label.
  if (use_directml) {
    if (auto dml = platform_onnx::append_directml(*options); !dml) {
      return std::unexpected(std::move(dml).error());
    }
  }
  // Tested after the environment and options are set up, so a failure there is reported ahead of
  // kNoModelText.
  if (model.empty()) return std::unexpected(std::string(kNoModelText));
  return platform_onnx::create_session(**env, model, *options);
}

std::expected<std::shared_ptr<Detector>, std::string> probe_detector(std::size_t wanted) {
  return probe_detector_from(models::detector_model(), wanted);
}

std::expected<std::shared_ptr<Detector>, std::string> probe_detector_from(
    std::span<const std::byte> model, std::size_t wanted) {
  struct Engine {
    bool directml;
    std::uint32_t threads;
    std::string_view label;
  };
  std::vector<Engine> engines;
  // The order is the preference: the first engine that opens every session and passes the probe
  // wins.
  if (!cpu_only()) engines.push_back({true, kDirectMlThreads, kEngineDirectMl});
  engines.push_back({false, kCpuThreads, kEngineCpu});

  // A wish of 0 still opens one session, which the pool wait in Lease depends on; a wish of 20
  // opens 8.
  const std::size_t count = std::clamp<std::size_t>(wanted, 1, kMaxSessions);
  const std::vector<std::uint8_t> grey(kProbeSide * kProbeSide * 3, kProbeGrey);
  std::string failure(kProbeFailedText);

  for (const Engine& engine : engines) {
    // Each engine gets a new detector, so sessions opened before a failure are dropped with it and
    // the pool never mixes engines under one label.
    auto detector = std::make_shared<Detector>();
    detector->engine = std::string(engine.label);
    bool opened = true;
    for (std::size_t i = 0; i < count; ++i) {
      auto session = new_session_from(model, engine.directml, engine.threads);
      if (!session) {
        // Overwritten by each failing engine, so the caller gets the text of the last one tried,
        // which is the processor.
        failure = std::move(session).error();
        opened = false;
        break;
      }
      detector->sessions.push_back(std::move(*session));
    }
    if (!opened) continue;
    // Just one of the pooled sessions is run here. What it finds in the grey square is ignored;
    // only an error disqualifies the engine.
    auto probe = detect(*detector, RgbView{grey, kProbeSide, kProbeSide});
    if (probe) return detector;
    failure = std::move(probe).error();
  }
  return std::unexpected(std::move(failure));
}

std::expected<std::vector<Detection>, std::string> detect(Detector& detector, RgbView image) {
  // An image without pixels is a success with no objects, not an error.
  if (image.width == 0 || image.height == 0) return std::vector<Detection>{};
  if (!covers(image, image.width, image.height)) {
    return std::unexpected(fmt::format("RGB image of {} x {} holds only {} bytes", image.width,
                                       image.height, image.pixels.size()));
  }
  const Letterboxed input = letterbox(image);
  std::expected<platform_onnx::Tensor, std::string> output;
  {
    // The block limits the loan to the run itself. Letterboxing and decoding stay outside it, so
    // other threads can use the session meanwhile.
    Lease lease(detector);
    output = platform_onnx::run(lease.session(), "images", input.planes, kInputShape, "output");
  }
  if (!output) return std::unexpected(std::move(output).error());
  return decode(output->data, input.scale, image.width, image.height, kThreshold);
}

Letterboxed letterbox(RgbView image) {
  // A zero side counts as 1, which keeps the two divisions for the scale finite.
  const std::uint64_t w = std::max<std::uint64_t>(image.width, 1);
  const std::uint64_t h = std::max<std::uint64_t>(image.height, 1);
  const float side = static_cast<float>(kSide);
  // The tighter side decides, so proportions hold: 1664 x 1248 gives m = 0.25 and a fitted size of
  // 416 x 312. Images smaller than the network's side are enlarged, with m above 1.
  const float m = std::min(side / static_cast<float>(h), side / static_cast<float>(w));
  const auto fitted = [m, side](std::uint64_t n) {
    const float v = std::floor(static_cast<float>(n) * m);
    // A very thin image keeps at least one pixel: 10000 x 10 scales its height to about 0.4, which
    // becomes 1. The upper bound keeps rounding from writing past the plane.
    return static_cast<std::uint64_t>(std::clamp(v, 1.0f, side));
  };
  const std::uint64_t new_w = fitted(w);
  const std::uint64_t new_h = fitted(h);

  constexpr std::size_t plane = std::size_t{kSide} * kSide;
  Letterboxed out{std::vector<float>(3 * plane, kFill), m};
  if (!covers(image, w, h)) return out;

  // Each output pixel averages a sparse grid of its source box: about three samples a side.
  struct Span {
    std::uint64_t begin, end, step;
  };
  const auto spans = [](std::uint64_t src, std::uint64_t dst) {
    std::vector<Span> s(dst);
    for (std::uint64_t i = 0; i < dst; ++i) {
      // Integer bounds split the source without gaps. When enlarging, a box could be empty, so it
      // is widened to one pixel, which also keeps the sample count below above zero. A box of 10
      // pixels gets step 3 and samples offsets 0, 3, 6 and 9.
      const std::uint64_t b = src * i / dst;
      const std::uint64_t e = std::max(b + 1, src * (i + 1) / dst);
      s[i] = {b, e, std::max<std::uint64_t>(1, (e - b) / 3)};
    }
    return s;
  };
  const std::vector<Span> cols = spans(w, new_w);
  const std::vector<Span> rows = spans(h, new_h);

  const std::uint8_t* px = image.pixels.data();
  // Planes are stored blue first although the source pixels are red first; swapping the pointers
  // would feed the network the wrong colours.
  float* blue = out.planes.data();
  float* green = blue + plane;
  float* red = green + plane;
  for (std::uint64_t y = 0; y < new_h; ++y) {
    const Span& r = rows[y];
    for (std::uint64_t x = 0; x < new_w; ++x) {
      const Span& c = cols[x];
      std::uint64_t sr = 0, sg = 0, sb = 0, n = 0;
      for (std::uint64_t yy = r.begin; yy < r.end; yy += r.step) {
        const std::uint8_t* line = px + yy * w * 3;
        for (std::uint64_t xx = c.begin; xx < c.end; xx += c.step) {
          sr += line[xx * 3];
          sg += line[xx * 3 + 1];
          sb += line[xx * 3 + 2];
          ++n;
        }
      }
      // The picture starts at the plane's origin and the rest keeps the grey fill, so decode has a
      // scale to undo but no offset.
      const std::size_t at = static_cast<std::size_t>(y * kSide + x);
      const float count = static_cast<float>(n);
      red[at] = static_cast<float>(sr) / count;
      green[at] = static_cast<float>(sg) / count;
      blue[at] = static_cast<float>(sb) / count;
    }
  }
  return out;
}

std::vector<Detection> decode(std::span<const float> rows, float scale, std::uint64_t width,
                              std::uint64_t height, float threshold) {
  const float fw = static_cast<float>(std::max<std::uint64_t>(width, 1));
  const float fh = static_cast<float>(std::max<std::uint64_t>(height, 1));
  std::vector<Detection> found;
  // Runs on across the three grids and is never reset: stride 8 takes rows 0 to 2703, stride 16
  // the next 676 and stride 32 the last 169.
  std::size_t row = 0;
  for (const std::uint32_t stride : {8u, 16u, 32u}) {
    const std::uint32_t cells = kSide / stride;
    const float st = static_cast<float>(stride);
    for (std::uint32_t gy = 0; gy < cells; ++gy) {
      for (std::uint32_t gx = 0; gx < cells; ++gx, ++row) {
        // A short output ends the scan at its last whole row and still returns what was found so
        // far.
        if ((row + 1) * kRowValues > rows.size()) return nms(std::move(found));
        const float* r = rows.data() + row * kRowValues;
        const float objectness = r[4];
        // Written as a negation so that NaN is rejected too. With class scores of at most 1, the
        // product below cannot exceed objectness, so skipping here saves the class scan and loses
        // nothing.
        if (!(objectness >= threshold)) continue;
        int best = 0;
        float best_score = r[5];
        for (int c = 1; c < 80; ++c) {
          // On equal scores the later class wins: a tie between 2 and 7 gives 7.
          if (r[5 + c] >= best_score) {
            best = c;
            best_score = r[5 + c];
          }
        }
        const int kind = kind_of_class(best);
        // The best of all 80 classes is chosen before this filter, so a row whose best class has
        // no kind is dropped even if its person score would have passed.
        if (kind < 0) continue;
        const float score = objectness * best_score;
        // Also stops NaN scores, which would break the ordering that the sort in nms relies on.
        if (!(score >= threshold)) continue;
        // Offsets are in cells from the cell's corner: at stride 8, gx = 10 with offset 0.5 is
        // network pixel 84.
        const float cx = (r[0] + static_cast<float>(gx)) * st;
        const float cy = (r[1] + static_cast<float>(gy)) * st;
        // Sizes are logarithms in units of the stride, so 0 means one stride. The cap at 12 keeps
        // the exponential finite, at about 162755 strides.
        const float bw = std::exp(std::min(r[2], 12.0f)) * st;
        const float bh = std::exp(std::min(r[3], 12.0f)) * st;
        Detection d;
        d.score = score;
        // Dividing by scale returns to image pixels and by fw to a fraction: 84 at scale 0.25 is
        // pixel 336, or about 0.202 of a width of 1664. Parts of a box lying in the grey margin
        // are cut to 1.
        d.x0 = clamp01((cx - bw / 2) / scale / fw);
        d.y0 = clamp01((cy - bh / 2) / scale / fh);
        d.x1 = clamp01((cx + bw / 2) / scale / fw);
        d.y1 = clamp01((cy + bh / 2) / scale / fh);
        d.kind = static_cast<std::uint8_t>(kind);
        found.push_back(d);
      }
    }
  }
  return nms(std::move(found));
}

std::vector<Detection> nms(std::vector<Detection> detections) {
  // Stable, so equal scores keep their incoming order and the result is repeatable.
  std::stable_sort(detections.begin(), detections.end(),
                   [](const Detection& a, const Detection& b) { return a.score > b.score; });
  std::vector<Detection> kept;
  for (const Detection& d : detections) {
    bool overlapped = false;
    for (const Detection& k : kept) {
      // Kinds do not suppress each other, so a person on a bicycle keeps both boxes.
      if (k.kind != d.kind) continue;
      const float inter = intersection(k, d);
      const float uni = area(k) + area(d) - inter;
      // Two 0.2 x 0.2 boxes shifted sideways by 0.05 share 0.03 of a union of 0.05, so 0.6 drops
      // the weaker; shifted by 0.1 they reach 0.33 and both stay. The first test avoids 0 / 0 for
      // boxes without area.
      if (uni > 0.0f && inter / uni > kOverlap) {
        overlapped = true;
        break;
      }
    }
    if (!overlapped) kept.push_back(d);
  }
  return kept;
}

float obstruction(std::span<const Detection> detections, std::size_t subject) {
  if (subject >= detections.size()) return 0.0f;
  const Detection& s = detections[subject];
  const float a = area(s);
  if (!(a > 0.0f)) return 0.0f;
  const float cx = (s.x0 + s.x1) / 2;
  // The result is the largest single cover, not a sum: covers of 0.3 and 0.2 give 0.3.
  float most = 0.0f;
  for (std::size_t i = 0; i < detections.size(); ++i) {
    if (i == subject) continue;
    const Detection& d = detections[i];
    const float u = intersection(s, d) / a;
    // The other box must cross the subject's vertical centre line; one that only clips a side does
    // not count.
    if (!(d.x0 <= cx && cx <= d.x1)) continue;
    if (!(u >= 0.08f)) continue;
    // Objects under a quarter of the subject's area are ignored, wherever they lie.
    if (!(area(d) >= 0.25f * a)) continue;
    // y grows downwards, so a person counts only if their box ends more than 0.01 of the image
    // height below the subject's. Other kinds skip this test.
    if (d.kind == kPerson && !(s.y1 + 0.01f < d.y1)) continue;
    most = std::max(most, u);
  }
  return std::min(most, 1.0f);
}

}  // namespace engine::cull::ia
