/*
 * Turns a batch's shared counters into figures for one run and then into its log line. A run's
 * record begins with the process-wide GPU totals as a baseline, and a later snapshot replaces them
 * with the growth since then. log_times prints the record exactly as given, so it needs that
 * snapshot: the running record still holds the baseline in its GPU counters.
 */
#include "engine/pipeline/times.h"

#include <fmt/format.h>

#include "engine/gpu/times.h"

namespace engine {
namespace {

// Paired by position with the array gpu_totals_now returns: a change of order in one needs the
// same change in the other, or times land under the wrong stage.
constexpr RunTimes::Counter kGpuCounters[] = {
    RunTimes::Model,    RunTimes::GpuWait,      RunTimes::Upload,       RunTimes::Compute,
    RunTimes::Readback, RunTimes::PipelineMake, RunTimes::PipelinesMade};
constexpr std::size_t kGpuCount = std::size(kGpuCounters);

std::array<std::uint64_t, kGpuCount> gpu_totals_now() {
  const gpu::Times& t = gpu::times();
  return {t.model_ns.load(),   t.lock_wait_ns.load(), t.upload_ns.load(),
          t.compute_ns.load(), t.readback_ns.load(),  t.pipeline_ns.load(),
          t.pipelines_made.load()};
}

}  // namespace

// Atomics can't be copied, so each counter is loaded and stored by itself; threads still adding
// meanwhile may show in some counters and not in others.
RunTimes::RunTimes(const RunTimes& other) {
  for (std::size_t i = 0; i < kCount; ++i) counters[i].store(other.counters[i].load());
}

RunTimes& RunTimes::operator=(const RunTimes& other) {
  if (this != &other) {
    for (std::size_t i = 0; i < kCount; ++i) counters[i].store(other.counters[i].load());
  }
  return *this;
}

RunTimes RunTimes::starting_now() {
  RunTimes r;
  const auto now = gpu_totals_now();
  for (std::size_t i = 0; i < kGpuCount; ++i) r.counters[kGpuCounters[i]].store(now[i]);
  return r;
}

RunTimes RunTimes::with_gpu_times() const {
  RunTimes out(*this);
  const auto now = gpu_totals_now();
  for (std::size_t i = 0; i < kGpuCount; ++i) {
    // A baseline of 5,000,000 ns and a total of 8,000,000 now give 3,000,000. A smaller total
    // gives 0, as the unsigned subtraction would wrap to a huge number. Call this on the running
    // record, not on a snapshot, whose growth would be taken for a baseline.
    const std::uint64_t kept = get(kGpuCounters[i]);
    out.counters[kGpuCounters[i]].store(now[i] >= kept ? now[i] - kept : 0);
  }
  return out;
}

namespace pipeline {

std::string log_times(std::string_view label, const RunTimes& t, float seconds, unsigned workers,
                      std::uint8_t level) {
  const std::uint64_t n = t.get(RunTimes::Photos);
  // With no photo timed the divisor is 1, so the line shows whole totals instead of dividing by
  // zero.
  const double d = n == 0 ? 1.0 : static_cast<double>(n);
  const float speed = seconds > 0 ? static_cast<float>(n) / seconds : 0.0f;
  // 3,000,000,000 ns over 20 photos prints as 150.0 ms. The totals add up the time of all workers,
  // so they can exceed the batch's elapsed time.
  auto ms = [&](RunTimes::Counter c) { return static_cast<double>(t.get(c)) / 1000000.0 / d; };
  return fmt::format(
      "tempos ({}): {} fotos, {:.2f} fotos/s, {} trabalhadores, modo seguro {} | ms por foto: "
      "ler {:.1f}, porteiro {:.1f}, decodificar {:.1f}, tratar {:.1f} (rede {:.1f}, espera da "
      "placa {:.1f}, enviar {:.1f}, calcular {:.1f}, ler de volta {:.1f}), redimensionar {:.1f}, "
      "codificar {:.1f}, fila de gravação {:.1f}, gravar {:.1f} | programas da placa: {} em "
      "{:.1f} ms",
      label, n, speed, workers, level, ms(RunTimes::Read), ms(RunTimes::Gate),
      ms(RunTimes::Decode), ms(RunTimes::Develop), ms(RunTimes::Model), ms(RunTimes::GpuWait),
      ms(RunTimes::Upload), ms(RunTimes::Compute), ms(RunTimes::Readback), ms(RunTimes::Resize),
      ms(RunTimes::Encode), ms(RunTimes::WriteQueue), ms(RunTimes::Write),
      t.get(RunTimes::PipelinesMade), static_cast<double>(t.get(RunTimes::PipelineMake)) / 1e6);
}

}  // namespace pipeline
}  // namespace engine
