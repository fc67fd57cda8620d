// The object detector's cost per analysis image, in its parts: the letterbox of a 1280 x 960
// image, the decoding of a full output with a few dozen anchors above the threshold, and a whole
// detection through ONNX Runtime on one processor session of two threads. No trained network
// ships with the sources, so the run uses a generated network of the detector's interface (a
// planted output plus zero times the input's mean): its speed says nothing of a real network's,
// whose convolutions cost far more. What it does measure is the work around the network: input
// preparation, the tensor hand-over, decoding and suppression.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/cull/ia.h"
#include "platform/onnx/test_model.h"

namespace {

namespace ia = engine::cull::ia;

std::vector<std::uint8_t> photo(std::uint64_t w, std::uint64_t h) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> v(0, 255);
  std::vector<std::uint8_t> px(w * h * 3);
  for (auto& b : px) b = static_cast<std::uint8_t>(v(rng));
  return px;
}

// Mostly empty anchors, as a real output is, with 40 confident people and cars in clusters so
// that the suppression has work to do.
std::vector<float> output_rows() {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> low(0.0f, 0.05f), off(0.0f, 1.0f);
  std::vector<float> out(ia::kAnchors * ia::kRowValues);
  for (auto& v : out) v = low(rng);
  for (std::size_t k = 0; k < 40; ++k) {
    const std::size_t anchor = (k * 67 + 300) % ia::kAnchors;
    float* r = out.data() + anchor * ia::kRowValues;
    r[0] = off(rng);
    r[1] = off(rng);
    r[2] = std::log(3.0f + off(rng));
    r[3] = std::log(5.0f + off(rng));
    r[4] = 0.6f + 0.4f * off(rng);
    r[5 + (k % 3 == 0 ? 2 : 0)] = 0.7f + 0.3f * off(rng);
  }
  return out;
}

void BM_DetectorLetterbox(benchmark::State& state) {
  const auto px = photo(1280, 960);
  for (auto _ : state) {
    auto lb = ia::letterbox({px, 1280, 960});
    benchmark::DoNotOptimize(lb.planes.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DetectorLetterbox)->Unit(benchmark::kMillisecond);

void BM_DetectorDecode(benchmark::State& state) {
  const auto rows = output_rows();
  for (auto _ : state) {
    auto found = ia::decode(rows, 0.325f, 1280, 960, ia::kThreshold);
    benchmark::DoNotOptimize(found.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DetectorDecode)->Unit(benchmark::kMicrosecond);

// A whole detection on the generated network; photos per second of the work around the network.
void BM_DetectorDetectGeneratedNetwork(benchmark::State& state) {
  const auto model = platform_onnx::test_model::constant_output(
      {"images", {1, 3, ia::kSide, ia::kSide}, "output",
       {1, static_cast<std::int64_t>(ia::kAnchors), static_cast<std::int64_t>(ia::kRowValues)},
       output_rows()});
  auto detector = ia::probe_detector_from(model, 1);
  if (!detector) {
    state.SkipWithError(detector.error().c_str());
    return;
  }
  const auto px = photo(1280, 960);
  for (auto _ : state) {
    auto found = ia::detect(**detector, {px, 1280, 960});
    if (!found) {
      state.SkipWithError(found.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(found->data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("generated network: not a measure of a real detector");
}
BENCHMARK(BM_DetectorDetectGeneratedNetwork)->Unit(benchmark::kMillisecond);

}  // namespace
