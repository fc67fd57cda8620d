// Raw reading speed on synthetic 6000 x 4000 files. Every benchmark times the raw library's path
// and a reference doing the least the same job needs, on the same bytes in the same iteration, and
// reports both and their ratio as counters next to the ratio it should stay within (or above).
// Nothing here asserts a time: the figures are read, not tested.
#include <benchmark/benchmark.h>

#include <tbb/task_arena.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "bench/fresh_output.h"
#include "bench/peak_rss.h"
#include "tovira/raw/detect.h"
#include "tovira/raw/ljpeg.h"
#include "tovira/raw/preview.h"
#include "tovira/raw/tests/dng_writer.h"
#include "tovira/raw/tests/preview_test_jpeg.h"
#include "tovira/raw/tiffraw.h"
#include "tovira/raw/unpack.h"
#include "tovira/tiff/image.h"
#include "tovira/tiff/tiff.h"

namespace {

using raw_test::Bytes;
using raw_test::longs;
using raw_test::shorts;
using tovira_tiff::writer::IfdBuilder;
using tovira_tiff::writer::ImageData;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 6000, kHeight = 4000;
constexpr std::uint32_t kTile = 256;
const tovira_raw::RawDecodeLimits kLimits{std::uint64_t{1} << 30, std::uint64_t{1} << 26};

double seconds_of(auto&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A smooth ramp with a little pseudo-random grain, so compressed tiles are neither trivial nor
// incompressible.
std::uint16_t sample_at(std::uint32_t x, std::uint32_t y, std::uint32_t bits) {
  std::uint32_t h = x * 2654435761u ^ y * 2246822519u;
  h ^= h >> 15;
  const std::uint32_t ramp = (x * 7 + y * 3) & ((1u << bits) - 1);
  return static_cast<std::uint16_t>((ramp + (h & 15)) & ((1u << bits) - 1));
}

IfdBuilder cfa_ifd(std::uint32_t width, std::uint32_t height, std::uint16_t bits,
                   std::uint16_t compression) {
  IfdBuilder ifd;
  ifd.set(254, longs({0}))
      .set(256, longs({width}))
      .set(257, longs({height}))
      .set(258, shorts({bits}))
      .set(259, shorts({compression}))
      .set(262, shorts({32803}))
      .set(277, shorts({1}))
      .set(33421, shorts({2, 2}))
      .set(33422, raw_test::bytes({0, 1, 1, 2}));
  return ifd;
}

// Tiles of kTile x kTile over the whole image, the last row and column of tiles running past the
// edges; encode gets the tile's samples (zero outside the image) row by row.
template <class Encode>
std::vector<Bytes> tiles_of(std::uint32_t bits, Encode&& encode) {
  const std::uint32_t across = (kWidth + kTile - 1) / kTile, down = (kHeight + kTile - 1) / kTile;
  std::vector<Bytes> tiles(std::size_t{across} * down);
  base::parallel::for_each(tiles.size(), [&](std::size_t i) {
    const std::uint32_t tx = static_cast<std::uint32_t>(i % across) * kTile;
    const std::uint32_t ty = static_cast<std::uint32_t>(i / across) * kTile;
    std::vector<std::uint16_t> s(std::size_t{kTile} * kTile, 0);
    for (std::uint32_t y = 0; y < kTile && ty + y < kHeight; ++y)
      for (std::uint32_t x = 0; x < kTile && tx + x < kWidth; ++x)
        s[std::size_t{y} * kTile + x] = sample_at(tx + x, ty + y, bits);
    tiles[i] = encode(s);
  });
  return tiles;
}

struct RawFile {
  Bytes bytes;
  tovira_tiff::image::ImageLayout layout;
};

RawFile parsed(Bytes file) {
  auto tiff = tovira_tiff::Tiff::parse(file);
  auto layout = tovira_tiff::image::ImageLayout::from_ifd(*tiff->all_ifds()[0]);
  return {std::move(file), *layout};
}

std::uint64_t sum_of(const tovira_raw::Samples& s) {
  std::uint64_t sum = 0;
  if (const auto* v = s.u16())
    for (std::uint16_t x : *v) sum += x;
  return sum;
}

// 16-bit little-endian strips of 64 rows.
const RawFile& strip_file() {
  static const RawFile f = [] {
    constexpr std::uint32_t rows = 64;
    std::vector<Bytes> strips;
    for (std::uint32_t y0 = 0; y0 < kHeight; y0 += rows) {
      Bytes strip;
      for (std::uint32_t y = y0; y < std::min(kHeight, y0 + rows); ++y)
        for (std::uint32_t x = 0; x < kWidth; ++x) {
          const std::uint16_t v = sample_at(x, y, 16);
          strip.push_back(static_cast<std::uint8_t>(v));
          strip.push_back(static_cast<std::uint8_t>(v >> 8));
        }
      strips.push_back(std::move(strip));
    }
    IfdBuilder ifd = cfa_ifd(kWidth, kHeight, 16, 1);
    ifd.set(278, longs({rows}));
    ifd.image_data = ImageData{ImageData::Strips{rows, std::move(strips)}};
    return parsed(raw_test::write({ifd}));
  }();
  return f;
}

tovira_raw::RawResult<tovira_raw::Samples> read_all(const RawFile& f) {
  return tovira_raw::tiffraw::read_image_data(f.bytes, f.bytes.size(), f.layout, false,
                                              tovira_raw::unpack::Packing::MsbFirst, kLimits);
}

// The fixture's samples must come back exactly before anything is timed.
bool reads_back(benchmark::State& state, const RawFile& f, std::uint32_t bits) {
  auto img = read_all(f);
  std::uint64_t want = 0;
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x) want += sample_at(x, y, bits);
  if (img && sum_of(*img) == want && img->size() == std::size_t{kWidth} * kHeight) return true;
  state.SkipWithError(img ? "the samples read differ from the ones written" : img.error().fmt().c_str());
  return false;
}

// Allocating and zero-filling a fresh buffer of the image's samples and touching every page: the
// part of each decode that is neither copying nor decoding (the operating system's page faults
// included), reported beside the references.
double fresh_buffer_seconds(std::size_t samples) {
  return seconds_of([&] {
    std::vector<std::uint16_t> buffer(samples);
    benchmark::DoNotOptimize(buffer.data());
  });
}

void report(benchmark::State& state, double target, double reference, double iterations,
            const char* goal_name, double goal) {
  state.counters["target_ms"] = 1e3 * target / iterations;
  state.counters["reference_ms"] = 1e3 * reference / iterations;
  state.counters["ratio"] = target / reference;
  state.counters[goal_name] = goal;
}

// Strips through read_image_data against one memcpy of the same bytes: within 3x. The read
// allocates its output fresh, so the memcpy writes into a fresh buffer too (bench/fresh_output.h).
void BM_RawStrips16(benchmark::State& state) {
  const RawFile& f = strip_file();
  if (!reads_back(state, f, 16)) return;
  const std::size_t bytes = std::size_t{kWidth} * kHeight * 2;
  double target = 0, reference = 0;
  for (auto _ : state) {
    reference += seconds_of([&] {
      bench_fresh::copy_into_fresh(f.bytes.data() + f.layout.offsets[0],
                                   std::min<std::size_t>(bytes, f.bytes.size() - f.layout.offsets[0]));
    });
    const double t = seconds_of([&] {
      auto img = read_all(f);
      benchmark::DoNotOptimize(img);
    });
    target += t;
    state.SetIterationTime(t);
  }
  report(state, target, reference, double(state.iterations()), "max_ratio", 3.0);
  state.counters["fresh_buffer_ms"] = 1e3 * fresh_buffer_seconds(bytes / 2);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}
BENCHMARK(BM_RawStrips16)->UseManualTime()->Unit(benchmark::kMillisecond);

// The scalar forms the vectorised unpacking is measured against; vectorisation is switched off
// for them so the compiler cannot turn them into what they are compared with. They start on a
// cache line of their own: where a build happens to place their tight loops across a line
// boundary they run far slower, which would flatter the speed-up.
__attribute__((optimize("no-tree-vectorize"), noinline, aligned(64))) void widen_scalar(
    const std::uint8_t* in, std::uint16_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = in[i];
}
__attribute__((optimize("no-tree-vectorize"), noinline, aligned(64))) void swap_scalar(
    const std::uint8_t* in, std::uint16_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint16_t>(in[2 * i] << 8 | in[2 * i + 1]);
}

// 8-bit widening (arg 8) and big-endian 16-bit swapping (arg 16) of one whole image through
// unpack_chunk against the scalar loops: at least 2x faster. unpack_chunk returns a fresh
// output, so the scalar loops write into a fresh buffer too.
void BM_RawUnpack(benchmark::State& state) {
  const auto bits = static_cast<std::uint32_t>(state.range(0));
  const std::size_t n = std::size_t{kWidth} * kHeight;
  std::vector<std::uint8_t> in(n * bits / 8);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
  double target = 0, reference = 0;
  for (auto _ : state) {
    reference += seconds_of([&] {
      auto out = bench_fresh::untouched<std::uint16_t>(n);
      if (bits == 8) widen_scalar(in.data(), out.get(), n);
      else swap_scalar(in.data(), out.get(), n);
      benchmark::DoNotOptimize(out.get());
    });
    const double t = seconds_of([&] {
      auto s = tovira_raw::unpack::unpack_chunk(in, true, tovira_raw::unpack::Packing::MsbFirst,
                                                kWidth, kHeight, 1, bits, false, 1);
      benchmark::DoNotOptimize(s);
    });
    target += t;
    state.SetIterationTime(t);
  }
  state.counters["target_ms"] = 1e3 * target / double(state.iterations());
  state.counters["reference_ms"] = 1e3 * reference / double(state.iterations());
  state.counters["speedup"] = reference / target;
  state.counters["min_speedup"] = 2.0;
  state.counters["fresh_buffer_ms"] = 1e3 * fresh_buffer_seconds(n);
}
BENCHMARK(BM_RawUnpack)->Arg(8)->Arg(16)->UseManualTime()->Unit(benchmark::kMillisecond);

// Deflate tiles with horizontal differencing (predictor 2), little-endian 16-bit.
struct DeflateFile {
  RawFile file;
  std::vector<Bytes> tiles;
};

const DeflateFile& deflate_file() {
  static const DeflateFile f = [] {
    auto tiles = tiles_of(16, [](std::vector<std::uint16_t> s) {
      for (std::uint32_t y = 0; y < kTile; ++y)
        for (std::uint32_t x = kTile - 1; x > 0; --x) {
          const std::size_t i = std::size_t{y} * kTile + x;
          s[i] = static_cast<std::uint16_t>(s[i] - s[i - 1]);
        }
      Bytes raw(s.size() * 2);
      for (std::size_t i = 0; i < s.size(); ++i) {
        raw[2 * i] = static_cast<std::uint8_t>(s[i]);
        raw[2 * i + 1] = static_cast<std::uint8_t>(s[i] >> 8);
      }
      uLongf len = compressBound(raw.size());
      Bytes z(len);
      compress2(z.data(), &len, raw.data(), raw.size(), 1);
      z.resize(len);
      return z;
    });
    IfdBuilder ifd = cfa_ifd(kWidth, kHeight, 16, 8);
    ifd.set(317, shorts({2})).set(322, longs({kTile})).set(323, longs({kTile}));
    ifd.image_data = ImageData{ImageData::Tiles{kTile, kTile, tiles}};
    return DeflateFile{parsed(raw_test::write({ifd})), std::move(tiles)};
  }();
  return f;
}

// The deflate read on the pool against inflating the same tiles alone on the pool: within
// 1.25x. The read writes a fresh image, so the inflated tiles go into a fresh buffer of the
// image's size too, each tile at its own place. Also the growth of the peak resident size over one read, against the output plus a
// quarter image (Linux resets the peak through clear_refs; where it cannot, the counter is 0).
void BM_RawDeflatePredictor2(benchmark::State& state) {
  const DeflateFile& f = deflate_file();
  if (!reads_back(state, f.file, 16)) return;
  const std::size_t tile_bytes = std::size_t{kTile} * kTile * 2;
  double target = 0, reference = 0;
  for (auto _ : state) {
    reference += seconds_of([&] {
      auto out = bench_fresh::untouched<std::uint8_t>(tile_bytes * f.tiles.size());
      base::parallel::for_range(f.tiles.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          uLongf len = tile_bytes;
          uncompress(out.get() + i * tile_bytes, &len, f.tiles[i].data(), f.tiles[i].size());
        }
      });
      benchmark::DoNotOptimize(out.get());
    });
    const double t = seconds_of([&] {
      auto img = read_all(f.file);
      benchmark::DoNotOptimize(img);
    });
    target += t;
    state.SetIterationTime(t);
  }
  report(state, target, reference, double(state.iterations()), "max_ratio", 1.25);

  const std::uint64_t growth_kib = bench_rss::peak_growth_kib([&] {
    auto img = read_all(f.file);
    benchmark::DoNotOptimize(img);
  });
  const double image_mib = double(kWidth) * kHeight * 2 / (1 << 20);
  state.counters["rss_growth_MiB"] = double(growth_kib) / 1024;
  state.counters["rss_limit_MiB"] = image_mib * 1.25;
}
BENCHMARK(BM_RawDeflatePredictor2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Lossless JPEG tiles (one 14-bit component each), independent of each other: the read on the
// pool against decoding them one by one, at least 0.7 x concurrency() faster; one frame's rate.
// "One by one" is the same read held to one thread, so both sides fill the same fresh image; the
// frames decoded alone give the frame rate.
struct LjpegFile {
  RawFile file;
  std::vector<Bytes> tiles;
};

const LjpegFile& ljpeg_file() {
  static const LjpegFile f = [] {
    auto tiles = tiles_of(14, [](const std::vector<std::uint16_t>& s) {
      return raw_test::encode_ljpeg(s, kTile, kTile, 1, 14);
    });
    IfdBuilder ifd = cfa_ifd(kWidth, kHeight, 14, 7);
    ifd.set(322, longs({kTile})).set(323, longs({kTile}));
    ifd.image_data = ImageData{ImageData::Tiles{kTile, kTile, tiles}};
    return LjpegFile{parsed(raw_test::write({ifd})), std::move(tiles)};
  }();
  return f;
}

void BM_RawLjpegTiles(benchmark::State& state) {
  const LjpegFile& f = ljpeg_file();
  if (!reads_back(state, f.file, 14)) return;
  tbb::task_arena one_thread(1);
  double target = 0, reference = 0, frames = 0;
  for (auto _ : state) {
    frames += seconds_of([&] {
      for (const Bytes& tile : f.tiles) {
        auto frame = tovira_raw::decode_ljpeg_frame(tile, kLimits.max_samples);
        benchmark::DoNotOptimize(frame);
      }
    });
    reference += seconds_of([&] {
      one_thread.execute([&] {
        auto img = read_all(f.file);
        benchmark::DoNotOptimize(img);
      });
    });
    const double t = seconds_of([&] {
      auto img = read_all(f.file);
      benchmark::DoNotOptimize(img);
    });
    target += t;
    state.SetIterationTime(t);
  }
  const double iterations = double(state.iterations());
  const double workers = double(base::parallel::concurrency());
  state.counters["target_ms"] = 1e3 * target / iterations;
  state.counters["one_by_one_ms"] = 1e3 * reference / iterations;
  state.counters["speedup"] = reference / target;
  state.counters["min_speedup"] = 0.7 * workers;
  state.counters["concurrency"] = workers;
  state.counters["frame_Msamples_per_s"] =
      double(kTile) * kTile * double(f.tiles.size()) * iterations / frames / 1e6;
}
BENCHMARK(BM_RawLjpegTiles)->UseManualTime()->Unit(benchmark::kMillisecond);

// A DNG of a JPEG preview in IFD0 and a raw SubIFD; only the raw data's size differs between
// the two files, so their directories are the same.
Bytes preview_dng(std::uint32_t width, std::uint32_t height) {
  IfdBuilder raw = cfa_ifd(width, height, 16, 1);
  raw.set(278, longs({height}));
  raw.image_data =
      ImageData{ImageData::Strips{height, {Bytes(std::size_t{width} * height * 2, 0x5A)}}};
  IfdBuilder ifd0;
  ifd0.set(254, longs({1}))
      .set(256, longs({640}))
      .set(257, longs({480}))
      .set(258, shorts({8, 8, 8}))
      .set(259, shorts({7}))
      .set(262, shorts({6}))
      .set(277, shorts({3}))
      .set(278, longs({480}))
      .set(271, raw_test::ascii("Bench"))
      .set(50706, raw_test::bytes({1, 4, 0, 0}));
  ifd0.image_data =
      ImageData{ImageData::Strips{480, {preview_fixture::encode_test_jpeg(640, 480, 3, 128)}}};
  ifd0.sub_ifds.push_back(std::move(raw));
  return raw_test::write({ifd0});
}

// Detection and the preview search read directories only: a 100 MB DNG within 1.2x of a 1 MB
// one with the same directories.
void BM_RawDetectPreview(benchmark::State& state) {
  static const Bytes small = preview_dng(1000, 500);
  static const Bytes large = preview_dng(10000, 5000);
  auto run = [](const Bytes& file) {
    auto format = tovira_raw::detect_raw_format(file);
    auto preview = tovira_raw::extract_raw_preview(file, tovira_raw::PreviewMode::Largest, 0, false);
    benchmark::DoNotOptimize(format);
    benchmark::DoNotOptimize(preview);
    return format.has_value() && preview.has_value();
  };
  if (!run(small) || !run(large)) {
    state.SkipWithError("the synthetic DNG was not recognised or had no preview");
    return;
  }
  double target = 0, reference = 0;
  for (auto _ : state) {
    reference += seconds_of([&] { run(small); });
    const double t = seconds_of([&] { run(large); });
    target += t;
    state.SetIterationTime(t);
  }
  state.counters["large_us"] = 1e6 * target / double(state.iterations());
  state.counters["small_us"] = 1e6 * reference / double(state.iterations());
  state.counters["ratio"] = target / reference;
  state.counters["max_ratio"] = 1.2;
  state.counters["large_MB"] = double(large.size()) / 1e6;
  state.counters["small_MB"] = double(small.size()) / 1e6;
}
BENCHMARK(BM_RawDetectPreview)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
