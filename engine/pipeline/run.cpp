/*
 * Holds the shared state of a batch's threads: failures, photos under way, the stop message and
 * slow mode's pace. Lists are read as copies made under their mutex, so callers can use them while
 * workers go on. SlowPace measures the batch's early photos, then gives each later one a time
 * slot.
 */
#include "engine/pipeline/run.h"

#include <algorithm>
#include <thread>

namespace engine::pipeline {
namespace {

using Clock = std::chrono::steady_clock;

// A sleep that the cancel flag ends: never more than 100 ms at a time, the flag looked at
// before and after each one.
void sleep_until_or_cancel(Clock::time_point deadline, const std::atomic<bool>& cancel) {
  // Short steps bound how long a cancelled batch waits for a sleeping worker.
  constexpr auto kStep = std::chrono::milliseconds(100);
  while (!cancel.load()) {
    const auto now = Clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kStep));
  }
}

}  // namespace

void record_failure(FailureRecord& record, std::string_view name, std::string_view reason) {
  record.count.fetch_add(1);
  // Both lists grow under one lock, so entry i of each belongs to the same photo.
  std::lock_guard lock(record.mutex);
  record.names.emplace_back(name);
  record.reasons.emplace_back(reason);
}

std::vector<std::string> failed_names(FailureRecord& record) {
  std::lock_guard lock(record.mutex);
  return record.names;
}

std::vector<std::string> failed_reasons(FailureRecord& record) {
  std::lock_guard lock(record.mutex);
  return record.reasons;
}

void InFlight::enter(std::uint64_t index, std::string label) {
  std::lock_guard lock(mutex_);
  entries_.emplace_back(index, std::move(label));
}

void InFlight::leave(std::uint64_t index) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [index](const auto& entry) { return entry.first == index; });
}

std::vector<std::string> InFlight::labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.push_back(entry.second);
  return out;
}

void SlowPace::wait(Clock::duration elapsed, const std::atomic<bool>& cancel) {
  if (elapsed < Clock::duration::zero()) elapsed = Clock::duration::zero();
  if (total_ < 20) {
    // A short batch has no pace of its own to measure: each photo is followed by a pause of
    // 1.6 times its own time.
    const auto pause = std::chrono::duration_cast<Clock::duration>(elapsed * 1.6);
    sleep_until_or_cancel(Clock::now() + pause, cancel);
    return;
  }
  // Numbers finished photos from 1 across all workers.
  const std::uint64_t n = counter_.fetch_add(1) + 1;
  // Photos 4 to 12 span eight completions; the first three stay out of the measurement.
  if (n == 4) {
    std::lock_guard lock(start_mutex_);
    start_ = Clock::now();
    return;
  }
  if (n == 12) {
    const auto now = Clock::now();
    double seconds = 0.0;
    {
      std::lock_guard lock(start_mutex_);
      if (start_) seconds = std::chrono::duration<double>(now - *start_).count();
    }
    // Keeps the interval above 0, which means "not measured yet".
    seconds = std::max(seconds, 0.001);
    {
      // Set before the interval is published, since a non-zero interval lets other workers take
      // slots.
      std::lock_guard lock(slot_mutex_);
      next_slot_ = now;
    }
    // Eight photos in 16 s make 2 s each, so slots lie 4.28 s apart, stored as 4,280,000.
    interval_us_.store(static_cast<std::uint64_t>(2.14 * seconds / 8.0 * 1e6));
    return;
  }
  const std::uint64_t interval = interval_us_.load();
  if (n < 12 || interval == 0) return;
  Clock::time_point slot;
  {
    std::lock_guard lock(slot_mutex_);
    // Late workers start from now, so missed slots do not pile up. Three photos finishing together
    // wait about 0, 4.28 and 8.56 s at that interval.
    slot = std::max(Clock::now(), next_slot_);
    next_slot_ = slot + std::chrono::microseconds(interval);
  }
  // Sleeps outside the lock, so others can reserve their slots meanwhile.
  sleep_until_or_cancel(slot, cancel);
}

bool RunShared::set_fatal(std::string text) {
  std::lock_guard lock(fatal_mutex_);
  if (fatal_) return false;
  fatal_ = std::move(text);
  return true;
}

// Text and flag change under one lock, so fatal and destination_stop never both claim the message.
bool RunShared::set_destination_stop(std::string sentence) {
  std::lock_guard lock(fatal_mutex_);
  if (fatal_) return false;
  fatal_ = std::move(sentence);
  destination_stopped_.store(true);
  return true;
}

std::optional<std::string> RunShared::fatal() const {
  std::lock_guard lock(fatal_mutex_);
  if (destination_stopped_.load()) return std::nullopt;
  return fatal_;
}

std::optional<std::string> RunShared::destination_stop() const {
  std::lock_guard lock(fatal_mutex_);
  if (!destination_stopped_.load()) return std::nullopt;
  return fatal_;
}

void RunShared::not_written(std::uint64_t index) {
  std::lock_guard lock(unwritten_mutex_);
  unwritten_.push_back(index);
}

std::vector<std::uint64_t> RunShared::unwritten() const {
  std::lock_guard lock(unwritten_mutex_);
  return unwritten_;
}

bool RunShared::has_fatal() const {
  std::lock_guard lock(fatal_mutex_);
  return fatal_.has_value();
}

// A failed exchange reloads current: raising 5 to 9 while another thread stores 12 ends the loop
// and keeps 12.
void raise_to(std::atomic<std::uint64_t>& slot, std::uint64_t value) {
  std::uint64_t current = slot.load();
  while (current < value && !slot.compare_exchange_weak(current, value)) {
  }
}

}  // namespace engine::pipeline
