// Stage times of one batch: what each photo cost in reading, waiting at the memory gate,
// decoding, developing, resizing, encoding, queueing and writing, plus how the fast engine's GPU
// time grew during the run, so that a slow batch can be explained from its log line alone.
// The counters are nanosecond totals added atomically by the batch's threads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace engine {

struct RunTimes {
  enum Counter : std::size_t {
    Read = 0,       // "ler"
    Gate,           // "porteiro"
    Decode,         // "decodificar"
    Develop,        // "tratar"
    Resize,         // "redimensionar"
    Encode,         // "codificar"
    WriteQueue,     // "fila de gravação"
    Write,          // "gravar"
    Photos,         // photos timed
    Model,          // "rede"
    GpuWait,        // "espera da placa"
    Upload,         // "enviar"
    Compute,        // "calcular"
    Readback,       // "ler de volta"
    PipelineMake,   // "programas da placa": making pipelines for stages met for the first time
    PipelinesMade,  // how many of them (a count, not nanoseconds)
    kCount
  };

  RunTimes() = default;
  RunTimes(const RunTimes& other);
  RunTimes& operator=(const RunTimes& other);

  // A record for a run that begins now: stage counters 0, the GPU counters holding the
  // process-wide GPU totals as they stand, so later snapshots show the growth since.
  static RunTimes starting_now();

  void add(Counter c, std::uint64_t value) {
    counters[c].fetch_add(value, std::memory_order_relaxed);
  }
  std::uint64_t get(Counter c) const { return counters[c].load(std::memory_order_relaxed); }

  // A copy whose GPU counters hold the process-wide GPU time spent since the record's values
  // (0 for a counter that is smaller now). Not one consistent instant across counters.
  RunTimes with_gpu_times() const;

  std::array<std::atomic<std::uint64_t>, kCount> counters{};
};

namespace pipeline {

// Nanoseconds from start until now on the steady clock (0 if the clock seems to run back).
inline std::uint64_t since_ns(std::chrono::steady_clock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

// The timing line of a batch (label "lote" or "parcial"): photos, speed, workers, safe level,
// the milliseconds per photo of every stage, then the pipelines the batch made and their whole
// time (once per set of stage switches, not per photo).
std::string log_times(std::string_view label, const RunTimes& times, float seconds,
                      unsigned workers, std::uint8_t level);

}  // namespace pipeline
}  // namespace engine
