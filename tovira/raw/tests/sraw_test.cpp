/*
 * Builds small images with halved chroma whose right answers follow from their construction, and
 * compares them with what the sraw functions return. The tests follow the data: a frame is
 * rearranged from slices, turned into RGB with two gains, then matched against a small RGB
 * reference to estimate those gains. The last test reads a 16-bit RGB image out of a TIFF file.
 * The builders share no state and the random one has a fixed seed, so runs repeat.
 */
#include "tovira/raw/cr2/sraw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tovira/raw/tests/dng_writer.h"

namespace {

using tovira_raw::RawRect;
using tovira_raw::Rgb16Image;
using tovira_raw::SubsampledImage;
namespace sraw = tovira_raw::cr2::sraw;
using U16s = std::vector<std::uint16_t>;

// A frame whose MCU q holds luma 100 q + 10 row + column, Cb q and Cr 50 + q.
SubsampledImage labelled_frame(std::size_t width, std::size_t height, std::size_t v) {
  SubsampledImage f;
  f.width = width;
  f.height = height;
  f.v = v;
  f.luma.resize(width * height);
  const std::size_t m = width / 2, chroma = m * (height / v);
  for (std::size_t q = 0; q < chroma; ++q) {
    f.first_chroma.push_back(std::uint16_t(q));
    f.second_chroma.push_back(std::uint16_t(50 + q));
    // m is the number of MCUs in a row, so q / m and q % m are the MCU's row and column. With
    // width 6 and V 1, m is 3: MCU 4 lies in row 1, column 1 and fills luma 8 and 9 with 400 and
    // 401.
    for (std::size_t dy = 0; dy < v; ++dy)
      for (std::size_t dx = 0; dx < 2; ++dx)
        f.luma[(v * (q / m) + dy) * width + 2 * (q % m) + dx] = std::uint16_t(100 * q + 10 * dy + dx);
  }
  return f;
}

TEST(Sraw, UnsliceMovesEachSliceToItsColumns) {
  struct Case {
    const char* name;
    SubsampledImage frame;
    sraw::SrawLayout layout;
    // Output MCU (row, column) of stream MCU q.
    std::vector<std::pair<std::size_t, std::size_t>> place;
  };
  // Slice widths count samples of both kinds, and an MCU has 4 for V 1 and 6 for V 2. Widths 8 and
  // 4 are thus two MCU columns and one: MCUs 0 to 3 fill both rows of the first slice before 4 and
  // 5 go down column 2.
  const Case cases[] = {
      {"widths 8 and 4, V 1", labelled_frame(6, 2, 1),
       {{8, 4}, 6, 2, 1, 2, 4, 6, 2},
       {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 2}, {1, 2}}},
      {"widths 6 and 6, V 2", labelled_frame(4, 4, 2),
       {{6, 6}, 4, 4, 2, 2, 6, 4, 4},
       {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
  };
  for (const Case& c : cases) {
    const SubsampledImage out = sraw::unslice(c.frame, c.layout);
    ASSERT_EQ(out.width, c.layout.output_width) << c.name;
    ASSERT_EQ(out.height, c.layout.output_height) << c.name;
    const std::size_t v = c.layout.v, ocw = out.width / 2;
    for (std::size_t q = 0; q < c.place.size(); ++q) {
      const auto [row, col] = c.place[q];
      EXPECT_EQ(out.first_chroma[row * ocw + col], q) << c.name << " MCU " << q;
      EXPECT_EQ(out.second_chroma[row * ocw + col], 50 + q) << c.name << " MCU " << q;
      for (std::size_t dy = 0; dy < v; ++dy)
        for (std::size_t dx = 0; dx < 2; ++dx)
          EXPECT_EQ(out.luma[(v * row + dy) * out.width + 2 * col + dx], 100 * q + 10 * dy + dx)
              << c.name << " MCU " << q;
    }
  }
}

// The initialiser is positional, so it depends on SubsampledImage declaring the planes, width,
// height and v in this order.
SubsampledImage plain_image(std::size_t w, std::size_t h, std::size_t v, U16s luma, U16s cb, U16s cr) {
  return SubsampledImage{std::move(luma), std::move(cb), std::move(cr), w, h, v};
}

TEST(Sraw, ToRgbConvertsWithGainsRoundsAndClamps) {
  // 4 x 2, V = 2: one chroma row; pixel pairs share chroma.
  const SubsampledImage image = plain_image(
      4, 2, 2, {1000, 500, 65000, 10, 1000, 500, 65000, 10}, {16184, 16384}, {16484, 15384});
  struct Case {
    double a, b;
    std::vector<std::uint16_t> first_pixel;
  };
  // Cb' is 16184 - 16384 = -200 and Cr' is 100, so unit gains give R = 1100 and B = 800. Green
  // keeps 0.299 R + 0.587 G + 0.114 B at the luma: 1000 - (29.9 - 22.8) / 0.587 = 987.9, rounded
  // to 988. Gains 2 and 0.5 apply before green is derived, which gives 918.
  for (const Case& c : {Case{1.0, 1.0, {1100, 988, 800}}, Case{2.0, 0.5, {1200, 918, 900}}}) {
    const auto rgb = sraw::to_rgb(image, c.a, c.b);
    ASSERT_EQ(rgb.size(), 4u * 2 * 3);
    for (std::size_t y = 0; y < 2; ++y)
      EXPECT_EQ((U16s{rgb[y * 12], rgb[y * 12 + 1], rgb[y * 12 + 2]}), c.first_pixel) << c.a;
  }
  const auto rgb = sraw::to_rgb(image, 1.0, 1.0);
  EXPECT_EQ((U16s{rgb[6], rgb[7], rgb[8]}), (U16s{64000, 65509, 65000}));  // Cr' -1000
  // Chroma exactly 16384 leaves grey; large values clamp.
  const auto grey = sraw::to_rgb(plain_image(2, 1, 1, {65535, 0}, {16384}, {16384}), 3.0, 3.0);
  EXPECT_EQ(grey, (U16s{65535, 65535, 65535, 0, 0, 0}));
  // Unclamped, red of the first pixel would be 65000 + 1000 = 66000 and blue of the second 10 -
  // 1000 = -990.
  const auto clamped = sraw::to_rgb(plain_image(2, 1, 1, {65000, 10}, {15384}, {17384}), 1.0, 1.0);
  EXPECT_EQ(clamped[0], 65535);
  EXPECT_EQ(clamped[5], 0);
}

// An image of W x H (V = 1) and its reference of W / scale x H / scale whose R and B follow
// R = Y + a Cr', B = Y + b Cb' under the placement (ox, oy, scale).
struct GainScene {
  SubsampledImage image;
  Rgb16Image reference;
};

// Paints each reference pixel as a block of scale x scale equal pixels; the rest of the image
// stays at luma 0 with neutral chroma. The blocks must fit inside the image, and ox and scale must
// be even: a chroma sample spans two columns, so an odd edge would let a block overwrite its
// neighbour's chroma.
GainScene gain_scene(std::size_t w, std::size_t h, std::size_t ref_w, std::size_t ref_h, std::size_t ox,
                     std::size_t oy, std::size_t scale, double a, double b, std::uint16_t green = 2000) {
  std::mt19937 rng(7);
  GainScene s;
  s.image = plain_image(w, h, 1, U16s(w * h, 0), U16s(w / 2 * h, 16384), U16s(w / 2 * h, 16384));
  s.reference.width = ref_w;
  s.reference.height = ref_h;
  for (std::size_t r = 0; r < ref_h; ++r)
    for (std::size_t c = 0; c < ref_w; ++c) {
      const int luma = 800 + int(rng() % 2000);
      const int crp = int(rng() % 200) - 100, cbp = int(rng() % 200) - 100;
      for (std::size_t y = oy + r * scale; y < oy + (r + 1) * scale; ++y)
        for (std::size_t x = ox + c * scale; x < ox + (c + 1) * scale; ++x) {
          s.image.luma[y * w + x] = std::uint16_t(luma);
          s.image.first_chroma[y * (w / 2) + x / 2] = std::uint16_t(16384 + cbp);
          s.image.second_chroma[y * (w / 2) + x / 2] = std::uint16_t(16384 + crp);
        }
      s.reference.samples.push_back(std::uint16_t(std::lround(luma + a * crp)));
      s.reference.samples.push_back(green);
      s.reference.samples.push_back(std::uint16_t(std::lround(luma + b * cbp)));
    }
  return s;
}

TEST(Sraw, ConvertEstimatesGainsFromTheBestPlacement) {
  const RawRect whole{0, 0, 64, 64};
  // The whole image at twice the reference size.
  const GainScene scaled = gain_scene(64, 64, 32, 32, 0, 0, 2, 1.5, 0.8);
  auto gains = sraw::convert(scaled.image, whole, scaled.reference);
  ASSERT_TRUE(gains.has_value());
  EXPECT_NEAR(gains->a, 1.5, 0.01);
  EXPECT_NEAR(gains->b, 0.8, 0.01);
  // The reference covers the crop, two pixels per reference pixel.
  const GainScene cropped = gain_scene(128, 128, 32, 32, 32, 32, 2, 2.5, 1.25);
  gains = sraw::convert(cropped.image, RawRect{32, 32, 64, 64}, cropped.reference);
  ASSERT_TRUE(gains.has_value());
  EXPECT_NEAR(gains->a, 2.5, 0.01);
  EXPECT_NEAR(gains->b, 1.25, 0.01);
}

TEST(Sraw, ConvertGivesNothingWithoutAUsableFit) {
  const RawRect whole{0, 0, 64, 64};
  struct Case {
    const char* name;
    GainScene scene;
  };
  // The scenes have a constant green of 4096 or 0, 20 x 20 = 400 reference pixels instead of 1024,
  // or one extreme gain beside an ordinary one, which is enough to lose both.
  const Case cases[] = {
      {"green at 4096", gain_scene(64, 64, 32, 32, 0, 0, 2, 1.5, 0.8, 4096)},
      {"green 0", gain_scene(64, 64, 32, 32, 0, 0, 2, 1.5, 0.8, 0)},
      {"400 pixels", gain_scene(40, 40, 20, 20, 0, 0, 2, 1.5, 0.8)},
      {"gain 0.2", gain_scene(64, 64, 32, 32, 0, 0, 2, 0.2, 0.8)},
      {"gain 17", gain_scene(64, 64, 32, 32, 0, 0, 2, 1.0, 17.0)},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(sraw::convert(c.scene.image, whole, c.scene.reference).has_value()) << c.name;
  EXPECT_FALSE(sraw::convert(cases[0].scene.image, whole, Rgb16Image{}).has_value());
}

TEST(Sraw, DecodeRgb16ReadsTheThirdDirectory) {
  using namespace raw_test;
  auto rgb_ifd = [](std::vector<std::uint16_t> bits, Bytes data) {
    IfdBuilder ifd = strip_ifd(2, 1, std::move(data));
    ifd.set(258, shorts(std::move(bits))).set(277, shorts({3})).set(259, shorts({1}));
    return ifd;
  };
  const Bytes pixels = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 0, 1};
  for (const bool big : {false, true}) {
    // The pixel bytes are the same in both runs, so the byte order of the file decides their
    // values: 1, 0 reads as 1 or 256, and the final 0, 1 as 256 or 1.
    const Bytes file = write({strip_ifd(1, 1, {0}), strip_ifd(1, 1, {0}), rgb_ifd({16, 16, 16}, pixels)}, big);
    auto tiff = tovira_tiff::Tiff::parse(file);
    ASSERT_TRUE(tiff.has_value());
    auto image = tovira_raw::tiffraw::decode_rgb16(file, *tiff);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, 2u);
    EXPECT_EQ(image->height, 1u);
    EXPECT_EQ(image->samples, big ? (U16s{256, 512, 768, 1024, 1280, 1}) : (U16s{1, 2, 3, 4, 5, 256}));
  }
  const auto none = [](std::vector<IfdBuilder> chain) {
    const Bytes file = write(std::move(chain));
    auto tiff = tovira_tiff::Tiff::parse(file);
    // A file that does not parse yields false, so the refusals below have to come from
    // decode_rgb16.
    return tiff && !tovira_raw::tiffraw::decode_rgb16(file, *tiff).has_value();
  };
  EXPECT_TRUE(none({strip_ifd(1, 1, {0}), rgb_ifd({16, 16, 16}, pixels)}));
  EXPECT_TRUE(none({strip_ifd(1, 1, {0}), strip_ifd(1, 1, {0}), rgb_ifd({16, 16, 8}, pixels)}));
  EXPECT_TRUE(none({strip_ifd(1, 1, {0}), strip_ifd(1, 1, {0}), rgb_ifd({16, 16, 16}, Bytes(6, 1))}));
}

}  // namespace
