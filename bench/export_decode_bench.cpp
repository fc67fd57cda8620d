// The export's decode step alone (the RGBA decode each batch worker runs on a JPEG photo) over the
// real photos of Debian's mate-backgrounds (every JPEG under /usr/share/backgrounds/mate, read
// once into memory), one photo after the other on one thread: the figure is the time a photo
// takes, to set beside the batch's "decodificar" share. Skipped with a note where the folder is
// missing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "engine/jpeg/jpeg.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::vector<std::uint8_t>>& mate_jpegs() {
  static const std::vector<std::vector<std::uint8_t>> files = [] {
    std::vector<fs::path> paths;
    std::error_code error;
    for (fs::recursive_directory_iterator it("/usr/share/backgrounds/mate", error), end;
         !error && it != end; it.increment(error)) {
      const std::string ext = it->path().extension().string();
      if (it->is_regular_file(error) && (ext == ".jpg" || ext == ".jpeg")) paths.push_back(it->path());
    }
    std::sort(paths.begin(), paths.end());
    std::vector<std::vector<std::uint8_t>> out;
    for (const fs::path& p : paths) {
      std::ifstream in(p, std::ios::binary);
      out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
  }();
  return files;
}

void BM_ExportDecodeMate(benchmark::State& state) {
  const auto& files = mate_jpegs();
  if (files.empty()) {
    state.SkipWithError("no JPEG under /usr/share/backgrounds/mate");
    return;
  }
  double pixels = 0;
  for (auto _ : state) {
    pixels = 0;
    for (const auto& file : files) {
      auto decoded = engine::jpeg::decode_with_options(file, engine::jpeg::DecodeOptions{});
      if (!decoded || !decoded->header) {
        state.SkipWithError("a photo did not decode");
        return;
      }
      pixels += static_cast<double>(decoded->header->width) * decoded->header->height;
      benchmark::DoNotOptimize(decoded->pixels.data());
    }
  }
  state.counters["fotos"] = static_cast<double>(files.size());
  state.counters["s/foto"] = benchmark::Counter(
      static_cast<double>(files.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["MP/s"] = benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_ExportDecodeMate)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
