/*
 * Interpolates a colour in a cube of RGB grid points, and looks such cubes up by key in a map
 * shared by the whole process. The map is created by the first lookup that passes the prefix test.
 * Lookups hold its lock shared, so they can run side by side.
 */
#include "tovira/develop/lut.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/siphash.h"
#include "base/saturate.h"

namespace tovira_develop::lut {
namespace {

// Hashes keys with a key drawn once per process, so that the bucket layout cannot be steered.
struct KeyedHash {
  base::siphash::Key key;
  std::size_t operator()(const std::string& s) const {
    base::siphash::Hasher h(1, 3, key);
    h.write(std::string_view(s));
    return static_cast<std::size_t>(h.finish());
  }
};

struct Registry {
  explicit Registry(const KeyedHash& hash) : tables(0, hash) {}
  std::shared_mutex lock;
  std::unordered_map<std::string, std::shared_ptr<const Lut3d>, KeyedHash> tables;
};

// A function-local static is initialised once even when several threads arrive together.
Registry& registry() {
  static const std::unique_ptr<Registry> r = [] {
    std::random_device rd;
    auto draw = [&rd] { return (std::uint64_t{rd()} << 32) | rd(); };
    const KeyedHash hash{{draw(), draw()}};
    return std::make_unique<Registry>(hash);
  }();
  return *r;
}

}  // namespace

std::array<float, 3> Lut3d::apply(const std::array<float, 3>& rgb) const {
  // Dividing instead of forming 3 * n^3 cannot overflow, and testing n first keeps zero out of the
  // divisors.
  if (n < 2 || data.size() / 3 / n / n < n) return rgb;
  const float s = static_cast<float>(n - 1);
  std::size_t i[3];
  float f[3];
  for (std::size_t k = 0; k < 3; ++k) {
    // The floor of 1e-6 keeps an axis with max equal to min from dividing by zero.
    float x = (rgb[k] - min[k]) / std::fmax(max[k] - min[k], 1e-6f);
    if (x < 0.0f) x = 0.0f;
    if (x > 1.0f) x = 1.0f;
    x = x * s;
    // The cap at n - 2 keeps the upper neighbour i + 1 on the grid. With n = 33, an input at max
    // gives x = 32, hence i = 31 and f = 1, which lands on the last point.
    i[k] = std::min<std::size_t>(base::saturate_cast<std::uint64_t>(std::floor(x)), n - 2);
    f[k] = x - static_cast<float>(i[k]);
  }
  auto at = [&](std::size_t r, std::size_t g, std::size_t b, std::size_t c) {
    return data[3 * (r + n * (g + n * b)) + c];
  };
  auto lerp = [](float a, float b, float t) { return a + (b - a) * t; };
  std::array<float, 3> out{};
  for (std::size_t c = 0; c < 3; ++c) {
    const float e00 = lerp(at(i[0], i[1], i[2], c), at(i[0] + 1, i[1], i[2], c), f[0]);
    const float e10 = lerp(at(i[0], i[1] + 1, i[2], c), at(i[0] + 1, i[1] + 1, i[2], c), f[0]);
    const float e01 = lerp(at(i[0], i[1], i[2] + 1, c), at(i[0] + 1, i[1], i[2] + 1, c), f[0]);
    const float e11 =
        lerp(at(i[0], i[1] + 1, i[2] + 1, c), at(i[0] + 1, i[1] + 1, i[2] + 1, c), f[0]);
    out[c] = lerp(lerp(e00, e10, f[1]), lerp(e01, e11, f[1]), f[2]);
  }
  return out;
}

// The shared pointer is copied while the lock is held, so the caller's table outlives any later
// change to the map.
std::shared_ptr<const Lut3d> find_registered(std::string_view key) {
  if (!key.starts_with("lut:")) return nullptr;
  Registry& r = registry();
  std::shared_lock guard(r.lock);
  const auto it = r.tables.find(std::string(key));
  return it == r.tables.end() ? nullptr : it->second;
}

}  // namespace tovira_develop::lut
