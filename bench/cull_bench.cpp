// The smart selection's decode stage for one photo -- the photo input at the analysis size, the
// luma, the exposure sign, the colour grid and the block energy map -- in photos per second, for
// a 24 MP camera JPEG decoded whole and for the same photo carrying a 1,600-pixel preview that
// the input prefers; with the detector's sizes (1,280-pixel image, 32-pixel blocks) and without
// (640, 16). The detector itself is measured apart; nothing here runs it.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/test_photo.h"
#include "engine/cull/analyze.h"
#include "engine/cull/exif.h"

namespace {

struct Fixture {
  std::filesystem::path path;
  engine::cull::exif::PhotoHead head;  // with the preview's place
};

// The 24 MP photo with a 1,600 x 1,067 preview appended after its end, written once.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    const auto main = bench::test_photo(6000, 4000);
    const auto preview = bench::test_photo(1600, 1067);
    out.path = std::filesystem::temp_directory_path() /
               ("dravik-cull-bench-" + std::to_string(::getpid()) + ".jpg");
    std::ofstream file(out.path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(main.data()), static_cast<std::streamsize>(main.size()));
    file.write(reinterpret_cast<const char*>(preview.data()),
               static_cast<std::streamsize>(preview.size()));
    out.head.preview = engine::cull::exif::FilePart{main.size(), static_cast<std::uint32_t>(preview.size())};
    std::atexit([] { std::filesystem::remove(fixture().path); });
    return out;
  }();
  return f;
}

void BM_CullDecodeStage(benchmark::State& state) {
  const bool detector = state.range(0) != 0;
  const bool use_preview = state.range(1) != 0;
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto msg = engine::cull::analyze::measure_photo(f.path, use_preview ? &f.head : nullptr,
                                                    detector, 0);
    if (!msg.photo) state.SkipWithError("the photo did not open");
    benchmark::DoNotOptimize(msg);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::string(detector ? "detector sizes" : "no detector") +
                 (use_preview ? ", preview" : ", whole 24 MP JPEG"));
}

BENCHMARK(BM_CullDecodeStage)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
