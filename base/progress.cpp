#include "base/progress.h"

namespace base::progress {
namespace {

thread_local Counts* t_counts = nullptr;

}  // namespace

Watched::Watched(Counts* counts) : previous_(t_counts) { t_counts = counts; }

Watched::~Watched() { t_counts = previous_; }

Counts* watching() { return t_counts; }

void step() {
  Counts* const counts = t_counts;
  if (counts == nullptr) return;
  counts->steps.fetch_add(1, std::memory_order_relaxed);
  if (counts->after_step) counts->after_step(*counts);
}

// The counts are those of the thread when the work began, so the mark comes off where it went
// on even if the thread is handed others meanwhile.
CpuWork::CpuWork() : counts_(t_counts) {
  if (counts_ != nullptr) counts_->cpu_work.fetch_add(1, std::memory_order_relaxed);
}

CpuWork::~CpuWork() {
  if (counts_ != nullptr) counts_->cpu_work.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace base::progress
