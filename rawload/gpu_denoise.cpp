/*
 * Wraps the Sandrel GPU BM3D filter as the denoise driver's GpuTileFilter: the set-up's offer
 * becomes either such a wrapper or a null filter with the set-up's note, and a tile without a
 * result comes back as nullopt.
 */
#include "rawload/gpu_denoise.h"

#include "sandrel/gpu/bm3d_setup.h"

namespace rawload {

namespace {

class SandrelTileFilter final : public GpuTileFilter {
 public:
  explicit SandrelTileFilter(std::shared_ptr<sandrel_gpu::bm3d::GpuBm3d> filter)
      : filter_(std::move(filter)) {}

  std::optional<sandrel_denoise::Planes> filter_tile(std::span<const float> planes,
                                                     std::size_t count, std::uint64_t side,
                                                     float sigma) override {
    // The second argument is the area of a square tile: a side of 8 gives 64.
    auto cut = sandrel_gpu::bm3d::tile_grid(planes, static_cast<std::size_t>(side * side));
    auto out = filter_->filter_tile(cut, count, side, sigma);
    if (!out) return std::nullopt;
    return std::move(*out);
  }

 private:
  std::shared_ptr<sandrel_gpu::bm3d::GpuBm3d> filter_;
};

}  // namespace

GpuFilterOffer sandrel_gpu_filter(const Bm3dConfig& config) {
  auto offer = sandrel_gpu::bm3d::gpu_bm3d_filter(config);
  if (!offer.filter) return {nullptr, offer.note};
  return {std::make_shared<SandrelTileFilter>(std::move(offer.filter)), std::nullopt};
}

}  // namespace rawload
