/*
 * Decodes the compressed sample stream of a RAF file. The entry point checks the stream header,
 * cuts the strip into vertical stripes and hands them to a parallel loop, where each stripe gets
 * its own decoder and writes its own columns of one shared image. Inside a stripe the order is
 * strict: groups of six rows follow one another, since each sample is predicted from earlier lines
 * and its code length depends on statistics gathered so far. The first error recorded is returned,
 * and stripes not yet started are then skipped.
 */
#include "tovira/raw/rafc.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <optional>
#include <string>
#include "base/format.h"
#include <mutex>

#include "base/memory.h"
#include "base/parallel.h"
#include "tovira/raw/record.h"

namespace tovira_raw::rafc {

namespace {

// Line buffers in their fixed order: red 0-4, green 0-7, blue 0-4.
enum Line : int { R0 = 0, R2 = 2, R3, R4, G0 = 5, G2 = 7, G3, G4, G5, G6, G7, B0 = 13, B2 = 15, B3, B4, kLines = 18 };

// The colour at each row and column of the repeating 6 x 6 cell; build_output_map uses it to find
// the line buffer that holds a pixel.
constexpr char kXtransRows[6][7] = {"GGRGGB", "GGBGGR", "BRGRBG", "GGBGGR", "GGRGGB", "RBGBRG"};

// The pairs of one group of six lines with their decode masks (bit p mod 4 set: decoded).
struct PairSpec {
  int first, second;
  std::uint8_t first_mask, second_mask;
};
// The order matters, because a line is predicted from the two lines of its colour before it. Pairs
// k and k + 3 share one set of gradients. The masks are only tested at even positions, so 0b1010
// means that no even position is decoded and 0b1110 that only positions 2, 6, 10 and so on are.
constexpr PairSpec kPairs[6] = {
    {R2, G2, 0b1010, 0b1111}, {G3, B2, 0b1111, 0b1010}, {R3, G4, 0b1110, 0b1010},
    {G5, B3, 0b1111, 0b1011}, {R4, G6, 0b1011, 0b1111}, {G7, B4, 0b1010, 0b1110},
};

struct QTable {
  std::int32_t q_base = 0;
  std::int32_t total = 0;   // TV
  std::int32_t raw_bits = 0;  // RB
  std::int32_t escape = 0;  // EL
  std::int32_t step = 1;    // ST
};

// Residuals are coded in steps of 2q + 1. For 14 bits, q = 0 gives total 16384, raw_bits 14 and
// escape 41; q = 2 gives total 3278, raw_bits 12, escape 43 and step 5.
QTable make_table(std::int32_t q, std::uint32_t bits) {
  QTable t;
  const std::int32_t max = (std::int32_t{1} << bits) - 1;
  t.q_base = q;
  t.total = (max + 2 * q) / (2 * q + 1) + 1;
  t.raw_bits = std::bit_width(std::uint32_t(t.total - 1));
  t.escape = 4 * std::int32_t(bits) - t.raw_bits - 1;
  t.step = 2 * q + 1;
  return t;
}

// A running sum of residual magnitudes and their count; the ratio of the two sets the number of
// low bits of the next code.
struct Gradient {
  std::uint32_t value1 = 0, value2 = 0;
};

// For 14 bits and q = 0 this is 16416 >> 6 = 256; the floor of 2 serves small tables.
std::uint32_t gradient_start(const QTable& t) { return std::max<std::uint32_t>(2, std::uint32_t(t.total + 32) >> 6); }

// Reads bits most significant first through a 64-bit accumulator. Only its lowest held_ bits are
// unread; the bits above them are stale and must be shifted or masked away.
class BitReader {
 public:
  explicit BitReader(Bytes data) : data_(data) {}

  static constexpr int kTooLong = -1;
  static constexpr int kEnded = -2;

  // The number of zero bits before the next one bit, which is consumed; kTooLong past `limit`
  // zeros, kEnded when the bytes end first.
  int zeros_then_one(int limit) {
    int zeros = 0;
    for (;;) {
      if (held_ == 0) refill();
      if (held_ == 0) return kEnded;
      // Moves the unread bits to the top and pushes the stale ones out. The check above keeps
      // held_ from being 0, as a shift by 64 is undefined.
      const std::uint64_t window = acc_ << (64 - held_);
      if (window != 0) {
        const int lead = std::countl_zero(window);
        zeros += lead;
        // The one bit is consumed with its zeros: 0001 returns 3 and uses up 4 bits.
        held_ -= lead + 1;
        if (zeros > limit) return -1;
        return zeros;
      }
      // Everything held was zero, so it is counted and the search goes on with fresh bytes.
      zeros += held_;
      held_ = 0;
      if (zeros > limit) return -1;
    }
  }

  // The next n bits (at most 24); `ended` is set when the bytes end first.
  std::uint32_t bits(int n, bool& ended) {
    if (n == 0) return 0;
    if (held_ < n) refill();
    if (held_ < n) {
      ended = true;
      return 0;
    }
    held_ -= n;
    return std::uint32_t(acc_ >> held_) & ((std::uint32_t{1} << n) - 1);
  }

  std::uint64_t position() const { return pos_ * 8 - std::uint64_t(held_); }

 private:
  void refill() {
    // Stopping above 56 leaves room for one more byte, so held_ cannot exceed 64.
    while (held_ <= 56 && pos_ < data_.size()) {
      acc_ = acc_ << 8 | data_[pos_++];
      held_ += 8;
    }
  }

  Bytes data_;
  std::size_t pos_ = 0;
  std::uint64_t acc_ = 0;
  int held_ = 0;
};

// Decodes one stripe into line buffers that keep the current six-row group and the last two lines
// of each colour from the group before. An instance serves a single run, since the reader and the
// gradients carry on from where they stopped.
class StripeDecoder {
 public:
  StripeDecoder(const FujiStripe& stripe, std::uint64_t height, std::uint32_t bits, bool xtrans)
      : stripe_(stripe), height_(height), bits_(bits), xtrans_(xtrans), reader_(stripe.data) {
    max_ = (std::int32_t{1} << bits) - 1;
    // A line holds two samples for three X-Trans columns or one for two Bayer columns, so both
    // sizes serve 768 columns.
    lw_ = xtrans ? 512 : 384;
    // One guard cell on each side lets the predictors read past both ends; position p therefore
    // sits at index p + 1.
    stride_ = lw_ + 2;
    lines_.assign(std::size_t(kLines * stride_), 0);
    for (int t = 0; t < 3; ++t) {
      small_[t] = make_table(t, bits);
      // These gradients are set once and adapt over the whole stripe, unlike the main ones, which
      // set_main restarts.
      for (auto& g : small_grad_[t]) g = {gradient_start(small_[t]), 1};
    }
  }

  // The stripe's 6 x floor(height / 6) rows of its width into `out`, rows `stride` apart; or
  // its error.
  RawResult<void> run(std::uint16_t* out, std::size_t stride) {
    const std::uint64_t w = stripe_.width, groups = height_ / 6;
    build_output_map();
    std::int32_t previous_q = -1;
    for (std::uint64_t g = 0; g < groups; ++g) {
      std::int32_t q = 0;
      // Without a table every group uses q = 0, where the step is 1 and residuals are exact.
      if (stripe_.qtable) {
        if (g >= stripe_.qtable->size()) return std::unexpected(RawError::corrupt("truncated quantizer table"));
        q = (*stripe_.qtable)[g];
      }
      // The gradients restart only when q changes, so groups with an equal q keep what they have
      // learned.
      if (g == 0 || q != previous_q) set_main(q);
      previous_q = q;
      for (int k = 0; k < 6; ++k) {
        decode_pair_lines(k);
        if (error_) return std::unexpected(std::move(*error_));
      }
      for (int r = 0; r < 6; ++r) {
        std::uint16_t* row = out + (6 * g + std::uint64_t(r)) * stride;
        for (std::uint64_t x = 0; x < w; ++x) row[x] = std::uint16_t(lines_[map_[r][x]]);
      }
      // The last two lines of each colour become the history of the next group. This must follow
      // the output loop and keep its order, as the next group overwrites the sources.
      copy_line(R0, R3), copy_line(R0 + 1, R4);
      copy_line(G0, G6), copy_line(G0 + 1, G7);
      copy_line(B0, B3), copy_line(B0 + 1, B4);
    }
    return {};
  }

 private:
  std::int32_t* line(int l) { return lines_.data() + std::size_t(l) * std::size_t(stride_); }
  void copy_line(int to, int from) { std::copy_n(line(from), stride_, line(to)); }

  void build_output_map() {
    for (int r = 0; r < 6; ++r) {
      map_[r].resize(std::size_t(stripe_.width));
      for (std::uint64_t x = 0; x < stripe_.width; ++x) {
        char colour;
        std::uint64_t pos;
        if (xtrans_) {
          colour = kXtransRows[r][x % 6];
          // Columns 1 and 2 of each triple share a position, which does not clash because their
          // colours differ in every row of the pattern. Column 4 gives 2 * 1 + 1 = 3.
          pos = 2 * (x / 3) + (x % 3 != 0 ? 1 : 0);
        } else {
          colour = (r % 2 == 0) ? (x % 2 == 0 ? 'R' : 'G') : (x % 2 == 0 ? 'G' : 'B');
          pos = x / 2;
        }
        // Green has a line for each row, red and blue one for two rows, so row 4 reads R4 or G6.
        // The last + 1 in the index skips the guard cell.
        const int l = colour == 'R' ? R2 + (r >> 1) : colour == 'G' ? G2 + r : B2 + (r >> 1);
        map_[r][x] = std::size_t(l) * std::size_t(stride_) + std::size_t(pos) + 1;
      }
    }
  }

  void set_main(std::int32_t q) {
    main_ = make_table(q, bits_);
    // Limits between the five gradient classes, growing with q; for q = 0 they are 0, 18, 67 and
    // 276.
    qp_ = {q, 3 * q + 18, 5 * q + 67, 7 * q + 276};
    for (auto& g : main_grad_) g = {gradient_start(main_), 1};
  }

  void decode_pair_lines(int k) {
    const PairSpec& spec = kPairs[k];
    const int group = k % 3;
    for (const int l : {spec.first, spec.second}) {
      std::int32_t* cur = line(l);
      const std::int32_t* above = line(l - 1);
      // The guard cells repeat the end samples of the line above, which is complete by now because
      // pairs run in order.
      cur[0] = above[1];
      cur[lw_ + 1] = above[lw_];
    }
    const std::uint8_t masks[2] = {xtrans_ ? spec.first_mask : std::uint8_t(0b1111),
                                   xtrans_ ? spec.second_mask : std::uint8_t(0b1111)};
    const int ls[2] = {spec.first, spec.second};
    for (int p = 0; p < 8 && p < lw_; p += 2)
      for (int i = 0; i < 2; ++i) even(ls[i], masks[i], group, p);
    // Odd positions run seven behind the even ones, because odd() needs the decoded sample on its
    // right: even 8 is followed by odd 1. The loop goes on past the last even position until the
    // final odd ones are done. Both lines share the bit stream, so this interleaving cannot be
    // changed.
    for (int l = 8, step = 0; step < lw_ / 2; l += 2, ++step) {
      if (l < lw_)
        for (int i = 0; i < 2; ++i) even(ls[i], masks[i], group, l);
      if (l - 7 < lw_)
        for (int i = 0; i < 2; ++i) odd(ls[i], group, l - 7);
    }
  }

  void even(int l, std::uint8_t mask, int group, int p) {
    std::int32_t* cur = line(l) + 1;
    const std::int32_t* above = line(l - 1) + 1;
    const std::int32_t* two = line(l - 2) + 1;
    const std::int32_t rb = above[p], rc = above[p - 1], rd = above[p + 1], rf = two[p];
    // The neighbour that differs most from the sample directly above is left out of the
    // prediction. With rb = 100, rc = 160, rf = 102 and rd = 101, rc is dropped and the result is
    // 403 >> 2 = 100.
    const std::int32_t cb = std::abs(rc - rb), fb = std::abs(rf - rb), db = std::abs(rd - rb);
    std::int32_t pred;
    if (cb > fb && cb > db) pred = (rf + rd + 2 * rb) >> 2;
    else if (db > cb && db > fb) pred = (rf + rc + 2 * rb) >> 2;
    else pred = (rd + rc + 2 * rb) >> 2;
    // A position whose mask bit is clear takes the prediction as its value and consumes no bits.
    if (mask >> (p % 4) & 1) cur[p] = decode_sample(group, 0, rb - rf, rc - rb, pred);
    else cur[p] = pred;
  }

  void odd(int l, int group, int p) {
    std::int32_t* cur = line(l) + 1;
    const std::int32_t* above = line(l - 1) + 1;
    const std::int32_t ra = cur[p - 1], rg = cur[p + 1], rb = above[p], rc = above[p - 1], rd = above[p + 1];
    // When the sample above lies between its own neighbours, the left and right samples suffice;
    // otherwise it is a local peak or dip and gets half the weight. With ra = 100, rg = 104, rb =
    // 120 and rc = rd = 100 the prediction is 444 >> 2 = 111.
    const bool between = (rc <= rb && rb <= rd) || (rd <= rb && rb <= rc);
    const std::int32_t pred = between ? (ra + rg) >> 1 : (ra + rg + 2 * rb) >> 2;
    cur[p] = decode_sample(group, 1, rb - rc, rc - ra, pred);
  }

  std::int32_t quant_main(std::int32_t v) const {
    const std::int32_t a = std::abs(v);
    // Gives a class from -4 to 4. For q = 0, 17 is class 1, 18 is class 2 and -70 is class -3.
    const std::int32_t q = a <= qp_[0] ? 0 : a < qp_[1] ? 1 : a < qp_[2] ? 2 : a < qp_[3] ? 3 : 4;
    return v < 0 ? -q : q;
  }

  std::int32_t decode_sample(int group, int parity, std::int32_t d1, std::int32_t d2, std::int32_t pred) {
    const std::int32_t s = std::abs(d1) + std::abs(d2);
    const std::int32_t q = main_.q_base;
    int small = -1;
    // Flat surroundings use a finer table than the group's q. With q = 3, sums up to 5 take table
    // 0, 6 takes table 1, 7 takes table 2 and larger sums the main table.
    if (q >= 1 && s <= 5) small = 0;
    else if (q >= 2 && s == 6) small = 1;
    else if (q >= 3 && s == 7) small = 2;
    const QTable* table;
    Gradient* grad;
    std::int32_t c;
    if (small >= 0) {
      const std::int32_t t = small;
      const auto sign = [t](std::int32_t v) { return std::abs(v) > t ? (v > 0) - (v < 0) : 0; };
      c = 3 * sign(d1) + sign(d2);
      table = &small_[small];
      grad = &small_grad_[small][(group * 2 + parity) * 5 + std::abs(c)];
    } else {
      c = 9 * quant_main(d1) + quant_main(d2);
      table = &main_;
      // Mirrored gradients share a context through abs(c), which lies between 0 and 40; the sign
      // of c is applied to the residual below.
      grad = &main_grad_[(group * 2 + parity) * 41 + std::abs(c)];
    }
    int k = 0;
    while ((std::uint64_t{grad->value2} << k) < grad->value1) ++k;
    // After a failure the rest of the pair yields 0 without touching the reader, until run() sees
    // the error.
    if (error_) return 0;
    const int prefix = reader_.zeros_then_one(table->escape);
    if (prefix < 0) return fail(prefix == BitReader::kEnded ? "truncated entropy stream" : "invalid residual escape");
    bool ended = false;
    std::uint32_t r;
    // A prefix equal to escape announces a plain value of raw_bits bits, stored less 1. Otherwise
    // the prefix forms the high part: k = 8, prefix 2 and low bits 5 give 517.
    if (prefix == table->escape) r = reader_.bits(table->raw_bits, ended) + 1;
    else r = std::uint32_t(prefix) << k | reader_.bits(k, ended);
    if (ended) return fail("truncated entropy stream");
    if (r > std::uint32_t(table->total))
      return fail(base::format("residual {} outside sample range {} (k={}, prefix={}, bits={}, position={})", r,
                              table->total, k, prefix, table->raw_bits, reader_.position()));
    // Adds the magnitude of the signed residual: r = 5 stands for -3 and adds 3.
    grad->value1 += r / 2 + (r & 1);
    // Halving the sum and the count keeps their ratio but gives recent samples more influence.
    if (grad->value2 == 64) {
      grad->value1 >>= 1;
      grad->value2 = 32;
    }
    grad->value2 += 1;
    // Even codes are zero or positive and odd ones negative: 0, 1, 2, 3 become 0, -1, 1, -2.
    const std::int32_t code = (r & 1) == 0 ? std::int32_t(r / 2) : -std::int32_t(r / 2) - 1;
    std::int32_t value = c >= 0 ? pred + code * table->step : pred - code * table->step;
    const std::int32_t wrap = table->total * table->step;
    // Residuals wrap around the sample range. With 14 bits and q = 0, a prediction of 16380 plus
    // 10 gives 16390, which becomes 6. For q above 0 the result may still lie up to q outside the
    // range, hence the clamp.
    if (value < -table->q_base) value += wrap;
    else if (value > table->q_base + max_) value -= wrap;
    return std::clamp(value, 0, max_);
  }

  std::int32_t fail(std::string what) {
    // Only the first error is kept, since later ones would merely follow from it.
    if (!error_) error_ = RawError::corrupt(std::move(what));
    return 0;
  }

  // Held by reference, so the stripe must outlive the decoder.
  const FujiStripe& stripe_;
  std::optional<RawError> error_;
  std::uint64_t height_;
  std::uint32_t bits_;
  bool xtrans_;
  BitReader reader_;
  std::int32_t max_ = 0;
  int lw_ = 0, stride_ = 0;
  std::vector<std::int32_t> lines_;
  std::array<std::vector<std::size_t>, 6> map_;
  QTable main_;
  std::array<std::int32_t, 4> qp_{};
  std::array<Gradient, 3 * 2 * 41> main_grad_{};
  std::array<QTable, 3> small_{};
  std::array<std::array<Gradient, 3 * 2 * 5>, 3> small_grad_{};
};

}  // namespace

RawResult<void> decode_fuji_compressed(std::span<const FujiStripe> stripes, std::uint64_t height,
                                       std::uint32_t bits, bool xtrans, std::span<std::uint16_t> image,
                                       std::uint64_t width) {
  std::atomic<bool> stop = false;
  std::mutex lock;
  std::optional<RawError> first;
  base::parallel::for_each(stripes.size(), [&](std::size_t t) {
    // The flag is only a hint to skip work, so relaxed order is enough; stripes already running
    // finish normally.
    if (stop.load(std::memory_order_relaxed)) return;
    const FujiStripe& stripe = stripes[t];
    const std::uint64_t x0 = kStripeWidth * t;
    std::uint64_t area = 0;
    RawResult<void> rows = std::unexpected(RawError::limit("image too large"));
    if (stripe.width == 0) return;
    // Checks that the stripe's columns lie inside the image. As stripes cover separate columns,
    // they write to it without a lock.
    if (x0 + stripe.width > width || height * width > image.size()) {
      rows = std::unexpected(RawError::corrupt("Fujifilm compressed RAF: invalid stripe placement"));
    } else if (!__builtin_mul_overflow(height, stripe.width, &area) && area <= kMaxRawSamples) {
      rows = StripeDecoder(stripe, height, bits, xtrans).run(image.data() + x0, std::size_t(width));
    }
    if (rows) return;
    const std::lock_guard guard(lock);
    // Keeps the error that takes the lock first, which need not be that of the leftmost stripe.
    if (!first) first = std::move(rows).error();
    stop = true;
  });
  if (first) return std::unexpected(std::move(*first));
  return {};
}

namespace {

RawError corrupt(std::string_view what) { return RawError::corrupt(base::format("Fujifilm compressed RAF: {}", what)); }

std::uint16_t be16(Bytes b, std::size_t at) { return std::uint16_t(b[at] << 8 | b[at + 1]); }
std::uint32_t be32(Bytes b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

}  // namespace

RawResult<Samples::U16> decode_compressed(Bytes strip, std::uint64_t width, std::uint64_t height,
                                                        std::uint32_t bits, bool xtrans, bool skip,
                                                        std::uint64_t max_pixels) {
  if (strip.size() < 16) return std::unexpected(corrupt("truncated header"));
  if (strip[0] != 'I' || strip[1] != 'S') return std::unexpected(corrupt("missing compression signature"));
  const std::uint8_t flag = strip[2];
  if (flag >= 2) return std::unexpected(corrupt("invalid compression flag"));
  if (strip[3] != (xtrans ? 16 : 0)) return std::unexpected(corrupt("compression sensor type disagrees with CFA"));
  if (bits != 12 && bits != 14 && bits != 16)
    return std::unexpected(RawError::unsupported(base::format("Fujifilm compressed RAF at {} bits", bits)));
  const std::uint64_t h_field = be16(strip, 5), rounded = be16(strip, 7), w_field = be16(strip, 9);
  const std::uint64_t blocks = strip[13], line_count = be16(strip, 14);
  // Matching the 16-bit fields also bounds width and height, so their product below cannot
  // overflow.
  if (strip[4] != bits || h_field != height || blocks == 0 || w_field != width ||
      blocks != (width + kStripeWidth - 1) / kStripeWidth || rounded != blocks * kStripeWidth || height % 6 != 0 ||
      strip[11] != 0x03 || strip[12] != 0x00 || line_count != height / 6)
    return std::unexpected(corrupt("inconsistent compression dimensions"));
  if (width * height > std::min(max_pixels, kMaxRawSamples)) return std::unexpected(RawError::limit("image too large"));

  // The stripe sizes take 4 bytes each, padded to a multiple of 16: nine stripes need 36 bytes,
  // padded to 48, so the table ends at byte 64.
  const std::uint64_t table_end = 16 + 16 * ((blocks + 3) / 4);
  // Each stripe's quantizer table has one byte per group of six rows, padded to 16: 693 groups
  // take 704 bytes.
  const std::uint64_t slot = 16 * ((line_count + 15) / 16);
  std::uint64_t start = flag == 0 ? table_end + blocks * slot : table_end;
  if (flag == 0 && start > strip.size()) return std::unexpected(corrupt("truncated quantizer tables"));
  std::vector<FujiStripe> stripes;
  stripes.reserve(blocks);
  for (std::uint64_t t = 0; t < blocks; ++t) {
    if (16 + 4 * (t + 1) > strip.size()) return std::unexpected(corrupt("truncated stripe size table"));
    const std::uint32_t size = be32(strip, std::size_t(16 + 4 * t));
    std::uint64_t end = 0;
    if (__builtin_add_overflow(start, std::uint64_t{size}, &end)) return std::unexpected(corrupt("stripe size overflow"));
    // Stripes lie back to back, so each end is the next start; an empty stripe is treated as
    // corrupt.
    if (size == 0 || end > strip.size()) return std::unexpected(corrupt("stripe outside file"));
    FujiStripe stripe;
    stripe.data = strip.subspan(std::size_t(start), size);
    stripe.size = size;
    stripe.lines = line_count;
    stripe.width = std::min(kStripeWidth, width - kStripeWidth * t);
    if (flag == 0) {
      const std::uint64_t at = table_end + t * slot;
      if (at + line_count > strip.size()) return std::unexpected(corrupt("truncated quantizer table"));
      stripe.qtable = strip.subspan(std::size_t(at), std::size_t(line_count));
    }
    stripes.push_back(stripe);
    start = end;
  }
  // Returning only here means that a metadata read still rejects a broken header or stripe table.
  if (skip) return Samples::U16{};

  // Stripes write their columns of the one output; rows past the last whole group of six stay 0.
  Samples::U16 out = Samples::zeroed_u16(std::size_t(width * height));
  if (auto ok = decode_fuji_compressed(stripes, height, bits, xtrans, out, width); !ok)
    return std::unexpected(std::move(ok).error());
  return out;
}

}  // namespace tovira_raw::rafc
