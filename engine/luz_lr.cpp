/*
 * Turns the six slider values into lookup tables and sends RGBA pixels through them. apply and
 * apply_with build a Pass, whose constructor folds the tone sliders into one table and the whites
 * and blacks into a table of gains. The gain table depends on photo statistics, which the
 * constructor reads before Pass::apply writes the first pixel. With tone sliders alone a pixel is
 * three byte lookups; once a gain is set, it goes through Pass::lit, gain first and tone after.
 */
#include "engine/luz_lr.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <vector>

#include "engine/lr_common.h"

namespace engine::luz_lr {
namespace {

#include "engine/data/luz_lr_tables.inc"

constexpr std::size_t kToneSize = 1024;
// A multiple of 4, so cutting the buffer at multiples of it never splits a pixel; one chunk is
// 16384 pixels.
constexpr std::size_t kChunkBytes = 65536;

// The finite test comes first because std::clamp would let a NaN through. A slider that becomes 0
// counts as not set.
float sanitize(float v, float limit) {
  if (!std::isfinite(v)) return 0.0f;
  return std::clamp(v, -limit, limit);
}

float knot_at(const Knots& knots, float q) { return lr::lookup(knots, q); }

// IEEE total order of floats as an integer key.
std::int32_t total_order_key(float f) {
  const auto bits = std::bit_cast<std::int32_t>(f);
  // A negative float's bits grow with its magnitude, so the lower 31 bits are flipped to reverse
  // the order. -0 becomes -1, just below the 0 of +0.
  return bits < 0 ? bits ^ 0x7fffffff : bits;
}

}  // namespace

const Tables& built_in() {
  static const Tables t{kExposure, kContrast, kHighlights, kShadows, kWhites, kBlacks};
  return t;
}

// Knot 32 is 127.5 and knot 64 is 255, so a lookup gives its input back.
Knots tone_identity() {
  Knots k{};
  for (int i = 0; i < 65; ++i) k[i] = static_cast<float>(i * 255.0 / 64.0);
  return k;
}

// All zeros, which is a gain of 0 stops.
Knots gain_identity() { return Knots{}; }

// Between two records the knots are mixed: with records at 50 and 100, x = 75 gives t = 0.5. With
// a record on one side alone, its distance from the identity is scaled by x / value: x = 25
// against a record at 50 gives half its effect, and x = 150 against one at 100 gives one and a
// half times it.
Knots curve_for(std::span<const SliderCurve> table, float x, const Knots& identity) {
  const auto b = lr::bracket(table, x, [](const SliderCurve& c) { return c.value; });
  auto scaled = [&](const SliderCurve& c) {
    const float f = x / c.value;
    Knots out{};
    for (int k = 0; k < 65; ++k) out[k] = identity[k] + f * (c.knots[k] - identity[k]);
    return out;
  };
  if (b.lower && b.upper) {
    // Both sides are the same value when x hits a record; t would be 0 / 0 here.
    if (b.lower->value == b.upper->value) return b.lower->knots;
    const float t = (x - b.lower->value) / (b.upper->value - b.lower->value);
    Knots out{};
    for (int k = 0; k < 65; ++k) out[k] = b.lower->knots[k] + t * (b.upper->knots[k] - b.lower->knots[k]);
    return out;
  }
  if (b.lower) return scaled(*b.lower);
  if (b.upper) return scaled(*b.upper);
  return identity;
}

// Uses the same bracket as curve_for, so false means that curve_for would return the identity.
bool covers(std::span<const SliderCurve> table, float x) {
  const auto b = lr::bracket(table, x, [](const SliderCurve& c) { return c.value; });
  return b.lower || b.upper;
}

float percentile_log2(std::span<float> values, double p) {
  if (values.empty()) return std::log2(1e-4f);
  const std::size_t n = values.size();
  // With 5 values, p = 0.75 picks rank 3 and p = 0.9 picks rank 4 (3.6 rounded).
  const auto rank = static_cast<std::size_t>(std::clamp(std::lround(p * static_cast<double>(n - 1)), 0L,
                                                        static_cast<long>(n - 1)));
  // The integer key orders NaNs too; a plain < would break the ordering nth_element requires.
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank), values.end(),
                   [](float a, float b) { return total_order_key(a) < total_order_key(b); });
  return std::log2(std::max(1e-4f, values[rank]));
}

void apply(std::span<std::uint8_t> pixels, LightSliders sliders,
           std::optional<std::span<const std::uint8_t>> reference) {
  apply_with(built_in(), pixels, sliders, reference);
}

Statistics measure(std::span<const std::uint8_t> ref) {
  const auto decode = lr::decode_table();
  const std::size_t count = ref.size() / 4;
  // 96,000,000 bytes (24 million pixels) give a step of 60 and 400,000 samples; below 3,200,000
  // bytes each pixel is read.
  const std::size_t step = std::max<std::size_t>(1, ref.size() / 1'600'000);
  std::vector<float> samples;
  samples.reserve(count / step + 1);
  for (std::size_t p = 0; p < count; p += step) {
    const std::uint8_t* px = ref.data() + p * 4;
    samples.push_back(lr::kLumR * decode[px[0]] + lr::kLumG * decode[px[1]] + lr::kLumB * decode[px[2]]);
  }
  Statistics out;
  if (!samples.empty()) {
    out.white_ref = percentile_log2(samples, 0.75);
    out.black_ref = percentile_log2(samples, 0.9);
  }
  return out;
}

Pass::Pass(const Tables& tables, LightSliders s, const std::function<Statistics()>& statistics) {
  // Starts as the identity, so rgb copies the colour when no slider is set.
  for (int i = 0; i < 256; ++i) bytes_[i] = static_cast<std::uint8_t>(i);
  s.exposure = sanitize(s.exposure, 5.0f);
  s.contrast = sanitize(s.contrast, 100.0f);
  s.highlights = sanitize(s.highlights, 100.0f);
  s.shadows = sanitize(s.shadows, 100.0f);
  s.whites = sanitize(s.whites, 100.0f);
  s.blacks = sanitize(s.blacks, 100.0f);
  tone_ = s.exposure != 0 || s.contrast != 0 || s.highlights != 0 || s.shadows != 0;
  gain_ = s.whites != 0 || s.blacks != 0;
  if (!tone_ && !gain_) return;

  if (tone_) {
    tone_table_.resize(kToneSize);
    for (std::size_t i = 0; i < kToneSize; ++i) tone_table_[i] = static_cast<float>(i * 255.0 / 1023.0);
    const std::pair<std::span<const SliderCurve>, float> steps[] = {
        {tables.exposure, s.exposure}, {tables.contrast, s.contrast},
        {tables.highlights, s.highlights}, {tables.shadows, s.shadows}};
    // Each curve is applied to the previous one's output, so the order of the steps shapes the
    // result.
    for (const auto& [table, x] : steps) {
      if (x == 0) continue;
      Knots k = curve_for(table, x, tone_identity());
      float top = 0.0f;
      // The running maximum keeps the curve from falling: knots 10, 8, 12 become 10, 10, 12.
      for (float& v : k) {
        v = std::clamp(v, 0.0f, 255.0f);
        top = std::max(top, v);
        v = top;
      }
      for (float& v : tone_table_) {
        float q = v * 64.0f / 255.0f;
        // Written as a negation so that a NaN goes to 0 as well.
        if (!(q > 0.0f)) q = 0.0f;
        v = knot_at(k, std::min(q, 64.0f));
      }
    }
  }

  if (gain_) {
    const Statistics st = statistics();
    const Knots whites = s.whites != 0 ? curve_for(tables.whites, s.whites, gain_identity()) : Knots{};
    const Knots blacks = s.blacks != 0 ? curve_for(tables.blacks, s.blacks, gain_identity()) : Knots{};
    gain_table_.resize(kToneSize);
    for (std::size_t i = 0; i < kToneSize; ++i) {
      // Indexed by the square root of luminance, which gives shadows finer steps. Entries 0 to 10
      // fall under the 1e-4 floor and share one gain.
      const double root = i / 1023.0;
      const float l = static_cast<float>(std::log2(std::max(root * root, 1e-4)));
      float sum = 0.0f;
      // A pixel at the reference reads knot 40, one 2 stops below it knot 32. The two sliders'
      // gains add up in stops, so their factors multiply.
      if (s.whites != 0) sum += knot_at(whites, (l - st.white_ref + 10.0f) * 4.0f);
      if (s.blacks != 0) sum += knot_at(blacks, (l - st.black_ref + 10.0f) * 4.0f);
      gain_table_[i] = std::exp2(sum);
    }
  } else {
    // Without the gain each channel's byte depends on that byte alone.
    for (int i = 0; i < 256; ++i) {
      const float v = static_cast<float>(i);
      bytes_[i] = lr::to_byte(lr::lookup(tone_table_.data(), kToneSize, v * 1023.0f / 255.0f));
    }
  }
}

// Needs gain_table_, so it may run only when gain_ is set. One factor for all three channels keeps
// their ratios in linear light, until a channel is held at 1. Input is read in full before the
// output is written, so both may be the same pixel.
void Pass::lit(const std::uint8_t* in, std::uint8_t* out) const {
  static const auto decode = lr::decode_table();
  static const auto encode = lr::encode_table(255.0f);
  float c[3];
  const float r = decode[in[0]], g = decode[in[1]], b = decode[in[2]];
  const float y = lr::kLumR * r + lr::kLumG * g + lr::kLumB * b;
  const float factor = lr::lookup(gain_table_.data(), kToneSize, std::sqrt(y) * 1023.0f);
  const float lin[3] = {r, g, b};
  for (int ch = 0; ch < 3; ++ch) c[ch] = lr::lookup(encode, std::sqrt(std::min(1.0f, lin[ch] * factor)) * 4095.0f);
  if (tone_)
    for (float& v : c) v = lr::lookup(tone_table_.data(), kToneSize, v * 1023.0f / 255.0f);
  out[0] = lr::to_byte(c[0]);
  out[1] = lr::to_byte(c[1]);
  out[2] = lr::to_byte(c[2]);
}

void Pass::apply(std::span<std::uint8_t> pixels) const {
  if (identity()) return;
  const std::size_t whole = pixels.size() / 4 * 4;
  std::uint8_t* data = pixels.data();
  lr::for_chunks(whole, kChunkBytes, [&](std::size_t begin, std::size_t end) {
    std::optional<Memo> memo;
    // The memo belongs to one chunk, so threads share no entries and need no lock.
    if (gain_) memo.emplace();
    for (std::size_t i = begin; i + 4 <= end; i += 4) rgb(data + i, data + i, memo ? &*memo : nullptr);
  });
}

void apply_with(const Tables& tables, std::span<std::uint8_t> pixels, LightSliders s,
                std::optional<std::span<const std::uint8_t>> reference) {
  // The constructor calls the lambda before pass.apply runs, so statistics taken from the pixels
  // see them unchanged.
  const Pass pass(tables, s, [&] { return measure(reference ? *reference : std::span<const std::uint8_t>(pixels)); });
  pass.apply(pixels);
}

}  // namespace engine::luz_lr
