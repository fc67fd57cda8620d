/*
 * Decodes the arithmetic-coded scans of a JPEG file. ArithDecoder narrows an interval over the
 * input bytes and yields one binary decision per call; ArithScan chains such decisions into DC
 * differences and AC coefficients, one block per call of block(). Each decision adapts a one-byte
 * statistics bin, and predictors and DC contexts carry over from block to block, so blocks must be
 * decoded in stream order. The constructor primes the decoder, and restart() primes it again and
 * clears the adaptive state. Running out of data only sets a flag while decoding; block() turns it
 * into an error.
 */
#include <algorithm>

#include "tovira/jpeg/entropy.h"

namespace tovira_jpeg {
namespace {

struct QeState {
  std::uint32_t qe;
  std::uint8_t nlps, nmps, switch_mps;
};

// The probability estimation state machine of ITU-T T.81 (Qe, next index after an LPS, next
// index after an MPS, MPS switch).
constexpr QeState kStates[113] = {
    {0x5A1D, 1, 1, 1}, {0x2586, 14, 2, 0}, {0x1114, 16, 3, 0}, {0x080B, 18, 4, 0},
    {0x03D8, 20, 5, 0}, {0x01DA, 23, 6, 0}, {0x00E5, 25, 7, 0}, {0x006F, 28, 8, 0},
    {0x0036, 30, 9, 0}, {0x001A, 33, 10, 0}, {0x000D, 35, 11, 0}, {0x0006, 9, 12, 0},
    {0x0003, 10, 13, 0}, {0x0001, 12, 13, 0}, {0x5A7F, 15, 15, 1}, {0x3F25, 36, 16, 0},
    {0x2CF2, 38, 17, 0}, {0x207C, 39, 18, 0}, {0x17B9, 40, 19, 0}, {0x1182, 42, 20, 0},
    {0x0CEF, 43, 21, 0}, {0x09A1, 45, 22, 0}, {0x072F, 46, 23, 0}, {0x055C, 48, 24, 0},
    {0x0406, 49, 25, 0}, {0x0303, 51, 26, 0}, {0x0240, 52, 27, 0}, {0x01B1, 54, 28, 0},
    {0x0144, 56, 29, 0}, {0x00F5, 57, 30, 0}, {0x00B7, 59, 31, 0}, {0x008A, 60, 32, 0},
    {0x0068, 62, 33, 0}, {0x004E, 63, 34, 0}, {0x003B, 32, 35, 0}, {0x002C, 33, 9, 0},
    {0x5AE1, 37, 37, 1}, {0x484C, 64, 38, 0}, {0x3A0D, 65, 39, 0}, {0x2EF1, 67, 40, 0},
    {0x261F, 68, 41, 0}, {0x1F33, 69, 42, 0}, {0x19A8, 70, 43, 0}, {0x1518, 72, 44, 0},
    {0x1177, 73, 45, 0}, {0x0E74, 74, 46, 0}, {0x0BFB, 75, 47, 0}, {0x09F8, 77, 48, 0},
    {0x0861, 78, 49, 0}, {0x0706, 79, 50, 0}, {0x05CD, 48, 51, 0}, {0x04DE, 50, 52, 0},
    {0x040F, 50, 53, 0}, {0x0363, 51, 54, 0}, {0x02D4, 52, 55, 0}, {0x025C, 53, 56, 0},
    {0x01F8, 54, 57, 0}, {0x01A4, 55, 58, 0}, {0x0160, 56, 59, 0}, {0x0125, 57, 60, 0},
    {0x00F6, 58, 61, 0}, {0x00CB, 59, 62, 0}, {0x00AB, 61, 63, 0}, {0x008F, 61, 32, 0},
    {0x5B12, 65, 65, 1}, {0x4D04, 80, 66, 0}, {0x412C, 81, 67, 0}, {0x37D8, 82, 68, 0},
    {0x2FE8, 83, 69, 0}, {0x293C, 84, 70, 0}, {0x2379, 86, 71, 0}, {0x1EDF, 87, 72, 0},
    {0x1AA9, 87, 73, 0}, {0x174E, 72, 74, 0}, {0x1424, 72, 75, 0}, {0x119C, 74, 76, 0},
    {0x0F6B, 74, 77, 0}, {0x0D51, 75, 78, 0}, {0x0BB6, 77, 79, 0}, {0x0A40, 77, 48, 0},
    {0x5832, 80, 81, 1}, {0x4D1C, 88, 82, 0}, {0x438E, 89, 83, 0}, {0x3BDD, 90, 84, 0},
    {0x34EE, 91, 85, 0}, {0x2EAE, 92, 86, 0}, {0x299A, 93, 87, 0}, {0x2516, 86, 71, 0},
    {0x5570, 88, 89, 1}, {0x4CA9, 95, 90, 0}, {0x44D9, 96, 91, 0}, {0x3E22, 97, 92, 0},
    {0x3824, 99, 93, 0}, {0x32B4, 99, 94, 0}, {0x2E17, 93, 86, 0}, {0x56A8, 95, 96, 1},
    {0x4F46, 101, 97, 0}, {0x47E5, 102, 98, 0}, {0x41CF, 103, 99, 0}, {0x3C3D, 104, 100, 0},
    {0x375E, 99, 93, 0}, {0x5231, 105, 102, 0}, {0x4C0F, 106, 103, 0}, {0x4639, 107, 104, 0},
    {0x415E, 103, 99, 0}, {0x5627, 105, 106, 1}, {0x50E7, 108, 107, 0}, {0x4B85, 109, 103, 0},
    {0x5597, 110, 109, 0}, {0x504F, 111, 107, 0}, {0x5A10, 110, 111, 1}, {0x5522, 112, 109, 0},
    {0x59EB, 112, 111, 1},};

constexpr const char* kDataEnded = "entropy-coded data ends before the scan does";

}  // namespace

// Reads pairs of bytes, class and id in the first, the value in the second. Values go into cond as
// they are read, so pairs before a bad one stay applied. For class 0, a value of 0x52 gives U = 5
// and L = 2.
Status parse_dac(Bytes payload, ArithConditioning& cond) {
  const std::size_t n = payload.size();
  for (std::size_t p = 0; p < n; p += 2) {
    if (n - p < 2) return fail(Error::Format, "DAC segment too short");
    const std::uint8_t cls = payload[p] >> 4, id = payload[p] & 15, value = payload[p + 1];
    if (cls == 0) {
      const std::uint8_t u = value >> 4, l = value & 15;
      if (u < l) return fail(Error::Format, "DAC conditioning has L > U");
      if (id > 3) return fail(Error::Format, "bad DAC table id");
      cond.dc_l[id] = l;
      cond.dc_u[id] = u;
    } else if (cls == 1) {
      if (value < 1 || value > 63) return fail(Error::Format, "DAC Kx out of range");
      if (id > 3) return fail(Error::Format, "bad DAC table id");
      cond.ac_kx[id] = value;
    } else {
      return fail(Error::Format, "bad DAC table class");
    }
  }
  return {};
}

// Returns 0 without moving once a marker or the end is reached, so later calls keep returning 0.
// An RST marker never sets data_ended, since it is the normal end of an interval.
std::uint32_t ArithDecoder::input_byte() {
  const std::uint64_t n = data.size();
  if (position >= n) {
    if (!marker_follows) data_ended = true;
    return 0;
  }
  const std::uint8_t b = data[position];
  if (b != 0xFF) {
    ++position;
    return b;
  }
  // Looks ahead with q and moves the position only for a stuffed byte: FF FF 00 advances by three
  // and yields a single 0xFF, while FF FF D9 leaves the position on the first FF.
  std::uint64_t q = position;
  while (q + 1 < n && data[q + 1] == 0xFF) ++q;
  if (q + 1 >= n) {
    if (!marker_follows) data_ended = true;
    return 0;
  }
  const std::uint8_t m = data[q + 1];
  if (m == 0x00) {
    position = q + 2;
    return 0xFF;
  }
  // Past the data T.81 feeds zeros; that is only running out when the file itself ended here.
  if (!marker_follows && !(m >= 0xD0 && m <= 0xD7)) data_ended = true;
  return 0;
}

void ArithDecoder::init() {
  const std::uint32_t first = input_byte();
  const std::uint32_t second = input_byte();
  // The upper 16 bits of c are what decode() compares with a. With ct at 0, the first
  // renormalisation shift fetches the third byte.
  c = (first << 24) + (second << 16);
  a = 0x10000;
  ct = 0;
}

// Doubles a until it is at least 0x8000 again and shifts c in step, so 0x2586 takes two shifts to
// 0x9618. It shifts at least once, so decode() calls it only when a has dropped below 0x8000.
void ArithDecoder::renormalise() {
  do {
    if (ct == 0) {
      // The new byte lands just below the 16 compared bits and moves up into them over the next
      // eight shifts.
      c += input_byte() << 8;
      ct = 8;
    }
    --ct;
    c <<= 1;
    a <<= 1;
  } while (a < 0x8000);
}

// A bin holds the state index in its low seven bits and the more probable symbol (MPS) in the top
// bit. For a fresh bin and a = 0x10000, a becomes 0xA5E3; if the upper half of c is below that,
// the answer is 0 and the bin stays as it was. Otherwise the answer is 1, the bin becomes 0x81 and
// a becomes 0x5A1D, then 0xB43A after one shift.
int ArithDecoder::decode(std::uint8_t& bin) {
  std::uint32_t index = bin & 0x7F;
  // Seven bits can hold up to 127, but the table ends at 112.
  if (index > 112) index = 0;
  int mps = bin >> 7;
  const QeState& st = kStates[index];
  const std::uint32_t qe = st.qe;
  auto after_lps = [&] {
    if (st.switch_mps) mps = 1 - mps;
    bin = std::uint8_t((mps << 7) | st.nlps);
  };
  auto after_mps = [&] { bin = std::uint8_t((mps << 7) | st.nmps); };
  a -= qe;
  int d;
  if ((c >> 16) < a) {
    // The estimate advances only when the interval needs renormalising, so this common path leaves
    // the bin alone.
    if (a >= 0x8000) return mps;
    // The MPS part can end up smaller than the LPS part, and then the two swap meaning: a = 0x8000
    // less 0x5A1D leaves 0x25E3, so the lower part now stands for the LPS.
    if (a < qe) {
      // The result has to be taken before after_lps(), which may flip mps.
      d = 1 - mps;
      after_lps();
    } else {
      d = mps;
      after_mps();
    }
  } else {
    c -= a << 16;
    if (a < qe) {
      d = mps;
      after_mps();
    } else {
      d = 1 - mps;
      after_lps();
    }
    a = qe;
  }
  renormalise();
  return d;
}

ArithScan::ArithScan(Bytes data, bool marker_follows, const ScanHeader& scan, bool progressive,
                     const ArithConditioning& cond)
    : conditioning(cond), ss(scan.ss), se(scan.se), al(scan.al) {
  // The data and the flag must be in place before init(), which already reads two bytes.
  decoder.data = data;
  decoder.marker_follows = marker_follows;
  decoder.init();
  // Modes are numbered as in HuffmanScan; a scan that is not progressive keeps mode 0.
  if (progressive) mode = scan.ss == 0 ? (scan.ah == 0 ? 1 : 2) : (scan.ah == 0 ? 3 : 4);
  for (std::size_t i = 0; i < scan.components.size(); ++i) {
    dc_table[i] = scan.components[i].dc_table;
    ac_table[i] = scan.components[i].ac_table;
  }
}

void ArithScan::restart() {
  // A missing marker is remembered rather than reported here; nothing resets the flag, so each
  // later block() fails.
  if (!skip_to_restart(decoder.data, decoder.position)) decoder.restart_missing = true;
  decoder.init();
  for (auto& s : dc_stats) s.fill(0);
  for (auto& s : ac_stats) s.fill(0);
  dc_context = {};
  predictors = {};
}

// Decides in turn whether the difference is zero, its sign, its magnitude category and the
// remaining bits. The first bins are chosen by the size and sign of this component's previous
// difference. The value built up is the magnitude less one: category decisions 1, 1, 0 give m = 2,
// and a following 1 bit gives v = 3, so the difference is 4 or -4.
Result<std::int32_t> ArithScan::dc_difference(std::size_t position) {
  const std::uint8_t tbl = dc_table[position];
  auto& s = dc_stats[tbl];
  const std::uint64_t x = dc_context[position];
  if (decoder.decode(s[x]) == 0) {
    dc_context[position] = 0;
    return 0;
  }
  const int sign = decoder.decode(s[x + 1]);
  std::uint64_t st = x + 2 + std::uint64_t(sign);
  std::uint32_t m = 0;
  if (decoder.decode(s[st]) != 0) {
    m = 1;
    st = 20;
    while (decoder.decode(s[st]) != 0) {
      m <<= 1;
      // Stopping here also bounds the bins: st reaches at most 34, and st + 14 at most 48, within
      // the 64 of a table.
      if (m == 0x8000) return fail(Error::Format, "DC difference out of range");
      ++st;
    }
  }
  std::uint32_t v = m;
  for (std::uint32_t bit = m >> 1; bit != 0; bit >>= 1)
    if (decoder.decode(s[st + 14]) != 0) v |= bit;
  // Sorts this difference into a context for the next block. With the default L = 0 and U = 1,
  // magnitudes 1 and 2 count as small (context 4 or 8) and larger ones as large (12 or 16).
  const std::uint32_t l = conditioning.dc_l[tbl], u = conditioning.dc_u[tbl];
  if (v < (1u << l) / 2)
    dc_context[position] = 0;
  else if (v < (1u << u))
    dc_context[position] = 4 + 4 * std::uint64_t(sign);
  else
    dc_context[position] = 12 + 4 * std::uint64_t(sign);
  const std::int32_t diff = std::int32_t(v) + 1;
  return sign ? -diff : diff;
}

// Serves sequential scans with shift 0 and progressive first passes with the scan's al. Each k
// owns three bins: end of block, zero or not, and magnitude. Zero coefficients are not written.
Status ArithScan::ac_first(std::size_t position, std::int32_t* coef, std::uint8_t shift) {
  const std::uint8_t tbl = ac_table[position];
  auto& t = ac_stats[tbl];
  const std::uint64_t kx = conditioning.ac_kx[tbl];
  for (std::uint64_t k = std::max<std::uint64_t>(ss, 1); k <= se; ++k) {
    if (decoder.decode(t[3 * (k - 1)]) != 0) break;
    // No end-of-block decision is read inside a run of zeros, because a nonzero coefficient must
    // follow.
    while (decoder.decode(t[3 * (k - 1) + 1]) == 0) {
      ++k;
      if (k > se) return fail(Error::Format, "AC coefficient past the end of the band");
    }
    const int sign = decoder.decode_fixed();
    std::uint64_t st = 3 * (k - 1) + 2;
    std::uint32_t m = 0;
    if (decoder.decode(t[st]) != 0) {
      m = 1;
      // The same bin is deliberately used for two decisions in a row, adapting in between.
      if (decoder.decode(t[st]) != 0) {
        m = 2;
        // Low and high frequencies have separate category bins, split at Kx. The low group uses
        // 189 to 202 for categories and 203 to 216 for bits, ending right before the high group at
        // 217.
        st = k <= kx ? 189 : 217;
        while (decoder.decode(t[st]) != 0) {
          m <<= 1;
          if (m == 0x8000) return fail(Error::Format, "AC coefficient out of range");
          ++st;
        }
      }
    }
    std::uint32_t v = m;
    for (std::uint32_t bit = m >> 1; bit != 0; bit >>= 1)
      if (decoder.decode(t[st + 14]) != 0) v |= bit;
    const std::int32_t value = std::int32_t(v) + 1;
    coef[k] = std::int32_t(std::uint32_t(sign ? -value : value) << shift);
  }
  return {};
}

Status ArithScan::ac_refine(std::size_t position, std::int32_t* coef) {
  auto& t = ac_stats[ac_table[position]];
  const std::int32_t p1 = std::int32_t(1) << al, m1 = -p1;
  const std::uint64_t first = std::max<std::uint64_t>(ss, 1);
  // e is one past the last coefficient that earlier passes made nonzero. Below it the block cannot
  // end, so no end-of-block decision is coded there: with nonzero values at 3 and 7, the first one
  // comes at k = 8 or later.
  std::uint64_t e = first;
  for (std::uint64_t k = first; k <= se; ++k)
    if (coef[k] != 0) e = k + 1;
  for (std::uint64_t k = first; k <= se; ++k) {
    if (k >= e && decoder.decode(t[3 * (k - 1)]) != 0) break;
    for (;;) {
      if (coef[k] != 0) {
        // Refinement moves the value away from zero: with al = 1, -4 becomes -6.
        if (decoder.decode(t[3 * (k - 1) + 2]) != 0) coef[k] += coef[k] >= 0 ? p1 : m1;
        break;
      }
      if (decoder.decode(t[3 * (k - 1) + 1]) != 0) {
        coef[k] = decoder.decode_fixed() ? m1 : p1;
        break;
      }
      ++k;
      if (k > se) return fail(Error::Format, "AC coefficient past the end of the band");
    }
  }
  return {};
}

Status ArithScan::block(std::size_t position, std::int32_t* coef) {
  switch (mode) {
    case 0:
    case 1: {
      auto diff = dc_difference(position);
      if (!diff) return std::unexpected(diff.error());
      // Adding as unsigned lets an extreme sum wrap instead of overflowing a signed integer, which
      // is undefined.
      predictors[position] =
          std::int32_t(std::uint32_t(predictors[position]) + std::uint32_t(*diff));
      coef[0] = std::int32_t(std::uint32_t(predictors[position]) << al);
      if (mode == 0)
        if (auto ok = ac_first(position, coef, 0); !ok) return ok;
      break;
    }
    case 2:
      if (decoder.decode_fixed() != 0) coef[0] |= std::int32_t(1) << al;
      break;
    case 3:
      if (auto ok = ac_first(position, coef, al); !ok) return ok;
      break;
    default:
      if (auto ok = ac_refine(position, coef); !ok) return ok;
      break;
  }
  if (decoder.data_ended || decoder.restart_missing) return fail(Error::Format, kDataEnded);
  return {};
}

}  // namespace tovira_jpeg
