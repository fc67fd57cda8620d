/*
 * Checks the search for the scale and offset that lay a camera JPEG over the raw proxy. Textures
 * with a known shift test the whole search, and a plain reference written from the definition is
 * compared with edge_agreement over many framings. That comparison is exact, so the reference's
 * float widths and summing order are part of the test: changing either can alter the last bit.
 */
#include "rawload/camera_preview/framing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>
#include <string>

namespace rawload::camera_preview {
namespace {

// A richly textured grey scene; the picture is shifted right by `shift` pixels.
Rgb32f texture(std::size_t w, std::size_t h, double shift) {
  Rgb32f img;
  img.width = w;
  img.height = h;
  img.data.resize(3 * w * h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      // Coordinates are pixel centres. Subtracting the shift makes pixel x show what the unshifted
      // scene has at x - shift.
      const double u = static_cast<double>(x) + 0.5 - shift, v = static_cast<double>(y) + 0.5;
      // The wave amplitudes add up to 0.24, so values stay between 0.06 and 0.54, never negative
      // or near white.
      const double t = 0.3 + 0.08 * std::sin(0.61 * u + 0.23 * v) + 0.07 * std::sin(0.37 * v - 0.41 * u) +
                       0.05 * std::cos(0.83 * u + 0.71 * v) + 0.04 * std::sin(1.13 * v);
      for (std::size_t c = 0; c < 3; ++c) img.data[3 * (y * w + x) + c] = static_cast<float>(t);
    }
  }
  return img;
}

TEST(Framing, OffsetOfAShiftedJpeg) {
  const Rgb32f raw = texture(96, 64, 0.0);
  setenv("SANDREL_PROFILE", "1", 1);
  testing::internal::CaptureStderr();
  const auto f = find_framing(raw, texture(96, 64, 1.0));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(f);
  // Offsets are fractions of the picture size. A JPEG moved right by one pixel of 96 must be read
  // one pixel further left in the raw, hence -1/96, here within a quarter pixel.
  EXPECT_NEAR(f->offset[0], -1.0f / 96.0f, 0.25f / 96.0f);
  EXPECT_NEAR(f->offset[1], 0.0f, 0.25f / 64.0f);
  EXPECT_NEAR(f->scale, 1.0f, 0.005f);
  EXPECT_EQ(err.rfind("[profile] camera JPEG framing Cr3Framing { scale: ", 0), 0u) << err;
  EXPECT_NE(err.find(" }, held-out edge agreement 0."), std::string::npos) << err;
}

TEST(Framing, NothingToFind) {
  const Rgb32f raw = texture(96, 64, 0.0);
  // Pictures that already line up give no framing, so none means there is nothing to correct as
  // well as nothing found.
  EXPECT_FALSE(find_framing(raw, raw));
  EXPECT_FALSE(find_framing(texture(96, 15, 0.0), texture(96, 15, 1.0)));
  // This JPEG has nearly the raw's shape but fewer pixels.
  EXPECT_FALSE(find_framing(raw, texture(64, 43, 1.0)));
  Rgb32f plain = raw;
  for (float& v : plain.data) v = 0.3f;
  EXPECT_FALSE(find_framing(plain, plain));
}

// The agreement as the definition reads it: every considered sample mapped, GR read through
// Rgb32f::sample_bilinear, f32 cosines summed in f64 in sample order.
std::optional<double> agreement_by_definition(const std::vector<EdgeSample>& samples, std::size_t pw, std::size_t ph,
                                              const Rgb32f& gr, const Cr3Framing& f, bool holdout) {
  const float w = static_cast<float>(pw), h = static_cast<float>(ph);
  std::size_t considered = 0, usable = 0;
  double sum = 0.0, weights = 0.0;
  for (const EdgeSample& s : samples) {
    if (s.holdout != holdout) continue;
    ++considered;
    const auto q = f.map(s.position[0], s.position[1], w, h);
    // 1.5 is the centre of pixel 1, so the outermost pixels, which have no gradient, are not
    // reached. Writing the test as a negation also rejects NaN positions.
    if (!(q[0] >= 1.5f && q[0] <= w - 1.5f && q[1] >= 1.5f && q[1] <= h - 1.5f)) continue;
    const auto g = gr.sample_bilinear(q[0], q[1]);
    const float norm = std::sqrt(g[0] * g[0] + g[1] * g[1]);
    if (!(std::isfinite(norm) && norm > 0.01f)) continue;
    ++usable;
    // The cosine of the angle between the two gradients: 1 when the edges run the same way. Each
    // is weighted by its JPEG strength, capped at 0.25 so that a few hard edges cannot decide the
    // score.
    const float c = (s.gradient[0] * g[0] + s.gradient[1] * g[1]) / (norm * s.magnitude);
    sum += static_cast<double>(c) * static_cast<double>(std::min(s.magnitude, 0.25f));
    weights += static_cast<double>(std::min(s.magnitude, 0.25f));
  }
  // At least 64 samples and four fifths of those considered must be usable: 400 considered need
  // 320.
  if (usable < 64 || usable * 5 < considered * 4 || !(weights > 0.0)) return std::nullopt;
  return sum / weights;
}

// The search's scores equal the definition's to the bit, whether GR covers the proxy (the
// blocked reading) or not, with samples mapped outside, onto flat gradient and onto NaN.
TEST(Framing, AgreementAsDefined) {
  const std::size_t pw = 53, ph = 37;  // not a whole number of eight-sample blocks
  const Rgb32f raw = texture(pw, ph, 0.0), jpeg = texture(pw, ph, 0.6);
  std::vector<EdgeSample> samples;
  for (std::size_t y = 1; y + 1 < ph; ++y)
    for (std::size_t x = 1; x + 1 < pw; ++x) {
      const auto g = edge_gradient(jpeg, x, y);
      const float m = std::sqrt(g[0] * g[0] + g[1] * g[1]);
      if (m > 0.03f)
        samples.push_back({g, {static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f}, m, (x + y) % 3 == 0});
    }
  ASSERT_GT(samples.size(), 400u);
  const auto gradients = [&](std::size_t w, std::size_t h) {
    Rgb32f gr;
    gr.width = w;
    gr.height = h;
    gr.data.assign(3 * w * h, 0.0f);
    // The bounds take the smaller size, since `other` is wider but shorter than the proxy. Pixels
    // not reached keep gradient 0.
    for (std::size_t y = 1; y + 1 < std::min(h, ph); ++y)
      for (std::size_t x = 1; x + 1 < std::min(w, pw); ++x) {
        const auto g = edge_gradient(raw, x, y);
        gr.data[3 * (y * w + x)] = g[0];
        gr.data[3 * (y * w + x) + 1] = g[1];
      }
    return gr;
  };
  Rgb32f covering = gradients(pw, ph);
  // Six pixels without gradient in row 10 and one NaN in row 20 make some samples considered but
  // unusable.
  for (std::size_t x = 20; x < 26; ++x) covering.data[3 * (10 * pw + x)] = covering.data[3 * (10 * pw + x) + 1] = 0.0f;
  covering.data[3 * (20 * pw + 30)] = std::numeric_limits<float>::quiet_NaN();
  const Rgb32f other = gradients(pw + 5, ph - 3);
  // The second framing undoes the JPEG's 0.6 pixel shift.
  const Cr3Framing framings[] = {{},
                                 {1.0f, {-0.6f / 53.0f, 0.0f}},
                                 {0.93f, {0.01f, -0.02f}},
                                 {1.1f, {0.0f, 0.0f}},
                                 {1.02f, {0.03f, 0.04f}},
                                 {1.0f, {0.3f, 0.0f}}};  // most samples mapped outside: nothing
  std::size_t found = 0;
  const Rgb32f* const readings[] = {&covering, &other};
  for (const Rgb32f* gr : readings) {
    for (const Cr3Framing& f : framings) {
      for (const bool holdout : {false, true}) {
        const auto want = agreement_by_definition(samples, pw, ph, *gr, f, holdout);
        const auto got = edge_agreement(samples, pw, ph, *gr, f, holdout);
        ASSERT_EQ(got.has_value(), want.has_value()) << f.scale << " " << f.offset[0] << " " << holdout;
        if (want) {
          EXPECT_EQ(*got, *want) << f.scale << " " << f.offset[0] << " " << holdout;
          ++found;
        }
      }
    }
  }
  // Two readings, six framings and two sample sets make 24 comparisons; this bound stops the test
  // passing on empty results alone.
  EXPECT_GE(found, 16u);
}

TEST(Framing, HoldoutStripesAndApply) {
  // 11 and 17 both leave 2 when divided by 3, so a pixel is held out just when x + y is a multiple
  // of 3, as in the samples above.
  const auto held = [](std::size_t x, std::size_t y) { return (11 * y + 17 * x) % 3 == 0; };
  EXPECT_TRUE(held(1, 2));
  EXPECT_TRUE(held(2, 1));
  EXPECT_TRUE(held(3, 3));
  EXPECT_FALSE(held(1, 1));

  const Rgb32f img = texture(20, 10, 0.0);
  EXPECT_EQ(apply_framing(Cr3Framing{}, img), img);
  const Rgb32f zoomed = apply_framing(Cr3Framing{1.1f, {0.0f, 0.0f}}, img);
  // At scale 1.1 the corner maps outside the picture and becomes NaN, while the pixel at column
  // 10, row 5 still maps inside.
  EXPECT_TRUE(std::isnan(zoomed.data[0]));
  EXPECT_FALSE(std::isnan(zoomed.data[3 * (5 * 20 + 10)]));
}

}  // namespace
}  // namespace rawload::camera_preview
