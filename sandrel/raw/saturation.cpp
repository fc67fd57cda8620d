#include "sandrel/raw/saturation.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/parallel.h"
#include "sandrel/raw/mosaic.h"

namespace sandrel_raw::saturation {

namespace {

constexpr std::size_t kBins = 65536;

float white_of(const OpenedRaw& raw) { return raw.white.empty() ? 65535.0f : raw.white.front(); }

// The pattern colour of a photosite, colours above 2 counting as blue.
std::uint8_t colour_class(const CfaPattern& cfa, std::uint64_t x, std::uint64_t y) {
  return std::min<std::uint8_t>(cfa.color_at(x, y), 2);
}

// The colour classes of the active area's columns, for each row of the pattern's period: the
// rows y and y + height of a pattern have the same colours.
class ActiveClasses {
 public:
  ActiveClasses(const CfaPattern& cfa, const RawRect& a)
      : period_(std::max<std::uint64_t>(cfa.height, 1)), y0_(a.y), width_(a.width),
        classes_(std::min<std::uint64_t>(period_, a.height) * a.width) {
    for (std::uint64_t r = 0; r * width_ < classes_.size(); ++r)
      for (std::uint64_t x = 0; x < width_; ++x) classes_[r * width_ + x] = colour_class(cfa, a.x + x, a.y + r);
  }
  // Row y (inside the active area) from its first column.
  const std::uint8_t* row(std::uint64_t y) const { return classes_.data() + ((y - y0_) % period_) * width_; }
  // The rows held: the pattern's period, or the area's height when that is less.
  std::uint64_t rows() const { return width_ == 0 ? 0 : classes_.size() / width_; }

 private:
  std::uint64_t period_, y0_, width_;
  std::vector<std::uint8_t> classes_;
};

}  // namespace

ClipLevels detect_clip_levels(const OpenedRaw& raw) {
  ClipLevels none;
  const tovira_raw::Samples::U16* samples = mosaic::plain_samples(raw);
  if (!samples) return none;
  const float white = white_of(raw);
  const float black = mosaic::mean_black(raw.black);
  if (!std::isfinite(white) || white > 65535.0f || !(white > black)) return none;
  if (!std::isfinite(black) || black < 0.0f) return none;
  if (!mosaic::area_inside(raw.active_area, raw.width, raw.height)) return none;

  const float span = white - black;
  const auto mid = static_cast<std::uint64_t>(std::max(std::ceil(black + 0.5f * span), 0.0f));
  const auto top = std::min<std::uint64_t>(static_cast<std::uint64_t>(white), 65535);
  if (mid + 64 >= top) return none;

  // The tests below read the count of each sample value from 64 below `mid` up to `margin` + 1
  // past `top` (the peak lies below `top`), and the sum of the counts above that: those values
  // have a bin each, and the values above the range one bin. The values below the range are
  // read by no test and not counted (bin 0 stays empty): most of a photo lies there, and their
  // counts all going to one counter made each count wait for the one before. One flat zeroed
  // allocation: bin-major, three class counts per bin. Bands of rows count on the pool, each
  // into a histogram of its own, and the counts are summed. A class's photosite count depends
  // on the pattern alone and is taken from the classes' rows.
  const auto margin = std::max<std::uint64_t>(static_cast<std::uint64_t>(0.01f * span), 1);
  const std::uint64_t lo = mid >= 64 ? mid - 64 : 0;
  const std::uint64_t hi = std::min<std::uint64_t>(top + margin + 1, kBins - 1);
  const std::uint64_t over = hi - lo + 2;
  const RawRect& a = raw.active_area;
  const ActiveClasses classes(*raw.cfa, a);
  const std::size_t bands = std::clamp<std::size_t>(static_cast<std::size_t>(a.height / 64), 1, 16);
  std::vector<std::vector<std::uint32_t>> band_hist(bands);
  base::parallel::for_each(bands, [&](std::size_t b) {
    std::vector<std::uint32_t>& hist = band_hist[b];
    hist.assign(static_cast<std::size_t>(over + 1) * 3, 0);
    // In locals: through the lambda's references every count reloaded them.
    std::uint32_t* const h = hist.data();
    const std::uint64_t first = lo, last = hi, beyond = over, width = a.width;
    const auto count = [&](const std::uint16_t* row, const std::uint8_t* k, std::uint64_t x) {
      const std::uint64_t v = row[x];
      if (v >= first) ++h[(v > last ? beyond : v - first + 1) * 3 + k[x]];
    };
    for (std::uint64_t y = a.y + a.height * b / bands; y < a.y + a.height * (b + 1) / bands; ++y) {
      const std::uint16_t* row = samples->data() + y * raw.width + a.x;
      const std::uint8_t* k = classes.row(y);
      std::uint64_t x = 0;
      // Sixteen samples at a time, passed over at once when all lie below the range.
      for (; x + 16 <= width; x += 16) {
        std::uint16_t top16 = 0;
        for (std::uint64_t i = 0; i < 16; ++i) top16 = std::max(top16, row[x + i]);
        if (top16 < first) continue;
        for (std::uint64_t i = 0; i < 16; ++i) count(row, k, x + i);
      }
      for (; x < width; ++x) count(row, k, x);
    }
  });
  std::vector<std::uint32_t> hist = std::move(band_hist[0]);
  for (std::size_t b = 1; b < bands; ++b)
    for (std::size_t i = 0; i < hist.size(); ++i) hist[i] += band_hist[b][i];
  // Area row r has the classes of pattern row r mod the period.
  std::array<std::uint64_t, 3> total{};
  for (std::uint64_t r = 0; r < classes.rows(); ++r) {
    std::array<std::uint64_t, 3> in_row{};
    const std::uint8_t* k = classes.row(a.y + r);
    for (std::uint64_t x = 0; x < a.width; ++x) ++in_row[k[x]];
    const std::uint64_t rows = (a.height - r + classes.rows() - 1) / classes.rows();
    for (std::size_t c = 0; c < 3; ++c) total[c] += in_row[c] * rows;
  }
  const float ceiling = white - 0.03f * span;
  const float near_white = black + 0.9f * span;
  const int depth = static_cast<int>(std::clamp<std::uint32_t>(raw.bit_depth, 1, 16));
  const float near_depth_top = black + 0.9f * (std::ldexp(1.0f, depth) - 1.0f - black);
  ClipLevels out;
  for (std::size_t k = 0; k < 3; ++k) {
    // The count of value i, for i from lo to hi.
    const auto count = [&](std::uint64_t i) { return hist[(i - lo + 1) * 3 + k]; };
    std::uint64_t peak = mid;
    std::uint32_t peak_count = 0;
    for (std::uint64_t i = mid; i < top; ++i)
      if (count(i) >= peak_count) {
        peak = i;
        peak_count = count(i);
      }
    std::uint64_t below = 0;
    for (std::uint64_t i = peak >= 64 ? peak - 64 : 0; i < peak; ++i) below += count(i);
    std::uint64_t above = hist[over * 3 + k];
    for (std::uint64_t i = peak + margin + 1; i <= hi; ++i) above += count(i);

    // Far below both the white level and the most the samples' bit depth can hold, the top of
    // the band is only a pile-up when it stands alone: a clean gradient ends in a run of equal
    // counts whose highest bin would pass every other test.
    const bool far_below = static_cast<float>(peak) < near_white && static_cast<float>(peak) < near_depth_top;
    bool alone = true;
    for (std::uint64_t i = mid; i < top && alone; ++i) alone = i == peak || count(i) < peak_count;

    const double j = peak_count;
    const double bar = 16.0 * std::max(static_cast<double>(below) / 64.0, 1.0);
    if (j >= std::max(0.0001 * static_cast<double>(total[k]), 100.0) &&
        static_cast<float>(peak) < ceiling && j >= bar && static_cast<double>(above) <= 0.02 * j &&
        (!far_below || alone)) {
      out.found[k] = true;
      out.level[k] = static_cast<std::uint16_t>(peak);
    }
  }
  return out;
}

std::uint64_t apply(OpenedRaw& raw) {
  const ClipLevels levels = detect_clip_levels(raw);
  if (!levels.found[0] && !levels.found[1] && !levels.found[2]) return 0;
  std::uint32_t target = 65535;
  if (!raw.white.empty()) target = static_cast<std::uint32_t>(std::clamp(std::round(raw.white.front()), 0.0f, 65535.0f));
  tovira_raw::Samples::U16* samples = raw.samples.u16();
  if (!raw.cfa || !samples) return 0;

  // detect_clip_levels found a class, so the layout and the active area were checked there.
  const RawRect& a = raw.active_area;
  std::uint64_t changed = 0;
  const ActiveClasses classes(*raw.cfa, a);
  for (std::uint64_t y = a.y; y < a.y + a.height; ++y) {
    std::uint16_t* row = samples->data() + y * raw.width;
    const std::uint8_t* classes_of_row = classes.row(y) - a.x;
    for (std::uint64_t x = a.x; x < a.x + a.width; ++x) {
      const std::uint8_t k = classes_of_row[x];
      if (levels.found[k] && levels.level[k] <= row[x] && row[x] < target) {
        row[x] = static_cast<std::uint16_t>(target);
        ++changed;
      }
    }
  }
  return changed;
}

}  // namespace sandrel_raw::saturation
