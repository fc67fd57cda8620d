/*
 * Decodes a JPEG-LS stream into an image. decode_jpeg_ls walks the markers and keeps the frame
 * header, the presets and one plane per component; at a scan header it derives the coding
 * parameters and hands the bytes up to the next marker to decode_jpeg_ls_scan. That function goes
 * line by line and picks regular mode or run mode from the samples already decoded, with adaptive
 * statistics in a ScanState that is new for each scan. Both modes draw on one bit reader, so
 * samples can only be decoded in order. When the walk ends, assemble_jpeg_ls_image interleaves the
 * finished planes.
 */
#include "tovira/image-codecs/codecs/jpegls.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <new>

namespace tovira_image_codecs::jpegls {
namespace {

constexpr CodecFormat kFormat = CodecFormat::JpegLs;

std::unexpected<CodecError> malformed(const char* m) {
  return fail(CodecError::malformed(kFormat, m));
}
std::unexpected<CodecError> unsupported(const char* m) {
  return fail(CodecError::unsupported(kFormat, m));
}

// Order of the run block for each run_index: a 1 bit in run mode stands for 1 << kJ[run_index]
// samples, and a 0 bit is followed by kJ[run_index] bits with the remaining length. Index 8 gives
// 2, so blocks of 4 samples.
constexpr std::array<int, 32> kJ{0, 0, 0, 0, 1, 1, 1,  1,  2,  2,  2,  2,  3,  3,  3,  3,
                                 4, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Regular contexts use indices up to 404 and the two run interruption contexts use 405 and 406, so
// both kinds share the arrays of ScanState.
constexpr int kContexts = 407;
constexpr int kRunContext = 405;  // + RItype

std::uint32_t be16(Bytes b, std::size_t at) { return (std::uint32_t(b[at]) << 8) | b[at + 1]; }

// Reads count bits, highest first. A count of 0 gives 0 and leaves the reader alone, which run
// mode relies on while kJ[run_index] is 0.
CodecResult<std::uint32_t> read_bits(JpegLsBitReader& r, int count) {
  std::uint32_t v = 0;
  for (int i = 0; i < count; ++i) {
    auto bit = read_jpeg_ls_bit(r);
    if (!bit) return fail(bit.error());
    v = (v << 1) | std::uint32_t(*bit);
  }
  return v;
}

// The adaptive state of one scan. For each context A sums error magnitudes, B sums signed errors,
// C is the correction added to the prediction and N counts samples. They must follow the encoder's
// numbers exactly, since they decide how the next code is read. The coding parameters are held by
// reference and must outlive the state.
struct ScanState {
  explicit ScanState(const JpegLsCoding& coding) : c(coding) {}
  const JpegLsCoding& c;
  // 64-bit so that a hostile stream cannot overflow them; a valid one stays far inside 32 bits.
  std::array<std::int64_t, kContexts> A{}, B{}, C{}, N{};
  std::array<std::int64_t, 2> Nn{};
  int run_index = 0;
  JpegLsBitReader reader;

  // Maps a gradient to -4..4. With near 0 and thresholds 3, 7 and 21, a difference of 5 gives 2
  // and -21 gives -4. Differences within near of zero give 0, and three zeros select run mode.
  std::int32_t quantize(std::int32_t d) const {
    if (d <= -c.t3) return -4;
    if (d <= -c.t2) return -3;
    if (d <= -c.t1) return -2;
    if (d < -c.near) return -1;
    if (d <= c.near) return 0;
    if (d < c.t1) return 1;
    if (d < c.t2) return 2;
    if (d < c.t3) return 3;
    return 4;
  }

  // Brings a reconstructed value back into 0..MAXVAL the way the encoder's modulo reduction
  // expects.
  std::int32_t reconstruct(std::int64_t px, std::int64_t signed_error) const {
    const std::int64_t step = 2 * c.near + 1;
    std::int64_t rx = px + signed_error * step;
    // The error is coded modulo range, so a result outside the tolerated band moves back by one
    // full range. With near 0, maxval 255 and range 256, a prediction of 250 plus an error of 10
    // gives 260, which becomes 4.
    if (rx < -c.near)
      rx += c.range * step;
    else if (rx > c.maxval + c.near)
      rx -= c.range * step;
    return std::int32_t(std::clamp<std::int64_t>(rx, 0, c.maxval));
  }

  // Decodes one sample from its left (ra), upper (rb) and upper left (rc) neighbours. The context
  // is updated last, because k and the correction must come from the state before this sample.
  CodecResult<std::int32_t> regular(std::int32_t q1, std::int32_t q2, std::int32_t q3,
                                    std::int32_t ra, std::int32_t rb, std::int32_t rc) {
    int sign = 1;
    // Mirrored gradients share a context: if the first nonzero one is negative, all three are
    // negated and sign remembers it. So (-1, 2, 0) uses the context of (1, -2, 0), with correction
    // and error applied negated.
    if (q1 < 0 || (q1 == 0 && (q2 < 0 || (q2 == 0 && q3 < 0)))) {
      q1 = -q1, q2 = -q2, q3 = -q3;
      sign = -1;
    }
    const int q = 81 * q1 + 9 * q2 + q3 + 40;
    // Median edge prediction: with ra 10 and rb 20, an rc of 25 predicts 10, an rc of 5 predicts
    // 20 and an rc of 12 predicts 18.
    std::int64_t px;
    if (rc >= std::max(ra, rb))
      px = std::min(ra, rb);
    else if (rc <= std::min(ra, rb))
      px = std::max(ra, rb);
    else
      px = ra + rb - rc;
    px = std::clamp<std::int64_t>(px + sign * C[q], 0, c.maxval);
    // k is the smallest shift that brings N up to A: N 1 and A 4 give k 2. The cap of 32 ends the
    // loop whatever A holds.
    std::int32_t k = 0;
    while (k < 32 && (N[q] << k) < A[q]) ++k;
    auto mapped = read_mapped_error_value(reader, k, c.limit, c.qbpp);
    if (!mapped) return fail(mapped.error());
    const std::int64_t m = *mapped;
    // Unfolds the mapped value into a signed error: 0, 1, 2, 3 become 0, -1, 1, -2. In lossless
    // mode with k 0 and a context leaning negative they become -1, 0, -2, 1 instead.
    std::int64_t err;
    if (c.near == 0 && k == 0 && 2 * B[q] <= -N[q])
      err = (m & 1) ? (m - 1) / 2 : -(m / 2) - 1;
    else
      err = (m & 1) ? -((m - 1) / 2) - 1 : m / 2;
    const std::int32_t rx = reconstruct(px, sign * err);

    B[q] += err * (2 * c.near + 1);
    A[q] += std::abs(err);
    // Halving at reset lets old samples fade. It comes before the increment, so N does not exceed
    // reset: at 64 it drops to 32 and then counts 33.
    if (N[q] == c.reset) {
      A[q] >>= 1;
      B[q] >>= 1;  // arithmetic shift: halves toward minus infinity
      N[q] >>= 1;
    }
    ++N[q];
    // Keeps B above -N and at most 0, moving C by one step when B leaves that band. With N 5, a B
    // of 3 becomes -2 and C rises; a B of -12 becomes -7, still too low, and is set to -4.
    if (B[q] <= -N[q]) {
      B[q] += N[q];
      if (C[q] > -128) --C[q];
      if (B[q] <= -N[q]) B[q] = -N[q] + 1;
    } else if (B[q] > 0) {
      B[q] -= N[q];
      if (C[q] < 127) ++C[q];
      if (B[q] > 0) B[q] = 0;
    }
    return rx;
  }

  // Decodes the sample that ends a run. When ra and rb are within near of each other (ritype 1)
  // the prediction is ra, otherwise rb; each case has its own context.
  CodecResult<std::int32_t> interruption(std::int32_t ra, std::int32_t rb) {
    const int ritype = std::abs(ra - rb) <= c.near ? 1 : 0;
    const int q = kRunContext + ritype;
    const std::int32_t px = ritype ? ra : rb;
    const int sign = (ritype == 0 && ra > rb) ? -1 : 1;
    const std::int64_t temp = ritype ? A[q] + (N[q] >> 1) : A[q];
    std::int32_t k = 0;
    while (k < 32 && (N[q] << k) < temp) ++k;
    // The length limit shrinks by the bits the run has just used: the 0 bit and the kJ[run_index]
    // bits after it. run_index must still hold the run's value here, so it is lowered only at the
    // end.
    auto mapped = read_mapped_error_value(reader, k, c.limit - kJ[run_index] - 1, c.qbpp);
    if (!mapped) return fail(mapped.error());
    const std::int64_t em = *mapped;
    // The parity of t takes part in the sign and the rest gives the magnitude. With ritype 1, em 0
    // gives t 1 and magnitude 1: an error of zero has no code there, as such a sample would have
    // continued the run.
    const std::int64_t t = em + ritype;
    const bool map = (t & 1) != 0;
    const std::int64_t magnitude = (t + (map ? 1 : 0)) / 2;
    const bool low = k == 0 && 2 * Nn[ritype] < N[q];
    const std::int64_t err = map != low ? -magnitude : magnitude;
    const std::int32_t rx = reconstruct(px, sign * err);

    if (err < 0) ++Nn[ritype];
    A[q] += (em + 1 - ritype) >> 1;
    if (N[q] == c.reset) {
      A[q] >>= 1;
      N[q] >>= 1;
      Nn[ritype] >>= 1;
    }
    ++N[q];
    if (run_index > 0) --run_index;
    return rx;
  }
};

}  // namespace

CodecResult<int> read_jpeg_ls_bit(JpegLsBitReader& r) {
  if (r.bits_left == 0) {
    if (r.pos >= r.data.size()) return malformed("the entropy-coded data ends early");
    const std::uint8_t byte = r.data[r.pos++];
    // The byte after an 0xFF carries seven bits, since its top bit is a stuffed 0: FF 7F yields 15
    // bits. current_is_ff still describes the previous byte here and is renewed below.
    if (r.current_is_ff) {
      if (byte & 0x80) return malformed("a marker inside entropy-coded data");
      r.bits_left = 7;
    } else {
      r.bits_left = 8;
    }
    r.current = byte;
    r.current_is_ff = byte == 0xFF;
  }
  --r.bits_left;
  return (r.current >> r.bits_left) & 1;
}

// Reads a Golomb code: a number of 0 bits, a 1, then k low bits. With k 2 the bits 0001 10 give 3
// * 4 + 2 = 14.
CodecResult<std::int32_t> read_mapped_error_value(JpegLsBitReader& r, std::int32_t k,
                                                  std::int32_t limit, std::int32_t qbpp) {
  if (limit < qbpp + 1) return malformed("invalid LIMIT");
  const std::int32_t max_zeros = limit - qbpp - 1;
  std::int32_t zeros = 0;
  for (;;) {
    auto bit = read_jpeg_ls_bit(r);
    if (!bit) return fail(bit.error());
    if (*bit) break;
    if (++zeros > max_zeros) return malformed("a Golomb code is longer than LIMIT");
  }
  std::int64_t value;
  if (zeros < max_zeros) {
    // Bit by bit, so that a context driven to a huge k cannot overflow the shift.
    value = zeros;
    for (std::int32_t i = 0; i < k; ++i) {
      auto bit = read_jpeg_ls_bit(r);
      if (!bit) return fail(bit.error());
      value = value * 2 + *bit;
      if (value > std::numeric_limits<std::int32_t>::max())
        return malformed("mapped error out of range");
    }
  } else {
    // Exactly max_zeros zeros are the escape for large values: qbpp plain bits follow, holding the
    // value less one.
    auto raw = read_bits(r, qbpp);
    if (!raw) return fail(raw.error());
    value = std::int64_t(*raw) + 1;
  }
  if (value > std::numeric_limits<std::int32_t>::max())
    return malformed("mapped error out of range");
  return std::int32_t(value);
}

CodecResult<JpegLsCoding> derive_jpeg_ls_coding(std::uint32_t precision, std::int32_t near,
                                                const JpegLsPreset& preset) {
  const std::int32_t full = std::int32_t((1u << precision) - 1);
  JpegLsCoding c;
  c.maxval = preset.maxval != 0 ? preset.maxval : full;
  c.near = near;
  if (c.maxval <= 0 || c.maxval > full || near > c.maxval / 2)
    return malformed("invalid MAXVAL or NEAR");
  const std::int32_t maxval = c.maxval;
  // Unlike std::clamp, a value above maxval falls back to the lower bound j, not to maxval. With
  // maxval 255 and near 127 all three thresholds come out as 128.
  auto clamp = [&](std::int32_t i, std::int32_t j) { return (i > maxval || i < j) ? j : i; };
  std::int32_t t1, t2, t3;
  // With near 0, maxval 255 gives factor 1 and thresholds 3, 7, 21; maxval 4095 gives factor 16
  // and 18, 67, 276, and larger values keep these.
  if (maxval >= 128) {
    const std::int32_t factor = (std::min(maxval, 4095) + 128) / 256;
    t1 = clamp(factor * (3 - 2) + 2 + 3 * near, near + 1);
    t2 = clamp(factor * (7 - 3) + 3 + 5 * near, t1);
    t3 = clamp(factor * (21 - 4) + 4 + 7 * near, t2);
  } else {
    const std::int32_t factor = 256 / (maxval + 1);
    t1 = clamp(std::max(2, 3 / factor + 3 * near), near + 1);
    t2 = clamp(std::max(3, 7 / factor + 5 * near), t1);
    t3 = clamp(std::max(4, 21 / factor + 7 * near), t2);
  }
  c.t1 = preset.t1 != 0 ? preset.t1 : t1;
  c.t2 = preset.t2 != 0 ? preset.t2 : t2;
  c.t3 = preset.t3 != 0 ? preset.t3 : t3;
  c.reset = preset.reset != 0 ? preset.reset : 64;
  // Presets can replace single thresholds, so the order is tested on the final mix; quantize
  // depends on it.
  if (!(near < c.t1 && c.t1 <= c.t2 && c.t2 <= c.t3 && c.t3 <= maxval) || c.reset < 3 ||
      c.reset > 255)
    return malformed("invalid threshold or RESET preset");
  // range counts the distinct error steps: maxval 255 with near 2 gives 259 / 5 + 1 = 52, so qbpp
  // becomes 6. limit depends on maxval alone, here 2 * (8 + 8) = 32.
  c.range = (maxval + 2 * near) / (2 * near + 1) + 1;
  c.qbpp = 0;
  while ((std::int64_t(1) << c.qbpp) < c.range) ++c.qbpp;
  std::int32_t bpp = 0;
  while ((std::int64_t(1) << bpp) < std::int64_t(maxval) + 1) ++bpp;
  bpp = std::max(2, bpp);
  c.limit = 2 * (bpp + std::max(8, bpp));
  return c;
}

CodecStatus decode_jpeg_ls_scan(Bytes scan, std::uint32_t columns, std::uint32_t lines,
                                const JpegLsCoding& coding, JpegLsPlane& plane) {
  ScanState s(coding);
  s.reader.data = scan;
  const std::int32_t a0 = std::max(2, (coding.range + 32) / 64);
  s.A.fill(a0);
  s.N.fill(1);
  const std::size_t X = columns;
  // Sample x sits at index x + 1, and the spare cell at each end lets the first and last sample
  // read their neighbours without special cases.
  std::vector<std::int32_t> prev(X + 2, 0), cur(X + 2, 0);
  for (std::uint32_t y = 0; y < lines; ++y) {
    // The cell left of a line repeats the first sample above it, and the cell past the end of the
    // line above repeats that line's last sample. The swap leaves old values there, so both are
    // set anew.
    cur[0] = prev[1];
    if (y > 0) prev[X + 1] = prev[X];
    std::size_t x = 0;
    while (x < X) {
      const std::int32_t ra = cur[x], rb = prev[x + 1], rc = prev[x], rd = prev[x + 2];
      const std::int32_t q1 = s.quantize(rd - rb), q2 = s.quantize(rb - rc),
                         q3 = s.quantize(rc - ra);
      if (q1 != 0 || q2 != 0 || q3 != 0) {
        auto rx = s.regular(q1, q2, q3, ra, rb, rc);
        if (!rx) return fail(rx.error());
        cur[x + 1] = *rx;
        ++x;
        continue;
      }
      // Run mode: runs of Ra, then possibly one interruption sample.
      bool line_done = false;
      // Each 1 bit extends the run by a block, clipped at the line end; only a full block raises
      // run_index. A 0 bit brings the shorter last part and ends the run.
      for (;;) {
        auto bit = read_jpeg_ls_bit(s.reader);
        if (!bit) return fail(bit.error());
        const std::size_t left = X - x;
        if (*bit) {
          const std::size_t block = std::size_t(1) << kJ[s.run_index];
          const std::size_t n = std::min(block, left);
          std::fill_n(cur.begin() + std::ptrdiff_t(x + 1), n, ra);
          x += n;
          if (n == block && s.run_index < 31) ++s.run_index;
          if (x == X) {
            line_done = true;
            break;
          }
          continue;
        }
        auto rest = read_bits(s.reader, kJ[s.run_index]);
        if (!rest) return fail(rest.error());
        if (*rest > left) return malformed("a run passes the end of the line");
        std::fill_n(cur.begin() + std::ptrdiff_t(x + 1), *rest, ra);
        x += *rest;
        if (x == X) line_done = true;
        break;
      }
      if (line_done) break;
      auto rx = s.interruption(ra, prev[x + 1]);
      if (!rx) return fail(rx.error());
      cur[x + 1] = *rx;
      ++x;
    }
    std::uint16_t* row = plane.samples.data() + std::size_t(y) * X;
    for (std::size_t i = 0; i < X; ++i) row[i] = std::uint16_t(cur[i + 1]);
    std::swap(prev, cur);
  }
  return {};
}

CodecResult<CodecImage> assemble_jpeg_ls_image(const std::optional<JpegLsFrame>& frame,
                                               const std::vector<JpegLsPlane>& planes,
                                               std::uint32_t scan_count) {
  if (!frame) return malformed("no frame header");
  const std::size_t nf = frame->component_ids.size();
  const bool missing = std::any_of(planes.begin(), planes.end(),
                                   [](const JpegLsPlane& p) { return p.samples.empty(); });
  if (scan_count != nf || planes.size() != nf || missing)
    return malformed("the file ends before every component is coded");
  const std::uint32_t p = frame->precision;
  const std::size_t count = std::size_t(frame->columns) * frame->lines;
  const ColorLayout layout = nf == 1 ? ColorLayout::Gray : ColorLayout::Rgb;
  if (p >= 9) {
    std::vector<std::uint16_t> out(count * nf);
    for (std::size_t i = 0; i < count; ++i)
      for (std::size_t c = 0; c < nf; ++c) {
        const std::uint32_t v = planes[c].samples[i];
        // Repeats the top bits in the freed low bits, so full scale stays full scale: 12-bit 0xFFF
        // becomes 0xFFF0 | 0xF = 0xFFFF.
        out[i * nf + c] =
            p == 16 ? std::uint16_t(v) : std::uint16_t((v << (16 - p)) | (v >> (2 * p - 16)));
      }
    return CodecImage::from_u16_samples(frame->columns, frame->lines, layout, out);
  }
  std::vector<std::uint8_t> out(count * nf);
  const std::uint32_t full = (1u << p) - 1;
  for (std::size_t i = 0; i < count; ++i)
    for (std::size_t c = 0; c < nf; ++c) {
      const std::uint32_t v = planes[c].samples[i];
      out[i * nf + c] = p == 8 ? std::uint8_t(v) : std::uint8_t(std::min(v, full) * 255 / full);
    }
  return CodecImage::create(frame->columns, frame->lines, layout, SampleType::U8, std::move(out));
}

CodecResult<CodecImage> decode_jpeg_ls(Bytes b, const DecodeLimits& limits) {
  std::size_t cursor = 0;
  if (scan_for_jpeg_ls(b, cursor) != JpegLsScan::JpegLs) return malformed("not a JPEG-LS file");

  std::optional<JpegLsFrame> frame;
  JpegLsPreset preset;
  std::uint64_t restart = 0;
  std::vector<JpegLsPlane> planes;
  std::uint32_t scans = 0;
  const std::size_t n = b.size();
  std::size_t p = 2;
  // Moves to the next 0xFF and past any fill bytes. Running out of data or meeting 0xD9 only ends
  // the walk; whether the image is complete is decided at assembly.
  for (;;) {
    while (p < n && b[p] != 0xFF) ++p;
    while (p < n && b[p] == 0xFF) ++p;
    if (p >= n) break;
    const std::uint8_t m = b[p++];
    if (m == 0xD9) break;
    if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;
    if (n - p < 2) return malformed("truncated header");
    const std::size_t lp = be16(b, p);
    if (lp < 2 || lp > n - p) return malformed("truncated marker segment");
    const Bytes payload = b.subspan(p + 2, lp - 2);
    p += lp;
    if (m == 0xF7) {
      if (frame || payload.size() < 6) return malformed("bad or repeated frame header");
      JpegLsFrame f;
      f.precision = payload[0];
      f.lines = be16(payload, 1);
      f.columns = be16(payload, 3);
      const std::size_t nf = payload[5];
      if (f.lines == 0 || f.columns == 0 || f.precision < 2 || f.precision > 16 ||
          (nf != 1 && nf != 3) || payload.size() < 3 * nf + 6)
        return malformed("unsupported frame header");
      const ColorLayout layout = nf == 1 ? ColorLayout::Gray : ColorLayout::Rgb;
      const SampleType type = f.precision >= 9 ? SampleType::U16 : SampleType::U8;
      if (auto ok = limits.check_image_size(f.columns, f.lines, layout, type); !ok)
        return fail(ok.error());
      if (auto ok = limits.check_allocation(f.columns, f.lines, 2); !ok) return fail(ok.error());
      for (std::size_t i = 0; i < nf; ++i) f.component_ids.push_back(payload[6 + 3 * i]);
      frame = std::move(f);
    } else if (m == 0xF8) {
      if (payload.empty() || payload[0] != 1)
        return unsupported("mapping tables and colour transforms (LSE)");
      // A shorter segment leaves the presets as they were. New values count for later scans, since
      // each scan derives its own coding.
      if (payload.size() >= 11)
        preset = {std::uint16_t(be16(payload, 1)), std::uint16_t(be16(payload, 3)),
                  std::uint16_t(be16(payload, 5)), std::uint16_t(be16(payload, 7)),
                  std::uint16_t(be16(payload, 9))};
    } else if (m == 0xDD) {
      if (payload.size() < 2 || payload.size() > 4)
        return malformed("bad restart interval segment");
      restart = 0;
      for (std::uint8_t byte : payload) restart = (restart << 8) | byte;
    } else if (m == 0xDA) {
      if (!frame) return malformed("a scan before the frame header");
      // An interval of at least the image's line count puts no restart inside the image and can be
      // ignored: with 80 lines, 100 passes and 50 is refused.
      if (restart != 0 && restart < frame->lines) return unsupported("a restart interval");
      if (payload.empty()) return malformed("empty scan header");
      const std::size_t ns = payload[0];
      if (ns != 1 || payload.size() < 2 * ns + 4)
        return unsupported("interleaved scans (ILV 1 and 2)");
      const std::uint8_t id = payload[1], tm = payload[2], near = payload[3], ilv = payload[4];
      if (tm != 0) return unsupported("mapping tables");
      if (ilv != 0 && frame->component_ids.size() > 1)
        return unsupported("interleaved scans (ILV 1 and 2)");
      if ((payload[5] & 0x0F) != 0) return unsupported("a point transform");
      const auto& ids = frame->component_ids;
      const auto it = std::find(ids.begin(), ids.end(), id);
      if (it == ids.end()) return malformed("a scan names an unknown component");
      if (planes.empty()) planes.resize(ids.size());
      JpegLsPlane& plane = planes[std::size_t(it - ids.begin())];
      if (!plane.samples.empty()) return malformed("a component is coded twice");
      auto coding = derive_jpeg_ls_coding(frame->precision, near, preset);
      if (!coding) return fail(coding.error());
      // Coded data ends at an 0xFF whose next byte is 0x80 or more, or at an 0xFF that is the last
      // byte. FF 7F is still data because of the stuffed bit.
      std::size_t end = p;
      while (end < n) {
        if (b[end] == 0xFF && (end + 1 == n || b[end + 1] >= 0x80)) break;
        ++end;
      }
      try {
        plane.samples.assign(std::size_t(frame->columns) * frame->lines, 0);
      } catch (const std::bad_alloc&) {
        return malformed("pixel buffer is too large");
      }
      if (auto ok = decode_jpeg_ls_scan(b.subspan(p, end - p), frame->columns, frame->lines,
                                        *coding, plane);
          !ok)
        return fail(ok.error());
      // Without this test the marker walk would pass over a restart marker silently, as it has no
      // length field.
      if (restart != 0) {
        std::size_t q = end;
        while (q < n && b[q] == 0xFF) ++q;
        if (q < n && b[q] >= 0xD0 && b[q] <= 0xD7)
          return malformed("a restart marker after the last restart interval");
      }
      ++scans;
      p = end;
    }
  }
  return assemble_jpeg_ls_image(frame, planes, scans);
}

}  // namespace tovira_image_codecs::jpegls
