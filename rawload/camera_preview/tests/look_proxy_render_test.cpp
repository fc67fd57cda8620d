#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

#include "rawload/camera_preview/look_proxy.h"
#include "sandrel/raw/open.h"
#include "rawload/camera_preview/tests/look_fixture.h"

namespace rawload::camera_preview {
namespace {

using namespace look_test;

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
