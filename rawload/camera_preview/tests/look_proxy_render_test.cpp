#include <jpeglib.h>

#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

#include "rawload/camera_preview/look_proxy.h"
#include "sandrel/raw/open.h"
#include "tovira/raw/tests/dng_writer.h"

namespace rawload::camera_preview {
namespace {

namespace rt = raw_test;
using Bytes = std::vector<std::uint8_t>;

// A baseline JPEG of one grey level.
Bytes grey_jpeg(std::uint32_t w, std::uint32_t h, std::uint8_t level) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<std::uint8_t> row(std::size_t(w) * 3, level);
  while (c.next_scanline < h) {
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&c, &p, 1);
  }
  jpeg_finish_compress(&c);
  Bytes result(out, out + size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return result;
}

// A DNG whose first directory is the JPEG preview and whose mosaic (RGGB, white 65535) is a
// sub-directory; the pixels of `bright` columns reach the white level.
Bytes dng(std::uint32_t w, std::uint32_t h, const Bytes& jpeg, std::uint32_t jw, std::uint32_t jh,
          std::uint32_t bright_from = UINT32_MAX) {
  Bytes data;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint16_t v = x >= bright_from ? 65535 : static_cast<std::uint16_t>(8000 + 40 * ((x + y) % 64));
      data.push_back(static_cast<std::uint8_t>(v));
      data.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  rt::IfdBuilder raw = rt::strip_ifd(w, h, std::move(data));
  raw.set(254, rt::longs({0})).set(262, rt::shorts({32803})).set(258, rt::shorts({16}));
  raw.set(259, rt::shorts({1})).set(277, rt::shorts({1}));
  raw.set(33421, rt::shorts({2, 2})).set(33422, rt::bytes({0, 1, 1, 2}));
  raw.set(50714, rt::longs({0})).set(50717, rt::longs({65535}));
  rt::IfdBuilder ifd0 = rt::strip_ifd(jw, jh, jpeg);
  ifd0.set(259, rt::shorts({7})).set(262, rt::shorts({6})).set(277, rt::shorts({3})).set(258, rt::shorts({8, 8, 8}));
  ifd0.set(254, rt::longs({1})).set(50706, rt::bytes({1, 4, 0, 0}));
  ifd0.set(271, rt::ascii("Maker")).set(272, rt::ascii("Model 1"));
  ifd0.sub_ifds.push_back(std::move(raw));
  return rt::write({ifd0});
}

std::optional<LookProxy> render(const Bytes& file, double fraction = 0.0) {
  auto raw = sandrel_raw::open_raw(file, false);
  if (!raw) {
    ADD_FAILURE() << "the fixture does not open";
    return std::nullopt;
  }
  return render_look_proxy(*raw, file, tovira_develop::dng::CameraToWorking{}, fraction, std::nullopt, std::nullopt);
}

TEST(LookProxyRender, GridSizesAndClipMask) {
  const Bytes file = dng(384, 256, grey_jpeg(192, 128, 118), 192, 128, 368);
  const auto proxy = render(file);
  ASSERT_TRUE(proxy);
  // Binned by 2 to 192 x 128, fitted to 96 x 64.
  EXPECT_EQ(proxy->raw.width, 96u);
  EXPECT_EQ(proxy->raw.height, 64u);
  EXPECT_EQ(proxy->jpeg.width, 96u);
  EXPECT_EQ(proxy->jpeg.height, 64u);
  ASSERT_EQ(proxy->clipped.size(), 96u * 64u);
  for (std::size_t y = 0; y < 64; ++y)
    for (std::size_t x = 0; x < 96; ++x) ASSERT_EQ(proxy->clipped[y * 96 + x], x >= 92 ? 1 : 0) << x << "," << y;
  for (const float v : proxy->raw.data) ASSERT_TRUE(std::isfinite(v));
  // The JPEG in linear Rec.2020: sRGB 118 is close to linear 0.18.
  EXPECT_NEAR(proxy->jpeg.data[3 * (32 * 96 + 48) + 1], 0.18f, 0.01f);
}

TEST(LookProxyRender, RefusedPreviews) {
  // The preview's aspect ratio matches neither the crop nor the active area.
  EXPECT_FALSE(render(dng(384, 256, grey_jpeg(128, 128, 100), 128, 128)));
  // A minimum fraction asks for a preview of at least 384 pixels on its long side.
  const Bytes small = dng(384, 256, grey_jpeg(192, 128, 100), 192, 128);
  EXPECT_TRUE(render(small, 0.0));
  EXPECT_FALSE(render(small, 0.1));
  EXPECT_TRUE(render(dng(384, 256, grey_jpeg(384, 256, 100), 384, 256), 0.1));
}

}  // namespace
}  // namespace rawload::camera_preview
