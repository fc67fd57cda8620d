#include "tovira/raw/tiffraw.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "base/format.h"
#include "base/memory.h"
#include "base/parallel.h"
#include "tovira/raw/jxl.h"
#include "tovira/raw/ljpeg.h"

namespace tovira_raw::tiffraw {
namespace {

std::uint32_t first_bits(const ImageLayout& layout) {
  return layout.bits_per_sample.empty() ? 1 : layout.bits_per_sample.front();
}

std::uint64_t chunk_samples(const ImageChunk& c, std::uint32_t t) {
  return sat_mul(sat_mul(c.width, c.height), t);
}

// The bytes of the first chunk inside the file, for the probe.
std::span<const std::uint8_t> first_chunk_bytes(std::span<const std::uint8_t> bytes,
                                                std::uint64_t file_length, const ImageChunk& c) {
  const std::uint64_t end =
      std::min({sat_add(c.offset, c.byte_count), file_length, std::uint64_t(bytes.size())});
  if (c.offset >= end) return {};
  return bytes.subspan(std::size_t(c.offset), std::size_t(end - c.offset));
}

// Samples the image is zero-filled by at a time: a huge page of 16-bit samples.
constexpr std::size_t kFillStep = std::size_t{1} << 20;

// Whether the chunks are the layout's whole grid, so that every sample of the image lies in one
// of them.
bool chunks_cover_image(const ImageLayout& layout, std::span<const ImageChunk> chunks) {
  return layout.chunk_width() > 0 && layout.chunk_height() > 0 &&
         chunks.size() == layout.expected_chunk_count();
}

// The failures of the chunks of one read: the first in list order decides, whatever the threads.
class ChunkFailures {
 public:
  explicit ChunkFailures(std::size_t chunks) : failures_(chunks), first_(chunks) {}

  void fail(std::size_t i, RawError error) {
    failures_[i] = std::move(error);
    std::size_t seen = first_.load(std::memory_order_relaxed);
    while (i < seen && !first_.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
    }
  }

  // Chunks after a known failure are left; every chunk before it runs.
  bool left(std::size_t i) const { return i > first_.load(std::memory_order_relaxed); }

  // The deciding failure, once every task is done.
  std::optional<RawError> first() {
    const std::size_t i = first_.load();
    if (i >= failures_.size()) return std::nullopt;
    return std::move(failures_[i]);
  }

 private:
  std::vector<std::optional<RawError>> failures_;
  std::atomic<std::size_t> first_;
};

// Integer chunks that cover the whole image are decoded straight into an unwritten image: every
// chunk that succeeds writes each sample of its part of it, and on a failure the image is dropped,
// so no sample is read before it is written.
RawResult<Samples> read_covering_chunks(const ChunkContext& cx, std::span<const ImageChunk> chunks,
                                        std::uint64_t total) {
  Samples::U16 v = base::large_uninit_vector<std::uint16_t>(std::size_t(total));
  const ImageSamples image{v.data(), nullptr};
  ChunkFailures failures(chunks.size());
  base::for_each_into_fresh<ChunkScratch>(
      v.data(), v.size() * sizeof(std::uint16_t), chunks.size(),
      [&](std::size_t i, ChunkScratch& scratch) {
        if (failures.left(i)) return false;
        if (auto ok = decode_chunk_into(cx, chunks[i], image, scratch); !ok)
          failures.fail(i, std::move(ok).error());
        return true;
      });
  if (auto failed = failures.first()) return std::unexpected(std::move(*failed));
  return Samples{std::move(v)};
}

}  // namespace

RawResult<void> check_data_offset(std::uint64_t offset) {
  if (offset < kTiffHeaderBytes)
    return std::unexpected(
        RawError::corrupt(base::format("image data at offset {} lies inside the file header", offset)));
  return {};
}

RawResult<void> check_data_offsets(const ImageLayout& layout, std::uint64_t file_length) {
  for (const auto& c : layout.chunks(file_length))
    if (auto outside = check_data_offset(c.offset); !outside) return outside;
  return {};
}

RawResult<std::uint64_t> read_chunks(std::uint64_t file_length, const ImageLayout& layout,
                                     std::uint64_t max_samples) {
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(std::uint64_t(layout.width), std::uint64_t(layout.height), &total) ||
      __builtin_mul_overflow(total, std::uint64_t(layout.samples_per_pixel), &total) ||
      total == 0 || total > std::min(max_samples, kMaxRawSamples))
    return std::unexpected(RawError::limit("image too large"));

  const auto chunks = layout.chunks(file_length);
  if (chunks.empty()) return std::unexpected(RawError::corrupt("no image data chunks"));
  for (const auto& c : chunks) {
    if (auto outside = check_data_offset(c.offset); !outside) return std::unexpected(outside.error());
    const std::uint64_t end = sat_add(c.offset, c.byte_count);
    if (end > file_length)
      return std::unexpected(RawError::corrupt(base::format(
          "image data runs past the end of the file (a chunk ends at byte {}, the file has {}): "
          "file cut short",
          end, file_length)));
  }
  const std::uint64_t expected = layout.expected_chunk_count();
  if (layout.offsets.size() < expected)
    return std::unexpected(RawError::corrupt(
        base::format("{} image data chunks, expected {}", layout.offsets.size(), expected)));

  const std::uint32_t t = samples_per_chunk_pixel(layout);
  std::uint64_t claimed = 0;
  for (const auto& c : chunks) claimed = sat_add(claimed, chunk_samples(c, t));
  if (claimed > std::max<std::uint64_t>(sat_mul(4, total), 4'194'304))
    return std::unexpected(RawError::limit("image data chunks far larger than the image"));

  // Distinct bytes the chunks cover, and their plain sum.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  ranges.reserve(chunks.size());
  std::uint64_t plain = 0;
  for (const auto& c : chunks) {
    if (c.offset >= file_length) continue;
    const std::uint64_t end = std::min(sat_add(c.offset, c.byte_count), file_length);
    ranges.emplace_back(c.offset, end);
    plain = sat_add(plain, end - c.offset);
  }
  std::sort(ranges.begin(), ranges.end());
  std::uint64_t covered = 0, reach = 0;
  for (const auto& [start, end] : ranges) {
    const std::uint64_t from = std::max(start, reach);
    if (end > from) covered += end - from;
    reach = std::max(reach, end);
  }
  if (covered < (std::uint64_t{1} << 53) && covered * 2048 < total)
    return std::unexpected(RawError::corrupt(
        base::format("{} bytes of image data cannot hold {} samples", covered, total)));
  if (layout.compression == 7 && plain < (std::uint64_t{1} << 59) && plain * 32 < total)
    return std::unexpected(RawError::corrupt(
        base::format("{} bytes of lossless JPEG data cannot hold {} samples", plain, total)));

  const std::uint32_t bits = first_bits(layout);
  if (layout.sample_format == 3) {
    if (bits != 16 && bits != 24 && bits != 32)
      return std::unexpected(
          RawError::unsupported(base::format("{}-bit floating-point samples", bits)));
  } else if (bits < 1 || bits > 16) {
    return std::unexpected(RawError::unsupported(base::format("{}-bit integer samples", bits)));
  }
  return total;
}

RawResult<void> check_uncompressed(std::uint64_t file_length, const ImageLayout& layout,
                                   std::span<const ImageChunk> chunks, unpack::Packing packing) {
  if (layout.compression != 1) return {};
  const std::uint32_t t = samples_per_chunk_pixel(layout);
  const std::uint32_t bits = first_bits(layout);
  const bool floating = layout.sample_format == 3;
  for (const auto& c : chunks) {
    if (c.offset >= file_length)
      return std::unexpected(RawError::corrupt("uncompressed chunk is outside the file"));
    const std::uint64_t rows = c.y < layout.height ? std::min(c.height, layout.height - c.y) : 0;
    const std::uint64_t cols = c.x < layout.width ? std::min(c.width, layout.width - c.x) : 0;
    if (rows == 0) continue;
    const std::uint64_t u = unpack::row_bytes(sat_mul(t, c.width), bits, packing, floating);
    const std::uint64_t v = unpack::row_bytes(sat_mul(t, cols), bits, packing, floating);
    const std::uint64_t needed = sat_add(sat_mul(rows - 1, u), v);
    const std::uint64_t available = std::min(sat_add(c.offset, c.byte_count), file_length) - c.offset;
    if (available < needed)
      return std::unexpected(RawError::corrupt(base::format(
          "an uncompressed chunk has {} bytes, expected at least {}", available, needed)));
  }
  return {};
}

RawResult<void> check_declared_depth(std::uint64_t file_length, const ImageLayout& layout) {
  const std::uint32_t bits = first_bits(layout);
  if (layout.compression != 1 || layout.sample_format == 3 || bits < 1 || bits >= 16) return {};
  const std::uint32_t t = samples_per_chunk_pixel(layout);
  const bool tiles = layout.organisation.is_tiles();
  // A strip is taken at its full rows per strip (the last one may be written padded to them).
  const std::uint64_t full_rows =
      tiles ? layout.chunk_height() : std::min<std::uint64_t>(layout.chunk_height(), layout.height);
  for (const auto& c : layout.chunks(file_length)) {
    // A byte count the file leaves out is inferred up to the next chunk and says nothing.
    if (c.index >= layout.byte_counts.size() || layout.byte_counts[c.index] == 0) continue;
    const std::uint64_t samples = sat_mul(t, c.width);
    const std::uint64_t deeper =
        sat_mul(full_rows, unpack::row_bytes(samples, bits + 1, unpack::Packing::MsbFirst, false));
    if (c.byte_count >= deeper)
      return std::unexpected(RawError::corrupt(base::format(
          "BitsPerSample {} contradicted by an uncompressed chunk of {} bytes for {} x {} samples",
          bits, c.byte_count, full_rows, samples)));
  }
  return {};
}

std::vector<std::pair<std::size_t, std::size_t>> group_chunks(std::span<const ImageChunk> chunks,
                                                              std::uint32_t samples_per_chunk_pixel,
                                                              std::uint64_t total_samples) {
  const std::uint64_t target = total_samples > 4'194'307 ? total_samples / 4 : 1'048'576;
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  std::size_t first = 0;
  while (first < chunks.size()) {
    std::size_t end = first + 1;
    std::uint64_t sum = chunk_samples(chunks[first], samples_per_chunk_pixel);
    while (end < chunks.size()) {
      const std::uint64_t next = sat_add(sum, chunk_samples(chunks[end], samples_per_chunk_pixel));
      if (next > target) break;
      sum = next;
      ++end;
    }
    groups.emplace_back(first, end);
    first = end;
  }
  return groups;
}

RawResult<Samples> read_image_data(std::span<const std::uint8_t> bytes, std::uint64_t file_length,
                                   const ImageLayout& layout, bool big_endian,
                                   unpack::Packing packing, const RawDecodeLimits& limits) {
  auto total = read_chunks(file_length, layout, limits.max_samples);
  if (!total) return std::unexpected(std::move(total).error());
  const auto chunks = layout.chunks(file_length);
  if (auto ok = check_uncompressed(file_length, layout, chunks, packing); !ok)
    return std::unexpected(std::move(ok).error());

  const ChunkContext cx = make_context(bytes, file_length, layout, big_endian, packing, limits);
  // The layout's chunks lie on its grid, so no two of them cover the same sample: each is
  // decoded by one task straight into its part of the image, and no decoded chunk waits for a
  // copy. One task per worker takes the chunks one at a time in list order, so a worker held up
  // by the system delays no more than its own chunk. The first failing chunk in list order
  // decides: the chunks after a known failure are left, every chunk before it runs, so the
  // answer does not depend on the threads.
  if (!cx.floating && chunks_cover_image(layout, chunks))
    return read_covering_chunks(cx, chunks, *total);
  // Float samples (whose vector cannot be sized unwritten) and images the chunks leave partly
  // uncovered need zeros first. The calling thread zero-fills the image while the chunks decode,
  // front to back in steps of rows (its first write maps its pages). The chunk list runs
  // down the image, so the fill mostly keeps ahead of the chunks being decoded: a chunk whose
  // rows are filled goes straight in. One whose rows are not is decoded into a buffer of its own
  // and handed over, as many as leave the decoded samples held besides the image within a
  // quarter of it (the bound of a group of chunks); the calling thread places those once the
  // image is filled, and any decoded later are placed by their workers. A worker that can do
  // neither maps pages ahead of the fill until its rows are there.
  const std::size_t tasks = std::min(chunks.size(), base::parallel::concurrency());
  std::uint64_t largest = 0;
  for (const auto& c : chunks) largest = std::max(largest, chunk_samples(c, cx.samples_per_chunk_pixel));
  const std::uint64_t group = *total > 4'194'307 ? *total / 4 : 1'048'576;
  const std::uint64_t in_flight = sat_mul(largest, tasks);
  const std::uint64_t budget = group > in_flight ? group - in_flight : 0;

  Samples out = cx.floating ? Samples{base::large_reserved<Samples::F32>(std::size_t(*total))}
                            : Samples{base::large_reserved<Samples::U16>(std::size_t(*total))};
  ImageSamples image;
  if (auto* u = out.u16()) image.u16 = u->data();
  if (auto* f = out.f32()) image.f32 = f->data();
  // The image rows zero-filled so far; a chunk needs the rows down to its last one in the image.
  // A worker waiting for rows maps the image's pages ahead of the fill meanwhile.
  std::atomic<std::size_t> filled{0};
  base::PagesAhead ahead(cx.floating ? static_cast<const void*>(image.f32) : image.u16,
                   std::size_t(*total) * (cx.floating ? sizeof(float) : sizeof(std::uint16_t)));
  const auto rows_needed = [&](const ImageChunk& c) -> std::size_t {
    return c.y < layout.height ? std::min<std::uint64_t>(std::uint64_t(c.y) + c.height, layout.height)
                               : 0;
  };
  std::mutex handover;
  std::vector<DecodedChunk> held;  // under handover
  std::atomic<std::uint64_t> held_samples{0};
  ChunkFailures failures(chunks.size());
  std::atomic<std::size_t> next{0};
  // Decodes chunk i into a buffer of its own while its rows are not filled yet; false when the
  // held samples would pass the budget.
  const auto decode_aside = [&](std::size_t i) {
    const std::uint64_t p = chunk_samples(chunks[i], cx.samples_per_chunk_pixel);
    std::uint64_t now = held_samples.load(std::memory_order_relaxed);
    do {
      if (sat_add(now, p) > budget) return false;
    } while (!held_samples.compare_exchange_weak(now, now + p, std::memory_order_relaxed));
    auto decoded = decode_chunk(cx, chunks[i]);
    if (!decoded) {
      held_samples.fetch_sub(p, std::memory_order_relaxed);
      failures.fail(i, std::move(decoded).error());
      return true;
    }
    {
      const std::lock_guard lock(handover);
      if (filled.load(std::memory_order_acquire) < rows_needed(chunks[i])) {
        held.push_back(std::move(*decoded));
        return true;
      }
    }
    place_decoded_chunk(cx, *decoded, image);
    held_samples.fetch_sub(p, std::memory_order_relaxed);
    return true;
  };
  const auto work = [&] {
    ChunkScratch scratch;
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= chunks.size() || failures.left(i)) return;
      const std::size_t needed = rows_needed(chunks[i]);
      if (filled.load(std::memory_order_acquire) < needed && decode_aside(i)) continue;
      while (filled.load(std::memory_order_acquire) < needed)
        if (!ahead.map_one()) std::this_thread::yield();
      if (auto ok = decode_chunk_into(cx, chunks[i], image, scratch); !ok)
        failures.fail(i, std::move(ok).error());
    }
  };
  {
    base::parallel::Scope scope;
    for (std::size_t t = 1; t < tasks; ++t) scope.spawn(work);
    // Nothing here may wait on the pool before the image is filled: this thread could be handed
    // one of the workers above, which waits for the rows it needs.
    const std::size_t row = std::size_t(layout.width) * layout.samples_per_pixel;
    const std::size_t step = std::max<std::size_t>(1, kFillStep / row);
    std::visit(
        [&](auto& v) {
          base::zero_fill_reserved(v, std::size_t(layout.height) * row, step * row, ahead,
                                   [&](std::size_t k) { filled.store(k / row, std::memory_order_release); });
        },
        out.data);
    std::vector<DecodedChunk> taken;
    {
      const std::lock_guard lock(handover);
      taken = std::move(held);
    }
    for (const DecodedChunk& d : taken) place_decoded_chunk(cx, d, image);
    work();
    scope.wait();
  }
  if (auto failed = failures.first()) return std::unexpected(std::move(*failed));
  return out;
}

RawResult<Samples> read_or_probe(bool probe, std::span<const std::uint8_t> bytes,
                                 std::uint64_t file_length, const ImageLayout& layout,
                                 bool big_endian, unpack::Packing packing,
                                 const RawDecodeLimits& limits) {
  if (!probe) return read_image_data(bytes, file_length, layout, big_endian, packing, limits);
  auto total = read_chunks(file_length, layout, limits.max_samples);
  if (!total) return std::unexpected(std::move(total).error());
  const auto chunks = layout.chunks(file_length);
  if (auto ok = check_uncompressed(file_length, layout, chunks, packing); !ok)
    return std::unexpected(std::move(ok).error());
  const ImageChunk& first = chunks.front();
  if (first.offset < file_length && layout.compression == 52546) {
    const jxl::TileGeometry geometry{
        first.width,
        first.height,
        first.x < layout.width ? std::min(first.width, layout.width - first.x) : 0,
        first.y < layout.height ? std::min(first.height, layout.height - first.y) : 0,
        samples_per_chunk_pixel(layout),
        first_bits(layout),
        layout.sample_format == 3};
    auto ok = jxl::probe_tile(first_chunk_bytes(bytes, file_length, first), geometry);
    if (!ok) return std::unexpected(std::move(ok).error());
  } else if (first.offset < file_length && layout.compression == 7) {
    auto info = ljpeg::frame_info(first_chunk_bytes(bytes, file_length, first));
    if (!info) return std::unexpected(std::move(info).error());
  }
  return Samples::zeros(layout.sample_format == 3, 0);
}

bool is_tightly_packed(const ImageLayout& layout, std::uint64_t file_length) {
  const std::uint32_t bits = first_bits(layout);
  if (bits < 1 || bits > 16 || layout.samples_per_pixel != 1 || layout.planar_config != 1 ||
      layout.byte_counts.size() != layout.offsets.size())
    return false;
  const auto chunks = layout.chunks(file_length);
  if (chunks.empty()) return false;
  for (const auto& c : chunks) {
    const std::uint64_t row = (std::uint64_t(c.width) * bits + 7) / 8;
    if (c.byte_count != sat_mul(row, c.height)) return false;
  }
  return true;
}

}  // namespace tovira_raw::tiffraw
