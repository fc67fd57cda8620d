// One whole export batch: a folder of large camera-sized JPEGs exported at 1,500 px, quality 80,
// through the same batch run the export worker uses (reader, workers, GPU develop, resize,
// encode, two writers). It reports photos per second and prints the batch's own timing line,
// which splits a photo's cost into its stages, so a slow batch can be traced to its stage.
//
// The photos are made once per run into a temporary folder (textured 6,000 x 4,000 content,
// encoded by libjpeg-turbo as a camera would) and removed at the end. The program embeds no
// fitted colour-model weight set yet, so this executable carries the tests' own all-zero set
// (it predicts the identity grid): the develop's cost is the real one, its colours are not.
// The encoder alone against plain libjpeg-turbo is in jpeg_encode_bench.cpp.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app/exportador/job.h"
#include "app/exportador/protocol.h"
#include "app/exportador/run.h"
#include "base/log.h"

namespace {

namespace fs = std::filesystem;

// Eight photos keep a run within about a minute on a software GPU; `--photos=N` (1 to 1,000)
// gives a longer batch whose speed settles past the start-up of the workers.
int g_photos = 8;
constexpr std::uint32_t kWidth = 6000;
constexpr std::uint32_t kHeight = 4000;
constexpr int kSourceQuality = 92;

std::uint32_t mix(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
  std::uint32_t h = x * 0x9E3779B1u ^ y * 0x85EBCA77u ^ seed * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return h;
}

// Soft light across the frame, hard-edged patches of different colour and fine grain, shifted per
// photo: the decoder, the develop and the entropy coder all get photo-like work.
bool write_photo(const fs::path& path, std::uint32_t seed) {
  std::vector<float> column(kWidth), row(kHeight);
  const float phase = static_cast<float>(seed) * 0.7f;
  for (std::uint32_t x = 0; x < kWidth; ++x) {
    column[x] = std::sin(static_cast<float>(x) * 8.2f / kWidth + phase);
  }
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    row[y] = std::cos(static_cast<float>(y) * 5.6f / kHeight - phase);
  }

  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, file);
  c.image_width = kWidth;
  c.image_height = kHeight;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, kSourceQuality, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<std::uint8_t> line(static_cast<std::size_t>(kWidth) * 3);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const std::uint32_t patch = mix(x / 375, y / 250, seed);
      const std::uint32_t grain = mix(x, y, seed);
      const float light = 110.0f + 70.0f * column[x] * row[y];
      for (int ch = 0; ch < 3; ++ch) {
        const float tint = 0.6f + static_cast<float>((patch >> (ch * 8)) & 0xFF) / 320.0f;
        const int noise = static_cast<int>((grain >> (ch * 8)) & 0x1F) - 16;
        const int v = static_cast<int>(light * tint) + noise;
        line[x * 3 + ch] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
      }
    }
    JSAMPROW p = line.data();
    jpeg_write_scanlines(&c, &p, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return std::fclose(file) == 0;
}

struct Folder {
  fs::path root;
  std::vector<fs::path> photos;
};

std::optional<Folder> g_folder;

// The photo folder, made on first use; null when it could not be made.
const Folder* folder() {
  static bool made = false;
  if (made) return g_folder ? &*g_folder : nullptr;
  made = true;
  std::string pattern = (fs::temp_directory_path() / "dravik-export-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return nullptr;
  Folder f{pattern, {}};
  std::error_code error;
  fs::create_directories(f.root / "fotos", error);
  for (int i = 0; i < g_photos; ++i) {
    f.photos.push_back(f.root / "fotos" / fmt::format("IMG_{:04}.jpg", i + 1));
  }
  g_folder = f;
  if (error) return nullptr;

  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> next{0};
  std::atomic<bool> ok{true};
  {
    std::vector<std::jthread> makers;
    for (int t = 0; t < 3; ++t) {
      makers.emplace_back([&] {
        for (int i = next++; i < g_photos; i = next++) {
          if (!write_photo(g_folder->photos[i], static_cast<std::uint32_t>(i + 1))) ok = false;
        }
      });
    }
  }
  if (!ok) return nullptr;
  std::fprintf(stderr, "test photos: %d of %u x %u, quality %d, made in %.1f s\n", g_photos, kWidth,
               kHeight, kSourceQuality,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return &*g_folder;
}

// The batch's log, kept for printing after the benchmark table.
std::mutex g_log_mutex;
struct Line {
  base::log::Level level;
  std::string text;
};
std::vector<Line> g_log;

void BM_ExportBatch(benchmark::State& state) {
  const Folder* f = folder();
  if (f == nullptr) {
    state.SkipWithError("could not write the test photos");
    return;
  }
  app::exportador::Job job;
  job.files = f->photos;
  job.out_dir = f->root / "saida";
  job.quality = 80;
  job.long_edge = 1500;
  job.look_id = "padrao";
  job.log_path = f->root / "dravik.log";

  const app::exportador::Sink emit = [](const nlohmann::json&) {};
  app::exportador::RunSummary summary;
  for (auto _ : state) {
    fs::remove_all(job.out_dir);
    std::atomic<bool> cancel{false};
    auto run = app::exportador::run_export(job, emit, cancel, false);
    if (!run) {
      state.SkipWithError(run.error().message.c_str());
      return;
    }
    summary = std::move(*run);
    if (!summary.failed.empty() || summary.exported != summary.total) {
      state.SkipWithError(
          fmt::format("{} of {} photos exported", summary.exported, summary.total).c_str());
      return;
    }
    state.SetIterationTime(summary.elapsed_s);
  }
  state.counters["fotos"] = static_cast<double>(summary.exported);
  state.counters["fotos/s"] = summary.avg_speed;
  state.counters["maior_KB"] = static_cast<double>(summary.largest) / 1024.0;
}

BENCHMARK(BM_ExportBatch)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    int n = 0;
    if (!arg.starts_with("--photos=") || std::sscanf(argv[i] + 9, "%d", &n) != 1 || n < 1 ||
        n > 1000) {
      std::fprintf(stderr, "%s: unrecognized argument '%s'\n", argv[0], argv[i]);
      return 1;
    }
    g_photos = n;
  }
  base::log::set_sink([](const base::log::Record& record) {
    const std::lock_guard lock(g_log_mutex);
    g_log.push_back({record.level, std::string(record.message)});
  });
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  base::log::set_sink({});

  std::printf("colour model: the tests' all-zero weight set (identity grid), not a fitted one\n");
  // The plan line (workers, memory, GPU), the batch's timing line, and anything that went wrong.
  for (const Line& line : g_log) {
    if (line.text.starts_with("exportação:") || line.text.starts_with("tempos (lote)") ||
        line.level != base::log::Level::Info) {
      std::printf("%s\n", line.text.c_str());
    }
  }
  if (g_folder) {
    std::error_code ignored;
    fs::remove_all(g_folder->root, ignored);
  }
  return 0;
}
