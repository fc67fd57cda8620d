/*
 * Runs a fixed eleven-slot network forward and backward over a single flat array of weights.
 * layout() says where each slot lives in that array, and pack() copies the values into the order
 * the passes read. forward() fills a Trace with the activations, and backward() walks the same
 * slots in reverse, reading that Trace together with the Net that produced it. Gradients build up
 * in the packed order first and are then added to the caller's flat array. The encoder output of
 * slot 2 feeds two branches, a local and a global one, so its gradient is the sum of both.
 */
#include "tools/net.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tools {

namespace em = engine::model;

// The table is built on the first call and shared afterwards. Offsets run on without gaps, weights
// before biases in each slot: slot 0 has 3 * 16 * 9 = 432 weights at 0 and 16 biases at 432, so
// slot 1 starts at 448. After slot 10 the running offset is 254,272, which is kLayerValues and
// where the means begin.
const std::array<SlotLayout, em::kSlotCount>& layout() {
  static const auto table = [] {
    struct Shape {
      std::size_t in, out;
      bool conv3;
    };
    // Neighbouring shapes depend on each other: slot 5 reads the 4 x 4 x 64 encoder output as
    // 1,024 values, slot 6 reads slot 5's 64 outputs plus 44 image statistics, and slot 10's 96
    // outputs over 256 cells make the 24,576 grid values.
    constexpr Shape shapes[em::kSlotCount] = {
        {3, 16, true},    {16, 32, true},  {32, 64, true},  {64, 64, true},
        {64, 64, true},   {1024, 64, false}, {108, 64, false}, {64, 64, false},
        {64, 64, true},   {64, 64, true},  {64, 96, false},
    };
    std::array<SlotLayout, em::kSlotCount> t{};
    std::size_t at = 0;
    for (std::size_t s = 0; s < em::kSlotCount; ++s) {
      t[s].inputs = shapes[s].in;
      t[s].outputs = shapes[s].out;
      t[s].conv3 = shapes[s].conv3;
      t[s].weights_at = at;
      at += t[s].weight_count();
      t[s].biases_at = at;
      at += t[s].outputs;
    }
    return t;
  }();
  return table;
}

// The set must hold at least kValues floats, as nothing here checks its length. Everything is
// copied, so the Net has to be packed again after the set changes.
Net pack(std::span<const float> set) {
  Net net;
  const auto& lay = layout();
  for (std::size_t s = 0; s < em::kSlotCount; ++s) {
    const SlotLayout& l = lay[s];
    const float* w = set.data() + l.weights_at;
    auto& p = net.packed[s];
    p.resize(l.weight_count());
    if (l.conv3) {
      // Moves the output index innermost, so a pass can run over all outputs of one input in
      // consecutive memory. In slot 0, output 2, input 1, tap 4 goes from (2 * 3 + 1) * 9 + 4 = 67
      // to (4 * 3 + 1) * 16 + 2 = 210.
      for (std::size_t co = 0; co < l.outputs; ++co)
        for (std::size_t ci = 0; ci < l.inputs; ++ci)
          for (std::size_t tap = 0; tap < 9; ++tap)
            p[(tap * l.inputs + ci) * l.outputs + co] = w[(co * l.inputs + ci) * 9 + tap];
    } else {
      for (std::size_t o = 0; o < l.outputs; ++o)
        for (std::size_t i = 0; i < l.inputs; ++i) p[i * l.outputs + o] = w[o * l.inputs + i];
    }
    net.biases[s].assign(set.begin() + static_cast<std::ptrdiff_t>(l.biases_at),
                         set.begin() + static_cast<std::ptrdiff_t>(l.biases_at + l.outputs));
  }
  net.means.assign(set.begin() + kMeansAt, set.begin() + kDevsAt);
  net.devs.assign(set.begin() + kDevsAt, set.begin() + kValues);
  return net;
}

namespace {

// The engine's own convolution, so that the trace's sums are the engine's, bit for bit.
void conv_forward(const std::vector<float>& in, std::size_t h, std::size_t w, std::size_t cin,
                  std::size_t cout, const std::vector<float>& packed,
                  const std::vector<float>& bias, std::size_t stride, bool relu,
                  std::vector<float>& out) {
  // The size rounds up: a side of 128 at stride 2 gives 127 / 2 + 1 = 64. Sides must be at least
  // 1, since h - 1 is unsigned.
  out.assign(((h - 1) / stride + 1) * ((w - 1) / stride + 1) * cout, 0.0f);
  em::conv3x3_into(in, h, w, cin, cout, packed, bias, stride, relu, out);
}

// dout: d(loss)/d(pre-activation output), ho x wo x cout. Adds into dpacked and dbias; writes
// d(loss)/d(input) into din when asked.
void conv_backward(const std::vector<float>& in, std::size_t h, std::size_t w, std::size_t cin,
                   std::size_t cout, const std::vector<float>& packed, std::size_t stride,
                   const std::vector<float>& dout, std::vector<float>& dpacked,
                   std::vector<float>& dbias, std::vector<float>* din) {
  const std::size_t ho = (h - 1) / stride + 1, wo = (w - 1) / stride + 1;
  // din is cleared here because neighbouring outputs overlap on the input and each adds its share.
  // dpacked and dbias are not cleared, so the caller must zero them first.
  if (din) din->assign(h * w * cin, 0.0f);
  for (std::size_t i = 0; i < ho; ++i) {
    for (std::size_t j = 0; j < wo; ++j) {
      const float* d = dout.data() + (i * wo + j) * cout;
      bool any = false;
      for (std::size_t co = 0; co < cout; ++co) {
        if (d[co] != 0.0f) {
          any = true;
          break;
        }
      }
      // An output position with an all-zero gradient adds nothing to weights, biases or input, so
      // its nine taps are skipped.
      if (!any) continue;
      for (std::size_t co = 0; co < cout; ++co) dbias[co] += d[co];
      for (std::size_t ky = 0; ky < 3; ++ky) {
        // The kernel is centred, so taps may fall one step outside the image; those count as zero
        // padding and are skipped. At i = 0, ky = 0 gives y = -1, which is why the arithmetic is
        // signed.
        const std::ptrdiff_t y = static_cast<std::ptrdiff_t>(stride * i + ky) - 1;
        if (y < 0 || y >= static_cast<std::ptrdiff_t>(h)) continue;
        for (std::size_t kx = 0; kx < 3; ++kx) {
          const std::ptrdiff_t x = static_cast<std::ptrdiff_t>(stride * j + kx) - 1;
          if (x < 0 || x >= static_cast<std::ptrdiff_t>(w)) continue;
          const std::size_t at =
              (static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)) * cin;
          const float* px = in.data() + at;
          const std::size_t tap = (ky * 3 + kx) * cin * cout;
          for (std::size_t ci = 0; ci < cin; ++ci) {
            const float v = px[ci];
            // A zero input gives no weight gradient, but din below must still be computed, since
            // it depends on the weights and not on v.
            if (v != 0.0f) {
              float* gw = dpacked.data() + tap + ci * cout;
              for (std::size_t co = 0; co < cout; ++co) gw[co] += v * d[co];
            }
            if (din) {
              const float* wc = packed.data() + tap + ci * cout;
              float s = 0.0f;
              for (std::size_t co = 0; co < cout; ++co) s += wc[co] * d[co];
              (*din)[at + ci] += s;
            }
          }
        }
      }
    }
  }
}

// Adds into dpacked and dbias but overwrites din, unlike conv_backward. Slot 10 relies on this:
// its 256 calls share one weight gradient while each writes its own 64 values of din.
void dense_backward(const float* in, std::size_t n, std::size_t m,
                    const std::vector<float>& packed, const float* d, float* dpacked,
                    float* dbias, float* din) {
  for (std::size_t o = 0; o < m; ++o) dbias[o] += d[o];
  for (std::size_t i = 0; i < n; ++i) {
    const float v = in[i];
    if (v != 0.0f) {
      float* gw = dpacked + i * m;
      for (std::size_t o = 0; o < m; ++o) gw[o] += v * d[o];
    }
    if (din) {
      const float* w = packed.data() + i * m;
      float s = 0.0f;
      for (std::size_t o = 0; o < m; ++o) s += w[o] * d[o];
      din[i] = s;
    }
  }
}

// The ReLU's gradient: through where the output is positive.
void mask(std::vector<float>& d, const std::vector<float>& out) {
  for (std::size_t i = 0; i < d.size(); ++i) {
    // Written as a negated test so that a NaN output blocks the gradient as well as zero does.
    if (!(out[i] > 0.0f)) d[i] = 0.0f;
  }
}

// Entry s is the side of the image slot s reads and entry s + 1 the side it produces at stride 2.
constexpr std::size_t kEncSide[6] = {128, 64, 32, 16, 8, 4};

}  // namespace

void forward(const Net& net, std::span<const float> input, Trace& t) {
  const auto& lay = layout();
  std::vector<float> planar(em::kInputSize, 0.0f);
  // A short input leaves zeros at the end, and a long one is cut.
  std::copy_n(input.begin(), std::min(input.size(), em::kInputSize), planar.begin());
  t.x.resize(em::kInputSize);
  for (std::size_t p = 0; p < em::kInputPixels; ++p)
    for (std::size_t c = 0; c < 3; ++c) t.x[p * 3 + c] = planar[c * em::kInputPixels + p];

  const std::vector<float>* prev = &t.x;
  // Each slot reads the previous activation straight from the trace, where backward() finds it
  // again as that slot's input.
  for (std::size_t s = 0; s < 5; ++s) {
    conv_forward(*prev, kEncSide[s], kEncSide[s], lay[s].inputs, lay[s].outputs, net.packed[s],
                 net.biases[s], 2, true, t.enc[s]);
    prev = &t.enc[s];
  }
  t.flat.assign(1024, 0.0f);
  // Slot 5 expects whole channels one after another, while the trace keeps channels fastest: cell
  // 3 of channel 2 moves from 3 * 64 + 2 = 194 to 2 * 16 + 3 = 35.
  for (std::size_t p = 0; p < 16; ++p)
    for (std::size_t c = 0; c < 64; ++c) t.flat[c * 16 + p] = t.enc[4][p * 64 + c];
  t.h5.assign(64, 0.0f);
  em::dense_into(t.flat, 1024, 64, net.packed[5], net.biases[5], true, t.h5);

  const auto stats = em::image_features(planar);
  t.h6_in.assign(108, 0.0f);
  std::copy(t.h5.begin(), t.h5.end(), t.h6_in.begin());
  for (std::size_t i = 0; i < em::kFeatureCount; ++i) {
    float z = (stats[i] - net.means[i]) / net.devs[i];
    // Must come before the clamp, which would let a NaN through. A zero deviation gives NaN when
    // the statistic equals its mean, hence 0 here, and otherwise an infinity that the clamp turns
    // into 6 or -6.
    if (std::isnan(z)) z = 0.0f;
    t.h6_in[64 + i] = std::clamp(z, -6.0f, 6.0f);
  }
  t.h6.assign(64, 0.0f);
  em::dense_into(t.h6_in, 108, 64, net.packed[6], net.biases[6], true, t.h6);
  t.g.assign(64, 0.0f);
  em::dense_into(t.h6, 64, 64, net.packed[7], net.biases[7], false, t.g);

  conv_forward(t.enc[2], 16, 16, 64, 64, net.packed[8], net.biases[8], 1, false, t.fused);
  // The same 64 global values are added to each cell, and the ReLU follows the sum. That is why
  // slots 7 and 8 run without one: a local 0.5 and a global -0.75 give 0.
  for (std::size_t p = 0; p < 256; ++p) {
    for (std::size_t c = 0; c < 64; ++c) {
      float& v = t.fused[p * 64 + c];
      v = std::max(0.0f, v + t.g[c]);
    }
  }
  conv_forward(t.fused, 16, 16, 64, 64, net.packed[9], net.biases[9], 1, true, t.f9);

  t.grid.assign(em::kGridSize, 0.0f);
  std::array<float, 96> cell{};
  for (std::size_t p = 0; p < 256; ++p) {
    // Slot 10 is a 1 x 1 layer, so the same dense weights run on each cell; the results are then
    // spread into 96 planes of 256.
    em::dense_into(std::span(t.f9).subspan(p * 64, 64), 64, 96, net.packed[10],
                   net.biases[10], false, cell);
    for (std::size_t c = 0; c < 96; ++c) t.grid[c * 256 + p] = cell[c];
  }
  // The grid is 12 blocks of 8 * 256 values, and blocks 0, 5 and 10 are the diagonal of 3 rows of
  // 4. An all-zero output from slot 10 therefore means the identity. The constant has no gradient,
  // so backward() ignores it.
  for (const std::size_t k : {0u, 5u, 10u}) {
    const std::size_t from = k * 8 * 256;
    for (std::size_t i = from; i < from + 8 * 256; ++i) t.grid[i] += 1.0f;
  }
}

void backward(const Net& net, const Trace& t, std::span<const float> dgrid,
              std::span<float> grad) {
  const auto& lay = layout();
  std::array<std::vector<float>, em::kSlotCount> dw;
  std::array<std::vector<float>, em::kSlotCount> db;
  for (std::size_t s = 0; s < em::kSlotCount; ++s) {
    dw[s].assign(lay[s].weight_count(), 0.0f);
    db[s].assign(lay[s].outputs, 0.0f);
  }

  // Slot 10, per cell.
  std::vector<float> d9(256 * 64, 0.0f);
  std::array<float, 96> dcell{};
  for (std::size_t p = 0; p < 256; ++p) {
    for (std::size_t c = 0; c < 96; ++c) dcell[c] = dgrid[c * 256 + p];
    dense_backward(t.f9.data() + p * 64, 64, 96, net.packed[10], dcell.data(), dw[10].data(),
                   db[10].data(), d9.data() + p * 64);
  }
  mask(d9, t.f9);

  // Slot 9 and the fusion.
  std::vector<float> dfused;
  conv_backward(t.fused, 16, 16, 64, 64, net.packed[9], 1, d9, dw[9], db[9], &dfused);
  // Once masked, dfused is the gradient of the sum before max(0, .), and so holds for both
  // addends. Slot 8 takes it as it is; g was repeated over 256 cells, so its gradient is the total
  // over them.
  mask(dfused, t.fused);
  std::vector<float> dg(64, 0.0f);
  for (std::size_t p = 0; p < 256; ++p)
    for (std::size_t c = 0; c < 64; ++c) dg[c] += dfused[p * 64 + c];

  // Slot 8 on the 16 x 16 features (no activation).
  std::vector<float> d2_local;
  conv_backward(t.enc[2], 16, 16, 64, 64, net.packed[8], 1, dfused, dw[8], db[8], &d2_local);

  // Global path.
  std::vector<float> dh6(64, 0.0f), dh6_in(108, 0.0f), dflat(1024, 0.0f);
  dense_backward(t.h6.data(), 64, 64, net.packed[7], dg.data(), dw[7].data(), db[7].data(),
                 dh6.data());
  for (std::size_t o = 0; o < 64; ++o) {
    if (!(t.h6[o] > 0.0f)) dh6[o] = 0.0f;
  }
  dense_backward(t.h6_in.data(), 108, 64, net.packed[6], dh6.data(), dw[6].data(), db[6].data(),
                 dh6_in.data());
  // Only the first 64 inputs of slot 6 come from slot 5. The other 44 are image statistics with no
  // trained weight behind them, so their gradient is dropped.
  std::vector<float> dh5(dh6_in.begin(), dh6_in.begin() + 64);
  for (std::size_t o = 0; o < 64; ++o) {
    if (!(t.h5[o] > 0.0f)) dh5[o] = 0.0f;
  }
  dense_backward(t.flat.data(), 1024, 64, net.packed[5], dh5.data(), dw[5].data(), db[5].data(),
                 dflat.data());

  // Encoder, from slot 4 down.
  std::vector<float> d(16 * 64, 0.0f);
  for (std::size_t p = 0; p < 16; ++p)
    for (std::size_t c = 0; c < 64; ++c) d[p * 64 + c] = dflat[c * 16 + p];
  for (std::size_t s = 5; s-- > 0;) {
    // enc[2] was read by slot 3 and by slot 8. Both gradients refer to its value after the ReLU,
    // so they are added before the mask.
    if (s == 2) {
      for (std::size_t i = 0; i < d.size(); ++i) d[i] += d2_local[i];
    }
    mask(d, t.enc[s]);
    const std::vector<float>& in = s == 0 ? t.x : t.enc[s - 1];
    std::vector<float> din;
    // Slot 0 reads the image itself, so no input gradient is computed there.
    conv_backward(in, kEncSide[s], kEncSide[s], lay[s].inputs, lay[s].outputs, net.packed[s], 2,
                  d, dw[s], db[s], s == 0 ? nullptr : &din);
    d = std::move(din);
  }

  // Back to the set's own layout.
  for (std::size_t s = 0; s < em::kSlotCount; ++s) {
    // The inverse of the index mapping in pack(). Values are added, so the gradients of several
    // images can be summed in grad; the caller clears it when a new sum starts.
    const SlotLayout& l = lay[s];
    float* gw = grad.data() + l.weights_at;
    if (l.conv3) {
      for (std::size_t co = 0; co < l.outputs; ++co)
        for (std::size_t ci = 0; ci < l.inputs; ++ci)
          for (std::size_t tap = 0; tap < 9; ++tap)
            gw[(co * l.inputs + ci) * 9 + tap] += dw[s][(tap * l.inputs + ci) * l.outputs + co];
    } else {
      for (std::size_t o = 0; o < l.outputs; ++o)
        for (std::size_t i = 0; i < l.inputs; ++i)
          gw[o * l.inputs + i] += dw[s][i * l.outputs + o];
    }
    float* gb = grad.data() + l.biases_at;
    for (std::size_t o = 0; o < l.outputs; ++o) gb[o] += db[s][o];
  }
}

}  // namespace tools
