// Nikon NEF reading speed on synthetic frames. Each benchmark times the Nikon path and a
// reference on the same frame in the same iteration and reports both with their ratio next to
// the ratio it should stay above. Nothing here asserts a time: the figures are read, not tested.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/peak_rss.h"
#include "tovira/raw/decode.h"
#include "tovira/raw/ljpeg.h"
#include "tovira/raw/nef.h"
#include "tovira/raw/nefc.h"
#include "tovira/raw/tests/dng_writer.h"
#include "tovira/raw/tests/nef_writer.h"
#include "tovira/tiff/image.h"

namespace {

using raw_test::Bytes;
using U16s = std::vector<std::uint16_t>;
using NikonClock = std::chrono::steady_clock;

// 2048 x 1536: one frame of lossless JPEG is at most 65,535 wide, and the reference encoder
// keeps 16-bit sizes.
constexpr std::uint32_t kFrameWidth = 2048, kFrameHeight = 1536;
constexpr std::uint32_t kStripWidth = 6000, kStripHeight = 4000;

double nikon_seconds(auto&& f) {
  const auto t0 = NikonClock::now();
  f();
  return std::chrono::duration<double>(NikonClock::now() - t0).count();
}

// A smooth ramp with some grain per colour: differences of a few bits, as in real frames.
U16s nikon_frame(std::uint32_t w, std::uint32_t h, std::uint32_t max) {
  U16s s(std::size_t{w} * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint32_t g = x * 2654435761u ^ y * 2246822519u;
      g ^= g >> 15;
      s[std::size_t{y} * w + x] = std::uint16_t(((x + y) / 4 + (x % 2) * 300 + (g & 63)) % (max + 1));
    }
  return s;
}

struct HuffmanFrames {
  Bytes nef;
  Bytes ljpeg;
  tovira_raw::nefc::NefParams params;
};

const HuffmanFrames& huffman_frames(bool lossy) {
  static const auto make = [](bool is_lossy) {
    HuffmanFrames f;
    const std::int32_t max = is_lossy ? 1023 : 16383;
    const U16s s = nikon_frame(kFrameWidth, kFrameHeight, std::uint32_t(max));
    f.nef = raw_test::nef::encode_stream(s, kFrameWidth, kFrameHeight, 14, is_lossy, max).data;
    if (is_lossy) {
      f.params.curve = U16s(std::size_t(max) + 1);
      for (std::size_t i = 0; i <= std::size_t(max); ++i) (*f.params.curve)[i] = std::uint16_t(i * 16);
    }
    f.ljpeg = raw_test::encode_ljpeg(s, kFrameWidth, kFrameHeight, 1, 14);
    return f;
  };
  static const HuffmanFrames lossless = make(false), lossy_frames = make(true);
  return lossy ? lossy_frames : lossless;
}

// The sequential Huffman decode of a NEF frame against decode_ljpeg_frame on the same samples:
// at least 0.67 x its samples per second.
void BM_NefHuffmanFrame(benchmark::State& state) {
  const HuffmanFrames& f = huffman_frames(state.range(0) != 0);
  double nef = 0, ljpeg = 0;
  for (auto _ : state) {
    ljpeg += nikon_seconds([&] {
      auto img = tovira_raw::decode_ljpeg_frame(f.ljpeg, std::uint64_t{1} << 30);
      benchmark::DoNotOptimize(img);
    });
    const double t = nikon_seconds([&] {
      auto img = tovira_raw::nefc::decode_compressed(f.nef, kFrameWidth, kFrameHeight, kFrameHeight, 14,
                                                     f.params);
      if (!img) state.SkipWithError(img.error().fmt().c_str());
      benchmark::DoNotOptimize(img);
    });
    nef += t;
    state.SetIterationTime(t);
  }
  const double samples = double(kFrameWidth) * kFrameHeight * double(state.iterations());
  state.counters["nef_Msamples_per_s"] = samples / nef / 1e6;
  state.counters["ljpeg_Msamples_per_s"] = samples / ljpeg / 1e6;
  state.counters["ratio"] = ljpeg / nef;
  state.counters["min_ratio"] = 0.67;
}
BENCHMARK(BM_NefHuffmanFrame)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

struct LsbStrip {
  Bytes file;
  tovira_tiff::image::ImageLayout layout;
};

const LsbStrip& lsb_strip() {
  static const LsbStrip s = [] {
    LsbStrip out;
    const std::size_t stride = std::size_t{kStripWidth} * 14 / 8;
    out.file = raw_test::nef::pack_lsb(nikon_frame(kStripWidth, kStripHeight, 16383), kStripWidth, 14, stride);
    out.layout.width = kStripWidth;
    out.layout.height = kStripHeight;
    out.layout.bits_per_sample = {14};
    out.layout.offsets = {0};
    out.layout.byte_counts = {out.file.size()};
    out.layout.organisation.data = tovira_tiff::image::Organisation::Strips{kStripHeight};
    out.layout.compression = 34713;
    return out;
  }();
  return s;
}

// Packed 14-bit rows (the little-endian bit stream) against one memcpy of the output's bytes
// into a fresh buffer of its size, as the decode fills one: at least a quarter of its rate. The
// fresh buffer alone (allocation and page faults) is reported beside them.
void BM_NefLsbRows(benchmark::State& state) {
  const LsbStrip& s = lsb_strip();
  const std::size_t out_bytes = std::size_t{kStripWidth} * kStripHeight * 2;
  const Bytes from(out_bytes, 1);
  double rows = 0, copy = 0, fresh = 0;
  for (auto _ : state) {
    copy += nikon_seconds([&] {
      Bytes to(from);
      benchmark::DoNotOptimize(to.data());
    });
    fresh += nikon_seconds([&] {
      Bytes to(out_bytes);
      benchmark::DoNotOptimize(to.data());
    });
    const double t = nikon_seconds([&] {
      auto img = tovira_raw::nef::decode_strip(s.file, s.layout, kStripHeight, true, std::uint64_t{1} << 30);
      if (!img) state.SkipWithError(img.error().fmt().c_str());
      benchmark::DoNotOptimize(img);
    });
    rows += t;
    state.SetIterationTime(t);
  }
  const double n = double(state.iterations());
  state.counters["rows_ms"] = 1e3 * rows / n;
  state.counters["memcpy_ms"] = 1e3 * copy / n;
  state.counters["fresh_buffer_ms"] = 1e3 * fresh / n;
  state.counters["ratio"] = copy / rows;
  state.counters["min_ratio"] = 0.25;
}
BENCHMARK(BM_NefLsbRows)->UseManualTime()->Unit(benchmark::kMillisecond);

// A whole compressed NEF through decode_raw, with the growth of the peak resident size over one
// decode against the output's size (one allocation of the samples; where the peak cannot be
// reset the counter is 0).
void BM_NefDecodeRaw(benchmark::State& state) {
  static const Bytes file = [] {
    const HuffmanFrames& f = huffman_frames(false);
    raw_test::nef::File nef;
    nef.width = kFrameWidth;
    nef.height = kFrameHeight;
    nef.bits = 14;
    nef.strips = {f.nef};
    nef.note = {{150, raw_test::undefined(raw_test::nef::linearization_table(0x46, 0, {}, {}))}};
    return raw_test::nef::write_file(nef);
  }();
  for (auto _ : state) {
    auto img = tovira_raw::decode_raw(file, false, tovira_raw::RawDecodeLimits{});
    if (!img) state.SkipWithError(img.error().fmt().c_str());
    benchmark::DoNotOptimize(img);
  }
  const std::uint64_t growth_kib = bench_rss::peak_growth_kib([&] {
    auto img = tovira_raw::decode_raw(file, false, tovira_raw::RawDecodeLimits{});
    benchmark::DoNotOptimize(img);
  });
  state.counters["rss_growth_MiB"] = double(growth_kib) / 1024;
  state.counters["output_MiB"] = double(kFrameWidth) * kFrameHeight * 2 / (1 << 20);
}
BENCHMARK(BM_NefDecodeRaw)->Unit(benchmark::kMillisecond);

}  // namespace
