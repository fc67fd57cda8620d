#include "engine/pipeline/gate.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string_view>

#include "base/env.h"
#include "engine/raw_loader.h"
#include "engine/text_util.h"
#include "tovira/develop/nrc_joint/nrc_joint.h"
#include "base/saturate.h"

namespace engine::pipeline {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A decimal count with an optional leading "+", surrounded by white space at most.
std::optional<std::uint64_t> env_count(const char* name) {
  const auto value = base::env::get(name);
  if (!value) return std::nullopt;
  return base::env::whole_number(text::trim(*value));
}

using base::sat_add;
using base::sat_mul;

}  // namespace

WorkerPlan plan_workers(std::uint32_t processors, const std::optional<MemoryInfo>& memory,
                        std::uint32_t safe_level) {
  const std::uint32_t level = std::min<std::uint32_t>(safe_level, 2);
  WorkerPlan plan;
  if (level == 0) {
    const std::uint32_t spare = processors >= 2 ? processors - 2 : 0;
    plan.workers = std::clamp<std::uint32_t>(spare, 2, 6);
    if (const auto forced = env_count("DRAVIK_WORKERS"); forced && *forced >= 1 && *forced <= 32) {
      plan.workers = static_cast<std::uint32_t>(*forced);
    }
  } else {
    plan.workers = level == 1 ? 2 : 1;
  }
  static constexpr double kFraction[] = {0.45, 0.30, 0.25};
  static constexpr std::uint64_t kUnknown[] = {1536 * kMiB, 1024 * kMiB, 700 * kMiB};
  std::uint64_t budget = kUnknown[level];
  if (memory && memory->total != 0) {
    const double bytes =
        kFraction[level] * static_cast<double>(std::min(memory->available, memory->total));
    budget = bytes <= 0 ? 0
             : bytes >= 18446744073709551615.0 ? kMax
                                               : static_cast<std::uint64_t>(bytes);
  }
  plan.budget = std::clamp<std::uint64_t>(budget, 256 * kMiB, 6144 * kMiB);
  return plan;
}

std::uint64_t raw_memory_estimate(std::span<const std::uint8_t> file, std::uint32_t long_edge) {
  const bool reduced = long_edge >= 1 && long_edge <= 3500;
  const auto dims = raw_loader::read_raw_geometry(file);
  if (dims && dims->output_width <= 0xFFFFFFFFu && dims->output_height <= 0xFFFFFFFFu) {
    // A photo developed without binning holds the most in the render's colour noise reduction:
    // the file, the developed image the raw road hands over, which the render takes over as its
    // working image (12 bytes a pixel), and one band of that stage's three blocks of three floats
    // a pixel (36 bytes a band pixel: its Y, U, V rows, their blur, and the blur's scratch that
    // the guide then fills). The band is the largest either way up, since a turned photo is
    // filtered upright. Beside the band, the filter's diffusion steps keep a few rows of their
    // own, the most for the wider of the two ways up.
    const auto band = [&] {
      const std::uint64_t w = dims->output_width, h = dims->output_height;
      return std::max<std::uint64_t>(tovira_develop::nrc_joint::band_pixels_at_most(w, h),
                                     tovira_develop::nrc_joint::band_pixels_at_most(h, w));
    };
    const auto steps = [&] {
      const std::uint64_t w = dims->output_width, h = dims->output_height;
      return std::max<std::uint64_t>(tovira_develop::nrc_joint::step_scratch_at_most(w),
                                     tovira_develop::nrc_joint::step_scratch_at_most(h));
    };
    std::uint64_t per_pixel = 0;
    if (reduced && dims->binnable) {
      const std::uint64_t larger = std::max(dims->output_width, dims->output_height);
      if (dims->bin_factor == 2) {
        const std::uint64_t need = std::max<std::uint64_t>(9ULL * long_edge / 10, 1);
        if (larger / 2 >= need) per_pixel = 41;
      } else if (dims->bin_factor == 3) {
        const std::uint64_t need = std::max<std::uint64_t>(3ULL * long_edge / 4, 1);
        if (larger / 3 >= need) per_pixel = 41;
      }
    }
    const std::uint64_t bytes =
        per_pixel != 0
            ? sat_mul(sat_mul(dims->raw_width, dims->raw_height), per_pixel)
            : sat_add(sat_add(sat_add(sat_mul(sat_mul(dims->output_width, dims->output_height), 12),
                                      sat_mul(band(), 36)),
                              steps()),
                      file.size());
    return std::max<std::uint64_t>(bytes, 512 * kMiB);
  }
  const std::uint64_t size = file.size();
  if (reduced) return std::max<std::uint64_t>(sat_mul(size, 28), 1100 * kMiB);
  return std::max<std::uint64_t>(sat_mul(size, 76), 2600 * kMiB);
}

std::optional<PorteiroPass> Porteiro::enter(std::uint64_t bytes, const std::atomic<bool>& cancel) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (in_flight_ == 0) {
      in_flight_ = bytes;
      return PorteiroPass(this, bytes);
    }
    // Written so that no sum can wrap: in_flight + bytes + reserve <= budget.
    if (in_flight_ <= budget_ && reserve_ <= budget_ - in_flight_ &&
        bytes <= budget_ - in_flight_ - reserve_) {
      in_flight_ += bytes;
      return PorteiroPass(this, bytes);
    }
    if (cancel.load(std::memory_order_relaxed)) return std::nullopt;
    wake_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

std::uint64_t Porteiro::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

void Porteiro::release(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    in_flight_ -= std::min(bytes, in_flight_);
  }
  wake_.notify_all();
}

PorteiroPass::PorteiroPass(PorteiroPass&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

PorteiroPass& PorteiroPass::operator=(PorteiroPass&& other) noexcept {
  if (this != &other) {
    drop();
    gate_ = std::exchange(other.gate_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

PorteiroPass::~PorteiroPass() { drop(); }

void PorteiroPass::drop() {
  if (gate_ != nullptr) std::exchange(gate_, nullptr)->release(bytes_);
  bytes_ = 0;
}

std::optional<RawTurn> RawTurns::enter(const std::atomic<bool>& cancel) {
  std::unique_lock lock(mutex_);
  if (taken_ < kAtOnce && queue_.empty()) {
    ++taken_;
    return RawTurn(this, nullptr);
  }
  if (cancel.load(std::memory_order_relaxed)) return std::nullopt;
  // Made before the decode counts as waiting, so that whoever sees it waiting sees its
  // hand-over live.
  auto hand_over = std::make_unique<base::LargeBlockHandOver>();
  const std::uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  for (;;) {
    wake_.wait_for(lock, std::chrono::milliseconds(100));
    if (taken_ < kAtOnce && queue_.front() == ticket) {
      queue_.pop_front();
      ++taken_;
      if (taken_ < kAtOnce && !queue_.empty()) wake_.notify_all();
      return RawTurn(this, std::move(hand_over));
    }
    if (cancel.load(std::memory_order_relaxed)) {
      std::erase(queue_, ticket);
      // The decode behind this one may be first now.
      wake_.notify_all();
      return std::nullopt;
    }
  }
}

std::optional<RawTurn> RawTurns::try_enter() {
  std::lock_guard lock(mutex_);
  if (taken_ >= kAtOnce || !queue_.empty()) return std::nullopt;
  ++taken_;
  return RawTurn(this, nullptr);
}

std::uint32_t RawTurns::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

std::uint32_t RawTurns::waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::uint32_t>(queue_.size());
}

void RawTurns::release() {
  {
    std::lock_guard lock(mutex_);
    if (taken_ > 0) --taken_;
  }
  wake_.notify_all();
}

RawTurn& RawTurn::operator=(RawTurn&& other) noexcept {
  if (this != &other) {
    drop();
    turns_ = std::exchange(other.turns_, nullptr);
    hand_over_ = std::move(other.hand_over_);
  }
  return *this;
}

void RawTurn::drop() {
  // Ended before the turn is given back: a decode that did not take the blocks passes them on
  // to the one behind it (still waiting, its own hand-over live) or gives them back.
  hand_over_.reset();
  if (turns_ != nullptr) std::exchange(turns_, nullptr)->release();
}

}  // namespace engine::pipeline
