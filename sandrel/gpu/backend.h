// The Sandrel GPU switches and the choice of back end and adapter. Every reading of the
// environment that decides whether and where the Sandrel engine uses a graphics card lives here,
// with the wording of the messages those decisions log (target `sandrel_gpu::backend`).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <expected>

#include "base/log.h"
#include "platform/gpu/gpu.h"

namespace sandrel_gpu::backend {

namespace gpu = platform_gpu;

inline constexpr std::string_view kTarget = "sandrel_gpu::backend";

// The back ends this program asks the layer for, and the one it takes by default.
inline constexpr gpu::Backends kBuiltIn = gpu::Backends::of(gpu::Backend::Vulkan) |
                                          gpu::Backends::of(gpu::Backend::Dx12) |
                                          gpu::Backends::of(gpu::Backend::Gl);
inline constexpr gpu::Backends kDefault = gpu::Backends::of(gpu::Backend::Vulkan);

struct BackendChoice {
  enum class Kind : std::uint8_t { Default, Off, Explicit };
  Kind kind = Kind::Default;
  gpu::Backends set;  // Explicit only: never empty
  bool operator==(const BackendChoice&) const = default;
};

// What one back-end word or list means; none when no parser recognises it.
std::optional<BackendChoice> parse_backend_word(std::string_view text);

// The choice read from SANDREL_GPU_BACKEND and the layer's own back-end variable, once per process.
const BackendChoice& backend_choice();

// The set to create the layer's instance with; none when the GPU is switched off. May log.
std::optional<gpu::Backends> instance_backends();

// SANDREL_GPU disabling the GPU, or the back-end choice off; read once per process.
bool gpu_disabled();
// True when the GPU is off through SANDREL_GPU_BACKEND (the back-end choice), not SANDREL_GPU.
bool disabled_by_backend();

// SANDREL_PROFILE present, read once per process.
bool profile_enabled();

// SANDREL_GPU_ADAPTER trimmed and lower-cased; none when absent or empty.
std::optional<std::string> adapter_wish();

// The layer's options, with its Direct3D 12 compiler variable applied when it parses.
gpu::BackendOptions backend_options();
// No debug or validation flags, except indirect-call validation under the layer's variable.
gpu::InstanceFlags instance_flags();

// SANDREL_GPU_ALLOW_SOFTWARE, read now.
bool allow_software();

struct LimitsRequest {
  std::uint64_t binding_cap = 0;
  std::uint64_t buffer_cap = 0;
  bool operator==(const LimitsRequest&) const = default;
};
// A SANDREL_GPU_LIMITS value; none for a value that requests nothing.
std::optional<LimitsRequest> parse_limits(std::string_view text);
// SANDREL_GPU_LIMITS, read now.
std::optional<LimitsRequest> limits_request();

// Ranks adapter kinds for the card-name tie-break: discrete first, software last.
int kind_rank(gpu::DeviceType t);

// The outcome of matching a wish against the enumerated adapters.
struct WishOutcome {
  std::optional<std::size_t> chosen;  // index into the list
  base::log::Level level = base::log::Level::Info;
  std::string message;  // what log_once writes
};
WishOutcome match_wish(std::span<const gpu::AdapterInfo> adapters, std::string_view wish);

// The adapter for a device: the wished-for card when one matches, else the layer's
// high-performance default; the error text "no GPU adapter among {} ({})".
std::expected<gpu::Adapter, std::string> pick_adapter(const gpu::Instance& instance,
                                                      gpu::Backends backends,
                                                      const std::optional<std::string>& wish);

// Logs `text` unless the same text was logged before in this process (64 texts are remembered).
void log_once(base::log::Level level, std::string_view text);

// Lower-cases Unicode letters (simple case mapping) of UTF-8 text.
std::string unicode_lower(std::string_view text);

}  // namespace sandrel_gpu::backend
