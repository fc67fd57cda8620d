/*
 * Groups a folder's photos into bursts from the times in their headers. find reads the headers in
 * parallel, turns them into one time entry per photo, passes the entries to group and then
 * measures the groups it gets back. Groups hold photo indexes, and the same index addresses the
 * entries and the 32-byte descriptor rows, so all of them must keep the order of the photo list.
 * Without descriptors group decides by camera and time alone; with them, neighbours must also
 * share enough colour.
 */
#include "engine/cull/bursts.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <string>

#include "base/parallel.h"

namespace engine::cull::bursts {

// Cancelling does not return early: photos not yet started keep an empty head and the later steps
// run on what was read. Progress counts unreadable photos but not the skipped ones.
CullPreparation find(std::span<const std::filesystem::path> photos, const std::atomic<bool>& cancel,
                     std::atomic<std::uint64_t>& progress) {
  CullPreparation prep;
  const std::size_t n = photos.size();
  // Sized before the loop so that each worker writes only its own slot and needs no lock.
  prep.heads.resize(n);
  base::parallel::for_each(n, [&](std::size_t i) {
    if (cancel.load()) return;
    auto head = exif::read_head(photos[i]);
    if (head) prep.heads[i] = std::move(*head);
    progress.fetch_add(1);
  });
  // A camera's number is the position of its key among the sorted distinct keys: B, A, B gives 1,
  // 0, 1.
  std::vector<std::string> keys;
  for (const auto& h : prep.heads)
    if (h) keys.push_back(h->camera_key);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  prep.entries.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    TimeEntry& e = prep.entries[i];
    e.index = static_cast<std::uint32_t>(i);
    const auto& h = prep.heads[i];
    // An unreadable photo keeps has_time false, so group gives it a burst of its own.
    if (!h) continue;
    e.has_time = h->capture_ms.has_value();
    e.time_ms = h->capture_ms.value_or(0);
    e.camera = static_cast<std::uint16_t>(
        std::lower_bound(keys.begin(), keys.end(), h->camera_key) - keys.begin());
    e.subsec = h->sub_second;
    if (h->sub_second) ++prep.with_subsec;
  }
  prep.bursts = group(prep.entries, {}, Limits{});
  for (const auto& g : prep.bursts)
    prep.peak_fps = std::max(prep.peak_fps, peak_per_second(prep.entries, g));
  prep.calib = calibration_bursts(prep.bursts, 5);
  return prep;
}

std::optional<metrics::RegionColors> descriptor_at(std::span<const std::uint8_t> table,
                                                   std::size_t index) {
  // Only whole rows count: 70 bytes hold two rows, so index 2 gives none.
  if (table.size() / 32 <= index) return std::nullopt;
  metrics::RegionColors row;
  std::copy_n(table.begin() + static_cast<std::ptrdiff_t>(32 * index), 32, row.begin());
  // A row of zeros counts as absent, which leaves the decision in group to time alone.
  if (std::all_of(row.begin(), row.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  return row;
}

namespace {

// Adds the smaller byte of each pair. Two equal rows that total 255 score 1, and rows with no
// filled place in common score 0.
float overlap(const metrics::RegionColors& a, const metrics::RegionColors& b) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 32; ++i) sum += std::min(a[i], b[i]);
  return static_cast<float>(sum) / 255.0f;
}

struct Closed {
  bool has_time;
  std::int64_t time;
  std::uint32_t first_index;
  Group members;
};

}  // namespace

std::vector<Group> group(std::span<const TimeEntry> entries,
                         std::span<const std::uint8_t> descriptors, const Limits& limits) {
  std::vector<Closed> closed;
  std::vector<const TimeEntry*> timed;
  for (const auto& e : entries) {
    if (e.has_time) timed.push_back(&e);
    else closed.push_back({false, 0, e.index, {e.index}});
  }
  // Camera comes first so that two bodies firing at once do not cut each other's bursts.
  std::sort(timed.begin(), timed.end(), [](const TimeEntry* a, const TimeEntry* b) {
    if (a->camera != b->camera) return a->camera < b->camera;
    if (a->time_ms != b->time_ms) return a->time_ms < b->time_ms;
    return a->index < b->index;
  });
  std::vector<const TimeEntry*> current;
  auto close = [&] {
    if (current.empty()) return;
    Group g;
    for (const auto* e : current) g.push_back(e->index);
    closed.push_back({true, current.front()->time_ms, current.front()->index, std::move(g)});
    current.clear();
  };
  for (const TimeEntry* e : timed) {
    if (current.empty()) {
      current.push_back(e);
      continue;
    }
    const TimeEntry* last = current.back();
    const TimeEntry* first = current.front();
    // The tighter gap needs sub-second times on both sides. With the default limits, shots at 0,
    // 300 and 900 ms split before the third, but stay together when one of the last two has whole
    // seconds only.
    const std::int64_t gap = e->subsec && last->subsec ? limits.gap_subsec_ms : limits.gap_ms;
    bool joins = e->camera == last->camera && e->time_ms - last->time_ms <= gap &&
                 e->time_ms - first->time_ms <= limits.span_ms;
    if (joins) {
      const auto de = descriptor_at(descriptors, e->index);
      const auto dl = descriptor_at(descriptors, last->index);
      if (de && dl) {
        if (overlap(*de, *dl) < limits.overlap_previous) {
          joins = false;
        } else if (const auto df = descriptor_at(descriptors, first->index)) {
          joins = overlap(*de, *df) >= limits.overlap_first;
        }
      }
    }
    if (!joins) close();
    current.push_back(e);
  }
  close();
  // Puts the bursts of different cameras back into one timeline, with the untimed photos after
  // them by index.
  std::stable_sort(closed.begin(), closed.end(), [](const Closed& a, const Closed& b) {
    if (a.has_time != b.has_time) return a.has_time;
    if (a.has_time && a.time != b.time) return a.time < b.time;
    return a.first_index < b.first_index;
  });
  std::vector<Group> out;
  out.reserve(closed.size());
  for (auto& c : closed) out.push_back(std::move(c.members));
  return out;
}

// Slides a window of 1000 ms over the sorted times. For 0, 500, 999 and 1000 the answer is 3,
// since 1000 pushes 0 out. The start j cannot pass k, because a time differs from itself by 0.
std::uint32_t peak_of_times(std::vector<std::int64_t> times) {
  std::sort(times.begin(), times.end());
  std::uint32_t best = 0;
  std::size_t j = 0;
  for (std::size_t k = 0; k < times.size(); ++k) {
    while (times[k] - times[j] > 999) ++j;
    best = std::max(best, static_cast<std::uint32_t>(k - j + 1));
  }
  return best;
}

std::uint32_t peak_per_second(std::span<const TimeEntry> entries, const Group& group) {
  std::vector<std::int64_t> times;
  for (std::uint32_t i : group)
    if (i < entries.size() && entries[i].has_time) times.push_back(entries[i].time_ms);
  return peak_of_times(std::move(times));
}

// Prefers bursts of 3 to 24 photos, then accepts pairs, then any group, and returns positions in
// ascending order.
std::vector<std::size_t> calibration_bursts(std::span<const Group> groups, std::size_t wanted) {
  std::vector<std::size_t> cand;
  for (std::size_t i = 0; i < groups.size(); ++i)
    if (groups[i].size() >= 3 && groups[i].size() <= 24) cand.push_back(i);
  if (cand.size() < wanted) {
    cand.clear();
    for (std::size_t i = 0; i < groups.size(); ++i)
      if (groups[i].size() >= 2) cand.push_back(i);
    if (cand.size() < std::min(wanted, groups.size())) {
      cand.resize(groups.size());
      std::iota(cand.begin(), cand.end(), 0);
    }
  }
  if (cand.size() <= wanted) return cand;
  std::vector<std::size_t> out;
  const std::size_t c = cand.size();
  for (std::size_t j = 0; j < wanted; ++j) {
    // Cuts the candidates into even slices and takes from each the burst nearest 8 photos, the
    // earlier on a tie. Twelve candidates for 5 places give slices starting at 0, 2, 4, 7 and 9;
    // none is empty, as there are more candidates than places.
    const std::size_t lo = c * j / wanted, hi = c * (j + 1) / wanted;
    std::size_t best = cand[lo];
    std::size_t best_diff = std::numeric_limits<std::size_t>::max();
    for (std::size_t p = lo; p < hi; ++p) {
      const std::size_t size = groups[cand[p]].size();
      const std::size_t diff = size > 8 ? size - 8 : 8 - size;
      if (diff < best_diff) {
        best_diff = diff;
        best = cand[p];
      }
    }
    out.push_back(best);
  }
  return out;
}

}  // namespace engine::cull::bursts
