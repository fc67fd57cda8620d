// Whole export batches through the same batch run the export worker uses (reader, workers, GPU
// develop, resize, encode, two writers), at 1,500 px, quality 80, with the house look.
//
// BM_ExportBatch: a folder of large camera-sized JPEGs made once per run into a temporary folder
// (textured 6,000 x 4,000 content, encoded by libjpeg-turbo as a camera would) and removed at the
// end. It reports photos per second and prints the batch's own timing line, which splits a photo's
// cost into its stages, so a slow batch can be traced to its stage.
//
// BM_ExportMate: the real photos of Debian's mate-backgrounds (every JPEG under
// /usr/share/backgrounds/mate, the 16 largest, in name order, read in place), once with the defaults and
// once with DRAVIK_REDUZIR_ANTES=1. Each batch runs in a child process of this program so that its
// peak memory (the child's high-water mark of resident memory) is its own. BM_VipsThumbnail
// treats the same folder with libvips' vipsthumbnail, 8 processes at a time, same size and
// quality (resize only, no look); it is skipped with a note where vipsthumbnail is missing. The
// summary after the table gives the medians over the rounds (--rounds=N, 3 by default; the three
// roads run one after the other in every round), Dravik's speed against vips' in every round and
// over the medians, the processor time a photo costs each road (user and system time of the
// processes, all of their threads; on a shared machine it moves much less with the load than the
// wall time does), the batches' timing lines with the grid pipelines they made, and their peak
// memory.
//
// The program embeds no fitted colour-model weight set yet, so this executable carries the tests'
// own all-zero set (it predicts the identity grid): the develop's cost is the real one, its colours
// are not. The encoder alone against plain libjpeg-turbo is in jpeg_encode_bench.cpp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <jpeglib.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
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
#include "bench/child_run.h"
#include "bench/pixel_hash.h"

namespace {

namespace fs = std::filesystem;

// Eight photos keep a run within about a minute on a software GPU; `--photos=N` (1 to 1,000)
// gives a longer batch whose speed settles past the start-up of the workers.
int g_photos = 8;
constexpr std::uint32_t kWidth = 6000;
constexpr std::uint32_t kHeight = 4000;
constexpr int kSourceQuality = 92;

using bench_hash::mix;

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

// The plan line (workers, memory, GPU), the grid pipelines the batch made for the stages it met,
// the batch's timing line, and anything that went wrong.
bool worth_printing(const Line& line) {
  return line.text.starts_with("exportação:") || line.text.starts_with("tempos (lote)") ||
         line.text.starts_with("GPU: programa da faixa para ") ||
         line.level != base::log::Level::Info;
}

app::exportador::Job export_job(std::vector<fs::path> files, const fs::path& root) {
  app::exportador::Job job;
  job.files = std::move(files);
  job.out_dir = root / "saida";
  job.quality = 80;
  job.long_edge = 1500;
  job.look_id = "padrao";
  job.log_path = root / "dravik.log";
  return job;
}

void BM_ExportBatch(benchmark::State& state) {
  const Folder* f = folder();
  if (f == nullptr) {
    state.SkipWithError("could not write the test photos");
    return;
  }
  const app::exportador::Job job = export_job(f->photos, f->root);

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

// ---------------------------------------------------------------------------------------------
// Real photos, against vipsthumbnail

const fs::path kMateFolder = "/usr/share/backgrounds/mate";
constexpr std::size_t kMatePhotos = 16;
constexpr int kVipsAtOnce = 8;

bool is_jpeg_name(const fs::path& path) {
  std::string ext = path.extension().string();
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return ext == ".jpg" || ext == ".jpeg";
}

// The folder's largest JPEGs (path order between equals), at most kMatePhotos, in path order.
const std::vector<fs::path>& mate_photos() {
  static const std::vector<fs::path> photos = [] {
    std::vector<std::pair<std::uintmax_t, fs::path>> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(kMateFolder, error), end; !error && it != end;
         it.increment(error)) {
      if (it->is_regular_file(error) && is_jpeg_name(it->path())) {
        found.emplace_back(it->file_size(error), it->path());
      }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    if (found.size() > kMatePhotos) found.resize(kMatePhotos);
    std::vector<fs::path> out;
    for (auto& [size, path] : found) out.push_back(std::move(path));
    // In name order, as a folder's photo list comes.
    std::sort(out.begin(), out.end());
    return out;
  }();
  return photos;
}

// A fresh temporary folder, removed when the holder goes.
struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "dravik-export-real-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

// The child's side: one batch of the real photos into root/saida; its outcome on standard output,
// one record a line ("fotos", "fotos/s", "segundos", then the log lines worth printing).
int run_child_batch(const fs::path& root) {
  base::log::set_sink([](const base::log::Record& record) {
    const std::lock_guard lock(g_log_mutex);
    g_log.push_back({record.level, std::string(record.message)});
  });
  const app::exportador::Job job = export_job(mate_photos(), root);
  const app::exportador::Sink emit = [](const nlohmann::json&) {};
  std::atomic<bool> cancel{false};
  auto run = app::exportador::run_export(job, emit, cancel, false);
  base::log::set_sink({});
  if (!run) {
    std::printf("erro %s\n", run.error().message.c_str());
  } else {
    std::printf("fotos %llu %llu\n", static_cast<unsigned long long>(run->exported),
                static_cast<unsigned long long>(run->total));
    std::printf("fotos/s %.4f\n", static_cast<double>(run->avg_speed));
    std::printf("segundos %.4f\n", static_cast<double>(run->elapsed_s));
  }
  for (const Line& line : g_log) {
    if (worth_printing(line)) std::printf("log %s\n", line.text.c_str());
  }
  return run && run->exported == run->total && run->failed.empty() ? 0 : 1;
}

// What one road (Dravik with defaults, Dravik reducing first, vips) measured over the repetitions.
struct Road {
  std::vector<double> speeds;    // photos per second, one a round in round order
  std::vector<double> peaks_mb;  // peak resident memory of a process, MB
  std::vector<double> cpu_per_photo;  // processor seconds a photo, one a round
  std::vector<std::string> lines;  // the last run's log lines worth printing
  std::string note;
};
std::map<std::string, Road> g_roads;

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

double peak_mb(const rusage& usage) { return static_cast<double>(usage.ru_maxrss) / 1024.0; }

// The environment of a child batch: ours without DRAVIK_REDUZIR_ANTES, plus "=1" when asked.
std::vector<std::string> child_environment(bool reduce_before) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("DRAVIK_REDUZIR_ANTES=")) env.emplace_back(*e);
  }
  if (reduce_before) env.emplace_back("DRAVIK_REDUZIR_ANTES=1");
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

struct ChildBatch {
  std::string error;  // empty when the batch exported every photo
  double speed = 0.0;
  double seconds = 0.0;
  double peak = 0.0;
  double cpu_seconds = 0.0;   // the child's user and system time
  double wall_seconds = 0.0;  // the child's whole life, the GPU start included
  std::vector<std::string> lines;
};

ChildBatch spawn_batch(bool reduce_before) {
  ChildBatch out;
  TempFolder root;
  if (root.path.empty()) {
    out.error = "could not make a temporary folder";
    return out;
  }
  std::vector<std::string> args = {"/proc/self/exe", "--lote=" + root.path.string()};
  std::vector<std::string> env = child_environment(reduce_before);
  const bench_child::Run run = bench_child::run_self(std::move(args), &env);
  if (run.spawn_error != 0) {
    out.error = fmt::format("could not start the child batch ({})", run.spawn_error);
    return out;
  }
  const std::string& text = run.output;
  const int status = run.status;
  out.wall_seconds = run.wall_seconds;
  out.peak = peak_mb(run.usage);
  out.cpu_seconds = bench_child::cpu_seconds(run.usage);

  unsigned long long exported = 0, total = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("log ")) {
      out.lines.push_back(line.substr(4));
    } else if (line.starts_with("erro ")) {
      out.error = line.substr(5);
    } else if (line.starts_with("fotos/s ")) {
      out.speed = std::strtod(line.c_str() + 8, nullptr);
    } else if (line.starts_with("segundos ")) {
      out.seconds = std::strtod(line.c_str() + 9, nullptr);
    } else if (line.starts_with("fotos ")) {
      std::sscanf(line.c_str() + 6, "%llu %llu", &exported, &total);
    }
  }
  if (out.error.empty() && (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || exported != total ||
                            total == 0)) {
    out.error = fmt::format("the child batch exported {} of {} photos (status {})", exported,
                            total, status);
  }
  return out;
}

void BM_ExportMate(benchmark::State& state, bool reduce_before) {
  if (mate_photos().empty()) {
    state.SkipWithError("no JPEG under /usr/share/backgrounds/mate (apt-get install mate-backgrounds)");
    return;
  }
  Road& road = g_roads[reduce_before ? "reduzir" : "padrao"];
  ChildBatch batch;
  for (auto _ : state) {
    batch = spawn_batch(reduce_before);
    if (!batch.error.empty()) {
      road.lines = batch.lines;
      state.SkipWithError(batch.error.c_str());
      return;
    }
    state.SetIterationTime(batch.speed > 0 ? mate_photos().size() / batch.speed : 0.0);
  }
  road.speeds.push_back(batch.speed);
  road.peaks_mb.push_back(batch.peak);
  road.cpu_per_photo.push_back(batch.cpu_seconds / static_cast<double>(mate_photos().size()));
  road.lines = batch.lines;
  state.counters["fotos"] = static_cast<double>(mate_photos().size());
  state.counters["fotos/s"] = batch.speed;
  state.counters["pico_MB"] = batch.peak;
  // Cores kept busy on average over the child's life (GPU start included), out of all of them.
  state.counters["nucleos"] = batch.wall_seconds > 0 ? batch.cpu_seconds / batch.wall_seconds : 0;
  // The child's whole processor time (GPU start and the software device's threads included).
  state.counters["cpu_s_foto"] = road.cpu_per_photo.back();
  state.SetLabel(reduce_before ? "DRAVIK_REDUZIR_ANTES=1" : "defaults");
}


std::optional<std::string> find_in_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = fmt::format("{}/{}", dir, program);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

void BM_VipsThumbnail(benchmark::State& state) {
  Road& road = g_roads["vips"];
  const auto vips = find_in_path("vipsthumbnail");
  if (!vips) {
    road.note = "vipsthumbnail missing (Debian package libvips-tools): comparison skipped";
    state.SkipWithError(road.note.c_str());
    return;
  }
  const std::vector<fs::path>& photos = mate_photos();
  if (photos.empty()) {
    state.SkipWithError("no JPEG under /usr/share/backgrounds/mate");
    return;
  }
  double speed = 0.0, peak = 0.0, cpu = 0.0;
  for (auto _ : state) {
    TempFolder out;
    if (out.path.empty()) {
      state.SkipWithError("could not make a temporary folder");
      return;
    }
    const std::string target = (out.path / "%s.jpg[Q=80]").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::size_t next = 0, running = 0;
    int failures = 0;
    peak = 0.0;
    cpu = 0.0;
    const auto start = std::chrono::steady_clock::now();
    while (next < photos.size() || running > 0) {
      while (running < kVipsAtOnce && next < photos.size()) {
        std::vector<std::string> args = {*vips, photos[next].string(), "--size", "1500", "-o",
                                         target};
        auto argv = pointers(args);
        pid_t pid = 0;
        if (::posix_spawn(&pid, vips->c_str(), &actions, nullptr, argv.data(), environ) == 0) {
          ++running;
        } else {
          ++failures;
        }
        ++next;
      }
      if (running == 0) break;
      int status = 0;
      rusage usage{};
      const pid_t done = ::wait4(-1, &status, 0, &usage);
      if (done < 0) {
        if (errno == EINTR) continue;
        break;
      }
      --running;
      peak = std::max(peak, peak_mb(usage));
      cpu += bench_child::cpu_seconds(usage);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    if (failures != 0) {
      state.SkipWithError(fmt::format("vipsthumbnail failed on {} photos", failures).c_str());
      return;
    }
    speed = static_cast<double>(photos.size()) / seconds;
    state.SetIterationTime(seconds);
  }
  road.speeds.push_back(speed);
  road.peaks_mb.push_back(peak);
  road.cpu_per_photo.push_back(cpu / static_cast<double>(photos.size()));
  state.counters["fotos"] = static_cast<double>(photos.size());
  state.counters["fotos/s"] = speed;
  state.counters["pico_MB"] = peak;
  state.counters["cpu_s_foto"] = road.cpu_per_photo.back();
  state.SetLabel(fmt::format("{} at a time", kVipsAtOnce));
}

// Rounds of the three roads one after the other, so that a change of the machine's load between
// rounds moves all three alike; the summary takes the median of each road over the rounds.
int g_rounds = 3;

void register_real_photo_rounds() {
  for (int r = 1; r <= g_rounds; ++r) {
    benchmark::RegisterBenchmark(fmt::format("BM_ExportMate/defaults/round:{}", r).c_str(),
                                 BM_ExportMate, false)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark(fmt::format("BM_ExportMate/reduzir_antes/round:{}", r).c_str(),
                                 BM_ExportMate, true)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark(fmt::format("BM_VipsThumbnail/round:{}", r).c_str(),
                                 BM_VipsThumbnail)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  }
}

std::string load_average() {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) != 3) return "unknown";
  return fmt::format("{:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]);
}

std::string g_load_at_start;

// From a batch's timing line: the GPU develop's own time a photo (upload, bands, readback) and how
// much of the batch that adds up to. One develop holds the engine lock at a time, and all of this
// but the photo's copy into staging memory (made just before the lock is taken) and the
// readback's packing of the rows runs under it, so a share near 100% means the lock is the
// batch's critical path.
std::optional<std::string> lock_share(const std::string& line) {
  if (!line.starts_with("tempos (lote)")) return std::nullopt;
  unsigned long long photos = 0;
  double speed = 0, upload = 0, bands = 0, readback = 0;
  if (std::sscanf(line.c_str(), "tempos (lote): %llu fotos, %lf", &photos, &speed) != 2) {
    return std::nullopt;
  }
  const std::size_t at = line.find("enviar ");
  if (at == std::string::npos ||
      std::sscanf(line.c_str() + at, "enviar %lf, calcular %lf, ler de volta %lf", &upload, &bands,
                  &readback) != 3 ||
      speed <= 0 || photos == 0) {
    return std::nullopt;
  }
  const double per_photo = upload + bands + readback;
  const double batch_ms = static_cast<double>(photos) / speed * 1000.0;
  return fmt::format("GPU develop (under the engine lock but for the photo's staging and the "
                     "packing of the rows): {:.1f} ms a photo, {:.0f}% of the batch",
                     per_photo, 100.0 * per_photo * static_cast<double>(photos) / batch_ms);
}

void print_real_photo_summary() {
  if (g_roads.empty()) return;
  double megapixels = 0.0;
  for (const fs::path& p : mate_photos()) {
    std::FILE* file = std::fopen(p.c_str(), "rb");
    if (file == nullptr) continue;
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_stdio_src(&d, file);
    if (jpeg_read_header(&d, TRUE) == JPEG_HEADER_OK) {
      megapixels += static_cast<double>(d.image_width) * d.image_height / 1e6;
    }
    jpeg_destroy_decompress(&d);
    std::fclose(file);
  }
  std::printf("\nreal photos: %zu JPEGs of %s, %.1f MP in all, at 1500 px, quality 80\n",
              mate_photos().size(), kMateFolder.c_str(), megapixels);
  std::printf("load average (1, 5, 15 min) at the start: %s, at the end: %s\n",
              g_load_at_start.c_str(), load_average().c_str());
  const auto describe = [](const char* name, const char* title) -> double {
    const auto it = g_roads.find(name);
    if (it == g_roads.end()) return 0.0;
    const Road& r = it->second;
    if (!r.note.empty()) std::printf("%s: %s\n", title, r.note.c_str());
    if (r.speeds.empty()) return 0.0;
    const double speed = median(r.speeds);
    std::printf("%-34s %6.2f photos/s (median of %zu), %.3f processor s a photo, peak memory "
                "%.0f MB%s\n",
                title, speed, r.speeds.size(), median(r.cpu_per_photo), median(r.peaks_mb),
                std::string_view(name) == "vips" ? " (largest process)" : "");
    return speed;
  };
  const double plain = describe("padrao", "Dravik, defaults:");
  const double reduced = describe("reduzir", "Dravik, DRAVIK_REDUZIR_ANTES=1:");
  const double vips = describe("vips", "vipsthumbnail, 8 at a time:");
  if (vips > 0.0) {
    if (plain > 0.0) std::printf("ratio defaults / vips:              %.2fx\n", plain / vips);
    if (reduced > 0.0) std::printf("ratio DRAVIK_REDUZIR_ANTES=1 / vips: %.2fx\n", reduced / vips);
  }
  // Round by round: speed against vips' in the same round, and vips' processor time a photo
  // against Dravik's (above 1: Dravik spends less).
  const auto road_of = [](const char* name) -> const Road* {
    const auto it = g_roads.find(name);
    return it == g_roads.end() ? nullptr : &it->second;
  };
  const Road* v = road_of("vips");
  if (v != nullptr && !v->speeds.empty()) {
    for (const auto& [name, title] : {std::pair{"padrao", "defaults"},
                                      std::pair{"reduzir", "DRAVIK_REDUZIR_ANTES=1"}}) {
      const Road* d = road_of(name);
      if (d == nullptr) continue;
      std::printf("%s / vips by round (photos/s; vips' processor time a photo / Dravik's):", title);
      const std::size_t n = std::min({d->speeds.size(), v->speeds.size(),
                                      d->cpu_per_photo.size(), v->cpu_per_photo.size()});
      for (std::size_t i = 0; i < n; ++i) {
        std::printf(" %.2fx (%.2fx)", v->speeds[i] > 0 ? d->speeds[i] / v->speeds[i] : 0.0,
                    d->cpu_per_photo[i] > 0 ? v->cpu_per_photo[i] / d->cpu_per_photo[i] : 0.0);
      }
      std::printf("\n");
    }
  }
  for (const char* name : {"padrao", "reduzir"}) {
    const auto it = g_roads.find(name);
    if (it == g_roads.end()) continue;
    std::printf("%s:\n", std::string_view(name) == "padrao" ? "Dravik, defaults"
                                                           : "Dravik, DRAVIK_REDUZIR_ANTES=1");
    for (const std::string& line : it->second.lines) {
      std::printf("  %s\n", line.c_str());
      if (const auto held = lock_share(line)) std::printf("  %s\n", held->c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--lote=")) return run_child_batch(argv[i] + 7);
  }
  benchmark::Initialize(&argc, argv);
  // --photos=N: synthetic photos (1 to 1,000); --rounds=N: rounds of the real-photo roads (1 to 20).
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    int n = 0;
    if (arg.starts_with("--photos=") && std::sscanf(argv[i] + 9, "%d", &n) == 1 && n >= 1 &&
        n <= 1000) {
      g_photos = n;
    } else if (arg.starts_with("--rounds=") && std::sscanf(argv[i] + 9, "%d", &n) == 1 &&
               n >= 1 && n <= 20) {
      g_rounds = n;
    } else {
      std::fprintf(stderr, "%s: unrecognized argument '%s'\n", argv[0], argv[i]);
      return 1;
    }
  }
  register_real_photo_rounds();
  g_load_at_start = load_average();
  base::log::set_sink([](const base::log::Record& record) {
    const std::lock_guard lock(g_log_mutex);
    g_log.push_back({record.level, std::string(record.message)});
  });
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  base::log::set_sink({});

  std::printf("colour model: the tests' all-zero weight set (identity grid), not a fitted one\n");
  if (g_folder) {
    std::printf("synthetic photos:\n");
    for (const Line& line : g_log) {
      if (worth_printing(line)) std::printf("  %s\n", line.text.c_str());
    }
    std::error_code ignored;
    fs::remove_all(g_folder->root, ignored);
  }
  print_real_photo_summary();
  return 0;
}
