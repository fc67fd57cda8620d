#include "engine/resize.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "base/parallel.h"

namespace engine::resize {
namespace {

constexpr const char* kShortBuffer = "Size of buffer is smaller than required";
constexpr const char* kUnsupported = "Source or destination image is not supported";

enum class Kernel { Lanczos3, Box };

double support(Kernel k) { return k == Kernel::Lanczos3 ? 3.0 : 0.5; }

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// x is the signed distance from the output sample's centre, in units of the unstretched kernel.
double kernel(Kernel k, double x) {
  if (k == Kernel::Box) return (x > -0.5 && x <= 0.5) ? 1.0 : 0.0;
  return (x >= -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0;
}

// The taps of every output sample along one axis, flattened: output j reads count[j] source
// samples from first[j], with weights from offset[j] in weights. Weights of one output sum to 1.
struct Taps {
  std::size_t n = 0, m = 0;
  Kernel kind = Kernel::Box;
  std::vector<std::size_t> first, count, offset;
  std::vector<float> weights;
};

void build_taps(Taps& t, std::size_t n, std::size_t m, Kernel kind) {
  t.n = n;
  t.m = m;
  t.kind = kind;
  t.first.assign(m, 0);
  t.count.assign(m, 0);
  t.offset.assign(m, 0);
  t.weights.clear();
  const double scale = static_cast<double>(n) / static_cast<double>(m);
  const double stretch = std::max(scale, 1.0);  // the kernel widens only when reducing
  const double radius = support(kind) * stretch;
  std::vector<double> raw;
  for (std::size_t j = 0; j < m; ++j) {
    const double centre = (static_cast<double>(j) + 0.5) * scale;
    const auto lo = static_cast<std::size_t>(std::max(std::floor(centre - radius), 0.0));
    const auto hi =
        static_cast<std::size_t>(std::min(std::ceil(centre + radius), static_cast<double>(n)));
    raw.clear();
    double sum = 0;
    for (std::size_t i = lo; i < hi; ++i) {
      const double w = kernel(kind, (static_cast<double>(i) + 0.5 - centre) / stretch);
      raw.push_back(w);
      sum += w;
    }
    // Zero taps at either end only cost time.
    std::size_t a = 0, b = raw.size();
    while (a < b && raw[a] == 0.0) ++a;
    while (b > a && raw[b - 1] == 0.0) --b;
    t.offset[j] = t.weights.size();
    if (a == b || sum == 0.0) continue;
    t.first[j] = lo + a;
    t.count[j] = b - a;
    for (std::size_t i = a; i < b; ++i) t.weights.push_back(static_cast<float>(raw[i] / sum));
  }
}

std::uint8_t to_byte(float v) {
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f);
}

// The per-thread resizer: the last tap tables of each axis, a ring of horizontally resampled
// source rows (only as many as one output row needs, so a photo-sized intermediate is never
// kept) and the accumulation row.
struct Resizer {
  Taps x, y;
  std::vector<float> ring;
  std::vector<std::size_t> ring_rows;  // source row held by each ring slot
  std::vector<float> row;
  bool busy = false;
};

constexpr std::size_t kNoRow = std::numeric_limits<std::size_t>::max();

const Taps& taps_for(Taps& cache, std::size_t n, std::size_t m, Kernel kind) {
  if (cache.n != n || cache.m != m || cache.kind != kind || cache.first.size() != m) {
    build_taps(cache, n, m, kind);
  }
  return cache;
}

void horizontal_row(const std::uint8_t* in, float* out, const Taps& tx) {
  for (std::size_t j = 0; j < tx.m; ++j) {
    float acc[4] = {0, 0, 0, 0};
    const std::uint8_t* p = in + tx.first[j] * 4;
    const float* wt = tx.weights.data() + tx.offset[j];
    for (std::size_t k = 0; k < tx.count[j]; ++k) {
      for (std::size_t c = 0; c < 4; ++c) acc[c] += wt[k] * static_cast<float>(p[k * 4 + c]);
    }
    for (std::size_t c = 0; c < 4; ++c) out[j * 4 + c] = acc[c];
  }
}

// Output row y from the horizontally resampled source rows that row_of hands out.
template <class RowOf>
void vertical_row(std::size_t y, const Taps& ty, std::size_t len, std::vector<float>& acc,
                  std::uint8_t* out, RowOf&& row_of) {
  acc.assign(len, 0.0f);
  const float* wt = ty.weights.data() + ty.offset[y];
  for (std::size_t k = 0; k < ty.count[y]; ++k) {
    const float w = wt[k];
    const float* in = row_of(ty.first[y] + k);
    float* a = acc.data();
    for (std::size_t i = 0; i < len; ++i) a[i] += w * in[i];
  }
  for (std::size_t i = 0; i < len; ++i) out[i] = to_byte(acc[i]);
}

bool fits(std::size_t a, std::size_t b, std::size_t c) {
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  return a <= max / std::max<std::size_t>(b, 1) && a * b <= max / std::max<std::size_t>(c, 1);
}

// The whole source into the whole target. The caller has checked the source's length. On the
// pool, rows are spread over its workers with a full intermediate image freed at the end;
// otherwise this thread's resizer does the work with its ring.
std::expected<std::vector<std::uint8_t>, std::string> resample(const std::uint8_t* src,
                                                               std::size_t w, std::size_t h,
                                                               std::size_t nw, std::size_t nh,
                                                               Kernel kind, bool on_pool) {
  if (w == 0 || h == 0 || nw == 0 || nh == 0 || !fits(nw, nh, 4) ||
      !fits(nw, h, 4 * sizeof(float))) {
    return std::unexpected(std::string(kUnsupported));
  }
  std::vector<std::uint8_t> out(nw * nh * 4, 0);
  const std::size_t len = nw * 4;

  if (on_pool) {
    Taps tx, ty;
    build_taps(tx, w, nw, kind);
    build_taps(ty, h, nh, kind);
    std::vector<float> mid(h * len);
    base::parallel::for_range(h, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) horizontal_row(src + y * w * 4, mid.data() + y * len, tx);
    });
    base::parallel::for_range(nh, [&](std::size_t y0, std::size_t y1) {
      std::vector<float> acc;
      for (std::size_t y = y0; y < y1; ++y) {
        vertical_row(y, ty, len, acc, out.data() + y * len,
                     [&](std::size_t r) { return mid.data() + r * len; });
      }
    });
    return out;
  }

  thread_local Resizer own;
  Resizer spare;  // only when this thread's resizer is already busy further up the stack
  Resizer& rz = own.busy ? spare : own;
  struct Hold {
    Resizer& r;
    explicit Hold(Resizer& x) : r(x) { r.busy = true; }
    ~Hold() { r.busy = false; }
  } hold(rz);
  const Taps& tx = taps_for(rz.x, w, nw, kind);
  const Taps& ty = taps_for(rz.y, h, nh, kind);
  // Each output row reads a run of consecutive source rows, so a ring as long as the longest run
  // holds a whole run at once; the runs move forward, so each source row is resampled once.
  const std::size_t cap = std::max<std::size_t>(*std::max_element(ty.count.begin(), ty.count.end()), 1);
  rz.ring.resize(cap * len);
  rz.ring_rows.assign(cap, kNoRow);
  for (std::size_t y = 0; y < nh; ++y) {
    vertical_row(y, ty, len, rz.row, out.data() + y * len, [&](std::size_t r) {
      const std::size_t slot = r % cap;
      float* dst = rz.ring.data() + slot * len;
      if (rz.ring_rows[slot] != r) {
        horizontal_row(src + r * w * 4, dst, tx);
        rz.ring_rows[slot] = r;
      }
      return static_cast<const float*>(dst);
    });
  }
  return out;
}

bool short_buffer(std::size_t size, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return false;
  return size / 4 / width < height;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> resize_export(std::vector<std::uint8_t> rgba,
                                                                    std::uint32_t width,
                                                                    std::uint32_t height,
                                                                    std::uint32_t new_width,
                                                                    std::uint32_t new_height) {
  // A by-value parameter may outlive the call; the photo must not.
  std::vector<std::uint8_t> source = std::move(rgba);
  if (short_buffer(source.size(), width, height)) {
    return std::unexpected(std::string(kShortBuffer));
  }
  auto out = resample(source.data(), width, height, new_width, new_height, Kernel::Lanczos3, false);
  source = {};
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> resize_lanczos(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
    std::uint32_t new_width, std::uint32_t new_height) {
  if (short_buffer(rgba.size(), width, height)) return std::unexpected(std::string(kShortBuffer));
  return resample(rgba.data(), width, height, new_width, new_height, Kernel::Lanczos3, false);
}

std::expected<std::vector<std::uint8_t>, std::string> resize_rgba(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
    std::uint32_t new_width, std::uint32_t new_height) {
  if (short_buffer(rgba.size(), width, height)) return std::unexpected(std::string(kShortBuffer));
  return resample(rgba.data(), width, height, new_width, new_height, Kernel::Box, false);
}

std::expected<Rgba8Image, std::string> resize_cropped(std::span<const std::uint8_t> rgba,
                                                      std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t new_width,
                                                      std::uint32_t new_height) {
  if (width == 0 || height == 0 || new_width == 0 || new_height == 0) {
    return std::unexpected(std::string(kUnsupported));
  }
  if (short_buffer(rgba.size(), width, height)) return std::unexpected(std::string(kShortBuffer));
  auto pixels =
      resample(rgba.data(), width, height, new_width, new_height, Kernel::Lanczos3, true);
  if (!pixels) return std::unexpected(std::move(pixels).error());
  Rgba8Image out;
  out.pixels = std::move(*pixels);
  out.width = new_width;
  out.height = new_height;
  return out;
}

}  // namespace engine::resize
