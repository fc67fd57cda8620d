// Raw photos exported at full size as the export worker does (the batch run: reader, raw
// pipeline, Sandrel CPU render, the house look `padrao`, JPEG quality 90, metadata, writers).
//
// The photos are 24 MP (6000 x 4000) 14-bit RGGB DNGs written by the tests' own DNG writer: a
// soft light across the frame, grey and coloured patches, a clipped highlight region, and at
// ISO 3200 a shot noise that the raw pipeline's BM3D denoise meets. The portrait photos store
// the same mosaic with orientation 6 (turned a quarter clockwise), so they pay the turns the
// raw road makes between the stored and the upright orientation. One maker format beside them:
// the ISO 100 landscape scene as a 14-bit lossless compressed NEF of the tests' Nikon writer.
// The batch is the four DNGs.
//
// Every export runs in a child process of this program, so its figures are its own: CPU seconds
// (user + system), wall seconds (the child's whole life, the GPU start included, and the batch's
// own figure), peak resident memory, minor page faults, and the most the image-sized buffers
// (blocks of at least base::kLargeBlock bytes) held at once, blocos_MB, and the fresh pages they
// were handed (mapped and cleared by the system), frescos_MB. BM_RawExport is one photo a
// child; BM_RawExportBatch is the four photos in one job, with its throughput. The cases ending in
// /1500 export at a long edge of 1500 pixels, the smallest size the export offers, where the raw
// road bins the mosaic by two before it develops. On a shared machine compare CPU seconds and page
// faults, which depend little on the load.
//
// BM_GpuStart is the GPU engine's start alone, as the export run makes it, in a fresh child each
// time (nothing cached from an earlier start): its wall and CPU seconds (every thread of the
// child, the driver's included), and the child's whole life. `--abrir-gpu` is that child.
//
// `--escrever=DIR` writes the four photos into DIR and ends; `--filho=DIR [--lado=N] FILE...` runs
// one export of the given files into DIR/saida at full size, or at a long edge of N pixels (what a
// child does; useful under `perf record`).
// `--revelar=FILE OUT` writes the raw pipeline's developed image of FILE (what the render
// receives: width, height, then the floats) to OUT, and `--comparar=A B` prints the largest
// difference between two such images, to check that a change keeps the developed pixels.
//
// The program embeds no fitted colour-model weight set yet, so this executable carries the tests'
// own all-zero set: the develop's cost is the real one, its colours are not.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app/exportador/job.h"
#include "app/exportador/run.h"
#include "engine/gpu/gpu.h"
#include "base/large_blocks.h"
#include "bench/child_run.h"
#include "bench/pixel_hash.h"
#include "rawload/load_raw.h"
#include "rawload/tests/raw_photo_dng.h"
#include "tovira/raw/tests/nef_writer.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 6000;
constexpr std::uint32_t kHeight = 4000;
constexpr std::uint32_t kWhite = 16383;

struct Case {
  const char* name;
  std::uint32_t iso;
  bool portrait;
  bool nef = false;  // a Nikon NEF (lossless compressed) instead of a DNG; not in the batch
  bool reduced = false;  // also exported alone at kDeliveryEdge

  std::string file() const { return fmt::format("{}.{}", name, nef ? "nef" : "dng"); }
};
constexpr std::array<Case, 5> kCases{{{"iso100_paisagem", 100, false, false, true},
                                      {"iso100_retrato", 100, true},
                                      {"iso3200_paisagem", 3200, false},
                                      {"iso3200_retrato", 3200, true, false, true},
                                      {"nef_iso100_paisagem", 100, false, true}}};
// The reduced cases' long edge: the smallest the export offers, where the mosaic is binned.
constexpr std::uint32_t kDeliveryEdge = 1500;

using bench_hash::mix;

// The photosite at (x, y) of the RGGB mosaic: patches of 500 x 500 (grey steps on the top band,
// colours below), a soft light across the frame, a clipped disc up right; at high ISO a noise
// whose spread grows with the signal as shot noise does.
std::uint16_t photosite(std::uint32_t x, std::uint32_t y, std::uint32_t iso) {
  const int cfa = static_cast<int>((y % 2) * 2 + (x % 2));  // 0 R, 1 and 2 G, 3 B
  const std::uint32_t px = x / 500, py = y / 500;
  double level;
  if (py == 0) {
    level = 0.03 + 0.07 * px;  // grey steps
  } else {
    const std::uint32_t h = mix(px, py, 7);
    const double rgb[3] = {0.05 + 0.6 * ((h & 255) / 255.0), 0.05 + 0.6 * (((h >> 8) & 255) / 255.0),
                           0.05 + 0.6 * (((h >> 16) & 255) / 255.0)};
    level = cfa == 0 ? rgb[0] : cfa == 3 ? rgb[2] : rgb[1];
  }
  level *= 0.6 + 0.4 * std::cos((static_cast<double>(x) - 3000.0) / 4000.0) *
                     std::cos((static_cast<double>(y) - 2000.0) / 3000.0);
  const double dx = static_cast<double>(x) - 4800.0, dy = static_cast<double>(y) - 900.0;
  if (dx * dx + dy * dy < 350.0 * 350.0) return static_cast<std::uint16_t>(kWhite);
  double v = 512.0 + level * (kWhite - 512.0);
  if (iso > 800) {
    // A sum of four uniforms, near a normal of spread one.
    const std::uint32_t h = mix(x, y, iso);
    const double n = (static_cast<double>(h & 255) + ((h >> 8) & 255) + ((h >> 16) & 255) +
                      ((h >> 24) & 255) - 510.0) / 147.8;
    v += n * std::sqrt(v * (iso / 400.0));
  }
  return static_cast<std::uint16_t>(std::clamp(v, 0.0, static_cast<double>(kWhite)));
}

// The same scene as a 14-bit lossless compressed NEF of the tests' Nikon writer: the samples
// Huffman coded as the camera codes them, the lossless linearisation table in the maker note, the
// ISO in the Exif directory, the white balance in the maker note.
bool write_nef(const fs::path& path, std::uint32_t iso) {
  std::vector<std::uint16_t> samples(std::size_t{kWidth} * kHeight);
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x)
      samples[std::size_t{y} * kWidth + x] = photosite(x, y, iso);
  raw_test::nef::File nef;
  nef.width = kWidth;
  nef.height = kHeight;
  nef.bits = 14;
  nef.strips = {raw_test::nef::encode_stream(samples, kWidth, kHeight, 14, false, 16383).data};
  nef.note = {{150, raw_test::undefined(raw_test::nef::linearization_table(0x46, 0, {}, {}))},
              {12, raw_test::rationals({{2, 1}, {3, 2}, {1, 1}, {1, 1}})}};
  nef.ifd0_tags = {{34855, raw_test::shorts({static_cast<std::uint16_t>(iso)})}};
  const auto bytes = raw_test::nef::write_file(nef);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool write_photos(const fs::path& dir) {
  std::error_code error;
  fs::create_directories(dir, error);
  for (const Case& c : kCases) {
    const fs::path path = dir / c.file();
    if (fs::exists(path, error)) continue;
    if (c.nef) {
      if (!write_nef(path, c.iso)) return false;
      continue;
    }
    rawload_test::RawPhotoDng dng;
    dng.width = kWidth;
    dng.height = kHeight;
    dng.white = kWhite;
    dng.iso = c.iso;
    if (c.portrait) dng.orientation = 6;
    const std::uint32_t iso = c.iso;
    dng.sample = [iso](std::uint32_t x, std::uint32_t y) { return photosite(x, y, iso); };
    const auto bytes = dng.write();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  return true;
}

// The child's side: one export of `files` into root/saida at the long edge given (0: full size),
// quality 90, look `padrao`; its outcome on standard output ("fotos EXPORTED TOTAL", "segundos S",
// or "erro TEXT").
int run_child(const fs::path& root, std::vector<fs::path> files, std::uint32_t long_edge) {
  app::exportador::Job job;
  job.files = std::move(files);
  job.out_dir = root / "saida";
  job.quality = 90;
  job.long_edge = long_edge;
  job.look_id = "padrao";
  job.log_path = root / "dravik.log";
  std::error_code ignored;
  fs::remove_all(job.out_dir, ignored);
  const app::exportador::Sink emit = [](const nlohmann::json&) {};
  std::atomic<bool> cancel{false};
  auto run = app::exportador::run_export(job, emit, cancel, false);
  if (!run) {
    std::printf("erro %s\n", run.error().message.c_str());
    return 1;
  }
  std::printf("fotos %llu %llu\n", static_cast<unsigned long long>(run->exported),
              static_cast<unsigned long long>(run->total));
  std::printf("segundos %.4f\n", static_cast<double>(run->elapsed_s));
  // The image-sized buffers the photos held at once at most (in whole huge pages).
  std::printf("blocos %.1f\n",
              static_cast<double>(base::large_block_count().peak_live_bytes) / 1048576.0);
  // The fresh pages the image-sized buffers were handed (each one cleared by the system).
  std::printf("frescos %.1f\n",
              static_cast<double>(base::large_block_count().fresh_bytes) / 1048576.0);
  return run->exported == run->total && run->failed.empty() ? 0 : 1;
}

// The child's side of BM_GpuStart: one start as the export run makes it; "inicio WALL CPU".
int start_gpu_child() {
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto t0 = std::chrono::steady_clock::now();
  auto started = engine::gpu::start(3.0f, 12.0f, engine::gpu::GpuChoice{}, [](std::string_view) {});
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::getrusage(RUSAGE_SELF, &after);
  if (!started) {
    std::printf("erro %s\n", started.error().c_str());
    return 1;
  }
  std::printf("inicio %.4f %.4f\n", wall,
              bench_child::cpu_seconds(after) - bench_child::cpu_seconds(before));
  std::fflush(stdout);
  // The engine is left to the process's end, as the worker process does.
  std::_Exit(0);
}

// The developed image as the export's raw road gives it to the render (full size, the CPU
// denoise), written as two 64-bit sides and the floats.
int develop_to_file(const fs::path& file, const fs::path& out_path) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  rawload::files::RawLoadTimings timings;
  auto loaded = rawload::files::load_raw_photo(bytes, rawload::files::LoadOptions{}, timings);
  if (!loaded) {
    std::printf("erro %s\n", loaded.error().c_str());
    return 1;
  }
  const std::uint64_t sides[2] = {loaded->image.width, loaded->image.height};
  std::ofstream out(out_path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(sides), sizeof sides);
  out.write(reinterpret_cast<const char*>(loaded->image.data.data()),
            static_cast<std::streamsize>(loaded->image.data.size() * sizeof(float)));
  return out ? 0 : 1;
}

std::vector<float> read_developed(const fs::path& path, std::uint64_t sides[2]) {
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(sides), 2 * sizeof(std::uint64_t));
  std::vector<float> v(3 * sides[0] * sides[1]);
  in.read(reinterpret_cast<char*>(v.data()),
          static_cast<std::streamsize>(v.size() * sizeof(float)));
  if (!in) v.clear();
  return v;
}

int compare_developed(const fs::path& a_path, const fs::path& b_path) {
  std::uint64_t sa[2] = {}, sb[2] = {};
  const std::vector<float> a = read_developed(a_path, sa), b = read_developed(b_path, sb);
  if (a.empty() || sa[0] != sb[0] || sa[1] != sb[1] || a.size() != b.size()) {
    std::printf("diferentes: tamanhos\n");
    return 1;
  }
  double largest = 0;
  std::uint64_t differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(float)) == 0) continue;
    ++differ;
    const double d = std::fabs(static_cast<double>(a[i]) - static_cast<double>(b[i]));
    largest = std::isnan(d) ? INFINITY : std::max(largest, d);
  }
  std::printf("valores diferentes %llu de %zu, maior diferença %.9g\n",
              static_cast<unsigned long long>(differ), a.size(), largest);
  return differ == 0 ? 0 : 2;
}

fs::path g_root;  // the photos and the children's output, removed at the end

const fs::path& photo_dir() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "dravik-raw-export-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return fs::path();
    g_root = pattern;
    return write_photos(g_root / "fotos") ? g_root / "fotos" : fs::path();
  }();
  return dir;
}

struct Child {
  std::string error;  // empty when every photo was exported
  double cpu_s = 0, wall_s = 0, batch_s = 0, peak_mb = 0, minor_faults = 0, blocks_mb = 0,
         fresh_mb = 0;
};

Child spawn_child(const std::vector<fs::path>& files, std::uint32_t long_edge) {
  Child out;
  std::vector<std::string> args = {"/proc/self/exe", "--filho=" + (g_root / "export").string()};
  if (long_edge != 0) args.push_back(fmt::format("--lado={}", long_edge));
  for (const fs::path& f : files) args.push_back(f.string());
  const bench_child::Run run = bench_child::run_self(std::move(args));
  if (run.spawn_error != 0) {
    out.error = fmt::format("could not start the child ({})", run.spawn_error);
    return out;
  }
  const std::string& text = run.output;
  const int status = run.status;
  out.wall_s = run.wall_seconds;
  out.cpu_s = bench_child::cpu_seconds(run.usage);
  out.peak_mb = static_cast<double>(run.usage.ru_maxrss) / 1024.0;
  out.minor_faults = static_cast<double>(run.usage.ru_minflt);
  unsigned long long exported = 0, total = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("erro ")) out.error = line.substr(5);
    if (line.starts_with("segundos ")) out.batch_s = std::strtod(line.c_str() + 9, nullptr);
    if (line.starts_with("blocos ")) out.blocks_mb = std::strtod(line.c_str() + 7, nullptr);
    if (line.starts_with("frescos ")) out.fresh_mb = std::strtod(line.c_str() + 8, nullptr);
    if (line.starts_with("fotos ")) std::sscanf(line.c_str() + 6, "%llu %llu", &exported, &total);
  }
  if (out.error.empty() && (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || total == 0 ||
                            exported != total)) {
    out.error = fmt::format("the child exported {} of {} photos (status {})", exported, total, status);
  }
  return out;
}

void report(benchmark::State& state, const Child& child, double photos) {
  state.counters["cpu_s"] = child.cpu_s / photos;
  state.counters["wall_s"] = child.wall_s / photos;
  state.counters["lote_s"] = child.batch_s;
  state.counters["pico_MB"] = child.peak_mb;
  state.counters["blocos_MB"] = child.blocks_mb;
  state.counters["frescos_MB"] = child.fresh_mb / photos;
  state.counters["faltas_menores"] = child.minor_faults / photos;
  if (photos > 1) state.counters["fotos/s"] = child.batch_s > 0 ? photos / child.batch_s : 0;
}

void BM_RawExport(benchmark::State& state, const Case& c, std::uint32_t long_edge) {
  if (photo_dir().empty()) {
    state.SkipWithError("could not write the test photos");
    return;
  }
  Child child;
  for (auto _ : state) {
    child = spawn_child({photo_dir() / c.file()}, long_edge);
    if (!child.error.empty()) {
      state.SkipWithError(child.error.c_str());
      return;
    }
    state.SetIterationTime(child.wall_s);
  }
  report(state, child, 1.0);
}

void BM_RawExportBatch(benchmark::State& state, std::uint32_t long_edge) {
  if (photo_dir().empty()) {
    state.SkipWithError("could not write the test photos");
    return;
  }
  std::vector<fs::path> files;
  for (const Case& c : kCases)
    if (!c.nef) files.push_back(photo_dir() / c.file());
  Child child;
  for (auto _ : state) {
    child = spawn_child(files, long_edge);
    if (!child.error.empty()) {
      state.SkipWithError(child.error.c_str());
      return;
    }
    state.SetIterationTime(child.wall_s);
  }
  report(state, child, static_cast<double>(files.size()));
}

void BM_GpuStart(benchmark::State& state) {
  double start_wall = 0, start_cpu = 0, child_cpu = 0, child_wall = 0;
  for (auto _ : state) {
    const bench_child::Run run = bench_child::run_self({"/proc/self/exe", "--abrir-gpu"});
    double wall = 0, cpu = 0;
    const std::size_t at = run.output.find("inicio ");
    if (run.spawn_error != 0 || at == std::string::npos ||
        std::sscanf(run.output.c_str() + at + 7, "%lf %lf", &wall, &cpu) != 2) {
      state.SkipWithError(("the GPU did not start: " + run.output).c_str());
      return;
    }
    start_wall += wall;
    start_cpu += cpu;
    child_cpu += bench_child::cpu_seconds(run.usage);
    child_wall += run.wall_seconds;
    state.SetIterationTime(wall);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["inicio_s"] = start_wall / n;
  state.counters["inicio_cpu_s"] = start_cpu / n;
  state.counters["filho_s"] = child_wall / n;
  state.counters["filho_cpu_s"] = child_cpu / n;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--escrever=")) return write_photos(argv[i] + 11) ? 0 : 1;
    if (arg.starts_with("--revelar=") && i + 1 < argc)
      return develop_to_file(argv[i] + 10, argv[i + 1]);
    if (arg.starts_with("--comparar=") && i + 1 < argc)
      return compare_developed(argv[i] + 11, argv[i + 1]);
    if (arg == "--abrir-gpu") return start_gpu_child();
    if (arg.starts_with("--filho=")) {
      int first = i + 1;
      std::uint32_t long_edge = 0;
      if (first < argc && std::string_view(argv[first]).starts_with("--lado=")) {
        const std::string_view n = std::string_view(argv[first]).substr(7);
        const auto [end, error] = std::from_chars(n.data(), n.data() + n.size(), long_edge);
        if (error != std::errc() || end != n.data() + n.size()) {
          std::printf("erro lado inválido: %s\n", argv[first] + 7);
          return 1;
        }
        ++first;
      }
      std::vector<fs::path> files(argv + first, argv + argc);
      return run_child(argv[i] + 8, std::move(files), long_edge);
    }
  }
  for (const std::uint32_t long_edge : {0u, kDeliveryEdge}) {
    const std::string size = long_edge == 0 ? "" : fmt::format("/{}", long_edge);
    for (const Case& c : kCases) {
      if (long_edge != 0 && !c.reduced) continue;
      benchmark::RegisterBenchmark(
          fmt::format("BM_RawExport/{}{}", c.name, size).c_str(),
          [&c, long_edge](benchmark::State& s) { BM_RawExport(s, c, long_edge); })
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kSecond);
    }
    benchmark::RegisterBenchmark(
        fmt::format("BM_RawExportBatch/quatro{}", size).c_str(),
        [long_edge](benchmark::State& s) { BM_RawExportBatch(s, long_edge); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  }
  benchmark::RegisterBenchmark("BM_GpuStart", BM_GpuStart)
      ->Iterations(10)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  if (!g_root.empty()) fs::remove_all(g_root, ignored);
  return 0;
}
