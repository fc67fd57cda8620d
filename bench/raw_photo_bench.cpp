// Full development of a synthetic 24 MP DNG (6000 x 4000 RGGB, no denoising) at full size and
// into a 1,500 px box, where the pipeline bins by 4: the boxed run should take at most a quarter
// of the full one. The stage times of the last run are reported as counters (seconds). Beside
// it, the camera look fit of a coloured 24 MP DNG whose 1,620 x 1,080 preview is its own raw
// through a known tone (an accepted fit, shown by the `accepted` counter), against the two reads
// it cannot avoid: the raw binned by 16 and the preview decoded into a 384 x 384 box.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/parallel.h"
#include "rawload/camera_preview/look_driver.h"
#include "rawload/camera_preview/tests/tone_preview_fixture.h"
#include "rawload/develop_raw.h"
#include "rawload/preview.h"
#include "rawload/tests/raw_photo_dng.h"
#include "sandrel/raw/binned.h"
#include "sandrel/raw/open.h"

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

// A coloured mosaic (smooth fields, one per CFA colour) of 6000 x 4000, white 16383; as its
// preview of 1,620 x 1,080 pixels, the raw itself developed at half size, taken to linear
// Rec.2020 and rendered through a known tone unlike the default one, so the DNG tone check
// finds the same picture and accepts a fitted tone.
rawload_test::RawPhotoDng coloured_photo() {
  rawload_test::RawPhotoDng dng;
  dng.width = 6000;
  dng.height = 4000;
  dng.iso = 200;
  dng.sample = [](std::uint32_t x, std::uint32_t y) {
    const int cfa = static_cast<int>((y % 2) + (x % 2));
    const double u = x / 289.0, t = y / 226.0;
    const double field = cfa == 0   ? 0.5 + 0.4 * std::sin(u) * std::cos(t)
                         : cfa == 1 ? 0.5 + 0.35 * std::sin(u * 0.7 + t)
                                    : 0.5 + 0.4 * std::cos(u * 0.5 - t * 0.8);
    return static_cast<std::uint16_t>(500 + 6000 * field * (0.3 + 0.7 * (x + y) / 10000.0));
  };
  return dng;
}

const std::vector<std::uint8_t>& preview_jpeg() {
  static const std::vector<std::uint8_t> jpeg = [] {
    const auto tone = rawload::camera_preview::look_test::known_preview_tone();
    const auto rendered =
        tone ? rawload::camera_preview::look_test::render_through_tone(coloured_photo().write(), *tone, 2, 1620, 1080)
             : std::nullopt;
    if (!rendered) return std::vector<std::uint8_t>{};
    return rawload::camera_preview::look_test::rgb_jpeg(rendered->rgb, rendered->width, rendered->height);
  }();
  return jpeg;
}

const std::vector<std::uint8_t>& photo_with_preview() {
  static const std::vector<std::uint8_t> file = [] {
    rawload_test::RawPhotoDng dng = coloured_photo();
    dng.preview_jpeg = preview_jpeg();
    dng.preview_width = 1620;
    dng.preview_height = 1080;
    return dng.write();
  }();
  return file;
}

void look_fit(benchmark::State& state) {
  const auto& file = photo_with_preview();
  bool accepted = false;
  // Each run opens the raw afresh; the previous one is dropped while the clock stands.
  std::optional<decltype(sandrel_raw::open_raw(file, false))> opened;
  for (auto _ : state) {
    state.PauseTiming();
    opened.reset();
    opened.emplace(sandrel_raw::open_raw(file, false));
    auto& raw = *opened;
    if (!raw) {
      state.SkipWithError("the raw does not open");
      return;
    }
    state.ResumeTiming();
    rawload::camera_preview::CameraLookArgs args;
    args.bytes = file;
    args.raw = &*raw;
    args.size_limited = true;
    base::parallel::Scope scope;
    scope.spawn([&] {
      auto fit = rawload::camera_preview::fit_camera_look(std::move(args));
      accepted = fit.look.has_value();
      benchmark::DoNotOptimize(fit);
    });
    scope.wait();
  }
  // 1 when the DNG tone check accepted the fitted look (the path this figure is meant to time).
  state.counters["accepted"] = accepted ? 1.0 : 0.0;
}

void look_reads(benchmark::State& state) {
  const auto& file = photo_with_preview();
  auto raw = sandrel_raw::open_raw(file, false);
  if (!raw) {
    state.SkipWithError("the raw does not open");
    return;
  }
  rawload::files::PreviewLimits limits;
  limits.fit = std::pair<std::uint32_t, std::uint32_t>{384, 384};
  for (auto _ : state) {
    benchmark::DoNotOptimize(sandrel_raw::binned::develop_binned(*raw, 16, 0.99f, true));
    benchmark::DoNotOptimize(rawload::files::decode_preview_jpeg(file, preview_jpeg(), limits));
  }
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

BENCHMARK(look_fit)->Name("fit_camera_look_24mp")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(look_reads)->Name("binned_16_and_preview_384")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
