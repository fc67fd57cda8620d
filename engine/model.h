// The fast engine's learned colour model: a small convolutional network, run on the CPU on a
// 128 x 128 thumbnail of the photo, that predicts a bilateral grid of 3 x 4 affine colour
// matrices (16 x 16 cells, 8 luminance bins) for the GPU to slice at full resolution. This module
// holds the weight-set format and loader, the forward pass, the model input with its 44 image
// statistics (shared with the automatic tone), the ensemble average, and the two small image
// helpers the batch develop takes from here: an RGBA8 resize with an exact area-average fall-back
// and a box-filtered luma plane.
//
// Model input: three planes (red, green, blue) of 128 x 128 sRGB-encoded values 0..1, plane c at
// index c x 16,384 + y x 128 + x. Grid: 24,576 values, element k of the row-major affine matrix
// (out r = a0 r + a1 g + a2 b + a3, ...) in luminance bin z of cell (y, x) at
// ((k x 8 + z) x 16 + y) x 16 + x.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace engine::model {

inline constexpr std::size_t kInputSide = 128;
inline constexpr std::size_t kInputPixels = kInputSide * kInputSide;
inline constexpr std::size_t kInputSize = 3 * kInputPixels;
inline constexpr std::size_t kFeatureCount = 44;
inline constexpr std::size_t kGridCells = 16;
inline constexpr std::size_t kGridBins = 8;
inline constexpr std::size_t kGridSize = 12 * kGridBins * kGridCells * kGridCells;  // 24,576

// Values in a weight set of each variant (little-endian f32, no header).
inline constexpr std::size_t kBaseValues = 247'296;
inline constexpr std::size_t kStatsValues = 254'360;
inline constexpr std::size_t kSlotCount = 11;

inline constexpr const char* kBadWeightSize = "arquivo de pesos com tamanho inesperado";

// One layer of the network. A 3 x 3 convolution stores its weights as
// [out][in][kernel row][kernel column] and keeps them packed as [tap][in][out]; a dense or 1 x 1
// layer stores [out][in] and keeps [in][out], so inner loops run over contiguous outputs.
struct Layer {
  std::vector<float> weights;
  std::vector<float> biases;
  std::vector<float> packed;
  std::size_t inputs = 0;
  std::size_t outputs = 0;
  bool conv3 = false;
};

// One loaded weight set; never changes after loading. The base variant has no slot 6 (left
// empty so the slots keep their numbers) and no statistics.
struct GridModel {
  std::array<Layer, kSlotCount> slots;
  std::vector<float> stat_means;
  std::vector<float> stat_devs;
  bool base = false;

  // A weight set of exactly kBaseValues or kStatsValues values (a trailing remainder under four
  // bytes is ignored), or kBadWeightSize. The bytes need no alignment.
  static std::expected<GridModel, std::string> from_bytes(std::span<const std::byte> blob);
};

// The models of one lighting condition, averaged for each photo.
using Ensemble = std::vector<GridModel>;

// One model per blob, in the blobs' order, or the first loading failure.
std::expected<Ensemble, std::string> build_ensemble(
    std::span<const std::span<const std::byte>> blobs);

// The grid the model predicts for an input of kInputSize values (a shorter input is read as if
// padded with zeros).
std::vector<float> predict_grid(const GridModel& model, std::span<const float> input);

// The network's two layer kinds, shared with the trainer so that both add up their sums in the
// same order and give the same grid bit for bit. Each input value is spread over all outputs at
// once (bias first), and zero inputs, frequent after a ReLU, are skipped; `relu` clamps the
// outputs at 0.
//
// A 3 x 3 convolution with zero padding over an h x w image of `inputs` channels (channel
// fastest), weights packed [tap][in][out], `biases` `outputs` long. Writes the
// ((h - 1) / stride + 1) x ((w - 1) / stride + 1) x `outputs` result into `out`.
void conv3x3_into(std::span<const float> in, std::size_t h, std::size_t w, std::size_t inputs,
                  std::size_t outputs, std::span<const float> packed,
                  std::span<const float> biases, std::size_t stride, bool relu,
                  std::span<float> out);
// A dense (or 1 x 1) layer of `inputs` values, weights packed [in][out], `biases` and `out`
// `outputs` long.
void dense_into(std::span<const float> in, std::size_t inputs, std::size_t outputs,
                std::span<const float> packed, std::span<const float> biases, bool relu,
                std::span<float> out);

// The element-wise mean of the members' grids. Callers pass a non-empty ensemble; an empty one
// gives the identity grid.
std::vector<float> predict_ensemble(const Ensemble& ensemble, std::span<const float> input);

// The identity grid: 1 for matrix elements 0, 5 and 10 of every cell and bin, 0 elsewhere.
std::vector<float> identity_grid();

// The model input of an RGBA8 photo: a box resize to 128 x 128 (the exact area average when the
// resizer refuses), samples / 255, alpha ignored. A photo with a zero side, or a buffer shorter
// than width x height x 4 bytes, gives the input of an empty picture (all zero).
std::vector<float> prepare_input(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                 std::uint32_t height);

// Luma histogram (24 bins), 11 luma quantiles, luma mean and deviation, log2 of the mean linear
// luminance, the channel means, saturation mean and 90 % quantile, and the local luma contrast.
// The input must hold kInputSize values (a shorter one gives zeros).
std::array<float, kFeatureCount> image_features(std::span<const float> input);

// The source samples that destination index i covers when src samples are spread over dst:
// weights[k] applies to source index first + k; weights of a non-empty entry sum to 1.
struct AreaTaps {
  std::size_t first = 0;
  std::vector<double> weights;
};
std::vector<AreaTaps> area_weights(std::size_t src, std::size_t dst);

// An RGBA8 image resized with the box resizer (the exact area average when it refuses), alpha 255.
// A buffer shorter than width x height x 4 bytes gives black.
std::vector<std::uint8_t> resize_rgba8(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                       std::uint32_t height, std::uint32_t new_width,
                                       std::uint32_t new_height);

// One byte per pixel: the mean Rec. 601 luma over the (2r + 1)-square around each pixel, cut at
// the image border, rounded. A buffer shorter than width x height x 4 bytes gives zeros.
std::vector<std::uint8_t> box_luma(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                   std::uint32_t height, std::uint32_t radius);

// The names the batch uses for the two helpers above.
inline std::vector<std::uint8_t> shrink_rgba(std::span<const std::uint8_t> rgba,
                                             std::uint32_t width, std::uint32_t height,
                                             std::uint32_t new_width, std::uint32_t new_height) {
  return resize_rgba8(rgba, width, height, new_width, new_height);
}
inline std::vector<std::uint8_t> summed_area_table(std::span<const std::uint8_t> rgba,
                                                   std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t radius) {
  return box_luma(rgba, width, height, radius);
}

namespace detail {
// The exact area average behind prepare_input's fall-back.
std::vector<float> area_input(std::span<const std::uint8_t> rgba, std::uint32_t width,
                              std::uint32_t height);
}  // namespace detail

}  // namespace engine::model
