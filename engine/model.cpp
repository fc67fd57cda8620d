/*
 * Runs small convolutional networks that turn a photo into a grid of colour coefficients, and
 * holds the image helpers around them. GridModel::from_bytes cuts a weight blob into layers and
 * packs them for the inner loops; prepare_input makes the 128 x 128 input, and predict_ensemble
 * averages the grids predict_grid gives for each model. Input and grid are stored plane by plane,
 * while the layers work with the channels of a pixel side by side, so predict_grid reorders at
 * both ends. box_luma stands apart from the network: it blurs a photo's luma with a summed-area
 * table on the shared thread pool.
 */
#include "engine/model.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include <immintrin.h>

#include "base/cpu.h"
#include "base/memory.h"
#include "base/parallel.h"
#include "engine/resize.h"

namespace engine::model {
namespace {

// Negative inputs take the linear branch, so pow never sees a negative base.
float srgb_decode(float x) {
  return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
}

// Takes its length from kInputPixels, so the vector must be sorted and hold exactly that many
// values. Between two ranks it interpolates: q = 0.5 gives position 8191.5, halfway between
// entries 8191 and 8192.
float quantile(const std::vector<float>& sorted, float q) {
  const float p = q * static_cast<float>(kInputPixels - 1);
  const auto lo = static_cast<std::size_t>(std::floor(p));
  const auto hi = static_cast<std::size_t>(std::ceil(p));
  return sorted[lo] + (p - static_cast<float>(lo)) * (sorted[hi] - sorted[lo]);
}

}  // namespace

// The order of the values is part of the model: predict_grid normalises entry i with the blob's
// mean and deviation i. Entries 0 to 23 are the luma histogram as shares, 24 to 34 luma quantiles,
// 35 and 36 luma mean and deviation, 37 the log of mean linear luminance, 38 to 40 the channel
// means, 41 and 42 saturation, 43 local contrast. An input that is too short gives all zeros.
std::array<float, kFeatureCount> image_features(std::span<const float> input) {
  std::array<float, kFeatureCount> s{};
  if (input.size() < kInputSize) return s;
  // The input is three whole planes, red, green and blue, one after the other.
  const float* r = input.data();
  const float* g = r + kInputPixels;
  const float* b = g + kInputPixels;
  constexpr double n = static_cast<double>(kInputPixels);

  std::vector<float> y(kInputPixels), sat(kInputPixels);
  std::array<double, 24> hist{};
  double sum_y = 0, sum_l = 0, sum_r = 0, sum_g = 0, sum_b = 0, sum_s = 0;
  for (std::size_t p = 0; p < kInputPixels; ++p) {
    const float yy = 0.2126f * r[p] + 0.7152f * g[p] + 0.0722f * b[p];
    y[p] = yy;
    const float bin_f = std::floor(24.0f * yy);
    // Luma 0.5 falls in bin 12; luma 1 would give bin 24 and is held in 23. The NaN test and the
    // clamp come before the cast, since converting a NaN or an out-of-range float to int is
    // undefined.
    const int bin = std::isnan(bin_f) ? 0 : static_cast<int>(std::clamp(bin_f, 0.0f, 23.0f));
    hist[static_cast<std::size_t>(bin)] += 1;
    const float l = 0.2126f * srgb_decode(r[p]) + 0.7152f * srgb_decode(g[p]) +
                    0.0722f * srgb_decode(b[p]);
    const float mx = std::max({r[p], g[p], b[p]});
    const float mn = std::min({r[p], g[p], b[p]});
    // Near black the ratio would be mostly noise, or 0 / 0, so saturation counts as 0 there.
    sat[p] = mx > 0.0001f ? (mx - mn) / mx : 0.0f;
    sum_y += yy;
    sum_l += l;
    sum_r += r[p];
    sum_g += g[p];
    sum_b += b[p];
    sum_s += sat[p];
  }
  for (std::size_t i = 0; i < 24; ++i) s[i] = static_cast<float>(hist[i] / n);

  const double mean_y = sum_y / n;
  double dev = 0;
  for (const float v : y) dev += (v - mean_y) * (v - mean_y);

  // Sorted as a copy, because the local contrast below needs y in pixel order.
  std::vector<float> sorted = y;
  std::sort(sorted.begin(), sorted.end());
  constexpr float kQ[] = {0.01f, 0.02f, 0.05f, 0.10f, 0.25f, 0.50f,
                          0.75f, 0.90f, 0.95f, 0.98f, 0.99f};
  for (std::size_t i = 0; i < std::size(kQ); ++i) s[24 + i] = quantile(sorted, kQ[i]);
  s[35] = static_cast<float>(mean_y);
  s[36] = static_cast<float>(std::sqrt(dev / n));
  // The small offset keeps the logarithm finite for a black image, at about -13.3.
  s[37] = static_cast<float>(std::log2(sum_l / n + 0.0001));
  s[38] = static_cast<float>(sum_r / n);
  s[39] = static_cast<float>(sum_g / n);
  s[40] = static_cast<float>(sum_b / n);
  s[41] = static_cast<float>(sum_s / n);
  std::vector<float> sat_sorted = sat;
  std::sort(sat_sorted.begin(), sat_sorted.end());
  s[42] = quantile(sat_sorted, 0.90f);

  // Local contrast: |Y - mean of its 9 x 9 window|, the window cut at the border.
  constexpr std::size_t side = kInputSide;
  // A summed-area table, not saturation: entry (j, i) is the sum of y over the rows above j and
  // the columns left of i. The extra zero row and column let any window be read from four entries
  // without a border case.
  std::vector<double> sat_table((side + 1) * (side + 1), 0.0);
  for (std::size_t j = 0; j < side; ++j) {
    for (std::size_t i = 0; i < side; ++i) {
      sat_table[(j + 1) * (side + 1) + i + 1] = y[j * side + i] + sat_table[j * (side + 1) + i + 1] +
                                                sat_table[(j + 1) * (side + 1) + i] -
                                                sat_table[j * (side + 1) + i];
    }
  }
  double local = 0;
  for (std::size_t j = 0; j < side; ++j) {
    // y0 is included and y1 is not. Row 64 gives 60 to 69, nine rows; row 0 gives 0 to 5, five
    // rows. The mean divides by the pixels really inside, 25 in a corner.
    const std::size_t y0 = j >= 4 ? j - 4 : 0, y1 = std::min(j + 4, side - 1) + 1;
    for (std::size_t i = 0; i < side; ++i) {
      const std::size_t x0 = i >= 4 ? i - 4 : 0, x1 = std::min(i + 4, side - 1) + 1;
      const double box = sat_table[y1 * (side + 1) + x1] - sat_table[y0 * (side + 1) + x1] -
                         sat_table[y1 * (side + 1) + x0] + sat_table[y0 * (side + 1) + x0];
      const double mean = box / static_cast<double>((y1 - y0) * (x1 - x0));
      local += std::fabs(y[j * side + i] - mean);
    }
  }
  s[43] = static_cast<float>(local / n);
  return s;
}

// --- weight sets -----------------------------------------------------------------------------

namespace {

// conv3 marks a 3 x 3 kernel with nine weights per pair of input and output; the other slots have
// one weight per pair.
struct SlotShape {
  bool conv3;
  std::size_t inputs, outputs;
};

// The eleven slots in blob order: five stride-2 encoders, the global dense layers (slot 6 only in
// the variant with statistics), the two stride-1 local convolutions and the 1 x 1 output layer.
constexpr std::array<SlotShape, kSlotCount> kShapes = {{
    {true, 3, 16},
    {true, 16, 32},
    {true, 32, 64},
    {true, 64, 64},
    {true, 64, 64},
    {false, 1024, 64},
    {false, 64 + kFeatureCount, 64},
    {false, 64, 64},
    {true, 64, 64},
    {true, 64, 64},
    {false, 64, 96},
}};

// Reorders the weights so that those from one input to all outputs lie next to each other. The
// forward pass can then add one input's share to all outputs in a single contiguous loop, and skip
// the whole run when the input is 0. In slot 0 (3 inputs, 16 outputs), tap 4 of input 1 for output
// 2 moves from index 67 to index 210.
void pack(Layer& l) {
  const std::size_t in = l.inputs, out = l.outputs;
  l.packed.assign(l.weights.size(), 0.0f);
  if (l.weights.empty()) return;  // slot 6 of the base variant
  if (l.conv3) {
    for (std::size_t co = 0; co < out; ++co) {
      for (std::size_t ci = 0; ci < in; ++ci) {
        for (std::size_t tap = 0; tap < 9; ++tap) {
          l.packed[(tap * in + ci) * out + co] = l.weights[(co * in + ci) * 9 + tap];
        }
      }
    }
  } else {
    for (std::size_t o = 0; o < out; ++o) {
      for (std::size_t i = 0; i < in; ++i) l.packed[i * out + o] = l.weights[o * in + i];
    }
  }
}

}  // namespace

// Reads the blob as one run of 32-bit floats: for each slot its weights and then its biases, and,
// in the variant with statistics, the means and then the deviations. The float count must match
// one of the two variants exactly; otherwise the result is the kBadWeightSize error and no model.
std::expected<GridModel, std::string> GridModel::from_bytes(std::span<const std::byte> blob) {
  const auto fail = [] { return std::unexpected(std::string(kBadWeightSize)); };
  const std::size_t count = blob.size() / 4;
  // The bytes may sit anywhere in the executable's data; copy them into aligned floats.
  std::vector<float> values(count);
  if (count > 0) std::memcpy(values.data(), blob.data(), count * 4);
  // The blob is little-endian, so a big-endian machine has to swap each value.
  if constexpr (std::endian::native == std::endian::big) {
    for (float& v : values) v = std::bit_cast<float>(std::byteswap(std::bit_cast<std::uint32_t>(v)));
  }

  GridModel m;
  // The number of values alone decides the variant. Any other wrong count is treated as the full
  // variant and then fails, either in take or in the final count test.
  m.base = count == kBaseValues;
  std::size_t at = 0;
  const auto take = [&](std::vector<float>& dst, std::size_t n) {
    // `at` never passes count, so the subtraction cannot wrap, and nothing is copied once too few
    // values remain.
    if (count - at < n) return false;
    dst.assign(values.begin() + static_cast<std::ptrdiff_t>(at),
               values.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    return true;
  };
  for (std::size_t s = 0; s < kSlotCount; ++s) {
    Layer& l = m.slots[s];
    l.conv3 = kShapes[s].conv3;
    l.inputs = kShapes[s].inputs;
    l.outputs = kShapes[s].outputs;
    // The base variant has no values for this slot. Its weights stay empty, and predict_grid skips
    // the layer.
    if (s == 6 && m.base) continue;
    // Slot 0 takes 3 * 16 * 9 = 432 weights, then 16 biases.
    const std::size_t nw = l.inputs * l.outputs * (l.conv3 ? 9 : 1);
    if (!take(l.weights, nw) || !take(l.biases, l.outputs)) return fail();
  }
  if (!m.base) {
    if (!take(m.stat_means, kFeatureCount) || !take(m.stat_devs, kFeatureCount)) return fail();
  }
  // Values left over mean that the blob does not fit the layout, even though each layer could be
  // filled.
  if (at != count) return fail();
  for (Layer& l : m.slots) pack(l);
  return m;
}

// All or nothing: the first blob that does not load ends the build with its error. An empty list
// gives an empty ensemble, for which predict_ensemble returns the identity grid.
std::expected<Ensemble, std::string> build_ensemble(
    std::span<const std::span<const std::byte>> blobs) {
  Ensemble out;
  out.reserve(blobs.size());
  for (const auto blob : blobs) {
    auto m = GridModel::from_bytes(blob);
    if (!m) return std::unexpected(std::move(m).error());
    out.push_back(std::move(*m));
  }
  return out;
}

// --- forward pass ----------------------------------------------------------------------------

void conv3x3_into(std::span<const float> in, std::size_t h, std::size_t w, std::size_t inputs,
                  std::size_t outputs, std::span<const float> packed,
                  std::span<const float> biases, std::size_t stride, bool relu,
                  std::span<float> out) {
  const std::size_t cin = inputs, cout = outputs;
  // Stride 2 turns 128 into 127 / 2 + 1 = 64, and stride 1 keeps 16 at 16. Height and width must
  // be at least 1, as the unsigned h - 1 would wrap.
  const std::size_t ho = (h - 1) / stride + 1, wo = (w - 1) / stride + 1;
  for (std::size_t i = 0; i < ho; ++i) {
    for (std::size_t j = 0; j < wo; ++j) {
      float* acc = out.data() + (i * wo + j) * cout;
      // Starting from the biases overwrites whatever `out` held, so a buffer can be reused without
      // clearing.
      std::copy(biases.begin(), biases.end(), acc);
      for (std::size_t ky = 0; ky < 3; ++ky) {
        // The window is centred on source row stride * i, so the first row reaches -1, hence the
        // signed type. Taps outside the image are skipped, which equals padding with zeros.
        const std::ptrdiff_t y = static_cast<std::ptrdiff_t>(stride * i + ky) - 1;
        if (y < 0 || y >= static_cast<std::ptrdiff_t>(h)) continue;
        for (std::size_t kx = 0; kx < 3; ++kx) {
          const std::ptrdiff_t x = static_cast<std::ptrdiff_t>(stride * j + kx) - 1;
          if (x < 0 || x >= static_cast<std::ptrdiff_t>(w)) continue;
          const float* px =
              in.data() + (static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)) * cin;
          const float* wt = packed.data() + (ky * 3 + kx) * cin * cout;
          for (std::size_t ci = 0; ci < cin; ++ci) {
            const float v = px[ci];
            // A zero input adds nothing, and after a ReLU many inputs are zero, so a whole run of
            // weights is saved.
            if (v == 0.0f) continue;
            const float* wc = wt + ci * cout;
            for (std::size_t co = 0; co < cout; ++co) acc[co] += wc[co] * v;
          }
        }
      }
      if (relu) {
        for (std::size_t co = 0; co < cout; ++co) acc[co] = std::max(acc[co], 0.0f);
      }
    }
  }
}

void dense_into(std::span<const float> in, std::size_t inputs, std::size_t outputs,
                std::span<const float> packed, std::span<const float> biases, bool relu,
                std::span<float> out) {
  const std::size_t n = inputs, m = outputs;
  // The output is written before the input is read, so the two spans must not overlap.
  std::copy(biases.begin(), biases.end(), out.begin());
  for (std::size_t i = 0; i < n; ++i) {
    const float v = in[i];
    if (v == 0.0f) continue;
    const float* w = packed.data() + i * m;
    for (std::size_t o = 0; o < m; ++o) out[o] += w[o] * v;
  }
  if (relu) {
    for (std::size_t o = 0; o < m; ++o) out[o] = std::max(out[o], 0.0f);
  }
}

namespace {

// Returns a new vector, which is what lets predict_grid write f = conv3x3(f, ...): the old f is
// still intact while it is being read.
std::vector<float> conv3x3(const std::vector<float>& in, std::size_t h, std::size_t w,
                           const Layer& l, std::size_t stride, bool relu) {
  std::vector<float> out(((h - 1) / stride + 1) * ((w - 1) / stride + 1) * l.outputs);
  conv3x3_into(in, h, w, l.inputs, l.outputs, l.packed, l.biases, stride, relu, out);
  return out;
}

std::vector<float> dense(const std::vector<float>& in, const Layer& l, bool relu) {
  std::vector<float> out(l.outputs);
  dense_into(in, l.inputs, l.outputs, l.packed, l.biases, relu, out);
  return out;
}

// Coefficients 0, 5 and 10 are the diagonal of a 3 x 4 matrix stored row by row (row * 4 +
// column). Adding 1 there, in all bins and cells, means the network predicts an offset from "leave
// the colour alone" rather than the matrix itself.
void add_identity(std::vector<float>& grid) {
  constexpr std::size_t per_channel = kGridCells * kGridCells;
  for (const std::size_t k : {0u, 5u, 10u}) {
    const std::size_t from = k * kGridBins * per_channel;
    for (std::size_t i = from; i < from + kGridBins * per_channel; ++i) grid[i] += 1.0f;
  }
}

}  // namespace

std::vector<float> identity_grid() {
  std::vector<float> grid(kGridSize, 0.0f);
  add_identity(grid);
  return grid;
}

// Runs one model. The encoder halves the image down to 4 x 4, a global path condenses that into 64
// numbers for the whole photo, and a local path keeps the 16 x 16 layout. The global numbers are
// added to each local cell before the output layer makes 96 values per cell.
std::vector<float> predict_grid(const GridModel& m, std::span<const float> input_span) {
  std::vector<float> planar(kInputSize, 0.0f);
  // A shorter input is filled up with zeros and a longer one is cut, so the loops below can rely
  // on kInputSize values.
  std::copy_n(input_span.begin(), std::min(input_span.size(), kInputSize), planar.begin());

  std::vector<float> x(kInputSize);
  // From planes to interleaved pixels, the order in which conv3x3_into reads its input.
  for (std::size_t p = 0; p < kInputPixels; ++p) {
    for (std::size_t c = 0; c < 3; ++c) x[p * 3 + c] = planar[c * kInputPixels + p];
  }
  // Encoder: 128 -> 64 -> 32 -> 16 -> 8 -> 4; the 16 x 16 features feed the local path.
  std::vector<float> f = conv3x3(x, 128, 128, m.slots[0], 2, true);
  f = conv3x3(f, 64, 64, m.slots[1], 2, true);
  // Kept under its own name because two layers read it: slot 3 on the way down and slot 8 in the
  // local path.
  const std::vector<float> f16 = conv3x3(f, 32, 32, m.slots[2], 2, true);
  f = conv3x3(f16, 16, 16, m.slots[3], 2, true);
  f = conv3x3(f, 8, 8, m.slots[4], 2, true);

  // Global path: slot 4's 4 x 4 x 64 flattened channel first.
  std::vector<float> flat(1024);
  for (std::size_t p = 0; p < 16; ++p) {
    for (std::size_t c = 0; c < 64; ++c) flat[c * 16 + p] = f[p * 64 + c];
  }
  std::vector<float> h = dense(flat, m.slots[5], true);
  if (!m.base) {
    // Measured on the planar copy, as image_features expects planes and not the interleaved x.
    const auto stats = image_features(planar);
    h.resize(64 + kFeatureCount);
    for (std::size_t i = 0; i < kFeatureCount; ++i) {
      float z = (stats[i] - m.stat_means[i]) / m.stat_devs[i];
      // A statistic with no spread in training carries no information (0 / 0).
      if (std::isnan(z)) z = 0.0f;
      // The clamp also bounds a difference divided by a zero deviation: infinity becomes 6 or -6.
      // The NaN test has to come first, because std::clamp would pass a NaN on.
      h[64 + i] = std::clamp(z, -6.0f, 6.0f);
    }
    // Brings the vector back to 64 values, so slot 7 gets the same size in both variants.
    h = dense(h, m.slots[6], true);
  }
  // No ReLU here, so the global vector can lower a local channel as well as raise it.
  const std::vector<float> g = dense(h, m.slots[7], false);

  // Local path, fused with the global vector.
  std::vector<float> local = conv3x3(f16, 16, 16, m.slots[8], 1, false);
  for (std::size_t p = 0; p < 256; ++p) {
    for (std::size_t c = 0; c < 64; ++c) {
      float& v = local[p * 64 + c];
      // This is the ReLU that slot 8 was told to leave out: it must act on the sum of the local
      // and global parts, not on the local part alone.
      v = std::max(0.0f, v + g[c]);
    }
  }
  const std::vector<float> fused = conv3x3(local, 16, 16, m.slots[9], 1, true);

  std::vector<float> grid(kGridSize);
  std::array<float, 96> cell{};
  for (std::size_t p = 0; p < 256; ++p) {
    // A 1 x 1 convolution is a dense layer run on each cell. `cell` is reused because dense_into
    // overwrites it from the biases on.
    dense_into(std::span(fused).subspan(p * 64, 64), 64, 96, m.slots[10].packed,
               m.slots[10].biases, false, cell);
    // Back to planes: the 256 cells of one output channel end up next to each other, the layout
    // add_identity counts on.
    for (std::size_t c = 0; c < 96; ++c) grid[c * 256 + p] = cell[c];
  }
  add_identity(grid);
  return grid;
}

// The plain mean of the members' grids. Each grid already contains the identity, so the mean
// contains it exactly once and nothing is added here.
std::vector<float> predict_ensemble(const Ensemble& ensemble, std::span<const float> input) {
  if (ensemble.empty()) return identity_grid();
  std::vector<float> sum(kGridSize, 0.0f);
  for (const GridModel& m : ensemble) {
    const std::vector<float> g = predict_grid(m, input);
    for (std::size_t i = 0; i < kGridSize; ++i) sum[i] += g[i];
  }
  const float scale = 1.0f / static_cast<float>(ensemble.size());
  for (float& v : sum) v *= scale;
  return sum;
}

// --- model input and image helpers -----------------------------------------------------------

namespace {

// Whether the buffer has four bytes for each pixel. Dividing the size avoids the product of width,
// height and 4, which could overflow. An image with a zero side passes, so callers have to cope
// with that case themselves.
bool holds(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return true;
  return rgba.size() / 4 / width >= height;
}

}  // namespace

// For each target pixel, the source pixels its span touches, weighted by the share of the span
// they cover, so the weights add up to 1. From 5 to 2 pixels the span is 2.5 wide: target 0 takes
// pixels 0, 1 and 2 with 0.4, 0.4 and 0.2, and target 1 takes 2, 3 and 4 with 0.2, 0.4 and 0.4. A
// source of 0 pixels gives empty weight lists.
std::vector<AreaTaps> area_weights(std::size_t src, std::size_t dst) {
  std::vector<AreaTaps> out(dst);
  if (dst == 0) return out;
  const double scale = static_cast<double>(src) / static_cast<double>(dst);
  for (std::size_t i = 0; i < dst; ++i) {
    const double t = static_cast<double>(i) * scale;
    const double e = static_cast<double>(i + 1) * scale;
    const auto lo = static_cast<std::size_t>(std::floor(t));
    // Rounding could push the end just past the source, and the cap keeps the last tap inside it.
    const auto hi = std::min(static_cast<std::size_t>(std::ceil(e)), src);
    out[i].first = lo;
    for (std::size_t j = lo; j < hi; ++j) {
      const double jd = static_cast<double>(j);
      out[i].weights.push_back((std::min(e, jd + 1.0) - std::max(t, jd)) / (e - t));
    }
  }
  return out;
}

namespace detail {

// Area averaging in two passes, rows first and columns second, which gives the same weighting as a
// full two-dimensional sum at far less work. The result is planar, from 0 to 1, and keeps
// fractions of a byte. A zero side or a buffer that is too short gives a black input.
std::vector<float> area_input(std::span<const std::uint8_t> rgba, std::uint32_t width,
                              std::uint32_t height) {
  std::vector<float> out(kInputSize, 0.0f);
  if (width == 0 || height == 0 || !holds(rgba, width, height)) return out;
  const auto wx = area_weights(width, kInputSide);
  const auto wy = area_weights(height, kInputSide);
  // Horizontal first: one row of 128 per source row.
  std::vector<double> rows(static_cast<std::size_t>(height) * kInputSide * 3, 0.0);
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* src = rgba.data() + y * width * 4;
    double* dst = rows.data() + y * kInputSide * 3;
    for (std::size_t i = 0; i < kInputSide; ++i) {
      for (std::size_t k = 0; k < wx[i].weights.size(); ++k) {
        const std::uint8_t* p = src + (wx[i].first + k) * 4;
        for (std::size_t c = 0; c < 3; ++c) dst[i * 3 + c] += wx[i].weights[k] * p[c];
      }
    }
  }
  for (std::size_t j = 0; j < kInputSide; ++j) {
    for (std::size_t i = 0; i < kInputSide; ++i) {
      for (std::size_t c = 0; c < 3; ++c) {
        double acc = 0;
        for (std::size_t k = 0; k < wy[j].weights.size(); ++k) {
          acc += wy[j].weights[k] * rows[((wy[j].first + k) * kInputSide + i) * 3 + c];
        }
        out[c * kInputPixels + j * kInputSide + i] = static_cast<float>(acc / 255.0);
      }
    }
  }
  return out;
}

}  // namespace detail

// Takes the resizer's 128 x 128 bytes when it delivers them and falls back to area_input
// otherwise. Both ways end in the same planar layout and range, so the model does not need to know
// which one ran.
std::vector<float> prepare_input(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                 std::uint32_t height) {
  if (!holds(rgba, width, height)) return std::vector<float>(kInputSize, 0.0f);
  const auto small = resize::resize_rgba(rgba, width, height, kInputSide, kInputSide);
  if (!small) return detail::area_input(rgba, width, height);
  std::vector<float> out(kInputSize);
  for (std::size_t p = 0; p < kInputPixels; ++p) {
    for (std::size_t c = 0; c < 3; ++c) {
      out[c * kInputPixels + p] = static_cast<float>((*small)[p * 4 + c]) / 255.0f;
    }
  }
  return out;
}

// The result is opaque whatever alpha the source had. A buffer too short for its stated size gives
// a black image of the requested size instead of an error.
std::vector<std::uint8_t> resize_rgba8(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                       std::uint32_t height, std::uint32_t new_width,
                                       std::uint32_t new_height) {
  const std::size_t nw = new_width, nh = new_height;
  if (!holds(rgba, width, height)) {
    std::vector<std::uint8_t> black(nw * nh * 4, 0);
    for (std::size_t p = 0; p < nw * nh; ++p) black[p * 4 + 3] = 255;
    return black;
  }
  auto fast = resize::resize_rgba(rgba, width, height, new_width, new_height);
  if (fast) {
    // The resizer's alpha is overwritten so that this way and the slower one below agree.
    for (std::size_t p = 0; p < nw * nh; ++p) (*fast)[p * 4 + 3] = 255;
    return std::move(*fast);
  }
  // With a zero source side the weight lists are empty, so this path sums nothing and gives opaque
  // black.
  const auto wx = area_weights(width, nw);
  const auto wy = area_weights(height, nh);
  std::vector<float> rows(static_cast<std::size_t>(height) * nw * 3, 0.0f);
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* src = rgba.data() + y * width * 4;
    float* dst = rows.data() + y * nw * 3;
    for (std::size_t i = 0; i < nw; ++i) {
      for (std::size_t k = 0; k < wx[i].weights.size(); ++k) {
        const std::uint8_t* p = src + (wx[i].first + k) * 4;
        for (std::size_t c = 0; c < 3; ++c) {
          dst[i * 3 + c] += static_cast<float>(wx[i].weights[k] * p[c]);
        }
      }
    }
  }
  std::vector<std::uint8_t> out(nw * nh * 4, 0);
  for (std::size_t j = 0; j < nh; ++j) {
    for (std::size_t i = 0; i < nw; ++i) {
      for (std::size_t c = 0; c < 3; ++c) {
        double acc = 0;
        for (std::size_t k = 0; k < wy[j].weights.size(); ++k) {
          acc += wy[j].weights[k] * rows[((wy[j].first + k) * nw + i) * 3 + c];
        }
        // Rounds to the nearest byte, and the clamp keeps the cast within range.
        out[(j * nw + i) * 4 + c] = static_cast<std::uint8_t>(std::clamp(std::round(acc), 0.0, 255.0));
      }
      out[(j * nw + i) * 4 + 3] = 255;
    }
  }
  return out;
}

namespace {

// std::clamp(std::round(mean), 0.0, 255.0) as a byte, for a mean that is a number, without the
// library call: from 0 up, rounding half away from zero is the truncation plus one where the
// fraction (mean - its truncation, exact) is at least a half; a negative mean gives 0 either way.
inline std::uint8_t mean_byte(double mean) {
  const double t = std::trunc(mean);
  // Testing the fraction is not the same as truncating mean + 0.5: for 0.49999999999999994 that
  // sum rounds up to 1, while the fraction test gives the correct 0. 127.5 becomes 128.
  const double rounded = mean - t >= 0.5 ? t + 1.0 : t;
  const double held = rounded < 0.0 ? 0.0 : (255.0 < rounded ? 255.0 : rounded);
  // Through a 32-bit integer (the same whole number from 0 to 255), which the lanes convert to.
  return static_cast<std::uint8_t>(static_cast<std::int32_t>(held));
}

// The bytes of `count` windows from column `first` on, none cut by the border: each window's sum
// from the summed-area rows above and below it, over `area`, and its byte as mean_byte gives it.
// In AVX2, four windows at a time with each one's operations those of mean_byte.
[[gnu::target("avx2")]] void window_means_avx2(const double* top, const double* bottom,
                                               std::size_t first, std::size_t count, std::size_t r,
                                               double area, std::uint8_t* out) {
  // The window of column j uses table columns j - r and j + r + 1. The caller must therefore keep
  // first at or above r, and first + count + r within the image width, or the loads leave the
  // table row.
  const double* t0 = top + first - r;
  const double* b0 = bottom + first - r;
  const double* t1 = top + first + r + 1;
  const double* b1 = bottom + first + r + 1;
  const __m256d a = _mm256_set1_pd(area), half = _mm256_set1_pd(0.5), one = _mm256_set1_pd(1.0);
  const __m256d zero = _mm256_setzero_pd(), most = _mm256_set1_pd(255.0);
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    // The corners are combined in the same order as in the scalar code. Floating-point sums depend
    // on their order, so another one could change a byte at a rounding edge.
    const __m256d sum = _mm256_add_pd(
        _mm256_sub_pd(_mm256_sub_pd(_mm256_loadu_pd(b1 + k), _mm256_loadu_pd(t1 + k)), _mm256_loadu_pd(b0 + k)),
        _mm256_loadu_pd(t0 + k));
    const __m256d mean = _mm256_div_pd(sum, a);
    const __m256d t = _mm256_round_pd(mean, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256d up = _mm256_cmp_pd(_mm256_sub_pd(mean, t), half, _CMP_GE_OQ);
    const __m256d rounded = _mm256_blendv_pd(t, _mm256_add_pd(t, one), up);
    __m256d held = _mm256_blendv_pd(rounded, most, _mm256_cmp_pd(most, rounded, _CMP_LT_OQ));
    held = _mm256_blendv_pd(held, zero, _mm256_cmp_pd(rounded, zero, _CMP_LT_OQ));
    const __m128i words = _mm256_cvttpd_epi32(held);
    // The values are already between 0 and 255, so the saturating packs merely narrow them; the
    // low 32 bits then hold the four bytes in column order.
    const __m128i bytes = _mm_packus_epi16(_mm_packus_epi32(words, words), _mm_setzero_si128());
    const std::uint32_t four = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
    std::memcpy(out + k, &four, sizeof four);
  }
  // The last zero to three windows go one at a time through mean_byte, with the same result.
  for (; k < count; ++k) out[k] = mean_byte((b1[k] - t1[k] - b0[k] + t0[k]) / area);
}

void window_means(const double* top, const double* bottom, std::size_t first, std::size_t count,
                  std::size_t r, double area, std::uint8_t* out) {
  // Tested once, on the first call. Pool threads may arrive here together, and a local static is
  // initialised safely in that case. Without AVX2 the loop below gives the same bytes.
  static const bool lanes = base::cpu::has_avx2();
  if (lanes) {
    window_means_avx2(top, bottom, first, count, r, area, out);
    return;
  }
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t j = first + k;
    out[k] = mean_byte((bottom[j + r + 1] - top[j + r + 1] - bottom[j - r] + top[j - r]) / area);
  }
}

}  // namespace

// Mean luma over a square of side 2 * radius + 1, with the square cut at the border and divided by
// the pixels left in it. The cost per pixel does not grow with the radius, since each window is
// read from four table entries. A buffer that is too short gives all zeros, and a radius of 0
// gives each pixel's own rounded luma.
std::vector<std::uint8_t> box_luma(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                   std::uint32_t height, std::uint32_t radius) {
  const std::size_t w = width, h = height;
  std::vector<std::uint8_t> out(w * h, 0);
  if (w == 0 || h == 0 || !holds(rgba, width, height)) return out;
  // The summed-area table in two passes over the pool with the one-thread sums: each row's
  // running sums first (rows side by side), then each column's sums of those down the rows
  // (columns side by side), every entry being its row's running sum plus the entry above.
  const std::size_t stride = w + 1;
  base::uninit_vector<double> table = base::large_uninit_vector<double>(stride * (h + 1));
  // The table starts uninitialised, so its zero border is written by hand: row 0 here, column 0 in
  // the row pass.
  std::fill_n(table.data(), stride, 0.0);
  base::parallel::for_range(h, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      double* at = table.data() + (y + 1) * stride;
      at[0] = 0.0;
      // The sum restarts in each row, so rows do not depend on each other and the split between
      // threads cannot change a value.
      double row = 0;
      for (std::size_t x = 0; x < w; ++x) {
        const std::uint8_t* p = rgba.data() + (y * w + x) * 4;
        row += 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
        at[x + 1] = row;
      }
    }
  });
  constexpr std::size_t kColumns = 256;
  // Needs all row sums finished, hence a pass of its own. A width of 1000 gives 4 blocks, the last
  // covering table columns 769 to 1000. Inside a block the rows go downwards, because each one
  // adds the finished row above; going row by row also reads memory in order.
  base::parallel::for_range((w + kColumns - 1) / kColumns, [&](std::size_t c0, std::size_t c1) {
    const std::size_t x0 = c0 * kColumns + 1, x1 = std::min(c1 * kColumns, w) + 1;
    for (std::size_t y = 1; y <= h; ++y) {
      const double* above = table.data() + (y - 1) * stride;
      double* at = table.data() + y * stride;
      for (std::size_t x = x0; x < x1; ++x) at[x] = above[x] + at[x];
    }
  });
  // Widened to size_t so that i + r and 2 * r + 1 below do not wrap at 32 bits.
  const std::size_t r = radius;
  base::parallel::for_range(h, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      // With 100 rows and a radius of 5, row 2 uses rows 0 to 7, so y0 = 0, y1 = 8 and the height
      // is 8.
      const std::size_t y0 = i >= r ? i - r : 0, y1 = std::min(i + r, h - 1) + 1;
      const double* top = table.data() + y0 * stride;
      const double* bottom = table.data() + y1 * stride;
      std::uint8_t* row = out.data() + i * w;
      const auto edge = [&](std::size_t j) {
        const std::size_t x0 = j >= r ? j - r : 0, x1 = std::min(j + r, w - 1) + 1;
        const double sum = bottom[x1] - top[x1] - bottom[x0] + top[x0];
        row[j] = mean_byte(sum / static_cast<double>((y1 - y0) * (x1 - x0)));
      };
      // The columns whose window the border does not cut share one area and run in lanes.
      const std::size_t inner_begin = std::min(r, w);
      // With width 10 and radius 3, columns 3 to 6 have a full window. When the width is at most 2
      // * r there are none, and `edge` handles the whole row.
      const std::size_t inner_end = w > 2 * r ? w - r : inner_begin;
      for (std::size_t j = 0; j < inner_begin; ++j) edge(j);
      if (inner_end > inner_begin) {
        // Full in width, though the height may still be cut at the top or bottom; it is the same
        // for the whole row, so one area serves them all.
        window_means(top, bottom, inner_begin, inner_end - inner_begin, r,
                     static_cast<double>((y1 - y0) * (2 * r + 1)), row + inner_begin);
      }
      for (std::size_t j = std::max(inner_begin, inner_end); j < w; ++j) edge(j);
    }
  });
  return out;
}

}  // namespace engine::model
