/*
 * Decodes one TIFF page into an image by splitting it into horizontal bands of strips or tiles
 * that run in parallel. decode plans the work from the parsed layout, checks it against what
 * libtiff reports and records it in a Job that the workers only read. Each worker opens its own
 * libtiff handle, and decode_job fills one band of the output and of the extra-sample buffer.
 * Errors stop the remaining bands, whereas chunks lying past the end of the file stay zero and are
 * counted. Colour conversion over the whole image, plane splitting and metadata follow once all
 * bands are finished.
 */
#include "tovira/image-codecs/codecs/tiff/decode.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include <fmt/format.h>
#include <tiffio.h>

#include "base/parallel.h"
#include "tovira/image-codecs/codecs/tiff/bands.h"
#include "tovira/image-codecs/codecs/tiff/layout.h"
#include "tovira/image-codecs/codecs/tiff/metadata.h"
#include "base/saturate.h"

namespace tovira_image_codecs::tiff {
namespace {

constexpr CodecFormat kTiff = CodecFormat::Tiff;

using base::sat_mul;
using base::sat_add;

// ---- libtiff, one handle per pool piece, reading the file through the overlays

struct Source {
  Bytes data;
  // Not owned: the vector must outlive every handle that reads through this Source.
  const std::vector<Overlay>* overlays;
  std::uint64_t pos = 0;
  // Holds the first message only, since later ones tend to be consequences of it.
  std::string error;
  bool limit = false;
};

// Copies file bytes and then lays the overlays over the copy, so libtiff sees patched data while
// the input stays unchanged. A position at or past the end reads as 0 bytes.
extern "C" tmsize_t tiff_cb_read(thandle_t h, void* buf, tmsize_t size) {
  auto* s = static_cast<Source*>(h);
  if (size <= 0 || s->pos >= s->data.size()) return 0;
  const std::uint64_t n = std::min<std::uint64_t>(std::uint64_t(size), s->data.size() - s->pos);
  std::memcpy(buf, s->data.data() + s->pos, n);
  for (const Overlay& o : *s->overlays) {
    // The overlap of the overlay with this read, in file positions. An overlay of 4 bytes at 100
    // and a read of 50 bytes at 60 give a = 100 and e = 104, copied to buf + 40. If overlays
    // overlap, the later one wins.
    const std::uint64_t a = std::max(o.pos, s->pos), e = std::min(o.pos + o.bytes.size(), s->pos + n);
    if (a < e)
      std::memcpy(static_cast<std::uint8_t*>(buf) + (a - s->pos), o.bytes.data() + (a - o.pos), e - a);
  }
  s->pos += n;
  return tmsize_t(n);
}
extern "C" tmsize_t tiff_cb_write(thandle_t, void*, tmsize_t) { return 0; }
extern "C" toff_t tiff_cb_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<Source*>(h);
  std::uint64_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->data.size() : 0;
  // off is unsigned, so a backward seek arrives as a huge number and the wrapping addition still
  // lands correctly. A position past the end is accepted, and the next read then returns 0.
  s->pos = base + off;
  return s->pos;
}
// Nothing to release here: the Source belongs to the Handle.
extern "C" int tiff_cb_close(thandle_t) { return 0; }
extern "C" toff_t tiff_cb_size(thandle_t h) { return static_cast<Source*>(h)->data.size(); }
// Reporting no mapping makes libtiff go through tiff_cb_read; a direct mapping of the file would
// bypass the overlays.
extern "C" int tiff_cb_map(thandle_t, void**, toff_t*) { return 0; }
extern "C" void tiff_cb_unmap(thandle_t, void*, toff_t) {}

// Returning 1 tells libtiff that the message is handled, so it is not passed on to the global
// handler that prints.
extern "C" int tiff_cb_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* s = static_cast<Source*>(user);
  char text[512];
  std::vsnprintf(text, sizeof text, fmt, ap);
  // The allocation cap set in open_decoder is recognisable only by libtiff's message text, so this
  // match must follow that wording for the failure to be reported as a limit.
  if (std::strstr(text, "limit defined in open options") != nullptr) s->limit = true;
  if (s->error.empty()) s->error = module && *module ? fmt::format("{}: {}", module, text) : text;
  return 1;
}
// Warnings are swallowed; they affect neither the result nor the stored error.
extern "C" int tiff_cb_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Owns the libtiff handle along with the Source it reads from. libtiff keeps a pointer to source,
// so a Handle lives on the heap and must not be moved. The destructor body closes the file while
// source still exists.
struct Handle {
  Source source;
  TIFF* tif = nullptr;
  ~Handle() {
    if (tif) TIFFClose(tif);
  }
};

CodecError map_decoder_error(const Source& s, const char* fallback) {
  // The limit flag takes precedence over any message, so that a refused allocation is not blamed
  // on the file.
  if (s.limit) return CodecError::limit("TIFF decoder limit");
  return CodecError::malformed(kTiff, s.error.empty() ? fallback : s.error);
}

// Opens the file for one user and confirms that libtiff's view agrees with the planned layout.
// Every failure path releases the handle through its destructor.
CodecResult<std::unique_ptr<Handle>> open_decoder(Bytes file, const std::vector<Overlay>& overlays,
                                                  const DecodeLimits& limits,
                                                  const TiffLayout& L) {
  auto h = std::make_unique<Handle>();
  h->source.data = file;
  h->source.overlays = &overlays;
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (opts == nullptr) return fail(CodecError::limit("TIFF decoder limit"));
  // libtiff takes a signed size, so the limit is capped at INT64_MAX before the cast to keep it
  // from turning negative.
  TIFFOpenOptionsSetMaxSingleMemAlloc(
      opts, tmsize_t(std::min<std::uint64_t>(limits.max_alloc, std::uint64_t(INT64_MAX))));
  TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_cb_error, &h->source);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_cb_warning, &h->source);
  // "c": the strips are read as the file stores them. The layout was planned from the file's own
  // strip table, which libtiff's chopping of a large uncompressed strip would no longer match.
  h->tif = TIFFClientOpenExt("tiff", "rmc", &h->source, tiff_cb_read, tiff_cb_write, tiff_cb_seek, tiff_cb_close,
                             tiff_cb_size, tiff_cb_map, tiff_cb_unmap, opts);
  // The options are needed only during the open call and are freed before its result is checked,
  // so no path leaks them.
  TIFFOpenOptionsFree(opts);
  if (h->tif == nullptr) return fail(map_decoder_error(h->source, "cannot open the TIFF directory"));
  if (!TIFFIsCODECConfigured(std::uint16_t(L.compression)))
    return fail(CodecError::unsupported(kTiff, fmt::format("compression {} is not supported", L.compression)));
  // Makes libjpeg deliver RGB directly. decode relies on this when it skips its own YCbCr
  // conversion for compression 7.
  if (L.photometric == 6 && L.compression == 7)
    TIFFSetField(h->tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  std::uint32_t w = 0, hh = 0;
  TIFFGetField(h->tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(h->tif, TIFFTAG_IMAGELENGTH, &hh);
  // Chunk indices and buffer sizes come from the layout, so a different size, or strips in place
  // of tiles, must be refused before anything is decoded.
  if (w != L.width || hh != L.height || (TIFFIsTiled(h->tif) != 0) != (L.offsets_tag == 324))
    return fail(CodecError::malformed(kTiff, "inconsistent image directory"));
  return h;
}

// ---- the pixel path

struct Job {
  // Points at the layout owned by decode, which stays alive until all workers are done.
  const TiffLayout* L;
  std::vector<std::uint64_t> extra;  // retained sample indices
  std::vector<std::uint8_t> past_end;  // per chunk: its data runs past the end of the file
  // Sizes here are in pixels, samples or chunks, whereas the next group is mostly bytes. A chunk
  // is one strip or one tile.
  std::uint64_t width, decoded_samples, planes, chunk_width, chunks_across, chunks_per_plane;
  std::uint64_t pixel_bytes, row_bytes, rows_per_job, max_chunk_bytes, sample_bytes;
  bool invert, unassociate;
};

// Tells a partly truncated image from one with no data at all: decode turns the first into a
// warning and the second into an error.
struct Counts {
  std::uint64_t decoded = 0, cut_short = 0;
};

struct ChunkInfo {
  std::uint64_t decoded_bytes = 0, row_length = 0;
};

// Asks libtiff for the decoded size of chunk t and the length of one of its rows. Tiles all have
// the full size, while the last strip may be shorter.
ChunkInfo chunk_info(TIFF* tif, const TiffLayout& L, std::uint64_t t, std::uint64_t per_plane) {
  ChunkInfo c;
  if (L.tiled) {
    c.decoded_bytes = std::uint64_t(TIFFTileSize64(tif));
    c.row_length = std::uint64_t(TIFFTileRowSize64(tif));
  } else {
    // Separate planes repeat the strip sequence, so the modulo finds the strip within its plane.
    // With height 100 and 32 rows per strip, strip 3 starts at row 96 and has 4 rows.
    const std::uint64_t s = t % per_plane;
    const std::uint64_t row0 = s * L.plan.chunk_height;
    const std::uint64_t rows = row0 < L.height ? std::min<std::uint64_t>(L.plan.chunk_height, L.height - row0) : 0;
    c.decoded_bytes = std::uint64_t(TIFFVStripSize64(tif, std::uint32_t(rows)));
    c.row_length = std::uint64_t(TIFFScanlineSize64(tif));
  }
  return c;
}

bool read_chunk(TIFF* tif, const TiffLayout& L, std::uint64_t t, std::uint8_t* dst, std::uint64_t n) {
  const tmsize_t got = L.tiled ? TIFFReadEncodedTile(tif, std::uint32_t(t), dst, tmsize_t(n))
                               : TIFFReadEncodedStrip(tif, std::uint32_t(t), dst, tmsize_t(n));
  // libtiff reports failure as -1.
  return got >= 0;
}

// The state of one parallel piece. A libtiff handle has a current position and must not be shared
// between threads; scratch is kept from chunk to chunk to avoid repeated allocation.
struct Worker {
  std::unique_ptr<Handle> handle;
  std::vector<std::uint8_t> scratch;
};

// Decodes chunk t into the scratch buffer; false with an error, or true with `ok` false when the
// chunk's data runs past the end of the file (it is then cut short, not an error).
CodecStatus load_chunk(const Job& job, Worker& w, std::uint64_t t, const ChunkInfo& info,
                       bool& ok) {
  ok = false;
  // Must come before the resize, because the size derives from tags in the file.
  if (info.decoded_bytes > job.max_chunk_bytes)
    return fail(CodecError::limit(fmt::format("a {} byte strip or tile", info.decoded_bytes)));
  // The buffer only grows, so it may be longer than the current chunk; callers go by
  // decoded_bytes, not by its size.
  if (w.scratch.size() < info.decoded_bytes) {
    try {
      w.scratch.resize(std::size_t(info.decoded_bytes));
    } catch (const std::bad_alloc&) {
      return fail(CodecError::limit(
          fmt::format("cannot allocate {} bytes for a strip or tile", info.decoded_bytes)));
    }
  }
  // Such a chunk is not handed to libtiff, which would report the short read as an error.
  if (job.past_end[t]) return {};
  if (!read_chunk(w.handle->tif, *job.L, t, w.scratch.data(), info.decoded_bytes))
    return fail(map_decoder_error(w.handle->source, "cannot decode a strip or tile"));
  ok = true;
  return {};
}

// Fills band r, one row of chunks across the image. out and extra are exactly this band's slices,
// so calls for different bands never touch the same bytes.
CodecResult<Counts> decode_job(const Job& job, Worker& w, std::uint64_t r,
                               std::span<std::uint8_t> out, std::span<std::uint8_t> extra) {
  const TiffLayout& L = *job.L;
  Counts counts;
  const std::uint64_t rows = out.size() / (job.row_bytes == 0 ? 1 : job.row_bytes);
  const std::uint64_t ch = channels(L.layout);
  // For these classes a decoded sample already has the output form and can be copied. The others
  // are scaled or narrowed by unpack_samples.
  const bool direct_class = L.sample_class == SampleClass::U8 || L.sample_class == SampleClass::U16 ||
                            L.sample_class == SampleClass::F16 || L.sample_class == SampleClass::F32;
  const std::uint64_t retained = job.extra.size();
  for (std::uint64_t p = 0; p < job.planes; ++p) {
    // The output has alpha last, but the file may store it behind other extra samples. With four
    // output channels and alpha_sample 4, output plane 3 reads file plane 4.
    const std::uint64_t source_plane = has_alpha(L.layout) && p + 1 == ch ? L.alpha_sample : p;
    std::uint64_t base = 0;
    // Chunks are numbered plane by plane, then row by row. With 12 chunks per plane and 3 across,
    // band 2 of plane 1 starts at 12 + 6 = 18. libtiff takes 32-bit indices, so a larger number
    // must fail and not be cut down.
    if (__builtin_mul_overflow(source_plane, job.chunks_per_plane, &base) ||
        __builtin_add_overflow(base, r * job.chunks_across, &base) || base > 0xFFFFFFFFu)
      return fail(CodecError::malformed(kTiff, "chunk index out of range"));
    for (std::uint64_t c = 0; c < job.chunks_across; ++c) {
      const std::uint64_t x = c * job.chunk_width;
      const std::uint64_t t = base + c;
      if (t > 0xFFFFFFFFu || t >= job.past_end.size())
        return fail(CodecError::malformed(kTiff, "chunk index out of range"));
      // The last tile of a row may reach past the image: for width 100 and tiles of 64, the second
      // one supplies 36 columns.
      const std::uint64_t cols = x < job.width ? std::min(job.chunk_width, job.width - x) : 0;
      const ChunkInfo info = chunk_info(w.handle->tif, L, t, job.chunks_per_plane);
      // The row length is a divisor below, and zero is also what libtiff returns when it cannot
      // compute the size.
      if (info.row_length == 0) return fail(CodecError::malformed(kTiff, "empty chunk row"));
      // When a chunk spans the full width and its bytes equal the band exactly, it is decoded
      // straight into the output, without the scratch copy. Any padding, conversion, reordering or
      // unused sample rules this out.
      if (!L.planar && !L.colour_map && direct_class && job.chunks_across == 1 &&
          job.decoded_samples == ch && info.decoded_bytes == out.size() &&
          info.row_length == job.row_bytes) {
        if (job.past_end[t]) {
          std::fill(out.begin(), out.end(), 0);
          ++counts.cut_short;
        } else if (!read_chunk(w.handle->tif, L, t, out.data(), out.size())) {
          return fail(map_decoder_error(w.handle->source, "cannot decode a strip or tile"));
        } else {
          ++counts.decoded;
        }
        continue;
      }
      bool ok = false;
      if (auto st = load_chunk(job, w, t, info, ok); !st) return fail(std::move(st.error()));
      // The area of a missing chunk keeps the zeros the output buffer was created with.
      if (!ok) {
        ++counts.cut_short;
        continue;
      }
      ++counts.decoded;
      // Tiles at the bottom edge carry padding rows, which are not copied.
      const std::uint64_t n_rows = std::min(info.decoded_bytes / info.row_length, rows);
      for (std::uint64_t i = 0; i < n_rows; ++i) {
        const std::span<const std::uint8_t> row(w.scratch.data() + i * info.row_length,
                                                std::size_t(info.row_length));
        std::span<std::uint8_t> dst = out.subspan(std::size_t(i * job.row_bytes + x * job.pixel_bytes));
        // Ends the destination at the end of this row, so that the padding columns of a tile
        // cannot spill into the next row.
        dst = dst.first(std::min<std::size_t>(dst.size(), std::size_t(job.row_bytes - x * job.pixel_bytes)));
        // The palette case must come first: its single stored sample expands to three, so none of
        // the copying cases fit.
        if (L.colour_map) {
          bands::palette_lookup(L.sample_class, std::uint32_t(L.bits_per_sample), row, *L.colour_map,
                                dst, L.sample_type, cols);
        } else if (L.planar) {
          bands::unpack_samples(L.sample_class, std::uint32_t(L.bits_per_sample), row, 1, 0, dst,
                                L.sample_type, ch, p, cols);
        } else if (direct_class && job.decoded_samples == ch) {
          const std::uint64_t n = cols * job.pixel_bytes;
          if (row.size() >= n) std::memcpy(dst.data(), row.data(), std::size_t(std::min<std::uint64_t>(n, dst.size())));
        } else {
          // The general interleaved case makes one pass per output channel, stepping over all
          // stored samples of a pixel and taking alpha from where the file keeps it.
          for (std::uint64_t k = 0; k < ch; ++k) {
            const std::uint64_t offset = has_alpha(L.layout) && k + 1 == ch ? L.alpha_sample : k;
            bands::unpack_samples(L.sample_class, std::uint32_t(L.bits_per_sample), row,
                                  job.decoded_samples, offset, dst, L.sample_type, ch, k, cols);
          }
        }
        // With interleaved storage the extra samples are in the chunk just decoded, so they are
        // picked up here without decoding it twice.
        if (!L.planar && p == 0 && !extra.empty()) {
          const std::uint64_t extra_row = job.width * retained * job.sample_bytes;
          std::span<std::uint8_t> edst =
              extra.subspan(std::size_t(i * extra_row + x * retained * job.sample_bytes));
          for (std::uint64_t k = 0; k < retained; ++k)
            bands::unpack_samples(L.sample_class, std::uint32_t(L.bits_per_sample), row,
                                  job.decoded_samples, job.extra[k], edst, L.sample_type, retained,
                                  k, cols);
        }
      }
    }
  }
  // In planar files each extra sample has a plane of its own, so its chunks are loaded separately.
  // job.extra[k] serves as the plane number, and the result is interleaved just as in the other
  // case.
  if (L.planar && !extra.empty()) {
    const std::uint64_t extra_row = job.width * retained * job.sample_bytes;
    for (std::uint64_t k = 0; k < retained; ++k) {
      for (std::uint64_t c = 0; c < job.chunks_across; ++c) {
        const std::uint64_t x = c * job.chunk_width;
        const std::uint64_t cols = x < job.width ? std::min(job.chunk_width, job.width - x) : 0;
        std::uint64_t t = 0;
        if (__builtin_mul_overflow(job.extra[k], job.chunks_per_plane, &t) ||
            __builtin_add_overflow(t, r * job.chunks_across + c, &t) || t > 0xFFFFFFFFu ||
            t >= job.past_end.size())
          return fail(CodecError::malformed(kTiff, "chunk index out of range"));
        const ChunkInfo info = chunk_info(w.handle->tif, L, t, job.chunks_per_plane);
        if (info.row_length == 0) return fail(CodecError::malformed(kTiff, "empty chunk row"));
        bool ok = false;
        if (auto st = load_chunk(job, w, t, info, ok); !st) return fail(std::move(st.error()));
        if (!ok) {
          ++counts.cut_short;
          continue;
        }
        const std::uint64_t n_rows = std::min(info.decoded_bytes / info.row_length, rows);
        for (std::uint64_t i = 0; i < n_rows; ++i) {
          const std::span<const std::uint8_t> row(w.scratch.data() + i * info.row_length,
                                                  std::size_t(info.row_length));
          std::span<std::uint8_t> edst =
              extra.subspan(std::size_t(i * extra_row + x * retained * job.sample_bytes));
          bands::unpack_samples(L.sample_class, std::uint32_t(L.bits_per_sample), row, 1, 0, edst,
                                L.sample_type, retained, k, cols);
        }
      }
    }
  }
  // Runs only after all planes are in place, since removing premultiplied alpha needs the colour
  // and the alpha of a pixel together.
  bands::post_process(out, L.layout, L.sample_type, job.invert, job.unassociate);
  return counts;
}

// Turns an allocation failure into a limit error. The zero fill matters too, because chunks that
// are cut short never write their area.
CodecResult<std::vector<std::uint8_t>> zeroed_buffer(std::uint64_t length) {
  std::vector<std::uint8_t> out;
  try {
    out.resize(std::size_t(length));
  } catch (const std::bad_alloc&) {
    return fail(CodecError::limit(fmt::format("cannot allocate {} bytes for the image", length)));
  }
  return out;
}

// Divides the buffers into bands and runs decode_job on each. piece must be non-zero, which
// requires a non-empty image.
CodecResult<Counts> decode_chunk_rows(const Job& job, Bytes file, const std::vector<Overlay>& overlays,
                                      const DecodeLimits& limits, std::span<std::uint8_t> out,
                                      std::span<std::uint8_t> extra, std::uint64_t extra_piece) {
  const std::uint64_t piece = job.row_bytes * job.rows_per_job;
  // Rounds up so that a short last band is included: 100 rows in bands of 32 make 4 jobs, the last
  // with 4 rows.
  std::uint64_t jobs = (out.size() + piece - 1) / piece;
  if (!extra.empty()) jobs = std::min<std::uint64_t>(jobs, (extra.size() + extra_piece - 1) / extra_piece);
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::optional<CodecError> first;
  std::atomic<std::uint64_t> decoded{0}, cut{0};
  // One handle serves a whole range of bands, so the directory is not parsed again for each of
  // them. The lambda captures locals by reference and so depends on for_range returning only after
  // all ranges are finished.
  base::parallel::for_range(std::size_t(jobs), [&](std::size_t begin, std::size_t end) {
    if (failed.load()) return;
    auto set_error = [&](CodecError e) {
      std::lock_guard lock(mutex);
      // Several workers can fail at once; the lock lets exactly one error be stored. Setting
      // failed makes the others stop before their next band.
      if (!first) first = std::move(e);
      failed = true;
    };
    Worker w;
    auto h = open_decoder(file, overlays, limits, *job.L);
    if (!h) {
      set_error(CodecError::malformed(kTiff, h.error().text()));
      return;
    }
    w.handle = std::move(*h);
    for (std::size_t j = begin; j < end && !failed.load(); ++j) {
      const std::uint64_t from = j * piece;
      // The last slice is cut to what remains of the buffer, and decode_job derives its row count
      // from that length.
      auto slice = out.subspan(std::size_t(from), std::size_t(std::min<std::uint64_t>(piece, out.size() - from)));
      std::span<std::uint8_t> eslice;
      if (!extra.empty()) {
        const std::uint64_t ef = j * extra_piece;
        eslice = extra.subspan(std::size_t(ef), std::size_t(std::min<std::uint64_t>(extra_piece, extra.size() - ef)));
      }
      auto c = decode_job(job, w, j, slice, eslice);
      if (!c) {
        set_error(std::move(c.error()));
        return;
      }
      decoded += c->decoded;
      cut += c->cut_short;
    }
  });
  if (first) return fail(std::move(*first));
  return Counts{decoded.load(), cut.load()};
}

// Refuses a file whose data could not plausibly expand to the claimed size, before the output is
// allocated. Saturating arithmetic turns an overflowing size into the maximum instead of a small
// number.
CodecStatus check_expansion(const TiffSource& s, const Fields& fields, const TiffLayout& L) {
  const std::uint64_t bits = sat_mul(sat_mul(sat_mul(L.width, L.height), L.samples_per_pixel),
                                     L.bits_per_sample);
  const std::uint64_t needed = bits / 8 + (bits % 8 != 0 ? 1 : 0);
  // An upper bound on output bytes per stored byte, chosen by compression. For compression 4 it
  // follows the chunk width, kept within 4096..65535.
  std::uint64_t ratio = 4096;
  if (L.compression == 32773) ratio = 130;
  else if (L.compression == 4) ratio = std::clamp<std::uint64_t>(L.plan.chunk_width, 4096, 65535);
  else if (L.compression == 1) ratio = 4;
  const TiffField* off = find(fields, L.offsets_tag);
  const TiffField* cnt = find(fields, L.byte_counts_tag);
  std::uint64_t held = 0;
  const std::uint64_t len = s.len();
  for (std::uint64_t i = 0; off && cnt && i < L.plan.chunk_count && held < len; ++i) {
    auto o = s.unsigned_at(*off, i), b = s.unsigned_at(*cnt, i);
    // Counts only the part of each chunk that lies inside the file; entries that cannot be read
    // add nothing. Adding up overlapping chunks could exceed the file, so the sum is capped at its
    // length below.
    if (o && b) held = sat_add(held, *o < len ? std::min(*b, len - *o) : 0);
  }
  held = std::min(held, len);
  // The extra 1048576 bytes let small images through whatever they hold. An uncompressed
  // 10000x10000 grey image of 8 bits needs 100000000 bytes, so with 1000 bytes held the bound is
  // 4000 + 1048576 and it is refused.
  if (needed > sat_add(sat_mul(held, ratio), 1048576))
    return fail(CodecError::malformed(
        kTiff, fmt::format("the strips or tiles in this file hold {} bytes, too few for a {}x{} image",
                           held, L.width, L.height)));
  return {};
}

}  // namespace

// The order matters: header checks and the expansion test come before the large allocations, and
// the colour steps come after every band has been written.
CodecResult<CodecImage> decode(Bytes file, const DecodeLimits& limits) {
  auto page = open_page(file);
  if (!page) return fail(std::move(page.error()));
  const TiffSource& s = page->source;
  // Filled by read_layout and referenced by each Source, so it must stay alive and unchanged while
  // handles are open.
  std::vector<Overlay> overlays;
  auto layout = read_layout(*page, overlays);
  if (!layout) return fail(std::move(layout.error()));
  TiffLayout& L = *layout;
  if (const TiffField* pred = find(page->fields, 317)) {
    // An unreadable value counts as 1, which means no predictor.
    const std::uint64_t v = s.unsigned_at(*pred, 0).value_or(1);
    if (v != 1 && v != 2 && v != 3)
      return fail(CodecError::unsupported(kTiff, fmt::format("predictor {} is not supported", v)));
  }

  // A first handle proves that libtiff can open the page and supplies its chunk count; the workers
  // open their own later.
  auto first = open_decoder(file, overlays, limits, L);
  if (!first) return fail(std::move(first.error()));
  if (auto ok = decide_colour(L, derive_colour_type(L, L.patched_photometric), limits); !ok)
    return fail(std::move(ok.error()));
  // Both fields are dereferenced without a test when past_end is filled, so their absence must end
  // the decode here.
  if (!find(page->fields, L.offsets_tag))
    return fail(CodecError::malformed(kTiff, "missing strip or tile offsets"));
  if (!find(page->fields, L.byte_counts_tag))
    return fail(CodecError::malformed(kTiff, "missing strip or tile byte counts"));
  if (auto ok = check_expansion(s, page->fields, L); !ok) return fail(std::move(ok.error()));
  TIFF* tif = (*first)->tif;
  // Rounds up to count partial chunks at the right and bottom edges: 100x100 pixels in 64x64 tiles
  // need 2 across and 2 down.
  const std::uint64_t across = (L.width + L.plan.chunk_width - 1) / L.plan.chunk_width;
  const std::uint64_t down = (L.height + L.plan.chunk_height - 1) / L.plan.chunk_height;
  const std::uint64_t per_plane = across * down;
  const std::uint64_t decoder_count = L.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  // Planar files repeat the grid for every stored sample, including the unused ones: 4 tiles per
  // plane with 3 samples make 12. A mismatch would send decode_job to the wrong chunks.
  if (decoder_count != (L.planar ? L.samples_per_pixel : 1) * per_plane)
    return fail(CodecError::malformed(kTiff, "strip or tile count does not match the image size"));
  first->reset();

  Job job;
  job.L = &L;
  job.width = L.width;
  job.decoded_samples = L.decoded_samples;
  const std::uint64_t ch = channels(L.layout);
  // Counts output channels, not stored samples; planes holding extra samples are handled
  // separately in decode_job.
  job.planes = L.planar ? ch : 1;
  job.chunk_width = L.plan.chunk_width;
  job.chunks_across = across;
  job.chunks_per_plane = per_plane;
  job.sample_bytes = bytes(L.sample_type);
  job.pixel_bytes = ch * job.sample_bytes;
  job.row_bytes = std::uint64_t(L.width) * job.pixel_bytes;
  // A file may declare more rows per strip than the image has, so the band height is capped at the
  // image height.
  job.rows_per_job = std::min<std::uint64_t>(L.plan.chunk_height, L.height);
  std::uint64_t chunk_product = 0;
  if (__builtin_mul_overflow(job.rows_per_job, std::min<std::uint64_t>(L.plan.chunk_width, L.width), &chunk_product) ||
      __builtin_mul_overflow(chunk_product, L.decoded_samples, &chunk_product) ||
      __builtin_mul_overflow(chunk_product, class_bytes(L.sample_class), &chunk_product))
    return fail(CodecError::limit("tile size"));
  // Allows twice the expected chunk size and at least 67108864 bytes, since tiles include padding
  // that the product leaves out, but never more than max_alloc. A 256x256 RGB tile of 8 bits gives
  // 393216 and is raised to the minimum.
  job.max_chunk_bytes = std::min(std::max(sat_mul(chunk_product, 2), std::uint64_t{67108864}), limits.max_alloc);
  // Photometric 0 means that zero is white. With a colour map the samples are indices, so
  // inverting them would be wrong.
  job.invert = L.photometric == 0 && !L.colour_map;
  // An ExtraSamples value of 1 marks premultiplied alpha. Only then are the colours divided, and
  // only if the layout keeps that alpha.
  job.unassociate = has_alpha(L.layout) && L.has_alpha && L.alpha_extra < L.extra_samples.size() &&
                    L.extra_samples[L.alpha_extra] == 1;

  // Extra samples: everything that is neither colour nor the alpha kept in the layout.
  std::vector<bool> used(L.samples_per_pixel, false);
  for (std::uint64_t i = 0; i < std::min(L.colour_samples, L.samples_per_pixel); ++i) used[i] = true;
  if (has_alpha(L.layout)) {
    // Without a declared alpha, the layout's alpha is the sample right after the colour ones.
    const std::uint64_t a = L.has_alpha ? L.colour_samples + L.alpha_extra : L.colour_samples;
    if (a < L.samples_per_pixel) used[a] = true;
  }
  std::vector<std::uint64_t> unused;
  for (std::uint64_t i = 0; i < L.samples_per_pixel; ++i)
    if (!used[i]) unused.push_back(i);
  // At most 16 extra samples are kept; of 20, the last 4 are counted as surplus for a warning.
  const std::uint64_t surplus = unused.size() > 16 ? unused.size() - 16 : 0;
  if (unused.size() > 16) unused.resize(16);
  std::uint64_t dropped = 0;
  if (!unused.empty() &&
      !limits.check_allocation(L.width, L.height, job.sample_bytes * (2 * unused.size() + ch))) {
    dropped = unused.size();
    unused.clear();
  }
  job.extra = unused;
  if (L.photometric == 6) L.ycbcr = read_ycbcr_params(s, page->fields, L.compression, L.sample_type);

  job.past_end.assign(std::size_t(L.plan.chunk_count), 0);
  {
    const TiffField* off = find(page->fields, L.offsets_tag);
    const TiffField* cnt = find(page->fields, L.byte_counts_tag);
    for (std::uint64_t i = 0; i < L.plan.chunk_count; ++i) {
      auto o = s.unsigned_at(*off, i), b = s.unsigned_at(*cnt, i);
      std::uint64_t e = 0;
      // An unreadable entry and an overflowing sum count as past the end as well. A chunk ending
      // exactly at the file length is still complete.
      job.past_end[i] = !o || !b || __builtin_add_overflow(*o, *b, &e) || e > s.len();
    }
  }

  std::uint64_t out_len = 0, extra_len = 0, band = 0;
  // These products size the buffers and the band slices, so an overflow must fail here; a wrapped
  // value would allocate too little.
  if (__builtin_mul_overflow(std::uint64_t(L.height), job.row_bytes, &out_len))
    return fail(CodecError::limit("image size"));
  if (__builtin_mul_overflow(std::uint64_t(L.height) * L.width, job.extra.size() * job.sample_bytes, &extra_len))
    return fail(CodecError::limit("extra samples"));
  if (__builtin_mul_overflow(job.row_bytes, job.rows_per_job, &band))
    return fail(CodecError::limit("band size"));
  auto out = zeroed_buffer(out_len);
  if (!out) return fail(std::move(out.error()));
  std::vector<std::uint8_t> extra;
  if (!job.extra.empty()) {
    auto e = zeroed_buffer(extra_len);
    if (!e) return fail(std::move(e.error()));
    extra = std::move(*e);
  }
  // Cannot overflow, because rows_per_job is at most the height and extra_len has already been
  // checked. It is zero without extras, and decode_chunk_rows then does not divide by it.
  const std::uint64_t extra_piece = job.width * job.extra.size() * job.sample_bytes * job.rows_per_job;
  auto counts = decode_chunk_rows(job, file, overlays, limits, *out, extra, extra_piece);
  if (!counts) return fail(std::move(counts.error()));
  // An image with no decoded chunk is an error; if at least one was decoded, the missing ones lead
  // only to the Truncated warning below.
  if (counts->decoded == 0 && counts->cut_short > 0)
    return fail(CodecError::malformed(kTiff, "the image data is missing (cut off or past the end of the file)"));
  // libjpeg already turned JPEG-compressed YCbCr into RGB (JPEGCOLORMODE_RGB).
  if (L.photometric == 6 && L.compression != 7)
    ycbcr::ycbcr_to_rgb(L.ycbcr, *out, std::uint32_t(ch), L.sample_type);
  // Photometric 8 is CIELab and 9 is ICCLab, which store their a and b values differently;
  // relabel_lab brings both to one encoding.
  if (L.photometric == 8 || L.photometric == 9)
    bands::relabel_lab(*out, std::uint32_t(ch), L.sample_type, L.photometric == 8);
  // The pixel buffer is moved away here, so every step that edits it in place has to come earlier.
  auto image = CodecImage::create(L.width, L.height, L.layout, L.sample_type, std::move(*out));
  if (!image) return image;
  std::vector<ExtraPlane> planes;
  if (!job.extra.empty()) {
    // job.extra holds the original sample numbers, which let each plane find its own ExtraSamples
    // value.
    auto split = bands::split_extra_channels(extra, L.width, L.height, job.extra, L.sample_type,
                                             L.colour_samples, L.extra_samples);
    if (!split) return fail(std::move(split.error()));
    planes = std::move(*split);
  }
  for (auto& w : page_warnings(surplus, dropped)) image->warnings.push_back(w);
  if (counts->cut_short > 0) image->warnings.push_back(warning::Truncated{kTiff});
  auto meta = read_metadata(s, *page);
  image->metadata = std::move(meta.metadata);
  // Must follow the metadata assignment, which replaces the whole structure and would discard
  // planes set earlier.
  image->metadata.extra_planes = std::move(planes);
  image->icc_profile = std::move(meta.icc_profile);
  if (page->pages) image->warnings.push_back(*page->pages);
  return image;
}

}  // namespace tovira_image_codecs::tiff
