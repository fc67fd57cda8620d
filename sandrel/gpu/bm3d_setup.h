// Whether this machine's graphics card may denoise raw mosaics, decided once per filter
// configuration: a GPU filter for 256 x 256 tiles is built and accepted only after it matched
// the CPU filter on a synthetic test tile. Refusals come back as one Portuguese sentence.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sandrel/gpu/bm3d.h"

namespace sandrel_gpu::bm3d {

inline constexpr const char* kNoCard = "sem placa de vídeo que rode o filtro";
inline constexpr const char* kNotSetUp = "a placa de vídeo não montou o filtro (memória ou erro)";
inline constexpr const char* kSetUpFault = "a placa de vídeo falhou ao montar o filtro";
inline constexpr const char* kTestNotRun = "a placa de vídeo não rodou o quadrado de teste";
inline constexpr const char* kDisagreed =
    "o filtro da placa de vídeo discordou do processador no quadrado de teste";

inline constexpr std::uint64_t kSetupTile = 256;

struct FilterOffer {
  std::shared_ptr<GpuBm3d> filter;
  std::optional<std::string> note;
};

// The cached verdict for the configuration; calls are serialised.
FilterOffer gpu_bm3d_filter(const sandrel_denoise::Bm3dConfig& config);

// The synthetic test tile: four planes of 256 x 256 values.
sandrel_denoise::Planes test_tile();

// Whether the GPU's values agree with the CPU's within the test's tolerances.
bool results_agree(const sandrel_denoise::Planes& cpu, const sandrel_denoise::Planes& gpu);

}  // namespace sandrel_gpu::bm3d
