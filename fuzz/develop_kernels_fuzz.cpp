// Drives the sensor-side develop kernels over a small mosaic built from the input: the demosaic
// driver for any method and pattern (up to 16 x 16), both clip map forms on a crop, the mosaic
// balance, highlight recovery plain and masked, and both lens warps with arbitrary coefficients.
// Samples and parameters include NaN and infinities.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>

#include "tovira/develop/sensor/demosaic/bilinear.h"
#include "tovira/develop/sensor/demosaic/demosaic.h"
#include "tovira/develop/sensor/highlight.h"
#include "tovira/develop/sensor/opcodes.h"
#include "tovira/develop/sensor/prepare.h"

namespace {

// Reads past the end give 0, so a short input still fills each parameter and runs through to the
// end.
struct Reader {
  std::span<const std::uint8_t> in;
  std::size_t pos = 0;
  std::uint8_t byte() { return pos < in.size() ? in[pos++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
  // A sample: mostly ordinary values around [0, 2), with NaN and both infinities reachable.
  float sample() {
    const std::uint16_t v = u16();
    // Three top codes are taken out for the non-finite values; the rest map linearly: 0 gives
    // -0.25, 8192 gives 0 and 65532 about 1.75. Exhausted input therefore reads as -0.25.
    if (v == 0xffff) return std::numeric_limits<float>::quiet_NaN();
    if (v == 0xfffe) return std::numeric_limits<float>::infinity();
    if (v == 0xfffd) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v) / 32768.0f - 0.25f;
  }
  double coefficient() {
    const std::uint8_t k = byte();
    if (k == 0xff) return std::numeric_limits<double>::quiet_NaN();
    if (k == 0xfe) return std::numeric_limits<double>::infinity();
    // 128 gives 0, 192 gives 1 and 0 gives -2, so exhausted input yields -2 rather than a neutral
    // coefficient.
    return (static_cast<double>(k) - 128.0) / 64.0;
  }
};

}  // namespace

// The order of reads is the input's layout: adding or moving one shifts the meaning of the bytes
// after it, and saved inputs then reach different cases.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sensor = tovira_develop::sensor;
  Reader r{{data, size}};
  sensor::SensorData m;
  // Each side is 0 to 64, so empty mosaics are reached and there are at most 4096 samples.
  m.width = r.byte() % 65;
  m.height = r.byte() % 65;
  const std::uint8_t method = r.byte();
  const std::uint8_t pattern_byte = r.byte();
  // Zero sets no pattern. Otherwise the low four bits give the width and the high four the height,
  // each plus one: 33 makes 2 x 3.
  if (pattern_byte != 0) {
    tovira_raw::CfaPattern p;
    p.width = 1 + pattern_byte % 16;
    p.height = 1 + (pattern_byte / 16) % 16;
    p.origin_x = r.byte();
    p.origin_y = r.byte();
    p.colors.resize(p.width * p.height);
    for (auto& c : p.colors) c = r.byte() % 3;
    m.cfa = p;
  }
  const float clip = r.sample();
  m.samples.resize(m.width * m.height);
  for (float& v : m.samples) v = r.sample();

  tovira_raw::RawRect crop{0, 0, m.width, m.height};
  // An empty side would make the remainders below divide by zero.
  if (m.width > 0 && m.height > 0) {
    crop.x = r.byte() % m.width;
    crop.y = r.byte() % m.height;
    // Keeps the crop non-empty and inside the mosaic: width 10 with x 7 allows 1 to 3 columns.
    crop.width = 1 + r.byte() % (m.width - crop.x);
    crop.height = 1 + r.byte() % (m.height - crop.y);
  }

  std::vector<std::uint8_t> map;
  if (m.cfa) {
    (void)sensor::any_at_or_above(m.samples, clip);
    const auto bits = sensor::clip_bits_rows(m, clip);
    map = sensor::clip_flags(bits, m, crop, clip);
    // The banded window form gives the two passes' bytes.
    if (sensor::window_clip_flags(m, crop, clip) != map) std::abort();
    (void)sensor::demosaic::bilinear::clip_mask(m, crop, clip);
    if (sensor::all_within(m.samples, 1e29f)) {
      // Scaled in a copy, because the demosaic below still reads m.
      sensor::SensorData scaled = m;
      (void)sensor::scale_by_cfa_colour(scaled, {2.0f, 1.0f, 0.5f});
    }
  }

  sandrel_raster::Rgb32f rgb = sensor::demosaic::demosaic(m, method);
  if (rgb.data.empty()) return 0;
  // The masked recovery gets one flag per pixel. Flags already in the map stay at the front, and
  // one input byte, read only when the sizes differ, fills the remainder.
  if (map.size() != rgb.width * rgb.height) map.resize(rgb.width * rgb.height, r.byte());

  const std::array<float, 3> weights = {1.0f + r.byte() / 64.0f, 1.0f, 1.0f + r.byte() / 64.0f};
  sandrel_raster::Rgb32f plain = rgb;
  sensor::highlight::reconstruct(plain, weights, clip, weights);
  // Each recovery works on its own copy; the untouched image goes to the first warp and this one
  // to the second.
  sandrel_raster::Rgb32f masked = rgb;
  sensor::highlight::reconstruct_masked(masked, weights, clip, {r.sample(), 1.0f, r.sample()}, map);

  tovira_raw::opcode::WarpRectilinear warp;
  warp.cx = r.coefficient();
  warp.cy = r.coefficient();
  warp.planes.resize(1 + r.byte() % 3);
  for (auto& p : warp.planes)
    p = {r.coefficient(), r.coefficient(), r.coefficient(),
         r.coefficient(), r.coefficient(), r.coefficient()};
  (void)sensor::opcodes::warp_rectilinear(rgb, warp);

  tovira_raw::opcode::WarpRectilinear2 warp2;
  warp2.cx = r.coefficient();
  warp2.cy = r.coefficient();
  warp2.reciprocal = r.byte() & 1;
  // Unlike the first warp, this one can have no planes at all.
  warp2.planes.resize(r.byte() % 4);
  for (auto& p : warp2.planes) {
    for (double& k : p.kr) k = r.coefficient();
    p.kt0 = r.coefficient();
    p.kt1 = r.coefficient();
    // The two radii are read independently, so the minimum may exceed the maximum and either may
    // be NaN.
    p.min_radius = r.coefficient();
    p.max_radius = r.coefficient();
  }
  (void)sensor::opcodes::warp_rectilinear2(masked, warp2);
  return 0;
}
