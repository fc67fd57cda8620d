// The two stages of the smart selection's analysis and the work across photos after them.
#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "base/channel.h"
#include "base/thread.h"
#include "engine/cull/analyze.h"

namespace engine::cull::analyze {

// Sizes the decoding pool, the analysis threads and the queue between them. Eight processors give
// 6 decoders, 2 analysis threads and a queue of 16 with the detector, or 8, 1 and 64 without it.
Sizing sizing(std::size_t processors, bool detector_switch) {
  const std::size_t p = processors == 0 ? 4 : processors;
  Sizing s;
  if (detector_switch) {
    // The test for p > 2 keeps the unsigned subtraction from wrapping around.
    s.decode_threads = std::max<std::size_t>(p > 2 ? p - 2 : 0, 2);
    s.analysis_threads = std::min<std::size_t>(std::max<std::size_t>(p / 3, 2), 4);
    s.batch = 8;
  } else {
    s.decode_threads = std::max<std::size_t>(p, 2);
    s.analysis_threads = 1;
    s.batch = 32;
  }
  s.capacity = 2 * s.batch;
  return s;
}

// Runs on a pool thread. A message without a photo means failure, which analysis_worker turns into
// a failure record.
PhotoMessage measure_photo(const std::filesystem::path& path, const exif::PhotoHead* head,
                           bool detector_switch, std::uint64_t index) {
  PhotoMessage msg;
  msg.index = index;
  // A photo too large for the memory left is one failed photo, not a failed analysis.
  try {
    auto image = load_photo(path, head, analysis_edge(detector_switch));
    // An image under 32 pixels on either side counts as a failed photo.
    if (!image || image->width < 32 || image->height < 32) return msg;
    DecodedPhoto photo;
    const std::vector<std::uint8_t> y = metrics::luma(*image);
    photo.flags = metrics::exposure_flag(y);
    photo.grid = detector_switch ? metrics::color_grid(metrics::fit_long_edge(*image, 384))
                                 : metrics::color_grid(*image);
    photo.energy = metrics::block_energy(y, image->width, image->height, detector_switch ? 32 : 16);
    // Moved last, because the luma, grid and energy steps above still read the image.
    photo.image = std::move(*image);
    msg.photo = std::move(photo);
  } catch (const std::bad_alloc&) {
    // The message goes without a photo, as for one that cannot be decoded.
  }
  return msg;
}

namespace {

const Box kDefaultRegion{0.3f, 0.2f, 0.7f, 0.9f};

// Looks at the left, top and right edges; a person cut by the bottom edge does not count as
// touching.
bool touches_edge(const Detection& d) { return d.x0 < 0.004f || d.y0 < 0.004f || d.x1 > 0.996f; }

Box box_of(const Detection& d) { return {d.x0, d.y0, d.x1, d.y1}; }

bool all_zero(const Box16& b) {
  return std::all_of(b.begin(), b.end(), [](std::uint16_t v) { return v == 0; });
}

// Without a detector or an obstruction function, nothing counts as covered.
float obstruction_of(const CullJob& job, std::span<const Detection> dets, std::size_t subject) {
  if (!job.detector || !job.detector->obstruction) return 0;
  return job.detector->obstruction(dets, subject);
}

}  // namespace

// Fills the facts that can be judged from one photo alone. Time, camera, focal length, burst and
// style stay at their defaults until run() has all records.
CullRecord analyse_photo(const CullJob& job, std::uint64_t index, const DecodedPhoto& photo) {
  CullRecord r;
  r.index = index;
  CullFacts& f = r.facts;
  f.index = static_cast<std::uint32_t>(index);
  f.flags = photo.flags;
  // Photos whose exposure flag is set skip the detector and take the path without a subject.
  if (job.detector_switch && job.detector && job.detector->detect &&
      (photo.flags & kAccidental) == 0) {
    // A detector failure on one photo only means no subject for it.
    if (auto found = job.detector->detect(photo.image)) r.detections = std::move(*found);
  }
  // No previous box is known here, as photos arrive in no fixed order; run() repeats the choice
  // along each burst.
  if (!r.detections.empty()) r.subject = pick_subject(r.detections, std::nullopt);
  if (r.subject) {
    const Detection& d = r.detections[*r.subject];
    f.box = to_thousandths(box_of(d));
    f.obstruction = obstruction_of(job, r.detections, *r.subject);
    f.flags = static_cast<std::uint16_t>(f.flags | kHasSubject | (touches_edge(d) ? kTouchesEdge : 0));
    Box upper = from_thousandths(f.box);
    // Sharpness is read from the upper 70% of the person: a box from y 0.2 to 0.9 is measured down
    // to 0.69.
    upper.y1 = upper.y0 + 0.7f * (upper.y1 - upper.y0);
    f.sharpness = metrics::region_sharpness(photo.energy, upper, 0.4f);
  } else {
    const auto region = metrics::sharpest_region(photo.energy);
    // This box is stored without kHasSubject, so a box alone does not prove a person was found;
    // style scoring uses it all the same.
    if (region) f.box = to_thousandths(*region);
    if (region && !all_zero(f.box)) {
      f.sharpness = metrics::region_sharpness(photo.energy, from_thousandths(f.box), 0.4f);
    } else {
      // No region, or one that rounds to all zeros, means the whole frame is measured and the box
      // stays empty.
      f.box = {};
      f.sharpness = metrics::region_sharpness(photo.energy, {0, 0, 1, 1}, 0.08f);
    }
  }
  r.subject_descriptor = metrics::region_colors(
      photo.image, (f.flags & kHasSubject) ? from_thousandths(f.box) : kDefaultRegion);
  const auto persons = std::count_if(r.detections.begin(), r.detections.end(),
                                     [](const Detection& d) { return d.kind == 0; });
  // The subject can change later only if there are two or more persons, so a single one needs no
  // extra descriptors. The list runs parallel to the detections, with blank entries for other
  // kinds, because replace_subject uses the same index for both.
  if (persons >= 2) {
    for (const Detection& d : r.detections)
      r.descriptors.push_back(d.kind == 0 ? metrics::region_colors(photo.image, box_of(d))
                                          : metrics::RegionColors{});
  }
  r.grid = photo.grid;
  return r;
}

namespace {

// Collects the records of all analysis threads; they arrive in order of completion, and the mutex
// guards each append.
struct Shared {
  std::mutex mutex;
  std::vector<CullRecord> records;
};

// Waits for one message, then takes whatever else is ready up to the batch size without waiting
// for a full batch. It ends when recv() yields nothing.
void analysis_worker(base::channel::Receiver<PhotoMessage>& rx, const CullJob& job,
                     const std::atomic<bool>& cancel, std::atomic<std::uint64_t>& progress,
                     Shared& shared, std::size_t batch_size) {
  std::vector<PhotoMessage> batch;
  std::vector<CullRecord> made;
  while (true) {
    auto first = rx.recv();
    if (!first) return;
    batch.clear();
    batch.push_back(std::move(*first));
    while (batch.size() < batch_size) {
      auto more = rx.try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    made.clear();
    for (PhotoMessage& msg : batch) {
      // After a cancel the messages are still received but dropped, so decoders waiting on a full
      // queue can go on and end.
      if (cancel.load()) continue;
      if (!msg.photo) {
        made.push_back(failure_record(msg.index));
      } else {
        // Any exception here costs one photo its analysis, not the whole run.
        try {
          made.push_back(analyse_photo(job, msg.index, *msg.photo));
        } catch (...) {
          made.push_back(failure_record(msg.index));
        }
        // Frees the decoded image now rather than at the end of the batch.
        msg.photo.reset();
      }
      progress.fetch_add(1);
    }
    std::lock_guard lock(shared.mutex);
    for (CullRecord& r : made) shared.records.push_back(std::move(r));
  }
}

// Works from the record alone, since the decoded image and its energy map are gone by this stage.
void replace_subject(CullRecord& r, const CullJob& job, std::size_t s) {
  const Detection& d = r.detections[s];
  CullFacts& f = r.facts;
  f.box = to_thousandths(box_of(d));
  f.obstruction = obstruction_of(job, r.detections, s);
  f.flags = static_cast<std::uint16_t>((f.flags & ~kTouchesEdge) | (touches_edge(d) ? kTouchesEdge : 0));
  // Eye results belong to one detection, so they are cleared unless they were measured on the new
  // subject. An empty eyes_subject also compares unequal to s.
  if (r.eyes_subject != s) {
    f.flags = static_cast<std::uint16_t>(f.flags & ~kEyesMeasured);
    f.eye_region = {};
    f.eyes_open = std::numeric_limits<float>::quiet_NaN();
  }
  if (s < r.descriptors.size()) r.subject_descriptor = r.descriptors[s];
}

}  // namespace

// Decodes and analyses all photos in parallel, then puts the records in photo order and does the
// steps that compare photos. Bad preparation, a pool that does not start and a cancel come back as
// error text; a thread that cannot start or a failure inside the stages is thrown.
std::expected<CullAnalysis, std::string> run(const CullJob& job, const std::atomic<bool>& cancel,
                                             std::atomic<std::uint64_t>& progress,
                                             const RunOptions& options) {
  const std::size_t n = job.photos.size();
  if (!job.preparation || job.preparation->heads.size() != n || job.preparation->entries.size() != n)
    return std::unexpected(std::string("Erro interno: a preparação não bate com a lista de fotos."));
  const bursts::CullPreparation& prep = *job.preparation;
  const std::size_t processors =
      options.processors != 0 ? options.processors : std::thread::hardware_concurrency();
  const Sizing size = sizing(processors, job.detector_switch);

  std::optional<tbb::task_arena> pool;
  try {
    pool.emplace(static_cast<int>(size.decode_threads));
    // Starts the arena here, so that a failure is returned before any analysis thread exists.
    pool->initialize();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Não consegui iniciar a seleção: {}", e.what()));
  }

  Shared shared;
  shared.records.reserve(n);
  {
    // The bounded queue limits how many decoded photos wait in memory when analysis is slower than
    // decoding.
    auto [tx, rx] = base::channel::bounded<PhotoMessage>(size.capacity);
    std::vector<base::thread::Thread> threads;
    for (std::size_t t = 0; t < size.analysis_threads; ++t) {
      auto th = base::thread::spawn({fmt::format("dravik-selecao-{}", t), 0}, [&] {
        analysis_worker(rx, job, cancel, progress, shared, size.batch);
      });
      if (!th) {
        // Closing the queue lets the threads already started end; they must be joined before the
        // locals they refer to go away.
        tx.close();
        for (auto& started : threads) started.join();
        throw std::runtime_error("cannot start an analysis thread: " + th.error().message);
      }
      threads.push_back(std::move(*th));
    }
    std::exception_ptr failure;
    try {
      pool->execute([&] {
        tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
          if (cancel.load()) return;
          const auto& head = prep.heads[i];
          PhotoMessage msg = measure_photo(job.photos[i], head ? &*head : nullptr,
                                           job.detector_switch, i);
          (void)tx.send(std::move(msg));
        });
      });
    } catch (...) {
      // Still let the analysis threads drain and end before the failure goes up.
      failure = std::current_exception();
    }
    { auto done = std::move(tx); }  // the last sender: the threads drain and end
    for (auto& th : threads) {
      // The first failure is kept; later ones do not replace it, and every thread is still joined.
      if (auto e = th.join(); e && !failure) failure = e;
    }
    if (failure) std::rethrow_exception(failure);
  }
  pool.reset();
  // Checked before the merge, as a cancelled run has records for only some of the photos.
  if (cancel.load()) return std::unexpected(std::string("Seleção cancelada."));

  CullAnalysis out;
  out.detector_used = job.detector_switch;
  out.detector_engine = job.detector_switch && job.detector
                            ? fmt::format("YOLOX-Nano ({})", job.detector->engine)
                            : std::string("sem detector (assunto pela nitidez)");
  out.style_engine = "grade de cor e contraste";

  std::sort(shared.records.begin(), shared.records.end(),
            [](const CullRecord& a, const CullRecord& b) { return a.index < b.index; });
  std::vector<CullRecord> records;
  records.reserve(n);
  std::size_t next = 0;
  // Gives every photo exactly one record, so records[i].index equals i from here on. If only 0 and
  // 2 of three photos arrived, 1 gets a failure record.
  for (std::size_t i = 0; i < n; ++i) {
    while (next < shared.records.size() && shared.records[next].index < i) ++next;
    if (next < shared.records.size() && shared.records[next].index == i) {
      records.push_back(std::move(shared.records[next++]));
    } else {
      records.push_back(failure_record(i));
    }
  }

  // Failed photos have a zero row, which grid_at reports as missing.
  out.grid_matrix.assign(n * 64, 0.0f);
  for (const CullRecord& r : records)
    std::copy(r.grid.begin(), r.grid.end(), out.grid_matrix.begin() + static_cast<std::ptrdiff_t>(64 * r.index));

  for (std::size_t i = 0; i < n; ++i) {
    CullFacts& f = records[i].facts;
    const bursts::TimeEntry& e = prep.entries[i];
    // Comes from the preparation, so even a photo that failed to decode keeps its time and place
    // in a burst.
    f.time_ms = e.has_time ? e.time_ms : kNoTime;
    f.camera = e.camera;
    if (e.has_time && e.subsec) f.flags = static_cast<std::uint16_t>(f.flags | kSubSecond);
    const auto& head = prep.heads[i];
    f.focal_mm = head && head->focal_length ? *head->focal_length : 0.0f;
  }

  const bursts::Limits limits;
  // A first grouping without descriptors, used only to follow a person from frame to frame. It
  // must come before the final grouping, because a changed subject also changes the descriptor
  // that grouping compares.
  for (const bursts::Group& g : bursts::group(prep.entries, {}, limits)) {
    std::optional<Box> previous;
    for (std::uint32_t i : g) {
      if (i >= n) continue;
      CullRecord& r = records[i];
      // Frames without a usable person leave previous as it is, so the person can be found again
      // after a gap.
      if (r.detections.empty()) continue;
      const auto s = pick_subject(r.detections, previous);
      if (!s) continue;
      if (!r.subject || *r.subject != *s) replace_subject(r, job, *s);
      previous = box_of(r.detections[*s]);
    }
  }

  std::vector<std::uint8_t> table(n * 32, 0);
  for (const CullRecord& r : records)
    std::copy(r.subject_descriptor.begin(), r.subject_descriptor.end(),
              table.begin() + static_cast<std::ptrdiff_t>(32 * r.index));
  out.bursts = bursts::group(prep.entries, table, limits);
  // Group numbers become the burst values in the facts, which are copied out only after this loop.
  for (std::size_t g = 0; g < out.bursts.size(); ++g) {
    const bursts::Group& members = out.bursts[g];
    for (std::uint32_t i : members) records[i].facts.burst = static_cast<std::uint32_t>(g);
    if (members.size() >= 3) {
      std::vector<float> obs;
      for (std::uint32_t i : members) obs.push_back(records[i].facts.obstruction);
      std::sort(obs.begin(), obs.end());
      // The median is taken as what covers the subject throughout the burst, and only the excess
      // counts: 0.2, 0.2 and 0.5 become 0, 0 and 0.3. With an even count it is the upper of the
      // two middle values.
      const float median = obs[obs.size() / 2];
      for (std::uint32_t i : members)
        records[i].facts.obstruction = std::max(0.0f, records[i].facts.obstruction - median);
    }
  }

  out.facts.reserve(n);
  for (const CullRecord& r : records) out.facts.push_back(r.facts);

  std::vector<float> tops;
  for (const bursts::Group& members : out.bursts) {
    float top = 0;
    for (std::uint32_t i : members) {
      const CullFacts& f = out.facts[i];
      // The mask covers kFailed and the three kAccidental bits, so such photos cannot set a
      // burst's top sharpness.
      if ((f.flags & 0x0F) == 0 && !std::isnan(f.sharpness)) top = std::max(top, f.sharpness);
    }
    if (top > 0) tops.push_back(top);
  }
  if (!tops.empty()) {
    std::sort(tops.begin(), tops.end());
    // 40% of the median burst top, with a cap: tops of 5, 10 and 20 give 4, while a median of 30
    // would give 12 and is cut to 6 or 9. Without any usable burst the reference stays 0.
    out.sharp_ref = std::min(0.4f * tops[tops.size() / 2], job.detector_switch ? 6.0f : 9.0f);
  }

  // Writes into out.facts, so it must follow the copy above; boxes and focal lengths are final by
  // now.
  const StyleResult style = style_scores(out.facts, out.grid_matrix, job.liked, job.shown, job.taste);
  out.style_threshold = style.threshold;
  out.has_style = style.has_style;
  return out;
}

}  // namespace engine::cull::analyze
