// Process-wide time totals of the fast engine's GPU work, in nanoseconds. The develops only add
// to them; a batch reads them when it starts and again when it reports, so its timing line can
// show how much of its time went to the model, to waiting for the GPU, and to each GPU stage.
#pragma once

#include <atomic>
#include <cstdint>

namespace engine::gpu {

struct Times {
  std::atomic<std::uint64_t> model_ns{0};      // "rede": model input and ensemble grid
  std::atomic<std::uint64_t> lock_wait_ns{0};  // "espera da placa": waiting for the engine lock
  std::atomic<std::uint64_t> upload_ns{0};     // "enviar"
  std::atomic<std::uint64_t> compute_ns{0};    // "calcular": the develop's bands
  std::atomic<std::uint64_t> readback_ns{0};   // "ler de volta"
  std::atomic<std::uint64_t> grid_develops{0}; // completed grid develops
  // Pipelines made during develops (for stage switches met for the first time), and their time.
  std::atomic<std::uint64_t> pipeline_ns{0};
  std::atomic<std::uint64_t> pipelines_made{0};
};

// The one set of totals of this process.
Times& times();

}  // namespace engine::gpu
