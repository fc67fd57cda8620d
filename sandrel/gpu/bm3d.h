// The GPU twin of the CPU block-matching filter: three WGSL kernels on the denoiser's device
// that filter one tile of four planes (grouping, collaborative filtering, aggregation) in the
// CPU filter's order, and the filter object that runs tiles from many threads with at most two
// sets of tile buffers on the device.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/gpu/gpu.h"
#include "sandrel/denoise/bm3d.h"
#include "sandrel/gpu/nn.h"

namespace sandrel_gpu::bm3d {

namespace gpu = platform_gpu;

inline constexpr std::uint64_t kMaxTile = 512;

// The filter kernel comes in two forms: `filter` shrinks by hard thresholding, `wiener` (built
// only for configurations with the second step) against the pilot.
struct Kernels {
  gpu::ComputePipeline match, filter, wiener, put_back;
  gpu::BindGroupLayout match_layout, filter_layout, put_back_layout;
};

// `text` with every occurrence of `pattern` replaced.
std::string build_params(std::string_view text, std::string_view pattern,
                         std::string_view replacement);

// The most blocks a group of at most `cap` blocks holds: the largest power of two up to it.
std::size_t group_bound(std::size_t cap);

// A kernel file as built for lists of `count` entries and candidates up to `radius` cells away:
// lines marked {{hard}} or {{wiener}} kept only in that `form` (and the mark dropped), a line
// naming {{i}} repeated for i = 0 .. count - 1, the lines from {{each ox}} to {{end}} repeated
// for ox = -radius .. radius (naming it {{ox}}, and {{k}} for ox + radius), {{radius}} replaced
// by the radius, and a line {{haar_fwd x}}, {{haar_inv x}}, {{insert}} or {{window}} replaced by
// the Haar steps over the blocks x0 ..., the sorted insertion of the grouping, or the values of
// the grouping's candidate rows.
std::string expand_kernel(std::string_view text, std::size_t count, std::string_view form,
                          std::size_t radius);

// The kernels for the parameters' group size and search radius, built on the denoiser device
// (the Wiener form of the filter only for the second step); errors surface in the caller's
// scopes.
Kernels build_kernels(BuildEnv& env, const sandrel_denoise::bm3d::Params& params);
// The source of one kernel ("bm3d match", "bm3d filter", "bm3d wiener", "bm3d put back") as it
// is built for the parameters (prelude not included).
std::string kernel_source(std::string_view label, const sandrel_denoise::bm3d::Params& params);
std::string_view prelude();

// The 48-byte step record.
struct StepRecord {
  std::uint32_t t = 0, nr = 0, nb = 0, search = 0, cap = 0, wiener = 0, pad0 = 0, pad1 = 0;
  float tau = 0, lambda = 0, sigma = 0, pad2 = 0;
};
static_assert(sizeof(StepRecord) == 48);

// The constants array: DCT matrix, window, group starts.
std::vector<std::uint32_t> constants(const sandrel_denoise::bm3d::Tables& tables,
                                     std::span<const std::size_t> starts);

std::vector<std::vector<float>> tile_grid(std::span<const float> values, std::size_t n);
std::vector<float> tile_totals(std::span<const std::vector<float>> parts);

class GpuBm3d;

struct TileBuffers {
  gpu::Buffer y, basic, out, members, blocks, weights, first, second, readback;
  std::array<gpu::BindGroup, 6> groups;
  static TileBuffers make(const GpuBm3d& filter);
  void destroy();
  std::uint64_t bytes() const;
};

struct TileError {
  enum class Kind : std::uint8_t { Declined, Failed };
  Kind kind = Kind::Failed;
  std::string message;
};

class GpuBm3d {
 public:
  static std::expected<std::shared_ptr<GpuBm3d>, std::string> create(
      const sandrel_denoise::Bm3dConfig& config, std::uint64_t t);

  std::expected<sandrel_denoise::Planes, TileError> filter_tile(
      std::span<const std::vector<float>> planes, std::size_t count, std::uint64_t t,
      float sigma);

  // One tile's dispatches on a set of buffers: 4 T^2 transformed values in, the same out.
  std::expected<std::vector<float>, std::string> run_passes(
      TileBuffers& buffers, std::span<const float> values,
      const sandrel_denoise::bm3d::Params& params);

  void release_buffers(TileBuffers buffers);
  void discard_buffers();
  // Sets that exist (in use or free).
  std::uint64_t sets();

  const nn::DenoiseDevice& device() const { return *device_; }
  const Kernels& kernels() const { return kernels_; }
  const gpu::Buffer& consts() const { return consts_; }
  std::uint64_t t() const { return t_; }
  std::uint64_t nr() const { return nr_; }
  const sandrel_denoise::Bm3dConfig& config() const { return config_; }

 private:
  std::expected<TileBuffers, std::string> take_buffers();

  const nn::DenoiseDevice* device_ = nullptr;
  sandrel_denoise::Bm3dConfig config_;
  Kernels kernels_;
  gpu::Buffer consts_;
  std::uint64_t t_ = 0, nr_ = 0, nb_ = 0;
  std::mutex free_mutex_;
  std::vector<TileBuffers> free_;
  std::mutex count_mutex_;
  std::uint64_t count_ = 1;
  std::atomic<std::uint32_t> wake_{0};
};

}  // namespace sandrel_gpu::bm3d
