/*
 * Evens out the light of a set of photos. Each photo is reduced to the median linear level of its
 * red, green and blue; a target level comes either from one reference or from photos of the same
 * camera taken close in time; the ratio of the two becomes a limited gain per channel, which is
 * finally baked into a byte table. Results keep the positions of the input photos, and a photo
 * without a usable sample or target keeps a default gain. Nothing is stored between calls.
 */
#include "engine/luz.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <map>
#include <numeric>
#include <string_view>

#include "sandrel/color/transfer.h"

namespace engine::luz {
namespace {

// Below this level a channel is mostly noise and black clipping; its ratio means nothing.
constexpr float kDarkest = 0.002f;

// Needs at least one value and reorders the vector. For an even count it takes the upper middle,
// index 2 of 4. The total order keeps the comparison valid for nth_element even with a NaN among
// the values.
float median_of(std::vector<float>& values) {
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end(),
                   [](float a, float b) { return std::strong_order(a, b) < 0; });
  return *mid;
}

// a - b <= window without overflow, for a >= b.
bool within(std::int64_t a, std::int64_t b, std::uint64_t window) {
  // Unsigned subtraction gives the true distance even where the signed one would overflow, as
  // between the largest and the smallest time.
  return static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b) <= window;
}

// Works in stops: the mean shift is held to 0.6 and each channel's departure from it to 0.14, so
// exposure may move much more than colour. At full strength a gain stays within 2^0.74, about
// 1.67.
LightGain gains_for(const LightSample& m, const LightSample& target, float strength) {
  LightGain g;
  g.applies = true;
  const float values[6] = {m.red, m.green, m.blue, target.red, target.green, target.blue};
  for (float v : values) {
    // One dark channel on either side leaves all three gains at their defaults, though the result
    // is still marked as applying. This also keeps zeros out of the divisions and logarithms
    // below.
    if (v < kDarkest) return g;
  }
  const float l[3] = {std::log2(target.red / m.red), std::log2(target.green / m.green),
                      std::log2(target.blue / m.blue)};
  // With ratios 1, 2, 1 the stops are 0, 1, 0 and the mean 0.333; the departures -0.333 and 0.667
  // are cut to -0.14 and 0.14, giving gains of about 1.14, 1.39, 1.14.
  const float mean = (l[0] + l[1] + l[2]) / 3.0f;
  const float e = std::clamp(mean, -0.6f, 0.6f);
  float out[3];
  for (int c = 0; c < 3; ++c) {
    // Strength scales the stops, not the gain: 0 gives exactly 1 and 0.5 the square root of the
    // full gain.
    out[c] = std::exp2((e + std::clamp(l[c] - mean, -0.14f, 0.14f)) * strength);
  }
  g.red = out[0];
  g.green = out[1];
  g.blue = out[2];
  return g;
}

std::uint8_t encode(float y) {
  // Written so that a NaN lands on 0 instead of reaching the integer conversion.
  if (!(y > 0.0f)) y = 0.0f;
  if (y > 1.0f) y = 1.0f;
  const float s = y <= 0.0031308f ? 12.92f * y : 1.055f * std::pow(y, 0.41666666f) - 0.055f;
  const float code = std::clamp(s * 255.0f + 0.5f, 0.0f, 255.0f);
  return static_cast<std::uint8_t>(code);
}

}  // namespace

LightSample measure(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  const std::uint64_t n = static_cast<std::uint64_t>(width) * height;
  // Dividing the buffer size avoids multiplying n by 4, which could overflow. An empty or too
  // short image yields an invalid sample; surplus bytes are ignored.
  if (n == 0 || rgba.size() / 4 < n) return {};
  std::array<std::array<std::uint64_t, 256>, 3> histogram{};
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint8_t* p = rgba.data() + i * 4;
    ++histogram[0][p[0]];
    ++histogram[1][p[1]];
    ++histogram[2][p[2]];
  }
  // The rank of the lower median: the 2nd of 4 pixels, the 3rd of 5. The running count ends at n,
  // so a code is always found.
  const std::uint64_t half = (n + 1) / 2;
  const auto& decode = sandrel_color::transfer::srgb8_decode_table();
  float level[3];
  for (int c = 0; c < 3; ++c) {
    std::size_t code = 255;
    std::uint64_t running = 0;
    for (std::size_t v = 0; v < 256; ++v) {
      running += histogram[c][v];
      if (running >= half) {
        code = v;
        break;
      }
    }
    // Decoding rises with the code, so the decoded median code is also the median of the linear
    // levels.
    level[c] = decode[code];
  }
  return {true, level[0], level[1], level[2]};
}

std::vector<LightSample> scene_targets(std::span<const PhotoLight> photos,
                                       std::uint64_t window_ms) {
  std::vector<LightSample> targets(photos.size());
  std::map<std::string_view, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < photos.size(); ++i) {
    // A photo lacking a time or a valid sample gets no target and does not influence its
    // neighbours.
    if (photos[i].capture_ms && photos[i].sample.valid) groups[photos[i].camera].push_back(i);
  }
  std::vector<float> taken[3];
  for (auto& [camera, members] : groups) {
    // Time order lets both window ends only move forward, and it keeps the first argument of
    // within the later one.
    std::stable_sort(members.begin(), members.end(), [&photos](std::size_t a, std::size_t b) {
      return *photos[a].capture_ms < *photos[b].capture_ms;
    });
    std::size_t first = 0, last = 0;  // the window [first, last) of the current photo
    for (std::size_t k = 0; k < members.size(); ++k) {
      // The advance of first stops at photo k at the latest, whose distance to itself is 0.
      const std::int64_t t = *photos[members[k]].capture_ms;
      while (!within(t, *photos[members[first]].capture_ms, window_ms)) ++first;
      // Photo k is always in its own window; the scan then starts after it, where times are not
      // earlier than t.
      if (last < k + 1) last = k + 1;
      while (last < members.size() && within(*photos[members[last]].capture_ms, t, window_ms)) {
        ++last;
      }
      // A long scene is sampled evenly, so the median never looks at more than ~1,600 photos.
      const std::size_t count = last - first;
      // 1,599 photos are all read; 1,600 give a step of 2 and 800 readings.
      const std::size_t step = std::max<std::size_t>(1, count / 800);
      for (auto& v : taken) v.clear();
      for (std::size_t j = first; j < last; j += step) {
        const LightSample& s = photos[members[j]].sample;
        taken[0].push_back(s.red);
        taken[1].push_back(s.green);
        taken[2].push_back(s.blue);
      }
      LightSample& out = targets[members[k]];
      out.valid = true;
      // Each channel has its own median, so the target may combine levels of different photos.
      out.red = median_of(taken[0]);
      out.green = median_of(taken[1]);
      out.blue = median_of(taken[2]);
    }
  }
  return targets;
}

std::vector<LightGain> match_gains(std::span<const PhotoLight> photos, const LightOptions& options,
                                   const LightSample& reference) {
  std::vector<LightSample> targets;
  if (options.mode == LightMode::Reference) {
    targets.assign(photos.size(), reference);
  } else {
    // A negative half-width would leave a photo out of its own scene.
    const std::uint64_t window =
        options.window_ms > 0 ? static_cast<std::uint64_t>(options.window_ms) : 0;
    targets = scene_targets(photos, window);
  }
  const float strength = std::clamp(options.strength, 0.0f, 1.0f);
  std::vector<LightGain> gains(photos.size());
  for (std::size_t i = 0; i < photos.size(); ++i) {
    // An invalid reference was copied to every target, so here it leaves all gains at their
    // defaults.
    if (!photos[i].sample.valid || !targets[i].valid) continue;
    gains[i] = gains_for(photos[i].sample, targets[i], strength);
  }
  return gains;
}

std::vector<LightGain> measure_reference(std::span<const std::optional<PhotoLight>> photos,
                                         const LightOptions& options,
                                         const std::optional<LightSample>& reference) {
  std::vector<PhotoLight> lights(photos.size());
  for (std::size_t i = 0; i < photos.size(); ++i) {
    // An absent photo stays as a default entry, which keeps later results at their own positions.
    if (photos[i]) lights[i] = *photos[i];
  }
  return match_gains(lights, options, reference.value_or(LightSample{}));
}

// The table holds 256 red entries, then green, then blue.
GainTable gain_lut(float red, float green, float blue) {
  const auto& decode = sandrel_color::transfer::srgb8_decode_table();
  GainTable table{};
  const float gains[3] = {red, green, blue};
  for (std::size_t c = 0; c < 3; ++c) {
    const float g = gains[c];
    for (std::size_t v = 0; v < 256; ++v) {
      const float x = decode[v];
      float y;
      if (g > 1.0f) {
        // The lift acts fully in the blacks and fades to nothing at white.
        const float fade = (1.0f - x) * (1.0f - x);
        // With g = 1.5 and x = 0.5 the fade is 0.25 and y = 0.5625, while white stays 1. The curve
        // keeps rising for gains up to 4, so tones do not swap order.
        y = x * ((g - 1.0f) * fade + 1.0f);
      } else {
        // A gain of 1 or less scales every level, white included: at 0.5, code 255 becomes 188.
        y = x * g;
      }
      table[c * 256 + v] = encode(y);
    }
  }
  return table;
}

}  // namespace engine::luz
