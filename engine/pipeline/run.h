// The threads of one batch and what they share. A reader thread reads the source photos into
// memory and feeds them on a bounded channel to W worker threads; each worker passes the memory
// gate, decodes, straightens, develops, resizes, light-matches and encodes its photo and hands the
// finished file to two writer threads, which put it on disk through a ".part" file. Counters are
// atomic; the failed names, the fatal slot and the in-flight list have one mutex each, never
// nested. The run that starts these threads and reports their progress lives with the export
// worker; everything a thread needs is here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/progress.h"
#include "engine/gpu/gpu.h"
#include "engine/looks/looks.h"
#include "engine/luz.h"
#include "engine/pipeline/develop.h"
#include "engine/pipeline/files.h"
#include "engine/pipeline/gate.h"
#include "engine/pipeline/names.h"
#include "engine/pipeline/times.h"

namespace engine::pipeline {

// One source photo read whole, on its way from the reader to a worker.
struct PhotoInput {
  std::uint64_t index = 0;  // position in the job's photo list
  std::filesystem::path path;
  PhotoFile bytes;
};

// One finished file, on its way from a worker to a writer.
struct PhotoOutput {
  std::string name;
  std::vector<std::uint8_t> jpeg;
  std::uint64_t index = 0;
  std::uint8_t folder = 0;  // split folder; ignored without a split
  std::string source;       // the source photo's file name, which a failed write is listed by
};

using InputSender = base::channel::Sender<PhotoInput>;
using InputReceiver = base::channel::Receiver<PhotoInput>;
using OutputSender = base::channel::Sender<PhotoOutput>;
using OutputReceiver = base::channel::Receiver<PhotoOutput>;

// The failed photos of a batch: a count the monitor reads at any time, and the plain names.
struct FailureRecord {
  std::atomic<std::uint64_t> count{0};
  std::mutex mutex;
  std::vector<std::string> names;
  std::vector<std::string> reasons;  // one a name, said for the person
};

// Counts the failure first, then appends the name and its reason under the list's lock.
void record_failure(FailureRecord& record, std::string_view name, std::string_view reason = {});
std::vector<std::string> failed_names(FailureRecord& record);
std::vector<std::string> failed_reasons(FailureRecord& record);

// The photos being treated right now: (index, label), in the order they started.
class InFlight {
 public:
  void enter(std::uint64_t index, std::string label);
  // Removes every entry of that index, keeping the order of the others.
  void leave(std::uint64_t index);
  std::vector<std::string> labels() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, std::string>> entries_;
};

// Slow mode's pacing of the workers, shared by all of them.
class SlowPace {
 public:
  // `total`: the photos this run will treat.
  explicit SlowPace(std::uint64_t total) : total_(total) {}

  // The pause after one photo that took `elapsed`; the cancel flag ends it early.
  void wait(std::chrono::steady_clock::duration elapsed, const std::atomic<bool>& cancel);

  // The measured pause between photos once photo 12 is done; 0 before.
  std::uint64_t interval_us() const { return interval_us_.load(); }

 private:
  const std::uint64_t total_;
  std::atomic<std::uint64_t> counter_{0};
  std::mutex start_mutex_;
  std::optional<std::chrono::steady_clock::time_point> start_;
  std::atomic<std::uint64_t> interval_us_{0};
  std::mutex slot_mutex_;
  std::chrono::steady_clock::time_point next_slot_{};
};

// What the batch's threads share. Counters count photos.
struct RunShared {
  std::atomic<std::uint64_t> imported{0};
  std::atomic<std::uint64_t> treated{0};
  std::atomic<std::uint64_t> exported{0};
  FailureRecord failed;
  std::atomic<std::uint64_t> largest{0};  // bytes of the largest file written
  std::atomic<std::uint64_t> straightened_by_metadata{0};
  std::atomic<std::uint64_t> straightened_by_image{0};
  std::atomic<std::uint64_t> live{0};  // threads still running

  InFlight in_flight;
  RunTimes times;
  // The steps of the photos' develops, which the photo workers' threads count, and the develops
  // on the processor under way: a photo that takes long still shows that it goes on.
  base::progress::Counts progress;

  // The first message that must stop the batch; later ones are dropped. True when stored.
  bool set_fatal(std::string text);
  // The same slot for a destination that stopped taking files (full, read-only, gone): the batch
  // stops as for a fatal message, but ends with its summary and this sentence beside it.
  bool set_destination_stop(std::string sentence);
  // The slot's message, when it is of that kind.
  std::optional<std::string> fatal() const;
  std::optional<std::string> destination_stop() const;
  // The slot holds a message of either kind: the reader stops feeding, the workers take no more
  // photos.
  bool has_fatal() const;
  // A destination stop is stored; cheap enough to ask between a photo's stages.
  bool destination_stopped() const { return destination_stopped_.load(); }

  // A photo that was read but that the destination stop kept from its file, by index.
  void not_written(std::uint64_t index);
  std::vector<std::uint64_t> unwritten() const;

 private:
  mutable std::mutex fatal_mutex_;
  std::optional<std::string> fatal_;
  // Whether `fatal_` is a destination stop; set under the lock, read without it between stages.
  std::atomic<bool> destination_stopped_{false};
  mutable std::mutex unwritten_mutex_;
  std::vector<std::uint64_t> unwritten_;
};

// Raises `slot` to `value` when larger.
void raise_to(std::atomic<std::uint64_t>& slot, std::uint64_t value);

// Takes 1 from a thread counter when it goes out of scope, however the thread's body ends.
struct LiveGuard {
  std::atomic<std::uint64_t>& live;
  explicit LiveGuard(std::atomic<std::uint64_t>& counter) : live(counter) {}
  LiveGuard(const LiveGuard&) = delete;
  LiveGuard& operator=(const LiveGuard&) = delete;
  ~LiveGuard() { live.fetch_sub(1); }
};

// The last part of a path as UTF-8 with invalid sequences replaced; empty when it has none.
std::string photo_file_name(const std::filesystem::path& path);

// How the log names a photo: its anonymised name, or the name itself when it has no photo
// extension (a batch lists only photos, so that never happens for a source file).
std::string photo_log_name(std::string_view file_name);

// Called by a writer with the index of each photo written.
using WrittenHook = std::function<void(std::uint64_t)>;

// The reader thread's body: feeds the photos in list order, skipping those `done` marks as
// written, until every photo is fed, the batch is cancelled or stopped, or no worker is left.
// Ends by dropping `out`, which closes the channel, and taking 1 from `live`, also when it ends
// by an exception. A photo already read (`read_ahead`, its index and bytes) is fed as given
// instead of being read again.
void run_photo_reader(InputSender out, std::span<const std::filesystem::path> files,
                      const std::vector<bool>* done, const std::atomic<bool>& cancel,
                      RunShared& shared, std::optional<PhotoInput> read_ahead = std::nullopt);

// A writer thread's body: writes every finished file until the channel is closed and empty.
// The two writers share `in`; the last one to end drops it. Takes 1 from `live` when it ends.
// A write that fails for the destination as a whole (destination_failure) stores the destination
// stop; from then on nothing more is written, and each later file counts as not written.
void run_photo_writer(std::shared_ptr<OutputReceiver> in, const std::filesystem::path& out_dir,
                      const std::optional<SplitPlan>& split, RunShared& shared,
                      const WrittenHook& written);
// The same for a run that may be given up on: it also ends, writing nothing more, once `token`
// is revoked.
void run_photo_writer_with_token(std::shared_ptr<OutputReceiver> in,
                                 const std::filesystem::path& out_dir,
                                 const std::optional<SplitPlan>& split, RunShared& shared,
                                 const WrittenHook& written, const WriteToken* token);

// Where photo `index` of a job was to be written: its planned name in its split folder, or the
// default numbered name from `start`.
std::filesystem::path cut_output_path(const std::filesystem::path& out_dir,
                                      const std::optional<SplitPlan>& split,
                                      const std::optional<std::vector<std::string>>& names,
                                      std::size_t index, std::uint64_t start);

// What every worker of a batch is handed; the workers own none of it.
struct WorkerContext {
  std::shared_ptr<InputReceiver> input;  // shared by the workers
  OutputSender output;                   // each worker holds a copy
  RunShared* shared = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  Porteiro* gate = nullptr;
  RawTurns* raw_turns = nullptr;  // none: raw decodes take no turns
  gpu::LockedEngine* engine = nullptr;
  const LookSource* source = nullptr;
  LookSpec look;  // the batch's look after the night rule
  std::span<const luz::LightGain> gains;
  const std::optional<SplitPlan>* split = nullptr;
  SlowPace* pace = nullptr;  // slow mode only
  const std::optional<std::vector<std::string>>* names = nullptr;
  std::uint64_t numbering_start = 0;
  std::uint64_t max_bytes = 0;  // 0: no size cap
  std::uint32_t long_edge = 0;  // 0: each photo's own size
  std::uint8_t quality = 80;
  bool straighten = false;
  bool reduce_before = false;
  // The user's preset, developed in place of the look, and what the memory estimate and the
  // reduction before developing ask of it.
  const Recipe* preset = nullptr;
  bool uses_engine = false;   // the faithful engine takes the preset
  std::size_t mask_count = 0;  // masks of its imported settings
  bool preset_vireo = false;  // the preset is the house look
};

// A worker thread's body. Ends when the input channel is closed and empty or the writers are
// gone; then drops both channel ends and takes 1 from `live`, also when it ends by an exception
// (a fault of the capped encoder is not caught here).
void photo_worker(WorkerContext context);

// The bytes one photo is admitted with at the memory gate.
// With uses_engine the faithful render's working copies and its masks count too.
std::uint64_t photo_memory_estimate(std::span<const std::uint8_t> file, std::uint32_t long_edge,
                                    bool straighten, bool uses_engine = false,
                                    std::size_t mask_count = 0);

// "tamanho original" for 0, else "lado maior {} px".
std::string long_edge_label(std::uint32_t long_edge);

// DRAVIK_REDUZIR_ANTES trimmed equals "1".
bool reduce_before();

// The look of one photo adapted to its ISO: at low ISO the detail strengths are turned down and
// the model strengths make up for part of it; from ISO 3,200 up nothing changes.
LookSpec adapt_to_iso(LookSpec look, std::optional<std::uint32_t> iso);

// What the batch tells about itself every 100 ms while it runs, and the light pass likewise.
struct ProgressRecord {
  std::uint64_t total = 0;
  std::uint64_t imported = 0;
  std::uint64_t treated = 0;
  std::uint64_t exported = 0;
  std::uint64_t failed = 0;
  float elapsed_s = 0;
  float speed = 0;
  std::optional<float> eta_s;
  bool finished = false;
  bool cancelled = false;
  std::uint64_t measure_total = 0;
  std::uint64_t measured = 0;
  std::optional<std::string> power_tip;
};

using ProgressSink = std::function<void(const ProgressRecord&)>;

}  // namespace engine::pipeline
