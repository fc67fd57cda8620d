// The noise-reduction step of the GPU render's wb/nr stage: the luminance reduction, then the
// classic chromaticity blur (process versions below 6) or the joint colour noise reduction in
// bands of rows that fit a device-memory budget, with the CPU twin where bands would be too thin.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sandrel/develop/settings.h"
#include "sandrel/gpu/ctx.h"
#include "tovira/develop/nrc_joint/nrc_joint.h"

namespace sandrel_gpu::render {

// GPU renders running now; each reserves device memory in the joint budget.
std::atomic<std::uint32_t>& renders_in_flight();

// NRV2_GPU_BAND_MB's text as MiB: an optional "+" and decimal digits without overflow.
std::optional<std::uint64_t> parse_band_mb(std::string_view text);

struct JointBudget {
  std::uint64_t bytes = 0;
  std::string_view mode;  // "NRV2_GPU_BAND_MB", "free device memory" or "fixed default"
};

// The budget of a joint pass from the switch, the free device memory and the pool's idle bytes.
JointBudget joint_budget(std::optional<std::string_view> switch_text, std::optional<std::uint64_t> free_bytes,
                         std::uint64_t idle_bytes, std::uint32_t renders);

// Rows above and below a band's core that the diffusion of this schedule reaches.
std::uint64_t joint_halo(std::span<const tovira_develop::nrc_joint::Pass> schedule);

// Rows a band may hold: by the binding limit and by the budget (12 bytes a pixel of output,
// 48 of a band).
std::uint64_t band_rows(std::uint64_t w, std::uint64_t h, std::uint64_t binding_limit, std::uint64_t budget);

// The image after the noise reductions of the settings at detail scale s; the input is released.
ctx::DeviceBuffer local_planes(ctx::Batch& batch, ctx::DeviceBuffer image, std::uint64_t w, std::uint64_t h,
                               const sandrel_develop::DevelopSettings& settings, float s,
                               const std::optional<tovira_develop::JointNoise>& model);

}  // namespace sandrel_gpu::render
