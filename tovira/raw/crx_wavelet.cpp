/*
 * Rebuilds an image plane from ten frequency bands by running the inverse lifting step along rows
 * and then along columns, once per level from coarsest to finest. reconstruct checks the band
 * sizes, has workers call synthesize_line row by row into a scratch image, then hands that image
 * to inverse_vertical. The result becomes the LL band of the next level, so levels run strictly
 * one after another. Inside a pass the workers write disjoint rows and share only a FirstError,
 * which is read once the pass is over.
 */
#include "tovira/raw/crx_wavelet.h"

#include <atomic>
#include <limits>
#include <mutex>
#include <new>
#include <optional>

#include "base/parallel.h"

namespace tovira_raw::crx_wavelet {
namespace {

constexpr std::uint64_t kMaxImage = std::uint64_t{1} << 30;

RawError geometry_error() { return RawError::corrupt("invalid CRX wavelet subband geometry"); }
RawError overflow_error() { return RawError::corrupt("CRX wavelet coefficient overflow"); }

bool fits(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() &&
         v <= std::numeric_limits<std::int32_t>::max();
}

// Outputs at even positions come from low samples: 5 outputs need 3, and 4 need 2, or 3 with the
// trailing flag, whose extra sample serves as the neighbour past the end.
std::uint64_t low_count(std::uint64_t n, bool trailing) {
  return (n >> 1) + (n & 1) + ((trailing && (n & 1) == 0) ? 1 : 0);
}
// Each flag adds one high sample beyond the edge it names, so 4 outputs need 2, 3 or 4 of them.
std::uint64_t high_count(std::uint64_t n, bool leading, bool trailing) {
  return (n >> 1) + (leading ? 1 : 0) + (trailing ? 1 : 0);
}

// The first error of a parallel pass; later workers stop taking work once one is set.
class FirstError {
 public:
  bool stopped() const { return stop_.load(std::memory_order_relaxed); }
  void set(RawError e) {
    std::lock_guard lock(mutex_);
    // Keeps the error that takes the lock first, which need not be the one of the lowest row.
    if (!error_) error_ = std::move(e);
    // Relaxed order is enough because the flag is only a hint to stop early; the error itself is
    // guarded by the mutex.
    stop_.store(true, std::memory_order_relaxed);
  }
  // Takes no lock and moves the error out, so call it once, after the workers have finished.
  RawResult<void> result() {
    if (error_) return std::unexpected(std::move(*error_));
    return {};
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::optional<RawError> error_;
};

// Every value is written by the pass that fills the image, so it is not zeroed first.
std::optional<Image> zeroed(std::uint64_t width, std::uint64_t height) {
  if (height != 0 && width > kMaxImage / height) return std::nullopt;
  try {
    Image img;
    img.values.resize(width * height);
    img.width = width;
    img.height = height;
    return img;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace

RawResult<void> synthesize_line(std::span<const std::int32_t> lo, std::span<const std::int32_t> hi,
                                std::span<std::int32_t> out, bool leading, bool trailing) {
  const std::uint64_t n = out.size();
  const std::uint64_t nl = lo.size(), nh = hi.size();
  if (nl != low_count(n, trailing) || nh != high_count(n, leading, trailing))
    return std::unexpected(geometry_error());
  if (n == 0) return {};
  // With the counts already checked, no high samples means that n is 1 and no flag is set, so the
  // single low sample is the output.
  if (nh == 0) {
    out[0] = lo[0];
    return {};
  }
  const std::int64_t l = leading ? 1 : 0;
  // Indexes past either end repeat the nearest high sample, which stands in for the missing
  // neighbour when no flag supplies a real one.
  const auto h = [&](std::int64_t j) -> std::int64_t {
    if (j < 0) return hi[0];
    if (j >= std::int64_t(nh)) return hi[nh - 1];
    return hi[std::size_t(j)];
  };
  const auto even = [&](std::uint64_t i) -> std::int64_t {
    return std::int64_t{lo[i]} - ((h(std::int64_t(i) + l - 1) + h(std::int64_t(i) + l) + 2) >> 2);
  };
  bool bad = false;
  // The even outputs must be finished before the odd ones, which read them back from out. With lo
  // {10, 20}, hi {4, 2} and no flags, the evens are 10 - ((4 + 4 + 2) >> 2) = 8 and 20 - ((4 + 2 +
  // 2) >> 2) = 18, and the odds are 4 + ((8 + 18) >> 1) = 17 and 2 + ((18 + 18) >> 1) = 20.
  for (std::uint64_t i = 0; 2 * i < n; ++i) {
    const std::int64_t v = even(i);
    bad |= !fits(v);
    out[2 * i] = std::int32_t(v);
  }
  for (std::uint64_t i = 0; 2 * i + 1 < n; ++i) {
    std::int64_t r;
    if (2 * i + 2 < n) {
      r = out[2 * i + 2];
    } else if (trailing) {
      // Only an even n gets here: the right neighbour lies one past the output, so it is computed
      // from the extra low sample and never stored.
      r = even(n / 2);
      bad |= !fits(r);
    } else {
      r = out[2 * i];
    }
    const std::int64_t v = std::int64_t{hi[i + l]} + ((std::int64_t{out[2 * i]} + r) >> 1);
    bad |= !fits(v);
    out[2 * i + 1] = std::int32_t(v);
  }
  // Overflow is reported only after both loops, so on an error out holds truncated values and must
  // be discarded.
  if (bad) return std::unexpected(overflow_error());
  return {};
}

RawResult<void> inverse_vertical(const Image& intermediate, Image& out, std::uint64_t width,
                                 bool top, bool bottom) {
  const std::uint64_t n = out.height;
  const std::uint64_t nl = low_count(n, bottom), nh = high_count(n, top, bottom);
  if (intermediate.width != width || out.width != width || intermediate.height != nl + nh ||
      intermediate.values.size() != width * intermediate.height ||
      out.values.size() != width * n)
    return std::unexpected(geometry_error());
  if (n == 0 || width == 0) return {};
  const std::int32_t* base = intermediate.values.data();
  const auto lo_row = [&](std::uint64_t i) { return base + i * width; };
  const auto hi_row = [&](std::int64_t j) {
    if (j < 0) j = 0;
    if (j >= std::int64_t(nh)) j = std::int64_t(nh) - 1;
    return base + (nl + std::uint64_t(j)) * width;
  };
  if (nh == 0) {
    std::copy(base, base + width, out.values.begin());
    return {};
  }
  const std::int64_t l = top ? 1 : 0;
  // Even row i of the output, the low row minus the rounded quarter of its two high neighbours.
  const auto even_row = [&](std::uint64_t i, std::int32_t* dst) {
    const std::int32_t* lo = lo_row(i);
    const std::int32_t* h0 = hi_row(std::int64_t(i) + l - 1);
    const std::int32_t* h1 = hi_row(std::int64_t(i) + l);
    bool bad = false;
    for (std::uint64_t c = 0; c < width; ++c) {
      const std::int64_t v = std::int64_t{lo[c]} - ((std::int64_t{h0[c]} + h1[c] + 2) >> 2);
      bad |= !fits(v);
      dst[c] = std::int32_t(v);
    }
    return bad;
  };
  FirstError first;
  // Work is split by row pairs 2i and 2i + 1, so no two workers write the same row; an odd height
  // leaves the last pair with its even row alone.
  const std::uint64_t pairs = (n + 1) / 2;
  base::parallel::for_range(pairs, [&](std::size_t begin, std::size_t end) {
    std::vector<std::int32_t> next;
    try {
      next.resize(width);
    } catch (const std::bad_alloc&) {
      first.set(RawError::limit("CRX wavelet allocation"));
      return;
    }
    for (std::size_t i = begin; i < end && !first.stopped(); ++i) {
      std::int32_t* e = out.values.data() + 2 * i * width;
      bool bad = even_row(i, e);
      if (2 * i + 1 < n) {
        const std::int32_t* r = e;
        if (2 * i + 2 < n || bottom) {
          // The even row below belongs to the next pair, which another worker may be writing at
          // this moment, so it is recomputed into a private buffer instead of being read from out.
          bad |= even_row(i + 1, next.data());
          r = next.data();
        }
        const std::int32_t* hi = hi_row(std::int64_t(i) + l);
        std::int32_t* o = e + width;
        for (std::uint64_t c = 0; c < width; ++c) {
          const std::int64_t v = std::int64_t{hi[c]} + ((std::int64_t{e[c]} + r[c]) >> 1);
          bad |= !fits(v);
          o[c] = std::int32_t(v);
        }
      }
      if (bad) first.set(overflow_error());
    }
  });
  return first.result();
}

RawResult<Image> reconstruct(std::span<const BandView> bands, std::uint64_t w0, std::uint64_t h0,
                             bool left, bool right) {
  if (bands.size() != 10 || w0 == 0 || h0 == 0) return std::unexpected(geometry_error());
  if (w0 > kMaxImage / h0) return std::unexpected(RawError::limit("CRX wavelet image size"));
  // Input size of each level, finest first.
  std::uint64_t sw[4], sh[4];
  sw[0] = w0;
  sh[0] = h0;
  // Without the right flag a width of 10 gives 10, 5, 3, 2; with it, 10, 6, 4, 3. The height never
  // carries a flag.
  for (int lv = 0; lv < 3; ++lv) {
    sw[lv + 1] = low_count(sw[lv], right);
    sh[lv + 1] = low_count(sh[lv], false);
  }
  BandView ll = bands[0];
  Image level;  // the output of the last level run, which `ll` views from then on
  for (int lv = 2; lv >= 0; --lv) {
    const std::uint64_t w = sw[lv], h = sh[lv];
    const std::uint64_t lw = low_count(w, right), hw = high_count(w, left, right);
    const std::uint64_t lh = low_count(h, false), hh = high_count(h, false, false);
    // Bands are stored coarsest first while lv counts down, so lv 2, 1 and 0 start at bands 1, 4
    // and 7.
    const std::size_t first_band = 1 + 3 * std::size_t(2 - lv);
    const BandView& hl = bands[first_band];
    const BandView& lhb = bands[first_band + 1];
    const BandView& hhb = bands[first_band + 2];
    const auto is = [](const BandView& b, std::uint64_t bw, std::uint64_t bh) {
      return b.width == bw && b.height == bh && b.values.size() == bw * bh;
    };
    // Exact sizes keep the workers' subspan calls in range, and the zero test protects the
    // divisions that follow.
    if (!is(ll, lw, lh) || !is(hl, hw, lh) || !is(lhb, lw, hh) || !is(hhb, hw, hh) || w * h == 0)
      return std::unexpected(geometry_error());
    if (w > kMaxImage / h || w > kMaxImage / (lh + hh))
      return std::unexpected(RawError::limit("CRX wavelet image size"));
    auto mid = zeroed(w, lh + hh);
    if (!mid) return std::unexpected(RawError::limit("CRX wavelet allocation"));
    FirstError first;
    base::parallel::for_range(lh + hh, [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end && !first.stopped(); ++r) {
        // Rows before lh join LL with HL and the rest join LH with HH, which leaves the low rows
        // first, as inverse_vertical expects.
        const bool low = r < lh;
        const std::uint64_t row = low ? r : r - lh;
        const BandView& a = low ? ll : lhb;
        const BandView& b = low ? hl : hhb;
        auto res = synthesize_line(a.values.subspan(row * a.width, a.width),
                                   b.values.subspan(row * b.width, b.width),
                                   std::span(mid->values).subspan(r * w, w), left, right);
        if (!res) first.set(std::move(res.error()));
      }
    });
    if (auto r = first.result(); !r) return std::unexpected(std::move(r.error()));
    auto next = zeroed(w, h);
    if (!next) return std::unexpected(RawError::limit("CRX wavelet allocation"));
    if (auto r = inverse_vertical(*mid, *next, w, false, false); !r)
      return std::unexpected(std::move(r.error()));
    // From the second level on, this move frees the buffer that ll has been viewing, so ll must be
    // pointed at the new one before it is read again.
    level = std::move(*next);
    ll = BandView{level.values, level.width, level.height};
  }
  if (level.width != w0 || level.height != h0) return std::unexpected(geometry_error());
  return level;
}

}  // namespace tovira_raw::crx_wavelet
