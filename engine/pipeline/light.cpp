/*
 * Measures a batch's photos on worker threads and turns the measures into gains. A reference
 * photo, when the mode asks for one, is measured first and ends the pass if it fails. The workers
 * then take list positions from a shared counter, read a file, wait at the gate for its estimated
 * bytes, render it small and store its light in the slot of that position. The calling thread
 * meanwhile only reports progress, until the count of live workers reaches zero. The slots, the
 * first fatal error and the counters are shared through one pass object, which is read for the
 * result once the threads have been joined.
 */
#include "engine/pipeline/light.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

#include <fmt/format.h>

#include "base/progress.h"
#include "engine/diag.h"
#include "engine/exif.h"
#include "engine/jpeg/jpeg.h"
#include "engine/pipeline/pipeline.h"
#include "engine/preset_dispatch.h"
#include "engine/process.h"
#include "engine/raw_loader.h"
#include "engine/resize.h"
#include "engine/text_util.h"
#include "base/saturate.h"

namespace engine::pipeline {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

using base::sat_mul;

// What the workers of one pass share; owned by measure_light, which outlives them.
struct LightPass {
  // The slots get their final size here, all empty, so a worker can write by list position and
  // nothing moves while others run.
  LightPass(gpu::LockedEngine& e, const LookSource& s, const LightJob& j,
            const std::atomic<bool>& c, Porteiro& g)
      : engine(e), source(s), job(j), cancel(c), gate(g), slots(j.photos.size()) {}

  gpu::LockedEngine& engine;
  const LookSource& source;
  const LightJob& job;
  const std::atomic<bool>& cancel;
  Porteiro& gate;

  std::mutex slots_mutex;
  // In list order whatever order the workers finish in. A slot stays empty when its photo failed
  // or was never reached.
  std::vector<std::optional<luz::PhotoLight>> slots;
  // The next list position to hand out. It runs past the end, since a worker learns that the list
  // is done by drawing a position outside it.
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> measured{0};
  // Workers that have not finished yet; the progress loop runs until this is zero.
  std::atomic<std::uint32_t> live{0};

  std::mutex error_mutex;
  std::optional<std::string> error;

  bool has_error() {
    std::lock_guard hold(error_mutex);
    return error.has_value();
  }
  // The first error is kept: several workers can fail on the same lost GPU, and one text is enough
  // to fail the batch.
  void set_error(std::string text) {
    std::lock_guard hold(error_mutex);
    if (!error) error = std::move(text);
  }
};

// One photo: its light, or the text of why it has none.
std::expected<luz::PhotoLight, std::string> measure_one(LightPass& pass,
                                                        const std::filesystem::path& path) {
  // Read before the gate because the estimate is worked out from the file's own bytes.
  auto bytes = read_photo_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const std::uint64_t estimate = light_memory_estimate(*bytes, pass.job.long_edge);
  auto admitted = pass.gate.enter(estimate, pass.cancel);
  if (!admitted) return std::unexpected(std::string("medição cancelada"));
  std::expected<luz::PhotoLight, std::string> light = std::unexpected(std::string());
  try {
    light = render_for_measure(pass.engine, pass.source, pass.job.look, *bytes, pass.job.long_edge,
                               pass.job.preset);
    // Asked after the render, which is what goes through the bytes: a light computed from a file
    // lost on the way must not count.
    if (light && bytes->lost()) light = std::unexpected(std::string(kFileLost));
  } catch (const std::bad_alloc&) {
    // One photo too large for the memory left is that photo's loss, not the batch's.
    light = std::unexpected(std::string(kNoMemoryToDecode));
  }
  // The render's buffers are gone by now and only the small result is left, so the next waiting
  // photo can be admitted.
  admitted->drop();
  return light;
}

// Cancel and error are looked at between photos, so a photo already being rendered is finished
// first. The atomic draw gives each position to one worker.
void run_light_worker(LightPass& pass) {
  const std::size_t n = pass.slots.size();
  while (!pass.cancel.load() && !pass.has_error()) {
    const std::size_t i = pass.next.fetch_add(1);
    if (i >= n) break;
    const std::filesystem::path& path = pass.job.photos[i];
    auto light = measure_one(pass, path);
    // A GPU failure is told from a photo's own failure by the prefix of its text alone, so the
    // functions below must pass engine errors up with their beginning unchanged. It stops all
    // workers; another failure costs just that photo.
    if (light) {
      std::lock_guard hold(pass.slots_mutex);
      pass.slots[i] = std::move(*light);
    } else if (light.error().starts_with(gpu::kFailurePrefix)) {
      process::log_line(fmt::format("luz: {}", light.error()));
      pass.set_error(std::move(light.error()));
    } else {
      const std::string name = text::utf8_lossy(path.filename().string());
      process::log_line(fmt::format("luz: não consegui medir {}: {}",
                                    diag::anon_name(name).value_or(name), light.error()));
    }
    // Failed photos count too, so the progress moves on past them.
    pass.measured.fetch_add(1);
  }
  // The worker's last use of the pass, after its slot and error are written.
  pass.live.fetch_sub(1);
}

// The reference photo's light, measured on this thread without the memory gate.
std::expected<luz::LightSample, std::string> reference_sample(gpu::LockedEngine& engine,
                                                              const LookSource& source,
                                                              const LightJob& job,
                                                              const luz::LightOptions& options) {
  // The job carries an empty path when the page sent none.
  if (!options.reference || options.reference->empty()) {
    return std::unexpected(std::string("Escolha a foto de referência para igualar a luz."));
  }
  const auto bytes = read_photo_file(*options.reference);
  if (!bytes) {
    return std::unexpected(fmt::format("Não consegui ler a foto de referência: {}", bytes.error()));
  }
  auto light = render_for_measure(engine, source, job.look, *bytes, job.long_edge, job.preset);
  if (light && bytes->lost()) light = std::unexpected(std::string(kFileLost));
  if (!light) {
    // The decoder's words go to the log; the batch's failure gives the sentence for their kind.
    const std::string shown = decode_failure_reason(is_jpeg(*bytes), light.error());
    if (shown != light.error()) {
      process::log_line(fmt::format("luz: foto de referência: {}", light.error()));
    }
    return std::unexpected(fmt::format("Não consegui medir a luz da foto de referência: {}", shown));
  }
  if (!light->sample.valid) return std::unexpected(std::string("A foto de referência está vazia."));
  return light->sample;
}

}  // namespace

// A 6000x4000 photo gives 480 / 6000 = 0.08 and 4000 * 0.08 = 320, so 480x320. For 10000x5 the
// short side comes to 0.24, rounds to 0 and is raised to 1. An empty 0x0 image returns none before
// the division.
std::optional<Size> measure_size(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t longer = std::max(width, height);
  if (longer <= kMeasureSide) return std::nullopt;
  const auto other = [longer](std::uint32_t side) {
    const double v = std::round(static_cast<double>(side) * (kMeasureSide / double(longer)));
    const double clamped = std::clamp(v, 0.0, 4294967295.0);
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(clamped));
  };
  if (width >= height) return Size{kMeasureSide, other(height)};
  return Size{other(width), kMeasureSide};
}

std::uint64_t light_memory_estimate(std::span<const std::uint8_t> file, std::uint32_t long_edge) {
  // Seven bytes a pixel: a 6000x4000 JPEG asks for 168,000,000 bytes. The products saturate, so
  // huge dimensions cannot wrap round to a small request.
  if (const auto frame = jpeg::frame_size(file)) {
    return sat_mul(sat_mul(7, frame->first), frame->second);
  }
  // Starts like a JPEG but gives no frame size, so the request is guessed from the file's length:
  // 5 MB asks for 60 MB.
  if (file.size() >= 2 && file[0] == 0xFF && file[1] == 0xD8) {
    return sat_mul(12, file.size());
  }
  return raw_memory_estimate(file, long_edge);
}

std::expected<luz::PhotoLight, std::string> render_for_measure(gpu::LockedEngine& engine,
                                                               const LookSource& source,
                                                               const LookSpec& look,
                                                               std::span<const std::uint8_t> file,
                                                               std::uint32_t long_edge,
                                                               const Recipe* preset) {
  exif::CaptureStamp stamp = exif::capture_time(file);
  auto decoded = decode_preview(file, long_edge);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  std::vector<std::uint8_t> pixels = std::move(decoded->pixels);
  std::uint32_t width = decoded->width;
  std::uint32_t height = decoded->height;
  // The photo's own size as stored (a raw's full output size): a preset's corrections are shaped
  // and chosen for it at the small measuring size too.
  std::uint64_t own_width = width, own_height = height;
  // If the raw's geometry cannot be read or has a zero side, the decoded size stands in.
  if (preset != nullptr && !is_jpeg(file)) {
    const auto dims = raw_loader::read_raw_geometry(file);
    if (dims && dims->output_width != 0 && dims->output_height != 0) {
      own_width = dims->output_width;
      own_height = dims->output_height;
    }
  }
  // Reduced before the develop, so the develop works on few pixels.
  if (const auto small = measure_size(width, height)) {
    auto reduced = resize::resize_rgba(pixels, width, height, small->first, small->second);
    if (!reduced) return std::unexpected(std::move(reduced.error()));
    pixels = std::move(*reduced);
    width = small->first;
    height = small->second;
  }
  // Developed as the batch develops its photos, at the small size itself: no output size.
  std::vector<std::uint8_t> developed;
  if (preset != nullptr) {
    const std::uint16_t orientation = exif::orientation(file);
    auto rendered = preset_norvel::render_recipe_ex(engine, source, pixels, width, height, orientation, *preset, 0,
                                                    preset_norvel::upright_aspect(own_width, own_height, orientation));
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    developed = std::move(rendered->rgba);
    // The measure needs the dimensions of the pixels it is given, so they are taken from the
    // render. The look branch returns pixels alone, and the size from before still holds.
    width = rendered->width;
    height = rendered->height;
  } else {
    auto rendered = develop_look(engine, source, pixels, width, height, look, 0);
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    developed = std::move(*rendered);
  }
  luz::PhotoLight out;
  out.capture_ms = stamp.time;
  out.camera = std::move(stamp.serial).value_or(std::string());
  out.sample = luz::measure(developed, width, height);
  return out;
}

LightOutcome measure_light(gpu::LockedEngine& engine, const LookSource& source,
                           const LightJob& job, const luz::LightOptions& options,
                           std::uint32_t workers, Porteiro& gate,
                           const std::atomic<bool>& cancel, const ProgressSink& report,
                           std::chrono::steady_clock::time_point batch_start) {
  std::optional<luz::LightSample> reference;
  if (options.mode == luz::LightMode::Reference) {
    // Runs before any worker exists, so no other photo of this pass is in memory beside it.
    auto sample = reference_sample(engine, source, job, options);
    if (!sample) return std::unexpected(std::move(sample.error()));
    reference = *sample;
  }

  LightPass pass(engine, source, job, cancel, gate);
  const std::size_t n = job.photos.size();
  const std::uint32_t count = std::max<std::uint32_t>(workers, 1);
  // Set before the first thread starts: a quick worker would otherwise count down from zero and
  // wrap, or the loop below could see zero too early.
  pass.live.store(count);
  {
    // Declared after the pass, so a failed start joins the workers already running first.
    std::vector<std::jthread> threads;
    threads.reserve(count);
    // The measuring develops report their steps where the caller's would go.
    base::progress::Counts* const counts = base::progress::watching();
    for (std::uint32_t k = 0; k < count; ++k) {
      threads.emplace_back([&pass, counts] {
        const base::progress::Watched watched(counts);
        run_light_worker(pass);
      });
    }

    // Sleeps first and tests last, so even an empty list is reported once.
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ProgressRecord record;
      record.total = n;
      record.elapsed_s = std::chrono::duration<float>(std::chrono::steady_clock::now() -
                                                      batch_start)
                             .count();
      record.cancelled = cancel.load();
      record.measure_total = n;
      record.measured = pass.measured.load();
      if (report) report(record);
    } while (pass.live.load() > 0);
  }

  // The block above has joined the threads, so the error and the slots are read without their
  // locks. An error is returned even if the batch was also cancelled.
  if (pass.error) return std::unexpected(std::move(*pass.error));
  if (cancel.load()) return std::optional<std::vector<luz::LightGain>>();
  return luz::measure_reference(pass.slots, options, reference);
}

}  // namespace engine::pipeline
