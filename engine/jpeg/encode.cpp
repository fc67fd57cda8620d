// The baseline encoder behind every exported photo and preview. libjpeg-turbo does the block
// transform, quantisation and entropy coding (with its SIMD paths); around it we fix what the
// stream must be: the colour conversion is ours (JFIF's fixed-point formula with the rounding
// the files have always had), the component ids are 0, 1, 2, the JFIF version 1.02, and the frame
// header is moved ahead of the quantisation tables, where libjpeg puts it after them (T.81
// allows tables anywhere between SOF and SOS, so the reordered stream decodes identically).
#include <algorithm>
#include <csetjmp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include <jpeglib.h>

#include <fmt/format.h>

#include "engine/jpeg/jpeg.h"

namespace engine::jpeg {
namespace {

struct ErrorManager {
  // Must stay the first member, since on_error casts the library's pointer to it back to
  // ErrorManager.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void on_warning(j_common_ptr, int) {}

// Output straight into the caller's vector, doubling it when full.
struct VectorDest {
  // First member as well: the dest_ callbacks recover the VectorDest from c->dest by a cast.
  jpeg_destination_mgr pub;
  std::vector<std::uint8_t>* out;
  ErrorManager* err;
};

// During compression the vector's size is the room available, not the bytes written; dest_term
// settles the difference. The vector must arrive non-empty, which encode ensures with its
// 4096-byte minimum.
void dest_init(j_compress_ptr c) {
  auto* d = reinterpret_cast<VectorDest*>(c->dest);
  d->pub.next_output_byte = d->out->data();
  d->pub.free_in_buffer = d->out->size();
}

// libjpeg calls this when the buffer is completely full, so the whole size counts as used and
// free_in_buffer is not consulted. Growing from 4096 gives 8192, with writing resumed at offset
// 4096. Both fields are set again because resize may move the data.
boolean dest_empty(j_compress_ptr c) {
  auto* d = reinterpret_cast<VectorDest*>(c->dest);
  const std::size_t used = d->out->size();
  bool grown = true;
  try {
    d->out->resize(used * 2);
  } catch (const std::bad_alloc&) {
    grown = false;
  }
  // The jump waits until the catch block has been left, because a longjmp out of the handler would
  // skip the end of the exception's handling.
  if (!grown) {
    std::snprintf(d->err->message, sizeof d->err->message,
                  "out of memory growing the output past %zu bytes", used);
    std::longjmp(d->err->jump, 1);
  }
  d->pub.next_output_byte = d->out->data() + used;
  d->pub.free_in_buffer = d->out->size() - used;
  return TRUE;
}

// Cuts off the unused tail: a vector of 8192 bytes with 3000 still free ends at 5192.
void dest_term(j_compress_ptr c) {
  auto* d = reinterpret_cast<VectorDest*>(c->dest);
  d->out->resize(d->out->size() - d->pub.free_in_buffer);
}

// JFIF YCbCr in 16-bit fixed point, every channel rounded with 2^15 - 1. The one body is
// compiled twice: plainly, and for AVX2 with full vectorisation (chosen at run time), where it
// runs about as fast as libjpeg-turbo's own SIMD converter.
#define DRAVIK_YCBCR_BODY                                                                       \
  for (std::size_t i = 0; i < pixels; ++i) {                                                    \
    std::uint32_t p;                                                                            \
    std::memcpy(&p, rgba + 4 * i, 4);                                                           \
    const std::int32_t r = p & 0xFF, g = (p >> 8) & 0xFF, b = (p >> 16) & 0xFF;                 \
    ycc[3 * i] = static_cast<std::uint8_t>((19595 * r + 38470 * g + 7471 * b + 32767) >> 16);   \
    ycc[3 * i + 1] = static_cast<std::uint8_t>(                                                 \
        (-11059 * r - 21709 * g + 32768 * b + (128 << 16) + 32767) >> 16);                      \
    ycc[3 * i + 2] = static_cast<std::uint8_t>(                                                 \
        (32768 * r - 27439 * g - 5329 * b + (128 << 16) + 32767) >> 16);                        \
  }

// clang has no per-function optimisation level (the fuzz build compiles with it).
#if defined(__clang__)
__attribute__((target("avx2")))
#else
__attribute__((target("avx2"), optimize("O3")))
#endif
void to_ycbcr_avx2(
    const std::uint8_t* __restrict rgba, std::uint8_t* __restrict ycc, std::size_t pixels) {
  DRAVIK_YCBCR_BODY
}

void to_ycbcr_plain(const std::uint8_t* __restrict rgba, std::uint8_t* __restrict ycc,
                    std::size_t pixels) {
  DRAVIK_YCBCR_BODY
}
#undef DRAVIK_YCBCR_BODY

void to_ycbcr(const std::uint8_t* rgba, std::uint8_t* ycc, std::size_t pixels) {
  // The processor is asked once, on the first call, and later bands reuse the answer.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    to_ycbcr_avx2(rgba, ycc, pixels);
  } else {
    to_ycbcr_plain(rgba, ycc, pixels);
  }
}

constexpr int kBand = 16;  // rows per hand-over: one MCU row in 4:2:0

// The one frame that libjpeg may jump back into; it holds only trivially destructible state.
bool compress_into(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                   int quality, bool subsample, bool optimize, std::vector<std::uint8_t>* out,
                   std::uint8_t* band, char* message, std::size_t message_size) {
  jpeg_compress_struct c;
  ErrorManager err;
  VectorDest dest;
  // Zeroed so that the destroy call after an early jump meets no stray pointers.
  std::memset(&c, 0, sizeof c);
  c.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  err.pub.emit_message = on_warning;
  err.message[0] = '\0';
  dest.pub.init_destination = dest_init;
  dest.pub.empty_output_buffer = dest_empty;
  dest.pub.term_destination = dest_term;
  dest.out = out;
  dest.err = &err;
  // Set before the first libjpeg call that can fail; on_error and dest_empty both land here. The
  // message is copied out because err belongs to this frame.
  if (setjmp(err.jump)) {
    std::snprintf(message, message_size, "%s", err.message);
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_create_compress(&c);
  c.dest = &dest.pub;
  c.image_width = width;
  c.image_height = height;
  c.input_components = 3;
  // The same colour space is declared for input and output, so libjpeg passes the samples from
  // to_ycbcr through without a conversion of its own.
  c.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, JCS_YCbCr);
  // TRUE holds the quantiser steps to 255, as baseline tables require, even at very low quality.
  jpeg_set_quality(&c, quality, TRUE);
  c.optimize_coding = optimize ? TRUE : FALSE;
  c.restart_interval = 0;
  c.restart_in_rows = 0;
  c.write_JFIF_header = TRUE;
  c.JFIF_major_version = 1;
  c.JFIF_minor_version = 2;
  c.density_unit = 0;
  c.X_density = 1;
  c.Y_density = 1;
  c.write_Adobe_marker = FALSE;
  // Has to follow jpeg_set_colorspace, which resets these fields and numbers the components from
  // 1. With subsample, luma gets 2x2 sampling against 1x1 for chroma (4:2:0); otherwise they are
  // equal (4:4:4). Luma uses table set 0 and both chroma components share set 1.
  for (int i = 0; i < 3; ++i) {
    jpeg_component_info& comp = c.comp_info[i];
    comp.component_id = i;
    comp.h_samp_factor = (i == 0 && subsample) ? 2 : 1;
    comp.v_samp_factor = (i == 0 && subsample) ? 2 : 1;
    comp.quant_tbl_no = i == 0 ? 0 : 1;
    comp.dc_tbl_no = i == 0 ? 0 : 1;
    comp.ac_tbl_no = i == 0 ? 0 : 1;
  }
  jpeg_start_compress(&c, TRUE);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 3;
  JSAMPROW rows[kBand];
  while (c.next_scanline < c.image_height) {
    const std::uint32_t first = c.next_scanline;
    // The last band may be short: at height 100, the band starting at row 96 has 4 rows.
    const std::uint32_t n = std::min<std::uint32_t>(kBand, height - first);
    to_ycbcr(rgba + static_cast<std::size_t>(first) * width * 4, band,
             static_cast<std::size_t>(n) * width);
    for (std::uint32_t r = 0; r < n; ++r) rows[r] = band + r * row_bytes;
    // jpeg_write_scanlines may take fewer rows than offered, so the remainder is offered again
    // until the band is used up and can be overwritten.
    std::uint32_t done = 0;
    while (done < n) done += jpeg_write_scanlines(&c, rows + done, n - done);
  }
  // Flushes the remaining data and calls dest_term, so only after this does the vector's size
  // equal the length of the stream.
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

// The caller must have checked that at + 1 lies inside the vector.
std::size_t be16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (static_cast<std::size_t>(b[at]) << 8) | b[at + 1];
}

// libjpeg writes SOI, APP0, DQT..., SOF0, DHT..., SOS; the files carry SOF0 right after APP0.
bool frame_header_first(std::vector<std::uint8_t>& b) {
  if (b.size() < 6 || b[0] != 0xFF || b[1] != 0xD8 || b[2] != 0xFF || b[3] != 0xE0) return false;
  // End of APP0: SOI and the APP0 marker take 4 bytes, and the length counts itself. A length of
  // 16 puts the first table at offset 20.
  const std::size_t tables = 4 + be16(b, 4);
  std::size_t pos = tables;
  while (pos + 4 <= b.size() && b[pos] == 0xFF && b[pos + 1] == 0xDB) pos += 2 + be16(b, pos + 2);
  // Insists on at least one quantisation table followed directly by a baseline frame header.
  // Another layout is reported as false and left unchanged.
  if (pos == tables || pos + 4 > b.size() || b[pos] != 0xFF || b[pos + 1] != 0xC0) return false;
  const std::size_t sof_end = pos + 2 + be16(b, pos + 2);
  if (sof_end > b.size()) return false;
  // Swaps the two neighbouring runs in place, keeping the tables in order. With two 69-byte tables
  // at 20 to 158 and a 19-byte frame header at 158 to 177, the header moves to 20 and the tables
  // start at 39.
  std::rotate(b.begin() + static_cast<std::ptrdiff_t>(tables),
              b.begin() + static_cast<std::ptrdiff_t>(pos),
              b.begin() + static_cast<std::ptrdiff_t>(sof_end));
  return true;
}

// Turns an encode failure into an exception, so the size search deals only with byte counts. The
// quality is clamped before the cast, as converting an out-of-range double to an 8-bit integer is
// undefined.
std::vector<std::uint8_t> must_encode(Bytes rgba, std::uint32_t w, std::uint32_t h, double q,
                                      bool subsample) {
  const auto quality = static_cast<std::uint8_t>(std::clamp(q, 0.0, 255.0));
  auto out = encode(rgba, w, h, quality, subsample, false);
  if (!out) throw std::runtime_error("encode: " + out.error());
  return std::move(*out);
}

double nearest(double x) { return std::round(x); }

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode(Bytes rgba, std::uint32_t width,
                                                              std::uint32_t height,
                                                              std::uint8_t quality,
                                                              bool subsample, bool optimize) {
  if (width == 0 || height == 0 || width > 65535 || height > 65535) {
    return std::unexpected(fmt::format("Dimensões inválidas para JPEG ({}x{}).", width, height));
  }
  // Computed in 64 bits, since 65535 x 65535 x 4 is about 17 billion and would wrap in 32. A
  // longer buffer is accepted and its surplus is not encoded.
  const std::uint64_t need = static_cast<std::uint64_t>(width) * height * 4;
  if (rgba.size() < need) {
    return std::unexpected(fmt::format(
        "Falha ao codificar JPEG: the pixel buffer holds {} bytes, {}x{} RGBA needs {}",
        rgba.size(), width, height, need));
  }
  // Both buffers are owned here, outside the frame libjpeg jumps within, so they are released
  // normally when compression fails.
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> band;
  try {
    // Starts at half a byte per pixel, and the minimum keeps dest_empty from doubling zero.
    out.resize(std::max<std::size_t>(rgba.size() / 8, 4096));
    band.resize(static_cast<std::size_t>(width) * 3 * kBand);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("Falha ao codificar JPEG: out of memory"));
  }
  char message[JMSG_LENGTH_MAX + 64] = {};
  const int q = std::min<int>(quality, 100);
  if (!compress_into(rgba.data(), width, height, q, subsample, optimize, &out, band.data(),
                     message, sizeof message)) {
    return std::unexpected(fmt::format("Falha ao codificar JPEG: {}", message));
  }
  if (!frame_header_first(out)) {
    return std::unexpected(std::string("Falha ao codificar JPEG: unexpected stream header"));
  }
  return out;
}

// Tries full chroma first, at no more than quality 90. If that fits the cap, the search goes on
// upwards in 4:4:4 from this result; with quality 95 it explores 91 to 95, and with 90 or less it
// returns at once. If it does not fit, the search switches to 4:2:0 and first tries the wanted
// quality, held between 1 and 78.
Capped encode_capped(Bytes rgba, std::uint32_t width, std::uint32_t height, std::uint8_t quality,
                     std::uint64_t cap) {
  const std::uint8_t q0 = std::min<std::uint8_t>(quality, 90);
  std::vector<std::uint8_t> first = must_encode(rgba, width, height, q0, false);
  if (first.size() <= cap) {
    return fit_quality(rgba, width, height, quality, cap, false, 0,
                       Capped{std::move(first), q0});
  }
  // Frees the oversized result before the search allocates more.
  first = {};
  const auto probe = std::min<std::uint8_t>(std::max<std::uint8_t>(quality, 1), 78);
  return fit_quality(rgba, width, height, quality, cap, true, probe, std::nullopt);
}

// Looks for a high quality, up to the one wanted, whose stream fits the cap. lo is the best
// quality known to fit and hi the lowest known not to, starting just above the wanted one. Probes
// assume that the logarithm of the size grows linearly with quality. The result can exceed the cap
// only when even quality 1 does.
Capped fit_quality(Bytes rgba, std::uint32_t width, std::uint32_t height, std::uint8_t quality,
                   std::uint64_t cap, bool subsample, std::uint8_t first_probe,
                   std::optional<Capped> known) {
  const double want = quality;
  double hi = std::min(want + 1, 255.0);
  double lo = known ? known->quality : 0.0;
  // Aims at 98.5% of the cap, leaving a margin for the estimate to miss by.
  const double target = std::log(0.985 * static_cast<double>(cap));
  std::vector<std::pair<double, double>> history;
  double m = first_probe;
  if (known) {
    const double q0 = known->quality;
    const double ln0 = std::log(static_cast<double>(known->bytes.size()));
    history.emplace_back(q0, ln0);
    if (q0 >= want) return std::move(*known);
    // With no slope measured yet, one quality step is taken as 0.045 in log size. From 1,000,000
    // bytes at quality 90 with a cap of 1,200,000, the gap is about 0.167, or 3.7 steps, so 94 is
    // tried next.
    m = std::clamp(nearest(q0 + (target - ln0) / 0.045), q0 + 1, want);
  }
  for (int step = 0; step < 8; ++step) {
    std::vector<std::uint8_t> bytes = must_encode(rgba, width, height, m, subsample);
    const double s = static_cast<double>(bytes.size());
    history.emplace_back(m, std::log(s));
    if (bytes.size() > cap) {
      hi = std::min(hi, m);
    } else {
      lo = std::max(lo, m);
      if (!known || m > known->quality) {
        known = Capped{std::move(bytes), static_cast<std::uint8_t>(std::clamp(m, 0.0, 255.0))};
      }
      if (m >= want) break;
      // Within 3.5% of the cap is close enough: for a cap of 1,000,000, a stream of 970,000 ends
      // the search.
      if (s >= 0.965 * static_cast<double>(cap)) break;
    }
    // No whole quality is left between the bounds. Stopping here also keeps lo + 1 from exceeding
    // hi - 1 in the clamp below.
    if (lo + 1 >= hi) break;
    double k = 0.045;
    if (history.size() >= 2) {
      // Measures the slope from the last two encodes. The distance test avoids dividing by zero,
      // and the clamp keeps a noisy or flat pair from throwing the next probe too far.
      const auto& [qa, la] = history[history.size() - 2];
      const auto& [qb, lb] = history.back();
      if (std::abs(qb - qa) > 0.5) k = std::clamp((lb - la) / (qb - qa), 0.012, 0.12);
    }
    m = std::clamp(nearest(m + (target - std::log(s)) / k), lo + 1, hi - 1);
  }
  if (known) return std::move(*known);
  // Reached only when no probe fitted. Quality drops by 6 a time, for example 19, 13, 7, 1, and
  // the stream at 1 is returned whatever its size, which guarantees an end.
  m = std::max(1.0, hi - 1);
  for (;;) {
    std::vector<std::uint8_t> bytes = must_encode(rgba, width, height, m, subsample);
    if (m <= 1 || bytes.size() <= cap) {
      return Capped{std::move(bytes), static_cast<std::uint8_t>(std::clamp(m, 0.0, 255.0))};
    }
    m = std::max(1.0, m - 6);
  }
}

}  // namespace engine::jpeg
