// Sensor noise removal on the raw Bayer mosaic, before demosaicing. The mosaic's noise is
// measured, its four colour planes are cut into overlapping 256 x 256 tiles, each tile is
// variance-stabilised, filtered with BM3D (on the graphics card when a filter is offered and
// runs the tile, else on the processor), brought back, feathered into its neighbours, and
// written into the mosaic with highlight protection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sandrel/denoise/bm3d.h"
#include "sandrel/denoise/noise.h"
#include "tovira/raw/cfa.h"

namespace rawload {

using sandrel_denoise::Bm3dConfig;
using sandrel_denoise::NoiseModel;

struct CfaDenoiseReport {
  float sigma = 0.0f;   // noise standard deviation at level 0.18, normalised units
  bool filtered = false;  // the mosaic was rewritten
  bool on_gpu = false;    // at least one tile was filtered on the graphics card
  std::optional<std::string> note;  // why the graphics card was asked for and not used
  friend bool operator==(const CfaDenoiseReport&, const CfaDenoiseReport&) = default;
};

// A BM3D filter on the graphics card, shared by the tiles of many threads at once.
class GpuTileFilter {
 public:
  virtual ~GpuTileFilter() = default;
  // The filtered planes of one tile (`count` planes of side x side values, one after the other,
  // in the BM3D tile form), or none when the card declined or failed the tile.
  virtual std::optional<sandrel_denoise::Planes> filter_tile(std::span<const float> planes,
                                                             std::size_t count,
                                                             std::uint64_t side,
                                                             float sigma) = 0;
};

// What the graphics-card set-up offers for a configuration: a filter, or why there is none.
struct GpuFilterOffer {
  std::shared_ptr<GpuTileFilter> filter;
  std::optional<std::string> note;
};
using GpuFilterSetup = std::function<GpuFilterOffer(const Bm3dConfig&)>;

// The note when the graphics card may be used but this build has no filter set-up for it.
inline constexpr const char* kNoGpuFilter = "sem placa de vídeo que rode o filtro";

// Denoises a normalised mosaic (0 black, 1 white) in place; red_x and red_y place the red
// sample in the 2 x 2 cell at the origin. No report when the mosaic is unusable (size, sides
// below 64, a non-finite sample) or its noise cannot be measured. The mosaic is rewritten only
// when the report says `filtered`. With `use_gpu`, `gpu` is asked once for a filter; without a
// set-up every tile runs on the processor.
std::optional<CfaDenoiseReport> denoise_cfa(std::span<float> mosaic, std::uint64_t width,
                                            std::uint64_t height, std::uint64_t red_x,
                                            std::uint64_t red_y, float strength, bool use_gpu,
                                            const GpuFilterSetup& gpu = {});

namespace denoise {

// Where a crop lies in the raw image.
struct CropBox {
  std::uint64_t raw_width = 0;
  std::uint64_t x0 = 0, y0 = 0;
  std::uint64_t width = 0, height = 0;
};

// The crop's raw samples as the normalised mosaic: (raw - black) x inv_range, the black table
// indexed from the crop origin. The crop must lie inside the raw image.
void normalise_crop(std::span<const std::uint16_t> raw, const CropBox& crop,
                    const tovira_raw::CellLevels& black, float inv_range,
                    std::span<float> mosaic);

// The mosaic back into the crop's raw samples: black + sample x range, rounded half away from
// zero and clamped to 0 .. 65535. Only the crop is touched.
void restore_crop(std::span<std::uint16_t> raw, const CropBox& crop, std::span<const float> mosaic,
                  float range, const tovira_raw::CellLevels& black);

enum class Box3 { Mean, Max };

// A 3 x 3 mean or maximum (NaN ignored) over the taps that exist, rows first, then columns.
void box3(std::span<float> plane, std::uint64_t width, std::uint64_t height, Box3 mode);

// Per plane position, the largest of 0 and the four planes' values, NaN ignored, into mask
// (plane_size values).
void highlight_mask(std::span<const float> planes, std::size_t plane_size, std::span<float> mask);
// The same for the mask.size() plane positions from `first` on.
void highlight_rows(std::span<const float> planes, std::size_t plane_size, std::size_t first,
                    std::span<float> mask);

// The sample written back at a mosaic position: the input w fades back in as the smoothed
// highlight maximum rises from 0.94 to 0.97, clipped highlights keep their value, and a sample
// below 0.99 does not rise above 0.989. A NaN denoised value keeps the input.
float blend_back(float denoised, float input, float highlight);
// blend_back over one mosaic row of n samples: sample x takes plane position (x + red_x) / 2 of
// `even` where x + red_x is even, of `odd` where it is odd, and the mask's value there.
void blend_back_row(float* row, std::size_t n, std::uint64_t red_x, const float* even,
                    const float* odd, const float* mask);

// The tile side and the overlap of neighbouring tiles, in plane positions.
inline constexpr std::uint64_t kTile = 256;
inline constexpr std::uint64_t kOverlap = 16;

// The noise model the tiles are stabilised with.
struct TileNoise {
  float a = 0.0f;
  float b = 1e-12f;
};

// One tile extracted, stabilised, filtered and brought back: 4 x 65,536 values, the planes one
// after the other; none when the tile cannot be extracted or the filter gave the wrong shape.
// Sets `on_gpu` when the graphics card filtered it.
std::optional<std::vector<float>> filter_tile(std::span<const float> mosaic, std::uint64_t width,
                                              std::uint64_t height, std::uint64_t red_x,
                                              std::uint64_t red_y, std::uint64_t x0,
                                              std::uint64_t y0, const TileNoise& noise,
                                              const Bm3dConfig& config, float sigma,
                                              GpuTileFilter* gpu, std::atomic<bool>& on_gpu);
// The same into `out` (4 x 65,536 values); false where filter_tile gives none.
bool filter_tile_into(std::span<const float> mosaic, std::uint64_t width, std::uint64_t height,
                      std::uint64_t red_x, std::uint64_t red_y, std::uint64_t x0, std::uint64_t y0,
                      const TileNoise& noise, const Bm3dConfig& config, float sigma,
                      GpuTileFilter* gpu, std::atomic<bool>& on_gpu, std::span<float> out);

}  // namespace denoise
}  // namespace rawload
