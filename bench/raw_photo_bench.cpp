// Full development of a synthetic 24 MP DNG (6000 x 4000 RGGB, no denoising) at full size and
// into a 1,500 px box, where the pipeline bins by 4: the boxed run should take at most a quarter
// of the full one. The stage times of the last run are reported as counters (seconds).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "rawload/develop_raw.h"
#include "rawload/tests/raw_photo_dng.h"

namespace {

const std::vector<std::uint8_t>& photo() {
  static const std::vector<std::uint8_t> file = [] {
    rawload_test::RawPhotoDng dng;
    dng.width = 6000;
    dng.height = 4000;
    dng.iso = 200;
    dng.sample = [](std::uint32_t x, std::uint32_t y) {
      return static_cast<std::uint16_t>(1000 + (x * 7 + y * 13) % 9000 + ((x ^ y) & 1) * 500);
    };
    return dng.write();
  }();
  return file;
}

double seconds(rawload::files::Duration d) { return static_cast<double>(d.count()) * 1e-9; }

void develop(benchmark::State& state) {
  rawload::RawDevelopOptions options;
  options.denoise = rawload::RawDevelopOptions::Denoise::Off;
  options.max_side = static_cast<std::uint64_t>(state.range(0));
  options.limited = options.max_side != 0;
  const auto& file = photo();
  rawload::DevelopedRaw last;
  for (auto _ : state) {
    auto r = rawload::develop_raw_photo(file, options);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->pixels.data());
    last = std::move(*r);
  }
  state.counters["open_s"] = seconds(last.open);
  state.counters["develop_s"] = seconds(last.develop);
  state.counters["colour_s"] = seconds(last.colour);
  state.counters["render_s"] = seconds(last.render);
  state.counters["total_s"] = seconds(last.total);
}

BENCHMARK(develop)->Name("develop_raw_photo_24mp")->Arg(0)->Arg(1500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
