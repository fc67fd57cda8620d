// Raw decoding speed of the Panasonic, Olympus, Pentax and Samsung paths on synthetic data. Each
// benchmark times the library's path and a reference on equal data in the same iteration and
// reports both, their ratio and the ratio it should stay within. The figures are read, not tested.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "bench/fresh_output.h"
#include "bench/peak_rss.h"
#include "tovira/raw/decode.h"
#include "tovira/raw/ljpeg.h"
#include "tovira/raw/orf_raw.h"
#include "tovira/raw/pef.h"
#include "tovira/raw/rw2.h"
#include "tovira/raw/rw2_layout.h"
#include "tovira/raw/srw.h"
#include "tovira/raw/tests/dng_writer.h"
#include "tovira/raw/tests/pef_test_encoder.h"
#include "tovira/raw/tests/rw2_writer.h"
#include "tovira/tiff/tiff.h"

namespace raw_more_makers_bench {
namespace {

using raw_test::Bytes;
using U16s = std::vector<std::uint16_t>;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 6000, kHeight = 4000;
// The sequential Huffman decoders are compared on a smaller frame.
constexpr std::uint32_t kSeqWidth = 3000, kSeqHeight = 2000;

double seconds_of(auto&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

U16s image_of(std::uint32_t w, std::uint32_t h, std::uint32_t bits) {
  U16s s(std::size_t(w) * h);
  base::parallel::for_each(h, [&](std::size_t y) {
    for (std::size_t x = 0; x < w; ++x) {
      std::uint32_t g = std::uint32_t(x * 2654435761u ^ y * 2246822519u);
      g ^= g >> 15;
      s[y * w + x] = std::uint16_t(((x * 7 + y * 3) % 3000 + (x % 2) * 500 + (g & 31)) & ((1u << bits) - 1));
    }
  });
  return s;
}

Bytes noise_bytes(std::size_t n) {
  Bytes b(n);
  std::uint32_t x = 12345;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = std::uint8_t(x >> 24);
  }
  return b;
}

// Raw format 8: 6000 x 4000 14-bit samples in 4 x 2 strips.
struct Format8Data {
  U16s image;
  Bytes file;
  tovira_raw::rw2::Format8Layout layout;
};

const Format8Data& format8_data() {
  static const Format8Data d = [] {
    Format8Data out;
    out.image = image_of(kWidth, kHeight, 14);
    rw2_test::Rw2File f;
    f.width = kWidth;
    f.height = kHeight;
    f.raw_format = 8;
    f.bits = 14;
    f.data_offset = false;
    const std::uint16_t columns = 4, rows = 2;
    f.strips.resize(columns * rows);
    base::parallel::for_each(f.strips.size(), [&](std::size_t k) {
      rw2_test::Strip8& s = f.strips[k];
      s.width = kWidth / columns;
      s.height = kHeight / rows;
      s.left = std::uint16_t(k % columns * s.width);
      s.top = std::uint16_t(k / columns * s.height);
      U16s part;
      part.reserve(std::size_t(s.width) * s.height);
      for (std::size_t y = s.top; y < std::size_t(s.top) + s.height; ++y)
        part.insert(part.end(), out.image.begin() + std::ptrdiff_t(y * kWidth + s.left),
                    out.image.begin() + std::ptrdiff_t(y * kWidth + s.left + s.width));
      auto coded = rw2_test::encode_format8(part, s.width, s.height, f.codes);
      s.bytes = std::move(coded.bytes);
      s.bits = coded.bits;
    });
    out.file = f.write();
    auto tiff = tovira_tiff::Tiff::parse([&] {
      Bytes plain = out.file;
      plain[2] = 42;
      return plain;
    }());
    out.layout = *tovira_raw::rw2::format8_layout(tiff->ifds.front(), false, out.file, kWidth, kHeight);
    return out;
  }();
  return d;
}

// Format-8 strips on the pool against the same strips one by one on this thread: at least
// 0.7 x min(strips, concurrency) faster. Also the peak heap growth of a whole decode_raw.
void BM_Rw2Format8Strips(benchmark::State& state) {
  const Format8Data& d = format8_data();
  U16s out(d.image.size());
  if (!tovira_raw::rw2::decode_format8_parallel(d.layout, d.file, kWidth, 14, out) || out != d.image) {
    state.SkipWithError("format-8 strips do not decode to the image");
    return;
  }
  const std::uint32_t maximum = tovira_raw::rw2::format8_maximum(14);
  double target = 0, reference = 0, target_cpu = 0;
  for (auto _ : state) {
    reference += seconds_of([&] {
      for (const auto& s : d.layout.strips) {
        const tovira_raw::rw2::RowSlices slices{out.data() + s.top * kWidth + s.left, kWidth, s.height, s.width};
        auto r = tovira_raw::rw2::decode_format8_strip(std::span(d.file).subspan(s.data, s.byte_length), s, slices,
                                                       d.layout.table, maximum);
        benchmark::DoNotOptimize(r);
      }
    });
    const std::clock_t cpu = std::clock();
    const double t = seconds_of([&] {
      auto r = tovira_raw::rw2::decode_format8_parallel(d.layout, d.file, kWidth, 14, out);
      benchmark::DoNotOptimize(r);
    });
    target_cpu += double(std::clock() - cpu) / CLOCKS_PER_SEC;
    target += t;
    state.SetIterationTime(t);
  }
  const double iterations = double(state.iterations());
  const double units = std::min<double>(double(d.layout.strips.size()), double(base::parallel::concurrency()));
  state.counters["target_ms"] = 1e3 * target / iterations;
  state.counters["one_by_one_ms"] = 1e3 * reference / iterations;
  state.counters["speedup"] = reference / target;
  state.counters["min_speedup"] = 0.7 * units;
  // Processor time of the whole process over the pool's wall time: how many cores the pool had.
  state.counters["pool_cores_busy"] = target_cpu / target;
  state.counters["output_MiB"] = double(d.image.size()) * 2 / (1 << 20);
  state.counters["decode_raw_peak_MiB"] = double(bench_rss::peak_growth_kib([&] {
    auto img = tovira_raw::decode_raw(d.file, false, {});
    benchmark::DoNotOptimize(img);
  })) / 1024;
}
BENCHMARK(BM_Rw2Format8Strips)->UseManualTime()->Unit(benchmark::kMillisecond);

// A single-threaded copy of the unpacked size: the reference of the unpackers. An unpacker
// that fills the caller's buffer is compared with a copy into that same buffer, one that
// returns a fresh output with a copy into a fresh buffer.
double memcpy_seconds(U16s& out, bool fresh) {
  static U16s source(out.size(), 1);
  return seconds_of([&] {
    if (fresh) return bench_fresh::copy_into_fresh(source.data(), out.size() * 2);
    std::memcpy(out.data(), source.data(), out.size() * 2);
    benchmark::DoNotOptimize(out.data());
  });
}

// RW2 plain 12-bit blocks (arg 0, into the caller's buffer), ORF 12-bit blocks (1) and SRW
// packed 12-bit rows (2, both returning a fresh output) over a 6000 x 4000 image, against a
// memcpy of the output in the same memory condition: at least a quarter of its rate.
void BM_MoreMakersUnpack(benchmark::State& state) {
  const std::size_t n = std::size_t(kWidth) * kHeight;
  const int kind = int(state.range(0));
  const Bytes data = noise_bytes(kind == 2 ? n * 3 / 2 : n / 10 * 16 + 16);
  U16s out(n);
  double target = 0, reference = 0;
  for (auto _ : state) {
    reference += memcpy_seconds(out, kind != 0);
    const double t = seconds_of([&] {
      if (kind == 0) {
        tovira_raw::rw2::decode_packed(data, tovira_raw::rw2::packed_flags(tovira_raw::rw2::Rw2Packing::Plain, 12),
                                       false, out);
      } else if (kind == 1) {
        auto r = tovira_raw::orf::unpack_12bit_rows(std::span(data).first(n / 10 * 16), kWidth, kHeight);
        benchmark::DoNotOptimize(r);
      } else {
        auto r = tovira_raw::srw::unpack_12bit_rows(data, kWidth, kHeight, false);
        benchmark::DoNotOptimize(r);
      }
      benchmark::DoNotOptimize(out.data());
    });
    target += t;
    state.SetIterationTime(t);
  }
  state.counters["target_ms"] = 1e3 * target / double(state.iterations());
  state.counters["memcpy_ms"] = 1e3 * reference / double(state.iterations());
  state.counters["rate_of_memcpy"] = reference / target;
  state.counters["min_rate_of_memcpy"] = 0.25;
  // The ORF and SRW unpackers return a new zero-filled buffer; what that alone costs here.
  state.counters["fresh_buffer_ms"] = 1e3 * seconds_of([&] {
    U16s fresh(n, 0);
    benchmark::DoNotOptimize(fresh.data());
  });
}
BENCHMARK(BM_MoreMakersUnpack)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// Sequential Huffman decoding of an equal frame (3000 x 2000, 12 bits): the PEF decoder (arg 0)
// and one RW2 format-8 strip (arg 1) against decode_ljpeg_frame: at least 0.67 x its rate.
void BM_MoreMakersSequentialHuffman(benchmark::State& state) {
  const bool rw2 = state.range(0) == 1;
  static const U16s image = image_of(kSeqWidth, kSeqHeight, 12);
  static const Bytes ljpeg = raw_test::encode_ljpeg(image, kSeqWidth, kSeqHeight, 1, 12);
  static const Bytes pentax = raw_test::encode_pef(std::vector<std::int32_t>(image.begin(), image.end()), kSeqWidth, kSeqHeight);
  static const auto table = *tovira_raw::pef::read_huffman_table(raw_test::four_bit_table(), false);
  static const rw2_test::EncodedStrip strip =
      rw2_test::encode_format8(image, kSeqWidth, kSeqHeight, rw2_test::five_bit_codes());
  static const auto codes = [] {
    const auto pairs = rw2_test::five_bit_codes();
    return *tovira_raw::rw2::format8_code_table(pairs);
  }();
  const tovira_raw::rw2::Format8Strip f8{0, (strip.bits + 7) / 8, 0, 0, kSeqWidth, kSeqHeight, strip.bits};
  tovira_raw::Samples::U16 out(image.size(), 0);
  const tovira_raw::rw2::RowSlices slices{out.data(), kSeqWidth, kSeqHeight, kSeqWidth};
  const auto decode = [&] {
    if (rw2) return bool(tovira_raw::rw2::decode_format8_strip(strip.bytes, f8, slices, codes, 4095));
    auto r = tovira_raw::pef::decode_compressed(pentax, table, kSeqWidth, kSeqHeight, 12);
    if (r) out = std::move(*r);
    return r.has_value();
  };
  if (!decode() || out != image) {
    state.SkipWithError("the frame does not decode to the image");
    return;
  }
  double target = 0, reference = 0;
  for (auto _ : state) {
    reference += seconds_of([&] {
      auto frame = tovira_raw::decode_ljpeg_frame(ljpeg, std::uint64_t{1} << 30);
      benchmark::DoNotOptimize(frame);
    });
    const double t = seconds_of([&] { benchmark::DoNotOptimize(decode()); });
    target += t;
    state.SetIterationTime(t);
  }
  const double samples = double(image.size()) * double(state.iterations());
  state.counters["target_Msamples_per_s"] = samples / target / 1e6;
  state.counters["ljpeg_Msamples_per_s"] = samples / reference / 1e6;
  state.counters["rate_of_ljpeg"] = reference / target;
  state.counters["min_rate_of_ljpeg"] = 0.67;
}
BENCHMARK(BM_MoreMakersSequentialHuffman)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace raw_more_makers_bench
