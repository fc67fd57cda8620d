/*
 * Builds the GPU filter for a configuration, tries it on a synthetic tile against the CPU filter,
 * and remembers the outcome in a process-wide list. A lookup goes to the cache entry, then if
 * needed to attempt, which creates the filter, runs both sides on test_tile and lets results_agree
 * judge. One mutex is held for the whole lookup, so a thread asking about another configuration
 * also waits while a filter is built and tested.
 */
#include "sandrel/gpu/bm3d_setup.h"

#include <cmath>
#include <limits>
#include <mutex>

namespace sandrel_gpu::bm3d {

namespace {

struct Entry {
  enum class State : std::uint8_t { Untried, Ready, RefusedForGood, RefusedForNow };
  sandrel_denoise::Bm3dConfig key;
  State state = State::Untried;
  std::shared_ptr<GpuBm3d> filter;
  std::string note;
  std::uint32_t attempts = 0;
  std::uint32_t countdown = 0;
};

struct Cache {
  std::mutex mutex;
  std::vector<Entry> entries;
};

Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

struct Failure {
  const char* note;
  bool final;
};

// One attempt: the accepted filter, or the note and whether it is final.
std::expected<std::shared_ptr<GpuBm3d>, Failure> attempt(const sandrel_denoise::Bm3dConfig& config) {
  try {
    auto filter = GpuBm3d::create(config, kSetupTile);
    if (!filter) {
      // The error text decides here: only a message with this phrase can be retried, so rewording
      // it in create would make such a failure permanent.
      if (filter.error().find("could not be set up") != std::string::npos) {
        return std::unexpected(Failure{kNotSetUp, false});
      }
      return std::unexpected(Failure{kNoCard, true});
    }
    sandrel_denoise::Planes tile = test_tile();
    sandrel_denoise::Planes cpu =
        sandrel_denoise::bm3d::filter_planes(tile, kSetupTile, config, 0.05f);
    auto gpu = (*filter)->filter_tile(tile, 4, kSetupTile, 0.05f);
    if (!gpu) return std::unexpected(Failure{kTestNotRun, false});
    if (!results_agree(cpu, *gpu)) return std::unexpected(Failure{kDisagreed, true});
    return *filter;
  } catch (...) {
    return std::unexpected(Failure{kSetUpFault, false});
  }
}

}  // namespace

sandrel_denoise::Planes test_tile() {
  sandrel_denoise::Planes planes(4, std::vector<float>(65'536));
  std::uint64_t s = 2'685'821'657'736'338'717ull;
  auto draw = [&s] {
    s = s * 6'364'136'223'846'793'005ull + 1'442'695'040'888'963'407ull;
    // The added half keeps u1 above zero (at least 2^-25), so the logarithm below stays finite.
    return (static_cast<float>(s >> 40) + 0.5f) * 0x1p-24f;
  };
  for (std::uint32_t p = 0; p < 4; ++p) {
    for (std::uint32_t k = 0; k < 65'536; ++k) {
      const std::uint32_t x = k % 256, y = k / 256;
      const float checker = (x / 37 + y / 29) % 2 == 0 ? 8.0f : 0.0f;
      const float ramp = static_cast<float>(10 * x) * 0.00390625f + 20.0f + checker;
      const float wave = std::sin(static_cast<float>(x + 4 * p) * 0.7f);
      const float base = (wave + wave) + ramp;
      const float u1 = draw();
      const float u2 = draw();
      const float noise = std::sqrt(std::log(u1) * -2.0f) * std::cos(u2 * 6.2831855f);
      planes[p][k] = noise + base;
    }
  }
  return planes;
}

bool results_agree(const sandrel_denoise::Planes& cpu, const sandrel_denoise::Planes& gpu) {
  std::uint64_t count = 0;
  float worst = 0.0f;
  double sum = 0.0;
  std::size_t pc = 0, ic = 0, pg = 0, ig = 0;
  auto next = [](const sandrel_denoise::Planes& v, std::size_t& p, std::size_t& i) -> const float* {
    while (p < v.size() && i >= v[p].size()) {
      ++p;
      i = 0;
    }
    if (p >= v.size()) return nullptr;
    return &v[p][i++];
  };
  for (;;) {
    const float* a = next(cpu, pc, ic);
    const float* b = next(gpu, pg, ig);
    if (a == nullptr || b == nullptr) break;
    const float d = std::abs(*a - *b);
    ++count;
    // A NaN difference becomes infinity, which std::max then carries to the end, so one NaN fails
    // the tile. std::max(worst, d) alone would drop it.
    worst = std::isnan(d) ? std::numeric_limits<float>::infinity() : std::max(worst, d);
    sum += d;
  }
  // All 4 x 65,536 = 262,144 pairs must have been compared; the factor 2^-18 is 1/262,144, so the
  // sum is tested as a mean of at most 0.001.
  return count == 262'144 && worst <= 0.3f &&
         sum * 0x1p-18 <= static_cast<double>(0.001f);
}

FilterOffer gpu_bm3d_filter(const sandrel_denoise::Bm3dConfig& config) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  Entry* entry = nullptr;
  for (auto& e : c.entries) {
    if (e.key == config) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) {
    Entry fresh;
    fresh.key = config;
    c.entries.push_back(std::move(fresh));
    // The pointer stays valid because nothing more is added to the list before the lock is
    // released.
    entry = &c.entries.back();
  }
  switch (entry->state) {
    case Entry::State::Ready:
      return {entry->filter, std::nullopt};
    case Entry::State::RefusedForGood:
      return {nullptr, entry->note};
    case Entry::State::RefusedForNow:
      if (entry->countdown > 0) {
        --entry->countdown;
        return {nullptr, entry->note};
      }
      break;
    case Entry::State::Untried:
      break;
  }
  const std::uint32_t number = entry->attempts + 1;
  auto got = attempt(config);
  if (got) {
    entry->state = Entry::State::Ready;
    entry->filter = *got;
    return {entry->filter, std::nullopt};
  }
  entry->note = got.error().note;
  // A refusal that isn't final is repeated for eight calls before the next try: with failures
  // throughout, calls 1, 10 and 19 build a filter, and the third failure is kept for good.
  if (got.error().final || number >= 3) {
    entry->state = Entry::State::RefusedForGood;
  } else {
    entry->state = Entry::State::RefusedForNow;
    entry->attempts = number;
    entry->countdown = 8;
  }
  return {nullptr, entry->note};
}

}  // namespace sandrel_gpu::bm3d
