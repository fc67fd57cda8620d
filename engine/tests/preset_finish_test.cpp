// The client presets' shared pieces: the HDR table, the sharpening, the region blend, the
// log-once warnings and the switch rules.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "engine/preset_norvel.h"

namespace engine::preset_norvel {
namespace {

// The table is the identity up to 117, then compresses: 118 falls back to 117, 200 to 172 and 255
// to 226. It may go flat but never down, so tones keep their order.
TEST(PresetFinish, HdrTableKeepsTheShadowsAndPulls255To226) {
  const auto& t = hdr_table();
  for (int v = 0; v <= 117; ++v) ASSERT_EQ(t[v], v);
  EXPECT_EQ(t[118], 117);
  EXPECT_EQ(t[200], 172);
  EXPECT_EQ(t[255], 226);
  for (int v = 1; v < 256; ++v) EXPECT_GE(t[v], t[v - 1]) << v;
  // One whole pixel and three spare bytes. The colours go through the table, the alpha of 255
  // stays, and the incomplete last pixel is left alone: its 250 would otherwise drop.
  std::vector<std::uint8_t> px = {255, 117, 118, 255, 250, 10, 255};
  apply_hdr(px);
  EXPECT_EQ(px, (std::vector<std::uint8_t>{226, 117, 117, 255, 250, 10, 255}));
}

// An even grey photo. Its alpha of 33 differs from the greys used, so a pass that touches alpha is
// noticed.
std::vector<std::uint8_t> field(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  std::vector<std::uint8_t> px;
  for (std::uint32_t i = 0; i < w * h; ++i) px.insert(px.end(), {v, v, v, 33});
  return px;
}

TEST(PresetFinish, SharpenLiftsAPeakAndLowersItsRing) {
  auto px = field(7, 7, 100);
  const std::size_t centre = (3 * 7 + 3) * 4;
  px[centre] = px[centre + 1] = px[centre + 2] = 140;
  sharpen_at(px, 7, 7, 0.3);
  // The 3 x 3 mean is 104.4, so the peak stands 35.6 levels above it, 0.139 of full scale. That is
  // capped at 0.06, loses the 0.004 dead zone, and 0.056 x 0.3 x 255 adds 4.3 levels: 144.
  EXPECT_EQ(px[centre], 144);
  // A neighbour of the peak lies 4.4 levels under the same mean. After the dead zone, about 1
  // level comes off: 99.
  EXPECT_EQ(px[centre - 4], 99);
  EXPECT_EQ(px[0], 100);
  EXPECT_EQ(px[centre + 3], 33);

  const auto flat = field(5, 4, 77);
  for (double k : {0.3, 0.0}) {
    auto same = flat;
    sharpen_at(same, 5, 4, k);
    EXPECT_EQ(same, flat);
  }
  auto peak = field(5, 4, 50);
  peak[0] = 250;
  const auto before = peak;
  sharpen_at(peak, 5, 5, 0.3);  // the length does not fit
  EXPECT_EQ(peak, before);
}

// The sharpening as one pass: the luma of the whole untouched photo first, then every pixel.
void sharpen_whole(std::vector<std::uint8_t>& px, std::size_t w, std::size_t h, double k) {
  // Kept apart from the pixels, so that writing one pixel can't alter the mean its neighbours are
  // compared with.
  std::vector<float> lum(w * h);
  for (std::size_t i = 0; i < w * h; ++i)
    lum[i] = (0.299f * px[i * 4] + 0.587f * px[i * 4 + 1] + 0.114f * px[i * 4 + 2]) / 255.0f;
  const float gain = static_cast<float>(k * 255.0);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      float sum = 0.0f;
      // Coordinates past an edge repeat the edge pixel, so there are nine samples everywhere, even
      // in a photo one pixel wide, and the division by 9 holds.
      for (std::size_t yy : {y == 0 ? 0 : y - 1, y, std::min(y + 1, h - 1)})
        for (std::size_t xx : {x == 0 ? 0 : x - 1, x, std::min(x + 1, w - 1)}) sum += lum[yy * w + xx];
      const float d = std::clamp(lum[y * w + x] - sum / 9.0f, -0.06f, 0.06f);
      // Differences up to 0.004, about one level, count as noise and become zero. Larger ones are
      // reduced by the same amount, so the effect grows from zero without a jump.
      const float e = std::copysign(std::max(std::fabs(d) - 0.004f, 0.0f), d);
      if (e == 0.0f) continue;
      // The same step goes to all three channels, so only brightness moves unless a channel clips.
      // Alpha is skipped.
      for (std::size_t ch = 0; ch < 3; ++ch) {
        std::uint8_t& v = px[(y * w + x) * 4 + ch];
        v = static_cast<std::uint8_t>(std::clamp(std::round(v + e * gain), 0.0f, 255.0f));
      }
    }
}

// The sharpening works in bands of rows on the pool: every band must still read the luma of the
// photo before any pixel changed, across band seams and a short last band.
TEST(PresetFinish, SharpenInBandsEqualsOneWholePass) {
  for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{37, 53}, {3, 1}, {1, 40}, {64, 32}}) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    // A fixed seed gives the same noise on every run. The top byte is used because the low bits of
    // such a generator repeat quickly.
    std::uint32_t state = 12345;
    for (auto& v : px) {
      state = state * 1664525u + 1013904223u;
      v = static_cast<std::uint8_t>(state >> 24);
    }
    auto expected = px;
    sharpen_whole(expected, w, h, 0.9);
    sharpen_at(px, w, h, 0.9);
    EXPECT_EQ(px, expected) << w << " x " << h;
  }
}

TEST(PresetFinish, SharpenSettingTakesNumbersFrom0To3) {
  EXPECT_EQ(sharpen_setting(" 1.5 "), 1.5);
  EXPECT_EQ(sharpen_setting("0"), 0.0);
  EXPECT_EQ(sharpen_setting("3"), 3.0);
  // NaN needs its own refusal, since it compares false with both limits.
  for (const char* bad : {"4", "-1", "abc", "", "1x", "nan"}) EXPECT_FALSE(sharpen_setting(bad).has_value()) << bad;
  EXPECT_FALSE(sharpen_setting(std::nullopt).has_value());
  EXPECT_FALSE(switches().sharpen.has_value());
  EXPECT_TRUE(switches().norvel);
  // The switch is read as found, so this expects that nothing run earlier in the process left it
  // off.
  EXPECT_TRUE(faithful_switch().load());
}

TEST(PresetFinish, BlendAddsTheRegionsDifferenceByItsWeight) {
  std::vector<std::uint8_t> px = {100, 100, 100, 7, 100, 100, 100, 7, 100, 100, 100, 7, 10, 250, 100, 7};
  const std::vector<std::uint8_t> copy = {140, 60, 100, 0, 140, 60, 100, 0, 140, 60, 100, 0, 0, 255, 100, 0};
  const std::vector<std::uint8_t> base = {100, 100, 100, 0, 100, 100, 100, 0, 100, 100, 100, 0, 100, 100, 100, 0};
  // Pixel by pixel: 0.5 adds half of copy minus base, 100 + 0.5 x 40 = 120 and 100 - 0.5 x 40 =
  // 80. NaN and 0 change nothing. The last pixel runs past both ends and is clamped to 0 and 255.
  // Alpha stays 7 throughout.
  const float plane[] = {0.5f, std::numeric_limits<float>::quiet_NaN(), 0.0f, 2.0f};
  blend_region(px, copy, base, plane, 2);
  EXPECT_EQ(px, (std::vector<std::uint8_t>{120, 80, 100, 7, 100, 100, 100, 7, 100, 100, 100, 7, 0, 255, 100, 7}));
  const auto before = px;
  // Three weights for four pixels: the mismatch leaves the whole photo as it was.
  blend_region(px, copy, base, std::span(plane, 3), 1);
  EXPECT_EQ(px, before);
}

struct Lines {
  std::mutex mutex;
  std::vector<std::string> text;
};

TEST(PresetFinish, LogOnceWritesEachPresetsMessageOnce) {
  Lines lines;
  base::log::set_sink([&](const base::log::Record& r) {
    std::lock_guard lock(lines.mutex);
    lines.text.emplace_back(r.message);
  });
  const std::string xmp = "<x:xmpmeta/>";
  for (int i = 0; i < 500; ++i) log_once(xmp, "preset do cliente: falhou");
  // The same message without a preset counts separately, as does another message for the same
  // preset, which makes three lines in all.
  log_once(std::nullopt, "preset do cliente: falhou");
  log_once(xmp, "outra mensagem");
  // The sink holds a reference to the local lines, so it is removed before they go away, and
  // before an ASSERT can leave the test early.
  base::log::set_sink({});
  ASSERT_EQ(lines.text.size(), 3u);
  const std::string tag = fmt::format("{:06x}", preset_tag(xmp));
  EXPECT_EQ(tag.size(), 6u);
  EXPECT_EQ(lines.text[0], "preset do cliente: falhou [preset " + tag + "]");
  // No preset at all and an empty preset text must not share a tag.
  EXPECT_NE(preset_tag(std::nullopt), preset_tag(std::string_view()));
  EXPECT_LE(preset_tag(xmp), 0xFFFFFFu);
}

}  // namespace
}  // namespace engine::preset_norvel
