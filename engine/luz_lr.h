// The CPU light pass of client presets: the six light sliders of a Camera Raw preset (exposure,
// contrast, highlights, shadows, whites, blacks) given to an 8-bit sRGB photo from tables of tone
// and gain curves taken at a few slider values and interpolated between them. Works in place on
// packed RGBA8; alpha is never touched; nothing fails.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace engine::luz_lr {

// Exposure in EV, the other five in slider units (nominally -100..100).
struct LightSliders {
  float exposure = 0.0f;
  float contrast = 0.0f;
  float highlights = 0.0f;
  float shadows = 0.0f;
  float whites = 0.0f;
  float blacks = 0.0f;
};

// One curve taken at a slider value. Tone curve: knot k is the output (0..255) for the input
// k * 255 / 64. Gain curve: knot k is a gain in stops for a pixel (k / 4) - 10 stops from the
// reference luminance.
struct SliderCurve {
  float value = 0.0f;
  std::array<float, 65> knots{};
};

using Knots = std::array<float, 65>;

// The six built-in tables, in slider order.
struct Tables {
  std::span<const SliderCurve> exposure, contrast, highlights, shadows, whites, blacks;
};
const Tables& built_in();

// The identity knots of a tone table and of a gain table.
Knots tone_identity();
Knots gain_identity();

// The knots for slider value x (not 0) from a table: interpolated between the nearest records of
// x's sign, scaled from the nearest one beyond them, the identity without any.
Knots curve_for(std::span<const SliderCurve> table, float x, const Knots& identity);

// Whether a table has a record of the sign of x, so that x changes anything (x not 0).
bool covers(std::span<const SliderCurve> table, float x);

// log2 of max(1e-4, the element of rank round(p * (n - 1)) in ascending order); reorders the
// values (a selection, not a sort). An empty list gives log2(1e-4).
float percentile_log2(std::span<float> values, double p);

// What the whites and blacks read of the whole photo: log2 of the luminance at ranks 0.75 and 0.9
// of a sample of its pixels (0 for no pixels).
struct Statistics {
  float white_ref = 0.0f;
  float black_ref = 0.0f;
};
Statistics measure(std::span<const std::uint8_t> reference);

// The pass for one set of sliders, its tables made once: the same bytes as `apply_with` for any
// pixels, one at a time or a buffer at once. The statistics are read only when whites or blacks
// are set.
class Pass {
 public:
  Pass(const Tables& tables, LightSliders sliders, const std::function<Statistics()>& statistics);
  // Whether the pass changes nothing; whether it works each pixel on its own (whites or blacks:
  // a gain from the pixel's luminance) rather than each channel's byte through one table.
  bool identity() const { return !tone_ && !gain_; }
  bool per_pixel() const { return gain_; }
  // The last pixels one thread put through the gain, by their colour: a photo's neighbouring
  // pixels share few colours, so most pixels are found here instead of worked again.
  struct Memo {
    static constexpr std::size_t kBits = 12;
    std::array<std::uint32_t, std::size_t{1} << kBits> colour, result;
    Memo() { colour.fill(~std::uint32_t{0}); }
  };
  // Red, green and blue of `in` through the pass into `out` (the same pixel allowed); the gain is
  // looked up in `memo` first when one is given.
  void rgb(const std::uint8_t* in, std::uint8_t* out, Memo* memo = nullptr) const {
    if (!gain_) {
      out[0] = bytes_[in[0]];
      out[1] = bytes_[in[1]];
      out[2] = bytes_[in[2]];
      return;
    }
    if (memo == nullptr) {
      lit(in, out);
      return;
    }
    const std::uint32_t c = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
    const std::size_t slot = (c * 2654435761u) >> (32 - Memo::kBits);
    if (memo->colour[slot] != c) {
      std::uint8_t lit_rgb[3];
      lit(in, lit_rgb);
      memo->colour[slot] = c;
      memo->result[slot] = std::uint32_t{lit_rgb[0]} << 16 | std::uint32_t{lit_rgb[1]} << 8 | lit_rgb[2];
    }
    const std::uint32_t r = memo->result[slot];
    out[0] = static_cast<std::uint8_t>(r >> 16);
    out[1] = static_cast<std::uint8_t>(r >> 8);
    out[2] = static_cast<std::uint8_t>(r);
  }
  // Every whole pixel of packed RGBA8 in place, in chunks on the shared pool.
  void apply(std::span<std::uint8_t> pixels) const;

 private:
  void lit(const std::uint8_t* in, std::uint8_t* out) const;
  bool tone_ = false, gain_ = false;
  std::vector<float> tone_table_, gain_table_;
  std::array<std::uint8_t, 256> bytes_{};
};

// The pass with the built-in tables. The whites and blacks statistics come from `reference`
// when given, else from the pixels themselves.
void apply(std::span<std::uint8_t> pixels, LightSliders sliders,
           std::optional<std::span<const std::uint8_t>> reference = std::nullopt);

// The same with given tables.
void apply_with(const Tables& tables, std::span<std::uint8_t> pixels, LightSliders sliders,
                std::optional<std::span<const std::uint8_t>> reference = std::nullopt);

}  // namespace engine::luz_lr
