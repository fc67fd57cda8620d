// Long work tells whoever watches it that it goes on. A watcher that sees only finished results
// (a photo written) cannot tell a develop that takes minutes from one that is stuck, nor where
// it is stuck. So the watcher hands its counts to the threads that do the work; the work counts
// its steps there (a stage done, a mask) and marks the time it spends on the processor alone.
// Work on a thread that was handed no counts tells no one, at the cost of a thread-local read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace base::progress {

struct Counts {
  std::atomic<std::uint64_t> steps{0};
  // Pieces of work on the processor alone that are under way.
  std::atomic<std::uint32_t> cpu_work{0};
  // Called on the working thread after each step counted; set before the work starts. Tests
  // slow or stop a develop here.
  std::function<void(Counts&)> after_step;
};

// Hands `counts` (none: null) to this thread for the scope's life; the ones it had before come
// back after it.
class Watched {
 public:
  explicit Watched(Counts* counts);
  ~Watched();
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

 private:
  Counts* previous_;
};

// The counts this thread was handed, to hand on to the threads it starts.
Counts* watching();

// One more step of long work done on this thread.
void step();

// Its scope is work on the processor alone, under way on this thread.
class CpuWork {
 public:
  CpuWork();
  ~CpuWork();
  CpuWork(const CpuWork&) = delete;
  CpuWork& operator=(const CpuWork&) = delete;

 private:
  Counts* counts_;
};

}  // namespace base::progress
